#include "standin/session_cache.h"

#include <nlohmann/json.hpp>

#include "standin/diagnostic.h"
#include "standin/file_io.h"

namespace quarv {
namespace {

// Far above any real cache (one short entry per agent), low enough that a
// corrupted file cannot make every hook slow.
constexpr std::size_t kMaxCacheBytes = 4u << 20;

}  // namespace

SessionAgentMap load_session_cache(const std::filesystem::path& file) {
  SessionAgentMap entries;
  std::optional<std::string> text;
  try {
    text = read_file_if_present(file, kMaxCacheBytes);
  } catch (const Failure&) {
    return entries;
  }
  if (!text) return entries;
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return entries;
  for (const auto& [session, agent] : parsed.items())
    if (agent.is_string()) entries.emplace(session, agent.get<std::string>());
  return entries;
}

void store_session_cache(const std::filesystem::path& file, const SessionAgentMap& entries) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [session, agent] : entries) object[session] = agent;
  replace_file_atomically(
      file, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace quarv
