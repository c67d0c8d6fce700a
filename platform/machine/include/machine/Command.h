// The gvmachine command line: "gvmachine <command> [options]". Each command
// is one entry of a table, so start, stop and pipe-connect join it later.
// Exit codes: 0 done, 1 refused or failed, 2 malformed command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

constexpr int kGvExitOk = 0;
constexpr int kGvExitFailed = 1;
constexpr int kGvExitUsage = 2;

// Runs one command line (args without the program name). Messages go to out
// and errors to err, each prefixed with "gvmachine <command>: ". Returns the
// exit code.
int GvMachineMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
