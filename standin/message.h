// One message as it sits in an agent's spool, as handed between the spool
// and the hook output.
#pragma once

#include <cstdint>
#include <string>

namespace quarv {

struct SpoolMessage {
  std::int64_t id = 0;
  std::string from;  // sender id as stored; not trusted to be a plain name
  std::string body;  // raw bytes as delivered; not trusted to be valid UTF-8
};

}  // namespace quarv
