// The request pipe's wire records: what travels between a client (GVCli) and
// the quota server (GVSrv) on "\\%s\pipe\GVServerNamedPipe". Every message is
// one of these records, sent whole as a memory image: little-endian integers,
// fixed-width texts closed by a zero byte inside their field, no padding, no
// length prefix and no version field. Both ends must agree on every size and
// offset, so each record is packed and checked against its layout table.
//
// Every record begins with the 8-byte GVServerCommunicationRec {code,
// status}. A request is a 12-byte GVServerCommunicationBoolRec header
// {code, 0, parameter}, then for most codes one body record, then one reply
// record or a stream of them (status 0 for each element, non-zero for the
// end). The request codes are GVServerRequestCode.
//
// Each record has a constructor that zeroes it, Clear that zeroes it again
// (an embedded quota record is cleared as its own Clear says), a whole-record
// copy and a destructor that releases nothing. A record read from the pipe is
// closed with TerminateTexts before its texts are used. Plain records: not
// safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "hc/RecordLayout.h"

namespace gv {

// The 27 request codes; the names are the labels under which the server logs
// a request.
enum GVServerRequestCode : uint32_t {
  GVGet__1 = 0,             // next record of the machine-wide walk
  GVGet__2 = 1,             // next base record of the machine-wide walk
  GVGet__3 = 2,             // next record of one object
  GVGet__4 = 3,             // next base record of one object
  GVGet__5 = 4,             // the record of one owner
  GVDelete__1 = 5,          // delete an object
  GVDelete__2 = 6,          // delete one owner's entry
  GVSave = 7,               // store a record
  GVRename = 8,             // rename an object
  GVDoesObjectExist = 9,    // is there a quota on this object
  EndContext = 10,          // reset the enumeration cursors; no reply
  GVGetAllUsers = 11,       // stream of users and groups
  GVDisconnect = 12,        // end of session; no reply
  GVParseObject = 13,       // local path, volume size and file system of a name
  GVParseDevice = 14,       // NT device and path of "X:\path"
  GVStateChanged = 15,      // stream of pending state changes
  GVGetDevices = 16,        // the server's drive roots
  GVGetFiles = 17,          // stream of a directory's entries
  GVGetDeviceInfo = 18,     // drive type and file system of a path
  GVScan = 19,              // count an object's usage again
  GVGetDomains = 20,        // stream of trusted domains
  GVGetProperties = 21,     // product properties
  GVIsPdcBdc = 22,          // is a machine a controller of a domain
  GVGet__6 = 23,            // base record of one owner
  GVUserInfo = 24,          // the caller's account and administrator flag
  GVGetById = 25,           // the quota of one policy record id
  GVDeleteById = 26,        // delete the policy record of an id no quota keeps
};

// Number of request codes (0 to 26).
inline constexpr uint32_t kGVServerRequestCount = 27;

// The label of a code ("GVSave"), or null for a code outside 0-26. The text
// is static.
const char* GVServerRequestName(uint32_t code);

// Status words that the protocol gives a meaning of its own.
inline constexpr uint32_t kGVStatusSuccess = 0;
inline constexpr uint32_t kGVStatusUnknownRequest = 1;   // unknown code
inline constexpr uint32_t kGVStatusNotController = 5;    // code 22: not a controller of that domain
inline constexpr uint32_t kGVStatusNoMoreFiles = 18;     // ends a directory listing
inline constexpr uint32_t kGVStatusMoreData = 234;       // codes 0 and 1: do not send code 12
inline constexpr uint32_t kGVStatusNoMoreItems = 259;    // ends an enumeration or a stream

#pragma pack(push, 1)

// The 8-byte beginning of every record.
class GVServerCommunicationRec {
 public:
  GVServerCommunicationRec() { Clear(); }
  ~GVServerCommunicationRec() = default;
  GVServerCommunicationRec(const GVServerCommunicationRec&) = default;
  GVServerCommunicationRec& operator=(const GVServerCommunicationRec&) = default;

  void Clear() {
    _uiCode = 0;
    _uiStatus = 0;
  }

