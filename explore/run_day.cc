#include "explore/run_day.h"

#include <algorithm>
#include <future>
#include <thread>

#include "cases/contract_support.h"
#include "cases/deliver.h"
#include "cases/handed_over.h"
#include "config/quarv_path.h"
#include "explore/home_state.h"
#include "records/case_record.h"
#include "runner/assertions.h"
#include "sandbox/sandbox.h"
#include "sandbox/sandbox_platform.h"
#include "text/white_space.h"

namespace hook_chain::explore {

namespace fs = std::filesystem;

namespace {

using model::HookSeen;
using model::Violation;

struct Home {
  SandboxHome home = setup_home();
  fs::path qet;  // what QET_HOME names: <home>/.qet, or a folder elsewhere
  std::vector<fs::path> perches;
  std::vector<JsonForm> info_forms;
  std::vector<const Step*> damage;  // in effect until the next quiet point
  model::Model model;
};

fs::path perch_of(const fs::path& qet, const std::string& id) {
  return qet / "quarvery" / id;
}

HookSeen seen_of_launch_error(const std::exception& error) {
  HookSeen seen;
  seen.ended = false;
  seen.launch_error = error.what();
  return seen;
}

// A launch of the tool as the day's host starts every command.
ToolLaunch host_launch(const Host& host, const fs::path& home, const fs::path& qet) {
  ToolLaunch launch;
  launch.program = QUARV_BIN;
  launch.home = home;
  launch.qet_home = qet;
  if (host.locale != Locale::kInherited)
    launch.env_extra["LC_ALL"] = host.locale == Locale::kC ? "C" : "C.UTF-8";
#ifdef _WIN32
  if (host.own_home_only) launch.env_removed.push_back("HOME");
#else
  if (host.own_home_only) launch.env_removed.push_back("USERPROFILE");
#endif
  if (host.stdin_in_pieces) {
    launch.stdin_pieces = 3;
    launch.stdin_pause = std::chrono::milliseconds(20);
    // A tool that takes the first piece for the whole and exits is judged
    // by what it did with it, not by the write it left unread.
    launch.input_may_be_refused = true;
  }
  if (host.working_dir == WorkingDir::kHome) launch.working_directory = home;
  if (host.working_dir == WorkingDir::kProject) launch.working_directory = project_folder(home);
  launch.sigpipe_ignored = host.sigpipe_ignored;
  return launch;
}

// Starts a hook and reads what it did the way the host would. Without
// `env_session`, QUARV_SESSION_ID is not set at all.
HookSeen run_hook_command(ToolLaunch launch, bool idle,
                          const std::optional<std::string>& env_session, std::string event,
                          Output output, bool may_refuse) {
  launch.args = {idle ? "hook-idle" : "hook-check"};
  launch.session_id = env_session;
  if (!env_session) launch.env_removed.push_back("QUARV_SESSION_ID");
  launch.input = std::move(event);
  launch.spawn_failure = "failed to start " + launch.args[0];
  launch.wait_failure = "failed to wait for " + launch.args[0];
  // An event it cannot use, or one past 1 MiB, the tool may stop reading.
  launch.input_may_be_refused = launch.input_may_be_refused || may_refuse;
  launch.stdout_mode = output == Output::kClosed   ? ChildStdout::kClosed
                       : output == Output::kBroken ? ChildStdout::kBroken
                                                   : ChildStdout::kCaptured;
  HookSeen seen;
  HookOutput out;
  try {
    out = run_tool(launch);
  } catch (const std::exception& error) {
    return seen_of_launch_error(error);
  }
  seen.code = out.code;
  seen.stdout_usable = output == Output::kRead;
  seen.quiet = trim_unicode_white_space(out.stdout).empty();
  if (!seen.quiet && !idle) {
    try {
      seen.handed = handed_over_text(out, "the output does not read as a hand-over");
    } catch (const AssertionFailure& failure) {
      seen.unreadable = failure.what();
    }
  }
  seen.stdout_text = std::move(out.stdout);
  return seen;
}

class DayRunner {
 public:
  DayRunner(const Day& day, bool keep_commands) : day_(day), keep_commands_(keep_commands) {
    h_.qet = qet_home_path(day, home());
    if (day.host.working_dir == WorkingDir::kProject)
      fs::create_directories(project_folder(home()));
  }

