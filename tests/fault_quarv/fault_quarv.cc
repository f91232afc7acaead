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
#include <cstdio>
#include <cstdlib>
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
  std::string command;
  std::vector<std::string> args;
  std::string input;
  ChildResult result;
  fs::path perch;  // the agent the command was about; empty when unknown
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

using Fault = std::function<void(Run&)>;

// Each fault acts after the real stand-in ran (`before` faults, marked by
// name prefix "pre:", are handled in main).
const std::map<std::string, std::pair<std::string, Fault>> kFaults = {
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
    {"check_writes_cache_inside_perch",
     {"hook-check",
      [](Run& r) { fs::rename(quarvery() / ".session-cache", r.perch / ".session-cache"); }}},
    {"check_cache_without_agent_id",
     {"hook-check",
      [](Run&) {
        const char* session = std::getenv("QUARV_SESSION_ID");
        hook_chain::write_file(quarvery() / ".session-cache",
                               std::string("sessions: ") + (session ? session : ""));
      }}},
    {"check_cache_other_layout",  // allowed: the layout is the tool's
     {"hook-check",
      [](Run& r) {
        const char* session = std::getenv("QUARV_SESSION_ID");
        hook_chain::write_file(quarvery() / ".session-cache",
                               "# session -> agent\n" + std::string(session ? session : "") +
                                   " = " + r.perch.filename().string() + "\n");
      }}},
    {"check_prints_invalid_utf8_when_empty",
     {"hook-check",
      [](Run& r) {
        if (r.result.out.empty()) r.result.out = "ok\xFF\xE2\x82!";
      }}},
    {"check_killed_by_signal", {"hook-check", [](Run& r) { r.result.code = -SIGKILL; }}},
    {"check_floods_both_streams", {"hook-check", [](Run&) {}}},        // handled in main
    {"check_closes_stdout_early", {"hook-check", [](Run&) {}}},        // handled in main
    {"check_leaves_background_process", {"hook-check", [](Run&) {}}},  // handled in main
    {"idle_hangs", {"hook-idle", [](Run&) {}}},                        // handled in main
    {"slow_reader", {"", [](Run&) {}}},                                // handled in main
    {"check_exits_without_reading", {"hook-check", [](Run&) {}}},      // handled in main
    {"idle_prints_something", {"hook-idle", [](Run& r) { r.result.out += "\n"; }}},
    {"idle_repeats_last_message",
     {"hook-idle", [](Run&) {}}},  // handled in main: replays the last hook-check output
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
    {"deliver_trims_final_line_feed", {"deliver", [](Run&) {}}},  // handled in main
    {"deliver_elsewhere", {"deliver", [](Run&) {}}},              // handled in main
    // Promises beyond the seven cases, each broken in a way the seven do not see.
    {"check_hands_over_only_first",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          if (m.size() > 1) m.resize(1);
          return hook_json(element(m, escape_entities));
        });
      }}},
    {"check_repeats_last_output", {"hook-check", [](Run&) {}}},  // handled in main
    {"check_serves_first_agent", {"hook-check", [](Run&) {}}},   // before the stand-in
    {"check_trusts_stale_cache", {"hook-check", [](Run&) {}}},   // before the stand-in
    {"deliver_keeps_only_latest", {"deliver", [](Run&) {}}},     // before the stand-in
    {"deliver_loses_one_under_load", {"deliver", [](Run&) {}}},  // before the stand-in
    {"deliver_repeats_one_under_load", {"deliver", [](Run&) {}}},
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
    {"check_crashes_on_huge_event", {"hook-check", [](Run&) {}}},    // before the stand-in
    {"check_rejects_unknown_members", {"hook-check", [](Run&) {}}},  // before the stand-in
    {"idle_rejects_unknown_members", {"hook-idle", [](Run&) {}}},    // before the stand-in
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
    {"deliver_reads_once", {"deliver", [](Run&) {}}},      // before the stand-in
    {"deliver_reads_one_line", {"deliver", [](Run&) {}}},  // before the stand-in
    {"deliver_trims_text", {"deliver", [](Run&) {}}},      // before the stand-in
    {"check_trims_bodies",
     {"hook-check",
      [](Run& r) {
        rewrite(r, [](std::vector<Handed>& m) {
          for (auto& message : m) message.body = trimmed(message.body);
          return hook_json(element(m, escape_entities));
        });
      }}},
    {"check_batches_clearing_marker", {"hook-check", [](Run&) {}}},  // around the stand-in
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
    {"check_drops_planted_when_deliveries_wait", {"hook-check", [](Run&) {}}},  // around it
    {"idle_serves_first_agent", {"hook-idle", [](Run&) {}}},  // before the stand-in
    {"deliver_to_first_agent", {"deliver", [](Run&) {}}},     // before the stand-in
    {"check_clears_every_idle_ready",
     {"hook-check",
      [](Run&) {
        for (const auto& perch : registered_perches()) fs::remove(perch / ".idle-ready");
      }}},
    {"check_fails_on_damaged_state", {"hook-check", [](Run&) {}}},  // before the stand-in
    {"idle_fails_on_damaged_state", {"hook-idle", [](Run&) {}}},    // before the stand-in
    {"check_marks_before_writing", {"hook-check", [](Run&) {}}},    // handled in main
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
    {"check_hands_over_in_batches", {"hook-check", [](Run&) {}}},  // around the stand-in
    {"hooks_stop_reading_after_1_mib", {"", [](Run&) {}}},         // before the stand-in
    {"output_in_small_pieces", {"", [](Run&) {}}},                 // handled in main
    {"leaves_detached_process", {"", [](Run&) {}}},                // handled in main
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
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Run run;
  run.command = argc > 1 ? argv[1] : "";
  run.args.assign(argv + 1, argv + argc);

  const char* fault_env = std::getenv("HOOK_CHAIN_FAULT");
  const std::string fault = fault_env != nullptr ? fault_env : "";
  auto found = kFaults.find(fault);
  if (!fault.empty() && found == kFaults.end()) {
    std::cerr << "fault_quarv: unknown HOOK_CHAIN_FAULT '" << fault << "'; see kFaults\n";
    return 2;
  }
  const bool active =
      found != kFaults.end() && (found->second.first == run.command || found->second.first.empty());

  // Faults that act before the input is read.
  if (fault == "slow_reader") ::usleep(50'000);
  if (active && fault == "check_exits_without_reading") return 0;
  if (active && fault == "idle_hangs") ::pause();
  if (active && fault == "check_closes_stdout_early") {
    ::close(STDOUT_FILENO);
    ::execv(QUARV_STANDIN, argv);
    return 127;
  }
  // A hook-check whose stdout cannot be written is the stand-in's own affair,
  // unless the fault is to mark messages delivered before writing them.
  if (run.command == "hook-check" && stdout_unusable() &&
      !(active && fault == "check_marks_before_writing")) {
    ::execv(QUARV_STANDIN, argv);
    return 127;
  }
  if (active && fault == "hooks_stop_reading_after_1_mib" && run.command != "deliver") {
    // Reads a sane amount; more is no event, and it leaves quietly.
    std::string head;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
      head.append(buffer, static_cast<size_t>(n));
      if (head.size() > (1u << 20)) return 0;
    }
    run.input = head;
  } else {
    run.input = read_all_stdin();
  }

  if (run.command == "deliver" && argc > 2) run.perch = quarvery() / argv[2];
  if (run.command == "hook-check" || run.command == "hook-idle") {
    const char* session = std::getenv("QUARV_SESSION_ID");
    run.perch = perch_of_session(session != nullptr ? session : "");
  }

  if (active && fault == "deliver_elsewhere") {
    // Keep the message beside the spool and raise the marker ourselves.
    hook_chain::write_file(side_store(run.perch), run.input);
    hook_chain::write_marker(run.perch / ".has-messages");
    return 0;
  }
  if (active && fault == "deliver_trims_final_line_feed" && !run.input.empty() &&
      run.input.back() == '\n')
    run.input.pop_back();
  if (active && fault == "deliver_reads_once" && run.input.size() > 65536) run.input.resize(65536);
  if (active && fault == "deliver_reads_one_line")
    run.input = run.input.substr(0, run.input.find('\n'));
  if (active && fault == "deliver_trims_text") run.input = trimmed(run.input);
  if (active && fault == "deliver_to_first_agent") {
    const auto perches = registered_perches();
    if (!perches.empty() && run.args.size() > 1) {
      run.args[1] = perches.front().filename().string();
      run.perch = perches.front();
    }
  }
  if (active &&
      (fault == "check_fails_on_damaged_state" || fault == "idle_fails_on_damaged_state")) {
    const std::string damage = damaged_state(run.perch, run.command == "hook-check");
    if (!damage.empty()) {
      std::cerr << "quarv " << run.command << ": " << damage << "; giving up\n";
      return 1;
    }
  }

  if (active &&
      (fault == "check_rejects_unknown_members" || fault == "idle_rejects_unknown_members") &&
      has_other_members(run.input))
    return 0;
  if (active && fault == "check_crashes_on_huge_event" && run.input.size() > (1u << 20)) {
    ::signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn it into an abort
    ::raise(SIGSEGV);
  }
  if (active && (fault == "check_serves_first_agent" || fault == "idle_serves_first_agent")) {
    const auto perches = registered_perches();
    if (!perches.empty()) redirect_event(run, recorded_session(perches.front()));
  }
  if (active && fault == "check_trusts_stale_cache") {
    auto event = event_object(run.input);
    try {
      auto cache = nlohmann::json::parse(hook_chain::read_file(quarvery() / ".session-cache"));
      const std::string session = event ? event->value("session_id", "") : "";
      if (cache.contains(session))
        redirect_event(run, recorded_session(quarvery() / cache[session].get<std::string>()));
    } catch (const std::exception&) {
    }
  }
  if (active && fault == "deliver_keeps_only_latest" &&
      hook_chain::path_exists(run.perch / "spool.db"))
    sql(run.perch / "spool.db", "DELETE FROM messages WHERE delivered = 0");
  int repeats = 1;
  if (active &&
      (fault == "deliver_loses_one_under_load" || fault == "deliver_repeats_one_under_load")) {
    // Held until exit, so the count and the stand-in's insert are one step.
    const int lock =
        ::open((run.perch / ".fault-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    if (count_rows(run.perch / "spool.db", "SELECT COUNT(*) FROM messages") == kLoadThreshold &&
        !hook_chain::path_exists(run.perch / ".fault-struck")) {
      hook_chain::write_marker(run.perch / ".fault-struck");  // one message, not all after it
      if (fault == "deliver_loses_one_under_load") {
        hook_chain::write_marker(run.perch / ".has-messages");
        return 0;
      }
      repeats = 2;
    }
  }

  const fs::path spool = run.perch / "spool.db";
  const bool has_spool = !run.perch.empty() && hook_chain::path_exists(spool);
  const bool batches = active && (fault == "check_batches_clearing_marker" ||
                                  fault == "check_hands_over_in_batches");
  // Rows the stand-in must not see this time are set aside (delivered = 2 or 3).
  if (batches && has_spool)
    sql(spool, ("UPDATE messages SET delivered = 2 WHERE delivered = 0 AND id NOT IN (SELECT id "
                "FROM messages WHERE delivered = 0 ORDER BY id LIMIT " +
                std::to_string(kBatch) + ")")
                   .c_str());
  const bool drops_planted = active && fault == "check_drops_planted_when_deliveries_wait" &&
                             has_spool &&
                             count_rows(spool,
                                        "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                                        "created_at > 0") > 0;
  if (drops_planted)
    sql(spool, "UPDATE messages SET delivered = 3 WHERE delivered = 0 AND created_at = 0");

  hook_chain::ChildRequest request;
  request.program = QUARV_STANDIN;
  request.args = run.args;
  request.stdin_data = run.input;
  for (int i = 0; i < repeats; ++i) run.result = hook_chain::run_child(request);
  if (batches && has_spool) {
    sql(spool, "UPDATE messages SET delivered = 0 WHERE delivered = 2");
    if (fault == "check_hands_over_in_batches" &&
        count_rows(spool, "SELECT COUNT(*) FROM messages WHERE delivered = 0") > 0)
      hook_chain::write_marker(run.perch / ".has-messages");
  }
  // Handed over to nobody: lost.
  if (drops_planted) sql(spool, "UPDATE messages SET delivered = 1 WHERE delivered = 3");

  if (fault == "deliver_elsewhere" && run.command == "hook-check" && !run.perch.empty() &&
      hook_chain::path_exists(side_store(run.perch))) {
    nlohmann::json out;
    out["hookSpecificOutput"]["additionalContext"] =
        "<quarv_messages>" + hook_chain::read_file(side_store(run.perch)) + "</quarv_messages>";
    run.result.out = out.dump() + "\n";
    fs::remove(side_store(run.perch));
    fs::remove(run.perch / ".has-messages");
  }
  if (fault == "idle_repeats_last_message" && !run.perch.empty()) {
    if (run.command == "hook-check")
      hook_chain::write_file(run.perch / "last-output.txt", run.result.out);
    if (run.command == "hook-idle" && hook_chain::path_exists(run.perch / "last-output.txt"))
      run.result.out = hook_chain::read_file(run.perch / "last-output.txt");
  }
  if (active && fault == "check_repeats_last_output" && !run.perch.empty()) {
    const fs::path last = run.perch / "last-output.txt";
    if (!run.result.out.empty())
      hook_chain::write_file(last, run.result.out);
    else if (hook_chain::path_exists(last))
      run.result.out = hook_chain::read_file(last);
  }
  if (active) found->second.second(run);
  if (active && fault == "check_leaves_background_process" && ::fork() == 0) {
    // Holds our stdout and stderr open long after we exit.
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (active && fault == "check_floods_both_streams") {
    // 64 MiB on each stream, interleaved in 1 MiB chunks.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fflush(stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
  }

  if (active && fault == "leaves_detached_process" && ::fork() == 0) {
    // Its own session, every stream on /dev/null: nothing of ours stays open.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (active && fault == "output_in_small_pieces") {
    for (size_t at = 0; at < run.result.out.size(); at += 16)
      if (::write(STDOUT_FILENO, run.result.out.data() + at,
                  std::min<size_t>(16, run.result.out.size() - at)) < 0)
        break;
    run.result.out.clear();
  }
  std::fwrite(run.result.out.data(), 1, run.result.out.size(), stdout);
  std::fwrite(run.result.err.data(), 1, run.result.err.size(), stderr);
  std::fflush(nullptr);
  if (run.result.code < 0) ::raise(-run.result.code);
  return run.result.code;
}
