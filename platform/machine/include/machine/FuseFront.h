// The FUSE front: one FUSE mount per volume (libfuse 3, low-level API,
// multi-threaded, no writeback cache so a refusal comes back from write(2)
// itself, allow_other with default_permissions, 1 MiB write requests).
// Requests that change what a volume holds become IRPs sent to the top of the
// volume's device stack, so they pass the quota filter when it is attached,
// under the caller's token built from the request's uid and gids: create and
// open (IRP_MJ_CREATE with the disposition and access), write (an append is
// resolved to the end-of-file offset first), truncate (end-of-file
// information), fallocate (end-of-file, then allocation information; space
// past the end without the size is refused), rename (rename
// information), chown (owner-only set-security), unlink and rmdir (delete
// disposition), release (cleanup and close). Lookups, attributes, listing,
// symbolic links, chmod, times and statfs read the backing folder directly,
// every entry reached with openat and O_NOFOLLOW from the volume's root, so
// no path leaves the volume. At most 128 folders stay open between requests
// (the least recently used closed first); one is used only while its node's
// path, looked up from the root without following a link, is still that
// folder, and is lent to the host file system for the request's own IRPs,
// which uses it only while no folder was renamed or removed through the
// volume since that check (else it resolves the name from the root, and a
// create or removal it refused is made again from a fresh check). The
// attribute "trusted.gravonel.owner" is
// never served (no extended attribute is). Errors go through GvErrnoFromStatus.
//
// Thread safety: Mount and Unmount are called by one thread; requests run on
// libfuse's worker threads, or, when parked past their account's share of
// a volume's slots, on the volume's own threads (FairGate.h), and share the
// node table under its lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "machine/Kernel.h"

class GvFuseVolume;

// The abort switch of one FUSE connection (its "abort" file in the fusectl
// file system, mounted when missing): thrown, every request waiting on the
// connection fails and its server's reads end. A mount's device number names
// its connection only while the mount exists: once it is gone the number is
// free and the next mount anywhere on the host may take it. So the switch
// is opened while the mount is known to be attached and thrown through that
// descriptor, which reaches only the connection it was opened for, or
// nothing once that connection has ended.
class GvFuseAbortSwitch {
 public:
  // Opens the switch of the connection whose mount has device number
  // `connection` (0: none). Call only while that mount is attached.
  explicit GvFuseAbortSwitch(dev_t connection);
  ~GvFuseAbortSwitch();
  GvFuseAbortSwitch(const GvFuseAbortSwitch&) = delete;
  GvFuseAbortSwitch& operator=(const GvFuseAbortSwitch&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // Aborts the connection; nothing when it has ended or the switch is not open.
  void Throw();

 private:
  int fd_ = -1;
};

// For tests: `hook` (null: none) is called by every create, mkdir, unlink,
// rmdir and rename that lends a folder to the volume, with the name it
// makes, removes or renames there, after the folder's path was checked and
// before the volume uses the loan, so a test can rename or remove folders
// in that window. Nothing sets it in the shipped programs.
void GvFuseSetLoanHook(void (*hook)(const char* name));

// For tests: `hook` (null: none) is called each time a request the volume
// refused for a file still open goes to sleep waiting for a release, so a
// test can tell a refusal that waited from one given at once. It is called
// without the front's locks held, so it may let a release land. Nothing
// sets it in the shipped programs.
void GvFuseSetReleaseWaitHook(void (*hook)());

// For tests: `hook` (null: none) is called by every release the kernel
// sends, before the front closes the file, so a test can hold a release
// that is on its way. Nothing sets it in the shipped programs.
void GvFuseSetReleaseHook(void (*hook)());

// For tests: `hook` (null: none) is called with the name of every look-up
// the kernel sends the front, so a test can see how often the kernel asks.
// Nothing sets it in the shipped programs.
void GvFuseSetLookupHook(void (*hook)(const char* name));

// For tests: `hook` (null: none) is called by every rename through the
// volume that the volume made, with the new name, before the request is
// answered, so a test can look at the renamed folder while the rename is
// still under way. Nothing sets it in the shipped programs.
void GvFuseSetRenamedHook(void (*hook)(const char* name));

// For tests: `hook` (null: none) is called by every change of a node's
// attributes (chmod, chown, truncate, utimes) with the node's path, before
// the front reaches the node's entry, so a test can replace the file at
// that path meanwhile. Nothing sets it in the shipped programs.
void GvFuseSetSetattrHook(void (*hook)(const char* path));

// For tests: the clock that fills each account's time for waiting on
// releases (null: the steady clock), so a test can hold it still or move
// it on. Nothing sets it in the shipped programs.
using GvFuseClock = std::chrono::steady_clock::time_point (*)();
void GvFuseSetWaitClock(GvFuseClock clock);

class GvFuseFront {
 public:
  GvFuseFront();
  ~GvFuseFront();  // unmounts
  GvFuseFront(const GvFuseFront&) = delete;
  GvFuseFront& operator=(const GvFuseFront&) = delete;

  // Mounts `volume` on its mount point (made when missing) and starts its
  // request threads. False with *error (mount refused, no /dev/fuse, ...).
  bool Mount(const GvMachineVolume& volume, std::string* error);

  // Ends every volume's session, detaches its mount and closes the handles
  // it still holds. Safe to call twice.
  void Unmount();

  // For tests: the entries of the node table of every mounted volume, of
  // its indexes by path and by inode, and of its tables of open files.
  struct Counts {
    size_t nodes = 0, by_path = 0, by_inode = 0;
    size_t opens = 0, open_entries = 0, flushed_entries = 0, deleted_open = 0;
  };
  Counts TableCounts() const;

 private:
  std::vector<std::unique_ptr<GvFuseVolume>> volumes_;
};
