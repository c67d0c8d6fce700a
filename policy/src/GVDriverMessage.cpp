// The accessors of one event message: UCS-2 names to UTF-8, SIDs to account
// texts, and the DOS form of the object's volume.
#include "gvpolicy/GVDriverMessage.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "gvsvc/DosDevices.h"
#include "gvsvc/Text.h"
#include "nt/UnicodeString.h"
#include "win32/ComputerName.h"
#include "win32/Security.h"

namespace gvpolicy {

namespace {

// The name in a zero-padded UCS-2 field of chars units, up to its first
// zero (the filter always leaves one, but a crafted message need not).
std::u16string_view FieldText(const char16_t* field, size_t chars) {
  // n never passes chars, so a field without a zero gives all its units and nothing behind it is
  // read.
  size_t n = 0;
  while (n < chars && field[n] != 0) ++n;
  // The view points into the field and copies nothing, so it must not outlive the field.
  return std::u16string_view(field, n);
}

void ToText(const char16_t* field, size_t chars, char* out, size_t out_size) {
  GvUtf16ToUtf8(FieldText(field, chars), out, out_size);
}

}  // namespace

GVDriverMessage::GVDriverMessage() {
  // A message that has not been filled by CopyFrom reads as empty names and no flags.
  std::memset(&raw_, 0, sizeof raw_);
  object_volume_[0] = object_path_[0] = old_object_path_[0] = opened_file_[0] = '\0';
  owner_name_[0] = file_owner_[0] = user_name_[0] = '\0';
  computer_name_[0] = '\0';
  DWORD size = sizeof computer_name_;
  // An empty computer name matches no domain that AccountText compares, so local accounts then
  // show their domain.
  if (!GetComputerNameA(computer_name_, &size)) computer_name_[0] = '\0';
}

// The caller must supply at least sizeof raw_ bytes. Texts returned earlier keep the old message's
// content until their accessor is called again.
void GVDriverMessage::CopyFrom(const void* raw) { std::memcpy(&raw_, raw, sizeof raw_); }

// Converts anew on each call into a buffer of this object. The pointer is valid while the object
// lives, and the next call rewrites its text; the other accessors without a buffer argument work
// the same way.
const char* GVDriverMessage::GetObjectVolume() {
  ToText(raw_.object_volume, QSM_VOLUME_CHARS, object_volume_, sizeof object_volume_);
  return object_volume_;
}

const char* GVDriverMessage::GetObjectPath() {
  ToText(raw_.object_path, QSM_PATH_CHARS, object_path_, sizeof object_path_);
  return object_path_;
}

const char* GVDriverMessage::GetOldObjectPath() {
  char16_t old_path[QSM_PATH_CHARS];
  // The old path is found by its byte offset in the raw message and copied into a char16_t array,
  // so it is read with proper alignment.
  std::memcpy(old_path, reinterpret_cast<const uint8_t*>(&raw_) + QSM_OLD_PATH_OFFSET, sizeof old_path);
  ToText(old_path, QSM_PATH_CHARS, old_object_path_, sizeof old_object_path_);
  return old_object_path_;
}

const char* GVDriverMessage::GetOpenedFile() {
  char16_t path[QSM_PATH_CHARS];
  std::memcpy(path, raw_.file_path, sizeof path);
  ToText(path, QSM_PATH_CHARS, opened_file_, sizeof opened_file_);
  return opened_file_;
}

// Puts the DOS name of the message's volume in front of path: with "C:" and "\docs" the buffer
// gets "C:\docs". A null path gives the drive alone, and an empty volume gives the path alone.
char* GVDriverMessage::GetDosName(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  char volume[kVolumeTextSize];
  char16_t field[QSM_VOLUME_CHARS];
  std::memcpy(field, raw_.object_volume, sizeof field);
  ToText(field, QSM_VOLUME_CHARS, volume, sizeof volume);
  char drive[gvsvc::kDeviceNameSize] = "";
  if (volume[0] != '\0') gvsvc::NtDeviceToDosName(volume, drive, sizeof drive);
  // The number of characters written tells the next copy where to continue and how much room is
  // left.
  size_t used = gvsvc::CopyText(buffer, size, drive);
  gvsvc::CopyText(buffer + used, size - used, path ? path : "");
  return buffer;
}

char* GVDriverMessage::GetDosObjectName(char* buffer, size_t size) {
  char path[kPathTextSize];
  char16_t field[QSM_PATH_CHARS];
  std::memcpy(field, raw_.object_path, sizeof field);
  ToText(field, QSM_PATH_CHARS, path, sizeof path);
  return GetDosName(path, buffer, size);
}

// Writes "domain\name", or the name alone for local accounts. On false out is left untouched, so
// each caller supplies its own fallback.
bool GVDriverMessage::AccountText(const uint8_t* field, char* out, size_t out_size) {
  // The field is unaligned and may hold anything: copy it into a SID and
  // take it only when it is well formed and fits inside the field.
  SID sid{};
  // The smaller of both sizes is copied, so neither the field nor the SID is overrun; bytes not
  // covered stay zero.
  std::memcpy(&sid, field, sizeof sid < QSM_SID_BYTES ? sizeof sid : QSM_SID_BYTES);
  // The length follows from the SID's own count of sub-authorities, 8 + 4 * count bytes, so a
  // count too large for the field is caught here, before the lookup.
  if (!IsValidSid(&sid) || GetLengthSid(&sid) > QSM_SID_BYTES) return false;
  char name[kAccountTextSize];
  char domain[kDomainTextSize];
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, &sid, name, &name_size, domain, &domain_size, &use)) return false;
  // On a computer named SRV1, an account of SRV1 or BUILTIN shows as "ann", one of domain CORP as
  // "CORP\ann". Case is ignored.
  if (domain[0] != '\0' && strcasecmp(domain, "BUILTIN") != 0 && strcasecmp(domain, computer_name_) != 0) {
    size_t used = gvsvc::CopyText(out, out_size, domain);
    used += gvsvc::CopyText(out + used, out_size - used, "\\");
    gvsvc::CopyText(out + used, out_size - used, name);
  } else {
    gvsvc::CopyText(out, out_size, name);
  }
  return true;
}

