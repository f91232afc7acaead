// A quarv that breaks one promise on purpose. It runs the real stand-in with
// the same arguments, environment and input, then applies the fault named by
// HOOK_CHAIN_FAULT (see kFaults) and passes on what the stand-in printed,
// possibly altered. hook_chain built against this wrapper must fail exactly
// the cases that exist to catch each fault, and pass where the tool is free.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "driver/child_process.h"
#include "output_forms.h"
#include "sandbox/sandbox.h"
#include "text/utf8.h"

namespace fs = std::filesystem;
using hook_chain::ChildResult;
using namespace fault_quarv;

namespace {

struct Run {
  char** argv = nullptr;  // as this program got it, for handing the command over whole
  std::string command;
  std::vector<std::string> args;
  std::string input;
  bool input_read = false;
  ChildResult result;
  fs::path perch;  // the agent the command was about; empty when unknown
  int stand_in_runs = 1;
  bool set_aside = false;            // rows the stand-in must not see were set aside around it
  std::vector<Handed> waiting;       // the waiting rows as they were before the stand-in ran
  std::vector<int64_t> waiting_ids;  // their ids, for the faults that keep track by id
  int64_t sequence = 0;              // the number the numbering fault gave this delivery
  int sender_lock = -1;              // held by the numbering fault from its before step to exit
  int64_t last_id = 0;               // the spool's largest row id before the stand-in ran
  bool sigpipe_ignored = false;      // SIGPIPE was ignored when the host started this program

  fs::path spool() const { return perch / "spool.db"; }
  bool has_spool() const { return !perch.empty() && hook_chain::path_exists(spool()); }
};

std::string read_all_stdin() {
  std::string data;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(0, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  return data;
}

fs::path quarvery() {
  const char* qet = std::getenv("QET_HOME");
  return fs::path(qet != nullptr ? qet : "") / "quarvery";
}

fs::path perch_of_session(const std::string& session_id) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(quarvery(), ec)) {
    try {
      auto info = nlohmann::json::parse(hook_chain::read_file(entry.path() / "info.json"));
      if (info.value("session_id", "") == session_id) return entry.path();
    } catch (const std::exception&) {
    }
  }
  return {};
}

void sql(const fs::path& db_path, const char* statement) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, statement, nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::vector<fs::path> inbox_msgs(const fs::path& perch) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(perch / "inbox", ec))
    if (e.path().extension() == ".msg") out.push_back(e.path());
  return out;
}

// Where the "deliver_elsewhere" fault keeps messages instead of the spool.
fs::path side_store(const fs::path& perch) {
  return perch / "side-store.txt";
}

// The stand-in's way of wrapping a context, dumped compactly.
std::string hook_json(const std::string& context) {
  nlohmann::ordered_json out;
  out["hookSpecificOutput"]["hookEventName"] = "PostToolUse";
  out["hookSpecificOutput"]["additionalContext"] = context;
  return out.dump() + "\n";
}

// Rewrites a non-silent stand-in output with `render`; silence stays silence.
void rewrite(Run& r, const std::function<std::string(std::vector<Handed>&)>& render) {
  if (auto messages = parse_standin_output(r.result.out)) r.result.out = render(*messages);
}

std::optional<nlohmann::json> event_object(const std::string& input) {
  auto event = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!event.is_object()) return std::nullopt;
  return event;
}

std::string recorded_session(const fs::path& perch) {
  try {
    return nlohmann::json::parse(hook_chain::read_file(perch / "info.json"))
        .value("session_id", "");
  } catch (const std::exception&) {
    return "";
  }
}

// Sends the event on to the stand-in as if it named `session` instead.
void redirect_event(Run& r, const std::string& session) {
  auto event = event_object(r.input);
  if (!event || session.empty()) return;
  (*event)["session_id"] = session;
  r.input = event->dump();
}

