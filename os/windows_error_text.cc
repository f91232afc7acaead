#include "os/windows_error_text.h"

#include "os/wide.h"

namespace hook_chain {

std::string windows_error_text(DWORD error) {
  std::string text = "Windows error " + std::to_string(error);
  wchar_t* message = nullptr;
  // The wide call: the system's text in any language, converted to UTF-8
  // here rather than to the ANSI code page.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length != 0 && message != nullptr) {
    std::wstring wide(message, length);
    // Messages end in a line break, which a one-line report must not carry.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
      wide.pop_back();
    if (!wide.empty()) text += ": " + from_wide(wide);
  }
  if (message != nullptr) ::LocalFree(message);
  return text;
}

}  // namespace hook_chain
