// The launch on Windows: CreateProcessW with an explicit list of the handles
// the child inherits, the child started suspended inside a job object that
// takes the whole process tree down with it, one thread per pipe so both
// outputs drain at once, and UTF-16 only in the calls themselves.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "driver/child_process.h"
#include "driver/child_registry.h"
#include "driver/launch_text.h"
#include "driver/stdin_pieces.h"
#include "driver/windows_command_line.h"
#include "os/unique_handle.h"
#include "os/wide.h"
#include "os/windows_errno.h"
#include "os/windows_error_text.h"

namespace hook_chain {
namespace {

using Clock = std::chrono::steady_clock;

// The errno stands in for the code only where the driver tells causes apart
// (a bad path); the text is Windows' own, so no code is lost in a mapping.
[[noreturn]] void fail(ChildStep step, DWORD error, const std::string& what) {
  throw ChildError(step, windows_errno(error), what + ": " + windows_error_text(error));
}

struct Pipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

// Neither end is inheritable when made; the child's end is marked afterwards.
// Only handles named in the launch's handle list reach a child, so a sibling
// launched at the same moment never receives this pipe, however the marks
// interleave.
Pipe make_pipe(bool child_reads) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 65536))
    fail(ChildStep::kSpawn, ::GetLastError(), "create pipe");
  Pipe pipe{UniqueHandle(read_end), UniqueHandle(write_end)};
  HANDLE child_end = child_reads ? read_end : write_end;
  if (!::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    fail(ChildStep::kSpawn, ::GetLastError(), "mark pipe inheritable");
  return pipe;
}

// The suite's own environment as UTF-8 "NAME=value" entries.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
    entries.push_back(from_wide(entry));
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// A Unicode environment block: each entry NUL-terminated, one more NUL at the end.
std::wstring environment_block(const ChildRequest& request) {
  std::wstring block;
  for (const std::string& entry :
       windows_environment(inherited_environment(), request.env_overrides, request.env_removed)) {
    block += to_wide(entry);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The job every child runs in. Closing its last handle kills every process
// in it, so the tree goes with the owning RunningChild, and with the suite
// itself if the suite dies. Crashes end the process at once instead of
// waiting on an error dialog or a debugger.
UniqueHandle make_job() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) fail(ChildStep::kSpawn, ::GetLastError(), "create job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    fail(ChildStep::kSpawn, ::GetLastError(), "set job limits");
  return job;
}

// Owns a started child: its job, process and thread. If a step throws before
// the child was waited for, the job is terminated (every process in it) and
// the process awaited, so nothing outlives the case that started it.
class RunningChild {
 public:
  RunningChild(UniqueHandle job, PROCESS_INFORMATION info)
      : job_(std::move(job)), process_(info.hProcess), thread_(info.hThread) {}
  ~RunningChild() {
    if (!done_) {
      kill_tree();
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
    untrack_child(reinterpret_cast<ChildHandle>(job_.get()));
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // The job reaches everything the child started; the process itself is
  // named too, for a child that never made it into the job.
  void kill_tree() const {
    ::TerminateJobObject(job_.get(), 1);
    ::TerminateProcess(process_.get(), 1);
  }
  HANDLE job() const { return job_.get(); }
  HANDLE process() const { return process_.get(); }
  HANDLE thread() const { return thread_.get(); }
  void mark_done() { done_ = true; }

 private:
  UniqueHandle job_;
  UniqueHandle process_;
  UniqueHandle thread_;
  bool done_ = false;
};

PROCESS_INFORMATION spawn(const ChildRequest& request, const Pipe& in, const Pipe& out,
                          const Pipe& err) {
  // A closed stdout is no handle at all: the child gets none to inherit.
  const bool no_stdout = request.stdout_mode == ChildStdout::kClosed;
  HANDLE inherited[3] = {in.read_end.get(), err.write_end.get(), out.write_end.get()};
  const DWORD inherited_count = no_stdout ? 2 : 3;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    fail(ChildStep::kSpawn, ::GetLastError(), "prepare launch attributes");
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListOwner() { ::DeleteProcThreadAttributeList(list); }
  } list_owner{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr))
    fail(ChildStep::kSpawn, ::GetLastError(), "list inherited handles");

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = no_stdout ? nullptr : out.write_end.get();
  startup.StartupInfo.hStdError = err.write_end.get();
  startup.lpAttributeList = attributes;

  std::vector<std::string> argv{request.program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  std::wstring command_line = to_wide(windows_command_line(argv));
  std::wstring program = to_wide(request.program);
  std::wstring environment = environment_block(request);
  // CreateProcessW wants a full path here; a relative one is meant from the
  // suite's own directory, as the program's is.
  std::wstring working_directory;
  if (!request.working_directory.empty()) {
    std::error_code no_cwd;  // then it goes as given
    const std::filesystem::path full = std::filesystem::absolute(request.working_directory, no_cwd);
    working_directory = (no_cwd ? request.working_directory : full).wstring();
  }

  // Suspended until it is inside the job, so not even its first instruction
  // runs (or starts a process) outside it. A process group of its own keeps
  // a console Ctrl-C away from it; the suite ends it through the job.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  // The program is passed as the application name, so it is used exactly as
  // given: no search along PATH and no ".exe" appended.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(),
                        working_directory.empty() ? nullptr : working_directory.c_str(),
                        &startup.StartupInfo, &info))
    fail(ChildStep::kSpawn, ::GetLastError(), "start process");
  return info;
}

