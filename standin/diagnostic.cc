#include "standin/diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarv {
namespace {

constexpr std::size_t kMaxLineBytes = 2000;
constexpr std::size_t kMaxQuotedBytes = 80;

// Backs up from `cut` to the start of a UTF-8 sequence so a cut never splits one.
std::size_t char_boundary(std::string_view text, std::size_t cut) {
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string with_reason(std::string_view what, int error_number) {
  return std::string(what) + ": " + std::strerror(error_number);
}

std::string quote_text(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return "\"" + std::string(text) + "\"";
  return "\"" + std::string(text.substr(0, char_boundary(text, kMaxQuotedBytes))) + "...\"";
}

void print_diagnostic(std::string_view command, std::string_view text) {
  std::string line = "quarv";
  if (!command.empty()) line.append(" ").append(command);
  line += ": ";
  if (text.size() > kMaxLineBytes) text = text.substr(0, char_boundary(text, kMaxLineBytes));
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    line += (byte < 0x20 || byte == 0x7F) ? '?' : c;
  }
  line += '\n';
  // One write, so concurrent processes sharing stderr never interleave within a line.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // stderr is gone; nowhere left to report
    done += static_cast<std::size_t>(n);
  }
}

bool run_reporting_failures(std::string_view command, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const Failure& e) {
    print_diagnostic(command, e.what());
  } catch (const std::exception& e) {
    print_diagnostic(command, std::string("internal error: ") + e.what());
  } catch (...) {
    print_diagnostic(command, "internal error");
  }
  return false;
}

}  // namespace quarv
