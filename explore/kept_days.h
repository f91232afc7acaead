// The memory of failures: every day that broke a promise is kept in a
// folder, one JSON file a day (its seed and number, the promise, the choices
// it was found with and the shrunk ones, and how its steps read then), and
// the next exploration of the same tool replays the kept days before it
// draws new ones. A kept day that passes three runs in a row is dropped: the
// fault it showed is mended. Functions throw std::system_error on a file
// system failure; a kept file that does not read as one is skipped, left
// for the user, and named in the summary. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hook_chain::explore {

struct KeptDay {
  uint64_t seed = 0;
  uint64_t day = 0;  // its number in the seed's run, from 1
  std::string promise;
  std::vector<uint64_t> found;   // the choices it was found with, cut after the failing step
  std::vector<uint64_t> shrunk;  // the shortest day that still broke the promise
  std::string steps;             // the shrunk day as the report showed it
  unsigned passes = 0;           // runs in a row that broke nothing
  // What showed the broken promise when it was last seen: what the model
  // expected and what the tool did, how often the confirming runs failed,
  // and the failing step's commands with their environment, ending and
  // output, so that a failure that does not come again can still be read.
  std::string evidence;
  std::filesystem::path file = {};  // where it is kept
};

struct KeptDays {
  std::vector<KeptDay> days;            // in the order they were found
  std::vector<std::string> unreadable;  // files skipped, by name
};

// Passes in a row after which a kept day is dropped.
constexpr unsigned kPassesToDrop = 3;

KeptDays load_kept_days(const std::filesystem::path& folder);
// Writes `day` to its file (a new one in `folder` when it has none yet),
// whole or not at all.
void keep_day(const std::filesystem::path& folder, KeptDay& day);
// One more run that broke nothing: counted, or the day dropped once it
// passed kPassesToDrop times in a row. Returns whether it was dropped.
bool kept_day_passed(KeptDay& day);
// Back to no passes: it failed again.
void kept_day_failed(KeptDay& day);
// Removes every kept day; returns how many.
size_t forget_kept_days(const std::filesystem::path& folder);

}  // namespace hook_chain::explore
