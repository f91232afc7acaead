/*
 * Keeps the expected state of every agent: which messages wait, which were handed over, and
 * whether each marker should be there. Messages enter through queue(), or through
 * judge_deliver_unregistered() and later add_agent(); a hook-check's output then moves them from
 * waiting_ to handed_, and planted rows also into handed_rows_. Each judge_ method compares what
 * was seen with this state and returns the first broken promise, or nothing. Some of them also
 * bring the state up to date, so they must be called in the order the commands ran. A marker at
 * kUnknown is one that judge_disk() accepts either way.
 */
#include "model/promises.h"

#include <algorithm>

#include "model/hand_over_count.h"
#include "text/utf8.h"

namespace hook_chain::model {
namespace {

// In bytes. It bounds the text quoted in a failure and also what judge_hand_over() keeps of a
// message once it is handed over.
constexpr size_t kExcerpt = 60;

// `text` as the inside of a JSON string, as the steps of a day show texts:
// a changed line end or a control character must show on one line.
std::string escaped(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // Unsigned, since a plain char may be negative for the bytes of a non-ASCII character, which
    // would then pass for control characters below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// A message as a failure names it: its tag, where it came from, its start.
std::string named(const Message& m) {
  // Indexed by the number of the Origin, so the order here must follow that of the enumerators.
  static const char* const kOrigins[] = {"delivered", "spool row", "inbox file"};
  const size_t cut = m.text.size() > kExcerpt ? utf8_cut_before(m.text, kExcerpt) : m.text.size();
  return "message " + message_tag(m.id) + " (" + kOrigins[static_cast<int>(m.origin)] + ", " +
         std::to_string(m.text.size()) + " bytes, \"" +
         escaped(std::string_view(m.text).substr(0, cut)) +
         (cut < m.text.size() ? "...\")" : "\")");
}

// Up to kExcerpt bytes of `text` each side of `needle`, escaped.
std::string around(const std::string& text, const std::string& needle) {
  // `needle` must be in `text`, as the callers have checked: the sums below do not allow for npos.
  // For a 7-byte tag at 100 the bounds asked for are 40 and 167; a tag within the first 60 bytes
  // starts the excerpt at 0, as the unsigned subtraction would wrap.
  const size_t at = text.find(needle);
  const size_t begin = utf8_cut_before(text, at > kExcerpt ? at - kExcerpt : 0);
  const size_t end = utf8_cut_before(text, std::min(text.size(), at + needle.size() + kExcerpt));
  return escaped(std::string_view(text).substr(begin, end - begin));
}

// A negative code stands for a signal: -9 reads "was killed by signal 9", 3 reads "exited with 3".
std::string ending(int code) {
  return code < 0 ? "was killed by signal " + std::to_string(-code)
                  : "exited with " + std::to_string(code);
}

// Goes on one byte after each hit, so overlapping hits would count too. A message tag cannot
// overlap itself, as it opens with "[[" and closes with "]]".
size_t times_in(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string marker_text(bool raised) {
  return raised ? "present" : "absent";
}

}  // namespace

std::string agent_name(const Agent& agent) {
  return "agent '" + agent.id + "' (session '" + agent.session + "')";
}

// Returns the agent's index, which the other methods take as `agent`. Messages delivered to this
// id before it existed move from kept_ to waiting_ in the order they came, and stay marked early.
// Whether the tool raised .has-messages for them is left open, so the marker becomes unknown.
size_t Model::add_agent(std::string id, std::string session) {
  agents_.push_back(Agent{std::move(id), std::move(session)});
  const size_t agent = agents_.size() - 1;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->first != agents_[agent].id) {
      ++it;
      continue;
    }
    // Until now the index was only a placeholder.
    it->second.agent = agent;
    waiting_.push_back(std::move(it->second));
    // erase() gives the next element, so this path must not step the iterator again.
    it = kept_.erase(it);
    agents_[agent].has_messages = Marker::kUnknown;
  }
  return agent;
}

// Judges a deliver to an id no agent has yet. Refusing it and keeping it are both allowed; only
// exit code 0 puts the message into kept_, where add_agent() looks for it by the recipient's id.
std::optional<Violation> Model::judge_deliver_unregistered(const std::string& recipient,
                                                           uint64_t id, std::string text, int code,
                                                           bool ended,
                                                           const std::string& launch_error) {
  if (!ended)
    return Violation{"every command ends on its own within the bound", "deliver ends",
                     launch_error};
  if (code != 0) return std::nullopt;  // refused: as sound as keeping it
  // Agent 0 is a placeholder, not the first agent: while the message is in kept_, the recipient
  // stored beside it says whom it is for.
  Message kept{id, 0, std::move(text), Origin::kDeliver};
  kept.early = true;
  kept_.emplace_back(recipient, std::move(kept));
  return std::nullopt;
}

// Counts only the messages that hook-check can be held to. With one planted row, one inbox file
// and one early message waiting, this gives 1, while waiting() gives 2 and inbox_left() gives 1.
size_t Model::known_waiting(size_t agent) const {
  return static_cast<size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [agent](const Message& m) {
        return m.agent == agent && m.origin != Origin::kInboxFile && !m.early;
      }));
}

