// How the tool reports trouble: commands throw Failure with a sentence saying
// what happened and what to do, and the command's entry point turns it into
// exactly one line on stderr.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarv {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<what>: <strerror(error_number)>"
std::string with_reason(std::string_view what, int error_number);

// Writes "quarv <command>: <text>" ("quarv: <text>" for an empty command) as one line. Control
// characters in `text` (which may quote stdin or file contents) become '?', and very long text is
// cut, so the report stays a single readable line.
void print_diagnostic(std::string_view command, std::string_view text);

// Runs `body`; anything it throws becomes one diagnostic line. Returns
// whether `body` ran to the end.
bool run_reporting_failures(std::string_view command, const std::function<void()>& body);

// Quotes an id or session id taken from outside for use in a diagnostic.
std::string quote_text(std::string_view text);

}  // namespace quarv
