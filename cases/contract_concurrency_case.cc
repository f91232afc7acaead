// The contract case on concurrency: senders deliver while the agent's hooks
// run, and every message must be handed over exactly once. The case runs its
// own threads; each collects what it saw, and the case judges after joining.
#include <atomic>
#include <map>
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
constexpr size_t kProblemsShown = 5;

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

// The case's own threads leave no notes or command records behind: the
// case's message says what they saw, and their slots are emptied for reuse.
struct ForgetThreadRecords {
  ~ForgetThreadRecords() {
    take_case_notes();
    take_case_record();
  }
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

std::string listed(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out.empty() ? "none" : out;
}

}  // namespace

void deliver_and_hook_check_hand_over_each_message_once() {
  SandboxHome home = setup_home();
  const std::string session = "test-session-concurrent-017";
  setup_agent(home.path(), "concurrent-agent", session);

  Observed seen;
  std::vector<std::string> sent;
  for (int s = 1; s <= kSenders; ++s)
    for (int n = 1; n <= kMessagesPerSender; ++n)
      sent.push_back("msg-sender-" + std::to_string(s) + "-" + std::to_string(n) + "-end");

  std::atomic<int> senders_left{kSenders};
  {
    std::vector<std::jthread> threads;
    for (int s = 1; s <= kSenders; ++s)
      threads.emplace_back([&, s] {
        ForgetThreadRecords forget;
        const std::string sender = "sender-" + std::to_string(s);
        for (int n = 1; n <= kMessagesPerSender; ++n) {
          const std::string& text = sent[(s - 1) * kMessagesPerSender + (n - 1)];
          try {
            HookOutput out = run_deliver(home.path(), "concurrent-agent", sender, text);
            if (out.code != 0)
              seen.problem("deliver of " + text + " " + ended(out.code) +
                           "; stderr: " + shown(out.stderr));
          } catch (const std::exception& e) {
            seen.problem(e.what());
          }
        }
        --senders_left;
      });
    for (int c = 0; c < kCheckers; ++c)
      threads.emplace_back([&] {
        ForgetThreadRecords forget;
        while (senders_left.load() > 0) check_once(home.path(), session, seen);
      });
  }
  // The first collects whatever arrived after the loops; the second must find
  // nothing left, so a message handed over again shows up as a repeat.
  check_once(home.path(), session, seen);
  check_once(home.path(), session, seen);

  if (!seen.problems.empty()) {
    std::string shown_problems;
    for (size_t i = 0; i < seen.problems.size() && i < kProblemsShown; ++i)
      shown_problems += "\n  " + seen.problems[i];
    HC_ASSERT_MSG(false, std::to_string(seen.problems.size()) +
                             " commands failed while deliver and hook-check ran at the same "
                             "time; every one should exit 0 with output the host can parse:" +
                             shown_problems);
  }
  std::map<std::string, size_t> counts;
  for (const auto& text : seen.handed_over)
    for (const auto& message : sent) counts[message] += occurrences(text, message);
  std::vector<std::string> lost, repeated;
  for (const auto& message : sent) {
    if (counts[message] == 0) lost.push_back(message);
    if (counts[message] > 1)
      repeated.push_back(message + " (" + std::to_string(counts[message]) + " times)");
  }
  HC_ASSERT_MSG(lost.empty() && repeated.empty(),
                "every message delivered while hook-check runs should be handed over exactly "
                "once; lost: " +
                    listed(lost) + "; handed over more than once: " + listed(repeated));
}

}  // namespace hook_chain