  uint32_t _uiCode;    // request code in a request header; mostly 0 in replies
  uint32_t _uiStatus;  // Win32 code: 0 success, else the failure or the end of a stream
};

// 12 bytes: the request header {code, 0, parameter} and the short reply
// {code, status, value}.
class GVServerCommunicationBoolRec : public GVServerCommunicationRec {
 public:
  GVServerCommunicationBoolRec() { Clear(); }
  ~GVServerCommunicationBoolRec() = default;
  GVServerCommunicationBoolRec(const GVServerCommunicationBoolRec&) = default;
  GVServerCommunicationBoolRec& operator=(const GVServerCommunicationBoolRec&) = default;

  void Clear() {
    GVServerCommunicationRec::Clear();
    _uiValue = 0;
  }

  uint32_t _uiValue;  // the parameter of a request; the value of a short reply
};

// 392 bytes: object path, device, reply text, owner and option.
class GVServerCommunicationGenericRec : public GVServerCommunicationRec {
 public:
  static constexpr size_t kPathSize = 100;
  static constexpr size_t kDeviceSize = 100;
  static constexpr size_t kTextSize = 100;
  static constexpr size_t kOwnerSize = 80;

  GVServerCommunicationGenericRec() { Clear(); }
  ~GVServerCommunicationGenericRec() = default;
  GVServerCommunicationGenericRec(const GVServerCommunicationGenericRec&) = default;
  GVServerCommunicationGenericRec& operator=(const GVServerCommunicationGenericRec&) = default;

  void Clear();
  // Closes each text in its last byte. Returns 1 when one had no
  // terminator, else 0.
  int32_t TerminateTexts();

  char _acPath[kPathSize];      // path in the volume; the whole name for codes 9 and 14
  char _acDevice[kDeviceSize];  // NT device name of the volume
  char _acText[kTextSize];      // code 14 reply: the path after the colon
  char _acOwner[kOwnerSize];    // "DOMAIN\user"
  uint32_t _uiValue;            // the option of code 4
};

// 336 bytes: the old and the new name of a rename.
class GVServerCommunicationRenameRec : public GVServerCommunicationRec {
 public:
  static constexpr size_t kDeviceSize = 64;
  static constexpr size_t kPathSize = 100;

  GVServerCommunicationRenameRec() { Clear(); }
  ~GVServerCommunicationRenameRec() = default;
  GVServerCommunicationRenameRec(const GVServerCommunicationRenameRec&) = default;
  GVServerCommunicationRenameRec& operator=(const GVServerCommunicationRenameRec&) = default;

  void Clear();
  int32_t TerminateTexts();

  char _acNewDevice[kDeviceSize];
  char _acNewPath[kPathSize];
  char _acOldDevice[kDeviceSize];
  char _acOldPath[kPathSize];
};

// Save option bit (code 7): store only when the stored policy record is
// still the one the record was read from (same record id and modified
// time), else 52 (ERROR_DUP_NAME) and nothing changes; a read-modify-save
// then reads again. The other bits: 0 asks the filter not to recount a
// changed entry (a new entry is always counted before the save answers).
inline constexpr uint32_t kSaveIfUnchanged = 0x100;

// 19,482 bytes: a whole quota record with the get and save options.
class GVServerCommunicationDbRec : public GVServerCommunicationRec {
 public:
  GVServerCommunicationDbRec() { Clear(); }
  ~GVServerCommunicationDbRec() = default;
  GVServerCommunicationDbRec(const GVServerCommunicationDbRec&) = default;
  GVServerCommunicationDbRec& operator=(const GVServerCommunicationDbRec&) = default;

  // Header and options 0; the record cleared (its reserved tail kept).
  void Clear();
  int32_t TerminateTexts() { return _clRecord.TerminateTexts(); }

  GravonelDbRec _clRecord;
  uint32_t _uiGetOption;   // code 2
  uint32_t _uiSaveOption;  // code 7
};

// 402 bytes: a base quota record and a value word.
class GVServerCommunicationBaseDbRec : public GVServerCommunicationRec {
 public:
  GVServerCommunicationBaseDbRec() { Clear(); }
  ~GVServerCommunicationBaseDbRec() = default;
  GVServerCommunicationBaseDbRec(const GVServerCommunicationBaseDbRec&) = default;
  GVServerCommunicationBaseDbRec& operator=(const GVServerCommunicationBaseDbRec&) = default;

