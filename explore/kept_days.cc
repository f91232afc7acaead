/*
 * Keeps failing days on disk as JSON, one file a day, and counts the clean replays of each.
 * Loading ties every day to the file it came from, and the later updates rewrite or remove that
 * file, so a day must have been loaded or kept before a pass or a failure is recorded on it.
 * Writes go through a temporary name, which the loader's name filter passes over.
 */
#include "explore/kept_days.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "sandbox/sandbox.h"
#include "text/path_text.h"

namespace hook_chain::explore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "kept-day-";

bool is_kept_file(const fs::path& path) {
  const std::string name = utf8_path(path.filename());
  return name.rfind(kPrefix, 0) == 0 && path.extension() == ".json";
}

// The rename within one folder replaces the old file in a single step on POSIX, so an interrupted
// write leaves the previous text in place. What it leaves behind ends in ".json.part", whose
// extension is ".part", so is_kept_file rejects it.
void write_whole(const fs::path& file, const std::string& text) {
  const fs::path part = file.string() + ".part";
  write_file(part, text);
  fs::rename(part, file);
}

std::string text_of(const KeptDay& day) {
  nlohmann::ordered_json out;
  out["seed"] = day.seed;
  out["day"] = day.day;
  out["promise"] = day.promise;
  out["passes"] = day.passes;
  out["steps"] = day.steps;
  out["shrunk"] = day.shrunk;
  out["found"] = day.found;
  out["evidence"] = day.evidence;
  // What a tool printed is in the evidence, made safe for a terminal first;
  // the replacement is for whatever else slipped through.
  return out.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

KeptDays load_kept_days(const fs::path& folder) {
  KeptDays kept;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return kept;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (is_kept_file(entry.path())) files.push_back(entry.path());
  // Named by the time they were kept: in that order.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // A syntax error, a missing member and a wrong type all land in the catch below; a failure to
    // read the file is not a JSON exception and ends the load.
    try {
      const auto in = nlohmann::json::parse(read_file(file));
      KeptDay day;
      day.seed = in.at("seed").get<uint64_t>();
      day.day = in.at("day").get<uint64_t>();
      day.promise = in.at("promise").get<std::string>();
      day.passes = in.at("passes").get<unsigned>();
      day.steps = in.at("steps").get<std::string>();
      day.shrunk = in.at("shrunk").get<std::vector<uint64_t>>();
      day.found = in.at("found").get<std::vector<uint64_t>>();
      // Kept before days carried their evidence: none.
      day.evidence = in.value("evidence", std::string());
      day.file = file;
      kept.days.push_back(std::move(day));
    } catch (const nlohmann::json::exception&) {
      kept.unreadable.push_back(utf8_path(file.filename()));
    }
  }
  return kept;
}

void keep_day(const fs::path& folder, KeptDay& day) {
  if (day.file.empty()) {
    fs::create_directories(folder);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char name[96];
    // Zero-padded to 20 digits, so sorting by name is sorting by time. The longest name is 9 + 20
    // + 1 + 20 + 1 + 20 + 5 = 76 characters, which fits.
    std::snprintf(
        name, sizeof name, "%s%020lld-%llu-%llu.json", kPrefix,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
        static_cast<unsigned long long>(day.seed), static_cast<unsigned long long>(day.day));
    day.file = folder / name;
  }
  write_whole(day.file, text_of(day));
}

bool kept_day_passed(KeptDay& day) {
  // From 0, two passes are written back as 1 and 2; the third removes the file.
  if (++day.passes >= kPassesToDrop) {
    fs::remove(day.file);
    return true;
  }
  write_whole(day.file, text_of(day));
  return false;
}

void kept_day_failed(KeptDay& day) {
  // The file already says 0 here, so nothing is written: changed evidence or steps need keep_day.
  if (day.passes == 0) return;
  day.passes = 0;
  write_whole(day.file, text_of(day));
}

size_t forget_kept_days(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (is_kept_file(entry.path()) && fs::remove(entry.path())) ++removed;
  return removed;
}

}  // namespace hook_chain::explore
