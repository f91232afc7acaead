/*
 * Finds the tool's home from the environment and works out which agent a host session belongs to.
 * find_session_agent asks the session cache first but believes it only if the perch's info.json
 * agrees; otherwise it scans the perches and writes the answer back. The info.json files therefore
 * decide, and a stale cache entry costs a scan, not a wrong answer. A perch with an unusable
 * info.json is passed over, while a failed listing or a session without an agent throws Failure.
 */
#include "standin/agent_lookup.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "os/environment.h"
#include "standin/diagnostic.h"
#include "standin/file_io.h"
#include "standin/session_cache.h"
#include "text/path_text.h"

namespace quarv {
namespace {

using hook_chain::environment_variable;
using hook_chain::utf8_path;

constexpr std::size_t kMaxInfoBytes = 1u << 20;
constexpr std::size_t kMaxNameBytes = 255;

// The session recorded in the perch's info.json, or nullopt when the file is
// missing, unreadable, malformed or records none: such a perch has no session.
std::optional<std::string> recorded_session(const std::filesystem::path& perch) {
  std::optional<std::string> text;
  try {
    text = read_file_if_present(perch / "info.json", kMaxInfoBytes);
  } catch (const Failure&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next check covers it too.
  nlohmann::json info = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return std::nullopt;
  auto session = info.find("session_id");
  if (session == info.end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

std::vector<std::string> perch_names(const std::filesystem::path& quarvery) {
  std::error_code ec;
  std::filesystem::directory_iterator it(quarvery, ec);
  // No directory yet means no agents, which is not an error. Any other error skips or ends the
  // loop and is thrown below, so a partial list is never returned.
  if (ec == std::errc::no_such_file_or_directory) return {};
  std::vector<std::string> names;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = utf8_path(it->path().filename());
    // Plain files pass as well, .session-cache among them; recorded_session finds no info.json
    // beneath them, so they match no session.
    if (is_plain_name(name)) names.push_back(std::move(name));
  }
  if (ec) throw Failure("cannot list agents in " + utf8_path(quarvery) + ": " + ec.message());
  // Directory order is unspecified; sorting by bytes makes the scan's first match repeatable, with
  // "a10" before "a2".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> scan_for_session(const std::filesystem::path& quarvery,
                                            const std::string& session_id) {
  // A perch without a session gives nullopt, which equals no string, so even an empty `session_id`
  // cannot match it.
  for (const std::string& name : perch_names(quarvery))
    if (recorded_session(quarvery / name) == session_id) return name;
  return std::nullopt;
}

}  // namespace

std::filesystem::path qet_home() {
  // Read as UTF-8 and made a path from char8_t, so a home whose name the ANSI
  // code page cannot hold reaches Windows whole.
  auto utf8 = [](const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  };
  // An empty variable counts as unset. QET_HOME is used as it stands, while the fallbacks get
  // ".qet" added: HOME=/home/u gives /home/u/.qet.
  if (auto value = environment_variable("QET_HOME"); value && !value->empty()) return utf8(*value);
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    auto value = environment_variable(variable);
    if (value && !value->empty()) return utf8(*value) / ".qet";
  }
  throw Failure("none of QET_HOME, HOME and USERPROFILE is set; set QET_HOME to the tool's home");
}

std::filesystem::path quarvery_dir(const std::filesystem::path& home) {
  return home / "quarvery";
}

bool is_plain_name(std::string_view id) {
  if (id.empty() || id.size() > kMaxNameBytes || id == "." || id == "..") return false;
  // Explicit ranges keep the answer independent of the locale and refuse separators, ':' and
  // non-ASCII bytes: "a.b-1" passes, "a/b" does not.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

SessionAgent find_session_agent(const std::filesystem::path& home, const std::string& session_id) {
  const std::filesystem::path quarvery = quarvery_dir(home);
  const std::filesystem::path cache_file = quarvery / ".session-cache";
  SessionAgentMap cache = load_session_cache(cache_file);

  // The cached id comes from a file, so it must pass is_plain_name before it is joined to a path.
  auto cached = cache.find(session_id);
  if (cached != cache.end() && is_plain_name(cached->second) &&
      recorded_session(quarvery / cached->second) == session_id)
    return SessionAgent{Agent{cached->second, quarvery / cached->second}, std::nullopt};

  std::optional<std::string> found = scan_for_session(quarvery, session_id);
  if (!found)
    throw Failure("no agent in " + utf8_path(quarvery) + " records session " +
                  quote_text(session_id) +
                  "; start the agent from this session first, or point QET_HOME at its home");

  // An agent serves one session, so older sessions mapped to it are dropped;
  // this also keeps the cache from growing with every session ever seen.
  std::erase_if(cache, [&](const auto& entry) { return entry.second == *found; });
  // If s1 maps to a and s2 to b, finding s3 at a leaves s2 to b and s3 to a.
  cache[session_id] = *found;
  SessionAgent result{Agent{*found, quarvery / *found}, std::nullopt};
  // The answer is already known here, so a failed store is reported in the result instead of
  // thrown.
  try {
    store_session_cache(cache_file, cache);
  } catch (const Failure& e) {
    result.cache_problem = std::string(e.what()) + "; the session cache is only a shortcut, " +
                           "lookups still work by scanning the agents";
  }
  return result;
}

}  // namespace quarv
