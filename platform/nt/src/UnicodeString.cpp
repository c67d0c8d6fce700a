/*
 * Works on counted UTF-16 strings and converts between UTF-16 and UTF-8. Length and MaximumLength
 * count bytes, so the code halves them to get units, and Length leaves out the terminator. Text
 * that must be cut is cut between characters, not inside a surrogate pair. Conversions run one
 * decoder and one encoder in a loop, where the decoder moves the index past what it used and turns
 * malformed input into U+FFFD, so a conversion always reaches an end.
 */
#include "nt/UnicodeString.h"
#include "nt/Utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include "nt/Pool.h"

namespace {

// The largest even number a USHORT holds: 65534 bytes, or 32767 units.
constexpr USHORT kMaxBytes = 0xFFFE;
constexpr ULONG kStringTag = 0x72745355;  // "UStr"

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Units of text that fit in max_units without splitting a surrogate pair.
size_t WholeUnits(const char16_t* text, size_t units, size_t max_units) {
  if (units <= max_units) return units;
  size_t n = max_units;
  // text[n] exists because units is greater than max_units here. For 'a', D83D, DE00 and a limit
  // of 2, the cut would split the pair, so the result is 1.
  if (n > 0 && IsHighSurrogate(text[n - 1]) && IsLowSurrogate(text[n])) --n;
  return n;
}

// Writes a terminator after Length when the buffer has room for it.
void TerminateIfRoom(UNICODE_STRING* s) {
  // A string that fills its buffer exactly stays without a terminator, so readers must go by
  // Length.
  if (s->Buffer && s->Length + sizeof(char16_t) <= s->MaximumLength)
    s->Buffer[s->Length / 2] = u'\0';
}

NTSTATUS Append(UNICODE_STRING* destination, const char16_t* text, size_t units) {
  if (units == 0) return STATUS_SUCCESS;
  // Added up as size_t, because a USHORT sum could wrap and pass the check below.
  size_t total = static_cast<size_t>(destination->Length) + units * sizeof(char16_t);
  // Appends all or nothing: on failure the destination keeps its old content and length.
  if (total > destination->MaximumLength || !destination->Buffer) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(destination->Buffer + destination->Length / 2, text, units * sizeof(char16_t));
  destination->Length = static_cast<USHORT>(total);
  TerminateIfRoom(destination);
  return STATUS_SUCCESS;
}

locale_t Utf8Locale() {
  // Created once. A null result means the locale is not available, and RtlUpcaseUnicodeChar then
  // uses UpcaseLatin1.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Latin-1 upper case, for when no UTF-8 locale is installed.
char16_t UpcaseLatin1(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 32;
  // 0xE9 becomes 0xC9. 0xF7 is the division sign, and 32 below it is the multiplication sign, not
  // a capital.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // The capital of this letter lies outside Latin-1.
  if (c == 0xFF) return 0x178;
  return c;
}

// Decodes one UTF-8 character at text[i]; advances i. Malformed: U+FFFD.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t need;
  char32_t cp;
  char32_t min;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // C0 and C1 are not accepted as lead bytes, since they could only start overlong forms of
    // values below 0x80.
    need = 1, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or an impossible lead is used up alone.
    ++i;
    return 0xFFFD;
  }
  size_t k = i + 1;
  for (size_t n = 0; n < need; ++n, ++k) {
    if (k >= text.size() || (byte(k) & 0xC0) != 0x80) {
      // The offending byte is not used up, so it can start the next character: E2 82 41 gives
      // U+FFFD and then 'A'.
      i = k;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  // Refuses overlong forms such as E0 80 80, values past the end of Unicode, and surrogates, which
  // may not appear in UTF-8. The whole sequence becomes one U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// Decodes one UTF-16 character at text[i]; advances i. Lone surrogate: U+FFFD.
char32_t DecodeUtf16(std::u16string_view text, size_t& i) {
  char16_t c = text[i++];
  if (IsHighSurrogate(c) && i < text.size() && IsLowSurrogate(text[i])) {
    char16_t low = text[i++];
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (low - 0xDC00);
  }
  // A lone half uses up one unit, so the unit after it is still decoded on its own.
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) return 0xFFFD;
  return c;
}

// Encodes into at most 4 bytes; returns the count.
size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Encodes into at most 2 units; returns the count.
size_t EncodeUtf16(char32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  // Leaves twenty bits, split ten and ten: 0x1F600 becomes 0xF600, and so D83D and DE00.
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Converts text character by character into out[capacity]: whole characters
// only, leaving room for the terminator, which is written.
template <typename In, typename Out, typename Decoder, typename Encoder>
size_t ConvertInto(In text, Out* out, size_t capacity, Decoder decode, Encoder encode) {
  // With no room at all, not even the terminator is written.
  if (capacity == 0) return 0;
  size_t written = 0;
  // Four is the most either encoder writes for one character.
  Out units[4];
  for (size_t i = 0; i < text.size();) {
    size_t n = encode(decode(text, i), units);
    // Stops at the first character that does not fit, so no later, shorter one can slip in behind
    // a gap. For 'a' and U+20AC into 4 bytes, 1 + 3 exceeds 3 and the result is "a".
    if (written + n > capacity - 1) break;
    std::copy(units, units + n, out + written);
    written += n;
  }
  out[written] = Out{};
  return written;
}

}  // namespace

size_t GvWcsLen(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

std::u16string_view GvView(const UNICODE_STRING& string) {
  if (!string.Buffer) return {};
  // An odd last byte is ignored by the division.
  return std::u16string_view(string.Buffer, string.Length / 2);
}

void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source) {
  // The string points at source without copying it, so source must outlive it and must not be
  // written through it if it is constant.
  destination->Buffer = const_cast<char16_t*>(source);
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  // At most 32766 units, so that MaximumLength, which includes the terminator, still fits: 65532 +
  // 2 = 65534. Longer text is cut.
  size_t units = WholeUnits(source, GvWcsLen(source), kMaxBytes / 2 - 1);
  destination->Length = static_cast<USHORT>(units * 2);
  destination->MaximumLength = static_cast<USHORT>(units * 2 + 2);
}

void RtlCopyUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source) {
  if (!source || !source->Buffer || !destination->Buffer) {
    destination->Length = 0;
    TerminateIfRoom(destination);
    return;
  }
  // Text that does not fit is cut without any report to the caller.
  size_t units = WholeUnits(source->Buffer, source->Length / 2, destination->MaximumLength / 2);
  std::memmove(destination->Buffer, source->Buffer, units * sizeof(char16_t));
  destination->Length = static_cast<USHORT>(units * 2);
  TerminateIfRoom(destination);
}

NTSTATUS RtlAppendUnicodeToString(UNICODE_STRING* destination, const char16_t* source) {
  if (!source) return STATUS_SUCCESS;
  return Append(destination, source, GvWcsLen(source));
}

NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* destination, const UNICODE_STRING* source) {
  if (!source || !source->Buffer) return STATUS_SUCCESS;
  return Append(destination, source->Buffer, source->Length / 2);
}

