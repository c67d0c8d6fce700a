#include "gv/GVDBApi.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "DeviceChannel.h"
#include "QuotaDriverIo.h"
#include "QuotaRecordMap.h"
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

// The path of a record read from the filter (its object name after its
// device name).
std::string PathOf(const GravonelBaseDbRec& entry) {
  char path[GravonelBaseDbRec::kObjectNameSize];
  entry.GetFileName(path);
  return path;
}

// The identity of the folder a record's object names now (inode number 0:
// none there, or no DOS name to reach it by).
GvFolderIdentity FolderNow(const GravonelBaseDbRec& record) {
  quota_map::SaveTarget target;
  if (quota_map::FindSaveTarget(record, &target) != 0) return GvFolderIdentity{};
  return ActiveDeviceChannel().FolderIdentity(target.mapped_name.c_str());
}

// The identity of the folder now at device + path.
GvFolderIdentity FolderAt(const GravonelBaseDbRec& like, const std::string& device, const std::string& path) {
  GravonelBaseDbRec there = like;
  if (there.SetObjectName(device.c_str(), path.c_str()) != 0) return GvFolderIdentity{};
  return FolderNow(there);
}

// Whether the folder now at an entry's name (`now`) is the folder a record
// keeps the identity of: the same folder by a generation or birth time, or
// by the inode number where neither side keeps more (a record of before
// them; a file system without them). A record that keeps no identity is
// taken for the entry's only at its own name.
bool SameFolder(const GvFolderIdentity& now, const GvFolderIdentity& kept, bool same_name) {
  switch (GvCompareFolderIdentity(now, kept)) {
    case GvFolderMatch::kSame:
    case GvFolderMatch::kInodeOnly:
      return true;
    case GvFolderMatch::kUnknown:
      return same_name;
    case GvFolderMatch::kDifferent:
      return false;
  }
  return false;
}

// The DOS name ("X:\path") of a record's object as things stand now; its
// object name when it has none.
std::string DosNameOf(const GravonelBaseDbRec& record) {
  quota_map::SaveTarget target;
  return quota_map::FindSaveTarget(record, &target) == 0 ? target.mapped_name : std::string(record.GetObjectName());
}

// Whether the record's object names a file as things stand now.
bool NamesAFile(const GravonelBaseDbRec& record) {
  quota_map::SaveTarget target;
  if (quota_map::FindSaveTarget(record, &target) != 0) return false;
  return ActiveDeviceChannel().IsFile(target.mapped_name.c_str());
}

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

// Whether the entry at `entry`'s name and the record that its id names are
// one quota: the folder now at the entry's name is the record's.
bool EntryIsRecords(const GravonelBaseDbRec& entry, const GravonelDbRec& record) {
  const bool same_name = CompareNoCase(entry.GetObjectName(), record.GetObjectName()) == 0;
  return SameFolder(FolderNow(entry), PolicyStore::FolderIdOf(record), same_name);
}

// Whether a policy record is shown to be the quota of a folder that is
// there and is not the folder now at an object's name (now: that folder's
// identity, inode number 0 when none is there): the folder at the record's
// own name is the one whose identity it keeps, and another.
bool AnotherFoldersRecord(const GvFolderIdentity& now, const GravonelDbRec& record) {
  const GvFolderIdentity own = FolderNow(record);
  if (own.inode == 0 || !SameFolder(own, PolicyStore::FolderIdOf(record), false)) return false;
  return now.inode == 0 || !SameFolder(now, own, false);
}

