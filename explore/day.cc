#include "explore/day.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <numeric>
#include <span>
#include <utility>

#include "explore/texts.h"
#include "model/hand_over_count.h"

namespace hook_chain::explore {
namespace {

// What a day leans on. Most days are plain use; the others make one kind of
// step four times as common, so that two rare moments meet (a session moves,
// then its new agent's check; two inbox files, then the idle hook; fifty
// rows, then a check) in seconds rather than minutes. The plain day, 0, is
// what shrinking tends to.
enum class Lean {
  kNone,
  kChecks,
  kRows,
  kTogether,
  kCrowd,
  kMoves,
  kInbox,
  kBadEvents,
  kDamage,
  kCount
};

// What drawing needs to know of the day so far.
struct Planner {
  std::vector<std::string> ids;
  std::vector<std::string> sessions;      // each agent's current one
  std::vector<std::string> all_sessions;  // every session used this day
  std::vector<bool> given_messages;       // an agent that ever had a message
  std::vector<bool> spool_damaged;        // no deliveries to it until the next quiet point
  // Rows each agent's spool holds, and how many of them wait, as far as the
  // day can tell: a hook-check is taken to hand over all.
  std::vector<size_t> spool_rows;
  std::vector<size_t> waiting_rows;
  std::vector<size_t> inbox_files;  // planted since the agent's last hook-check
  // Every deliver so far, to send one of them again: people send "ok" twice.
  struct Sent {
    size_t agent;
    uint64_t id;
    std::string text;
  };
  std::vector<Sent> sent;
  // Ids a message was sent to before any agent had them; a registration
  // takes them first.
  std::vector<std::string> reserved;

