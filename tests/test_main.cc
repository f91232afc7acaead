// GoogleTest entry for the project's tests. Like hook_chain's own main, it
// ignores SIGPIPE before anything starts, so a write to a child that is gone
// fails with EPIPE instead of killing the test binary.
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
