// The file a report goes to (--junit): opened by the UTF-8 name the user
// gave, on Windows through the wide API whatever the ANSI code page, so a
// name holding any character works on every platform. Thread-safe.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace hook_chain {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Creates or truncates `utf8_path` for writing. On failure returns null and
// sets `error` to one line saying what happened and what to do.
UniqueFile create_report_file(const std::string& utf8_path, const std::string& what,
                              const std::string& option, std::string& error);

}  // namespace hook_chain
