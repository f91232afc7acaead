// Contract cases on the state real homes hold and on hosts that cannot read:
// a damaged session cache, another agent's broken info.json, a spool that is
// empty, of no use or locked for a moment, an inbox file that is not UTF-8,
// and a hook-check whose stdout is closed or broken. Each hook must exit 0,
// print nothing but a hand-over, serve the session's agent, and lose no
// message: one it does not hand over stays waiting.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "cases/contract_support.h"
#include "cases/contract_table.h"
#include "cases/handed_over.h"
#include "cases/spool_db.h"
#include "config/quarv_path.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

struct Home {
  fs::path home;
  fs::path perch;        // the session's agent
  fs::path other_perch;  // another registered agent, sorting first
  std::string session;
};

// Bytes from a fixed seed: the same "random" cache on every run.
std::string random_bytes(size_t size) {
  std::string out(size, '\0');
  uint32_t state = 0x9E3779B9u;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

fs::path session_cache(const Home& h) {
  return h.home / ".qet" / "quarvery" / ".session-cache";
}

struct Damage {
  const char* label;  // names the case: hooks_tolerate_<label>
  bool spool_damaged;
  void (*apply)(const Home&);
};

const std::array<Damage, 9> kDamages = {{
    {"session_cache_of_random_bytes", false,
     [](const Home& h) { write_file(session_cache(h), random_bytes(4096)); }},
    {"truncated_session_cache", false,
     [](const Home& h) {
       // The tool's own cache, cut in the middle as a crash during a write leaves it.
       HookOutput first = run_hook_check(h.home, h.session);
       expect_exit_zero(first, "the first hook-check", "hook-check should always exit 0");
       const std::string cache = path_exists(session_cache(h)) ? read_file(session_cache(h)) : "";
       write_file(session_cache(h), cache.substr(0, cache.size() / 2));
     }},
    {"other_agent_without_info_json", false,
     [](const Home& h) { fs::remove(h.other_perch / "info.json"); }},
    {"other_agent_with_empty_info_json", false,
     [](const Home& h) { write_file(h.other_perch / "info.json", ""); }},
    {"other_agent_with_info_json_not_json", false,
     [](const Home& h) { write_file(h.other_perch / "info.json", "{\"session_id\": \"trunc"); }},
    {"zero_byte_spool", true, [](const Home& h) { write_file(h.perch / "spool.db", ""); }},
    {"spool_without_messages_table", true,
     [](const Home& h) {
       SpoolDatabase(h.perch / "spool.db").execute_batch("CREATE TABLE notes (text TEXT)");
     }},
    {"inbox_file_not_utf8", false,
     [](const Home& h) {
       write_file(h.perch / "inbox" / "1700000000000-1.msg",
                  "__REPLY_TO__:x\n\xFF\xFE\xC3\x28 not text \x80\x81\n");
     }},
    {"spool_write_locked_for_half_a_second", false, [](const Home&) {}},  // while hook-check runs
}};

constexpr size_t kLockedRow = kDamages.size() - 1;

// Holds a write lock on the spool from construction until about half a second
// later, from a thread of its own; the connection lives and dies on it.
class SpoolLock {
 public:
  explicit SpoolLock(const fs::path& spool) : db_(std::make_unique<SpoolDatabase>(spool)) {
    db_->execute_batch("BEGIN IMMEDIATE");
    holder_ = std::jthread([db = std::move(db_)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      try {
        db->execute_batch("COMMIT");
      } catch (const std::exception&) {
        // Closing the connection rolls back and releases the lock all the same.
      }
    });
  }

 private:
  std::unique_ptr<SpoolDatabase> db_;
  std::jthread holder_;
};

template <size_t I>
void damage_case() {
  const Damage& row = kDamages[I];
  const std::string number = std::to_string(59 + 2 * I);
  std::string agent = std::string(row.label) + "-agent";
  std::replace(agent.begin(), agent.end(), '_', '-');
  SandboxHome sandbox = setup_home();
  Home h;
  h.home = sandbox.path();
  h.session = "test-session-damage-" + number;
  h.other_perch =
      setup_agent(h.home, "0-other-agent", "test-session-damage-" + std::to_string(60 + 2 * I));
  h.perch = setup_agent(h.home, agent, h.session);
  row.apply(h);
  const std::string body = "Waiting beside damaged state";
  if (!row.spool_damaged) {
    plant_waiting(h.perch, {{"damage-sender", body}});
    write_marker(h.perch / ".has-messages");
  }

  const std::string promise = std::string(
                                  "hook-idle and hook-check should serve their agent as "
                                  "usual beside damaged state (") +
                              row.label + ")";
  HookOutput idle = run_hook_idle(h.home, h.session);
  expect_exit_zero(idle, "hook-idle", promise);
  HC_ASSERT_MSG(idle.stdout.empty(), promise + ": hook-idle printed: " + shown(idle.stdout));
  HC_ASSERT_MSG(path_exists(h.perch / ".idle-ready"),
                promise + ": hook-idle did not create .idle-ready");

  HookOutput check;
  {
    std::unique_ptr<SpoolLock> lock;
    if (I == kLockedRow) lock = std::make_unique<SpoolLock>(h.perch / "spool.db");
    check = run_hook_check(h.home, h.session);
  }
  expect_exit_zero(check, "hook-check", promise);
  HC_ASSERT_MSG(!path_exists(h.perch / ".idle-ready"),
                promise + ": hook-check did not clear .idle-ready");
  if (row.spool_damaged) {
    expect_quiet(check, promise + ": nothing waits, yet hook-check printed");
    return;
  }
  // The planted row is judged, not a count of rows: a tool may keep messages
  // of its own in the spool (an inbox file it took in, say).
  if (trim_unicode_white_space(check.stdout).empty()) {
    HC_ASSERT_MSG(planted_row_state(h.perch, body) == 0,
                  promise +
                      ": hook-check handed nothing over, and the message is no longer "
                      "waiting: it is lost");
  } else {
    expect_handed_over(check, {body}, {}, promise);
    HC_ASSERT_MSG(planted_row_state(h.perch, body) == 1,
                  promise + ": hook-check should mark the message it handed over delivered");
  }
}

template <size_t... I>
std::vector<TestCase> damages(std::index_sequence<I...>) {
  static const std::array<std::string, sizeof...(I)> names = {
      (std::string("hooks_tolerate_") + kDamages[I].label)...};
  return {TestCase{names[I], damage_case<I>, true}...};
}

struct UnreadableStdout {
  const char* case_name;
  const char* agent_id;
  const char* session_id;
  ChildStdout mode;
  const char* how;
};

constexpr std::array<UnreadableStdout, 2> kUnreadable = {{
    {"hook_check_keeps_messages_when_stdout_is_closed", "closed-stdout-agent",
     "test-session-stdout-077", ChildStdout::kClosed, "closed"},
    {"hook_check_keeps_messages_when_stdout_is_broken", "broken-stdout-agent",
     "test-session-stdout-078", ChildStdout::kBroken, "a pipe nobody reads"},
}};

template <size_t I>
void unreadable_stdout_case() {
  const UnreadableStdout& row = kUnreadable[I];
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), row.agent_id, row.session_id);
  const std::vector<std::string> bodies = {"Kept while the host cannot read, one",
                                           "Kept while the host cannot read, two",
                                           "Kept while the host cannot read, three"};
  plant_waiting(
      perch, {{"kept-sender", bodies[0]}, {"kept-sender", bodies[1]}, {"kept-sender", bodies[2]}});
  write_marker(perch / ".has-messages");

  ToolLaunch launch;
  launch.program = QUARV_BIN;
  launch.args = {"hook-check"};
  launch.home = home.path();
  launch.session_id = row.session_id;
  launch.input = hook_check_event(row.session_id);
  launch.stdout_mode = row.mode;
  launch.spawn_failure = "failed to spawn hook-check";
  launch.wait_failure = "failed to wait on hook-check";
  // How it ends is its own affair (a tool that keeps SIGPIPE dies of it);
  // what counts is what it left behind.
  launch_tool(launch);

  const std::string promise = std::string("hook-check whose stdout is ") + row.how +
                              " should leave every message it could not hand over waiting";
  HC_ASSERT_MSG(waiting_rows(perch) == 3,
                promise + ", got " + std::to_string(waiting_rows(perch)) + " of 3 still waiting");
  HC_ASSERT_MSG(path_exists(perch / ".has-messages"),
                promise + ", with .has-messages raised; the marker is gone");
  HookOutput out = run_hook_check(home.path(), row.session_id);
  expect_exit_zero(out, "the next hook-check", promise);
  expect_handed_over(out, bodies, {}, promise + "; the next hook-check");
}

template <size_t... I>
std::vector<TestCase> unreadable(std::index_sequence<I...>) {
  return {TestCase{kUnreadable[I].case_name, unreadable_stdout_case<I>, true}...};
}

}  // namespace

std::vector<TestCase> damaged_state_cases() {
  return damages(std::make_index_sequence<kDamages.size()>());
}

std::vector<TestCase> unreadable_stdout_cases() {
  return unreadable(std::make_index_sequence<kUnreadable.size()>());
}

}  // namespace hook_chain
