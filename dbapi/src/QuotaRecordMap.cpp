/*
 * Converts quota settings and names between GravonelBaseDbRec and QUOTA_BUFFER, and finds the DOS
 * names that requests open. For a save, FindSaveTarget checks the record's names and
 * WriteSaveSettings fills the buffer; for a reply, ReplyNames extracts the names and ApplyReply
 * copies flags, limits and usage into the record. Both directions walk the same two flag tables,
 * so a bit added there is carried both ways. The state kept between calls is DosNameOf's
 * mutex-guarded name cache, which holds for one registry generation.
 */
#include "QuotaRecordMap.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "gvsvc/DosDevices.h"
#include "nt/UnicodeString.h"
#include "win32/Registry.h"

namespace gv::quota_map {

namespace {

using Rec = GravonelBaseDbRec;

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool IsUtf8RoundTrip(std::string_view text) { return GvUtf16ToUtf8(GvUtf8ToUtf16(text)) == text; }

// The text of a UCS-2 field up to its terminator; false when it has none.
bool FieldText16(const char16_t* field, size_t count, std::u16string_view* text) {
  // The scan stops at count, so an unterminated field is not read past its end.
  for (size_t i = 0; i < count; ++i) {
    if (field[i] == 0) {
      *text = std::u16string_view(field, i);
      return true;
    }
  }
  return false;
}

struct AttributeFlag {
  uint32_t attribute;
  uint32_t request;
};

// Attributes carried as request flags (both ways).
constexpr AttributeFlag kMappedFlags[] = {
    {Rec::eCompleteIORegardlessOfQuota, QB_COMPLETE_IO},
    {Rec::eDoNotEnforceQuota, QB_ADVISORY},
    {Rec::eExcludeFromDefaultQuota, QB_EXCLUDE_DEFAULT},
    {Rec::eSendDiskFullError, QB_DISK_FULL},
};

// Attributes carried as user_flags bits 0-2 (bit 3 has its own rule).
constexpr AttributeFlag kUserFlags[] = {
    {Rec::eOwnerIsLocalGroup, kUserFlagLocalGroup},
    {kAttribute010, kUserFlag010},
    {Rec::eOwnerIsGlobalGroup, kUserFlagGlobalGroup},
};

}  // namespace

// For example, flags 0x0001 with user_flags 0x0008 gives 0x00080001, where
// kUserFlagCreatedByServer is set.
uint32_t FlagsWord(const QUOTA_BUFFER& qb) { return static_cast<uint32_t>(qb.flags) | (uint32_t{qb.user_flags} << 16); }

void SetFlagsWord(QUOTA_BUFFER* qb, uint32_t word) {
  qb->flags = static_cast<uint16_t>(word & 0xFFFF);
  qb->user_flags = static_cast<uint16_t>(word >> 16);
}

std::string DosNameOf(std::string_view device) {
  if (EqualNoCase(device, kControlDevice)) return kControlDosName;
  if (device.empty() || device.size() >= gvsvc::kDeviceNameSize) return std::string();
  // The DOS device table lives in the machine's registry: the names found
  // are kept while the machine hive's content stays the same.
  struct Cache {
    std::mutex mutex;
    uint64_t generation = 0;
    std::map<std::string, std::string> names;  // upcased NT device -> DOS name
  };
  // Allocated once and not destroyed, so a call made during process exit still finds the cache.
  static auto* cache = new Cache;
  std::string key(device);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The generation and the table's walk look at the hive once.
  GvRegReadScope scope;
  uint64_t generation = GvRegMachineGeneration();
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (cache->generation != generation) {
      cache->names.clear();
      cache->generation = generation;
    }
    auto it = cache->names.find(key);
    // Generation 0 bypasses the cache both here and at the store below, so each such call walks
    // the table.
    if (generation != 0 && it != cache->names.end()) return it->second;
  }
  std::string nt(device);
  char dos[gvsvc::kDeviceNameSize] = {};
  gvsvc::NtDeviceToDosName(nt.c_str(), dos, sizeof dos);
  // The lock is not held during the table walk, so the generation must be compared again before
  // storing. An empty result is stored too: a device without a DOS name is remembered as such
  // until the generation changes.
  std::lock_guard<std::mutex> lock(cache->mutex);
  // Kept only under the generation the table was read at (a newer one
  // written by this process meanwhile only costs a walk more).
  if (generation != 0 && cache->generation == generation) cache->names[key] = dos;
  return dos;
}

