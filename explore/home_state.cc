#include "explore/home_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>

#include "cases/spool_db.h"
#include "explore/texts.h"
#include "model/hand_over_count.h"
#include "sandbox/sandbox.h"
#include "text/utf8.h"

namespace hook_chain::explore {

namespace fs = std::filesystem;

namespace {

// `act` on the path of each of the step's entries among the agents
// (stray_names): to plant them, and to take them away.
template <typename Act>
void for_each_stray(const fs::path& qet, const Step& step, Act act) {
  for (const std::string& name : stray_names(step)) act(qet / "quarvery" / name);
}

// An inbox as a careless hand leaves it: a folder named like a message,
// first in the listing, and a note.
void plant_odd_inbox_entries(const fs::path& perch) {
  fs::create_directories(perch / "inbox" / "0-odd.msg");
  write_file(perch / "inbox" / "README", "messages for this agent land here\n");
}

std::string dump(const nlohmann::ordered_json& value, JsonForm form) {
  switch (form) {
    case JsonForm::kIndented:
      return value.dump(2) + "\n";
    case JsonForm::kCrLf: {
      std::string out;
      for (char c : value.dump(2) + "\n") {
        if (c == '\n') out += '\r';
        out += c;
      }
      return out;
    }
    case JsonForm::kAsciiEscaped:
      return value.dump(-1, ' ', /*ensure_ascii=*/true);
    default:
      return value.dump();
  }
}

// Members of every JSON type where a writer put plain ones: nulls, an
// integer past 64 bits, one past 63, a huge and a negative zero double, and
// under `nested_name` 100 levels of arrays and objects, written as text (no
// JSON library here holds the first integer). They go after the members
// already in `object`, inside its closing brace.
std::string with_every_type(std::string object, const std::string& nested_name,
                            const std::vector<std::string>& null_names) {
  constexpr int kDeep = 50;  // arrays and objects: 100 levels
  std::string members;
  for (const std::string& name : null_names) members += ",\"" + name + "\":null";
  members +=
      ",\"total_tokens\":123456789012345678901234567890,\"tool_use_seq\":12345678901234567890";
  members += ",\"duration_ms\":1.5e300,\"offset\":-0.0";
  if (!nested_name.empty()) {
    members += ",\"" + nested_name + "\":";
    for (int i = 0; i < kDeep; ++i) members += "[{\"x\":";
    members += "null";
    for (int i = 0; i < kDeep; ++i) members += "}]";
  }
  object.insert(object.size() - 1, members);
  return object;
}

std::string random_bytes(uint64_t seed, size_t size) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace

std::vector<std::string> plant_row_statements(const Step& step) {
  std::vector<std::string> out;
  if (step.wal) out.push_back("PRAGMA journal_mode=WAL");
  // A writer's clock: seconds, or milliseconds, since 1970.
  const char* created_at = step.row_time == RowTime::kNowSeconds
                               ? "CAST(strftime('%s','now') AS INTEGER)"
                           : step.row_time == RowTime::kNowMilliseconds
                               ? "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)"
                               : "0";
  const std::string values = std::string("?1, ?2, ") + created_at + ", 0)";
  // The first row just below the edge, unless the spool is past it: the
  // rows after it cross it.
  const char* edge = step.row_ids == RowIds::kPast2To31   ? "2147483646"
                     : step.row_ids == RowIds::kPast2To32 ? "4294967295"
                                                          : nullptr;
  for (size_t i = 0; i < step.texts.size(); ++i)
    out.push_back(i == 0 && edge != nullptr
                      ? std::string("INSERT INTO messages (id, from_id, body, created_at, "
                                    "ttl_seconds) VALUES ((SELECT MAX(COALESCE(MAX(id), 0) + 1, ") +
                            edge + ") FROM messages), " + values
                      : "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (" +
                            values);
  return out;
}

void plant_rows(const fs::path& perch, const Step& step) {
  SpoolDatabase spool(perch / "spool.db");
  std::vector<std::string> statements = plant_row_statements(step);
  size_t next = 0;
  if (step.wal) spool.execute_batch(statements[next++].c_str());
  spool.execute_batch(kCreateMessagesTable);
  // One transaction: one wait for the disk instead of one per row.
  spool.execute_batch("BEGIN");
  for (size_t i = 0; next < statements.size(); ++i, ++next) {
    SpoolStatement plant = spool.prepare(statements[next].c_str());
    plant.bind_text(1, step.sender);
    plant.bind_text(2, step.texts[i]);
    plant.step();
  }
  spool.execute_batch("COMMIT");
}

fs::path project_folder(const fs::path& home) {
  return home / "projects" / "app";
}

fs::path session_cache_path(const fs::path& qet) {
  return qet / "quarvery" / ".session-cache";
}

std::vector<std::string> stray_names(const Step& step) {
  // Before every agent ('#' sorts before every character of an id, as an
  // editor's autosave file does), among them, after them: a scan meets one
  // first, one in the middle and one last, so a lookup that stops at the
  // first entry it cannot read stops short of every agent.
  static const char* const kPrefixes[] = {"#stray-", "agent-stray-", "zz-stray-", "~stray-"};
  std::vector<std::string> names;
  for (const char* prefix : kPrefixes) names.push_back(prefix + std::to_string(step.content));
  return names;
}

std::string info_json(const std::string& id, const std::string& session, JsonForm form,
                      uint64_t pid, const std::string& project) {
  nlohmann::ordered_json info;
  if (form == JsonForm::kReordered) {
    info["state"] = "listener";
    info["session_id"] = session;
    info["pid"] = pid;
    info["mode"] = "listen";
    info["started"] = "12:00:00 PDT";
    info["quarv_id"] = id;
    return info.dump();
  }
  info["quarv_id"] = id;
  info["started"] = "12:00:00 PDT";
  info["mode"] = "listen";
  info["pid"] = pid;
  info["session_id"] = session;
  info["state"] = "listener";
  if (form == JsonForm::kExtraMembers) {
    info["cwd"] = project;
    info["tty"] = nullptr;
    info["tags"] = {"a", "b"};
  }
  if (form == JsonForm::kEveryType) return with_every_type(info.dump(), "tags", {"cwd", "tty"});
  return dump(info, form);
}

const char* const kToolOutputLine = "-rw-r--r-- 1 dev dev 48213 Dec 16 09:41 build.log\n";

std::string hook_event(const fs::path& home, const std::string& session, bool idle, JsonForm form,
                       size_t tool_output, EventName name) {
  nlohmann::ordered_json event;
  if (form == JsonForm::kReordered) event["hook_event_name"] = idle ? "Stop" : "PostToolUse";
  event["session_id"] = session;
  if (form == JsonForm::kExtraMembers || form == JsonForm::kIndented) {
    event["transcript_path"] = (home / "transcripts" / (session + ".jsonl")).string();
    event["cwd"] = home.string();
  }
  if (form != JsonForm::kReordered && (idle || form != JsonForm::kCompact))
    event["hook_event_name"] = idle ? "Stop" : "PostToolUse";
  if (form == JsonForm::kExtraMembers) {
    if (idle) {
      event["stop_hook_active"] = false;
    } else {
      event["tool_name"] = "Bash";
      event["tool_input"] = {{"command", "ls -la"}};
      event["tool_response"] = {{"stdout", "total 0\n"}, {"interrupted", false}};
    }
    // Members named like session_id but for case or spelling, after it, each
    // with the session in other case (another agent's, on a day of such
    // sessions): unknown members, and the session is session_id's alone.
    const std::string other_case = in_other_case(session);
    event["Session_ID"] = other_case;
    event["sessionId"] = other_case;
  }
  // The events a host runs hook-check on besides a tool's use.
  static const char* const kNames[] = {"", "PostToolUse", "UserPromptSubmit", "PreToolUse"};
  if (!idle && name != EventName::kAsForm)
    event["hook_event_name"] = kNames[static_cast<int>(name)];
  if (form == JsonForm::kEveryType) {
    // The members a host sends, of other types than it mostly sends them.
    if (idle) {
      event["stop_hook_active"] = nullptr;
    } else if (tool_output == 0) {
      event["tool_name"] = "Bash";
      event["tool_response"] = nullptr;
    }
  }
  if (tool_output > 0 && !idle) {
    const std::string line = kToolOutputLine;
    std::string out;
    out.reserve(tool_output + line.size());
    while (out.size() < tool_output) out += line;
    event["tool_name"] = "Bash";
    event["tool_input"] = {{"command", "ls -lR"}};
    event["tool_response"] = {{"stdout", std::move(out)}, {"stderr", ""}, {"interrupted", false}};
  }
  if (form == JsonForm::kEveryType)
    return with_every_type(event.dump(), !idle && tool_output == 0 ? "tool_input" : "",
                           {"cwd", "transcript_path", "permission_mode"});
  return dump(event, form);
}

std::string bad_event(BadEvent kind, const std::string& unknown, uint64_t content) {
  switch (kind) {
    case BadEvent::kEmpty:
      return "";
    case BadEvent::kNotJson:
      return "not json";
    case BadEvent::kArray:
      return "[]";
    case BadEvent::kString:
      return R"("text")";
    case BadEvent::kEmptyObject:
      return "{}";
    case BadEvent::kNumericSession:
      return R"({"session_id":123})";
    case BadEvent::kUnknownSession:
      return nlohmann::json{{"session_id", unknown}}.dump();
    case BadEvent::kPathSession:
      return R"({"session_id":"../../etc"})";
    case BadEvent::kInvalidUtf8:
      return "{\"session_id\":\"\xC3\x28\xFF\xFE\"}";
    default: {
      nlohmann::ordered_json event;
      event["session_id"] = unknown;
      // Mostly one or two MiB; one in eight as big as the contract's 16 MiB.
      event["padding"] = std::string((content % 8 == 0 ? 16 : 1 + content % 2) << 20, 'p');
      return event.dump();
    }
  }
}

std::string inbox_file_name(const Step& step, size_t index) {
  return std::to_string(1765000000000000000ull + step.content * 1000 + index) + "-99999.msg";
}

std::vector<NotMessageFile> not_message_files(const Step& step) {
  if (!step.beside || step.texts.empty() || step.ids.empty()) return {};
  const std::string tag = model::message_tag(step.ids[0]);
  // Only the first KiB is kept: a few bytes past it (and the tag, if it lies
  // within) are all the cut below looks at.
  std::string text = step.texts[0].substr(0, 1024 + tag.size() + 4);
  if (const size_t at = text.find(tag); at != std::string::npos) text.erase(at, tag.size());
  text.resize(utf8_cut_before(text, 1024));
  const std::string names[] = {inbox_file_name(step, 0) + "~", inbox_file_name(step, 500) + ".part",
                               inbox_file_name(step, 501) + ".tmp"};
  std::vector<NotMessageFile> out;
  for (unsigned k = 0; k < std::size(names); ++k) {
    std::string own_tag = model::not_message_tag(step.ids[0], k);
    std::string content = "__REPLY_TO__:" + step.sender + "\n" + own_tag + text;
    out.push_back({names[k], std::move(own_tag), std::move(content)});
  }
  return out;
}

std::vector<NotMessageFile> plant_inbox_files(const fs::path& perch, const Step& step) {
  for (size_t i = 0; i < step.texts.size(); ++i)
    write_file(perch / "inbox" / inbox_file_name(step, i),
               "__REPLY_TO__:" + step.sender + "\n" + step.texts[i]);
  std::vector<NotMessageFile> beside = not_message_files(step);
  for (const NotMessageFile& f : beside) write_file(perch / "inbox" / f.name, f.content);
  return beside;
}

std::string inbox_not_text(const Step& step) {
  // Tagged, so a tool that hands it over decoded its own way is seen to hand
  // it over once and to its own agent.
  const std::string tag = step.ids.empty() ? "" : model::message_tag(step.ids[0]);
  return "__REPLY_TO__:x\n" + tag + "\xFF\xFE\xC3(" + random_bytes(step.content, 40);
}

void apply_damage(const fs::path& qet, const fs::path& perch, const Step& step) {
  const fs::path cache = session_cache_path(qet);
  switch (step.damage) {
    case Damage::kCacheRandomBytes:
      write_file(cache, random_bytes(step.content, 1 + step.content % 300));
      break;
    case Damage::kCacheCutInHalf: {
      std::string text = path_exists(cache) ? read_file(cache) : "{\"a\":\"b\"}";
      write_file(cache, text.substr(0, text.size() / 2));
      break;
    }
    case Damage::kCacheEmpty:
      write_file(cache, "");
      break;
    case Damage::kStrayFile:
      for_each_stray(qet, step, [](const fs::path& at) { write_file(at, "not an agent\n"); });
      break;
    case Damage::kDirWithoutInfo:
      for_each_stray(qet, step, [](const fs::path& at) { fs::create_directories(at / "inbox"); });
      break;
    case Damage::kInfoNotJson:
      for_each_stray(qet, step, [&](const fs::path& at) {
        fs::create_directories(at);
        write_file(at / "info.json", step.content % 2 ? "" : "{\"quarv_id\": ");
      });
      break;
    case Damage::kInfoWrongTypes:
      for_each_stray(qet, step, [&](const fs::path& at) {
        fs::create_directories(at);
        write_file(at / "info.json",
                   step.content % 2 ? "[1,2]" : R"({"quarv_id":7,"session_id":12345})");
      });
      break;
    case Damage::kInboxNotText:
      // Seldom alone: an inbox someone fed by hand holds more that is odd.
      plant_odd_inbox_entries(perch);
      write_file(perch / "inbox" / ("1-" + std::to_string(step.content) + ".msg"),
                 inbox_not_text(step));
      break;
    case Damage::kEmptySpool:
      write_file(perch / "spool.db", "");
      break;
    case Damage::kInboxOddEntries:
      plant_odd_inbox_entries(perch);
      break;
    default: {
      SpoolDatabase other(perch / "spool.db");
      other.execute_batch("CREATE TABLE IF NOT EXISTS notes (text TEXT)");
      break;
    }
  }
}

void repair_damage(const fs::path& qet, const fs::path& perch, const Step& step) {
  std::error_code ignored;
  switch (step.damage) {
    case Damage::kCacheRandomBytes:
    case Damage::kCacheCutInHalf:
    case Damage::kCacheEmpty:
      fs::remove(session_cache_path(qet), ignored);
      break;
    case Damage::kStrayFile:
    case Damage::kDirWithoutInfo:
    case Damage::kInfoNotJson:
    case Damage::kInfoWrongTypes:
      for_each_stray(qet, step, [&](const fs::path& at) { fs::remove_all(at, ignored); });
      break;
    case Damage::kEmptySpool:
    case Damage::kSpoolWithoutTable:
      fs::remove(perch / "spool.db", ignored);
      break;
    case Damage::kInboxNotText:  // its file stays: it is the poll's to deal with
    case Damage::kInboxOddEntries:
      fs::remove_all(perch / "inbox" / "0-odd.msg", ignored);
      fs::remove(perch / "inbox" / "README", ignored);
      break;
    default:
      break;
  }
}

std::string perch_listing(const fs::path& perch) {
  auto names = [](const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      found.push_back(it->path().filename().string() + (it->is_directory(type_ec) ? "/" : ""));
    }
    if (ec) return std::string("(cannot list: ") + ec.message() + ")";
    std::sort(found.begin(), found.end());
    constexpr size_t kShown = 24;
    std::string text;
    for (size_t i = 0; i < found.size() && i < kShown; ++i) text += (i ? ", " : "") + found[i];
    if (found.size() > kShown) text += " and " + std::to_string(found.size() - kShown) + " more";
    return found.empty() ? std::string("nothing") : text;
  };
  return "inbox/: " + names(perch / "inbox") + "; beside it: " + names(perch);
}

model::AgentSeen look_at(const fs::path& perch, bool inbox) {
  model::AgentSeen seen;
  seen.has_messages = path_exists(perch / ".has-messages");
  seen.idle_ready = path_exists(perch / ".idle-ready");
  if (!inbox) return seen;
  // A listing that fails is the suite's trouble, not an empty inbox: the
  // count judges the tool.
  const fs::path folder = perch / "inbox";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return seen;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".msg") ++seen.inbox_files;
  if (ec) throw fs::filesystem_error("cannot count the files in an inbox", folder, ec);
  return seen;
}

