// ISAMMgr: one table of the ISAM database: a data file of fixed-size records
// (the FileMgr part) and up to 30 named B-tree indexes kept in one index file.
//
// A derived table supplies its record (read_data, write_data) and the key of
// each index (fill_buffer, conventions below), declares its indexes with
// define_index and opens the index file with open_indexes. Keys: the key
// buffer is cleared first; integers big-endian; texts zero-padded to their
// width; an index that allows equal values ends its key with the record
// number XOR 0x80000000, big-endian, and searches use record number 0.
//
// A missing or unusable index file is built whole (every root and every
// record) under a temporary name while the data file's table lock keeps
// writers out, then renamed into place, so no process ever sees half of it.
//
// Results: 0 success; -1 no match, end of data, nothing current, or a
// refused change (duplicate key, a record changed by another process); -2 a
// failure recorded in GlobalErrorState() (I/O, locks, damaged files;
// index_damaged() then tells whether rebuild_idxs would help).
//
// Build differences: see hc/IsamOptions.h. In the GVDBApi build a found or
// stepped record is not left locked.
//
// Not safe across threads: one thread uses a table object at a time; threads
// and processes share a table through objects of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hc/FileMgr.h"
#include "hc/IdxMgr.h"
#include "hc/IsamOptions.h"

namespace hc {

class ISAMMgr : public FileMgr {
 public:
  // Opens (kOpenNow, creating it empty when missing) or only names
  // (kOpenLater) the data file. Current index 0, no current record.
  ISAMMgr(const char* pcDataFileName, uint32_t uiRecordSize, int iOpenMode,
          const IsamOptions& rOptions = IsamOptions());
  ~ISAMMgr() override;

  // Declares the next index (numbered from 0 in call order). Up to 30;
  // pcName is not copied and must outlive the table. 0, or -2 when the
  // table has 30 indexes already or the key size does not fit a node.
  int define_index(const char* pcName, uint32_t uiKeySize, bool bUnique,
                   bool bCaseInsensitive = false);
  // Opens the index file (name copied), building it from the data file when
  // it is missing or unusable. 0; 1 when it was built and some records were
  // left out of it (duplicate keys; recorded as an error); -2 on a failure,
  // among them a build over a data file that lost committed records (see
  // FileMgr::table_extent), which is left as found.
  int open_indexes(const char* pcIndexFileName);
  // True when open_indexes or rebuild_idxs built the index file.
  bool created_index_file() const { return _bCreatedIndexFile; }

  // Writes the key of index iIndex for the current record into key_buffer(),
  // with iRecord as the suffix of an index that has one.
  virtual void fill_buffer(int32_t iIndex, int32_t iRecord) {}

  // Stores the current record and its keys; it becomes current. 0; -1 when
  // an index refused its key (nothing stored); -2 on a failure.
  int insert();
  // Loads the first record whose current-index key equals the current
  // record's. 0, -1 when none, -2.
  int find();
  // Loads the record n steps further in current-index order (slot order
  // without a current index). 0, -1 at the end or for n < 1, -2.
  int next(int32_t iCount);
  // Goes before the first record. 0 or -2.
  int rew();
  // Makes the named index (case-sensitive) current. 0, or -2 when no index
  // has the name (error recorded; the current index stays).
  int set_idx(const char* pcName);
  // Makes index iIndex current; -1 for slot order. 0 or -2.
  int set_idx_number(int iIndex);
  // Closes the data and index files; operations then give -1 until reopen.
  void close();
  // Opens a closed table's files again. 0 or -2.
  int reopen();
  // Opens a closed table's files again as reopen does, checking the data
  // file first as check_data_file does. 0, or -2 with the error recorded
  // and the files closed.
  int reopen_checked();
  // Why the data file was refused as damaged by check_data_file; "" while
  // it was not. The table owns the text; it stays for the table's life, so
  // every later use can be refused with it.
  const char* damage_text() const { return _sDamage.c_str(); }
  // Builds the index file anew from the data file and puts it in place. 0;
  // 1 when records were left out for duplicate keys (recorded); -2, the old
  // index file kept, among others over a damaged data file.
  int rebuild_idxs();
  // Stores the current record over the record it was loaded from and moves
  // its changed keys. 0; -1 without a current record, when a changed key is
  // taken, or when another process changed or removed the stored record
  // since it was loaded (nothing written); -2 on a failure.
  int update();
  // Removes the current record and its keys. 0; -1 without a current record
  // or when another process changed or removed it since it was loaded; -2.
  int remove();
  // Relinks the data file's free slots, cutting a partial slot off its end,
  // and rebuilds the index file: the administrator's explicit repair, which
  // accepts the loss of records a damaged file no longer holds. 0, 1
  // (records left out, as rebuild_idxs), -2.
  int repair();
  // Checks data file, free chains and every index against each other: every
  // live record indexed once per index under its own key, every index item
  // on a live record, free chains acyclic and covering every free slot, no
  // node outside the trees. 0 when clean; -1 with the faults in pReport;
  // -2 when the check could not run.
  int check(std::string* pReport);

  uint8_t* key_buffer() { return _vKey.data(); }
  int index_count() const { return int(_vIndexes.size()); }
  IdxMgr* index(int i) { return _vIndexes[size_t(i)].get(); }
  const char* index_name(int i) const { return _vNames[size_t(i)]; }
  int current_index() const { return _iCurrentIndex; }
  const char* index_file_name() const { return _sIndexFile.c_str(); }
  // True when an index reported damage since the indexes were opened.
  bool index_damaged() const;

 protected:
  // Checks that the open data file's header and free-slot chain match the
  // slots the file holds (table_extent). A file cut inside or after a
  // committed record, or a header that names more slots than there are, has
  // lost records: the damage is recorded, kept in damage_text() and the
  // files are closed, so nothing indexes it, answers from it or cuts it
  // further. 0 when sound, -2 when damaged.
  int check_data_file();

 private:
  struct IndexDef {
    uint32_t uiKeySize;
    bool bUnique;
    bool bCaseInsensitive;
  };

  int attach_indexes(int iHandle);
  int build_index_file(bool bReplace, int* piSkipped);
  int index_all(std::vector<std::unique_ptr<IdxMgr>>& rIndexes, int* piSkipped);
  bool index_file_usable(int iHandle);
  int load_checked(int32_t iRecord, IdxMgr* pIndex, bool bHeld);
  int lock_and_read(int32_t iRecord, std::vector<uint8_t>& rStored);
  void keep_loaded(int32_t iRecord);
  void release_found();
  std::vector<uint8_t> key_of(int iIndex, int32_t iRecord, const uint8_t* pRecord);
  void progress(const char* pcIndexName, long lCount, bool bLast);

  std::vector<std::unique_ptr<IdxMgr>> _vIndexes;
  std::vector<const char*> _vNames;
  std::vector<IndexDef> _vDefs;
  std::string _sIndexFile;
  std::string _sDamage;  // see damage_text()
  std::vector<uint8_t> _vKey;
  std::vector<uint8_t> _vLoaded;  // record bytes as last loaded
  int32_t _iLoaded = -1;          // slot they came from
  int _iCurrentIndex = 0;
  bool _bCreatedIndexFile = false;
};

}  // namespace hc
