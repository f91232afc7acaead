// Renders waiting messages as the hook's stdout: one compact JSON object whose
// hookSpecificOutput.additionalContext is a <quarv_messages> XML fragment. Any
// body or sender bytes yield valid JSON holding well-formed XML.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "standin/message.h"

namespace quarv {

// The whole stdout of a hook that hands over `messages`, final newline included.
std::string render_hook_output(std::string_view hook_event_name,
                               const std::vector<SpoolMessage>& messages);

}  // namespace quarv
