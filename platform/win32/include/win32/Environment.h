// Expansion of "%NAME%" references from the process environment. Safe across
// threads as long as nobody changes the environment meanwhile.
#pragma once

#include "win32/Types.h"

// Copies source into dest (size characters) with each "%NAME%" replaced by
// the environment variable NAME (looked up as written, then without regard
// to case); unknown names and a lone "%" stay as they are. Returns the
// characters the whole result needs, terminator included: when that is more
// than size, dest holds as much as fits (terminated when size > 0) and the
// caller should call again with a larger buffer. Returns 0 with
// ERROR_INVALID_PARAMETER for a null source, or a null dest with a size.
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR dest, DWORD size);