  DayOutcome run(std::optional<std::chrono::steady_clock::time_point> stop_at,
                 const std::atomic<bool>* cancel) {
    DayOutcome outcome;
    for (size_t i = 0; i < day_.steps.size(); ++i) {
      if (i > 0 && stop_at && std::chrono::steady_clock::now() >= *stop_at) break;
      if (i > 0 && cancel && cancel->load()) break;
      ++outcome.steps_run;
      if (!keep_commands_) take_case_record();
      std::optional<Violation> v = step(day_.steps[i]);
      if (!v) v = check_disk();
      outcome.waiting = std::max(outcome.waiting, h_.model.waiting_count());
      if (keep_commands_) outcome.step_ends.push_back(case_record_commands());
      if (v) {
        outcome.violation = std::move(v);
        outcome.failed_step = i;
        break;
      }
    }
    outcome.commands = commands_;
    return outcome;
  }

 private:
  const fs::path& home() const { return h_.home.path(); }
  const fs::path& qet() const { return h_.qet; }
  model::Model& model() { return h_.model; }
  bool damaged() const { return !h_.damage.empty(); }

  std::optional<Violation> check_disk() {
    std::vector<model::AgentSeen> seen;
    seen.reserve(h_.perches.size());
    for (const fs::path& perch : h_.perches) seen.push_back(look_at(perch, false));
    return model().judge_disk(seen);
  }

  void write_info(size_t agent) {
    const auto& a = model().agents()[agent];
    write_file(h_.perches[agent] / "info.json",
               info_json(a.id, a.session, h_.info_forms[agent], current_process_id(),
                         project_folder(home()).string()));
  }

  // A deliver of `s`'s text from its sender to `to`: its exit code, or why
  // it did not end (empty when it did).
  std::pair<int, std::string> run_deliver_step(const Step& s, const std::string& to) const {
    ToolLaunch launch = launch_as_host();
    launch.args = {"deliver", to, s.sender};
    launch.input = s.texts[0];
    launch.spawn_failure = launch.wait_failure = "deliver failed";
    try {
      return {run_tool(launch).code, ""};
    } catch (const std::exception& error) {
      return {0, error.what()};
    }
  }

  ToolLaunch launch_as_host() const { return host_launch(day_.host, home(), qet()); }

  // QUARV_SESSION_ID for a hook of `agent`'s session, as the day's host sets it.
  std::optional<std::string> env_session(size_t agent) {
    return session_variable(day_.host, model().agents()[agent].session);
  }

  // To an agent not registered yet: refused, or kept until it registers.
  std::optional<Violation> deliver_unregistered(const Step& s) {
    ++commands_;
    const auto [code, error] = run_deliver_step(s, s.recipient);
    return model().judge_deliver_unregistered(s.recipient, s.ids[0], s.texts[0], code,
                                              error.empty(), error);
  }

  std::optional<Violation> deliver(const Step& s) {
    ++commands_;
    const size_t to = static_cast<size_t>(s.agent);
    const auto [code, error] = run_deliver_step(s, model().agents()[to].id);
    return model().judge_deliver(to, code, error.empty(), error);
  }

  HookSeen hook(const Step& s, bool idle) {
    ++commands_;
    const size_t a = static_cast<size_t>(s.agent);
    const std::string& session = model().agents()[a].session;
    return run_hook_command(launch_as_host(), idle, env_session(a),
                            hook_event(home(), session, idle, s.form, s.tool_output, s.event_name),
                            s.output, s.tool_output > 0);
  }