  void Clear();
  int32_t TerminateTexts() { return _clRecord.TerminateTexts(); }

  GravonelBaseDbRec _clRecord;
  uint32_t _uiValue;  // code 3 request: the option; code 13 reply: 1 = not NTFS
};

// 510 bytes: a name to parse (code 13) or a path on a drive (code 18), and
// the drive facts of the code 18 reply.
class GVServerCommunicationParseRec : public GVServerCommunicationBaseDbRec {
 public:
  static constexpr size_t kNameSize = 100;

  GVServerCommunicationParseRec() { Clear(); }
  ~GVServerCommunicationParseRec() = default;
  GVServerCommunicationParseRec(const GVServerCommunicationParseRec&) = default;
  GVServerCommunicationParseRec& operator=(const GVServerCommunicationParseRec&) = default;

  void Clear();
  int32_t TerminateTexts();

  char _acName[kNameSize];
  uint32_t _uiDriveType;  // code 18 reply: the platform's drive type
  uint32_t _uiNotNtfs;    // code 18 reply: 1 when the file system is not NTFS
};

// 280 bytes: a user, group, domain or server name with its flags.
class GVServerCommunicationUserRec : public GVServerCommunicationRec {
 public:
  static constexpr size_t kNameSize = 260;

  GVServerCommunicationUserRec() { Clear(); }
  ~GVServerCommunicationUserRec() = default;
  GVServerCommunicationUserRec(const GVServerCommunicationUserRec&) = default;
  GVServerCommunicationUserRec& operator=(const GVServerCommunicationUserRec&) = default;

  void Clear();
  int32_t TerminateTexts();

  char _acName[kNameSize];
  uint32_t _uiValue;          // code 11 request: 1 = domain; code 24 reply: 1 = administrator
  uint32_t _uiIsLocalGroup;   // streamed name is a local group
  uint32_t _uiIsGlobalGroup;  // streamed name is a global group
};

// 528 bytes: a domain and a machine (code 22).
class GVServerCommunicationNodeRec : public GVServerCommunicationRec {
 public:
  static constexpr size_t kNameSize = 260;

  GVServerCommunicationNodeRec() { Clear(); }
  ~GVServerCommunicationNodeRec() = default;
  GVServerCommunicationNodeRec(const GVServerCommunicationNodeRec&) = default;
  GVServerCommunicationNodeRec& operator=(const GVServerCommunicationNodeRec&) = default;

  void Clear();
  int32_t TerminateTexts();

  char _acDomain[kNameSize];
  char _acMachine[kNameSize];
};

// 272 bytes: a directory (code 17 request), one entry of a listing, or the
// drive list of code 16 (roots each closed by a zero byte, then one more).
class GVServerCommunicationFileRec : public GVServerCommunicationRec {
 public:
  static constexpr size_t kTextSize = 260;

  GVServerCommunicationFileRec() { Clear(); }
  ~GVServerCommunicationFileRec() = default;
  GVServerCommunicationFileRec(const GVServerCommunicationFileRec&) = default;
  GVServerCommunicationFileRec& operator=(const GVServerCommunicationFileRec&) = default;

  void Clear();
  // Closes the text in its last byte (a drive list in its last two).
  int32_t TerminateTexts();

  char _acText[kTextSize];
  uint32_t _uiIsDirectory;  // 1 = the entry is a directory
};

// 216 bytes: one change another client made (delete 5 or 6, save 7, rename 8).
class GVServerCommunicationStateChangedRec : public GVServerCommunicationRec {
 public:
  static constexpr size_t kObjectSize = 100;
  static constexpr size_t kTextSize = 100;

  GVServerCommunicationStateChangedRec() { Clear(); }
  ~GVServerCommunicationStateChangedRec() = default;
  GVServerCommunicationStateChangedRec(const GVServerCommunicationStateChangedRec&) = default;
  GVServerCommunicationStateChangedRec& operator=(const GVServerCommunicationStateChangedRec&) = default;

  void Clear();
  int32_t TerminateTexts();