// One stream's transfer, run on its own thread: anonymous pipes offer no
// overlapped I/O, and a thread each is what lets the child fill both output
// pipes (and read its input) in any order without stalling on us.
class Transfer {
 public:
  Transfer()
      : finished_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        stopping_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!finished_.valid() || !stopping_.valid())
      fail(ChildStep::kSpawn, ::GetLastError(), "create event");
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // A writer pausing between parts would otherwise hold up a launch that
    // has already failed or hit its bound for the rest of the pause.
    ::SetEvent(stopping_.get());
    if (thread_.joinable()) thread_.join();
  }

  // Reads `pipe` to end of file into `sink`.
  void read_into(UniqueHandle pipe, std::string& sink) {
    thread_ = std::thread([this, pipe = std::move(pipe), &sink]() mutable {
      char buffer[65536];
      DWORD n = 0;
      while (::ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr)) sink.append(buffer, n);
      const DWORD error = ::GetLastError();
      // A broken pipe is end of file: every writer has closed its end.
      if (error != ERROR_BROKEN_PIPE) error_ = error;
      pipe.reset();
      ::SetEvent(finished_.get());
    });
  }

  // Writes all of `data` to `pipe` in `pieces` parts (stdin_piece_ends),
  // `pause` apart, then closes it.
  void write_from(UniqueHandle pipe, const std::string& data, size_t pieces,
                  std::chrono::milliseconds pause) {
    const auto pause_ms = static_cast<DWORD>(std::clamp<long long>(pause.count(), 0, 0x7FFFFFFF));
    thread_ = std::thread([this, pipe = std::move(pipe), &data, pieces, pause_ms]() mutable {
      size_t written = 0;
      for (const size_t piece_end : stdin_piece_ends(data.size(), pieces)) {
        // Every part after the first waits out the pause, unless the launch
        // stops waiting for this transfer first.
        if (written > 0 && ::WaitForSingleObject(stopping_.get(), pause_ms) != WAIT_TIMEOUT) break;
        while (written < piece_end && error_ == 0) {
          const DWORD chunk = static_cast<DWORD>(std::min<size_t>(piece_end - written, 1 << 20));
          DWORD n = 0;
          if (::WriteFile(pipe.get(), data.data() + written, chunk, &n, nullptr))
            written += n;
          else
            error_ = ::GetLastError();
        }
        if (error_ != 0) break;
      }
      pipe.reset();
      ::SetEvent(finished_.get());
    });
  }

  HANDLE finished() const { return finished_.get(); }
  // Valid once finished() is signalled: 0, or the Windows error that ended it.
  DWORD error() const { return error_; }

 private:
  UniqueHandle finished_;
  UniqueHandle stopping_;  // set when the launch no longer waits for this transfer
  DWORD error_ = 0;
  std::thread thread_;
};

std::string exception_name(uint32_t status) {
  switch (status) {
    case 0xC0000005:
      return "access violation";
    case 0xC000001D:
      return "illegal instruction";
    case 0xC0000094:
      return "integer division by zero";
    case 0xC00000FD:
      return "stack overflow";
    case 0xC000013A:
      return "Ctrl-C";
    case 0xC0000374:
      return "heap corruption";
    case 0xC0000409:
      return "fast fail, e.g. abort()";
    default:
      return "";
  }
}

}  // namespace

bool child_working_directory_supported() {
  return true;  // CreateProcessW's lpCurrentDirectory
}

