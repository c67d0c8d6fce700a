#include "gv/GVDBApi.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "QuotaDriverIo.h"
#include "gv/PolicyNames.h"
#include "gv/PolicyStore.h"
#include "gv/ServerCommunication.h"
#include "nt/Token.h"
#include "win32/Error.h"
#include "win32/LanMan.h"
#include "win32/Security.h"

namespace gv {

namespace {

constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kPrivilegeNotHeld = 1314;
constexpr uint32_t kNoneMapped = 1332;
constexpr uint32_t kRecordIdDiffers = 52;

constexpr size_t kDeviceChars = 64;
constexpr size_t kPathChars = 100;
constexpr size_t kOwnerChars = 80;
constexpr size_t kObjectNameMax = GravonelBaseDbRec::kObjectNameSize - 1;
constexpr size_t kOwnerMax = GravonelBaseDbRec::kFileOwnerSize - 1;

// The object names whose invalid owners were cleaned in the current
// enumeration context, shared by every GVDBApi of the process.
struct CleanedNames {
  std::mutex lock;
  std::vector<std::string> names;
};

CleanedNames& Cleaned() {
  static CleanedNames cleaned;
  return cleaned;
}

void EmptyCleanedNames() {
  CleanedNames& c = Cleaned();
  std::lock_guard<std::mutex> guard(c.lock);
  c.names.clear();
}

// True when name was not in the list; it is then appended.
bool AddCleanedName(const char* name) {
  CleanedNames& c = Cleaned();
  std::lock_guard<std::mutex> guard(c.lock);
  for (const std::string& n : c.names) {
    if (CompareNoCase(n.c_str(), name) == 0) return false;
  }
  c.names.emplace_back(name);
  return true;
}

// A text that ends within limit characters.
bool TextFits(const char* text, size_t limit) { return text != nullptr && strnlen(text, limit) < limit; }

// Whether the calling thread's caller (the client it impersonates, else the
// process) holds the increase-quota privilege, enabled: the filter's own
// test for changes.
bool CallerMayChangeQuotas() { return SeSinglePrivilegeCheck(SE_INCREASE_QUOTA_PRIVILEGE, UserMode) != 0; }

// Mail passwords are for those who may change the actions.
void HideMailPasswords(GravonelDbRec* record) {
  if (CallerMayChangeQuotas()) return;
  for (int i = 0; i < static_cast<int>(GravonelDbRec::kActionCount); ++i) {
    MailInfo* mail = record->GetAction(i)->GetMailInfo();
    std::memset(mail->_aucMailPassword, 0, sizeof mail->_aucMailPassword);
  }
}

GravonelBaseDbRec& BasePart(GravonelDbRec* record) { return *record; }

// The domain controller of a domain ("\\\\NAME"), whole whatever its
// length; empty for no domain or when none is found (the local system
// answers then).
std::string ControllerOf(const std::string& domain) {
  if (domain.empty()) return std::string();
  LPBYTE buffer = nullptr;
  std::string controller;
  if (NetGetDCName(nullptr, domain.c_str(), &buffer) == NERR_Success && buffer != nullptr) {
    controller = reinterpret_cast<const char*>(buffer);
  }
  NetApiBufferFree(buffer);
  return controller;
}

// Whether an owner still names an account: an error of the look-up that
// says nothing about the account (an unreachable server, no memory) keeps
// it. 0 with *valid set, or 8.
uint32_t OwnerIsValid(const char* owner, bool* valid) {
  const char* slash = std::strchr(owner, '\\');
  const char* account = slash ? slash + 1 : owner;
  std::string system = ControllerOf(slash ? std::string(owner, slash) : std::string());
  std::vector<uint8_t> sid(2048);
  std::vector<char> domain(64);
  DWORD sid_size = static_cast<DWORD>(sid.size());
  DWORD domain_size = static_cast<DWORD>(domain.size());
  SID_NAME_USE use = SidTypeInvalid;
  DWORD error = 0;
  if (LookupAccountNameA(system.empty() ? nullptr : system.c_str(), account, sid.data(), &sid_size, domain.data(),
                         &domain_size, &use)) {
    if (use != SidTypeDomain) {
      *valid = true;
      return 0;
    }
    error = kNoneMapped;
  } else {
    error = GetLastError();
  }
  if (error == kInsufficientBuffer) {
    try {
      sid.assign(std::max<size_t>(sid_size, 8), 0);
      domain.assign(std::max<size_t>(domain_size, 64), 0);
    } catch (const std::bad_alloc&) {
      return kNotEnoughMemory;
    }
    sid_size = static_cast<DWORD>(sid.size());
    domain_size = static_cast<DWORD>(domain.size());
    use = SidTypeInvalid;
    if (LookupAccountNameA(nullptr, owner, sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
      *valid = true;
      return 0;
    }
    error = GetLastError();
  }
  *valid = !(error == kNoneMapped || use == SidTypeDeletedAccount);
  return 0;
}

}  // namespace

GVDBApi::GVDBApi() {
  try {
    _pclDriver = std::make_unique<QuotaDriverIo>();
    _pclPolicy = std::make_unique<PolicyStore>();
  } catch (const std::bad_alloc&) {
  }
  SetLastError(IsReady() ? 0 : kNotEnoughMemory);
}

GVDBApi::~GVDBApi() = default;

bool GVDBApi::IsReady() const { return _pclDriver != nullptr && _pclPolicy != nullptr; }

void GVDBApi::StartContextIfNone() {
  if (_bContext) return;
  _pclDriver->StartEnumeration();
  EmptyCleanedNames();
  _bContext = true;
}

uint32_t GVDBApi::EndContext() {
  if (!IsReady()) return kNotEnoughMemory;
  _pclDriver->StartEnumeration();
  _pclPolicy->EndWalk();
  _bContext = false;
  return 0;
}

uint32_t GVDBApi::CleanObjectOnce(const char* object_name) {
  if (!AddCleanedName(object_name)) return 0;
  return CleanupInvalidUsers(object_name);
}

uint32_t GVDBApi::ResultOf1332(const char* object_name) {
  uint32_t cleanup = CleanObjectOnce(object_name);
  return cleanup != 0 ? cleanup : kNoneMapped;
}

uint32_t GVDBApi::CreatePolicyRecord(const GravonelBaseDbRec& entry, GravonelDbRec* record) {
  record->Clear();
  BasePart(record) = entry;
  record->TurnAttributeOn(GravonelBaseDbRec::eCreatedByServer | GravonelBaseDbRec::eForwardCreatedByServer);
  uint32_t result = Save(record, 1);
  if (result == kPrivilegeNotHeld) {
    // A caller who may not change quotas still reads the filter's entry;
    // its policy record is made by the next caller who may.
    record->Clear();
    BasePart(record) = entry;
    return 0;
  }
  return result;
}

uint32_t GVDBApi::MergeOrCreate(const GravonelBaseDbRec& entry, const char* owner, GravonelDbRec* record) {
  // Found, the policy record is read straight into the caller's record (a
  // failed search leaves it as it was).
  uint32_t result = _pclPolicy->Find(entry.GetObjectName(), owner, record, 0);
  if (result == kNoMoreItems) {
    CleanObjectOnce(entry.GetObjectName());
    result = CreatePolicyRecord(entry, record);
    // Another session made the record since it was looked for: read that
    // one rather than report its different record id.
    if (result != kRecordIdDiffers) return result;
    if (_pclPolicy->Find(entry.GetObjectName(), owner, record, 0) != 0) return result;
  } else if (result != 0) {
    return result;
  }
  record->SetHighWaterMark(entry.GetHighWaterMark());
  record->SetUsedQuota(entry.GetUsedQuota());
  record->_uiAttributes = entry.GetAttributes();
  HideMailPasswords(record);
  return 0;
}

uint32_t GVDBApi::Get(GravonelDbRec* record) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  StartContextIfNone();
  GravonelBaseDbRec local;
  uint32_t result = _pclDriver->GetNext(&local);
  if (result == 0) return MergeOrCreate(local, local.GetFileOwner(), record);
  if (result == kNoneMapped) return ResultOf1332(local.GetObjectName());
  return result;
}

uint32_t GVDBApi::Get(GravonelBaseDbRec* record, int32_t create) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  StartContextIfNone();
  GravonelBaseDbRec local;
  uint32_t result = _pclDriver->GetNext(&local);
  if (result == kNoneMapped) return ResultOf1332(local.GetObjectName());
  if (result != 0) return result;
  *record = local;
  if (create != 0) return 0;
  auto policy = std::make_unique<GravonelDbRec>();
  result = _pclPolicy->Find(local.GetObjectName(), local.GetFileOwner(), policy.get(), 0);
  if (result != kNoMoreItems) return result;
  CleanObjectOnce(local.GetObjectName());
  record->TurnAttributeOn(GravonelBaseDbRec::eCreatedByServer | GravonelBaseDbRec::eForwardCreatedByServer);
  result = CreatePolicyRecord(local, policy.get());
  if (result == kRecordIdDiffers && _pclPolicy->Find(local.GetObjectName(), local.GetFileOwner(), policy.get(), 0) == 0)
    return 0;  // another session made it meanwhile
  if (result == 0 && !policy->IsAttributeSet(GravonelBaseDbRec::eCreatedByServer)) {
    record->TurnAttributeOff(GravonelBaseDbRec::eCreatedByServer | GravonelBaseDbRec::eForwardCreatedByServer);
  }
  return result;
}

