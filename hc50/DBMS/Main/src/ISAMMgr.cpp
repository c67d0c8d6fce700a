/*
 * Keeps a table of fixed-size records in step with its indexes: the records sit in slots of a data
 * file handled by FileMgr, and the indexes, one IdxMgr per definition, share one index file and
 * one handle. Indexes are defined first; open_indexes then attaches a usable index file or builds
 * one from the records. A search asks the index for a slot number, and load_checked locks and
 * reads that slot and confirms the match. A change holds the record's lock while index items go in
 * or out, and insert and update take new items back when a later step fails. Keys are formed by
 * loading a record into the object's fields and letting fill_buffer write the shared buffer _vKey.
 */
#include "hc/ISAMMgr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "IsamError.h"

namespace hc {

namespace {

// Searches that keep meeting changes of other processes give up after this.
constexpr int kMaxRetries = 10000;

}  // namespace

// Any mode other than kOpenNow is passed on as kOpenLater. _vLoaded has room for one whole record
// from the start, because keep_loaded writes into it and lock_and_read compares record_size()
// bytes of it.
ISAMMgr::ISAMMgr(const char* pcDataFileName, uint32_t uiRecordSize, int iOpenMode,
                 const IsamOptions& rOptions)
    : FileMgr(pcDataFileName, uiRecordSize, iOpenMode == kOpenNow ? kOpenNow : kOpenLater, -1,
              rOptions),
      _vLoaded(uiRecordSize) {}

// Closes while the index objects still exist; the members and the FileMgr part are destroyed after
// this body has run.
ISAMMgr::~ISAMMgr() { close(); }

// Null entries are passed over, and a table without indexes gives false.
bool ISAMMgr::index_damaged() const {
  return std::any_of(_vIndexes.begin(), _vIndexes.end(),
                     [](const std::unique_ptr<IdxMgr>& p) { return p && p->damaged(); });
}

// Adds a definition only; no file is touched until open_indexes. The order of the calls fixes each
// index's number, which also selects its descriptor in the index file, so a program must define
// its indexes in the same order each time.
int ISAMMgr::define_index(const char* pcName, uint32_t uiKeySize, bool bUnique,
                          bool bCaseInsensitive) {
  // The zero test stands before IdxCapacity, so that function is not asked about an empty key.
  if (_vDefs.size() >= size_t(kIsamMaxIndexes) || uiKeySize == 0 || IdxCapacity(uiKeySize) < 3) {
    ISAM_FAIL("ISAMMgr::define_index", kErrOutOfRange, kSevError,
              "index '%s' of '%s' cannot be defined (%zu indexes, key of %u bytes)",
              pcName ? pcName : "NULL", file_name(), _vDefs.size(), uiKeySize);
    return kIsamError;
  }
  _vDefs.push_back({uiKeySize, bUnique, bCaseInsensitive});
  // _vNames keeps the pointer and not a copy of the text, so the name must outlive this object.
  _vNames.push_back(pcName ? pcName : "");
  // One buffer serves all indexes and is as wide as the widest key: keys of 8 and then 20 bytes
  // leave it at 20, and key_of cuts its result to the size of the index asked for.
  if (_vKey.size() < uiKeySize) _vKey.resize(uiKeySize);
  return 0;
}

// Looks at the header and the descriptors only; the trees themselves are not read here, so damage
// deeper down shows at first use. A file retired by a rebuild has slot size 0 and fails the slot
// size test.
bool ISAMMgr::index_file_usable(int iHandle) {
  struct stat st;
  if (fstat(iHandle, &st) != 0 || st.st_size < off_t(kIsamHeaderSize + kIdxSlotSize)) return false;
  // Whole slots only: the division drops a partial slot at the end. With 3 whole slots the valid
  // node numbers are 0 to 2, and a root or first leaf of 3 is refused below.
  uint32_t uiSlots = uint32_t((uint64_t(st.st_size) - kIsamHeaderSize) / kIdxSlotSize);
  std::vector<uint8_t> vHead(kIdxDescriptorBase + 16 * _vDefs.size());
  if (pread(iHandle, vHead.data(), vHead.size(), 0) != ssize_t(vHead.size())) return false;
  IsamFileHeader stHeader;
  std::memcpy(&stHeader, vHead.data(), sizeof stHeader);
  if (stHeader.uiSlotSize != kIdxSlotSize || stHeader.iFreeHead == -1) return false;
  for (size_t k = 0; k < _vDefs.size(); ++k) {
    IsamIndexDescriptor stDesc;
    std::memcpy(&stDesc, vHead.data() + kIdxDescriptorBase + 16 * k, sizeof stDesc);
    if (stDesc.uiRoot >= uiSlots || stDesc.uiFirstLeaf >= uiSlots) return false;
  }
  return true;
}

// Takes over iHandle: index 0 owns it and the others borrow it. The new set is completed in v
// before the old one is dropped, so a failure leaves _vIndexes as it was.
int ISAMMgr::attach_indexes(int iHandle) {
  std::vector<std::unique_ptr<IdxMgr>> v;
  for (size_t k = 0; k < _vDefs.size(); ++k) {
    v.push_back(std::make_unique<IdxMgr>(_sIndexFile.c_str(), _vDefs[k].uiKeySize, _vDefs[k].bUnique,
                                         int(k), _vDefs[k].bCaseInsensitive, options()));
    if (v.back()->attach(iHandle, k == 0, false) != 0) {
      if (k == 0) ::close(iHandle);
      while (!v.empty()) v.pop_back();
      return kIsamError;
    }
  }
  while (!_vIndexes.empty()) _vIndexes.pop_back();
  // The old indexes were taken off from the back, so index 0, the owner of their common handle,
  // went last.
  _vIndexes = std::move(v);
  return 0;
}

// Gives 0 when the indexes are attached or built in full, 1 when a build left out records with
// duplicate keys, and kIsamError otherwise. Without definitions it succeeds and leaves the disk
// alone.
int ISAMMgr::open_indexes(const char* pcIndexFileName) {
  // The name is kept even if the call fails further down, and reopen uses it later.
  _sIndexFile = pcIndexFileName ? pcIndexFileName : "";
  _bCreatedIndexFile = false;
  if (!is_open()) {
    ISAM_FAIL("ISAMMgr::open_indexes", kErrNotOpen, kSevError, "data file '%s' is not open", file_name());
    return kIsamError;
  }
  if (_sIndexFile.empty()) {
    ISAM_FAIL("ISAMMgr::open_indexes", kErrEmptyPathOrPermission, kSevError, "index file name is empty");
    return kIsamError;
  }
  if (_vDefs.empty()) return 0;
  int fd = ::open(_sIndexFile.c_str(), O_RDWR | O_CLOEXEC);
  // A missing file is no error, as it is built below. For other failures the call stops, so a file
  // that exists but may not be opened is not replaced.
  if (fd < 0 && errno != ENOENT) {
    ISAM_FAIL_ERRNO("ISAMMgr::open_indexes", errno == EACCES ? kErrEmptyPathOrPermission : kErrCannotOpen,
                    kSevError, "cannot open index file '%s'", _sIndexFile.c_str());
    return kIsamError;
  }
  if (fd >= 0) {
    if (index_file_usable(fd)) return attach_indexes(fd);
    ::close(fd);
  }
  int iSkipped = 0;
  // With bReplace false the build looks at the file once more under the table lock before it
  // creates anything.
  int rc = build_index_file(false, &iSkipped);
  return rc != 0 ? rc : (iSkipped != 0 ? 1 : 0);
}

// Shows a running count for one index, and stays silent without a message stream. The heading
// comes with the tenth record, so a run of 7 prints nothing. A run of 25 prints 10 and 20, each
// over the previous number by way of eight backspaces and an eight-wide field, and the closing
// call adds 25 and a newline.
void ISAMMgr::progress(const char* pcIndexName, long lCount, bool bLast) {
  FILE* pf = options().pfMessages;
  if (!pf) return;
  static const char kBack[] = "\b\b\b\b\b\b\b\b";
  if (!bLast && lCount == 10)
    std::fprintf(pf, "Rebuilding Index File: \"%s\", Name: \"%s\"\nRecords Processed:%s", index_file_name(),
                 pcIndexName, options().eBuild == IsamBuild::kDbApi ? "    " : "         ");
  if (!bLast && lCount % 10 == 0) std::fprintf(pf, "%s%8ld", kBack, lCount);
  if (bLast && lCount > 10 && lCount % 10 != 0) std::fprintf(pf, "%s%8ld\n", kBack, lCount);
  std::fflush(pf);
}

// Loads pRecord into the object's fields as a side effect, so a caller that still needs its own
// field values must save them first, as insert and update do. The buffer is zeroed beforehand so
// that bytes fill_buffer leaves alone don't carry over from another key. The result is a copy
// because the next call reuses _vKey.
std::vector<uint8_t> ISAMMgr::key_of(int iIndex, int32_t iRecord, const uint8_t* pRecord) {
  read_data(pRecord);
  std::fill(_vKey.begin(), _vKey.end(), 0);
  fill_buffer(iIndex, iRecord);
  return std::vector<uint8_t>(_vKey.begin(), _vKey.begin() + _vDefs[size_t(iIndex)].uiKeySize);
}

// Fills fresh indexes from every record of the data file, index by index.
// A record whose key an index refuses is left out of every index.
// A data file whose free chain or end marker does not match its slots has
// lost records (or no longer counts them): the build fails and leaves the
// file as found, for repair() to decide. The slot a crashed append may
// leave past the end marker was never committed and is not indexed.
int ISAMMgr::index_all(std::vector<std::unique_ptr<IdxMgr>>& rIndexes, int* piSkipped) {
  int32_t iExtent = table_extent();
  if (iExtent < 0) return kIsamError;
  // One mark per slot, kept across the indexes: a record refused by one index is passed over by
  // the indexes filled after it.
  std::vector<char> vSkip(size_t(iExtent), 0);
  std::vector<uint8_t> vSlot(slot_size());
  for (size_t k = 0; k < rIndexes.size(); ++k) {
    long lCount = 0;
    for (int32_t r = 0; r < iExtent; ++r) {
      if (vSkip[size_t(r)]) continue;
      int rc = read_slot(r, vSlot.data());
      // A slot below the extent has to be whole. A short one stops the build, because taking it
      // for the end would drop records from the index unnoticed.
      if (rc == kIsamNotFound)
        ISAM_FAIL("ISAMMgr::rebuild_idxs", kErrShortRead, kSevError, "slot %d of '%s' is cut short", r, file_name());
      if (rc != 0) return kIsamError;
      uint32_t uiStatus;
      std::memcpy(&uiStatus, vSlot.data(), 4);
      if (uiStatus != kIsamSlotLive) continue;
      // The first four bytes of a slot are its status, and the record follows them.
      std::vector<uint8_t> vKey = key_of(int(k), r, vSlot.data() + 4);
      rc = rIndexes[k]->insert(r, vKey.data());
      // Undoes a refused record. If index 2 refuses record 7, the items it already has in indexes
      // 0 and 1 are removed here, and its mark in vSkip keeps it out of index 3 and later ones.
      // The record itself stays in the data file.
      if (rc == kIsamDuplicate) {
        vSkip[size_t(r)] = 1;
        ++*piSkipped;
        if (options().pfMessages) std::fputs("Error rebuilding Index: Duplicate Key!\n", options().pfMessages);
        ISAM_FAIL("ISAMMgr::rebuild_idxs", kErrInvalidValue, kSevError,
                  "Error rebuilding Index: Duplicate Key! record %d of '%s' left out of index file '%s'", r,
                  file_name(), index_file_name());
        for (size_t j = 0; j < k; ++j) {
          std::vector<uint8_t> vOld = key_of(int(j), r, vSlot.data() + 4);
          if (rIndexes[j]->remove_key(vOld.data()) == kIsamError) return kIsamError;
        }
        continue;
      }
      if (rc != 0) return kIsamError;
      progress(_vNames[k], ++lCount, false);
    }
    progress(_vNames[k], lCount, true);
  }
  return 0;
}

// Builds the index file under a temporary name and puts it in place only when complete, so other
// processes never open a half-filled one. Works under the table lock of the data file, which keeps
// the records still while they are read. Returns 0 or kIsamError and adds the number of records
// left out to *piSkipped.
int ISAMMgr::build_index_file(bool bReplace, int* piSkipped) {
  if (_clLock.lock_table(handle()) != 0) return kIsamError;
  // Reading records for their keys overwrites the fields, so the current and loaded record are
  // forgotten first.
  set_current(-1);
  _iLoaded = -1;
  int rc = kIsamError;
  if (!bReplace) {
    // Another process may have built it while this one waited.
    int fd = ::open(_sIndexFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && index_file_usable(fd)) {
      rc = attach_indexes(fd);
      _clLock.unlock_record(handle());
      return rc;
    }
    // An unusable file (truncated, zeroed, of another kind) is replaced
    // whole; under the table lock nobody else is building one.
    if (fd >= 0) {
      ::close(fd);
      bReplace = true;
    }
  }
  // The temporary file lies beside the final one, because rename and link work only within one
  // file system. mkostemp replaces the six X characters in the string itself.
  std::string sTemp = _sIndexFile + ".XXXXXX";
  int fd = mkostemp(sTemp.data(), O_CLOEXEC);
  if (fd < 0) {
    ISAM_FAIL_ERRNO("ISAMMgr::rebuild_idxs", kErrCannotOpen, kSevSevere, "cannot create file '%s'",
                    sTemp.c_str());
    _clLock.unlock_record(handle());
    return kIsamError;
  }
  // attach compares the slot size in the header with kIdxSlotSize, so the header has to be in the
  // file before the first index attaches.
  IsamFileHeader stHeader{kIdxSlotSize, -1};
  std::vector<std::unique_ptr<IdxMgr>> v;
  bool bOk = pwrite(fd, &stHeader, sizeof stHeader, 0) == ssize_t(sizeof stHeader);
  if (!bOk) ISAM_FAIL_ERRNO("ISAMMgr::rebuild_idxs", kErrShortWrite, kSevError, "cannot write '%s'", sTemp.c_str());
  for (size_t k = 0; bOk && k < _vDefs.size(); ++k) {
    // The indexes carry the final file name although their handle leads to the temporary file. The
    // handle stays good after the file is renamed or linked, so they need not be opened again.
    v.push_back(std::make_unique<IdxMgr>(_sIndexFile.c_str(), _vDefs[k].uiKeySize, _vDefs[k].bUnique,
                                         int(k), _vDefs[k].bCaseInsensitive, options()));
    bOk = v.back()->attach(fd, k == 0, true) == 0 && v.back()->init_index() == 0;
  }
  if (v.empty() || !v.front()->is_open()) ::close(fd);
  if (bOk) bOk = index_all(v, piSkipped) == 0;
  if (bOk) {
    if (bReplace) {
      // Other processes that hold the old file find it retired.
      int iOld = ::open(_sIndexFile.c_str(), O_RDWR | O_CLOEXEC);
      // The old file was opened before this line because afterwards its name leads to the new one.
      // Processes that still have the old file open keep reading it until they see the mark
      // written below.
      bOk = ::rename(sTemp.c_str(), _sIndexFile.c_str()) == 0;
      if (iOld >= 0) {
        if (bOk) {
          // Four zero bytes overwrite the slot size at the start of the old file.
          // IdxMgr::read_descriptor takes a zero there as the sign to fail and ask for the table
          // to be reopened.
          uint32_t uiRetired = 0;
          if (pwrite(iOld, &uiRetired, 4, 0) != 4) { /* the old file goes anyway */ }
        }
        ::close(iOld);
      }
    } else {
      // link fails when the name already exists, where rename would overwrite it, so a file that
      // turned up meanwhile is not lost. The unlink below then takes away the temporary name and
      // leaves the final one.
      bOk = ::link(sTemp.c_str(), _sIndexFile.c_str()) == 0;
    }
    if (!bOk)
      ISAM_FAIL_ERRNO("ISAMMgr::rebuild_idxs", kErrCannotOpen, kSevError, "cannot put index file '%s' in place",
                      _sIndexFile.c_str());
  }
  ::unlink(sTemp.c_str());
  if (bOk) {
    // From last to first, so that index 0, which owns the shared handle, is destroyed after those
    // that borrow it.
    for (size_t k = _vIndexes.size(); k-- > 0;) _vIndexes[k].reset();
    _vIndexes = std::move(v);
    _bCreatedIndexFile = true;
    rc = 0;
  } else {
    for (size_t k = v.size(); k-- > 0;) v[k].reset();
  }
  set_current(-1);
  // A failed unlock is reported as kIsamError although the new indexes may already be in use.
  if (_clLock.unlock_record(handle()) != 0) rc = kIsamError;
  return rc;
}

// Replaces the index file even when it is usable. Gives kIsamNotFound on a closed table and 1 when
// records with duplicate keys were left out.
int ISAMMgr::rebuild_idxs() {
  if (!is_open()) return kIsamNotFound;
  int iSkipped = 0;
  int rc = build_index_file(true, &iSkipped);
  return rc != 0 ? rc : (iSkipped != 0 ? 1 : 0);
}

// Mends the free chain first, since index_all refuses a data file whose chain doesn't match its
// slots. The lock is given back in between because build_index_file takes it again itself.
int ISAMMgr::repair() {
  if (!is_open()) return kIsamNotFound;
  if (_clLock.lock_table(handle()) != 0) return kIsamError;
  int rc = repair_free_chain();
  if (_clLock.unlock_record(handle()) != 0) rc = kIsamError;
  if (rc != 0) return rc;
  return rebuild_idxs();
}

// The index objects remain and are only closed, index 0 last because it owns the handle. Clearing
// _iLoaded keeps lock_and_read from comparing a record with a copy from before the close.
void ISAMMgr::close() {
  if (is_open()) set_current(-1);
  FileMgr::close();
  for (size_t k = _vIndexes.size(); k-- > 0;)
    if (_vIndexes[k]) _vIndexes[k]->close();
  _iLoaded = -1;
}

// Can be called on an open table, where it attaches the indexes anew. A result of 1 from
// open_indexes, records left out, counts as success here.
int ISAMMgr::reopen() {
  if (!is_open() && FileMgr::open() != 0) return kIsamError;
  set_current(-1);
  if (_sIndexFile.empty() || _vDefs.empty()) return 0;
  return open_indexes(_sIndexFile.c_str()) < 0 ? kIsamError : 0;
}

// The data file is checked only when this call opens it; a table that is already open goes
// straight to reopen.
int ISAMMgr::reopen_checked() {
  if (!is_open()) {
    if (FileMgr::open() != 0) return kIsamError;
    if (check_data_file() != 0) return kIsamError;
  }
  return reopen();
}

// A damaged table is closed before returning, so later calls meet a table that is not open instead
// of working on it.
int ISAMMgr::check_data_file() {
  if (table_extent() >= 0) return 0;
  // table_extent recorded what it found, unless an earlier error was held.
  const char* pcFound = std::strcmp(ErrorState::GetFunction(GlobalErrorState()), "FileMgr::table_extent") == 0
                            ? ErrorState::GetErrorMessage(GlobalErrorState())
                            : "its header or free-slot chain does not match its slots";
  // pcFound may point into the recorded error, so its text is copied into _sDamage before
  // ISAM_FAIL reports again.
  _sDamage = std::string("the data file '") + file_name() + "' is damaged (" + pcFound +
             "); records were lost, so the table is not used until it is repaired";
  ISAM_FAIL("ISAMMgr::check_data_file", kErrInvalidValue, kSevError, "%s", _sDamage.c_str());
  close();
  return kIsamError;
}

// Compares names exactly, case included, and the first match wins. An unknown or null name leaves
// the current index unchanged.
int ISAMMgr::set_idx(const char* pcName) {
  for (size_t k = 0; pcName && k < _vNames.size(); ++k) {
    if (std::strcmp(_vNames[k], pcName) == 0) {
      _iCurrentIndex = int(k);
      return 0;
    }
  }
  ISAM_FAIL("ISAMMgr::set_idx", kErrInvalidValue, kSevError, "Invalid Index Name '%s'",
            pcName ? pcName : "NULL");
  return kIsamError;
}

// -1 is allowed and means no index: next then walks the slots of the data file, and find fails.
int ISAMMgr::set_idx_number(int iIndex) {
  if (iIndex < -1 || iIndex >= int(_vDefs.size())) {
    ISAM_FAIL("ISAMMgr::set_idx_number", kErrOutOfRange, kSevError, "Invalid Index Number %d", iIndex);
    return kIsamError;
  }
  _iCurrentIndex = iIndex;
  return 0;
}

// Takes the copy from the object's fields, so these must hold record iRecord at the time of the
// call. lock_and_read later compares the stored slot with it to notice changes by others.
void ISAMMgr::keep_loaded(int32_t iRecord) {
  write_data(_vLoaded.data());
  _iLoaded = iRecord;
}

// Gives up both the lock and the position, so a failed search leaves no record current.
void ISAMMgr::release_found() {
  unlock();
  set_current(-1);
}

// Locks and reads a record found through pIndex and confirms that the index
// still leads to it. 0 loaded; 1 the index moved meanwhile (search again); -2.
// With bHeld the index's shared lock is still held from the search: a record
// lock taken at once under it needs no confirmation, because every change of
// a record's index items is made under that record's lock.
int ISAMMgr::load_checked(int32_t iRecord, IdxMgr* pIndex, bool bHeld) {
  // The GVDBApi build lets the record go once it is read: a reader's shared
  // lock keeps writers out meanwhile, and readers of one record never wait
  // for each other.
  const bool bRead = options().eBuild == IsamBuild::kDbApi;
  bool bConfirmed = false;
  if (bHeld) {
    // Must not wait here. A writer holds its record's lock while it asks for the index's table
    // lock, so waiting for that record under the index's shared lock would leave both waiting for
    // each other.
    int rc = try_lock(iRecord, bRead);
    pIndex->release_read();
    if (rc == kIsamError) return kIsamError;
    bConfirmed = rc == 0;
  }
  if (!bConfirmed && lock(iRecord, bRead) != 0) return kIsamError;
  // A result of kIsamNotFound isn't judged yet. If the index has moved on, the empty slot is no
  // damage and the search is simply repeated.
  int rc = FileMgr::read(iRecord);
  if (rc == kIsamError) {
    release_found();
    return kIsamError;
  }
  if (!bConfirmed) {
    // Searches the cursor's key again if the index changed. When the search gave slot 12 and the
    // key now leads to 40, or to nothing (kIsamNotFound), the record is let go and the caller
    // tries again.
    int32_t iNow = pIndex->current();
    if (iNow < kIsamNotFound) {
      release_found();
      return kIsamError;
    }
    if (iNow != iRecord) {
      release_found();
      return 1;
    }
  }
  // The index names the record and its lock is held: the slot must hold a
  // record with the key of the item.
  bool bSound = rc == 0;
  // The key is formed anew from the fields just read and compared with the index's item, which
  // catches an index that names a live record with another key.
  if (bSound) {
    std::fill(_vKey.begin(), _vKey.end(), 0);
    fill_buffer(_iCurrentIndex, iRecord);
    const uint8_t* pItem = pIndex->current_key();
    bSound = pItem && pIndex->compare_keys(pItem, _vKey.data()) == 0;
  }
  if (!bSound) {
    release_found();
    ISAM_FAIL("ISAMMgr::find", kErrInvalidValue, kSevError,
              "index '%s' of '%s' names slot %d, which does not hold a record of that key; rebuild it",
              _vNames[size_t(_iCurrentIndex)], index_file_name(), iRecord);
    return kIsamError;
  }
  keep_loaded(iRecord);
  if (options().eBuild == IsamBuild::kDbApi) unlock();
  return 0;
}

// Searches the current index for the key formed from the object's fields, which the caller sets
// beforehand. On success the fields hold the record found.
int ISAMMgr::find() {
  if (!is_open()) return kIsamNotFound;
  if (_iCurrentIndex < 0 || _iCurrentIndex >= int(_vIndexes.size()) || !_vIndexes[size_t(_iCurrentIndex)]) {
    ISAM_FAIL("ISAMMgr::find", kErrNotOpen, kSevError, "table '%s' has no index %d", file_name(), _iCurrentIndex);
    return kIsamError;
  }
  IdxMgr* pIndex = _vIndexes[size_t(_iCurrentIndex)].get();
  std::fill(_vKey.begin(), _vKey.end(), 0);
  fill_buffer(_iCurrentIndex, 0);
  // A copy, because load_checked writes the key of the record it reads into _vKey and a retry
  // needs the original search key.
  std::vector<uint8_t> vSearch(_vKey);
  for (int iTry = 0; iTry < kMaxRetries; ++iTry) {
    release_found();
    // Makes the index keep its shared lock after a hit, which load_checked then uses and releases.
    // The switch goes off right after the search so that later reads unlock by themselves.
    pIndex->hold_reads(true);
    int32_t r = pIndex->find(vSearch.data());
    pIndex->hold_reads(false);
    if (r < 0) return r == kIsamNotFound ? kIsamNotFound : kIsamError;
    int rc = load_checked(r, pIndex, true);
    if (rc <= 0) return rc;
  }
  ISAM_FAIL("ISAMMgr::find", kErrGeneral, kSevError, "index of '%s' keeps changing", file_name());
  return kIsamError;
}

// Moves iCount records on, in key order or, without a current index, in the order FileMgr::next
// gives. A count below 1 finds nothing.
int ISAMMgr::next(int32_t iCount) {
  if (iCount < 1 || !is_open()) return kIsamNotFound;
  if (_iCurrentIndex < 0) {
    for (int32_t i = 0; i < iCount; ++i)
      if (int rc = FileMgr::next(); rc != 0) return rc;
    keep_loaded(FileMgr::current());
    if (options().eBuild == IsamBuild::kDbApi) unlock();
    return 0;
  }
  if (_iCurrentIndex >= int(_vIndexes.size()) || !_vIndexes[size_t(_iCurrentIndex)]) return kIsamError;
  IdxMgr* pIndex = _vIndexes[size_t(_iCurrentIndex)].get();
  release_found();
  // Only the first try moves the full count. After next(3) has stepped three items and the third
  // record vanished, the retry steps one more, not three.
  int iSteps = iCount;
  for (int iTry = 0; iTry < kMaxRetries; ++iTry) {
    pIndex->hold_reads(true);
    int32_t r = pIndex->skip(iSteps);
    pIndex->hold_reads(false);
    if (r < 0) return r == kIsamNotFound ? kIsamNotFound : kIsamError;
    int rc = load_checked(r, pIndex, true);
    if (rc <= 0) return rc;
    iSteps = 1;  // the item stepped on went away: its successor is next
  }
  ISAM_FAIL("ISAMMgr::next", kErrGeneral, kSevError, "index of '%s' keeps changing", file_name());
  return kIsamError;
}

// With an index its cursor goes back before the first item; otherwise clearing the position is all
// that is done.
int ISAMMgr::rew() {
  release_found();
  if (_iCurrentIndex >= 0 && _iCurrentIndex < int(_vIndexes.size()) && _vIndexes[size_t(_iCurrentIndex)])
    return _vIndexes[size_t(_iCurrentIndex)]->rewind();
  return 0;
}

// Stores the fields as a new record and then enters its key in each index. If one refuses, the
// record and the keys already entered are taken out again, and a duplicate is reported as
// kIsamNotFound.
int ISAMMgr::insert() {
  if (!is_open()) return kIsamNotFound;
  if (add() != 0) return kIsamError;
  int32_t r = FileMgr::current();
  std::vector<uint8_t> vRecord(record_size());
  // Keeps the record's bytes, because key_of works through the fields and the undo needs the same
  // keys again.
  write_data(vRecord.data());
  // Hold the new slot while its keys go in, so nobody takes it half-indexed.
  if (lock(r) != 0) return kIsamError;
  int rc = 0;
  size_t k = 0;
  for (; k < _vIndexes.size(); ++k) {
    std::vector<uint8_t> vKey = key_of(int(k), r, vRecord.data());
    rc = _vIndexes[k]->insert(r, vKey.data());
    if (rc != 0) break;
  }
  if (rc != 0) {
    // k is the index that refused, so the undo starts one below it: a refusal by index 2 clears
    // indexes 1 and 0.
    for (size_t j = k; j-- > 0;) {
      std::vector<uint8_t> vKey = key_of(int(j), r, vRecord.data());
      _vIndexes[j]->remove_key(vKey.data());
    }
    // FileMgr::remove takes no record number, so the new slot is made the current one first.
    set_current(r);
    FileMgr::remove();
    read_data(vRecord.data());
    unlock();
    return rc == kIsamDuplicate ? kIsamNotFound : kIsamError;
  }
  read_data(vRecord.data());
  set_current(r);
  keep_loaded(r);
  unlock();
  return 0;
}

// Locks record iRecord and reads its slot into rStored. 0 when it holds a
// record that is still the one loaded; -1 when it was removed or changed
// meanwhile (the lock released); -2.
int ISAMMgr::lock_and_read(int32_t iRecord, std::vector<uint8_t>& rStored) {
  if (lock(iRecord) != 0) return kIsamError;
  int rc = read_slot(iRecord, rStored.data());
  if (rc == kIsamError) {
    unlock();
    return rc;
  }
  uint32_t uiStatus = 1;
  std::memcpy(&uiStatus, rStored.data(), 4);
  // The stored bytes are compared only if this record is the one loaded; for another number a live
  // slot is enough. A slot that is cut short counts as changed too.
  bool bSame = rc == 0 && uiStatus == kIsamSlotLive &&
               (_iLoaded != iRecord || std::memcmp(rStored.data() + 4, _vLoaded.data(), record_size()) == 0);
  if (!bSame) {
    unlock();
    ISAM_FAIL("ISAMMgr::update", kErrInvalidValue, kSevWarning,
              "record %d of '%s' was changed or removed by another process since it was read", iRecord,
              file_name());
    return kIsamNotFound;
  }
  return 0;
}

// Enters the new keys, then writes the record, then removes the old keys. A duplicate therefore
// shows before the stored record is touched, and undoing means only taking out the new keys.
int ISAMMgr::update() {
  int32_t r = FileMgr::current();
  if (!is_open() || r < 0) return kIsamNotFound;
  std::vector<uint8_t> vNew(record_size());
  write_data(vNew.data());
  std::vector<uint8_t> vStored(slot_size());
  int rc = lock_and_read(r, vStored);
  if (rc != 0) {
    read_data(vNew.data());
    return rc;
  }
  size_t n = _vIndexes.size();
  std::vector<std::vector<uint8_t>> vOld(n), vNewKeys(n);
  // The old keys come first on purpose: key_of loads what it is given into the fields, and these
  // must hold the new record again when FileMgr::update runs.
  for (size_t k = 0; k < n; ++k) vOld[k] = key_of(int(k), r, vStored.data() + 4);
  for (size_t k = 0; k < n; ++k) vNewKeys[k] = key_of(int(k), r, vNew.data());
  std::vector<size_t> vMoved;
  rc = 0;
  for (size_t k = 0; k < n && rc == 0; ++k) {
    // An unchanged key is left alone, since inserting it would collide with the record's own item.
    if (_vIndexes[k]->compare_keys(vOld[k].data(), vNewKeys[k].data()) == 0) continue;
    rc = _vIndexes[k]->insert(r, vNewKeys[k].data());
    if (rc == 0) vMoved.push_back(k);
  }
  set_current(r);
  if (rc == 0 && FileMgr::update() != 0) rc = kIsamError;
  if (rc != 0) {
    for (size_t j = vMoved.size(); j-- > 0;) _vIndexes[vMoved[j]]->remove_key(vNewKeys[vMoved[j]].data());
    unlock();
    return rc == kIsamDuplicate ? kIsamNotFound : kIsamError;
  }
  for (size_t k : vMoved) {
    // The record is already written at this point, so a failure here is reported without undoing
    // the update.
    if (_vIndexes[k]->remove_key(vOld[k].data()) != 0) {
      unlock();
      ISAM_FAIL("ISAMMgr::update", kErrInvalidValue, kSevError, "old key of record %d missing from index '%s'",
                r, _vNames[k]);
      return kIsamError;
    }
  }
  keep_loaded(r);
  // insert and remove_key leave the cursor behind the key they were given. This search puts the
  // current index back on the record's new key, so next goes on from there.
  if (_iCurrentIndex >= 0 && size_t(_iCurrentIndex) < n) _vIndexes[size_t(_iCurrentIndex)]->find(vNewKeys[size_t(_iCurrentIndex)].data());
  if (options().eBuild == IsamBuild::kDbApi) unlock();
  return 0;
}

// Takes the keys from the stored slot and not from the fields, which the caller may have altered
// since reading. Index items go first and the slot last, so a freed slot is not still named by an
// index.
int ISAMMgr::remove() {
  int32_t r = FileMgr::current();
  if (!is_open() || r < 0) return kIsamNotFound;
  std::vector<uint8_t> vStored(slot_size());
  if (int rc = lock_and_read(r, vStored); rc != 0) return rc;
  int rc = 0;
  for (size_t k = 0; k < _vIndexes.size(); ++k) {
    std::vector<uint8_t> vKey = key_of(int(k), r, vStored.data() + 4);
    int rcIdx = _vIndexes[k]->remove_key(vKey.data());
    // An index error keeps the record in its slot, while an item that was already missing is only
    // reported and the removal goes on.
    if (rcIdx == kIsamError) rc = kIsamError;
    if (rcIdx == kIsamNotFound)
      ISAM_FAIL("ISAMMgr::remove", kErrInvalidValue, kSevWarning, "record %d was missing from index '%s'", r,
                _vNames[k]);
  }
  set_current(r);
  if (rc == 0 && FileMgr::remove() != 0) rc = kIsamError;
  unlock();
  set_current(-1);
  _iLoaded = -1;
  return rc;
}

// Compares data file, index trees and index slots with each other and changes none of them. Gives
// 0 when they agree, kIsamNotFound for a fault and kIsamError when the check could not be
// finished; pReport may be null.
int ISAMMgr::check(std::string* pReport) {
  if (!is_open()) return kIsamError;
  if (_clLock.lock_table(handle()) != 0) return kIsamError;
  set_current(-1);
  int rc = 0;
  std::vector<char> vLive;
  int r = check_slots(&vLive, pReport);
  if (r == kIsamError) rc = kIsamError;
  if (r == kIsamNotFound) rc = kIsamNotFound;
  // Collects the nodes of all trees together, since they share the slots of one file.
  std::vector<int32_t> vAllNodes;
  std::vector<uint8_t> vSlot(slot_size());
  for (size_t k = 0; rc != kIsamError && k < _vIndexes.size(); ++k) {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> vItems;
    r = _vIndexes[k]->check_tree(&vItems, &vAllNodes, pReport);
    if (r == kIsamError) rc = kIsamError;
    if (r != 0) {
      if (rc == 0) rc = r;
      continue;
    }
    // Counts the items that name each slot; a live record must end at exactly 1.
    std::vector<int> vSeen(vLive.size(), 0);
    std::string sName = _vNames[k];
    for (auto& [iRecord, vKey] : vItems) {
      if (iRecord < 0 || size_t(iRecord) >= vLive.size() || !vLive[size_t(iRecord)]) {
        rc = kIsamNotFound;
        if (pReport) *pReport += "index '" + sName + "': item names slot " + std::to_string(iRecord) + ", which holds no record\n";
        continue;
      }
      ++vSeen[size_t(iRecord)];
      // The comma expression releases the table lock before leaving the function.
      if (read_slot(iRecord, vSlot.data()) != 0) return _clLock.unlock_record(handle()), kIsamError;
      std::vector<uint8_t> vWant = key_of(int(k), iRecord, vSlot.data() + 4);
      if (_vIndexes[k]->compare_keys(vWant.data(), vKey.data()) != 0) {
        rc = kIsamNotFound;
        if (pReport) *pReport += "index '" + sName + "': item of record " + std::to_string(iRecord) + " has another key\n";
      }
    }
    for (size_t i = 0; i < vLive.size(); ++i) {
      if (vLive[i] && vSeen[i] != 1) {
        rc = kIsamNotFound;
        if (pReport)
          *pReport += "index '" + sName + "': record " + std::to_string(i) + " indexed " + std::to_string(vSeen[i]) + " times\n";
      }
    }
  }
  if (rc != kIsamError && !_vIndexes.empty()) {
    std::vector<char> vNodes;
    // Slots belong to the file and not to one tree, so index 0 answers for all. A used node
    // reached 0 times is lost to its tree, and one reached twice is claimed by two places.
    r = _vIndexes[0]->check_slots(&vNodes, pReport);
    if (r != 0) rc = rc == kIsamError ? rc : r;
    std::vector<int> vReached(vNodes.size(), 0);
    for (int32_t n : vAllNodes)
      if (n >= 0 && size_t(n) < vReached.size()) ++vReached[size_t(n)];
    for (size_t i = 0; i < vNodes.size(); ++i) {
      if (vNodes[i] && vReached[i] != 1) {
        if (rc == 0) rc = kIsamNotFound;
        if (pReport) *pReport += "index file: node " + std::to_string(i) + " reached " + std::to_string(vReached[i]) + " times\n";
      }
    }
  }
  if (_clLock.unlock_record(handle()) != 0) rc = kIsamError;
  return rc;
}

}  // namespace hc