// Whether the filter's entry at device + path and the record are one quota.
bool EntryAtIsRecords(const std::string& device, const std::string& path, const GravonelDbRec& record) {
  GravonelBaseDbRec there = record;
  if (there.SetObjectName(device.c_str(), path.c_str()) != 0) return false;
  return EntryIsRecords(there, record);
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

uint32_t GVDBApi::JoinOwnRecord(const GravonelBaseDbRec& entry, const char* owner, GravonelDbRec* record,
                                 bool* alone) {
  auto found = std::make_unique<GravonelDbRec>();
  uint32_t result = _pclPolicy->Find(entry.GetObjectName(), owner, found.get(), 0);
  if (result != 0) return result;
  std::vector<Located> entries;
  if (uint32_t walked = CollectEntries(&entries)) return walked;
  for (const Located& e : entries) {
    if (e.id != found->GetRecordId()) continue;
    // Its entry is elsewhere: the record follows its folder there when the
    // new record is made (also one that keeps no folder identity to tell).
    // An entry that is not on the record's folder does not take it; nor
    // does this one.
    if (PolicyStore::FolderIdOf(*found).inode == 0 || EntryAtIsRecords(e.device, e.path, *found))
      return kNoMoreItems;
    *alone = true;
    return 0;
  }
  // No entry keeps it: this folder's quota only where it keeps this
  // folder's identity (not a record of before identities, nor another
  // folder's).
  if (!SameFolder(FolderNow(entry), PolicyStore::FolderIdOf(*found), false)) {
    *alone = true;
    return 0;
  }
  *record = *found;
  if (CallerMayChangeQuotas()) _pclDriver->StampRecordId(entry, static_cast<uint16_t>(record->GetRecordId()));
  return 0;
}

uint32_t GVDBApi::MergeOrCreate(const GravonelBaseDbRec& entry, const char* owner, GravonelDbRec* record,
                               uint16_t entry_id) {
  // Found, the policy record is read straight into the caller's record (a
  // failed search leaves it as it was).
  uint32_t result;
  // The entry is read without a policy record, and none is made for it.
  bool alone = false;
  if (entry_id != 0) {
    // The entry's own record, wherever its folder was named when it was
    // stored: the filter follows renames as they happen, so its name is
    // the folder's, and the record is made to say so.
    // Only a record named elsewhere has its folder looked at: a read of an
    // entry at its record's name opens no folder.
    result = _pclPolicy->FindById(entry_id, record);
    if (result == 0 && CompareNoCase(record->GetObjectName(), entry.GetObjectName()) != 0) {
      if (!EntryIsRecords(entry, *record)) {
        // The id names another folder's quota (a quota file or policy
        // database restored from an older copy): that record stays where it
        // is, and the entry is read with its folder's own record, by name;
        // without one, alone: a record made for it would take the entry
        // from the quota whose id it keeps before anybody has said which
        // is right.
        result = _pclPolicy->Find(entry.GetObjectName(), owner, record, 0);
        if (result == kNoMoreItems || (result == 0 && !EntryIsRecords(entry, *record))) {
          alone = true;
          result = 0;
        }
      } else if (CallerMayChangeQuotas()) {
        _pclPolicy->Follow(entry_id, entry.GetDeviceName(), PathOf(entry).c_str());
      }
    } else if (result == kNoMoreItems) {
      // No record has the id (a policy database restored from before it):
      // the folder's own record of its name is joined, never replaced.
      result = JoinOwnRecord(entry, owner, record, &alone);
    }
  } else {
    result = _pclPolicy->Find(entry.GetObjectName(), owner, record, 0);
    // An entry of a quota file of before ids takes the id of its record.
    if (result == 0 && CallerMayChangeQuotas())
      _pclDriver->StampRecordId(entry, static_cast<uint16_t>(record->GetRecordId()));
  }
  if (alone) {
    record->Clear();
    BasePart(record) = entry;
  } else if (result == kNoMoreItems) {
    CleanObjectOnce(entry.GetObjectName());
    result = CreatePolicyRecord(entry, record);
    // Another session made the record since it was looked for: read that
    // one rather than report its different record id.
    if (result != kRecordIdDiffers) return result;
    if (_pclPolicy->Find(entry.GetObjectName(), owner, record, 0) != 0) return result;
  } else if (result != 0) {
    return result;
  }
  // What the filter holds and enforces: the folder's present name, the
  // limits, thresholds and flags, and the usage.
  record->SetObjectName(entry.GetDeviceName(), PathOf(entry).c_str());
  std::memcpy(record->_acMappedName, entry._acMappedName, sizeof record->_acMappedName);
  record->SetPermQuota(entry.GetPermQuota());
  record->SetOverDraft(entry.GetOverDraft());
  std::memcpy(record->_aucThreshPercent, entry._aucThreshPercent, sizeof record->_aucThreshPercent);
  record->SetHighWaterMark(entry.GetHighWaterMark());
  record->SetUsedQuota(entry.GetUsedQuota());
  record->_uiAttributes = entry.GetAttributes();
  HideMailPasswords(record);
  return 0;
}

namespace {

// An entry of the walk whose names a record cannot hold is named in the
// record's mapped name, cut with "..." where it does not fit, so that a
// listing can say which one it passes over.
void NameUnfitEntry(const std::string& name, GravonelBaseDbRec* record) {
  record->Clear();
  char* field = record->_acMappedName;
  const size_t room = sizeof record->_acMappedName;
  std::memset(field, 0, room);
  if (name.size() < room) {
    std::memcpy(field, name.data(), name.size());
    return;
  }
  // The longest prefix of whole characters that leaves room for "...".
  size_t cut = room - 4;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::memcpy(field, name.data(), cut);
  std::memcpy(field + cut, "...", 3);
}

}  // namespace

uint32_t GVDBApi::Get(GravonelDbRec* record) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  StartContextIfNone();
  GravonelBaseDbRec local;
  uint32_t result = _pclDriver->GetNext(&local);
  if (result == 0) return MergeOrCreate(local, local.GetFileOwner(), record, _pclDriver->KeptRecordId());
  if (result == kNoneMapped) return ResultOf1332(local.GetObjectName());
  if (result == ERROR_FILENAME_EXCED_RANGE || result == ERROR_INVALID_NAME) {
    record->Clear();
    NameUnfitEntry(_pclDriver->KeptNameText(), record);
  }
  return result;
}

