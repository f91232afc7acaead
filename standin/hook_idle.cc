#include <unistd.h>

#include "standin/agent_lookup.h"
#include "standin/commands.h"
#include "standin/diagnostic.h"
#include "standin/file_io.h"
#include "standin/hook_event.h"

namespace quarv {

int run_hook_idle() {
  constexpr std::string_view kCommand = "hook-idle";
  run_reporting_failures(kCommand, [&] {
    HookEvent event = read_hook_event(STDIN_FILENO);
    SessionAgent found = find_session_agent(qet_home(), event.session_id);
    // Waiting messages are left for hook-check; the inbox is not ours to touch.
    create_marker(found.agent.perch / ".idle-ready");
    if (found.cache_problem) print_diagnostic(kCommand, *found.cache_problem);
  });
  return 0;
}

}  // namespace quarv
