// The runner's command line, libtest's where libtest has the option: filters,
// selection, threads, repetition, shuffling, report format and colour, plus
// --junit and --keep-sandboxes. Parsing is pure; a bad option or value throws
// CliError with a one-line reason.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

// Which cases marked ignored take part: none (the default), only they, or all.
enum class IgnoredCases { kLeaveOut, kOnly, kInclude };

enum class ReportFormat { kPretty, kTerse, kJson };
enum class ColourChoice { kAuto, kAlways, kNever };

struct RunnerOptions {
  std::vector<std::string> filters;  // a case runs when its name contains any
  bool exact = false;                // filters must equal whole names
  std::vector<std::string> skips;    // a case whose name contains one is left out
  IgnoredCases ignored = IgnoredCases::kLeaveOut;
  bool list = false;
  bool help = false;
  unsigned threads = 0;  // 0: one per logical processor
  unsigned repeat = 1;
  std::optional<std::string> junit_path;
  bool shuffle = false;
  std::optional<uint64_t> shuffle_seed;  // implies shuffle; drawn at random when absent
  ReportFormat format = ReportFormat::kPretty;
  ColourChoice colour = ColourChoice::kAuto;
  bool show_output = false;            // passing cases' commands are reported too
  bool keep_sandboxes = false;         // failed cases' sandbox homes stay for inspection
  long long tool_timeout_ms = 60'000;  // the bound on each tool command
  long long explore_seconds = 0;       // exploration after the cases; 0: none
  std::optional<uint64_t> explore_seed;
  unsigned explore_jobs = 0;                  // 0: one per core, at most --test-threads
  uint64_t explore_day = 1;                   // the number of the first day drawn
  std::optional<std::string> explore_memory;  // where failing days are kept; default beside
                                              // the executable
  bool explore_forget = false;
};

class CliError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

RunnerOptions parse_cli(const std::vector<std::string>& args);

// The help text; `tool` is the path of the tool under test (empty: not named).
std::string usage(std::string_view program, std::string_view tool = {});

// Whether `name` is selected by the filters and skips of `options`.
bool selected(const RunnerOptions& options, std::string_view name);

}  // namespace hook_chain
