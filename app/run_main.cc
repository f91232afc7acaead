#include "app/run_main.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/interrupts.h"
#include "driver/child_registry.h"
#include "runner/cli.h"
#include "runner/junit.h"
#include "runner/report.h"
#include "runner/runner.h"
#include "runner/selection.h"
#include "runner/terminal.h"
#include "sandbox/home_remover.h"
#include "sandbox/kept_sandboxes.h"
#include "sandbox/run_directory.h"

namespace hook_chain {
namespace {

// How long an interrupted run may take to wind down before the watcher
// gives up on the case threads and leaves on its own.
constexpr auto kWindDown = std::chrono::milliseconds(900);

bool use_colour(ColourChoice choice) {
  if (choice != ColourChoice::kAuto) return choice == ColourChoice::kAlways;
  return stdout_is_colour_terminal() && std::getenv("NO_COLOR") == nullptr;
}

// Only for a person watching: never in a pipe, a file, a dumb terminal or CI.
bool use_status_line() {
  const char* term = std::getenv("TERM");
  return stdout_is_colour_terminal() && std::getenv("CI") == nullptr &&
         !(term != nullptr && std::string_view(term) == "dumb");
}

int list_cases(std::span<const TestCase> table, const RunnerOptions& options) {
  const Selection selection = select_cases(table, options);
  size_t count = 0;
  for (const auto& c : table) {
    auto in = [&](const std::vector<const TestCase*>& v) {
      return std::find(v.begin(), v.end(), &c) != v.end();
    };
    if (!in(selection.to_run) && !in(selection.ignored)) continue;
    std::cout << c.name << (c.ignored ? ": test (ignored)\n" : ": test\n");
    ++count;
  }
  std::cout << "\n" << count << (count == 1 ? " test\n" : " tests\n");
  return kExitAllPassed;
}

bool write_junit(const std::string& path, const RunSummary& summary) {
  // A path object, so that on Windows the UTF-8 name reaches the wide API.
  std::ofstream file(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  file << junit_report(summary, "hook_chain");
  file.close();
  if (file) return true;
  std::cerr << "error: could not write the JUnit report to " << path
            << "; check that its directory exists and is writable\n";
  return false;
}

// What the interrupt watcher and the main thread share: the stop flag the
// runner reads, and whether the main thread has finished its clean-up.
struct Stop {
  std::atomic<int> signal{0};
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
};

}  // namespace

int run_main(int argc, char** argv, std::span<const TestCase> cases,
             std::span<const TestCase> ignored_cases) {
  // Set once here, before any thread starts.
  prepare_process();

  const std::string program = argc > 0 ? argv[0] : "hook_chain";
  RunnerOptions options;
  try {
    options = parse_cli(command_line_arguments(argc, argv));
  } catch (const CliError& error) {
    std::cerr << "error: " << error.what() << "\n\n" << usage(program);
    return kExitUsage;
  }
  if (options.help) {
    std::cout << usage(program);
    return kExitAllPassed;
  }
  std::vector<TestCase> table(cases.begin(), cases.end());
  for (TestCase c : ignored_cases) {
    c.ignored = true;
    table.push_back(c);
  }
  if (options.list) return list_cases(table, options);

  std::unique_ptr<RunDirectory> run_directory;
  try {
    run_directory = std::make_unique<RunDirectory>();
  } catch (const std::exception& error) {
    std::cerr << "error: could not set up the run directory: " << error.what()
              << "; check that TMPDIR names a writable directory\n";
    return kExitFailed;
  }
  // Every tool group goes on record in the run directory, so that if this
  // run is killed outright, the next run's sweep can end its tools.
  observe_tracked_children(record_tool_group);
  set_keep_failed_sandboxes(options.keep_sandboxes);
  // Homes are removed off the cases' path, and all of them before the end.
  DeferredHomeRemoval deferred_removal;

  Stop stop;
  RunDirectory& directory = *run_directory;
  InterruptWatch watch([&stop, &directory](int signal) {
    stop_keeping_sandboxes();
    stop.signal.store(signal);
    kill_tracked_children();
    std::unique_lock lock(stop.lock);
    if (stop.done_signal.wait_for(lock, kWindDown, [&] { return stop.done; })) return;
    // A case is stuck outside any tool command: clean up without it.
    directory.remove();
    const char text[] =
        "error: the run was interrupted and a case did not stop within a second; "
        "its sandbox was removed and no report was written\n";
    std::fputs(text, stderr);
    std::fflush(stderr);
    std::_Exit(128 + signal);
  });

  RunControl control{use_colour(options.colour), use_status_line(), &stop.signal};
  RunSummary summary = run_cases(table, options, std::cout, control);
  int status = exit_status(summary);
  if (options.junit_path && !write_junit(*options.junit_path, summary) && status == kExitAllPassed)
    status = kExitFailed;
  deferred_removal.finish();
  observe_tracked_children(nullptr);
  run_directory->remove();
  {
    std::lock_guard lock(stop.lock);
    stop.done = true;
  }
  stop.done_signal.notify_all();
  return status;
}

}  // namespace hook_chain
