// GoogleTest entry for the project's tests. It readies the process the way
// hook_chain's own main does (on POSIX, SIGPIPE ignored, so a write to a child
// that is gone fails with EPIPE instead of killing the test binary).
#include <gtest/gtest.h>

#include "runner/terminal.h"

int main(int argc, char** argv) {
  hook_chain::prepare_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
