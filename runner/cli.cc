/*
 * Turns command-line arguments into RunnerOptions, decides which case names they select, and
 * builds the help text. parse_cli makes one pass from left to right and leaves numbers and named
 * choices to the small parsers; the first bad option or value ends the pass with CliError, so a
 * caller gets complete options or none. selected looks only at filters, skips and exact; the
 * ignored setting plays no part in it.
 */
#include "runner/cli.h"

#include <charconv>

namespace hook_chain {
namespace {

// Accepts only decimal digits that fill the whole value: from_chars takes no leading space and,
// for an unsigned type, no sign. "8" gives 8; "8x" parses 8 but stops before the end, "" and "-1"
// fail at once, and a number too large for unsigned sets ec, so these all throw.
unsigned parse_count(const std::string& option, const std::string& value) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n == 0)
    throw CliError(option + " expects a whole number of at least 1, got '" + value + "'");
  return n;
}

// Same digit rules as parse_count, but 0 is a valid seed. `option` only names the option in the
// message, since --explore-seed shares this parser.
uint64_t parse_seed(const std::string& value, const std::string& option = "--shuffle-seed") {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size())
    throw CliError(option + " expects a whole number from 0 to 2^64-1, got '" + value + "'");
  return n;
}

ReportFormat parse_format(const std::string& value) {
  if (value == "pretty") return ReportFormat::kPretty;
  if (value == "terse") return ReportFormat::kTerse;
  if (value == "json") return ReportFormat::kJson;
  throw CliError("--format expects pretty, terse or json, got '" + value + "'");
}

ColourChoice parse_colour(const std::string& value) {
  if (value == "auto") return ColourChoice::kAuto;
  if (value == "always") return ColourChoice::kAlways;
  if (value == "never") return ColourChoice::kNever;
  throw CliError("--color expects auto, always or never, got '" + value + "'");
}

// A whole number of seconds, from 1 to a day.
long long parse_seconds(const std::string& option, const std::string& value) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 86'400)
    throw CliError(option + " expects a whole number of seconds from 1 to 86400, got '" + value +
                   "'");
  // Milliseconds: "60" gives 60000. The LL factor makes the product a long long, at most 86400000
  // after the check above.
  return n * 1000LL;
}

}  // namespace

RunnerOptions parse_cli(const std::vector<std::string>& args) {
  RunnerOptions options;
  // options.ignored holds only the later of the two flags, so both are remembered here for the
  // conflict check after the loop.
  bool only_ignored = false, include_ignored = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Options taking a value accept both "--opt value" and "--opt=value".
    auto value_of = [&](const std::string& option) -> std::optional<std::string> {
      // The separate form takes the next argument whatever it looks like: "--skip --list" skips
      // names containing "--list" and does not set list. Moving i keeps the loop from reading the
      // value again; arg still refers to the option itself.
      if (arg == option) {
        if (i + 1 == args.size()) throw CliError(option + " needs a value");
        return args[++i];
      }
      // The "=" is part of the prefix, so "--explore-seed=7" is not taken for --explore. Only the
      // first "=" separates: "--skip=a=b" gives "a=b", and "--skip=" gives an empty string, which
      // still counts as a value.
      if (arg.rfind(option + "=", 0) == 0) return arg.substr(option.size() + 1);
      return std::nullopt;
    };
    // Flags are compared whole, so "--exact=1" matches none of them and ends as an unknown option.
    if (arg == "--exact") {
      options.exact = true;
    } else if (arg == "--ignored") {
      options.ignored = IgnoredCases::kOnly;
      only_ignored = true;
    } else if (arg == "--include-ignored") {
      options.ignored = IgnoredCases::kInclude;
      include_ignored = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--shuffle") {
      options.shuffle = true;
    } else if (arg == "-q" || arg == "--quiet") {
      // Writes the same field as --format, so the last of them on the line wins.
      options.format = ReportFormat::kTerse;
    } else if (arg == "--show-output") {
      options.show_output = true;
    } else if (arg == "--keep-sandboxes") {
      options.keep_sandboxes = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (auto v = value_of("--skip")) {
      options.skips.push_back(*v);
    } else if (auto v = value_of("--test-threads")) {
      options.threads = parse_count("--test-threads", *v);
    } else if (auto v = value_of("--repeat")) {
      options.repeat = parse_count("--repeat", *v);
    } else if (auto v = value_of("--tool-timeout")) {
      options.tool_timeout_ms = parse_seconds("--tool-timeout", *v);
    } else if (auto v = value_of("--junit")) {
      if (v->empty()) throw CliError("--junit needs a file name");
      options.junit_path = *v;
    } else if (auto v = value_of("--shuffle-seed")) {
      options.shuffle = true;
      options.shuffle_seed = parse_seed(*v);
    } else if (auto v = value_of("--explore")) {
      // 0 turns exploration off and is handled first because parse_seconds rejects it. Other
      // values go through milliseconds and back: "90" gives 90000, then 90.
      options.explore_seconds = v == "0" ? 0 : parse_seconds("--explore", *v) / 1000;
    } else if (auto v = value_of("--explore-seed")) {
      options.explore_seed = parse_seed(*v, "--explore-seed");
    } else if (auto v = value_of("--explore-jobs")) {
      options.explore_jobs = parse_count("--explore-jobs", *v);
    } else if (auto v = value_of("--explore-day")) {
      options.explore_day = parse_count("--explore-day", *v);
    } else if (auto v = value_of("--explore-memory")) {
      if (v->empty()) throw CliError("--explore-memory needs a folder");
      options.explore_memory = *v;
    } else if (arg == "--explore-forget") {
      options.explore_forget = true;
    } else if (auto v = value_of("--format")) {
      options.format = parse_format(*v);
    } else if (auto v = value_of("--color")) {
      options.colour = parse_colour(*v);
    } else if (arg == "--") {
      // Everything after "--" is a filter, even "--exact". With "--" last, i + 1 equals
      // args.size() and the range is empty.
      options.filters.insert(options.filters.end(), args.begin() + i + 1, args.end());
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is one character long and so becomes a filter.
      throw CliError("unknown option '" + arg + "'");
    } else {
      options.filters.push_back(arg);
    }
  }
  // As libtest: the two ask for different things.
  if (only_ignored && include_ignored)
    throw CliError("--ignored and --include-ignored cannot be used together");
  return options;
}