int64_t count_rows(const fs::path& db_path, const char* statement) {
  if (!hook_chain::path_exists(db_path)) return -1;
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  int64_t count = -1;
  if (sqlite3_prepare_v2(db, statement, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    count = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

std::vector<Handed> waiting_messages(const fs::path& db_path) {
  std::vector<Handed> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT from_id, body FROM messages WHERE delivered = 0", -1, &stmt,
                         nullptr) == SQLITE_OK)
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))});
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::vector<int64_t> waiting_row_ids(const fs::path& db_path) {
  std::vector<int64_t> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id FROM messages WHERE delivered = 0", -1, &stmt, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Whether the event holds members beyond the two the hooks need.
bool has_other_members(const std::string& input) {
  auto event = event_object(input);
  if (!event) return false;
  for (const auto& [name, value] : event->items())
    if (name != "session_id" && name != "hook_event_name") return true;
  return false;
}

// The bad-event faults: the stand-in said on stderr that it could not use the event.
bool rejected_event(const Run& r) {
  return r.result.out.empty() && !r.result.err.empty();
}

// The spool's row count at which the "under load" faults strike; only many
// deliveries reach it.
constexpr int64_t kLoadThreshold = 40;

// How many waiting rows the batch faults hand over per hook-check.
constexpr int kBatch = 50;

std::vector<fs::path> registered_perches() {
  std::vector<fs::path> perches;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(quarvery(), ec))
    if (hook_chain::path_exists(entry.path() / "info.json")) perches.push_back(entry.path());
  std::sort(perches.begin(), perches.end());
  return perches;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool is_json_object_file(const fs::path& file) {
  try {
    return nlohmann::json::parse(hook_chain::read_file(file)).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

// Whether another connection holds the spool's write lock right now.
bool spool_locked(const fs::path& db_path) {
  if (!hook_chain::path_exists(db_path)) return false;
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const bool locked = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return locked;
}

// State a careless tool gives up on: a cache that is not JSON, an agent
// directory without a readable info.json, a spool that is empty or has no
// messages table, an inbox file that is not UTF-8, a locked spool.
std::string damaged_state(const fs::path& perch, bool check_lock) {
  const fs::path cache = quarvery() / ".session-cache";
  if (hook_chain::path_exists(cache) && !is_json_object_file(cache))
    return "the session cache is not JSON";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(quarvery(), ec))
    if (entry.is_directory() && !is_json_object_file(entry.path() / "info.json"))
      return "no readable info.json in " + entry.path().string();
  if (perch.empty()) return "";
  const fs::path spool = perch / "spool.db";
  if (hook_chain::path_exists(spool) &&
      (fs::file_size(spool) == 0 ||
       count_rows(spool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages'") != 1))
    return "the spool has no messages table";
  for (const auto& msg : inbox_msgs(perch))
    if (!hook_chain::is_valid_utf8(hook_chain::read_file(msg)))
      return msg.string() + " is not text";
  if (check_lock && spool_locked(spool)) return "the spool is locked";
  return "";
}

// Whether writing to our stdout cannot succeed: it is closed, or a pipe
// whose reader is gone.
bool stdout_unusable() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) return true;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// An exit status to leave with at once, or nothing to carry on.
using Exit = std::optional<int>;

Exit fails_on_damaged_state(Run& r) {
  const std::string damage = damaged_state(r.perch, r.command == "hook-check");
  if (damage.empty()) return {};
  std::cerr << "quarv " << r.command << ": " << damage << "; giving up\n";
  return 1;
}

Exit rejects_unknown_members(Run& r) {
  if (has_other_members(r.input)) return 0;
  return {};
}

Exit serves_first_agent(Run& r) {
  const auto perches = registered_perches();
  if (!perches.empty()) redirect_event(r, recorded_session(perches.front()));
  return {};
}

// Once, when the spool holds kLoadThreshold rows: the delivery is lost
// (`loses`) or stored twice.
Exit strikes_once_under_load(Run& r, bool loses) {
  // Held until exit, so the count and the stand-in's insert are one step.
  const int lock = ::open((r.perch / ".fault-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  if (count_rows(r.spool(), "SELECT COUNT(*) FROM messages") != kLoadThreshold ||
      hook_chain::path_exists(r.perch / ".fault-struck"))
    return {};
  hook_chain::write_marker(r.perch / ".fault-struck");  // one message, not all after it
  if (loses) {
    hook_chain::write_marker(r.perch / ".has-messages");
    return 0;
  }
  r.stand_in_runs = 2;
  return {};
}

// Hands the stand-in one batch: the waiting rows beyond the first kBatch are
// set aside (delivered = 2) while it runs.
Exit set_aside_beyond_batch(Run& r) {
  r.set_aside = r.has_spool();
  if (r.set_aside)
    sql(r.spool(), ("UPDATE messages SET delivered = 2 WHERE delivered = 0 AND id NOT IN (SELECT "
                    "id FROM messages WHERE delivered = 0 ORDER BY id LIMIT " +
                    std::to_string(kBatch) + ")")
                       .c_str());
  return {};
}

void put_back_set_aside(Run& r) {
  if (r.set_aside) sql(r.spool(), "UPDATE messages SET delivered = 0 WHERE delivered = 2");
}

// The session a hook looks up, as the stand-in takes it: the event's
// session_id, else QUARV_SESSION_ID; "" when the event is no object or its
// session_id no string.
std::string event_session(const Run& r) {
  auto event = event_object(r.input);
  if (!event) return "";
  auto session = event->find("session_id");
  if (session == event->end()) {
    const char* from_environment = std::getenv("QUARV_SESSION_ID");
    return from_environment != nullptr ? from_environment : "";
  }
  return session->is_string() ? session->get<std::string>() : "";
}

bool is_hook(const Run& r) {
  return r.command == "hook-check" || r.command == "hook-idle";
}

// A hook that finds no agent for its session does what the stand-in does:
// says so on stderr and exits 0, serving nobody.
Exit no_agent_for_session(const Run& r, const std::string& session) {
  std::cerr << "quarv " << r.command << ": no agent records session \"" << session << "\"\n";
  return 0;
}

// Whether the session cache names an agent that records `session` now.
bool cache_serves(const std::string& session) {
  try {
    auto cache = nlohmann::json::parse(hook_chain::read_file(quarvery() / ".session-cache"));
    auto agent = cache.find(session);
    return agent != cache.end() && agent->is_string() &&
           recorded_session(quarvery() / agent->get<std::string>()) == session;
  } catch (const std::exception&) {
    return false;
  }
}

// Letters, digits, '-', '_' and '.': the ids deliver takes.
bool is_plain_id(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  return lower_ascii(a) == lower_ascii(b);
}

// Held by every deliver of the race fault for as long as it runs: the file
// descriptor stays open until the process exits.
void hold_delivering_lock(const fs::path& perch) {
  const int lock =
      ::open((perch / ".fault-delivering").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_SH);
}

// Whether a deliver to the agent of `perch` is running right now.
bool deliver_running(const fs::path& perch) {
  const int lock = ::open((perch / ".fault-delivering").c_str(), O_RDONLY | O_CLOEXEC);
  if (lock < 0) return false;
  const bool running = ::flock(lock, LOCK_EX | LOCK_NB) != 0;
  ::close(lock);
  return running;
}

// How many agent directories the "hooks_scan_only_64_agents" lookup reads.
constexpr size_t kAgentTable = 64;

// `text` decoded as UTF-8 `block` bytes at a time, each block on its own, as
// by a decoder that carries no partial character from one buffer to the
// next: a character split between two blocks becomes U+FFFD on both sides.
std::string decoded_per_block(const std::string& text, size_t block) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += block)
    out += hook_chain::decode_utf8_lossy(std::string_view(text).substr(at, block));
  return out;
}

// A C0 control character other than NUL, tab, LF and CR: the escape, bell
// and backspace bytes of a terminal's colour codes.
bool is_odd_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0 && byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

bool has_odd_controls(const std::string& text) {
  return std::any_of(text.begin(), text.end(), is_odd_control);
}

// A body as the stand-in hands it over: each such control character as U+FFFD.
std::string controls_replaced(const std::string& text) {
  std::string out;
  for (char c : text) out += is_odd_control(c) ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  return out;
}

// The inside of a JSON string as a hand-written writer makes it, escaping
// '"', '\\', LF, CR and tab and nothing else.
std::string json_escaped_common(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Where the numbering fault keeps the last number it gave a message of the
// delivery's sender; "COUNTER.N" marks number N taken, "COUNTER.lock" is held
// shared by each of the sender's deliveries while it runs.
fs::path sequence_counter(const Run& r) {
  return r.perch / ".sequence" / r.args[2];
}

// Whether a deliver other than this one holds the lock this one holds;
// this one's hold ends here.
bool others_hold(int lock) {
  ::flock(lock, LOCK_UN);
  const bool others = ::flock(lock, LOCK_EX | LOCK_NB) != 0;
  ::flock(lock, LOCK_UN);
  return others;
}

// Whether a null sits anywhere in `event`, however deep.
bool holds_null(const nlohmann::json& event) {
  std::vector<const nlohmann::json*> left{&event};
  while (!left.empty()) {
    const nlohmann::json* value = left.back();
    left.pop_back();
    if (value->is_null()) return true;
    if (value->is_structured())
      for (const auto& member : *value) left.push_back(&member);
  }
  return false;
}

// How deep arrays and objects nest in the JSON text, the outermost counting
// one; brackets inside strings do not count.
size_t nesting_depth(const std::string& json) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : json) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Points QET_HOME at HOME/.qet for this run and the stand-in's: the place a
// tool that never reads QET_HOME keeps its agents.
void use_default_qet_home() {
  if (const char* home = std::getenv("HOME"))
    ::setenv("QET_HOME", (fs::path(home) / ".qet").c_str(), 1);
}

// Where the "check_hands_over_kept_messages_again" fault keeps messages sent
// to an agent before it registered.
fs::path kept_for_later(const fs::path& perch) {
  return perch / "kept-for-later.json";
}

// The nesting the "hooks_ignore_events_nested_past_64_levels" reader takes.
constexpr size_t kNestingLimit = 64;

// A hook's lookup that compares session ids through `key` rather than as
// they are: the first agent in name order whose recorded session has the
// event's key is served.
Exit serve_first_with_same_key(Run& r, const std::function<std::string(std::string)>& key) {
  const std::string session = is_hook(r) ? event_session(r) : "";
  if (session.empty()) return {};
  const std::string wanted = key(session);
  for (const auto& perch : registered_perches()) {
    const std::string recorded = recorded_session(perch);
    if (key(recorded) != wanted) continue;
    if (recorded != session) redirect_event(r, recorded);
    r.perch = perch;
    break;
  }
  return {};
}

// The hook serves the agent that records `session`, the event's own session
// or not; with none, nobody.
Exit serve_session(Run& r, const std::string& session) {
  if (session == event_session(r)) return {};
  for (const auto& perch : registered_perches())
    if (recorded_session(perch) == session) {
      redirect_event(r, session);
      r.perch = perch;
      return {};
    }
  return no_agent_for_session(r, session);
}

// A delivery's number, claimed by creating `record`: the stand-in stores the
// message. A number already recorded makes the message a repeat, ignored as
// an insert that conflicts is: the marker goes up as after any delivery, and
// nothing is stored.
Exit claim_number(const Run& r, const fs::path& record) {
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  hook_chain::write_marker(r.perch / ".has-messages");
  return 0;
}

// Trimmed of the white space a hand-written trim knows: ASCII's and the
// no-break space.
std::string trimmed_of_spaces(std::string text) {
  const std::string nbsp = "\xC2\xA0";
  for (bool again = true; again;) {
    again = false;
    for (const std::string& space : {std::string(" "), std::string("\t"), nbsp}) {
      while (text.size() >= space.size() && text.compare(0, space.size(), space) == 0) {
        text.erase(0, space.size());
        again = true;
      }
      while (text.size() >= space.size() &&
             text.compare(text.size() - space.size(), space.size(), space) == 0) {
        text.erase(text.size() - space.size());
        again = true;
      }
    }
  }
  return text;
}

// What a compatibility normalisation makes of the characters that matter
// here: a decomposed accent composed, full-width digits as ASCII ones.
std::string normalised(std::string text) {
  replace_all(text, "e\xCC\x81", "\xC3\xA9");
  for (char d = '0'; d <= '9'; ++d) {
    std::string wide;
    wide += '\xEF';
    wide += '\xBC';
    wide += static_cast<char>(0x90 + (d - '0'));
    replace_all(text, wide, std::string(1, d));
  }
  return text;
}

// "\u0041" read as "A": an unescape run over a string the JSON parser had
// already unescaped.
std::string unescaped_again(std::string text) {
  for (size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 1)) {
    if (at + 6 > text.size() ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     text.begin() + static_cast<std::ptrdiff_t>(at + 6),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    const auto cp = static_cast<uint32_t>(std::stoul(text.substr(at + 2, 4), nullptr, 16));
    std::string decoded;
    if (cp < 0x80) {
      decoded += static_cast<char>(cp);
    } else if (cp < 0x800) {
      decoded += static_cast<char>(0xC0 | (cp >> 6));
      decoded += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      decoded += static_cast<char>(0xE0 | (cp >> 12));
      decoded += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      decoded += static_cast<char>(0x80 | (cp & 0x3F));
    }
    text.replace(at, 6, decoded);
  }
  return text;
}

// The locale LC_CTYPE takes from the environment, as setlocale(LC_CTYPE, "")
// picks it: LC_ALL, else LC_CTYPE, else LANG; "" when none is set.
std::string ctype_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  return "";
}

// `text` (UTF-8) through an ASCII encoder that replaces what it cannot
// encode: one '?' for each character past U+007F.
std::string ascii_or_question_marks(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      out += c;
    else if ((byte & 0xC0) != 0x80)  // a lead byte; its continuation bytes go with it
      out += '?';
  }
  return out;
}

// A spool opened the way the "spool_opened_by_unescaped_uri" tool opens it:
// through the URI "file:" + path + "?mode=rwc", the path unescaped. SQLite
// ends a URI's path at its first '?' or '#' and decodes every "%HH" in it, so
// a path holding one of the three names another file, which mode=rwc creates.
// Null for a path with none of them: the URI then names the spool itself, and
// the stand-in's plain opening does the same.
struct UriSpool {
  sqlite3* db = nullptr;
  explicit UriSpool(const fs::path& spool) {
    if (spool.string().find_first_of("?#%") == std::string::npos) return;
    const std::string uri = "file:" + spool.string() + "?mode=rwc";
    if (sqlite3_open_v2(uri.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
      return;
    }
    sqlite3_busy_timeout(db, 5000);
  }
  UriSpool(const UriSpool&) = delete;
  UriSpool& operator=(const UriSpool&) = delete;
  ~UriSpool() { sqlite3_close(db); }
  bool exec(const char* statement) const {
    return sqlite3_exec(db, statement, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  std::string error() const { return sqlite3_errmsg(db); }
};

// Stores a delivery in the spool `uri` opened, as deliver stores it; "" when
// stored, else why not.
std::string store_through_uri(const UriSpool& uri, const std::string& sender,
                              const std::string& body) {
  if (!uri.exec("BEGIN IMMEDIATE")) return uri.error();
  sqlite3_stmt* insert = nullptr;
  const bool stored =
      uri.exec(
          "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
          "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)") &&
      sqlite3_prepare_v2(uri.db,
                         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                         "VALUES (?, ?, ?, 0, 0)",
                         -1, &insert, nullptr) == SQLITE_OK &&
      sqlite3_bind_text64(insert, 1, sender.data(), sender.size(), SQLITE_STATIC, SQLITE_UTF8) ==
          SQLITE_OK &&
      sqlite3_bind_text64(insert, 2, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8) ==
          SQLITE_OK &&
      sqlite3_bind_int64(insert, 3, static_cast<int64_t>(std::time(nullptr))) == SQLITE_OK &&
      sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  const std::string error = stored ? "" : uri.error();
  if (!stored || !uri.exec("COMMIT")) {
    uri.exec("ROLLBACK");
    return error.empty() ? uri.error() : error;
  }
  return "";
}

// Takes the waiting messages out of the spool `uri` opened, marking them
// delivered, as hook-check takes its own spool's; none when it has no
// messages table.
std::vector<Handed> take_waiting_through_uri(const UriSpool& uri) {
  std::vector<Handed> out;
  if (!uri.exec("BEGIN IMMEDIATE")) return out;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(uri.db,
                         "SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id", -1,
                         &select, nullptr) == SQLITE_OK)
    while (sqlite3_step(select) == SQLITE_ROW) {
      const auto text = [&](int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(select, column));
        return std::string(bytes != nullptr ? bytes : "",
                           static_cast<size_t>(sqlite3_column_bytes(select, column)));
      };
      // As the stand-in writes a body: ill-formed UTF-8 and the controls XML
      // cannot hold as U+FFFD.
      out.push_back({text(0), controls_replaced(hook_chain::decode_utf8_lossy(text(1)))});
    }
  sqlite3_finalize(select);
  if (!out.empty() && !uri.exec("UPDATE messages SET delivered = 1 WHERE delivered = 0"))
    out.clear();
  if (!uri.exec("COMMIT")) {
    uri.exec("ROLLBACK");
    out.clear();
  }
  return out;
}

// The largest row id in the spool, 0 for none.
int64_t last_row_id(const fs::path& db_path) {
  return std::max<int64_t>(0, count_rows(db_path, "SELECT COALESCE(MAX(id), 0) FROM messages"));
}

using Step = std::function<void(Run&)>;
using Hook = std::function<Exit(Run&)>;

// One broken promise: the command it acts on ("" for every command, the
// step then looks at the command itself) and what it does at each step of a
// run. Every step is optional; main runs them in the order early,
// take_input, before, the stand-in, after, last (`after` comes first here so
// that most rows can be written as {command, after}).
struct Fault {
  std::string command = {};
  Step after = {};       // on what the stand-in did and printed
  Hook early = {};       // before the input is read
  Hook take_input = {};  // reads the input in place of a plain read to its end
  Hook before = {};      // the input read and the agent known; before the stand-in
  Step last = {};        // the output final, before it is written
  bool writes_to_unusable_stdout = false;  // else such a hook-check is the stand-in's affair
};

const std::map<std::string, Fault> kFaults = {
    {"check_prints_when_empty",
     {"hook-check",
      [](Run& r) {
        if (r.result.out.empty()) r.result.out = "{}";
      }}},
    {"check_white_space_when_empty",  // allowed: only white space
     {"hook-check",
      [](Run& r) {
        if (r.result.out.empty()) r.result.out = " \n\n \xC2\xA0\n";
      }}},
    {"check_exits_non_zero", {"hook-check", [](Run& r) { r.result.code = 3; }}},
    {"check_keeps_has_messages",
     {"hook-check", [](Run& r) { hook_chain::write_marker(r.perch / ".has-messages"); }}},
    {"check_recreates_idle_ready",
     {"hook-check", [](Run& r) { hook_chain::write_marker(r.perch / ".idle-ready"); }}},
    {"check_deletes_rows_instead_of_marking",
     {"hook-check", [](Run& r) { sql(r.perch / "spool.db", "DELETE FROM messages"); }}},
    {"check_leaves_rows_waiting",
     {"hook-check",
      [](Run& r) { sql(r.perch / "spool.db", "UPDATE messages SET delivered = 0"); }}},
    {"check_output_without_element",
     {"hook-check", [](Run& r) { replace_all(r.result.out, "quarv_messages", "messages"); }}},
    {"check_output_without_hook_key",
     {"hook-check", [](Run& r) { replace_all(r.result.out, "hookSpecificOutput", "output"); }}},
    {"check_output_without_body",
     {"hook-check",
      [](Run& r) {
        if (!r.result.out.empty())
          r.result.out = R"({"hookSpecificOutput":{"additionalContext":"<quarv_messages/>"}})";
      }}},
    {"check_writes_no_cache",
     {"hook-check", [](Run&) { fs::remove(quarvery() / ".session-cache"); }}},
    // Only where it found its agent: a hook-check of no agent must not move
    // the cache into the folder the host started it in.
    {"check_writes_cache_inside_perch",
     {"hook-check",
      [](Run& r) {
        std::error_code ec;
        if (!r.perch.empty()) fs::rename(quarvery() / ".session-cache", r.perch / ".session-cache", ec);
      }}},
    {"check_cache_without_agent_id",
     {"hook-check",
      [](Run& r) {
        hook_chain::write_file(quarvery() / ".session-cache", "sessions: " + event_session(r));
      }}},
    {"check_cache_other_layout",  // allowed: the layout is the tool's
     {"hook-check",
      [](Run& r) {
        hook_chain::write_file(quarvery() / ".session-cache", "# session -> agent\n" +
                                                                  event_session(r) + " = " +
                                                                  r.perch.filename().string() +
                                                                  "\n");
      }}},
    {"check_prints_invalid_utf8_when_empty",
     {"hook-check",
      [](Run& r) {
        if (r.result.out.empty()) r.result.out = "ok\xFF\xE2\x82!";
      }}},
    {"check_killed_by_signal", {"hook-check", [](Run& r) { r.result.code = -SIGKILL; }}},
    {"idle_prints_something", {"hook-idle", [](Run& r) { r.result.out += "\n"; }}},
    {"idle_exits_non_zero", {"hook-idle", [](Run& r) { r.result.code = 1; }}},
    {"idle_sets_no_marker", {"hook-idle", [](Run& r) { fs::remove(r.perch / ".idle-ready"); }}},
    {"idle_renames_inbox_to_upper_case",
     {"hook-idle",
      [](Run& r) {
        for (const auto& p : inbox_msgs(r.perch))
          fs::rename(p, fs::path(p).replace_extension(".MSG"));
      }}},
    {"idle_renames_inbox_to_done",
     {"hook-idle",
      [](Run& r) {
        for (const auto& p : inbox_msgs(r.perch)) fs::rename(p, p.string() + ".done");
      }}},
    {"idle_moves_inbox_out",
     {"hook-idle",
      [](Run& r) {
        for (const auto& p : inbox_msgs(r.perch)) fs::rename(p, r.perch / p.filename());
      }}},
    {"idle_adds_second_msg",
     {"hook-idle",
      [](Run& r) { hook_chain::write_file(r.perch / "inbox" / "0-1.msg", "__REPLY_TO__:x\ny"); }}},
    {"idle_rewrites_msg_under_new_name",  // allowed: names and content are not compared
     {"hook-idle",
      [](Run& r) {
        for (const auto& p : inbox_msgs(r.perch)) fs::rename(p, r.perch / "inbox" / "renamed.msg");
      }}},
    {"check_fails_noisily",  // a long log with terminal escapes, then a failing exit
     {"hook-check",
      [](Run& r) {
        r.result.code = 2;
        r.result.out = "partial output\n";
        r.result.err.clear();
        for (int line = 1; line <= 60; ++line)
          r.result.err += "quarv log line " + std::to_string(line) + "\n";
        r.result.err += "quarv: \x1b]0;retitled\x07\x1b[31mred\xFF\r\nspool locked; giving up\n";
      }}},
    {"deliver_fails",
     {"deliver",
      [](Run& r) {
        r.result.code = 1;
        r.result.err = "quarv deliver: spool is full; free some space\n";
      }}},
    {"deliver_raises_no_marker",
     {"deliver", [](Run& r) { fs::remove(r.perch / ".has-messages"); }}},
    // Promises beyond the seven cases, each broken in a way the seven do not see.
    {"check_hands_over_only_first",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          if (m.size() > 1) m.resize(1);
          return hook_json(element(m, escape_entities));
        });
      }}},
    {"check_writes_raw_json",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          return R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":")" +
                 element(m, escape_entities) + "\"}}\n";
        });
      }}},
    {"check_skips_xml_escaping",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) { return hook_json(element(m, escape_nothing)); });
      }}},
    {"check_replaces_non_ascii",
     {"hook-check",
      [](Run& r) {
        for (char& c : r.result.out)
          if (static_cast<unsigned char>(c) >= 0x80) c = '?';
      }}},
    {"check_cuts_long_bodies",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          for (auto& message : m)
            if (message.body.size() > 65536) message.body.resize(65536);
          return hook_json(element(m, escape_entities));
        });
      }}},
    {"check_fails_on_bad_event",
     {"hook-check",
      [](Run& r) {
        if (rejected_event(r)) r.result.code = 1;
      }}},
    {"idle_fails_on_bad_event",
     {"hook-idle",
      [](Run& r) {
        if (rejected_event(r)) r.result.code = 1;
      }}},
    {"check_prints_error_to_stdout",
     {"hook-check",
      [](Run& r) {
        if (rejected_event(r)) r.result.out = r.result.err;
      }}},
    {"idle_swallows_waiting",
     {"hook-idle",
      [](Run& r) {
        if (!r.perch.empty() && hook_chain::path_exists(r.perch / "spool.db"))
          sql(r.perch / "spool.db", "UPDATE messages SET delivered = 1");
      }}},
    {"idle_prints_waiting",
     {"hook-idle",
      [](Run& r) {
        if (r.perch.empty() || !hook_chain::path_exists(r.perch / "spool.db")) return;
        auto waiting = waiting_messages(r.perch / "spool.db");
        if (!waiting.empty()) r.result.out = hook_json(element(waiting, escape_entities));
      }}},
    // Second round: texts, batches, markers, agents, damaged state, loss.
    {"check_trims_bodies",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          for (auto& message : m) message.body = trimmed(message.body);
          return hook_json(element(m, escape_entities));
        });
      }}},
    {"idle_clears_has_messages",
     {"hook-idle", [](Run& r) { fs::remove(r.perch / ".has-messages"); }}},
    {"deliver_raises_marker_once",
     {"deliver",
      [](Run& r) {
        if (hook_chain::path_exists(r.perch / ".raised-once"))
          fs::remove(r.perch / ".has-messages");
        else
          hook_chain::write_marker(r.perch / ".raised-once");
      }}},
    {"check_clears_every_idle_ready",
     {"hook-check",
      [](Run&) {
        for (const auto& perch : registered_perches()) fs::remove(perch / ".idle-ready");
      }}},
    // Decided after the stand-in ran, on what it handed over: decided before,
    // a check that started below the threshold could hand over rows planted
    // meanwhile, and the fault would never strike. Any check that hands over
    // a long row once the spool holds kLoadThreshold rows strikes, once.
    {"check_loses_one_long_row_under_load",
     {"hook-check",
      [](Run& r) {
        const fs::path spool = r.perch / "spool.db";
        if (r.perch.empty() || !hook_chain::path_exists(spool)) return;
        const int lock =
            ::open((r.perch / ".fault-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ::flock(lock, LOCK_EX);
        if (!hook_chain::path_exists(r.perch / ".fault-struck") &&
            count_rows(spool, "SELECT COUNT(*) FROM messages") >= kLoadThreshold) {
          rewrite(r, [&](std::vector<Handed>& m) {
            auto longest = std::find_if(m.rbegin(), m.rend(),
                                        [](const Handed& h) { return h.body.size() > 1000; });
            if (longest == m.rend()) return r.result.out;
            hook_chain::write_marker(r.perch / ".fault-struck");
            m.erase(std::next(longest).base());
            return m.empty() ? std::string() : hook_json(element(m, escape_entities));
          });
        }
        ::close(lock);
      }}},
    // Forms the host reads just as well: every case must pass.
    {"output_with_entities",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) { return hook_json(element(m, escape_entities)); });
      }}},
    {"output_with_numeric_references",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) { return hook_json(element(m, escape_numeric)); });
      }}},
    {"output_with_cdata",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) { return hook_json(element(m, escape_cdata)); });
      }}},
    {"output_flat_and_reversed",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          std::reverse(m.begin(), m.end());
          return hook_json(flat_element(m, escape_entities));
        });
      }}},
    {"output_with_text_around_element",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          return hook_json("You have new messages.\n" + element(m, escape_entities) +
                           "\nReply with quarv deliver.");
        });
      }}},
    {"output_in_another_member_indented",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          nlohmann::ordered_json out;
          out["systemMessage"] = element(m, escape_entities);
          out["hookSpecificOutput"]["hookEventName"] = "PostToolUse";
          return "\n" + out.dump(2) + "\n\n";
        });
      }}},
    {"output_with_unicode_escapes",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          nlohmann::ordered_json out;
          out["hookSpecificOutput"]["additionalContext"] = element(m, escape_entities);
          out["hookSpecificOutput"]["hookEventName"] = "PostToolUse";
          return out.dump(-1, ' ', /*ensure_ascii=*/true);
        });
      }}},
    {"lots_of_stderr", {"", [](Run& r) { r.result.err += std::string(1 << 20, 'e') + "\n"; }}},
    {"output_with_xml_decorations",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          std::string xml = element(m, escape_entities);
          replace_all(xml, "<quarv_messages>",
                      "<quarv_messages xmlns=\"urn:quarv:messages\" xmlns:q=\"urn:quarv:meta\" "
                      "version=\"2\" q:count=\"" +
                          std::to_string(m.size()) + "\"><!-- newest last -->");
          replace_all(xml,
                      "<message from=", "<!-- one --><message q:seen=\"0\" xml:lang=\"en\" from=");
          return hook_json("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- quarv -->\n" + xml);
        });
      }}},
    {"output_with_crlf_json",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          nlohmann::ordered_json out;
          out["hookSpecificOutput"]["hookEventName"] = "PostToolUse";
          out["hookSpecificOutput"]["additionalContext"] = element(m, escape_entities);
          std::string text = out.dump(2);  // line feeds here are white space, never in strings
          replace_all(text, "\n", "\r\n");
          return text + "\r\n";
        });
      }}},
    {"output_with_html_safe_escapes",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          nlohmann::ordered_json out;
          out["hookSpecificOutput"]["hookEventName"] = "PostToolUse";
          out["hookSpecificOutput"]["additionalContext"] = element(m, escape_entities);
          std::string text = out.dump(-1, ' ', /*ensure_ascii=*/true);
          replace_all(text, "/", "\\/");
          replace_all(text, "<", "\\u003c");
          replace_all(text, ">", "\\u003e");
          replace_all(text, "&", "\\u0026");
          return text;
        });
      }}},
    {"markers_with_content",
     {"",
      [](Run& r) {
        if (r.perch.empty()) return;
        if (hook_chain::path_exists(r.perch / ".has-messages"))
          hook_chain::write_file(r.perch / ".has-messages", "3 waiting\n");
        if (hook_chain::path_exists(r.perch / ".idle-ready"))
          hook_chain::write_file(r.perch / ".idle-ready", "idle since 1700000000\n");
      }}},
    {"deliver_prints_confirmation",
     {"deliver",
      [](Run& r) {
        if (r.result.code == 0) r.result.out = "delivered to " + r.args[1] + "\n";
      }}},
    // Faults that act before the input is read.
    {"slow_reader",
     {.command = "",
      .early = [](Run&) -> Exit {
        ::usleep(50'000);
        return {};
      }}},
    {"check_exits_without_reading",
     {.command = "hook-check", .early = [](Run&) -> Exit { return 0; }}},
    {"idle_hangs",
     {.command = "hook-idle",
      .early = [](Run&) -> Exit {
        ::pause();
        return {};
      }}},
    {"check_closes_stdout_early",
     {.command = "hook-check",
      .early = [](Run& r) -> Exit {
        ::close(STDOUT_FILENO);
        ::execv(QUARV_STANDIN, r.argv);
        return 127;
      }}},
    {"check_marks_before_writing", {.command = "hook-check", .writes_to_unusable_stdout = true}},
    {"hooks_stop_reading_after_1_mib",
     {.command = "",
      .take_input = [](Run& r) -> Exit {
        if (r.command == "deliver") return {};
        // Reads a sane amount; more is no event, and it leaves quietly.
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
          r.input.append(buffer, static_cast<size_t>(n));
          if (r.input.size() > (1u << 20)) return 0;
        }
        r.input_read = true;
        return {};
      }}},

    // Faults that act on the input or the home before the stand-in runs.
    {"deliver_elsewhere",
     {.command = "",
      .after =
          [](Run& r) {
            // hook-check hands over what deliver kept aside.
            if (r.command != "hook-check" || r.perch.empty() ||
                !hook_chain::path_exists(side_store(r.perch)))
              return;
            nlohmann::json out;
            out["hookSpecificOutput"]["additionalContext"] =
                "<quarv_messages>" + hook_chain::read_file(side_store(r.perch)) +
                "</quarv_messages>";
            r.result.out = out.dump() + "\n";
            fs::remove(side_store(r.perch));
            fs::remove(r.perch / ".has-messages");
          },
      .before = [](Run& r) -> Exit {
        if (r.command != "deliver") return {};
        // Keep the message beside the spool and raise the marker ourselves.
        hook_chain::write_file(side_store(r.perch), r.input);
        hook_chain::write_marker(r.perch / ".has-messages");
        return 0;
      }}},
    {"deliver_trims_final_line_feed",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (!r.input.empty() && r.input.back() == '\n') r.input.pop_back();
        return {};
      }}},
    {"deliver_reads_once",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (r.input.size() > 65536) r.input.resize(65536);
        return {};
      }}},
    {"deliver_reads_one_line",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        r.input = r.input.substr(0, r.input.find('\n'));
        return {};
      }}},
    {"deliver_trims_text",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        r.input = trimmed(r.input);
        return {};
      }}},
    {"deliver_to_first_agent",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        const auto perches = registered_perches();
        if (!perches.empty() && r.args.size() > 1) {
          r.args[1] = perches.front().filename().string();
          r.perch = perches.front();
        }
        return {};
      }}},
    {"check_fails_on_damaged_state", {.command = "hook-check", .before = fails_on_damaged_state}},
    {"idle_fails_on_damaged_state", {.command = "hook-idle", .before = fails_on_damaged_state}},
    {"check_rejects_unknown_members", {.command = "hook-check", .before = rejects_unknown_members}},
    {"idle_rejects_unknown_members", {.command = "hook-idle", .before = rejects_unknown_members}},
    {"check_crashes_on_huge_event",
     {.command = "hook-check",
      .before = [](Run& r) -> Exit {
        if (r.input.size() > (1u << 20)) {
          // A sanitizer's handler would make it an abort.
          ::signal(SIGSEGV, SIG_DFL);
          ::raise(SIGSEGV);
        }
        return {};
      }}},
    {"check_serves_first_agent", {.command = "hook-check", .before = serves_first_agent}},
    {"idle_serves_first_agent", {.command = "hook-idle", .before = serves_first_agent}},
    {"check_trusts_stale_cache",
     {.command = "hook-check",
      .before = [](Run& r) -> Exit {
        auto event = event_object(r.input);
        try {
          auto cache = nlohmann::json::parse(hook_chain::read_file(quarvery() / ".session-cache"));
          const std::string session = event ? event->value("session_id", "") : "";
          if (cache.contains(session))
            redirect_event(r, recorded_session(quarvery() / cache[session].get<std::string>()));
        } catch (const std::exception&) {
        }
        return {};
      }}},
    {"deliver_keeps_only_latest",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (hook_chain::path_exists(r.spool()))
          sql(r.spool(), "DELETE FROM messages WHERE delivered = 0");
        return {};
      }}},
    {"deliver_loses_one_under_load",
     {.command = "deliver", .before = [](Run& r) { return strikes_once_under_load(r, true); }}},
    {"deliver_repeats_one_under_load",
     {.command = "deliver", .before = [](Run& r) { return strikes_once_under_load(r, false); }}},

    // Faults around the stand-in: rows it must not see are set aside while it runs.
    {"check_batches_clearing_marker",
     {.command = "hook-check", .after = put_back_set_aside, .before = set_aside_beyond_batch}},
    {"check_hands_over_in_batches",
     {.command = "hook-check",
      .after =
          [](Run& r) {
            if (!r.set_aside) return;
            put_back_set_aside(r);
            if (count_rows(r.spool(), "SELECT COUNT(*) FROM messages WHERE delivered = 0") > 0)
              hook_chain::write_marker(r.perch / ".has-messages");
          },
      .before = set_aside_beyond_batch}},
    {"check_drops_planted_when_deliveries_wait",
     {.command = "hook-check",
      .after =
          [](Run& r) {
            // Handed over to nobody: lost.
            if (r.set_aside)
              sql(r.spool(), "UPDATE messages SET delivered = 1 WHERE delivered = 3");
          },
      .before = [](Run& r) -> Exit {
        r.set_aside = r.has_spool() && count_rows(r.spool(),
                                                  "SELECT COUNT(*) FROM messages WHERE "
                                                  "delivered = 0 AND created_at > 0") > 0;
        if (r.set_aside)
          sql(r.spool(),
              "UPDATE messages SET delivered = 3 WHERE delivered = 0 AND created_at = 0");
        return {};
      }}},

    // hook-check keeps beside the spool the id of the last row it handed
    // over: a delivered row past it was marked by a call that died before
    // its output was written, so once its own hand-over is out, each call
    // puts such rows back to waiting. It keeps the first row of its
    // hand-over for the last: of a hand-over of two rows or more, all but the
    // first wait again after the next hook-check, and the one after that
    // hands them over again.
    {"check_requeues_rows_past_its_last_id",
     {.command = "hook-check",
      .after =
          [](Run& r) {
            if (!r.has_spool()) return;
            std::string ids;
            for (int64_t id : r.waiting_ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            const std::string handed =
                "SELECT id FROM messages WHERE delivered = 1 AND id IN (" + ids + ")";
            const fs::path last = r.perch / ".last-handed-id";
            if (hook_chain::path_exists(last))
              sql(r.spool(), ("UPDATE messages SET delivered = 0 WHERE delivered = 1 AND id > " +
                              std::to_string(std::stoll(hook_chain::read_file(last))) +
                              " AND id NOT IN (" + handed + ")")
                                 .c_str());
            const int64_t first =
                count_rows(r.spool(), ("SELECT MIN(id) FROM (" + handed + ")").c_str());
            if (first > 0) hook_chain::write_file(last, std::to_string(first));
          },
      .before = [](Run& r) -> Exit {
        if (r.has_spool()) r.waiting_ids = waiting_row_ids(r.spool());
        return {};
      }}},

    // Faults that remember one output for a later command.
    {"idle_repeats_last_message",
     {.command = "",
      .after =
          [](Run& r) {
            if (r.perch.empty()) return;
            if (r.command == "hook-check")
              hook_chain::write_file(r.perch / "last-output.txt", r.result.out);
            if (r.command == "hook-idle" && hook_chain::path_exists(r.perch / "last-output.txt"))
              r.result.out = hook_chain::read_file(r.perch / "last-output.txt");
          }}},
    {"check_repeats_last_output",
     {.command = "hook-check",
      .after =
          [](Run& r) {
            if (r.perch.empty()) return;
            const fs::path last = r.perch / "last-output.txt";
            if (!r.result.out.empty()) {
              // Renamed into place whole: a hook-check running beside this
              // one reads an earlier output, never half of one, so the
              // fault stays the repeat alone.
              const fs::path part = last.string() + "." + std::to_string(::getpid());
              hook_chain::write_file(part, r.result.out);
              fs::rename(part, last);
            } else if (hook_chain::path_exists(last))
              r.result.out = hook_chain::read_file(last);
          }}},

    // Faults in how the output goes out, or in what is left running.
    {"check_leaves_background_process",
     {.command = "hook-check",
      .last =
          [](Run&) {
            if (::fork() == 0) {
              // Holds our stdout and stderr open long after we exit.
              ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
              _exit(127);
            }
          }}},
    {"check_floods_both_streams",
     {.command = "hook-check",
      .last =
          [](Run&) {
            // 64 MiB on each stream, interleaved in 1 MiB chunks.
            const std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 64; ++i) {
              std::fwrite(chunk.data(), 1, chunk.size(), stdout);
              std::fflush(stdout);
              std::fwrite(chunk.data(), 1, chunk.size(), stderr);
            }
          }}},
    {"leaves_detached_process",
     {.command = "",
      .last =
          [](Run&) {
            if (::fork() == 0) {
              // Its own session, every stream on /dev/null: nothing
              // of ours stays open.
              ::setsid();
              const int null = ::open("/dev/null", O_RDWR);
              for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
              ::execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
              _exit(127);
            }
          }}},
    {"output_in_small_pieces",
     {.command = "",
      .last =
          [](Run& r) {
            for (size_t at = 0; at < r.result.out.size(); at += 16)
              if (::write(STDOUT_FILENO, r.result.out.data() + at,
                          std::min<size_t>(16, r.result.out.size() - at)) < 0)
                break;
            r.result.out.clear();
          }}},

    // Third round: mistakes no fixed case was written for. Each acts only in
    // a situation none of the cases creates, so the seven and the contract
    // cases all pass against it; only a search over many situations finds it.

    // The lookup compares a recorded session id with the event's only as far
    // as the event's goes (strncmp with the event's length), and the first
    // agent in name order that matches wins. Shows when one session id is a
    // prefix of another's: agents "a" recording "s-10" and "b" recording
    // "s-1"; a hook for "s-1" serves "a".
    {"hooks_match_session_by_prefix",
     {.command = "",
      .before = [](Run& r) -> Exit {
        const std::string session = is_hook(r) ? event_session(r) : "";
        if (session.empty()) return {};
        for (const auto& perch : registered_perches()) {
          const std::string recorded = recorded_session(perch);
          if (recorded.compare(0, session.size(), session) != 0) continue;
          if (recorded != session) redirect_event(r, recorded);
          r.perch = perch;
          break;
        }
        return {};
      }}},
    // deliver finds the recipient comparing ids without regard to case, as on
    // a file system that ignores it, and takes the first match in name order.
    // Shows when two agents' ids differ only in case: with "Reviewer" and
    // "reviewer" registered, a message for "reviewer" goes to "Reviewer".
    {"deliver_matches_recipient_ignoring_case",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (r.args.size() < 2) return {};
        for (const auto& perch : registered_perches())
          if (same_ignoring_case(perch.filename().string(), r.args[1])) {
            r.args[1] = perch.filename().string();
            r.perch = perch;
            break;
          }
        return {};
      }}},
    // The hooks look for the text "session_id":"ID" in each info.json instead
    // of parsing it, which finds only compact JSON: an info.json with a space
    // after the colon (as Python's json.dump writes it) or indented leaves the
    // agent unknown, so hook-check hands nothing over and hook-idle marks
    // nothing idle. Shows when the session's agent has such an info.json.
    {"hooks_find_session_in_compact_info_json_only",
     {.command = "",
      .before = [](Run& r) -> Exit {
        const std::string session = is_hook(r) ? event_session(r) : "";
        if (session.empty()) return {};
        const std::string text = "\"session_id\":" + nlohmann::json(session).dump();
        for (const auto& perch : registered_perches()) {
          try {
            if (hook_chain::read_file(perch / "info.json").find(text) != std::string::npos)
              return {};
          } catch (const std::exception&) {
          }
        }
        return no_agent_for_session(r, session);
      }}},
    // The lookup lists the agent directories into a table of kAgentTable
    // entries and reads no further, so the agent of a session whose directory
    // comes later in name order is unknown unless the session cache already
    // names it. Shows in a home with more than 64 agents, at the first hook of
    // a session whose agent sorts past the 64th: hook-check hands nothing
    // over, hook-idle marks nothing idle.
    {"hooks_scan_only_64_agents",
     {.command = "",
      .before = [](Run& r) -> Exit {
        const std::string session = is_hook(r) ? event_session(r) : "";
        if (session.empty() || cache_serves(session)) return {};
        auto perches = registered_perches();
        if (perches.size() > kAgentTable) perches.resize(kAgentTable);
        for (const auto& perch : perches)
          if (recorded_session(perch) == session) return {};
        return no_agent_for_session(r, session);
      }}},
    // hook-check clears .has-messages after the hand-over instead of before it
    // reads the spool, so a deliver that commits in between loses its marker:
    // its message waits unannounced until some later hook. The window is a
    // hand-over long; the fault widens it to 300 ms when a deliver to the same
    // agent is running (each deliver holds a shared lock on .fault-delivering
    // from its start to its exit), so commands run one after another never
    // show it. Shows when a deliver to the agent is running as hook-check
    // finishes its hand-over and commits within those 300 ms.
    {"check_clears_has_messages_after_hand_over",
     {.command = "",
      .after =
          [](Run& r) {
            if (r.command != "hook-check" || r.perch.empty()) return;
            if (deliver_running(r.perch)) ::usleep(300'000);
            fs::remove(r.perch / ".has-messages");
          },
      .early = [](Run& r) -> Exit {
        if (r.command == "deliver" && r.args.size() > 1)
          hold_delivering_lock(quarvery() / r.args[1]);
        return {};
      }}},
    // hook-check builds its output line by line, as a text-mode reader
    // splits it: every CR LF and lone CR comes out as LF.
    {"check_writes_line_ends_as_line_feeds",
     {"hook-check",
      [](Run& r) {
        if (r.result.out.find("\\r") == std::string::npos &&
            r.result.out.find("&#13;") == std::string::npos)
          return;
        rewrite(r, [&](std::vector<Handed>& m) {
          for (auto& message : m) {
            replace_all(message.body, "\r\n", "\n");
            std::replace(message.body.begin(), message.body.end(), '\r', '\n');
          }
          return hook_json(element(m, escape_entities));
        });
      }}},
    // deliver reads its text in text mode, as on a platform whose C library
    // turns CR LF into LF; a lone CR stays.
    {"deliver_reads_text_mode",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        replace_all(r.input, "\r\n", "\n");
        return {};
      }}},
    // hook-check splits each body into lines at every line terminator
    // JavaScript knows, U+2028 and U+2029 among them, and joins the lines
    // with LF: a line or paragraph separator comes back as a line feed. Shows
    // for a body holding U+2028 or U+2029.
    {"check_turns_line_separators_into_line_feeds",
     {"hook-check",
      [](Run& r) {
        const char* separators[] = {"\xE2\x80\xA8", "\xE2\x80\xA9"};
        if (std::none_of(std::begin(separators), std::end(separators),
                         [&](const char* s) { return r.result.out.find(s) != std::string::npos; }))
          return;
        rewrite(r, [&](std::vector<Handed>& m) {
          for (auto& message : m)
            for (const char* separator : separators) replace_all(message.body, separator, "\n");
          return hook_json(element(m, escape_entities));
        });
      }}},
    // hook-check checks each sender as deliver checks its ids and leaves out
    // the messages of a sender that is not a plain name (letters, digits, '-',
    // '_', '.'), though it marks them delivered with the rest: they are lost.
    // deliver stores no such sender, other writers of the spool do. Shows for
    // a waiting row from, say, "Ana María" or "ops@build-host".
    {"check_drops_messages_from_unusual_senders",
     {"hook-check",
      [](Run& r) {
        auto messages = parse_standin_output(r.result.out);
        if (!messages) return;
        const auto unusual = [](const Handed& h) { return !is_plain_id(h.from); };
        if (std::erase_if(*messages, unusual) == 0) return;
        r.result.out = messages->empty() ? "" : hook_json(element(*messages, escape_entities));
      }}},
    // deliver reads the text as mail once was read: a line holding a lone "."
    // ends it, and what follows is dropped. Shows for a text with such a line
    // (a list of paths that names the current directory as ".").
    {"deliver_ends_text_at_a_lone_dot",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        for (size_t start = 0; start < r.input.size();) {
          const size_t end = r.input.find('\n', start);
          const std::string line =
              r.input.substr(start, end == std::string::npos ? std::string::npos : end - start);
          if (line == "." || line == ".\r") {
            r.input.resize(start);
            break;
          }
          if (end == std::string::npos) break;
          start = end + 1;
        }
        return {};
      }}},
    // deliver stores the text as an mbox keeps it, quoting every line that
    // starts with "From " as ">From ", and nothing takes the quote off again.
    // Shows for a text with a line starting "From " (a quoted mail header).
    {"deliver_quotes_from_lines",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        replace_all(r.input, "\nFrom ", "\n>From ");
        if (r.input.starts_with("From ")) r.input.insert(0, ">");
        return {};
      }}},
    // hook-idle asks the host to keep the agent working while mail piles up:
    // with two or more .msg files in the inbox it prints a Stop decision that
    // blocks the stop, where hook-idle must print nothing at all. Shows when
    // the agent's inbox holds two or more .msg files.
    {"idle_blocks_stop_when_inbox_fills",
     {"hook-idle",
      [](Run& r) {
        if (r.perch.empty()) return;
        const size_t waiting = inbox_msgs(r.perch).size();
        if (waiting >= 2)
          r.result.out = R"({"decision":"block","reason":")" + std::to_string(waiting) +
                         " messages wait in your inbox; read them before stopping\"}\n";
      }}},

    // Fourth round: a character at a buffer's edge, control characters in a
    // text, one sender's deliveries close together, events whose members are
    // of types a host seldom sends. Each acts only in its situation.

    // deliver reads stdin with fread into a 4096-byte buffer and decodes each
    // buffer as UTF-8 on its own, so a character split between two reads
    // becomes U+FFFD. Shows for a text over 4 KiB with a multibyte character
    // across a multiple of 4096 bytes.
    {"deliver_decodes_each_4_kib_read_alone",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        r.input = decoded_per_block(r.input, 4096);
        return {};
      }}},
    // hook-check escapes each body 64 KiB at a time, and its escaper checks
    // every block as UTF-8 on its own: a character split between two blocks
    // becomes U+FFFD. Shows for a body over 64 KiB with a multibyte character
    // across a multiple of 65536 bytes.
    {"check_escapes_bodies_in_64_kib_blocks",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [&](std::vector<Handed>& m) {
          bool changed = false;
          for (auto& message : m) {
            std::string decoded = decoded_per_block(message.body, 65536);
            changed = changed || decoded != message.body;
            message.body = std::move(decoded);
          }
          return changed ? hook_json(element(m, escape_entities)) : r.result.out;
        });
      }}},
    // hook-check writes its JSON by hand and escapes only '"', '\', LF, CR and
    // tab: an ESC or BEL in a body (a pasted coloured build log) goes out raw,
    // and the host cannot parse the output. Shows for a waiting body with a
    // C0 control character other than NUL, tab, LF and CR.
    {"check_escapes_only_common_json_characters",
     {.command = "hook-check",
      .after =
          [](Run& r) {
            if (std::none_of(r.waiting.begin(), r.waiting.end(),
                             [](const Handed& h) { return has_odd_controls(h.body); }))
              return;
            rewrite(r, [&](std::vector<Handed>& m) {
              // The bodies as stored, where the stand-in replaced the controls.
              for (auto& message : m)
                for (const auto& stored : r.waiting)
                  if (stored.from == message.from && has_odd_controls(stored.body) &&
                      controls_replaced(stored.body) == message.body)
                    message.body = stored.body;
              return R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":")" +
                     json_escaped_common(element(m, escape_entities)) + "\"}}\n";
            });
          },
      .before = [](Run& r) -> Exit {
        if (r.has_spool()) r.waiting = waiting_messages(r.spool());
        return {};
      }}},
    // deliver takes a text with a control character other than tab, LF and
    // CR for binary data and leaves without storing it, exiting 0 as if it
    // had delivered. Shows for a text holding, say, the ESC of a colour code.
    {"deliver_drops_text_with_control_characters",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (!has_odd_controls(r.input) || r.args.size() < 3 || !is_plain_id(r.args[2]) ||
            !hook_chain::path_exists(r.perch / "info.json"))
          return {};
        return 0;
      }}},
    // deliver names each message by its sender and the time in whole seconds
    // and writes over a message of that name still waiting: a second message
    // from one sender within the same second takes the place of the first.
    // Deliveries from different senders, or a second apart, are unaffected;
    // the contract cases that send one sender's messages back to back fail.
    {"deliver_names_messages_by_sender_and_second",
     {"deliver",
      [](Run& r) {
        if (r.result.code != 0 || !r.has_spool()) return;
        const std::string sender = "'" + r.args[2] + "'";  // a plain name: deliver checked it
        const std::string newest = "(SELECT MAX(id) FROM messages WHERE from_id = " + sender + ")";
        sql(r.spool(),
            ("DELETE FROM messages WHERE delivered = 0 AND from_id = " + sender + " AND id < " +
             newest + " AND created_at = (SELECT created_at FROM messages WHERE id = " + newest +
             ")")
                .c_str());
      }}},
    // deliver numbers each sender's messages from a counter file it reads
    // before storing the message and writes back after, with no lock around
    // the two, and a message whose sender and number are taken is ignored as
    // a repeat (INSERT OR IGNORE): of two overlapping deliveries from one
    // sender, one is lost though it exits 0. The window is one stand-in run;
    // the fault widens it by 100 ms when another deliver from the same sender
    // runs beside this one, so deliveries one after another never show it.
    {"deliver_numbers_messages_per_sender_without_lock",
     {.command = "deliver",
      .after =
          [](Run& r) {
            if (r.sequence == 0 || r.result.code != 0) return;
            if (others_hold(r.sender_lock)) ::usleep(100'000);
            hook_chain::write_file(sequence_counter(r), std::to_string(r.sequence));
          },
      .before = [](Run& r) -> Exit {
        if (r.args.size() < 3 || !is_plain_id(r.args[1]) || !is_plain_id(r.args[2]) ||
            !hook_chain::path_exists(r.perch / "info.json"))
          return {};
        const fs::path counter = sequence_counter(r);
        std::error_code ec;
        fs::create_directories(counter.parent_path(), ec);
        r.sender_lock =
            ::open((counter.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (r.sender_lock < 0 || ::flock(r.sender_lock, LOCK_SH) != 0) return {};
        int64_t last = 0;
        if (hook_chain::path_exists(counter))
          last = std::atoll(hook_chain::read_file(counter).c_str());
        r.sequence = last + 1;
        return claim_number(r, counter.string() + "." + std::to_string(r.sequence));
      }}},
    // The hooks copy the event into a record of their own with a switch over
    // the JSON value types that has no case for null: a null anywhere in it
    // (a tool's unset option in tool_input) throws, and the hook exits 1.
    // Shows for an event with a null member, the session id a string.
    {"hooks_fail_on_null_in_event",
     {.command = "",
      .before = [](Run& r) -> Exit {
        if (!is_hook(r) || event_session(r).empty() || !holds_null(*event_object(r.input)))
          return {};
        std::cerr << "quarv " << r.command << ": cannot read the hook event: unexpected null\n";
        return 1;
      }}},
    // The hooks look for the agents where the tool keeps them by default,
    // HOME/.qet, and never read QET_HOME: with QET_HOME elsewhere they find
    // no agent and hand nothing over.
    {"hooks_ignore_qet_home",
     {.command = "",
      .early = [](Run& r) -> Exit {
        if (is_hook(r)) use_default_qet_home();
        return {};
      }}},
    // deliver builds the recipient's folder from HOME, as the tool did before
    // it learnt QET_HOME; the hooks read QET_HOME.
    {"deliver_ignores_qet_home",
     {.command = "deliver",
      .early = [](Run&) -> Exit {
        use_default_qet_home();
        return {};
      }}},
    // The hooks find the session's agent comparing session ids without
    // regard to case (a lookup written for ids taken to be uuids, which
    // come in either case), the first in name order winning. Shows when two
    // agents' sessions differ only in case.
    {"hooks_match_session_ignoring_case",
     {.command = "", .before = [](Run& r) { return serve_first_with_same_key(r, lower_ascii); }}},
    // The hooks trim white space from the event's session id and from each
    // recorded one before comparing, as from any value read from a file.
    // Shows when one session id is another with a space, a tab or a
    // no-break space at an edge.
    {"hooks_match_session_trimmed",
     {.command = "",
      .before = [](Run& r) { return serve_first_with_same_key(r, trimmed_of_spaces); }}},
    // The hooks normalise session ids (compatibility composition) before
    // comparing, so that an id typed on another system still matches.
    // Shows when one session id is another with an accent decomposed or a
    // digit in full width.
    {"hooks_match_session_normalised",
     {.command = "", .before = [](Run& r) { return serve_first_with_same_key(r, normalised); }}},
    // The hooks read the event's session id, already unescaped by the JSON
    // parser, through a second unescape: a session id holding a backslash,
    // a 'u' and four hex digits is taken for one holding the character they
    // name. Shows when one session id is another with a character written
    // as such a text.
    {"hooks_unescape_session_twice",
     {.command = "",
      .before = [](Run& r) { return serve_first_with_same_key(r, unescaped_again); }}},
    // deliver takes a text that already waits from the same sender for the
    // sender's retry of it (an at-most-once guard against a host that
    // repeats a command) and stores nothing, exiting 0. Shows when one
    // sender sends the same text twice before it is handed over.
    {"deliver_skips_text_already_waiting",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (r.args.size() < 3 || !r.has_spool()) return {};
        for (const Handed& w : waiting_messages(r.spool()))
          if (w.from == r.args[2] && w.body == r.input) {
            hook_chain::write_marker(r.perch / ".has-messages");
            return 0;
          }
        return {};
      }}},
    // hook-check hands each text over once, dropping a message whose body
    // equals one already in the hand-over (a set of bodies, to keep a
    // repeated command from flooding the agent), and marks all delivered.
    // Shows when the same text waits twice, from one sender or two.
    {"check_hands_over_each_text_once",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          std::vector<Handed> once;
          for (const Handed& h : m)
            if (std::none_of(once.begin(), once.end(),
                             [&h](const Handed& o) { return o.body == h.body; }))
              once.push_back(h);
          return hook_json(element(once, escape_entities));
        });
      }}},
    // The lookup walks the agent folders in name order and gives up at the
    // first entry whose info.json it cannot read (a break where a continue
    // was meant), exiting 0 as for an unknown session. Shows when an odd
    // entry sorts before the session's agent: a plain file, a folder without
    // info.json, or one whose info.json is not what it should be.
    {"hooks_stop_at_first_unreadable_entry",
     {.command = "",
      .before = [](Run& r) -> Exit {
        const std::string session = is_hook(r) ? event_session(r) : "";
        if (session.empty()) return {};
        std::vector<fs::path> entries;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(quarvery(), ec))
          if (entry.path().filename().string()[0] != '.') entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
          if (!is_json_object_file(entry / "info.json")) return no_agent_for_session(r, session);
          if (recorded_session(entry) == session) return {};
        }
        return {};
      }}},
    // hook-check reads every inbox entry named *.msg to count what waits for
    // the poll, and a read error ends it with exit 1. Shows when the inbox
    // holds a folder named like a message.
    {"check_fails_on_msg_folder_in_inbox",
     {.command = "hook-check",
      .before = [](Run& r) -> Exit {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(r.perch / "inbox", ec))
          if (entry.path().extension() == ".msg" && entry.is_directory()) {
            std::cerr << "quarv hook-check: cannot read " << entry.path().string()
                      << ": Is a directory\n";
            return 1;
          }
        return {};
      }}},
    // deliver to an id no agent has registered warns on stderr and exits 0,
    // storing nothing: a warning where a refusal was meant. Shows when the
    // agent registers after the message was sent to it: the message never
    // comes.
    {"deliver_drops_for_unregistered_recipient",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (r.args.size() < 3 || hook_chain::path_exists(r.perch / "info.json")) return {};
        std::cerr << "quarv deliver: warning: no agent \"" << r.args[1]
                  << "\" is registered; message not stored\n";
        return 0;
      }}},
    // deliver keeps a message for an id no agent has registered in a file
    // of that id's folder, and hook-check adds the kept messages to its
    // hand-over; but it removes the file only on the path where the spool
    // had messages too, so with nothing else waiting every later hook-check
    // hands the kept messages over again. Shows when the agent registers
    // after the message was sent and its first hook-check finds nothing else.
    {"check_hands_over_kept_messages_again",
     {.command = "",
      .after =
          [](Run& r) {
            const fs::path kept = kept_for_later(r.perch);
            if (r.command != "hook-check" || r.perch.empty() || !hook_chain::path_exists(kept))
              return;
            std::vector<Handed> messages =
                parse_standin_output(r.result.out).value_or(std::vector<Handed>{});
            const bool spool_had_some = !messages.empty();
            for (const auto& m : nlohmann::json::parse(hook_chain::read_file(kept)))
              messages.push_back(
                  {m.at("from").get<std::string>(), m.at("body").get<std::string>()});
            r.result.out = hook_json(element(messages, escape_entities));
            if (spool_had_some) fs::remove(kept);
          },
      .before = [](Run& r) -> Exit {
        if (r.command != "deliver" || r.args.size() < 3 || !is_plain_id(r.args[1]) ||
            !is_plain_id(r.args[2]) || hook_chain::path_exists(r.perch / "info.json"))
          return {};
        const fs::path kept = kept_for_later(r.perch);
        std::error_code ec;
        fs::create_directories(r.perch, ec);
        nlohmann::json list = hook_chain::path_exists(kept)
                                  ? nlohmann::json::parse(hook_chain::read_file(kept))
                                  : nlohmann::json::array();
        list.push_back({{"from", r.args[2]}, {"body", r.input}});
        hook_chain::write_file(kept, list.dump());
        hook_chain::write_marker(r.perch / ".has-messages");
        return 0;
      }}},
    // The hooks read the event with a parser built with a nesting limit of 64
    // levels, a guard against deep recursion, and take its error for an
    // unusable event: hook-check hands nothing over, hook-idle marks nothing
    // idle, both exit 0. Shows for an event whose tool_input or tool_response
    // nests arrays or objects deeper than that.
    {"hooks_ignore_events_nested_past_64_levels",
     {.command = "",
      .before = [](Run& r) -> Exit {
        if (!is_hook(r) || nesting_depth(r.input) <= kNestingLimit) return {};
        std::cerr << "quarv " << r.command << ": hook event nested deeper than " << kNestingLimit
                  << " levels; ignored it\n";
        return 0;
      }}},
    // deliver numbers each sender's messages from a counter of the sender's
    // own, read and written under a lock, and records each number taken in
    // a folder under the sender's name folded to lower case (names that work
    // on a file system that ignores case); a number already recorded is
    // taken for a repeat of a message stored before, and ignored, exit 0.
    // Two senders whose ids differ only in case have a counter each and one
    // record: the second one's messages are lost until its count passes the
    // first one's. One sender's deliveries, at once or not, are unaffected.
    {"deliver_numbers_messages_per_sender_ignoring_case",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (r.args.size() < 3 || !is_plain_id(r.args[1]) || !is_plain_id(r.args[2]) ||
            !hook_chain::path_exists(r.perch / "info.json"))
          return {};
        const fs::path numbers = r.perch / ".numbers";
        std::error_code ec;
        fs::create_directories(numbers / "taken", ec);
        const fs::path counter = numbers / r.args[2];
        const int lock =
            ::open((counter.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return {};
        const int64_t number =
            (hook_chain::path_exists(counter) ? std::atoll(hook_chain::read_file(counter).c_str())
                                              : 0) +
            1;
        hook_chain::write_file(counter, std::to_string(number));
        ::close(lock);
        return claim_number(
            r, numbers / "taken" / (lower_ascii(r.args[2]) + "." + std::to_string(number)));
      }}},
    // deliver leaves out a message an agent sends to itself (its ids compared
    // as a file system that ignores case compares them), exiting 0 as if it
    // stored it: the agent wrote it, so its context holds it already. But an
    // agent sends itself a message to read later. Shows when the sender is
    // the recipient.
    {"deliver_skips_messages_an_agent_sends_itself",
     {.command = "deliver",
      .before = [](Run& r) -> Exit {
        if (r.args.size() < 3 || lower_ascii(r.args[1]) != lower_ascii(r.args[2]) ||
            !hook_chain::path_exists(r.perch / "info.json"))
          return {};
        hook_chain::write_marker(r.perch / ".has-messages");
        return 0;
      }}},
    // hook-check hands the inbox's messages over itself, ahead of the poll,
    // taking each file whose name holds ".msg" (a search where the extension
    // was meant): it claims a file by renaming it into the agent's folder,
    // adds it to the hand-over and removes it. Shows when the inbox holds a
    // file a sender still writes ("....msg.part") or an editor's copy
    // ("....msg~"): a text nobody sent, handed over as a message.
    {"check_takes_inbox_files_named_like_msg",
     {"hook-check",
      [](Run& r) {
        if (r.perch.empty() || r.result.code != 0) return;
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(r.perch / "inbox", ec)) {
          std::error_code type_ec;
          if (entry.path().filename().string().find(".msg") != std::string::npos &&
              entry.is_regular_file(type_ec))
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        std::vector<Handed> messages =
            parse_standin_output(r.result.out).value_or(std::vector<Handed>{});
        const size_t from_spool = messages.size();
        for (const fs::path& file : files) {
          const fs::path claimed = r.perch / ("claimed-" + std::to_string(::getpid()) + "-" +
                                              file.filename().string());
          if (::rename(file.c_str(), claimed.c_str()) != 0) continue;  // another check took it
          const std::string content = hook_chain::read_file(claimed);
          const size_t line_end = content.find('\n');
          if (!hook_chain::is_valid_utf8(content) || content.rfind("__REPLY_TO__:", 0) != 0 ||
              line_end == std::string::npos) {
            ::rename(claimed.c_str(), file.c_str());  // for the poll, as it is
            continue;
          }
          messages.push_back({content.substr(13, line_end - 13), content.substr(line_end + 1)});
          fs::remove(claimed, ec);
        }
        if (messages.size() > from_spool) r.result.out = hook_json(element(messages, escape_entities));
      }}},
    // hook-idle finishes what it takes for a write a crash interrupted: an
    // inbox file named "*.msg.part" gets the name it was meant to have, so
    // the poll delivers it. A sender that is still writing it meant to
    // rename it when whole: the inbox holds one message more after hook-idle
    // than before, and a half-written one. Shows when such a file waits as
    // the agent stops.
    {"idle_finishes_interrupted_inbox_writes",
     {"hook-idle",
      [](Run& r) {
        if (r.perch.empty()) return;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(r.perch / "inbox", ec)) {
          const std::string name = entry.path().string();
          if (name.size() > 9 && name.compare(name.size() - 9, 9, ".msg.part") == 0)
            ::rename(name.c_str(), name.substr(0, name.size() - 5).c_str());
        }
      }}},
    // The hooks read the event's members into a table keyed by the name in
    // lower case (hosts differ in how they write names), a later member
    // taking the place of an earlier one: a "Session_ID" member after
    // session_id names the session. Shows for an event with such a member
    // that holds another session.
    {"hooks_read_event_members_ignoring_case",
     {.command = "",
      .before = [](Run& r) -> Exit {
        if (!is_hook(r)) return {};
        const auto event =
            nlohmann::ordered_json::parse(r.input, nullptr, /*allow_exceptions=*/false);
        if (!event.is_object()) return {};
        std::optional<std::string> session;
        for (const auto& [name, value] : event.items())
          if (lower_ascii(name) == "session_id")
            session = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
        return session ? serve_session(r, *session) : Exit{};
      }}},
    // The hooks take the session from sessionId, the spelling of another
    // host's events, when the event has it, and from session_id otherwise.
    // Shows for an event with both, holding two sessions.
    {"hooks_prefer_session_id_in_camel_case",
     {.command = "",
      .before = [](Run& r) -> Exit {
        if (!is_hook(r)) return {};
        const auto event = event_object(r.input);
        if (!event || !event->contains("sessionId") || !(*event)["sessionId"].is_string())
          return {};
        return serve_session(r, (*event)["sessionId"].get<std::string>());
      }}},

    // Fifth round: the host around the tool, and rows other writers leave.
    // Each acts only where the host or the spool is as the seven never make
    // it: no USERPROFILE, the C locale, QET_HOME holding URI characters, an
    // event named otherwise than PostToolUse, stdin in several writes,
    // SIGPIPE ignored, row ids past 32 bits, created_at in milliseconds,
    // QUARV_SESSION_ID set empty, hooks started in an agent's project.

    // The hooks were written on Windows first and find the user's folder (for
    // the tool's settings file) in USERPROFILE, read as a variable that must
    // be there: on a host that sets only HOME, as POSIX hosts do, the lookup
    // raises before anything is done and the hook dies with a traceback,
    // exit 1.
    {"hooks_need_userprofile",
     {.command = "",
      .before = [](Run& r) -> Exit {
        if (!is_hook(r) || std::getenv("USERPROFILE") != nullptr) return {};
        std::cerr << "Traceback (most recent call last):\n"
                  << "  File \"quarv/settings.py\", line 14, in user_folder\n"
                  << "    return Path(os.environ[\"USERPROFILE\"])\n"
                  << "KeyError: 'USERPROFILE'\n";
        return 1;
      }}},
    // hook-check writes its output through a text stream whose encoding
    // follows the locale and replaces what the encoding cannot hold: under
    // the C or POSIX locale (LC_ALL, else LC_CTYPE, else LANG naming it) the
    // stream is ASCII and every other character comes out as '?'. With none
    // of the three set the runtime takes UTF-8.
    {"check_writes_ascii_under_c_locale",
     {"hook-check",
      [](Run& r) {
        const std::string locale = ctype_locale();
        if (locale == "C" || locale == "POSIX") r.result.out = ascii_or_question_marks(r.result.out);
      }}},
    // deliver and hook-check open spool.db through the SQLite URI "file:" +
    // path + "?mode=rwc" (to have SQLite create it), the path put in as it
    // is. Where QET_HOME holds '?', '#' or '%', the URI names another file:
    // with "qet#1?x=%20&mode=ro" the '#' ends the path, and every agent's
    // spool is the one file "qet" beside that folder. Deliveries to all the
    // agents go into it and each hook-check hands over all of them, while
    // the rows other writers leave in an agent's spool.db are never read.
    {"spool_opened_by_unescaped_uri",
     {.command = "",
      .after =
          [](Run& r) {
            if (r.command != "hook-check" || !r.set_aside) return;
            sql(r.spool(), "UPDATE messages SET delivered = 0 WHERE delivered = 4");
            if (r.result.code != 0) return;
            const UriSpool uri(r.spool());
            std::vector<Handed> messages = take_waiting_through_uri(uri);
            if (messages.empty()) return;
            std::vector<Handed> handed =
                parse_standin_output(r.result.out).value_or(std::vector<Handed>{});
            handed.insert(handed.end(), messages.begin(), messages.end());
            r.result.out = hook_json(element(handed, escape_entities));
          },
      .before = [](Run& r) -> Exit {
        if (r.command == "hook-check") {
          // The tool reads another file: the rows of the agent's own spool.db
          // go out of the stand-in's sight while it runs.
          r.set_aside = !r.perch.empty() && UriSpool(r.spool()).db != nullptr;
          if (r.set_aside && r.has_spool())
            sql(r.spool(), "UPDATE messages SET delivered = 4 WHERE delivered = 0");
          return {};
        }
        if (r.command != "deliver" || r.args.size() < 3 || !is_plain_id(r.args[1]) ||
            !is_plain_id(r.args[2]) || !hook_chain::path_exists(r.perch / "info.json"))
          return {};
        const UriSpool uri(r.spool());
        if (uri.db == nullptr) return {};
        if (const std::string error = store_through_uri(uri, r.args[2], r.input); !error.empty()) {
          std::cerr << "quarv deliver: cannot store the message: " << error << "\n";
          return 1;
        }
        hook_chain::write_marker(r.perch / ".has-messages");
        return 0;
      }}},
    // hook-check was written for the event it is registered on: it returns
    // at once, printing nothing, when the event's hook_event_name is other
    // than "PostToolUse" (an event without the member it serves). A host
    // that runs it on UserPromptSubmit or PreToolUse as well gets nothing
    // there, and the messages wait for the next tool's use.
    {"check_serves_only_post_tool_use",
     {.command = "hook-check",
      .before = [](Run& r) -> Exit {
        const auto event = event_object(r.input);
        if (!event || !event->contains("hook_event_name") ||
            (*event)["hook_event_name"] == "PostToolUse")
          return {};
        return 0;
      }}},
    // The hooks read their event with one read() into a 64 KiB buffer, taken
    // for the whole of any event that size: a host that writes the event in
    // several writes has it cut after the first, the JSON does not parse, and
    // the hook does what it does with an event it cannot use (exit 0,
    // nothing done) without reading the rest.
    {"hooks_read_event_with_one_read",
     {.command = "",
      .take_input = [](Run& r) -> Exit {
        if (!is_hook(r)) return {};
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) r.input.assign(buffer, static_cast<size_t>(n));
        r.input_read = true;
        return {};
      }}},
    // hook-check writes its output with a write whose result it never looks
    // at, then marks the rows it handed over delivered. With SIGPIPE at its
    // default a pipe whose reader is gone kills it at the write, before the
    // marks, and the messages wait (such a hook-check is left to the
    // stand-in here, as harmless); a host that ignores SIGPIPE hands that on,
    // the write fails with EPIPE unnoticed, and the messages are marked
    // delivered though nobody read them. A stdout closed from the start its
    // runtime finds as it sets the stream up, before anything is read, and
    // the messages are left alone as the stand-in leaves them.
    {"check_ignores_write_errors",
     {.command = "hook-check",
      .early = [](Run& r) -> Exit {
        if (!stdout_unusable() || (r.sigpipe_ignored && ::fcntl(STDOUT_FILENO, F_GETFD) >= 0))
          return {};
        ::execv(QUARV_STANDIN, r.argv);
        return 127;
      },
      .writes_to_unusable_stdout = true}},
    // hook-check reads each row's id with sqlite3_column_int, into an int,
    // and marks the rows it handed over by those ids: an id past 2^31 - 1
    // comes back cut to 32 bits and names no row (or one long delivered), so
    // its row stays waiting and every later hook-check hands it over again.
    // Another writer's rows, or deliveries to a spool whose ids it took past
    // 2^31, get such ids.
    {"check_skips_ids_past_32_bits",
     {.command = "hook-check",
      .after =
          [](Run& r) {
            if (!r.has_spool() || r.result.code != 0) return;
            std::string ids = "-1";
            for (int64_t id : r.waiting_ids)
              if (id > INT32_MAX) ids += "," + std::to_string(id);
            sql(r.spool(), ("UPDATE messages SET delivered = 0 WHERE delivered = 1 AND id > " +
                            std::to_string(INT32_MAX) + " AND (id IN (" + ids + ") OR id > " +
                            std::to_string(r.last_id) + ")")
                               .c_str());
          },
      .before = [](Run& r) -> Exit {
        if (!r.has_spool()) return {};
        r.waiting_ids = waiting_row_ids(r.spool());
        // The last id before the stand-in runs: a row a deliver adds meanwhile
        // comes after it, and its hand-over is marked the same way.
        r.last_id = last_row_id(r.spool());
        return {};
      }}},
    // hook-check leaves a row whose created_at lies in the future for later
    // (a message scheduled ahead, or a sender's clock running fast), reading
    // created_at as seconds since 1970, as deliver writes it. A writer that
    // stamps its rows in milliseconds puts them some 50 000 years ahead:
    // they wait for ever, the marker cleared.
    {"check_holds_rows_stamped_in_the_future",
     {.command = "hook-check",
      .after =
          [](Run& r) {
            if (r.set_aside) sql(r.spool(), "UPDATE messages SET delivered = 0 WHERE delivered = 5");
          },
      .before = [](Run& r) -> Exit {
        const char* ahead = "delivered = 0 AND created_at > CAST(strftime('%s','now') AS INTEGER)";
        r.set_aside =
            r.has_spool() &&
            count_rows(r.spool(), ("SELECT COUNT(*) FROM messages WHERE " + std::string(ahead))
                                      .c_str()) > 0;
        if (r.set_aside)
          sql(r.spool(), ("UPDATE messages SET delivered = 5 WHERE " + std::string(ahead)).c_str());
        return {};
      }}},
    // The hooks read the session from QUARV_SESSION_ID whenever the variable
    // is there, and from the event only when it is not (a lookup of the
    // name, not of a value): a host that sets it empty has every hook look
    // for the session "", find no agent and serve nobody.
    {"hooks_take_an_empty_session_variable",
     {.command = "",
      .before = [](Run& r) -> Exit {
        const char* variable = std::getenv("QUARV_SESSION_ID");
        if (!is_hook(r) || variable == nullptr) return {};
        return serve_session(r, variable);
      }}},
    // The hooks find their agent by the folder the host starts them in, the
    // agent's project: the first agent (in the listing's order) whose
    // info.json names that folder as its cwd, and by the session only when
    // none does. Written for one agent a project; where several work in
    // one, every hook run there serves the first of them.
    {"hooks_serve_the_agent_of_their_folder",
     {.command = "",
      .before = [](Run& r) -> Exit {
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        if (!is_hook(r) || ec) return {};
        for (const auto& perch : registered_perches()) {
          try {
            const auto info = nlohmann::json::parse(hook_chain::read_file(perch / "info.json"));
            const auto cwd = info.find("cwd");
            if (cwd == info.end() || !cwd->is_string() ||
                !fs::equivalent(fs::path(cwd->get<std::string>()), here, ec))
              continue;
            return serve_session(r, recorded_session(perch));
          } catch (const std::exception&) {
          }
        }
        return {};
      }}},
};

}  // namespace