uint32_t GVDBApi::Get(GravonelBaseDbRec* record, int32_t create) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  StartContextIfNone();
  GravonelBaseDbRec local;
  uint32_t result = _pclDriver->GetNext(&local);
  if (result == kNoneMapped) return ResultOf1332(local.GetObjectName());
  if (result == ERROR_FILENAME_EXCED_RANGE || result == ERROR_INVALID_NAME)
    NameUnfitEntry(_pclDriver->KeptNameText(), record);
  if (result != 0) return result;
  *record = local;
  if (create != 0) return 0;
  auto policy = std::make_unique<GravonelDbRec>();
  const uint16_t entry_id = _pclDriver->KeptRecordId();
  result = entry_id != 0 ? _pclPolicy->FindById(entry_id, policy.get())
                         : _pclPolicy->Find(local.GetObjectName(), local.GetFileOwner(), policy.get(), 0);
  bool alone = false;
  if (result == kNoMoreItems && entry_id != 0) result = JoinOwnRecord(local, local.GetFileOwner(), policy.get(), &alone);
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
  if (mode == 0) return MergeOrCreate(local, local.GetFileOwner(), record, _pclDriver->KeptRecordId());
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
  if (mode == 0) return MergeOrCreate(local, local.GetFileOwner(), record, _pclDriver->KeptRecordId());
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

uint32_t GVDBApi::Delete(const char* device, const char* path, std::vector<FilterAlignment>* kept) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars)) return kInvalidParameter;
  std::string object_name = std::string(device) + path;
  if (object_name.size() > kObjectNameMax) return kInvalidParameter;
  // Saves wait until both halves of the delete are done, as deletes wait
  // for a save's: a save of the same quota between the filter's delete and
  // the policy record's would leave the one without the other.
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  uint32_t result = DeleteBothHalves(device, path, object_name, kept);
  _pclPolicy->ReleaseChanges();
  return result;
}

uint32_t GVDBApi::DeleteBothHalves(const char* device, const char* path, const std::string& object_name,
                                   std::vector<FilterAlignment>* kept) {
  const std::vector<Located> deleted = EntriesAt(device, path, nullptr);
  uint32_t driver = _pclDriver->DeleteObject(device, path);
  if (driver == kPathNotFound) driver = kFileNotFound;
  if (driver != 0 && driver != kFileNotFound) return driver;
  // The filter was not reached for an object that is gone: the caller's
  // right to change quotas is checked here instead.
  if (driver == kFileNotFound && !CallerMayChangeQuotas()) return kPrivilegeNotHeld;
  uint32_t policy = DeletePolicyHalf(deleted, device, path, nullptr, kept);
  if (policy != kNoMoreItems) return policy;
  return driver;
}

