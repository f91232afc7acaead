// A day of use, as exploration draws it: a sequence of steps against one
// sandbox home. Steps name agents by their place in the day's list (every
// agent ever registered that day), so a day can be shown, replayed and
// shrunk without the tool. Drawing is pure: the same choices draw the same
// day. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "explore/choices.h"
#include "explore/inputs.h"

namespace hook_chain::explore {

enum class StepKind {
  kRegister,     // new agents: a directory, info.json, ready, an empty inbox
  kMoveSession,  // `agent`'s session is now `session` (taken from `other` when other >= 0)
  kDeliver,      // deliver `agent` (or `recipient`) `sender`, `text` on stdin
  kPlantRows,    // waiting spool rows for `agent`, .has-messages raised
  kPlantInbox,   // inbox files for `agent`, one a text
  kHookCheck,    // hook-check for `agent`'s session, event `form`, stdout `output`
  kHookIdle,     // hook-idle for `agent`'s session, event `form`
  kBadEvent,     // `command` with an event it cannot use, QUARV_SESSION_ID unknown
  kDamage,       // damaged or unexpected state (`damage`) until the next quiet point
  kTogether,     // the steps in `together` started at once
  kQuiet,        // a quiet point: every agent drained, every marker checked
};

// How an info.json or a hook event is written: the suite's compact form
// first, then the forms other writers make.
enum class JsonForm {
  kCompact,
  kIndented,
  kReordered,
  kExtraMembers,
  kAsciiEscaped,
  kEveryType,  // more members, of every JSON type: null, big numbers, deep nesting
  kCrLf,       // indented, every line ending in CR LF (JSON's white space, as Windows writes it)
  kCount
};

// The hook_event_name a hook-check's event carries: the one its form
// gives (none, in the compact form), or one of the events a host runs
// hook-check on.
enum class EventName { kAsForm, kPostToolUse, kUserPromptSubmit, kPreToolUse };

// Planted rows' ids: from the spool's own sequence, or past what 32 bits hold.
enum class RowIds { kFromOne, kPast2To31, kPast2To32 };
// Planted rows' created_at: 0, as the seven plant them, or a writer's clock.
enum class RowTime { kZero, kNowSeconds, kNowMilliseconds };

// How the host reads a hook's stdout.
enum class Output { kRead, kClosed, kBroken };

enum class Damage {
  kCacheRandomBytes,
  kCacheCutInHalf,
  kCacheEmpty,
  // These four: one entry before every agent directory, one among them and
  // two after them (stray_names).
  kStrayFile,          // plain files
  kDirWithoutInfo,     // directories with no info.json
  kInfoNotJson,        // directories whose info.json is not JSON
  kInfoWrongTypes,     // ... is JSON with a numeric session_id, or an array
  kInboxNotText,       // an inbox file of `agent` that is not UTF-8, beside the next
                       // kind's entries
  kEmptySpool,         // `agent`'s spool.db is zero bytes (an agent given no messages)
  kSpoolWithoutTable,  // `agent`'s spool.db has no messages table (likewise)
  kInboxOddEntries,    // `agent`'s inbox holds a directory named *.msg and a README
  kCount
};

enum class BadEvent {
  kEmpty,
  kNotJson,
  kArray,
  kString,
  kEmptyObject,
  kNumericSession,
  kUnknownSession,
  kPathSession,
  kInvalidUtf8,
  kHuge,
  kCount
};

struct NewAgent {
  std::string id;
  std::string session;
  JsonForm info_form = JsonForm::kCompact;
};

struct Step {
  StepKind kind = StepKind::kQuiet;
  std::vector<NewAgent> agents;    // kRegister
  int agent = -1;                  // the agent the step is about; kDeliver: -1 for `recipient`
  std::string recipient;           // kDeliver: an id no agent has yet (it may register later)
  int other = -1;                  // kMoveSession: the agent the session is taken from
  std::string session;             // kMoveSession: the new session of `agent`
  std::string other_session;       // kMoveSession: `other`'s fresh session
  std::string sender;              // kDeliver, kPlantInbox, kPlantRows
  std::vector<std::string> texts;  // kDeliver (one), kPlantRows, kPlantInbox
  std::vector<uint64_t> ids;       // the message ids of `texts`, in order
  JsonForm form = JsonForm::kCompact;
  Output output = Output::kRead;
  size_t tool_output = 0;  // kHookCheck: bytes of a tool's output the event carries
  bool again = false;      // kDeliver: the text of an earlier delivery, sent again
  bool idle = false;       // kBadEvent: hook-idle rather than hook-check
  BadEvent bad = BadEvent::kEmpty;
  Damage damage = Damage::kCacheRandomBytes;
  EventName event_name = EventName::kAsForm;  // kHookCheck
  RowIds row_ids = RowIds::kFromOne;          // kPlantRows
  RowTime row_time = RowTime::kZero;          // kPlantRows
  bool wal = false;                           // kPlantRows: the spool in WAL mode
  bool beside = false;   // kPlantInbox: entries that are no messages beside the files
  uint64_t content = 0;  // kDamage, kBadEvent, kPlantInbox: seed of bytes and names
  std::vector<Step> together;
  bool at_once = true;        // kTogether: false runs them one after the other
  size_t at_once_choice = 0;  // kTogether: where at_once was drawn (0 there: one by one;
                              // SIZE_MAX: never drawn, always one by one)
  size_t choices_begin = 0, choices_end = 0;  // the choices this step was drawn from
};

// What QET_HOME names: the home's .qet, or another folder of the home, its
// name or its spelling odd but valid.
enum class QetHome {
  kDotQet,
  kElsewhere,
  kSpacesAndAccents,
  kUriSpecials,        // '#', '%', '&' (and '?' where a file name may hold it)
  kTrailingSeparator,  // HOME/.qet/
  kForwardSlashes,     // Windows: C:/Users/...
};
enum class SessionEnv { kTheEvents, kAbsent, kEmpty };
enum class Locale { kInherited, kC, kCUtf8 };
enum class WorkingDir { kTheSuites, kHome, kProject };

// The host of the day: how it starts every command. Drawn first, with the
// first step, each from a category of its own; 0 is how the seven start
// the tool.
struct Host {
  QetHome qet = QetHome::kDotQet;
  SessionEnv session_env = SessionEnv::kTheEvents;
  Locale locale = Locale::kInherited;
  bool own_home_only = false;  // only HOME on POSIX, only USERPROFILE on Windows
  bool stdin_in_pieces = false;
  WorkingDir working_dir = WorkingDir::kTheSuites;
  bool sigpipe_ignored = false;
};

struct Day {
  std::vector<Step> steps;  // the last is always a quiet point
  size_t agents = 0;        // registered in all
  Host host;
  // Every choice of the input table the day drew, with where in its record.
  std::vector<std::pair<size_t, Input>> picks;
};

// Draws a day from `choices`; the first step registers its first agents.
Day draw_day(ChoiceStream& choices);

// The folder of the home that QET_HOME names on `day` (".qet",
// "qet-elsewhere", ...; UTF-8), and QET_HOME itself for `home`, spelt as
// the day's host spells it.
std::string qet_folder(const Day& day);
std::filesystem::path qet_home_path(const Day& day, const std::filesystem::path& home);
// QUARV_SESSION_ID as `host` sets it for a hook of `session`; none: unset.
std::optional<std::string> session_variable(const Host& host, const std::string& session);

}  // namespace hook_chain::explore
