// The caller's host permissions on opens, and the owner of what it creates.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "HostVolume.h"
#include "nt/Token.h"

namespace hostfs {

namespace {

// The Linux ids of the calling thread's token, or null for a token not
// built from them (the kernel's own).
const GvToken::LinuxIds* CallerIds(const PACCESS_TOKEN& token) {
  return token && token->Ids() ? &*token->Ids() : nullptr;
}

// The mode bits (rwx, 3 bits) that apply to the caller for `st`.
unsigned ClassBits(const GvToken::LinuxIds& ids, const struct stat& st) {
  if (ids.uid == st.st_uid) return (st.st_mode >> 6) & 7;
  bool member = ids.gid == st.st_gid ||
                std::find(ids.groups.begin(), ids.groups.end(), st.st_gid) != ids.groups.end();
  if (member) return (st.st_mode >> 3) & 7;
  return st.st_mode & 7;
}

}  // namespace

bool CallerMay(const struct stat& st, unsigned want) {
  PACCESS_TOKEN token = GvEffectiveToken();
  const GvToken::LinuxIds* ids = CallerIds(token);
  if (!ids || ids->uid == 0) return true;
  return (ClassBits(*ids, st) & want) == want;
}

bool CallerMayIn(Resolved* r, unsigned want) {
  PACCESS_TOKEN token = GvEffectiveToken();
  const GvToken::LinuxIds* ids = CallerIds(token);
  if (!ids || ids->uid == 0) return true;  // without asking the host
  const struct stat* st = r->ParentStat();
  return st && CallerMay(*st, want);
}

void OwnByCaller(int fd, Resolved* r) {
  PACCESS_TOKEN token = GvEffectiveToken();
  const GvToken::LinuxIds* ids = CallerIds(token);
  if (!ids) return;
  // In a set-group-ID folder the group is the folder's (the host has given
  // a new folder the bit already).
  gid_t gid = ids->gid;
  const struct stat* folder = r->ParentStat();
  if (folder && (folder->st_mode & S_ISGID)) gid = folder->st_gid;
  // This process never changes its effective ids: asked of the host once.
  static const uid_t euid = geteuid();
  static const gid_t egid = getegid();
  if (ids->uid == euid && gid == egid) return;
  // Best effort: a host that refuses leaves the file the kernel's.
  (void)fchown(fd, ids->uid, gid);
}

}  // namespace hostfs
