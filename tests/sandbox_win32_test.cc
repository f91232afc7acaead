// The sandbox and the QUARV_BIN forms on Windows: homes under GetTempPathW,
// removal despite read-only litter, and a backslash QUARV_BIN that the launch
// uses as given while settings.json gets forward slashes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "config/quarv_path.h"
#include "driver/hook_driver.h"
#include "os/wide.h"
#include "sandbox/sandbox.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT returns from this helper only; the calling test carries on. The flag is OR-ed in
// so that the file keeps its other attributes.
void make_read_only(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path.string();
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_READONLY));
}

TEST(WindowsSandbox, HomeLiesUnderTheTemporaryDirectoryWindowsNames) {
  wchar_t buffer[MAX_PATH + 1];
  // The returned length leaves out the terminating null, so it can size the string below; 0 means
  // the call failed.
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  ASSERT_GT(length, 0u);
  SandboxHome home;
  // rfind with position 0 matches only at the start, so the result is 0 exactly when the home's
  // path begins with the temporary directory.
  EXPECT_EQ(home.path().string().rfind(from_wide(std::wstring(buffer, length)), 0), 0u)
      << home.path().string();
}

TEST(WindowsSandbox, ReadOnlyLitterIsRemovedWithTheHome) {
  fs::path root;
  {
    SandboxHome home = setup_home();
    root = home.path();
    const fs::path perch = setup_agent(home.path(), "ro-agent", "s");
    write_file(perch / "inbox" / "left.msg", "x");
    // Marked only after all writing is done, because a read-only file can't be opened for writing.
    // Windows also refuses to delete a read-only file until the attribute is cleared.
    make_read_only(perch / "inbox" / "left.msg");
    make_read_only(perch / "info.json");
    make_read_only(perch / "inbox");
  }
  EXPECT_FALSE(path_exists(root));
}

TEST(WindowsSandbox, BackslashQuarvBinIsUsedAsGivenAndWrittenWithForwardSlashes) {
  const std::string bin = QUARV_BIN;
  const std::string fwd = QUARV_BIN_FWD;
  // Without a backslash both forms would be equal and the checks below would prove nothing.
  ASSERT_NE(bin.find('\\'), std::string::npos) << "this build's stand-in path has no backslash";
  std::string expected = bin;
  // For example, C:\x\quarv.exe becomes C:/x/quarv.exe.
  std::replace(expected.begin(), expected.end(), '\\', '/');
  EXPECT_EQ(fwd, expected);
  SandboxHome home = setup_home();
  const std::string settings = read_file(home.path() / ".claude" / "settings.json");
  // Covers the whole file, so an escaped backslash would fail as well.
  EXPECT_EQ(settings.find('\\'), std::string::npos) << settings;
  EXPECT_NE(settings.find(fwd), std::string::npos) << settings;
  // The launch takes the backslash form itself.
  HookOutput out = run_hook(bin, "hook-check", home.path(), "test-session-none");
  EXPECT_EQ(out.code, 0) << out.stderr;
}

}  // namespace
}  // namespace hook_chain
