// A path as UTF-8 text on every platform, for SQLite, JSON and messages. On
// Windows path::string() converts through the C runtime's narrow character
// set, which cannot hold most of Unicode: it throws on a name such as
// "temp-Ω", where the wide name and this text carry it whole. Pure; thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace hook_chain {

std::string utf8_path(const std::filesystem::path& path);

}  // namespace hook_chain
