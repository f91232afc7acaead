// tool_bench: times the quarv tool and the suite for bench/run.sh. Every
// command is started through run_child, the suite's own launch, so the two
// commands of each comparison are started, fed and drained the same way. The
// runs of the two alternate, so drift in the machine's load hits both alike.
// Preparing sandbox homes and spools happens outside the timed sections.
//
// Each figure comes out as one line for the script to read:
//   result <key> <median ms> <runs>
// Lines starting with '#' are comments for the reader.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cases/spool_db.h"
#include "config/quarv_path.h"
#include "driver/child_process.h"
#include "driver/hook_driver.h"
#include "sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;
using hook_chain::ChildRequest;
using hook_chain::ChildResult;
using hook_chain::kCreateMessagesTable;
using Clock = std::chrono::steady_clock;

// ?1 waiting messages in one statement, bodies the size of a short chat line.
constexpr const char* kPlantMessages =
    "WITH RECURSIVE n(i) AS (SELECT 1 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
    "SELECT 'bench-sender', 'benchmark message number ' || i, 1700000000, 0 FROM n";

// Rounds that are run and checked but not recorded. bench_startup also counts on them to leave the
// session cache in place. An even number means the first recorded round starts with `first`.
constexpr int kWarmupRuns = 2;

// Not every mode reads every field: drain takes its run counts from `sizes` and ignores `runs`,
// and `deliver_size` matters to deliver alone.
struct Options {
  std::string mode;
  std::string tool = hook_chain::QUARV_BIN;
  std::string baseline = "/bin/true";
  std::string suite = HOOK_CHAIN_SUITE;
  std::string empty = HOOK_CHAIN_EMPTY_PROGRAM;
  unsigned runs = 21;
  std::vector<std::pair<long, unsigned>> sizes;  // spool size and runs at that size
  long deliver_size = 100'000;
};

// Throws instead of exiting, so that main can tell a wrong command line (status 2) from a failed
// measurement (status 1) by the exception's type.
[[noreturn]] void usage_error(const std::string& problem) {
  throw std::invalid_argument(problem +
                              "\nusage: tool_bench MODE [--runs K] [--tool PATH] [--baseline PATH]"
                              " [--suite PATH] [--empty PATH] [--sizes N:K,...] [--size N]\n"
                              "modes: startup, chain, drain, deliver, start, concurrency");
}

// Takes the text only when from_chars consumes all of it: "12x", "", "+5" and "-3" are refused,
// and so is a number too large for long.
long parse_number(std::string_view text, const std::string& what) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0)
    usage_error(what + " expects a whole number, got '" + std::string(text) + "'");
  return value;
}

Options parse_options(int argc, char** argv) {
  if (argc < 2) usage_error("no mode given");
  Options options;
  options.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options come in pairs, so each turn of the loop uses up two arguments. This check comes
    // before the name is looked at, so a lone last option is told that it needs a value even if
    // its name is unknown.
    if (i + 1 == argc) usage_error(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--runs") {
      // Zero is raised to one, so there is a sample to take the median of.
      options.runs = static_cast<unsigned>(std::max(1L, parse_number(value, arg)));
    } else if (arg == "--tool") {
      options.tool = value;
    } else if (arg == "--baseline") {
      options.baseline = value;
    } else if (arg == "--suite") {
      options.suite = value;
    } else if (arg == "--empty") {
      options.empty = value;
    } else if (arg == "--size") {
      options.deliver_size = parse_number(value, arg);
    } else if (arg == "--sizes") {
      // "1:30,100000:5": each spool size with its own number of runs.
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::string_view item = rest.substr(0, rest.find(','));
        // Drops the item and its comma; the last item has no comma, and the min keeps the count
        // within the text. For "1:30,100000:5" the first turn removes 5 characters and leaves
        // "100000:5", the second removes all 8 and ends the loop.
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos) usage_error("--sizes expects N:RUNS items");
        options.sizes.emplace_back(
            parse_number(item.substr(0, colon), arg),
            static_cast<unsigned>(std::max(1L, parse_number(item.substr(colon + 1), arg))));
      }
    } else {
      usage_error("unknown option '" + arg + "'");
    }
  }
  return options;
}

