/*
 * Decides whether two sightings of a folder are the same folder. The inode number alone is weak
 * evidence, since a file system may reuse it after a deletion, so generation and birth time back
 * it up where they can be read, and the known bits record which were. GvVolumeFolderIdentity opens
 * a path and passes the descriptor to GvFolderIdentityOf, which falls back to GvReadHostIdentity.
 */
#include "win32/FolderIdentity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win32/Error.h"
#include "win32/VolumePath.h"

GvFolderMatch GvCompareFolderIdentity(const GvFolderIdentity& now, const GvFolderIdentity& kept) {
  if (now.inode == 0 || kept.inode == 0) return GvFolderMatch::kUnknown;
  if (now.inode != kept.inode) return GvFolderMatch::kDifferent;
  // Only facts held by both sides count: with just a generation in one and just a birth time in
  // the other, both is 0 and equal inodes give kInodeOnly.
  const uint32_t both = now.known & kept.known & (kGvIdentityGeneration | kGvIdentityBirth);
  if ((both & kGvIdentityGeneration) && now.generation != kept.generation) return GvFolderMatch::kDifferent;
  if ((both & kGvIdentityBirth) && now.birth_ns != kept.birth_ns) return GvFolderMatch::kDifferent;
  return both != 0 ? GvFolderMatch::kSame : GvFolderMatch::kInodeOnly;
}

bool GvReadHostIdentity(int fd, GvFolderIdentity* identity) {
  *identity = GvFolderIdentity{};
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  if (!(sx.stx_mask & STATX_INO) || sx.stx_ino == 0) {
    errno = EIO;
    return false;
  }
  identity->inode = sx.stx_ino;
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0) {
    identity->birth_ns = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
    identity->known |= kGvIdentityBirth;
  }
  // The file system writes an int; the request is declared with a long.
  long generation = 0;
  // A failure here is not an error; the identity merely lacks the generation bit.
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    identity->generation = static_cast<uint32_t>(generation);
    identity->known |= kGvIdentityGeneration;
  }
  return true;
}

bool GvFolderIdentityOf(int fd, GvFolderIdentity* identity) {
  GvFolderIdentity asked{};
  // An answer with inode 0 counts as no answer, and the descriptor is then read directly.
  if (ioctl(fd, kGvIoctlFolderIdentity, &asked) == 0 && asked.inode != 0) {
    asked.known &= kGvIdentityGeneration | kGvIdentityBirth;
    *identity = asked;
    return true;
  }
  return GvReadHostIdentity(fd, identity);
}

DWORD GvVolumeFolderIdentity(const std::string& nt_path, GvFolderIdentity* identity) {
  *identity = GvFolderIdentity{};
  int fd = -1;
  GvVolume volume;
  DWORD error = GvOpenVolumeFolder(nt_path, &fd, &volume);
  if (error != ERROR_SUCCESS) return error;
  struct stat st {};
  bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  bool read = folder && GvFolderIdentityOf(fd, identity);
  close(fd);
  if (!folder) return ERROR_PATH_NOT_FOUND;
  return read ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}
