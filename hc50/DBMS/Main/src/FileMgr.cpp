/*
 * Stores fixed-size records in numbered slots of one file and reuses the slots of removed records.
 * Free slots form a chain that starts at the head in the file header and ends in a negative value
 * naming the next slot to append; alloc_slot and free_slot change it under the header lock. The
 * record methods share one slot buffer, _vSlot, and the current slot number, _iCurrent. Slot bytes
 * travel through _clLock, which adds a short lock where none is held. The record methods need an
 * open handle and return kIsamNotFound without one.
 */
#include "hc/FileMgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "IsamError.h"
#include "hc/IsamFormat.h"

namespace hc {

namespace {

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// _clLock keeps the address of _stOptions, so the options must stay with this object. A failed
// attach cannot return a code; it shows as _iHandle -1.
FileMgr::FileMgr(const char* pcFileName, uint32_t uiRecordSize, int iOpenMode,
                 int iHandle, const IsamOptions& rOptions)
    : _clLock(&_stOptions),
      _vSlot(size_t(uiRecordSize) + 4),
      _stOptions(rOptions),
      _sFileName(pcFileName ? pcFileName : ""),
      _uiSlotSize(uiRecordSize + 4),
      _uiRecordSize(uiRecordSize) {
  if (iOpenMode == kOpenNow) {
    open();
  } else if (iOpenMode == kAttach) {
    adopt(iHandle, false);
    uint32_t uiSize = 0;
    int32_t iHead;
    if (_iHandle < 0 || read_header(&iHead, &uiSize) != 0 || uiSize != _uiSlotSize) {
      ISAM_FAIL("FileMgr::FileMgr", kErrInvalidValue, kSevError,
                "Program and Data Files out of sync: '%s' has slot size %u, expected %u",
                file_name(), uiSize, _uiSlotSize);
      _iHandle = -1;
    }
  }
}

FileMgr::~FileMgr() { close(); }

void FileMgr::adopt(int iHandle, bool bOwns) {
  _iHandle = iHandle;
  _bOwnsHandle = bOwns;
  _iCurrent = -1;
  _clLock.forget();
}

int FileMgr::check_open(const char* pcFunction) const {
  if (_iHandle >= 0) return 0;
  return kIsamNotFound;
}

// Creates the file when it is missing. At most four opens and three creations are tried, since
// another process may create or delete the file between the two steps. An already open file has
// its header checked again. A header that cannot be read or has another slot size closes the file
// and gives kIsamNotFound.
int FileMgr::open() {
  if (_iHandle < 0) {
    if (_sFileName.empty()) {
      ISAM_FAIL("FileMgr::open", kErrEmptyPathOrPermission, kSevError, "file name is empty");
      return kIsamError;
    }
    for (int iTry = 0; _iHandle < 0; ++iTry) {
      int fd = ::open(file_name(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        adopt(fd, true);
        break;
      }
      if (errno != ENOENT || iTry >= 3) {
        ISAM_FAIL_ERRNO("FileMgr::open", errno == EACCES ? kErrEmptyPathOrPermission : kErrCannotOpen,
                        kSevError, "cannot open file '%s'", file_name());
        return kIsamError;
      }
      if (create() != 0) return kIsamError;
    }
  }
  uint32_t uiSize = 0;
  int32_t iHead;
  if (read_header(&iHead, &uiSize) != 0 || uiSize != _uiSlotSize) {
    close();
    return kIsamNotFound;
  }
  return 0;
}

// Turns create_file's 1, meaning that another file already has the name, into 0. No handle is open
// then, and the loop in open goes on to open that file.
int FileMgr::create() {
  int rc = create_file(false);
  if (rc == 0 && _iHandle >= 0) return 0;
  return rc < 0 ? rc : 0;
}

// Builds the file under a temporary name and gives it the real one when the header and init_new
// are done, so other openers cannot see it half made. rename replaces an existing file in one
// step; link refuses a name that is taken. The temporary name sits in the same directory because
// neither call works across file systems.
int FileMgr::create_file(bool bReplace) {
  std::string sTemp = _sFileName + ".XXXXXX";
  int fd = mkostemp(sTemp.data(), O_CLOEXEC);
  if (fd < 0) {
    ISAM_FAIL_ERRNO("FileMgr::create", kErrCannotOpen, kSevSevere, "cannot create file '%s'",
                    _sFileName.empty() ? "NULL" : file_name());
    if (_stOptions.eBuild == IsamBuild::kDbApi)
      std::printf("Cannot open file %s\n", file_name());
    else if (_stOptions.pfMessages)
      ErrorState::PrintError(GlobalErrorState(), _stOptions.pfMessages);
    return kIsamError;
  }
  close();
  adopt(fd, true);
  // Head -1 is -(0 + 1): no free slot, and the first append takes slot 0.
  IsamFileHeader stHeader{_uiSlotSize, -1};
  int rc = 0;
  if (_clLock.write_at(fd, &stHeader, 0, sizeof stHeader) < 0) {
    ISAM_FAIL_ERRNO("FileMgr::create", kErrShortWrite, kSevError, "cannot write the header of '%s'",
                    file_name());
    rc = kIsamError;
  }
  if (rc == 0) rc = init_new();
  if (rc == 0) {
    if (bReplace) {
      if (::rename(sTemp.c_str(), file_name()) != 0) {
        ISAM_FAIL_ERRNO("FileMgr::create", kErrCannotOpen, kSevError, "cannot put '%s' in place",
                        file_name());
        rc = kIsamError;
      }
    } else if (::link(sTemp.c_str(), file_name()) != 0) {
      if (errno == EEXIST) {
        rc = 1;  // another opener made it first; theirs stands
      } else {
        ISAM_FAIL_ERRNO("FileMgr::create", kErrCannotOpen, kSevError, "cannot create file '%s'",
                        file_name());
        rc = kIsamError;
      }
    }
  }
  if (rc != 0 || !bReplace) ::unlink(sTemp.c_str());
  if (rc != 0) close();
  return rc;
}

// Locks are released by hand because an attached handle stays open, and they would stay with it.
void FileMgr::close() {
  if (_iHandle < 0) return;
  _iCurrent = -1;
  _clLock.unlock_record(_iHandle);
  _clLock.unlock_header(_iHandle);
  if (_bOwnsHandle) ::close(_iHandle);
  _clLock.forget();
  _iHandle = -1;
}

int FileMgr::read_header(int32_t* piHead, uint32_t* puiSlotSize) {
  IsamFileHeader stHeader;
  ssize_t n = _clLock.read_at(_iHandle, &stHeader, 0, sizeof stHeader);
  if (n != ssize_t(sizeof stHeader)) {
    if (n < 0)
      ISAM_FAIL_ERRNO("FileMgr::read_header", kErrShortRead, kSevError, "cannot read the header of '%s'",
                      file_name());
    else
      ISAM_FAIL("FileMgr::read_header", kErrShortRead, kSevError, "'%s' is shorter than its header",
                file_name());
    return kIsamError;
  }
  *piHead = stHeader.iFreeHead;
  if (puiSlotSize) *puiSlotSize = stHeader.uiSlotSize;
  return 0;
}

int FileMgr::write_head(int32_t iHead) {
  if (_clLock.write_at(_iHandle, &iHead, offsetof(IsamFileHeader, iFreeHead), 4) < 0) {
    ISAM_FAIL_ERRNO("FileMgr::write_head", kErrShortWrite, kSevError,
                    "cannot write the free-slot head of '%s'", file_name());
    return kIsamError;
  }
  return 0;
}

int FileMgr::read_slot(int32_t iSlot, uint8_t* pSlot) {
  if (iSlot < 0) return kIsamNotFound;
  ssize_t n = _clLock.read_at(_iHandle, pSlot, IsamSlotOffset(iSlot, _uiSlotSize), _uiSlotSize);
  if (n < 0) {
    ISAM_FAIL_ERRNO("FileMgr::read_slot", kErrShortRead, kSevError, "cannot read slot %d of '%s'",
                    iSlot, file_name());
    return kIsamError;
  }
  return n == ssize_t(_uiSlotSize) ? 0 : kIsamNotFound;
}

int FileMgr::write_slot(int32_t iSlot, const uint8_t* pSlot) {
  if (_clLock.write_at(_iHandle, pSlot, IsamSlotOffset(iSlot, _uiSlotSize), _uiSlotSize) < 0) {
    ISAM_FAIL_ERRNO("FileMgr::write_slot", kErrShortWrite, kSevError, "cannot write slot %d of '%s'",
                    iSlot, file_name());
    return kIsamError;
  }
  return 0;
}

// Counts whole slots by file size: with slots of 104 bytes, 1,284 bytes give (1,284 - 1,024) / 104
// = 2, and the partial third is left out.
int32_t FileMgr::slot_count() {
  struct stat st;
  if (fstat(_iHandle, &st) != 0) {
    ISAM_FAIL_ERRNO("FileMgr::slot_count", kErrGeneral, kSevError, "cannot size '%s'", file_name());
    return kIsamError;
  }
  if (st.st_size <= off_t(kIsamHeaderSize)) return 0;
  return int32_t((uint64_t(st.st_size) - kIsamHeaderSize) / _uiSlotSize);
}

// Holds the header lock from reading the head to writing it, so two callers cannot take the same
// slot. The order of the two writes decides what a crash leaves: in the reuse branch a free slot
// that is no longer chained, in the append branch a filled slot at the end marker. Neither leaves
// a live record in the free chain.
int32_t FileMgr::alloc_slot(const uint8_t* pSlot) {
  if (_clLock.lock_header(_iHandle) != 0) return kIsamError;
  int32_t iHead, iSlot = kIsamError;
  if (read_header(&iHead) == 0) {
    if (iHead >= 0) {
      // Reuse: take the slot off the chain first, then fill it.
      IsamSlotHeader stFree{};
      ssize_t n = _clLock.read_at(_iHandle, &stFree, IsamSlotOffset(iHead, _uiSlotSize), sizeof stFree);
      if (n != ssize_t(sizeof stFree) || stFree.uiStatus != kIsamSlotFree || stFree.iNextFree == iHead) {
        ISAM_FAIL("FileMgr::add", kErrInvalidValue, kSevError,
                  "free-slot chain of '%s' damaged at slot %d", file_name(), iHead);
      } else if (write_head(stFree.iNextFree) == 0 && write_slot(iHead, pSlot) == 0) {
        iSlot = iHead;
      }
    } else {
      // Append: write the slot first, then move the end marker past it.
      int32_t iNew = -(iHead + 1);  // no overflow for the lowest head value
      // Head -5 gives slot 4. With 5 slots in the file, 5 is the normal next slot, and 4 is the
      // place of an append that stopped before moving the marker, so it is written again; 3 or 6
      // is refused.
      int32_t iCount = slot_count();
      if (iCount >= 0 && (iNew > iCount || iNew + 1 < iCount)) {
        ISAM_FAIL("FileMgr::add", kErrInvalidValue, kSevError,
                  "free-slot head of '%s' names slot %d inside the file", file_name(), iNew);
      } else if (iCount >= 0 && IsamSlotOffset(iNew + 1, _uiSlotSize) > kIsamTableLockLength) {
        ISAM_FAIL("FileMgr::add", kErrOutOfRange, kSevError, "'%s' is full", file_name());
      } else if (iCount >= 0 && write_slot(iNew, pSlot) == 0 && write_head(-(iNew + 2)) == 0) {
        // The marker now names the next slot: appending slot 4 stores -6, which is -(5 + 1).
        iSlot = iNew;
      }
    }
  }
  if (_clLock.unlock_header(_iHandle) != 0) iSlot = kIsamError;
  return iSlot;
}

// Puts the slot at the front of the chain: with head 7, freeing slot 3 stores 7 in it and 3 in the
// header. The slot is written first, as a crash after the opposite order would leave the head
// naming a live slot.
int FileMgr::free_slot(int32_t iSlot) {
  if (_clLock.lock_header(_iHandle) != 0) return kIsamError;
  int rc = kIsamError;
  int32_t iHead;
  IsamSlotHeader stOld{};
  if (read_header(&iHead) == 0 &&
      _clLock.read_at(_iHandle, &stOld, IsamSlotOffset(iSlot, _uiSlotSize), sizeof stOld) ==
          ssize_t(sizeof stOld)) {
    if (stOld.uiStatus != kIsamSlotLive) {
      rc = kIsamNotFound;  // already free: chaining it again would make a cycle
    } else if (set_status(kIsamSlotFree, iHead, iSlot) == 0 && write_head(iSlot) == 0) {
      rc = 0;
    }
  } else {
    ISAM_FAIL("FileMgr::remove", kErrShortRead, kSevError, "cannot read slot %d of '%s'", iSlot,
              file_name());
  }
  if (_clLock.unlock_header(_iHandle) != 0) rc = kIsamError;
  return rc;
}

// The buffer is zeroed first so that bytes write_data leaves untouched do not carry over from the
// previous record. The new slot becomes current if it was stored.
int FileMgr::add() {
  if (check_open("FileMgr::add") != 0) return kIsamNotFound;
  std::memset(_vSlot.data(), 0, _vSlot.size());
  write_data(_vSlot.data() + 4);
  PutU32(_vSlot.data(), kIsamSlotLive);
  int32_t iSlot = alloc_slot(_vSlot.data());
  if (iSlot < 0) return kIsamError;
  _iCurrent = iSlot;
  return 0;
}

// Writes the live status without looking at the old one, so the current slot must still hold a
// record; a slot freed meanwhile would be live and chained at once.
int FileMgr::update() {
  if (check_open("FileMgr::update") != 0 || _iCurrent < 0) return kIsamNotFound;
  std::memset(_vSlot.data(), 0, _vSlot.size());
  write_data(_vSlot.data() + 4);
  PutU32(_vSlot.data(), kIsamSlotLive);
  return write_slot(_iCurrent, _vSlot.data());
}

// _iCurrent moves when the slot proves live; after a failure it keeps its old value, though the
// buffer may have been overwritten.
int FileMgr::read(int32_t iSlot) {
  if (check_open("FileMgr::read") != 0 || iSlot < 0) return kIsamNotFound;
  int rc = read_slot(iSlot, _vSlot.data());
  if (rc != 0) return rc;
  uint32_t uiStatus = GetU32(_vSlot.data());
  if (uiStatus == kIsamSlotFree) return kIsamFreeSlot;
  if (uiStatus != kIsamSlotLive) {
    ISAM_FAIL("FileMgr::read", kErrInvalidValue, kSevError, "slot %d of '%s' has status %u", iSlot,
              file_name(), uiStatus);
    return kIsamError;
  }
  _iCurrent = iSlot;
  read_data(_vSlot.data() + 4);
  return 0;
}

int FileMgr::lock(int32_t iSlot, bool bShared) {
  if (check_open("FileMgr::lock") != 0 || iSlot < 0) return kIsamNotFound;
  return _clLock.lock_record(_iHandle, IsamSlotOffset(iSlot, _uiSlotSize), _uiSlotSize, bShared);
}

int FileMgr::try_lock(int32_t iSlot, bool bShared) {
  if (check_open("FileMgr::try_lock") != 0 || iSlot < 0) return kIsamNotFound;
  return _clLock.try_lock_record(_iHandle, IsamSlotOffset(iSlot, _uiSlotSize), _uiSlotSize, bShared);
}

// Releases whatever range _clLock remembers, a table lock included.
int FileMgr::unlock() {
  if (check_open("FileMgr::unlock") != 0) return kIsamNotFound;
  return _clLock.unlock_record(_iHandle);
}

// Steps to the next live slot and returns with it locked. The lock comes before the read so that
// the record cannot change in between, and _iCurrent moves before both, so after a failed lock or
// read it names the slot that was tried.
int FileMgr::next() {
  if (check_open("FileMgr::next") != 0) return kIsamNotFound;
  if (_clLock.unlock_record(_iHandle) != 0) return kIsamError;
  for (;;) {
    int32_t iSlot = _iCurrent + 1;
    if (iSlot < 0) iSlot = 0;
    _iCurrent = iSlot;
    if (lock(iSlot) != 0) return kIsamError;
    int rc = read_slot(iSlot, _vSlot.data());
    if (rc != 0) {
      _clLock.unlock_record(_iHandle);
      return rc;
    }
    uint32_t uiStatus = GetU32(_vSlot.data());
    if (uiStatus == kIsamSlotFree) continue;
    if (uiStatus != kIsamSlotLive) {
      _clLock.unlock_record(_iHandle);
      ISAM_FAIL("FileMgr::next", kErrInvalidValue, kSevError, "slot %d of '%s' has status %u",
                iSlot, file_name(), uiStatus);
      return kIsamError;
    }
    read_data(_vSlot.data() + 4);
    return 0;
  }
}

// Nothing is current after a removal: update returns kIsamNotFound until a slot is current again,
// and next starts at slot 0.
int FileMgr::remove() {
  if (check_open("FileMgr::remove") != 0 || _iCurrent < 0) return kIsamNotFound;
  int rc = free_slot(_iCurrent);
  if (rc == 0) _iCurrent = -1;
  return rc;
}

int FileMgr::set_status(uint32_t uiStatus, int32_t iNextFree, int32_t iSlot) {
  IsamSlotHeader stSlot{uiStatus, iNextFree};
  if (_clLock.write_at(_iHandle, &stSlot, IsamSlotOffset(iSlot, _uiSlotSize), sizeof stSlot) < 0) {
    ISAM_FAIL_ERRNO("FileMgr::set_status", kErrShortWrite, kSevError,
                    "cannot write slot %d of '%s'", iSlot, file_name());
    return kIsamError;
  }
  return 0;
}

// Returns how many slots the end marker counts, free ones included, after following the free chain
// to it. The header lock keeps appends from changing size and head between the two readings.
int32_t FileMgr::table_extent() {
  if (check_open("FileMgr::table_extent") != 0) return kIsamNotFound;
  if (_clLock.lock_header(_iHandle) != 0) return kIsamError;
  int32_t iResult = kIsamError;
  int32_t iHead;
  int32_t iCount = slot_count();
  if (iCount >= 0 && read_header(&iHead) == 0) {
    int32_t iSteps = 0;
    while (iHead >= 0) {
      IsamSlotHeader st{};
      if (iHead >= iCount || ++iSteps > iCount ||
          _clLock.read_at(_iHandle, &st, IsamSlotOffset(iHead, _uiSlotSize), sizeof st) !=
              ssize_t(sizeof st) ||
          st.uiStatus != kIsamSlotFree) {
        ISAM_FAIL("FileMgr::table_extent", kErrInvalidValue, kSevError,
                  "free-slot chain of '%s' damaged at slot %d", file_name(), iHead);
        iHead = 0;
        break;
      }
      iHead = st.iNextFree;
    }
    if (iHead < 0) {
      // With 5 slots in the file, marker 5 is the normal end and 4 follows an interrupted append;
      // 6 names a missing slot, and 3 leaves two slots past it.
      int32_t iEnd = -(iHead + 1);  // no overflow for the lowest head value
      struct stat st;
      if (iEnd > iCount || iEnd < 0) {
        // Committed slots are missing: the file was cut inside or after
        // one, or the header names more slots than were ever written.
        ISAM_FAIL("FileMgr::table_extent", kErrInvalidValue, kSevError,
                  "end marker of '%s' names slot %d of %d", file_name(), iEnd, iCount);
      } else if (fstat(_iHandle, &st) != 0) {
        ISAM_FAIL_ERRNO("FileMgr::table_extent", kErrGeneral, kSevError, "cannot size '%s'", file_name());
      } else if (uint64_t(st.st_size) > IsamSlotOffset(iEnd + 1, _uiSlotSize)) {
        // An append writes one slot before it moves the marker, so a crash
        // leaves at most one slot, whole or partial, past it. More than that
        // are committed records the header no longer counts.
        ISAM_FAIL("FileMgr::table_extent", kErrInvalidValue, kSevError,
                  "end marker of '%s' names slot %d, but the file holds more than one slot from there (%lld bytes)",
                  file_name(), iEnd,
                  (long long)(uint64_t(st.st_size) - IsamSlotOffset(iEnd, _uiSlotSize)));
      } else {
        iResult = iEnd;
      }
    }
  }
  if (_clLock.unlock_header(_iHandle) != 0) iResult = kIsamError;
  return iResult;
}

// Rebuilds the chain and the end marker from the slot statuses and the file size, ignoring the
// stored head. No lock taken here spans the pass, so the caller has to hold the table lock. A
// filled slot that an interrupted append left past the old marker becomes a counted record. A
// stopped run can be repeated, since it starts from the statuses again.
int FileMgr::repair_free_chain() {
  if (check_open("FileMgr::repair_free_chain") != 0) return kIsamNotFound;
  int32_t iCount = slot_count();
  if (iCount < 0) return kIsamError;
  // Cut off a partial slot at the end.
  uint64_t uiWhole = iCount == 0 ? sizeof(IsamFileHeader) : IsamSlotOffset(iCount, _uiSlotSize);
  struct stat st;
  if (fstat(_iHandle, &st) == 0 && uint64_t(st.st_size) > uiWhole) {
    if (ftruncate(_iHandle, off_t(uiWhole)) != 0) {
      ISAM_FAIL_ERRNO("FileMgr::repair_free_chain", kErrShortWrite, kSevError,
                      "cannot cut '%s'", file_name());
      return kIsamError;
    }
  }
  // Relink every free slot, lowest first taken first.
  int32_t iHead = -(iCount + 1);
  // Going down makes the chain ascend: with 5 slots, of which 1 and 3 are free, slot 3 gets -6,
  // slot 1 gets 3, and the head becomes 1.
  for (int32_t i = iCount - 1; i >= 0; --i) {
    IsamSlotHeader stSlot{};
    if (_clLock.read_at(_iHandle, &stSlot, IsamSlotOffset(i, _uiSlotSize), sizeof stSlot) !=
        ssize_t(sizeof stSlot)) {
      ISAM_FAIL_ERRNO("FileMgr::repair_free_chain", kErrShortRead, kSevError,
                      "cannot read slot %d of '%s'", i, file_name());
      return kIsamError;
    }
    if (stSlot.uiStatus == kIsamSlotLive) continue;
    if (set_status(kIsamSlotFree, iHead, i) != 0) return kIsamError;
    iHead = i;
  }
  return write_head(iHead);
}

// Compares slot statuses, free chain and file size without changing the file. Returns 0,
// kIsamNotFound when a fault was found, or kIsamError when the file could not be read. The chain
// is followed if sizes and statuses passed, because its checks rely on them.
int FileMgr::check_slots(std::vector<char>* pLive, std::string* pReport) {
  if (check_open("FileMgr::check_slots") != 0) return kIsamError;
  bool bFault = false;
  auto fault = [&](const std::string& s) {
    bFault = true;
    if (pReport) *pReport += std::string(file_name()) + ": " + s + "\n";
  };
  struct stat st;
  if (fstat(_iHandle, &st) != 0) return kIsamError;
  int32_t iCount = slot_count();
  int32_t iHead;
  uint32_t uiSize = 0;
  if (iCount < 0 || read_header(&iHead, &uiSize) != 0) return kIsamError;
  if (uiSize != _uiSlotSize) fault("slot size " + std::to_string(uiSize));
  uint64_t uiWhole = iCount == 0 ? sizeof(IsamFileHeader) : IsamSlotOffset(iCount, _uiSlotSize);
  if (uint64_t(st.st_size) != uiWhole && !(iCount == 0 && uint64_t(st.st_size) <= kIsamHeaderSize))
    fault("partial slot at the end");
  std::vector<char> vStatus(size_t(iCount), 0);  // 0 live, 1 free, 2 other
  for (int32_t i = 0; i < iCount; ++i) {
    uint32_t uiStatus = 0;
    if (_clLock.read_at(_iHandle, &uiStatus, IsamSlotOffset(i, _uiSlotSize), 4) != 4) return kIsamError;
    vStatus[size_t(i)] = uiStatus == kIsamSlotLive ? 0 : (uiStatus == kIsamSlotFree ? 1 : 2);
    if (vStatus[size_t(i)] == 2) fault("slot " + std::to_string(i) + " has status " + std::to_string(uiStatus));
  }
  std::vector<char> vChained(size_t(iCount), 0);
  int32_t iSteps = 0;
  while (iHead >= 0 && !bFault) {
    if (iHead >= iCount) {
      fault("free chain names slot " + std::to_string(iHead) + " beyond the end");
      break;
    }
    if (vChained[size_t(iHead)]) {
      fault("free chain has a cycle at slot " + std::to_string(iHead));
      break;
    }
    if (vStatus[size_t(iHead)] != 1) fault("free chain names live slot " + std::to_string(iHead));
    vChained[size_t(iHead)] = 1;
    IsamSlotHeader stSlot{};
    if (_clLock.read_at(_iHandle, &stSlot, IsamSlotOffset(iHead, _uiSlotSize), sizeof stSlot) !=
        ssize_t(sizeof stSlot))
      return kIsamError;
    iHead = stSlot.iNextFree;
    if (++iSteps > iCount) break;
  }
  // Stricter than table_extent: with 5 slots -6 alone passes, and the -5 of an interrupted append
  // is a fault.
  if (!bFault && iHead != -(iCount + 1))
    fault("free chain ends with " + std::to_string(iHead) + ", expected " + std::to_string(-(iCount + 1)));
  // Finds a free slot lost from the chain, as a crash inside alloc_slot or free_slot leaves it.
  for (int32_t i = 0; i < iCount && !bFault; ++i)
    if (vStatus[size_t(i)] == 1 && !vChained[size_t(i)]) fault("free slot " + std::to_string(i) + " is not chained");
  if (pLive) {
    pLive->assign(size_t(iCount), 0);
    for (int32_t i = 0; i < iCount; ++i) (*pLive)[size_t(i)] = vStatus[size_t(i)] == 0;
  }
  return bFault ? kIsamNotFound : 0;
}

}  // namespace hc
