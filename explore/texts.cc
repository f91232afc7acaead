#include "explore/texts.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace hook_chain::explore {
namespace {

// Code points XML 1.0 can carry beyond plain ASCII, grouped by what tends
// to break: line ends, C1 controls, joiners and marks, edges of the planes.
const uint32_t kTricky[] = {0x09,    0x0A,    0x0D,    0x85,    0x80,    0x9F,    0xA0,   0xAD,
                            0xE9,    0xDF,    0x301,   0x308,   0x200B,  0x200C,  0x200D, 0x200E,
                            0x200F,  0x2028,  0x2029,  0x2060,  0x202E,  0xFEFF,  0xFFFD, 0xFDD0,
                            0xE000,  0xF8FF,  0x6F22,  0x5B57,  0x3042,  0x0416,  0x05D0, 0x0627,
                            0x1F600, 0x1F469, 0x1F3FD, 0x1D11E, 0x10000, 0x10FFFD};

const char* const kSpecials[] = {"\"",
                                 "\\",
                                 "<",
                                 ">",
                                 "&",
                                 "'",
                                 "]]>",
                                 "</quarv_messages>",
                                 "<message from=\"x\">",
                                 "&amp;",
                                 "&#10;",
                                 "<![CDATA[",
                                 "\\u0000",
                                 "\\n",
                                 "{\"a\":1}",
                                 "%s",
                                 "$HOME",
                                 "`id`",
                                 "\t",
                                 "\r\n",
                                 "\n.\n",
                                 "\nFrom ",
                                 "\n-- \n",
                                 "\n>",
                                 "\n#",
                                 "\n\n\n"};

// C0 controls as pasted logs and terminals carry them: colour codes, a
// window title, the bell, backspace, form feed. XML 1.0 cannot hold them,
// JSON can; NUL is left out, as text from a terminal has none.
const char* const kControls[] = {"\x1b[31m", "\x1b[0m", "\x1b[1;32m", "\x1b]0;build\x07",
                                 "\x07",     "\x08",    "\x0b",       "\x0c",
                                 "\x1a",     "\x01",    "\x1f",       "\x1b"};

const char* const kWords[] = {"the",  "build",   "is", "green", "please", "review", "merge",
                              "done", "waiting", "on", "you",   "ok",     "ship",   "it"};

void append_random_code_point(std::string& out, std::mt19937_64& random) {
  switch (random() % 4) {
    case 0:
      append_utf8(out, kTricky[random() % std::size(kTricky)]);
      break;
    case 1:
      append_utf8(out, 0xA0 + static_cast<uint32_t>(random() % (0xD7FF - 0xA0)));
      break;
    case 2:
      append_utf8(out, 0x10000 + static_cast<uint32_t>(random() % 0xFFFFD));
      break;
    default:
      out += static_cast<char>(' ' + random() % 95);
      break;
  }
}

// One piece of a text of `shape`.
std::string piece(unsigned shape, std::mt19937_64& random) {
  std::string out;
  switch (shape) {
    case 0:
      out = kWords[random() % std::size(kWords)];
      out += ' ';
      break;
    case 1:
      out = kSpecials[random() % std::size(kSpecials)];
      break;
    case 2:
      append_random_code_point(out, random);
      break;
    case 3: {  // line ends and white space
      static const char* const kSpace[] = {"\n", "\r\n", "\r", "\t", " ", "  ", "\n\n", "x"};
      out = kSpace[random() % std::size(kSpace)];
      break;
    }
    default:  // C1 and C0 controls, and invisible characters
      switch (random() % 3) {
        case 0:
          append_utf8(out, 0x80 + static_cast<uint32_t>(random() % 32));
          break;
        case 1:
          append_utf8(out, kTricky[random() % std::size(kTricky)]);
          break;
        default:
          out += kControls[random() % std::size(kControls)];
          break;
      }
      break;
  }
  return out;
}

// Lines "line N of a long text" up to about `bytes`.
std::string long_text(size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  for (size_t line = 1; out.size() < bytes; ++line)
    out += "line " + std::to_string(line) + " of a long text\n";
  return out;
}

// Characters of two, three and four bytes.
const uint32_t kWide[][2] = {{0xE9, 0x416}, {0x6F22, 0x20AC}, {0x1F600, 0x10348}};

// Lines of characters of every width up to about `bytes`: a reader that
// decodes in chunks of any size splits one at nearly every chunk's end.
std::string long_wide_text(size_t bytes) {
  static const char* const kLines[] = {"Zeile für Zeile, größer ", "строка за строкой ",
                                       "行ごとに長い文章 ", "😀 line 🎉 after 🚀 line "};
  std::string out;
  out.reserve(bytes + 64);
  for (size_t line = 1; out.size() < bytes; ++line)
    out += kLines[line % std::size(kLines)] + std::to_string(line) + "\n";
  return out;
}

// Appends to `out` until a character of two to four bytes stands across
// every power of two of its size from 512 B up to `top`: the ends of the
// buffers a reader fills, when it starts at the text's first byte.
void append_edges(std::string& out, size_t top, std::mt19937_64& random) {
  for (size_t edge = 512; edge <= top; edge *= 2) {
    if (out.size() + 4 > edge) continue;
    const size_t width = 2 + random() % 3;
    const size_t before = 1 + random() % (width - 1);  // its bytes before the edge
    // Wide characters most of the way, plain ones to land on the byte.
    while (out.size() + 4 + before < edge) append_utf8(out, kWide[random() % 3][random() % 2]);
    while (out.size() + before < edge) out += static_cast<char>('a' + random() % 26);
    append_utf8(out, kWide[width - 2][random() % 2]);
  }
}

// `category`'s weights, with the shapes made from a taken id left out when
// none is taken.
std::vector<unsigned> weights_needing_taken(Category category, std::initializer_list<size_t> shapes,
                                            const std::vector<std::string>& taken) {
  std::vector<unsigned> weights;
  for (size_t i = 0; i < choice_count(category); ++i)
    weights.push_back(input_table()[first_input(category) + i].weight);
  if (taken.empty())
    for (size_t shape : shapes) weights[shape] = 0;
  return weights;
}

bool valid_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// Windows file names ignore case, so there two ids may not differ only in it.
#ifdef _WIN32
constexpr bool kNamesIgnoreCase = true;
#else
constexpr bool kNamesIgnoreCase = false;
#endif

bool is_taken(const std::vector<std::string>& taken, const std::string& candidate,
              bool ignore_case) {
  return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) {
    return ignore_case ? in_lower_case(t) == in_lower_case(candidate) : t == candidate;
  });
}

}  // namespace

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // no surrogates in UTF-8
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string draw_text(ChoiceStream& choices, const std::string& tag) {
  // Mostly plain words; the rest spread over the tricky shapes.
  const unsigned shape = static_cast<unsigned>(choices.pick(Category::kTextShape));
  // Mostly short; now and then long, in lines, in wide characters, or with
  // a wide character across every power of two of its size.
  const size_t length = choices.pick(Category::kTextLength);
  size_t pieces = choices.below(length == 1 ? 600 : 12);
  std::mt19937_64 random(choices.raw());
  const size_t tag_at = choices.below(pieces + 1);
  const bool final_line_feed = choices.pick(Category::kTextEnd) == 1;
  std::string out;
  for (size_t i = 0; i <= pieces; ++i) {
    if (i == tag_at) out += tag;
    if (i < pieces) out += piece(random() % 3 == 0 ? 0 : shape, random);
  }
  // "[[" only ever starts a tag. The long part holds no "[", and its
  // characters across the edges must stay where they were put.
  for (size_t at = out.find("[["); at != std::string::npos; at = out.find("[[", at + 2))
    if (out.compare(at, tag.size(), tag) != 0) out.insert(at + 1, " ");
  switch (length) {
    case 2:
      out += long_text(64 * 1024 + random() % (3u << 20));
      break;
    case 3:
      out += long_wide_text(64 * 1024 + random() % (3u << 20));
      break;
    case 4:
      append_edges(out, size_t{512} << (random() % 12), random);
      break;
    default:
      break;
  }
  if (final_line_feed) out += '\n';
  return out;
}

