// What a case did that its failure report should show: the tool commands it
// ran, in order, with how each ended and what it printed, and the sandbox
// homes kept for inspection. Records are kept per thread, like case notes,
// and the runner clears them when a case starts on that thread; commands a
// case runs on threads of its own are not recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace hook_chain {

struct CommandRecord {
  std::string program;
  std::vector<std::string> args;
  std::string ending;  // "exit code 3", "killed by SIGKILL", "did not exit within 60 s", ...
  std::chrono::nanoseconds elapsed{};
  std::string out;  // raw bytes as the command wrote them
  std::string err;
};

struct CaseRecord {
  std::vector<CommandRecord> commands;
  std::vector<std::filesystem::path> kept_sandboxes;
};

void record_command(CommandRecord command);
void record_kept_sandbox(std::filesystem::path path);

// Returns the record of the case running on this thread and forgets it.
CaseRecord take_case_record();

}  // namespace hook_chain
