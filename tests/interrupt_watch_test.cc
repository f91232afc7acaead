// The watch in one process: a signal reaches the callback whichever thread
// the kernel picks, no case thread ever runs a handler, and a second signal
// leaves at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/interrupts.h"

namespace hook_chain {
namespace {

using namespace std::chrono_literals;

bool blocked_here(int signal) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, signal) == 1;
}

TEST(InterruptWatch, SignalReachesTheCallbackAndNoOtherThreadTakesIt) {
  std::mutex lock;
  std::condition_variable changed;
  int seen = 0, calls = 0;
  bool release = false;
  {
    InterruptWatch watch([&](int signal) {
      std::unique_lock guard(lock);
      seen = signal;
      ++calls;
      changed.notify_all();
      changed.wait(guard, [&] { return release; });
    });
    // Busy threads made after the watch, as the case threads are: none may
    // take the signal, or it would interrupt whatever call it is in.
    std::atomic<bool> stop{false};
    std::atomic<int> unblocked{0};
    std::vector<std::jthread> busy;
    for (int i = 0; i < 4; ++i)
      busy.emplace_back([&] {
        for (int s : {SIGINT, SIGTERM, SIGHUP}) unblocked += !blocked_here(s);
        while (!stop.load()) std::this_thread::yield();
      });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    {
      std::unique_lock guard(lock);
      ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return calls > 0; }));
      release = true;
    }
    changed.notify_all();
    stop = true;
    busy.clear();
    EXPECT_EQ(unblocked.load(), 0);
  }
  EXPECT_EQ(seen, SIGTERM);
  EXPECT_EQ(calls, 1);
}

TEST(InterruptWatch, DroppedWithoutASignalNeverCallsBackAndRestoresTheMask) {
  ASSERT_FALSE(blocked_here(SIGINT));
  bool called = false;
  { InterruptWatch watch([&](int) { called = true; }); }
  EXPECT_FALSE(called);
  EXPECT_FALSE(blocked_here(SIGINT));
  // A second watch in the same process works as the first did.
  std::mutex lock;
  std::condition_variable changed;
  int seen = 0;
  {
    InterruptWatch watch([&](int signal) {
      std::lock_guard guard(lock);
      seen = signal;
      changed.notify_all();
    });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return seen != 0; }));
  }
  EXPECT_EQ(seen, SIGHUP);
}

TEST(InterruptWatchDeathTest, SecondSignalLeavesAtOnceWith128PlusItsNumber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::mutex lock;
        std::condition_variable first;
        bool got = false;
        InterruptWatch watch([&](int) {
          {
            std::lock_guard guard(lock);
            got = true;
          }
          first.notify_all();
          // A clean-up that never ends: only the second signal can stop it.
          for (;;) std::this_thread::sleep_for(1s);
        });
        ::kill(::getpid(), SIGINT);
        {
          std::unique_lock guard(lock);
          first.wait(guard, [&] { return got; });
        }
        ::kill(::getpid(), SIGTERM);
        for (;;) std::this_thread::sleep_for(1s);
      },
      testing::ExitedWithCode(128 + SIGTERM), "");
}

}  // namespace
}  // namespace hook_chain
