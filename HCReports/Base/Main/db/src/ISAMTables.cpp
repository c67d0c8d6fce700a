/*
 * Implements the engine's record tables as one template, ISAMTable, steered by a row of settings
 * per table: field offsets, indexes, duplicate rule, filters and time format. The operations share
 * one record buffer, _clRec. A search takes its key from that buffer and overwrites it with the
 * record found, so Add and Modify load the caller's record again before they report success. Both
 * only check and prepare; neither writes the record to the file itself. For lists, ValidateRecord
 * tests the record in the buffer and GetISAMObjectBuf or AddRecordToList copies it out.
 */
#include "hc/ISAMTables.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "hc/DateTime.h"
#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/RecordLayout.h"
#include "nt/Clock.h"

namespace hc {

// ---- the table of differences ----

namespace {

using D = TableDifferences;

constexpr char kObjectDuplicate[] = "Could not add object, duplicate name %s";
// Has two places for the name, so the policy row sets the "twice" flag and CheckDuplicate passes
// the name two times. Text and flag must be changed together.
constexpr char kPolicyDuplicate[] =
    "Could not add new Object/Container '%s' because\nthere is already a Object/Container with "
    "the name '%s'";
constexpr char kScheduleDuplicate[] = "Could not add schedule, duplicate name %s";
constexpr char kRenameConflict[] =
    "Could not change the name of the Object/Container to '%s' because\nthere is already a "
    "Object/Container with the name '%s'";

// Header offsets shared by every record that starts with a KREC_HEADER
// (the object and trend records keep the same layout).
constexpr uint32_t kHdrName = 16;
// Byte offsets from the start of the record. A row whose record lacks a field holds -1 instead,
// which GetU32 and PutU32 treat as no field.
constexpr int32_t kHdrParent = 8;
constexpr int32_t kHdrType = 12;
constexpr int32_t kHdrOwner = 100;
constexpr int32_t kHdrTime = 84;

}  // namespace

// clang-format off
//                                class           built file     name  hot    audit  time            duplicate                  duplicate text      twice  always sel.N  rename not found            name filter                  owner  type   latest debug title            name at/size     parent      type      owner      time text  seconds
const D kObjectTable   = {"ISAMObject",   nullptr,       65, false, false, D::Time::kText,    D::Duplicate::kSameParent,   kObjectDuplicate,   false, false, false, true,  nullptr,              D::NameFilter::kExact,        true,  true,  true,  "Object Buffer\n\n",   kHdrName, 65,   kHdrParent, kHdrType, kHdrOwner, kHdrTime, -1};
// The owner flag is off here, so an owner given in a list filter has no effect on policies.
const D kPolicyTable   = {"ISAMPolicy",   nullptr,       65, false, false, D::Time::kText,    D::Duplicate::kSameParent,   kPolicyDuplicate,   true,  false, false, true,  nullptr,              D::NameFilter::kExact,        false, true,  true,  "Policy Buffer\n\n",   kHdrName, 65,   kHdrParent, kHdrType, kHdrOwner, kHdrTime, -1};
// With kRootSchedule a new schedule clashes only with stored schedules of the same name whose
// parent is 0.
const D kScheduleTable = {"ISAMSchedule", nullptr,       65, false, false, D::Time::kText,    D::Duplicate::kRootSchedule, kScheduleDuplicate, false, false, false, true,  nullptr,              D::NameFilter::kExact,        true,  true,  true,  "Schedule Buffer\n\n", kHdrName, 65,   kHdrParent, kHdrType, kHdrOwner, kHdrTime, -1};
// This row and the audit row clear the "latest" flag, which makes ValidateRecord read the filter's
// two time fields in exchanged roles.
const D kTrendTable    = {"ISAMTrend",    nullptr,       65, false, false, D::Time::kText,    D::Duplicate::kNone,         nullptr,            false, false, true,  false, nullptr,              D::NameFilter::kExact,        true,  true,  false, "Trend Buffer\n\n",    kHdrName, 65,   kHdrParent, kHdrType, kHdrOwner, kHdrTime, -1};
const D kAuditTable    = {"ISAMAudit",    nullptr,       65, false, true,  D::Time::kText,    D::Duplicate::kNone,         nullptr,            false, false, false, false, nullptr,              D::NameFilter::kExactOrStar,  true,  true,  false, nullptr,               kHdrName, 65,   kHdrParent, kHdrType, kHdrOwner, kHdrTime, -1};
const D kCustomTable   = {"ISAMCustom",   nullptr,       65, false, false, D::Time::kText,    D::Duplicate::kNone,         nullptr,            false, false, false, false, "Can't find record.", D::NameFilter::kExactOrStar,  true,  true,  true,  nullptr,               kHdrName, 65,   kHdrParent, kHdrType, kHdrOwner, kHdrTime, -1};
// This table and the next name their own files, draw a new id at each add and keep the time as a
// 32-bit number of seconds. They therefore have an offset in the last column and -1 for the time
// text.
const D kHotTable      = {"ISAMHot",      "Hot.dat",     20, true,  false, D::Time::kSeconds, D::Duplicate::kNone,         nullptr,            false, true,  false, false, nullptr,              D::NameFilter::kContainsStar, false, false, true,  "Hot Buffer\n\n",      4,        20,   -1,         -1,       -1,        -1,       24};
const D kServerTable   = {"ISAMServer",   "Servers.dat", 65, false, false, D::Time::kSeconds, D::Duplicate::kNone,         nullptr,            false, true,  false, false, nullptr,              D::NameFilter::kExactOrStar,  false, false, true,  nullptr,               12,       65,   4,          -1,       -1,        -1,       8};
// clang-format on

namespace {

// Goes through memcpy because a byte offset need not suit the alignment of a uint32_t. A negative
// offset gives 0, so GetParentId returns 0 for a hot record, which has no parent field.
uint32_t GetU32(const void* pvRecord, int32_t iAt) {
  uint32_t ui = 0;
  if (iAt >= 0) std::memcpy(&ui, static_cast<const uint8_t*>(pvRecord) + iAt, sizeof ui);
  return ui;
}

// A negative offset writes nothing, so SetParentId has no effect on a hot record.
void PutU32(void* pvRecord, int32_t iAt, uint32_t ui) {
  if (iAt >= 0) std::memcpy(static_cast<uint8_t*>(pvRecord) + iAt, &ui, sizeof ui);
}

// The record's name, never read past its field.
std::string_view NameOf(const D& d, const void* pvRecord) {
  return FieldText(static_cast<const char*>(pvRecord) + d.uiNameAt, d.uiNameSize);
}

// The scope of a traced table operation: "<class>::<operation>" enter and
// exit lines and the object's address, built only when the log is on.
class TableTrace {
 public:
  TableTrace(const D& d, const char* pcOperation, const void* pvThis) {
    // Leaves _oScope empty, so with the log off a traced call, such as ValidateRecord for each
    // record of a list, builds no string.
    if (!DebugTraceLog::TraceOn() && !DebugTraceLog::DebugOn()) return;
    _strName = std::string(d.pcClass) + "::" + pcOperation;
    _oScope.emplace(__FILE__, __LINE__, _strName.c_str());
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, _strName.c_str(),
                            "   this: 0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(pvThis));
  }

