#include "QuotaDriverIo.h"

#include <strings.h>

#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "DeviceChannel.h"
#include "QuotaRecordMap.h"
#include "nt/Machine.h"
#include "nt/Sid.h"
#include "nt/UnicodeString.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/Handle.h"
#include "win32/Security.h"

namespace gv {

namespace {

constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kNoneMapped = 1332;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kCursorStart = 0xFFFFFFFFu;
constexpr uint32_t kAlreadyExists = 183;
// A look-up that failed without saying why: never taken for "no such
// account", which deletes quota data.
constexpr uint32_t kLookupFailed = 31;

uint32_t LastErrorOr(uint32_t fallback) {
  DWORD code = GetLastError();
  return code != 0 ? code : fallback;
}

// The account and domain of a SID, with room for their whole length. 0 or
// the look-up's error; *use is the SID's use on success.
uint32_t AccountOfSid(const uint8_t* sid, std::string* account, std::string* domain, SID_NAME_USE* use) {
  std::vector<char> name(2048), dom(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD dom_size = static_cast<DWORD>(dom.size());
    SID_NAME_USE u = SidTypeInvalid;
    if (LookupAccountSidA(nullptr, const_cast<uint8_t*>(sid), name.data(), &name_size, dom.data(), &dom_size, &u)) {
      account->assign(name.data());
      domain->assign(dom.data());
      *use = u;
      return 0;
    }
    uint32_t error = LastErrorOr(kLookupFailed);
    if (error != kInsufficientBuffer) return error;
    name.resize(std::max<size_t>(name.size(), name_size));
    dom.resize(std::max<size_t>(dom.size(), dom_size));
  }
  return kInsufficientBuffer;
}

// The SID of the account named owner, at most a request's SID field long,
// into *sid (its length). 0 or the look-up's error; 87 for a longer SID.
uint32_t SidOfAccount(const char* owner, std::vector<uint8_t>* sid) {
  sid->assign(GV_SID_FIELD_BYTES, 0);
  std::vector<char> domain(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD sid_size = static_cast<DWORD>(sid->size());
    DWORD domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use = SidTypeInvalid;
    if (LookupAccountNameA(nullptr, owner, sid->data(), &sid_size, domain.data(), &domain_size, &use)) {
      if (sid_size > GV_SID_FIELD_BYTES) return kInvalidParameter;
      sid->resize(sid_size);
      return 0;
    }
    uint32_t error = LastErrorOr(kLookupFailed);
    if (error != kInsufficientBuffer) return error;
    // A SID longer than the request record's field cannot be sent.
    if (sid_size > GV_SID_FIELD_BYTES) return kInvalidParameter;
    domain.resize(std::max<size_t>(domain.size(), domain_size));
  }
  return kInsufficientBuffer;
}

// A SID of this machine's own accounts (a Linux user or group) that no
// account has any more: the account was removed.
bool IsRemovedLocalAccount(const uint8_t* sid) {
  return GvSidToUid(sid).has_value() || GvSidToGid(sid).has_value();
}

}  // namespace

QuotaDriverIo::QuotaDriverIo() {
  Clear();
  StartEnumeration();
}

std::string QuotaDriverIo::ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name) : std::string();
}

void QuotaDriverIo::Clear() { std::memset(&_stKept, 0, sizeof _stKept); }

void QuotaDriverIo::ResetRequestFlags() {
  _stKept.flags =
      static_cast<uint16_t>(_stKept.flags & ~(QB_OWNER | QB_WILD | QB_WILD_OWNER | QB_DELETE_ALL | QB_BY_NAME));
}

void QuotaDriverIo::StartEnumeration() {
  _stKept.continuation = kCursorStart;
  _stKept.entry_index = kCursorStart;
  _stKept.flags = static_cast<uint16_t>(_stKept.flags & ~QB_FOUND);
  _stKept.volume_name[0] = 0;
  _stKept.object_path[0] = 0;
}

QuotaDriverIo::~QuotaDriverIo() { DropControl(); }

void QuotaDriverIo::DropControl() {
  // A handle of a channel no longer in use (tests swap channels) is left
  // to that channel.
  if (_hControl != nullptr && _pControlChannel == &ActiveDeviceChannel()) _pControlChannel->Close(_hControl);
  _hControl = nullptr;
  _pControlChannel = nullptr;
}

