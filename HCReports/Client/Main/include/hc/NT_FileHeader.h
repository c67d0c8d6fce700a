// NT file headers: one file or directory of a server's file tree (record
// id, parent id, size, times, attributes, short name, owner, group, name).
//
// NT_FileHeader holds the 220 bytes both sides share; NT_ServerFileHeader
// adds the name inline, and its memory image is the 476-byte wire record of
// reply 7; NT_ClientFileHeader keeps the name in an owned heap copy and
// points at the tree that holds it.
//
// The classes have no virtual functions so that their memory images stay
// the wire layout. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordLayout.h"
#include "hc/SecurityId.h"
#include "win32/Types.h"

namespace hc {

class kstructure_mgr;

inline constexpr uint32_t kNtFileHeaderRecordSize = 476;
inline constexpr uint32_t kNtFileNameSize = 256;   // 255 characters and a NUL
inline constexpr uint32_t kNtShortNameSize = 14;   // 8.3 name and a NUL
inline constexpr uint32_t kNtPathSize = 260;       // NUL included
inline constexpr uint32_t kNtSidCacheSize = 12;    // one sub-authority

// What the directory walk found for one file: the parts of the find data
// the header uses.
struct NT_FindData {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime{};
  FILETIME ftLastAccessTime{};
  FILETIME ftLastWriteTime{};
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  char cFileName[kNtPathSize] = {};
  char cAlternateFileName[kNtShortNameSize] = {};
};

// Reads the owner and group security ids of the file at pcPath (an NT
// path) into the two buffers of uiBufferSize bytes each. Returns 1 when
// the security was read (a length of 0 in *puiOwnerLength or
// *puiGroupLength means the descriptor holds none), 0 when it cannot be
// read. Supplied by the server module that walks the files.
using NT_FileSecurityReader = int (*)(void* pvContext, const char* pcPath, uint8_t* pucOwner,
                                      uint32_t* puiOwnerLength, uint8_t* pucGroup,
                                      uint32_t* puiGroupLength, uint32_t uiBufferSize);

#pragma pack(push, 1)

class NT_FileHeader {
 public:
  // Attribute bits of the NT file system.
  static constexpr uint32_t kReadOnly = 0x01;
  static constexpr uint32_t kHidden = 0x02;
  static constexpr uint32_t kSystem = 0x04;
  static constexpr uint32_t kDirectory = 0x10;
  static constexpr uint32_t kArchive = 0x20;
  static constexpr uint32_t kNormal = 0x80;
  static constexpr uint32_t kTemporary = 0x100;
  static constexpr uint32_t kCompressed = 0x800;
  // The offline bit (its data is not available) marks a folder whose
  // entries the server could not read: what lies below it is not counted.
  static constexpr uint32_t kUnreadFolder = 0x1000;

  NT_FileHeader();
  ~NT_FileHeader();
  NT_FileHeader(const NT_FileHeader&) = default;
  NT_FileHeader& operator=(const NT_FileHeader&) = default;

  // Every field 0 or empty, owner and group length 0. Returns 0.
  int32_t Initialize();
  // Initialize. Returns 0.
  int32_t CleanUp();

  uint32_t GetRecordId() const { return _uiRecordId; }
  uint32_t GetParentId() const { return _uiParentId; }
  uint32_t GetFileSizeKb() const { return _uiFileSizeKb; }
  uint32_t GetLastWriteTime() const { return _uiLastWriteTime; }
  uint32_t GetCreationTime() const { return _uiCreationTime; }
  uint32_t GetLastAccessTime() const { return _uiLastAccessTime; }
  uint32_t GetFileSize() const { return _uiFileSize; }
  uint32_t GetAttributes() const { return _uiAttributes; }
  const char* GetShortName() const { return _acShortName; }
  const NT_SecurityId& GetOwner() const { return _clOwner; }
  const NT_SecurityId& GetGroup() const { return _clGroup; }

