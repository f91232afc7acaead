// errno values in the system's words, on glibc (strerrorname_np) and through
// the portable build's own table alike.
#include "os/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace hook_chain {
namespace {

TEST(ErrnoText, NamesTheErrorThenGivesItsText) {
  struct Row {
    int error;
    const char* name;
  };
  const Row rows[] = {{EACCES, "EACCES"}, {ENOENT, "ENOENT"},   {EPIPE, "EPIPE"},
                      {EMFILE, "EMFILE"}, {ENOEXEC, "ENOEXEC"}, {ETXTBSY, "ETXTBSY"}};
  for (const auto& row : rows)
    EXPECT_EQ(errno_text(row.error), std::string(row.name) + ": " + std::strerror(row.error));
}

TEST(ErrnoText, AnUnnamedValueReadsAsItsNumber) {
  EXPECT_EQ(errno_text(9999), std::string("errno 9999: ") + std::strerror(9999));
}

}  // namespace
}  // namespace hook_chain
