// The assertions a case uses. A failed assertion throws AssertionFailure,
// which the runner turns into the case's failure report; it stops the case at
// once, and the case's owners (sandbox, processes, database) clean up as the
// stack unwinds. Setup failures travel as any other std::exception, so the
// two channels never mix. Usable from any case thread.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace hook_chain {

class AssertionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

std::string where(const char* file, int line);

template <typename T>
std::string show(const T& value) {
  std::ostringstream out;
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out << '"' << std::string_view(value) << '"';
  } else {
    out << value;
  }
  return out.str();
}

template <typename A, typename B>
[[noreturn]] void fail_equality(const char* left_text, const char* right_text, const A& left,
                                const B& right, const char* file, int line) {
  throw AssertionFailure("assertion `" + std::string(left_text) + " == " + right_text +
                         "` failed at " + where(file, line) + "\n  left: " + show(left) +
                         "\n right: " + show(right));
}

[[noreturn]] void fail_condition(const char* text, const char* file, int line);

}  // namespace detail
}  // namespace hook_chain

// Plain assertion: the report shows the asserted expression.
#define HC_ASSERT(condition)                                                                \
  do {                                                                                      \
    if (!(condition)) ::hook_chain::detail::fail_condition(#condition, __FILE__, __LINE__); \
  } while (false)

// Plain equality assertion: the report shows both values.
#define HC_ASSERT_EQ(left, right)                                                                  \
  do {                                                                                             \
    const auto& hc_left_ = (left);                                                                 \
    const auto& hc_right_ = (right);                                                               \
    if (!(hc_left_ == hc_right_))                                                                  \
      ::hook_chain::detail::fail_equality(#left, #right, hc_left_, hc_right_, __FILE__, __LINE__); \
  } while (false)

// Assertion with its own message; `message` is evaluated only on failure, so
// "fixed text: " + value costs nothing when the case passes.
#define HC_ASSERT_MSG(condition, message)                            \
  do {                                                               \
    if (!(condition)) throw ::hook_chain::AssertionFailure(message); \
  } while (false)