 private:
  // Must stay declared before _oScope. Members are destroyed in reverse order, so the text handed
  // to the scope lives until the scope has ended.
  std::string _strName;
  std::optional<DebugTraceLog> _oScope;
};

// Engine paths of a table that names its own files in the install
// directory's "bin" folder; empty strings when they cannot be built (the
// error stays recorded).
struct BuiltNames {
  std::string strData;
  std::string strIndex;
};

BuiltNames BuildNames(const D& d) {
  BuiltNames st;
  char acPath[kEnginePathSize];
  const char* pc = BldHalcrenPathNm(acPath, "GRAVONEL_DIR", "bin", d.pcBuiltDataFile, 0);
  // Any error in the error state counts as a failure, including one recorded before the call. The
  // names then stay empty and OpenFiles leaves the table without files.
  if (pc == nullptr || GlobalErrorState()->HasError()) return st;
  char* pcIndex = nullptr;
  if (AddReplaceFileNameExtension(&pcIndex, acPath, ".idx") != 0 || pcIndex == nullptr) return st;
  st.strData = acPath;
  st.strIndex = pcIndex;
  delete[] pcIndex;
  return st;
}

// Frees a record made by AllocateDbBuffer or AddRecordToList.
void FreeRecord(void* pv) { ::operator delete(pv); }

}  // namespace

// ---- construction ----

template <class R>
ISAMTable<R>::ISAMTable(const TableDifferences& rDiff, const char* pcDataFileName,
                        const char* pcIndexFileName, int iMode)
    : ISAMBase(EngineHostPath(pcDataFileName).c_str(), sizeof(R)), _d(rDiff) {
  TableTrace clTrace(_d, _d.pcClass, this);
  OpenFiles(pcDataFileName, pcIndexFileName, iMode);
  // The record starts out cleared, whether or not the files could be opened.
  clear_buf();
}

template <class R>
ISAMTable<R>::ISAMTable(const TableDifferences& rDiff, int iMode)
    : ISAMBase(EngineHostPath(BuildNames(rDiff).strData.c_str()).c_str(), sizeof(R)), _d(rDiff) {
  TableTrace clTrace(_d, _d.pcClass, this);
  // Built a second time: the base class needed the data path before any member existed that could
  // have kept the names.
  BuiltNames st = BuildNames(_d);
  OpenFiles(st.strData.c_str(), st.strIndex.c_str(), iMode);
  clear_buf();
}

template <class R>
ISAMTable<R>::~ISAMTable() {
  // Closed here and not left to the base classes, because after this destructor virtual calls no
  // longer reach this class's record and key functions.
  close();
}

template <class R>
void ISAMTable<R>::OpenFiles(const char* pcDataFileName, const char* pcIndexFileName, int iMode) {
  // The names and lengths must agree with fill_buffer, which chooses the key by index name and
  // writes exactly these bytes: 65 + 4 = 69 for a 65-character name key, 20 + 4 = 24 in the hot
  // table, 4 + 4 = 8 for parent and time. The added 4 bytes hold the record number.
  if (_d.bHotKeys) {
    define_index("Record Id", 4, true);
    define_index("Name", _d.uiNameKeyChars + 4, false);
    define_index("Time", 8, false);
  } else {
    define_index("Record Id", 4, true);
    define_index("Name", _d.uiNameKeyChars + 4, false);
    define_index("Parent Id", 8, false);
    if (_d.bAuditTimeKey) define_index("Time", 8, false);
  }
  if (pcDataFileName == nullptr || *pcDataFileName == '\0' || pcIndexFileName == nullptr ||
      *pcIndexFileName == '\0') {
    // A table without a usable name stays without files; never create "".
    if (!GlobalErrorState()->HasError()) {
      Fail(__LINE__, _d.pcClass, "the table has no data or index file name");
    }
    return;
  }
  // The data file comes first, and its indexes are opened only after it has passed its checks. -1
  // stands for a file with another record size and gets its message here; for other failures this
  // function adds none.
  int rc = FileMgr::open();
  if (rc == -1) {
    Fail(__LINE__, _d.pcClass, "'%s' holds records of another size than %zu bytes",
         pcDataFileName, sizeof(R));
    return;
  }
  if (rc != 0 || check_data_file() != 0) return;
  if (open_indexes(EngineHostPath(pcIndexFileName).c_str()) < 0) {
    // Without its indexes the data file is closed again, so that the table does not stay half
    // open.
    close();
    return;
  }
  // A table wanted closed is still opened once, so its files go through the same checks.
  if (iMode == kTableClosed) close();
}

template <class R>
int32_t ISAMTable<R>::Fail(int iLine, const char* pcOperation, const char* pcFormat, ...) {
  // iLine is the caller's line, so the error names the place where the failure was noticed. The
  // result is always 0, the failure value of Add and Modify.
  std::string strFunction = std::string(_d.pcClass) + "::" + pcOperation;
  va_list vl;
  va_start(vl, pcFormat);
  ErrorState::BuildErrorMessage(GlobalErrorState(), __FILE__, iLine, strFunction.c_str(),
                                kErrGeneral, kSevError, 0, pcFormat, vl);
  va_end(vl);
  return 0;
}

// ---- record copies and keys ----

template <class R>
void ISAMTable<R>::read_data(const uint8_t* pRecord) {
  std::memcpy(static_cast<void*>(&_clRec), pRecord, sizeof(R));
}

template <class R>
void ISAMTable<R>::write_data(uint8_t* pRecord) {
  std::memcpy(pRecord, static_cast<const void*>(&_clRec), sizeof(R));
}

template <class R>
void ISAMTable<R>::fill_buffer(int32_t iIndex, int32_t iRecord) {
  uint8_t* k = key_buffer();
  const void* pv = &_clRec;
  std::string_view svIndex = index_name(iIndex);
  // Added to keys that can repeat, so that two records with the same name still have different
  // keys. Flipping the top bit makes the unsigned order follow the signed one: -1 becomes
  // 0x7FFFFFFF, 0 becomes 0x80000000 and 1 becomes 0x80000001. Stored with the highest byte first,
  // the numbers also compare correctly byte by byte.
  uint32_t uiSuffix = static_cast<uint32_t>(iRecord) ^ 0x80000000u;
  if (svIndex == "Record Id") {
    PutBigEndian32(k, GetRecordId());
  } else if (svIndex == "Name") {
    // The unused rest of the key must be zero. Otherwise bytes of an earlier key would remain
    // behind a short name, and equal names would give different keys.
    std::memset(k, 0, _d.uiNameKeyChars);
    std::string_view svName = NameOf(_d, pv);
    std::memcpy(k, svName.data(), std::min<size_t>(svName.size(), _d.uiNameKeyChars));
    PutBigEndian32(k + _d.uiNameKeyChars, uiSuffix);
  } else if (svIndex == "Parent Id") {
    PutBigEndian32(k, GetParentId());
    PutBigEndian32(k + 4, uiSuffix);
  } else if (svIndex == "Time") {
    if (_d.iSecondsAt >= 0) {
      PutBigEndian32(k, GetU32(pv, _d.iSecondsAt));
    } else {
      // Year and month of the time text.
      std::memcpy(k, static_cast<const uint8_t*>(pv) + _d.iTimeTextAt, 4);
    }
    PutBigEndian32(k + 4, uiSuffix);
  }
}

template <class R>
void ISAMTable<R>::clear_buf() {
  _clRec.Clear();
}

template <class R>
void ISAMTable<R>::GetISAMObjectBuf(void* pvRecord) {
  if (pvRecord != nullptr) std::memcpy(pvRecord, static_cast<const void*>(&_clRec), sizeof(R));
}

template <class R>
void ISAMTable<R>::SetISAMObjectBuf(const void* pvRecord) {
  if (pvRecord != nullptr) std::memcpy(static_cast<void*>(&_clRec), pvRecord, sizeof(R));
}

template <class R>
void ISAMTable<R>::SetRecordId(uint32_t uiId) {
  // Every record type used with this template keeps its id in the first four bytes.
  PutU32(&_clRec, 0, uiId);
}

template <class R>
void ISAMTable<R>::SetParentId(uint32_t uiId) {
  PutU32(&_clRec, _d.iParentAt, uiId);
}

template <class R>
void ISAMTable<R>::SetName(const char* pcName) {
  _clRec.SetName(pcName);
}

template <class R>
const char* ISAMTable<R>::GetName() {
  return _clRec.GetName();
}

template <class R>
uint32_t ISAMTable<R>::GetRecordId() {
  return GetU32(&_clRec, 0);
}

template <class R>
uint32_t ISAMTable<R>::GetParentId() {
  return GetU32(&_clRec, _d.iParentAt);
}

// ---- add and modify ----

template <class R>
int32_t ISAMTable<R>::CheckDuplicate(const R& rCaller) {
  // Walks through the stored records that have the new record's name. Returns 0 on a clash, which
  // it records, or when reading fails, and 1 when the name is free. The name index must already be
  // selected, and _clRec is overwritten on the way.
  uint32_t uiParent = GetU32(&rCaller, _d.iParentAt);
  // A string of its own supplies the terminator that %s needs, which a completely filled name
  // field may lack.
  std::string strName(NameOf(_d, &rCaller));
  SetISAMObjectBuf(&rCaller);
  int rc = find();
  while (rc == 0 && NameOf(_d, &_clRec) == strName) {
    uint32_t uiStoredParent = GetParentId();
    // Under kSameParent a new record with parent 7 clashes with a stored one of the same name
    // under parent 7, but not with one under parent 3. Under the schedule rule only a stored
    // parent of 0 clashes, whatever the new parent is.
    bool bClash = _d.eDuplicate == D::Duplicate::kSameParent ? uiStoredParent == uiParent
                                                             : uiStoredParent == 0;
    if (bClash) {
      if (_d.bDuplicateNameTwice) {
        Fail(__LINE__, "Add", _d.pcDuplicateFormat, strName.c_str(), strName.c_str());
      } else {
        Fail(__LINE__, "Add", _d.pcDuplicateFormat, strName.c_str());
      }
      return 0;
    }
    rc = next(1);
  }
  // The walk also ends at another name or at the end of the index, and both mean there is no
  // clash. Only -2 stops the add, because then the check could not be completed.
  return rc == -2 ? 0 : 1;
}

template <class R>
int32_t ISAMTable<R>::Add(void* pvRecord) {
  TableTrace clTrace(_d, "Add", this);
  ErrorState::Reset(GlobalErrorState());
  if (pvRecord == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "ISAMBase::Add", kErrNullPointer,
                         kSevSevere, 0, "Buffer is NULL; pointer invalid");
    return 0;
  }
  R& rCaller = *static_cast<R*>(pvRecord);
  clear_buf();
  // The time is written to the caller's record and not to _clRec, which the searches below
  // overwrite. A caller whose add fails later still finds the new time in its record.
  if (_d.eTime == D::Time::kText) {
    char acTime[DateTime::kTextSize] = {};
    DateTime::MakeDBFMTTime(acTime, nullptr);
    CopyFixedText(reinterpret_cast<char*>(&rCaller) + _d.iTimeTextAt, DateTime::kTextSize, acTime,
                  DateTime::kTextSize - 1);
  } else {
    PutU32(&rCaller, _d.iSecondsAt, static_cast<uint32_t>(GvNowSeconds()));
  }
  if (_d.eDuplicate != D::Duplicate::kNone) {
    if (set_idx("Name") != 0 || CheckDuplicate(rCaller) == 0) return 0;
  } else if (_d.bSelectsNameInAdd) {
    set_idx("Name");
  }
  // An id supplied by the caller is kept, unless the table always draws its own. An id of 0 asks
  // for a free one, which is also written to the caller's record.
  if (_d.bAlwaysDrawId || GetU32(&rCaller, 0) == 0) {
    uint32_t uiId = 0;
    if (DrawRecordId(&uiId, (std::string(_d.pcClass) + "::Add").c_str()) == 0) return 0;
    PutU32(&rCaller, 0, uiId);
  }
  // The duplicate check leaves the name index selected, and the searches leave other data in
  // _clRec. Both are put right here, so the caller can insert the buffer as it stands.
  set_idx("Record Id");
  SetISAMObjectBuf(&rCaller);
  return 1;
}