namespace {

// One request, on an open handle or (name not null) on name through the
// handle's channel. 0 or the error; a reply shorter than the record cannot
// be taken for an entry (13).
uint32_t Exchange(DeviceChannel& channel, HANDLE handle, const char* name, uint32_t code, QUOTA_BUFFER* qb,
                  bool reply) {
  QUOTA_BUFFER out{};
  DWORD returned = 0;
  void* output = reply ? &out : nullptr;
  DWORD output_size = reply ? sizeof out : 0;
  BOOL ok = name ? channel.ControlNamed(handle, name, code, qb, sizeof *qb, output, output_size, &returned)
                 : channel.Control(handle, code, qb, sizeof *qb, output, output_size, &returned);
  if (!ok) return LastErrorOr(31);
  if (reply) {
    if (returned != sizeof out) return 13;
    *qb = out;
  }
  return 0;
}

// Whether an error can mean that the kept connection to the kernel is gone
// (the machine restarted) rather than an answer of the filter.
bool ConnectionLost(uint32_t error) {
  return error == ERROR_NOT_READY || error == ERROR_INVALID_HANDLE;
}

}  // namespace

uint32_t QuotaDriverIo::Send(const std::string& name, uint32_t code, QUOTA_BUFFER* qb, bool reply) {
  DeviceChannel& channel = ActiveDeviceChannel();
  if (_pControlChannel != &channel) DropControl();
  // Requests on an object travel on the control device's kept connection,
  // each opening (and so checking) the object anew in the kernel.
  const char* object = name == quota_map::kControlDosName ? nullptr : name.c_str();
  for (int attempt = 0;; ++attempt) {
    if (_hControl == nullptr) {
      HANDLE handle = channel.Open(quota_map::kControlDosName);
      if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return LastErrorOr(2);
      _hControl = handle;
      _pControlChannel = &channel;
    }
    const QUOTA_BUFFER request = *qb;
    uint32_t error = Exchange(channel, _hControl, object, code, qb, reply);
    if (error == 0 || !ConnectionLost(error)) return error;
    DropControl();
    // Only a get is sent again on a new connection: a change may have been
    // made before the old one broke.
    if (attempt > 0 || code != IOCTL_QUOTA_GET) return error;
    *qb = request;
  }
}

uint32_t QuotaDriverIo::PutOwnerSid(const char* owner, QUOTA_BUFFER* qb) {
  std::vector<uint8_t> sid;
  if (uint32_t error = SidOfAccount(owner, &sid)) return error;
  std::memset(qb->owner_sid, 0, sizeof qb->owner_sid);
  std::memcpy(qb->owner_sid, sid.data(), sid.size());
  qb->flags = static_cast<uint16_t>(qb->flags | QB_OWNER);
  return 0;
}

uint32_t QuotaDriverIo::CanonicalOwner(const char* owner, std::string* canonical) {
  if (owner == nullptr || canonical == nullptr) return kInvalidParameter;
  std::vector<uint8_t> sid;
  if (uint32_t error = SidOfAccount(owner, &sid)) return error;
  std::string account, domain;
  SID_NAME_USE use = SidTypeInvalid;
  if (uint32_t error = AccountOfSid(sid.data(), &account, &domain, &use)) return error;
  std::string text = quota_map::OwnerText(account, domain, ComputerName());
  if (text.size() >= GravonelBaseDbRec::kFileOwnerSize) return 206;
  *canonical = std::move(text);
  return 0;
}

uint32_t QuotaDriverIo::GetNext(GravonelBaseDbRec* record) {
  if (record == nullptr) return kInvalidParameter;
  _stKept.flags = static_cast<uint16_t>(_stKept.flags | QB_WILD);
  uint32_t result = Send(quota_map::kControlDosName, IOCTL_QUOTA_GET, &_stKept, true);
  return result != 0 ? result : ToRecord(record);
}

namespace {

// Writes text into a zero-terminated UCS-2 field; false when it does not
// fit or does not convert whole.
bool PutField(std::string_view text, char16_t* field, size_t chars) {
  std::u16string wide = GvUtf8ToUtf16(text);
  if (wide.size() >= chars || GvUtf16ToUtf8(wide) != text) return false;
  std::memset(field, 0, chars * sizeof *field);
  std::memcpy(field, wide.data(), wide.size() * sizeof *field);
  return true;
}

// Whether a reply names the object (device, path), in any letter case.
bool ReplyNames(const QUOTA_BUFFER& reply, const char* device, const char* path) {
  std::string d, p;
  if (quota_map::ReplyNames(reply, &d, &p) != 0) return false;
  return strcasecmp(d.c_str(), device) == 0 && strcasecmp(p.c_str(), path) == 0;
}

}  // namespace

