#include "runner/runner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "runner/assertions.h"
#include "runner/case_notes.h"
#include "runner/junit.h"
#include "runner/terminal.h"

namespace hook_chain {
namespace {

using Clock = std::chrono::steady_clock;

std::string format_duration(std::chrono::nanoseconds d) {
  char buffer[32];
  double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms < 1000)
    std::snprintf(buffer, sizeof buffer, "%.1f ms", ms);
  else
    std::snprintf(buffer, sizeof buffer, "%.2f s", ms / 1000);
  return buffer;
}

std::string paint(bool colour, const char* code, std::string_view text) {
  if (!colour) return std::string(text);
  return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace

CaseResult run_one(const TestCase& test_case) {
  CaseResult result;
  result.name = test_case.name;
  take_case_notes();
  const auto start = Clock::now();
  try {
    test_case.run();
    result.passed = true;
  } catch (const AssertionFailure& failure) {
    result.message = failure.what();
  } catch (const std::exception& error) {
    result.message = error.what();
  } catch (...) {
    result.message = "the case threw something that is not a std::exception";
  }
  result.elapsed = Clock::now() - start;
  for (const auto& note : take_case_notes())
    if (!result.passed) result.message += "\nnote: " + note;
  return result;
}

RunSummary run_cases(std::span<const TestCase> cases, const RunnerOptions& options,
                     std::ostream& out, bool colour) {
  std::vector<const TestCase*> chosen;
  for (const auto& c : cases)
    if (selected(options, c.name)) chosen.push_back(&c);
  RunSummary summary;
  summary.filtered_out = cases.size() - chosen.size();
  std::vector<const TestCase*> runs;
  for (unsigned round = 0; round < options.repeat; ++round)
    runs.insert(runs.end(), chosen.begin(), chosen.end());

  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(runs.size())));
  summary.threads = threads;

  out << "\nrunning " << runs.size() << (runs.size() == 1 ? " test" : " tests");
  if (options.repeat > 1) out << " (each selected case " << options.repeat << " times)";
  out << " on " << threads << (threads == 1 ? " thread\n" : " threads\n") << std::flush;

  const auto start = Clock::now();
  std::mutex report_lock;
  std::atomic<size_t> next{0};
  summary.results.reserve(runs.size());
  auto worker = [&] {
    for (size_t i = next++; i < runs.size(); i = next++) {
      CaseResult result = run_one(*runs[i]);
      std::lock_guard lock(report_lock);
      out << "test " << result.name << " ... "
          << (result.passed ? paint(colour, "32", "ok") : paint(colour, "31", "FAILED")) << " ("
          << format_duration(result.elapsed) << ")\n"
          << std::flush;
      summary.results.push_back(std::move(result));
    }
  };
  if (threads == 1) {
    worker();
  } else {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  }
  summary.elapsed = Clock::now() - start;

  std::vector<const CaseResult*> failed;
  for (const auto& r : summary.results)
    if (!r.passed) failed.push_back(&r);
  if (!failed.empty()) {
    out << "\nfailures:\n";
    for (const auto* r : failed) out << "\n---- " << r->name << " ----\n" << r->message << "\n";
    out << "\nfailures:\n";
    for (const auto* r : failed) out << "    " << r->name << "\n";
  }
  if (runs.empty()) out << "\nno case matches the filters; nothing ran\n";
  const size_t passed = summary.results.size() - failed.size();
  out << "\ntest result: "
      << (failed.empty() ? paint(colour, "32", "ok") : paint(colour, "31", "FAILED")) << ". "
      << passed << " passed; " << failed.size() << " failed; " << summary.filtered_out
      << " filtered out; finished in " << format_duration(summary.elapsed);
  // Repeated runs are for load and flakiness hunting, where throughput matters.
  if (options.repeat > 1 && !summary.results.empty() && summary.elapsed.count() > 0)
    out << " ("
        << static_cast<long long>(summary.results.size() /
                                  std::chrono::duration<double>(summary.elapsed).count())
        << " cases/s)";
  out << "\n\n" << std::flush;
  return summary;
}

int exit_status(const RunSummary& summary) {
  for (const auto& r : summary.results)
    if (!r.passed) return kExitFailed;
  return kExitAllPassed;
}

int run_main(int argc, char** argv, std::span<const TestCase> cases) {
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
  if (options.list) {
    size_t count = 0;
    for (const auto& c : cases) {
      if (!selected(options, c.name)) continue;
      std::cout << c.name << ": test\n";
      ++count;
    }
    std::cout << "\n" << count << (count == 1 ? " test\n" : " tests\n");
    return kExitAllPassed;
  }

  const bool colour = stdout_is_colour_terminal() && std::getenv("NO_COLOR") == nullptr;
  RunSummary summary = run_cases(cases, options, std::cout, colour);
  int status = exit_status(summary);
  if (options.junit_path) {
    // A path object, so that on Windows the UTF-8 name reaches the wide API.
    std::ofstream file(std::filesystem::path(*options.junit_path),
                       std::ios::binary | std::ios::trunc);
    file << junit_report(summary, "hook_chain");
    file.close();
    if (!file) {
      std::cerr << "error: could not write the JUnit report to " << *options.junit_path
                << "; check that its directory exists and is writable\n";
      return kExitFailed;
    }
  }
  return status;
}

}  // namespace hook_chain
