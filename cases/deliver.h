// The deliver invocation: `QUARV_BIN deliver <recipient> <sender>` in a
// sandbox home with the message text on stdin, as the chain case and the
// contract cases deliver. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "driver/hook_driver.h"

namespace hook_chain {

HookOutput run_deliver(const std::filesystem::path& home, const std::string& recipient,
                       const std::string& sender, const std::string& text,
                       const std::filesystem::path& qet_home = {});

}  // namespace hook_chain