uint32_t QuotaDriverIo::GetOfObject(const char* device, const char* path, const std::string& name) {
  // Asked by name on the control device: the filter answers from its table
  // without opening the folder, so a get neither opens nor closes it nor
  // waits behind others doing so, and holds nothing that would keep the
  // folder from being renamed or removed. The table follows renames and
  // removals through the volume as they happen. A name only the folder's
  // own open can answer for (not in the form the filter stores, no such
  // object: 2 or 3, or which error the open gives) is asked through the
  // folder, as is a reply that names another object.
  if (name != quota_map::kControlDosName && quota_map::CheckObjectPath(device, path) == 0) {
    QUOTA_BUFFER request = _stKept;
    if (PutField(device, request.volume_name, QB_VOLUME_NAME_CHARS) &&
        PutField(path, request.object_path, QB_OBJECT_PATH_CHARS)) {
      request.flags = static_cast<uint16_t>(request.flags | QB_BY_NAME);
      uint32_t result = Send(quota_map::kControlDosName, IOCTL_QUOTA_GET, &request, true);
      if (result == 0 && ReplyNames(request, device, path)) {
        request.flags = static_cast<uint16_t>(request.flags & ~QB_BY_NAME);
        _stKept = request;
        return 0;
      }
      if (result != 0 && result != ERROR_FILE_NOT_FOUND) return result;
    }
  }
  return Send(name, IOCTL_QUOTA_GET, &_stKept, true);
}

uint32_t QuotaDriverIo::GetObjectEntry(const char* device, const char* path, GravonelBaseDbRec* record) {
  if (record == nullptr) return kInvalidParameter;
  std::string name;
  quota_map::DeviceMapping mapping;
  if (uint32_t bad = quota_map::HandleName(device, path, &name, &mapping)) return bad;
  ResetRequestFlags();
  _stKept.flags = static_cast<uint16_t>(_stKept.flags | QB_WILD_OWNER);
  uint32_t result = GetOfObject(device, path, name);
  return result != 0 ? result : ToRecord(record, &mapping);
}

uint32_t QuotaDriverIo::GetOwnerEntry(const char* device, const char* path, const char* owner,
                                      GravonelBaseDbRec* record) {
  if (record == nullptr || owner == nullptr) return kInvalidParameter;
  std::string name;
  quota_map::DeviceMapping mapping;
  if (uint32_t bad = quota_map::HandleName(device, path, &name, &mapping)) return bad;
  ResetRequestFlags();
  if (owner[0] != '\0') {
    if (uint32_t error = PutOwnerSid(owner, &_stKept)) return error;
  }
  uint32_t result = GetOfObject(device, path, name);
  return result != 0 ? result : ToRecord(record, &mapping);
}

uint32_t QuotaDriverIo::DeleteObject(const char* device, const char* path) {
  std::string name;
  if (uint32_t bad = quota_map::HandleName(device, path, &name)) return bad;
  ResetRequestFlags();
  QUOTA_BUFFER request = _stKept;
  request.flags = static_cast<uint16_t>(request.flags | QB_DELETE_ALL);
  return Send(name, IOCTL_QUOTA_DELETE, &request, false);
}

uint32_t QuotaDriverIo::DeleteOwnerEntry(const char* device, const char* path, const char* owner) {
  if (owner == nullptr) return kInvalidParameter;
  std::string name;
  if (uint32_t bad = quota_map::HandleName(device, path, &name)) return bad;
  ResetRequestFlags();
  QUOTA_BUFFER request = _stKept;
  if (owner[0] != '\0') {
    if (uint32_t error = PutOwnerSid(owner, &request)) return error;
  }
  return Send(name, IOCTL_QUOTA_DELETE, &request, false);
}

uint32_t QuotaDriverIo::Rescan(const char* device, const char* path) {
  std::string name;
  if (uint32_t bad = quota_map::HandleName(device, path, &name)) return bad;
  return Rescan(name);
}

uint32_t QuotaDriverIo::Rescan(const std::string& name) {
  ResetRequestFlags();
  QUOTA_BUFFER request = _stKept;
  return Send(name, IOCTL_QUOTA_RESCAN, &request, false);
}

