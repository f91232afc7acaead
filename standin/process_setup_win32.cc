#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "os/wide.h"
#include "standin/file_io.h"
#include "standin/process_setup.h"

namespace quarv {

std::vector<std::string> prepare_process(int, char**) {
  // No SIGPIPE here: a write to a vanished reader fails with EPIPE anyway.
  reserve_standard_descriptors();
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(hook_chain::from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace quarv
