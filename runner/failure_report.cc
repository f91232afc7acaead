#include "runner/failure_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runner/report.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace hook_chain {
namespace {

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Single quotes where a shell would split or expand the word, so the line
// can be pasted to rerun the command.
std::string shell_word(const std::string& word) {
  // An empty word must take the quoted path: as '' it remains an argument, while bare it would
  // vanish from the line.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./=:,+@%") == std::string::npos)
    return terminal_safe(word);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and opens
  // it again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return terminal_safe(quoted + "'");
}

// One final line feed is dropped first, so "a\nb\n" gives two prefixed lines and no empty third.
void append_lines(std::string& out, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  const std::string text = terminal_safe(raw);
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    // On the last line `end` is npos, and substr clamps the huge count to the rest of the text.
    out += "  | " + text.substr(start, end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// The last kStderrLines lines, at most kStderrBytes, cut at a line start.
void append_stderr(std::string& out, std::string_view err) {
  if (err.empty()) {
    out += "  stderr: empty\n";
    return;
  }
  // Walks back one line at a time; cut is the start of the earliest line accepted so far. With
  // "a\nb\nc\n" and a limit of two lines, cut goes 6, 4, 2 and "b\nc\n" is shown, with 2 bytes and
  // 1 line reported as left out.
  size_t lines = 0;
  size_t cut = err.size();
  // A final line feed ends the last line; it does not start another.
  size_t scan = err.back() == '\n' ? err.size() - 1 : err.size();
  for (;;) {
    // At scan 0 there is nothing before it to search, and scan - 1 would wrap round and search the
    // whole text.
    const size_t line_feed = scan == 0 ? std::string_view::npos : err.rfind('\n', scan - 1);
    const size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    // Tested before the line is accepted, so cut stays at the last line that fitted both bounds.
    if (lines == kStderrLines || err.size() - line_start > kStderrBytes) break;
    ++lines;
    cut = line_start;
    if (line_start == 0) break;
    scan = line_feed;
  }
  std::string_view shown = err.substr(cut);
  // No line was accepted when the last one alone exceeds kStderrBytes; err is then longer than
  // that bound and the subtraction below cannot wrap.
  bool mid_line = false;
  if (lines == 0) {
    // One line longer than the bound: its end is what matters.
    cut = utf8_cut_before(err, err.size() - kStderrBytes);
    shown = err.substr(cut);
    mid_line = true;
  }
  if (cut == 0) {
    out += "  stderr:\n";
  } else {
    // Counts line feeds before cut. A line cut in the middle has none there, so the heading
    // mentions its start separately.
    size_t dropped_lines = 0;
    for (const char* at = err.data();
         (at = static_cast<const char*>(std::memchr(at, '\n', err.data() + cut - at))) != nullptr;
         ++at)
      ++dropped_lines;
    out += "  stderr (" + plural(cut, "byte", "bytes") +
           " left out above: " + plural(dropped_lines, "line", "lines") +
           (mid_line ? " and the start of this one" : "") + "):\n";
  }
  append_lines(out, shown);
}

// The first kStdoutBytes of a stream, cut at a character start.
void append_head(std::string& out, const char* name, std::string_view raw) {
  if (raw.size() <= kStdoutBytes) {
    out += std::string("  ") + name + ":\n";
    append_lines(out, raw);
    return;
  }
  const size_t cut = utf8_cut_before(raw, kStdoutBytes);
  out += std::string("  ") + name + " (first " + plural(cut, "byte", "bytes") + "; " +
         plural(raw.size() - cut, "byte", "bytes") + " more left out below):\n";
  append_lines(out, raw.substr(0, cut));
}

// Points to the case's message when that already contains the whole stdout, final line feed
// included. A stdout longer than the message cannot be in it, so the size test comes first.
void append_stdout(std::string& out, std::string_view raw, std::string_view message) {
  if (raw.empty()) {
    out += "  stdout: empty\n";
    return;
  }
  // Decoding is skipped when it would change nothing: a flooding tool's
  // stdout can be tens of mebibytes.
  if (raw.size() <= message.size() &&
      message.find(is_valid_utf8(raw) ? std::string(raw) : decode_utf8_lossy(raw)) !=
          std::string::npos) {
    out += "  stdout: as shown above\n";
    return;
  }
  append_head(out, "stdout", raw);
}

// Replaces a leading `from` in `value` with `to`: the kept home's entries.
std::string moved(const std::string& value, const std::string& from, const std::string& to) {
  // An empty `from` would match every value and put `to` in front of it.
  if (!from.empty() && value.compare(0, from.size(), from) == 0)
    return to + value.substr(from.size());
  return value;
}

// How `command` was started where that is not the seven's way: "in DIR;
// without USERPROFILE; stdin in 3 pieces 20 ms apart; SIGPIPE ignored".
std::string how_started(const CommandRecord& command) {
  std::vector<std::string> ways;
  if (!command.working_directory.empty())
    ways.push_back("in " + utf8_path(command.working_directory));
  for (const std::string& name : command.env_removed)
    if (command.env.count(name) == 0) ways.push_back("without " + name);
  if (command.stdin_pieces > 1)
    ways.push_back("stdin in " + std::to_string(command.stdin_pieces) + " pieces " +
                   std::to_string(command.stdin_pause.count()) + " ms apart");
  if (command.sigpipe_ignored) ways.push_back("SIGPIPE ignored");
  std::string out;
  for (const std::string& way : ways) out += (out.empty() ? "" : "; ") + way;
  return out;
}

// One command's block: its command line, what it was given, how it ended and
// what it printed.
void append_block(std::string& out, const std::string& heading, const CommandRecord& command,
                  std::string_view message) {
  out += "\n" + heading + "\n";
  if (!command.env.empty()) {
    out += "  environment:";
    for (const auto& [name, value] : command.env) out += " " + shell_word(name + "=" + value);
    out += "\n";
  }
  if (const std::string started = how_started(command); !started.empty())
    out += "  started: " + started + "\n";
  if (command.input.empty())
    out += "  stdin: empty\n";
  else
    append_head(out, "stdin", command.input);
  out += "  ended: " + terminal_safe(command.ending) + " after " +
         format_duration(command.elapsed) + "\n";
  append_stderr(out, command.err);
  append_stdout(out, command.out, message);
}

}  // namespace

std::string terminal_safe(std::string_view raw) {
  const std::string text = decode_utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  char buffer[16];
  for (size_t i = 0; i < text.size(); ++i) {
    // char may be signed; without the cast, bytes from 0x80 up could be negative and pass the test
    // for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: C1 controls, which some terminals obey (CSI is U+009B).
      std::snprintf(buffer, sizeof buffer, "\\u{%02X}", static_cast<unsigned char>(text[i + 1]));
      out += buffer;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string command_report(const CaseRecord& record, std::string_view message) {
  std::string out;
  const size_t total = record.commands.size();
  // Those that did not exit 0 come first: under threads of a case's own a
  // failed deliver can be one of hundreds, and it is what the reader needs.
  std::vector<size_t> failed, exited_zero;
  for (size_t i = 0; i < total; ++i)
    (record.commands[i].failed() ? failed : exited_zero).push_back(i);
  // Failures claim the full blocks first and commands that exited 0 get what remains. With a limit
  // of 5, 3 failures and 10 others, 3 and 2 are shown in full and 8 are left out. The min keeps
  // the subtraction below from wrapping.
  const size_t failed_in_full = std::min(failed.size(), kCommandBlocks);
  const size_t zero_shown = std::min(exited_zero.size(), kCommandBlocks - failed_in_full);
  const size_t zero_left_out = exited_zero.size() - zero_shown;
  if (total > 1 && (!failed.empty() || zero_left_out > 0)) {
    out += "\n" + plural(total, "tool command", "tool commands") + " ran";
    if (!failed.empty())
      out += "; " + std::to_string(failed.size()) + " did not exit 0, shown first";
    if (zero_left_out > 0)
      out += "; " + std::to_string(zero_left_out) + " that exited 0 left out" +
             (zero_shown > 0 ? " (the last " + std::to_string(zero_shown) + " are shown)" : "");
    out += "\n";
  }
  // Numbers a command by its place in the record, not in the report, so the order they were
  // recorded in can still be read after failures move to the front.
  auto heading = [&](size_t i) {
    const CommandRecord& command = record.commands[i];
    std::string line = "command " + std::to_string(i + 1) + " of " + std::to_string(total) + ": " +
                       shell_word(command.program);
    for (const auto& arg : command.args) line += " " + shell_word(arg);
    return line;
  };
  for (size_t n = 0; n < failed_in_full; ++n)
    append_block(out, heading(failed[n]), record.commands[failed[n]], message);
  // Failures beyond the limit lose their output but are still listed with command line and ending.
  if (failed.size() > failed_in_full) {
    out += "\n" + std::to_string(failed.size() - failed_in_full) +
           " more that did not exit 0, in brief:\n";
    for (size_t n = failed_in_full; n < failed.size(); ++n)
      out += heading(failed[n]) + "\n  ended: " + terminal_safe(record.commands[failed[n]].ending) +
             "\n";
  }
  // Starts near the end of the list, so the latest commands that exited 0 are the ones shown.
  for (size_t n = exited_zero.size() - zero_shown; n < exited_zero.size(); ++n)
    append_block(out, heading(exited_zero[n]), record.commands[exited_zero[n]], message);
  if (!record.kept_sandboxes.empty()) out += "\n";
  for (const auto& kept : record.kept_sandboxes)
    out += "sandbox kept: " + terminal_safe(utf8_path(kept.to)) + "\n";
  return out;
}

// Builds a printf format inside shell single quotes, so both layers need escaping: % and backslash
// are doubled for printf, a quote is closed and reopened for the shell. Other bytes outside
// printable ASCII become exactly three octal digits, so a digit that follows is not absorbed: byte
// 1 then "7" gives \0017.
std::string printf_word(std::string_view input) {
  std::string word = "'";
  char buffer[8];
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%') {
      word += "%%";
    } else if (c == '\\') {
      word += "\\\\";
    } else if (c == '\'') {
      word += "'\\''";
    } else if (c < 0x20 || c >= 0x7F || (c == '-' && word.size() == 1)) {
      // A leading '-' would read as an option of printf.
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      word += buffer;
    } else {
      word += static_cast<char>(c);
    }
  }
  return word + "'";
}

std::string replay_note(const CaseRecord& record) {
  if (record.commands.empty()) return {};
  const CommandRecord& command = record.commands.back();
  const KeptSandbox* kept = nullptr;
  for (const auto& k : record.kept_sandboxes)
    if (k.from == command.home) kept = &k;
  if (kept == nullptr)
    return "rerun with --keep-sandboxes to keep this home and get a replay line\n";
  if (command.input.size() > kStdoutBytes)
    return "no replay line: the command's stdin was " +
           plural(command.input.size(), "byte", "bytes") +
           ", too long for one line; its home is kept above\n";
  std::string line = "replay: ";
  const std::string from = utf8_path(kept->from), to = utf8_path(kept->to);
  // Started elsewhere, or with SIGPIPE ignored: a subshell does the same.
  // Pieces of stdin are left out: the line writes it at once.
  const bool subshell = !command.working_directory.empty() || command.sigpipe_ignored;
  if (subshell) line += "(";
  if (!command.working_directory.empty())
    line += "cd " + shell_word(moved(utf8_path(command.working_directory), from, to)) + " && ";
  if (command.sigpipe_ignored) line += "trap '' PIPE && ";
  line += command.input.empty() ? std::string() : "printf " + printf_word(command.input) + " | ";
  std::string removed;
  for (const std::string& name : command.env_removed)
    if (command.env.count(name) == 0) removed += " -u " + shell_word(name);
  if (!removed.empty()) line += "env" + removed + " ";
  for (const auto& [name, value] : command.env)
    line += shell_word(name + "=" + moved(value, from, to)) + " ";
  line += shell_word(command.program);
  for (const auto& arg : command.args) line += " " + shell_word(moved(arg, from, to));
  if (command.input.empty()) line += " </dev/null";
  if (subshell) line += ")";
  return line + "\n";
}

}  // namespace hook_chain
