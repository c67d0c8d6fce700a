// UNICODE_STRING: the kernel's counted UTF-16 string (Length and
// MaximumLength in bytes, the buffer not necessarily terminated), its Rtl
// helpers, the counted 8-bit ANSI_STRING, and conversions between UTF-8 and
// UTF-16 text. Copies and conversions cut only at whole characters (a
// surrogate pair, a UTF-8 sequence, is never split). The functions keep no
// state; a string itself is guarded by whoever owns it.
#pragma once

#include <string>
#include <string_view>

#include "nt/Status.h"
#include "nt/Types.h"

struct UNICODE_STRING {
  USHORT Length;         // bytes in use
  USHORT MaximumLength;  // bytes of Buffer
  char16_t* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  char* Buffer;
};
using PANSI_STRING = ANSI_STRING*;

// Points the string at a terminated text (not copied; null gives an empty
// string with no buffer). Length excludes the terminator, MaximumLength
// includes it; a text longer than 32,766 characters is counted as that many.
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source);

// Copies source into destination's buffer, at most MaximumLength bytes, cut
// back to a whole character; terminates it when room is left. A null source
// empties the destination.
void RtlCopyUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source);

// Appends a terminated text / a counted string. STATUS_BUFFER_TOO_SMALL when
// the result would not fit in MaximumLength; the destination is then
// unchanged. Terminates the result when room is left.
NTSTATUS RtlAppendUnicodeToString(UNICODE_STRING* destination, const char16_t* source);
NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* destination, const UNICODE_STRING* source);

// Whether the strings hold the same characters; with case_insensitive
// compared after RtlUpcaseUnicodeChar.
BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b,
                              BOOLEAN case_insensitive);

// Whether prefix is the start of string.
BOOLEAN RtlPrefixUnicodeString(const UNICODE_STRING* prefix, const UNICODE_STRING* string,
                               BOOLEAN case_insensitive);

// Orders the strings: < 0, 0 or > 0.
LONG RtlCompareUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b,
                             BOOLEAN case_insensitive);

// Upper case of one UTF-16 unit by the Unicode simple case mapping (basic
// plane); surrogates and characters without an upper case map to themselves.
char16_t RtlUpcaseUnicodeChar(char16_t c);

// Number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);

// Points the string at a terminated 8-bit text (not copied).
void RtlInitAnsiString(ANSI_STRING* destination, const char* source);

// Converts UTF-8 text to UTF-16. With allocate, the buffer comes from the
// pool (free it with RtlFreeUnicodeString); without, the destination's buffer
// must hold it. STATUS_BUFFER_OVERFLOW when it does not fit (the result is
// cut at a whole character), STATUS_INSUFFICIENT_RESOURCES when allocation
// fails, STATUS_INVALID_PARAMETER when the result would exceed 65,534 bytes.
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source,
                                      BOOLEAN allocate);

// Frees a buffer that RtlAnsiStringToUnicodeString allocated and empties the
// string.
void RtlFreeUnicodeString(UNICODE_STRING* string);

// Number of UTF-16 units before the terminator.
size_t GvWcsLen(const char16_t* text);

// The characters of a counted string.
std::u16string_view GvView(const UNICODE_STRING& string);

// UTF-8 to UTF-16 and back. A malformed sequence or lone surrogate becomes
// U+FFFD.
std::u16string GvUtf8ToUtf16(std::string_view text);
std::string GvUtf16ToUtf8(std::u16string_view text);

// Into a fixed array of capacity units (bytes): the longest prefix of whole
// characters that leaves room for a terminating zero, which is written.
// Returns the units written without the terminator; capacity 0 writes
// nothing.
size_t GvUtf8ToUtf16(std::string_view text, char16_t* out, size_t capacity);
size_t GvUtf16ToUtf8(std::u16string_view text, char* out, size_t capacity);