uint32_t GVDBApi::Get(GravonelDbRec* record, const char* device, const char* path, int32_t mode) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars)) return kInvalidParameter;
  StartContextIfNone();
  GravonelBaseDbRec local;
  uint32_t result = _pclDriver->GetObjectEntry(device, path, &local);
  if (result == kNoneMapped) {
    if (uint32_t refused = record->SetObjectName(device, path)) return refused;
    return ResultOf1332(record->GetObjectName());
  }
  if (result != 0) return result;
  if (mode == 1) {
    BasePart(record) = local;
    return 0;
  }
  if (mode == 0) return MergeOrCreate(local, local.GetFileOwner(), record);
  return result;
}

uint32_t GVDBApi::Get(GravonelBaseDbRec* record, const char* device, const char* path, int32_t mode) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars)) return kInvalidParameter;
  StartContextIfNone();
  uint32_t result = _pclDriver->GetObjectEntry(device, path, record);
  if (mode == 0 && result == kNoneMapped) {
    if (uint32_t refused = record->SetObjectName(device, path)) return refused;
    return ResultOf1332(record->GetObjectName());
  }
  return result;
}

uint32_t GVDBApi::Get(GravonelDbRec* record, const char* device, const char* path, const char* owner,
                      int32_t mode) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars) || !TextFits(owner, kOwnerChars))
    return kInvalidParameter;
  _pclDriver->StartEnumeration();
  EmptyCleanedNames();
  GravonelBaseDbRec local;
  uint32_t result = _pclDriver->GetOwnerEntry(device, path, owner, &local);
  if (result == kNoneMapped) {
    if (uint32_t refused = local.SetObjectName(device, path)) return refused;
    return ResultOf1332(local.GetObjectName());
  }
  if (result != 0) return result;
  if (mode == 1) {
    BasePart(record) = local;
    return 0;
  }
  // The policy record is looked for under the name the filter gives the
  // entry's account, whatever form the caller named the owner in.
  if (mode == 0) return MergeOrCreate(local, local.GetFileOwner(), record);
  return result;
}

