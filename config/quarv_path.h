// The build-time path of the quarv executable under test. Each suite
// executable links its own generated definition (see CMakeLists.txt), so the
// same cases can be built against several tools without recompiling them.
#pragma once

namespace hook_chain {

// Absolute path, used exactly as configured to start the tool.
extern const char QUARV_BIN[];
// The same path with every backslash replaced by a forward slash; written into
// the sandbox's settings.json.
extern const char QUARV_BIN_FWD[];

}  // namespace hook_chain
