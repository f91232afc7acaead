/*
 * Makes the throw-away home directories that cases run in and disposes of them afterwards.
 * setup_home takes a spare home when there is one and otherwise creates and fills its own;
 * setup_agent then adds an agent's perch below such a home. A SandboxHome owns its tree through
 * path_, where an empty path means it owns nothing, and its destructor chooses between keeping the
 * tree, handing it over for later removal and removing it at once.
 */
#include "sandbox/sandbox.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "config/quarv_path.h"
#include "sandbox/home_remover.h"
#include "sandbox/kept_sandboxes.h"
#include "sandbox/run_directory.h"
#include "sandbox/sandbox_platform.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

void make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw std::system_error(ec, "create directory " + utf8_path(path));
}

}  // namespace

SandboxHome::SandboxHome() : path_(create_unique_directory(sandbox_parent(), "hook_chain-")) {}

SandboxHome::SandboxHome(fs::path made) : path_(std::move(made)) {}

// The source is left with an empty path, so its destructor does nothing and the tree keeps a
// single owner. The exception count moves along with the path it was taken for.
SandboxHome::SandboxHome(SandboxHome&& other) noexcept
    : path_(std::exchange(other.path_, {})), uncaught_at_start_(other.uncaught_at_start_) {}

SandboxHome& SandboxHome::operator=(SandboxHome&& other) noexcept {
  if (this != &other) {
    // The old home moves into a local whose destructor, at the end of this block, keeps or removes
    // it as usual; overwriting path_ alone would leave that tree on disk.
    SandboxHome dropped(std::move(*this));
    path_ = std::exchange(other.path_, {});
    uncaught_at_start_ = other.uncaught_at_start_;
  }
  return *this;
}

// A home made with 0 exceptions in flight and dropped with 1 belongs to a failed case; one made
// during unwinding starts at 1, so that same exception does not count against it.
SandboxHome::~SandboxHome() {
  if (path_.empty()) return;
  // Dropped while an exception unwinds the case: the case failed.
  if (std::uncaught_exceptions() > uncaught_at_start_ && keep_failed_sandbox(path_)) return;
  if (!remove_home_later(path_)) remove_tree(path_);
}

std::string read_utf8_file(const fs::path& path) {
  std::string content = read_file(path);
  if (!is_valid_utf8(content))
    throw std::runtime_error("read " + utf8_path(path) + ": the file is not valid UTF-8");
  return content;
}

void write_marker(const fs::path& path) {
  write_file(path, {});
}

// For "/opt/quarv" the result is {"env":{"QUARV":"/opt/quarv","LIVE":"/opt/quarv
// live"},"hooks":{}}.
std::string settings_json(std::string_view quarv_bin_fwd) {
  // Plain substitution, no JSON escaping: the build refuses paths that
  // would need any.
  std::string text = R"({"env":{"QUARV":")";
  text += quarv_bin_fwd;
  text += R"(","LIVE":")";
  text += quarv_bin_fwd;
  text += R"( live"},"hooks":{}})";
  return text;
}

namespace {

void write_host_files(const fs::path& home) {
  const fs::path host_dir = home / ".claude";
  make_directories(host_dir);
  write_file(host_dir / "settings.json", settings_json(QUARV_BIN_FWD));
  write_file(host_dir / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
}

}  // namespace

fs::path make_host_home() {
  const fs::path home = create_unique_directory(sandbox_parent(), "hook_chain-");
  // No SandboxHome owns this directory, so a failed fill has to remove it here; on success that
  // duty passes to the caller with the path.
  try {
    write_host_files(home);
  } catch (...) {
    remove_tree(home);
    throw;
  }
  return home;
}

SandboxHome setup_home() {
  if (std::optional<fs::path> spare = take_spare_home()) return SandboxHome(std::move(*spare));
  SandboxHome home;
  write_host_files(home.path());
  return home;
}

fs::path setup_agent(const fs::path& home, const std::string& agent_id,
                     const std::string& session_id) {
  const fs::path perch = home / ".qet" / "quarvery" / agent_id;
  make_directories(perch / "inbox");
  // ordered_json keeps insertion order; the tool and the host read this file
  // as written, and a key-sorting writer would produce a different one.
  nlohmann::ordered_json info;
  info["quarv_id"] = agent_id;
  info["started"] = "12:00:00 PDT";
  info["mode"] = "listen";
  info["pid"] = current_process_id();
  info["session_id"] = session_id;
  info["state"] = "listener";
  write_file(perch / "info.json", info.dump());
  // Written last, so that info.json and the inbox are complete by the time the marker appears.
  write_marker(perch / "ready");
  return perch;
}

}  // namespace hook_chain
