// The json format: one object per line with libtest's event names, so tools
// that read `cargo test -- --format json` read this too. Strings are made
// valid UTF-8 first, since nlohmann/json refuses to dump anything else.
#include <nlohmann/json.hpp>

#include "runner/report.h"
#include "text/utf8.h"

namespace hook_chain {
namespace {

// A number rather than text, so 1500 ms is written as 1.5.
double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// Keeps nothing between events but the stream: each callback builds its object and hands it to
// emit. case_slow is not overridden, so a slow case leaves no line in this format.
class JsonReporter : public Reporter {
 public:
  explicit JsonReporter(std::ostream& out) : out_(out) {}

  void run_started(const RunPlan& plan) override {
    // Ignored cases are part of test_count because they get events of their own below: 10 to run
    // and 2 ignored give 12.
    nlohmann::ordered_json event{
        {"type", "suite"}, {"event", "started"}, {"test_count", plan.to_run + plan.ignored.size()}};
    if (plan.shuffle_seed) event["shuffle_seed"] = *plan.shuffle_seed;
    if (!plan.tool.empty()) event["tool"] = decode_utf8_lossy(plan.tool);
    emit(event);
    for (const auto& name : plan.ignored) {
      // An ignored case gets a started event too, so a reader that pairs start and end by name
      // finds both.
      emit({{"type", "test"}, {"event", "started"}, {"name", name}});
      emit({{"type", "test"}, {"name", name}, {"event", "ignored"}});
    }
  }

  void case_progress(const std::string& name, const std::string& progress) override {
    emit({{"type", "test"}, {"event", "progress"}, {"name", name}, {"progress", progress}});
  }

  void case_started(const std::string& name) override {
    emit({{"type", "test"}, {"event", "started"}, {"name", name}});
  }

  void case_finished(const CaseResult& r) override {
    // An interrupted case has no verdict: its own event, never "failed".
    nlohmann::ordered_json event{{"type", "test"},
                                 {"name", run_name(r)},
                                 {"event", r.interrupted ? "interrupted"
                                           : r.passed    ? "ok"
                                                         : "failed"},
                                 {"exec_time", seconds(r.elapsed)}};
    // An interrupted case has passed false as well, so its message is included along with its
    // output.
    std::string text = r.passed ? "" : r.message + "\n";
    text += r.output;
    if (!text.empty()) event["stdout"] = decode_utf8_lossy(text);
    if (!r.summary.empty()) {
      // The assignment returns a reference to the stored array, so push_back fills the event
      // itself. ordered_json keeps its members in a vector, so adding another key to the event
      // would invalidate `lines`.
      auto& lines = event["summary"] = nlohmann::ordered_json::array();
      for (const std::string& line : r.summary) lines.push_back(decode_utf8_lossy(line));
    }
    emit(event);
  }

  void run_finished(const RunSummary& summary) override {
    size_t passed = 0, failed = 0, interrupted = 0;
    // The conditional picks one of the three counters as an lvalue, and interrupted is asked first
    // because such a result also has passed false.
    for (const auto& r : summary.results)
      (r.interrupted ? interrupted : r.passed ? passed : failed) += 1;
    nlohmann::ordered_json event{
        {"type", "suite"},
        {"event", failed == 0 && summary.interrupted_by == 0 ? "ok" : "failed"},
        {"passed", passed},
        {"failed", failed},
        {"ignored", summary.ignored.size()},
        {"measured", 0},
        {"filtered_out", summary.filtered_out},
        {"exec_time", seconds(summary.elapsed)}};
    if (summary.shuffle_seed) event["shuffle_seed"] = *summary.shuffle_seed;
    // These keys appear only after an interrupt: "interrupted" counts cases stopped midway,
    // "not_started" those that never began.
    if (summary.interrupted_by != 0) {
      event["interrupted_by"] = signal_name(summary.interrupted_by);
      event["interrupted"] = interrupted;
      event["not_started"] = summary.not_started;
    }
    emit(event);
  }

 private:
  // dump() without an indent escapes line feeds inside strings, so an event stays on one line. It
  // throws on invalid UTF-8, which is why callers decode tool text first.
  void emit(const nlohmann::ordered_json& event) { out_ << event.dump() << "\n" << std::flush; }

  std::ostream& out_;
};

}  // namespace

// Outside the unnamed namespace because report_text.cc declares this function itself and calls it
// from make_reporter; the two signatures must stay the same.
std::unique_ptr<Reporter> make_json_reporter(std::ostream& out) {
  return std::make_unique<JsonReporter>(out);
}

}  // namespace hook_chain