uint32_t GVDBApi::Get(GravonelBaseDbRec* record, const char* device, const char* path, const char* owner) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars) || !TextFits(owner, kOwnerChars))
    return kInvalidParameter;
  _pclDriver->StartEnumeration();
  GravonelBaseDbRec local;
  uint32_t result = _pclDriver->GetOwnerEntry(device, path, owner, &local);
  if (result == 0) *record = local;
  return result;
}

uint32_t GVDBApi::Delete(const char* device, const char* path) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars)) return kInvalidParameter;
  std::string object_name = std::string(device) + path;
  if (object_name.size() > kObjectNameMax) return kInvalidParameter;
  // Saves wait until both halves of the delete are done, as deletes wait
  // for a save's: a save of the same quota between the filter's delete and
  // the policy record's would leave the one without the other.
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  uint32_t result = DeleteBothHalves(device, path, object_name);
  _pclPolicy->ReleaseChanges();
  return result;
}

uint32_t GVDBApi::DeleteBothHalves(const char* device, const char* path, const std::string& object_name) {
  uint32_t driver = _pclDriver->DeleteObject(device, path);
  if (driver == kPathNotFound) driver = kFileNotFound;
  if (driver != 0 && driver != kFileNotFound) return driver;
  // The filter was not reached for an object that is gone: the caller's
  // right to change quotas is checked here instead.
  if (driver == kFileNotFound && !CallerMayChangeQuotas()) return kPrivilegeNotHeld;
  uint32_t policy = _pclPolicy->DeleteObject(object_name.c_str());
  if (policy != kNoMoreItems) return policy;
  return driver;
}

