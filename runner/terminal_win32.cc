#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "os/wide.h"
#include "runner/terminal.h"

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

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> given(argv + (argc > 0 ? 1 : 0), argv + argc);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return given;
  // Only when argv is this process's own (the ANSI form of the same command
  // line) is it replaced by the UTF-8 form; a caller's own array stays.
  std::vector<std::string> utf8;
  bool same = count == argc;
  for (int i = 1; same && i < count; ++i) {
    char ansi[4096];
    const int n =
        ::WideCharToMultiByte(CP_ACP, 0, wide[i], -1, ansi, sizeof ansi, nullptr, nullptr);
    same = n > 0 && given[i - 1] == ansi;
    utf8.push_back(from_wide(wide[i]));
  }
  ::LocalFree(wide);
  return same ? utf8 : given;
}

}  // namespace hook_chain
