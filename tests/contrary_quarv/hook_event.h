// The session a hook event names, read as the stand-in reads it, and the
// choice to take QUARV_SESSION_ID first. Pure apart from the environment.
#pragma once

#include <string>

namespace contrary_quarv {

// The session the stand-in looks up for `event`: the event's session_id,
// else QUARV_SESSION_ID; "" when it refuses the event (empty, over 8 MiB,
// not a JSON object, a session_id that is no non-empty string, or no session
// at all). With `environment_first`, a set and non-empty QUARV_SESSION_ID
// comes before the event's session_id (the event must still be an object).
std::string hook_session(const std::string& event, bool environment_first);

// `event` naming QUARV_SESSION_ID as its session_id when that is set and not
// empty and the event is a JSON object the stand-in reads; otherwise
// `event` as it was.
std::string with_environment_session(const std::string& event);

}  // namespace contrary_quarv
