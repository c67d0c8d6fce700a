/*
 * Reads the owner and group out of security descriptors and builds self-relative ones. Reading
 * handles both forms: the absolute one holds pointers, the self-relative one holds offsets from
 * its own start. Building lays out a header, then the owner SID, then the group SID, with no gaps.
 */
#include "nt/Security.h"

#include <cstring>

namespace {

// Returns a pointer into the descriptor, or to the SID an absolute one points to, so the result is
// valid only as long as that memory. Null means absent or malformed.
const SID* PartOf(const void* descriptor, size_t length, bool owner) {
  if (!descriptor || length < 4) return nullptr;
  const auto* bytes = static_cast<const UCHAR*>(descriptor);
  USHORT control;
  // Copied out because the bytes need not be aligned. The control word lies at offset 2 in both
  // forms, which is why 4 bytes are enough to choose between them.
  std::memcpy(&control, bytes + 2, sizeof control);
  if (!(control & SE_SELF_RELATIVE)) {
    if (length < sizeof(SECURITY_DESCRIPTOR)) return nullptr;
    const auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    const void* sid = owner ? absolute->Owner : absolute->Group;
    if (!sid || !GvValidSidBytes(sid, sizeof(SID))) return nullptr;
    return static_cast<const SID*>(sid);
  }
  if (length < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return nullptr;
  SECURITY_DESCRIPTOR_RELATIVE header;
  std::memcpy(&header, bytes, sizeof header);
  ULONG offset = owner ? header.Owner : header.Group;
  // Offset 0 means the part is absent. Other offsets must lie past the header and inside the
  // buffer, which also keeps the subtraction below from wrapping.
  if (offset == 0 || offset < sizeof header || offset >= length) return nullptr;
  if (!GvValidSidBytes(bytes + offset, length - offset)) return nullptr;
  return reinterpret_cast<const SID*>(bytes + offset);
}

}  // namespace

const SID* GvSecurityDescriptorOwner(const void* descriptor, size_t length) {
  return PartOf(descriptor, length, true);
}

const SID* GvSecurityDescriptorGroup(const void* descriptor, size_t length) {
  return PartOf(descriptor, length, false);
}

// Returns the size needed, or 0 for an invalid SID. Nothing is written when the buffer is null or
// too short, so the caller must compare the result with its length. With a 20-byte header and two
// SIDs of 12 bytes, the owner lies at 20, the group at 32, and 44 is returned.
size_t GvBuildSelfRelativeDescriptor(const void* owner, const void* group, bool null_dacl,
                                     void* buffer, size_t length) {
  if ((owner && !RtlValidSid(owner)) || (group && !RtlValidSid(group))) return 0;
  size_t owner_length = owner ? RtlLengthSid(owner) : 0;
  size_t group_length = group ? RtlLengthSid(group) : 0;
  size_t need = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + owner_length + group_length;
  if (!buffer || length < need) return need;
  SECURITY_DESCRIPTOR_RELATIVE header{};
  header.Revision = SECURITY_DESCRIPTOR_REVISION;
  // The DACL offset stays 0, and with the present flag set that means a null DACL, which is
  // different from having none.
  header.Control = static_cast<USHORT>(SE_SELF_RELATIVE | (null_dacl ? SE_DACL_PRESENT : 0));
  auto* out = static_cast<UCHAR*>(buffer);
  size_t at = sizeof header;
  if (owner) {
    header.Owner = static_cast<ULONG>(at);
    std::memcpy(out + at, owner, owner_length);
    at += owner_length;
  }
  if (group) {
    header.Group = static_cast<ULONG>(at);
    std::memcpy(out + at, group, group_length);
  }
  // Written last, once the offsets of both parts are known.
  std::memcpy(out, &header, sizeof header);
  return need;
}
