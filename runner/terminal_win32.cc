#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "runner/terminal.h"
#include "text/wide.h"

namespace hook_chain {

namespace {

bool colour_enabled = false;

}  // namespace

void prepare_process() {
  // The report is UTF-8 bytes; a console otherwise shows them in its OEM
  // code page. A pipe or file gets the bytes unchanged either way.
  ::SetConsoleOutputCP(CP_UTF8);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode))
    colour_enabled = ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool stdout_is_colour_terminal() {
  return colour_enabled;
}

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace hook_chain
