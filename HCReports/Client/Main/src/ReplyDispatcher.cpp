/*
 * Turns one server reply, given as a code, data bytes and a length, into entries of the result
 * container its request supplied. DispatchReply checks the arguments and the container's mark,
 * then picks a handler by code; the handler checks the container's kind, copies the data out of
 * the buffer, puts numbers in host order where its record needs it, and appends to the list or
 * fills the tree. Null means nothing to report, and any other return is a message text. State
 * carries over between replies in the container: a top-of-tree reply sets the class that later
 * file-header replies are mapped by, and the shortest record noted decides whether a sort reply
 * may run. The handler is registered by a static initializer.
 */
#include "hc/ReplyDispatcher.h"

#include <cstring>
#include <new>
#include <string>

#include "hc/DebugTraceLog.h"
#include "hc/DeviceInfo.h"
#include "hc/ErrorState.h"
#include "hc/FileExtentionInfo.h"
#include "hc/MapFileHeaders.h"
#include "hc/ServerCommunication.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/ServerRecords.h"
#include "hc/Transfer.h"
#include "hc/kstructure_mgr.h"
#include "hc/list_mgr.h"

namespace hc {
namespace {

constexpr uint32_t kTextSlot = 1024;

// Records a refusal in the global record (which keeps its first error) and
// returns the text as the static error text.
const char* Refuse(int iLine, int32_t iCode, const std::string& sText) {
  static const char kFn[] = "SRVCOM::process_reply";
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, iLine, kFn, "%s", sText.c_str());
  // The text goes through "%s" so that a percent sign inside it is never read as a format. iLine
  // is the line the caller passed in, so the record points at the check that refused rather than
  // at this helper.
  ErrorState::SetError(GlobalErrorState(), __FILE__, iLine, kFn, iCode, kSevError, 0, "%s",
                       sText.c_str());
  return SetStaticMessage(sText.c_str());
}

// Also the answer for a null container and for one whose list pointer is null, because ListOf
// returns null for those too.
const char* WrongKind(uint16_t usCode, const char* pcNeeds) {
  return Refuse(__LINE__, kErrInvalidValue,
                "reply " + std::to_string(usCode) + " cannot be taken: the request's result "
                "container is not " + pcNeeds);
}

const char* TooShort(uint16_t usCode, uint16_t usLength, size_t szRecord) {
  return Refuse(__LINE__, kErrInvalidValue,
                "reply " + std::to_string(usCode) + " of " + std::to_string(usLength) +
                    " bytes is shorter than its " + std::to_string(szRecord) + "-byte record");
}

// The container's list, or null when it is not a list container.
list_mgr* ListOf(ResultContainer* pc) {
  return (pc != nullptr && pc->uiKind == ResultContainer::kList) ? pc->pclList : nullptr;
}

// Swaps n u32 values in place from network order; packed records keep them
// at any alignment.
void SwapU32s(void* pv, int n) {
  // Each value goes through a local with memcpy, since reading a uint32_t through a misaligned
  // pointer is undefined. With n = 6 the loop rewrites bytes 0 to 23 and leaves the rest of the
  // record alone.
  auto* p = static_cast<char*>(pv);
  for (int i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    v = NetU32(v);
    std::memcpy(p + 4 * i, &v, 4);
  }
}

// Keeps the smallest record size seen in this container, which SortText compares with its key
// length. Every handler that appends fixed-size data must call it, or a later sort could read past
// a short element. pc must not be null; callers have already been through ListOf.
void NoteRecord(ResultContainer* pc, uint32_t uiSize) {
  if (uiSize < pc->uiShortestRecord) pc->uiShortestRecord = uiSize;
}

// A heap copy of n bytes with a NUL added; null when memory ran out.
char* CopyText(const char* pcFrom, size_t n) {
  // Plain operator new: a list that frees its elements without a
  // destructor releases them with operator delete.
  char* pc = static_cast<char*>(::operator new(n + 1, std::nothrow));
  if (pc == nullptr) return nullptr;
  // All n bytes are copied, including any NUL among them, so a reader that treats the result as a
  // C string stops at the first one. The added byte ends the text even when the data had no NUL.
  if (n > 0) std::memcpy(pc, pcFrom, n);
  pc[n] = '\0';
  return pc;
}

// A new record of type T filled from the first sizeof(T) bytes of the data
// and converted by fnConvert; appended to the list.
template <typename T, typename F>
const char* AppendRecord(ResultContainer* pc, uint16_t usCode, const char* pcData,
                         uint16_t usLength, F fnConvert) {
  // The container and the length are checked before anything is allocated, so a refused reply
  // leaves the list as it was. Data beyond sizeof(T) is ignored, while a shorter reply is refused
  // because the copy below would read past its end.
  list_mgr* pclList = ListOf(pc);
  if (pclList == nullptr) return WrongKind(usCode, "a list");
  if (usLength < sizeof(T)) return TooShort(usCode, usLength, sizeof(T));
  T* p = new (std::nothrow) T();
  if (p == nullptr) return nullptr;  // no memory: processing ends with 0
  std::memcpy(static_cast<void*>(p), pcData, sizeof(T));
  fnConvert(*p);
  NoteRecord(pc, sizeof(T));
  pclList->append(p);
  return nullptr;
}

// Fixed records of rSize bytes, as many as the data holds exactly.
template <typename T>
const char* AppendRecords(ResultContainer* pc, uint16_t usCode, const char* pcData,
                          uint16_t usLength, const char* pcNoMemory) {
  list_mgr* pclList = ListOf(pc);
  if (pclList == nullptr) return WrongKind(usCode, "a list");
  // A remainder means the two sides disagree on the record's size, so the whole reply is refused
  // before the first record is appended.
  if (usLength % sizeof(T) != 0) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "SRVCOM::process_reply",
                         kErrGeneral, kSevError, 0, "%s", kIncompatibleDevicesText);
    return kIncompatibleDevicesText;
  }
  for (size_t i = 0; i < usLength / sizeof(T); ++i) {
    T* p = new (std::nothrow) T();
    // Records appended before memory ran out stay in the list.
    if (p == nullptr) return pcNoMemory;
    std::memcpy(static_cast<void*>(p), pcData + i * sizeof(T), sizeof(T));
    NoteRecord(pc, sizeof(T));
    pclList->append(p);
  }
  return nullptr;
}

