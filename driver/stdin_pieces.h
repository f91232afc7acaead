// How a child's stdin payload is cut into the parts ChildRequest::stdin_pieces
// asks for; shared by the POSIX and the Windows launch. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <vector>

namespace hook_chain {

// Where each part of a payload of `size` bytes ends when it goes out in
// `pieces` parts: min(pieces, size) offsets, rising, the last one `size`, no
// two parts differing by more than a byte. None for an empty payload;
// `pieces` 0 counts as 1.
std::vector<size_t> stdin_piece_ends(size_t size, size_t pieces);

}  // namespace hook_chain
