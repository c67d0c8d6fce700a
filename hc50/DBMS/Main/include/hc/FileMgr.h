// FileMgr: a file of numbered fixed-size slots behind a 1,024-byte header,
// with a chain of freed slots that are reused before the file grows. Every
// ISAM data file is one; so is every index file (slots of B-tree nodes).
//
// A record number is a slot number; records never move. A derived class
// supplies the record through read_data/write_data. Several processes share
// a file through FileLock's byte-range locks: the header lock while the free
// chain changes, a record lock on a slot between finding and using it, the
// table lock while a whole index changes.
//
// Write order keeps a crash harmless to committed records: an append writes
// its slot before the head, a reuse takes the slot off the chain before
// writing it, a removal marks the slot free before chaining it. A crash can
// leave at most one slot outside the chain, which repair_free_chain relinks.
//
// Not safe across threads: one thread uses an object at a time; threads that
// share a file use objects of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hc/FileLock.h"
#include "hc/IsamOptions.h"

namespace hc {

class FileMgr {
 public:
  // Open modes of the constructor.
  enum : int {
    kOpenNow = 1,   // open (creating when missing) at once
    kOpenLater = 2, // the caller calls open()
    kAttach = 3,    // use iHandle, opened and owned by another object
  };

  // pcFileName is copied. With kAttach, a file whose slot size is not
  // uiRecordSize + 4 leaves the object closed and records an error.
  FileMgr(const char* pcFileName, uint32_t uiRecordSize, int iOpenMode,
          int iHandle = -1, const IsamOptions& rOptions = IsamOptions());
  virtual ~FileMgr();

  FileMgr(const FileMgr&) = delete;
  FileMgr& operator=(const FileMgr&) = delete;

  // Opens the file, creating it when missing (atomically: a new file appears
  // whole under its name, and a file another opener made is never
  // truncated). 0; -1 when the file holds another slot size (silently);
  // -2 on any other failure (error recorded), the object closed.
  int open();
  // Creates the file when no file has the name: the header and whatever
  // init_new writes go to a temporary file that is linked into place. An
  // existing file is left as it is. 0, or -2 (error -405 recorded).
  int create();
  // Releases the held locks and closes the handle when owned.
  void close();

  // Stores the derived object's record in a reused or new slot, which becomes
  // current. 0, -1 when closed, -2 on a failure (nothing is left half-linked).
  int add();
  // Rewrites the current slot with the derived object's record. 0, -1
  // without a current record, -2 on a failure.
  int update();
  // Makes slot iSlot current and hands its record to read_data. 0; -1 when
  // closed, the number is negative or the slot lies beyond the end;
  // kIsamFreeSlot when the slot holds no record (nothing is loaded); -2 on a
  // read failure or a damaged status word.
  int read(int32_t iSlot);
  // Locks slot iSlot (waiting while refused); bShared: a shared lock, which
  // only writers of the slot wait for. 0, -1 when closed or the number is
  // negative, -2 on a failure.
  int lock(int32_t iSlot, bool bShared = false);
  // lock without waiting: 0, -1 when refused or closed, -2 on a failure.
  int try_lock(int32_t iSlot, bool bShared = false);
  // Releases the held record or table lock. 0, -1 when closed, -2 on failure.
  int unlock();
  // Makes the next slot after the current one that holds a record current,
  // locked and loaded; starts at slot 0 without a current record. 0, -1 at
  // the end, -2 on a failure.
  int next();
  // Frees the current slot; no current record afterwards. 0; -1 when closed,
  // without a current record or when the slot already is free; -2 on failure.
  int remove();
  // Writes the first 8 bytes of slot iSlot. 0 or -2.
  int set_status(uint32_t uiStatus, int32_t iNextFree, int32_t iSlot);

  // The slot number the next append takes, walking the free chain (under the
  // header lock). -2 when the chain is damaged (a cycle, a live or missing
  // slot in it) or committed slots are lost or uncounted (the end marker
  // names a slot past the file's end, or more than the one slot a crashed
  // append can leave lies past it), recording what is wrong. Changes nothing.
  int32_t table_extent();
  // Rebuilds the free chain from the status words and cuts off a partial
  // slot at the end of the file. The caller holds the table lock of this
  // object. Only an explicit repair calls it: over a damaged file it makes
  // the loss final. 0 or -2.
  int repair_free_chain();
  // Number of whole slots in the file; -2 on failure.
  int32_t slot_count();
  // Checks the header and the free chain against the status words: the
  // chain acyclic, made of free slots, ending with the marker of the slot
  // past the last, every free slot on it, no partial slot. pLive gets one
  // flag per slot (1 = holds a record). 0 when sound; -1 with the faults
  // appended to pReport; -2 when the file cannot be read.
  int check_slots(std::vector<char>* pLive, std::string* pReport);

  // Loads the derived object's record from a slot's record bytes.
  virtual void read_data(const uint8_t* pRecord) {}
  // Lays the derived object's record into a slot's record bytes.
  virtual void write_data(uint8_t* pRecord) {}
  // Called once on a file being created, before it gets its name. 0 or -2.
  virtual int init_new() { return 0; }

  bool is_open() const { return _iHandle >= 0; }
  int handle() const { return _iHandle; }
  int32_t current() const { return _iCurrent; }
  void set_current(int32_t iSlot) { _iCurrent = iSlot; }
  uint32_t slot_size() const { return _uiSlotSize; }
  uint32_t record_size() const { return _uiRecordSize; }
  const char* file_name() const { return _sFileName.c_str(); }
  FileLock& file_lock() { return _clLock; }
  const IsamOptions& options() const { return _stOptions; }
  // The record bytes of the slot last read by read, next or read_slot.
  const uint8_t* last_record() const { return _vSlot.data() + 4; }

 protected:
  // Raw slot access for derived classes: the whole slot (status + record).
  // read_slot: 0, -1 beyond the end, -2 on failure.
  int read_slot(int32_t iSlot, uint8_t* pSlot);
  int write_slot(int32_t iSlot, const uint8_t* pSlot);
  // Takes a slot for pSlot (status word set by the caller) and writes it.
  // Returns the slot number or -2.
  int32_t alloc_slot(const uint8_t* pSlot);
  // Frees slot iSlot. 0, -1 when it is already free, -2 on failure.
  int free_slot(int32_t iSlot);
  // Adopts a handle opened elsewhere; bOwns: closed by this object.
  void adopt(int iHandle, bool bOwns);
  // Reads the header; -2 when it cannot be read.
  int read_header(int32_t* piHead, uint32_t* puiSlotSize = nullptr);
  int write_head(int32_t iHead);
  // Creates the named file from a temporary one (see create). With bReplace
  // an existing file is replaced. 0 or -2.
  int create_file(bool bReplace);

  FileLock _clLock;
  std::vector<uint8_t> _vSlot;  // slot buffer of the current operation

 private:
  int check_open(const char* pcFunction) const;

  IsamOptions _stOptions;
  std::string _sFileName;
  int _iHandle = -1;
  uint32_t _uiSlotSize;
  uint32_t _uiRecordSize;
  bool _bOwnsHandle = true;
  int32_t _iCurrent = -1;
};

}  // namespace hc