uint32_t GVDBApi::Delete(const char* device, const char* path, const char* owner,
                         std::vector<FilterAlignment>* kept) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars) || !TextFits(owner, kOwnerChars))
    return kInvalidParameter;
  std::string object_name = std::string(device) + path;
  if (object_name.size() > kObjectNameMax || std::strlen(owner) > kOwnerMax) return kInvalidParameter;
  // Both halves in one hold of the change lock, as for the object's delete.
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  const std::vector<Located> deleted = EntriesAt(device, path, owner);
  uint32_t result = _pclDriver->DeleteOwnerEntry(device, path, owner);
  std::string canonical;
  if (result == 0 && QuotaDriverIo::CanonicalOwner(owner, &canonical) != 0) canonical = owner;
  if (result == 0) {
    uint32_t policy = DeletePolicyHalf(deleted, device, path, canonical.c_str(), kept);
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
  // Only a folder has a quota, whichever client asks.
  if (NamesAFile(*record)) return ERROR_DIRECTORY;
  // Other saves wait until both halves of this one are written: what the
  // policy database would refuse is refused before the filter changes, and
  // a refusal that comes only afterwards (a failing database) puts the
  // filter's entry back, so the two halves never disagree after a failed
  // save. The filter changes without counting; a count runs once the lock
  // is let go, so other saves do not wait for a walk of the object's files
  // (a recount of the whole object, which any later save or count may
  // repeat).
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  const uint32_t caller_id = record->GetRecordId();
  uint32_t result = SaveHeld(record, if_unchanged);
  QuotaDriverIo::SaveUndo undo;
  if (result == 0) {
    // The folder the quota is saved for, so that a start that finds the
    // filter without its entry puts it back on that folder only. Whatever
    // identity the caller's record carried is not kept.
    PolicyStore::SetFolderId(record, FolderNow(*record));
    uint16_t kept_id = static_cast<uint16_t>(record->GetRecordId());
    result = _pclDriver->Save(record, 0, &undo, kept_id);
    if (result == 0) {
      result = _bNewRecord ? _pclPolicy->SaveReplacing(record, _uiStaleId) : _pclPolicy->Save(record, if_unchanged);
      if (result != 0) _pclDriver->Undo(undo);
    }
    // A new record's id, drawn by the store, goes to the entry too.
    if (result == 0 && record->GetRecordId() != kept_id)
      _pclDriver->StampRecordId(*record, static_cast<uint16_t>(record->GetRecordId()));
    // A failed save gives the caller's record back with its own id (one
    // to be stored anew was cleared).
    if (result != 0) record->SetRecordId(caller_id);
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

uint32_t GVDBApi::SaveHeld(GravonelDbRec* record, bool if_unchanged) {
  _uiStaleId = 0;
  _bNewRecord = false;
  // The quota the filter holds at the record's name and owner is the
  // record with the id its entry keeps: that record follows the name
  // first, and a record with another id is not the quota saved there.
  uint16_t entry_id = 0;
  const bool entry_here = _pclDriver->FindEntry(*record, &entry_id) == 0;
  std::vector<Located> entries;
  if (!entry_here && record->GetRecordId() != 0) {
    // A quota whose folder was renamed away since it was read is not the
    // quota at this name, whatever folder is there now: its entry is
    // elsewhere, and a save here would give it a second folder.
    if (uint32_t walked = CollectEntries(&entries)) return walked;
    for (const Located& e : entries)
      if (e.id == record->GetRecordId()) return kRecordIdDiffers;
  }
  if (entry_here && entry_id != 0) {
    // A record of the entry's id that is another folder's quota is not the
    // quota saved here.
    auto own = std::make_unique<GravonelDbRec>();
    if (_pclPolicy->FindById(entry_id, own.get()) == 0 && EntryIsRecords(*record, *own)) {
      if (record->GetRecordId() != entry_id) return kRecordIdDiffers;
      uint32_t followed = _pclPolicy->Follow(entry_id, record->GetDeviceName(), PathOf(*record).c_str());
      if (followed != 0) return followed;
    }
  }
  // Stored as a new record (the entry gets its new id), in place of the
  // pair's record stale_id when that is not 0.
  auto as_new = [&](uint32_t stale_id) {
    _bNewRecord = true;
    _uiStaleId = stale_id;
    record->SetRecordId(0);
    return 0u;
  };
  uint32_t result = _pclPolicy->CheckSave(record, if_unchanged);
  if (result == 0 && entry_here && record->GetRecordId() != 0 && record->GetRecordId() != entry_id) {
    // Another entry keeps the id this save would give the entry here (a
    // quota file restored from an older copy): two entries never keep one
    // id. The record, this folder's own, is stored anew for this entry;
    // the other entry keeps its id. One that is not this folder's is not
    // the quota saved here.
    if (uint32_t walked = entries.empty() ? CollectEntries(&entries) : 0) return walked;
    for (const Located& e : entries) {
      if (e.id != record->GetRecordId()) continue;
      auto stored = std::make_unique<GravonelDbRec>();
      if (uint32_t rc = _pclPolicy->FindById(e.id, stored.get())) return rc == kNoMoreItems ? kRecordIdDiffers : rc;
      if (!SameFolder(FolderNow(*record), PolicyStore::FolderIdOf(*stored), true)) return kRecordIdDiffers;
      return as_new(e.id);
    }
  }
  // The pair's stored record is not the quota at this name: its folder
  // was renamed away (the record follows it there) or removed, its quota
  // with it (the record names no quota in force and does not block a new
  // one). An entry of before ids keeps the record of its name.
  for (int pass = 0; pass < 2 && result == kRecordIdDiffers && !if_unchanged && (!entry_here || entry_id != 0);
       ++pass) {
    auto stored = std::make_unique<GravonelDbRec>();
    const char* owner = record->GetFileOwner();
    if (_pclPolicy->Find(record->GetObjectName(), owner, stored.get(), owner[0] == '\0' ? 1 : 0,
                         record->GetRecordId()) != 0)
      break;
    entries.clear();
    if (uint32_t walked = CollectEntries(&entries)) return walked;
    // The entry that keeps the stored record's id is its quota only on the
    // record's folder (or where the record keeps no folder to tell).
    const GvFolderIdentity kept = PolicyStore::FolderIdOf(*stored);
    const Located* elsewhere = nullptr;
    for (const Located& e : entries)
      if (e.id == stored->GetRecordId() && (kept.inode == 0 || EntryAtIsRecords(e.device, e.path, *stored)))
        elsewhere = &e;
    if (elsewhere == nullptr) {
      // No quota in force keeps it. A record of another folder that has a
      // quota in force (an entry is on it, keeping another id: a policy
      // database or quota file restored from an older copy) is that
      // folder's and is left; this folder's record is made beside it.
      // Else it is stale: this folder's, of a removed folder, or of before
      // folder identities, and replaced.
      const GvFolderIdentity now = FolderNow(*record);
      bool others = false;
      if (kept.inode != 0 && !SameFolder(now, kept, false))
        for (const Located& e : entries)
          if (!others && SameFolder(FolderAt(*record, e.device, e.path), kept, false)) others = true;
      return as_new(others ? 0 : stored->GetRecordId());
    }
    if (uint32_t followed = _pclPolicy->Follow(stored->GetRecordId(), elsewhere->device.c_str(),
                                               elsewhere->path.c_str()))
      return followed;
    result = _pclPolicy->CheckSave(record, if_unchanged);
  }
  return result;
}

uint32_t GVDBApi::CollectEntries(std::vector<Located>* entries) {
  QuotaDriverIo walk;
  GravonelBaseDbRec entry;
  for (;;) {
    uint32_t rc = walk.GetNext(&entry);
    if (rc == kNoMoreItems) return 0;
    // An entry of a removed account, or with names the record cannot hold,
    // is passed over: the walk goes on after it.
    if (rc == kNoneMapped || rc == ERROR_FILENAME_EXCED_RANGE || rc == ERROR_INVALID_NAME) continue;
    if (rc != 0) return rc;
    entry.TerminateTexts();
    entries->push_back(Located{entry.GetDeviceName(), PathOf(entry),
                               entry.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner) ? "" : entry._acFileOwner,
                               walk.KeptRecordId(), entry.GetPermQuota()});
  }
}

uint32_t GVDBApi::SettleRecordsAt(const std::string& object_name, const char* owner, int* deleted, bool held_too) {
  std::vector<Located> entries;
  if (uint32_t walked = CollectEntries(&entries)) return walked;
  auto found = std::make_unique<GravonelDbRec>();
  std::vector<GravonelDbRec> named;
  _pclPolicy->EndWalk();
  while (_pclPolicy->NextOfObject(object_name.c_str(), found.get()) == 0) {
    found->TerminateTexts();
    if (owner == nullptr || CompareNoCase(found->GetFileOwner(), owner) == 0) named.push_back(*found);
  }
  _pclPolicy->EndWalk();
  uint32_t result = 0;
  for (const GravonelDbRec& record : named) {
    const uint32_t id = record.GetRecordId();
    const Located* at = nullptr;
    for (const Located& e : entries)
      if (e.id == id) at = &e;
    // A record follows the entry that keeps its id where that entry is on
    // its folder (or the record keeps no folder identity to tell). One
    // that an entry not on its folder keeps is left as it is, unless
    // held_too and it is the quota of the folder at this name.
    uint32_t rc = 0;
    const GvFolderIdentity kept = PolicyStore::FolderIdOf(record);
    if (at != nullptr && (kept.inode == 0 || EntryAtIsRecords(at->device, at->path, record))) {
      rc = _pclPolicy->Follow(id, at->device.c_str(), at->path.c_str());
    } else if (at != nullptr && !(held_too && SameFolder(FolderNow(record), kept, false))) {
      continue;
    } else {
      rc = _pclPolicy->DeleteById(id);
      if (rc == 0 && deleted) ++*deleted;
    }
    if (rc != 0 && rc != kNoMoreItems) result = rc;
  }
  return result;
}

std::vector<GVDBApi::Located> GVDBApi::EntriesAt(const char* device, const char* path, const char* owner) {
  std::vector<Located> found;
  QuotaDriverIo walk;
  GravonelBaseDbRec entry;
  auto keep = [&] {
    if (walk.KeptRecordId() == 0) return;
    entry.TerminateTexts();
    found.push_back(Located{device, path, entry.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner) ? "" : entry._acFileOwner,
                            walk.KeptRecordId(), entry.GetPermQuota()});
  };
  if (owner != nullptr) {
    if (walk.GetOwnerEntry(device, path, owner, &entry) == 0) keep();
    return found;
  }
  for (int i = 0; i < 4096; ++i) {
    uint32_t rc = walk.GetObjectEntry(device, path, &entry);
    if (rc != 0 && rc != kNoneMapped && rc != ERROR_FILENAME_EXCED_RANGE) break;
    keep();
  }
  return found;
}