// Takes a copy, so sorting leaves the caller's samples in run order. With an even count the two
// middle values are averaged: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The last field is the number of samples actually recorded, not the number asked for. Each line
// is flushed because stdout into a pipe is block buffered and would hold finished figures back
// during a long bench.
void print_result(const std::string& key, const std::vector<double>& samples_ms) {
  std::printf("result %s %.4f %zu\n", key.c_str(), median(samples_ms), samples_ms.size());
  std::fflush(stdout);
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// A program that exits without reading its stdin may close the pipe before
// the event is written; for such a program that is a finished run, not a failure.
ChildResult run_allowing_unread_stdin(const ChildRequest& request) {
  try {
    return hook_chain::run_child(request);
  } catch (const hook_chain::ChildError& e) {
    // Only EPIPE while writing the input is forgiven; any other ChildError goes on to the caller.
    // The result handed back is a default one, so it holds none of the child's output.
    if (e.step() == hook_chain::ChildStep::kWrite && e.error_number() == EPIPE) return {};
    throw;
  }
}

// `what` is built even when the condition holds, so the timed code reads the clock first and calls
// this afterwards; otherwise the string work would count as the program's time.
void expect(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// Stricter than a check of the status alone: a tool run that exits with 0 but writes anything to
// stderr also stops the bench.
void expect_clean_exit(const ChildResult& r, const std::string& what) {
  expect(r.code == 0 && r.err.empty(), what + " ended with " + hook_chain::describe_exit(r.code) +
                                           (r.err.empty() ? "" : ", stderr: " + r.err));
}

// Moves on by one character after a match, so overlapping matches would count too. The needles
// used here, "</message>" and "-end", cannot overlap themselves.
size_t count_of(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Builds the request without starting anything, so it can be made before the clock and run many
// times. The session goes into both the environment and the event on stdin; any command other than
// hook-idle gets the hook-check event.
ChildRequest hook_request(const std::string& program, const std::string& command,
                          const fs::path& home, const std::string& session) {
  ChildRequest request;
  request.program = program;
  request.args = {command};
  request.env_overrides = hook_chain::tool_environment(home, session);
  request.stdin_data = command == "hook-idle" ? hook_chain::hook_idle_event(session)
                                              : hook_chain::hook_check_event(session);
  return request;
}

// The recipient comes before the sender on the command line, and the message text travels on
// stdin. No session is passed to the environment, unlike in hook_request.
ChildRequest deliver_request(const std::string& program, const fs::path& home,
                             const std::string& recipient, const std::string& text,
                             const std::string& sender = "test-sender") {
  ChildRequest request;
  request.program = program;
  request.args = {"deliver", recipient, sender};
  request.env_overrides = hook_chain::tool_environment(home, std::nullopt);
  request.stdin_data = text;
  return request;
}

// Forces a just-written file (and its directory entry) to disk, so that the
// tool's own fsync at commit does not pay for our copy inside the timed run.
void flush_to_disk(const fs::path& file) {
  // The file comes first, then its folder: syncing the folder makes the entry itself durable.
  // Read-only access is enough for fsync, and a folder cannot be opened for writing.
  for (const fs::path& p : {file, file.parent_path()}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + p.string());
    const int rc = ::fsync(fd);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(error, std::generic_category(), "fsync " + p.string());
  }
}

// A spool file holding `waiting` undelivered messages.
void make_spool(const fs::path& file, long waiting) {
  // The table is made even for zero messages: the recursive query then has no first row and
  // inserts nothing. For 3 it yields 1, 2 and 3 and stops, since 3 < 3 is false. A single step()
  // runs the whole insert.
  hook_chain::SpoolDatabase spool(file);
  spool.execute_batch(kCreateMessagesTable);
  hook_chain::SpoolStatement plant = spool.prepare(kPlantMessages);
  plant.bind_int64(1, waiting);
  plant.step();
}

// Overwrites whatever the previous round left, so each round starts from the template's contents.
// The flush belongs to the preparation and must stay outside the timed section.
void install_spool(const fs::path& from, const fs::path& perch) {
  const fs::path to = perch / "spool.db";
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  flush_to_disk(to);
}

// One sandbox home with one registered agent.
struct Agent {
  // The directory goes when this member does, so an Agent has to outlive the runs of every request
  // that names its paths.
  hook_chain::SandboxHome home;
  fs::path perch;
  std::string id;
  std::string session;
};

Agent make_agent(const std::string& id, const std::string& session) {
  // The braces fill the members in the order they are declared, so reordering the fields of Agent
  // breaks this line. `perch` stays empty at first because setup_agent needs the path of the
  // finished home.
  Agent agent{hook_chain::setup_home(), {}, id, session};
  agent.perch = hook_chain::setup_agent(agent.home.path(), id, session);
  return agent;
}

// Times `first` and `second` in turn, `runs` times after the warm-up runs,
// alternating which goes first so any order effect stays out of the ratio.
// `prepare` runs before each round, outside the timing.
struct TimesInTurn {
  // One entry per recorded round in each, in milliseconds, so equal indexes belong to the same
  // round.
  std::vector<double> first, second;
};

template <typename First, typename Second, typename Prepare>
TimesInTurn time_in_turn(unsigned runs, First&& time_first, Second&& time_second,
                         Prepare&& prepare) {
  TimesInTurn times;
  // With runs = 21 this makes 23 rounds, of which 0 and 1 are dropped. `prepare` runs once a
  // round, not once per timer, so the two timers must not spoil each other's state. Each timer
  // returns its own milliseconds, which keeps its checks out of the figure.
  for (unsigned i = 0; i < runs + kWarmupRuns; ++i) {
    prepare();
    double t_first, t_second;
    if (i % 2 == 0) {
      t_first = time_first();
      t_second = time_second();
    } else {
      t_second = time_second();
      t_first = time_first();
    }
    if (i < kWarmupRuns) continue;
    times.first.push_back(t_first);
    times.second.push_back(t_second);
  }
  return times;
}

// For comparisons that need nothing restored between rounds, or whose timers do their own
// preparation before they start the clock.
template <typename First, typename Second>
TimesInTurn time_in_turn(unsigned runs, First&& time_first, Second&& time_second) {
  return time_in_turn(runs, time_first, time_second, [] {});
}

// A temporary directory for spool templates, removed when dropped.
using ScratchDir = hook_chain::SandboxHome;

// --- startup: `quarv hook-check` with nothing waiting against a floor program.

// The hook as it runs at every step after the first: the session cache is in
// place (the warm-up runs write it), no spool, no markers.
void bench_startup(const Options& o) {
  // One home serves all rounds; making a new one each time would lose the session cache and
  // measure a first step instead.
  const Agent agent = make_agent("bench-agent", "bench-session-startup");
  const ChildRequest tool = hook_request(o.tool, "hook-check", agent.home.path(), agent.session);
  // A copy of the tool's request with only the program changed, so both sides are launched with
  // the same arguments, environment and input.
  ChildRequest floor = tool;
  floor.program = o.baseline;

  auto time_tool = [&] {
    const auto start = Clock::now();
    const ChildResult r = hook_chain::run_child(tool);
    const double t = elapsed_ms(start);
    expect_clean_exit(r, "hook-check");
    // Blank output is accepted, but any visible character means that the tool found something to
    // hand over and the run was not the idle case this bench is about.
    expect(r.out.find_first_not_of(" \t\r\n") == std::string::npos,
           "hook-check with nothing waiting printed: " + r.out);
    return t;
  };
  auto time_floor = [&] {
    const auto start = Clock::now();
    // The floor program, /bin/true by default, need not read the event it is sent, so a broken
    // pipe here is no failure.
    const ChildResult r = run_allowing_unread_stdin(floor);
    const double t = elapsed_ms(start);
    expect(r.code == 0, o.baseline + " ended with " + hook_chain::describe_exit(r.code));
    return t;
  };

  const TimesInTurn times = time_in_turn(o.runs, time_tool, time_floor);
  print_result("startup.tool", times.first);
  print_result("startup.floor", times.second);
}

// --- chain: the suite on one thread against its nine tool runs without it.

// The state each case plants before its commands, and the commands, in the
// suite's order.
struct NineRuns {
  // The requests name paths inside the homes that `agents` owns, so the two are kept together and
  // must live until the last run has ended.
  std::vector<Agent> agents;
  std::vector<ChildRequest> requests;
};

NineRuns prepare_nine_runs(const std::string& tool) {
  NineRuns n;
  // Room for all seven agents up front: no later add moves the vector's storage, so the references
  // that `add` returns stay valid.
  n.agents.reserve(7);
  auto add = [&](const char* id, const char* session) -> Agent& {
    return n.agents.emplace_back(make_agent(id, session));
  };
  auto hook = [&](const Agent& a, const char* command) {
    n.requests.push_back(hook_request(tool, command, a.home.path(), a.session));
  };

  // The order in which requests are added is also the order of the results. bench_chain looks at
  // index 1 (the drain run) and index 7 (the chain's hook-check) by number, so adding or moving a
  // request means changing those too.
  hook(add("empty-agent", "test-session-empty-001"), "hook-check");

  const Agent& drain = add("msg-agent", "test-session-msg-002");
  {
    // The inner block ends the statement and then the database object before the file is flushed
    // and the tool opens it.
    hook_chain::SpoolDatabase spool(drain.perch / "spool.db");
    spool.execute_batch(kCreateMessagesTable);
    hook_chain::SpoolStatement plant = spool.prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
    plant.bind_text(1, "friend");
    plant.bind_text(2, "Hello from integration test");
    plant.bind_int64(3, 0);
    plant.bind_int64(4, 0);
    plant.step();
  }
  // On disk before the clock starts, so the tool's own sync at commit does
  // not pay for the planted pages.
  flush_to_disk(drain.perch / "spool.db");
  hook_chain::write_marker(drain.perch / ".has-messages");
  hook(drain, "hook-check");

  const Agent& idle = add("idle-agent", "test-session-idle-003");
  hook_chain::write_marker(idle.perch / ".idle-ready");
  hook(idle, "hook-check");

  hook(add("cache-agent", "test-session-cache-006"), "hook-check");
  hook(add("idle-set-agent", "test-session-idle-004"), "hook-idle");

  const Agent& poll = add("idle-drain-agent", "test-session-idle-drain-005");
  // The inbox file's name starts with the current time in nanoseconds, worked out afresh for each
  // set of nine runs.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  hook_chain::write_file(poll.perch / "inbox" / (std::to_string(ns) + "-99999.msg"),
                         "__REPLY_TO__:late-sender\nLate message for idle drain");
  hook(poll, "hook-idle");

  const Agent& chain = add("chain-agent", "test-session-chain-007");
  // These three share one home and depend on their order: the hook-check has to print the message
  // that the deliver before it stored.
  n.requests.push_back(deliver_request(tool, chain.home.path(), chain.id, "Chain test message\n"));
  hook(chain, "hook-check");
  hook(chain, "hook-idle");
  return n;
}

void bench_chain(const Options& o) {
  ChildRequest suite;
  suite.program = o.suite;
  // One thread makes the suite run its cases one after the other, like the plain loop it is
  // compared with.
  suite.args = {"--test-threads", "1"};
  suite.env_overrides = {{"NO_COLOR", "1"}};

  auto time_suite = [&] {
    const auto start = Clock::now();
    const ChildResult r = hook_chain::run_child(suite);
    const double t = elapsed_ms(start);
    expect(r.code == 0, "the suite failed (" + hook_chain::describe_exit(r.code) + "):\n" + r.out);
    return t;
  };
  auto time_nine = [&] {
    // Made anew in each round because the runs use up what was planted: a drained message would
    // not be printed a second time, and the check on it would fail.
    NineRuns nine = prepare_nine_runs(o.tool);
    std::vector<ChildResult> results;
    // Reserved before the clock starts, so the timed loop never has to grow the vector.
    results.reserve(nine.requests.size());
    const auto start = Clock::now();
    for (const ChildRequest& request : nine.requests)
      results.push_back(hook_chain::run_child(request));
    const double t = elapsed_ms(start);
    for (const ChildResult& r : results) expect_clean_exit(r, "a tool run of the nine");
    // An exit status of 0 does not show that a message was handed over, so the two runs that must
    // print one are checked for its text, after the clock has stopped.
    expect(results[1].out.find("Hello from integration test") != std::string::npos,
           "the drain run printed no message: " + results[1].out);
    expect(results[7].out.find("Chain test message") != std::string::npos,
           "the chain's hook-check printed no message: " + results[7].out);
    return t;  // the homes go here, after the clock stopped
  };

  const TimesInTurn times = time_in_turn(o.runs, time_suite, time_nine);
  print_result("chain.suite", times.first);
  print_result("chain.nine", times.second);
}

// --- drain: hook-check handing over N waiting messages.

void bench_drain(const Options& o) {
  const ScratchDir scratch;
  // This one home is the reference for every size. It is timed again beside each size, so a drain
  // is compared with idle runs from the same stretch of time.
  const Agent empty = make_agent("empty-agent", "bench-session-empty");
  const ChildRequest empty_check =
      hook_request(o.tool, "hook-check", empty.home.path(), empty.session);

  // Each size gets its own template, agent and number of runs: "1:30,100000:5" records 30 rounds
  // with one message and 5 with a hundred thousand.
  for (const auto& [size, runs] : o.sizes) {
    const fs::path spool_template = scratch.path() / ("spool-" + std::to_string(size) + ".db");
    make_spool(spool_template, size);
    const Agent agent = make_agent("drain-agent", "bench-session-drain");
    const ChildRequest check = hook_request(o.tool, "hook-check", agent.home.path(), agent.session);

    auto time_empty = [&] {
      const auto start = Clock::now();
      const ChildResult r = hook_chain::run_child(empty_check);
      const double t = elapsed_ms(start);
      expect_clean_exit(r, "hook-check with nothing waiting");
      return t;
    };
    auto time_drain = [&] {
      const auto start = Clock::now();
      const ChildResult r = hook_chain::run_child(check);
      const double t = elapsed_ms(start);
      expect_clean_exit(r, "hook-check draining " + std::to_string(size));
      // Counts closing tags, one per message. The planted bodies never contain that text, so the
      // count must equal the number planted.
      expect(count_of(r.out, "</message>") == static_cast<size_t>(size),
             "hook-check did not print all " + std::to_string(size) + " messages");
      return t;
    };

    // Draining uses up the messages, so the full spool and its marker are put back before every
    // round. Without that, the second round would find nothing and the count check would stop the
    // bench.
    const TimesInTurn times = time_in_turn(runs, time_empty, time_drain, [&] {
      install_spool(spool_template, agent.perch);
      hook_chain::write_marker(agent.perch / ".has-messages");
    });
    print_result("drain.empty." + std::to_string(size), times.first);
    print_result("drain." + std::to_string(size), times.second);
    // The template has served its last round; removing it now keeps large spools from piling up
    // until `scratch` goes.
    fs::remove(spool_template);
  }
}

// --- deliver: into an empty spool and into one already holding N messages.

void bench_deliver(const Options& o) {
  const ScratchDir scratch;
  const fs::path small = scratch.path() / "spool-empty.db";
  const fs::path large = scratch.path() / "spool-large.db";
  make_spool(small, 0);
  make_spool(large, o.deliver_size);
  // A home for each spool, so that a delivery into one cannot touch the other within a round.
  const Agent to_small = make_agent("small-agent", "bench-session-small");
  const Agent to_large = make_agent("large-agent", "bench-session-large");
  const ChildRequest deliver_small =
      deliver_request(o.tool, to_small.home.path(), to_small.id, "benchmark delivery\n");
  const ChildRequest deliver_large =
      deliver_request(o.tool, to_large.home.path(), to_large.id, "benchmark delivery\n");

  auto timed = [](const ChildRequest& request, const Agent& agent, long held) {
    const auto start = Clock::now();
    const ChildResult r = hook_chain::run_child(request);
    const double t = elapsed_ms(start);
    expect_clean_exit(r, "deliver");
    hook_chain::SpoolDatabase spool(agent.perch / "spool.db");
    // Opened only after the clock has stopped. The expected count is what the template held plus
    // this one message, which is true only because both spools are reinstalled before each round.
    expect(spool.query_count("SELECT count(*) FROM messages") == held + 1,
           "deliver did not store its message");
    return t;
  };

  const TimesInTurn times = time_in_turn(
      o.runs, [&] { return timed(deliver_small, to_small, 0); },
      [&] { return timed(deliver_large, to_large, o.deliver_size); },
      [&] {
        // Puts both spools back to 0 and `deliver_size` rows. If they were left to grow, the small
        // one would no longer be empty and `held` + 1 would be wrong from the second round on.
        install_spool(small, to_small.perch);
        install_spool(large, to_large.perch);
      });
  print_result("deliver.0", times.first);
  print_result("deliver." + std::to_string(o.deliver_size), times.second);
}

// --- start: the suite with nothing to run against an empty C++ program.

void bench_start(const Options& o) {
  ChildRequest suite;
  suite.program = o.suite;
  // A name that should match no case, so the suite does its start-up and selection and then ends
  // with success without running one.
  suite.args = {"--exact", "nothing"};
  suite.env_overrides = {{"NO_COLOR", "1"}};
  ChildRequest empty;
  empty.program = o.empty;

  // Neither program is given any input, and only the exit status is checked, since the suite still
  // prints its report here.
  auto timed = [](const ChildRequest& request, const char* what) {
    const auto start = Clock::now();
    const ChildResult r = run_allowing_unread_stdin(request);
    const double t = elapsed_ms(start);
    expect(r.code == 0, std::string(what) + " ended with " + hook_chain::describe_exit(r.code));
    return t;
  };
  const TimesInTurn times = time_in_turn(
      o.runs, [&] { return timed(suite, "hook_chain --exact nothing"); },
      [&] { return timed(empty, "the empty program"); });
  print_result("start.suite", times.first);
  print_result("start.empty", times.second);
}

// --- concurrency: the contract case on concurrency against its tool commands
// run bare the same way: 4 threads deliver 25 messages each while 2 threads
// run hook-check until the deliveries are done, then two last hook-checks.

constexpr const char* kConcurrencyCase = "deliver_and_hook_check_hand_over_each_message_once";

// Home, agent and request are made before the clock starts. The expected total is 4 * 25 = 100
// messages, and every text ends in "-end", so counting that ending in the hook-check output counts
// messages.
double run_concurrency_bare(const std::string& tool) {
  constexpr int kSenders = 4, kMessagesPerSender = 25, kCheckers = 2;
  const Agent agent = make_agent("concurrent-agent", "test-session-concurrent-017");
  const ChildRequest check = hook_request(tool, "hook-check", agent.home.path(), agent.session);
  // Shared by all six threads, hence atomic. They are declared outside the block that holds the
  // threads, so they outlive every thread that uses them.
  std::atomic<int> senders_left{kSenders};
  std::atomic<int> failures{0};
  std::atomic<size_t> handed_over{0};
  auto check_once = [&] {
    const ChildResult r = hook_chain::run_child(check);
    if (r.code != 0) ++failures;
    handed_over += count_of(r.out, "-end");
  };
  const auto start = Clock::now();
  {
    // The jthreads join when this vector goes at the end of the block, so by then every delivery
    // is done and both checkers have stopped.
    std::vector<std::jthread> threads;
    for (int s = 1; s <= kSenders; ++s)
      threads.emplace_back([&, s] {
        // `s` is captured by value because the loop changes it while the thread runs; the rest is
        // captured by reference and outlives the thread.
        const std::string sender = "sender-" + std::to_string(s);
        for (int n = 1; n <= kMessagesPerSender; ++n) {
          const std::string text =
              "msg-sender-" + std::to_string(s) + "-" + std::to_string(n) + "-end";
          const ChildResult r = hook_chain::run_child(
              deliver_request(tool, agent.home.path(), agent.id, text, sender));
          if (r.code != 0) ++failures;
        }
        // Counted down only after the sender's last delivery has returned. The checkers loop on
        // this number, so lowering it earlier would let them stop while messages are still on
        // their way.
        --senders_left;
      });
    for (int c = 0; c < kCheckers; ++c)
      threads.emplace_back([&] {
        while (senders_left.load() > 0) check_once();
      });
  }
  // A message may arrive after a checker's last look, so these checks run once all threads have
  // joined and pick up what is left. They belong to the timed work.
  check_once();
  check_once();
  const double t = elapsed_ms(start);
  expect(failures.load() == 0, "a bare deliver or hook-check failed");
  // Fewer than 100 means that a message was lost, more that one was handed over twice.
  expect(handed_over.load() == kSenders * kMessagesPerSender,
         "the bare commands handed over " + std::to_string(handed_over.load()) + " of " +
             std::to_string(kSenders * kMessagesPerSender) + " messages");
  return t;  // the home goes here, after the clock stopped
}

void bench_concurrency(const Options& o) {
  ChildRequest suite;
  suite.program = o.suite;
  // The case is one of the contract cases, which are marked ignored and need --ignored to run at
  // all.
  suite.args = {"--ignored", "--exact", kConcurrencyCase};
  suite.env_overrides = {{"NO_COLOR", "1"}};
  auto time_suite = [&] {
    const auto start = Clock::now();
    const ChildResult r = hook_chain::run_child(suite);
    const double t = elapsed_ms(start);
    // The status alone is not enough: a run whose filter matches no case also ends with 0, as
    // bench_start relies on. Should the case be renamed, the missing "1 passed" stops the bench
    // instead of timing an empty run.
    expect(r.code == 0 && r.out.find("1 passed") != std::string::npos,
           "the concurrency case failed (" + hook_chain::describe_exit(r.code) + "):\n" + r.out);
    return t;
  };
  const TimesInTurn times =
      time_in_turn(o.runs, time_suite, [&] { return run_concurrency_bare(o.tool); });
  print_result("concurrency.case", times.first);
  print_result("concurrency.bare", times.second);
}

}  // namespace