std::vector<int64_t> planted_row_states(const fs::path& perch, const std::vector<uint64_t>& ids,
                                        bool waiting_only) {
  std::unordered_map<uint64_t, size_t> wanted;
  for (size_t i = 0; i < ids.size(); ++i) wanted.emplace(ids[i], i);
  std::vector<int64_t> states(ids.size(), -1);
  // A tool may remove a spool whose rows are all delivered; opening it here
  // would make an empty one in its place.
  if (!path_exists(perch / "spool.db")) return states;
  // One pass over the spool: a drain hands over a hundred rows, and a
  // search per row would read every body, megabytes of them, a hundred times.
  SpoolDatabase spool(perch / "spool.db");
  SpoolStatement rows = spool.prepare(
      waiting_only ? "SELECT delivered, body FROM messages WHERE delivered = 0 ORDER BY rowid"
                   : "SELECT delivered, body FROM messages ORDER BY rowid");
  while (rows.step()) {
    const std::string body = rows.column_text(1);
    for (size_t at = body.find("[[m"); at != std::string::npos; at = body.find("[[m", at + 3)) {
      uint64_t id = 0;
      size_t end = at + 3;
      while (end < body.size() && body[end] >= '0' && body[end] <= '9' && id < (1ull << 40))
        id = id * 10 + static_cast<uint64_t>(body[end++] - '0');
      if (end == at + 3 || body.compare(end, 2, "]]") != 0) continue;
      auto found = wanted.find(id);
      // The first row with the tag counts, as a search for it would find.
      if (found != wanted.end() && states[found->second] == -1)
        states[found->second] = rows.column_int64(0);
    }
  }
  return states;
}

bool cache_names(const fs::path& qet, const std::string& session, const std::string& agent_id) {
  if (!path_exists(session_cache_path(qet))) return false;
  const std::string cache = read_file(session_cache_path(qet));
  auto holds = [&](const std::string& text) {
    const std::string escaped = nlohmann::json(text).dump();
    const std::string ascii = nlohmann::json(text).dump(-1, ' ', true);
    return cache.find(text) != std::string::npos ||
           cache.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos ||
           cache.find(ascii.substr(1, ascii.size() - 2)) != std::string::npos;
  };
  return holds(session) && holds(agent_id);
}

}  // namespace hook_chain::explore
