// The replay script writes each event with a shell command of its own; the
// tool must get the bytes the suite sent, however many megabytes.
#include "explore/replay_script.h"

#include <gtest/gtest.h>

#include "driver/child_process.h"
#include "explore/home_state.h"

namespace hook_chain::explore {
namespace {

TEST(ShellWriting, WritesEachEventExactlyFromALineOfScript) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"an event with extra members", hook_event("/home", "s-1", false, JsonForm::kExtraMembers)},
      {"2 MiB of a tool's output, indented",
       hook_event("/home", "s-1", false, JsonForm::kIndented, 2 << 20)},
      {"16 MiB of padding", bad_event(BadEvent::kHuge, "unknown-1", 0)},
      {"every byte, quotes and printf's own", every_byte + "'%s\\n" + std::string(300, 'p')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string command = shell_writing(c.bytes);
    EXPECT_LT(command.size(), 4096u);
    ChildRequest run;
    run.program = "/bin/sh";
    run.args = {"-c", command};
    const ChildResult written = run_child(run);
    EXPECT_EQ(written.code, 0) << written.err;
    ASSERT_EQ(written.out.size(), c.bytes.size());
    EXPECT_TRUE(written.out == c.bytes) << "the bytes differ";
  }
}

}  // namespace
}  // namespace hook_chain::explore
