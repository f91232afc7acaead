// The tool's promises as a model: the registered agents and their sessions,
// every message not yet handed over (however it came: deliver, a spool row
// planted by the suite, an inbox file), and the markers. Each command is
// judged against it from what the command was seen to do; a judgement either
// moves the model on or names the promise that broke.
//
// What the tool is free to choose is left free: the form of its output (the
// caller reads it into the hand-over's text with the contract cases' reader),
// the order of messages, batches as long as .has-messages stays raised while
// messages wait, where deliver stores, deliver's stdout, a final line feed of
// a delivered text, whether damaged state makes a hook hand over now or leave
// messages waiting. Where the model cannot know (markers after commands ran
// at once, an inbox after hook-check), it stops judging until a command
// settles the question again; a delivered spool row, once a later command of
// its agent ran, may be gone, but never waiting again.
//
// Pure: no I/O. Not thread-safe; one model per explored day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hook_chain::model {

enum class Marker { kAbsent, kRaised, kUnknown };

struct Agent {
  std::string id;
  std::string session;  // the one its info.json records now
  Marker has_messages = Marker::kAbsent;
  Marker idle_ready = Marker::kAbsent;
};

enum class Origin { kDeliver, kSpoolRow, kInboxFile };

struct Message {
  uint64_t id = 0;  // its tag's number (hand_over_count.h)
  size_t agent = 0;
  std::string text;
  Origin origin = Origin::kDeliver;
  // False for an inbox file that is not UTF-8: the tool may decode it as it
  // likes (U+FFFD for the bad bytes), so only its tag is judged.
  bool exact = true;
  // Delivered before its agent registered and kept for it: it must come out
  // by the quiet point's drain, but whether the first hook-check hands it
  // over and what the markers say of it meanwhile is the tool's affair.
  bool early = false;
};

// A spool row the suite planted whose message a hook-check handed over.
struct HandedRow {
  uint64_t id = 0;  // its message's
  size_t agent = 0;
  // Nothing of its agent has run since the hook-check that handed it over,
  // nor at once with it: the row reads delivered = 1. Past that the tool may
  // have deleted it, but never put it back to 0.
  bool fresh = true;
};

// A promise the tool broke: which, what the model expected, what the tool did.
struct Violation {
  std::string promise;
  std::string expected;
  std::string seen;
};

// What one hook command was seen to do.
struct HookSeen {
  int code = 0;               // exit code, or minus the signal
  bool ended = true;          // false: it did not end within the bound, or did not start
  std::string launch_error;   // why, when !ended
  std::string stdout_text;    // decoded as UTF-8
  bool stdout_usable = true;  // the host read its stdout (not closed, not broken)
  bool quiet = true;          // stdout is empty after trimming white space
  // The hand-over's text when stdout reads as one (line ends as XML reads
  // them), else why it does not.
  std::optional<std::string> handed;
  std::string unreadable;
};

// What the markers and the inbox of one agent look like on disk.
struct AgentSeen {
  bool has_messages = false;
  bool idle_ready = false;
  size_t inbox_files = 0;
};

class Model {
 public:
  // A message kept for `id` before it registered now waits for it.
  size_t add_agent(std::string id, std::string session);
  void move_session(size_t agent, std::string session);
  // The agent whose info.json records `session` now.
  std::optional<size_t> agent_of_session(const std::string& session) const;

  // Queues message `id`, whose text holds message_tag(id).
  void queue(uint64_t id, size_t agent, std::string text, Origin origin, bool exact = true);
  // The suite planted spool rows and raised .has-messages itself.
  void rows_planted(size_t agent);
  // An entry of `agent`'s inbox that is no message, as its name's extension
  // is not exactly msg (a sender's file half written, an editor's backup),
  // holding `tag`: no hook hands it over.
  void not_message(size_t agent, std::string tag, std::string name);

  // The markers are no longer known (commands ran at once, or damaged state).
  void forget_markers(size_t agent);
  // Commands of `agent` ran at once: any of them may have deleted the rows
  // another handed over.
  void commands_overlapped(size_t agent);

