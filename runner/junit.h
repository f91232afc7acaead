// JUnit XML report for CI systems. The output is valid XML 1.0 whatever the
// failure messages hold: markup characters are escaped, characters XML cannot
// carry at all (most C0 controls) are written as visible \xNN text, and bytes
// that are not UTF-8 become U+FFFD. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "runner/runner.h"

namespace hook_chain {

std::string xml_escape(std::string_view text);

std::string junit_report(const RunSummary& summary, std::string_view suite_name);

}  // namespace hook_chain
