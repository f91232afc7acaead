#include "explore/early_choices.h"

#include <algorithm>
#include <random>

namespace hook_chain::explore {
namespace {

// Choices a day takes on purpose besides what it draws freely: enough to
// cover the table in a handful of days, few enough that each day still
// reads like a day.
constexpr size_t kPerDay = 24;

// A way of the day's host: drawn once a day, so a day can take one choice of it.
bool of_the_host(Category category) {
  const Input first = first_input(category);
  return category != Category::kStep && input_table()[first].needs == nullptr;
}

}  // namespace

std::vector<Input> early_choices(uint64_t seed, uint64_t index) {
  std::vector<Input> all;
  for (Input i = 0; i < input_table().size(); ++i)
    if (drawable(i)) all.push_back(i);
  std::mt19937_64 random(seed ^ 0x5EEDC0FFEE);
  std::shuffle(all.begin(), all.end(), random);
  // Each choice goes to the first day with room for it.
  std::vector<std::vector<Input>> days;
  for (Input input : all) {
    const Category category = input_table()[input].category;
    size_t d = 0;
    for (; d < days.size(); ++d) {
      const bool host_taken =
          of_the_host(category) && std::any_of(days[d].begin(), days[d].end(), [&](Input other) {
            return input_table()[other].category == category;
          });
      if (days[d].size() < kPerDay && !host_taken) break;
    }
    if (d == days.size()) days.emplace_back();
    days[d].push_back(input);
  }
  if (index >= days.size()) return {};
  // Damage first: a damaged spool is only made for an agent that has had
  // no message yet, as the day's first steps find them, and only beside
  // another agent that can still take messages, so a registration comes
  // before it. Registrations next: the rest need agents to go to.
  std::vector<Input> day = days[index];
  const Input register_step = input_named("step/register");
  const Input again = input_named("text-again/sent-before");
  auto rank = [register_step, again](Input input) {
    if (input_table()[input].category == Category::kDamageKind) return 0;
    // A text sent again last, when the day has sent texts.
    if (input == again) return 3;
    for (Input on_way = input; on_way != kNoInput; on_way = needed_first(on_way))
      if (on_way == register_step) return 1;
    return 2;
  };
  std::stable_sort(day.begin(), day.end(), [&rank](Input a, Input b) { return rank(a) < rank(b); });
  if (!day.empty() && rank(day.front()) == 0) day.insert(day.begin(), register_step);
  return day;
}

}  // namespace hook_chain::explore
