// Security descriptors as the file systems exchange them in query-security
// and set-security requests: which parts a request names, the self-relative
// form (one block, parts at offsets) and the absolute form (parts by
// pointer), and reading the owner out of either. Pure functions, safe across
// threads.
#pragma once

#include <cstddef>

#include "nt/Sid.h"
#include "nt/Types.h"

// SECURITY_INFORMATION bits: which parts of a descriptor a request reads or
// sets.
using SECURITY_INFORMATION = ULONG;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;

// Control bits.
constexpr USHORT SE_DACL_PRESENT = 0x0004;
constexpr USHORT SE_SELF_RELATIVE = 0x8000;
constexpr UCHAR SECURITY_DESCRIPTOR_REVISION = 1;

#pragma pack(push, 1)
// Self-relative form: the parts follow the header; an offset of 0 means the
// part is absent (a DACL offset of 0 with SE_DACL_PRESENT: everyone has
// every access).
struct SECURITY_DESCRIPTOR_RELATIVE {
  UCHAR Revision;
  UCHAR Sbz1;
  USHORT Control;
  ULONG Owner;
  ULONG Group;
  ULONG Sacl;
  ULONG Dacl;
};
#pragma pack(pop)
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Control) == 2);
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner) == 4);
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group) == 8);
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Sacl) == 12);
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl) == 16);

// Absolute form: the parts by pointer (Control without SE_SELF_RELATIVE).
struct SECURITY_DESCRIPTOR {
  UCHAR Revision;
  UCHAR Sbz1;
  USHORT Control;
  PSID Owner;
  PSID Group;
  void* Sacl;
  void* Dacl;
};
using PSECURITY_DESCRIPTOR = void*;

// The owner (or group) SID of a descriptor in either form, checked to lie
// whole inside the `length` bytes of a self-relative descriptor and to be a
// valid SID. Null when the descriptor has none, is malformed or too short.
// The SID points into the descriptor (or where its pointer leads); the
// caller owns nothing new.
const SID* GvSecurityDescriptorOwner(const void* descriptor, size_t length);
const SID* GvSecurityDescriptorGroup(const void* descriptor, size_t length);

// Writes a self-relative descriptor with the given owner and group (either
// may be null: left out) and, when `null_dacl` is set, SE_DACL_PRESENT with
// no DACL. Returns the bytes it needs; writes only when that fits `length`.
// An owner or group that is not a valid SID gives 0 and writes nothing.
size_t GvBuildSelfRelativeDescriptor(const void* owner, const void* group, bool null_dacl,
                                     void* buffer, size_t length);