uint32_t QuotaDriverIo::EntryRequest(const GravonelBaseDbRec& record, QUOTA_BUFFER* request) {
  *request = QUOTA_BUFFER{};
  if (record.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner)) return 0;
  return PutOwnerSid(record._acFileOwner, request);
}

uint32_t QuotaDriverIo::Save(GravonelBaseDbRec* record, int32_t scan, SaveUndo* undo, uint16_t record_id) {
  if (record == nullptr) return kInvalidParameter;
  record->TerminateTexts();
  quota_map::SaveTarget target;
  QUOTA_BUFFER request{};
  if (uint32_t bad = quota_map::FindSaveTarget(*record, &target)) return bad;
  std::memset(record->_acMappedName, 0, sizeof record->_acMappedName);
  std::memcpy(record->_acMappedName, target.mapped_name.data(), target.mapped_name.size());
  if (uint32_t error = EntryRequest(*record, &request)) return error;
  // Modify an entry that exists, add one that does not. When another
  // caller added the entry between the look-up and the add, the add is
  // refused (183) and the save becomes a modify of that entry.
  const GravonelBaseDbRec original = *record;
  for (int attempt = 0;; ++attempt) {
    QUOTA_BUFFER probe = request;
    uint32_t missing = Send(target.mapped_name, IOCTL_QUOTA_GET, &probe, true);
    bool exists = missing == 0;
    QUOTA_BUFFER change = exists ? probe : request;
    *record = original;
    if (uint32_t bad = quota_map::WriteSaveSettings(record, scan, &change)) return bad;
    if (record_id != 0) change.record_id = record_id;
    uint32_t result = Send(target.mapped_name, exists ? IOCTL_QUOTA_MODIFY : IOCTL_QUOTA_ADD, &change, false);
    SaveUndo done{target.mapped_name, exists, exists ? probe : request, scan,
                  !exists || ((probe.flags ^ change.flags) & QB_EXCLUDE_DEFAULT) != 0};
    if (result == 0 && undo != nullptr) *undo = done;
    // The filter changes its table before it writes the quota file, and a
    // write that fails (a full disk) leaves the change in force: a refused
    // save is put back, so that it changes nothing. An add is put back only
    // when the entry was surely missing before it.
    if (result != 0 && result != kAlreadyExists && (exists || missing == ERROR_FILE_NOT_FOUND)) {
      done.scan = 0;
      Undo(done);
    }
    if (result != kAlreadyExists || exists || attempt > 0) return result;
  }
}

uint32_t QuotaDriverIo::FindEntry(const GravonelBaseDbRec& record, uint16_t* record_id) {
  GravonelBaseDbRec copy = record;
  copy.TerminateTexts();
  quota_map::SaveTarget target;
  QUOTA_BUFFER request{};
  if (uint32_t bad = quota_map::FindSaveTarget(copy, &target)) return bad;
  if (uint32_t error = EntryRequest(copy, &request)) return error;
  uint32_t result = Send(target.mapped_name, IOCTL_QUOTA_GET, &request, true);
  if (result == 0 && record_id != nullptr) *record_id = request.record_id;
  return result == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : result;
}

uint32_t QuotaDriverIo::StampRecordId(const GravonelBaseDbRec& record, uint16_t record_id) {
  GravonelBaseDbRec copy = record;
  copy.TerminateTexts();
  quota_map::SaveTarget target;
  QUOTA_BUFFER probe{};
  if (uint32_t bad = quota_map::FindSaveTarget(copy, &target)) return bad;
  if (uint32_t error = EntryRequest(copy, &probe)) return error;
  if (uint32_t result = Send(target.mapped_name, IOCTL_QUOTA_GET, &probe, true)) return result;
  if (probe.record_id == record_id) return 0;
  // The entry as the filter has it, with the id: a modify that changes
  // nothing else and counts nothing.
  QUOTA_BUFFER change = probe;
  change.record_id = record_id;
  change.flags = static_cast<uint16_t>((change.flags & ~(QB_WILD | QB_WILD_OWNER | QB_FOUND | QB_BY_NAME)) | QB_NO_SCAN);
  return Send(target.mapped_name, IOCTL_QUOTA_MODIFY, &change, false);
}

