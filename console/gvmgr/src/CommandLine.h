// GVMgr's command line, read before the application (and any display) is
// made: --help is answered with the usage on standard output, a bad
// argument with the usage on standard error, so that both work without a
// display. Safe from any thread.
#pragma once

#include <ostream>

namespace gvmgr {

// Checks argv. Returns -1 when the console is to start: every argument is
// a start switch ("-embedding", "-automation", "/embedding", "/automation",
// any case) or one of the GUI toolkit's own options ("-platform NAME",
// "-style=NAME", "-reverse", ...). Otherwise writes the usage and returns
// the exit code: 0 for --help (-h, -help, -?, /?), the usage to out; 2 for
// any other argument, which is named first, to err.
int AnswerCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace gvmgr