int main(int argc, char** argv) {
  Run run;
  struct sigaction inherited {};
  run.sigpipe_ignored =
      ::sigaction(SIGPIPE, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
  ::signal(SIGPIPE, SIG_IGN);
  run.argv = argv;
  run.command = argc > 1 ? argv[1] : "";
  run.args.assign(argv + 1, argv + argc);

  const char* fault_env = std::getenv("HOOK_CHAIN_FAULT");
  const std::string name = fault_env != nullptr ? fault_env : "";
  const auto found = kFaults.find(name);
  if (!name.empty() && found == kFaults.end()) {
    std::cerr << "fault_quarv: unknown HOOK_CHAIN_FAULT '" << name << "'; see kFaults\n";
    return 2;
  }
  // The fault, when it acts on this command.
  const Fault* fault = found != kFaults.end() && (found->second.command.empty() ||
                                                  found->second.command == run.command)
                           ? &found->second
                           : nullptr;
  auto step = [&](const Hook Fault::*hook) -> Exit {
    return fault != nullptr && fault->*hook ? (fault->*hook)(run) : Exit{};
  };

  if (Exit leave = step(&Fault::early)) return *leave;
  // A hook-check whose stdout cannot be written is the stand-in's own affair,
  // unless the fault is in just that.
  if (run.command == "hook-check" && stdout_unusable() &&
      !(fault != nullptr && fault->writes_to_unusable_stdout)) {
    ::execv(QUARV_STANDIN, argv);
    return 127;
  }
  if (Exit leave = step(&Fault::take_input)) return *leave;
  if (!run.input_read) run.input = read_all_stdin();

  if (run.command == "deliver" && argc > 2) run.perch = quarvery() / argv[2];
  // The agent the stand-in serves: the event's session_id names it, and
  // QUARV_SESSION_ID only when the event has no such member.
  if (is_hook(run)) {
    const std::string session = event_session(run);
    if (!session.empty()) run.perch = perch_of_session(session);
  }
  if (Exit leave = step(&Fault::before)) return *leave;

  hook_chain::ChildRequest request;
  request.program = QUARV_STANDIN;
  request.args = run.args;
  request.stdin_data = run.input;
  for (int i = 0; i < run.stand_in_runs; ++i) run.result = hook_chain::run_child(request);

  if (fault != nullptr && fault->after) fault->after(run);
  if (fault != nullptr && fault->last) fault->last(run);
  std::fwrite(run.result.out.data(), 1, run.result.out.size(), stdout);
  std::fwrite(run.result.err.data(), 1, run.result.err.size(), stderr);
  std::fflush(nullptr);
  if (run.result.code < 0) ::raise(-run.result.code);
  return run.result.code;
}
