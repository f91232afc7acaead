// Where the tool's home and the agents' perches are, and which agent a host
// session belongs to. Ids read from stdin, the cache or the command line only
// become paths after is_plain_name accepts them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarv {

// $QET_HOME, else $HOME/.qet (else $USERPROFILE/.qet). Throws Failure when none is set.
std::filesystem::path qet_home();

// <home>/quarvery: holds one perch directory per agent and the session cache.
std::filesystem::path quarvery_dir(const std::filesystem::path& home);

// Non-empty, at most 255 bytes of letters, digits, '-', '_' and '.', and not
// "." or "..": a name that is one directory entry and cannot climb out.
bool is_plain_name(std::string_view id);

struct Agent {
  std::string id;
  std::filesystem::path perch;  // <quarvery>/<id>
};

struct SessionAgent {
  Agent agent;
  // Set when the session cache could not be updated; the lookup itself worked.
  std::optional<std::string> cache_problem;
};

// The agent whose info.json records `session_id`: the cached agent if its
// info.json still agrees, otherwise the first match of a scan over all
// perches (by id order). Records the answer in the session cache. Throws
// Failure when no agent has the session.
SessionAgent find_session_agent(const std::filesystem::path& home, const std::string& session_id);

}  // namespace quarv
