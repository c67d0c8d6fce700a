// DateTime: the database time text of the engine's records, 12 characters
// "%y%m%d%H%M%S" (two-digit year, month, day, hours, minutes, seconds) in
// local time. Static members only; safe across threads.
#pragma once

#include <ctime>

namespace hc {

class DateTime {
 public:
  // Size callers reserve for the text, terminator included.
  static constexpr int kTextSize = 13;

  // Writes the text of *ptTime (null: now) into pcText (kTextSize bytes).
  // Returns null, or the error message (-100 null text, -50 the time cannot
  // be converted).
  static const char* MakeDBFMTTime(char* pcText, const time_t* ptTime);

  // Reads a text back into *ptTime. Two-digit years below 70 are 2000-2069,
  // the others 1970-1999; daylight saving is left to the library, so a
  // summer time reads back to the time it was written from. Returns null, or
  // the error message (-100 null argument, -201 a text that is not twelve
  // digits of a valid date and time).
  static const char* MakeTimeFromDBFMT(const char* pcText, time_t* ptTime);
};

}  // namespace hc
