// The errno value a Windows error code stands for, so failures read the same
// on every platform ("No such file or directory") and code that tells
// ENOENT from EACCES works unchanged. Windows builds only. Thread-safe.
#pragma once

#include <windows.h>

namespace hook_chain {

// EIO for errors with no closer errno.
int windows_errno(DWORD error);

}  // namespace hook_chain
