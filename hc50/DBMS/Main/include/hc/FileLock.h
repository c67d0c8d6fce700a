// The byte-range locks and positioned I/O of one open ISAM file.
//
// Locks are open-file-description locks, so two handles of one process
// exclude each other as two processes do. An object holds at most one range
// (a record, the whole table, or a shared search range) and, independently,
// the header lock. A refused lock is retried every IsamOptions::iLockRetryMs
// without limit; a lock that fails for any other reason fails the operation.
//
// Reads and writes stand in for mandatory locks: a read of a range that this
// object does not hold takes a shared lock on it for the read, a write an
// exclusive one, so both wait while another handle holds a conflicting lock.
//
// Not safe across threads: one object per handle user.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "hc/IsamOptions.h"

namespace hc {

class FileLock {
 public:
  explicit FileLock(const IsamOptions* pOptions);

  // Exclusive lock of bytes 0-1,023; nothing while the table lock is held.
  // 0, or -2 when the lock failed (error recorded).
  int lock_header(int iHandle);
  // Releases the header lock; nothing while the table lock is held.
  int unlock_header(int iHandle);
  // Exclusive lock of one range (a record), releasing a different range held
  // before; writes the waiting messages while refused. Nothing while the
  // table lock is held or when exactly this range is held. 0 or -2.
  // bShared takes a shared lock of the range instead (a reader's, which
  // only writers wait for).
  int lock_record(int iHandle, uint64_t uiOffset, uint64_t uiLength, bool bShared = false);
  // lock_record without waiting: 0 locked, -1 refused (another handle holds
  // it; nothing changed), -2 on a failure.
  int try_lock_record(int iHandle, uint64_t uiOffset, uint64_t uiLength, bool bShared = false);
  // Exclusive lock of bytes 0 to 1,999,999,999, waiting silently. 0 or -2.
  int lock_table(int iHandle);
  // Shared lock of the whole table for a search: changes of other handles
  // wait until it is released. Nothing while a lock of the table is held.
  // 0 or -2.
  int lock_shared(int iHandle);
  // Releases the held range (record, table or shared). 0 or -2.
  int unlock_record(int iHandle);
  // Forgets every lock (the handle is being closed, which drops them).
  void forget();

  bool table_locked() const { return _bTable; }
  bool holds_range() const { return _uiLength != 0; }

  // Reads uiLength bytes at uiOffset, waiting while another handle holds a
  // conflicting lock. Returns the byte count read (short at the end of the
  // file) or -1 after a failure (errno set).
  ssize_t read_at(int iHandle, void* pBuffer, uint64_t uiOffset, size_t uiLength);
  // Writes uiLength bytes at uiOffset the same way. Returns the byte count
  // written or -1 (errno set); a short write is reported as -1.
  ssize_t write_at(int iHandle, const void* pBuffer, uint64_t uiOffset, size_t uiLength);
  // The errno of the calling thread's latest write_at that failed, kept
  // until ClearLastWriteError (0: none since). Lets a caller tell a full
  // disk from a damaged file after a change failed.
  static int LastWriteError();
  static void ClearLastWriteError();

 private:
  enum class Wait { kSilent, kMessages, kNever };
  int lock_range(int iHandle, short sType, uint64_t uiOffset, uint64_t uiLength, Wait eWait);
  int unlock_range(int iHandle, uint64_t uiOffset, uint64_t uiLength);
  bool covers(uint64_t uiOffset, size_t uiLength, bool bWrite) const;
  bool overlaps(uint64_t uiOffset, size_t uiLength) const;
  void wait_begin();
  void wait_step();
  void wait_end();

  const IsamOptions* _pOptions;
  uint64_t _uiOffset = 0;  // held range; length 0 = none
  uint64_t _uiLength = 0;
  bool _bShared = false;   // the held range is shared (a search or a reader of a record)
  bool _bHeader = false;
  bool _bTable = false;
  int _iDots = 0;
  bool _bWaiting = false;
};

}  // namespace hc
