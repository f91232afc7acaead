#include "model/hand_over_count.h"

#include "text/line_ends.h"

namespace hook_chain::model {
namespace {

size_t count(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace

std::string message_tag(uint64_t id) {
  return "[[m" + std::to_string(id) + "]]";
}

Sighting sight(std::string_view handed, uint64_t id, std::string_view text,
               bool final_line_feed_free) {
  Sighting seen;
  seen.tag_seen = handed.find(message_tag(id)) != std::string_view::npos;
  if (!seen.tag_seen) return seen;
  std::string whole = xml_line_ends(text);
  // Without its final line feed the text is a prefix of itself: counting the
  // shorter form counts both spellings once.
  if (final_line_feed_free && !whole.empty() && whole.back() == '\n') whole.pop_back();
  seen.whole = count(handed, whole);
  return seen;
}

}  // namespace hook_chain::model