// Texts in 1,024-byte slots; a slot without a NUL is cut at its end.
const char* AppendSlots(ResultContainer* pc, uint16_t usCode, const char* pcData,
                        uint16_t usLength, const char* pcIncompatible) {
  list_mgr* pclList = ListOf(pc);
  if (pclList == nullptr) return WrongKind(usCode, "a list");
  // Only whole slots are accepted: 3,072 bytes give three texts, while 3,000 leave a remainder of
  // 952 and are refused with the caller's text. A 16-bit length allows at most 63 slots.
  if (usLength % kTextSlot != 0) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "SRVCOM::process_reply",
                         kErrGeneral, kSevError, 0, "%s", pcIncompatible);
    return pcIncompatible;
  }
  for (uint32_t i = 0; i < usLength / kTextSlot; ++i) {
    const char* pcSlot = pcData + i * kTextSlot;
    // The copy is only as long as the text plus its NUL, not a full slot, so elements of this list
    // differ in size.
    char* pc2 = CopyText(pcSlot, strnlen(pcSlot, kTextSlot));
    if (pc2 == nullptr) return nullptr;
    pclList->append(pc2);
  }
  return nullptr;
}

const char* AppendText(ResultContainer* pc, uint16_t usCode, const char* pcData,
                       uint16_t usLength, bool bOwnElements) {
  list_mgr* pclList = ListOf(pc);
  if (pclList == nullptr) return WrongKind(usCode, "a list");
  char* p = CopyText(pcData, usLength);
  if (p == nullptr) return nullptr;
  pclList->append(p);
  // Ownership is a setting of the whole list, not of this one element: once set, the list releases
  // everything in it through DeleteReplyText. That fits because CopyText allocates with plain
  // operator new. Without the flag the list keeps whatever setting its creator gave it.
  if (bOwnElements) {
    pclList->set_element_destructor(DeleteReplyText);
    pclList->set_delete_element_data(1);
  }
  return nullptr;
}

// Replies 40 and 45: a text sort on iKeyLength bytes at the start of each
// element, only when every record appended holds that many bytes (texts
// copied by the dispatcher always end in a NUL).
const char* SortText(ResultContainer* pc, uint16_t usCode, int32_t iKeyLength) {
  list_mgr* pclList = ListOf(pc);
  if (pclList == nullptr) return WrongKind(usCode, "a list");
  // Example: after a reply 33 the list holds a 4-byte number and the shortest record is at most 4,
  // so reply 45 with its 64-byte key is refused instead of comparing 60 bytes beyond the element.
  // Copied texts don't lower this figure.
  if (pc->uiShortestRecord < static_cast<uint32_t>(iKeyLength)) {
    return Refuse(__LINE__, kErrInvalidValue,
                  "reply " + std::to_string(usCode) + " cannot sort records of " +
                      std::to_string(pc->uiShortestRecord) + " bytes on a " +
                      std::to_string(iKeyLength) + "-byte key");
  }
  pclList->sort_order(0, iKeyLength, kListKeyText, kListAscending);
  return nullptr;
}

