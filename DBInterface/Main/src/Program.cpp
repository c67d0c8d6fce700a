#include "gvsvc/Program.h"

#include <atomic>
#include <cerrno>

#include "ProgramError.h"
#include "gvsvc/Log.h"

namespace gvsvc {

namespace {
std::atomic<Log*> gErrorLog{nullptr};
}  // namespace

ErrorState& ProgramErrorState() {
  // One per thread, like errno: a quota server session's failure (a damaged
  // policy file, a missing install folder) is never seen, nor reset, by the
  // sessions beside it. Made on the thread's first use, so that a program's
  // own static objects (its error log) may use it while they are constructed.
  thread_local ErrorState state;
  return state;
}

void SetErrorLog(Log* log) { gErrorLog.store(log); }

Log* ErrorLog() { return gErrorLog.load(); }

int RecordProgramError(const char* file, int line, const char* function, int32_t code, int32_t severity,
                       int with_errno, const char* format, ...) {
  // Both writers read errno for with_errno; keep the caller's value for each.
  const int saved_errno = errno;
  va_list args;
  va_start(args, format);
  va_list log_args;
  va_copy(log_args, args);
  int result = ErrorState::BuildErrorMessage(&ProgramErrorState(), file, line, function, code, severity,
                                             with_errno, format, args);
  va_end(args);
  if (Log* log = ErrorLog()) {
    errno = saved_errno;
    log->BuildLogError(file, line, function, with_errno, format, log_args);
  }
  va_end(log_args);
  errno = saved_errno;
  return result;
}

}  // namespace gvsvc
