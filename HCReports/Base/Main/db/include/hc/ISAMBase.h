// ISAMBase: one table of the report engine's database, over the ISAM
// manager. A table holds one record of its type as its current record and
// knows its files, its indexes and their keys, how to prepare a new record
// (creation time, unique name, record id), how to test a record against a
// list filter and how to copy records in and out. The database front end
// DBMS is its only user.
//
// The eight tables are ISAMTable<...> instances (hc/ISAMTables.h); this
// header holds what they share: the interface, the list filter and the
// record-id drawing.
//
// Not safe across threads: a table object is used by one thread at a time;
// processes share the files through the ISAM manager's locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/ISAMMgr.h"
#include "hc/list_mgr.h"

namespace hc {

#pragma pack(push, 1)

// The filter of DBMS::DBMS_List (89 bytes). Times are seconds; 0 = no bound.
struct ISAMListFilter {
  uint32_t latest_time;
  uint32_t earliest_time;
  uint32_t owner;    // 0 = any
  uint32_t type;     // 0 = any
  uint32_t unused5;  // read by no table (the configuration reader sets 1)
  uint32_t unused6;
  char name[65];     // empty = any name; some tables also take "*"
};

#pragma pack(pop)

static_assert(sizeof(ISAMListFilter) == 89);
static_assert(offsetof(ISAMListFilter, name) == 24);

class ISAMBase : public ISAMMgr {
 public:
  // Record ids are drawn from 1 to this value; 0 means "no id yet".
  static constexpr uint32_t kMaxRecordId = 32767;

  // Names the data file (a host path; copied) without opening it: the
  // derived table opens its files once it has checked the names.
  ISAMBase(const char* pcDataFileName, uint32_t uiRecordSize);
  ~ISAMBase() override;

  virtual void clear_buf() = 0;
  // Copies the current record (record size bytes) to pvRecord.
  virtual void GetISAMObjectBuf(void* pvRecord) = 0;
  // Copies pvRecord into the current record.
  virtual void SetISAMObjectBuf(const void* pvRecord) = 0;
  // Prepares the caller's record for ISAMMgr::insert: creation time, record
  // id, duplicate-name check. 1 ready (the caller's record completed and
  // copied in), 0 refused (error recorded).
  virtual int32_t Add(void* pvRecord) = 0;
  // Loads the stored record with the caller's record id and copies the
  // caller's record in. 1, or 0 when not found or a rename conflicts.
  virtual int32_t Modify(void* pvRecord) = 0;
  virtual void SetRecordId(uint32_t uiId) = 0;
  virtual void SetParentId(uint32_t uiId) = 0;
  virtual void SetName(const char* pcName) = 0;
  // The current record's name; the table owns it.
  virtual const char* GetName() = 0;
  virtual uint32_t GetRecordId() = 0;
  virtual uint32_t GetParentId() = 0;
  // Writes the current record to standard output.
  virtual void Debug() = 0;
  // 1 and *ppvRecord a new cleared record of the table's type, allocated
  // with ::operator new (so list_mgr frees it); the caller owns it. 0 when
  // allocation fails.
  virtual int32_t AllocateDbBuffer(void** ppvRecord) = 0;
  // 1 and a new copy of the current record appended to *ppList (which
  // must exist) with the record id as key; the list's owner frees it.
  virtual int32_t AddRecordToList(list_mgr** ppList) = 0;
  // 1 when the current record passes the filter, else 0.
  virtual int32_t ValidateRecord(const ISAMListFilter& stFilter) = 0;
  // 1 and the index of key number iKey made current; 0 and "Invalid Key
  // Entered" for a key the table does not have.
  virtual int32_t SetIndex(int32_t iKey) = 0;

  // The upper end of the record-id range; tests narrow it to fill it.
  void SetRecordIdLimit(uint32_t uiLimit) { _uiIdLimit = uiLimit; }

 protected:
  // Draws a record id that no stored record has, from 1 to the limit, with
  // a generator seeded per process from the system's random source. Sets
  // *puiId and gives 1; 0 with an error when every id is taken or the
  // index cannot be read. Leaves "Record Id" as the current index; the
  // current record is overwritten by the look-ups.
  int32_t DrawRecordId(uint32_t* puiId, const char* pcFunction);

 private:
  // 1 taken, 0 free, -1 on a failure (recorded).
  int32_t IdTaken(uint32_t uiId);

  uint32_t _uiIdLimit = kMaxRecordId;
};

}  // namespace hc
