// Bounded copies of UTF-8 text into fixed char arrays. A text that does not
// fit is cut at a character boundary, never inside a multi-byte character.
// Plain functions without state; safe across threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gvsvc {

// Copies src into dst (dst_size bytes) and terminates it; a text that does
// not fit is cut at a character boundary. src is read from a field of
// src_size bytes and need not be terminated there. A null src gives an empty
// text; nothing is written when dst is null or dst_size is 0. Returns the
// number of bytes copied, terminator excluded.
size_t CopyText(char* dst, size_t dst_size, const char* src, size_t src_size = SIZE_MAX);

}  // namespace gvsvc