const char* MapFileHeaders(ResultContainer* pc, uint16_t usCode, const char* pcData,
                           uint16_t usLength) {
  if (pc == nullptr || pc->uiKind != ResultContainer::kTree || pc->pclTree == nullptr) {
    return WrongKind(usCode, "a file-header tree");
  }
  kstructure_mgr* pclTree = pc->pclTree;
  // The class is the one TopOfTree stored from reply 8, so that reply has to be processed before
  // the headers it describes.
  const uint32_t uiClass = pclTree->_uiServerClass;
  // One tree holds headers of one class only, since classes 1 and 4 are mapped by different
  // functions. If class 1 headers were mapped and a later reply 8 changes the tree to class 4, the
  // next reply 7 is refused here. A zero uiHeaderClass means none have been mapped yet.
  if ((uiClass == 1 || uiClass == 4) && pc->uiHeaderClass != 0 && pc->uiHeaderClass != uiClass) {
    return Refuse(__LINE__, kErrInvalidValue,
                  "reply 7 of server class " + std::to_string(uiClass) +
                      " cannot join a tree of class " + std::to_string(pc->uiHeaderClass) +
                      " headers");
  }
  switch (uiClass) {
    case 1:
      // Leaves before uiHeaderClass is set, so headers skipped for this file system type don't tie
      // the tree to class 1.
      if (pclTree->_uiFileSystemType == 10) return nullptr;
      pc->uiHeaderClass = 1;
      return OpenVMSMapFileHeader(pclTree, pcData, usLength);
    case 0:
    case 2:
    case 3:
      return nullptr;
    case 4:
      pc->uiHeaderClass = 4;
      return NTMapFileHeader(pclTree, pcData, usLength);
    default:
      ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "SRVCOM::process_reply",
                           kErrGeneral, kSevError, 0, "%s", kImpossibleOsTypeText);
      return kImpossibleOsTypeText;
  }
}

const char* TopOfTree(ResultContainer* pc, uint16_t usCode, const char* pcData,
                      uint16_t usLength) {
  if (pc == nullptr || pc->uiKind != ResultContainer::kTree || pc->pclTree == nullptr) {
    return WrongKind(usCode, "a file-header tree");
  }
  if (usLength < sizeof(KOSK_TOPOFTREE)) return TooShort(usCode, usLength, sizeof(KOSK_TOPOFTREE));
  // Converted in a local copy because the conversion works in place and the reply data is const.
  // The tree is written only after the length check, so a short reply leaves its previous root in
  // place.
  KOSK_TOPOFTREE clTop;
  std::memcpy(static_cast<void*>(&clTop), pcData, sizeof clTop);
  clTop.ConvertNetworkToHostByteOrder();
  kstructure_mgr* pclTree = pc->pclTree;
  pclTree->_uiRootId = clTop.id;
  pclTree->_uiServerClass = clTop.os_code;
  pclTree->_uiFileSystemType = clTop.fs_code;
  // The path field holds at most 1,023 characters and its NUL, whatever the
  // wire held.
  size_t n = strnlen(clTop.file_spec, kstructure_mgr::kPathSize - 1);
  std::memcpy(pclTree->_pcPath, clTop.file_spec, n);
  pclTree->_pcPath[n] = '\0';
  return nullptr;
}

const char* TransferBlock(ResultContainer* pc, uint16_t usCode, const char* pcData,
                          uint16_t usLength) {
  list_mgr* pclList = ListOf(pc);
  if (pclList == nullptr) return WrongKind(usCode, "a list");
  if (usLength < sizeof(TransferSendBuffer)) {
    return TooShort(usCode, usLength, sizeof(TransferSendBuffer));
  }
  // The block is shared by the whole process: a list that frees its
  // elements would free it.
  if (pclList->deletes_element_data()) {
    return Refuse(__LINE__, kErrInvalidValue,
                  "reply 21 cannot be taken: the request's result list would free the shared "
                  "transfer block");
  }
  TransferSendBuffer* pBlock = ReplyTransferBlock();
  if (pBlock == nullptr) return nullptr;
  // Each reply 21 overwrites the same block, and the list receives the same pointer again. Entries
  // from earlier replies therefore show the newest data, and a caller that needs the old values
  // must copy them first.
  std::memcpy(static_cast<void*>(pBlock), pcData, sizeof(TransferSendBuffer));
  pBlock->ConvertNetworkToHostByteOrder();
  NoteRecord(pc, sizeof(TransferSendBuffer));
  pclList->append(pBlock);
  return nullptr;
}