uint32_t GVDBApi::DeletePolicyHalf(const std::vector<Located>& entries, const char* device, const char* path,
                                   const char* owner, std::vector<FilterAlignment>* kept) {
  const std::string object_name = std::string(device) + path;
  GravonelBaseDbRec here;
  here.Clear();
  if (uint32_t refused = here.SetObjectName(device, path)) return refused;
  const GvFolderIdentity now = FolderNow(here);
  // The records of the deleted entries by their ids, wherever they were
  // last named, where each is the quota of the folder at this name; then
  // what else is named here and is this folder's.
  int deleted = 0;
  auto record = std::make_unique<GravonelDbRec>();
  for (const Located& e : entries) {
    uint32_t rc = _pclPolicy->FindById(e.id, record.get());
    if (rc == kNoMoreItems) continue;
    if (rc != 0) return rc;
    record->TerminateTexts();
    if (AnotherFoldersRecord(now, *record)) {
      // The entry kept another folder's record id (a quota file or policy
      // database restored from an older copy): that quota keeps its record.
      if (kept) {
        FilterAlignment note;
        note.kind = FilterAlignment::kDisagrees;
        note.object = DosNameOf(*record);
        note.owner = e.owner;
        note.limit = record->GetPermQuota();
        note.record_id = record->GetRecordId();
        note.entry_object = DosNameOf(here);
        note.entry_id = e.id;
        note.entry_limit = e.limit;
        kept->push_back(note);
      }
      continue;
    }
    rc = _pclPolicy->DeleteById(e.id);
    if (rc == 0) ++deleted;
    else if (rc != kNoMoreItems) return rc;
  }
  if (uint32_t rc = SettleRecordsAt(object_name, owner, &deleted, true)) return rc;
  return deleted > 0 ? 0 : kNoMoreItems;
}

