// Texts for C run-time errno values, socket error codes (10004-10101) and
// resolver codes (11001-11004) as the engine reports them.
#pragma once

#include <cstdint>

namespace hc {

// Returns the text for iErrno; -1 stands for the current errno. Codes of the
// socket and resolver table get the engine's own wording, any other code the
// C run-time's text for that number. Never returns null. The text is either
// a constant or a buffer private to the calling thread that the next call on
// the same thread overwrites; the caller does not free it.
const char* GetErrnoString(int32_t iErrno);

// The engine's text for a socket or resolver code of its table, or null for
// any other code. The text is a constant. (The services' support library
// words these codes the same way.)
const char* SocketErrorText(int32_t iCode);

}  // namespace hc
