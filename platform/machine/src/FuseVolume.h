// One mounted volume of the FUSE front: its session, node table, folder
// cache and open files. Private to the front: FuseFront.cpp holds the
// requests, NodeTable.cpp the node table and the folders it lends.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FairGate.h"
#include "FolderCache.h"
#include "PathGate.h"
#include "WaitShare.h"
#include "hostfs/HostFs.h"
#include "machine/FuseFront.h"
#include "machine/Kernel.h"
#include "nt/Utf8.h"
#include "nt/ZwFile.h"

namespace fusefront {
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the node path `path` lies below the folder `folder`.
inline bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.compare(0, folder.size(), folder) == 0;
}
}  // namespace fusefront

using fusefront::CachedFolder;
using fusefront::Fd;
using fusefront::FolderCache;
using fusefront::IsBelow;
using fusefront::kFolderCacheSize;
using fusefront::kShareAll;

// One mounted volume: its session, node table and open files.
class GvFuseVolume {
 public:
  // A node holds no descriptor: its backing entry is opened by path from
  // the root when a request needs it, so the number of nodes the kernel
  // keeps looked up costs no descriptors.
  struct Node;
  // Nodes by path, so a rename finds the nodes it moves without looking at
  // every node the kernel holds.
  using PathIndex = std::multimap<std::string, Node*, std::less<>>;
  struct Node {
    ino_t ino = 0;
    dev_t dev = 0;
    std::string path;  // below the root, "/"-separated; "" for the root
    uint64_t nlookup = 0;
    // A folder removed through this front: its node reaches nothing any
    // more, and an entry the host makes later with the same inode number
    // (a folder made again under the old name, say) gets a node of its own.
    bool removed = false;
    PathIndex::iterator at{};  // its entry in by_path_ (the root has none)
  };

  // The backing entry of a node or an open: its device and inode.
  using EntryId = std::pair<dev_t, ino_t>;

  struct Open {
    HANDLE handle = nullptr;
    EntryId entry;
    bool append = false;
    bool flushed = false;  // a descriptor of it was closed, so its release may be on its way (mutex_)
    std::mutex mutex;  // orders appends of this open
  };

  explicit GvFuseVolume(const GvMachineVolume& v) : volume_(v) {}
  ~GvFuseVolume() { Stop(); }

  bool Start(std::string* error);
  void Stop();

