// Recording a failure in the engine's global error record, for the
// utilities of this library. Not safe across threads (the record is not).
#pragma once

#include <cstdint>

namespace hc {

// Records the failure (ErrorState::SetError on GlobalErrorState(); a record
// that already holds an error keeps it) and returns the recorded code: the
// code of the first unreset error.
int32_t RecordEngineError(const char* pcFile, int iLine, const char* pcFunction, int32_t iCode,
                          int32_t iSeverity, int iWithErrno, const char* pcFormat, ...)
    __attribute__((format(printf, 7, 8)));

// "" or "s": the plural ending of an allocation message.
inline const char* Plural(long long llCount) { return llCount == 1 ? "" : "s"; }

}  // namespace hc
