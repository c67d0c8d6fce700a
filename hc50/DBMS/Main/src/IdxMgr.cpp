/*
 * Keeps one index as a tree of nodes in the slots of a file that several indexes can share, each
 * with its own descriptor for root, first leaf and change counters. A read takes the shared lock,
 * reads the descriptor, walks down to a leaf and ends in end_read. A change takes the table lock,
 * and descend records the path that split or remove_locked then climb again to write. Between
 * calls the cursor is remembered by its key, and the node held in _clNode is used again only after
 * revalidate has found it unchanged. Damage met on the way is marked and reported as kIsamError.
 */
#include "hc/IdxMgr.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "IsamError.h"

namespace hc {

namespace {

// A copy out of an index mapping that survives the file being cut short
// behind it (another program truncating it pays no heed to our locks): a
// page past the new end raises SIGBUS, which a handler turns into a failed
// copy for the thread copying from that range. Any other SIGBUS goes to the
// handler that was there before, or ends the process as it would have.
thread_local sigjmp_buf* t_pCopyJump = nullptr;
// Bounds of the copy under way on this thread, with the end outside; they count only while
// t_pCopyJump is set.
thread_local const uint8_t* t_pCopyFrom = nullptr;
thread_local const uint8_t* t_pCopyEnd = nullptr;
// The SIGBUS action in force before ours, filled in once when the handler is installed and shared
// by the whole process.
struct sigaction g_stPreviousBus;

void OnBusError(int iSignal, siginfo_t* pInfo, void* pContext) {
  const auto* pAt = static_cast<const uint8_t*>(pInfo->si_addr);
  // Leaves the handler for good and continues in CopyMapped, where sigsetjmp returns a second time
  // with the value 1.
  if (t_pCopyJump && pAt >= t_pCopyFrom && pAt < t_pCopyEnd) siglongjmp(*t_pCopyJump, 1);
  // The two handler pointers may share storage in struct sigaction, so the SA_SIGINFO flag has to
  // be tested before one of them is used.
  if ((g_stPreviousBus.sa_flags & SA_SIGINFO) && g_stPreviousBus.sa_sigaction) {
    g_stPreviousBus.sa_sigaction(iSignal, pInfo, pContext);
    return;
  }
  // SIG_DFL and SIG_IGN are markers and not functions, so they must not be called.
  if (!(g_stPreviousBus.sa_flags & SA_SIGINFO) && g_stPreviousBus.sa_handler != SIG_DFL &&
      g_stPreviousBus.sa_handler != SIG_IGN) {
    g_stPreviousBus.sa_handler(iSignal);
    return;
  }
  signal(SIGBUS, SIG_DFL);  // the faulting access repeats and ends the process
}

// Once per process: a second sigaction would store OnBusError as its own predecessor, and a
// foreign SIGBUS would then call it without end.
void InstallBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction stAction {};
    stAction.sa_sigaction = OnBusError;
    // Not blocked while handled: the jump out leaves the mask as it was.
    stAction.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGBUS, &stAction, &g_stPreviousBus);
  });
}

// Copies uiLength bytes of a mapping; false when part of it is no longer
// backed by the file.
bool CopyMapped(void* pTo, const uint8_t* pFrom, size_t uiLength) {
  sigjmp_buf stJump;
  // Nonzero means the handler jumped back, and pTo may then be partly filled. The signal mask is
  // not saved (argument 0), which fits the SA_NODEFER set for the handler.
  if (sigsetjmp(stJump, 0) != 0) {
    t_pCopyJump = nullptr;
    return false;
  }
  t_pCopyFrom = pFrom;
  t_pCopyEnd = pFrom + uiLength;
  // Set last, after the bounds, because the handler takes a set pointer as the sign that the
  // bounds are valid.
  t_pCopyJump = &stJump;
  // The handler reads these on this thread: they are in place before the
  // copy and cleared only after it (the copy touches nothing the compiler
  // sees the handler read).
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(pTo, pFrom, uiLength);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_pCopyJump = nullptr;
  return true;
}

}  // namespace

// Opens the file by its own name and works as index 0 in it. When the key size was refused, the
// error is already recorded and nothing is opened.
IdxMgr::IdxMgr(const char* pcFileName, uint32_t uiKeySize, bool bUnique,
               bool bCaseInsensitive, const IsamOptions& rOptions)
    : IdxMgr(pcFileName, uiKeySize, bUnique, 0, bCaseInsensitive, rOptions) {
  if (!_clNode.valid()) return;
  if (open() != 0) {
    ISAM_FAIL("IdxMgr::IdxMgr", kErrInvalidValue, kSevError,
              "Program and Data Files out of sync: '%s' is not an index file", file_name());
    return;
  }
  rewind();
}

// Works on a handle that belongs to someone else, who must keep it open as long as this object
// uses it. With bCreated an empty tree is written before the cursor is placed.
IdxMgr::IdxMgr(const char* pcFileName, uint32_t uiKeySize, bool bUnique, int iHandle,
               int iIndex, bool bCreated, bool bCaseInsensitive, const IsamOptions& rOptions)
    : IdxMgr(pcFileName, uiKeySize, bUnique, iIndex, bCaseInsensitive, rOptions) {
  if (!_clNode.valid()) return;
  if (attach(iHandle, false, bCreated) != 0) return;
  if (bCreated && init_index() != 0) return;
  rewind();
}

