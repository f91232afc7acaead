/*
 * Finds the tool's home directory and maps session ids and recipient ids to perch directories
 * below it. Lookups report absence as an empty path or nullopt, so an unreadable file, bad JSON
 * and a missing key look alike to the caller. agent_of_session treats the cache as a hint, checks
 * it against the perch's own info.json, and scans the directory when the two disagree.
 */
#include "home.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "file_util.h"

namespace contrary_quarv {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::optional<nlohmann::json> read_json_object(const fs::path& file) {
  const std::optional<std::string> text = read_whole(file);
  if (!text) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // fails the next test.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

fs::path quarvery_dir() {
  if (const std::string qet = environment("QET_HOME"); !qet.empty())
    return fs::path(qet) / "quarvery";
  for (const char* variable : {"HOME", "USERPROFILE"})
    if (const std::string home = environment(variable); !home.empty())
      return fs::path(home) / ".qet" / "quarvery";
  return {};
}

bool is_plain_name(std::string_view id) {
  // "." and ".." would pass the character test below, so they are refused by name.
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::optional<nlohmann::json> read_info(const fs::path& perch) {
  return read_json_object(perch / "info.json");
}

std::optional<std::string> recorded_session(const fs::path& perch) {
  const auto info = read_info(perch);
  if (!info) return std::nullopt;
  const auto session = info->find("session_id");
  if (session == info->end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

fs::path agent_of_session(const fs::path& quarvery, const std::string& session) {
  // An empty session must stop here, or it would match an info.json whose session_id is "".
  if (quarvery.empty() || session.empty()) return {};
  if (const auto cache = read_json_object(quarvery / ".session-cache")) {
    const auto agent = cache->find(session);
    // An unreadable info.json gives nullopt, which never equals a session, so a stale cache entry
    // falls through to the scan.
    if (agent != cache->end() && agent->is_string() && is_plain_name(agent->get<std::string>()) &&
        recorded_session(quarvery / agent->get<std::string>()) == session)
      return quarvery / agent->get<std::string>();
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(quarvery, ec), end; !ec && it != end; it.increment(ec))
    if (is_plain_name(it->path().filename().string()))
      names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting makes the choice repeatable when two perches record
  // the same session.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (recorded_session(quarvery / name) == session) return quarvery / name;
  return {};
}

fs::path registered_perch(const fs::path& quarvery, const std::string& id) {
  if (quarvery.empty() || !is_plain_name(id)) return {};
  std::error_code ec;
  if (!fs::is_regular_file(quarvery / id / "info.json", ec)) return {};
  return quarvery / id;
}

}  // namespace contrary_quarv
