// NT file headers: server and client forms and the filling from a file.
#include "hc/NT_FileHeader.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>

#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/NtUtil.h"
#include "hc/Utf8Cut.h"
#include "hc/kstructure_mgr.h"
#include "win32/Security.h"

namespace hc {
namespace {

// Starts true and is passed to LogLayoutOnce by the NT_ServerFileHeader constructor; atomic, so
// headers built on several threads can share it without a data race.
std::atomic<bool> gbServerLayoutPending{true};

constexpr const char kNullName[] = "pcSetFileName is NULL; pointer invalid";

// Copies a binary security id into rclSid; an id that is null, invalid or
// longer than the KSID holds leaves length 0.
void CopySid(NT_SecurityId& rclSid, const void* pvSid) {
  // Cleared first, so the early return below already leaves length 0.
  rclSid.Clear();
  if (pvSid == nullptr || !IsValidSid(const_cast<void*>(pvSid))) return;
  // Asked only after IsValidSid has accepted the id, because GetLengthSid has no defined result
  // for an invalid one.
  uint32_t uiLength = GetLengthSid(const_cast<void*>(pvSid));
  if (rclSid.Set(pvSid, uiLength) != 0) rclSid.Clear();
}

// A KSID that arrived from outside: a length the field cannot hold is
// dropped rather than trusted by later readers.
void CopyCheckedSid(NT_SecurityId& rclSid, const KSID& rclFrom) {
  static_cast<KSID&>(rclSid) = rclFrom;
  if (rclSid._uiLength > KSID::kMaxLength) rclSid.Clear();
}

}  // namespace

// Called from a base constructor, this reaches the Initialize of this class even for a derived
// object, so derived classes must set up their own fields themselves.
NT_FileHeader::NT_FileHeader() { Initialize(); }

NT_FileHeader::~NT_FileHeader() { CleanUp(); }

int32_t NT_FileHeader::Initialize() {
  _uiRecordId = _uiParentId = _uiFileSizeKb = 0;
  _uiLastWriteTime = _uiCreationTime = _uiLastAccessTime = 0;
  _uiFileSize = _uiAttributes = 0;
  _usReserved1 = _usReserved2 = _usReserved3 = 0;
  std::memset(_acShortName, 0, sizeof _acShortName);
  _clOwner.Clear();
  _clGroup.Clear();
  return 0;
}

int32_t NT_FileHeader::CleanUp() { return Initialize(); }

// Splits the size over three fields: the low 32 bits, then the high word as two 16-bit halves,
// upper half first. For 5 GiB (0x140000000) _uiFileSize becomes 0x40000000, _usReserved1 0,
// _usReserved2 1 and _uiFileSizeKb 5242880.
void NT_FileHeader::SetFileSize(uint64_t ullBytes) {
  _uiFileSize = static_cast<uint32_t>(ullBytes);
  const uint32_t uiHigh = static_cast<uint32_t>(ullBytes >> 32);
  _usReserved1 = static_cast<uint16_t>(uiHigh >> 16);
  _usReserved2 = static_cast<uint16_t>(uiHigh);
  const uint64_t ullKb = ullBytes >> 10;
  // Whole kilobytes, rounded down, so 1023 bytes give 0; from 4 TiB up the value stays at the
  // 32-bit maximum instead of wrapping to a small number.
  _uiFileSizeKb = ullKb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ullKb);
}

// Packs the mode into one word: permission bits in 0 to 11, the kind from bit 12, the extended-ACL
// flag in bit 15. The kind constants must stay below 8, or they would run into the flag.
void NT_FileHeader::SetMode(uint32_t uiMode, bool bExtendedAcl) {
  uint16_t usKind = kModeNone;
  switch (uiMode & 0170000) {
    case 0100000: usKind = kModeFile; break;
    case 0040000: usKind = kModeDirectory; break;
    case 0120000: usKind = kModeLink; break;
    case 0020000: usKind = kModeCharDevice; break;
    case 0060000: usKind = kModeBlockDevice; break;
    case 0010000: usKind = kModeFifo; break;
    case 0140000: usKind = kModeSocket; break;
    default: break;
  }
  // 07777 keeps the permission, setuid, setgid and sticky bits. An unknown file type has no kind
  // and also loses the ACL flag.
  _usReserved3 = static_cast<uint16_t>((usKind << 12) | (uiMode & 07777) |
                                       (usKind != kModeNone && bExtendedAcl ? 0x8000 : 0));
}