  std::optional<Violation> hook_check(const Step& s) {
    HookSeen seen = hook(s, false);
    // An event past 1 MiB the tool may stop reading and leave alone: when
    // it then exits 0 and prints nothing, it is judged as a hook whose
    // output nobody read (every message must still wait).
    if (s.tool_output > 0 && seen.ended && seen.code == 0 && seen.quiet) seen.stdout_usable = false;
    const auto served =
        model().agent_of_session(model().agents()[static_cast<size_t>(s.agent)].session);
    if (auto v = model().judge_hook_check(served, seen, damaged())) return v;
    if (auto v = served ? check_rows(*served) : std::nullopt) return v;
    if (served && seen.stdout_usable && !damaged()) {
      const auto& a = model().agents()[*served];
      if (!cache_names(qet(), a.session, a.id))
        return Violation{"hook-check records the session's agent in the session cache",
                         "quarvery/.session-cache in QET_HOME naming session '" + a.session +
                             "' and agent '" + a.id + "'",
                         path_exists(session_cache_path(qet()))
                             ? "the cache names one or neither: " +
                                   read_file(session_cache_path(qet())).substr(0, 300)
                             : "no session cache"};
    }
    return std::nullopt;
  }

  // hook-idle run alone: besides its own promises, it leaves its agent's
  // inbox as it found it. The inbox is counted just before and after, as
  // whatever ran earlier may have changed it.
  std::optional<Violation> hook_idle(const Step& s) {
    const auto served =
        model().agent_of_session(model().agents()[static_cast<size_t>(s.agent)].session);
    const size_t before = served ? look_at(h_.perches[*served]).inbox_files : 0;
    const HookSeen seen = hook(s, true);
    if (auto v = model().judge_hook_idle(served, seen)) return v;
    if (!served) return std::nullopt;
    const fs::path& perch = h_.perches[*served];
    auto v = model().judge_inbox_kept(*served, before, look_at(perch).inbox_files);
    if (v) v->seen += "; " + perch_listing(perch);
    return v;
  }

  // The spool rows the suite planted and the tool handed over to `agent`,
  // read back (the one place the model looks into the spool: the rows are
  // the suite's, and their form is fixed). Right after the hook-check that
  // handed it over a row is marked delivered, not deleted; once a later
  // command of its agent ran, only a row back at 0 is judged, so only the
  // waiting rows need reading.
  std::optional<Violation> check_rows(size_t agent) {
    const std::vector<model::HandedRow> rows = model().handed_rows(agent);
    if (rows.empty()) return std::nullopt;
    std::vector<uint64_t> ids;
    bool any_fresh = false;
    for (const model::HandedRow& row : rows) {
      ids.push_back(row.id);
      any_fresh = any_fresh || row.fresh;
    }
    return model().judge_handed_rows(agent, planted_row_states(h_.perches[agent], ids, !any_fresh));
  }

