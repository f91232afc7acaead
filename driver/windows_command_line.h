// The two texts a Windows launch hands to CreateProcessW besides the program:
// the command line, quoted so that CommandLineToArgvW (and the C runtime's
// argv parser) reads back exactly the arguments given, and the environment,
// rebuilt per launch. Plain string work in UTF-8, so the rules are tested on
// every platform; the launch converts to UTF-16. Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

// One argument as it must appear on the command line: as is when it holds
// no blank and no quote, else in quotes, with the backslashes that precede
// a quote (or the closing quote) doubled.
std::string quote_windows_argument(std::string_view argument);

// `arguments` quoted and joined by single spaces.
std::string windows_command_line(const std::vector<std::string>& arguments);

// Whether two environment names are one variable to Windows: equal without
// regard to ASCII case, so `Home` and `HOME` are the same.
bool same_windows_name(std::string_view a, std::string_view b);

// "NAME=value" entries of `inherited` whose name neither an override nor
// `removed` names, with the overrides added, sorted by name: a name both
// removed and overridden is set. Names compare as same_windows_name does.
// Entries whose name starts with '=' (the per-drive current directories) are
// kept unless removed by that name.
std::vector<std::string> windows_environment(const std::vector<std::string>& inherited,
                                             const std::map<std::string, std::string>& overrides,
                                             const std::vector<std::string>& removed = {});

}  // namespace hook_chain
