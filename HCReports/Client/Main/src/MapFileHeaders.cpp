// Reply 7 on the client: file-header records into the request's tree.
#include "hc/MapFileHeaders.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/kstructure_mgr.h"

namespace hc {
namespace {

constexpr const char kIncompatible[] = "Server Version is incompatible with this Client Version, ";
constexpr const char kNoHeader[] = "Unable to allocate NT_ClientFileHeader";
constexpr uint32_t kVmsRecordSize = sizeof(KOSK_INTERMEDIATE_HDR_STRUCTURE);

// Records the incompatibility error and returns the global message.
const char* Incompatible(const char* pcFunction, const char* pcFormat, uint32_t uiLength,
                         uint32_t uiRecordSize) {
  ErrorState* pclState = GlobalErrorState();
  ErrorState::SetError(pclState, __FILE__, __LINE__, pcFunction, kErrGeneral, kSevError, 0,
                       pcFormat, kIncompatible, static_cast<int>(uiLength),
                       static_cast<int>(uiRecordSize));
  const char* pcMessage = ErrorState::GetErrorMessage(pclState);
  return pcMessage != nullptr ? pcMessage : kIncompatible;
}

// Records that the caller passed no tree and returns the global message.
const char* NoTree(const char* pcFunction) {
  ErrorState* pclState = GlobalErrorState();
  ErrorState::SetError(pclState, __FILE__, __LINE__, pcFunction, kErrNullPointer, kSevSevere, 0,
                       "pclTree is NULL; pointer invalid");
  const char* pcMessage = ErrorState::GetErrorMessage(pclState);
  return pcMessage != nullptr ? pcMessage : "pclTree is NULL; pointer invalid";
}

// Hangs pvHeader under uiParent as uiChild. A header already hung under
// the same id is replaced and freed with pfFree; a header that cannot be
// hung is freed. Returns true when the tree took pvHeader.
bool HangHeader(kstructure_mgr* pclTree, uint32_t uiParent, uint32_t uiChild, void* pvHeader,
                void (*pfFree)(void**)) {
  void* pvOld = nullptr;
  if (pclTree->find(uiChild, &pvOld) != nullptr) pvOld = nullptr;
  if (pclTree->add(uiParent, uiChild, pvHeader) != nullptr) {
    pfFree(&pvHeader);
    return false;
  }
  if (pvOld != nullptr && pvOld != pvHeader) pfFree(&pvOld);
  return true;
}

void FreeNtHeader(void** ppv) { NT_ClientFileHeader::Deallocate(ppv); }
void FreeVmsHeader(void** ppv) { KOSK_CLIENTHDR_STRUCTURE::Deallocate(ppv); }

// The client form of one converted OpenVMS record.
void PairVmsFields(KOSK_CLIENTHDR_STRUCTURE& rclTo, const KOSK_INTERMEDIATE_HDR_STRUCTURE& rclFrom,
                   kstructure_mgr* pclTree) {
  rclTo.value_a = rclFrom.value_a;
  rclTo.value_b = rclFrom.value_b;
  rclTo.value_c = rclFrom.value_c;
  rclTo.value_d = rclFrom.value_d;
  rclTo.value_e_low = static_cast<uint8_t>(rclFrom.value_e & 0xFF);
  rclTo.value_f = rclFrom.value_f;
  rclTo.value_g = rclFrom.value_g;
  std::memcpy(rclTo.values_klmn, rclFrom.values_klmn, sizeof rclTo.values_klmn);
  rclTo.file_id = rclFrom.file_id;
  rclTo.parent_id = rclFrom.parent_id;
  rclTo.result_tree = pclTree;
  std::memcpy(static_cast<void*>(&rclTo.fc), &rclFrom.fc, 5);
  rclTo.attributes = rclFrom.attributes;
}

}  // namespace

const char* NTMapFileHeader(kstructure_mgr* pclTree, const void* pvData, uint32_t uiLength) {
  static constexpr const char kFn[] = "NTMapFileHeader";
  if (pclTree == nullptr) return NoTree(kFn);
  if (uiLength % kNtFileHeaderRecordSize != 0 || (pvData == nullptr && uiLength != 0)) {
    return Incompatible(kFn, "%sLength = %d, sizeof (Header) = %d\n", uiLength,
                        kNtFileHeaderRecordSize);
  }
  pclTree->set_element_destructor(FreeNtHeader);
  const char* pcResult = nullptr;
  const auto* pucData = static_cast<const uint8_t*>(pvData);
  NT_ServerFileHeader clRecord;
  for (uint32_t uiAt = 0; uiAt < uiLength; uiAt += kNtFileHeaderRecordSize) {
    std::memcpy(static_cast<void*>(&clRecord), pucData + uiAt, kNtFileHeaderRecordSize);
    // Headers live as long as the tree: from its arena, freed with it.
    auto* pclHeader = NT_ClientFileHeader::NewFromRecord(clRecord, pclTree);
    if (pclHeader == nullptr) {
      pcResult = kNoHeader;
      continue;
    }
    for (uint32_t* pui : {&pclHeader->_uiRecordId, &pclHeader->_uiParentId,
                          &pclHeader->_uiCreationTime, &pclHeader->_uiLastAccessTime,
                          &pclHeader->_uiLastWriteTime, &pclHeader->_uiFileSize,
                          &pclHeader->_uiAttributes}) {
      *pui = NetU32(*pui);
    }
    // The high 32 bits of the size come in the first two reserved u16.
    pclHeader->_usReserved1 = ntohs(pclHeader->_usReserved1);
    pclHeader->_usReserved2 = ntohs(pclHeader->_usReserved2);
    // The file's mode (kind, permissions, access-list mark).
    pclHeader->_usReserved3 = ntohs(pclHeader->_usReserved3);
    pclHeader->SetFileSize(pclHeader->GetFileSize64());
    pclHeader->SetTree(pclTree);
    HangHeader(pclTree, pclHeader->GetParentId(), pclHeader->GetRecordId(), pclHeader,
               FreeNtHeader);
  }
  return pcResult;
}

const char* OpenVMSMapFileHeader(kstructure_mgr* pclTree, const void* pvData, uint32_t uiLength) {
  static constexpr const char kFn[] = "OpenVMSMapFileHeader";
  if (pclTree == nullptr) return NoTree(kFn);
  if (uiLength % kVmsRecordSize != 0 || (pvData == nullptr && uiLength != 0)) {
    return Incompatible(kFn, "%s\nLength = %d, sizeof (Header) = %d\n", uiLength,
                        kVmsRecordSize);
  }
  const auto* pucData = static_cast<const uint8_t*>(pvData);
  KOSK_INTERMEDIATE_HDR_STRUCTURE stRecord;
  for (uint32_t uiAt = 0; uiAt < uiLength; uiAt += kVmsRecordSize) {
    std::memcpy(static_cast<void*>(&stRecord), pucData + uiAt, kVmsRecordSize);
    stRecord.ConvertNetworkToHostByteOrder();
    if (stRecord.EndsBatch()) return nullptr;
    auto* pstHeader = new (std::nothrow) KOSK_CLIENTHDR_STRUCTURE;
    if (pstHeader == nullptr) return nullptr;
    pstHeader->Clear();
    // The name field may lack its NUL: at most 86 characters are kept.
    char acName[sizeof stRecord.file_name] = {};
    std::memcpy(acName, stRecord.file_name, sizeof acName - 1);
    if (pstHeader->SetFileName(acName) != 0) {
      delete pstHeader;
      return nullptr;
    }
    PairVmsFields(*pstHeader, stRecord, pclTree);
    pclTree->set_element_destructor(FreeVmsHeader);
    HangHeader(pclTree, pstHeader->parent_id, pstHeader->file_id, pstHeader, FreeVmsHeader);
  }
  return nullptr;
}

}  // namespace hc
