/*
 * Packs a failure's variable arguments into a va_list, hands them to ErrorState::BuildErrorMessage
 * on the global record, then reads the code back from that record.
 */
#include "EngineFail.h"

#include <cstdarg>

#include "hc/ErrorState.h"

namespace hc {

int32_t RecordEngineError(const char* pcFile, int iLine, const char* pcFunction, int32_t iCode,
                          int32_t iSeverity, int iWithErrno, const char* pcFormat, ...) {
  va_list vl;
  va_start(vl, pcFormat);
  ErrorState::BuildErrorMessage(GlobalErrorState(), pcFile, iLine, pcFunction, iCode, iSeverity,
                                iWithErrno, pcFormat, vl);
  va_end(vl);
  return GlobalErrorState()->GetErrorCode();
}

}  // namespace hc
