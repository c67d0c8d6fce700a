// Cutting UTF-8 text at character boundaries, so that a bounded copy never
// ends in the middle of a multi-byte character.
#pragma once

#include <cstddef>

namespace hc {

// Returns how many bytes of pcText to keep so that at most szMaxBytes bytes
// are kept, the copy stops at the text's terminator, and it never ends
// inside a UTF-8 sequence. pcText must not be null; it is read at most up to
// szMaxBytes + 1 bytes or its terminator.
size_t Utf8CutLength(const char* pcText, size_t szMaxBytes);

// Copies pcText into pcBuffer (szBufferSize bytes, at least 1), cut with
// Utf8CutLength and terminated. Returns the number of bytes copied. The two
// may overlap.
size_t Utf8CopyCut(char* pcBuffer, size_t szBufferSize, const char* pcText);

}  // namespace hc
