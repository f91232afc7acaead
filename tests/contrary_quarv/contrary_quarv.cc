// A quarv that makes, wherever the contract leaves the tool free, the choice
// the stand-in does not: it delivers into the inbox, hands over in batches,
// keeps the spool in WAL mode, files of its own beside the agents, and more
// (choices.h). HOOK_CHAIN_CHOICES names the choices it makes ("all" for
// every one; none: it is the stand-in). It runs the stand-in as a child with
// the same arguments, environment and input, and does around it what the
// choices ask. Each choice is sound, so hook_chain built against this tool
// must pass every case and explore clean: a failure is a false alarm of the
// suite or a fault here, never a freedom taken.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "batches.h"
#include "chatter.h"
#include "choices.h"
#include "command.h"
#include "home.h"
#include "hook_event.h"
#include "inbox.h"
#include "kept_for_later.h"
#include "liveness.h"
#include "markers.h"
#include "own_files.h"
#include "pace.h"
#include "session_cache.h"
#include "spool.h"

namespace fs = std::filesystem;
using namespace contrary_quarv;

namespace {

// Whether writing to our stdout cannot succeed: it is closed, or a pipe
// whose reader is gone.
bool stdout_unusable() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) return true;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// /dev/null in place of a closed standard descriptor, so that no file opened
// later (a lock, the spool) becomes our stdout.
void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
  }
}

std::string read_all_stdin() {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return data;
  }
}

// The agent the command is about, as the stand-in will find it.
void find_agent(Command& c) {
  c.quarvery = quarvery_dir();
  if (c.is_deliver()) {
    c.perch = registered_perch(c.quarvery, c.args[1]);
  } else if (c.is_hook()) {
    c.session = hook_session(c.input, c.has(Choice::kSessionFromEnvironmentFirst));
    c.perch = agent_of_session(c.quarvery, c.session);
  }
}

// An agent whose process is gone is not registered: hooks for its session
// serve nobody, and deliver refuses it. True when the command ends here.
bool refused_as_gone(Command& c) {
  if (!c.has(Choice::kAgentsLiveWhilePidLives) || c.perch.empty() || agent_lives(c.perch))
    return false;
  const std::string agent = c.perch.filename().string();
  if (c.is_deliver()) {
    c.result.code = 1;
    c.result.err = "quarv deliver: agent \"" + agent +
                   "\" is not running (the process its info.json names has ended); start it "
                   "again before sending\n";
  } else {
    c.result.code = 0;
    c.result.err = "quarv " + c.name + ": no running agent records session \"" + c.session +
                   "\" (agent \"" + agent + "\" has ended); nothing to do\n";
  }
  return true;
}

// The event as the stand-in gets it: naming QUARV_SESSION_ID when that comes first.
std::string standin_input(const Command& c) {
  return c.is_hook() && c.has(Choice::kSessionFromEnvironmentFirst)
             ? with_environment_session(c.input)
             : c.input;
}

void run_standin(Command& c, std::string input) {
  hook_chain::ChildRequest request;
  request.program = QUARV_STANDIN;
  request.args = c.args;
  request.stdin_data = std::move(input);
  // The stand-in stops taking an event it refuses as too large.
  request.input_may_be_refused = c.is_hook();
  // A host that cannot read us cannot read the stand-in either: it meets the
  // same closed stream, fails its write and leaves every message waiting.
  request.stdout_mode =
      c.stdout_usable ? hook_chain::ChildStdout::kCaptured : hook_chain::ChildStdout::kClosed;
  try {
    c.result = hook_chain::run_child(request);
  } catch (const hook_chain::ChildError& error) {
    c.result = error.partial;
    c.result.err +=
        std::string("contrary_quarv: running the stand-in failed: ") + error.what() + "\n";
    c.result.code = 70;
  }
}

// hook-check with the inbox taken first, the rows earlier calls delivered
// dropped and the rows beyond a batch set aside; afterwards .has-messages is raised again if
// anything still waits, since the stand-in cleared it as it started.
void hook_check(Command& c) {
  const fs::path spool = c.perch / "spool.db";
  const bool known = !c.perch.empty();
  std::set<std::string> left_in_inbox;
  if (known && c.has(Choice::kCheckClaimsInbox)) left_in_inbox = claim_inbox(c.perch);
  if (known && c.has(Choice::kSpoolInWalMode)) keep_in_wal_mode(spool);
  if (known && c.has(Choice::kDropsDeliveredRows)) drop_delivered_rows(spool);
  if (known && c.has(Choice::kBatchesByCountAndBytes)) set_aside_beyond_batch(spool);

  run_standin(c, standin_input(c));
  if (!known) return;
  if (c.has(Choice::kBatchesByCountAndBytes)) put_back_set_aside(spool);
  if ((c.has(Choice::kCheckClaimsInbox) && inbox_has_arrivals(c.perch, left_in_inbox)) ||
      ((c.has(Choice::kCheckClaimsInbox) || c.has(Choice::kBatchesByCountAndBytes)) &&
       rows_wait(spool)))
    raise_marker(c.perch / ".has-messages");
}

