// A small program the launch tests start in place of quarv, on every
// platform. What it does is named by the words of FAKE_TOOL in its
// environment when that is set (so a hook launch, whose first argument is the
// command, can be told), else by its arguments:
//   silent               reads its input, prints nothing
//   exit CODE            reads its input, exits with CODE (a signed number)
//   invalid_utf8         reads its input, prints bytes that are not UTF-8 on both streams
//   args                 reads its input, prints its arguments (argv[0] first), each ended by NUL
//   env                  reads its input, prints its environment, each entry ended by NUL
//   cwd                  reads its input, prints its working directory
//   echo                 copies its input to stdout
//   closes_stdin         closes its input unread and exits
//   stdout_state         reads its input, says on stderr whether it has a stdout, then writes "written\n" to it
//   flood MIB            writes MIB MiB to stdout and to stderr, interleaved, then reads its input
//   killed               ends abnormally: SIGKILL on POSIX, an access violation on Windows
//   hang                 never exits on its own
//   background PIDFILE   leaves a process that never exits holding its outputs, writes
//                        that process's id to PIDFILE (whole or not at all), exits
//   inherited VALUE      reads its input, prints "absent" when nothing beyond its three standard streams
//                        was inherited, else "inherited" (POSIX: with the extra
//                        descriptors; Windows: handle VALUE is a signalled event here)
//   signals              (POSIX) reads its input, prints the blocked signals and SIGPIPE's disposition
//   launch_and_die PIDFILE  (Windows) runs `background PIDFILE` through the suite's launch
//                        on a thread, then ends itself abruptly once PIDFILE exists
//   ctrl_c_after MARK LOG PROGRAM ARGS...  (Windows) runs PROGRAM on a console of its own,
//                        output to LOG, presses Ctrl-C once LOG holds MARK, and prints
//                        "exit N" (or "no mark", "still running")
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_tool/fake_platform.h"

namespace fake_tool {
namespace {

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::string word;
  for (const char* c = text;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
      if (*c == '\0') return out;
    } else {
      word += *c;
    }
  }
}

void write_nul_ended(Stream stream, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    write_all(stream, item);
    write_all(stream, std::string_view("\0", 1));
  }
}

int run(const std::vector<std::string>& what, const std::vector<std::string>& argv) {
  const std::string mode = what.empty() ? "" : what[0];
  const bool has_value = what.size() > 1;
  if (mode == "silent") {
    read_all_input();
  } else if (mode == "exit" && has_value) {
    read_all_input();
    return static_cast<int>(std::strtol(what[1].c_str(), nullptr, 10));
  } else if (mode == "invalid_utf8") {
    read_all_input();
    write_all(Stream::kOut, "a\377b\342\202c");
    write_all(Stream::kErr, "\300\257");
  } else if (mode == "args") {
    read_all_input();
    write_nul_ended(Stream::kOut, argv);
  } else if (mode == "env") {
    read_all_input();
    write_nul_ended(Stream::kOut, environment());
  } else if (mode == "cwd") {
    read_all_input();
    write_all(Stream::kOut, current_directory());
  } else if (mode == "echo") {
    write_all(Stream::kOut, read_all_input());
  } else if (mode == "closes_stdin") {
    close_input();
  } else if (mode == "stdout_state") {
    read_all_input();
    write_all(Stream::kErr, has_stdout() ? "stdout open\n" : "stdout closed\n");
    write_all(Stream::kOut, "written\n");
  } else if (mode == "flood" && has_value) {
    const std::string chunk(64 * 1024, 'x');
    const long chunks = std::strtol(what[1].c_str(), nullptr, 10) * 16;
    for (long i = 0; i < chunks; ++i) {
      write_all(Stream::kOut, chunk);
      write_all(Stream::kErr, chunk);
    }
    read_all_input();
  } else if (mode == "killed") {
    die_abnormally();
  } else if (mode == "hang") {
    hang();
  } else if (mode == "background" && has_value) {
    return leave_background(argv[0], what[1]);
  } else if (mode == "inherited") {
    read_all_input();
    write_all(Stream::kOut, inherited(has_value ? what[1] : ""));
  } else if (std::optional<int> code = platform_mode(what, argv)) {
    return *code;
  } else {
    write_all(Stream::kErr, "fake_tool: unknown behaviour '" + mode + "'\n");
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace fake_tool

int main(int argc, char** argv) {
  const std::vector<std::string> args = fake_tool::arguments(argc, argv);
  const char* told = std::getenv("FAKE_TOOL");
  std::vector<std::string> what = told != nullptr
                                      ? fake_tool::words(told)
                                      : std::vector<std::string>(args.begin() + 1, args.end());
  // What it starts must not be told the same again.
  fake_tool::forget_behaviour();
  return fake_tool::run(what, args);
}
