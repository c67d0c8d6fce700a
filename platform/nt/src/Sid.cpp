/*
 * Builds, checks, compares, prints and parses security identifiers, and maps them to and from
 * Linux uids and gids. A SID is handled as raw bytes: revision, sub-authority count, six authority
 * bytes with the highest first, then four bytes per sub-authority with the lowest first. Text is
 * split and range-checked field by field before the result reaches the caller. The group mapping
 * also depends on one shared setting, the administrators gid, so the same gid can give a different
 * SID after that setting changes.
 */
#include "nt/Sid.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace {

// The authority has six bytes, so 2^48 - 1 is the largest value it can hold.
constexpr uint64_t kMaxAuthority = (uint64_t(1) << 48) - 1;
constexpr uint64_t kNtAuthority = 5;
constexpr uint64_t kUnixAuthority = 22;

const UCHAR* Bytes(const void* sid) { return static_cast<const UCHAR*>(sid); }

// Guards gAdminGid. While that is empty, no gid maps to the Administrators SID.
std::mutex gAdminMutex;
std::optional<gid_t> gAdminGid;

// Parses a decimal (or, for the authority, "0x" hex) field no greater than
// max. Returns false with the reason in *why.
bool ParseNumber(std::string_view field, bool allow_hex, uint64_t max, uint64_t* value,
                 std::string* why) {
  if (field.empty()) {
    *why = "empty field";
    return false;
  }
  int base = 10;
  // The size test makes a bare "0x" fall through to decimal, where the 'x' is refused as not a
  // number.
  if (allow_hex && field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    base = 16;
    field.remove_prefix(2);
  }
  uint64_t result = 0;
  for (char c : field) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else {
      *why = "'" + std::string(field) + "' is not a number";
      return false;
    }
    // Tested before the multiplication so that result cannot wrap. With max 255 and result 25,
    // digit 5 passes because (255 - 5) / 10 is 25, while digit 6 gives 24 and is refused.
    if (result > (max - digit) / base) {
      *why = "out of range";
      return false;
    }
    result = result * base + digit;
  }
  *value = result;
  return true;
}

// A null error means the caller does not want the reason, only the status.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

BOOLEAN RtlValidSid(const void* sid) {
  // Reads the first two bytes, so at least those must be readable. The limit on the count also
  // bounds the length that RtlLengthSid computes from it.
  return sid && Bytes(sid)[0] == SID_REVISION && Bytes(sid)[1] <= SID_MAX_SUB_AUTHORITIES ? TRUE
                                                                                          : FALSE;
}

bool GvValidSidBytes(const void* sid, size_t available) {
  // The order matters: eight bytes must be there before the header is read, and the count must be
  // valid before the length is worked out. A SID with two sub-authorities then needs 8 + 4 * 2 =
  // 16 bytes.
  return available >= 8 && RtlValidSid(sid) && RtlLengthSid(sid) <= available;
}

// Takes the count byte as it stands, so callers check the SID with RtlValidSid first.
ULONG RtlLengthSid(const void* sid) { return 8 + 4 * static_cast<ULONG>(Bytes(sid)[1]); }

