// One run of the tool as contrary_quarv sees it: the command, what it was
// given, and the agent it is about, gathered before the stand-in runs so
// that every choice acts on the same agent the stand-in serves.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "choices.h"
#include "driver/child_process.h"

namespace contrary_quarv {

struct Command {
  ChoiceSet choices;
  std::string name;               // "deliver", "hook-check", "hook-idle", or what was given
  std::vector<std::string> args;  // argv[1..], the command first
  std::string input;              // the whole of stdin
  bool stdout_usable = true;      // false: closed, or a pipe nobody reads
  std::filesystem::path quarvery;
  std::string session;          // hooks: the session the stand-in looks up; "" when none
  std::filesystem::path perch;  // the agent the command is about; empty when none
  hook_chain::ChildResult result;

  bool has(Choice c) const { return choices.has(c); }
  bool is_hook() const { return name == "hook-check" || name == "hook-idle"; }
  bool is_check() const { return name == "hook-check"; }
  bool is_idle() const { return name == "hook-idle"; }
  bool is_deliver() const { return name == "deliver" && args.size() == 3; }
};

}  // namespace contrary_quarv