// Shared by the other constructors and used directly before attach. It opens nothing; an unusable
// key size is only reported here, and attach, begin_read and begin_change refuse to work
// afterwards.
IdxMgr::IdxMgr(const char* pcFileName, uint32_t uiKeySize, bool bUnique, int iIndex,
               bool bCaseInsensitive, const IsamOptions& rOptions)
    : FileMgr(pcFileName, kIdxNodeSize, kOpenLater, -1, rOptions),
      _uiKeySize(uiKeySize),
      _bUnique(bUnique),
      _iIndex(iIndex),
      _clNode(uiKeySize, bCaseInsensitive),
      _clWork(uiKeySize, bCaseInsensitive),
      _vCursorKey(uiKeySize) {
  if (!_clNode.valid())
    ISAM_FAIL("IdxMgr::IdxMgr", kErrInvalidValue, kSevError,
              "Error: Index Item Size Is Zero or too large (%u bytes) for index %d of '%s'",
              uiKeySize, iIndex, file_name());
  if (iIndex < 0 || iIndex >= kIsamMaxIndexes) {
    ISAM_FAIL("IdxMgr::IdxMgr", kErrOutOfRange, kSevError, "index number %d outside 0-%d", iIndex,
              kIsamMaxIndexes - 1);
    // Index 0 keeps the descriptor offset within range, and the damage mark shows that this object
    // does not stand for the index asked for.
    _iIndex = 0;
    _bDamaged = true;
  }
}

IdxMgr::~IdxMgr() { close(); }

// The mapping goes with the file it shows, or a later attach would read the old file through it.
void IdxMgr::close() {
  unmap();
  FileMgr::close();
}

// Clearing _bMapFailed as well gives the next file a new chance to be mapped.
void IdxMgr::unmap() {
  if (_pMap) munmap(const_cast<uint8_t*>(_pMap), kIsamTableLockLength);
  _pMap = nullptr;
  _uiMapped = 0;
  _bMapFailed = false;
}

// Reads from the mapping, as pread would: fewer bytes at the end of the
// file. The caller holds a lock of the file, so our own writers do not
// shrink it; a file cut short by another program reads short from its new
// end on (the reader then finds the index damaged), never a crash.
ssize_t IdxMgr::read_bytes(void* pBuffer, uint64_t uiOffset, size_t uiLength) {
  if (!_pMap && !_bMapFailed) {
    InstallBusHandler();
    // Maps the full fixed length whatever the file's size, so a growing file needs no new mapping,
    // only a new value of _uiMapped. Addresses past the file's end are mapped but must not be
    // touched.
    void* p = mmap(nullptr, kIsamTableLockLength, PROT_READ, MAP_SHARED, handle(), 0);
    if (p == MAP_FAILED)
      _bMapFailed = true;
    else
      _pMap = static_cast<const uint8_t*>(p);
  }
  // When mapping failed, reads go through the handle until the file is closed.
  if (!_pMap) return _clLock.read_at(handle(), pBuffer, uiOffset, uiLength);
  for (int iTry = 0;; ++iTry) {
    // Asks for the file size only when the read passes the size known so far. With _uiMapped at
    // 8192, reading 4096 bytes at 4096 needs no fstat, at 8192 it does. The second try asks in any
    // case, because the failed copy showed that the file has shrunk.
    if (iTry > 0 || uiOffset + uiLength > _uiMapped) {
      struct stat st;
      if (fstat(handle(), &st) != 0) return -1;
      _uiMapped = std::min<uint64_t>(uint64_t(st.st_size), kIsamTableLockLength);
    }
    if (uiOffset >= _uiMapped) return 0;
    size_t n = size_t(std::min<uint64_t>(uiLength, _uiMapped - uiOffset));
    if (CopyMapped(pBuffer, _pMap + uiOffset, n)) return ssize_t(n);
    if (iTry > 0) return -1;  // cut short again meanwhile
  }
}

// Gives up any file held before, then adopts iHandle, with bOwns telling whether it is to be
// owned. A negative handle or an unusable key size is refused before the handle is adopted.
int IdxMgr::attach(int iHandle, bool bOwns, bool bFresh) {
  close();
  if (!_clNode.valid() || iHandle < 0) return kIsamError;
  adopt(iHandle, bOwns);
  int32_t iHead;
  uint32_t uiSize = 0;
  if (read_header(&iHead, &uiSize) != 0 || uiSize != kIdxSlotSize) {
    ISAM_FAIL("IdxMgr::attach", kErrInvalidValue, kSevError,
              "Program and Data Files out of sync: '%s' has slot size %u, expected %u", file_name(),
              uiSize, kIdxSlotSize);
    close();
    return kIsamError;
  }
  // No position yet: the first step starts from the first leaf. A damaged
  // tree is found by the first use, so a damaged index can still be opened
  // and rebuilt.
  _eCursor = Cursor::kNone;
  _bOnKey = false;
  _bStale = true;
  return 0;
}

int IdxMgr::init_new() {
  _bCreated = true;
  return init_index();
}

// Without a node in _pIo nothing is loaded, and write_data likewise leaves its buffer as it was.
void IdxMgr::read_data(const uint8_t* pRecord) {
  if (_pIo) _pIo->load(pRecord);
}

void IdxMgr::write_data(uint8_t* pRecord) {
  if (_pIo) _pIo->store(pRecord);
}

