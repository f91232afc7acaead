#include "cases/deliver.h"

#include "config/quarv_path.h"

namespace hook_chain {

namespace fs = std::filesystem;

// `QUARV_BIN deliver <recipient> <sender>` with the message on stdin. Unlike
// the hooks it gets no QUARV_SESSION_ID: a sender is not the recipient's session.
HookOutput run_deliver(const fs::path& home, const std::string& recipient,
                       const std::string& sender, const std::string& text,
                       const fs::path& qet_home) {
  ToolLaunch launch;
  launch.program = QUARV_BIN;
  launch.args = {"deliver", recipient, sender};
  launch.home = home;
  launch.qet_home = qet_home;
  launch.input = text;
  launch.spawn_failure = "deliver failed";
  launch.wait_failure = "deliver failed";
  return run_tool(launch);
}

}  // namespace hook_chain