  char _acObject[kObjectSize];  // mapped (DOS) name of the changed object
  char _acText[kTextSize];      // owner (6, 7), new name (8), empty (5)
  uint32_t _uiChange;           // the request code that made the change
  uint32_t _uiReserved;         // 0
};

// 494 bytes: the product properties (code 21).
class GVServerCommunicationPropertiesRec : public GVServerCommunicationRec {
 public:
  static constexpr size_t kVersionSize = 8;
  static constexpr size_t kBuildSize = 8;
  static constexpr size_t kProductTypeSize = 20;
  static constexpr size_t kOwnerSize = 80;
  static constexpr size_t kOrganizationSize = 80;
  static constexpr size_t kReservedSize = 30;
  static constexpr size_t kDirectorySize = 260;

  GVServerCommunicationPropertiesRec() { Clear(); }
  ~GVServerCommunicationPropertiesRec() = default;
  GVServerCommunicationPropertiesRec(const GVServerCommunicationPropertiesRec&) = default;
  GVServerCommunicationPropertiesRec& operator=(const GVServerCommunicationPropertiesRec&) = default;

  void Clear();
  int32_t TerminateTexts();

  char _acCurrentVersion[kVersionSize];
  char _acReleaseBuild[kBuildSize];
  char _acProductType[kProductTypeSize];
  char _acRegisteredOwner[kOwnerSize];
  char _acRegisteredOrganization[kOrganizationSize];
  char _acReserved[kReservedSize];
  char _acProductDirectory[kDirectorySize];
};

// 204 bytes: what a save hands back (code 7).
class GVServerCommunicationSaveRetRec : public GVServerCommunicationRec {
 public:
  static constexpr size_t kAccountSize = 80;
  static constexpr size_t kMappedNameSize = 100;

  GVServerCommunicationSaveRetRec() { Clear(); }
  ~GVServerCommunicationSaveRetRec() = default;
  GVServerCommunicationSaveRetRec(const GVServerCommunicationSaveRetRec&) = default;
  GVServerCommunicationSaveRetRec& operator=(const GVServerCommunicationSaveRetRec&) = default;

  void Clear();
  int32_t TerminateTexts();

