// The engine's small NT helpers: file times to seconds since 1970, the text
// of a file access mask, and a message to a server's event log.
// ConvertFileTimeToTimeT is safe across threads; AccessMaskToText's text is
// per thread; SendMessageToNTConsole records failures in the engine's global
// error record (not safe across threads).
#pragma once

#include <cstdint>

#include "hc/KCusServerData.h"
#include "win32/Types.h"

namespace hc {

// Event ids of SendMessageToNTConsole by level.
inline constexpr uint32_t kConsoleInformationId = 0x40000400u;
inline constexpr uint32_t kConsoleWarningId = 0x80000401u;
inline constexpr uint32_t kConsoleErrorId = 0xC0000402u;

// Seconds since 1970-01-01 UTC of a file time (100-ns intervals since
// 1601-01-01 UTC), whole seconds rounded toward the past; times outside the
// i32 range are clamped to it. A null pointer gives 0.
int32_t ConvertFileTimeToTimeT(const FILETIME* pFileTime);

// The names of the rights in uiAccessMask joined by commas ("Read,List
// Directory"), "All Access" for the full file mask 0x1F01FF, "" for none.
// The text is a per-thread buffer overwritten by the next call.
const char* AccessMaskToText(uint32_t uiAccessMask);

// Writes the record's message to the event log of its server (empty: this
// machine) under pcSource: level 1 information, 2 warning, 3 and 4 error;
// any other level writes nothing. The record's level arrives in network
// order and is converted in place. Returns 0, or the recorded code (-100
// for a null record). A source that cannot be opened is not reported.
int32_t SendMessageToNTConsole(KCUS_SERVER_DATA* pclRecord, const char* pcSource);

}  // namespace hc
