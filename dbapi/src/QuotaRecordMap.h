// The conversions between a quota record (GravonelBaseDbRec) and the
// filter's 772-byte request record (QUOTA_BUFFER), and the names of the
// handles the requests go to. Plain functions without state; the ones that
// read the DOS device table read the machine's registry. Safe across
// threads.
//
// A name is never cut on its way between the two records: a reply whose
// names do not fit the quota record, or a record whose object name would
// not come back unchanged from the filter, is refused with its own code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gv/GravonelBaseDbRec.h"
#include "gvfilter/QuotaBuffer.h"

namespace gv::quota_map {

// The filter's control device: its NT name and the DOS name user mode opens.
inline constexpr char kControlDevice[] = "\\Device\\ZuZiDerurado";
inline constexpr char kControlDosName[] = "\\\\.\\ZuZiDerurado";

// The longest name CreateFileA is given (DOS name and path together).
inline constexpr size_t kMaxHandleName = 259;

// user_flags bits 0-3 in the 32-bit flags word, and the attribute each
// stands for.
inline constexpr uint32_t kUserFlagLocalGroup = 0x10000;
inline constexpr uint32_t kUserFlag010 = 0x20000;
inline constexpr uint32_t kUserFlagGlobalGroup = 0x40000;
inline constexpr uint32_t kUserFlagCreatedByServer = 0x80000;
inline constexpr uint32_t kAttribute010 = 0x010;

// The 32-bit flags word of the record (flags in the low half, user_flags in
// the high half), read and written as one value.
uint32_t FlagsWord(const QUOTA_BUFFER& qb);
void SetFlagsWord(QUOTA_BUFFER* qb, uint32_t word);

// The DOS name of an NT device: "\\.\ZuZiDerurado" for the control device
// (any letter case), else the drive "X:" or "\\.\NAME" from the DOS device
// table; empty when the device has none.
std::string DosNameOf(std::string_view device);

// A device and the DOS name one request found for it, so the reply to the
// same request maps that device without looking the table up again.
struct DeviceMapping {
  std::string device;
  std::string dos;
};

// DosNameOf, answered from known when it names the same device.
std::string DosNameOf(std::string_view device, const DeviceMapping* known);

// The name a request on (device, path) opens: the device's DOS name followed
// by the path. 0 with *name set; 87 for a missing device or path, or a name
// longer than 259 characters; 3 (ERROR_PATH_NOT_FOUND) for a device without
// a DOS name. With mapping, the device and its DOS name are kept there.
uint32_t HandleName(const char* device, const char* path, std::string* name, DeviceMapping* mapping = nullptr);

// Whether path names an object as the filter gives it back: empty (only on
// the control device), "\" (a volume's root), or "\" followed by components
// parted by single "\", none of them empty, "." or "..", with no "/", no
// control character, valid UTF-8 and no trailing "\". 0, else 123
// (ERROR_INVALID_NAME).
uint32_t CheckObjectPath(std::string_view device, std::string_view path);

// Where a save of record goes: its device, its path (the object name after
// the device name, which the object name must begin with), the DOS name the
// request opens, which is also the record's mapped name. 0; 87 when the
// device is empty or the object name does not begin with it; 123 for a
// path CheckObjectPath refuses; 206 (ERROR_FILENAME_EXCED_RANGE) when the
// mapped name does not fit its 99 characters, the device its 63 UCS-2
// characters or the path its 259 in the request record; 3 for a device
// without a DOS name.
struct SaveTarget {
  std::string device;
  std::string path;
  std::string mapped_name;
};
uint32_t FindSaveTarget(const GravonelBaseDbRec& record, SaveTarget* target);

// Writes the settings of a save into qb: limit, overdraft, the five
// percentages, the mapped flags and user_flags bits 0-2 from the record's
// attributes, user_flags bit 3 only while the record has both
// eCreatedByServer and eForwardCreatedByServer (a record without
// eForwardCreatedByServer loses both marks), QB_NO_SCAN for scan 0. The
// reply's other bits (user_flags 4-15, QB_OWNER, reserved bits) stay as qb
// had them. 87 (and qb untouched) when the limit or overdraft exceed the
// filter's signed 64-bit range, else 0.
uint32_t WriteSaveSettings(GravonelBaseDbRec* record, int32_t scan, QUOTA_BUFFER* qb);

// The names of a reply as the quota record holds them. 0 with *device and
// *path set; 206 when the device needs more than 63 bytes, the object name
// (device and path) more than 99, or a field is not terminated; 123 when a
// name holds a lone surrogate.
uint32_t ReplyNames(const QUOTA_BUFFER& qb, std::string* device, std::string* path);

// The owner text of an account: the account alone when the domain is
// empty, "BUILTIN" or this computer's name (any letter case), else
// "domain\account".
std::string OwnerText(std::string_view account, std::string_view domain, std::string_view computer);

// Copies the reply's flags, limits, usage and percentages into the record:
// the four mapped attribute bits set or cleared, the four user_flags bits
// only ever set; negative counts (which the filter never sends) become 0.
void ApplyReply(const QUOTA_BUFFER& qb, GravonelBaseDbRec* record);

}  // namespace gv::quota_map
