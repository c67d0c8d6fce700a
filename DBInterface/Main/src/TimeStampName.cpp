/*
 * Appends a local-time stamp to a file name, in a malloc buffer that the caller frees. A failure
 * leaves the output null and is recorded in the thread's error state, whose code is returned.
 */
#include "gvsvc/TimeStampName.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ProgramError.h"
#include "gvsvc/Program.h"
#include "nt/Clock.h"

namespace gvsvc {

namespace {
// Year, month letters, then day, hour, minute and second: 4 + 3 + 4 * 2 = 15, as in
// 1997Oct03181423.
constexpr size_t kStampLength = 15;
}  // namespace

bool FormatFileNameStamp(char* buf, unsigned size, long long t) {
  time_t secs = static_cast<time_t>(t);
  struct tm local;
  if (!localtime_r(&secs, &local)) return false;
  size_t n = std::strftime(buf, size, "%Y%b%d%H%M%S", &local);
  // strftime gives 0 when the text does not fit, so a five-digit year fails here too.
  return n == kStampLength;
}

int32_t AppendTimeStampToFileName(char** out, const char* name) {
  if (out) *out = nullptr;
  if (!out || !name) {
    RecordProgramError(__FILE_NAME__, __LINE__, "AppendTimeStampToFileName", kErrInternal, kSevSevere, 0,
                       "The following component is NULL: %s", out ? "pcFileName" : "ppcNewFileName");
    return ProgramErrorState().GetErrorCode();
  }
  size_t len = std::strlen(name);
  // The two single bytes are for the dot and the terminator.
  char* text = static_cast<char*>(std::malloc(len + 1 + kStampLength + 1));
  if (!text) {
    RecordProgramError(__FILE_NAME__, __LINE__, "AppendTimeStampToFileName", kErrInternal, kSevSevere, 1,
                       "Insufficent Memory");
    return ProgramErrorState().GetErrorCode();
  }
  std::memcpy(text, name, len);
  text[len] = '.';
  // Cleared so that the error text below cannot carry an errno left by an earlier call.
  errno = 0;
  if (!FormatFileNameStamp(text + len + 1, kStampLength + 1, GvNowSeconds())) {
    std::free(text);
    RecordProgramError(__FILE_NAME__, __LINE__, "AppendTimeStampToFileName", kErrInternal, kSevSevere, 1,
                       "converting Broken-Down time to ASCII time");
    ProgramErrorState().PrintError(stderr);
    return ProgramErrorState().GetErrorCode();
  }
  *out = text;
  return 0;
}

}  // namespace gvsvc