template <class R>
int32_t ISAMTable<R>::Modify(void* pvRecord) {
  TableTrace clTrace(_d, "Modify", this);
  ErrorState::Reset(GlobalErrorState());
  if (pvRecord == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "ISAMBase::Modify",
                         kErrNullPointer, kSevSevere, 0, "Buffer is NULL; pointer invalid");
    return 0;
  }
  const R& rCaller = *static_cast<const R*>(pvRecord);
  clear_buf();
  set_idx("Record Id");
  SetISAMObjectBuf(&rCaller);
  // The search goes by the caller's record id and leaves the stored record in _clRec, so the
  // stored name can be compared with the new one.
  if (find() != 0) {
    if (_d.pcModifyNotFound != nullptr) Fail(__LINE__, "Modify", "%s", _d.pcModifyNotFound);
    return 0;
  }
  // With the name unchanged there is no conflict to look for. The position found by id is still
  // current, and only the buffer needs the caller's data.
  if (!_d.bRenameCheck || NameOf(_d, &_clRec) == NameOf(_d, &rCaller)) {
    SetISAMObjectBuf(&rCaller);
    return 1;
  }
  std::string strName(NameOf(_d, &rCaller));
  uint32_t uiParent = GetU32(&rCaller, _d.iParentAt);
  set_idx("Name");
  SetISAMObjectBuf(&rCaller);
  int rc = find();
  while (rc == 0 && NameOf(_d, &_clRec) == strName) {
    // The same name is allowed under another parent. The record being renamed cannot meet itself
    // in this walk, since its stored name is still the old one.
    if (GetParentId() == uiParent) {
      Fail(__LINE__, "Modify", kRenameConflict, strName.c_str(), strName.c_str());
      return 0;
    }
    rc = next(1);
  }
  // The walk through the name index has moved away from the record. It is found again by id, and
  // only then does the caller's data replace the stored copy in the buffer.
  set_idx("Record Id");
  SetISAMObjectBuf(&rCaller);
  if (find() != 0) return 0;
  SetISAMObjectBuf(&rCaller);
  return 1;
}

