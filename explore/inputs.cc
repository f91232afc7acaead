/*
 * Keeps the choices of all categories in one flat table, where a choice is known by its row
 * number, and answers lookups by category, by key and by what must come first. The rows stand
 * grouped in the order of the Category enum, and names and channels are arrays read by enum value,
 * so order is part of the logic. An index of group starts and resolved `needs` keys is worked out
 * from the table on the first call that wants it and only read afterwards. Keys are put together
 * from a category's name and a row's name, and found again by searching the rows.
 */
#include "explore/inputs.h"

#include <array>
#include <cstring>

#include "driver/child_process.h"

namespace hook_chain::explore {
namespace {

using C = Category;
constexpr Platform kPosix = Platform::kPosix;
constexpr Platform kWindows = Platform::kWindows;
// Rows marked with this also have weight 0, and drawable() refuses a row for either. They still
// take a place in the table, so they have a key and count in choice_count().
constexpr Platform kNotDrawn = Platform::kNone;

// The weights give each category's plain distribution: the ordinary choice
// most of the time, the rest spread so that a day still reads like a day.
const std::vector<InputChoice> kTable = {
    // What happens: the kinds of step, in a hundred steps of a plain day.
    {C::kStep, "deliver", 26},
    {C::kStep, "hook-check", 24},
    {C::kStep, "hook-idle", 11},
    {C::kStep, "plant-rows", 7},
    {C::kStep, "at-once", 8},
    {C::kStep, "register", 4},
    {C::kStep, "move-session", 7},
    {C::kStep, "plant-inbox", 4},
    {C::kStep, "bad-event", 4},
    {C::kStep, "damage", 3},
    {C::kStep, "quiet-point", 2},
    {C::kAtOnce, "many-senders", 52, Platform::kAll, "step/at-once"},
    {C::kAtOnce, "one-sender", 23, Platform::kAll, "step/at-once"},
    {C::kAtOnce, "busy-hour", 25, Platform::kAll, "step/at-once"},

    // Ids.
    {C::kAgentId, "plain", 60, Platform::kAll, "step/register"},
    {C::kAgentId, "words", 4, Platform::kAll, "step/register"},
    {C::kAgentId, "digits", 4, Platform::kAll, "step/register"},
    {C::kAgentId, "dots", 4, Platform::kAll, "step/register"},
    {C::kAgentId, "upper-case", 8, Platform::kAll, "step/register"},
    {C::kAgentId, "underscores", 4, Platform::kAll, "step/register"},
    {C::kAgentId, "long", 4, Platform::kAll, "step/register"},
    {C::kAgentId, "mixed", 4, Platform::kAll, "step/register"},
    {C::kAgentId, "longer-than-taken", 8, Platform::kAll, "step/register"},
    {C::kSessionId, "plain", 60, Platform::kAll, "step/register"},
    {C::kSessionId, "uuid", 4, Platform::kAll, "step/register"},
    {C::kSessionId, "longer-than-taken", 4, Platform::kAll, "step/register"},
    {C::kSessionId, "shorter-than-taken", 4, Platform::kAll, "step/register"},
    {C::kSessionId, "unicode", 4, Platform::kAll, "step/register"},
    {C::kSessionId, "quotes", 4, Platform::kAll, "step/register"},
    {C::kSessionId, "long", 4, Platform::kAll, "step/register"},
    {C::kSessionId, "near-taken", 12, Platform::kAll, "step/register"},
    {C::kSessionId, "digits", 4, Platform::kAll, "step/register"},
    {C::kNearSession, "other-case", 1, Platform::kAll, "session-id/near-taken"},
    {C::kNearSession, "other-normal-form", 1, Platform::kAll, "session-id/near-taken"},
    {C::kNearSession, "full-width-digit", 1, Platform::kAll, "session-id/near-taken"},
    {C::kNearSession, "white-space-at-edge", 1, Platform::kAll, "session-id/near-taken"},
    {C::kNearSession, "json-escape-text", 1, Platform::kAll, "session-id/near-taken"},
    {C::kSender, "sender-agent", 150, Platform::kAll, "step/deliver"},
    {C::kSender, "other-shape", 16, Platform::kAll, "step/deliver"},
    {C::kSender, "long", 16, Platform::kAll, "step/deliver"},
    {C::kSender, "numbered", 8, Platform::kAll, "step/deliver"},
    {C::kSender, "near-commonest", 4, Platform::kAll, "step/deliver"},
    {C::kSender, "itself", 3, Platform::kAll, "step/deliver"},
    {C::kSender, "itself-other-case", 3, Platform::kAll, "step/deliver"},
    {C::kSender, "outside-id-shape", 0, kNotDrawn},
    {C::kRecipient, "registered", 95, Platform::kAll, "step/deliver"},
    {C::kRecipient, "not-yet-registered", 5, Platform::kAll, "step/deliver"},

    // The hook event.
    {C::kEventForm, "compact", 70, Platform::kAll, "step/hook-check"},
    {C::kEventForm, "indented", 5, Platform::kAll, "step/hook-check"},
    {C::kEventForm, "reordered", 5, Platform::kAll, "step/hook-check"},
    {C::kEventForm, "extra-members", 5, Platform::kAll, "step/hook-check"},
    {C::kEventForm, "ascii-escaped", 5, Platform::kAll, "step/hook-check"},
    {C::kEventForm, "every-type", 5, Platform::kAll, "step/hook-check"},
    {C::kEventForm, "crlf", 5, Platform::kAll, "step/hook-check"},
    {C::kEventForm, "byte-order-mark", 0, kNotDrawn},
    {C::kEventForm, "member-twice", 0, kNotDrawn},
    {C::kEventName, "as-its-form", 70, Platform::kAll, "step/hook-check"},
    {C::kEventName, "post-tool-use", 10, Platform::kAll, "step/hook-check"},
    {C::kEventName, "user-prompt-submit", 10, Platform::kAll, "step/hook-check"},
    {C::kEventName, "pre-tool-use", 10, Platform::kAll, "step/hook-check"},
    {C::kToolOutput, "none", 190, Platform::kAll, "step/hook-check"},
    {C::kToolOutput, "1-mib", 5, Platform::kAll, "step/hook-check"},
    {C::kToolOutput, "2-mib", 5, Platform::kAll, "step/hook-check"},
    {C::kBadEvent, "empty", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "not-json", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "array", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "string", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "empty-object", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "numeric-session", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "unknown-session", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "path-session", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "invalid-utf8", 8, Platform::kAll, "step/bad-event"},
    {C::kBadEvent, "huge", 28, Platform::kAll, "step/bad-event"},

    // Message texts.
    {C::kTextShape, "words", 55, Platform::kAll, "step/deliver"},
    {C::kTextShape, "specials", 11, Platform::kAll, "step/deliver"},
    {C::kTextShape, "code-points", 11, Platform::kAll, "step/deliver"},
    {C::kTextShape, "line-ends", 11, Platform::kAll, "step/deliver"},
    {C::kTextShape, "controls", 12, Platform::kAll, "step/deliver"},
    {C::kTextShape, "nul", 0, kNotDrawn},
    {C::kTextLength, "short", 77, Platform::kAll, "step/deliver"},
    {C::kTextLength, "many-pieces", 20, Platform::kAll, "step/deliver"},
    {C::kTextLength, "long-lines", 1, Platform::kAll, "step/deliver"},
    {C::kTextLength, "long-wide", 1, Platform::kAll, "step/deliver"},
    {C::kTextLength, "wide-across-edges", 1, Platform::kAll, "step/deliver"},
    {C::kTextLength, "empty", 0, kNotDrawn},
    {C::kTextEnd, "no-line-feed", 85, Platform::kAll, "step/deliver"},
    {C::kTextEnd, "line-feed", 15, Platform::kAll, "step/deliver"},
    {C::kTextAgain, "new", 90, Platform::kAll, "step/deliver"},
    {C::kTextAgain, "sent-before", 10, Platform::kAll, "step/deliver"},

    // The environment: one host a day.
    {C::kQetHome, "dot-qet", 60},
    {C::kQetHome, "elsewhere", 25},
    {C::kQetHome, "spaces-and-accents", 5},
    {C::kQetHome, "uri-specials", 5},
    {C::kQetHome, "trailing-separator", 5},
    {C::kQetHome, "forward-slashes", 5, kWindows},
    {C::kQetHome, "unset", 0, kNotDrawn},
    {C::kSessionEnv, "the-events", 70},
    {C::kSessionEnv, "absent", 15},
    {C::kSessionEnv, "empty", 15},
    {C::kSessionEnv, "another-agents", 0, kNotDrawn},
    {C::kLocale, "inherited", 60},
    {C::kLocale, "c", 25, kPosix},
    {C::kLocale, "c-utf8", 15, kPosix},
    {C::kHomeVars, "both", 80},
    {C::kHomeVars, "platforms-own-only", 20},
    {C::kHomeVars, "apart", 0, kNotDrawn},

    // The process.
    {C::kStdout, "read", 92, Platform::kAll, "step/hook-check"},
    {C::kStdout, "closed", 4, Platform::kAll, "step/hook-check"},
    {C::kStdout, "broken", 4, Platform::kAll, "step/hook-check"},
    {C::kStdinWrites, "whole", 80},
    {C::kStdinWrites, "in-pieces", 20},
    {C::kWorkingDir, "the-suites", 60},
    {C::kWorkingDir, "home", 20},
    {C::kWorkingDir, "project", 20},
    {C::kWorkingDir, "deleted", 0, kNotDrawn},
    {C::kSigpipe, "default", 80},
    {C::kSigpipe, "ignored", 20, kPosix},

    // Registrations.
    {C::kInfoForm, "compact", 70, Platform::kAll, "step/register"},
    {C::kInfoForm, "indented", 5, Platform::kAll, "step/register"},
    {C::kInfoForm, "reordered", 5, Platform::kAll, "step/register"},
    {C::kInfoForm, "extra-members", 5, Platform::kAll, "step/register"},
    {C::kInfoForm, "ascii-escaped", 5, Platform::kAll, "step/register"},
    {C::kInfoForm, "every-type", 5, Platform::kAll, "step/register"},
    {C::kInfoForm, "crlf", 5, Platform::kAll, "step/register"},
    {C::kInfoForm, "byte-order-mark", 0, kNotDrawn},
    {C::kInfoForm, "dead-pid", 0, kNotDrawn},
    {C::kCrowd, "few", 80, Platform::kAll, "step/register"},
    {C::kCrowd, "crowd", 20, Platform::kAll, "step/register"},
    {C::kMove, "others-session", 65, Platform::kAll, "step/move-session"},
    {C::kMove, "fresh-session", 35, Platform::kAll, "step/move-session"},

    // The spool.
    {C::kRowCount, "few", 85, Platform::kAll, "step/plant-rows"},
    {C::kRowCount, "edge-at-once", 5, Platform::kAll, "step/plant-rows"},
    {C::kRowCount, "edge-of-spool", 5, Platform::kAll, "step/plant-rows"},
    {C::kRowCount, "edge-of-waiting", 5, Platform::kAll, "step/plant-rows"},
    {C::kRowIds, "from-one", 85, Platform::kAll, "step/plant-rows"},
    {C::kRowIds, "past-2-31", 10, Platform::kAll, "step/plant-rows"},
    {C::kRowIds, "past-2-32", 5, Platform::kAll, "step/plant-rows"},
    {C::kRowTime, "zero", 70, Platform::kAll, "step/plant-rows"},
    {C::kRowTime, "now-seconds", 15, Platform::kAll, "step/plant-rows"},
    {C::kRowTime, "now-milliseconds", 15, Platform::kAll, "step/plant-rows"},
    {C::kRowTime, "ttl-past", 0, kNotDrawn},
    {C::kJournal, "rollback", 85, Platform::kAll, "step/plant-rows"},
    {C::kJournal, "wal", 15, Platform::kAll, "step/plant-rows"},
    {C::kJournal, "body-as-blob", 0, kNotDrawn},
    {C::kRowSender, "planted-sender", 75, Platform::kAll, "step/plant-rows"},
    {C::kRowSender, "name-with-space", 8, Platform::kAll, "step/plant-rows"},
    {C::kRowSender, "address", 8, Platform::kAll, "step/plant-rows"},
    {C::kRowSender, "quotes-and-angles", 9, Platform::kAll, "step/plant-rows"},

    // The inbox.
    {C::kInboxFiles, "one", 65, Platform::kAll, "step/plant-inbox"},
    {C::kInboxFiles, "several", 35, Platform::kAll, "step/plant-inbox"},
    {C::kInboxBeside, "nothing", 50, Platform::kAll, "step/plant-inbox"},
    {C::kInboxBeside, "not-messages", 50, Platform::kAll, "step/plant-inbox"},
    {C::kInboxBeside, "upper-case-msg", 0, kNotDrawn},

    // Damage, in Damage's order.
    {C::kDamageKind, "cache-random-bytes", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "cache-cut-in-half", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "cache-empty", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "stray-file", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "dir-without-info", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "info-not-json", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "info-wrong-types", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "inbox-not-text", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "empty-spool", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "spool-without-table", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "inbox-odd-entries", 1, Platform::kAll, "step/damage"},
    {C::kDamageKind, "cache-by-another-writer", 0, kNotDrawn},
};

// The name is the first half of a key, and the `needs` strings in kTable spell it out. If "step"
// or "session-id" is renamed here, those strings have to change too: a key that matches no row
// resolves to kNoInput, just like a row that needs nothing.
struct CategoryInfo {
  const char* name;
  Channel channel;
};

// Read by the enum's value, so the entry at n must belong to the Category with value n: kAgentId
// is 2, and the entry at 2 is "agent-id". A category added in the middle of the enum needs its
// line at the same place here and its rows at the same place in kTable.
constexpr CategoryInfo kCategories[] = {
    {"step", Channel::kDay},
    {"at-once", Channel::kDay},
    {"agent-id", Channel::kCommandLine},
    {"session-id", Channel::kHookEvent},
    {"near-session", Channel::kHookEvent},
    {"sender", Channel::kCommandLine},
    {"recipient", Channel::kCommandLine},
    {"event-form", Channel::kHookEvent},
    {"event-name", Channel::kHookEvent},
    {"tool-output", Channel::kHookEvent},
    {"bad-event", Channel::kHookEvent},
    {"text-shape", Channel::kText},
    {"text-length", Channel::kText},
    {"text-end", Channel::kText},
    {"text-again", Channel::kText},
    {"qet-home", Channel::kEnvironment},
    {"session-env", Channel::kEnvironment},
    {"locale", Channel::kEnvironment},
    {"home-vars", Channel::kEnvironment},
    {"stdout", Channel::kProcess},
    {"stdin-writes", Channel::kProcess},
    {"working-dir", Channel::kProcess},
    {"sigpipe", Channel::kProcess},
    {"info-form", Channel::kRegistrations},
    {"crowd", Channel::kRegistrations},
    {"move", Channel::kRegistrations},
    {"row-count", Channel::kSpool},
    {"row-ids", Channel::kSpool},
    {"row-time", Channel::kSpool},
    {"journal", Channel::kSpool},
    {"row-sender", Channel::kSpool},
    {"inbox-files", Channel::kInbox},
    {"inbox-beside", Channel::kInbox},
    {"damage", Channel::kDamage},
};
// Catches an entry left out or one too many. Two entries in the wrong order still pass, and would
// swap their names and channels.
static_assert(std::size(kCategories) == static_cast<size_t>(Category::kCount));

// In Channel's order. The words can differ from the enum's: kCommandLine comes out as "ids".
constexpr const char* kChannelNames[] = {
    "the day", "ids",           "hook event", "message texts", "environment",
    "process", "registrations", "spool",      "inbox",         "damaged state"};
static_assert(std::size(kChannelNames) == static_cast<size_t>(Channel::kCount));

// Answers worked out once from kTable, so that asking for a category's start or a row's need is an
// array read, not a search that builds a string for each row.
struct Index {
  // The row where each category begins. The one extra place, at kCount, holds the table's size, so
  // that the last category's end can be read like the others'.
  std::array<Input, static_cast<size_t>(Category::kCount) + 1> first{};
  // Runs parallel to kTable: the row that each row's `needs` key names, or kNoInput.
  std::vector<Input> needs;
  // Must not call index(), first_input() or choice_count(): it runs while the static in index() is
  // being initialised, and entering that again is undefined. input_named() works on kTable alone,
  // so it can be used here.
  Index() {
    first.fill(0);
    // Goes up to and including kCount. There each row's category is smaller, so the scan runs to
    // the end of the table and fills the extra place.
    for (size_t c = 0; c <= static_cast<size_t>(Category::kCount); ++c) {
      // Stops at the first row whose category is c or later. The 11 rows of kStep give kAtOnce the
      // start 11, and its 3 rows give kAgentId 14. This holds only while the rows are sorted by
      // category; a row placed among another category's would shift where a group starts. A
      // category without rows would get the next one's start, and so a count of 0.
      Input i = 0;
      while (i < kTable.size() && static_cast<size_t>(kTable[i].category) < c) ++i;
      first[c] = i;
    }
    // In table order, so that the positions match. For "near-session/other-case" the key
    // "session-id/near-taken" is found at row 30. The null test comes first because a std::string
    // cannot be made from a null pointer.
    for (const InputChoice& choice : kTable)
      needs.push_back(choice.needs == nullptr ? kNoInput : input_named(choice.needs));
  }
};

// Built on the first call, and only once even with several threads. It reads kTable, which is
// filled at start-up, so the first call must not come from another source file's static
// initialiser: the order between the two is not fixed.
const Index& index() {
  static const Index kIndex;
  return kIndex;
}

}  // namespace

const std::vector<InputChoice>& input_table() {
  return kTable;
}

// `category` has to be below kCount, since the array is read without a bound check. The same goes
// for category_name(), and for channel_name() with Channel's kCount.
Channel channel_of(Category category) {
  return kCategories[static_cast<size_t>(category)].channel;
}

const char* channel_name(Channel channel) {
  return kChannelNames[static_cast<size_t>(channel)];
}

// The part of a key before the slash. It is not always the enum's word: kDamageKind is "damage".
const char* category_name(Category category) {
  return kCategories[static_cast<size_t>(category)].name;
}

// Row 0 gives "step/deliver" and row 14 "agent-id/plain". The category has to be in the key
// because choice names repeat: "plain" stands under session-id too. Throws std::out_of_range for a
// number past the table, kNoInput included.
std::string input_key(Input input) {
  const InputChoice& choice = kTable.at(input);
  return std::string(category_name(choice.category)) + "/" + choice.name;
}

// Compares whole keys, so case and spelling must match exactly, and the first of two equal keys
// would win.
Input input_named(const std::string& key) {
  for (Input i = 0; i < kTable.size(); ++i)
    if (input_key(i) == key) return i;
  // No row may have this number, 65535, or it could not be told from a key that was not found.
  return kNoInput;
}

// A category's inputs are the numbers from here up to, but not including, this plus
// choice_count().
Input first_input(Category category) {
  return index().first[static_cast<size_t>(category)];
}

// The distance to the next category's start. Rows that are not drawn count as well: kDamageKind
// has 12, of which 11 carry a weight, so a caller that picks by number still has to ask
// drawable(). `category` has to be below kCount, because the place after it is read.
size_t choice_count(Category category) {
  return index().first[static_cast<size_t>(category) + 1] - first_input(category);
}

// Asks the row first, then the build, then the driver; one refusal is enough. Throws for a number
// past the table.
bool drawable(Input input) {
  const InputChoice& choice = kTable.at(input);
  if (choice.weight == 0) return false;
  switch (choice.platform) {
    case Platform::kNone:
      return false;
#ifdef _WIN32
    // Only the other platform's case is compiled in. On Windows this refuses "locale/c" and
    // "locale/c-utf8", which leaves "inherited" as the one locale, and "sigpipe/ignored".
    case Platform::kPosix:
      return false;
#else
    // In the present table this refuses one row, "qet-home/forward-slashes".
    case Platform::kWindows:
      return false;
#endif
    // Takes kAll and this build's own platform, which go on to the working-directory test.
    default:
      break;
  }
  // A working directory of its own only where the launch can give one.
  if (choice.category == Category::kWorkingDir && input != first_input(Category::kWorkingDir))
    return child_working_directory_supported();
  // "working-dir/the-suites" gets here as the first of its category, because it asks nothing
  // special of the launch. "home" and "project" got the driver's answer above, and "deleted" fell
  // out by its weight.
  return true;
}

// Gives one link only: "near-session/other-case" needs "session-id/near-taken", which in turn
// needs "step/register". For the whole chain a caller asks again with each answer and stops at
// kNoInput, for which at() would throw.
Input needed_first(Input input) {
  return index().needs.at(input);
}

}  // namespace hook_chain::explore
