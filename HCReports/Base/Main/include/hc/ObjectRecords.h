// The object record KOBJ_BUFFER (860 bytes): what a policy or a report is
// applied to: a device, directory or file of a server, or a container of
// other objects. It is a record of the engine's object table (host order in
// the ISAM file) and heads every request the engine sends to a server
// module (network order on the wire). KOBJ_DATA is its 752-byte payload and
// KOBJ_FLAGS its flag word, which the device information record shares.
//
// Packed byte images; the first construction of each class in a process
// writes its layout to the debug log. Not safe for concurrent use of one
// object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "hc/RecordLayout.h"

namespace hc {

// Bits of KOBJ_FLAGS.
enum : uint32_t {
  kObjTypeDevice = 0x001,
  kObjTypeFile = 0x002,
  kObjTypeDirectory = 0x004,
  kObjTypeVmsSaveset = 0x008,
  kObjTypeVmsCatalog = 0x010,
  kObjContainer = 0x020,
  kObjClassUnix = 0x080,
  kObjClassVms = 0x100,
  kObjCombinedContainer = 0x200,
  kObjClassWindowsNT = 0x800,
};

#pragma pack(push, 1)

class KOBJ_FLAGS {
 public:
  KOBJ_FLAGS();

  void Clear() { _uiFlags = 0; }
  // 1 when any bit of uiMask is set, else 0.
  int32_t IsFlagOn(uint32_t uiMask) const { return (_uiFlags & uiMask) != 0 ? 1 : 0; }
  void TurnFlagOn(uint32_t uiMask) { _uiFlags |= uiMask; }
  void ConvertHostToNetworkByteOrder() { _uiFlags = NetU32(_uiFlags); }
  void ConvertNetworkToHostByteOrder() { _uiFlags = NetU32(_uiFlags); }
  uint32_t Value() const { return _uiFlags; }

  // The server's operating-system code from the class bits: 1 OpenVMS,
  // 2 Unix, 4 Windows NT, else 0.
  int32_t OperatingSystemCode() const;

 private:
  uint32_t _uiFlags;
};

struct KOBJ_DATA {
  KOBJ_DATA();
  // Zeroes every text (terminators included) and the flags.
  void Clear();

  char KOBJ_T_ALTNAME[65];
  char KOBJ_T_USERNAME[13];
  char KOBJ_T_PASSWORD[30];
  char KOBJ_T_NODE[65];
  char KOBJ_T_DEVICE[65];
  char KOBJ_T_FILESPEC[255];
  char KOBJ_T_ENTRY[255];
  KOBJ_FLAGS KOBJ_B_FLAGS;
};

struct KOBJ_BUFFER {
  KOBJ_BUFFER();

  // Zeroes the header integers, name, time and the data; fillers keep
  // their contents.
  void Clear();
  // Swap the seven integers to network order and back. Texts stay.
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder();

  uint32_t GetRecordId() const { return KOBJ_L_OID; }
  uint32_t GetParentId() const { return KOBJ_L_PARENT_ID; }
  // The name field; the record owns it.
  char* GetName() { return KOBJ_T_NAME; }
  void SetRecordId(uint32_t ui) { KOBJ_L_OID = ui; }
  void SetParentId(uint32_t ui) { KOBJ_L_PARENT_ID = ui; }
  // At most 64 characters, zero-filled; offset 80 stays zero.
  void SetName(const char* pcName);
  // At most 12 characters, zero-filled; offset 96 stays zero.
  void SetTime(const char* pcTime);

