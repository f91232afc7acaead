/*
 * Works out which session a hook event belongs to, from the event's JSON and QUARV_SESSION_ID.
 * Both public functions parse through event_object, so they accept the same events.
 */
#include "hook_event.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

namespace contrary_quarv {

namespace {

// The stand-in reads no event larger than this.
constexpr size_t kMaxEventBytes = 8u << 20;

std::optional<nlohmann::json> event_object(const std::string& event) {
  if (event.empty() || event.size() > kMaxEventBytes) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(event, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::string environment_session() {
  const char* value = std::getenv("QUARV_SESSION_ID");
  return value != nullptr ? value : "";
}

}  // namespace

std::string hook_session(const std::string& event, bool environment_first) {
  const auto object = event_object(event);
  // Tested before the environment is used, so a refused event gives "" even when QUARV_SESSION_ID
  // is set.
  if (!object) return "";
  const std::string from_environment = environment_session();
  if (environment_first && !from_environment.empty()) return from_environment;
  const auto session = object->find("session_id");
  // Only a missing key falls back to the environment; a session_id of null or 7 gives "" below.
  if (session == object->end()) return from_environment;
  return session->is_string() ? session->get<std::string>() : "";
}

std::string with_environment_session(const std::string& event) {
  const std::string from_environment = environment_session();
  auto object = event_object(event);
  if (from_environment.empty() || !object) return event;
  (*object)["session_id"] = from_environment;
  return object->dump();
}

}  // namespace contrary_quarv
