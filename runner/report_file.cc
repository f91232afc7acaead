/*
 * Opens the file a report goes to and turns a failure into one line of advice that names the
 * option the user gave. A directory is caught before the open so that it gets its own advice;
 * other failures are described from errno.
 */
#include "runner/report_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include "os/wide.h"
#endif

namespace hook_chain {
namespace fs = std::filesystem;

UniqueFile create_report_file(const std::string& utf8_path, const std::string& what,
                              const std::string& option, std::string& error) {
  // From char8_t, a path object reads the name as UTF-8 on every platform.
  const fs::path path(std::u8string(utf8_path.begin(), utf8_path.end()));
  // With an error_code, is_directory does not throw: a path that is missing or can't be examined
  // counts as no directory, and the open below reports the reason.
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    // Trailing separators are dropped so that "out//" is suggested as "out/hook_chain.xml".
    std::string inside = utf8_path;
    while (inside.size() > 1 && (inside.back() == '/' || inside.back() == '\\')) inside.pop_back();
    error = option + " names a directory, " + utf8_path + "; give it a file name, such as " +
            inside + "/hook_chain.xml";
    return nullptr;
  }
#ifdef _WIN32
  UniqueFile file(::_wfopen(to_wide(utf8_path).c_str(), L"wb"));
#else
  UniqueFile file(std::fopen(utf8_path.c_str(), "wb"));
#endif
  if (file == nullptr) {
    // Copied at once, because building the message allocates and may change errno.
    const int number = errno;
    error = "cannot create the " + what + " " + utf8_path + ": " + std::strerror(number) +
            "; give " + option + " a file in an existing, writable directory";
  }
  return file;
}

}  // namespace hook_chain
