// The local node's name and processor type, and cleaning a node name for use
// as a file extension. Failures are recorded in the engine's global error
// record. Not safe across threads (the record is not).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hc {

// Room a caller gives GetCurrentNodeInformation for the name.
inline constexpr size_t kNodeNameSize = 1027;

// The TCP/IP host name, or the computer name when that fails, into
// pcNodeName (kNodeNameSize bytes), behind "//" when iWithPrefix is 1; the
// processor type (586 for 32-bit x86, 8664 for x86-64, 0 otherwise) into
// *puHardwareModel. Returns null, or the error message (owned by the error
// record) when no name can be found.
const char* GetCurrentNodeInformation(char* pcNodeName, uint16_t* puHardwareModel,
                                      int32_t iWithPrefix);

// Cleans pcNodeName in place (at most 255 characters are kept): a first
// "<" and a last ">" become "1"; a text holding "//" loses its first two
// characters, then one holding "::" loses its first two. The result is
// meant as a file extension, so it is then made safe for that: "/", "\" and
// ":" become "_" and no ".." is left. Returns pcNodeName (null for null).
char* CleanNodeName(char* pcNodeName);

}  // namespace hc
