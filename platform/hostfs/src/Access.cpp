// The caller's host permissions on opens, and the owner of what it creates.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "HostVolume.h"
#include "nt/Token.h"

namespace hostfs {

namespace {

// The mode bits (rwx, 3 bits) that apply to the caller for `st`, as far as
// `want` needs them: the caller's supplementary groups are asked for only
// when it is neither the owner nor of the entry's group by its gid, and the
// group's bits and everyone's differ in what is wanted.
unsigned ClassBits(const GvToken& token, uid_t uid, gid_t gid, const struct stat& st, unsigned want) {
  if (uid == st.st_uid) return (st.st_mode >> 6) & 7;
  unsigned group = (st.st_mode >> 3) & 7, others = st.st_mode & 7;
  if (gid == st.st_gid) return group;
  if ((group & want) == (others & want)) return others;
  return token.InLinuxGroup(st.st_gid) ? group : others;
}

}  // namespace

bool CallerMay(const struct stat& st, unsigned want) {
  PACCESS_TOKEN token = GvEffectiveToken();
  uid_t uid;
  gid_t gid;
  // A token without Linux ids is the kernel's own.
  if (!token || !token->LinuxUser(&uid, &gid) || uid == 0) return true;
  return (ClassBits(*token, uid, gid, st, want) & want) == want;
}

bool CallerMayIn(Resolved* r, unsigned want) {
  PACCESS_TOKEN token = GvEffectiveToken();
  uid_t uid;
  gid_t gid;
  if (!token || !token->LinuxUser(&uid, &gid) || uid == 0) return true;  // without asking the host
  const struct stat* st = r->ParentStat();
  return st && CallerMay(*st, want);
}

void OwnByCaller(int fd, Resolved* r) {
  PACCESS_TOKEN token = GvEffectiveToken();
  uid_t uid;
  gid_t gid;
  if (!token || !token->LinuxUser(&uid, &gid)) return;
  // In a set-group-ID folder the group is the folder's (the host has given
  // a new folder the bit already).
  const struct stat* folder = r->ParentStat();
  if (folder && (folder->st_mode & S_ISGID)) gid = folder->st_gid;
  // This process never changes its effective ids: asked of the host once.
  static const uid_t euid = geteuid();
  static const gid_t egid = getegid();
  if (uid == euid && gid == egid) return;
  // Best effort: a host that refuses leaves the file the kernel's.
  (void)fchown(fd, uid, gid);
}

}  // namespace hostfs
