// The cases whose subject is hook-idle: the idle marker, and the inbox file
// that must be left for the tool's poll. Also the inbox file writer.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "cases/case_table.h"
#include "driver/hook_driver.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"
#include "text/path_text.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// Inbox file names start with the wall clock in nanoseconds since 1970.
std::string inbox_file_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0)
    throw std::runtime_error("the system clock reads before 1970; set the clock and run again");
  return std::to_string(ns) + "-99999.msg";
}

void write_inbox_message(const fs::path& perch, const std::string& sender,
                         const std::string& body) {
  write_file(perch / "inbox" / inbox_file_name(), "__REPLY_TO__:" + sender + "\n" + body);
}

// The part after the last dot; a name whose only dot leads it (".msg") is a
// hidden file with no extension.
bool has_msg_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "msg";
}

size_t count_msg_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) throw std::system_error(ec, "list directory " + utf8_path(dir));
  size_t count = 0;
  // The iterator reports no per-entry errors; an entry it cannot return is
  // simply not seen, which is the "skip what cannot be read" the count asks for.
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec))
    if (has_msg_extension(utf8_path(listing->path().filename()))) ++count;
  if (ec) throw std::system_error(ec, "list directory " + utf8_path(dir));
  return count;
}

}  // namespace

void hook_idle_sets_idle_ready() {
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), "idle-set-agent", "test-session-idle-004");
  HC_ASSERT(!path_exists(perch / ".idle-ready"));

  HookOutput out = run_hook_idle(home.path(), "test-session-idle-004");

  HC_ASSERT_MSG(out.code == 0, "hook-idle should always exit 0");
  HC_ASSERT_MSG(path_exists(perch / ".idle-ready"), ".idle-ready should be set by hook-idle");
}

void hook_idle_leaves_messages_for_poll() {
  SandboxHome home = setup_home();
  const auto perch = setup_agent(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
  write_inbox_message(perch, "late-sender", "Late message for idle drain");

  HookOutput out = run_hook_idle(home.path(), "test-session-idle-drain-005");

  HC_ASSERT_EQ(out.code, 0);
  HC_ASSERT_MSG(
      out.stdout.empty(),
      "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: " + out.stdout);
  HC_ASSERT_MSG(count_msg_entries(perch / "inbox") == 1,
                "inbox message should remain for poll to deliver");
  HC_ASSERT_MSG(path_exists(perch / ".idle-ready"),
                ".idle-ready should be set after hook-idle completes");
}

}  // namespace hook_chain