// Early messages do not count in known_waiting(), but while one is left the model cannot say that
// .has-messages must be absent.
bool Model::early_left(size_t agent) const {
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [agent](const Message& m) { return m.agent == agent && m.early; });
}

void Model::move_session(size_t agent, std::string session) {
  agents_[agent].session = std::move(session);
}

// Gives the index of the first agent whose current session is this one. After move_session() the
// agent's old session finds nothing, unless another agent has it. An empty result, passed on as
// `served`, means that no message may be handed over.
std::optional<size_t> Model::agent_of_session(const std::string& session) const {
  for (size_t i = 0; i < agents_.size(); ++i)
    if (agents_[i].session == session) return i;
  return std::nullopt;
}

// An id may be queued more than once; each entry is a copy that may be handed over. With `exact`
// false only the tag is judged, not the text. The marker is not touched here: judge_deliver() and
// rows_planted() raise it.
void Model::queue(uint64_t id, size_t agent, std::string text, Origin origin, bool exact) {
  waiting_.push_back(Message{id, agent, std::move(text), origin, exact});
}

void Model::rows_planted(size_t agent) {
  agents_[agent].has_messages = Marker::kRaised;
}

// For when neither marker can be foretold: judge_disk() skips both until a later judgement sets
// them again.
void Model::forget_markers(size_t agent) {
  agents_[agent].has_messages = Marker::kUnknown;
  agents_[agent].idle_ready = Marker::kUnknown;
}

void Model::commands_overlapped(size_t agent) {
  rows_may_go(agent);
}

// Lets the rows handed over so far be missing from the spool. judge_handed_rows() still objects if
// one is back at 0.
void Model::rows_may_go(size_t agent) {
  for (HandedRow& row : handed_rows_)
    if (row.agent == agent) row.fresh = false;
}

// Early messages are included, inbox files are not. The pointers lead into waiting_, so they are
// good only until a message is added to it or taken out.
std::vector<const Message*> Model::waiting(size_t agent) const {
  std::vector<const Message*> out;
  for (const auto& m : waiting_)
    if (m.agent == agent && m.origin != Origin::kInboxFile) out.push_back(&m);
  return out;
}

// The tag is looked for in each hand-over judged from now on, whichever agent that serves.
void Model::not_message(size_t agent, std::string tag, std::string name) {
  not_messages_.push_back({agent, std::move(tag), std::move(name)});
}

size_t Model::inbox_left(size_t agent) const {
  return static_cast<size_t>(std::count_if(
      waiting_.begin(), waiting_.end(),
      [agent](const Message& m) { return m.agent == agent && m.origin == Origin::kInboxFile; }));
}

// Settles the exit code and the marker only; the message itself joins waiting_ through queue().
// The agent's older rows may go even if the command failed, since it ran.
std::optional<Violation> Model::judge_deliver(size_t agent, int code, bool ended,
                                              const std::string& launch_error) {
  if (!ended)
    return Violation{"every command ends on its own within the bound", "deliver ends",
                     launch_error};
  rows_may_go(agent);
  if (code != 0) return Violation{"deliver exits 0", "exit code 0", "deliver " + ending(code)};
  agents_[agent].has_messages = Marker::kRaised;
  return std::nullopt;
}