// Formats the reason, cut to 511 characters, and marks the index. It returns kIsamError so that a
// caller can report and leave in one statement.
int IdxMgr::damage(const char* pcFunction, const char* pcFormat, ...) {
  char acText[512];
  va_list vl;
  va_start(vl, pcFormat);
  std::vsnprintf(acText, sizeof acText, pcFormat, vl);
  va_end(vl);
  ISAM_FAIL(pcFunction, kErrInvalidValue, kSevError, "index %d of '%s' is damaged: %s; rebuild it",
            _iIndex, file_name(), acText);
  _bDamaged = true;
  return kIsamError;
}

// Runs at the start of an operation, under the lock, because other processes may have moved the
// root or changed the counters since the last one.
int IdxMgr::read_descriptor() {
  uint32_t uiSlotSize = 0;
  if (read_bytes(&uiSlotSize, 0, 4) == 4 && uiSlotSize == 0) {
    // A rebuild in another process put a new file in place of this one.
    ISAM_FAIL("IdxMgr::read_descriptor", kErrNotOpen, kSevError,
              "index file '%s' was rebuilt by another process; reopen the table", file_name());
    return kIsamError;
  }
  // Descriptors lie 16 bytes apart, so that of index 3 starts 48 bytes after kIdxDescriptorBase.
  ssize_t n = read_bytes(&_stDesc, kIdxDescriptorBase + 16u * uint32_t(_iIndex), sizeof _stDesc);
  // A failed read is an error of the system and does not mark the index; a short one means the
  // file lacks the descriptor, which is damage.
  if (n != ssize_t(sizeof _stDesc)) {
    if (n < 0)
      ISAM_FAIL_ERRNO("IdxMgr::read_descriptor", kErrShortRead, kSevError,
                      "cannot read descriptor %d of '%s'", _iIndex, file_name());
    else
      return damage("IdxMgr::read_descriptor", "descriptor missing");
    return kIsamError;
  }
  return 0;
}

// A failed write marks the index as damaged, since the tree may have been changed without its
// descriptor.
int IdxMgr::write_descriptor() {
  if (_clLock.write_at(handle(), &_stDesc, kIdxDescriptorBase + 16u * uint32_t(_iIndex),
                       sizeof _stDesc) < 0) {
    ISAM_FAIL_ERRNO("IdxMgr::write_descriptor", kErrShortWrite, kSevError,
                    "cannot write descriptor %d of '%s'", _iIndex, file_name());
    _bDamaged = true;
    return kIsamError;
  }
  return 0;
}

// Passes a node on only if its number, length, status and contents hold up, so a bad link is
// caught here and not followed. _vSlot is shared with write_node and alloc_node, and rNode is
// overwritten even when the contents prove unsound.
int IdxMgr::read_node(int32_t iNode, IdxNode& rNode) {
  if (iNode < 0) return damage("IdxMgr::read_node", "node number %d", iNode);
  ssize_t n = read_bytes(_vSlot.data(), IsamSlotOffset(iNode, kIdxSlotSize), kIdxSlotSize);
  if (n < 0) {
    ISAM_FAIL_ERRNO("IdxMgr::read_node", kErrShortRead, kSevError, "cannot read node %d of '%s'", iNode,
                    file_name());
    return kIsamError;
  }
  if (n != ssize_t(kIdxSlotSize)) return damage("IdxMgr::read_node", "node %d lies beyond the end", iNode);
  uint32_t uiStatus;
  std::memcpy(&uiStatus, _vSlot.data(), 4);
  if (uiStatus != kIsamSlotLive) return damage("IdxMgr::read_node", "node %d is not in use", iNode);
  rNode.load(_vSlot.data() + 4);
  std::string sWhy;
  if (!rNode.sound(&sWhy)) return damage("IdxMgr::read_node", "node %d: %s", iNode, sWhy.c_str());
  return 0;
}

// A failure marks the index, because the change this node belongs to may be half written.
int IdxMgr::write_node(int32_t iNode, IdxNode& rNode) {
  uint32_t uiStatus = kIsamSlotLive;
  std::memcpy(_vSlot.data(), &uiStatus, 4);
  rNode.store(_vSlot.data() + 4);
  if (write_slot(iNode, _vSlot.data()) != 0) {
    _bDamaged = true;
    return kIsamError;
  }
  return 0;
}

// Stores rNode in the slot as it is allocated and gives the slot's number, or a negative value on
// failure.
int32_t IdxMgr::alloc_node(IdxNode& rNode) {
  uint32_t uiStatus = kIsamSlotLive;
  std::memcpy(_vSlot.data(), &uiStatus, 4);
  rNode.store(_vSlot.data() + 4);
  int32_t iNode = alloc_slot(_vSlot.data());
  if (iNode < 0) _bDamaged = true;
  return iNode;
}

// Starts a tree as a single empty leaf that is both root and first leaf: if it gets slot 2, both
// descriptor fields hold 2 and the other two start at 0. The leaf is written before the descriptor
// that names it.
int IdxMgr::init_index() {
  if (!is_open()) return kIsamError;
  _clWork.reset(kIdxLeaf);
  int32_t iRoot = alloc_node(_clWork);
  if (iRoot < 0) return kIsamError;
  _stDesc = IsamIndexDescriptor{uint32_t(iRoot), uint32_t(iRoot), 0, 0};
  if (write_descriptor() != 0) return kIsamError;
  _bCreated = true;
  _eCursor = Cursor::kNone;
  _bStale = true;
  return 0;
}

