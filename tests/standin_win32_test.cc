// The stand-in's session cache on Windows, where replacing a file fails while
// another process has it open without delete sharing: the rewrite must wait
// out a brief hold instead of dropping the update.
#include <gtest/gtest.h>
#include <windows.h>

#include <future>

#include "config/quarv_path.h"
#include "driver/hook_driver.h"
#include "sandbox/sandbox.h"

namespace hook_chain {
namespace {

using namespace std::chrono_literals;

bool temporary_exists(const std::filesystem::path& cache) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cache.parent_path(), ec))
    if (entry.path().filename().string().rfind(".session-cache.tmp.", 0) == 0) return true;
  return false;
}

TEST(WindowsStandin, SessionCacheRewriteWaitsOutAReaderWithoutDeleteSharing) {
  SandboxHome home = setup_home();
  setup_agent(home.path(), "first-agent", "session-first");
  setup_agent(home.path(), "second-agent", "session-second");
  const std::filesystem::path cache = home.path() / ".qet" / "quarvery" / ".session-cache";
  ASSERT_EQ(run_hook(QUARV_BIN, "hook-check", home.path(), "session-first").code, 0);
  ASSERT_TRUE(path_exists(cache));

  // Held the way a reader that knows nothing of delete sharing holds it.
  HANDLE held = ::CreateFileW(cache.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Let go once the new contents are written beside the cache, that is, once
  // the stand-in is moving them over it (its first move almost always comes
  // before this thread sees the file). The hook cannot pass before that but
  // by waiting the hold out; the stand-in keeps trying for seconds.
  auto hook = std::async(std::launch::async, [&] {
    return run_hook(QUARV_BIN, "hook-check", home.path(), "session-second");
  });
  while (!temporary_exists(cache) && hook.wait_for(1ms) != std::future_status::ready) {
  }
  ::CloseHandle(held);
  const HookOutput out = hook.get();
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stderr, "");
  const std::string text = read_file(cache);
  EXPECT_NE(text.find(R"("session-second":"second-agent")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("session-first":"first-agent")"), std::string::npos) << text;
}

}  // namespace
}  // namespace hook_chain