  uint32_t _uiRecordId;
  int32_t _iCreationTime;
  int32_t _iModifiedTime;
  char _acLastOwnerWhoModified[kAccountSize];
  char _acMappedName[kMappedNameSize];
  uint32_t _uiAttributes;  // eQuotaDriverAttributeFlags
};

#pragma pack(pop)

// One layout table per record. A derived record lists what it inherits as
// one field named after its base.
inline constexpr hc::FieldLayout kGVServerCommunicationRecFields[] = {
    {"_uiCode", 0, 4},
    {"_uiStatus", 4, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationRecLayout = {"GVServerCommunicationRec", 8,
                                                                     kGVServerCommunicationRecFields, 2};

inline constexpr hc::FieldLayout kGVServerCommunicationBoolRecFields[] = {
    {"GVServerCommunicationRec", 0, 8},
    {"_uiValue", 8, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationBoolRecLayout = {"GVServerCommunicationBoolRec", 12,
                                                                         kGVServerCommunicationBoolRecFields, 2};

inline constexpr hc::FieldLayout kGVServerCommunicationGenericRecFields[] = {
    {"GVServerCommunicationRec", 0, 8}, {"_acPath", 8, 100},   {"_acDevice", 108, 100},
    {"_acText", 208, 100},              {"_acOwner", 308, 80}, {"_uiValue", 388, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationGenericRecLayout = {
    "GVServerCommunicationGenericRec", 392, kGVServerCommunicationGenericRecFields, 6};

inline constexpr hc::FieldLayout kGVServerCommunicationRenameRecFields[] = {
    {"GVServerCommunicationRec", 0, 8}, {"_acNewDevice", 8, 64},  {"_acNewPath", 72, 100},
    {"_acOldDevice", 172, 64},          {"_acOldPath", 236, 100},
};
inline constexpr hc::RecordLayout kGVServerCommunicationRenameRecLayout = {
    "GVServerCommunicationRenameRec", 336, kGVServerCommunicationRenameRecFields, 5};

inline constexpr hc::FieldLayout kGVServerCommunicationDbRecFields[] = {
    {"GVServerCommunicationRec", 0, 8},
    {"_clRecord", 8, 19466},
    {"_uiGetOption", 19474, 4},
    {"_uiSaveOption", 19478, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationDbRecLayout = {"GVServerCommunicationDbRec", 19482,
                                                                       kGVServerCommunicationDbRecFields, 4};

inline constexpr hc::FieldLayout kGVServerCommunicationBaseDbRecFields[] = {
    {"GVServerCommunicationRec", 0, 8},
    {"_clRecord", 8, 390},
    {"_uiValue", 398, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationBaseDbRecLayout = {
    "GVServerCommunicationBaseDbRec", 402, kGVServerCommunicationBaseDbRecFields, 3};

inline constexpr hc::FieldLayout kGVServerCommunicationParseRecFields[] = {
    {"GVServerCommunicationBaseDbRec", 0, 402},
    {"_acName", 402, 100},
    {"_uiDriveType", 502, 4},
    {"_uiNotNtfs", 506, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationParseRecLayout = {
    "GVServerCommunicationParseRec", 510, kGVServerCommunicationParseRecFields, 4};

inline constexpr hc::FieldLayout kGVServerCommunicationUserRecFields[] = {
    {"GVServerCommunicationRec", 0, 8}, {"_acName", 8, 260},         {"_uiValue", 268, 4},
    {"_uiIsLocalGroup", 272, 4},        {"_uiIsGlobalGroup", 276, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationUserRecLayout = {"GVServerCommunicationUserRec", 280,
                                                                         kGVServerCommunicationUserRecFields, 5};

inline constexpr hc::FieldLayout kGVServerCommunicationNodeRecFields[] = {
    {"GVServerCommunicationRec", 0, 8},
    {"_acDomain", 8, 260},
    {"_acMachine", 268, 260},
};
inline constexpr hc::RecordLayout kGVServerCommunicationNodeRecLayout = {"GVServerCommunicationNodeRec", 528,
                                                                         kGVServerCommunicationNodeRecFields, 3};

inline constexpr hc::FieldLayout kGVServerCommunicationFileRecFields[] = {
    {"GVServerCommunicationRec", 0, 8},
    {"_acText", 8, 260},
    {"_uiIsDirectory", 268, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationFileRecLayout = {"GVServerCommunicationFileRec", 272,
                                                                         kGVServerCommunicationFileRecFields, 3};

inline constexpr hc::FieldLayout kGVServerCommunicationStateChangedRecFields[] = {
    {"GVServerCommunicationRec", 0, 8}, {"_acObject", 8, 100},   {"_acText", 108, 100},
    {"_uiChange", 208, 4},              {"_uiReserved", 212, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationStateChangedRecLayout = {
    "GVServerCommunicationStateChangedRec", 216, kGVServerCommunicationStateChangedRecFields, 5};

inline constexpr hc::FieldLayout kGVServerCommunicationPropertiesRecFields[] = {
    {"GVServerCommunicationRec", 0, 8},  {"_acCurrentVersion", 8, 8},          {"_acReleaseBuild", 16, 8},
    {"_acProductType", 24, 20},          {"_acRegisteredOwner", 44, 80},       {"_acRegisteredOrganization", 124, 80},
    {"_acReserved", 204, 30},            {"_acProductDirectory", 234, 260},
};
inline constexpr hc::RecordLayout kGVServerCommunicationPropertiesRecLayout = {
    "GVServerCommunicationPropertiesRec", 494, kGVServerCommunicationPropertiesRecFields, 8};

inline constexpr hc::FieldLayout kGVServerCommunicationSaveRetRecFields[] = {
    {"GVServerCommunicationRec", 0, 8}, {"_uiRecordId", 8, 4},    {"_iCreationTime", 12, 4},
    {"_iModifiedTime", 16, 4},          {"_acLastOwnerWhoModified", 20, 80}, {"_acMappedName", 100, 100},
    {"_uiAttributes", 200, 4},
};
inline constexpr hc::RecordLayout kGVServerCommunicationSaveRetRecLayout = {
    "GVServerCommunicationSaveRetRec", 204, kGVServerCommunicationSaveRetRecFields, 7};

// Sizes and offsets, checked at compile time against the tables. The derived
// records are not standard-layout; GCC lays single inheritance out base
// first, which is what the tables say and these checks confirm.
static_assert(sizeof(GVServerCommunicationRec) == kGVServerCommunicationRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationRecLayout));
static_assert(sizeof(GVServerCommunicationBoolRec) == kGVServerCommunicationBoolRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationBoolRecLayout));
static_assert(sizeof(GVServerCommunicationGenericRec) == kGVServerCommunicationGenericRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationGenericRecLayout));
static_assert(sizeof(GVServerCommunicationRenameRec) == kGVServerCommunicationRenameRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationRenameRecLayout));
static_assert(sizeof(GVServerCommunicationDbRec) == kGVServerCommunicationDbRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationDbRecLayout));
static_assert(sizeof(GVServerCommunicationBaseDbRec) == kGVServerCommunicationBaseDbRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationBaseDbRecLayout));
static_assert(sizeof(GVServerCommunicationParseRec) == kGVServerCommunicationParseRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationParseRecLayout));
static_assert(sizeof(GVServerCommunicationUserRec) == kGVServerCommunicationUserRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationUserRecLayout));
static_assert(sizeof(GVServerCommunicationNodeRec) == kGVServerCommunicationNodeRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationNodeRecLayout));
static_assert(sizeof(GVServerCommunicationFileRec) == kGVServerCommunicationFileRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationFileRecLayout));
static_assert(sizeof(GVServerCommunicationStateChangedRec) == kGVServerCommunicationStateChangedRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationStateChangedRecLayout));
static_assert(sizeof(GVServerCommunicationPropertiesRec) == kGVServerCommunicationPropertiesRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationPropertiesRecLayout));
static_assert(sizeof(GVServerCommunicationSaveRetRec) == kGVServerCommunicationSaveRetRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGVServerCommunicationSaveRetRecLayout));

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
HC_LAYOUT_FIELD(GVServerCommunicationRec, kGVServerCommunicationRecLayout, _uiCode);
HC_LAYOUT_FIELD(GVServerCommunicationRec, kGVServerCommunicationRecLayout, _uiStatus);
HC_LAYOUT_FIELD(GVServerCommunicationBoolRec, kGVServerCommunicationBoolRecLayout, _uiValue);
HC_LAYOUT_FIELD(GVServerCommunicationGenericRec, kGVServerCommunicationGenericRecLayout, _acPath);
HC_LAYOUT_FIELD(GVServerCommunicationGenericRec, kGVServerCommunicationGenericRecLayout, _acDevice);
HC_LAYOUT_FIELD(GVServerCommunicationGenericRec, kGVServerCommunicationGenericRecLayout, _acText);
HC_LAYOUT_FIELD(GVServerCommunicationGenericRec, kGVServerCommunicationGenericRecLayout, _acOwner);
HC_LAYOUT_FIELD(GVServerCommunicationGenericRec, kGVServerCommunicationGenericRecLayout, _uiValue);
HC_LAYOUT_FIELD(GVServerCommunicationRenameRec, kGVServerCommunicationRenameRecLayout, _acNewDevice);
HC_LAYOUT_FIELD(GVServerCommunicationRenameRec, kGVServerCommunicationRenameRecLayout, _acNewPath);
HC_LAYOUT_FIELD(GVServerCommunicationRenameRec, kGVServerCommunicationRenameRecLayout, _acOldDevice);
HC_LAYOUT_FIELD(GVServerCommunicationRenameRec, kGVServerCommunicationRenameRecLayout, _acOldPath);
HC_LAYOUT_FIELD(GVServerCommunicationDbRec, kGVServerCommunicationDbRecLayout, _clRecord);
HC_LAYOUT_FIELD(GVServerCommunicationDbRec, kGVServerCommunicationDbRecLayout, _uiGetOption);
HC_LAYOUT_FIELD(GVServerCommunicationDbRec, kGVServerCommunicationDbRecLayout, _uiSaveOption);
HC_LAYOUT_FIELD(GVServerCommunicationBaseDbRec, kGVServerCommunicationBaseDbRecLayout, _clRecord);
HC_LAYOUT_FIELD(GVServerCommunicationBaseDbRec, kGVServerCommunicationBaseDbRecLayout, _uiValue);
HC_LAYOUT_FIELD(GVServerCommunicationParseRec, kGVServerCommunicationParseRecLayout, _acName);
HC_LAYOUT_FIELD(GVServerCommunicationParseRec, kGVServerCommunicationParseRecLayout, _uiDriveType);
HC_LAYOUT_FIELD(GVServerCommunicationParseRec, kGVServerCommunicationParseRecLayout, _uiNotNtfs);
HC_LAYOUT_FIELD(GVServerCommunicationUserRec, kGVServerCommunicationUserRecLayout, _acName);
HC_LAYOUT_FIELD(GVServerCommunicationUserRec, kGVServerCommunicationUserRecLayout, _uiValue);
HC_LAYOUT_FIELD(GVServerCommunicationUserRec, kGVServerCommunicationUserRecLayout, _uiIsLocalGroup);
HC_LAYOUT_FIELD(GVServerCommunicationUserRec, kGVServerCommunicationUserRecLayout, _uiIsGlobalGroup);
HC_LAYOUT_FIELD(GVServerCommunicationNodeRec, kGVServerCommunicationNodeRecLayout, _acDomain);
HC_LAYOUT_FIELD(GVServerCommunicationNodeRec, kGVServerCommunicationNodeRecLayout, _acMachine);
HC_LAYOUT_FIELD(GVServerCommunicationFileRec, kGVServerCommunicationFileRecLayout, _acText);
HC_LAYOUT_FIELD(GVServerCommunicationFileRec, kGVServerCommunicationFileRecLayout, _uiIsDirectory);
HC_LAYOUT_FIELD(GVServerCommunicationStateChangedRec, kGVServerCommunicationStateChangedRecLayout, _acObject);
HC_LAYOUT_FIELD(GVServerCommunicationStateChangedRec, kGVServerCommunicationStateChangedRecLayout, _acText);
HC_LAYOUT_FIELD(GVServerCommunicationStateChangedRec, kGVServerCommunicationStateChangedRecLayout, _uiChange);
HC_LAYOUT_FIELD(GVServerCommunicationStateChangedRec, kGVServerCommunicationStateChangedRecLayout, _uiReserved);
HC_LAYOUT_FIELD(GVServerCommunicationPropertiesRec, kGVServerCommunicationPropertiesRecLayout, _acCurrentVersion);
HC_LAYOUT_FIELD(GVServerCommunicationPropertiesRec, kGVServerCommunicationPropertiesRecLayout, _acReleaseBuild);
HC_LAYOUT_FIELD(GVServerCommunicationPropertiesRec, kGVServerCommunicationPropertiesRecLayout, _acProductType);
HC_LAYOUT_FIELD(GVServerCommunicationPropertiesRec, kGVServerCommunicationPropertiesRecLayout, _acRegisteredOwner);
HC_LAYOUT_FIELD(GVServerCommunicationPropertiesRec, kGVServerCommunicationPropertiesRecLayout,
                _acRegisteredOrganization);
HC_LAYOUT_FIELD(GVServerCommunicationPropertiesRec, kGVServerCommunicationPropertiesRecLayout, _acReserved);
HC_LAYOUT_FIELD(GVServerCommunicationPropertiesRec, kGVServerCommunicationPropertiesRecLayout, _acProductDirectory);
HC_LAYOUT_FIELD(GVServerCommunicationSaveRetRec, kGVServerCommunicationSaveRetRecLayout, _uiRecordId);
HC_LAYOUT_FIELD(GVServerCommunicationSaveRetRec, kGVServerCommunicationSaveRetRecLayout, _iCreationTime);
HC_LAYOUT_FIELD(GVServerCommunicationSaveRetRec, kGVServerCommunicationSaveRetRecLayout, _iModifiedTime);
HC_LAYOUT_FIELD(GVServerCommunicationSaveRetRec, kGVServerCommunicationSaveRetRecLayout, _acLastOwnerWhoModified);
HC_LAYOUT_FIELD(GVServerCommunicationSaveRetRec, kGVServerCommunicationSaveRetRecLayout, _acMappedName);
HC_LAYOUT_FIELD(GVServerCommunicationSaveRetRec, kGVServerCommunicationSaveRetRecLayout, _uiAttributes);
static_assert(offsetof(GVServerCommunicationBoolRec, _uiStatus) == 4);
static_assert(offsetof(GVServerCommunicationParseRec, _clRecord) == 8);
static_assert(offsetof(GVServerCommunicationParseRec, _uiValue) == 398);
#pragma GCC diagnostic pop

}  // namespace gv
