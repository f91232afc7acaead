/*
 * Sleeps for a random time drawn from a generator that each thread seeds once, from process id and
 * clock, so threads share no state.
 */
#include "pace.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace contrary_quarv {

void pause_a_while() {
  static thread_local std::minstd_rand random(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 80)(random)));
}

}  // namespace contrary_quarv