std::string draw_agent_id(ChoiceStream& choices, const std::vector<std::string>& taken) {
  for (unsigned attempt = 0;; ++attempt) {
    // The near misses of a taken id (in other case, or with more after it)
    // twice as often as the other shapes: lookups that are almost right
    // fail only on them.
    if (attempt > 0) choices.not_taken();
    const size_t shape =
        choices.pick(Category::kAgentId, weights_needing_taken(Category::kAgentId, {8}, taken));
    const uint64_t n = choices.below(1000);
    std::string id;
    switch (shape) {
      case 0:
        id = "agent-" + std::to_string(n);
        break;
      case 1:
        id = std::string(kWords[n % std::size(kWords)]) + "-" + kWords[(n / 7) % 14] + "-agent";
        break;
      case 2:
        id = std::to_string(n);
        break;
      case 3:
        id = "a." + std::to_string(n) + ".b";
        break;
      case 4:  // upper case: on POSIX a taken id in other case, when there is one
        id = !taken.empty() && !kNamesIgnoreCase ? taken[n % taken.size()]
                                                 : "Agent-" + std::to_string(n) + "-x";
        for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        break;
      case 5:
        id = "agent_" + std::to_string(n) + "_x";
        break;
      case 6:
        id = "agent-" + std::string(60 + n % 140, static_cast<char>('a' + n % 26));
        break;
      case 7:
        id = "A_" + std::to_string(n) + "." + std::to_string(n % 7) + "-Z";
        break;
      default:  // one taken id with more after it: "agent-1" beside "agent-12"
        id = taken.empty() ? "agent" : taken[n % taken.size()] + std::to_string(n % 10);
        break;
    }
    if (id.size() > 200) id.resize(200);
    if (std::all_of(id.begin(), id.end(), valid_name_char) && id.front() != '.' &&
        id.back() != '.' && id.back() != ' ' && !is_taken(taken, id, kNamesIgnoreCase))
      return id;
    if (attempt > 8) return "agent-" + std::to_string(taken.size()) + "-" + std::to_string(attempt);
  }
}