// On success the shared lock is held and must be given back through end_read; on failure no lock
// was gained.
int IdxMgr::begin_read() {
  if (!is_open() || !_clNode.valid()) {
    ISAM_FAIL("IdxMgr::begin_read", kErrNotOpen, kSevError, "index %d of '%s' is not open", _iIndex,
              file_name());
    return kIsamError;
  }
  return _clLock.lock_shared(handle());
}

// Gives the lock back unless hold_reads is on and the result is a hit. Failures and misses release
// it in both cases, so a caller needs release_read only after a result of 0 or more.
int IdxMgr::end_read(int rc) {
  if (_bHoldReads && rc >= 0) {
    _bHolding = true;
    return rc;
  }
  if (_clLock.unlock_record(handle()) != 0) return kIsamError;
  return rc;
}

// Does nothing if no lock was held back, so it can be called at any time.
void IdxMgr::release_read() {
  if (!_bHolding) return;
  _bHolding = false;
  _clLock.unlock_record(handle());
}

// A failed unlock outweighs the result of the change itself.
int IdxMgr::end_change(int rc) {
  if (_clLock.unlock_record(handle()) != 0) return kIsamError;
  return rc;
}

// Copies the key, since pKey often points into _clNode and would change with the next node read.
void IdxMgr::set_cursor_key(const uint8_t* pKey) {
  std::memcpy(_vCursorKey.data(), pKey, _uiKeySize);
  _eCursor = Cursor::kAfterKey;
}

// Follows pKey from the root to a leaf, recording the path; the leaf is left
// in _clNode positioned on the first item not below pKey (or after its last).
int IdxMgr::descend(const uint8_t* pKey) {
  _iDepth = 0;
  int32_t iNode = int32_t(_stDesc.uiRoot);
  for (;;) {
    // Also ends the walk when damaged links lead in a circle.
    if (_iDepth >= kIdxMaxDepth) return damage("IdxMgr::descend", "deeper than %d levels", kIdxMaxDepth);
    // _aiPath[0] is the root and _aiPath[_iDepth - 1] the leaf. split and remove_locked climb this
    // path, so it must come from a descend under the same lock.
    _aiPath[_iDepth++] = iNode;
    if (int rc = read_node(iNode, _clNode); rc != 0) return rc;
    set_current(iNode);
    int p = _clNode.lower_bound(pKey);
    if (_clNode.is_leaf()) {
      _clNode.set_position(p);
      return 0;
    }
    // A key above all separators belongs to the last child, whose own separator is no upper limit.
    // With separators 20 and 40, key 30 goes to child 1, and key 50 gets position 2, which is
    // brought back to 1.
    if (p == _clNode.count()) p = _clNode.count() - 1;
    _clNode.set_position(p);
    iNode = _clNode.number(p);
  }
}

// From a position after the last item of a leaf, moves to the first item of
// the next leaf (or stays at the end). Every key there must lie above pKey.
int IdxMgr::settle_right(const uint8_t* pKey) {
  // Needed because a removal can leave a separator higher than its leaf's last key. In a leaf of
  // 10 and 20 with separator 20, once 20 is gone a search for 20 still comes here and ends after
  // 10; the next item is then the first of the right leaf.
  if (_clNode.position() < _clNode.count()) return 0;
  int32_t iRight = _clNode.right();
  if (iRight < 0) return 0;
  if (int rc = read_right(iRight, pKey); rc != 0) return rc;
  _clNode.set_position(0);
  return 0;
}

// Reads the right neighbour leaf iRight into _clNode; it must hold items
// above pKey, or the leaf chain is damaged (a cycle, a lost order).
int IdxMgr::read_right(int32_t iRight, const uint8_t* pKey) {
  if (int rc = read_node(iRight, _clNode); rc != 0) return rc;
  set_current(iRight);
  if (!_clNode.is_leaf()) return damage("IdxMgr::step", "leaf links to interior node %d", iRight);
  if (_clNode.count() == 0) return damage("IdxMgr::step", "empty leaf %d in the leaf chain", iRight);
  // A lower key means the chain leads backwards. An equal one passes, as a search may meet its own
  // key here; step tests for that case itself.
  if (_clNode.compare(_clNode.key(0), pKey) < 0) return damage("IdxMgr::step", "leaf chain out of order at node %d", iRight);
  return 0;
}

// Gives the record of pKey or kIsamNotFound, and places the cursor in both cases. With keys 10, 20
// and 30, a search for 15 misses but leaves the cursor on 20; one for 35 leaves it after 35 and on
// no item.
int32_t IdxMgr::find(const uint8_t* pKey) {
  if (int rc = begin_read(); rc != 0) return rc;
  int rc = read_descriptor();
  if (rc == 0) rc = descend(pKey);
  if (rc == 0) rc = settle_right(pKey);
  if (rc != 0) {
    _eCursor = Cursor::kNone;
    return end_read(rc);
  }
  _uiSeenRemovals = _stDesc.uiRemovalCount;
  _bStale = false;
  int p = _clNode.position();
  int32_t iResult = kIsamNotFound;
  if (p < _clNode.count()) {
    set_cursor_key(_clNode.key(p));
    _bOnKey = true;
    if (_clNode.match(_clNode.key(p), pKey, _bUnique) == 0) iResult = _clNode.number(p);
  } else {
    set_cursor_key(pKey);
    _bOnKey = false;
  }
  return end_read(iResult);
}

