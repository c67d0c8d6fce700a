// Security of the files of the volumes: GetFileSecurityA and the calls that
// take a security descriptor and an access list apart.
//
// On an NTFS volume a file's owner is the SID of its uid and its group the
// SID of its gid (win32/Security.h); its discretionary list comes from its
// POSIX access list (libacl; a file without an extended list has the list
// its mode gives), one entry per POSIX entry in the list's order, every one
// an allowing entry:
//   user::    the owner's SID          user:NAME   the user's SID
//   group::   the owning group's SID   group:NAME  the group's SID
//   other::   Everyone (S-1-1-0)
// with the mask GvAccessMaskOfPermissions of the entry's permissions (for
// named users, the owning group and named groups, as limited by the mask
// entry, which gives no entry of its own). On a FAT volume the owner is
// Everyone, there is no group and the list is null (everyone may do
// everything). Links are never followed. Safe across threads; errors come
// back through GetLastError.
#pragma once

#include "nt/Security.h"
#include "win32/Security.h"
#include "win32/Types.h"

constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;

// The access mask of POSIX permission bits (4 read, 2 write, 1 execute):
// the union of FILE_GENERIC_READ, FILE_GENERIC_WRITE and
// FILE_GENERIC_EXECUTE for the bits set; 0 for none.
DWORD GvAccessMaskOfPermissions(unsigned permissions);

// Writes the self-relative descriptor of the file or folder an NT path
// names ("X:\..."), with the parts RequestedInformation asks for (owner,
// group, discretionary list). *lpnLengthNeeded gets the bytes it needs;
// when nLength is smaller nothing is written and the result is FALSE with
// ERROR_INSUFFICIENT_BUFFER. The file is opened below its folder's
// descriptor (GvOpenVolumeFolder, win32/VolumePath.h), never by a host path:
// a folder of the path that a user swaps for a link afterwards leads
// nowhere else. FALSE with the errors of GvHostPathOf for a path that cannot
// be resolved.
BOOL GetFileSecurityA(LPCSTR lpFileName, SECURITY_INFORMATION RequestedInformation,
                      PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD nLength, LPDWORD lpnLengthNeeded);

// A test seam: called, when set, with the NT path GetFileSecurityA reads,
// once its folder is found and before the file itself is opened. Null
// clears it. Set it while no other thread reads a file's security.
using GvFileSecurityHook = void (*)(const char* nt_path);
void GvSetFileSecurityHook(GvFileSecurityHook hook);

// The owner or group SID of a descriptor (either form); *pOwner is null when
// it has none. *lpbOwnerDefaulted is FALSE. FALSE with
// ERROR_INVALID_SECURITY_DESCR for a malformed descriptor.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, LPBOOL lpbOwnerDefaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup, LPBOOL lpbGroupDefaulted);

// The discretionary list of a self-relative descriptor: *lpbDaclPresent
// TRUE when the descriptor has one (*pDacl null for a null list).
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted);

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation };
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// AclSizeInformation of a list. FALSE with ERROR_INVALID_PARAMETER.
BOOL GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                       ACL_INFORMATION_CLASS dwAclInformationClass);

// The entry at dwAceIndex (its header; the mask and SID follow as in
// ACCESS_ALLOWED_ACE). FALSE with ERROR_INVALID_PARAMETER past the last
// entry or for an entry that does not lie whole inside the list.
BOOL GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce);
