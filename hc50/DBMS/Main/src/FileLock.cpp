/*
 * Takes byte-range locks on an open ISAM file and reads or writes bytes under them. The object
 * remembers one record or table range plus a flag for the header, and the lock methods consult
 * that memory before they ask the kernel. read_at and write_at lock their range for the length of
 * the call when the object holds no part of it. lock_range is where a refused lock is retried and
 * where the waiting messages start and end. The handle is not kept, so a caller passes the same
 * one until it calls forget.
 */
#include "hc/FileLock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "IsamError.h"
#include "hc/IsamFaultInjection.h"
#include "hc/IsamFormat.h"

namespace hc {

namespace {

constexpr const char kLockedText[] = "Record locked: Please wait";

void SleepMs(int iMs) {
  timespec ts{iMs / 1000, long(iMs % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The lock belongs to the open file description, not to the process: two separate opens of a file
// conflict even within one process, and closing an unrelated descriptor drops nothing. The call
// does not wait, and this kind of lock requires l_pid to be 0.
int SetLock(int iHandle, short sType, uint64_t uiOffset, uint64_t uiLength) {
  struct flock fl {};
  fl.l_type = sType;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(uiOffset);
  fl.l_len = off_t(uiLength);
  fl.l_pid = 0;
  return fcntl(iHandle, F_OFD_SETLK, &fl);
}

}  // namespace

FileLock::FileLock(const IsamOptions* pOptions) : _pOptions(pOptions) {}

// Returns 0, kIsamNotFound when kNever meets a refused lock, or kIsamError. The other modes keep
// trying without a time limit.
int FileLock::lock_range(int iHandle, short sType, uint64_t uiOffset,
                         uint64_t uiLength, Wait eWait) {
  for (;;) {
    if (SetLock(iHandle, sType, uiOffset, uiLength) == 0) {
      if (_bWaiting) wait_end();
      return 0;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      int iErr = errno;
      if (_bWaiting) wait_end();
      errno = iErr;
      ISAM_FAIL_ERRNO("FileLock::lock_range", kErrGeneral, kSevError,
                      "cannot lock bytes %llu-%llu",
                      (unsigned long long)uiOffset,
                      (unsigned long long)(uiOffset + uiLength - 1));
      return kIsamError;
    }
    if (eWait == Wait::kNever) return kIsamNotFound;
    if (eWait == Wait::kMessages && !_bWaiting) wait_begin();
    wait_step();
  }
}

int FileLock::unlock_range(int iHandle, uint64_t uiOffset, uint64_t uiLength) {
  if (SetLock(iHandle, F_UNLCK, uiOffset, uiLength) == 0) return 0;
  ISAM_FAIL_ERRNO("FileLock::unlock_range", kErrGeneral, kSevError,
                  "cannot unlock bytes %llu-%llu", (unsigned long long)uiOffset,
                  (unsigned long long)(uiOffset + uiLength - 1));
  return kIsamError;
}

// Under the table lock there is nothing to do: that range includes the header, and a separate
// unlock would later cut a hole in it.
int FileLock::lock_header(int iHandle) {
  if (_bTable) return 0;
  if (_bHeader) {
    _bHeader = false;
    if (unlock_range(iHandle, 0, kIsamHeaderSize) != 0) return kIsamError;
  }
  if (lock_range(iHandle, F_WRLCK, 0, kIsamHeaderSize, Wait::kSilent) != 0) return kIsamError;
  _bHeader = true;
  return 0;
}

int FileLock::unlock_header(int iHandle) {
  if (_bTable || !_bHeader) return 0;
  _bHeader = false;
  return unlock_range(iHandle, 0, kIsamHeaderSize);
}

// At most one range is held. Asking for the same range in the same mode costs nothing; otherwise
// the old lock goes first, and the fields are set after the new one is granted, so a failure
// leaves no record lock remembered.
int FileLock::lock_record(int iHandle, uint64_t uiOffset, uint64_t uiLength, bool bShared) {
  if (_bTable) return 0;
  if (_uiLength != 0 && _bShared == bShared && _uiOffset == uiOffset && _uiLength == uiLength) return 0;
  if (unlock_record(iHandle) != 0) return kIsamError;
  if (lock_range(iHandle, bShared ? F_RDLCK : F_WRLCK, uiOffset, uiLength, Wait::kMessages) != 0) return kIsamError;
  _uiOffset = uiOffset;
  _uiLength = uiLength;
  _bShared = bShared;
  return 0;
}

// Does not wait: a range locked elsewhere gives kIsamNotFound, and the record lock held before is
// gone by then.
int FileLock::try_lock_record(int iHandle, uint64_t uiOffset, uint64_t uiLength, bool bShared) {
  if (_bTable) return 0;
  if (_uiLength != 0 && _bShared == bShared && _uiOffset == uiOffset && _uiLength == uiLength) return 0;
  if (unlock_record(iHandle) != 0) return kIsamError;
  int rc = lock_range(iHandle, bShared ? F_RDLCK : F_WRLCK, uiOffset, uiLength, Wait::kNever);
  if (rc != 0) return rc;
  _uiOffset = uiOffset;
  _uiLength = uiLength;
  _bShared = bShared;
  return 0;
}

// Own locks are given up before the wait, so two objects that both want the table cannot block
// each other with their record locks.
int FileLock::lock_table(int iHandle) {
  if (_bTable) return 0;
  if (unlock_record(iHandle) != 0) return kIsamError;
  if (_bHeader) {
    _bHeader = false;
    if (unlock_range(iHandle, 0, kIsamHeaderSize) != 0) return kIsamError;
  }
  if (lock_range(iHandle, F_WRLCK, 0, kIsamTableLockLength, Wait::kSilent) != 0) return kIsamError;
  _uiOffset = 0;
  _uiLength = kIsamTableLockLength;
  _bShared = false;
  _bTable = true;
  return 0;
}

int FileLock::lock_shared(int iHandle) {
  if (_bTable || (_uiLength == kIsamTableLockLength && _uiOffset == 0)) return 0;
  if (unlock_record(iHandle) != 0) return kIsamError;
  if (lock_range(iHandle, F_RDLCK, 0, kIsamTableLockLength, Wait::kSilent) != 0) return kIsamError;
  _uiOffset = 0;
  _uiLength = kIsamTableLockLength;
  _bShared = true;
  return 0;
}

int FileLock::unlock_record(int iHandle) {
  if (_uiLength == 0) return 0;
  uint64_t uiOffset = _uiOffset, uiLength = _uiLength;
  // The fields are cleared before the kernel is asked, so even after a failed unlock the object
  // counts the range as not held.
  _uiOffset = _uiLength = 0;
  _bShared = false;
  _bTable = false;
  int rc = unlock_range(iHandle, uiOffset, uiLength);
  // Releasing a whole-table range also released a header lock inside it.
  if (uiOffset == 0 && uiLength >= kIsamHeaderSize) _bHeader = false;
  return rc;
}

void FileLock::forget() {
  _uiOffset = _uiLength = 0;
  _bShared = _bHeader = _bTable = false;
}

// A shared range covers reads but not writes. The header lock covers ranges that end by byte
// 1,024, such as the 4 bytes at offset 4.
bool FileLock::covers(uint64_t uiOffset, size_t uiLength, bool bWrite) const {
  uint64_t uiEnd = uiOffset + uiLength;
  if (_uiLength != 0 && (!_bShared || !bWrite) && uiOffset >= _uiOffset &&
      uiEnd <= _uiOffset + _uiLength)
    return true;
  return _bHeader && uiEnd <= kIsamHeaderSize;
}

bool FileLock::overlaps(uint64_t uiOffset, size_t uiLength) const {
  uint64_t uiEnd = uiOffset + uiLength;
  // Both ranges exclude their end: with bytes 1,024-2,049 held, 8 bytes at 1,020 overlap, while 4
  // bytes at 1,020 just touch.
  if (_uiLength != 0 && uiOffset < _uiOffset + _uiLength && _uiOffset < uiEnd) return true;
  return _bHeader && uiOffset < kIsamHeaderSize;
}

ssize_t FileLock::read_at(int iHandle, void* pBuffer, uint64_t uiOffset, size_t uiLength) {
  // A range partly held by this object is read as it stands: a lock on it
  // would change or drop what is held.
  bool bLock = !covers(uiOffset, uiLength, false) && !overlaps(uiOffset, uiLength);
  if (bLock && lock_range(iHandle, F_RDLCK, uiOffset, uiLength, Wait::kSilent) != 0) {
    errno = ENOLCK;
    return -1;
  }
  ssize_t n;
  size_t uiDone = 0;
  for (;;) {
    n = pread(iHandle, static_cast<char*>(pBuffer) + uiDone, uiLength - uiDone,
              off_t(uiOffset + uiDone));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    uiDone += size_t(n);
    if (uiDone == uiLength) break;
  }
  int iErr = errno;
  if (bLock) unlock_range(iHandle, uiOffset, uiLength);
  errno = iErr;
  return n < 0 ? -1 : ssize_t(uiDone);
}

namespace {
// Kept per thread. A successful write does not reset it; ClearLastWriteError does.
thread_local int tLastWriteError = 0;

// A failed write: its errno is kept for LastWriteError.
ssize_t WriteFailed() {
  tLastWriteError = errno;
  return -1;
}
}  // namespace

int FileLock::LastWriteError() { return tLastWriteError; }

void FileLock::ClearLastWriteError() { tLastWriteError = 0; }

ssize_t FileLock::write_at(int iHandle, const void* pBuffer, uint64_t uiOffset, size_t uiLength) {
  if (uiOffset + uiLength > kIsamTableLockLength) {
    errno = EFBIG;
    return WriteFailed();
  }
  // The hook runs before the lock is taken, so an injected failure leaves nothing to undo.
  if (IsamFaultInjection::BeforeWrite() != 0) return WriteFailed();
  bool bLock = !covers(uiOffset, uiLength, true) && !overlaps(uiOffset, uiLength);
  if (bLock && lock_range(iHandle, F_WRLCK, uiOffset, uiLength, Wait::kSilent) != 0) {
    errno = ENOLCK;
    return WriteFailed();
  }
  size_t uiDone = 0;
  ssize_t n = 0;
  while (uiDone < uiLength) {
    n = pwrite(iHandle, static_cast<const char*>(pBuffer) + uiDone, uiLength - uiDone,
               off_t(uiOffset + uiDone));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    uiDone += size_t(n);
  }
  int iErr = errno;
  if (bLock) unlock_range(iHandle, uiOffset, uiLength);
  errno = iErr;
  // A write cut short counts as failed although its first bytes may be in the file.
  return uiDone == uiLength ? ssize_t(uiDone) : WriteFailed();
}

void FileLock::wait_begin() {
  _bWaiting = true;
  _iDots = 0;
  FILE* pf = _pOptions->pfMessages;
  if (!pf) return;
  if (_pOptions->eBuild == IsamBuild::kDbApi)
    std::fprintf(pf, "%s\n", kLockedText);
  else
    std::fputs(kLockedText, pf);
  std::fflush(pf);
}

void FileLock::wait_step() {
  FILE* pf = _pOptions->pfMessages;
  if (_bWaiting && pf && _pOptions->eBuild == IsamBuild::kEngine) {
    std::fputc('.', pf);
    std::fflush(pf);
    ++_iDots;
  }
  SleepMs(_pOptions->iLockRetryMs);
}

void FileLock::wait_end() {
  _bWaiting = false;
  FILE* pf = _pOptions->pfMessages;
  if (!pf) return;
  if (_pOptions->eBuild == IsamBuild::kDbApi) {
    std::fputs("Record Unlocked\n", pf);
  } else {
    // The blanks cover the dots and the 26 characters of the text: after 5 dots, 31 blanks.
    if (_iDots != 0) std::fprintf(pf, "\r%*s%*s\r", _iDots, "", int(sizeof kLockedText - 1), "");
    _iDots = 0;
    std::fputs("Record Unlocked", pf);
  }
  std::fflush(pf);
}

}  // namespace hc
