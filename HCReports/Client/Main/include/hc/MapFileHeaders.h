// The client's mappings of reply 7 (a batch of file headers) into the
// request's file-header tree: NT records (476 bytes each) become
// NT_ClientFileHeader, OpenVMS records (148 bytes) KOSK_CLIENTHDR_STRUCTURE.
//
// Results follow the engine's text convention: null for success, else an
// error text (the global error state's message or the static error text).
// Not safe across threads: the engine runs them on its one thread.
#pragma once

#include <cstdint>

namespace hc {

class kstructure_mgr;

// Hangs one NT_ClientFileHeader per 476-byte record of pvData under its
// parent id in pclTree, which then owns it. A length that is not a multiple
// of 476 (or data missing) adds nothing and gives the incompatibility text.
// A record whose header cannot be hung (a loop, a failed allocation) is
// freed and skipped; a record id that is already in the tree replaces the
// header it had, which is freed.
const char* NTMapFileHeader(kstructure_mgr* pclTree, const void* pvData, uint32_t uiLength);

// Hangs one KOSK_CLIENTHDR_STRUCTURE per 148-byte record of pvData in
// pclTree until a record with file id and parent id 0. A length that is not
// a multiple of 148 adds nothing and gives the incompatibility text; a
// null tree records -100. A record whose header cannot be allocated ends
// the mapping with success; headers added before stay.
const char* OpenVMSMapFileHeader(kstructure_mgr* pclTree, const void* pvData, uint32_t uiLength);

}  // namespace hc
