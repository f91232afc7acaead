/*
 * Steers new homes into the registered run directory and sweeps away those that earlier runs left,
 * claiming each before deleting it.
 */
#include "sandbox/run_directory.h"

#include <atomic>
#include <system_error>

#include "sandbox/run_directory_platform.h"
#include "sandbox/sandbox_platform.h"
#include "text/path_text.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

// Borrowed: the path must outlive its registration, since sandbox_parent copies through it.
std::atomic<const fs::path*> active{nullptr};

}  // namespace

void set_active_run_directory(const fs::path* path) {
  active.store(path);
}

void remove_run_tree(const fs::path& path) {
  // At most five passes; a path already gone takes none.
  for (int attempt = 0; attempt < 5 && fs::exists(path); ++attempt) remove_tree(path);
}

size_t sweep_abandoned_run_directories(const fs::path& temp_dir) {
  size_t removed = 0;
  std::error_code ec;
  // A listing error ends the sweep quietly with the count so far.
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (utf8_path(dir.filename()).rfind(kRunPrefix, 0) != 0) continue;
    if (!claim_abandoned_run_directory(dir)) continue;
    remove_run_tree(dir);
    ++removed;
  }
  return removed;
}

fs::path sandbox_parent() {
  const fs::path* run = active.load();
  return run != nullptr ? *run : system_temp_directory();
}

}  // namespace hook_chain
