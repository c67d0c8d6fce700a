// The reply dispatcher: turns the replies of a server module into records of
// the running request's result container. Installed as the transport's reply
// handler when the library is loaded, so SRVCOM::process_reply (TCP) and the
// in-process route both reach it.
//
// Every request hands a ResultContainer (below) as its container: the
// dispatcher needs to know whether it holds a list or a file-header tree, and
// refuses a reply of the wrong kind for it (replies 7 and 8 need a tree,
// every other record reply a list) instead of treating one as the other.
//
// Results follow the engine's text convention: null for success, else an
// error text (the static error text or the global ErrorState's message).
//
// Not safe across threads: runs on the engine's thread. The transfer block of
// reply 21 is one per process.
#pragma once

#include <cstdint>

#include "hc/HotFileRecords.h"
#include "hc/ObjectRecords.h"

namespace hc {

class list_mgr;
class kstructure_mgr;
struct TransferSendBuffer;

#pragma pack(push, 1)
// Reply 35: one hot-file entry.
struct HotFileReplyEntry {
  KHOT_FID fid;
  uint32_t values[6];
  char data[256];
};
// Reply 36: one byte and eight counts.
struct CountsReplyRecord {
  uint8_t flag;
  uint32_t values[8];
};
// Reply 37: an object record with three counts.
struct ObjectCountsReplyRecord {
  KOBJ_BUFFER object;
  uint32_t counts[3];
};
#pragma pack(pop)
static_assert(sizeof(HotFileReplyEntry) == 286);
static_assert(sizeof(CountsReplyRecord) == 33);
static_assert(sizeof(ObjectCountsReplyRecord) == 872);

// The result container of one request. The dispatcher appends to List (or
// builds Tree); the caller owns both and the container itself.
struct ResultContainer {
  static constexpr uint32_t kMagic = 0x52534C54u;
  enum Kind : uint32_t { kList = 1, kTree = 2 };

  static ResultContainer ForList(list_mgr* pclList) {
    ResultContainer r;
    r.uiKind = kList;
    r.pclList = pclList;
    return r;
  }
  static ResultContainer ForTree(kstructure_mgr* pclTree) {
    ResultContainer r;
    r.uiKind = kTree;
    r.pclTree = pclTree;
    return r;
  }

  uint32_t uiMagic = kMagic;
  uint32_t uiKind = 0;
  list_mgr* pclList = nullptr;
  kstructure_mgr* pclTree = nullptr;
  // The shortest record appended that need not hold a NUL within its bytes;
  // a text sort (replies 40, 45) reads keys of its length only from records
  // at least that long. UINT32_MAX while none was appended.
  uint32_t uiShortestRecord = 0xFFFFFFFFu;
  // The server class whose client headers the tree holds (0 while none): a
  // tree frees its headers with one destructor, so headers of another class
  // are refused.
  uint32_t uiHeaderClass = 0;
};

// Handles one reply: its code (the low 16 bits), its data (owned by the
// caller, valid during the call), the data length and the request's
// container (a ResultContainer; null only for replies that need none: 19,
// 41 and skipped codes). Returns null or an error text.
const char* DispatchReply(uint16_t usCode, const char* pcData, uint16_t usLength,
                          void* pvContainer);

// Installs DispatchReply as the transport's reply handler (done at load;
// tests that installed another handler call it to restore the dispatcher).
void InstallReplyDispatcher();

// The process-wide transfer block of reply 21 (made on first use; never
// freed before the process ends). Null when it cannot be allocated.
TransferSendBuffer* ReplyTransferBlock();

// The element destructor of the text and block replies (6, 9, 10, 26): frees
// *ppv (allocated with operator new) and clears it.
void DeleteReplyText(void** ppv);

// The texts shown when a reply of the wrong kind or OS type is refused.
inline constexpr char kIncompatibleDevicesText[] =
    "Incompatible Server Version,\nObtain Devices and Nodes Failed";
inline constexpr char kIncompatibleFilesText[] = "Incompatible Server Version,\nGet Files Failed";
inline constexpr char kImpossibleOsTypeText[] = "Impossible OSType encountered";

}  // namespace hc
