// Time-stamped file names: "name.%Y%b%d%H%M%S" in local time, so that each
// opening of a log makes a new file. Safe across threads.
#pragma once

#include <cstdint>

namespace gvsvc {

// Sets *out to a new text: name, ".", and the local time as
// "%Y%b%d%H%M%S" (15 characters, as in 1997Nov05211058). The caller frees it
// with std::free. Returns 0, or the program's error state's code (-50) with
// *out null when no memory, no local time or no stamp could be had; the
// failure is recorded there and in the error log.
int32_t AppendTimeStampToFileName(char** out, const char* name);

// Formats t (seconds since 1970) as local time into buf (at least 16 bytes)
// as "%Y%b%d%H%M%S". Returns false when the local time or the text cannot be
// made.
bool FormatFileNameStamp(char* buf, unsigned size, long long t);

}  // namespace gvsvc
