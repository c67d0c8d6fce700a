// Internal helpers of the record classes for their fixed text fields.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "hc/RecordLayout.h"
#include "gvsvc/Text.h"

namespace gv {
namespace field {

// Whether text (null: empty) fits a field of width bytes with its
// terminator.
inline bool Fits(const char* text, size_t width) { return text == nullptr || strnlen(text, width) < width; }

// Clears the whole field, then copies text (null copies nothing), cut at a
// character boundary to leave room for the terminator.
inline void Set(char* field, size_t width, const char* text) {
  hc::CopyFixedText(field, width, text, width - 1);
}

// Copies text and its terminator into the field, cut as Set, leaving the
// bytes behind the terminator as they were.
inline void Put(char* field, size_t width, const char* text) { gvsvc::CopyText(field, width, text); }

// Clears the whole field, then copies a text read from a field of
// src_width bytes that need not be closed, cut as Set.
inline void SetFrom(char* field, size_t width, const char* src, size_t src_width) {
  std::memset(field, 0, width);
  gvsvc::CopyText(field, width, src, src_width);
}

// Closes the field in its last byte; true when it had no terminator.
inline bool Terminate(char* field, size_t width) {
  bool open = std::memchr(field, '\0', width) == nullptr;
  field[width - 1] = '\0';
  return open;
}

// The field's text, never read past the field.
inline std::string_view Text(const char* field, size_t width) { return hc::FieldText(field, width); }

}  // namespace field
}  // namespace gv
