#include "sandbox/kept_sandboxes.h"

#include <atomic>
#include <string>

#include "records/case_record.h"
#include "sandbox/sandbox_platform.h"

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> keeping{false};

}  // namespace

void set_keep_failed_sandboxes(bool keep) {
  keeping.store(keep);
}

void stop_keeping_sandboxes() {
  keeping.store(false);
}

bool keep_failed_sandbox(const fs::path& home) {
  if (!keeping.load()) return false;
  try {
    const fs::path kept = create_unique_directory(system_temp_directory(), "hook_chain-kept-");
    // POSIX renames a directory onto an empty one in one step; Windows needs
    // the empty one gone first.
    std::error_code ec;
    fs::rename(home, kept, ec);
    if (ec) {
      fs::remove(kept, ec);
      fs::rename(home, kept, ec);
    }
    if (ec) {
      fs::remove(kept, ec);
      return false;
    }
    record_kept_sandbox(home, kept);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace hook_chain
