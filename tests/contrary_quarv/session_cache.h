// The session cache kept as lines, "session<TAB>agent", one an entry, rather
// than the stand-in's JSON object. A field that holds a control character or
// starts with a double quote is written as a JSON string, so every session
// fits on its line. The cache is only a hint: the stand-in, which reads JSON
// alone, finds the lines unreadable and scans the agents instead.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace contrary_quarv {

using CacheEntries = std::map<std::string, std::string>;  // session -> agent id

// The entries of a cache in either form; whatever does not read as an entry
// is passed over.
CacheEntries read_session_cache(const std::filesystem::path& quarvery);

// After a hook: the entries kept before it ran and the one the stand-in
// wrote, those whose agent no longer records their session dropped, written
// as lines. An agent serves one session, so a newer entry for an agent
// replaces its older ones.
void rewrite_session_cache_in_lines(const std::filesystem::path& quarvery,
                                    const CacheEntries& before);

}  // namespace contrary_quarv