// The filter's move journal is \SystemRoot\system32\drivers\GvMoves.dat:
// 1,124-byte slots {u32 magic "GvMv" while in use, volume, old path, new
// path}. The object's folder is at or below a noted move's old path when the
// move is under way, or waits for the filter's next start to be applied.
bool QuotaDriverIo::MoveNoted(const std::string& device, const std::string& path) {
  constexpr size_t kSlotBytes = 1124, kVolumeChars = 40, kPathChars = 260;
  constexpr uint32_t kInUse = 0x764D7647;
  std::ifstream journal(GvMachinePath("SystemRoot/system32/drivers/GvMoves.dat"), std::ios::binary);
  std::u16string volume16 = GvUtf8ToUtf16(device), path16 = GvUtf8ToUtf16(path);
  UNICODE_STRING volume{static_cast<USHORT>(volume16.size() * 2), static_cast<USHORT>(volume16.size() * 2),
                        volume16.data()};
  char slot[kSlotBytes];
  while (journal.read(slot, sizeof slot)) {
    uint32_t magic = 0;
    std::memcpy(&magic, slot, sizeof magic);
    if (magic != kInUse) continue;
    auto field = [&slot](size_t offset, size_t chars) {
      std::u16string text;
      for (size_t i = 0; i < chars; ++i) {
        char16_t c;
        std::memcpy(&c, slot + offset + 2 * i, sizeof c);
        if (c == 0) return text;
        text += c;
      }
      return std::u16string();  // no terminator: does not parse
    };
    std::u16string noted_volume = field(4, kVolumeChars), old_path = field(84, kPathChars);
    if (noted_volume.empty() || old_path.empty() || path16.size() < old_path.size()) continue;
    UNICODE_STRING noted{static_cast<USHORT>(noted_volume.size() * 2), static_cast<USHORT>(noted_volume.size() * 2),
                         noted_volume.data()};
    if (!RtlEqualUnicodeString(&noted, &volume, TRUE)) continue;
    std::u16string head = path16.substr(0, old_path.size());
    UNICODE_STRING from{static_cast<USHORT>(old_path.size() * 2), static_cast<USHORT>(old_path.size() * 2),
                        old_path.data()};
    UNICODE_STRING at{static_cast<USHORT>(head.size() * 2), static_cast<USHORT>(head.size() * 2), head.data()};
    if (!RtlEqualUnicodeString(&from, &at, TRUE)) continue;
    if (path16.size() == old_path.size() || path16[old_path.size()] == u'\\' || old_path == u"\\") return true;
  }
  return false;
}

uint32_t QuotaDriverIo::Align(const GravonelBaseDbRec& record, uint16_t record_id, bool may_add,
                              AlignOutcome* outcome, uint64_t* old_limit, std::string* mapped) {
  GravonelBaseDbRec copy = record;
  copy.TerminateTexts();
  // Nothing of the record's created-by-server marks goes to the filter.
  copy.TurnAttributeOff(GravonelBaseDbRec::eForwardCreatedByServer);
  quota_map::SaveTarget target;
  QUOTA_BUFFER request{};
  if (uint32_t bad = quota_map::FindSaveTarget(copy, &target)) return bad;
  if (uint32_t error = EntryRequest(copy, &request)) return error;
  *mapped = target.mapped_name;
  QUOTA_BUFFER probe = request;
  uint32_t found = Send(target.mapped_name, IOCTL_QUOTA_GET, &probe, true);
  if (found == 0) {
    QUOTA_BUFFER change = probe;
    if (uint32_t bad = quota_map::WriteSaveSettings(&copy, 0, &change)) return bad;
    constexpr uint32_t kIgnored = QB_NO_SCAN | quota_map::kUserFlagCreatedByServer;
    change.record_id = record_id;
    bool same = change.perm_quota == probe.perm_quota && change.overdraft == probe.overdraft &&
                std::memcmp(change.thresh_percent, probe.thresh_percent, sizeof change.thresh_percent) == 0 &&
                ((quota_map::FlagsWord(change) ^ quota_map::FlagsWord(probe)) & ~kIgnored) == 0;
    // An entry that only lacks its id (a quota file of before ids) is in
    // line once it has it.
    *outcome = same ? AlignOutcome::kInLine : AlignOutcome::kFollowed;
    if (same && change.record_id == probe.record_id) return 0;
    *old_limit = static_cast<uint64_t>(probe.perm_quota);
    return Send(target.mapped_name, IOCTL_QUOTA_MODIFY, &change, false);
  }
  if (found != ERROR_FILE_NOT_FOUND && found != ERROR_PATH_NOT_FOUND) return found;
  if (!may_add) {
    *outcome = AlignOutcome::kMissing;
    return 0;
  }
  // No entry, or no folder: the add tells which, as it opens the folder.
  QUOTA_BUFFER change = request;
  if (uint32_t bad = quota_map::WriteSaveSettings(&copy, 1, &change)) return bad;
  change.record_id = record_id;
  uint32_t added = Send(target.mapped_name, IOCTL_QUOTA_ADD, &change, false);
  if (added == ERROR_FILE_NOT_FOUND || added == ERROR_PATH_NOT_FOUND) {
    // Before the record is called stale, the filter's move journal is asked
    // whether its folder is on its way to another path.
    *outcome = MoveNoted(target.device, target.path) ? AlignOutcome::kMoving : AlignOutcome::kStale;
    return 0;
  }
  *outcome = AlignOutcome::kAdded;
  return added;
}

