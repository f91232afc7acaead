#include "liveness.h"

#include <signal.h>

#include <cerrno>
#include <climits>

#include "home.h"

namespace contrary_quarv {

bool agent_lives(const std::filesystem::path& perch) {
  const auto info = read_info(perch);
  if (!info) return false;
  const auto pid = info->find("pid");
  if (pid == info->end() || !pid->is_number_integer()) return false;
  const long long value = pid->get<long long>();
  // 0 and negative numbers name process groups, not one process.
  if (value <= 0 || value > INT_MAX) return false;
  // EPERM: the process exists and belongs to someone else.
  return ::kill(static_cast<pid_t>(value), 0) == 0 || errno == EPERM;
}

}  // namespace contrary_quarv