  uint32_t KOBJ_L_OID;
  uint32_t KOBJ_L_SEQID;
  uint32_t KOBJ_L_PARENT_ID;
  uint32_t KOBJ_L_TYPE;
  char KOBJ_T_NAME[65];
  uint8_t _filler1[3];
  char KOBJ_T_TIME[13];
  uint8_t _filler2[3];
  uint32_t KOBJ_L_OWNER;
  uint32_t KOBJ_L_PROT;
  KOBJ_DATA KOBJ_R_DATA;
};

#pragma pack(pop)

inline constexpr FieldLayout kKobjFlagsFields[] = {{"_uiFlags", 0, 4}};
inline constexpr RecordLayout kKobjFlagsLayout = {"KOBJ_FLAGS", 4, kKobjFlagsFields, 0};

inline constexpr FieldLayout kKobjDataFields[] = {
    {"KOBJ_T_ALTNAME", 0, 65},    {"KOBJ_T_USERNAME", 65, 13}, {"KOBJ_T_PASSWORD", 78, 30},
    {"KOBJ_T_NODE", 108, 65},     {"KOBJ_T_DEVICE", 173, 65},  {"KOBJ_T_FILESPEC", 238, 255},
    {"KOBJ_T_ENTRY", 493, 255},   {"KOBJ_B_FLAGS", 748, 4},
};
inline constexpr RecordLayout kKobjDataLayout = {"KOBJ_DATA", 752, kKobjDataFields, 8};

inline constexpr FieldLayout kKobjBufferFields[] = {
    {"KOBJ_L_OID", 0, 4},       {"KOBJ_L_SEQID", 4, 4},   {"KOBJ_L_PARENT_ID", 8, 4},
    {"KOBJ_L_TYPE", 12, 4},     {"KOBJ_T_NAME", 16, 65},  {"_filler1", 81, 3},
    {"KOBJ_T_TIME", 84, 13},    {"_filler2", 97, 3},      {"KOBJ_L_OWNER", 100, 4},
    {"KOBJ_L_PROT", 104, 4},    {"KOBJ_R_DATA", 108, 752},
};
inline constexpr RecordLayout kKobjBufferLayout = {"KOBJ_BUFFER", 860, kKobjBufferFields, 11};

static_assert(sizeof(KOBJ_FLAGS) == kKobjFlagsLayout.uiSize);
static_assert(sizeof(KOBJ_DATA) == kKobjDataLayout.uiSize);
static_assert(LayoutIsContiguous(kKobjDataLayout));
HC_LAYOUT_FIELD(KOBJ_DATA, kKobjDataLayout, KOBJ_T_ALTNAME);
HC_LAYOUT_FIELD(KOBJ_DATA, kKobjDataLayout, KOBJ_T_USERNAME);
HC_LAYOUT_FIELD(KOBJ_DATA, kKobjDataLayout, KOBJ_T_PASSWORD);
HC_LAYOUT_FIELD(KOBJ_DATA, kKobjDataLayout, KOBJ_T_NODE);
HC_LAYOUT_FIELD(KOBJ_DATA, kKobjDataLayout, KOBJ_T_DEVICE);
HC_LAYOUT_FIELD(KOBJ_DATA, kKobjDataLayout, KOBJ_T_FILESPEC);
HC_LAYOUT_FIELD(KOBJ_DATA, kKobjDataLayout, KOBJ_T_ENTRY);
HC_LAYOUT_FIELD(KOBJ_DATA, kKobjDataLayout, KOBJ_B_FLAGS);

static_assert(sizeof(KOBJ_BUFFER) == kKobjBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKobjBufferLayout));
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_L_OID);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_L_SEQID);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_L_PARENT_ID);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_L_TYPE);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_T_NAME);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, _filler1);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_T_TIME);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, _filler2);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_L_OWNER);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_L_PROT);
HC_LAYOUT_FIELD(KOBJ_BUFFER, kKobjBufferLayout, KOBJ_R_DATA);
static_assert(offsetof(KOBJ_BUFFER, KOBJ_R_DATA) + offsetof(KOBJ_DATA, KOBJ_T_ENTRY) == 601);

// Printers: the record, its data and its flags as text lines.
std::ostream& operator<<(std::ostream& os, const KOBJ_BUFFER& r);
std::ostream& operator<<(std::ostream& os, const KOBJ_DATA& r);
std::ostream& operator<<(std::ostream& os, const KOBJ_FLAGS& r);

}  // namespace hc
