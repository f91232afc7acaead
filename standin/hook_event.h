// Reads the host's hook event (compact JSON on stdin) and picks out what the
// hooks need: which session it comes from and which hook fired.
#pragma once

#include <optional>
#include <string>

namespace quarv {

struct HookEvent {
  std::string session_id;                 // never empty
  std::optional<std::string> event_name;  // hook_event_name, when the event names one
};

// Reads all of `fd`. The session is the event's session_id, or, when the event
// has none, $QUARV_SESSION_ID. Throws Failure for input that is empty, too
// large, not a JSON object, or names no session.
HookEvent read_hook_event(int fd);

}  // namespace quarv
