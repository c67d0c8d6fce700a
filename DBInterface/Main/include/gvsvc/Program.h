// The program-wide error reporting of the support library: the program's
// error state, where every helper records its failures, and the program's
// error log (in GVSrv the static log on "GVServer.log"), which receives the
// same text as an error line. Safe across threads: the error state guards
// itself, the log pointer is atomic and a Log serialises its own entries.
#pragma once

#include "gvsvc/ErrorState.h"

namespace gvsvc {

class Log;

// The program's error state, one per thread: set and read by the thread
// whose call failed. Never null; belongs to the library.
ErrorState& ProgramErrorState();

// Installs the program's error log (null: none, as in deliverables without a
// service log). The log is not owned; the caller keeps it alive until it
// installs another or null.
void SetErrorLog(Log* log);

// The program's error log, or null.
Log* ErrorLog();

}  // namespace gvsvc