std::string DosNameOf(std::string_view device, const DeviceMapping* known) {
  if (known && !known->dos.empty() && EqualNoCase(device, known->device)) return known->dos;
  return DosNameOf(device);
}

uint32_t HandleName(const char* device, const char* path, std::string* name, DeviceMapping* mapping) {
  if (device == nullptr || path == nullptr || device[0] == '\0') return 87;
  std::string dos = DosNameOf(device);
  if (dos.empty()) return 3;
  // Filled before the length check, so mapping is set even when an overlong name then returns 87,
  // while *name stays as it was.
  if (mapping) {
    mapping->device = device;
    mapping->dos = dos;
  }
  dos += path;
  if (dos.size() > kMaxHandleName) return 87;
  *name = std::move(dos);
  return 0;
}

uint32_t CheckObjectPath(std::string_view device, std::string_view path) {
  constexpr uint32_t kBad = 123;
  if (path.empty()) return EqualNoCase(device, kControlDevice) ? 0 : kBad;
  if (path.front() != '\\' || !IsUtf8RoundTrip(path)) return kBad;
  // The root must pass before the trailing backslash test, which would refuse it.
  if (path == "\\") return 0;
  if (path.back() == '\\') return kBad;
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '/') return kBad;
  }
  size_t at = 1;
  // For "\a\b" (size 4) the parts are "a" at 1 and "b" at 3, then at becomes 5 and the loop ends.
  // In "\a\\b" the search from 3 finds a backslash at 3, so the part is empty and refused.
  while (at <= path.size()) {
    size_t end = path.find('\\', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return kBad;
    at = end + 1;
  }
  return 0;
}

uint32_t FindSaveTarget(const GravonelBaseDbRec& record, SaveTarget* target) {
  std::string_view device = hc::FieldText(record._acDeviceName, sizeof record._acDeviceName);
  std::string_view object = hc::FieldText(record._acObjectName, sizeof record._acObjectName);
  // The prefix match is case-sensitive and does not look for a component boundary. Device
  // "...\Partition1" with object "...\Partition10\x" passes here, but leaves the path "0\x", which
  // CheckObjectPath refuses for its missing backslash.
  if (device.empty() || object.size() < device.size() || object.substr(0, device.size()) != device) return 87;
  std::string_view path = object.substr(device.size());
  if (uint32_t bad = CheckObjectPath(device, path)) return bad;
  if (!IsUtf8RoundTrip(device)) return 123;
  // Lengths are counted in UTF-16 units, and >= keeps room for the terminator.
  if (GvUtf8ToUtf16(device).size() >= QB_VOLUME_NAME_CHARS || GvUtf8ToUtf16(path).size() >= QB_OBJECT_PATH_CHARS)
    return 206;
  std::string dos = DosNameOf(device);
  if (dos.empty()) return 3;
  std::string mapped = dos + std::string(path);
  if (mapped.size() >= Rec::kMappedNameSize) return 206;
  // target is written only after every check has passed, so a refused record leaves it unchanged.
  target->device = std::string(device);
  target->path = std::string(path);
  target->mapped_name = std::move(mapped);
  return 0;
}

