/*
 * Writes one dimmed log line to stderr and flushes it before returning.
 */
#include "chatter.h"

#include <unistd.h>

#include <cstdio>

namespace contrary_quarv {

void chatter(const std::string& command, const std::string& text) {
  std::fprintf(stderr, "\x1b[2mquarv[%d] %s: %s\x1b[0m\n", static_cast<int>(::getpid()),
               command.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace contrary_quarv
