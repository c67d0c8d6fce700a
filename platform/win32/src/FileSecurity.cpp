/*
 * Presents the owner, group and POSIX access list of a volume's file as a Win32 self-relative
 * security descriptor, and reads such descriptors and lists back. GetFileSecurityA opens the file
 * by descriptor, ReadPosixAcl turns its entries into SIDs with access masks, BuildAcl lays them
 * out as bytes, and the result is appended to the descriptor's other parts. Callers then take it
 * apart with GetSecurityDescriptorDacl, GetAclInformation and GetAce, which look into the caller's
 * buffer and copy nothing out of the list's entries. Real ownership and lists are given only for
 * volumes whose file system is "NTFS".
 */
#include "win32/FileSecurity.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nt/Sid.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/VolumePath.h"

namespace {

// One allowing entry before it is laid out as bytes: who, and which rights.
struct AceSpec {
  SID sid;
  DWORD mask;
};

// The discretionary list of a file's POSIX access list, in its order.
bool ReadPosixAcl(int fd, const struct stat& st, std::vector<AceSpec>* aces) {
  // The descriptor comes from an O_PATH open, which can't be used to read the list directly. The
  // /proc name leads to that same open file, so the original path isn't walked again.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  acl_t acl = acl_get_file(path, ACL_TYPE_ACCESS);
  if (acl == nullptr) return false;
  // The mask entry limits named users, the owning group and named groups.
  unsigned mask = 7;
  bool has_mask = false;
  acl_entry_t entry;
  // A first pass of its own finds the mask, because it has to be known before the entries it
  // limits are converted. The bits are the usual 4 read, 2 write and 1 execute.
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK && acl_get_permset(entry, &perms) == 0) {
      mask = (acl_get_perm(perms, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(perms, ACL_WRITE) == 1 ? 2 : 0) |
             (acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1 : 0);
      has_mask = true;
    }
  }
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) continue;
    unsigned bits = (acl_get_perm(perms, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(perms, ACL_WRITE) == 1 ? 2 : 0) |
                    (acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1 : 0);
    AceSpec ace{};
    switch (tag) {
      // The owner's entry, like the one for others below, isn't limited by the mask.
      case ACL_USER_OBJ:
        ace.sid = GvUserSid(st.st_uid);
        break;
      case ACL_USER: {
        auto* id = static_cast<uid_t*>(acl_get_qualifier(entry));
        // An entry whose account can't be read is left out. The continue applies to the loop, so
        // nothing is pushed for it.
        if (id == nullptr) continue;
        ace.sid = GvUserSid(*id);
        acl_free(id);
        // A named user with read and write (6) under a mask of read only (4) ends with 6 & 4 = 4,
        // the right that really applies.
        if (has_mask) bits &= mask;
        break;
      }
      case ACL_GROUP_OBJ:
        ace.sid = GvGroupSid(st.st_gid);
        if (has_mask) bits &= mask;
        break;
      case ACL_GROUP: {
        auto* id = static_cast<gid_t*>(acl_get_qualifier(entry));
        if (id == nullptr) continue;
        ace.sid = GvGroupSid(*id);
        acl_free(id);
        if (has_mask) bits &= mask;
        break;
      }
      case ACL_OTHER:
        ace.sid = GvEveryoneSid();
        break;
      default:
        continue;  // the mask entry names no account
    }
    // An entry without permissions is still listed, with a mask of 0.
    ace.mask = GvAccessMaskOfPermissions(bits);
    aces->push_back(ace);
  }
  acl_free(acl);
  return true;
}

// A list of allowing entries as its byte image.
std::vector<uint8_t> BuildAcl(const std::vector<AceSpec>& aces) {
  // The size is summed first so the buffer is allocated once. The sum must match what the loop
  // below writes, entry by entry. A list with just the Everyone SID of 12 bytes takes 8 + 4 + 4 +
  // 12 = 28 bytes.
  size_t size = sizeof(ACL);
  for (const AceSpec& a : aces) size += sizeof(ACE_HEADER) + sizeof(DWORD) + RtlLengthSid(&a.sid);
  std::vector<uint8_t> out(size);
  ACL header{};
  header.AclRevision = ACL_REVISION;
  header.AclSize = static_cast<WORD>(size);
  header.AceCount = static_cast<WORD>(aces.size());
  std::memcpy(out.data(), &header, sizeof header);
  size_t at = sizeof header;
  for (const AceSpec& a : aces) {
    // Only the used length of the SID is stored, not the whole structure, so entries differ in
    // size and a reader has to step by AceSize.
    ULONG sid_length = RtlLengthSid(&a.sid);
    ACE_HEADER ace{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(DWORD) + sid_length)};
    std::memcpy(out.data() + at, &ace, sizeof ace);
    std::memcpy(out.data() + at + sizeof ace, &a.mask, sizeof a.mask);
    std::memcpy(out.data() + at + sizeof ace + sizeof(DWORD), &a.sid, sid_length);
    at += ace.AceSize;
  }
  return out;
}

