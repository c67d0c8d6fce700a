// Security identifiers. A SID is a byte image: revision (1), sub-authority
// count (at most 15), a 6-byte big-endian identifier authority, then count
// 32-bit little-endian sub-authorities; (count x 4 + 8) bytes are meaningful.
// Functions here take SIDs as byte pointers (PSID) so they work on SIDs kept
// inside records. The text form is "S-1-5-32-544". Also the well-known SIDs
// this platform uses and the mapping between Linux ids and SIDs:
// S-1-22-1-uid users, S-1-22-2-gid groups, S-1-5-18 local system (uid 0),
// S-1-5-32-544 the administrators group (a configured gid), S-1-1-0 everyone.
// Pure functions, safe across threads; the administrators gid is a
// process-wide setting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "nt/Status.h"
#include "nt/Types.h"

using PSID = void*;

constexpr UCHAR SID_REVISION = 1;
constexpr UCHAR SID_MAX_SUB_AUTHORITIES = 15;
constexpr ULONG SECURITY_MAX_SID_SIZE = 8 + 4 * SID_MAX_SUB_AUTHORITIES;  // 68

#pragma pack(push, 1)
struct SID_IDENTIFIER_AUTHORITY {
  UCHAR Value[6];  // big-endian
};

// A SID with room for the largest one; only RtlLengthSid bytes count.
struct SID {
  UCHAR Revision;
  UCHAR SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  ULONG SubAuthority[SID_MAX_SUB_AUTHORITIES];  // little-endian on the wire
};
#pragma pack(pop)
static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6);
static_assert(sizeof(SID) == SECURITY_MAX_SID_SIZE);
static_assert(offsetof(SID, Revision) == 0);
static_assert(offsetof(SID, SubAuthorityCount) == 1);
static_assert(offsetof(SID, IdentifierAuthority) == 2);
static_assert(offsetof(SID, SubAuthority) == 8);

// TRUE when the revision is 1 and the count at most 15. Reads 2 bytes.
BOOLEAN RtlValidSid(const void* sid);

// TRUE when the first `available` bytes hold a whole valid SID.
bool GvValidSidBytes(const void* sid, size_t available);

// (count x 4 + 8). The SID must be valid.
ULONG RtlLengthSid(const void* sid);

// TRUE when revision, count and then all (count x 4 + 8) bytes are equal.
// Invalid SIDs are never equal.
BOOLEAN RtlEqualSid(const void* a, const void* b);

// Copies a valid SID into destination_length bytes.
// STATUS_BUFFER_TOO_SMALL when it does not fit, STATUS_INVALID_SID when the
// source is not valid; the destination is then unchanged.
NTSTATUS RtlCopySid(ULONG destination_length, void* destination, const void* source);

// Builds a SID from its authority (below 2^48) and sub-authorities (at
// most 15, more are dropped).
SID GvMakeSid(uint64_t authority, std::initializer_list<ULONG> sub_authorities);

// The identifier authority as a number; sub-authority i (little-endian).
uint64_t GvSidAuthority(const void* sid);
ULONG GvSidSubAuthority(const void* sid, UCHAR index);

// The text form "S-1-5-32-544" (an authority of 2^32 or more in hex
// "0x%012llX"). An invalid SID gives "".
std::string GvSidToText(const void* sid);

// Parses the text form. On success fills *sid and returns STATUS_SUCCESS;
// otherwise returns STATUS_INVALID_SID, leaves *sid unchanged and, when
// error is given, puts there what is wrong (empty text, no "S-" prefix, bad
// revision, a field that is not a number, an empty field, an authority or
// sub-authority out of range, too many sub-authorities).
NTSTATUS GvSidFromText(std::string_view text, SID* sid, std::string* error);

// Well-known SIDs.
SID GvLocalSystemSid();    // S-1-5-18
SID GvAdministratorsSid(); // S-1-5-32-544
SID GvEveryoneSid();       // S-1-1-0
SID GvUserSid(uid_t uid);  // S-1-22-1-uid; S-1-5-18 for uid 0
SID GvGroupSid(gid_t gid); // S-1-22-2-gid; S-1-5-32-544 for the administrators gid

// The uid of a user SID (S-1-22-1-uid, or 0 for S-1-5-18); nullopt else.
std::optional<uid_t> GvSidToUid(const void* sid);

// The gid of a group SID (S-1-22-2-gid, or the administrators gid for
// S-1-5-32-544 when one is configured); nullopt else.
std::optional<gid_t> GvSidToGid(const void* sid);

// The Linux group that stands for the administrators (S-1-5-32-544); none
// until set.
void GvSetAdministratorsGid(std::optional<gid_t> gid);
std::optional<gid_t> GvAdministratorsGid();