uint32_t QuotaDriverIo::Undo(const SaveUndo& undo) {
  QUOTA_BUFFER request = undo.before;
  if (!undo.existed) {
    // Only the owner names the entry to delete.
    request = QUOTA_BUFFER{};
    request.flags = static_cast<uint16_t>(undo.before.flags & QB_OWNER);
    std::memcpy(request.owner_sid, undo.before.owner_sid, sizeof request.owner_sid);
  }
  if (undo.scan == 0) request.flags = static_cast<uint16_t>(request.flags | QB_NO_SCAN);
  else request.flags = static_cast<uint16_t>(request.flags & ~QB_NO_SCAN);
  return Send(undo.name, undo.existed ? IOCTL_QUOTA_MODIFY : IOCTL_QUOTA_DELETE, &request, false);
}

void QuotaDriverIo::DeleteDeletedOwner(const std::string& name, const QUOTA_BUFFER& reply) {
  QUOTA_BUFFER request{};
  request.flags = QB_OWNER;
  std::memcpy(request.owner_sid, reply.owner_sid, sizeof request.owner_sid);
  Send(name, IOCTL_QUOTA_DELETE, &request, false);
}

std::string QuotaDriverIo::KeptNameText() const {
  auto text = [](const char16_t* field, size_t chars) {
    size_t n = 0;
    while (n < chars && field[n] != 0) ++n;
    return GvUtf16ToUtf8(std::u16string_view(field, n));
  };
  std::string device = text(_stKept.volume_name, QB_VOLUME_NAME_CHARS);
  std::string dos = quota_map::DosNameOf(device);
  return (dos.empty() ? device : dos) + text(_stKept.object_path, QB_OBJECT_PATH_CHARS);
}

uint32_t QuotaDriverIo::ToRecord(GravonelBaseDbRec* record, const quota_map::DeviceMapping* known) {
  if (record == nullptr) return kInvalidParameter;
  std::string device, path;
  if (uint32_t bad = quota_map::ReplyNames(_stKept, &device, &path)) return bad;
  // A filter object whose name the record cannot hold is refused, never cut.
  if (uint32_t refused = record->SetObjectName(device.c_str(), path.c_str())) return refused;
  std::string mapped = quota_map::DosNameOf(device, known);
  if (!mapped.empty()) mapped += path;
  std::memset(record->_acMappedName, 0, sizeof record->_acMappedName);
  if (mapped.size() < sizeof record->_acMappedName) std::memcpy(record->_acMappedName, mapped.data(), mapped.size());

  if (!(_stKept.flags & QB_OWNER)) {
    record->SetFileOwner(nullptr);
  } else {
    std::string account, domain;
    SID_NAME_USE use = SidTypeInvalid;
    uint32_t error = AccountOfSid(_stKept.owner_sid, &account, &domain, &use);
    // Only an account the name service says is gone loses its entry; a
    // look-up that failed keeps it and passes the failure on.
    bool removed = (error == 0 && use == SidTypeDeletedAccount) ||
                   (error == kNoneMapped && IsRemovedLocalAccount(_stKept.owner_sid));
    if (removed) {
      if (!mapped.empty()) DeleteDeletedOwner(mapped, _stKept);
      return kNoneMapped;
    }
    if (error != 0) return error;
    std::string owner = quota_map::OwnerText(account, domain, ComputerName());
    if (uint32_t refused = record->SetFileOwner(owner.c_str())) return refused;
  }
  quota_map::ApplyReply(_stKept, record);
  return 0;
}

}  // namespace gv
