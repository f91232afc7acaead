// What a run drew, counted: the evidence that an exploration that broke
// nothing went somewhere. One DayStats a job, added up at the end. Not
// thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "explore/day.h"
#include "explore/inputs.h"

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

  // How often each choice of the input table was drawn, and the first day
  // (by its number in the run) that drew it.
  std::vector<size_t> inputs = std::vector<size_t>(input_table().size(), 0);
  std::vector<uint64_t> first_day = std::vector<uint64_t>(input_table().size(), UINT64_MAX);
  std::map<uint64_t, size_t> day_commands;  // commands of each day counted, by its number

  // Counts the first `steps_run` steps of `day`, the day numbered `index`
  // in the run, which started `commands` commands.
  void count(const Day& day, size_t steps_run, uint64_t index = 0, size_t commands = 0);
  void add(const DayStats& other);
  // "drew: up to 3 agents, texts up to 1.0 MiB; 40 deliver, ...", then each
  // channel's choices with their counts, and the choices never drawn or by
  // which command every choice was.
  std::string text() const;
  std::string choices_text() const;
  // The drawable choices never drawn, by name.
  std::vector<std::string> undrawn() const;
  // Commands of the days up to and including the one that drew the last
  // choice first (in the days' order in the run), or 0 when some choice
  // was not drawn.
  size_t commands_until_every_choice() const;
};

}  // namespace hook_chain::explore