const char* AppendU32(ResultContainer* pc, uint16_t usCode, const char* pcData,
                      uint16_t usLength) {
  list_mgr* pclList = ListOf(pc);
  if (pclList == nullptr) return WrongKind(usCode, "a list");
  if (usLength < 4) return TooShort(usCode, usLength, 4);
  auto* p = new (std::nothrow) uint32_t;
  if (p == nullptr) return nullptr;
  std::memcpy(p, pcData, 4);
  *p = NetU32(*p);
  NoteRecord(pc, 4);
  pclList->append(p);
  return nullptr;
}

const char* AppendUaf(ResultContainer* pc, uint16_t usCode, const char* pcData,
                      uint16_t usLength) {
  list_mgr* pclList = ListOf(pc);
  if (pclList == nullptr) return WrongKind(usCode, "a list");
  // The division drops a trailing partial record, and data shorter than one record appends nothing
  // without an error.
  for (size_t i = 0; i < usLength / sizeof(KCLI_UAF_HDR); ++i) {
    auto* p = new (std::nothrow) KCLI_UAF_HDR();
    if (p == nullptr) return nullptr;
    std::memcpy(static_cast<void*>(p), pcData + i * sizeof(KCLI_UAF_HDR), sizeof(KCLI_UAF_HDR));
    p->ConvertNetworkToHostByteOrder();
    NoteRecord(pc, sizeof(KCLI_UAF_HDR));
    // The key is read after the conversion, so entries are keyed by holder_uic in host order.
    pclList->append_key(p->holder_uic, p);
  }
  return nullptr;
}

}  // namespace

// Releases elements made with plain operator new: the copied texts and the block of reply 6. No
// destructor runs, so it must not be set on a list whose records need one. The element pointer is
// cleared afterwards, so a second call on it does nothing.
void DeleteReplyText(void** ppv) {
  if (ppv == nullptr) return;
  ::operator delete(*ppv);
  *ppv = nullptr;
}

// Allocated on the first call and zeroed. The static is initialized once, so if that allocation
// fails, every later call returns null as well.
TransferSendBuffer* ReplyTransferBlock() {
  // Lives for the whole process (never freed).
  static TransferSendBuffer* s_pBlock = new (std::nothrow) TransferSendBuffer();
  return s_pBlock;
}