uint32_t GVDBApi::AlignFilter(const std::function<void(const FilterAlignment&)>& report) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  std::vector<GravonelBaseDbRec> records;
  std::vector<PolicyStore::RecordKeys> keys;
  uint32_t result = _pclPolicy->Records(&records, &keys);
  std::vector<Located> entries;
  if (result == 0) result = CollectEntries(&entries);
  auto same_pair = [](const Located& e, const GravonelBaseDbRec& r) {
    return CompareNoCase((e.device + e.path).c_str(), r.GetObjectName()) == 0 &&
           CompareNoCase(e.owner.c_str(), r.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner) ? "" : r._acFileOwner) == 0;
  };
  for (size_t i = 0; result == 0 && i < records.size(); ++i) {
    GravonelBaseDbRec& record = records[i];
    const uint32_t id = keys[i].id;
    FilterAlignment note;
    note.record_id = id;
    note.owner = record.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner) ? "" : record._acFileOwner;
    note.limit = record.GetPermQuota();
    const Located* own = nullptr;       // the entry that keeps the record's id
    const Located* unnumbered = nullptr;  // an entry of before ids at the record's name
    const Located* other = nullptr;     // another quota's entry at the record's name
    for (const Located& e : entries) {
      if (e.id != 0 && e.id == id) own = &e;
      else if (same_pair(e, record)) (e.id == 0 ? unnumbered : other) = &e;
    }
    auto name_of = [](const GravonelBaseDbRec& r) { return DosNameOf(r); };
    // The record and an entry that are not one quota: both named, neither
    // touched.
    auto disagree = [&](const Located& e) {
      FilterAlignment said = note;
      said.kind = FilterAlignment::kDisagrees;
      said.object = name_of(record);
      GravonelBaseDbRec there = record;
      said.entry_object = there.SetObjectName(e.device.c_str(), e.path.c_str()) == 0 ? name_of(there)
                                                                                    : e.device + e.path;
      said.entry_id = e.id;
      said.entry_limit = e.limit;
      if (report) report(said);
    };
    bool may_add = false;
    if (const Located* at = own ? own : unnumbered) {
      // The entry is this record's quota only on the folder the record was
      // saved for.
      const bool same_name = CompareNoCase((at->device + at->path).c_str(), record.GetObjectName()) == 0;
      const GvFolderIdentity now = FolderAt(record, at->device, at->path);
      if (!SameFolder(now, keys[i].folder, same_name)) {
        disagree(*at);
        continue;
      }
      // A record of before folder identities, or of before generations and
      // birth times, learns its folder's now that the filter shows where
      // the folder is.
      const uint32_t kept_parts = keys[i].folder.known;
      if (now.inode != 0 && (now.known & kept_parts) == kept_parts &&
          std::memcmp(&now, &keys[i].folder, sizeof now) != 0 && _pclPolicy->Follow(id, at->device.c_str(), at->path.c_str(), &now) == 0)
        keys[i].folder = now;
    }
    if (own != nullptr && CompareNoCase((own->device + own->path).c_str(), record.GetObjectName()) != 0) {
      // The folder was renamed while nobody told the record: it follows.
      FilterAlignment renamed = note;
      renamed.kind = FilterAlignment::kRenamed;
      renamed.old_object = record._acMappedName[0] ? record._acMappedName : record.GetObjectName();
      renamed.error = _pclPolicy->Follow(id, own->device.c_str(), own->path.c_str(), &keys[i].folder);
      if (renamed.error != 0) renamed.kind = FilterAlignment::kFailed;
      record.SetObjectName(own->device.c_str(), own->path.c_str());
      renamed.object = name_of(record);
      if (report) report(renamed);
      if (renamed.error != 0) continue;
    } else if (own == nullptr && unnumbered == nullptr) {
      // No entry holds the record. Its quota goes back into the filter only
      // on the very folder it was saved for, shown to be that folder; never
      // on another quota's folder, nor on a folder made since at its name.
      const GvFolderIdentity folder = FolderNow(record);
      const GvFolderMatch match = GvCompareFolderIdentity(folder, keys[i].folder);
      if (other != nullptr && (match == GvFolderMatch::kSame || match == GvFolderMatch::kInodeOnly)) {
        // Its folder's entry keeps another record id.
        disagree(*other);
        continue;
      }
      may_add = other == nullptr && match == GvFolderMatch::kSame;
      if (!may_add && (other != nullptr || folder.inode != 0)) {
        note.object = name_of(record);
        note.kind = FilterAlignment::kLost;
        note.unproven = other == nullptr && match == GvFolderMatch::kInodeOnly;
        if (report) report(note);
        continue;
      }
    }
    QuotaDriverIo::AlignOutcome outcome = QuotaDriverIo::AlignOutcome::kInLine;
    note.error = _pclDriver->Align(record, static_cast<uint16_t>(id), may_add, &outcome, &note.old_limit,
                                   &note.object);
    if (note.object.empty()) note.object = record.GetObjectName();
    // An owner that no longer resolves: the enumeration's cleanup removes
    // its record.
    if (note.error == kNoneMapped) continue;
    if (note.error == 0 && outcome == QuotaDriverIo::AlignOutcome::kInLine) continue;
    if (note.error == 0 && outcome == QuotaDriverIo::AlignOutcome::kMissing) {
      // No folder at the name: gone, or on its way by a noted move.
      std::string path = PathOf(record);
      outcome = QuotaDriverIo::MoveNoted(record.GetDeviceName(), path) ? QuotaDriverIo::AlignOutcome::kMoving
                                                                       : QuotaDriverIo::AlignOutcome::kStale;
    }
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
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  // Where the filter has the object now, not what the message says
  // happened: renames applied in any order, or again, end the same.
  QuotaDriverIo walk;
  GravonelBaseDbRec entry;
  auto found = std::make_unique<GravonelDbRec>();
  uint32_t result = kNoMoreItems;
  for (int i = 0; i < 4096; ++i) {
    uint32_t rc = walk.GetObjectEntry(new_device, new_path, &entry);
    if (rc == kNoMoreItems) break;
    if (rc == kFileNotFound || rc == kPathNotFound) {
      if (i == 0) result = ERROR_NOT_FOUND;
      break;
    }
    if (rc != 0) {
      if (rc == kNoneMapped) continue;
      result = rc;
      break;
    }
    uint32_t id = walk.KeptRecordId();
    if (id == 0) {
      // An entry of before ids: its record by the old name and owner.
      entry.TerminateTexts();
      const char* owner = entry.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner) ? "" : entry._acFileOwner;
      if (_pclPolicy->Find(old_name.c_str(), owner, found.get(), 0) != 0) continue;
      id = found->GetRecordId();
      walk.StampRecordId(entry, static_cast<uint16_t>(id));
    }
    uint32_t followed = _pclPolicy->Follow(id, new_device, new_path);
    if (followed == 0) {
      if (result == kNoMoreItems) result = 0;
    } else if (followed != kNoMoreItems) {
      result = followed;
    }
  }
  _pclPolicy->ReleaseChanges();
  return result;
}

