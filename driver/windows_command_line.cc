/*
 * Builds the two strings for a Windows launch with no system calls. Arguments are quoted one by
 * one and joined into a line. The environment goes through a map keyed by upper-cased name, which
 * merges spellings and yields the sorted order.
 */
#include "driver/windows_command_line.h"

#include <algorithm>

namespace hook_chain {
namespace {

// ASCII only: bytes of a multi-byte UTF-8 character pass unchanged.
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper_name(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

// The name of "NAME=value"; a leading '=' belongs to the name ("=C:=C:\x").
std::string_view name_of(std::string_view entry) {
  // An entry without '=' gives npos here, so the whole entry is its name.
  const size_t equals = entry.find('=', entry.empty() ? 0 : 1);
  return entry.substr(0, equals);
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
  // An empty argument needs its quotes, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    if (c == '"') backslashes = backslashes * 2 + 1;
    // A run waits here for the character after it: `a\"b` turns 1 backslash into 3, two for itself
    // and one escaping the quote.
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // ... and before the closing quote.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    // Even an empty argument adds `""`, so the line is empty only before the first.
    if (!line.empty()) line += ' ';
    line += quote_windows_argument(argument);
  }
  return line;
}

bool same_windows_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return upper(x) == upper(y); });
}

std::vector<std::string> windows_environment(const std::vector<std::string>& inherited,
                                             const std::map<std::string, std::string>& overrides,
                                             const std::vector<std::string>& removed) {
  std::map<std::string, std::string> by_name;  // upper-case name -> entry
  for (const std::string& entry : inherited) {
    // The first of two spellings wins, as GetEnvironmentVariableW finds it.
    by_name.emplace(upper_name(name_of(entry)), entry);
  }
  for (const std::string& name : removed) by_name.erase(upper_name(name));
  // Replaces the whole entry, so the override's spelling of the name wins too.
  for (const auto& [name, value] : overrides) by_name[upper_name(name)] = name + "=" + value;
  std::vector<std::string> environment;
  environment.reserve(by_name.size());
  for (auto& [upper, entry] : by_name) environment.push_back(std::move(entry));
  return environment;
}

}  // namespace hook_chain