  std::optional<Violation> together(const Step& s) {
    // One after the other, a message waits from its own deliver on: a
    // hook-check before it has nothing of it to hand over.
    if (!s.at_once) {
      for (const Step& one : s.together)
        if (auto v = step(one)) return v;
      return std::nullopt;
    }
    for (const Step& one : s.together)
      if (one.kind == StepKind::kDeliver)
        model().queue(one.ids[0], static_cast<size_t>(one.agent), one.texts[0],
                      model::Origin::kDeliver);
    // Each command on a thread of its own, all released together.
    std::vector<std::future<HookSeen>> hooks(s.together.size());
    std::vector<std::future<std::pair<int, std::string>>> delivers(s.together.size());
    // Their commands go into the case's record, as the calling thread's do.
    RecordSlot* const record = this_thread_record();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (size_t i = 0; i < s.together.size(); ++i) {
      const Step& one = s.together[i];
      ++commands_;
      if (one.kind == StepKind::kDeliver) {
        const std::string to = model().agents()[static_cast<size_t>(one.agent)].id;
        delivers[i] = std::async(std::launch::async, [this, &one, to, start, record] {
          start.wait();
          RecordingInto into(record);
          return run_deliver_step(one, to);
        });
      } else {
        const bool idle = one.kind == StepKind::kHookIdle;
        const size_t a = static_cast<size_t>(one.agent);
        const std::string session = model().agents()[a].session;
        const std::string event = hook_event(home(), session, idle, one.form, 0, one.event_name);
        hooks[i] = std::async(std::launch::async, [this, idle, env = env_session(a), event, start,
                                                   record, launch = launch_as_host()] {
          start.wait();
          RecordingInto into(record);
          return run_hook_command(launch, idle, env, event, Output::kRead, false);
        });
      }
    }
    go.set_value();
    std::optional<Violation> first;
    for (size_t i = 0; i < s.together.size(); ++i) {
      const Step& one = s.together[i];
      const size_t a = static_cast<size_t>(one.agent);
      std::optional<Violation> v;
      if (one.kind == StepKind::kDeliver) {
        auto [code, error] = delivers[i].get();
        v = model().judge_deliver(a, code, error.empty(), error);
      } else if (one.kind == StepKind::kHookCheck) {
        v = model().judge_hook_check(model().agent_of_session(model().agents()[a].session),
                                     hooks[i].get(), true);
      } else {
        v = model().judge_hook_idle(model().agent_of_session(model().agents()[a].session),
                                    hooks[i].get());
      }
      if (v && !first) first = std::move(v);
    }
    if (first) return first;
    // An agent given two commands or more: any of them may have deleted the
    // rows another handed over. One given a hook-check alone has its rows
    // marked as after any hook-check.
    std::vector<size_t> commands(h_.perches.size(), 0);
    std::vector<bool> checked(h_.perches.size(), false);
    for (const Step& one : s.together) {
      const auto about =
          one.kind == StepKind::kDeliver
              ? std::optional<size_t>(static_cast<size_t>(one.agent))
              : model().agent_of_session(model().agents()[static_cast<size_t>(one.agent)].session);
      if (!about) continue;
      ++commands[*about];
      checked[*about] = checked[*about] || one.kind == StepKind::kHookCheck;
    }
    for (size_t a = 0; a < commands.size(); ++a) {
      if (commands[a] > 1) model().commands_overlapped(a);
      if (auto v = checked[a] ? check_rows(a) : std::nullopt) return v;
    }
    // Whichever came last, a message that waits has its marker raised; the
    // rest of the markers are settled again by each agent's next command.
    for (const Step& one : s.together) {
      const size_t a = static_cast<size_t>(one.agent);
      if (auto v = model().judge_waiting_marker(a, look_at(h_.perches[a], false).has_messages))
        return v;
      model().forget_markers(a);
    }
    return std::nullopt;
  }

  std::optional<Violation> quiet() {
    for (const Step* d : h_.damage)
      repair_damage(qet(), d->agent >= 0 ? h_.perches[static_cast<size_t>(d->agent)] : fs::path(),
                    *d);
    h_.damage.clear();
    // Whatever ran before, a message that waits has its marker raised: a
    // hook-check that clears it after reading the spool, not before, loses
    // the wake-up of a deliver that ran meanwhile.
    for (size_t a = 0; a < h_.perches.size(); ++a)
      if (auto v = model().judge_waiting_marker(a, look_at(h_.perches[a], false).has_messages))
        return v;
    for (size_t a = 0; a < h_.perches.size(); ++a) {
      // Agents with nothing waiting and markers known need no drain: a
      // message that went astray shows as waiting for its own agent.
      // Their delivered rows are read all the same: a row put back to
      // waiting shows nowhere else.
      if (model().waiting(a).empty() &&
          model().agents()[a].has_messages == model::Marker::kAbsent) {
        if (auto v = check_rows(a)) return v;
        continue;
      }
      // Inbox files too: a tool that takes them in hands them over in its batches.
      const size_t bound = model().waiting(a).size() + model().inbox_left(a) + 3;
      Step check;
      check.agent = static_cast<int>(a);
      for (size_t round = 0; round < bound; ++round) {
        const HookSeen seen = hook(check, false);
        if (auto v = model().judge_hook_check(a, seen, true)) return v;
        if (auto v = check_rows(a)) return v;
        if (model().last_handed() == 0) break;
      }
      if (auto v = model().judge_drained(a)) return v;
    }
    return std::nullopt;
  }