// The whole field is zeroed first, so no bytes of a longer earlier name remain behind the new one;
// null leaves the name empty.
void NT_FileHeader::SetShortName(const char* pcShortName) {
  std::memset(_acShortName, 0, sizeof _acShortName);
  if (pcShortName != nullptr) Utf8CopyCut(_acShortName, sizeof _acShortName, pcShortName);
}

void NT_FileHeader::CopyOwner(const void* pvSid) { CopySid(_clOwner, pvSid); }
void NT_FileHeader::CopyGroup(const void* pvSid) { CopySid(_clGroup, pvSid); }
// Takes the KSID over as it stands, length included; ids out of a server record go through
// CopyCheckedSid instead, which bounds the length.
void NT_FileHeader::CopyOwner(const KSID& rclSid) { static_cast<KSID&>(_clOwner) = rclSid; }
void NT_FileHeader::CopyGroup(const KSID& rclSid) { static_cast<KSID&>(_clGroup) = rclSid; }

// Joins directory and name, adding a backslash unless the directory already ends in one: "C:\dir"
// and "a.txt" give 6 + 1 + 5 = 12 characters, "C:\" and "a" give "C:\a". An empty directory yields
// "\name". On failure the path is left empty.
int32_t NT_FileHeader::BuildPath(char (&acPath)[kNtPathSize], const char* pcDirectory,
                                 const char* pcName) {
  acPath[0] = '\0';
  if (pcDirectory == nullptr || pcName == nullptr) return -1;
  // Bounded scan: a text with no NUL within kNtPathSize reports that full size, which the total
  // check below then refuses.
  size_t szDir = strnlen(pcDirectory, kNtPathSize);
  size_t szName = strnlen(pcName, kNtPathSize);
  bool bSlash = szDir == 0 || pcDirectory[szDir - 1] != '\\';
  size_t szTotal = szDir + (bSlash ? 1 : 0) + szName;
  if (szTotal >= kNtPathSize) return -1;
  std::memcpy(acPath, pcDirectory, szDir);
  if (bSlash) acPath[szDir] = '\\';
  std::memcpy(acPath + szDir + (bSlash ? 1 : 0), pcName, szName);
  acPath[szTotal] = '\0';
  return 0;
}

