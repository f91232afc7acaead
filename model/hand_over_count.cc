#include "model/hand_over_count.h"

#include <algorithm>
#include <vector>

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

// What a C0 control may come out as: nothing, itself, "\u001b", "^[",
// "<ESC>", U+241B and the like, each within this many bytes.
constexpr size_t kControlForm = 16;

// A text cut at its runs of C0 controls: the pieces between them, and how
// many controls stand before each piece. What the text starts or ends with
// binds nothing: the form of those controls may be nothing at all.
struct Pieces {
  std::vector<std::string_view> text;
  std::vector<size_t> controls_before;
};

Pieces cut_at_controls(std::string_view text) {
  Pieces p;
  size_t run = 0;
  for (size_t at = 0; at < text.size();) {
    if (is_free_control(text[at])) {
      ++run;
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && !is_free_control(text[end])) ++end;
    p.text.push_back(text.substr(at, end - at));
    p.controls_before.push_back(run);
    run = 0;
    at = end;
  }
  return p;
}

// Where `piece` may stand in `handed` within `allowance` bytes of each of
// `places`: after them, as the places it ends (`forward`), or before them,
// as the places it starts. Every place is kept, since a control's form may
// hold the start of the next piece.
std::vector<size_t> next_places(std::string_view handed, const std::vector<size_t>& places,
                                std::string_view piece, size_t allowance, bool forward) {
  std::vector<size_t> next;
  for (size_t place : places)
    for (size_t gap = 0; gap <= allowance; ++gap) {
      if (!forward && gap + piece.size() > place) break;
      const size_t at = forward ? place + gap : place - gap - piece.size();
      if (at + piece.size() > handed.size()) break;
      if (handed.substr(at, piece.size()) == piece)
        next.push_back(forward ? at + piece.size() : at);
    }
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  return next;
}

// Whether every piece but the tagged one, which stands at [begin, end) in
// `handed`, stands in order around it, each within its run's allowance of
// its neighbour.
bool pieces_around(std::string_view handed, const Pieces& p, size_t tagged, size_t begin,
                   size_t end) {
  std::vector<size_t> ends = {end};
  for (size_t i = tagged + 1; i < p.text.size() && !ends.empty(); ++i)
    ends = next_places(handed, ends, p.text[i], kControlForm * p.controls_before[i], true);
  std::vector<size_t> begins = {begin};
  for (size_t i = tagged; i-- > 0 && !begins.empty();)
    begins = next_places(handed, begins, p.text[i], kControlForm * p.controls_before[i + 1], false);
  return !ends.empty() && !begins.empty();
}

// The same count for a text with C0 controls in it, whose form is the
// tool's: each piece between them must come out exactly and in order, each
// run of controls as anything of up to kControlForm bytes a control.
size_t count_around_controls(std::string_view handed, std::string_view whole,
                             std::string_view tag) {
  const Pieces p = cut_at_controls(whole);
  size_t tagged = 0, offset = std::string_view::npos;
  for (; tagged < p.text.size(); ++tagged)
    if ((offset = p.text[tagged].find(tag)) != std::string_view::npos) break;
  if (tagged == p.text.size()) return 0;
  const std::string_view piece = p.text[tagged];
  size_t n = 0;
  for (size_t at = handed.find(tag); at != std::string_view::npos;
       at = handed.find(tag, at + tag.size())) {
    if (at < offset || handed.substr(at - offset, piece.size()) != piece) continue;
    const size_t begin = at - offset, end = begin + piece.size();
    if (pieces_around(handed, p, tagged, begin, end)) ++n;
  }
  return n;
}

}  // namespace

bool is_free_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

std::string message_tag(uint64_t id) {
  return "[[m" + std::to_string(id) + "]]";
}

std::string_view not_message_tag_prefix() {
  return "[[n";
}

std::string not_message_tag(uint64_t id, unsigned k) {
  return std::string(not_message_tag_prefix()) + std::to_string(id) + "." + std::to_string(k) +
         "]]";
}

Sighting sight(std::string_view handed, uint64_t id, std::string_view text,
               bool final_line_feed_free) {
  Sighting seen;
  const std::string tag = message_tag(id);
  seen.tag_seen = handed.find(tag) != std::string_view::npos;
  if (!seen.tag_seen) return seen;
  std::string_view whole = text;
  // Without its final line feed the text is a prefix of itself: counting the
  // shorter form counts both spellings once.
  if (final_line_feed_free && !whole.empty() && whole.back() == '\n') whole.remove_suffix(1);
  seen.whole = std::any_of(whole.begin(), whole.end(), is_free_control)
                   ? count_around_controls(handed, whole, tag)
                   : count(handed, whole, tag);
  return seen;
}

}  // namespace hook_chain::model