// ---- lists and filters ----

template <class R>
int32_t ISAMTable<R>::AllocateDbBuffer(void** ppvRecord) {
  TableTrace clTrace(_d, "AllocateDbBuffer", this);
  if (ppvRecord == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "ISAMBase::AllocateDbBuffer",
                         kErrNullPointer, kSevSevere, 0, "Data is NULL; pointer invalid");
    return 0;
  }
  // Raw memory and not new R, because the owner frees it through a void pointer with ::operator
  // delete, without knowing the type. No destructor runs then, so R must not own anything.
  void* pv = ::operator new(sizeof(R), std::nothrow);
  if (pv == nullptr) {
    Fail(__LINE__, "AllocateDbBuffer", "Insufficent Memory in ISAM list.");
    return 0;
  }
  // Gives the record its constructed state. *ppvRecord is set only after this, so a failed call
  // leaves the caller's pointer alone.
  new (pv) R();
  *ppvRecord = pv;
  return 1;
}

template <class R>
int32_t ISAMTable<R>::AddRecordToList(list_mgr** ppList) {
  TableTrace clTrace(_d, "AddRecordToList", this);
  if (ppList == nullptr || *ppList == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "ISAMBase::AddRecordToList",
                         kErrNullPointer, kSevSevere, 0, "List is NULL; pointer invalid");
    return 0;
  }
  void* pv = ::operator new(sizeof(R), std::nothrow);
  if (pv == nullptr) {
    Fail(__LINE__, "AddRecordToList", "Insufficent Memory");
    return 0;
  }
  std::memcpy(pv, static_cast<const void*>(&_clRec), sizeof(R));
  // The key is the record id here, whereas DBMS_List numbers its entries from 1. A copy that the
  // list did not accept is freed at once.
  if (list_mgr::append_key(*ppList, GetRecordId(), pv) != nullptr) {
    FreeRecord(pv);
    Fail(__LINE__, "AddRecordToList", "Error adding data to listmgr");
    return 0;
  }
  return 1;
}

