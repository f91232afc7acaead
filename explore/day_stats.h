// What a run drew, counted: the evidence that an exploration that broke
// nothing went somewhere. One DayStats a job, added up at the end. Not
// thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "explore/day.h"

namespace hook_chain::explore {

struct DayStats {
  size_t most_agents = 0;
  size_t longest_text = 0;  // bytes
  std::array<size_t, static_cast<size_t>(StepKind::kQuiet) + 1> kinds{};
  size_t commands_at_once = 0;     // commands started together with others
  size_t texts_with_controls = 0;  // C0 controls other than tab, LF and CR
  size_t every_type = 0;           // events and info.json with members of every JSON type
  size_t equivalent_sessions = 0;  // equal to an earlier session of the day under a careless
                                   // comparison only
  size_t texts_again = 0;          // deliveries of a text already sent
  size_t one_sender_at_once = 0;   // steps at once with two deliveries or more from one sender
  size_t near_senders = 0;         // senders equal to an earlier one of the day but for case or
                                   // separators, each counted once a day
  size_t to_itself = 0;            // deliveries whose sender is the recipient, in any case
  size_t unregistered = 0;         // deliveries to an agent not registered then
  size_t qet_elsewhere = 0;        // days whose QET_HOME is not HOME/.qet

  // Counts the first `steps_run` steps of `day`.
  void count(const Day& day, size_t steps_run);
  void add(const DayStats& other);
  // "drew: up to 3 agents, texts up to 1.0 MiB; 40 deliver, ..."
  std::string text() const;
};

}  // namespace hook_chain::explore