// Fills the header from one directory entry. Names, times, size and attributes come straight from
// the find data; owner and group come from the cache or from pfReader, and stay empty when neither
// delivers, since there is no error return.
void NT_FileHeader::FillFromFile(const NT_FindData& rstFindData, uint32_t uiParentId,
                                 uint32_t uiRecordId, const char* pcFileSystemName,
                                 int* piSecurityCached, uint8_t (&aucSidCache)[kNtSidCacheSize],
                                 const char* pcDirectory, NT_FileSecurityReader pfReader,
                                 void* pvReaderContext) {
  _uiParentId = uiParentId;
  _uiRecordId = uiRecordId;
  // One byte longer than the source field, so a short name that fills the field is still
  // terminated.
  char acShort[kNtShortNameSize + 1] = {};
  std::memcpy(acShort, rstFindData.cAlternateFileName, kNtShortNameSize);
  SetShortName(acShort);
  _uiCreationTime = static_cast<uint32_t>(ConvertFileTimeToTimeT(&rstFindData.ftCreationTime));
  _uiLastAccessTime =
      static_cast<uint32_t>(ConvertFileTimeToTimeT(&rstFindData.ftLastAccessTime));
  _uiLastWriteTime = static_cast<uint32_t>(ConvertFileTimeToTimeT(&rstFindData.ftLastWriteTime));
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  SetFileSize((static_cast<uint64_t>(rstFindData.nFileSizeHigh) << 32) | rstFindData.nFileSizeLow);
  _uiAttributes = rstFindData.dwFileAttributes;
  // A reused slot must not keep the previous file's owner and group when
  // this file's security cannot be read.
  _clOwner.Clear();
  _clGroup.Clear();

  bool bNtfs = pcFileSystemName != nullptr && std::strcmp(pcFileSystemName, "NTFS") == 0;
  // Off NTFS, an owner cached from an earlier file stands in for a read of this one. Just the
  // owner is cached, so the group stays empty on this path. A null file system name counts as not
  // NTFS.
  if (!bNtfs && piSecurityCached != nullptr && *piSecurityCached &&
      IsValidSid(aucSidCache) && GetLengthSid(aucSidCache) <= kNtSidCacheSize) {
    CopyOwner(static_cast<const void*>(aucSidCache));
    return;
  }
  char acName[kNtPathSize + 1] = {};
  std::memcpy(acName, rstFindData.cFileName, kNtPathSize);
  char acPath[kNtPathSize];
  if (BuildPath(acPath, pcDirectory, acName) != 0 || pfReader == nullptr) return;

  uint8_t aucOwner[KSID::kMaxLength] = {};
  uint8_t aucGroup[KSID::kMaxLength] = {};
  uint32_t uiOwner = 0, uiGroup = 0;
  if (!pfReader(pvReaderContext, acPath, aucOwner, &uiOwner, aucGroup, &uiGroup,
                KSID::kMaxLength)) {
    return;
  }
  // The reported length only gates the copy; CopyOwner takes the real length from the id itself
  // and leaves the field empty if the id is invalid.
  if (uiOwner > 0 && uiOwner <= KSID::kMaxLength) CopyOwner(static_cast<const void*>(aucOwner));
  if (uiGroup > 0 && uiGroup <= KSID::kMaxLength) CopyGroup(static_cast<const void*>(aucGroup));
  // Only an id that fits the cache whole is cached; a longer one would be
  // read past the cache's end by the next file.
  if (piSecurityCached != nullptr && _clOwner._uiLength > 0 &&
      _clOwner._uiLength <= kNtSidCacheSize) {
    *piSecurityCached = 1;
    // Copies the full cache size whatever the id's length, so _aucSid must be at least that large.
    // The length need not be stored, as GetLengthSid reads it back from the id.
    std::memcpy(aucSidCache, _clOwner._aucSid, kNtSidCacheSize);
  }
}

NT_ServerFileHeader::NT_ServerFileHeader() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_ServerFileHeader::NT_ServerFileHeader");
  LogLayoutOnce(gbServerLayoutPending, kNtServerFileHeaderLayout);
  std::memset(_acFileName, 0, sizeof _acFileName);
}

NT_ServerFileHeader::~NT_ServerFileHeader() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_ServerFileHeader::~NT_ServerFileHeader");
  CleanUp();
}

// Null is refused before the field is touched, so the old name survives, unlike in the client
// form, which drops it first.
int32_t NT_ServerFileHeader::SetFileName(const char* pcSetFileName) {
  static constexpr const char kFn[] = "NT_ServerFileHeader::SetFileName";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcSetFileName == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere,
                         0, "%s", kNullName);
    return kErrNullPointer;
  }
  constexpr int kMax = kNtFileNameSize - 1;
  // The scan stops at kNtFileNameSize, so it reaches that value exactly when the name needs
  // cutting.
  if (strnlen(pcSetFileName, kNtFileNameSize) > static_cast<size_t>(kMax)) {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                            "truncating FileName '%s' to '%*.*s' (%d)", pcSetFileName, kMax, kMax,
                            pcSetFileName, kMax);
  }
  CopyFixedText(_acFileName, sizeof _acFileName, pcSetFileName, kMax);
  // Terminates the field whatever CopyFixedText wrote into the last byte.
  _acFileName[kNtFileNameSize - 1] = '\0';
  return 0;
}

