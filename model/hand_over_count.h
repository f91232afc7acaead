// Which messages a hand-over holds. Each message the model tracks carries a
// tag no other text holds ("[[m17]]"), so a message that is in the hand-over
// at all can be told from one that is there whole: the tag found without the
// whole text means the text was cut or changed. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hook_chain::model {

// "[[m<id>]]": the tag of message `id`. Generated texts never hold "[[".
std::string message_tag(uint64_t id);
// "[[n<id>.<k>]]": the tag of entry `k` beside message `id` that is no
// message at all (an inbox file under another extension). Never a
// message_tag's text, nor part of one.
std::string not_message_tag(uint64_t id, unsigned k);
// "[[n": what every not_message_tag begins with.
std::string_view not_message_tag_prefix();

struct Sighting {
  size_t whole = 0;       // times the whole text appears
  bool tag_seen = false;  // its tag appears (whole or not)
};

// Whether `c` is a C0 control other than tab, line feed and carriage
// return. XML 1.0 cannot carry one and JSON can, so how the tool hands it
// over (escaped, replaced, left out) is its own choice.
bool is_free_control(char c);

// How `text` (message `id`) appears in `handed`, the hand-over as the host
// reads it, line ends and all. With `final_line_feed_free`, a text that ends
// in a line feed also counts whole without it. A text with C0 controls
// counts whole where everything but its controls comes out exactly and in
// order, each run of controls in whatever form, up to 16 bytes a control.
Sighting sight(std::string_view handed, uint64_t id, std::string_view text,
               bool final_line_feed_free);

}  // namespace hook_chain::model
