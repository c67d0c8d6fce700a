// The eight tables of the report engine's database: objects, policies,
// schedules, trends, audit events, configuration records, hot files and
// servers. All are one template, ISAMTable<Record>, steered by a row of
// differences (TableDifferences): the table's files, keys, how Add stamps
// and checks a new record, how Modify and the list filter behave, and how
// Debug prints.
//
//   table         record            add: time  duplicate rule          id
//   ISAMObject    KOBJ_BUFFER       text       same name+parent        if 0
//   ISAMPolicy    KPOLICY_BUFFER    text       same name+parent        if 0
//   ISAMSchedule  KSCHEDULE_BUFFER  text       same name, parent 0     if 0
//   ISAMTrend     KTREND_BUFFER     text       none                    if 0
//   ISAMAudit     KAUD_BUFFER       text       none                    if 0
//   ISAMCustom    KCUSDB_BUFFER     text       none                    if 0
//   ISAMHot       KHOT_BUFFER       seconds    none                    always
//   ISAMServer    KSRV_BUFFER       seconds    none                    always
//
// Record ids are drawn from 1 to 32,767 (never 0) by a generator seeded per
// process from the system's random source; when every id is taken the add
// fails. File names are engine paths, mapped to host paths when opened.
//
// Not safe across threads (see ISAMBase).
#pragma once

#include <cstdint>

#include "hc/AuditRecords.h"
#include "hc/CustomRecords.h"
#include "hc/HotFileRecords.h"
#include "hc/ISAMBase.h"
#include "hc/ObjectRecords.h"
#include "hc/PolicyRecords.h"
#include "hc/ScheduleRecords.h"
#include "hc/ServerRecords.h"
#include "hc/TrendRecords.h"

namespace hc {

// Open modes of the table constructors: 2 closes both files again at the
// end of construction, anything else leaves them open.
inline constexpr int kTableOpen = 1;
inline constexpr int kTableClosed = 2;

// How one table differs from the others.
struct TableDifferences {
  enum class Time { kText, kSeconds };
  enum class Duplicate { kNone, kSameParent, kRootSchedule };
  enum class NameFilter { kExact, kExactOrStar, kContainsStar };

  const char* pcClass;          // class name in trace lines and errors
  const char* pcBuiltDataFile;  // file in the install directory's "bin"; null: given
  uint32_t uiNameKeyChars;      // name bytes of the "Name" key (65 or 20)
  bool bHotKeys;                // keys Record Id, Name, Time (seconds)
  bool bAuditTimeKey;           // a fourth key "Time" of the time text
  Time eTime;                   // creation time of Add and time of the filter
  Duplicate eDuplicate;
  const char* pcDuplicateFormat;  // one or two %s, both the caller's name
  bool bDuplicateNameTwice;
  bool bAlwaysDrawId;
  bool bSelectsNameInAdd;       // trend: selects "Name" without searching
  bool bRenameCheck;            // Modify checks a new name against its parent
  const char* pcModifyNotFound; // recorded when Modify finds nothing; null: none
  NameFilter eNameFilter;
  bool bOwnerTest;
  bool bTypeTest;
  bool bLatestFirst;            // filter field 1 is the latest time (else earliest)
  const char* pcDebugTitle;     // "Object Buffer\n\n"...; null: the field form

  // Where the record keeps its header fields (byte offsets; -1: none).
  uint32_t uiNameAt;
  uint32_t uiNameSize;
  int32_t iParentAt;
  int32_t iTypeAt;
  int32_t iOwnerAt;
  int32_t iTimeTextAt;  // the 13-byte "%y%m%d%H%M%S" text
  int32_t iSecondsAt;   // a u32 of seconds
};

// One table of records R.
template <class R>
class ISAMTable : public ISAMBase {
 public:
  // Opens (or creates) the data file and the index file, both engine
  // paths. An empty name leaves the table without files (error recorded).
  ISAMTable(const TableDifferences& rDiff, const char* pcDataFileName,
            const char* pcIndexFileName, int iMode);
  // Builds both names from the install directory ("GRAVONEL_DIR") and the
  // table's own file name; when that fails the table stays without files.
  ISAMTable(const TableDifferences& rDiff, int iMode);
  ~ISAMTable() override;