template <class R>
int32_t ISAMTable<R>::ValidateRecord(const ISAMListFilter& stFilter) {
  TableTrace clTrace(_d, "ValidateRecord", this);
  const void* pv = &_clRec;
  std::string_view svFilter = FieldText(stFilter.name);
  // An empty filter name accepts every record. Under kExact a "*" is an ordinary character. Under
  // kExactOrStar only the single text "*" matches all, and under kContainsStar a star anywhere
  // does, so "ab*" accepts every name and not only those starting with "ab".
  if (!svFilter.empty()) {
    bool bStar = (_d.eNameFilter == D::NameFilter::kExactOrStar && svFilter == "*") ||
                 (_d.eNameFilter == D::NameFilter::kContainsStar &&
                  svFilter.find('*') != std::string_view::npos);
    if (!bStar && svFilter != NameOf(_d, pv)) return 0;
  }
  if (_d.bOwnerTest && stFilter.owner != 0 && GetU32(pv, _d.iOwnerAt) != stFilter.owner) return 0;
  if (_d.bTypeTest && stFilter.type != 0 && GetU32(pv, _d.iTypeAt) != stFilter.type) return 0;

  // After this the bounds have the same meaning for every table. A bound of 0 is no limit, and a
  // time equal to a bound passes: with 100 and 200, the times 100 and 200 are listed and 201 is
  // not.
  uint32_t uiLatest = _d.bLatestFirst ? stFilter.latest_time : stFilter.earliest_time;
  uint32_t uiEarliest = _d.bLatestFirst ? stFilter.earliest_time : stFilter.latest_time;
  if (uiLatest == 0 && uiEarliest == 0) return 1;
  if (_d.iSecondsAt >= 0) {
    uint32_t uiTime = GetU32(pv, _d.iSecondsAt);
    if (uiLatest != 0 && uiTime > uiLatest) return 0;
    if (uiEarliest != 0 && uiTime < uiEarliest) return 0;
    return 1;
  }
  char acTime[DateTime::kTextSize] = {};
  // One byte less than the zeroed buffer is copied, which keeps a terminator even if the stored
  // field is full.
  std::memcpy(acTime, static_cast<const uint8_t*>(pv) + _d.iTimeTextAt, DateTime::kTextSize - 1);
  time_t t = 0;
  if (DateTime::MakeTimeFromDBFMT(acTime, &t) != nullptr) {
    // A record whose time cannot be read does not pass a time bound.
    ErrorState::Reset(GlobalErrorState());
    return 0;
  }
  int64_t llTime = static_cast<int64_t>(t);
  // For tables with a time text the bounds are read as signed 32-bit numbers and widened, so
  // 0xFFFFFFFF means -1. The branch for stored seconds compares unsigned values instead.
  if (uiLatest != 0 && llTime > static_cast<int64_t>(static_cast<int32_t>(uiLatest))) return 0;
  if (uiEarliest != 0 && llTime < static_cast<int64_t>(static_cast<int32_t>(uiEarliest))) return 0;
  return 1;
}