// Makes the cursor agree with the file: unchanged nodes are kept, otherwise
// the cursor's key is searched again. -1 without a cursor.
int IdxMgr::revalidate() {
  if (_eCursor == Cursor::kNone) return kIsamNotFound;
  if (int rc = read_descriptor(); rc != 0) return rc;
  // The cheap way: only status and header of the cursor's node are read, and an equal sequence
  // lets the copy in memory stand. The removal count must match as well, because a freed slot may
  // by now hold a different node.
  if (!_bStale && _stDesc.uiRemovalCount == _uiSeenRemovals && FileMgr::current() >= 0) {
    uint8_t abHead[4 + sizeof(IsamNodeHeader)];
    if (read_bytes(abHead, IsamSlotOffset(FileMgr::current(), kIdxSlotSize), sizeof abHead) ==
        ssize_t(sizeof abHead)) {
      uint32_t uiStatus;
      IsamNodeHeader st;
      std::memcpy(&uiStatus, abHead, 4);
      std::memcpy(&st, abHead + 4, sizeof st);
      if (uiStatus == kIsamSlotLive && st.uiSequence == _clNode.sequence()) return 0;
    }
  }
  _uiSeenRemovals = _stDesc.uiRemovalCount;
  _bStale = false;
  if (_eCursor == Cursor::kBeforeFirst) {
    if (int rc = read_node(int32_t(_stDesc.uiFirstLeaf), _clNode); rc != 0) return rc;
    set_current(int32_t(_stDesc.uiFirstLeaf));
    // Position -1 lets the next step land on item 0 of the first leaf.
    _clNode.set_position(-1);
    _bOnKey = false;
    return 0;
  }
  if (int rc = descend(_vCursorKey.data()); rc != 0) return rc;
  int p = _clNode.position();
  _bOnKey = p < _clNode.count() && _clNode.compare(_clNode.key(p), _vCursorKey.data()) == 0;
  // Off the key (it was removed): stand just before its successor.
  if (!_bOnKey) _clNode.set_position(p - 1);
  return 0;
}

// Moves to the next item, crossing into the right leaf when this one is used up. Needs the file
// lock and a cursor that revalidate has just confirmed.
int IdxMgr::step() {
  int p = _clNode.position() + 1;
  if (p >= _clNode.count()) {
    int32_t iRight = _clNode.right();
    if (iRight < 0) {
      // The cursor's key stays at its old value, so items added above it later can be found when
      // revalidate searches again.
      _clNode.set_position(_clNode.count());
      _bOnKey = false;
      return kIsamNotFound;
    }
    bool bAfter = _eCursor == Cursor::kAfterKey;
    // Keeps the key just left as the lower limit for the next leaf, before the cursor changes. If
    // no item has been passed yet there is no such key, and zero bytes take its place.
    std::vector<uint8_t> vLow(_vCursorKey);
    if (!bAfter) std::fill(vLow.begin(), vLow.end(), 0);
    if (int rc = read_right(iRight, vLow.data()); rc != 0) return rc;
    if (bAfter && _clNode.compare(_clNode.key(0), vLow.data()) == 0)
      return damage("IdxMgr::step", "leaf chain repeats a key at node %d", iRight);
    p = 0;
  }
  _clNode.set_position(p);
  set_cursor_key(_clNode.key(p));
  _bOnKey = true;
  return _clNode.number(p);
}

// All steps run under one lock, so no change comes between them. From a rewound cursor skip(3)
// gives the third item, and kIsamNotFound comes back if the items run out earlier.
int32_t IdxMgr::skip(int iCount) {
  if (iCount < 1) return kIsamNotFound;
  if (int rc = begin_read(); rc != 0) return rc;
  if (_eCursor == Cursor::kNone) _eCursor = Cursor::kBeforeFirst, _bStale = true;
  int32_t r = revalidate();
  for (int i = 0; r >= 0 && i < iCount; ++i) r = step();
  return end_read(r);
}

// Reads the item at the cursor afresh from the file, and gives kIsamNotFound if it has been
// removed since. ISAMMgr uses this to confirm a record after waiting for its lock.
int32_t IdxMgr::current() {
  if (_eCursor == Cursor::kNone) return kIsamNotFound;
  if (int rc = begin_read(); rc != 0) return rc;
  int rc = revalidate();
  if (rc != 0) return end_read(rc);
  return end_read(_bOnKey ? _clNode.number(_clNode.position()) : kIsamNotFound);
}

// The cursor is set before the lock is tried, so even if reading fails now, the next use starts
// from the first leaf.
int IdxMgr::rewind() {
  _eCursor = Cursor::kBeforeFirst;
  _bStale = true;
  _bOnKey = false;
  if (int rc = begin_read(); rc != 0) return rc;
  return end_read(revalidate());
}

// Points into _clNode and holds only until the next call that reads or changes a node.
const uint8_t* IdxMgr::current_key() const {
  return _bOnKey ? _clNode.key(_clNode.position()) : nullptr;
}