  void read_data(const uint8_t* pRecord) override;
  void write_data(uint8_t* pRecord) override;
  void fill_buffer(int32_t iIndex, int32_t iRecord) override;

  void clear_buf() override;
  void GetISAMObjectBuf(void* pvRecord) override;
  void SetISAMObjectBuf(const void* pvRecord) override;
  int32_t Add(void* pvRecord) override;
  int32_t Modify(void* pvRecord) override;
  void SetRecordId(uint32_t uiId) override;
  void SetParentId(uint32_t uiId) override;
  void SetName(const char* pcName) override;
  const char* GetName() override;
  uint32_t GetRecordId() override;
  uint32_t GetParentId() override;
  void Debug() override;
  int32_t AllocateDbBuffer(void** ppvRecord) override;
  int32_t AddRecordToList(list_mgr** ppList) override;
  int32_t ValidateRecord(const ISAMListFilter& stFilter) override;
  int32_t SetIndex(int32_t iKey) override;

  // The current record.
  const R& current_record() const { return _clRec; }

 private:
  void OpenFiles(const char* pcDataFileName, const char* pcIndexFileName, int iMode);
  int32_t CheckDuplicate(const R& rCaller);
  int32_t Fail(int iLine, const char* pcOperation, const char* pcFormat, ...)
      __attribute__((format(printf, 4, 5)));

  const TableDifferences& _d;
  R _clRec;
};

extern const TableDifferences kObjectTable;
extern const TableDifferences kPolicyTable;
extern const TableDifferences kScheduleTable;
extern const TableDifferences kTrendTable;
extern const TableDifferences kAuditTable;
extern const TableDifferences kCustomTable;
extern const TableDifferences kHotTable;
extern const TableDifferences kServerTable;

extern template class ISAMTable<KOBJ_BUFFER>;
extern template class ISAMTable<KPOLICY_BUFFER>;
extern template class ISAMTable<KSCHEDULE_BUFFER>;
extern template class ISAMTable<KTREND_BUFFER>;
extern template class ISAMTable<KAUD_BUFFER>;
extern template class ISAMTable<KCUSDB_BUFFER>;
extern template class ISAMTable<KHOT_BUFFER>;
extern template class ISAMTable<KSRV_BUFFER>;

class ISAMObject : public ISAMTable<KOBJ_BUFFER> {
 public:
  ISAMObject(const char* pcData, const char* pcIndex, int iMode)
      : ISAMTable(kObjectTable, pcData, pcIndex, iMode) {}
};

class ISAMPolicy : public ISAMTable<KPOLICY_BUFFER> {
 public:
  ISAMPolicy(const char* pcData, const char* pcIndex, int iMode)
      : ISAMTable(kPolicyTable, pcData, pcIndex, iMode) {}
};

class ISAMSchedule : public ISAMTable<KSCHEDULE_BUFFER> {
 public:
  ISAMSchedule(const char* pcData, const char* pcIndex, int iMode)
      : ISAMTable(kScheduleTable, pcData, pcIndex, iMode) {}
};

class ISAMTrend : public ISAMTable<KTREND_BUFFER> {
 public:
  ISAMTrend(const char* pcData, const char* pcIndex, int iMode)
      : ISAMTable(kTrendTable, pcData, pcIndex, iMode) {}
};

class ISAMAudit : public ISAMTable<KAUD_BUFFER> {
 public:
  ISAMAudit(const char* pcData, const char* pcIndex, int iMode)
      : ISAMTable(kAuditTable, pcData, pcIndex, iMode) {}
};

class ISAMCustom : public ISAMTable<KCUSDB_BUFFER> {
 public:
  ISAMCustom(const char* pcData, const char* pcIndex, int iMode)
      : ISAMTable(kCustomTable, pcData, pcIndex, iMode) {}
};

class ISAMHot : public ISAMTable<KHOT_BUFFER> {
 public:
  explicit ISAMHot(int iMode) : ISAMTable(kHotTable, iMode) {}
};

class ISAMServer : public ISAMTable<KSRV_BUFFER> {
 public:
  explicit ISAMServer(int iMode) : ISAMTable(kServerTable, iMode) {}
};

}  // namespace hc
