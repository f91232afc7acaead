// Reads a hook-check's stdout the way the host does, for the contract cases:
// one JSON object with `hookSpecificOutput`, exactly one string in it holding
// the `quarv_messages` element, and that element well-formed XML. What the
// tool may choose freely (member order, indentation, \u escapes, text around
// the element, entities, character references, CDATA, the element's inner
// shape and the order of messages) is all accepted. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "driver/hook_driver.h"

namespace hook_chain {

// The text content of the quarv_messages element as the host reads it: the
// JSON string with entities, references and CDATA read, and every line end
// as the tool wrote it (an XML parser would turn CR LF and a lone CR into
// LF, and a tool that rewrote them would pass unseen). Throws
// AssertionFailure starting with `promise` when stdout does not have the
// shape above.
std::string handed_over_text(const HookOutput& out, std::string_view promise);

// `output` as a failure message shows it: whole when short, otherwise its
// start and end around a note of how many bytes were left out.
std::string shown(std::string_view output);

}  // namespace hook_chain
