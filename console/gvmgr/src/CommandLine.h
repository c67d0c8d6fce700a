// GVMgr's command line, read before the application (and any display) is
// made: --help and a bad argument are answered with the usage on standard
// error, so that both work without a display. Safe from any thread.
#pragma once

#include <ostream>

namespace gvmgr {

// Checks argv. Returns -1 when the console is to start: every argument is
// a start switch ("-embedding", "-automation", "/embedding", "/automation",
// any case) or one of the GUI toolkit's own options ("-platform NAME",
// "-style=NAME", "-reverse", ...). Otherwise writes the usage to err and
// returns the exit code: 0 for --help (-h, -help, -?, /?), 2 for any other
// argument, which is named first.
int AnswerCommandLine(int argc, char** argv, std::ostream& err);

}  // namespace gvmgr
