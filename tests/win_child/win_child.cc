// A tiny Windows program the launch tests start in place of quarv, one
// behaviour per first argument (the Windows stand-in for tests/scripts):
//   args                 prints its arguments, as CommandLineToArgvW reads them, each ended by NUL
//   env                  prints its environment block, each entry ended by NUL
//   exit CODE            exits with CODE (a signed 32-bit number)
//   crash                dereferences a null pointer
//   handle VALUE         prints "inherited" if VALUE is a signalled event here, else "absent"
//   hang                 sleeps forever
//   slow_reader          sleeps 200 ms, then reads stdin to end of file
//   closes_stdin         closes stdin, then sleeps 2 s
//   flood MIB            writes MIB MiB to stdout and to stderr, interleaved
//   echo                 copies stdin to stdout
//   background PIDFILE   starts `hang` holding its stdout, writes that pid to PIDFILE, exits
//   launch_and_die PIDFILE  runs `background PIDFILE` through the suite's launch on a
//                        thread, then ends itself abruptly once PIDFILE exists
//   ctrl_c_after MARK LOG PROGRAM ARGS...  runs PROGRAM on a console of its own,
//                        output to LOG, presses Ctrl-C once LOG holds MARK, and
//                        prints "exit N" (or "no mark", "still running")
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "driver/child_process.h"
#include "os/wide.h"

namespace {

using hook_chain::from_wide;
using hook_chain::to_wide;

void write_all(HANDLE out, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return;
    data.remove_prefix(n);
  }
}

std::vector<std::wstring> arguments() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(wide, wide + count);
  ::LocalFree(wide);
  return args;
}

std::string read_all(HANDLE in) {
  std::string data;
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  return data;
}

bool file_exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Starts `program` with no stdin and both outputs on `output`, which must be
// inheritable; false when it cannot start.
bool start_with_output(const std::wstring& program, std::wstring command_line, HANDLE output,
                       PROCESS_INFORMATION& info) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output;
  startup.hStdError = output;
  return ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &startup, &info);
}

int background(const std::wstring& self, const std::wstring& pid_file) {
  PROCESS_INFORMATION info{};
  if (!start_with_output(self, L"\"" + self + L"\" hang", ::GetStdHandle(STD_OUTPUT_HANDLE), info))
    return 3;
  const std::string pid = std::to_string(info.dwProcessId);
  const std::wstring temporary = pid_file + L".tmp";
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  write_all(file, pid);
  ::CloseHandle(file);
  ::MoveFileExW(temporary.c_str(), pid_file.c_str(), MOVEFILE_REPLACE_EXISTING);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return 0;
}

std::string read_text(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text = read_all(file);
  ::CloseHandle(file);
  return text;
}

BOOL WINAPI carry_on(DWORD) {
  return TRUE;
}

// Ctrl-C reaches every process on the sender's console, so this process
// takes a console of its own, starts PROGRAM on it as a shell would, and
// presses Ctrl-C there. (Wine delivers Ctrl-C to a whole console only; a
// group's Ctrl-Break it refuses.)
int ctrl_c_after(const std::vector<std::wstring>& args) {
  const std::string mark = from_wide(args[2]);
  const std::wstring& log = args[3];
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::FreeConsole();
  if (!::AllocConsole()) return 4;
  ::SetConsoleCtrlHandler(carry_on, TRUE);
  // The launch made this process a group of its own, which turns Ctrl-C off
  // for it and for what it starts: on again for PROGRAM.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = ::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) return 5;
  std::wstring command_line;
  for (size_t i = 4; i < args.size(); ++i) command_line += L"\"" + args[i] + L"\" ";
  PROCESS_INFORMATION info{};
  if (!start_with_output(args[4], command_line, output, info)) return 6;
  ::CloseHandle(output);
  ::CloseHandle(info.hThread);
  bool marked = false;
  for (int i = 0; i < 6000 && !marked; ++i) {
    if (::WaitForSingleObject(info.hProcess, 10) == WAIT_OBJECT_0) break;
    marked = read_text(log).find(mark) != std::string::npos;
  }
  if (!marked) {
    write_all(out, "no mark");
  } else if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    write_all(out, "no Ctrl-C: error " + std::to_string(::GetLastError()));
  } else if (::WaitForSingleObject(info.hProcess, 30'000) != WAIT_OBJECT_0) {
    write_all(out, "still running");
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    write_all(out, "exit " + std::to_string(code));
  }
  ::TerminateProcess(info.hProcess, 1);
  ::CloseHandle(info.hProcess);
  return 0;
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = arguments();
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring mode = args.size() > 1 ? args[1] : L"";
  if (mode == L"args") {
    for (const std::wstring& arg : args) {
      write_all(out, from_wide(arg));
      write_all(out, std::string_view("\0", 1));
    }
  } else if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      write_all(out, from_wide(entry));
      write_all(out, std::string_view("\0", 1));
    }
    ::FreeEnvironmentStringsW(block);
  } else if (mode == L"exit" && args.size() > 2) {
    ::ExitProcess(static_cast<UINT>(std::stol(args[2])));
  } else if (mode == L"handle" && args.size() > 2) {
    HANDLE probe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(args[2])));
    DWORD flags = 0;
    const bool inherited =
        ::GetHandleInformation(probe, &flags) && ::WaitForSingleObject(probe, 0) == WAIT_OBJECT_0;
    write_all(out, inherited ? "inherited" : "absent");
  } else if (mode == L"crash") {
    volatile int* nothing = nullptr;
    *nothing = 1;
  } else if (mode == L"hang") {
    ::Sleep(INFINITE);
  } else if (mode == L"slow_reader") {
    ::Sleep(200);
    read_all(in);
  } else if (mode == L"closes_stdin") {
    ::CloseHandle(in);
    ::Sleep(2000);
  } else if (mode == L"flood" && args.size() > 2) {
    const std::string chunk(64 * 1024, 'x');
    const long chunks = std::stol(args[2]) * 16;
    for (long i = 0; i < chunks; ++i) {
      write_all(out, chunk);
      write_all(err, chunk);
    }
  } else if (mode == L"echo") {
    write_all(out, read_all(in));
  } else if (mode == L"background" && args.size() > 2) {
    return background(args[0], args[2]);
  } else if (mode == L"launch_and_die" && args.size() > 2) {
    std::thread([&] {
      hook_chain::ChildRequest request;
      request.program = from_wide(args[0]);
      request.args = {"background", from_wide(args[2])};
      request.time_limit = std::chrono::milliseconds(60'000);
      try {
        hook_chain::run_child(request);
      } catch (...) {
      }
    }).detach();
    while (!file_exists(args[2])) ::Sleep(10);
    // No destructor runs: only the closing of our handles can end the tree.
    ::TerminateProcess(::GetCurrentProcess(), 9);
  } else if (mode == L"ctrl_c_after" && args.size() > 4) {
    return ctrl_c_after(args);
  } else {
    write_all(err, "win_child: unknown mode\n");
    return 2;
  }
  return 0;
}
