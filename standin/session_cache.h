// The session cache <quarvery>/.session-cache: a compact JSON object mapping
// host session id to agent id. It is only a hint, checked against the agent's
// info.json before use; an unreadable or unparseable cache counts as empty.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace quarv {

using SessionAgentMap = std::map<std::string, std::string>;

// Never throws for a missing, unreadable or malformed file: all read as empty.
SessionAgentMap load_session_cache(const std::filesystem::path& file);

// Replaces the whole file at once (see replace_file_atomically). Throws Failure.
void store_session_cache(const std::filesystem::path& file, const SessionAgentMap& entries);

}  // namespace quarv
