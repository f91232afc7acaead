#include "app/run_main.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/interrupts.h"
#include "app/own_folder.h"
#include "driver/child_registry.h"
#include "driver/tool_time_limit.h"
#include "explore/exploration.h"
#include "os/environment.h"
#include "runner/cli.h"
#include "runner/junit.h"
#include "runner/report.h"
#include "runner/report_file.h"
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
  return stdout_is_colour_terminal() && !environment_variable("NO_COLOR");
}

// Only for a person watching: never in a pipe, a file, a dumb terminal or CI.
bool use_status_line() {
  return stdout_is_colour_terminal() && !environment_variable("CI") &&
         environment_variable("TERM") != "dumb";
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
  // libtest's footer, which tools that read --list output expect.
  std::cout << "\n" << count << (count == 1 ? " test" : " tests") << ", 0 benchmarks\n";
  return kExitAllPassed;
}

bool write_junit(UniqueFile file, const std::string& path, const RunSummary& summary) {
  const std::string xml = junit_report(summary, "hook_chain");
  const bool written = std::fwrite(xml.data(), 1, xml.size(), file.get()) == xml.size();
  if (std::fclose(file.release()) == 0 && written) return true;
  std::cerr << "error: could not write the JUnit report to " << path
            << "; check that its file system has room and is writable\n";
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
             std::span<const TestCase> ignored_cases, std::string_view tool) {
  // Set once here, before any thread starts.
  prepare_process();

  const std::string program = argc > 0 ? argv[0] : "hook_chain";
  RunnerOptions options;
  try {
    options = parse_cli(command_line_arguments(argc, argv));
  } catch (const CliError& error) {
    std::cerr << "error: " << error.what() << "; " << program << " --help lists the options\n";
    return kExitUsage;
  }
  if (options.help) {
    std::cout << usage(program, tool);
    return kExitAllPassed;
  }
  set_tool_time_limit(std::chrono::milliseconds(options.tool_timeout_ms));
  // Before any thread starts: it sets how the C library hands memory back.
  if (options.explore_seconds > 0) {
    explore::Settings settings;
    settings.seconds = static_cast<double>(options.explore_seconds);
    settings.seed = options.explore_seed;
    // One job a core, and no more than the cases were allowed.
    settings.jobs = options.explore_jobs != 0 ? options.explore_jobs
                                              : std::max(1u, std::thread::hardware_concurrency());
    if (options.explore_jobs == 0 && options.threads != 0)
      settings.jobs = std::min(settings.jobs, options.threads);
    settings.first_day = options.explore_day;
    if (options.explore_memory) {
      // The command line is UTF-8 on every system; a path made from it as
      // such reaches Windows whole.
      const std::string& folder = *options.explore_memory;
      settings.memory = std::filesystem::path(std::u8string(folder.begin(), folder.end()));
    } else if (const auto folder = own_folder(program); !folder.empty()) {
      settings.memory = folder / "explore-memory";
    }
    settings.forget = options.explore_forget;
    explore::set_exploration(settings);
  }
  std::vector<TestCase> table(cases.begin(), cases.end());
  for (TestCase c : ignored_cases) {
    c.ignored = true;
    table.push_back(c);
  }
  if (options.list) return list_cases(table, options);

  // Whatever would stop the run after the cases is found before the first one.
  UniqueFile junit;
  if (options.junit_path) {
    std::string error;
    junit = create_report_file(*options.junit_path, "JUnit report", "--junit", error);
    if (!junit) {
      std::cerr << "error: " << error << "\n";
      return kExitUsage;
    }
  }
  std::unique_ptr<RunDirectory> run_directory;
  try {
    run_directory = std::make_unique<RunDirectory>();
  } catch (const std::exception& error) {
    std::cerr << "error: could not set up the run directory: " << error.what()
              << "; check that TMPDIR names a writable directory\n";
    return kExitUsage;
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

  RunControl control{use_colour(options.colour), use_status_line(), &stop.signal,
                     std::string(tool)};
  const TestCase exploration = explore::exploration_case();
  if (options.explore_seconds > 0) control.closing = &exploration;
  RunSummary summary = run_cases(table, options, std::cout, control);
  int status = exit_status(summary);
  if (junit && !write_junit(std::move(junit), *options.junit_path, summary) &&
      summary.interrupted_by == 0)
    status = kExitUsage;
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