// Entry point for one reply; usCode selects the handler and pvContainer is the request's
// ResultContainer, or null. Empty replies and codes outside 2 to 49 are ignored before the data
// pointer is looked at, so null data is accepted when the length is 0. This also means that a sort
// reply, 40 or 45, takes effect only if it carries at least one byte.
const char* DispatchReply(uint16_t usCode, const char* pcData, uint16_t usLength,
                          void* pvContainer) {
  ReplyTransferBlock();
  if (usLength == 0 || usCode == 0) return nullptr;
  if (usCode < 2 || usCode > 49) return nullptr;
  if (pcData == nullptr) {
    return Refuse(__LINE__, kErrNullPointer, "reply data is NULL; pointer invalid");
  }
  auto* pc = static_cast<ResultContainer*>(pvContainer);
  // pvContainer arrives untyped, so this mark is the only check that it really points to a
  // ResultContainer. Null passes on purpose: replies 19 and 41 need no container, and the handlers
  // that do need one refuse null themselves.
  if (pc != nullptr && pc->uiMagic != ResultContainer::kMagic) {
    return Refuse(__LINE__, kErrInvalidValue,
                  "reply " + std::to_string(usCode) + " cannot be taken: the request's result "
                  "container is of no known kind");
  }
  switch (usCode) {
    case 2:
    case 15:
      return AppendRecord<KCLI_DVI_INFO_HDR>(pc, usCode, pcData, usLength,
                                             [](KCLI_DVI_INFO_HDR& r) { r.ConvertNetworkToHostByteOrder(); });
    case 3:
      return AppendRecord<KCLI_DVI_QUOTA_HDR>(pc, usCode, pcData, usLength,
                                              [](KCLI_DVI_QUOTA_HDR& r) { r.ConvertNetworkToHostByteOrder(); });
    case 16:
      return AppendRecord<KOSK_GENERIC_THRESHOLDS>(
          pc, usCode, pcData, usLength,
          [](KOSK_GENERIC_THRESHOLDS& r) { r.ConvertNetworkToHostByteOrder(); });
    case 17:
      return AppendRecord<KOSK_FRAG_STATISTICS>(
          pc, usCode, pcData, usLength,
          [](KOSK_FRAG_STATISTICS& r) { r.ConvertNetworkToHostByteOrder(); });
    case 35:
      return AppendRecord<HotFileReplyEntry>(pc, usCode, pcData, usLength, [](HotFileReplyEntry& r) {
        // The identifier converts itself; the six counters after it are plain numbers and are
        // swapped separately. Both steps are needed for the whole entry to be in host order.
        r.fid.ConvertNetworkToHostByteOrder();
        SwapU32s(r.values, 6);
      });
    case 36:
      return AppendRecord<CountsReplyRecord>(pc, usCode, pcData, usLength, [](CountsReplyRecord& r) {
        SwapU32s(r.values, 8);
      });
    case 37:
      return AppendRecord<ObjectCountsReplyRecord>(pc, usCode, pcData, usLength,
                                                   [](ObjectCountsReplyRecord& r) {
                                                     r.object.ConvertNetworkToHostByteOrder();
                                                     SwapU32s(r.counts, 3);
                                                   });
    case 42:
      return AppendRecord<KSRV_INFO>(pc, usCode, pcData, usLength,
                                     [](KSRV_INFO& r) { r.ConvertNetworkToHostByteOrder(); });
    case 6: {
      list_mgr* pclList = ListOf(pc);
      if (pclList == nullptr) return WrongKind(usCode, "a list");
      constexpr uint32_t kBlock = 32768;
      // A 16-bit data length cannot hold the block: take what came and zero
      // the rest, never reading past the data.
      char* p = static_cast<char*>(::operator new(kBlock, std::nothrow));
      if (p == nullptr) return nullptr;
      std::memset(p, 0, kBlock);
      std::memcpy(p, pcData, usLength < kBlock ? usLength : kBlock);
      // Notes the full block size rather than usLength, because the element really has that many
      // readable bytes once the rest is zeroed.
      NoteRecord(pc, kBlock);
      pclList->append(p);
      pclList->set_element_destructor(DeleteReplyText);
      pclList->set_delete_element_data(1);
      return nullptr;
    }
    case 9:
    case 10:
    case 26:
      return AppendText(pc, usCode, pcData, usLength, true);
    case 12:
    case 24:
    case 30:
      return AppendText(pc, usCode, pcData, usLength, false);
    case 28:
    case 29:
    case 33:
      return AppendU32(pc, usCode, pcData, usLength);
    case 11:
    case 48:
      return AppendUaf(pc, usCode, pcData, usLength);
    case 31:
      return AppendSlots(pc, usCode, pcData, usLength, kIncompatibleDevicesText);
    case 34:
      return AppendSlots(pc, usCode, pcData, usLength, kIncompatibleFilesText);
    case 32:
      return AppendRecords<DeviceInfo>(pc, usCode, pcData, usLength,
                                       "Get Device Information, Insufficent Memory");
    case 49:
      return AppendRecords<FileExtentionInfo>(pc, usCode, pcData, usLength,
                                              "File Extention Information, Insufficent Memory");
    case 7:
      return MapFileHeaders(pc, usCode, pcData, usLength);
    case 8:
      return TopOfTree(pc, usCode, pcData, usLength);
    case 19: {
      // The server's text, bounded by the data that came.
      std::string sText(pcData, strnlen(pcData, usLength));
      // The server's message is returned just as a refusal is, so the caller sees it as this
      // reply's error text. Unlike a refusal, it isn't written to the global error record here.
      return SetStaticMessage(sText.c_str());
    }
    case 21:
      return TransferBlock(pc, usCode, pcData, usLength);
    case 40:
      return SortText(pc, usCode, 1024);
    case 41:
      return nullptr;  // a progress text for the status hook, which does nothing
    case 45:
      return SortText(pc, usCode, 64);
    default:
      return nullptr;
  }
}

// Also callable directly, and it hands over the same function each time. In a static library the
// linker takes this object in only when something refers to it, so an explicit call is what
// ensures that the initializer below is linked.
void InstallReplyDispatcher() { SetReplyHandler(DispatchReply); }

namespace {
// The dispatcher takes the transport's reply hook when the library loads.
[[maybe_unused]] const bool g_bInstalled = (InstallReplyDispatcher(), true);
}  // namespace

}  // namespace hc
