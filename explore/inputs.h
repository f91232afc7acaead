// Every input the tool reads, as exploration models it. Each channel (the
// command line, the hook event on stdin, the message texts, the environment,
// the process the host starts, the files of the home) is split into
// categories, and each category into its choices: the ordinary one first,
// then the boundaries, the odd but valid and the invalid, the way
// category-partition testing lists a program's inputs. The generator draws
// every choice from this one table (ChoiceStream::pick), the statistics
// count it, and docs/inputs.md lists it, with the promise each choice rests
// on; a test keeps the document and the table equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hook_chain::explore {

enum class Channel : uint8_t {
  kDay,            // what happens, in which order
  kCommandLine,    // ids as the tool reads them: argv, directory names, info.json
  kHookEvent,      // a hook's stdin
  kText,           // deliver's stdin, spool rows' bodies, inbox files
  kEnvironment,    // the variables a host sets
  kProcess,        // the process the host starts and its standard streams
  kRegistrations,  // quarvery/<agent>/info.json and the agents beside each other
  kSpool,          // spool.db as other writers leave it
  kInbox,          // inbox/ entries
  kDamage,         // state no writer should leave, which a hook must survive
  kCount
};

enum class Category : uint8_t {
  kStep,
  kAtOnce,
  kAgentId,
  kSessionId,
  kNearSession,
  kSender,
  kRecipient,
  kEventForm,
  kEventName,
  kToolOutput,
  kBadEvent,
  kTextShape,
  kTextLength,
  kTextEnd,
  kTextAgain,
  kQetHome,
  kSessionEnv,
  kLocale,
  kHomeVars,
  kStdout,
  kStdinWrites,
  kWorkingDir,
  kSigpipe,
  kInfoForm,
  kCrowd,
  kMove,
  kRowCount,
  kRowIds,
  kRowTime,
  kJournal,
  kRowSender,
  kInboxFiles,
  kInboxBeside,
  kDamageKind,
  kCount
};

enum class Platform : uint8_t { kAll, kPosix, kWindows, kNone };

// A choice's place in the table.
using Input = uint16_t;
constexpr Input kNoInput = UINT16_MAX;

struct InputChoice {
  Category category;
  const char* name;
  // How often it comes in a plain draw, against the other choices of its
  // category; 0 for a choice not drawn (`platform` kNone).
  unsigned weight;
  Platform platform = Platform::kAll;
  // The choice that must be drawn before this one can be ("step/hook-check"
  // before an event's form), for drawing it early on purpose.
  const char* needs = nullptr;
};

const std::vector<InputChoice>& input_table();
Channel channel_of(Category category);
const char* channel_name(Channel channel);
const char* category_name(Category category);
// "event-form/indented": the name docs/inputs.md gives it.
std::string input_key(Input input);
// The input named `key`, or kNoInput.
Input input_named(const std::string& key);
// The first input of `category`; its choices follow it in the table.
Input first_input(Category category);
size_t choice_count(Category category);
// Whether `input` may be drawn on this build (its platform, and what the
// driver can do here).
bool drawable(Input input);
// The input `input` needs first, or kNoInput.
Input needed_first(Input input);

}  // namespace hook_chain::explore
