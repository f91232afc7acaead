#include "driver/stdin_pieces.h"

#include <algorithm>

namespace hook_chain {

std::vector<size_t> stdin_piece_ends(size_t size, size_t pieces) {
  if (size == 0) return {};
  // Never more parts than bytes, so that no part is empty: an empty write
  // would tell a child nothing and only add a pause.
  const size_t count = std::min(std::max<size_t>(pieces, 1), size);
  std::vector<size_t> ends;
  ends.reserve(count);
  // Part i ends at size * (i + 1) / count, rounded down: each part holds
  // size / count bytes or one more. Done in two steps so that the product
  // cannot overflow.
  const size_t whole = size / count, rest = size % count;
  for (size_t i = 1; i <= count; ++i) ends.push_back(whole * i + rest * i / count);
  return ends;
}

}  // namespace hook_chain