// Works in two steps: first every tag in `handed` is judged, then the messages found are moved to
// handed_. A broken promise returns before the second step, so it leaves waiting_ as it was and
// `handed_count` at 0.
std::optional<Violation> Model::judge_hand_over(std::optional<size_t> served,
                                                const std::string& handed,
                                                const std::string& command, size_t& handed_count) {
  handed_count = 0;
  // Each message id with how many of its copies this hand-over holds. The
  // same text sent twice is one id queued twice: both copies wait, and a
  // hand-over may hold one, both, or (batches) one now and one later.
  std::vector<std::pair<uint64_t, size_t>> now_handed;
  for (size_t i = 0; i < waiting_.size(); ++i) {
    const Message& m = waiting_[i];
    const auto same_id = [&m](const Message& o) { return o.id == m.id; };
    if (std::any_of(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(i), same_id))
      continue;  // judged with its first copy
    // Counting from i misses no copy, as the test above showed there is none earlier. For a text
    // sent twice, one or two whole sightings are sound, and the third breaks the promise.
    const size_t copies = static_cast<size_t>(
        std::count_if(waiting_.begin() + static_cast<std::ptrdiff_t>(i), waiting_.end(), same_id));
    // Only a delivered text may lose its final line feed; a planted row or an inbox file must keep
    // it.
    const Sighting s = sight(handed, m.id, m.text, m.origin == Origin::kDeliver);
    if (!s.tag_seen) continue;
    // Without a served agent no message is ours, so any waiting message's tag is a violation.
    const bool ours = served && m.agent == *served;
    if (!ours)
      return Violation{"a message goes only to the agent it was for",
                       named(m) + " stays waiting for " + agent_name(agents_[m.agent]),
                       command + " for " +
                           (served ? agent_name(agents_[*served]) : std::string("no agent")) +
                           " handed it over"};
    // The form of such a text is not foretold, so its tag stands in for it: it may appear once,
    // and takes one copy out of waiting_.
    if (!m.exact) {
      if (times_in(handed, message_tag(m.id)) > 1)
        return Violation{"every message is handed over exactly once", named(m) + " once at most",
                         command + " handed its tag over " +
                             std::to_string(times_in(handed, message_tag(m.id))) + " times"};
      now_handed.emplace_back(m.id, 1);
      continue;
    }
    if (s.whole == 0)
      return Violation{"every message is handed over whole", named(m) + " exactly as it was sent",
                       command +
                           " handed over its tag without the whole text (cut or changed): \"" +
                           around(handed, message_tag(m.id)) + "\""};
    if (s.whole > copies)
      return Violation{"every message is handed over exactly once",
                       copies == 1 ? named(m) + " once"
                                   : named(m) + ", sent " + std::to_string(copies) +
                                         " times and waiting, at most that often",
                       command + " handed it over " + std::to_string(s.whole) + " times"};
    now_handed.emplace_back(m.id, s.whole);
  }
  // Hand-overs are megabytes at times: look for each entry's tag only where
  // the prefix all of them share appears at all.
  const bool any_not_message = handed.find(not_message_tag_prefix()) != std::string::npos;
  for (const NotMessage& n : not_messages_)
    if (any_not_message && handed.find(n.tag) != std::string::npos)
      return Violation{"only an inbox file whose extension is msg is a message",
                       "nothing of inbox/" + n.name + " of " + agent_name(agents_[n.agent]) +
                           ", which is no message",
                       command + " handed it over: \"" + around(handed, n.tag) + "\""};
  for (const auto& [recipient, m] : kept_)
    if (handed.find(message_tag(m.id)) != std::string::npos)
      return Violation{"a message goes only to the agent it was for",
                       named(m) + " kept for '" + recipient + "', who has not registered yet",
                       command + " for " +
                           (served ? agent_name(agents_[*served]) : std::string("no agent")) +
                           " handed it over"};
  // A message already handed over may show up again only if another copy of it was still waiting.
  // Those ids are in now_handed and were held to their number of copies above.
  for (const auto& m : handed_) {
    const bool waited = std::any_of(now_handed.begin(), now_handed.end(),
                                    [&m](const auto& h) { return h.first == m.id; });
    if (!waited && handed.find(message_tag(m.id)) != std::string::npos)
      return Violation{"every message is handed over exactly once",
                       named(m) + " handed over once, as it already was",
                       command + " handed it over again"};
  }
  for (const auto& [id, count] : now_handed)
    for (size_t n = 0; n < count; ++n) {
      // Always finds one: an id is in now_handed with no more than the copies that wait. The
      // init-capture is there because C++17 does not let a lambda capture a structured binding by
      // itself.
      auto it = std::find_if(waiting_.begin(), waiting_.end(),
                             [id = id](const Message& m) { return m.id == id; });
      Message kept = std::move(*it);
      // Texts can be megabytes, and from here on only the id, the origin, the agent and a short
      // excerpt are needed.
      kept.text = kept.text.substr(0, kExcerpt);
      waiting_.erase(it);
      handed_.push_back(std::move(kept));
      ++handed_count;
    }
  // The messages just moved are the last handed_count entries: with 5 there before and 2 new ones,
  // indices 5 and 6.
  for (size_t i = handed_.size() - handed_count; i < handed_.size(); ++i)
    if (handed_[i].origin == Origin::kSpoolRow)
      handed_rows_.push_back(HandedRow{handed_[i].id, handed_[i].agent, true});
  return std::nullopt;
}