  std::vector<std::string> taken_ids() const {
    std::vector<std::string> taken = ids;
    taken.insert(taken.end(), reserved.begin(), reserved.end());
    return taken;
  }
  uint64_t next_message = 1;
  Lean lean = Lean::kNone;
  // How often a new session is one equal to an earlier one under a careless
  // comparison only: a day in five is full of them, so that two such
  // sessions and a hook of the second meet within a day.
  unsigned near_sessions = 0;
  // The host ignores SIGPIPE: what matters then is a hook-check whose
  // stdout nobody reads, so it comes as often as on a day of hook-checks.
  bool sigpipe_ignored = false;
  size_t current = 0;  // the agent last registered, or last moved to
  int woken = -1;      // the agent a session moved to in the step before
};

size_t pick_agent(ChoiceStream& c, const Planner& p) {
  // Now and then the agent the user works in now: the newest (a newcomer is
  // busy, and it is the one drawn as a near miss of an older id when there
  // is one), or the one a session just moved to.
  if (p.ids.size() > 1 && c.chance(20)) return p.current;
  // Among many agents the user works with a few, the first: otherwise the
  // messages to one agent and the hooks of another seldom meet in a crowd.
  const size_t among = p.ids.size() > 4 && c.chance(75) ? 4 : p.ids.size();
  return static_cast<size_t>(c.below(among));
}

// An agent that may receive messages now; -1 when none may.
int pick_recipient(ChoiceStream& c, const Planner& p) {
  const size_t first = pick_agent(c, p);
  for (size_t i = 0; i < p.ids.size(); ++i) {
    const size_t a = (first + i) % p.ids.size();
    if (!p.spool_damaged[a]) return static_cast<int>(a);
  }
  return -1;
}

JsonForm draw_form(ChoiceStream& c, Category category) {
  return static_cast<JsonForm>(c.pick(category));
}

// A hook-check's event: its form and the hook_event_name it carries.
void draw_check_event(ChoiceStream& c, Step& step) {
  step.form = draw_form(c, Category::kEventForm);
  step.event_name = static_cast<EventName>(c.pick(Category::kEventName));
}

// How many agents register at once: a few, or now and then a crowd (past
// 64 agents, lookups that stop early miss).
size_t draw_crowd(ChoiceStream& c, std::span<const unsigned> weights) {
  return c.pick(Category::kCrowd, weights) == 1 ? 40 + c.below(110) : 1 + c.below(3);
}

Step register_agents(ChoiceStream& c, Planner& p, size_t count) {
  Step step;
  step.kind = StepKind::kRegister;
  for (size_t i = 0; i < count; ++i) {
    NewAgent a;
    // An agent a message waits for, most times: it starts after the message
    // was sent to it. A tool may have kept that message in the agent's
    // spool already, so the agent counts as one given a message.
    bool awaited = false;
    if (!p.reserved.empty() && c.chance(80)) {
      a.id = p.reserved.front();
      p.reserved.erase(p.reserved.begin());
      awaited = true;
    } else {
      a.id = draw_agent_id(c, p.taken_ids());
    }
    a.session = draw_session_id(c, p.all_sessions, p.near_sessions);
    a.info_form = draw_form(c, Category::kInfoForm);
    p.ids.push_back(a.id);
    p.sessions.push_back(a.session);
    p.all_sessions.push_back(a.session);
    p.given_messages.push_back(awaited);
    p.spool_damaged.push_back(false);
    p.spool_rows.push_back(0);
    p.waiting_rows.push_back(0);
    p.inbox_files.push_back(0);
    step.agents.push_back(std::move(a));
  }
  if (!p.ids.empty()) p.current = p.ids.size() - 1;
  return step;
}

std::string tagged_text(ChoiceStream& c, Planner& p, Step& step) {
  const uint64_t id = p.next_message++;
  step.ids.push_back(id);
  return draw_text(c, model::message_tag(id));
}

void draw_deliver(ChoiceStream& c, Planner& p, Step& step, int to) {
  step.kind = StepKind::kDeliver;
  // Now and then the very text of an earlier delivery to the same agent,
  // from the same sender or another: the model counts the copies, a tool
  // that takes the second for a repeat of the first loses one.
  const Planner::Sent* earlier = nullptr;
  if (c.pick(Category::kTextAgain) == 1) {
    // One of the last few texts this agent was sent (the oldest of them
    // when it was sent fewer) ...
    uint64_t back = c.below(3);
    for (auto it = p.sent.rbegin(); it != p.sent.rend() && (back > 0 || !earlier); ++it)
      if (it->agent == static_cast<size_t>(to)) {
        earlier = &*it;
        if (back > 0) --back;
      }
    // ... or, when it was sent none, the last text an agent that may take
    // messages now was sent, to that agent.
    for (auto it = p.sent.rbegin(); it != p.sent.rend() && !earlier; ++it)
      if (!p.spool_damaged[it->agent]) earlier = &*it;
    if (earlier == nullptr)
      c.not_taken();
    else
      to = static_cast<int>(earlier->agent);
  }
  step.agent = to;
  step.sender = draw_sender(c, p.ids[static_cast<size_t>(to)]);
  if (earlier != nullptr) {
    step.again = true;
    step.ids.push_back(earlier->id);
    step.texts.push_back(earlier->text);
  } else {
    step.texts.push_back(tagged_text(c, p, step));
    // Short texts only: those are the ones sent twice ("ok", "done").
    if (step.texts[0].size() <= 4096)
      p.sent.push_back({static_cast<size_t>(to), step.ids[0], step.texts[0]});
  }
  p.given_messages[static_cast<size_t>(to)] = true;
  ++p.spool_rows[static_cast<size_t>(to)];
  ++p.waiting_rows[static_cast<size_t>(to)];
}

// A deliver, hook-check or hook-idle: the steps that may run at once.
bool draw_simple(ChoiceStream& c, Planner& p, Step& step, unsigned kind) {
  if (kind == 0) {
    const int to = pick_recipient(c, p);
    if (to < 0) return false;
    draw_deliver(c, p, step, to);
    return true;
  }
  step.kind = kind == 1 ? StepKind::kHookCheck : StepKind::kHookIdle;
  size_t agent = pick_agent(c, p);
  // The host wakes the agent a message waits for: one hook in three goes to
  // such an agent when there is one.
  if (c.chance(35))
    for (size_t i = 0; i < p.ids.size(); ++i) {
      const size_t a = (agent + i) % p.ids.size();
      if (p.waiting_rows[a] > 0 || p.inbox_files[a] > 0) {
        agent = a;
        break;
      }
    }
  step.agent = static_cast<int>(agent);
  if (kind == 1) {
    draw_check_event(c, step);
    p.waiting_rows[agent] = p.inbox_files[agent] = 0;
  } else {
    step.form = draw_form(c, Category::kEventForm);
  }
  return true;
}

// How many rows to plant: mostly a few; now and then enough to bring the
// spool's rows, or its waiting rows, to an edge where batches and
// thresholds break, or an edge's worth at once.
size_t draw_row_count(ChoiceStream& c, const Planner& p, size_t agent) {
  static const size_t kEdges[] = {39, 40, 41, 49, 50, 51, 63, 64, 65, 99, 100, 101, 128};
  const size_t counted = c.pick(Category::kRowCount);
  if (counted == 0) return 1 + c.below(4);
  const size_t drawn = c.below(std::size(kEdges));
  const size_t have = counted == 2 ? p.spool_rows[agent] : counted == 3 ? p.waiting_rows[agent] : 0;
  // The drawn edge, or the next one the rows have not passed yet.
  for (size_t i = 0; i < std::size(kEdges); ++i)
    if (const size_t edge = kEdges[(drawn + i) % std::size(kEdges)]; edge > have)
      return edge - have;
  c.not_taken();
  return 1 + c.below(4);
}

// The kinds of step, in the order their weights are listed.
enum Kind : unsigned {
  kDeliver,
  kCheck,
  kIdle,
  kRows,
  kTogether,
  kRegister,
  kMove,
  kInbox,
  kBad,
  kDamage,
  kQuiet,
  kKinds
};

// How often each kind comes, in a hundred steps of a plain day: plain use
// first, the seven's shapes, so a day reads like a day.
constexpr unsigned kPlainWeights[kKinds] = {26, 24, 11, 7, 8, 4, 7, 4, 4, 3, 2};

// How often each kind comes on a day that leans on `lean`: its kind four
// times as often.
std::array<unsigned, kKinds> weights_of(Lean lean) {
  std::array<unsigned, kKinds> w;
  std::copy(std::begin(kPlainWeights), std::end(kPlainWeights), w.begin());
  static const Kind kLeanKind[] = {kKinds, kCheck, kRows, kTogether, kRegister,
                                   kMove,  kInbox, kBad,  kDamage};
  static_assert(std::size(kLeanKind) == static_cast<size_t>(Lean::kCount));
  const Kind k = kLeanKind[static_cast<size_t>(lean)];
  if (k != kKinds) w[k] *= 4;
  return w;
}

Kind draw_kind(ChoiceStream& c, const Planner& p) {
  const auto w = weights_of(p.lean);
  return static_cast<Kind>(c.pick(Category::kStep, w));
}

Step draw_step(ChoiceStream& c, Planner& p) {
  Step step;
  if (p.woken >= 0) {
    const size_t agent = static_cast<size_t>(std::exchange(p.woken, -1));
    // A session moves because the user goes on with it there: the next
    // step is often that agent's prompt, its hook-check.
    if (c.chance(50)) {
      step.kind = StepKind::kHookCheck;
      step.agent = static_cast<int>(agent);
      draw_check_event(c, step);
      p.waiting_rows[agent] = p.inbox_files[agent] = 0;
      return step;
    }
  }
  switch (draw_kind(c, p)) {
    case kDeliver:
      // Now and then to an agent that is not registered yet: a message sent
      // while its recipient starts. The tool may refuse it or keep it.
      if (c.pick(Category::kRecipient) == 1) {
        step.kind = StepKind::kDeliver;
        step.recipient = draw_agent_id(c, p.taken_ids());
        p.reserved.push_back(step.recipient);
        step.sender = draw_sender(c, step.recipient);
        step.texts.push_back(tagged_text(c, p, step));
        return step;
      }
      if (draw_simple(c, p, step, 0)) return step;
      break;
    case kCheck: {
      draw_simple(c, p, step, 1);
      // The host that stops reading: one time in twelve, and on a day that
      // leans on hook-checks, one time in three.
      static const unsigned kLeaning[] = {67, 16, 17};
      step.output = static_cast<Output>(p.lean == Lean::kChecks || p.sigpipe_ignored
                                            ? c.pick(Category::kStdout, kLeaning)
                                            : c.pick(Category::kStdout));
      // Now and then after a tool that printed a lot: the host passes its
      // whole output in the event, a megabyte or two.
      step.tool_output = c.pick(Category::kToolOutput) << 20;
      return step;
    }
    case kIdle:
      draw_simple(c, p, step, 2);
      return step;
    case kRows: {
      const int to = pick_recipient(c, p);
      if (to < 0) break;
      step.kind = StepKind::kPlantRows;
      step.agent = to;
      step.sender = draw_row_sender(c);
      const size_t rows = draw_row_count(c, p, static_cast<size_t>(to));
      // Other writers' spools: ids past what 32 bits hold, their clocks in
      // created_at, the journal in WAL mode.
      step.row_ids = static_cast<RowIds>(c.pick(Category::kRowIds));
      step.row_time = static_cast<RowTime>(c.pick(Category::kRowTime));
      step.wal = c.pick(Category::kJournal) == 1;
      // Past the first few, the texts come from a stream of their own, so
      // that the step reads as many choices whatever the count: the count
      // may depend on the rows before, and a day with fewer of them must
      // leave the steps after this one as they were. Its seed at 0 draws
      // the plainest texts.
      const uint64_t rest_seed = c.below(1u << 30);
      ChoiceStream rest(rest_seed, {}, rest_seed == 0);
      for (size_t i = 0; i < rows; ++i)
        step.texts.push_back(tagged_text(i < 4 ? c : rest, p, step));
      p.given_messages[static_cast<size_t>(to)] = true;
      p.spool_rows[static_cast<size_t>(to)] += rows;
      p.waiting_rows[static_cast<size_t>(to)] += rows;
      return step;
    }
    case kTogether: {
      step.kind = StepKind::kTogether;
      const size_t shape = c.pick(Category::kAtOnce);
      const int busy = shape == 2 ? pick_recipient(c, p) : -1;
      if (shape == 2 && busy < 0) c.not_taken();
      if (busy >= 0) {
        // A busy hour: one agent gets dozens of messages, one after the
        // other, so its spool passes through every count on the way.
        step.at_once = false;
        step.at_once_choice = SIZE_MAX;
        const size_t n = 10 + c.below(60);
        for (size_t i = 0; i < n; ++i) {
          Step one;
          draw_deliver(c, p, one, busy);
          step.together.push_back(std::move(one));
        }
        return step;
      }
      // Fresh choices almost always run them at once; shrunk to 0, one by one.
      step.at_once_choice = c.position();
      step.at_once = c.below(1000) != 0;
      const size_t n = 2 + c.below(4);
      // Mostly many senders at one agent and its checks: where races live.
      for (size_t i = 0; i < n; ++i) {
        Step one;
        if (draw_simple(c, p, one, static_cast<unsigned>(c.below(3) == 0 ? 1 : c.below(2))))
          step.together.push_back(std::move(one));
      }
      // Now and then one sender's: a script that sends several messages at
      // once, or one agent's replies racing each other.
      if (shape == 1) {
        const std::string* sender = nullptr;
        for (Step& one : step.together)
          if (one.kind == StepKind::kDeliver) {
            if (sender == nullptr)
              sender = &one.sender;
            else
              one.sender = *sender;
          }
      }
      if (!step.together.empty()) return step;
      break;
    }
    case kRegister: {
      static const unsigned kNowAndThen[] = {80, 20};
      return register_agents(c, p, draw_crowd(c, kNowAndThen));
    }
    case kMove: {
      if (p.ids.empty()) break;
      step.kind = StepKind::kMoveSession;
      step.agent = static_cast<int>(pick_agent(c, p));
      // Any agent but this one.
      const size_t other =
          (static_cast<size_t>(step.agent) + 1 + c.below(p.ids.size() - 1)) % p.ids.size();
      const bool from_other = c.pick(Category::kMove) == 0;
      if (from_other && other == static_cast<size_t>(step.agent)) c.not_taken();
      if (from_other && other != static_cast<size_t>(step.agent)) {
        // The other agent's session moves here; the other gets a new one.
        step.other = static_cast<int>(other);
        step.session = p.sessions[other];
        step.other_session = draw_session_id(c, p.all_sessions, p.near_sessions);
        p.all_sessions.push_back(step.other_session);
        p.sessions[other] = step.other_session;
      } else {
        step.session = draw_session_id(c, p.all_sessions, p.near_sessions);
        p.all_sessions.push_back(step.session);
      }
      p.sessions[static_cast<size_t>(step.agent)] = step.session;
      // A session moves to where the user works now.
      p.current = static_cast<size_t>(step.agent);
      p.woken = step.agent;
      return step;
    }
    case kInbox: {
      step.kind = StepKind::kPlantInbox;
      step.agent = static_cast<int>(pick_agent(c, p));
      step.sender = draw_sender(c, p.ids[static_cast<size_t>(step.agent)]);
      step.content = c.below(1u << 30);
      // Now and then several at once: an inbox seldom holds only one file
      // when its agent has been away.
      const size_t files = c.pick(Category::kInboxFiles) == 1 ? 2 + c.below(2) : 1;
      step.beside = c.pick(Category::kInboxBeside) == 1;
      for (size_t i = 0; i < files; ++i) step.texts.push_back(tagged_text(c, p, step));
      p.inbox_files[static_cast<size_t>(step.agent)] += files;
      return step;
    }
    case kBad:
      step.kind = StepKind::kBadEvent;
      step.idle = c.chance(50);
      // A huge event one time in five beside the other kinds: the one a
      // fixed buffer breaks on, and rare among ten.
      step.bad = static_cast<BadEvent>(c.pick(Category::kBadEvent));
      step.content = c.below(1u << 30);
      return step;
    case kDamage: {
      step.kind = StepKind::kDamage;
      step.damage = static_cast<Damage>(c.pick(Category::kDamageKind));
      step.agent = static_cast<int>(pick_agent(c, p));
      step.content = c.below(1u << 30);
      // The file is a message too, though not text: it carries a tag.
      if (step.damage == Damage::kInboxNotText) step.ids.push_back(p.next_message++);
      const bool spool =
          step.damage == Damage::kEmptySpool || step.damage == Damage::kSpoolWithoutTable;
      if (spool) {
        // The first agent from the one picked that has had no message.
        for (size_t i = 0; i < p.ids.size(); ++i) {
          const size_t a = (static_cast<size_t>(step.agent) + i) % p.ids.size();
          if (!p.given_messages[a]) {
            step.agent = static_cast<int>(a);
            break;
          }
        }
        // ... and one beside it that can still take messages, as it cannot
        // until the next quiet point.
        size_t others = 0;
        for (size_t a = 0; a < p.ids.size(); ++a)
          others += a != static_cast<size_t>(step.agent) && !p.spool_damaged[a];
        if (p.given_messages[static_cast<size_t>(step.agent)] || others == 0) {
          c.not_taken();
          step.damage = Damage::kCacheRandomBytes;  // its messages are not ours to destroy
        } else {
          p.spool_damaged[static_cast<size_t>(step.agent)] = true;
        }
      }
      return step;
    }
    default:
      step.kind = StepKind::kQuiet;
      p.spool_damaged.assign(p.ids.size(), false);
      return step;
  }
  // The drawn step could not be made here: a hook-check is always possible.
  step = Step{};
  draw_simple(c, p, step, 1);
  return step;
}

// The host of the day, each of its ways from a category of its own.
Host draw_host(ChoiceStream& c) {
  Host host;
  host.qet = static_cast<QetHome>(c.pick(Category::kQetHome));
  host.session_env = static_cast<SessionEnv>(c.pick(Category::kSessionEnv));
  host.locale = static_cast<Locale>(c.pick(Category::kLocale));
  host.own_home_only = c.pick(Category::kHomeVars) == 1;
  host.stdin_in_pieces = c.pick(Category::kStdinWrites) == 1;
  host.working_dir = static_cast<WorkingDir>(c.pick(Category::kWorkingDir));
  host.sigpipe_ignored = c.pick(Category::kSigpipe) == 1;
  return host;
}

}  // namespace

Day draw_day(ChoiceStream& c) {
  Planner p;
  Day day;
  {
    const size_t begin = c.position();
    // The host first: the steps may lean on its ways. Its choices count as
    // the first step's, so shrinking lowers them with that step's.
    day.host = draw_host(c);
    p.sigpipe_ignored = day.host.sigpipe_ignored;
    if (c.chance(20)) p.near_sessions = 50;
    // One day in ten starts crowded: every step of it among many agents.
    static const unsigned kOneDayInTen[] = {90, 10};
    Step first = register_agents(c, p, draw_crowd(c, kOneDayInTen));
    first.choices_begin = begin;
    first.choices_end = c.position();
    day.steps.push_back(std::move(first));
  }
  if (c.chance(40))
    p.lean = static_cast<Lean>(1 + c.below(static_cast<uint64_t>(Lean::kCount) - 1));
  // Each step is preceded by a choice to go on, so a shortened record ends
  // the day where it ends instead of drawing plain steps from zeros.
  const unsigned go_on = c.chance(10) ? 99 : 96;
  for (;;) {
    const size_t begin = c.position();
    if (!c.go_on(go_on)) break;
    Step step = draw_step(c, p);
    step.choices_begin = begin;
    step.choices_end = c.position();
    day.steps.push_back(std::move(step));
  }
  Step quiet;
  quiet.kind = StepKind::kQuiet;
  quiet.choices_begin = quiet.choices_end = c.position();
  day.steps.push_back(std::move(quiet));
  day.agents = p.ids.size();
  day.picks = c.picks();
  return day;
}

std::optional<std::string> session_variable(const Host& host, const std::string& session) {
  switch (host.session_env) {
    case SessionEnv::kAbsent:
      return std::nullopt;
    case SessionEnv::kEmpty:
      return std::string();
    case SessionEnv::kTheEvents:
      break;
  }
  return session;
}

std::string qet_folder(const Day& day) {
  switch (day.host.qet) {
    case QetHome::kDotQet:
    case QetHome::kTrailingSeparator:
    case QetHome::kForwardSlashes:
      return ".qet";
    case QetHome::kElsewhere:
      return "qet-elsewhere";
    case QetHome::kSpacesAndAccents:
      return "Données de l'agent é";
    case QetHome::kUriSpecials:
#ifdef _WIN32
      return "qet#1%20&mode=ro";
#else
      return "qet#1?x=%20&mode=ro";
#endif
  }
  return ".qet";
}

std::filesystem::path qet_home_path(const Day& day, const std::filesystem::path& home) {
  const std::string folder = qet_folder(day);
  std::filesystem::path path = home / std::u8string(folder.begin(), folder.end());
  // An empty last part: the separator at its end.
  if (day.host.qet == QetHome::kTrailingSeparator) path /= "";
  // Spelt as given, separators and all: a path keeps its own.
  if (day.host.qet == QetHome::kForwardSlashes)
    path = std::filesystem::path(path.generic_u8string());
  return path;
}

}  // namespace hook_chain::explore