uint32_t GVDBApi::Scan(const char* device, const char* path) {
  if (!IsReady()) return kNotEnoughMemory;
  if (!TextFits(device, kDeviceChars) || !TextFits(path, kPathChars)) return kInvalidParameter;
  return _pclDriver->Rescan(device, path);
}

uint32_t GVDBApi::GetById(GravonelDbRec* record, uint32_t id) {
  if (!IsReady() || record == nullptr) return kNotEnoughMemory;
  if (id == 0 || id > 0xFFFF) return kInvalidParameter;
  // The filter keeps no index by id: its entries are walked on a walk of
  // their own, so the session's enumeration goes on undisturbed.
  QuotaDriverIo walk;
  GravonelBaseDbRec entry;
  for (;;) {
    uint32_t rc = walk.GetNext(&entry);
    if (rc == kNoMoreItems) return kFileNotFound;
    // An entry whose names a record cannot hold is that quota all the same.
    const bool unfit = rc == ERROR_FILENAME_EXCED_RANGE || rc == ERROR_INVALID_NAME;
    if (unfit && walk.KeptRecordId() == id) return rc;
    if (unfit || rc == kNoneMapped) continue;
    if (rc != 0) return rc;
    if (walk.KeptRecordId() == id) break;
  }
  entry.TerminateTexts();
  return MergeOrCreate(entry, entry.GetFileOwner(), record, static_cast<uint16_t>(id));
}