char16_t RtlUpcaseUnicodeChar(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? c - 32 : c;
  // Half of a pair has no case of its own, so characters beyond U+FFFF compare exactly even when
  // case is ignored.
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) return c;
  locale_t locale = Utf8Locale();
  if (!locale) return UpcaseLatin1(c);
  wint_t upper = towupper_l(static_cast<wint_t>(c), locale);
  // A capital that needs more than one unit cannot be returned, so the character stays as it is.
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

LONG RtlCompareUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b,
                             BOOLEAN case_insensitive) {
  std::u16string_view x = GvView(*a), y = GvView(*b);
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t cx = case_insensitive ? RtlUpcaseUnicodeChar(x[i]) : x[i];
    char16_t cy = case_insensitive ? RtlUpcaseUnicodeChar(y[i]) : y[i];
    // The order is that of the UTF-16 unit values, not that of any language.
    if (cx != cy) return static_cast<LONG>(cx) - static_cast<LONG>(cy);
  }
  // When one string begins with the other, the shorter sorts first: "ab" against "abc" gives -1.
  return static_cast<LONG>(x.size()) - static_cast<LONG>(y.size());
}

BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b,
                              BOOLEAN case_insensitive) {
  if (a->Length / 2 != b->Length / 2) return FALSE;
  return RtlCompareUnicodeString(a, b, case_insensitive) == 0 ? TRUE : FALSE;
}