  // ---- request handlers -------------------------------------------------
  void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void Forget(fuse_ino_t ino, uint64_t n);
  void Getattr(fuse_req_t req, fuse_ino_t ino);
  void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
  void Readlink(fuse_req_t req, fuse_ino_t ino);
  void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  // Creates a file or folder as the caller, then gives it the caller's mode
  // less the umask and answers with its entry.
  void CreateChild(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, ACCESS_MASK access,
                   ULONG options);
  void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name);
  void Remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);
  void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned flags);
  void OpenFile(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
  void Read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi);
  void Write(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi);
  void Release(fuse_req_t req, fuse_file_info* fi);
  // Notes that a descriptor of the open was closed (the kernel's flush).
  void Flush(fuse_req_t req, fuse_file_info* fi);
  void Fsync(fuse_req_t req, fuse_file_info* fi);
  void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
  void Releasedir(fuse_req_t req, fuse_file_info* fi);
  void Statfs(fuse_req_t req);
  // Answers kGvIoctlFolderIdentity for a folder: what its backing folder
  // gives (win32/FolderIdentity.h); every other request is refused.
  void Ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, size_t out_size);
  void Fallocate(fuse_req_t req, off_t offset, off_t length, int mode, fuse_file_info* fi);

  // Adds the entries of the volume's tables to *counts (GvFuseFront::TableCounts).
  void AddCounts(GvFuseFront::Counts* counts);

  // The slots the volume's requests run in, shared out by account.
  GvFairGate& Gate() { return gate_; }

 private:
  Node* NodeOf(fuse_ino_t ino);
  // The node's path, and whether it was removed in *removed when asked.
  std::string PathOf(const Node* node, bool* removed = nullptr) const;
  // The node's backing entry opened with `flags` (O_PATH for the entry
  // itself; O_RDONLY | O_DIRECTORY for a folder to list or change), reached
  // from the root one component at a time with O_NOFOLLOW, its attributes
  // in *st when asked. -1 with errno; ESTALE when the node's path now holds
  // another entry.
  // `path`, when given, receives the node's path the entry was reached by.
  // With `any_entry`, whatever entry the node's path holds now is opened,
  // the node's own or not.
  int OpenNode(const Node* node, int flags, struct stat* st = nullptr, std::string* path = nullptr,
               bool any_entry = false);
  // OpenNode with paths_gate_ held shared by the caller already.
  int OpenNodeAtItsPath(const Node* node, int flags, struct stat* st, std::string* path, bool any_entry = false);
  // A folder node for *at calls (O_PATH): the root's own descriptor, lent,
  // or the node's folder from the folder cache once its path is seen to
  // name that folder still, else opened as OpenNode does (and kept). Its
  // attributes in *st, the path it was checked by in *path when asked; and
  // for a folder to be lent, the volume's count of folder changes read
  // before the check in *changes (the check then follows no link on the
  // way). -1 with errno as OpenNode.
  Fd OpenFolder(const Node* node, struct stat* st = nullptr, std::string* path = nullptr,
                unsigned long long* changes = nullptr);
  // The folder `dir` (node `node`, checked by `path` with the volume's count
  // of folder changes at `changes`, attributes `st`) lent to the host file
  // system for the requests this thread makes while the loan lives; none
  // for the root, which it opens from itself. The volume uses it only
  // while no folder was renamed or removed through it since the check
  // (NodeTable.cpp says why that keeps it right).
  std::unique_ptr<GvHostFsFolderLoan> Lend(const Node* node, const std::string& path, const Fd& dir,
                                           const struct stat& st, unsigned long long changes) const;
  // The folder node `node` opened in *dir as OpenFolder opens it (*dir
  // empty, with errno, when it cannot be) and lent as Lend lends it.
  std::unique_ptr<GvHostFsFolderLoan> LendFolder(const Node* node, Fd* dir);
  std::string ChildPath(const Node* parent, const char* name) const;
  std::u16string NtName(const std::string& path) const;
  // Looks `name` up below `parent` and fills `e` (nlookup counted). A file
  // deleted while open is absent, unless `made` (the caller just made or
  // opened the entry on the volume).
  // `dir`, when given, is `parent` opened already.
  // *parent_lost, when given, is set when the parent folder itself was not
  // found at its path (the name's absence is then not known).
  int LookupEntry(fuse_ino_t parent, const char* name, fuse_entry_param* e, bool made = false, int dir = -1,
                  bool* parent_lost = nullptr);
  // Gives the entry `e` (just made as `name` in the folder `dir`) the mode
  // bits `mode`, unless it has them already.
  void GiveMode(int dir, const char* name, mode_t mode, fuse_entry_param* e);
  int OpenNt(const std::string& path, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* handle,
             ULONG_PTR* outcome = nullptr, ULONG share = kShareAll);
  int SetInfo(HANDLE handle, void* info, ULONG length, FILE_INFORMATION_CLASS cls);
  int SetOwner(const std::string& path, uid_t uid, gid_t gid, bool set_uid, bool set_gid);
  // Deletes the file `path` (`name` in the folder `dir`) through the volume
  // when nothing else has it open (waiting for this front's releases as a
  // rename over it does, within `account`'s waiting time); EACCES, with
  // nothing changed, while it is open.
  int DeleteUnshared(uid_t account, const std::string& path, int dir, const char* name);
  // The nodes at and below `from` take the paths at and below `to`: called
  // by a rename as the host makes it (paths_gate_ held alone), or after the
  // volume made it on another thread.
  void RenamePaths(const std::string& from, const std::string& to);
  // The node's path is `path` from now on, in by_path_ too. mutex_ held.
  void SetNodePath(Node* node, std::string path);
  // The nodes whose paths lie below the folder `path` (and at it, with
  // `itself`). mutex_ held.
  std::vector<Node*> NodesBelow(const std::string& path, bool itself) const;
  // The folder node `moved`, found at `to` though its path was `from`: the
  // nodes below it follow, unless another node holds `from` now (a folder
  // made there since, whose entries they may be). mutex_ held.
  void MoveBelow(const Node* moved, const std::string& from, const std::string& to);
  void CloseAllOpens();
  void AddOpen(std::unique_ptr<Open> open);
  // Whether the volume is to be asked again: false only while this front
  // holds `name` below the folder `dir` open and no release can be on its
  // way; else it waits (at most kReleaseGrace) until those opens are
  // released. The kernel sends a release after close() returns, so a
  // program that closes a file and at once renames over it, or deletes it
  // and makes it again, can get here before the release: the volume, which
  // refuses both while the file is open, is asked again once the release
  // has landed. A file another program still holds open is refused at once,
  // as the volume says. The request is `account`'s, whose waiting time is
  // bounded (WaitShare.h).
  bool AwaitReleases(uid_t account, int dir, const char* name);
  // Whether `name` below the folder `dir` is a file this front deleted
  // while it was open, whose last release has not landed yet.
  bool DeletedOpen(int dir, const char* name);
  // The same for every file this front holds open below the folder `path`,
  // which the volume neither renames nor (holding deleted files) removes.
  bool AwaitReleasesBelow(uid_t account, const std::string& path);
  // Waits (mutex_ held by `lock`) while `open` holds and a release may be on
  // its way, at most kReleaseGrace and at most what is left of `account`'s
  // waiting time (spent by the wait); whether the volume is to be asked
  // again. Only an open a descriptor of which was closed (`closed`) can
  // have its release on the way: opens held by programs that closed none
  // are not waited for, as such a wait (for a rename between folders) holds
  // the kernel's rename lock of the volume for every account.
  bool AwaitWhile(uid_t account, std::unique_lock<std::mutex>& lock, const std::function<bool()>& open,
                  const std::function<bool()>& closed);
  // Whether the kernel has requests of this mount in flight besides the
  // caller's own: a release the kernel sent is one until the front has
  // answered it. True when the count cannot be read.
  bool OthersInFlight() const;
  // Whether an entry of `entries` lies below the folder `path`. mutex_ held.
  bool AnyBelow(const std::map<EntryId, int>& entries, const std::string& path) const;

  // The folder holding `path` (opened one component at a time from the root
  // with O_NOFOLLOW) and the last component in *base; -1 with errno.
  int OpenParentSafe(const std::string& path, std::string* base);

  GvMachineVolume volume_;
  const std::u16string device_prefix_ = GvUtf8ToUtf16(volume_.device) + u'\\';  // of every NT name
  fuse_session* session_ = nullptr;
  std::thread loop_;
  // Shared as GvFairGate::kVolumeShape says (FairGate.h). Releases,
  // flushes and forgets run without a slot: they are short, and a rename
  // may be waiting for a release. Renames, look-ups and attribute reads run
  // without one too (see kOps).
  GvFairGate gate_{GvFairGate::kVolumeShape};
  int root_fd_ = -1;
  dev_t connection_ = 0;  // st_dev of the mount: names its FUSE connection

  std::mutex mutex_;  // guards nodes_, by_inode_, by_path_, opens_ and open_entries_
  std::unordered_map<fuse_ino_t, Node*> nodes_;
  std::map<std::pair<dev_t, ino_t>, fuse_ino_t> by_inode_;
  PathIndex by_path_;  // every node of nodes_
  std::unordered_map<Open*, std::unique_ptr<Open>> opens_;
  std::map<EntryId, int> open_entries_;  // how many opens each entry has
  std::map<EntryId, int> flushed_entries_;  // how many of those had a descriptor closed
  std::map<EntryId, std::string> deleted_open_;  // deleted while open, by path: looked up as absent
  uint64_t deleted_released_ = 0;                // counts the last releases of such files
  std::condition_variable released_;     // an open went from open_entries_
  // Held shared while a node's path is read and its folder opened by it
  // (OpenFolder), alone while a rename through the front is made on the
  // host and the nodes' paths follow it (Rename): a folder is never looked
  // for at a path it has just left. The alone hold covers those two steps
  // only, under the volume's lock, and goes before shared holds asked after
  // it, so no stream of look-ups keeps a rename (and the volume) waiting.
  PathGate paths_gate_;
  Node root_;
  FolderCache folders_{kFolderCacheSize};
  GvWaitShare wait_share_;  // each account's time waiting for releases
};