  void SetRecordId(uint32_t ui) { _uiRecordId = ui; }
  void SetParentId(uint32_t ui) { _uiParentId = ui; }
  void SetLastWriteTime(uint32_t ui) { _uiLastWriteTime = ui; }
  void SetCreationTime(uint32_t ui) { _uiCreationTime = ui; }
  void SetLastAccessTime(uint32_t ui) { _uiLastAccessTime = ui; }
  void SetAttributes(uint32_t ui) { _uiAttributes = ui; }
  // Size in bytes, and the size in Kb (bytes shifted right by 10, at most
  // 0xFFFFFFFF). The record keeps the low 32 bits of the size at 24 and the
  // high 32 bits in the first two reserved u16 (offsets 32 and 34, together
  // one big-endian u32 on the wire), so sizes of 4 GiB and more travel whole
  // in the same 476 bytes; below 4 GiB those fields stay 0 as before.
  void SetFileSize(uint64_t ullBytes);
  // The whole size in bytes (host order).
  uint64_t GetFileSize64() const {
    return (static_cast<uint64_t>((static_cast<uint32_t>(_usReserved1) << 16) | _usReserved2)
            << 32) |
           _uiFileSize;
  }
  // The file's POSIX mode, kept in the third reserved u16 (offset 36):
  // bits 0-11 the permission bits, bits 12-14 the kind (kModeNone for a
  // header that carries no mode, as from a server that does not send it),
  // bit 15 set when the file has an extended access list.
  enum : uint16_t {
    kModeNone = 0, kModeFile, kModeDirectory, kModeLink, kModeCharDevice, kModeBlockDevice,
    kModeFifo, kModeSocket
  };
  // Stores the kind and permission bits of st_mode (kModeNone for a kind
  // the walk does not know) and the access-list mark.
  void SetMode(uint32_t uiMode, bool bExtendedAcl);
  uint16_t GetModeKind() const { return static_cast<uint16_t>((_usReserved3 >> 12) & 7); }
  uint16_t GetPermissions() const { return static_cast<uint16_t>(_usReserved3 & 07777); }
  bool HasExtendedAcl() const { return (_usReserved3 & 0x8000) != 0; }
  // Copies at most 13 bytes of the text (cut at a character boundary) and
  // terminates it; null empties the short name.
  void SetShortName(const char* pcShortName);

  // Copies a binary security id (length from its sub-authority count). Null,
  // an invalid id or one longer than 80 bytes leaves length 0.
  void CopyOwner(const void* pvSid);
  void CopyGroup(const void* pvSid);
  // Copies the whole 84-byte image.
  void CopyOwner(const KSID& rclSid);
  void CopyGroup(const KSID& rclSid);

  int IsArchive() const { return (_uiAttributes & kArchive) ? 1 : 0; }
  int IsDirectory() const { return (_uiAttributes & kDirectory) ? 1 : 0; }
  int IsHidden() const { return (_uiAttributes & kHidden) ? 1 : 0; }
  int IsNormal() const { return (_uiAttributes & kNormal) ? 1 : 0; }
  int IsReadOnly() const { return (_uiAttributes & kReadOnly) ? 1 : 0; }
  int IsSystem() const { return (_uiAttributes & kSystem) ? 1 : 0; }
  int IsTemporary() const { return (_uiAttributes & kTemporary) ? 1 : 0; }
  int IsCompressed() const { return (_uiAttributes & kCompressed) ? 1 : 0; }
  int IsUnreadFolder() const { return (_uiAttributes & kUnreadFolder) ? 1 : 0; }

  // Fills the header on the server from the find data of one file in
  // directory pcDirectory. On a volume whose file system is not "NTFS", once
  // *piSecurityCached is set the owner comes from aucSidCache without a
  // security read (a cache that does not hold a whole id of at most 12
  // bytes is not used). Owner and group are cleared first. pfReader (null: no security is read) reads owner and
  // group; a file whose security cannot be read, or whose path does not fit
  // 260 characters, keeps no owner or group. Only an owner id of at most 12
  // bytes is cached. Nothing is returned; every failure leaves the header
  // without security ids.
  void FillFromFile(const NT_FindData& rstFindData, uint32_t uiParentId, uint32_t uiRecordId,
                    const char* pcFileSystemName, int* piSecurityCached,
                    uint8_t (&aucSidCache)[kNtSidCacheSize], const char* pcDirectory,
                    NT_FileSecurityReader pfReader, void* pvReaderContext);

  // Builds pcDirectory, a "\" unless it already ends in one, and pcName
  // into acPath. Returns 0, or -1 (acPath empty) when the path does not
  // fit in kNtPathSize bytes with its NUL.
  static int32_t BuildPath(char (&acPath)[kNtPathSize], const char* pcDirectory,
                           const char* pcName);

  uint32_t _uiRecordId;
  uint32_t _uiParentId;
  uint32_t _uiFileSizeKb;
  uint32_t _uiLastWriteTime;
  uint32_t _uiCreationTime;
  uint32_t _uiLastAccessTime;
  uint32_t _uiFileSize;
  uint32_t _uiAttributes;
  uint16_t _usReserved1;
  uint16_t _usReserved2;
  uint16_t _usReserved3;
  char _acShortName[kNtShortNameSize];
  NT_SecurityId _clOwner;
  NT_SecurityId _clGroup;
};

class NT_ServerFileHeader : public NT_FileHeader {
 public:
  NT_ServerFileHeader();
  ~NT_ServerFileHeader();

  // Copies at most 255 bytes of the text (cut at a character boundary) and
  // zero-fills the rest of the field. Returns 0, or -100 (recorded in the
  // global error state) for a null text.
  int32_t SetFileName(const char* pcSetFileName);
  const char* GetFileName() const { return _acFileName; }
  // Name empty, parent id 0. Returns 0.
  int32_t CleanUp();

