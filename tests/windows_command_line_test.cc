// The quoting and environment rules of the Windows launch, as plain string
// work (they are checked against CommandLineToArgvW itself in
// driver_test, under Windows or Wine).
#include "driver/windows_command_line.h"

#include <gtest/gtest.h>

namespace hook_chain {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsItAndEscapesBackslashesBeforeQuotes) {
  struct Row {
    std::string argument;
    std::string quoted;
  } rows[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"with space", R"("with space")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\dir\file)", R"(C:\dir\file)"},  // backslashes alone are literal
      {R"(C:\Program Files\x\)",
       R"("C:\Program Files\x\\")"},  // ... except before the closing quote
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(quote_windows_argument(row.argument), row.quoted) << row.argument;
  EXPECT_EQ(windows_command_line({R"(C:\Program Files\q.exe)", "hook-check", ""}),
            R"("C:\Program Files\q.exe" hook-check "")");
}

TEST(WindowsEnvironment, OverridesReplaceEveryCaseOfTheirNameAndTheRestStays) {
  const std::vector<std::string> inherited = {"Path=C:\\bin", "Home=C:\\old",      "HOME=C:\\older",
                                              "=C:=C:\\work", "userprofile=C:\\u", "Other=x=y"};
  const std::vector<std::string> env = windows_environment(
      inherited, {{"HOME", "C:\\sb"}, {"USERPROFILE", "C:\\sb"}, {"QET_HOME", "C:\\sb\\.qet"}});
  EXPECT_EQ(env,
            (std::vector<std::string>{"=C:=C:\\work", "HOME=C:\\sb", "Other=x=y", "Path=C:\\bin",
                                      "QET_HOME=C:\\sb\\.qet", "USERPROFILE=C:\\sb"}));
}

TEST(WindowsEnvironment, RemovedNamesGoInAnyCaseUnlessAlsoOverridden) {
  const std::vector<std::string> inherited = {"Path=C:\\bin", "Lc_All=C", "quarv_session_id=outer",
                                              "=C:=C:\\work", "Other=x"};
  const std::vector<std::string> env = windows_environment(
      inherited, {{"LC_ALL", "C.UTF-8"}}, {"lc_all", "QUARV_SESSION_ID", "NOT_SET_ANYWHERE"});
  EXPECT_EQ(
      env, (std::vector<std::string>{"=C:=C:\\work", "LC_ALL=C.UTF-8", "Other=x", "Path=C:\\bin"}));
  EXPECT_TRUE(same_windows_name("UserProfile", "USERPROFILE"));
  EXPECT_FALSE(same_windows_name("HOME", "HOMEPATH"));
}

}  // namespace
}  // namespace hook_chain
