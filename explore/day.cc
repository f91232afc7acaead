#include "explore/day.h"

#include "explore/texts.h"
#include "model/hand_over_count.h"

namespace hook_chain::explore {
namespace {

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
  uint64_t next_message = 1;
};

size_t pick_agent(ChoiceStream& c, const Planner& p) {
  // Now and then the newest agent: a newcomer is busy, and it is the one
  // drawn as a near miss of an older id when there is one.
  if (p.ids.size() > 1 && c.chance(20)) return p.ids.size() - 1;
  return static_cast<size_t>(c.below(p.ids.size()));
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

JsonForm draw_form(ChoiceStream& c) {
  return c.chance(30) ? static_cast<JsonForm>(1 + c.below(static_cast<int>(JsonForm::kCount) - 1))
                      : JsonForm::kCompact;
}

Step register_agents(ChoiceStream& c, Planner& p, size_t count) {
  Step step;
  step.kind = StepKind::kRegister;
  for (size_t i = 0; i < count; ++i) {
    NewAgent a;
    a.id = draw_agent_id(c, p.ids);
    a.session = draw_session_id(c, p.all_sessions);
    a.info_form = draw_form(c);
    p.ids.push_back(a.id);
    p.sessions.push_back(a.session);
    p.all_sessions.push_back(a.session);
    p.given_messages.push_back(false);
    p.spool_damaged.push_back(false);
    p.spool_rows.push_back(0);
    p.waiting_rows.push_back(0);
    step.agents.push_back(std::move(a));
  }
  return step;
}

std::string tagged_text(ChoiceStream& c, Planner& p, Step& step) {
  const uint64_t id = p.next_message++;
  step.ids.push_back(id);
  return draw_text(c, model::message_tag(id));
}

void draw_deliver(ChoiceStream& c, Planner& p, Step& step, int to) {
  step.kind = StepKind::kDeliver;
  step.agent = to;
  step.sender = draw_sender(c);
  step.texts.push_back(tagged_text(c, p, step));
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
  step.agent = static_cast<int>(pick_agent(c, p));
  step.form = draw_form(c);
  if (kind == 1) p.waiting_rows[static_cast<size_t>(step.agent)] = 0;
  return true;
}

// How many rows to plant: mostly a few; now and then enough to bring the
// spool's rows, or its waiting rows, to an edge where batches and
// thresholds break, or an edge's worth at once.
size_t draw_row_count(ChoiceStream& c, const Planner& p, size_t agent) {
  static const size_t kEdges[] = {39, 40, 41, 49, 50, 51, 63, 64, 65, 99, 100, 101, 128};
  if (!c.chance(15)) return 1 + c.below(4);
  const size_t edge = kEdges[c.below(std::size(kEdges))];
  const uint64_t counted = c.below(3);
  const size_t have = counted == 1 ? p.spool_rows[agent] : counted == 2 ? p.waiting_rows[agent] : 0;
  return edge > have ? edge - have : 1 + c.below(4);
}

Step draw_step(ChoiceStream& c, Planner& p) {
  Step step;
  const uint64_t roll = c.below(100);
  // Plain use first: the seven's shapes, so a day reads like a day.
  if (roll < 26) {
    if (draw_simple(c, p, step, 0)) return step;
  } else if (roll < 50) {
    draw_simple(c, p, step, 1);
    if (c.chance(4)) step.output = c.chance(50) ? Output::kBroken : Output::kClosed;
    // Now and then after a tool that printed a lot: the host passes its
    // whole output in the event, a megabyte or two.
    if (c.chance(5)) step.tool_output = (1 + c.below(2)) << 20;
    return step;
  } else if (roll < 61) {
    draw_simple(c, p, step, 2);
    return step;
  } else if (roll < 68) {
    const int to = pick_recipient(c, p);
    if (to >= 0) {
      step.kind = StepKind::kPlantRows;
      step.agent = to;
      step.sender = draw_row_sender(c);
      const size_t rows = draw_row_count(c, p, static_cast<size_t>(to));
      for (size_t i = 0; i < rows; ++i) step.texts.push_back(tagged_text(c, p, step));
      p.given_messages[static_cast<size_t>(to)] = true;
      p.spool_rows[static_cast<size_t>(to)] += rows;
      p.waiting_rows[static_cast<size_t>(to)] += rows;
      return step;
    }
  } else if (roll < 76) {
    step.kind = StepKind::kTogether;
    const int busy = c.chance(25) ? pick_recipient(c, p) : -1;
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
    if (!step.together.empty()) return step;
  } else if (roll < 80) {
    // Now and then a crowd: past 64 agents, lookups that stop early miss.
    return register_agents(c, p, c.chance(20) ? 40 + c.below(110) : 1 + c.below(3));
  } else if (roll < 87 && p.ids.size() > 0) {
    step.kind = StepKind::kMoveSession;
    step.agent = static_cast<int>(pick_agent(c, p));
    // Any agent but this one.
    const size_t other =
        (static_cast<size_t>(step.agent) + 1 + c.below(p.ids.size() - 1)) % p.ids.size();
    if (other != static_cast<size_t>(step.agent) && c.chance(65)) {
      // The other agent's session moves here; the other gets a new one.
      step.other = static_cast<int>(other);
      step.session = p.sessions[other];
      step.other_session = draw_session_id(c, p.all_sessions);
      p.all_sessions.push_back(step.other_session);
      p.sessions[other] = step.other_session;
    } else {
      step.session = draw_session_id(c, p.all_sessions);
      p.all_sessions.push_back(step.session);
    }
    p.sessions[static_cast<size_t>(step.agent)] = step.session;
    return step;
  } else if (roll < 91) {
    step.kind = StepKind::kPlantInbox;
    step.agent = static_cast<int>(pick_agent(c, p));
    step.sender = draw_sender(c);
    step.content = c.below(1u << 30);
    // Now and then several at once: an inbox seldom holds only one file
    // when its agent has been away.
    const size_t files = c.chance(35) ? 2 + c.below(2) : 1;
    for (size_t i = 0; i < files; ++i) step.texts.push_back(tagged_text(c, p, step));
    return step;
  } else if (roll < 95) {
    step.kind = StepKind::kBadEvent;
    step.idle = c.chance(50);
    // A huge event one time in five beside the other kinds: the one a
    // fixed buffer breaks on, and rare among ten.
    step.bad = c.chance(20) ? BadEvent::kHuge
                            : static_cast<BadEvent>(c.below(static_cast<int>(BadEvent::kCount)));
    step.content = c.below(1u << 30);
    return step;
  } else if (roll < 98) {
    step.kind = StepKind::kDamage;
    step.damage = static_cast<Damage>(c.below(static_cast<int>(Damage::kCount)));
    step.agent = static_cast<int>(pick_agent(c, p));
    step.content = c.below(1u << 30);
    const bool spool =
        step.damage == Damage::kEmptySpool || step.damage == Damage::kSpoolWithoutTable;
    if (spool) {
      if (p.given_messages[static_cast<size_t>(step.agent)])
        step.damage = Damage::kCacheRandomBytes;  // its messages are not ours to destroy
      else
        p.spool_damaged[static_cast<size_t>(step.agent)] = true;
    }
    return step;
  } else {
    step.kind = StepKind::kQuiet;
    p.spool_damaged.assign(p.ids.size(), false);
    return step;
  }
  // The drawn step could not be made here: a hook-check is always possible.
  step = Step{};
  draw_simple(c, p, step, 1);
  return step;
}

}  // namespace

Day draw_day(ChoiceStream& c) {
  Planner p;
  Day day;
  {
    const size_t begin = c.position();
    // One day in ten starts crowded: every step of it among many agents.
    Step first = register_agents(c, p, c.chance(10) ? 40 + c.below(110) : 1 + c.below(3));
    first.choices_begin = begin;
    first.choices_end = c.position();
    day.steps.push_back(std::move(first));
  }
  // Each step is preceded by a choice to go on, so a shortened record ends
  // the day where it ends instead of drawing plain steps from zeros.
  const unsigned go_on = c.chance(10) ? 99 : 96;
  for (;;) {
    const size_t begin = c.position();
    if (!c.chance(go_on)) break;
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
  return day;
}

}  // namespace hook_chain::explore
