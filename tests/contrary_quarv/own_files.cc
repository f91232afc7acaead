/*
 * Lays out the README files, the lock files and claimed.d, and stores copies of delivered texts.
 * The OwnFiles constructor works from the home inwards: it locks the home, then the perch, and
 * stops early where a directory or info.json is missing, so an unregistered perch gets no files.
 * The locks live as long as the descriptors in the two members. keep_sent_copy takes no lock
 * itself.
 */
#include "own_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "file_util.h"

namespace contrary_quarv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHomeReadme =
    "This directory belongs to quarv. Each directory in it is one agent: its\n"
    "info.json, its spool.db and its inbox. .session-cache maps host sessions\n"
    "to agents, .sent keeps a copy of every delivered text, and .lock is held\n"
    "by every quarv command while it runs.\n";

constexpr const char* kInboxReadme =
    "Messages for this agent wait here as <nanoseconds>-<pid>.msg files until\n"
    "its next hook-check takes them. claimed.d holds nothing of yours.\n";

void write_if_missing(const fs::path& file, const char* content) {
  std::error_code ec;
  // An error while checking counts as "not missing", so a file that cannot be examined is not
  // replaced.
  if (!fs::exists(file, ec) && !ec) replace_whole(file, content);
}

// Shared: commands run side by side. Whoever needs the home or the agent to
// itself (a backup, moving a perch) takes the lock exclusively, and so waits
// for every command that runs and keeps new ones waiting.
hook_chain::UniqueFd shared_lock(const fs::path& file) {
  hook_chain::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.valid()) {
    // A signal can interrupt the wait with EINTR; the lock is then asked for again.
    while (::flock(fd.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

}  // namespace

OwnFiles::OwnFiles(const fs::path& quarvery, const fs::path& perch) {
  std::error_code ec;
  if (quarvery.empty() || !fs::is_directory(quarvery, ec)) return;
  home_lock_ = shared_lock(quarvery / ".lock");
  write_if_missing(quarvery / "README.txt", kHomeReadme);
  if (perch.empty() || !fs::is_regular_file(perch / "info.json", ec)) return;
  perch_lock_ = shared_lock(perch / ".lock");
  fs::create_directories(perch / "inbox" / "claimed.d", ec);
  write_if_missing(perch / "inbox" / "README", kInboxReadme);
}

void keep_sent_copy(const fs::path& quarvery, const std::string& recipient,
                    const std::string& sender, const std::string& text) {
  std::error_code ec;
  fs::create_directories(quarvery / ".sent", ec);
  // At nanosecond 5000 in process 42, a text for agent-1 is named 5000-42-agent-1.txt.
  const std::string name = std::to_string(nanoseconds_now()) + "-" + std::to_string(::getpid()) +
                           "-" + recipient + ".txt";
  replace_whole(quarvery / ".sent" / name,
                "to: " + recipient + "\nfrom: " + sender + "\n\n" + text);
}

}  // namespace contrary_quarv
