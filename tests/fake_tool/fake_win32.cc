#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <thread>

#include "driver/child_process.h"
#include "fake_tool/fake_platform.h"
#include "os/wide.h"

namespace fake_tool {
namespace {

using hook_chain::from_wide;
using hook_chain::to_wide;

std::string read_handle(HANDLE in) {
  std::string data;
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  return data;
}

void write_handle(HANDLE out, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return;
    data.remove_prefix(n);
  }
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

std::string read_text(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text = read_handle(file);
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
int ctrl_c_after(const std::vector<std::string>& what) {
  const std::string& mark = what[1];
  const std::wstring log = to_wide(what[2]);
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
  for (size_t i = 3; i < what.size(); ++i) command_line += L"\"" + to_wide(what[i]) + L"\" ";
  PROCESS_INFORMATION info{};
  if (!start_with_output(to_wide(what[3]), command_line, output, info)) return 6;
  ::CloseHandle(output);
  ::CloseHandle(info.hThread);
  bool marked = false;
  for (int i = 0; i < 6000 && !marked; ++i) {
    if (::WaitForSingleObject(info.hProcess, 10) == WAIT_OBJECT_0) break;
    marked = read_text(log).find(mark) != std::string::npos;
  }
  if (!marked) {
    write_all(Stream::kOut, "no mark");
  } else if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    write_all(Stream::kOut, "no Ctrl-C: error " + std::to_string(::GetLastError()));
  } else if (::WaitForSingleObject(info.hProcess, 30'000) != WAIT_OBJECT_0) {
    write_all(Stream::kOut, "still running");
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    write_all(Stream::kOut, "exit " + std::to_string(code));
  }
  ::TerminateProcess(info.hProcess, 1);
  ::CloseHandle(info.hProcess);
  return 0;
}

[[noreturn]] void launch_and_die(const std::string& self, const std::string& pid_file) {
  std::thread([=] {
    hook_chain::ChildRequest request;
    request.program = self;
    request.args = {"background", pid_file};
    request.time_limit = std::chrono::milliseconds(60'000);
    try {
      hook_chain::run_child(request);
    } catch (...) {
    }
  }).detach();
  while (!file_exists(to_wide(pid_file))) ::Sleep(10);
  // No destructor runs: only the closing of our handles can end the tree.
  ::TerminateProcess(::GetCurrentProcess(), 9);
  hang();
}

}  // namespace

std::vector<std::string> arguments(int, char**) {
  // The narrow argv is in the ANSI code page; the wide command line is not.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1)
    entries.push_back(from_wide(entry));
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::string current_directory() {
  std::wstring path(::GetCurrentDirectoryW(0, nullptr), L'\0');
  path.resize(::GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
  return from_wide(path);
}

void write_all(Stream stream, std::string_view data) {
  write_handle(::GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), data);
}

std::string read_all_input() {
  return read_handle(::GetStdHandle(STD_INPUT_HANDLE));
}

void close_input() {
  ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE));
}

bool has_stdout() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE;
}

void die_abnormally() {
  volatile int* nothing = nullptr;
  *nothing = 1;
  hang();
}

void hang() {
  for (;;) ::Sleep(INFINITE);
}

int leave_background(const std::string& self, const std::string& pid_file) {
  const std::wstring wide_self = to_wide(self);
  PROCESS_INFORMATION info{};
  if (!start_with_output(wide_self, L"\"" + wide_self + L"\" hang",
                         ::GetStdHandle(STD_OUTPUT_HANDLE), info))
    return 3;
  const std::wstring target = to_wide(pid_file);
  const std::wstring temporary = target + L".tmp";
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  write_handle(file, std::to_string(info.dwProcessId));
  ::CloseHandle(file);
  ::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return 0;
}

std::string inherited(const std::string& value) {
  // Windows has no list of a process's handles to read; the test hands over
  // the value of an inheritable event of its own, and a signalled event
  // under that value here means it was inherited.
  if (value.empty()) return "no handle value given";
  HANDLE probe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value)));
  DWORD flags = 0;
  const bool found =
      ::GetHandleInformation(probe, &flags) && ::WaitForSingleObject(probe, 0) == WAIT_OBJECT_0;
  return found ? "inherited" : "absent";
}

void forget_behaviour() {
  ::SetEnvironmentVariableW(L"FAKE_TOOL", nullptr);
}

std::optional<int> platform_mode(const std::vector<std::string>& what,
                                 const std::vector<std::string>& argv) {
  if (what.size() > 1 && what[0] == "launch_and_die") launch_and_die(argv[0], what[1]);
  if (what.size() > 4 && what[0] == "ctrl_c_after") return ctrl_c_after(what);
  return std::nullopt;
}

}  // namespace fake_tool
