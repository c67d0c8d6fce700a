/*
 * Keeps a quota's names, amounts and attribute bits, and derives from them the bare path and the
 * drive-letter name. The object name is the device name followed by the path, and the two-argument
 * SetObjectName stores both together. GetFileName and SetMappedName later cut the path out again
 * by looking for the device name, so both names must be set before either is called. Amounts pass
 * through the number helpers as plain digits or as rounded-up kilobytes.
 */
#include "gv/GravonelBaseDbRec.h"

#include <cstring>
#include <string_view>

#include "FieldText.h"
#include "gv/NumberText.h"
#include "gvsvc/DosDevices.h"
#include "win32/Error.h"

namespace gv {

GravonelBaseDbRec::GravonelBaseDbRec() { Clear(); }

// Zeroes the object's bytes directly, so this class must not gain virtual functions or members
// that own memory. Only the base part is covered: a derived class has to clear its own fields.
void GravonelBaseDbRec::Clear() { std::memset(static_cast<void*>(this), 0, sizeof(GravonelBaseDbRec)); }

int32_t GravonelBaseDbRec::TerminateTexts() {
  bool open = field::Terminate(_acObjectName, sizeof _acObjectName);
  open |= field::Terminate(_acFileOwner, sizeof _acFileOwner);
  open |= field::Terminate(_acDeviceName, sizeof _acDeviceName);
  open |= field::Terminate(_acMappedName, sizeof _acMappedName);
  return open ? 1 : 0;
}

// Null counts as an empty part. Both lengths are checked before the first write, so a refusal
// changes neither the device name nor the object name.
uint32_t GravonelBaseDbRec::SetObjectName(const char* device, const char* path) {
  const size_t device_length = device ? strnlen(device, sizeof _acDeviceName) : 0;
  const size_t path_length = path ? strnlen(path, sizeof _acObjectName) : 0;
  // Using >= keeps one byte for the terminator in each field. The device length is also tested
  // alone because that name is stored a second time in its own, separate field.
  if (device_length >= sizeof _acDeviceName || device_length + path_length >= sizeof _acObjectName)
    return ERROR_FILENAME_EXCED_RANGE;
  field::Set(_acDeviceName, sizeof _acDeviceName, device);
  // The copies below bring no terminator, so this zeroing supplies it and also removes the rest of
  // a longer earlier name.
  std::memset(_acObjectName, 0, sizeof _acObjectName);
  // The length tests keep a null device or path away from memcpy, since null was given length 0
  // above.
  if (device_length) std::memcpy(_acObjectName, device, device_length);
  if (path_length) std::memcpy(_acObjectName + device_length, path, path_length);
  return 0;
}

uint32_t GravonelBaseDbRec::SetObjectName(const char* name) {
  if (!field::Fits(name, sizeof _acObjectName)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(_acObjectName, sizeof _acObjectName, name);
  return 0;
}

uint32_t GravonelBaseDbRec::SetDeviceName(const char* device) {
  if (!field::Fits(device, sizeof _acDeviceName)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(_acDeviceName, sizeof _acDeviceName, device);
  return 0;
}

// This getter can change the record: with eNoFileOwner set it wipes the stored owner, so stale
// bytes are not handed out. The pointer returned leads into the record and lives only as long as
// it does.
char* GravonelBaseDbRec::GetFileOwner() {
  if (IsAttributeSet(eNoFileOwner)) std::memset(_acFileOwner, 0, sizeof _acFileOwner);
  return _acFileOwner;
}

uint32_t GravonelBaseDbRec::SetFileOwner(const char* owner) {
  if (!field::Fits(owner, sizeof _acFileOwner)) return ERROR_FILENAME_EXCED_RANGE;
  std::memset(_acFileOwner, 0, sizeof _acFileOwner);
  // Null means "no owner" and sets the attribute, while an empty string is stored as an owner text
  // with the attribute off.
  if (owner == nullptr) {
    TurnAttributeOn(eNoFileOwner);
    return 0;
  }
  // The attribute has to go off along with storing a name, or the next GetFileOwner would erase
  // it.
  TurnAttributeOff(eNoFileOwner);
  field::Set(_acFileOwner, sizeof _acFileOwner, owner);
  return 0;
}

char* GravonelBaseDbRec::GetPermQuotaW(char* buffer) const { return FormatU64(_ulPermQuota, buffer); }
char* GravonelBaseDbRec::GetOverDraftW(char* buffer) const { return FormatU64(_ulOverDraft, buffer); }
char* GravonelBaseDbRec::GetHighWaterMarkW(char* buffer) const { return FormatU64(_ulHighWaterMark, buffer); }
char* GravonelBaseDbRec::GetUsedQuotaW(char* buffer) const { return FormatU64(_ulUsedQuota, buffer); }

void GravonelBaseDbRec::SetPermQuotaW(const char* text) { _ulPermQuota = ParseU64(text); }
void GravonelBaseDbRec::SetOverDraftW(const char* text) { _ulOverDraft = ParseU64(text); }
void GravonelBaseDbRec::SetHighWaterMarkW(const char* text) { _ulHighWaterMark = ParseU64(text); }
void GravonelBaseDbRec::SetUsedQuotaW(const char* text) { _ulUsedQuota = ParseU64(text); }

// The four KB getters take no size, so the caller's buffer must have kKBytesTextSize bytes.
char* GravonelBaseDbRec::GetPermQuotaWKB(char* buffer) const {
  return FormatKBytes(_ulPermQuota, buffer, kKBytesTextSize);
}
char* GravonelBaseDbRec::GetOverDraftWKB(char* buffer) const {
  return FormatKBytes(_ulOverDraft, buffer, kKBytesTextSize);
}
char* GravonelBaseDbRec::GetUsedQuotaWKB(char* buffer) const {
  return FormatKBytes(_ulUsedQuota, buffer, kKBytesTextSize);
}
char* GravonelBaseDbRec::GetHighWaterMarkWKB(char* buffer) const {
  return FormatKBytes(_ulHighWaterMark, buffer, kKBytesTextSize);
}

namespace {

// Where the path starts in the object name: just after the first
// occurrence of the device name; npos when it does not occur. UTF-8 never
// matches inside a character, so a byte search is a character search.
size_t PathStart(std::string_view object, std::string_view device) {
  // An empty device name is found at position 0, so the whole object name then counts as the path.
  size_t at = object.find(device);
  return at == std::string_view::npos ? at : at + device.size();
}

}  // namespace

// Device "\Dev\V1" and object name "\Dev\V1\dir" give "\dir"; an object name without the device
// name gives an empty text. The copy is not bounded, so buffer must hold the whole remaining path
// and its terminator.
char* GravonelBaseDbRec::GetFileName(char* buffer) const {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  std::string_view object = field::Text(_acObjectName, sizeof _acObjectName);
  size_t at = PathStart(object, field::Text(_acDeviceName, sizeof _acDeviceName));
  if (at == std::string_view::npos) return buffer;
  std::string_view path = object.substr(at);
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = '\0';
  return buffer;
}

// Rebuilds _acMappedName from the two stored names, so it has to be called again after either
// changes. If the device name does not occur in the object name, the mapped name becomes empty.
char* GravonelBaseDbRec::SetMappedName() {
  std::string_view object = field::Text(_acObjectName, sizeof _acObjectName);
  std::string_view device_text = field::Text(_acDeviceName, sizeof _acDeviceName);
  size_t at = PathStart(object, device_text);
  if (at == std::string_view::npos) {
    _acMappedName[0] = '\0';
    return _acMappedName;
  }
  // The view need not end in a terminator, so the device name is copied out to get a C string; the
  // extra byte leaves room for one even when the name fills its field.
  char device[kDeviceNameSize + 1];
  gvsvc::CopyText(device, sizeof device, device_text.data(), device_text.size());
  char mapped[gvsvc::kDeviceNameSize + kObjectNameSize + 1];
  gvsvc::NtDeviceToDosName(device, mapped, gvsvc::kDeviceNameSize);
  // The path is written over the terminator of the drive name: "C:" gives n = 2, and "\dir" from
  // there makes "C:\dir". The room passed on shrinks by the same n.
  size_t n = std::strlen(mapped);
  gvsvc::CopyText(mapped + n, sizeof mapped - n, object.data() + at, object.size() - at);
  field::Set(_acMappedName, sizeof _acMappedName, mapped);
  return _acMappedName;
}

char* GravonelBaseDbRec::GetFlags(char* buffer) const {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  if (IsAttributeSet(eCompleteIORegardlessOfQuota)) std::strcpy(buffer, "Complete IO Reguardless of Quota");
  // This copy replaces the one above, so when both attributes are set only "Do not Enforce Quota"
  // is reported. The longer text has 32 characters, so buffer needs at least 33 bytes.
  if (IsAttributeSet(eDoNotEnforceQuota)) std::strcpy(buffer, "Do not Enforce Quota");
  return buffer;
}

void GravonelBaseDbRec::ConvertHostToNetworkByteOrder() { hc::SwapU32At(&_uiAttributes); }

void GravonelBaseDbRec::ConvertNetworkToHostByteOrder() { hc::SwapU32At(&_uiAttributes); }

}  // namespace gv
