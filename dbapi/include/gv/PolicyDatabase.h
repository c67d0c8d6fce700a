// PolicyDatabase: the ISAM table of the policy database, Policy.dat in the
// install directory's "bin" folder with its index file Policy.idx. One
// record per quota: a whole GravonelDbRec (19,466 bytes, host byte order).
// Three indexes: "Record Id" (4 bytes, unique), "Object Name" (104 bytes)
// and "File Owner" (84 bytes), the last two case-insensitive with the record
// number as suffix. PolicyTableBase is the table's interface over ISAMMgr;
// PolicyDatabase supplies it and holds the current record.
//
// Records read from the file have their texts closed inside their fields.
// New records get record ids 1 to 32,767, drawn at random until a free one
// is found (a full table fails the add).
//
// Not safe across threads: one thread uses a table object at a time;
// threads and processes share the files through objects of their own,
// coordinated by the ISAM library's locks.
#pragma once

#include <cstdint>
#include <string>

#include "gv/GravonelDbRec.h"
#include "hc/ISAMMgr.h"

namespace gv {

class PolicyTableBase : public hc::ISAMMgr {
 public:
  // Opens (open_mode kOpenNow, creating it empty when missing) or only names
  // (kOpenLater) the data file, with the ISAM library's GVDBApi behaviour.
  PolicyTableBase(const char* data_file, uint32_t record_size, int open_mode);
  ~PolicyTableBase() override;

  // The current record becomes a cleared record.
  virtual void ClearBuffer() = 0;
  // Copies the current record into *record.
  virtual void GetBuffer(GravonelDbRec* record) = 0;
  // Copies *record into the current record.
  virtual void SetBuffer(const GravonelDbRec* record) = 0;
  // Prepares *record as a new record (see PolicyDatabase::Add). 1, or 0.
  virtual int32_t Add(GravonelDbRec* record) = 0;
  virtual void SetObjectName(const char* name) = 0;
  virtual void SetFileOwner(const char* owner) = 0;
  // Texts of the current record; they belong to the table.
  virtual const char* GetObjectName() = 0;
  virtual const char* GetFileOwner() = 0;
  virtual void Print() = 0;
  // *record = a new cleared record the caller deletes. 1, or 0 (null).
  virtual int32_t AllocateDbBuffer(GravonelDbRec** record) = 0;
  virtual int32_t Matches(const char* object_name, const char* owner) = 0;
  virtual int32_t SetIndex(int32_t index) = 0;
  virtual uint32_t GetRecordId() = 0;
  virtual void SetRecordId(uint32_t id) = 0;
};

class PolicyDatabase : public PolicyTableBase {
 public:
  // Open modes.
  enum : int32_t { kKeepOpen = 1, kCloseAfterOpen = 2 };
  // Index numbers of the table.
  enum : int32_t { kRecordIdIndex = 0, kObjectNameIndex = 1, kFileOwnerIndex = 2 };
  // Size of the widest key.
  static constexpr uint32_t kKeySize = 104;
  // The highest record id; ids run from 1.
  static constexpr uint32_t kMaxRecordId = 32767;

  // Opens Policy.dat (path from the product key's "GRAVONEL_DIR", folder
  // "bin") and Policy.idx, creating either when missing and building the
  // indexes from the data file when the index file is new or unusable.
  // Mode 2 closes both again afterwards. When the install directory cannot
  // be found or the files cannot be used, IsUsable() is false (the error is
  // in the program's or the ISAM library's error state) and no file is made.
  // A data file that lost records (see hc::ISAMMgr::check_data_file) is
  // refused before the index file is opened or built: IsUsable() is false,
  // the damage is in both error states, both files are left as found.
  explicit PolicyDatabase(int32_t mode);
  ~PolicyDatabase() override;

  // True when both files were opened (or, in mode 2, could be).
  bool IsUsable() const { return _bUsable; }

  void read_data(const uint8_t* record) override;
  void write_data(uint8_t* record) override;
  int init_new() override { return 0; }
  void fill_buffer(int32_t index, int32_t record) override { MakeKey(index, record); }

  // Writes the key of index for the current record (record number record as
  // the suffix of the text indexes) into the key buffer.
  void MakeKey(int32_t index, int32_t record);

  void ClearBuffer() override;
  void GetBuffer(GravonelDbRec* record) override;
  void SetBuffer(const GravonelDbRec* record) override;
  // Draws a free record id and writes it, with the creation and modified
  // time (now), into *record, which becomes the current record; the caller
  // then inserts it. 1; 0 when every id is taken or the index failed.
  int32_t Add(GravonelDbRec* record) override;
  void SetObjectName(const char* name) override;
  void SetFileOwner(const char* owner) override;
  const char* GetObjectName() override;
  const char* GetFileOwner() override;
  // An empty line, "   Name:\t\t<object>" and "   File Owner:<owner>".
  void Print() override;
  int32_t AllocateDbBuffer(GravonelDbRec** record) override;
  // 1 when the current record's object name AND owner equal the texts
  // (case-insensitive), else 0.
  int32_t Matches(const char* object_name, const char* owner) override;
  // 0 selects "Object Name", 1 "File Owner": result 1. Any other number
  // selects nothing: 0.
  int32_t SetIndex(int32_t index) override;
  uint32_t GetRecordId() override;
  void SetRecordId(uint32_t id) override;

 private:
  PolicyDatabase(int32_t mode, const std::string& data_file);
  // Finds a record id no stored record has into *id. 0, -1 when every id
  // is taken, -2 when a search failed.
  int DrawFreeId(uint32_t* id);
  // -1 when no stored record has id, 0 when one has, -2 on a failure.
  int IdTaken(uint32_t id);

  GravonelDbRec _clCurrent;
  bool _bUsable = false;
};

}  // namespace gv
