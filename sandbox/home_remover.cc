#include "sandbox/home_remover.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "sandbox/sandbox_platform.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

std::mutex lock;
std::condition_variable wake;
std::deque<fs::path> waiting;
bool deferring = false;
std::optional<fs::path> spare;  // a home made ahead for the next setup_home
bool spare_wanted = false;
std::thread worker;

void work_until_finished() {
  std::unique_lock guard(lock);
  for (;;) {
    wake.wait(guard, [] { return !waiting.empty() || spare_wanted || !deferring; });
    if (!waiting.empty()) {
      const fs::path home = std::move(waiting.front());
      waiting.pop_front();
      guard.unlock();
      remove_tree(home);
      guard.lock();
      continue;
    }
    if (!deferring) return;  // finished, and nothing left
    spare_wanted = false;
    guard.unlock();
    std::optional<fs::path> made;
    try {
      made = make_host_home();
    } catch (const std::exception&) {
      // The case makes its own home, and reports the failure if it recurs.
    }
    guard.lock();
    if (!made) continue;
    if (deferring && !spare)
      spare = std::move(made);
    else
      waiting.push_back(std::move(*made));
  }
}

}  // namespace

DeferredHomeRemoval::DeferredHomeRemoval() {
  std::lock_guard guard(lock);
  deferring = true;
  spare_wanted = false;  // a request the last run's thread left unanswered
  // The thread starts with the first home, so runs that make none start none.
}

DeferredHomeRemoval::~DeferredHomeRemoval() {
  finish();
}

void DeferredHomeRemoval::finish() {
  std::thread stopping;
  {
    std::lock_guard guard(lock);
    deferring = false;
    if (spare) waiting.push_back(*std::exchange(spare, std::nullopt));
    stopping = std::move(worker);
  }
  wake.notify_all();
  if (stopping.joinable()) stopping.join();
}

bool remove_home_later(const fs::path& home) {
  {
    std::lock_guard guard(lock);
    if (!deferring) return false;
    // One thread keeps up with cases; exploration's shrinking makes homes
    // of a hundred agents several times a second, and a queue without a
    // bound held thousands of them on disk and made finish() wait minutes.
    // Past a few, the caller removes its own.
    constexpr size_t kMostWaiting = 4;
    if (waiting.size() >= kMostWaiting) return false;
    waiting.push_back(home);
    if (!worker.joinable()) worker = std::thread(work_until_finished);
  }
  wake.notify_one();
  return true;
}

std::optional<fs::path> take_spare_home() {
  std::optional<fs::path> taken;
  {
    std::lock_guard guard(lock);
    if (!deferring) return std::nullopt;
    taken = std::exchange(spare, std::nullopt);
    spare_wanted = true;
    if (!worker.joinable()) worker = std::thread(work_until_finished);
  }
  wake.notify_one();
  return taken;
}

}  // namespace hook_chain
