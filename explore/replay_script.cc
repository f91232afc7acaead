/*
 * Turns a day into a shell script that makes a home of its own and runs the day's steps against
 * the tool. Script's constructor writes the preamble, text() goes through the steps, and each one
 * appends its commands to a single growing string. On the way it tracks the agents' ids, sessions
 * and forms and the damage still in place, because later steps name agents by number; so the steps
 * have to be written in order. Texts and names from the day pass through the quoting helpers at
 * the top. write_replay_script() puts the result in a file.
 */
#include "explore/replay_script.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <system_error>

#include "cases/spool_db.h"
#include "explore/home_state.h"
#include "sandbox/sandbox.h"
#include "text/path_text.h"

namespace hook_chain::explore {

namespace fs = std::filesystem;

namespace {

// A printf format that writes exactly `bytes`: printable ASCII as is, the
// rest as octal escapes, '%' doubled, in single quotes.
std::string printf_bytes(const std::string& bytes) {
  std::string out = "printf '";
  // Unsigned, since a signed char would make bytes from 0x80 up negative and %o would print them
  // as long numbers.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\' && c != '%') {
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else {
      char escape[8];
      // Three digits, leading zeros included, because printf reads up to three: a line feed
      // followed by '1' becomes \0121, while \121 would be the letter Q.
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "'";
}

// A shell word holding `text` exactly (single-quoted).
std::string word(const std::string& text) {
  std::string out = "'";
  // A quote closes the word, stands escaped outside it and opens it again: it's becomes 'it'\''s'.
  // Empty text gives '', which the shell still passes as an argument.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes a text as hex: "it's" becomes CAST(X'69742773' AS TEXT). No byte of it can then end the
// literal or the line, and the cast is needed because X'..' alone is a blob.
std::string sql_text(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "CAST(X'";
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "' AS TEXT)";
}

// Good for one script: a second call of text() would append the steps again and register the
// agents twice. It refers to the day and to steps inside it, so the day has to outlive it
// unchanged.
class Script {
 public:
  Script(const Day& day, size_t last, uint64_t seed, const std::string& tool)
      : day_(day), last_(last) {
    // `last` is an index, hence the + 1. host_setup() has to come before the settings are written,
    // because sed puts $QUARV into them and the path must be absolute by then. sed's delimiter is
    // # because paths contain slashes.
    out_ += "#!/bin/sh\n# Replays the day exploration found with seed " + std::to_string(seed) +
            ", shrunk to " + std::to_string(last + 1) +
            " steps.\n# usage: sh THIS_SCRIPT [/path/to/quarv]   (default: the tool checked)\n"
            "set -u\nQUARV=${1:-" +
            word(tool) +
            "}\n"
            "H=$(mktemp -d \"${TMPDIR:-/tmp}/quarv-replay-XXXXXX\") || exit 2\n"
            "QET=\"$H\"/" +
            word(qet_folder(day)) + "\nQ=\"$QET/quarvery\"\nmkdir -p \"$H/.claude\" \"$Q\"\n" +
            host_setup(day.host) + printf_bytes(settings_json("QUARV_BIN")) +
            " | sed \"s#QUARV_BIN#$QUARV#g\" > \"$H/.claude/settings.json\"\n" +
            printf_bytes(R"({"ids":[],"last_used":""})") +
            " > \"$H/.claude/LIVE_AGENT_IDS.json\"\n"
            "echo \"home: $H\"\n"
            "ended() { echo \"   ended: exit $1\"; }\n"
            "need_sqlite() { command -v sqlite3 >/dev/null || { echo 'this step plants spool rows: "
            "install sqlite3 (Debian: apt-get install sqlite3) and run again' >&2; exit 2; }; }\n";
  }

  std::string text() {
    // The step at `last` is included; the second test ends the loop if the day is shorter than
    // that.
    for (size_t i = 0; i <= last_ && i < day_.steps.size(); ++i) {
      out_ += "\necho '== step " + std::to_string(i + 1) + "'\n";
      step(day_.steps[i], "");
    }
    out_ +=
        "\necho '== the home afterwards (markers, inboxes)'\nls -A \"$Q\"/*/ \"$Q\"/*/inbox\n"
        "echo \"home kept: $H (remove it when done)\"\n";
    return out_;
  }

 private:
  // Gives an agent's folder as one shell word, with $Q expanded and the id taken literally.
  // `agent` is a place in ids_, so its kRegister step must have been written before, and callers
  // have to deal with negative numbers themselves.
  std::string perch(int agent) const { return "\"$Q\"/" + word(ids_[static_cast<size_t>(agent)]); }

  // Writes an agent's info.json as the day did, naming the script's own
  // shell as the agent's process (one that lives while the steps run, as
  // the suite's did) and the script's home's project as its folder.
  static std::string info_writer(const std::string& id, const std::string& session, JsonForm form) {
    // The process number and the project folder are known only when the script runs. So
    // info_json() writes markers for them, and the text is cut at the markers.
    constexpr uint64_t kMark = 3987654321;
    const std::string project_mark = "@PROJECT@";
    const std::string text = info_json(id, session, form, kMark, project_mark);
    const std::string pid = std::to_string(kMark);
    // The search starts at the "pid" member, so that the same digits in an earlier member are not
    // taken for it.
    const size_t at = text.find(pid, text.find("\"pid\""));
    std::string out = "{ " + printf_bytes(text.substr(0, at)) + "; printf %s \"$$\"; ";
    std::string rest = text.substr(at + pid.size());
    // What has been written is erased from the front, which ends the loop. The braces around all
    // the pieces let the caller send them to one file with a single redirection.
    for (size_t mark = rest.find(project_mark); mark != std::string::npos;
         mark = rest.find(project_mark)) {
      out += printf_bytes(rest.substr(0, mark)) + "; printf %s \"$H/projects/app\"; ";
      rest.erase(0, mark + project_mark.size());
    }
    return out + printf_bytes(rest) + "; }";
  }

  // What the day's host does before the first command: QUARV_BIN by a
  // path that holds wherever the commands start, their folder, SIGPIPE.
  static std::string host_setup(const Host& host) {
    // Has to come before the `cd` below: ./build/quarv started from /src becomes /src/build/quarv,
    // while the relative path would no longer hold after it.
    std::string out =
        "case $QUARV in /*) ;; *) QUARV=$(cd \"$(dirname \"$QUARV\")\" && pwd)/$(basename "
        "\"$QUARV\") ;; esac\n";
    if (host.working_dir == WorkingDir::kHome) out += "cd \"$H\" || exit 2\n";
    if (host.working_dir == WorkingDir::kProject)
      out += "mkdir -p \"$H/projects/app\" && cd \"$H/projects/app\" || exit 2\n";
    // A signal the shell ignores stays ignored in the programs it starts.
    if (host.sigpipe_ignored)
      out += "trap '' PIPE  # the host ignores SIGPIPE, and so does the tool\n";
    return out;
  }

  // The environment of a command: `session` is QUARV_SESSION_ID, if any.
  std::string env(const std::optional<std::string>& session, bool hook) const {
    const Host& host = day_.host;
    std::string e;
    // `env -u` has to stand in front, since the assignments and the command after it are its
    // arguments. Without it the shell reads the same assignments itself. A session that is present
    // but empty sets the variable to "", which is not the same as unsetting it.
    if (hook && !session) e += "env -u QUARV_SESSION_ID ";
    if (host.own_home_only) e += "env -u USERPROFILE ";
    e += "HOME=\"$H\"";
    if (!host.own_home_only) e += " USERPROFILE=\"$H\"";
    e += std::string(" QET_HOME=\"$QET") + (host.qet == QetHome::kTrailingSeparator ? "/" : "") +
         "\"";
    if (host.locale != Locale::kInherited)
      e += host.locale == Locale::kC ? " LC_ALL=C" : " LC_ALL=C.UTF-8";
    if (session) e += " QUARV_SESSION_ID=" + word(*session);
    return e;
  }

  // QUARV_SESSION_ID for a hook of `agent`, as the day's host sets it (as
  // the suite does).
  std::optional<std::string> env_session(size_t agent) const {
    // Uses the session the agent has at the step being written, so a hook after a move gets the
    // new one.
    return session_variable(day_.host, sessions_[agent]);
  }

  // Writes `bytes` to a pipe the way the day's host does: at once, or in
  // three pieces a moment apart.
  std::string writing(const std::string& bytes) const {
    // Below 3 bytes a third would be 0, and the first two pieces empty.
    if (!day_.host.stdin_in_pieces || bytes.size() < 3) return shell_writing(bytes);
    const size_t third = bytes.size() / 3;
    // The last piece takes the remainder: 10 bytes go out as 3, 3 and 4.
    return "{ " + shell_writing(bytes.substr(0, third)) + "; sleep 0.02; " +
           shell_writing(bytes.substr(third, third)) + "; sleep 0.02; " +
           shell_writing(bytes.substr(2 * third)) + "; }";
  }

  void hook(bool idle, const std::optional<std::string>& session, const std::string& event,
            Output output, const std::string& background) {
    std::string line = writing(event) + " | " + env(session, true) + " \"$QUARV\" " +
                       (idle ? "hook-idle" : "hook-check");
    // Closed starts the tool with no stdout at all. For broken, `true` exits without reading,
    // which leaves the tool a pipe that nobody reads.
    if (output == Output::kClosed) line += " >&-";
    if (output == Output::kBroken) line += " | true";
    out_ += background.empty() ? line + "; ended $?\n" : "( " + line + "; ended $? ) &\n";
  }

  // Only hooks, bad events and deliveries heed `background`, and only whether it is empty. The
  // other kinds run in the foreground even in a group marked at_once.
  void step(const Step& s, const std::string& background) {
    switch (s.kind) {
      case StepKind::kRegister:
        for (const NewAgent& a : s.agents) {
          // The place in these three lists is the agent's number in later steps, so they have to
          // grow together.
          ids_.push_back(a.id);
          sessions_.push_back(a.session);
          forms_.push_back(a.info_form);
          const std::string p = perch(static_cast<int>(ids_.size() - 1));
          out_ += "mkdir -p " + p + "/inbox && : > " + p + "/ready && " +
                  info_writer(a.id, a.session, a.info_form) + " > " + p + "/info.json\n";
        }
        break;
      case StepKind::kMoveSession:
        // Recorded for the hooks that follow. info.json is written again in the form the agent
        // registered with.
        sessions_[static_cast<size_t>(s.agent)] = s.session;
        out_ += info_writer(ids_[static_cast<size_t>(s.agent)], s.session,
                            forms_[static_cast<size_t>(s.agent)]) +
                " > " + perch(s.agent) + "/info.json\n";
        // Negative when no second agent gets a new session in this move.
        if (s.other >= 0) {
          sessions_[static_cast<size_t>(s.other)] = s.other_session;
          out_ += info_writer(ids_[static_cast<size_t>(s.other)], s.other_session,
                              forms_[static_cast<size_t>(s.other)]) +
                  " > " + perch(s.other) + "/info.json\n";
        }
        break;
      case StepKind::kDeliver: {
        // With a negative agent there is no id to look up, and the step itself carries the
        // recipient's name.
        const std::string line =
            writing(s.texts[0]) + " | " + env(std::nullopt, false) + " \"$QUARV\" deliver " +
            word(s.agent < 0 ? s.recipient : ids_[static_cast<size_t>(s.agent)]) + " " +
            word(s.sender);
        out_ += background.empty() ? line + "; ended $?\n" : "( " + line + "; ended $? ) &\n";
        break;
      }
      case StepKind::kPlantRows: {
        // The statements go in on stdin, each written by the shell's own
        // printf: a row of megabytes would pass the limit of one argument.
        std::vector<std::string> statements = plant_row_statements(s);
        // Called outside the braces: they are part of a pipeline, where `exit` might end only a
        // subshell.
        out_ += "need_sqlite\n{\n";
        size_t next = 0;
        // This goes ahead of BEGIN because SQLite does not switch to WAL inside a transaction. It
        // has no text of its own, so below `next` starts at 1 while i starts at 0.
        if (s.wal) out_ += "printf '%s\\n' " + word(statements[next++] + ";") + "\n";
        out_ += "printf '%s\\n' " + word(std::string(kCreateMessagesTable) + "; BEGIN;") + "\n";
        for (size_t i = 0; next < statements.size(); ++i, ++next) {
          std::string sql = statements[next];
          // Both marks have to be there, or replace() throws. The sender goes in as hex, so it
          // cannot bring a "?2" of its own for the next replacement to hit.
          sql.replace(sql.find("?1"), 2, sql_text(s.sender));
          sql.replace(sql.find("?2"), 2, sql_text(s.texts[i]));
          out_ += "printf '%s\\n' " + word(sql + ";") + "\n";
        }
        // The marker file is made only if sqlite3 succeeded.
        out_ += "echo 'COMMIT;'\n} | sqlite3 " + perch(s.agent) + "/spool.db && : > " +
                perch(s.agent) + "/.has-messages\n";
        break;
      }
      case StepKind::kPlantInbox: {
        for (size_t i = 0; i < s.texts.size(); ++i)
          out_ += printf_bytes("__REPLY_TO__:" + s.sender + "\n" + s.texts[i]) + " > " +
                  perch(s.agent) + "/inbox/" + word(inbox_file_name(s, i)) + "\n";
        for (const NotMessageFile& f : not_message_files(s))
          out_ +=
              printf_bytes(f.content) + " > " + perch(s.agent) + "/inbox/" + word(f.name) + "\n";
        break;
      }
      case StepKind::kHookCheck:
      case StepKind::kHookIdle: {
        const std::string& session = sessions_[static_cast<size_t>(s.agent)];
        const bool idle = s.kind == StepKind::kHookIdle;
        // The transcript path names the suite's home; the tool is told this one.
        hook(idle, env_session(static_cast<size_t>(s.agent)),
             hook_event("HOME_DIR", session, idle, s.form, s.tool_output, s.event_name), s.output,
             background);
        break;
      }
      case StepKind::kBadEvent: {
        // Goes into both the variable and the event, whatever the host's session setting is.
        const std::string unknown = "unknown-session-" + std::to_string(s.content);
        hook(s.idle, unknown, bad_event(s.bad, unknown, s.content), Output::kRead, background);
        break;
      }
      case StepKind::kDamage:
        out_ += "# damage, as the suite made it (see the report's step)\n";
        damage(s);
        break;
      case StepKind::kTogether:
        // `wait` holds the script until the background parts have ended, so that the next step
        // does not overlap them.
        for (const Step& one : s.together) step(one, s.at_once ? "&" : "");
        if (s.at_once) out_ += "wait\n";
        break;
      case StepKind::kQuiet:
        // Repairs come before the rounds below, and the list is emptied so that a later quiet
        // point does not repeat them.
        for (const Step* d : damage_) repair(*d);
        damage_.clear();
        // Runs each agent's hook until it prints nothing but white space, at most 8 times, so that
        // output without end cannot keep the script going. The exit code is saved at once, before
        // another command changes $?.
        for (size_t a = 0; a < ids_.size(); ++a) {
          out_ += "for round in 1 2 3 4 5 6 7 8; do\n  out=$(" +
                  writing(hook_event("HOME_DIR", sessions_[a], false, JsonForm::kCompact)) + " | " +
                  env(env_session(a), true) +
                  " \"$QUARV\" hook-check); code=$?\n  printf '%s\\n' \"$out\"; ended $code\n"
                  "  [ -z \"$(printf '%s' \"$out\" | tr -d ' \\n\\t\\r')\" ] && break\ndone\n";
        }
        out_ += "ls -la \"$Q\"/*/\n";
        break;
    }
  }

  void damage(const Step& s) {
    // The same bytes the suite wrote, made here by the same code.
    if (s.damage == Damage::kCacheCutInHalf) {
      // Depends on the cache as it is when the script runs, so it cannot be prepared here. A
      // missing cache is first written as {"a":"b"}, 9 bytes, of which head keeps 4. The half goes
      // to another file first, because redirecting into the file being read would empty it.
      out_ +=
          "[ -f \"$Q/.session-cache\" ] || printf '{\"a\":\"b\"}' > \"$Q/.session-cache\"\n"
          "head -c $(($(wc -c < \"$Q/.session-cache\") / 2)) \"$Q/.session-cache\" > \"$H/cut\" && "
          "mv \"$H/cut\" \"$Q/.session-cache\"\n";
      damage_.push_back(&s);
      return;
    }
    const fs::path scratch =
        fs::temp_directory_path() / ("hook_chain-script-" + std::to_string(std::random_device{}()));
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    fs::create_directories(scratch / "home" / ".qet" / "quarvery" / "p" / "inbox");
    // Applied to a scratch home, in which "p" plays the step's agent. What then lies there is
    // turned into commands.
    apply_damage(scratch / "home" / ".qet", scratch / "home" / ".qet" / "quarvery" / "p", s);
    const std::string p = s.agent >= 0 ? perch(s.agent) : "\"$Q\"/unused";
    // A folder is met before its contents, so its mkdir comes first. .qet and quarvery themselves
    // come out as ".." and ".", which mkdir -p leaves as they are.
    for (const auto& entry : fs::recursive_directory_iterator(scratch / "home")) {
      std::string rel =
          fs::relative(entry.path(), scratch / "home" / ".qet" / "quarvery").generic_string();
      const std::string target =
          rel.rfind("p/", 0) == 0 ? p + "/" + word(rel.substr(2)) : "\"$Q\"/" + word(rel);
      if (rel == "p" || rel == "p/inbox") continue;
      if (entry.is_directory())
        out_ += "mkdir -p " + target + "\n";
      else if (s.damage == Damage::kSpoolWithoutTable)
        out_ += "need_sqlite\nsqlite3 " + p +
                "/spool.db 'CREATE TABLE IF NOT EXISTS notes (text TEXT)'\n";
      else
        out_ += printf_bytes(read_file(entry.path())) + " > " + target + "\n";
    }
    fs::remove_all(scratch, ignored);
    // Kept for the next quiet point, as a pointer into the day and not a copy.
    damage_.push_back(&s);
  }

  // Only removes files; nothing from before the damage is put back.
  void repair(const Step& s) {
    switch (s.damage) {
      case Damage::kCacheRandomBytes:
      case Damage::kCacheCutInHalf:
      case Damage::kCacheEmpty:
        out_ += "rm -f \"$Q/.session-cache\"\n";
        break;
      case Damage::kEmptySpool:
      case Damage::kSpoolWithoutTable:
        out_ += "rm -f " + perch(s.agent) + "/spool.db\n";
        break;
      case Damage::kInboxNotText:  // its file stays, as in the suite
      case Damage::kInboxOddEntries:
        out_ +=
            "rm -rf " + perch(s.agent) + "/inbox/0-odd.msg " + perch(s.agent) + "/inbox/README\n";
        break;
      default:
        for (const std::string& name : stray_names(s)) out_ += "rm -rf \"$Q\"/" + word(name) + "\n";
        break;
    }
  }

  const Day& day_;
  size_t last_;
  std::string out_;
  std::vector<std::string> ids_, sessions_;
  std::vector<JsonForm> forms_;
  std::vector<const Step*> damage_;
};

}  // namespace

// Keeps the script short for long inputs: a long run of one known unit becomes an awk loop, and
// the bytes around it go through printf.
std::string shell_writing(const std::string& bytes) {
  // A tool's output line as it stands inside a JSON string, and padding.
  std::string line = nlohmann::json(std::string(kToolOutputLine)).dump();
  // Drops the quotes that dump() puts around the string and keeps its escapes.
  line = line.substr(1, line.size() - 2);
  for (const std::string& unit : {line, std::string(64, 'p')}) {
    std::string run;
    // A run counts from 64 units on, which for the padding is 4096 bytes.
    for (int i = 0; i < 64; ++i) run += unit;
    const size_t begin = bytes.find(run);
    if (begin == std::string::npos) continue;
    // Grows by whole units up to the first mismatch: 10000 p's make 156 units, 9984 bytes, and the
    // last printf writes the other 16. Only the first run found becomes a loop.
    size_t end = begin;
    while (bytes.compare(end, unit.size(), unit) == 0) end += unit.size();
    // ARGV, unlike -v, takes the unit's backslashes as they are.
    return "{ " + printf_bytes(bytes.substr(0, begin)) +
           "; awk 'BEGIN { for (i = 0; i < ARGV[2] + 0; i++) printf \"%s\", ARGV[1] }' " +
           word(unit) + " " + std::to_string((end - begin) / unit.size()) + "; " +
           printf_bytes(bytes.substr(end)) + "; }";
  }
  return printf_bytes(bytes);
}

std::string replay_script(const Day& day, size_t last, uint64_t seed, const std::string& tool) {
  return Script(day, last, seed, tool).text();
}

// With `over` empty, the script goes to a new file in the temporary folder. Returns the script's
// path, and throws std::system_error if an existing one cannot be replaced.
fs::path write_replay_script(const Day& day, size_t last, uint64_t seed, const std::string& tool,
                             const fs::path& over) {
  std::random_device random;
  const std::string tag = std::to_string(random() % 1000000);
  const fs::path path =
      !over.empty() ? over
                    : fs::temp_directory_path() /
                          ("hook_chain-explore-" + std::to_string(seed) + "-" + tag + ".sh");
  fs::path written = path;
  // Written beside the old script, day.sh.42.new for day.sh and tag 42, so that the rename swaps
  // in a finished file.
  if (!over.empty()) written += "." + tag + ".new";
  write_file(written, replay_script(day, last, seed, tool));
  // Set before the rename, so that the script is executable as soon as it has its final name.
  fs::permissions(written, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  if (written != path) {
    std::error_code error;
    fs::rename(written, path, error);
    if (error) {
      // A separate code, so that the clean-up does not overwrite the error about to be thrown.
      std::error_code ignored;
      fs::remove(written, ignored);
      throw std::system_error(error, "replace " + utf8_path(path));
    }
  }
  return path;
}

}  // namespace hook_chain::explore
