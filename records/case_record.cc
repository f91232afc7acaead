#include "records/case_record.h"

#include <utility>

#include "records/thread_slot.h"

namespace hook_chain {
namespace {

CaseRecord& record() {
  return thread_slot<CaseRecord>();
}

// A plain pointer: nothing to destroy at thread exit (see thread_slot.h).
thread_local LiveCase* live_case = nullptr;

}  // namespace

void record_command(CommandRecord command) {
  record().commands.push_back(std::move(command));
}

void record_kept_sandbox(std::filesystem::path from, std::filesystem::path to) {
  record().kept_sandboxes.push_back({std::move(from), std::move(to)});
}

CaseRecord take_case_record() {
  return std::exchange(record(), {});
}

void attach_live_case(LiveCase* live) {
  live_case = live;
}

void live_command_started(const std::string& command) {
  if (live_case == nullptr) return;
  std::lock_guard guard(live_case->lock);
  live_case->command = command;
  live_case->since = std::chrono::steady_clock::now();
}

void live_command_ended() {
  if (live_case == nullptr) return;
  std::lock_guard guard(live_case->lock);
  live_case->command.clear();
}

void live_progress(std::string text) {
  if (live_case == nullptr) return;
  std::lock_guard guard(live_case->lock);
  live_case->progress = std::move(text);
}

}  // namespace hook_chain
