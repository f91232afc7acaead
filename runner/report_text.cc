// The pretty and terse formats: the same failure blocks and summary, one
// line or one character per case.
#include <signal.h>
#include <string.h>

#include <cstdio>
#include <map>

#include "runner/report.h"

namespace hook_chain {
namespace {

// `code` is the number of a terminal colour sequence: "31" puts ESC[31m before the text and ESC[0m
// after it. Without colour the text is returned unchanged.
std::string paint(bool colour, const char* code, std::string_view text) {
  if (!colour) return std::string(text);
  return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

// run_started must come first: it sets total_ and ignored_mode_, which the terse counter and
// run_finished read. Failure blocks are held back until run_finished, which takes them from the
// summary, so the reporter stores no results itself.
class TextReporter : public Reporter {
 public:
  // The options are copied, but the stream is kept by reference and must outlive the reporter.
  TextReporter(const RunnerOptions& options, std::ostream& out, bool colour)
      : out_(out),
        colour_(colour),
        terse_(options.format == ReportFormat::kTerse),
        show_output_(options.show_output),
        repeat_(options.repeat),
        exact_(options.exact) {}

  void run_started(const RunPlan& plan) override {
    // Ignored cases count here because each prints a line or a mark below; without them the terse
    // counter would run past its total.
    const size_t listed = plan.to_run + plan.ignored.size();
    total_ = listed;
    ignored_mode_ = plan.ignored_mode;
    if (!plan.tool.empty()) {
      out_ << "\ntool under test: " << plan.tool;
      if (!plan.ignored.empty())
        out_ << " (" << plan.ignored.size()
             << (plan.ignored.size() == 1 ? " contract case" : " contract cases") << " ignored)";
      out_ << "\n";
    }
    out_ << "\nrunning " << listed << (listed == 1 ? " test" : " tests");
    // to_run already includes the repeats, so 3 cases with a repeat of 4 read "running 12 tests
    // (each selected case 4 times)".
    if (plan.repeat > 1) out_ << " (each selected case " << plan.repeat << " times)";
    out_ << " on " << plan.threads << (plan.threads == 1 ? " thread\n" : " threads\n");
    if (plan.shuffle_seed) out_ << seed_line(*plan.shuffle_seed);
    for (const auto& name : plan.ignored) {
      if (terse_)
        terse_mark(paint(colour_, "33", "i"));
      else
        out_ << "test " << name << " ... " << paint(colour_, "33", "ignored") << "\n";
    }
    out_ << std::flush;
  }

  // Nothing is printed at the start, since cases run in parallel; case_finished writes the whole
  // line at once.
  void case_started(const std::string&) override {}

  void case_finished(const CaseResult& r) override {
    if (terse_) {
      terse_mark(r.interrupted ? paint(colour_, "33", "I")
                 : r.passed    ? std::string(".")
                               : paint(colour_, "31", "F"));
      out_ << std::flush;
      return;
    }
    out_ << "test " << run_name(r) << " ... "
         << (r.interrupted ? paint(colour_, "33", "interrupted")
             : r.passed    ? paint(colour_, "32", "ok")
                           : paint(colour_, "31", "FAILED"))
         << " (" << format_duration(r.elapsed) << ")\n";
    for (const std::string& line : r.summary) out_ << "    " << line << "\n";
    out_ << std::flush;
  }

  void case_slow(const std::string& name, std::chrono::nanoseconds running_for,
                 const std::string& command, std::chrono::nanoseconds command_for) override {
    // A line of text here would break into the row of marks, so the terse format stays silent;
    // case_progress does the same.
    if (terse_) return;
    out_ << "test " << name << " ... " << paint(colour_, "33", "still running") << " after "
         << format_duration(running_for);
    if (!command.empty())
      out_ << ", waiting on " << command << " for " << format_duration(command_for);
    out_ << "\n" << std::flush;
  }

  void case_progress(const std::string& name, const std::string& progress) override {
    if (terse_) return;
    out_ << "test " << name << " ... " << progress << "\n" << std::flush;
  }

  void run_finished(const RunSummary& summary) override {
    // Ends a row left open. After 100 marks, 12 stand on an unfinished row; after 88, terse_mark
    // has already written the line feed.
    if (terse_ && marks_ % kMarksPerLine != 0) out_ << "\n";
    // Pointers into summary.results, valid because the summary outlives this call and is not
    // changed in it.
    std::vector<const CaseResult*> failed, interrupted, shown;
    for (const auto& r : summary.results) {
      if (r.interrupted)
        interrupted.push_back(&r);
      else if (!r.passed)
        failed.push_back(&r);
      else if (show_output_ && !r.output.empty())
        shown.push_back(&r);
    }
    if (!shown.empty()) {
      out_ << "\nsuccesses:\n";
      for (const auto* r : shown) out_ << "\n---- " << run_name(*r) << " ----" << r->output;
      out_ << "\nsuccesses:\n";
      for (const auto* r : shown) out_ << "    " << run_name(*r) << "\n";
    }
    if (!failed.empty()) {
      out_ << "\nfailures:\n";
      for (const auto* r : failed)
        out_ << "\n---- " << run_name(*r) << " ----\n" << r->message << "\n" << r->output;
      out_ << "\nfailures:\n";
      for (const auto* r : failed) out_ << "    " << run_name(*r) << "\n";
      // Only under failures, and only with repeats: a single run per case would add nothing to the
      // list above.
      if (summary.repeat > 1) write_tally(summary);
    }
    if (!interrupted.empty()) {
      // What each interrupted case was doing: the clue to a hang.
      for (const auto* r : interrupted)
        out_ << "\n---- " << run_name(*r) << " ----\n" << r->message << "\n" << r->output;
      out_ << "\ninterrupted:\n";
      for (const auto* r : interrupted) out_ << "    " << run_name(*r) << "\n";
    }
    // total_ includes ignored cases, so filters that match only ignored ones don't print this.
    if (total_ == 0) {
      out_ << "\nno case matches the filters; nothing ran\n";
      if (!summary.closest.empty()) {
        out_ << "closest case names:";
        for (const auto& name : summary.closest) out_ << " " << name;
        out_ << "\n";
      }
    }
    // Derived by subtraction because `shown` holds only those passes whose output is displayed: 10
    // results with 2 failed and 1 interrupted give 7.
    const size_t passed = summary.results.size() - failed.size() - interrupted.size();
    std::string verdict =
        failed.empty() ? paint(colour_, "32", "ok") : paint(colour_, "31", "FAILED");
    // An interrupt replaces the verdict even when cases failed; their number still follows in the
    // counts.
    if (summary.interrupted_by != 0)
      verdict = paint(colour_, "31", "interrupted by " + signal_name(summary.interrupted_by));
    out_ << "\ntest result: " << verdict << ". " << passed << " passed; " << failed.size()
         << " failed; ";
    if (summary.interrupted_by != 0)
      out_ << interrupted.size() << " interrupted; " << summary.not_started << " not started; ";
    out_ << summary.ignored.size() << " ignored; " << summary.filtered_out
         << " filtered out; finished in " << format_duration(summary.elapsed);
    // Repeated runs are for load and flakiness hunting, where throughput matters.
    if (repeat_ > 1 && !summary.results.empty() && summary.elapsed.count() > 0)
      out_ << " ("
           << static_cast<long long>(summary.results.size() /
                                     std::chrono::duration<double>(summary.elapsed).count())
           << " cases/s)";
    out_ << "\n";
    if (summary.shuffle_seed) out_ << seed_line(*summary.shuffle_seed);
    const std::string hint = ignored_hint(summary.ignored, ignored_mode_, exact_);
    if (!hint.empty()) out_ << hint << "\n";
    out_ << "\n" << std::flush;
  }

 private:
  static constexpr size_t kMarksPerLine = 88;

  // As libtest's terse format: a fixed number of marks per line, each line
  // ending with how far the run has come.
  void terse_mark(const std::string& mark) {
    out_ << mark;
    // The count is raised before the test, so it includes the mark just written: with 200 cases
    // the full rows end in 88/200 and 176/200, and run_finished closes the last 24.
    if (++marks_ % kMarksPerLine == 0) out_ << " " << marks_ << "/" << total_ << "\n";
  }

  static std::string seed_line(uint64_t seed) {
    return "shuffle seed: " + std::to_string(seed) + " (replay this order with --shuffle-seed " +
           std::to_string(seed) + ")\n";
  }

  // With --repeat: how many runs of each case that failed at all failed.
  void write_tally(const RunSummary& summary) {
    // The map sorts by name, so this list keeps the order in which cases first appear in the
    // results.
    std::vector<std::string> order;
    std::map<std::string, std::pair<size_t, size_t>> counts;  // failed, runs
    for (const auto& r : summary.results) {
      // A run without a verdict counts neither as failed nor as run: of 5 runs with 2 failed and 1
      // interrupted, the line says "failed 2 of 4 runs".
      if (r.interrupted) continue;
      // try_emplace leaves an existing entry alone and returns its position, so `at` is usable
      // either way and `added` is true only at the first sight of a name.
      auto [at, added] = counts.try_emplace(r.name, 0, 0);
      if (added) order.push_back(r.name);
      at->second.first += r.passed ? 0 : 1;
      at->second.second += 1;
    }
    out_ << "\nfailed runs:\n";
    for (const auto& name : order) {
      const auto [failed, runs] = counts[name];
      // The counts cover passing cases too, so those without a failure are dropped here.
      if (failed != 0)
        out_ << "    " << name << ": failed " << failed << " of " << runs
             << (runs == 1 ? " run\n" : " runs\n");
    }
  }

  std::ostream& out_;
  bool colour_;
  IgnoredCases ignored_mode_ = IgnoredCases::kLeaveOut;
  bool terse_;
  bool show_output_;
  unsigned repeat_;
  bool exact_;
  size_t total_ = 0;
  size_t marks_ = 0;
};

}  // namespace

// Defined in report_json.cc and declared here instead of in report.h, which leaves make_reporter
// as the entry point for callers.
std::unique_ptr<Reporter> make_json_reporter(std::ostream& out);

// Pretty and terse share TextReporter, which tells them apart by options.format; `colour` has no
// effect on json.
std::unique_ptr<Reporter> make_reporter(const RunnerOptions& options, std::ostream& out,
                                        bool colour) {
  if (options.format == ReportFormat::kJson) return make_json_reporter(out);
  return std::make_unique<TextReporter>(options, out, colour);
}

// The unit changes at one second: 12.34 ms gives "12.3 ms", while exactly 1000 ms gives "1.00 s".
std::string format_duration(std::chrono::nanoseconds d) {
  char buffer[32];
  double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms < 1000)
    std::snprintf(buffer, sizeof buffer, "%.1f ms", ms);
  else
    std::snprintf(buffer, sizeof buffer, "%.2f s", ms / 1000);
  return buffer;
}

std::string ignored_hint(const std::vector<std::string>& ignored, IgnoredCases mode, bool exact) {
  // In any other mode the user has already chosen what to do with ignored cases, so no hint is
  // due.
  if (ignored.empty() || mode != IgnoredCases::kLeaveOut) return {};
  // With --exact and several ignored cases, the text below gives their number instead of a name.
  if (exact && ignored.size() == 1)
    return ignored.front() +
           " is a contract case, ignored unless asked for; add --include-ignored to run it";
  return std::to_string(ignored.size()) +
         (ignored.size() == 1 ? " contract case" : " contract cases") +
         " ignored; --include-ignored runs the whole contract";
}

// Takes plain numbers in the cases because SIGHUP is not defined by <signal.h> on Windows.
std::string signal_name(int signal) {
  // Only these three interrupt a run (a console Ctrl-C is SIGINT on Windows);
  // spelled out so no platform's signal-name call is needed.
  switch (signal) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 15:
      return "SIGTERM";
  }
  return "signal " + std::to_string(signal);
}

}  // namespace hook_chain
