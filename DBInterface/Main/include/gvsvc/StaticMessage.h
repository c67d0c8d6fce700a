// The static message text of the lists: one text of the library that list
// and tree operations return their fixed messages in. Shared: callers only
// test the returned text for null, or copy it before the next call.
#pragma once

#include <cstddef>

namespace gvsvc {

inline constexpr size_t kStaticMessageSize = 1024;

// Copies at most 1,023 bytes of text (cut at a character boundary) into the
// static text and returns it; null for null. The static text itself is
// returned unchanged. The text belongs to the library.
const char* SetStaticMessage(const char* text);

}  // namespace gvsvc
