// "gvmachine pipe-connect NAME": the far side of a pipe of another computer.
// The remote shell runs it under the caller's own authenticated account; it
// connects to the local pipe NAME as that account (with every check of a
// local client) and joins it to two descriptors: it first writes the header
// {u32 status, u32 flags} (status a Win32 code, flags 1 for a message-type
// pipe), then carries each message read from input to the pipe and each
// message of the pipe to output, framed as a 4-byte little-endian length and
// the bytes. It ends when either side closes. Not safe to run twice at once
// on the same descriptors.
#pragma once

#include <string>

// Serves the pipe on descriptors in and out until either side closes.
// Returns 0 after a connection that ended, or the Win32 code of a connect that
// failed (also sent in the header).
unsigned GvPipeConnect(const std::string& name, int in, int out);
