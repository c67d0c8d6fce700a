// Error texts of the console and its kin.
#include "console/ErrorText.h"

#include <cstring>

#include "win32/Error.h"

namespace {

// LAN Manager and Win32 codes whose text the system table may lack.
struct CodeText {
  // Lookups compare this for exact equality, so a code that is repeated in one table would only
  // ever yield its first text.
  uint32_t code;
  const char* text;
};

constexpr CodeText kOwnTexts[] = {
    {5, "The user does not have access to the requested information."},
    {123, "The name could not be found."},
    {124, "The Level parameter specifies an invalid value."},
    {2351, "The computer name is invalid."},
    {2453, "Could not find the domain controller for the domain."},
};

// Kept apart from kOwnTexts because the two number ranges overlap: 5 is an access text there and a
// memory text here.
constexpr CodeText kMapiTexts[] = {
    {2, "Unspecified error(s) occurred while addressing the mail."},
    {3, "There was no default sign-in."},
    {4, "The disk is full."},
    {5, "There was insufficient memory to proceed. "},
    {8, "The user had too many sessions open at once."},
    {9, "There were too many file attachments. No mail was sent."},
    {10, "There were too many message recipients specified. No mail was sent."},
    {11, "The specified attachment was not found. No mail was sent."},
    {14, "The recipient did not appear in the address list. No mail was sent."},
    {15, "The type of a recipient was not MAPI_TO, MAPI_CC, or MAPI_BCC. "},
    {17, "An invalid message ID was used for the lpszMessageID parameter. No list of entries was returned."},
    {18, "The text in the message was too large to be sent. No mail was sent."},
    {19, "An invalid session handle was used for the lhSession parameter."},
    {21, "A recipient matched more than one of the recipient descriptor structures, and MAPI_DIALOG was not set."},
    {24, "The value of nEditFields is outside the range of 0 to 4. No list of entries was returned."},
    {25, "One or more of the recipients in the address list is not valid. No list of entries was returned."},
    {26, "The operation was unsupported by the underlying mail system."},
};

constexpr const char kMapiOtherText[] = "Unable to get address list or send mail";

// Length of the longest prefix of text (at most limit bytes) that does not
// end inside a UTF-8 sequence.
size_t WholeCharacters(const char* text, size_t limit) {
  // A length below limit means the terminator was reached, so nothing was cut and the text is kept
  // as it is.
  size_t length = strnlen(text, limit);
  if (length < limit || length == 0) return length;
  // Cut at limit: step back over continuation bytes to the lead byte, and
  // keep the sequence only when it is complete.
  size_t lead = length;
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  // Only continuation bytes were found, so there is no lead byte to judge by and the cut stays at
  // limit.
  if (lead == 0) return length;
  unsigned char c = static_cast<unsigned char>(text[lead - 1]);
  // The lead byte tells how long its sequence must be. With "a", C3, A9 and limit 2, lead stops at
  // 2, need is 2 and have is 1, so the result is 1 and the lone C3 is dropped. With limit 3, have
  // is 2 and all three bytes stay.
  size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  size_t have = length - (lead - 1);
  return have >= need ? length : lead - 1;
}

}  // namespace

// Returns the length without the terminator, or 0 when there is no text. The system text comes
// first, and kOwnTexts is tried only after that fails.
uint32_t GetErrorText(uint32_t code, char* buffer, uint32_t size) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // This yields 0 both for an unknown code and for a buffer that is too small, so a system text
  // that does not fit also leads to the table below, whose texts are cut to size.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, size, nullptr);
  if (length > 0) return length;
  buffer[0] = '\0';
  for (const CodeText& entry : kOwnTexts) {
    if (entry.code != code) continue;
    size_t n = WholeCharacters(entry.text, size - 1);
    memcpy(buffer, entry.text, n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
  }
  return 0;
}

// Unlike GetErrorText, this lets the system allocate the whole text and then copies what fits.
// Without a system text the caller's buffer keeps its old content, and kOwnTexts is not consulted.
void GetSystemMessage(char* buffer, uint32_t size, uint32_t code) {
  if (!buffer || size == 0) return;
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (length == 0 || !text) return;
  size_t n = WholeCharacters(text, size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  LocalFree(text);
}

const char* MapiErrorToText(uint32_t code) {
  // Null sets this code apart from the rest, 0 included, which get at least the general text.
  if (code == 1) return nullptr;
  for (const CodeText& entry : kMapiTexts)
    if (entry.code == code) return entry.text;
  return kMapiOtherText;
}

// System texts end in their own line break, so trailing breaks are stripped before exactly one is
// written. Null text prints an empty line.
void PrintLine(FILE* stream, const char* text) {
  size_t length = text ? strlen(text) : 0;
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
  fprintf(stream, "%.*s\n", static_cast<int>(length), length ? text : "");
}

void PrintErrorLine(FILE* stream, uint32_t code) {
  char text[260] = "";
  // The number is printed only when neither the system nor kOwnTexts gave a text that could be put
  // into the buffer.
  if (GetErrorText(code, text, sizeof text) == 0) snprintf(text, sizeof text, "Error %u.", code);
  PrintLine(stream, text);
}