// A skip outranks a filter: with filter "run" and skip "slow", "run_fast" is selected and
// "run_slow" is not. With exact set, both kinds must equal the whole name, so filter "run" selects
// neither.
bool selected(const RunnerOptions& options, std::string_view name) {
  auto matches = [&](const std::string& pattern) {
    return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  };
  for (const auto& skip : options.skips)
    if (matches(skip)) return false;
  if (options.filters.empty()) return true;
  for (const auto& filter : options.filters)
    if (matches(filter)) return true;
  return false;
}

// The text repeats limits and defaults by hand, such as the 60 seconds of tool_timeout_ms, so a
// change in RunnerOptions or parse_cli needs one here too.
std::string usage(std::string_view program, std::string_view tool) {
  std::string text = "usage: ";
  text += program;
  text += R"( [OPTIONS] [FILTER...]

Runs the hook-chain cases against the quarv executable fixed at build time)";
  // Finishes the sentence begun above: a full stop without a tool, otherwise a colon and the path
  // on its own line.
  text += tool.empty() ? std::string(".") : ":\n  " + std::string(tool);
  text += R"(
A case runs when its name contains any FILTER (all cases when none is given).
The contract cases are ignored unless --ignored or --include-ignored asks for them.

Options:
  --exact              a FILTER (and --skip) must equal a whole case name
  --skip TEXT          leave out cases whose name contains TEXT (repeatable)
  --ignored            run only the cases that are ignored by default
  --include-ignored    run the ignored cases as well
  --list               list the selected cases (ignored ones marked) and exit
  --test-threads N     run N cases at a time (default: one per logical processor)
  --repeat N           run each selected case N times
  --shuffle            run the cases in a random order; the summary prints its seed
  --shuffle-seed N     run the cases in the order seed N gives (replays a --shuffle run)
  --junit FILE         also write a JUnit XML report to FILE
  --format FORMAT      pretty (default), terse (one character per case) or json
                       (one JSON object per line, libtest's events)
  -q, --quiet          the same as --format terse
  --color WHEN         auto (default: on a terminal unless NO_COLOR is set), always or never
  --tool-timeout SECS  kill a tool command that runs longer (default 60)
  --explore SECS       after the cases, explore for SECS seconds: random days of use
                       judged against the tool's promises; a broken promise is shrunk
                       to a short day and reported as the case "explore" (default 0: none)
  --explore-seed N     draw the days seed N gives (repeats an exploration)
  --explore-day K      start at day K of the seed (repeats a report's day first)
  --explore-jobs N     explore N days at once (default: one per core, at most
                       --test-threads)
  --explore-memory DIR keep every day that broke a promise in DIR and replay the kept
                       days first next time (default: explore-memory beside hook_chain)
  --explore-forget     drop the kept days before exploring
  --show-output        report the tool commands of passing cases too
  --keep-sandboxes     keep the sandbox homes of failed cases; the report names each one
  -h, --help           show this help

Each failure report shows the case's message, then every tool command the case
ran: its arguments, the environment entries and stdin it was given, how it
ended, how long it took, the end of its stderr and the start of its stdout;
then a replay line that runs the last command again (with --keep-sandboxes).

SIGINT, SIGTERM or SIGHUP stop the run: running tool commands are killed,
sandboxes removed (except kept ones), the verdicts so far printed, the JUnit
report still written; the exit status is 128 + the signal number. A second
signal ends the run at once.

Exit status: 0 when every selected case passed, 101 when one failed, 2 on a bad
command line or when the run could not start or finish (an unusable TMPDIR, a
JUnit file that cannot be written), 128 + N when signal N interrupted the run.
)";
  return text;
}

}  // namespace hook_chain
