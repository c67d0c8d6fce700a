#include "gvsvc/Text.h"

#include <cstring>

#include "hc/Utf8Cut.h"

namespace gvsvc {

size_t CopyText(char* dst, size_t dst_size, const char* src, size_t src_size) {
  if (!dst || dst_size == 0) return 0;
  size_t len = src ? strnlen(src, src_size) : 0;
  // Longer than the room: src holds at least dst_size bytes, as the cut reads.
  if (len > dst_size - 1) len = hc::Utf8CutLength(src, dst_size - 1);
  if (len) std::memmove(dst, src, len);
  dst[len] = '\0';
  return len;
}

}  // namespace gvsvc
