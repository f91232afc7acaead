#include "runner/cli.h"

#include <charconv>

namespace hook_chain {
namespace {

unsigned parse_count(const std::string& option, const std::string& value) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n == 0)
    throw CliError(option + " expects a whole number of at least 1, got '" + value + "'");
  return n;
}

}  // namespace

RunnerOptions parse_cli(const std::vector<std::string>& args) {
  RunnerOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Options taking a value accept both "--opt value" and "--opt=value".
    auto value_of = [&](const std::string& option) -> std::optional<std::string> {
      if (arg == option) {
        if (i + 1 == args.size()) throw CliError(option + " needs a value");
        return args[++i];
      }
      if (arg.rfind(option + "=", 0) == 0) return arg.substr(option.size() + 1);
      return std::nullopt;
    };
    if (arg == "--exact") {
      options.exact = true;
    } else if (arg == "--ignored") {
      options.ignored = IgnoredCases::kOnly;
    } else if (arg == "--include-ignored") {
      options.ignored = IgnoredCases::kInclude;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (auto v = value_of("--skip")) {
      options.skips.push_back(*v);
    } else if (auto v = value_of("--test-threads")) {
      options.threads = parse_count("--test-threads", *v);
    } else if (auto v = value_of("--repeat")) {
      options.repeat = parse_count("--repeat", *v);
    } else if (auto v = value_of("--junit")) {
      if (v->empty()) throw CliError("--junit needs a file name");
      options.junit_path = *v;
    } else if (arg == "--") {
      options.filters.insert(options.filters.end(), args.begin() + i + 1, args.end());
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw CliError("unknown option '" + arg + "'");
    } else {
      options.filters.push_back(arg);
    }
  }
  return options;
}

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

std::string usage(std::string_view program) {
  std::string text = "usage: ";
  text += program;
  text += R"( [OPTIONS] [FILTER...]

Runs the hook-chain cases against the quarv executable fixed at build time.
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
  --junit FILE         also write a JUnit XML report to FILE
  -h, --help           show this help

Exit status: 0 when every selected case passed, 101 when one failed, 2 on a bad command line.
Colour is used on a terminal unless NO_COLOR is set.
)";
  return text;
}

}  // namespace hook_chain