void deliver(Command& c) {
  if (keeps_for_later(c)) {
    keep_for_later(c);
    return;
  }
  if (c.has(Choice::kDeliverToInbox)) {
    deliver_to_inbox(c);
    return;
  }
  run_standin(c, c.input);
  if (c.result.code == 0 && !c.perch.empty() && c.has(Choice::kSpoolInWalMode))
    keep_in_wal_mode(c.perch / "spool.db");
}

// Whether the locale the command runs under is C (or POSIX): LC_ALL, else
// LC_CTYPE, else LANG, as the C library reads them.
bool c_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return std::string(value) == "C" || std::string(value) == "POSIX";
  }
  return true;
}

// A tool that cannot trust a C locale to carry UTF-8 writes its JSON in
// ASCII: every other character as a \u escape, which JSON reads the same.
void to_ascii_json(std::string& out) {
  nlohmann::json value = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) out = value.dump(-1, ' ', /*ensure_ascii=*/true) + "\n";
}

void run(Command& c) {
  if (refused_as_gone(c)) return;
  std::optional<OwnFiles> own_files;
  if (c.has(Choice::kFilesBesideItsOwn)) own_files.emplace(c.quarvery, c.perch);
  const fs::path has_messages = c.perch / ".has-messages";
  const fs::path idle_ready = c.perch / ".idle-ready";
  const MarkerSeen has_messages_before = look_at_marker(has_messages);
  std::optional<KeptFile> kept_idle_ready;
  if (!c.perch.empty() && c.is_idle() && c.has(Choice::kIdleKeepsExistingIdleReady))
    kept_idle_ready = keep_file(idle_ready);
  CacheEntries cache_before;
  if (c.is_hook() && c.has(Choice::kSessionCacheInLines))
    cache_before = read_session_cache(c.quarvery);
  if (c.has(Choice::kSlowCommands)) pause_a_while();

  if (c.is_deliver())
    deliver(c);
  else if (c.is_check())
    hook_check(c);
  else
    run_standin(c, standin_input(c));
  if (c.is_check() && c.has(Choice::kAsciiJsonUnderCLocale) && c_locale() && !c.result.out.empty())
    to_ascii_json(c.result.out);

  std::error_code ec;
  if (c.is_hook() && c.has(Choice::kSessionCacheInLines) &&
      fs::exists(c.quarvery / ".session-cache", ec))
    rewrite_session_cache_in_lines(c.quarvery, cache_before);
  if (c.is_deliver() && c.result.code == 0 && c.has(Choice::kFilesBesideItsOwn))
    keep_sent_copy(c.quarvery, c.args[1], c.args[2], c.input);
  if (!c.perch.empty() && c.has(Choice::kMarkersWithContent)) {
    const std::string text = marker_text(c.name);
    if (c.is_deliver()) fill_marker(has_messages, text);
    if (c.is_check()) fill_marker(has_messages, text, has_messages_before);
    if (c.is_idle() && !kept_idle_ready) fill_marker(idle_ready, text);
  }
  if (kept_idle_ready) restore_file(idle_ready, *kept_idle_ready);
  if (c.has(Choice::kSlowCommands)) pause_a_while();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* named = std::getenv("HOOK_CHAIN_CHOICES");
  const ParsedChoices parsed = parse_choices(named != nullptr ? named : "");
  if (!parsed.error.empty()) {
    std::string known;
    for (std::string_view name : choice_names())
      known += (known.empty() ? "" : ", ") + std::string(name);
    std::fprintf(stderr, "contrary_quarv: %s in HOOK_CHAIN_CHOICES; name some of: all, %s\n",
                 parsed.error.c_str(), known.c_str());
    return 2;
  }
  if (parsed.set.empty()) {
    ::execv(QUARV_STANDIN, argv);
    std::perror("contrary_quarv: cannot run the stand-in " QUARV_STANDIN);
    return 127;
  }

  Command c;
  c.choices = parsed.set;
  c.name = argc > 1 ? argv[1] : "";
  c.args.assign(argv + 1, argv + argc);
  c.stdout_usable = !stdout_unusable();
  reserve_standard_descriptors();
  const bool talk = c.has(Choice::kChatterOnStderr);
  if (talk) chatter(c.name, std::string("starting with the choices ") + named);
  c.input = read_all_stdin();
  find_agent(c);
  if (talk) chatter(c.name, c.perch.empty() ? "no agent" : "agent " + c.perch.filename().string());

  run(c);

  if (talk) chatter(c.name, "done, exit " + std::to_string(c.result.code));
  if (c.stdout_usable) std::fwrite(c.result.out.data(), 1, c.result.out.size(), stdout);
  std::fwrite(c.result.err.data(), 1, c.result.err.size(), stderr);
  std::fflush(nullptr);
  if (c.result.code < 0) {
    ::signal(-c.result.code, SIG_DFL);
    ::raise(-c.result.code);
  }
  return c.result.code;
}