  // Converts the integer fields (not the texts, not the owner and group)
  // between host and network order; the same swap serves both directions.
  void ConvertHostToNetworkByteOrder();

  char _acFileName[kNtFileNameSize];
};

class NT_ClientFileHeader : public NT_FileHeader {
 public:
  NT_ClientFileHeader();
  ~NT_ClientFileHeader();
  NT_ClientFileHeader(const NT_ClientFileHeader&) = delete;
  NT_ClientFileHeader& operator=(const NT_ClientFileHeader&) = delete;

  // The name pointer becomes null without freeing. Returns 0.
  int32_t Initialize();
  // Frees the name copy. Returns 0.
  int32_t CleanUp();
  // Replaces the name with a heap copy of the text. Returns 0; -100 for a
  // null text or -104 when the copy cannot be made (both recorded in the
  // global error state; the header then has no name).
  int32_t SetFileName(const char* pcSetFileName);
  // The name; null when none. Owned by the header.
  const char* GetFileName() const { return _pcFileName; }
  kstructure_mgr* GetTree() const { return _pclTree; }
  void SetTree(kstructure_mgr* pclTree) { _pclTree = pclTree; }

  // Fills the header from a wire record as it arrived (integers still in
  // network order; they are copied unconverted). The name is read up to
  // its NUL or 255 bytes; the short name up to 13 bytes. An owner or group
  // whose length exceeds 80 is stored with length 0. Returns *this.
  NT_ClientFileHeader& operator=(const NT_ServerFileHeader& rclRecord);

  // A new header filled from a wire record as operator= fills one, with
  // its name held in the same allocation, right after the header (one
  // allocation per header instead of two). Null when memory ran out (-104
  // recorded). Freed by Deallocate; SetFileName may still replace the name.
  // With pclTree the memory comes from the tree's element arena, and the
  // header must hang in that tree (GetTree() is set to it): Deallocate then
  // destroys it without freeing, and the memory goes with the tree.
  static NT_ClientFileHeader* NewFromRecord(const NT_ServerFileHeader& rclRecord,
                                            kstructure_mgr* pclTree = nullptr);

  // Element destructor of the file-header trees: destroys the header
  // *prvAllocatedInstance points at, frees it unless it lies in its tree's
  // element arena, and sets the pointer to null. A null address or pointer
  // records -100 and frees nothing.
  static void Deallocate(void** prvAllocatedInstance);

  char* _pcFileName;
  kstructure_mgr* _pclTree;
  uint32_t _uiReserved;

 private:
  // Where NewFromRecord keeps the name: the bytes right after the header.
  char* InlineName() { return reinterpret_cast<char*>(this + 1); }
  // Everything of operator= but the name.
  void CopyRecordFields(const NT_ServerFileHeader& rclRecord);
};

#pragma pack(pop)

inline constexpr FieldLayout kNtFileHeaderFields[] = {
    {"_uiRecordId", 0, 4},       {"_uiParentId", 4, 4},        {"_uiFileSizeKb", 8, 4},
    {"_uiLastWriteTime", 12, 4}, {"_uiCreationTime", 16, 4},   {"_uiLastAccessTime", 20, 4},
    {"_uiFileSize", 24, 4},      {"_uiAttributes", 28, 4},     {"_usReserved1", 32, 2},
    {"_usReserved2", 34, 2},     {"_usReserved3", 36, 2},      {"_acShortName", 38, 14},
    {"_clOwner", 52, 84},        {"_clGroup", 136, 84},        {"_acFileName", 220, 256}};
inline constexpr RecordLayout kNtServerFileHeaderLayout = {
    "NT_ServerFileHeader", kNtFileHeaderRecordSize, kNtFileHeaderFields, 15};
inline constexpr RecordLayout kNtFileHeaderLayout = {"NT_FileHeader", 220, kNtFileHeaderFields,
                                                     14};
static_assert(sizeof(NT_FileHeader) == kNtFileHeaderLayout.uiSize);
static_assert(sizeof(NT_ServerFileHeader) == kNtServerFileHeaderLayout.uiSize);
static_assert(LayoutIsContiguous(kNtFileHeaderLayout));
static_assert(LayoutIsContiguous(kNtServerFileHeaderLayout));
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _uiRecordId);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _uiParentId);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _uiFileSizeKb);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _uiLastWriteTime);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _uiCreationTime);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _uiLastAccessTime);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _uiFileSize);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _uiAttributes);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _usReserved1);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _usReserved2);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _usReserved3);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _acShortName);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _clOwner);
HC_LAYOUT_FIELD(NT_FileHeader, kNtFileHeaderLayout, _clGroup);
// With one base and packing, the name follows the 220 shared bytes.
static_assert(sizeof(NT_ServerFileHeader) == sizeof(NT_FileHeader) + kNtFileNameSize);
static_assert(sizeof(NT_ClientFileHeader) == sizeof(NT_FileHeader) + 2 * sizeof(void*) + 4);

}  // namespace hc