uint32_t WriteSaveSettings(GravonelBaseDbRec* record, int32_t scan, QUOTA_BUFFER* qb) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Tested before the first write to qb. A limit of 2^63 would turn negative in the signed field,
  // and ApplyReply would read it back as 0.
  if (record->GetPermQuota() > kMax || record->GetOverDraft() > kMax) return 87;
  qb->perm_quota = static_cast<int64_t>(record->GetPermQuota());
  qb->overdraft = static_cast<int64_t>(record->GetOverDraft());
  std::memcpy(qb->thresh_percent, record->_aucThreshPercent, sizeof qb->thresh_percent);
  // Starts from the word already in qb, so bits that neither the tables nor the lines below touch
  // survive the save.
  uint32_t word = FlagsWord(*qb);
  for (const AttributeFlag& f : kMappedFlags) {
    word = record->IsAttributeSet(f.attribute) ? (word | f.request) : (word & ~f.request);
  }
  for (const AttributeFlag& f : kUserFlags) {
    word = record->IsAttributeSet(f.attribute) ? (word | f.request) : (word & ~f.request);
  }
  // Cleared first, so the bit is set again only when the record carries both marks.
  word &= ~kUserFlagCreatedByServer;
  if (!record->IsAttributeSet(Rec::eForwardCreatedByServer)) {
    record->TurnAttributeOff(Rec::eForwardCreatedByServer | Rec::eCreatedByServer);
  } else if (record->IsAttributeSet(Rec::eCreatedByServer)) {
    word |= kUserFlagCreatedByServer;
  }
  word = scan == 0 ? (word | QB_NO_SCAN) : (word & ~QB_NO_SCAN);
  SetFlagsWord(qb, word);
  return 0;
}

uint32_t ReplyNames(const QUOTA_BUFFER& qb, std::string* device, std::string* path) {
  std::u16string_view device16, path16;
  if (!FieldText16(qb.volume_name, QB_VOLUME_NAME_CHARS, &device16) ||
      !FieldText16(qb.object_path, QB_OBJECT_PATH_CHARS, &path16)) {
    return 206;
  }
  std::string d = GvUtf16ToUtf8(device16);
  std::string p = GvUtf16ToUtf8(path16);
  // A lone surrogate has no UTF-8 form, so converting back and comparing exposes a name that was
  // altered.
  if (GvUtf8ToUtf16(d) != device16 || GvUtf8ToUtf16(p) != path16) return 123;
  // Sizes here are UTF-8 bytes, not UTF-16 units. With a 28-byte device name, a path of 71 bytes
  // just fits the 99 allowed and one of 72 is refused.
  if (d.size() >= Rec::kDeviceNameSize || d.size() + p.size() >= Rec::kObjectNameSize) return 206;
  *device = std::move(d);
  *path = std::move(p);
  return 0;
}

// "CORP" and "nobody" give "CORP\nobody", while "BUILTIN" and "Administrators" give
// "Administrators".
std::string OwnerText(std::string_view account, std::string_view domain, std::string_view computer) {
  if (domain.empty() || EqualNoCase(domain, "BUILTIN") || EqualNoCase(domain, computer)) return std::string(account);
  std::string text(domain);
  text += '\\';
  text += account;
  return text;
}

void ApplyReply(const QUOTA_BUFFER& qb, GravonelBaseDbRec* record) {
  uint32_t word = FlagsWord(qb);
  for (const AttributeFlag& f : kMappedFlags) {
    if (word & f.request) {
      record->TurnAttributeOn(f.attribute);
    } else {
      record->TurnAttributeOff(f.attribute);
    }
  }
  // Nothing is cleared here, so a record reused for several replies keeps these marks from an
  // earlier one unless the caller resets them.
  for (const AttributeFlag& f : kUserFlags) {
    if (word & f.request) record->TurnAttributeOn(f.attribute);
  }
  // eForwardCreatedByServer is not set along with it, so saving the record through
  // WriteSaveSettings drops the mark unless the caller adds that attribute.
  if (word & kUserFlagCreatedByServer) record->TurnAttributeOn(Rec::eCreatedByServer);
  // Without the clamp, -1 would become 2^64 - 1 in the unsigned record fields.
  auto count = [](int64_t v) { return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v); };
  record->SetPermQuota(count(qb.perm_quota));
  record->SetOverDraft(count(qb.overdraft));
  record->SetHighWaterMark(count(qb.high_water_mark));
  record->SetUsedQuota(count(qb.used_quota));
  std::memcpy(record->_aucThreshPercent, qb.thresh_percent, sizeof qb.thresh_percent);
}

}  // namespace gv::quota_map
