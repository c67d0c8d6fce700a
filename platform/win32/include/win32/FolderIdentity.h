// The identity of a folder that no folder made later can take: its inode
// number together with the backing file system's inode generation
// (FS_IOC_GETVERSION: ext2/3/4, XFS, Btrfs) and its birth time (statx). A
// file system hands a freed inode number to the next folder made, but not
// with the same generation, nor the same birth time; where a file system
// gives neither, the inode number alone is all there is, and callers must
// not take it for proof.
//
// A volume's folders are reached through its mount, where the FUSE front
// answers kGvIoctlFolderIdentity with what the backing folder gives; a
// plain host folder answers it from its own file system.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>
#include <string>

#include "win32/Types.h"

struct GvFolderIdentity {
  uint64_t inode = 0;     // 0: no folder there, or it could not be read
  uint64_t birth_ns = 0;  // nanoseconds since 1970 (kGvIdentityBirth)
  uint32_t generation = 0;  // kGvIdentityGeneration
  uint32_t known = 0;       // the parts beside the inode number that hold
};
static_assert(sizeof(GvFolderIdentity) == 24);

inline constexpr uint32_t kGvIdentityGeneration = 1;
inline constexpr uint32_t kGvIdentityBirth = 2;

// The request the FUSE front answers with a folder's GvFolderIdentity.
inline constexpr unsigned long kGvIoctlFolderIdentity = _IOR(0xB7, 0x47, GvFolderIdentity);

// How two identities of a folder compare.
enum class GvFolderMatch {
  kSame,       // same inode number, and a generation or birth time both have agrees
  kDifferent,  // another folder
  kInodeOnly,  // same inode number, and no other part both have: not proof
  kUnknown,    // either side has no inode number
};
GvFolderMatch GvCompareFolderIdentity(const GvFolderIdentity& now, const GvFolderIdentity& kept);

// The identity of the host folder (or file) open on fd, read from its own
// file system. false with errno when it cannot be read at all.
bool GvReadHostIdentity(int fd, GvFolderIdentity* identity);

// The identity of the folder open on fd: asked of the file system the
// descriptor is on (the FUSE front for a volume's folder), else read as
// GvReadHostIdentity reads it. false with errno.
bool GvFolderIdentityOf(int fd, GvFolderIdentity* identity);

// The identity of the folder an NT path names, reached as
// GvOpenVolumeFolder reaches it. ERROR_SUCCESS or its codes.
DWORD GvVolumeFolderIdentity(const std::string& nt_path, GvFolderIdentity* identity);
