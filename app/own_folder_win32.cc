/*
 * Asks Windows for the path of the running executable and returns its folder, and falls back to
 * making `argv0` absolute when the call fails or fills the whole buffer.
 */
#include <windows.h>

#include <vector>

#include "app/own_folder.h"

namespace hook_chain {

std::filesystem::path own_folder(std::string_view argv0) {
  std::vector<wchar_t> name(32768);
  const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  if (length > 0 && length < name.size())
    return std::filesystem::path(std::wstring(name.data(), length)).parent_path();
  std::error_code ec;
  const auto path = std::filesystem::absolute(std::filesystem::path(argv0), ec);
  return ec ? std::filesystem::path() : path.parent_path();
}

}  // namespace hook_chain