BOOLEAN RtlEqualSid(const void* a, const void* b) {
  if (!RtlValidSid(a) || !RtlValidSid(b)) return FALSE;
  // Equal counts are needed before the comparison below, which uses the length of a for both and
  // would otherwise read past a shorter b.
  if (Bytes(a)[0] != Bytes(b)[0] || Bytes(a)[1] != Bytes(b)[1]) return FALSE;
  return std::memcmp(a, b, RtlLengthSid(a)) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlCopySid(ULONG destination_length, void* destination, const void* source) {
  if (!RtlValidSid(source)) return STATUS_INVALID_SID;
  ULONG length = RtlLengthSid(source);
  // Both checks come before the copy, so a failed call leaves the destination untouched.
  if (length > destination_length) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(destination, source, length);
  return STATUS_SUCCESS;
}

SID GvMakeSid(uint64_t authority, std::initializer_list<ULONG> sub_authorities) {
  SID sid{};
  sid.Revision = SID_REVISION;
  // Stores the highest byte first: authority 5 becomes 0 0 0 0 0 5. Bits above the 48th are
  // dropped.
  for (int i = 0; i < 6; ++i)
    sid.IdentifierAuthority.Value[i] = static_cast<UCHAR>(authority >> (8 * (5 - i)));
  auto* out = reinterpret_cast<UCHAR*>(&sid) + 8;
  for (ULONG value : sub_authorities) {
    // Values beyond the maximum count are dropped without an error, which keeps the writes inside
    // the SID.
    if (sid.SubAuthorityCount == SID_MAX_SUB_AUTHORITIES) break;
    // Stores the lowest byte first whatever the host order: 544 is 0x220 and becomes 20 02 00 00.
    for (int b = 0; b < 4; ++b) out[4 * sid.SubAuthorityCount + b] = static_cast<UCHAR>(value >> (8 * b));
    ++sid.SubAuthorityCount;
  }
  return sid;
}

uint64_t GvSidAuthority(const void* sid) {
  uint64_t value = 0;
  for (int i = 0; i < 6; ++i) value = (value << 8) | Bytes(sid)[2 + i];
  return value;
}

// Neither the SID nor the index is checked here; the index must be below the count byte. Reading
// byte by byte also means the SID needs no alignment.
ULONG GvSidSubAuthority(const void* sid, UCHAR index) {
  const UCHAR* p = Bytes(sid) + 8 + 4 * index;
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

std::string GvSidToText(const void* sid) {
  if (!RtlValidSid(sid)) return "";
  std::string text = "S-1-";
  uint64_t authority = GvSidAuthority(sid);
  // Authorities that fit in 32 bits print in decimal, larger ones as twelve hex digits: 2^32
  // prints as 0x000100000000. GvSidFromText reads both forms back.
  if (authority >= (uint64_t(1) << 32)) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (UCHAR i = 0; i < Bytes(sid)[1]; ++i) text += "-" + std::to_string(GvSidSubAuthority(sid, i));
  return text;
}

// Splits the text at its dashes, then checks the revision, the authority and each sub-authority in
// turn. *sid is written only on success. "S-1-5-32-544" gives the fields 1, 5, 32 and 544, and so
// two sub-authorities.
NTSTATUS GvSidFromText(std::string_view text, SID* sid, std::string* error) {
  if (text.empty()) {
    SetError(error, "empty SID text");
    return STATUS_INVALID_SID;
  }
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
    SetError(error, "SID text \"" + std::string(text) + "\" does not start with \"S-\"");
    return STATUS_INVALID_SID;
  }
  std::string_view rest = text.substr(2);
  // Room for the revision, the authority and the largest number of sub-authorities.
  std::string_view fields[2 + SID_MAX_SUB_AUTHORITIES];
  size_t count = 0;
  while (true) {
    size_t dash = rest.find('-');
    // Tested before the store, so one field too many is refused instead of being written past the
    // array.
    if (count == std::size(fields)) {
      SetError(error, "SID text \"" + std::string(text) + "\" has more than 15 sub-authorities");
      return STATUS_INVALID_SID;
    }
    // On the last field dash is npos and substr takes the rest. A trailing dash leaves an empty
    // last field, which ParseNumber refuses.
    fields[count++] = rest.substr(0, dash);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  std::string why;
  uint64_t value = 0;
  if (!ParseNumber(fields[0], false, 255, &value, &why) || value != SID_REVISION) {
    SetError(error, "SID text \"" + std::string(text) + "\": bad revision \"" +
                        std::string(fields[0]) + "\" (must be 1)");
    return STATUS_INVALID_SID;
  }
  if (count < 2) {
    SetError(error, "SID text \"" + std::string(text) + "\" has no identifier authority");
    return STATUS_INVALID_SID;
  }
  uint64_t authority = 0;
  if (!ParseNumber(fields[1], true, kMaxAuthority, &authority, &why)) {
    SetError(error, "SID text \"" + std::string(text) + "\": identifier authority: " + why);
    return STATUS_INVALID_SID;
  }
  SID parsed = GvMakeSid(authority, {});
  auto* out = reinterpret_cast<UCHAR*>(&parsed) + 8;
  for (size_t i = 2; i < count; ++i) {
    uint64_t sub = 0;
    // Fields 0 and 1 are the revision and the authority, so field 2 is reported as sub-authority
    // 1.
    if (!ParseNumber(fields[i], false, 0xFFFFFFFFu, &sub, &why)) {
      SetError(error, "SID text \"" + std::string(text) + "\": sub-authority " +
                          std::to_string(i - 1) + ": " + why);
      return STATUS_INVALID_SID;
    }
    for (int b = 0; b < 4; ++b) out[4 * (i - 2) + b] = static_cast<UCHAR>(sub >> (8 * b));
  }
  parsed.SubAuthorityCount = static_cast<UCHAR>(count - 2);
  *sid = parsed;
  return STATUS_SUCCESS;
}

SID GvLocalSystemSid() { return GvMakeSid(kNtAuthority, {18}); }
SID GvAdministratorsSid() { return GvMakeSid(kNtAuthority, {32, 544}); }
SID GvEveryoneSid() { return GvMakeSid(1, {0}); }

// Root becomes S-1-5-18; uid 1000 becomes S-1-22-1-1000. GvSidToUid reverses both.
SID GvUserSid(uid_t uid) {
  return uid == 0 ? GvLocalSystemSid() : GvMakeSid(kUnixAuthority, {1, static_cast<ULONG>(uid)});
}

// The administrators gid, when set, takes precedence over the plain S-1-22-2-gid form.
SID GvGroupSid(gid_t gid) {
  std::optional<gid_t> admin = GvAdministratorsGid();
  if (admin && *admin == gid) return GvAdministratorsSid();
  return GvMakeSid(kUnixAuthority, {2, static_cast<ULONG>(gid)});
}

std::optional<uid_t> GvSidToUid(const void* sid) {
  if (!RtlValidSid(sid)) return std::nullopt;
  SID system = GvLocalSystemSid();
  if (RtlEqualSid(sid, &system)) return 0;
  // The count is tested before the sub-authorities are read, since GvSidSubAuthority does not
  // check its index.
  if (GvSidAuthority(sid) == kUnixAuthority && Bytes(sid)[1] == 2 && GvSidSubAuthority(sid, 0) == 1)
    return static_cast<uid_t>(GvSidSubAuthority(sid, 1));
  return std::nullopt;
}

std::optional<gid_t> GvSidToGid(const void* sid) {
  if (!RtlValidSid(sid)) return std::nullopt;
  SID admins = GvAdministratorsSid();
  // Gives no value when no administrators gid has been set.
  if (RtlEqualSid(sid, &admins)) return GvAdministratorsGid();
  if (GvSidAuthority(sid) == kUnixAuthority && Bytes(sid)[1] == 2 && GvSidSubAuthority(sid, 0) == 2)
    return static_cast<gid_t>(GvSidSubAuthority(sid, 1));
  return std::nullopt;
}

// Affects later conversions; SIDs and tokens already built keep what they were given.
void GvSetAdministratorsGid(std::optional<gid_t> gid) {
  std::lock_guard<std::mutex> lock(gAdminMutex);
  gAdminGid = gid;
}

std::optional<gid_t> GvAdministratorsGid() {
  std::lock_guard<std::mutex> lock(gAdminMutex);
  return gAdminGid;
}