// Gives 0 without a current item too, the same value as for a match.
int IdxMgr::compare_current(const uint8_t* pKey) const {
  if (!_bOnKey) return 0;
  return _clNode.match(pKey, _clNode.key(_clNode.position()), _bUnique);
}

// Takes the table lock and follows pKey to its leaf. 0, or the failure.
int IdxMgr::begin_change(const uint8_t* pKey) {
  // A shared lock still held from a search is given up before the table lock is taken.
  release_read();
  // Under this condition begin_read fails; it is called only for the error it records.
  if (!is_open() || !_clNode.valid()) return begin_read();
  if (_clLock.lock_table(handle()) != 0) return kIsamError;
  int rc = read_descriptor();
  return rc == 0 ? descend(pKey) : rc;
}

// Leaves the cursor after pKey (found again at its next use) and releases
// the table lock.
int IdxMgr::end_change(const uint8_t* pKey, int rc) {
  set_cursor_key(pKey);
  _bOnKey = false;
  _bStale = true;
  return end_change(rc);
}

// Enters pKey for iRecord in the leaf that descend reached. A duplicate is passed back with the
// file's nodes unchanged, and a full node (-2) goes on to split.
int IdxMgr::insert(int32_t iRecord, const uint8_t* pKey) {
  int rc = begin_change(pKey);
  if (rc == 0) {
    rc = _clNode.insert_item(iRecord, pKey);
    if (rc == 0)
      rc = write_node(_aiPath[_iDepth - 1], _clNode);
    else if (rc == -2)
      rc = split();
    else if (rc != kIsamDuplicate)
      rc = damage("IdxMgr::insert", "node %d cannot take an item", _aiPath[_iDepth - 1]);
  }
  return end_change(pKey, rc);
}

// Divides the overfull node in _clNode and enters the new half in the parent, which may overflow
// in turn. It is given no key and so relies on insert_item having placed the new item in the node
// in memory. The nodes written on the way are not taken back if a later step fails.
int IdxMgr::split() {
  ++_stDesc.uiSplitCount;
  if (write_descriptor() != 0) return kIsamError;
  IdxNode clFirst(_uiKeySize, false), clSecond(_uiKeySize, false);
  clFirst = _clNode;
  clSecond = _clNode;
  IdxNode clCur = _clNode;
  std::vector<uint8_t> vLow(_uiKeySize), vHigh(_uiKeySize);
  for (int iLevel = _iDepth - 1;; --iLevel) {
    int32_t iNode = _aiPath[iLevel];
    // The lower half stays in the old slot, so the left neighbour's link remains right. If node 4
    // with right neighbour 9 splits and the new half gets slot 12, then 12 links to 4 and 9, 4
    // links right to 12, and 9 links left to 12.
    clCur.split_halves(clFirst, clSecond);
    int32_t iOldRight = clCur.right();
    clSecond.set_left(iNode);
    clSecond.set_right(iOldRight);
    int32_t iNew = alloc_node(clSecond);
    if (iNew < 0) return kIsamError;
    clFirst.set_right(iNew);
    if (write_node(iNode, clFirst) != 0) return kIsamError;
    if (iOldRight >= 0) {
      if (int rc = read_node(iOldRight, _clWork); rc != 0) return rc;
      _clWork.set_left(iNew);
      if (write_node(iOldRight, _clWork) != 0) return kIsamError;
    }
    std::memcpy(vLow.data(), clFirst.last_key(), _uiKeySize);
    std::memcpy(vHigh.data(), clSecond.last_key(), _uiKeySize);
    // The root itself was split: a new root with the two halves as its children makes the tree one
    // level deeper. The descriptor changes last, after the new root is stored.
    if (iLevel == 0) {
      _clWork.reset(kIdxInterior);
      _clWork.insert_item(iNode, vLow.data());
      _clWork.insert_item(iNew, vHigh.data());
      int32_t iRoot = alloc_node(_clWork);
      if (iRoot < 0) return kIsamError;
      _stDesc.uiRoot = uint32_t(iRoot);
      return write_descriptor();
    }
    int32_t iParent = _aiPath[iLevel - 1];
    if (int rc = read_node(iParent, clCur); rc != 0) return rc;
    int iPos = clCur.find_number(iNode);
    if (iPos < 0) return damage("IdxMgr::split", "node %d is not a child of %d", iNode, iParent);
    // The old entry must go because the last key of iNode is lower now. If node 4 stood under 40,
    // it returns under 20 and new node 12 comes in under 40, one entry more than before.
    clCur.delete_at(iPos);
    int rc1 = clCur.insert_item(iNode, vLow.data());
    int rc2 = clCur.insert_item(iNew, vHigh.data());
    if (rc1 == kIsamDuplicate || rc2 == kIsamDuplicate)
      return damage("IdxMgr::split", "node %d holds a separator twice", iParent);
    // -2 means the parent is overfull in its turn; clCur already holds it, and the next pass
    // splits it one level up.
    if (rc2 != -2) return write_node(iParent, clCur);
  }
}

int IdxMgr::remove() {
  if (!_bOnKey || _eCursor != Cursor::kAfterKey) return kIsamNotFound;
  // A copy, because remove_key ends in set_cursor_key, which writes _vCursorKey and must not copy
  // the buffer onto itself.
  std::vector<uint8_t> vKey(_vCursorKey);
  return remove_key(vKey.data());
}

