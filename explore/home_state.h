// What exploration writes into a sandbox home besides what the fixtures
// write: info.json in the forms other writers make, hook events in every
// form a host may send and the damaged ones, inbox files, damaged state and
// its repair, and what it reads back (markers, the inbox, the session
// cache). Functions throw std::system_error on a file-system failure.
// Thread-safe; each home is one caller's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "explore/day.h"
#include "model/promises.h"

namespace hook_chain::explore {

// `pid` names the process the agent runs in: a tool may count an agent as
// registered only while it lives, so it is one that outlives the day. The
// forms with extra members name `project` as the agent's `cwd`, as a
// launcher records the folder the agent works in.
std::string info_json(const std::string& id, const std::string& session, JsonForm form,
                      uint64_t pid, const std::string& project);
// With `tool_output`, a hook-check's event carries at least that many bytes
// of a tool's output: kToolOutputLine over and over. `name` is a
// hook-check's hook_event_name.
std::string hook_event(const std::filesystem::path& home, const std::string& session, bool idle,
                       JsonForm form, size_t tool_output = 0, EventName name = EventName::kAsForm);
extern const char* const kToolOutputLine;
// A bad event's text; the session in it (if any) is `unknown`.
std::string bad_event(BadEvent kind, const std::string& unknown, uint64_t content);

// The name of a kPlantInbox step's inbox file for its text `index`, in the
// form the suite's cases use.
std::string inbox_file_name(const Step& step, size_t index);
// An inbox entry a kPlantInbox step plants beside its messages that is no
// message: its name's extension is not exactly msg.
struct NotMessageFile {
  std::string name;
  std::string tag;  // model::not_message_tag
  std::string content;
};
// Every other kPlantInbox step's: a copy an editor left beside the first
// file ("...msg~"), and two files a sender still writes under a name it
// renames when they are whole ("....msg.part", "....msg.tmp"). Each holds
// the first text cut to 1 KiB under a tag of its own.
std::vector<NotMessageFile> not_message_files(const Step& step);
// The inbox files of a kPlantInbox step, and the entries beside them that
// are no messages, which it returns.
std::vector<NotMessageFile> plant_inbox_files(const std::filesystem::path& perch, const Step& step);

// The statements that plant a kPlantRows step's rows, in order, with ?1 the
// sender and ?2 the body: the first in its own way of ids, all with its
// created_at. The journal first, when the step wants WAL.
std::vector<std::string> plant_row_statements(const Step& step);
// Plants them, one transaction, and raises nothing.
void plant_rows(const std::filesystem::path& perch, const Step& step);

// The project folder of the home, where a host that starts the tool in its
// user's project starts it.
std::filesystem::path project_folder(const std::filesystem::path& home);

// The bytes of a kInboxNotText step's inbox file: its message tag among
// bytes that are not UTF-8.
std::string inbox_not_text(const Step& step);

// The names of the entries a damage step of the agents' kind (a plain file,
// a directory without or with a bad info.json) adds beside the agents: one
// sorts before every agent, one among them and two after them.
std::vector<std::string> stray_names(const Step& step);

// Where the session cache lies under `qet`, the folder QET_HOME names.
std::filesystem::path session_cache_path(const std::filesystem::path& qet);

// `qet` is the folder QET_HOME names, holding quarvery/.
void apply_damage(const std::filesystem::path& qet, const std::filesystem::path& perch,
                  const Step& step);
// Undoes what apply_damage did (an inbox file that is not text stays: it is
// the poll's to deal with).
void repair_damage(const std::filesystem::path& qet, const std::filesystem::path& perch,
                   const Step& step);

// What lies in the agent's folder at `perch` and in its inbox, by name
// ("inbox/: a.msg, README; beside it: info.json, spool.db"), at most a few
// dozen names: what a report shows when the inbox changed.
std::string perch_listing(const std::filesystem::path& perch);

// The markers of the agent at `perch`, and with `inbox` its .msg files.
model::AgentSeen look_at(const std::filesystem::path& perch, bool inbox = true);

// For each of `ids`, `delivered` of the planted row whose body holds that
// message's tag, or -1 when there is no such row (or no spool at all); one
// connection for all. With `waiting_only`, only the rows at delivered = 0
// are read, and every other row reads as -1.
std::vector<int64_t> planted_row_states(const std::filesystem::path& perch,
                                        const std::vector<uint64_t>& ids,
                                        bool waiting_only = false);

// Whether the session cache holds `session` and `agent_id` (as written, or
// as JSON writes them).
bool cache_names(const std::filesystem::path& qet, const std::string& session,
                 const std::string& agent_id);

}  // namespace hook_chain::explore
