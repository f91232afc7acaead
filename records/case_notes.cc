/*
 * Keeps two per-thread lists of strings, notes and summary lines; adding appends to a list, taking
 * hands it back and leaves it empty.
 */
#include "records/case_notes.h"

#include <utility>

#include "records/thread_slot.h"

namespace hook_chain {
namespace {

std::vector<std::string>& notes() {
  return thread_slot<std::vector<std::string>>();
}

// thread_slot keeps one object per type, so a bare vector here would share storage with notes().
struct Summary {
  std::vector<std::string> lines;
};

std::vector<std::string>& summary() {
  return thread_slot<Summary>().lines;
}

}  // namespace

void add_case_summary(std::string line) {
  summary().push_back(std::move(line));
}

std::vector<std::string> take_case_summary() {
  return std::exchange(summary(), {});
}

void add_case_note(std::string note) {
  notes().push_back(std::move(note));
}

std::vector<std::string> take_case_notes() {
  return std::exchange(notes(), {});
}

}  // namespace hook_chain
