#include "model/hand_over_count.h"

namespace hook_chain::model {
namespace {

// How often `whole`, which holds `tag` exactly once, appears in `handed`:
// each appearance holds the tag at the same offset, so only where the tag
// is does a whole text need comparing (texts run to megabytes, and a search
// for one would compare at every place its first byte appears).
size_t count(std::string_view handed, std::string_view whole, std::string_view tag) {
  const size_t offset = whole.find(tag);
  if (whole.empty() || offset == std::string_view::npos) return 0;
  size_t n = 0;
  for (size_t at = handed.find(tag); at != std::string_view::npos;
       at = handed.find(tag, at + tag.size()))
    if (at >= offset && handed.substr(at - offset, whole.size()) == whole) ++n;
  return n;
}

}  // namespace

std::string message_tag(uint64_t id) {
  return "[[m" + std::to_string(id) + "]]";
}

Sighting sight(std::string_view handed, uint64_t id, std::string_view text,
               bool final_line_feed_free) {
  Sighting seen;
  const std::string tag = message_tag(id);
  seen.tag_seen = handed.find(tag) != std::string_view::npos;
  if (!seen.tag_seen) return seen;
  std::string whole(text);
  // Without its final line feed the text is a prefix of itself: counting the
  // shorter form counts both spellings once.
  if (final_line_feed_free && !whole.empty() && whole.back() == '\n') whole.pop_back();
  seen.whole = count(handed, whole, tag);
  return seen;
}

}  // namespace hook_chain::model