uint32_t GVDBApi::DeleteById(uint32_t id, const char* device, const char* path, std::string* object) {
  if (!IsReady()) return kNotEnoughMemory;
  if (id > 0xFFFF || !TextFits(device, kDeviceChars) || !TextFits(path, kPathChars)) return kInvalidParameter;
  std::string named = std::string(device) + path;
  if (named.size() > kObjectNameMax) return kInvalidParameter;
  // The existing delete's right: the filter's own check for changes.
  if (!CallerMayChangeQuotas()) return kPrivilegeNotHeld;
  if (!_pclPolicy->HoldChanges()) return ERROR_BADDB;
  // Whether an entry of the filter still keeps the id, also one whose
  // names a record cannot hold (an entry of a removed account is deleted
  // by the walk itself).
  uint32_t result = 0;
  bool kept = false;
  {
    QuotaDriverIo walk;
    GravonelBaseDbRec entry;
    for (;;) {
      uint32_t rc = walk.GetNext(&entry);
      if (rc == kNoMoreItems) break;
      if (rc == kNoneMapped) continue;
      if (rc != 0 && rc != ERROR_FILENAME_EXCED_RANGE && rc != ERROR_INVALID_NAME) {
        result = rc;
        break;
      }
      kept |= id != 0 && walk.KeptRecordId() == id;
    }
  }
  int deleted = 0;
  if (result == 0 && kept) result = ERROR_ALREADY_EXISTS;
  if (result == 0 && id != 0) {
    auto record = std::make_unique<GravonelDbRec>();
    uint32_t found = _pclPolicy->FindById(id, record.get());
    if (found == 0) {
      record->TerminateTexts();
      named = record->GetObjectName();
      if (object) *object = record->SetMappedName();
      result = _pclPolicy->DeleteById(id);
      if (result == 0) ++deleted;
    } else if (found != kNoMoreItems) {
      result = found;
    }
  }
  // What else its folder's name held that no quota in force keeps.
  if (result == 0 && (id == 0 || deleted != 0)) result = SettleRecordsAt(named, nullptr, &deleted, false);
  _pclPolicy->ReleaseChanges();
  if (result == 0 && deleted == 0) return kFileNotFound;
  if (result == kNoMoreItems) return kFileNotFound;
  return result;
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
