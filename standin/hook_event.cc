/*
 * Turns one JSON object from a descriptor into a HookEvent, checking size, emptiness, syntax and
 * shape in that order before looking at fields. A missing or mistyped event name is tolerated,
 * while a session must be found in the event or the environment, or Failure is thrown.
 */
#include "standin/hook_event.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "os/environment.h"
#include "standin/diagnostic.h"
#include "standin/file_io.h"

namespace quarv {
namespace {

using hook_chain::environment_variable;

// Events are a few hundred bytes; anything this large is not an event, and
// the cap keeps memory bounded whatever the host pipes in.
constexpr std::size_t kMaxEventBytes = 8u << 20;

constexpr std::string_view kResend = "the host must pass the hook event as a JSON object on stdin";

}  // namespace

HookEvent read_hook_event(int fd) {
  StreamContents input = read_stream(fd, kMaxEventBytes);
  // Must come before parsing: the data is cut at the cap, so parsing it would blame the syntax
  // rather than the size. The shift turns 8388608 back into 8 for the message.
  if (input.over_limit)
    throw Failure("hook event on stdin is larger than " + std::to_string(kMaxEventBytes >> 20) +
                  " MiB; ignored it, " + std::string(kResend));
  if (input.data.empty()) throw Failure("stdin is empty; " + std::string(kResend));

  nlohmann::json event;
  try {
    event = nlohmann::json::parse(input.data);
  } catch (const nlohmann::json::parse_error& e) {
    throw Failure("stdin is not valid JSON (error at byte " + std::to_string(e.byte) + "); " +
                  std::string(kResend));
  }
  if (!event.is_object()) throw Failure("hook event is not a JSON object; " + std::string(kResend));

  HookEvent result;
  // A name that is not a string leaves event_name unset, and hook-check then falls back to its
  // default.
  if (auto name = event.find("hook_event_name"); name != event.end() && name->is_string())
    result.event_name = name->get<std::string>();

  auto session = event.find("session_id");
  // A session_id that is present but null, empty or not a string is an error, not a reason to try
  // the environment, which might name another session.
  if (session != event.end()) {
    if (!session->is_string() || session->get_ref<const std::string&>().empty())
      throw Failure("hook event's session_id is not a non-empty string; " + std::string(kResend));
    result.session_id = session->get<std::string>();
    return result;
  }
  const std::optional<std::string> from_environment = environment_variable("QUARV_SESSION_ID");
  // An empty variable counts as unset, which keeps session_id non-empty.
  if (!from_environment || from_environment->empty())
    throw Failure(
        "hook event has no session_id and QUARV_SESSION_ID is not set; run the hook from the "
        "host session the agent was started in");
  result.session_id = *from_environment;
  return result;
}

}  // namespace quarv
