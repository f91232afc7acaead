// What a case did that its failure report should show: the tool commands it
// ran, in the order they ended, with what each was given, how it ended and
// what it printed, and the sandbox homes kept for inspection. Records are kept
// per thread, like case notes, and the runner clears them when a case starts
// on that thread. A thread the case starts records into the case's record
// while it holds a RecordingInto (the record takes a lock per entry).
//
// A case's live progress (which command it waits on now) is different: the
// runner's watcher reads it from another thread, so it lives in a LiveCase the
// runner owns and attaches to the case's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hook_chain {

struct CommandRecord {
  std::string program;
  std::vector<std::string> args;
  std::string ending;  // "exit code 3", "killed by SIGKILL", "did not exit within 60 s", ...
  std::chrono::nanoseconds elapsed{};
  std::string out;  // raw bytes as the command wrote them
  std::string err;
  std::string input;                       // what went to its stdin
  std::map<std::string, std::string> env;  // entries added to the suite's own environment
  std::filesystem::path home;              // the sandbox home it ran in
  // How it was started, where that differs from the seven's way.
  std::vector<std::string> env_removed;      // entries of the suite's own it did not get
  std::filesystem::path working_directory;   // empty: the suite's own
  size_t stdin_pieces = 1;                   // stdin written in this many pieces ...
  std::chrono::milliseconds stdin_pause{0};  // ... this long apart
  bool sigpipe_ignored = false;              // started with SIGPIPE ignored
  int code = 0;                              // exit code, or minus the signal; 0 when it never ran
  bool exited = false;                       // it ran and ended by itself (with `code`)

  // Did not start, was killed by the suite or a signal, or exited non-zero.
  bool failed() const { return !exited || code != 0; }
};

struct KeptSandbox {
  std::filesystem::path from;  // where the tool saw it
  std::filesystem::path to;    // where it is now
};

struct CaseRecord {
  std::vector<CommandRecord> commands;
  std::vector<KeptSandbox> kept_sandboxes;
};

void record_command(CommandRecord command);
void record_kept_sandbox(std::filesystem::path from, std::filesystem::path to);

// Returns the record of the case running on this thread and forgets it.
CaseRecord take_case_record();
// How many commands that record holds so far.
size_t case_record_commands();

// Where the records of this thread go: its own, or the one it was lent.
// Valid for as long as the program runs (records are never freed).
struct RecordSlot;
RecordSlot* this_thread_record();

// While alive, what this thread records goes to `slot`, a case thread's
// record, so the case's own threads show in its failure report. The case
// joins its threads before it ends.
class RecordingInto {
 public:
  explicit RecordingInto(RecordSlot* slot);
  ~RecordingInto();
  RecordingInto(const RecordingInto&) = delete;
  RecordingInto& operator=(const RecordingInto&) = delete;

 private:
  RecordSlot* previous_;
};

// The tool command a running case waits on, readable from any thread.
struct LiveCase {
  std::mutex lock;
  std::string command;  // e.g. "hook-idle"; empty between commands
  std::chrono::steady_clock::time_point since;
  std::string progress;           // a long case's own account of how far it is; empty if none
  std::vector<std::string> news;  // what the case says at once, not yet shown
};

// Attaches `live` to this thread (nullptr detaches); the caller keeps it alive.
void attach_live_case(LiveCase* live);
// Called around each tool command; no-ops on a thread without a LiveCase.
void live_command_started(const std::string& command);
void live_command_ended();
// A long case says how far it is; the runner reports it now and then.
void live_progress(std::string text);
// A case says something its user should see now (exploration: a promise
// broke, long before its report); the runner shows it within a moment,
// each text once, in order.
void live_news(std::string text);

}  // namespace hook_chain