template <class R>
int32_t ISAMTable<R>::SetIndex(int32_t iKey) {
  TableTrace clTrace(_d, "SetIndex", this);
  // The highest number accepted is 1 for the hot table, 3 for the audit table with its additional
  // time index, and 2 for the others.
  int32_t iLast = _d.bHotKeys ? 1 : (_d.bAuditTimeKey ? 3 : 2);
  if (iKey < 0 || iKey > iLast) {
    Fail(__LINE__, "SetIndex", "Invalid Key Entered");
    return 0;
  }
  // set_idx_number reports success as 0, which is turned into the 1 used by this class.
  return set_idx_number(iKey) == 0 ? 1 : 0;
}

// ---- debug output ----

namespace {

// Takes part only for record types that can be written to a stream. Debug asks through the same
// condition whether a record type can be printed.
template <class R>
  requires requires(std::ostream& os, const R& r) { os << r; }
void PrintRecordText(std::ostream& os, const R& r) {
  os << r;
}

// A trend record is shown by its header alone; the rest of the record is not printed.
void PrintRecordText(std::ostream& os, const KTREND_BUFFER& r) { os << r.header; }

}  // namespace

template <class R>
void ISAMTable<R>::Debug() {
  TableTrace clTrace(_d, "Debug", this);
  const void* pv = &_clRec;
  if (_d.pcDebugTitle != nullptr) {
    // Decided while compiling, so a record type without stream output still builds. For such a
    // type a table with a title prints nothing.
    if constexpr (requires(std::ostream& os, const R& r) { PrintRecordText(os, r); }) {
      std::cout << _d.pcDebugTitle;
      PrintRecordText(std::cout, _clRec);
      std::cout << std::flush;
    }
    return;
  }
  // Tables without a title, which are the audit, custom and server rows, print these common
  // fields. The server record has no type field, so its branch below shows the seconds alone.
  std::cout << "   ------------------------------------------------------------------\n";
  std::cout << "   Name:         " << NameOf(_d, pv) << '\n';
  std::cout << "   Record Id: " << GetRecordId() << '\n';
  std::cout << "   Parent Id: " << GetParentId() << '\n';
  if (_d.iSecondsAt >= 0) {
    std::cout << "   Time:      " << GetU32(pv, _d.iSecondsAt) << '\n';
  } else {
    std::cout << "   Type:      " << GetU32(pv, _d.iTypeAt) << '\n';
    std::cout << "   Time:      "
              << FieldText(static_cast<const char*>(pv) + _d.iTimeTextAt, DateTime::kTextSize)
              << '\n';
  }
  std::cout << std::flush;
}

// The template's bodies are in this source file, so each record type must be instantiated here. A
// table with a new record type needs its own line, or its users will not link.
template class ISAMTable<KOBJ_BUFFER>;
template class ISAMTable<KPOLICY_BUFFER>;
template class ISAMTable<KSCHEDULE_BUFFER>;
template class ISAMTable<KTREND_BUFFER>;
template class ISAMTable<KAUD_BUFFER>;
template class ISAMTable<KCUSDB_BUFFER>;
template class ISAMTable<KHOT_BUFFER>;
template class ISAMTable<KSRV_BUFFER>;

}  // namespace hc
