// The engine's small text utilities: numbers from texts, in-place trimming,
// lower-casing and replacing, the "DD-MON-YYYY hh:mm:ss" time text and
// formatted messages.
//
// Failures are recorded in the engine's global error record (ErrorState);
// functions that return i32 give 0 or the recorded code. Static result
// buffers are per thread; the engine itself runs on one thread at a time.
#pragma once

#include <cstdint>

namespace hc {

// Converts pcString in iBase (0: "0x" hexadecimal, leading 0 octal) into
// *puiValue. Errors (output untouched): -100 null text, -200 empty text,
// -201 a character that is no digit, -305 a value above the type's range.
int32_t ConvertStringToNumber(uint32_t* puiValue, const char* pcString, int32_t iBase);
int32_t ConvertStringToNumber(uint16_t* puiValue, const char* pcString, int32_t iBase);

// Removes white space from both ends of pcString in place and returns it;
// null (code -100 recorded) for a null text.
char* TrimWhiteSpace(char* pcString);

// Lower-cases pcString in place: all of it for iMaximumLength 0, its first
// iMaximumLength characters above 0, nothing below 0. Returns pcString;
// a null text records -100.
char* LowerCaseString(char* pcString, int32_t iMaximumLength);

// Replaces the first pcPattern in pcBuffer (uiLength bytes) with
// pcReplacement (null: the pattern is deleted); the result is cut to
// uiLength - 1 characters at a character boundary.
void STRreplace(char* pcBuffer, const char* pcPattern, const char* pcReplacement,
                uint16_t uiLength);

// The local time as "05-NOV-1997 21:10:58": iTime 0 is now, 1 is now minus
// one day, anything else seconds since 1970. The text is a per-thread
// buffer overwritten by the next call on the thread.
const char* TimeToDecFormat(int32_t iTime);

// Formats into the next of three per-thread 1,025-byte buffers used in
// turn, so a result stays valid across the next two calls. Returns null for
// a null format (-100) or a text longer than 1,024 characters (-106).
const char* BuildMessage(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hc