// Gives null for a null pointer, another revision or a descriptor that isn't self-relative. Only
// the self-relative form holds offsets, which GetSecurityDescriptorDacl adds to the start.
const SECURITY_DESCRIPTOR_RELATIVE* RelativeOf(PSECURITY_DESCRIPTOR d) {
  auto* r = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(d);
  return (r != nullptr && r->Revision == SECURITY_DESCRIPTOR_REVISION && (r->Control & SE_SELF_RELATIVE)) ? r : nullptr;
}

// Atomic, so the hook can be set while another thread is inside GetFileSecurityA. Null means that
// none is called.
std::atomic<GvFileSecurityHook> gHook{nullptr};

}  // namespace

void GvSetFileSecurityHook(GvFileSecurityHook hook) { gHook.store(hook); }

// Each of the three bits adds its generic group of rights: 5 gives read and execute, 0 gives an
// empty mask. Higher bits are ignored.
DWORD GvAccessMaskOfPermissions(unsigned permissions) {
  DWORD mask = 0;
  if (permissions & 4) mask |= FILE_GENERIC_READ;
  if (permissions & 2) mask |= FILE_GENERIC_WRITE;
  if (permissions & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

BOOL GetFileSecurityA(LPCSTR lpFileName, SECURITY_INFORMATION RequestedInformation,
                      PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD nLength, LPDWORD lpnLengthNeeded) {
  if (lpFileName == nullptr || lpnLengthNeeded == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The folder is walked from the volume's root without following a link,
  // and the file opened below that descriptor: the caller may be root, and
  // the folders of the path may be a user's.
  const std::string path = lpFileName;
  // For "C:\dir\f.txt" cut is 6, so the folder is "C:\dir" and the name "f.txt". A file in the
  // root has cut 2 and the folder "C:". A smaller cut leaves no room for a drive and is refused.
  const size_t cut = path.find_last_of("\\/");
  const std::string name = cut == std::string::npos ? std::string() : path.substr(cut + 1);
  if (cut == std::string::npos || cut < 2 || !GvIsValidNtComponent(name.c_str(), name.size(), false)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  int folder = -1;
  GvVolume volume;
  DWORD error = GvOpenVolumeFolder(path.substr(0, cut), &folder, &volume);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // Runs when the folder is already held open and the file is not. Renaming the folder from here
  // on doesn't change where the file is looked up.
  if (GvFileSecurityHook hook = gHook.load()) hook(lpFileName);
  bool ntfs = volume.file_system == "NTFS";
  int fd = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // Kept because closing the folder may overwrite errno before the failure is reported.
  int open_error = errno;
  ::close(folder);
  struct stat st;
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the type has to be checked
  // here. A link is reported as ERROR_ACCESS_DENIED.
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    int err = fd < 0 ? open_error : errno;
    if (fd >= 0) ::close(fd);
    SetLastError(fd >= 0 ? ERROR_ACCESS_DENIED : err == ENOENT ? ERROR_FILE_NOT_FOUND : GvWin32FromErrno(err));
    return FALSE;
  }
  // On other file systems Everyone stands as the owner, and the group is left out below even when
  // asked for.
  SID owner = ntfs ? GvUserSid(st.st_uid) : GvEveryoneSid();
  SID group = GvGroupSid(st.st_gid);
  std::vector<AceSpec> aces;
  bool want_dacl = (RequestedInformation & DACL_SECURITY_INFORMATION) != 0;
  bool have_dacl = want_dacl && ntfs && ReadPosixAcl(fd, st, &aces);
  ::close(fd);
  std::vector<uint8_t> dacl = have_dacl ? BuildAcl(aces) : std::vector<uint8_t>();
  // A part that wasn't requested is passed as null to both builder calls. The two calls must get
  // the same arguments, or the size from the first wouldn't fit the second.
  const void* owner_part = (RequestedInformation & OWNER_SECURITY_INFORMATION) ? &owner : nullptr;
  const void* group_part = (ntfs && (RequestedInformation & GROUP_SECURITY_INFORMATION)) ? &group : nullptr;
  // With no buffer this call only yields the size of the part before the list. If that is 48 and
  // the list takes 28 bytes, need is 76 and the list starts at offset 48.
  size_t base = GvBuildSelfRelativeDescriptor(owner_part, group_part, want_dacl && !have_dacl, nullptr, 0);
  size_t need = base + dacl.size();
  *lpnLengthNeeded = static_cast<DWORD>(need);
  // The needed length is stored before this test, so a caller can ask with a null buffer, allocate
  // and call again.
  if (pSecurityDescriptor == nullptr || nLength < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  GvBuildSelfRelativeDescriptor(owner_part, group_part, want_dacl && !have_dacl, pSecurityDescriptor, nLength);
  // The builder was told nothing of this list, so its bytes, its offset and the present flag are
  // added here. The offset counts from the start of the descriptor.
  if (have_dacl) {
    auto* header = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(pSecurityDescriptor);
    std::memcpy(static_cast<uint8_t*>(pSecurityDescriptor) + base, dacl.data(), dacl.size());
    header->Dacl = static_cast<ULONG>(base);
    header->Control |= SE_DACL_PRESENT;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Succeeds whatever the lookup yields, so the caller has to check *pOwner for null. The group
// function below works the same way.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, LPBOOL lpbOwnerDefaulted) {
  if (pSecurityDescriptor == nullptr || pOwner == nullptr) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *pOwner = const_cast<SID*>(GvSecurityDescriptorOwner(pSecurityDescriptor, 0x10000));
  if (lpbOwnerDefaulted) *lpbOwnerDefaulted = FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup, LPBOOL lpbGroupDefaulted) {
  if (pSecurityDescriptor == nullptr || pGroup == nullptr) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *pGroup = const_cast<SID*>(GvSecurityDescriptorGroup(pSecurityDescriptor, 0x10000));
  if (lpbGroupDefaulted) *lpbGroupDefaulted = FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted) {
  // Success and presence are separate answers: a descriptor without a list returns TRUE with
  // *lpbDaclPresent FALSE. A list marked present with offset 0 gives TRUE and a null pointer.
  // Otherwise *pDacl points into the caller's descriptor and is valid only as long as that buffer.
  const SECURITY_DESCRIPTOR_RELATIVE* r = RelativeOf(pSecurityDescriptor);
  if (r == nullptr || lpbDaclPresent == nullptr || pDacl == nullptr) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *lpbDaclPresent = (r->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *pDacl = (*lpbDaclPresent && r->Dacl != 0)
               ? reinterpret_cast<PACL>(static_cast<uint8_t*>(pSecurityDescriptor) + r->Dacl)
               : nullptr;
  if (lpbDaclDefaulted) *lpbDaclDefaulted = FALSE;
  return TRUE;
}

BOOL GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                       ACL_INFORMATION_CLASS dwAclInformationClass) {
  // The size class is the only one served, and the caller's buffer must hold the whole structure.
  if (pAcl == nullptr || pAclInformation == nullptr || dwAclInformationClass != AclSizeInformation ||
      nAclInformationLength < sizeof(ACL_SIZE_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* info = static_cast<ACL_SIZE_INFORMATION*>(pAclInformation);
  info->AceCount = pAcl->AceCount;
  info->AclBytesInUse = pAcl->AclSize;
  // The list counts as filled to its full AclSize, as BuildAcl makes it, so no room is reported as
  // free.
  info->AclBytesFree = 0;
  return TRUE;
}

BOOL GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
  if (pAcl == nullptr || pAce == nullptr || dwAceIndex >= pAcl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* base = reinterpret_cast<uint8_t*>(pAcl);
  // Entries vary in size, so the one asked for is reached by stepping over those before it. With a
  // first entry of 20 bytes, index 1 lies at 8 + 20 = 28.
  size_t at = sizeof(ACL);
  for (DWORD i = 0;; ++i) {
    // AceCount alone isn't relied on: an entry must also lie within AclSize, or the walk ends in
    // ERROR_INVALID_PARAMETER.
    if (at + sizeof(ACE_HEADER) > pAcl->AclSize) break;
    ACE_HEADER header;
    std::memcpy(&header, base + at, sizeof header);
    // A size below the header's is refused, since an entry of size 0 would keep the walk on the
    // same spot. On success *pAce points into the list itself.
    if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > pAcl->AclSize) break;
    if (i == dwAceIndex) {
      *pAce = base + at;
      return TRUE;
    }
    at += header.AceSize;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
