/*
 * Collects what a case's threads did into mutex-guarded records, and passes live status to a
 * watcher through an attached LiveCase. The record_ functions write to the slot lent to the
 * thread, if there is one, else to its own; take_case_record and case_record_commands read the
 * thread's own. The live_ functions do nothing until attach_live_case gives the thread a LiveCase.
 */
#include "records/case_record.h"

#include <utility>

#include "records/thread_slot.h"

namespace hook_chain {

struct RecordSlot {
  std::mutex lock;
  CaseRecord record;
};

namespace {

// Plain pointers: nothing to destroy at thread exit (see thread_slot.h).
thread_local RecordSlot* lent_slot = nullptr;
thread_local LiveCase* live_case = nullptr;

}  // namespace

RecordSlot* this_thread_record() {
  return lent_slot != nullptr ? lent_slot : &thread_slot<RecordSlot>();
}

// Remembers the earlier loan, so nested scopes on one thread restore it in reverse order.
RecordingInto::RecordingInto(RecordSlot* slot) : previous_(lent_slot) {
  lent_slot = slot;
}

RecordingInto::~RecordingInto() {
  lent_slot = previous_;
}

void record_command(CommandRecord command) {
  RecordSlot& slot = *this_thread_record();
  std::lock_guard guard(slot.lock);
  slot.record.commands.push_back(std::move(command));
}

void record_kept_sandbox(std::filesystem::path from, std::filesystem::path to) {
  RecordSlot& slot = *this_thread_record();
  std::lock_guard guard(slot.lock);
  slot.record.kept_sandboxes.push_back({std::move(from), std::move(to)});
}

CaseRecord take_case_record() {
  // The thread's own slot, even while another is lent. The exchange happens under the lock, so an
  // entry lands either in this result or in the next.
  RecordSlot& slot = thread_slot<RecordSlot>();
  std::lock_guard guard(slot.lock);
  return std::exchange(slot.record, {});
}

size_t case_record_commands() {
  RecordSlot& slot = thread_slot<RecordSlot>();
  std::lock_guard guard(slot.lock);
  return slot.record.commands.size();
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

void live_news(std::string text) {
  if (live_case == nullptr) return;
  std::lock_guard guard(live_case->lock);
  live_case->news.push_back(std::move(text));
}

}  // namespace hook_chain