  std::optional<Violation> step(const Step& s) {
    switch (s.kind) {
      case StepKind::kRegister:
        for (const NewAgent& n : s.agents) {
          const fs::path perch = perch_of(qet(), n.id);
          fs::create_directories(perch / "inbox");
          h_.perches.push_back(perch);
          h_.info_forms.push_back(n.info_form);
          write_info(model().add_agent(n.id, n.session));
          write_marker(perch / "ready");
        }
        return std::nullopt;
      case StepKind::kMoveSession:
        model().move_session(static_cast<size_t>(s.agent), s.session);
        if (s.other >= 0) {
          model().move_session(static_cast<size_t>(s.other), s.other_session);
          write_info(static_cast<size_t>(s.other));
        }
        write_info(static_cast<size_t>(s.agent));
        return std::nullopt;
      case StepKind::kDeliver:
        if (s.agent < 0) return deliver_unregistered(s);
        model().queue(s.ids[0], static_cast<size_t>(s.agent), s.texts[0], model::Origin::kDeliver);
        return deliver(s);
      case StepKind::kPlantRows: {
        const size_t a = static_cast<size_t>(s.agent);
        for (size_t i = 0; i < s.texts.size(); ++i)
          model().queue(s.ids[i], a, s.texts[i], model::Origin::kSpoolRow);
        plant_rows(h_.perches[a], s);
        write_marker(h_.perches[a] / ".has-messages");
        model().rows_planted(a);
        return std::nullopt;
      }
      case StepKind::kPlantInbox: {
        const size_t a = static_cast<size_t>(s.agent);
        std::vector<NotMessageFile> beside = plant_inbox_files(h_.perches[a], s);
        for (size_t i = 0; i < s.texts.size(); ++i)
          model().queue(s.ids[i], a, s.texts[i], model::Origin::kInboxFile);
        for (NotMessageFile& f : beside)
          model().not_message(a, std::move(f.tag), std::move(f.name));
        return std::nullopt;
      }
      case StepKind::kHookCheck:
        return hook_check(s);
      case StepKind::kHookIdle:
        return hook_idle(s);
      case StepKind::kBadEvent: {
        ++commands_;
        const std::string unknown = "unknown-session-" + std::to_string(s.content);
        const HookSeen seen =
            run_hook_command(launch_as_host(), s.idle, unknown,
                             bad_event(s.bad, unknown, s.content), Output::kRead, true);
        return s.idle ? model().judge_hook_idle(std::nullopt, seen)
                      : model().judge_hook_check(std::nullopt, seen, true);
      }
      case StepKind::kDamage: {
        const fs::path perch = h_.perches[static_cast<size_t>(s.agent)];
        apply_damage(qet(), perch, s);
        // A message whose bytes are not all UTF-8: the tool may hand it over
        // decoded as it likes, once, or leave it to the poll.
        if (s.damage == Damage::kInboxNotText && !s.ids.empty())
          model().queue(s.ids[0], static_cast<size_t>(s.agent), "", model::Origin::kInboxFile,
                        /*exact=*/false);
        h_.damage.push_back(&s);
        return std::nullopt;
      }
      case StepKind::kTogether:
        return together(s);
      case StepKind::kQuiet:
        return quiet();
    }
    return std::nullopt;
  }

  const Day& day_;
  const bool keep_commands_;
  Home h_;
  size_t commands_ = 0;
};

}  // namespace

DayOutcome run_day(const Day& day, bool keep_commands,
                   std::optional<std::chrono::steady_clock::time_point> stop_at,
                   const std::atomic<bool>* cancel) {
  return DayRunner(day, keep_commands).run(stop_at, cancel);
}

}  // namespace hook_chain::explore
