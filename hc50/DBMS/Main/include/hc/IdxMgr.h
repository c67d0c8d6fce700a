// IdxMgr: one B-tree index inside an ISAM index file. The file is a FileMgr
// of 1,022-byte nodes; index k keeps its root, first leaf, split count and
// removal count in the descriptor at offset 8 + 16k. Leaf items pair a key
// with a record number of the data file; interior items pair a child with
// the highest key the child held when it was last split.
//
// Changes (insert, remove) hold the table lock of the index file from the
// first read to the last write. Searches and steps hold a shared lock of the
// file for the length of one call, so each call sees the tree between two
// changes. A position held between calls is a cursor on a key: when the node
// changed meanwhile it is found again by that key, so a walk neither skips
// nor repeats an item when other processes insert or remove around it.
//
// Reads go through a read-only shared mapping of the file (taken under the
// same locks as a read would be), so a search costs no system call per node.
//
// Every node read is checked (status, kind, count, depth); a damaged index
// makes the operation give -2 with the error recorded and damaged() true, so
// the table can be rebuilt.
//
// Not safe across threads: one thread uses an object at a time. The indexes
// of one file share index 0's handle and must be used one after the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hc/FileMgr.h"
#include "hc/IdxNode.h"
#include "hc/IsamFormat.h"

namespace hc {

class IdxMgr : public FileMgr {
 public:
  // Index 0 of a table: opens pcFileName, creating it with this index's
  // empty root when missing (created() is then true).
  IdxMgr(const char* pcFileName, uint32_t uiKeySize, bool bUnique,
         bool bCaseInsensitive = false, const IsamOptions& rOptions = IsamOptions());
  // Index iIndex on index 0's open handle (not owned). With bCreated (index
  // 0 has just created the file) it writes its own empty root.
  IdxMgr(const char* pcFileName, uint32_t uiKeySize, bool bUnique, int iHandle,
         int iIndex, bool bCreated, bool bCaseInsensitive = false,
         const IsamOptions& rOptions = IsamOptions());
  // Index iIndex, not attached to any file yet (see attach).
  IdxMgr(const char* pcFileName, uint32_t uiKeySize, bool bUnique, int iIndex,
         bool bCaseInsensitive, const IsamOptions& rOptions);
  ~IdxMgr() override;

  // Uses iHandle (bOwns: this object closes it) and checks its slot size;
  // the index then stands before its first item (bFresh: a file whose
  // descriptor init_index is about to write). 0 or -2.
  int attach(int iHandle, bool bOwns, bool bFresh);
  // Writes an empty root leaf as a new node and makes it root and first
  // leaf with both counts 0. 0 or -2.
  int init_index();

  // Inserts (record number, key). 0; -3 when an equal key exists (nothing
  // changed); -2 on a failure. The position is left after the key.
  int insert(int32_t iRecord, const uint8_t* pKey);
  // Removes the item at the current position. 0; -1 without one or when it
  // is gone; -2 on a failure. A following skip(1) gives the next item.
  int remove();
  // Removes the item with exactly this key. 0, -1 when none, -2.
  int remove_key(const uint8_t* pKey);
  // Record number of the first item that matches pKey (match rule of the
  // index), or -1; -2 on a failure. The position is left on the first item
  // not below pKey.
  int32_t find(const uint8_t* pKey);
  // Record number of the item at the current position; -1 when there is none
  // or it was removed meanwhile; -2 on a failure.
  int32_t current();
  // Record number n (>= 1) items further; -1 at the end or for n < 1; -2.
  int32_t skip(int iCount);
  // Before the first item. 0 or -2.
  int rewind();
  // With bHold, a find or skip that succeeds keeps the file's shared lock,
  // so the caller can lock the record found before any change of the index
  // can run; release_read ends it.
  void hold_reads(bool bHold) { _bHoldReads = bHold; }
  void release_read();
  // Match comparison of pKey with the item at the current position (as last
  // read); 0 when there is none.
  int compare_current(const uint8_t* pKey) const;
  // Ordering of two keys by this index's rule (-1, 0, 1).
  int compare_keys(const uint8_t* pA, const uint8_t* pB) const { return _clNode.compare(pA, pB); }

  // Walks the whole tree under the table lock and checks its shape: node
  // status and structure, separators, sibling links, ascending keys, no node
  // reached twice. Appends the leaf items in order to pItems (number, key)
  // and the reached nodes to pNodes. 0 when sound; -1 with the faults in
  // pReport; -2 when the file cannot be read.
  int check_tree(std::vector<std::pair<int32_t, std::vector<uint8_t>>>* pItems,
                 std::vector<int32_t>* pNodes, std::string* pReport);

  void read_data(const uint8_t* pRecord) override;
  void write_data(uint8_t* pRecord) override;
  int init_new() override;

  // Closes the file (index 0) or forgets the shared handle, and drops the
  // read mapping.
  void close();

  bool created() const { return _bCreated; }
  bool damaged() const { return _bDamaged; }
  bool unique() const { return _bUnique; }
  uint32_t key_size() const { return _uiKeySize; }
  int index_number() const { return _iIndex; }
  // The key at the current position (as last read); null when none.
  const uint8_t* current_key() const;

 private:
  enum class Cursor { kNone, kBeforeFirst, kAfterKey };

  ssize_t read_bytes(void* pBuffer, uint64_t uiOffset, size_t uiLength);
  void unmap();
  int read_descriptor();
  int write_descriptor();
  int read_node(int32_t iNode, IdxNode& rNode);
  int write_node(int32_t iNode, IdxNode& rNode);
  int32_t alloc_node(IdxNode& rNode);
  int damage(const char* pcFunction, const char* pcFormat, ...) __attribute__((format(printf, 3, 4)));
  int descend(const uint8_t* pKey);
  int settle_right(const uint8_t* pKey);
  int read_right(int32_t iRight, const uint8_t* pKey);
  int revalidate();
  int step();
  int split();
  int remove_locked();
  int begin_change(const uint8_t* pKey);
  int end_change(const uint8_t* pKey, int rc);
  int begin_read();
  int end_read(int rc);
  int end_change(int rc);
  void set_cursor_key(const uint8_t* pKey);

  uint32_t _uiKeySize;
  bool _bUnique;
  int _iIndex;
  bool _bCreated = false;
  bool _bDamaged = false;
  IsamIndexDescriptor _stDesc{};
  int32_t _aiPath[kIdxMaxDepth];
  int _iDepth = -1;  // nodes on the path; -1 = none
  IdxNode _clNode;   // node at the cursor
  IdxNode _clWork;   // scratch node for splits and links
  IdxNode* _pIo = nullptr;  // node read_data/write_data move
  Cursor _eCursor = Cursor::kNone;
  bool _bOnKey = false;   // the item at the position is the cursor key
  bool _bStale = true;    // find the cursor again before using it
  std::vector<uint8_t> _vCursorKey;
  uint32_t _uiSeenRemovals = 0;
  const uint8_t* _pMap = nullptr;  // read-only view of the file, or null
  uint64_t _uiMapped = 0;          // bytes of it known to exist
  bool _bMapFailed = false;
  bool _bHoldReads = false;
  bool _bHolding = false;
};

}  // namespace hc
