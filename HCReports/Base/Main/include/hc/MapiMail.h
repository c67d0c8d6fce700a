// Mail from the engine through Simple MAPI: the loader of the mail library
// (libgvmapi.so, looked for beside this library first) and NTMailMapi, which
// sends the file named in a MailInfo to its To and CC lists on the caller's
// session. The loader counts its users under a lock, so several threads may
// load, use and free the library; NTMailMapi records failures in the
// engine's global error record (not safe across threads).
#pragma once

#include <cstdint>

#include "hc/MailInfo.h"
#include "win32/Mapi.h"

namespace hc {

// Results of LoadMapiLibrary.
inline constexpr int32_t kMapiLoaded = 0;
inline constexpr int32_t kMapiNotLoaded = 2;
inline constexpr int32_t kMapiEntryMissing = 4;

// The entry points while the library is loaded; null otherwise.
struct MapiEntryPoints {
  LPMAPILOGON pfLogon;
  LPMAPILOGOFF pfLogoff;
  LPMAPISENDMAIL pfSendMail;
  LPMAPIRESOLVENAME pfResolveName;
  LPMAPIADDRESS pfAddress;
  LPMAPIFREEBUFFER pfFreeBuffer;
  // The cause of the thread's last failed logon or send; null when the
  // library has no such entry.
  LPGVMAPILASTERROR pfLastError;
};

// Loads the mail library (or counts one more user) and looks up its six
// entry points. Returns kMapiLoaded, kMapiNotLoaded or kMapiEntryMissing.
// Every successful call is matched by one FreeMapiLibrary.
int32_t LoadMapiLibrary();
// Gives up one use; the library is unloaded by the last. Returns 0.
int32_t FreeMapiLibrary();
// The entry points (all null unless loaded). Valid until the matching
// FreeMapiLibrary.
MapiEntryPoints GetMapiEntryPoints();

// Sends the file of line 1 to the names of the To and CC lists on the
// session of line 5. The lists are tidied and counted in *pclMailInfo.
// Names that do not resolve are left out; with none resolved nothing is
// sent and the result is 0. Returns 0, or the recorded code: -200 for no
// session ("lhSession is NULL"), an empty To list, an empty attachment line
// or a library that cannot be loaded; -1 when the mail library refuses to
// send (its result in the message); -100 for a null record.
int32_t NTMailMapi(MailInfo* pclMailInfo);

}  // namespace hc