uint32_t GVDBApi::Delete(const char* device, const char* path, const char* owner) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars) || !TextFits(owner, kOwnerChars))
    return kInvalidParameter;
  std::string object_name = std::string(device) + path;
  if (object_name.size() > kObjectNameMax || std::strlen(owner) > kOwnerMax) return kInvalidParameter;
  // Both halves in one hold of the change lock, as for the object's delete.
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  uint32_t result = _pclDriver->DeleteOwnerEntry(device, path, owner);
  std::string canonical;
  if (result == 0 && QuotaDriverIo::CanonicalOwner(owner, &canonical) != 0) canonical = owner;
  if (result == 0) {
    uint32_t policy = _pclPolicy->DeleteOwner(object_name.c_str(), canonical.c_str());
    result = policy == kNoMoreItems ? 0 : policy;
  }
  _pclPolicy->ReleaseChanges();
  return result;
}

uint32_t GVDBApi::Save(GravonelDbRec* record, int32_t option) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  if (record->TerminateTexts() != 0) return kInvalidParameter;
  // One owner is one entry whatever form its name was given in: the record
  // keeps the name the filter's entries give the account ("name" for this
  // computer's, never "COMPUTER\name"), so reads by that name find it. An
  // owner that does not resolve is left to the filter's half to refuse.
  if (!record->IsAttributeSet(GravonelBaseDbRec::eNoFileOwner) && record->_acFileOwner[0] != '\0') {
    std::string canonical;
    if (QuotaDriverIo::CanonicalOwner(record->_acFileOwner, &canonical) == 0) record->SetFileOwner(canonical.c_str());
  }
  const bool if_unchanged = (static_cast<uint32_t>(option) & kSaveIfUnchanged) != 0;
  const int32_t scan = static_cast<int32_t>(static_cast<uint32_t>(option) & ~kSaveIfUnchanged);
  // A caller without the quota privilege is refused as the filter would
  // refuse it, before the policy database is asked what it would refuse.
  if (!CallerMayChangeQuotas()) return kPrivilegeNotHeld;
  // Other saves wait until both halves of this one are written: what the
  // policy database would refuse is refused before the filter changes, and
  // a refusal that comes only afterwards (a failing database) puts the
  // filter's entry back, so the two halves never disagree after a failed
  // save. The filter changes without counting; a count runs once the lock
  // is let go, so other saves do not wait for a walk of the object's files
  // (a recount of the whole object, which any later save or count may
  // repeat).
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  uint32_t result = _pclPolicy->CheckSave(record, if_unchanged);
  uint32_t stale_id = 0;
  if (result == kRecordIdDiffers && !if_unchanged) {
    // The pair's stored record outlived its filter entry (the folder was
    // removed, its quota with it, and made again): it names no quota in
    // force and does not block a new one.
    auto stored = std::make_unique<GravonelDbRec>();
    const char* owner = record->GetFileOwner();
    if (_pclPolicy->Find(record->GetObjectName(), owner, stored.get(), owner[0] == '\0' ? 1 : 0) == 0 &&
        _pclDriver->FindEntry(*record) == kFileNotFound) {
      stale_id = stored->GetRecordId();
      result = 0;
    }
  }
  QuotaDriverIo::SaveUndo undo;
  if (result == 0) {
    result = _pclDriver->Save(record, 0, &undo);
    if (result == 0) {
      result = stale_id != 0 ? _pclPolicy->SaveReplacing(record, stale_id) : _pclPolicy->Save(record, if_unchanged);
      if (result != 0) _pclDriver->Undo(undo);
    }
  }
  _pclPolicy->ReleaseChanges();
  // A new entry starts from what its folder holds, whatever the caller
  // asked: it is counted before the save answers. A changed entry is
  // counted when the caller asked. The save stands whatever the count
  // gives: the filter passes over what it cannot count, and a quota
  // deleted meanwhile has nothing to count.
  if (result == 0 && undo.counts_again && (scan != 0 || !undo.existed)) _pclDriver->Rescan(undo.name);
  return result;
}