// With `free_to_wait` the hook may leave messages waiting without breaking a promise, and
// .has-messages is unknown afterwards. What it does hand over is judged as strictly as ever.
std::optional<Violation> Model::judge_hook_check(std::optional<size_t> served, const HookSeen& seen,
                                                 bool free_to_wait) {
  // Reset first, so that a call that returns early does not leave the count of the hook-check
  // before.
  last_handed_ = 0;
  // Must come before the hand-over is judged: rows handed over by earlier commands may go now,
  // while those this command hands over are added later as fresh.
  if (served) rows_may_go(*served);
  if (!seen.ended)
    return Violation{"every command ends on its own within the bound", "hook-check ends",
                     seen.launch_error};
  // A host that cannot read the output gets nothing: how the hook ends is
  // its own affair, but every message must still wait.
  if (!seen.stdout_usable) {
    // Nothing leaves waiting_ here, so a later hook-check still has to hand these messages over.
    // If no message of any kind waits, .has-messages keeps the state it had.
    if (served) {
      // An inbox file it took in may wait in its spool now, marker raised.
      if (known_waiting(*served) > 0)
        agents_[*served].has_messages = Marker::kRaised;
      else if (inbox_left(*served) > 0 || early_left(*served))
        agents_[*served].has_messages = Marker::kUnknown;
      agents_[*served].idle_ready = Marker::kUnknown;
    }
    return std::nullopt;
  }
  if (seen.code != 0)
    return Violation{"hooks exit 0", "hook-check exits 0", "hook-check " + ending(seen.code)};
  size_t handed_count = 0;
  // Output that is not quiet must be readable and must hold at least one waiting message; a
  // well-formed but empty hand-over fails below.
  if (!seen.quiet) {
    if (!seen.handed)
      return Violation{"hook-check prints nothing but a hand-over the host can read",
                       "white space, or one JSON object with hookSpecificOutput and a "
                       "well-formed quarv_messages element",
                       seen.unreadable};
    if (auto v = judge_hand_over(served, *seen.handed, "hook-check", handed_count)) return v;
    if (handed_count == 0)
      return Violation{"hook-check prints nothing when it hands nothing over",
                       "white space only: no message of this agent was handed over",
                       "hook-check printed: " + seen.stdout_text.substr(0, 200)};
  }
  last_handed_ = handed_count;
  // For a session without an agent the output has been judged by now, and there are no markers to
  // update.
  if (!served) return std::nullopt;
  Agent& agent = agents_[*served];
  // Counted after the hand-over took its messages out: of 250 waiting, a batch of 100 leaves 150,
  // which is sound but keeps the marker raised. Handing over none of the 250 breaks the promise
  // unless `free_to_wait` is set.
  const size_t still = known_waiting(*served);
  if (handed_count == 0 && still > 0 && !free_to_wait)
    return Violation{
        "hook-check hands over waiting messages",
        std::to_string(still) + " waiting message(s) for " + agent_name(agent) +
            " handed over (all, or a batch with .has-messages left raised)",
        seen.quiet ? "hook-check printed nothing" : "hook-check handed over none of them"};
  // Serving an agent ends its idle state, whether or not anything was handed over.
  agent.idle_ready = Marker::kAbsent;
  // An inbox file's message may count as waiting for the tool (one that
  // takes inbox files in and hands them over in batches keeps the marker
  // raised for them) or not (one that leaves them to the poll).
  agent.has_messages = free_to_wait                                     ? Marker::kUnknown
                       : still > 0                                      ? Marker::kRaised
                       : inbox_left(*served) > 0 || early_left(*served) ? Marker::kUnknown
                                                                        : Marker::kAbsent;
  return std::nullopt;
}

