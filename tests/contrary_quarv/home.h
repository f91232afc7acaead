// Where the tool's home and its agents are, found as the stand-in finds
// them: what contrary_quarv does beside the stand-in must act on the agent
// the stand-in serves, never on another. Thread-compatible; reads files only.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace contrary_quarv {

// $QET_HOME/quarvery, else $HOME/.qet/quarvery (else $USERPROFILE/.qet/quarvery);
// empty when none is set.
std::filesystem::path quarvery_dir();

// Letters, digits, '-', '_' and '.', at most 255 bytes, not "." or "..": a
// name that is one directory entry.
bool is_plain_name(std::string_view id);

// The perch's info.json when it holds a JSON object.
std::optional<nlohmann::json> read_info(const std::filesystem::path& perch);

// The session the perch's info.json records, when it records one as a string.
std::optional<std::string> recorded_session(const std::filesystem::path& perch);

// The perch of the agent that records `session`: the session cache's agent
// when its info.json still agrees, else the first by name. Empty when none.
std::filesystem::path agent_of_session(const std::filesystem::path& quarvery,
                                       const std::string& session);

// The perch of a registered recipient (a plain name with an info.json that
// is a file); empty otherwise.
std::filesystem::path registered_perch(const std::filesystem::path& quarvery,
                                       const std::string& id);

}  // namespace contrary_quarv