  // deliver to `agent`: exit 0, .has-messages raised.
  std::optional<Violation> judge_deliver(size_t agent, int code, bool ended,
                                         const std::string& launch_error);

  // deliver of message `id` to `recipient`, which no agent has yet. The tool
  // may refuse it (any exit code but 0) or keep it (exit 0) until an agent
  // of that id registers, when it waits for that agent like any other.
  std::optional<Violation> judge_deliver_unregistered(const std::string& recipient, uint64_t id,
                                                      std::string text, int code, bool ended,
                                                      const std::string& launch_error);

  // hook-check for `served` (nullopt: the event names no registered agent's
  // session, or cannot be used). With `free_to_wait`, waiting messages may
  // stay waiting (damaged state, or commands at once); otherwise at least one
  // is handed over when any waits and stdout is usable.
  std::optional<Violation> judge_hook_check(std::optional<size_t> served, const HookSeen& seen,
                                            bool free_to_wait);
  // How many messages the last judged hook-check handed over.
  size_t last_handed() const { return last_handed_; }
  // hook-idle for `served`: exit 0, nothing on stdout, messages left waiting.
  std::optional<Violation> judge_hook_idle(std::optional<size_t> served, const HookSeen& seen);

  // The markers on disk against what the model knows.
  std::optional<Violation> judge_disk(const std::vector<AgentSeen>& seen) const;
  // The .msg files of `agent`'s inbox before and after a hook-idle for it,
  // nothing else running: hook-idle leaves them for the poll. Every other
  // command may take them or add to them (deliver may store there), so the
  // count is never carried from one command to the next.
  std::optional<Violation> judge_inbox_kept(size_t agent, size_t before, size_t after) const;

  // The planted rows handed over to `agent`, in the order they were.
  std::vector<HandedRow> handed_rows(size_t agent) const;
  // `delivered` of each of handed_rows(agent) as its spool holds it now, -1
  // for a row that is gone: a fresh row reads 1, and no row reads 0.
  std::optional<Violation> judge_handed_rows(size_t agent,
                                             const std::vector<int64_t>& states) const;

  // At a quiet point, however the commands before it overlapped: a message
  // that waits for `agent` has its .has-messages raised.
  std::optional<Violation> judge_waiting_marker(size_t agent, bool raised) const;

  // After draining `agent` (hook-check until it hands over nothing new):
  // nothing may still wait, and both markers are down.
  std::optional<Violation> judge_drained(size_t agent);

  const std::vector<Agent>& agents() const { return agents_; }
  std::vector<const Message*> waiting(size_t agent) const;
  // Inbox files of `agent` not handed over: the tool may hand them over or
  // leave them to the poll, so they are not in waiting().
  size_t inbox_left(size_t agent) const;
  size_t waiting_count() const { return waiting_.size(); }

 private:
  std::optional<Violation> judge_hand_over(std::optional<size_t> served, const std::string& handed,
                                           const std::string& command, size_t& handed_count);
  // A command of `agent` ran: the rows handed over before it may go.
  void rows_may_go(size_t agent);

  // The messages waiting for `agent` that its hooks are judged on: all but
  // those kept for it before it registered.
  size_t known_waiting(size_t agent) const;
  bool early_left(size_t agent) const;

  std::vector<Agent> agents_;
  std::vector<Message> waiting_;
  // Kept by deliver for an agent not registered yet, by its id.
  std::vector<std::pair<std::string, Message>> kept_;
  struct NotMessage {
    size_t agent;
    std::string tag;
    std::string name;
  };
  std::vector<NotMessage> not_messages_;
  std::vector<Message> handed_;  // kept to recognise a message handed over twice
  std::vector<HandedRow> handed_rows_;
  size_t last_handed_ = 0;
};

// "msg-agent" as a failure message names an agent.
std::string agent_name(const Agent& agent);

}  // namespace hook_chain::model