// Stricter than hook-check: a single byte on stdout, even white space, breaks the promise. A sound
// run raises .idle-ready and leaves .has-messages as the model had it.
std::optional<Violation> Model::judge_hook_idle(std::optional<size_t> served,
                                                const HookSeen& seen) {
  if (served) rows_may_go(*served);
  if (!seen.ended)
    return Violation{"every command ends on its own within the bound", "hook-idle ends",
                     seen.launch_error};
  if (seen.code != 0)
    return Violation{"hooks exit 0", "hook-idle exits 0", "hook-idle " + ending(seen.code)};
  if (!seen.stdout_text.empty()) {
    // Output is a violation in each case; the two searches only find the most telling report, a
    // message printed again before one printed too early.
    for (const auto& m : handed_)
      if (seen.stdout_text.find(message_tag(m.id)) != std::string::npos)
        return Violation{"hook-idle prints nothing",
                         "no output; " + named(m) + " was already handed over",
                         "hook-idle printed it again: " + seen.stdout_text.substr(0, 200)};
    for (const auto& m : waiting_)
      if (seen.stdout_text.find(message_tag(m.id)) != std::string::npos)
        return Violation{"hook-idle prints nothing",
                         "no output; " + named(m) + " stays waiting for hook-check",
                         "hook-idle printed it: " + seen.stdout_text.substr(0, 200)};
    return Violation{"hook-idle prints nothing", "no output at all",
                     "hook-idle printed " + std::to_string(seen.stdout_text.size()) +
                         " bytes: " + seen.stdout_text.substr(0, 200)};
  }
  if (served) agents_[*served].idle_ready = Marker::kRaised;
  return std::nullopt;
}

// Entry i of `seen` must belong to agent i; agents beyond its end are not judged. A known marker
// is wrong both when it is missing and when it is there without reason.
std::optional<Violation> Model::judge_disk(const std::vector<AgentSeen>& seen) const {
  for (size_t i = 0; i < agents_.size() && i < seen.size(); ++i) {
    const Agent& a = agents_[i];
    if (a.has_messages != Marker::kUnknown &&
        (a.has_messages == Marker::kRaised) != seen[i].has_messages) {
      // Used for the report alone. Inbox files are not in this number, so it can be 0 while some
      // are left.
      const size_t w = waiting(i).size();
      return Violation{".has-messages tells the truth",
                       ".has-messages " + marker_text(a.has_messages == Marker::kRaised) + " for " +
                           agent_name(a) + " (" + std::to_string(w) +
                           " message(s) not yet handed over" +
                           (w > 0 ? ", " + named(*waiting(i)[0]) + " among them)" : ")"),
                       ".has-messages " + marker_text(seen[i].has_messages) +
                           (w > 0 && !seen[i].has_messages
                                ? " (cleared while they wait, or they were taken without being "
                                  "handed over)"
                                : "")};
    }
    if (a.idle_ready != Marker::kUnknown && (a.idle_ready == Marker::kRaised) != seen[i].idle_ready)
      return Violation{
          ".idle-ready tells the truth",
          ".idle-ready " + marker_text(a.idle_ready == Marker::kRaised) + " for " + agent_name(a),
          ".idle-ready " + marker_text(seen[i].idle_ready)};
  }
  return std::nullopt;
}

