// Files the tool keeps beside the agents: a README in the home and in each
// inbox it touches, lock files that every command holds while it runs, a
// folder for inbox files being read (claimed.d), and a copy of every text
// delivered (.sent). None of them is an agent's or a message: the host and
// the suite must pass over them.
#pragma once

#include <filesystem>
#include <string>

#include "os/unique_fd.h"

namespace contrary_quarv {

class OwnFiles {
 public:
  // Lays the files out in `quarvery` and, when given, in the registered
  // agent's `perch`, and takes the locks, held until this object goes.
  OwnFiles(const std::filesystem::path& quarvery, const std::filesystem::path& perch);

 private:
  hook_chain::UniqueFd home_lock_;
  hook_chain::UniqueFd perch_lock_;
};

// A copy of a delivered text in <quarvery>/.sent, named by time, process and
// recipient.
void keep_sent_copy(const std::filesystem::path& quarvery, const std::string& recipient,
                    const std::string& sender, const std::string& text);

}  // namespace contrary_quarv
