// The contract cases on concurrency: senders deliver, or rows are planted in
// the spool, while the agent's hooks run, and every message must be handed
// over exactly once and exactly as sent (bodies of several KiB, so a torn
// message shows). Each case runs its own threads; each collects what it saw,
// and the case judges after joining.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cases/contract_support.h"
#include "cases/contract_table.h"
#include "cases/deliver.h"
#include "cases/handed_over.h"
#include "records/case_notes.h"
#include "records/case_record.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"
#include "text/white_space.h"

namespace hook_chain {
namespace {

constexpr int kSenders = 4;
constexpr int kMessagesPerSender = 25;
constexpr int kCheckers = 2;
constexpr int kPlanted = 60;
constexpr size_t kProblemsShown = 5;
constexpr size_t kBodyBytes = 3 << 10;

struct Message {
  std::string id;    // names it in a failure message
  std::string body;  // kBodyBytes or so: the id, then text that follows from it
};

Message long_message(std::string id) {
  std::string body = id + ":";
  for (int part = 1; body.size() < kBodyBytes; ++part)
    body += " " + id + " part " + std::to_string(part);
  body += " -end";
  return {std::move(id), std::move(body)};
}

// What the threads saw, under one lock.
struct Observed {
  std::mutex lock;
  std::vector<std::string> handed_over;  // the text of each non-silent hook-check
  std::vector<std::string> problems;     // commands that failed, output that did not parse
  void problem(std::string text) {
    std::lock_guard guard(lock);
    problems.push_back(std::move(text));
  }
};

// A thread of the case's own: its tool commands go into the case's record,
// so the failure report shows each one that failed. Its notes are dropped
// (each failed command's block says how it ended) and its slot emptied.
struct CaseThread {
  explicit CaseThread(RecordSlot* case_record) : recording(case_record) {}
  ~CaseThread() { take_case_notes(); }
  RecordingInto recording;
};

std::string ended(int code) {
  return (code < 0 ? "was " : "exited with ") + describe_exit(code);
}

void check_once(const std::filesystem::path& home, const std::string& session, Observed& seen) {
  try {
    HookOutput out = run_hook_check(home, session);
    if (out.code != 0) {
      seen.problem("hook-check " + ended(out.code) + "; stderr: " + shown(out.stderr));
      return;
    }
    if (trim_unicode_white_space(out.stdout).empty()) return;
    std::string text = handed_over_text(out, "hook-check output under concurrent delivery");
    std::lock_guard guard(seen.lock);
    seen.handed_over.push_back(std::move(text));
  } catch (const std::exception& e) {
    seen.problem(e.what());
  }
}

// After the threads: hook-check while .has-messages says messages wait (a
// tool may hand over in batches), then once more, which must find nothing
// left, so a message handed over again shows as a repeat.
void drain(const std::filesystem::path& home, const std::filesystem::path& perch,
           const std::string& session, size_t messages, Observed& seen) {
  for (size_t call = 0; call <= messages; ++call) {
    check_once(home, session, seen);
    if (!path_exists(perch / ".has-messages")) break;
  }
  check_once(home, session, seen);
}

std::string listed(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out.empty() ? "none" : out;
}

// Fails with what the threads saw unless every message was handed over
// exactly once, body and all. `what` says how the messages arrived, `during`
// what ran at the same time.
void expect_each_once(const Observed& seen, const std::vector<Message>& sent, const char* what,
                      const char* during) {
  if (!seen.problems.empty()) {
    std::string shown_problems;
    for (size_t i = 0; i < seen.problems.size() && i < kProblemsShown; ++i)
      shown_problems += "\n  " + seen.problems[i];
    HC_ASSERT_MSG(false,
                  std::to_string(seen.problems.size()) + " commands failed while " + during +
                      "; every one should exit 0 with output the host can parse:" + shown_problems);
  }
  std::vector<std::string> lost, repeated;
  for (const auto& message : sent) {
    size_t count = 0;
    for (const auto& text : seen.handed_over) count += occurrences(text, message.body);
    if (count == 0) lost.push_back(message.id);
    if (count > 1) repeated.push_back(message.id + " (" + std::to_string(count) + " times)");
  }
  HC_ASSERT_MSG(lost.empty() && repeated.empty(),
                std::string("every message ") + what +
                    " should be handed over exactly once, exactly as sent; lost: " + listed(lost) +
                    "; handed over more than once: " + listed(repeated));
}

}  // namespace

void deliver_and_hook_check_hand_over_each_message_once() {
  SandboxHome home = setup_home();
  const std::string session = "test-session-concurrent-017";
  const auto perch = setup_agent(home.path(), "concurrent-agent", session);

  Observed seen;
  std::vector<Message> sent;
  for (int s = 1; s <= kSenders; ++s)
    for (int n = 1; n <= kMessagesPerSender; ++n)
      sent.push_back(long_message("msg-sender-" + std::to_string(s) + "-" + std::to_string(n)));

  std::atomic<int> senders_left{kSenders};
  RecordSlot* case_record = this_thread_record();
  {
    std::vector<std::jthread> threads;
    for (int s = 1; s <= kSenders; ++s)
      threads.emplace_back([&, s] {
        CaseThread thread(case_record);
        const std::string sender = "sender-" + std::to_string(s);
        for (int n = 1; n <= kMessagesPerSender; ++n) {
          const Message& message = sent[(s - 1) * kMessagesPerSender + (n - 1)];
          try {
            HookOutput out = run_deliver(home.path(), "concurrent-agent", sender, message.body);
            if (out.code != 0)
              seen.problem("deliver of " + message.id + " " + ended(out.code) +
                           "; stderr: " + shown(out.stderr));
          } catch (const std::exception& e) {
            seen.problem(e.what());
          }
        }
        --senders_left;
      });
    for (int c = 0; c < kCheckers; ++c)
      threads.emplace_back([&] {
        CaseThread thread(case_record);
        while (senders_left.load() > 0) check_once(home.path(), session, seen);
      });
  }
  drain(home.path(), perch, session, sent.size(), seen);
  expect_each_once(seen, sent, "delivered while hook-check runs",
                   "deliver and hook-check ran at the same time");
}

void hook_check_hands_over_rows_planted_while_it_runs() {
  SandboxHome home = setup_home();
  const std::string session = "test-session-planted-079";
  const auto perch = setup_agent(home.path(), "planted-agent", session);

  Observed seen;
  std::vector<Message> sent;
  for (int n = 1; n <= kPlanted; ++n)
    sent.push_back(long_message("planted-row-" + std::to_string(n)));

  std::atomic<bool> planting{true};
  RecordSlot* case_record = this_thread_record();
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // One transaction per row, each on a connection that waits out the
      // tool's own (the busy timeout), as another writer of the spool would.
      try {
        for (const auto& message : sent) plant_waiting(perch, {{"planting-sender", message.body}});
      } catch (const std::exception& e) {
        seen.problem(std::string("planting a row failed: ") + e.what());
      }
      planting = false;
    });
    for (int c = 0; c < kCheckers; ++c)
      threads.emplace_back([&] {
        CaseThread thread(case_record);
        while (planting.load()) check_once(home.path(), session, seen);
      });
  }
  drain(home.path(), perch, session, sent.size(), seen);
  expect_each_once(seen, sent, "planted in the spool while hook-check runs",
                   "rows were planted and hook-check ran at the same time");
}

}  // namespace hook_chain