BOOLEAN RtlPrefixUnicodeString(const UNICODE_STRING* prefix, const UNICODE_STRING* string,
                               BOOLEAN case_insensitive) {
  if (prefix->Length / 2 > string->Length / 2) return FALSE;
  // Copies only the descriptor. Both share one buffer, and shortening Length leaves the original
  // string alone. An empty prefix matches every string.
  UNICODE_STRING head = *string;
  head.Length = static_cast<USHORT>(prefix->Length / 2 * 2);
  return RtlEqualUnicodeString(prefix, &head, case_insensitive);
}

// Returns how many leading bytes agree, not an ordering; the blocks are equal when the result is
// length.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  SIZE_T n = 0;
  while (n < length && x[n] == y[n]) ++n;
  return n;
}

void RtlInitAnsiString(ANSI_STRING* destination, const char* source) {
  destination->Buffer = const_cast<char*>(source);
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  // One byte less than the limit, so that MaximumLength can count the terminator.
  size_t len = std::min<size_t>(std::strlen(source), kMaxBytes - 1);
  destination->Length = static_cast<USHORT>(len);
  destination->MaximumLength = static_cast<USHORT>(len + 1);
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source,
                                      BOOLEAN allocate) {
  std::string_view text = source && source->Buffer ? std::string_view(source->Buffer, source->Length)
                                                   : std::string_view();
  std::u16string wide = GvUtf8ToUtf16(text);
  // Applies with or without allocate, and keeps the size with terminator within what MaximumLength
  // can express.
  if (wide.size() * 2 > kMaxBytes - 2) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    // Sized for the whole text and its terminator, so the cut below can happen only with a buffer
    // supplied by the caller. RtlFreeUnicodeString gives this memory back.
    size_t bytes = wide.size() * 2 + 2;
    auto* buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    destination->Buffer = buffer;
    destination->MaximumLength = static_cast<USHORT>(bytes);
  }
  size_t capacity = destination->MaximumLength / 2;
  size_t units = WholeUnits(wide.data(), wide.size(), capacity);
  if (units > 0 && destination->Buffer)
    std::memcpy(destination->Buffer, wide.data(), units * sizeof(char16_t));
  destination->Length = static_cast<USHORT>(units * 2);
  TerminateIfRoom(destination);
  // A cut result is still usable: the destination holds the part that fitted.
  return units < wide.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
  // The buffer must come from the pool, as with allocate above, and not from RtlInitUnicodeString,
  // which points at the caller's text. Clearing the fields makes a second call harmless.
  if (string->Buffer) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

std::u16string GvUtf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, as no UTF-8 sequence gives more units than it has bytes.
  out.reserve(text.size());
  char16_t units[2];
  for (size_t i = 0; i < text.size();) out.append(units, EncodeUtf16(DecodeUtf8(text, i), units));
  return out;
}

bool GvUtf8IsValid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Remembered so that the bytes used can be compared with EF BF BD, the proper encoding of
    // U+FFFD.
    size_t start = i;
    // U+FFFD stands for a malformed sequence, unless it was written out.
    if (DecodeUtf8(text, i) == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string GvUtf16ToUtf8(std::u16string_view text) {
  std::string out;
  // One unit needs at most three bytes, and a pair needs four for its two units.
  out.reserve(text.size() * 3);
  char bytes[4];
  for (size_t i = 0; i < text.size();) out.append(bytes, EncodeUtf8(DecodeUtf16(text, i), bytes));
  return out;
}

// Returns the units written without the terminator. Text that does not fit is cut after a whole
// character, with nothing in the result to say so.
size_t GvUtf8ToUtf16(std::string_view text, char16_t* out, size_t capacity) {
  return ConvertInto(text, out, capacity, DecodeUtf8, EncodeUtf16);
}

size_t GvUtf16ToUtf8(std::u16string_view text, char* out, size_t capacity) {
  return ConvertInto(text, out, capacity, DecodeUtf16, EncodeUtf8);
}
