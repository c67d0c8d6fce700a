// Private to the library: records a helper's failure in the program's error
// state and writes the same text as an error line to the program's error log.
#pragma once

#include <cstdint>

namespace gvsvc {

// Records code, severity and the formatted text (with errno when with_errno
// is 1) in the program's error state with the given location, and writes the
// same text to the error log with that location. Returns the result of
// ErrorState::SetError (0 recorded, -1 not).
int RecordProgramError(const char* file, int line, const char* function, int32_t code, int32_t severity,
                       int with_errno, const char* format, ...) __attribute__((format(printf, 7, 8)));

}  // namespace gvsvc
