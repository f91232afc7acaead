#include "sandbox/home_remover.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sandbox/sandbox_platform.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

std::mutex lock;
std::condition_variable wake;
std::deque<fs::path> waiting;
bool deferring = false;
std::thread remover;

void remove_until_finished() {
  std::unique_lock guard(lock);
  for (;;) {
    wake.wait(guard, [] { return !waiting.empty() || !deferring; });
    if (waiting.empty()) return;  // finished, and nothing left
    const fs::path home = std::move(waiting.front());
    waiting.pop_front();
    guard.unlock();
    remove_tree(home);
    guard.lock();
  }
}

}  // namespace

DeferredHomeRemoval::DeferredHomeRemoval() {
  std::lock_guard guard(lock);
  deferring = true;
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
    stopping = std::move(remover);
  }
  wake.notify_all();
  if (stopping.joinable()) stopping.join();
}

bool remove_home_later(const fs::path& home) {
  {
    std::lock_guard guard(lock);
    if (!deferring) return false;
    waiting.push_back(home);
    if (!remover.joinable()) remover = std::thread(remove_until_finished);
  }
  wake.notify_one();
  return true;
}

}  // namespace hook_chain