ChildResult run_child(const ChildRequest& request) {
  Pipe in = make_pipe(true);
  Pipe out = make_pipe(false);
  Pipe err = make_pipe(false);
  UniqueHandle job = make_job();
  RunningChild child(std::move(job), spawn(request, in, out, err));
  const Clock::time_point deadline = Clock::now() + request.time_limit;
  if (!::AssignProcessToJobObject(child.job(), child.process()))
    fail(ChildStep::kSpawn, ::GetLastError(), "put the process into its job");
  // Tracked so an interrupt can end it; refused once the suite is stopping.
  if (!track_child(reinterpret_cast<ChildHandle>(child.job()))) child.kill_tree();
  // Gone before the child runs, so its very first write already fails.
  if (request.stdout_mode != ChildStdout::kCaptured) out.read_end.reset();
  if (::ResumeThread(child.thread()) == static_cast<DWORD>(-1))
    fail(ChildStep::kSpawn, ::GetLastError(), "resume the process");

  // Our copies of the child's ends must go, or we would never see end of file.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  ChildResult result;
  // Declared after the result they fill, so their threads are joined before
  // it goes. Every way out of this function kills the job first, so no thread
  // is left blocked on a pipe that some process still holds.
  Transfer to_child, from_out, from_err;
  if (request.stdin_data.empty()) {
    in.write_end.reset();
    ::SetEvent(to_child.finished());
  } else {
    to_child.write_from(std::move(in.write_end), request.stdin_data, request.stdin_pieces,
                        request.stdin_pause);
  }
  if (request.stdout_mode == ChildStdout::kCaptured) {
    from_out.read_into(std::move(out.read_end), result.out);
  } else {
    ::SetEvent(from_out.finished());
  }
  from_err.read_into(std::move(err.read_end), result.err);

  struct KillOnUnwind {
    RunningChild& child;
    bool armed = true;
    ~KillOnUnwind() {
      if (armed) child.kill_tree();
    }
  } kill_on_unwind{child};

  HANDLE waits[4] = {child.process(), to_child.finished(), from_out.finished(),
                     from_err.finished()};
  bool done[4] = {false, false, false, false};
  int pending = 4;
  while (pending > 0) {
    HANDLE open[4];
    int map[4];
    DWORD count = 0;
    for (int i = 0; i < 4; ++i)
      if (!done[i]) {
        map[count] = i;
        open[count++] = waits[i];
      }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const DWORD timeout = remaining.count() <= 0 ? 0 : static_cast<DWORD>(remaining.count());
    const DWORD r = ::WaitForMultipleObjects(count, open, FALSE, timeout);
    if (r == WAIT_TIMEOUT) {
      const bool exited = ::WaitForSingleObject(child.process(), 0) == WAIT_OBJECT_0;
      child.kill_tree();
      ChildError error(ChildStep::kTimeout, 0, timeout_text(request.time_limit, exited));
      // With the whole job gone the pipes' write ends close and the readers
      // finish: what the tool wrote before its end (a hung tool's last words)
      // goes with the error, as on POSIX. A reader still stuck after that
      // leaves the output out rather than racing with it.
      HANDLE readers[2] = {from_out.finished(), from_err.finished()};
      if (::WaitForMultipleObjects(2, readers, TRUE, 5000) == WAIT_OBJECT_0)
        error.partial = std::move(result);
      throw error;
    }
    if (r >= WAIT_OBJECT_0 + count)
      fail(ChildStep::kWait, ::GetLastError(), "waiting for the child");
    const int which = map[r - WAIT_OBJECT_0];
    done[which] = true;
    --pending;
    // ERROR_NO_DATA: the child closed its end while we were writing.
    const bool refused = to_child.error() == ERROR_NO_DATA || to_child.error() == ERROR_BROKEN_PIPE;
    if (which == 1 && to_child.error() != 0 && !(refused && request.input_may_be_refused))
      fail(ChildStep::kWrite, to_child.error(), "writing its stdin");
    if (which == 2 && from_out.error() != 0)
      fail(ChildStep::kRead, from_out.error(), "reading its output");
    if (which == 3 && from_err.error() != 0)
      fail(ChildStep::kRead, from_err.error(), "reading its output");
  }

  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(child.process(), &exit_code))
    fail(ChildStep::kWait, ::GetLastError(), "reading the exit code");
  // The child has exited, but a process it started may still run in the job.
  child.kill_tree();
  kill_on_unwind.armed = false;
  child.mark_done();
  result.code = static_cast<int32_t>(exit_code);
  return result;
}

std::string describe_exit(int code) {
  const uint32_t status = static_cast<uint32_t>(code);
  // NTSTATUS error values (0xC...): the process ended on an exception, what
  // a signal is on POSIX. Other negative codes are plain exit codes.
  if ((status & 0xF0000000u) == 0xC0000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", status);
    const std::string name = exception_name(status);
    return std::string("terminated by exception ") + hex + (name.empty() ? "" : " (" + name + ")");
  }
  return "exit code " + std::to_string(code);
}

}  // namespace hook_chain
