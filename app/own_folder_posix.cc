#include "app/own_folder.h"

namespace hook_chain {

std::filesystem::path own_folder(std::string_view argv0) {
  std::error_code ec;
  // Linux names the executable itself, whatever the command line said.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  if (argv0.find('/') == std::string_view::npos) return {};
  const auto path = std::filesystem::absolute(std::filesystem::path(argv0), ec);
  return ec ? std::filesystem::path() : path.parent_path();
}

}  // namespace hook_chain
