// KCUS_SERVER_DATA: a message for the event log of a server, the body of the
// request that writes to a server's event log. A fixed 1,286-byte image; the
// severity travels big-endian on the engine's wire. Not safe for concurrent
// use of one object.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hc {

#pragma pack(push, 1)

struct KCUS_SERVER_DATA {
  KCUS_SERVER_DATA() { Clear(); }
  void Clear() { std::memset(this, 0, sizeof *this); }

  // Swaps the severity between host and network order; texts untouched.
  void ConvertNetworkToHostByteOrder() { KCUS_L_SEVERITY = ntohl(KCUS_L_SEVERITY); }
  void ConvertHostToNetworkByteOrder() { KCUS_L_SEVERITY = htonl(KCUS_L_SEVERITY); }

  char KCUS_T_MESSAGE[1025];  // at most 1,024 characters and a zero
  char KCUS_T_SERVER[257];    // server whose log gets it; empty = this machine
  uint32_t KCUS_L_SEVERITY;   // 1 information, 2 warning, 3 and 4 error
};

#pragma pack(pop)

static_assert(sizeof(KCUS_SERVER_DATA) == 1286);
static_assert(offsetof(KCUS_SERVER_DATA, KCUS_T_MESSAGE) == 0);
static_assert(offsetof(KCUS_SERVER_DATA, KCUS_T_SERVER) == 1025);
static_assert(offsetof(KCUS_SERVER_DATA, KCUS_L_SEVERITY) == 1282);

}  // namespace hc