// Removes the item whose key equals pKey and gives kIsamNotFound without one. The cursor ends
// after pKey in either case, so a following step gives the next higher item.
int IdxMgr::remove_key(const uint8_t* pKey) {
  int rc = begin_change(pKey);
  if (rc == 0) {
    int p = _clNode.position();
    if (p < _clNode.count() && _clNode.compare(_clNode.key(p), pKey) == 0)
      rc = remove_locked();
    else
      rc = kIsamNotFound;
  }
  return end_change(pKey, rc);
}

// Removes the item at the leaf position found by descend, freeing nodes that
// become empty up the path and collapsing a root left with one child.
int IdxMgr::remove_locked() {
  IdxNode& rCur = _clNode;
  int iPos = rCur.position();
  for (int iLevel = _iDepth - 1;; --iLevel) {
    int32_t iNode = _aiPath[iLevel];
    if (rCur.delete_at(iPos) != 0) return damage("IdxMgr::remove", "position %d outside node %d", iPos, iNode);
    // A node that keeps items is written, and its separator in the parent is left alone: it may
    // now be higher than the last key but still bounds it from above.
    if (rCur.count() > 0) {
      if (write_node(iNode, rCur) != 0) return kIsamError;
      // Repeated because the child that becomes root may itself have only one child. The
      // descriptor is switched before the old root is freed, so it does not name a free slot.
      while (iLevel == 0 && !rCur.is_leaf() && rCur.count() == 1) {
        int32_t iChild = rCur.number(0);
        int32_t iOld = int32_t(_stDesc.uiRoot);
        _stDesc.uiRoot = uint32_t(iChild);
        if (write_descriptor() != 0 || free_slot(iOld) == kIsamError) return kIsamError;
        if (int rc = read_node(iChild, rCur); rc != 0) return rc;
      }
      return 0;
    }
    // Counted only when a node empties. The new value makes revalidate in other cursors search
    // again instead of going by a slot that may be reused.
    ++_stDesc.uiRemovalCount;
    if (write_descriptor() != 0) return kIsamError;
    // The root is never freed: an emptied tree turns its root back into an empty leaf in the same
    // slot, as init_index would leave it.
    if (iLevel == 0) {
      rCur.reset(kIdxLeaf);
      _stDesc.uiFirstLeaf = uint32_t(iNode);
      if (write_node(iNode, rCur) != 0) return kIsamError;
      return write_descriptor();
    }
    if (free_slot(iNode) != 0) return damage("IdxMgr::remove", "node %d cannot be freed", iNode);
    // The slot is free in the file, but rCur still has the node's links. With 4, 9 and 12 in a row
    // and 9 emptied, 4 gets 12 as its right and 12 gets 4 as its left neighbour.
    int32_t iLeft = rCur.left(), iRight = rCur.right();
    if (iLeft >= 0) {
      if (int rc = read_node(iLeft, _clWork); rc != 0) return rc;
      _clWork.set_right(iRight);
      if (write_node(iLeft, _clWork) != 0) return kIsamError;
    }
    if (iRight >= 0) {
      if (int rc = read_node(iRight, _clWork); rc != 0) return rc;
      _clWork.set_left(iLeft);
      if (write_node(iRight, _clWork) != 0) return kIsamError;
    }
    // The leftmost leaf is gone, so its right neighbour becomes the place where a rewound cursor
    // starts.
    if (rCur.is_leaf() && iLeft < 0) {
      _stDesc.uiFirstLeaf = uint32_t(iRight >= 0 ? iRight : int32_t(_stDesc.uiRoot));
      if (write_descriptor() != 0) return kIsamError;
    }
    int32_t iParent = _aiPath[iLevel - 1];
    // rCur becomes the parent, and the next pass deletes the entry of the freed node from it,
    // which may empty the parent as well.
    if (int rc = read_node(iParent, rCur); rc != 0) return rc;
    iPos = rCur.find_number(iNode);
    if (iPos < 0) return damage("IdxMgr::remove", "node %d is not a child of %d", iNode, iParent);
  }
}

