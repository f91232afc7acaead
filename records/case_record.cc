#include "records/case_record.h"

#include <utility>

#include "records/thread_slot.h"

namespace hook_chain {
namespace {

CaseRecord& record() {
  return thread_slot<CaseRecord>();
}

}  // namespace

void record_command(CommandRecord command) {
  record().commands.push_back(std::move(command));
}

void record_kept_sandbox(std::filesystem::path path) {
  record().kept_sandboxes.push_back(std::move(path));
}

CaseRecord take_case_record() {
  return std::exchange(record(), {});
}

}  // namespace hook_chain