// Resets just the name and the parent id; the other fields keep their values until the base
// destructor clears them.
int32_t NT_ServerFileHeader::CleanUp() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_ServerFileHeader::CleanUp");
  std::memset(_acFileName, 0, sizeof _acFileName);
  _uiParentId = 0;
  return 0;
}

// Works in place, so the fields should not be used as host numbers afterwards. A new numeric field
// has to be added here with the swap of its own width.
void NT_ServerFileHeader::ConvertHostToNetworkByteOrder() {
  for (uint32_t* pui : {&_uiRecordId, &_uiParentId, &_uiFileSizeKb, &_uiLastWriteTime,
                        &_uiCreationTime, &_uiLastAccessTime, &_uiFileSize, &_uiAttributes}) {
    SwapU32At(pui);
  }
  SwapU16At(&_usReserved1);
  SwapU16At(&_usReserved2);
  SwapU16At(&_usReserved3);
}

// The null tree tells Deallocate that the header is not in an arena; only NewFromRecord sets it
// otherwise.
NT_ClientFileHeader::NT_ClientFileHeader() : _pcFileName(nullptr), _pclTree(nullptr) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_ClientFileHeader::NT_ClientFileHeader");
  Initialize();
  _uiReserved = 0;
}

NT_ClientFileHeader::~NT_ClientFileHeader() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_ClientFileHeader::~NT_ClientFileHeader");
  CleanUp();
}

// Drops the name pointer without freeing it, so it may run only while no separately allocated name
// is held.
int32_t NT_ClientFileHeader::Initialize() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_ClientFileHeader::Initialize");
  _pcFileName = nullptr;
  return 0;
}

int32_t NT_ClientFileHeader::CleanUp() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_ClientFileHeader::CleanUp");
  // An inline name lies in the same block as the header and goes with it; only a name allocated by
  // SetFileName is deleted.
  if (_pcFileName != InlineName()) delete[] _pcFileName;
  _pcFileName = nullptr;
  return 0;
}

// Releases the old name before anything can fail, so each error return leaves a null name. The
// argument must not be the header's current name. A header with an inline name moves to a separate
// one.
int32_t NT_ClientFileHeader::SetFileName(const char* pcSetFileName) {
  static constexpr const char kFn[] = "NT_ClientFileHeader::SetFileName";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (_pcFileName != InlineName()) delete[] _pcFileName;
  _pcFileName = nullptr;
  if (pcSetFileName == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere,
                         0, "%s", kNullName);
    return kErrNullPointer;
  }
  size_t szSize = std::strlen(pcSetFileName) + 1;
  _pcFileName = new (std::nothrow) char[szSize];
  if (_pcFileName == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere,
                         0, "allocating %d byte%s for _pcFileName", static_cast<int>(szSize),
                         szSize == 1 ? "" : "s");
    return kErrAllocation;
  }
  std::memcpy(_pcFileName, pcSetFileName, szSize);
  return 0;
}

NT_ClientFileHeader& NT_ClientFileHeader::operator=(const NT_ServerFileHeader& rclRecord) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "NT_ClientFileHeader::operator=");
  // The record's texts may lack their NUL: read them through bounded copies.
  char acName[kNtFileNameSize] = {};
  // The temporary string supplies the NUL and lives until the call has returned.
  Utf8CopyCut(acName, sizeof acName,
              std::string(FieldText(rclRecord._acFileName)).c_str());
  SetFileName(acName);
  CopyRecordFields(rclRecord);
  return *this;
}

