// Sandbox homes: a throw-away directory that stands in for the user's home,
// filled the way the host application and the quarv tool expect to find it.
// A SandboxHome owns its directory and removes the whole tree when dropped,
// however the case ends. Functions here throw std::system_error (with the
// failing step and path) on any file-system failure. Safe to use from several
// threads; each case works in its own home.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace hook_chain {

class SandboxHome {
 public:
  // Creates a uniquely named directory in the run directory while one is
  // open (the suite's own run), else under the system temporary directory.
  SandboxHome();
  SandboxHome(SandboxHome&& other) noexcept;
  SandboxHome& operator=(SandboxHome&& other) noexcept;
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  ~SandboxHome();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend SandboxHome setup_home();
  // Takes over a home made ahead (see home_remover.h).
  explicit SandboxHome(std::filesystem::path made);

  std::filesystem::path path_;
  int uncaught_at_start_ = std::uncaught_exceptions();
};

// The home with the host's .claude/settings.json and LIVE_AGENT_IDS.json.
SandboxHome setup_home();

// Registers `agent_id` under <home>/.qet/quarvery and returns its perch.
std::filesystem::path setup_agent(const std::filesystem::path& home, const std::string& agent_id,
                                  const std::string& session_id);

// Creates the zero-length marker, truncating it if it exists.
void write_marker(const std::filesystem::path& path);

// True when the path's metadata can be read; any failure counts as absent.
bool path_exists(const std::filesystem::path& path);

// Writes `content` as the whole file, creating or truncating it.
void write_file(const std::filesystem::path& path, std::string_view content);

// Reads the whole file as bytes.
std::string read_file(const std::filesystem::path& path);

// Reads the whole file as text; content that is not valid UTF-8 is an error.
std::string read_utf8_file(const std::filesystem::path& path);

// The exact text of settings.json for a tool at `quarv_bin_fwd`.
std::string settings_json(std::string_view quarv_bin_fwd);

}  // namespace hook_chain
