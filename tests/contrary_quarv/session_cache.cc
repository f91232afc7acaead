/*
 * Reads the session cache as a JSON object or as tab-separated lines, and writes it back as lines.
 * A caller takes the entries with read_session_cache before a hook runs and passes them to
 * rewrite_session_cache_in_lines afterwards, which merges them with a JSON object found in the
 * file. write_field and read_field agree on the quoting that keeps tabs and newlines inside a
 * field.
 */
#include "session_cache.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "file_util.h"
#include "home.h"

namespace contrary_quarv {

namespace fs = std::filesystem;

namespace {

fs::path cache_file(const fs::path& quarvery) {
  return quarvery / ".session-cache";
}

bool needs_quoting(std::string_view field) {
  // Left plain, such a field would be parsed as JSON by read_field.
  if (!field.empty() && field.front() == '"') return true;
  // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from passing for
  // control characters.
  for (char c : field)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

std::string write_field(const std::string& field) {
  // The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw.
  return needs_quoting(field)
             ? nlohmann::json(field).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
             : field;
}

std::optional<std::string> read_field(std::string_view field) {
  if (field.empty() || field.front() != '"') return std::string(field);
  const auto value = nlohmann::json::parse(field, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

CacheEntries parse_lines(std::string_view text) {
  CacheEntries entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline leaves nothing behind it, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto session = read_field(line.substr(0, tab));
    const auto agent = read_field(line.substr(tab + 1));
    if (session && agent && !session->empty() && is_plain_name(*agent)) entries[*session] = *agent;
  }
  return entries;
}

}  // namespace

CacheEntries read_session_cache(const fs::path& quarvery) {
  const std::optional<std::string> text = read_whole(cache_file(quarvery));
  if (!text) return {};
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Lines do not parse as JSON and give a discarded value, which is no object either.
  if (!json.is_object()) return parse_lines(*text);
  CacheEntries entries;
  for (const auto& [session, agent] : json.items())
    if (agent.is_string() && is_plain_name(agent.get<std::string>()))
      entries[session] = agent.get<std::string>();
  return entries;
}

void rewrite_session_cache_in_lines(const fs::path& quarvery, const CacheEntries& before) {
  CacheEntries entries = before;
  // What the stand-in wrote, if it wrote: its entries are the newest.
  const auto text = read_whole(cache_file(quarvery));
  const auto json =
      text ? nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false) : nlohmann::json();
  if (json.is_object())
    for (const auto& [session, agent] : json.items()) {
      if (!agent.is_string()) continue;
      const std::string id = agent.get<std::string>();
      // The agent's older sessions go first: with s1 -> a kept and s2 -> a in the JSON, only s2 ->
      // a remains.
      std::erase_if(entries, [&](const auto& entry) { return entry.second == id; });
      entries[session] = id;
    }
  std::string lines;
  for (const auto& [session, agent] : entries)
    if (recorded_session(quarvery / agent) == session)
      lines += write_field(session) + "\t" + write_field(agent) + "\n";
  replace_whole(cache_file(quarvery), lines);
}

}  // namespace contrary_quarv