std::string in_lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string in_other_case(std::string id) {
  for (char& c : id)
    c = std::islower(static_cast<unsigned char>(c))
            ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
            : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

namespace {

// A session id equal to `session` only under a careless comparison: in
// other case, in the other Unicode normalisation form, with a compatibility
// character, with white space at an edge, or with a character written as
// the text of a JSON escape. A tool that compares ids as they are tells the
// two apart; one that folds case, normalises, trims or unescapes twice
// serves the wrong agent.
std::string near_equivalent(const std::string& session, size_t kind, uint64_t n) {
  std::string out = session;
  switch (kind) {
    case 0:
      out = in_other_case(out);
      break;
    case 1: {  // the other normalisation form of its first accented letter
      static const std::string kComposed = "\xC3\xA9", kDecomposed = "e\xCC\x81";
      if (const size_t at = out.find(kComposed); at != std::string::npos) {
        out.replace(at, kComposed.size(), kDecomposed);
        break;
      }
      if (const size_t de = out.find(kDecomposed); de != std::string::npos) {
        out.replace(de, kDecomposed.size(), kComposed);
        break;
      }
      [[fallthrough]];  // no accent: a compatibility character instead
    }
    case 2: {  // a compatibility character: its first digit full width
      const auto digit =
          std::find_if(out.begin(), out.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digit == out.end()) {
        out += ' ';  // no digit: white space at its end instead
      } else {
        std::string wide;
        append_utf8(wide, 0xFF10 + static_cast<uint32_t>(*digit - '0'));
        out.replace(static_cast<size_t>(digit - out.begin()), 1, wide);
      }
      break;
    }
    case 3: {  // white space at an edge
      static const char* const kEdges[] = {" ", "\t", "\xC2\xA0"};
      const char* edge = kEdges[(n / 5) % std::size(kEdges)];
      out = (n / 15) % 2 ? out + edge : edge + out;
      break;
    }
    default: {  // its first character as the six characters of a JSON escape
      static const char kHex[] = "0123456789abcdef";
      const auto first = static_cast<unsigned char>(out.empty() ? 's' : out[0]);
      if (first >= 0x80) return "\\u00e9" + out;
      std::string escape = "\\u00";
      escape += kHex[first >> 4];
      escape += kHex[first & 0xF];
      out = out.empty() ? escape : escape + out.substr(1);
      break;
    }
  }
  return out;
}

}  // namespace

std::string draw_session_id(ChoiceStream& choices, const std::vector<std::string>& taken,
                            unsigned near_percent) {
  if (near_percent > 0 && !taken.empty() && choices.chance(near_percent)) {
    const size_t kind = choices.pick(Category::kNearSession);
    const uint64_t n = choices.below(100000);
    std::string id = near_equivalent(taken[n % taken.size()], kind, n / taken.size());
    if (!is_taken(taken, id, false)) return id;
    choices.not_taken();
  }
  for (unsigned attempt = 0;; ++attempt) {
    // An id equal to a taken one under a careless comparison three times as
    // often as each other shape: each of its five kinds meets a lookup that
    // conflates it only now and then.
    if (attempt > 0) choices.not_taken();
    const size_t shape = choices.pick(
        Category::kSessionId, weights_needing_taken(Category::kSessionId, {2, 3, 7}, taken));
    const uint64_t n = choices.below(100000);
    std::string id;
    switch (shape) {
      case 0:
        id = "test-session-" + std::to_string(n % 1000);
        break;
      case 1: {
        static const char* const kHex = "0123456789abcdef";
        std::mt19937_64 random(n);
        for (int i = 0; i < 36; ++i)
          id += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : kHex[random() % 16];
        break;
      }
      case 2:
        id = taken.empty() ? "s" : taken[n % taken.size()] + "-" + std::to_string(n % 10);
        break;
      case 3:
        if (!taken.empty() && taken[n % taken.size()].size() > 1) {
          id = taken[n % taken.size()];
          // One whole character less.
          while (!id.empty() && (static_cast<unsigned char>(id.back()) & 0xC0) == 0x80)
            id.pop_back();
          if (!id.empty()) id.pop_back();
        }
        break;
      case 4:
        id = "séance-" + std::to_string(n) + "-会話-😀";
        break;
      case 5:
        id = "session \"" + std::to_string(n) + "\" \\ = x";
        break;
      case 6:
        id = "s" + std::string(100 + n % 200, static_cast<char>('0' + n % 10));
        break;
      case 7:  // equal to a taken one under a careless comparison only
        if (!taken.empty()) {
          const size_t kind = choices.pick(Category::kNearSession);
          id = near_equivalent(taken[n % taken.size()], kind, n / taken.size());
          if (id.empty() || is_taken(taken, id, false)) choices.not_taken();
        }
        break;
      default:
        id = std::to_string(n);
        break;
    }
    if (!id.empty() && !is_taken(taken, id, false)) return id;
    if (attempt > 8)
      return "session-" + std::to_string(taken.size()) + "-" + std::to_string(attempt);
  }
}

std::string draw_row_sender(ChoiceStream& choices) {
  // Rows are written by other tools too: any text may name the sender.
  switch (choices.pick(Category::kRowSender)) {
    case 0:
      return "planted-sender";
    case 1:
      return "Ana María";
    case 2:
      return "ops@build-host";
    default:
      return "sender \"" + std::to_string(choices.below(100)) + "\" <x>";
  }
}

std::string draw_sender(ChoiceStream& choices, const std::string& recipient) {
  // Senders are agent ids too: letters, digits, '-', '_' and '.'. Two
  // senders a careless comparison takes for one (case folded, or '-', '_'
  // and '.' made one character for a file name) are two senders, and each
  // one's messages are its own; so is an agent's message to itself.
  static const char* const kNearCommonest[] = {"Sender-Agent", "SENDER-AGENT", "sender_agent",
                                               "sender.agent"};
  const size_t shape = choices.pick(Category::kSender);
  const uint64_t n = choices.below(100);
  switch (shape) {
    case 0:
      return "sender-agent";
    case 1:
      return "Sender_2.b";
    case 2:
      return std::string(120, 's');
    case 4:
      return kNearCommonest[n % std::size(kNearCommonest)];
    case 5:
    case 6:
      if (!recipient.empty()) return shape == 5 ? recipient : in_other_case(recipient);
      choices.not_taken();
      break;
    default:
      break;
  }
  return "sender-" + std::to_string(n);
}

}  // namespace hook_chain::explore
