#include "sandbox/kept_sandboxes.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "runner/case_record.h"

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
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return false;
  // mkdtemp finds a free name; renaming a directory onto an empty one
  // replaces it in one step.
  std::string kept = (base / "hook_chain-kept-XXXXXX").string();
  if (::mkdtemp(kept.data()) == nullptr) return false;
  if (::rename(home.c_str(), kept.c_str()) != 0) {
    ::rmdir(kept.c_str());
    return false;
  }
  record_kept_sandbox(kept);
  return true;
}

}  // namespace hook_chain