uint32_t GVDBApi::AlignFilter(const std::function<void(const FilterAlignment&)>& report) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  std::vector<GravonelBaseDbRec> records;
  uint32_t result = _pclPolicy->Records(&records);
  for (size_t i = 0; result == 0 && i < records.size(); ++i) {
    const GravonelBaseDbRec& record = records[i];
    FilterAlignment note;
    note.owner = record.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner) ? "" : record._acFileOwner;
    note.limit = record.GetPermQuota();
    QuotaDriverIo::AlignOutcome outcome = QuotaDriverIo::AlignOutcome::kInLine;
    note.error = _pclDriver->Align(record, &outcome, &note.old_limit, &note.object);
    if (note.object.empty()) note.object = record.GetObjectName();
    // An owner that no longer resolves: the enumeration's cleanup removes
    // its record.
    if (note.error == kNoneMapped) continue;
    if (note.error == 0 && outcome == QuotaDriverIo::AlignOutcome::kInLine) continue;
    if (note.error == 0) {
      note.kind = outcome == QuotaDriverIo::AlignOutcome::kFollowed ? FilterAlignment::kFollowed
                  : outcome == QuotaDriverIo::AlignOutcome::kAdded  ? FilterAlignment::kAdded
                  : outcome == QuotaDriverIo::AlignOutcome::kMoving ? FilterAlignment::kMoving
                                                                    : FilterAlignment::kStale;
    }
    if (report) report(note);
  }
  _pclDriver->StartEnumeration();
  _pclPolicy->ReleaseChanges();
  return result;
}

uint32_t GVDBApi::Rename(const char* old_device, const char* old_path, const char* new_device,
                         const char* new_path) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!TextFits(old_device, kDeviceChars) || !TextFits(old_path, kPathChars) ||
      !TextFits(new_device, kDeviceChars) || !TextFits(new_path, kPathChars)) {
    return kInvalidParameter;
  }
  std::string old_name = std::string(old_device) + old_path;
  if (old_name.size() > kObjectNameMax) return kInvalidParameter;
  if (!CallerMayChangeQuotas()) return kPrivilegeNotHeld;
  return _pclPolicy->Rename(old_name.c_str(), new_path, new_device);
}

uint32_t GVDBApi::Scan(const char* device, const char* path) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars)) return kInvalidParameter;
  return _pclDriver->Rescan(device, path);
}

int32_t GVDBApi::DoesObjectExist(const char* object_name) {
  if (_pclPolicy == nullptr || object_name == nullptr) return 0;
  return _pclPolicy->Exists(object_name);
}

uint32_t GVDBApi::CvtErrorCodeToMsg(uint32_t code, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return kInvalidParameter;
  buffer[0] = '\0';
  DWORD language = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, language, buffer,
                        size, nullptr);
}

uint32_t GVDBApi::CleanupInvalidUsers(const char* object_name) {
  if (_pclPolicy == nullptr) return kNotEnoughMemory;
  std::vector<std::string> invalid;
  try {
    auto record = std::make_unique<GravonelDbRec>();
    _pclPolicy->EndWalk();
    while (_pclPolicy->NextOfObject(object_name, record.get()) == 0) {
      if (record->IsAttributeSet(GravonelBaseDbRec::eNoFileOwner)) continue;
      record->TerminateTexts();
      const char* owner = record->_acFileOwner;
      if (owner[0] == '\0') continue;
      bool valid = true;
      if (OwnerIsValid(owner, &valid) != 0) {
        _pclPolicy->EndWalk();
        return kNotEnoughMemory;
      }
      if (!valid) invalid.emplace_back(owner);
    }
  } catch (const std::bad_alloc&) {
    _pclPolicy->EndWalk();
    return kNotEnoughMemory;
  }
  _pclPolicy->EndWalk();
  for (const std::string& owner : invalid) _pclPolicy->DeleteOwner(object_name, owner.c_str());
  return 0;
}

}  // namespace gv
