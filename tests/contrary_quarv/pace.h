// A slower tool: every command waits a while before and after its work, as
// one that loads a runtime or syncs to disk does. Thread-safe.
#pragma once

namespace contrary_quarv {

// Sleeps 30 to 80 ms.
void pause_a_while();

}  // namespace contrary_quarv
