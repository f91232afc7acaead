/*
 * Gathers notes in one list per thread; taking them moves the list out and empties it.
 */
#include "runner/case_notes.h"

#include <utility>

namespace hook_chain {
namespace {

thread_local std::vector<std::string> notes;

}  // namespace

void add_case_note(std::string note) {
  notes.push_back(std::move(note));
}

std::vector<std::string> take_case_notes() {
  return std::exchange(notes, {});
}

}  // namespace hook_chain