// Everything but the name, shared by operator= and NewFromRecord, which store the name
// differently.
void NT_ClientFileHeader::CopyRecordFields(const NT_ServerFileHeader& rclRecord) {
  _uiParentId = rclRecord._uiParentId;
  _uiRecordId = rclRecord._uiRecordId;
  SetShortName(std::string(FieldText(rclRecord._acShortName)).c_str());
  _uiCreationTime = rclRecord._uiCreationTime;
  _uiLastAccessTime = rclRecord._uiLastAccessTime;
  _uiLastWriteTime = rclRecord._uiLastWriteTime;
  // Goes through SetFileSize, so the kilobyte count is computed anew from the 64-bit size instead
  // of being taken from the record.
  SetFileSize(rclRecord.GetFileSize64());
  _uiAttributes = rclRecord._uiAttributes;
  _usReserved3 = rclRecord._usReserved3;  // the mode word
  CopyCheckedSid(_clOwner, rclRecord._clOwner);
  CopyCheckedSid(_clGroup, rclRecord._clGroup);
}

// Builds header and name in one block, saving a second allocation: a name "a.txt" adds 6 bytes
// behind the header. Returns null when memory runs out.
NT_ClientFileHeader* NT_ClientFileHeader::NewFromRecord(const NT_ServerFileHeader& rclRecord,
                                                        kstructure_mgr* pclTree) {
  static constexpr const char kFn[] = "NT_ClientFileHeader::NewFromRecord";
  // The name as operator= takes it: bounded, cut at a character boundary.
  char acName[kNtFileNameSize] = {};
  Utf8CopyCut(acName, sizeof acName, std::string(FieldText(rclRecord._acFileName)).c_str());
  const size_t szName = std::strlen(acName) + 1;
  block_arena* pclArena = pclTree != nullptr ? pclTree->element_arena() : nullptr;
  void* pv = pclArena != nullptr ? pclArena->allocate(sizeof(NT_ClientFileHeader) + szName)
                                 : ::operator new(sizeof(NT_ClientFileHeader) + szName, std::nothrow);
  if (pv == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                         "allocating %d bytes for a header", static_cast<int>(sizeof(NT_ClientFileHeader) + szName));
    return nullptr;
  }
  auto* pclHeader = new (pv) NT_ClientFileHeader;
  // Has to follow the constructor, which sets the name pointer to null.
  pclHeader->_pcFileName = pclHeader->InlineName();
  std::memcpy(pclHeader->_pcFileName, acName, szName);
  pclHeader->CopyRecordFields(rclRecord);
  // Recorded only for arena blocks; a header from the global new keeps null and is later freed on
  // its own.
  pclHeader->_pclTree = pclArena != nullptr ? pclTree : nullptr;
  return pclHeader;
}

void NT_ClientFileHeader::Deallocate(void** prvAllocatedInstance) {
  static constexpr const char kFn[] = "NT_ClientFileHeader::Deallocate";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (prvAllocatedInstance == nullptr || *prvAllocatedInstance == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere,
                         0, "prvAllocatedInstance is NULL; pointer invalid");
    return;
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "   prvAllocatedInstance: 0x%08" PRIxPTR,
                          reinterpret_cast<uintptr_t>(*prvAllocatedInstance));
  // Headers come from new or from NewFromRecord (header and name in one
  // block): both are freed by the unsized global delete, unless the block
  // lies in the arena of the tree the header hangs in, which frees it.
  auto* pclHeader = static_cast<NT_ClientFileHeader*>(*prvAllocatedInstance);
  // Tree and ownership are read before the destructor runs, as the header's fields may not be read
  // after it.
  kstructure_mgr* pclTree = pclHeader->GetTree();
  bool bInArena = pclTree != nullptr && pclTree->owns_element(pclHeader);
  // Runs for arena headers too, because SetFileName may have given them a separately allocated
  // name.
  pclHeader->~NT_ClientFileHeader();
  if (!bInArena) ::operator delete(pclHeader);
  *prvAllocatedInstance = nullptr;
}

}  // namespace hc