// Compares numbers only: a file replaced by another would not show here.
std::optional<Violation> Model::judge_inbox_kept(size_t agent, size_t before, size_t after) const {
  if (before == after) return std::nullopt;
  return Violation{"hook-idle leaves inbox files for the poll",
                   "the " + std::to_string(before) + " .msg file(s) in the inbox of " +
                       agent_name(agents_[agent]) + " left as they were",
                   std::to_string(after) + " .msg file(s) after hook-idle"};
}

// Rows come in the order they were handed over, across all hand-overs, and are copies, so later
// changes to the model do not reach them.
std::vector<HandedRow> Model::handed_rows(size_t agent) const {
  std::vector<HandedRow> rows;
  for (const HandedRow& row : handed_rows_)
    if (row.agent == agent) rows.push_back(row);
  return rows;
}

// states[i] must describe row i of handed_rows(agent), so the states have to be read in that order
// with no hand-over judged in between. A negative state means that the row is gone.
std::optional<Violation> Model::judge_handed_rows(size_t agent,
                                                  const std::vector<int64_t>& states) const {
  const std::vector<HandedRow> rows = handed_rows(agent);
  for (size_t i = 0; i < rows.size() && i < states.size(); ++i) {
    const int64_t state = states[i];
    // A fresh row must be at 1. Once a later command ran, a missing row (-1) passes as well, but 0
    // still fails, as the message would be waiting again.
    if (state == 1 || (!rows[i].fresh && state != 0)) continue;
    const std::string row = "the planted row of message " + message_tag(rows[i].id) + " in " +
                            agents_[agent].id + "/spool.db with delivered = 1";
    return Violation{"a handed-over spool row is marked delivered",
                     rows[i].fresh ? row : row + ", or gone once a later command of its agent ran",
                     state < 0 ? "the row is gone" : "delivered = " + std::to_string(state)};
  }
  return std::nullopt;
}

// Looks in one direction only: a raised marker passes even if nothing is known to wait, and an
// absent one fails only when a message surely waits.
std::optional<Violation> Model::judge_waiting_marker(size_t agent, bool raised) const {
  const size_t w = known_waiting(agent);
  if (raised || w == 0) return std::nullopt;
  const auto all = waiting(agent);
  // The search cannot fail: w above 0 means that some message is neither early nor an inbox file,
  // and waiting() lists it.
  const Message& first =
      **std::find_if(all.begin(), all.end(), [](const Message* m) { return !m->early; });
  return Violation{".has-messages tells the truth",
                   ".has-messages present for " + agent_name(agents_[agent]) + ": " +
                       std::to_string(w) + " message(s) wait, " + named(first) + " among them",
                   ".has-messages absent"};
}

// Called once hook-check hands over nothing more. Early messages must be gone too, unlike in
// known_waiting(), as accepting them was a promise to hand them over. Inbox files may stay for the
// poll, and then .has-messages remains unknown.
std::optional<Violation> Model::judge_drained(size_t agent) {
  const auto left = waiting(agent);
  if (left.empty()) {
    agents_[agent].has_messages = inbox_left(agent) > 0 ? Marker::kUnknown : Marker::kAbsent;
    agents_[agent].idle_ready = Marker::kAbsent;
    return std::nullopt;
  }
  std::string names;
  // Names five at most to keep the report short: with 7 left it lists five and ends in "and 2
  // more".
  for (size_t i = 0; i < left.size() && i < 5; ++i) names += (i ? "; " : "") + named(*left[i]);
  if (left.size() > 5) names += "; and " + std::to_string(left.size() - 5) + " more";
  return Violation{"every message is handed over, to the agent it was for",
                   "hook-check, run until it hands over nothing more, hands over every message "
                   "waiting for " +
                       agent_name(agents_[agent]),
                   std::to_string(left.size()) + " never handed over: " + names};
}

}  // namespace hook_chain::model