int main(int argc, char** argv) {
  // As in the suite: a child that is gone must show up as EPIPE, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    // Options are parsed inside the try block, so that a bad command line ends in the usage
    // handler below.
    const Options o = parse_options(argc, argv);
    if (o.mode == "startup") {
      std::printf("# %s hook-check with nothing waiting vs %s, %u runs each\n", o.tool.c_str(),
                  o.baseline.c_str(), o.runs);
      bench_startup(o);
    } else if (o.mode == "chain") {
      std::printf("# %s --test-threads 1 vs its nine tool runs alone, %u runs each\n",
                  o.suite.c_str(), o.runs);
      bench_chain(o);
    } else if (o.mode == "drain") {
      // drain is the one mode without a default for its workload; with an empty list its loop
      // would print no result and still end with success.
      if (o.sizes.empty()) usage_error("drain needs --sizes");
      std::printf("# hook-check draining N waiting messages\n");
      bench_drain(o);
    } else if (o.mode == "deliver") {
      std::printf("# deliver into a spool holding 0 and %ld messages, %u runs each\n",
                  o.deliver_size, o.runs);
      bench_deliver(o);
    } else if (o.mode == "start") {
      std::printf("# %s --exact nothing vs %s, %u runs each\n", o.suite.c_str(), o.empty.c_str(),
                  o.runs);
      bench_start(o);
    } else if (o.mode == "concurrency") {
      std::printf("# %s --ignored --exact %s vs its tool commands run bare, %u runs each\n",
                  o.suite.c_str(), kConcurrencyCase, o.runs);
      bench_concurrency(o);
    } else {
      usage_error("unknown mode '" + o.mode + "'");
    }
  } catch (const std::invalid_argument& e) {
    // This handler has to stand before the one for std::exception, which is a base of
    // invalid_argument and would otherwise take usage errors as well and return 1.
    std::cerr << "tool_bench: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tool_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
