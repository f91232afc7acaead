// Where each promise the model judges is written down: the fixed cases
// whose assertions state it (the seven, and the contract cases of
// docs/contract.md). A report names the source beside a broken promise, so
// the tool's author can check the claim in one read. Pure; thread-safe.
#pragma once

#include <string_view>

namespace hook_chain::model {

// The cases that state `promise` (a Violation's promise), or "" for a
// promise the table does not know.
std::string_view promise_source(std::string_view promise);

}  // namespace hook_chain::model