// Walks the whole tree from the root under the table lock and stops after the first node with a
// fault. Items come out in key order, and any of the three pointers may be null. Gives 0,
// kIsamNotFound for a fault or kIsamError.
int IdxMgr::check_tree(std::vector<std::pair<int32_t, std::vector<uint8_t>>>* pItems,
                       std::vector<int32_t>* pNodes, std::string* pReport) {
  if (!is_open()) return kIsamError;
  if (_clLock.lock_table(handle()) != 0) return kIsamError;
  int32_t iSlots = slot_count();
  int rc = iSlots < 0 ? kIsamError : read_descriptor();
  if (rc != 0) return end_change(rc);
  bool bFault = false;
  auto fault = [&](const std::string& s) {
    bFault = true;
    if (pReport) *pReport += "index " + std::to_string(_iIndex) + ": " + s + "\n";
  };
  // Bounds are kept as positions in vBounds, since the vector moves its contents as it grows and
  // pointers would not survive that.
  struct Visit {
    int32_t iNode;
    int iLevel;
    int iLow;   // index into vBounds, -1 = none
    int iHigh;  // index into vBounds, -1 = none
  };
  std::vector<std::vector<uint8_t>> vBounds;
  std::vector<std::vector<int32_t>> vLevels;
  std::vector<char> vSeen(size_t(iSlots), 0);
  std::vector<Visit> vStack{{int32_t(_stDesc.uiRoot), 0, -1, -1}};
  int iLeafLevel = -1;
  std::vector<uint8_t> vPrev;
  IdxNode clNode(_uiKeySize, false);
  clNode = _clNode;
  while (!vStack.empty() && !bFault) {
    Visit v = vStack.back();
    vStack.pop_back();
    if (v.iNode < 0 || v.iNode >= iSlots) {
      fault("node " + std::to_string(v.iNode) + " outside the file");
      break;
    }
    // Also keeps the walk from running forever on links that form a circle.
    if (vSeen[size_t(v.iNode)]) {
      fault("node " + std::to_string(v.iNode) + " reached twice");
      break;
    }
    vSeen[size_t(v.iNode)] = 1;
    if (pNodes) pNodes->push_back(v.iNode);
    if (v.iLevel >= kIdxMaxDepth) {
      fault("deeper than 32 levels");
      break;
    }
    // read_node marks the index when it meets damage; the earlier mark is put back, so in this
    // walk a bad node is reported only through the fault.
    bool bWasDamaged = _bDamaged;
    int r = read_node(v.iNode, clNode);
    _bDamaged = bWasDamaged;
    if (r != 0) {
      fault("node " + std::to_string(v.iNode) + " unreadable or unsound");
      break;
    }
    if (int(vLevels.size()) <= v.iLevel) vLevels.resize(size_t(v.iLevel) + 1);
    vLevels[size_t(v.iLevel)].push_back(v.iNode);
    int c = clNode.count();
    for (int i = 0; i < c; ++i) {
      const uint8_t* k = clNode.key(i);
      if (i > 0 && clNode.compare(clNode.key(i - 1), k) >= 0) fault("keys out of order in node " + std::to_string(v.iNode));
      // A separator is the highest key its child may hold: between separators 20 and 40 a child
      // may have 40 but not 20.
      if (v.iLow >= 0 && clNode.compare(k, vBounds[size_t(v.iLow)].data()) <= 0)
        fault("key below its separator in node " + std::to_string(v.iNode));
      if (v.iHigh >= 0 && clNode.compare(k, vBounds[size_t(v.iHigh)].data()) > 0)
        fault("key above its separator in node " + std::to_string(v.iNode));
    }
    if (clNode.is_leaf()) {
      if (iLeafLevel < 0) iLeafLevel = v.iLevel;
      if (iLeafLevel != v.iLevel) fault("leaves on two levels");
      // Only a root may be an empty leaf, as remove_locked frees other nodes when they empty.
      if (c == 0 && v.iLevel != 0) fault("empty leaf " + std::to_string(v.iNode));
      for (int i = 0; i < c; ++i) {
        // vPrev carries over from leaf to leaf, so the order is tested across node borders too.
        if (!vPrev.empty() && clNode.compare(vPrev.data(), clNode.key(i)) >= 0)
          fault("leaf keys out of order at node " + std::to_string(v.iNode));
        vPrev.assign(clNode.key(i), clNode.key(i) + _uiKeySize);
        if (pItems) pItems->emplace_back(clNode.number(i), vPrev);
      }
      continue;
    }
    // Children pushed last first, so the leftmost is visited first.
    for (int i = c - 1; i >= 0; --i) {
      // The outer children inherit the limits of their parent. With separators 20, 40 and 60,
      // child 1 gets 20 and 40, while the last child gets 40 and the parent's own upper limit,
      // because larger keys enter it without raising the 60.
      int iLow = v.iLow, iHigh = v.iHigh;
      if (i > 0) {
        vBounds.emplace_back(clNode.key(i - 1), clNode.key(i - 1) + _uiKeySize);
        iLow = int(vBounds.size()) - 1;
      }
      if (i < c - 1) {
        vBounds.emplace_back(clNode.key(i), clNode.key(i) + _uiKeySize);
        iHigh = int(vBounds.size()) - 1;
      }
      vStack.push_back({clNode.number(i), v.iLevel + 1, iLow, iHigh});
    }
  }
  // Sibling links of every level follow the tree order.
  for (size_t l = 0; !bFault && l < vLevels.size(); ++l) {
    const std::vector<int32_t>& vRow = vLevels[l];
    for (size_t i = 0; i < vRow.size(); ++i) {
      if (read_node(vRow[i], clNode) != 0) break;
      // Each row was filled from left to right, so in a row of 4, 12, 9 node 12 must link to 4 and
      // 9, and the outer ends must hold -1.
      int32_t iWantLeft = i == 0 ? -1 : vRow[i - 1];
      int32_t iWantRight = i + 1 == vRow.size() ? -1 : vRow[i + 1];
      if (clNode.left() != iWantLeft || clNode.right() != iWantRight)
        fault("sibling links of node " + std::to_string(vRow[i]) + " are wrong");
    }
  }
  if (!bFault && iLeafLevel >= 0 && vLevels[size_t(iLeafLevel)].front() != int32_t(_stDesc.uiFirstLeaf))
    fault("first leaf " + std::to_string(_stDesc.uiFirstLeaf) + " is not the leftmost leaf");
  // The old position is dropped, and the next skip starts again from the first leaf.
  _eCursor = Cursor::kNone;
  _bStale = true;
  return end_change(bFault ? kIsamNotFound : 0);
}

}  // namespace hc