const char* GVDriverMessage::GetOwnerName() {
  owner_name_[0] = '\0';
  // owner_sid is looked at only when the flag marks an owner entry. The result is "" both without
  // the flag and when the SID has no account; GetOwnerText replaces that with its default text.
  if ((raw_.flags & QSM_OWNER_ENTRY) && !AccountText(raw_.owner_sid, owner_name_, sizeof owner_name_)) {
    owner_name_[0] = '\0';
  }
  return owner_name_;
}

char* GVDriverMessage::GetOwnerText(char* buffer, size_t size) {
  const char* owner = GetOwnerName();
  gvsvc::CopyText(buffer, size, owner[0] != '\0' ? owner : kDefaultOwnerText);
  return buffer;
}

const char* GVDriverMessage::GetFileOwnerText() {
  // Depends on the same flag as the owner name, but gives the unknown-account text instead of an
  // empty one.
  if (!(raw_.flags & QSM_OWNER_ENTRY) || !AccountText(raw_.file_owner_sid, file_owner_, sizeof file_owner_)) {
    gvsvc::CopyText(file_owner_, sizeof file_owner_, kUnknownAccountText);
  }
  return file_owner_;
}

// Returns the bare name and hands the domain out separately, without the local-account rule of
// AccountText. domain may be null.
const char* GVDriverMessage::GetUserName(char* domain, size_t domain_size) {
  SID sid{};
  std::memcpy(&sid, raw_.user_sid, sizeof sid < QSM_SID_BYTES ? sizeof sid : QSM_SID_BYTES);
  char name[kAccountTextSize];
  char looked_up[kDomainTextSize];
  DWORD name_size = sizeof name;
  DWORD domain_chars = sizeof looked_up;
  SID_NAME_USE use;
  if (IsValidSid(&sid) && GetLengthSid(&sid) <= QSM_SID_BYTES &&
      LookupAccountSidA(nullptr, &sid, name, &name_size, looked_up, &domain_chars, &use)) {
    gvsvc::CopyText(user_name_, sizeof user_name_, name);
    // Written only when the lookup succeeds. A caller that tests domain afterwards must set it to
    // "" first, as NoteShareDrop does.
    if (domain && domain_size > 0) gvsvc::CopyText(domain, domain_size, looked_up);
  } else {
    gvsvc::CopyText(user_name_, sizeof user_name_, kUnknownAccountText);
  }
  return user_name_;
}

}  // namespace gvpolicy
