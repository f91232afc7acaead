// What the fake tool needs from its platform, each a few lines of POSIX or
// Win32 (fake_posix.cc, fake_win32.cc). Text is UTF-8 throughout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_tool {

enum class Stream { kOut, kErr };

// argv, argv[0] first.
std::vector<std::string> arguments(int argc, char** argv);
std::vector<std::string> environment();
std::string current_directory();

// Writes until done or the stream fails (a broken pipe: on POSIX SIGPIPE
// ends the process, as its default disposition says).
void write_all(Stream stream, std::string_view data);
std::string read_all_input();
void close_input();
bool has_stdout();

[[noreturn]] void die_abnormally();
[[noreturn]] void hang();

// Starts a process that hangs holding this one's outputs and writes its id
// to `pid_file` through a rename, so a reader never sees half of it.
int leave_background(const std::string& self, const std::string& pid_file);

// What this process inherited beyond its three standard streams (see the
// `inherited` behaviour).
std::string inherited(const std::string& value);

// Drops FAKE_TOOL from the environment, for what this process starts.
void forget_behaviour();

// The behaviours of one platform alone; nullopt when `what` names none.
std::optional<int> platform_mode(const std::vector<std::string>& what,
                                 const std::vector<std::string>& argv);

}  // namespace fake_tool
