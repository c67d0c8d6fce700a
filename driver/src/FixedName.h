// Copying counted UCS-2 names into the fixed, zero-terminated name fields of
// the filter's records (request replies, event messages, quota file records).
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// True when c is the first half of a surrogate pair.
inline bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Number of characters of src (src_chars long) that fit in a field of
// field_chars characters with at least one terminating zero, never ending in
// the first half of a surrogate pair (a cut keeps whole characters only).
inline size_t fitting_name_chars(const char16_t* src, size_t src_chars, size_t field_chars) {
  if (field_chars == 0) return 0;
  size_t n = src_chars < field_chars - 1 ? src_chars : field_chars - 1;
  if (n < src_chars && n > 0 && is_high_surrogate(src[n - 1])) --n;
  return n;
}

// Zero-fills the field (field_chars characters) and copies as much of src as
// fitting_name_chars allows. Returns the number of characters copied.
inline size_t copy_name_to_field(char16_t* field, size_t field_chars, const char16_t* src,
                              size_t src_chars) {
  for (size_t i = 0; i < field_chars; ++i) field[i] = 0;
  size_t n = fitting_name_chars(src, src_chars, field_chars);
  for (size_t i = 0; i < n; ++i) field[i] = src[i];
  return n;
}

// Length in characters of the zero-terminated name in a field, never reading
// past field_chars.
inline size_t field_name_chars(const char16_t* field, size_t field_chars) {
  size_t n = 0;
  while (n < field_chars && field[n] != 0) ++n;
  return n;
}
