/*
 * Opens one of the engine's record tables by its database type and runs adds and lists on it,
 * reporting through the shared error state. For a configured type it first reads the configuration
 * table, itself a DBMS of type DBMgrTypeCustomize, to learn the data file path, and derives the
 * index path from that. A DBMS can exist without a table; add, list and close then answer with a
 * null-object failure. Add and list go through Ready, which reopens a table that DBMS_Close_DB
 * closed. Listed records are raw allocations, released by FreeRecordList.
 */
#include "hc/DBMS.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hc/CustomRecords.h"
#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/ISAMTables.h"

namespace hc {
namespace {

// Stands in a configured path for the install directory's "bin" folder. ExpandDatabaseDirectory
// replaces it, and MakeConfiguredTable refuses a path that still contains it.
constexpr char kMarker[] = "%HALCREN_DBDIR%";

void LogThis(const char* pcFunction, const void* pv) {
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, pcFunction,
                          "   this: 0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(pv));
}

void LogTypeName(const char* pcName) {
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, "DBMS::DBMS", "%s", pcName);
}

// The environment's test name for a type, when it is set and not empty.
const char* TestDataFile(int32_t iType) {
  // Only the object and policy types can be redirected by the environment. Other types,
  // DBMgrTypeObject2 included, get null here and take their path from the configuration.
  const char* pcName = iType == DBMgrTypeObject ? "OBJ_DB_TEST"
                       : iType == DBMgrTypePolicy ? "POL_DB_TEST"
                                                  : nullptr;
  if (pcName == nullptr) return nullptr;
  const char* pcValue = std::getenv(pcName);
  return pcValue != nullptr && *pcValue != '\0' ? pcValue : nullptr;
}

// The configured data file of a type in the general configuration.
const char* ConfiguredPath(const KCUS_MSG_BUFFER& rCfg, int32_t iType) {
  const KCUST_DATA& d = rCfg.KCUS_DATA;
  switch (iType) {
    case DBMgrTypeObject: return d.object_path;
    case DBMgrTypePolicy: return d.policy_path;
    case DBMgrTypeSchedule: return d.schedule_path;
    case DBMgrTypeTrend: return d.trend_path;
    case DBMgrTypeAudit: return d.audit_path;
    case DBMgrTypeObject2: return d.object2_path;
    // An empty text and not null, because MakeConfiguredTable looks at the first character of the
    // result.
    default: return "";
  }
}

const char* TypeName(int32_t iType) {
  switch (iType) {
    case DBMgrTypePolicy: return "DBMgrTypePolicy";
    case DBMgrTypeSchedule: return "DBMgrTypeSchedule";
    case DBMgrTypeTrend: return "DBMgrTypeTrend";
    case DBMgrTypeAudit: return "DBMgrTypeAudit";
    default: return "DBMgrTypeObject";
  }
}

// Makes the table object for a type whose path comes from the configuration. Null means another
// type or no memory; the caller stores it as it is, and later operations then end in NullObject.
ISAMBase* NewConfiguredTable(int32_t iType, const char* pcData, const char* pcIndex) {
  switch (iType) {
    case DBMgrTypeObject:
    case DBMgrTypeObject2: return new (std::nothrow) ISAMObject(pcData, pcIndex, kTableOpen);
    case DBMgrTypePolicy: return new (std::nothrow) ISAMPolicy(pcData, pcIndex, kTableOpen);
    case DBMgrTypeSchedule: return new (std::nothrow) ISAMSchedule(pcData, pcIndex, kTableOpen);
    case DBMgrTypeTrend: return new (std::nothrow) ISAMTrend(pcData, pcIndex, kTableOpen);
    case DBMgrTypeAudit: return new (std::nothrow) ISAMAudit(pcData, pcIndex, kTableOpen);
    default: return nullptr;
  }
}


}  // namespace

// ---- construction ----

DBMS::DBMS(int32_t iType) : _pclTable(nullptr), _iType(iType), _iClosed(1) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "DBMS::DBMS");
  LogThis("DBMS::DBMS", this);
  switch (iType) {
    case DBMgrTypeObject:
    case DBMgrTypePolicy:
    case DBMgrTypeSchedule:
    case DBMgrTypeTrend:
    case DBMgrTypeAudit:
    case DBMgrTypeObject2:
      // This reads the configuration through a second DBMS, of type DBMgrTypeCustomize. That type
      // has its own case below and needs no configuration, so the nesting ends after one level.
      MakeConfiguredTable(iType);
      break;
    case DBMgrTypeCustomize: {
      LogTypeName("DBMgrTypeCustomize");
      char acData[kEnginePathSize];
      char acIndex[kEnginePathSize];
      // Without an install directory there is no configuration table: never
      // open a file under an error text.
      if (BldHalcrenPathNm(acData, "GRAVONEL_DIR", "bin", "Configure.dat", 0) != acData ||
          BldHalcrenPathNm(acIndex, "GRAVONEL_DIR", "bin", "Configure.idx", 0) != acIndex) {
        // _pclTable stays null, so a later DBMS_List on this object fails in NullObject, and
        // ObtainConfigurationDefaults passes that message on.
        return;
      }
      _pclTable = new (std::nothrow) ISAMCustom(acData, acIndex, kTableOpen);
      if (_pclTable == nullptr) {
        ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "DBMS::DBMS", kErrAllocation,
                             kSevSevere, 0, "allocating %zu bytes for DbClass", sizeof(ISAMCustom));
      }
      break;
    }
    case DBMgrTypeHot:
      _pclTable = new (std::nothrow) ISAMHot(kTableOpen);
      break;
    case DBMgrTypeServer:
      LogTypeName("DBMgrTypeServer");
      _pclTable = new (std::nothrow) ISAMServer(kTableOpen);
      break;
    default:
      ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "DBMS::DBMS", kErrGeneral,
                           kSevSevere, 0, "invalid database type '%d' encountered", iType);
      _iType = 0;
      return;
  }
  // A table object can exist without open files, for example after a record size mismatch.
  // _iClosed then stays 1, and Ready decides at the first operation whether to try a reopen.
  if (_pclTable != nullptr && _pclTable->is_open()) _iClosed = 0;
}

void DBMS::MakeConfiguredTable(int32_t iType) {
  LogTypeName(TypeName(iType));
  auto pclCfg = std::make_unique<KCUS_MSG_BUFFER>();
  // Zeroed first, because ObtainConfigurationDefaults returns null without writing anything when
  // no general record is stored. The paths then read as empty texts.
  std::memset(static_cast<void*>(pclCfg.get()), 0, sizeof(KCUS_MSG_BUFFER));
  const char* pcCfgError = ObtainConfigurationDefaults(pclCfg.get(), kConfigurationGeneral);
  // Copied before the reset, since the returned pointer can lead into the error state. A
  // configuration that cannot be read is not final here: a test name may still supply the path.
  // The text is kept to explain a path that is missing or unexpanded.
  std::string strCfgError = pcCfgError != nullptr ? pcCfgError : "";
  ErrorState::Reset(GlobalErrorState());

  const char* pcData = TestDataFile(iType);
  if (pcData == nullptr) pcData = ConfiguredPath(*pclCfg, iType);
  if (*pcData == '\0') {
    // An empty path leaves the front end without a table; never create "".
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "DBMS::DBMS",
                         kErrEmptyPathOrPermission, kSevError, 0,
                         "no data file is configured for database type %d%s%s", iType,
                         strCfgError.empty() ? "" : ": ", strCfgError.c_str());
    return;
  }
  if (std::strstr(pcData, kMarker) != nullptr) {
    // The marker could not be expanded (recorded then): never open a file
    // under the unexpanded text.
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "DBMS::DBMS", kErrNoDirectory,
                         kSevError, 0,
                         "the data file '%s' of database type %d could not be expanded%s%s",
                         pcData, iType, strCfgError.empty() ? "" : ": ", strCfgError.c_str());
    return;
  }
  // The index path is the data path with its extension exchanged, as in Policy.dat and Policy.idx.
  // The helper allocates the text, and this function frees it with delete[] once the table is
  // made.
  char* pcIndex = nullptr;
  if (AddReplaceFileNameExtension(&pcIndex, pcData, ".idx") != 0 || pcIndex == nullptr) {
    ErrorState::PrintError(GlobalErrorState(), stderr);
    return;
  }
  _pclTable = NewConfiguredTable(iType, pcData, pcIndex);
  delete[] pcIndex;
}

DBMS::~DBMS() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "DBMS::~DBMS");
  LogThis("DBMS::~DBMS", this);
  // Deleting null does nothing, so an object that never got a table needs no test.
  delete _pclTable;
}

// ---- operations ----

DBMSStatus DBMS::Failed() { return {1, ErrorState::GetErrorMessage(GlobalErrorState())}; }

// Records the null-object error and returns it as a failed status, for a null DBMS as well as for
// one without a table.
DBMSStatus DBMS::NullObject(const char* pcFunction) {
  ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, pcFunction, kErrNullObject,
                       kSevSevere, 0, "%s", kNullObjectMessage);
  return Failed();
}

// Gets the table ready for one operation, or records why it cannot be used. Damage is tested
// first, because a damaged table is refused even while its files are open. An open table passes at
// once. A closed one that has an index file name is reopened, and _iClosed changes only after that
// succeeds. Callers must have tested _pclTable for null.
bool DBMS::Ready(const char* pcFunction) {
  if (const char* pcDamage = _pclTable->damage_text(); *pcDamage != '\0') {
    // Found damaged when opened: every call says so, not only the first.
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, pcFunction, kErrInvalidValue,
                         kSevError, 0, "%s", pcDamage);
    return false;
  }
  if (_iClosed == 0) return true;
  if (*_pclTable->index_file_name() == '\0') {
    // The files were never opened (the reason was recorded then).
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, pcFunction, kErrNotOpen,
                         kSevError, 0, "the files of database type %d could not be opened",
                         _iType);
    return false;
  }
  if (_pclTable->reopen_checked() != 0) return false;
  _iClosed = 0;
  return true;
}

// Stores pvRecord as a new record. The table's Add writes the time and, where needed, an id
// straight into the caller's record and then loads it into the table's buffer, which insert
// stores. The caller's record is therefore already changed when insert fails.
DBMSStatus DBMS::DBMS_Add(DBMS* p, void* pvRecord) {
  static constexpr char kFn[] = "DBMS::DBMS_Add";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  LogThis(kFn, p);
  ErrorState::Reset(GlobalErrorState());
  if (p == nullptr || p->_pclTable == nullptr) return NullObject(kFn);
  if (pvRecord == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere,
                         0, "pvRecord is NULL; pointer invalid");
    return Failed();
  }
  if (!p->Ready(kFn)) return Failed();
  ISAMBase* t = p->_pclTable;
  // The two calls report success in opposite ways: Add returns 1, insert returns 0.
  if (t->Add(pvRecord) == 0) return Failed();
  if (t->insert() != 0) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                         "Could not insert record Name: %s, Id: '%d'", t->GetName(),
                         static_cast<int>(t->GetRecordId()));
    return Failed();
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, "Adding To Database",
                          "Name: '%s', Id: %lu", t->GetName(),
                          static_cast<unsigned long>(t->GetRecordId()));
  DBMS_Status_rec(p);
  t->GetISAMObjectBuf(pvRecord);
  return {0, nullptr};
}

// Appends a copy of each record that passes stFilter to *ppList, in the order of the name index.
// The list is made at the first match, so a null *ppList stays null when nothing matches, while an
// existing list is extended. The caller must free the list after a failure too, since it may
// already hold records.
DBMSStatus DBMS::DBMS_List(DBMS* p, list_mgr** ppList, const ISAMListFilter& stFilter) {
  static constexpr char kFn[] = "DBMS::DBMS_List";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  LogThis(kFn, p);
  ErrorState::Reset(GlobalErrorState());
  if (p == nullptr || p->_pclTable == nullptr) return NullObject(kFn);
  if (ppList == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere,
                         0, "ppList is NULL; pointer invalid");
    return Failed();
  }
  if (!p->Ready(kFn)) return Failed();
  ISAMBase* t = p->_pclTable;
  if (t->set_idx("Name") != 0 || t->rew() != 0) return Failed();
  uint32_t uiPosition = 0;
  for (;;) {
    int rc = t->next(1);
    // -1 is the end of the index. Other non-zero results must not be taken for the end, or a list
    // cut short by an error would look complete.
    if (rc == -1) break;
    if (rc != 0) return Failed();  // a damaged file: the ISAM error is recorded
    if (t->ValidateRecord(stFilter) == 0) continue;
    if (*ppList == nullptr) {
      *ppList = new (std::nothrow) list_mgr(1, nullptr);
      if (*ppList == nullptr) {
        ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrGeneral, kSevError,
                             0, "Insufficent Memory");
        return Failed();
      }
    }
    void* pvRecord = nullptr;
    if (t->AllocateDbBuffer(&pvRecord) == 0) return Failed();
    // Keys count the matches, not the record ids: if only the second and fifth records read pass
    // the filter, they get the keys 1 and 2.
    ++uiPosition;
    t->GetISAMObjectBuf(pvRecord);
    // The record belongs to the list only once the append has succeeded. Until then nothing else
    // points to it, so it is freed here on failure.
    if (const char* pcError = list_mgr::append_key(*ppList, uiPosition, pvRecord)) {
      ::operator delete(pvRecord);
      ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                           "Error Adding to tree %s", pcError);
      return Failed();
    }
  }
  return {0, nullptr};
}

DBMSStatus DBMS::DBMS_Status_rec(DBMS* p) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "DBMS::DBMS_Status_rec");
  LogThis("DBMS::DBMS_Status_rec", p);
  if (p == nullptr) NullObject("DBMS::DBMS_Status_rec");
  return {0, nullptr};
}

DBMSStatus DBMS::DBMS_ListLast(DBMS* p, void*) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "DBMS::DBMS_ListLast");
  LogThis("DBMS::DBMS_ListLast", p);
  ErrorState::Reset(GlobalErrorState());
  return {0, nullptr};
}

// Closes the files but keeps the table object, so that the next add or list can reopen them
// through Ready. Unlike those two it does not reset the error state, which lets
// ObtainConfigurationDefaults close after a failed list and still return the recorded message.
DBMSStatus DBMS::DBMS_Close_DB(DBMS* p) {
  static constexpr char kFn[] = "DBMS::DBMS_Close_DB";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  LogThis(kFn, p);
  if (p == nullptr || p->_pclTable == nullptr) return NullObject(kFn);
  p->_pclTable->close();
  p->_iClosed = 1;
  return {0, nullptr};
}

// ---- configuration ----

void FreeRecordList(list_mgr* pclList) {
  if (pclList == nullptr) return;
  // The record pointer is fetched before its entry is removed, because afterwards it could no
  // longer be reached. The raw ::operator delete matches the ::operator new in AllocateDbBuffer.
  while (list_mgr::count(pclList) > 0) {
    void* pv = nullptr;
    list_mgr::first(pclList);
    list_mgr::current(pclList, &pv);
    list_mgr::remove(pclList);
    ::operator delete(pv);
  }
  delete pclList;
}

// Copies the stored configuration record of kind iKind to pvOut, which needs room for
// ConfigurationKindSize(iKind) bytes. Returns null, or an error text. Finding no such record is
// not an error: pvOut is left untouched, so a caller must give it a defined content first.
const char* ObtainConfigurationDefaults(void* pvOut, int32_t iKind) {
  static constexpr char kFn[] = "ObtainConfigurationDefaults";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pvOut == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere,
                         0, "pvOut is NULL; pointer invalid");
    return ErrorState::GetErrorMessage(GlobalErrorState());
  }
  std::unique_ptr<DBMS> pclDbms(new (std::nothrow) DBMS(DBMgrTypeCustomize));
  if (!pclDbms) return "Insufficent Memory";
  ISAMListFilter stFilter{};
  stFilter.type = static_cast<uint32_t>(iKind);
  stFilter.unused5 = 1;
  // Under the custom table's kExactOrStar rule this accepts every name, which leaves the choice to
  // the type.
  std::strcpy(stFilter.name, "*");
  list_mgr* pclList = nullptr;
  DBMSStatus st = pclDbms->DBMS_List(&pclList, stFilter);
  if (st.failed != 0) {
    FreeRecordList(pclList);
    pclDbms->DBMS_Close_DB();
    return st.message;
  }
  uint32_t uiBytes = ConfigurationKindSize(iKind);
  bool bCopied = false;
  if (pclList != nullptr && uiBytes > 0 && list_mgr::first(pclList) == nullptr) {
    do {
      void* pv = nullptr;
      if (list_mgr::current(pclList, &pv) != nullptr || pv == nullptr) break;
      const auto* pclRecord = static_cast<const KCUSDB_BUFFER*>(pv);
      // The type is tested again because a filter type of 0 lets all types through. The loop goes
      // on after a match, so of several records of this kind the last in name order wins.
      if (pclRecord->KCUS_HEADER.type == static_cast<uint32_t>(iKind)) {
        std::memcpy(pvOut, pv, uiBytes);
        bCopied = true;
      }
    } while (list_mgr::next(pclList) == nullptr);
  }
  FreeRecordList(pclList);
  pclDbms->DBMS_Close_DB();
  // Only this kind is laid out as a KCUS_MSG_BUFFER. Its texts must be terminated before the paths
  // are expanded, because strstr reads on until it meets a terminator.
  if (bCopied && iKind == static_cast<int32_t>(kConfigurationGeneral)) {
    auto* pclCfg = static_cast<KCUS_MSG_BUFFER*>(pvOut);
    // Configure.dat may come from outside: close every text in its field.
    pclCfg->TerminateTexts();
    KCUST_DATA& d = pclCfg->KCUS_DATA;
    // Each path is expanded in its own field. One that fails keeps its marker, by which
    // MakeConfiguredTable recognises it later.
    for (char* pcPath : {d.object_path, d.audit_path, d.policy_path, d.schedule_path,
                         d.object2_path, d.trend_path}) {
      ExpandDatabaseDirectory(pcPath, pcPath, KCUST_DATA::kPathSize);
    }
  }
  return nullptr;
}

// Replaces the marker, and any text before it, by the install directory's "bin" folder:
// %HALCREN_DBDIR%\Audit.dat becomes Audit.dat in that folder. pcOut is written only in the last
// step, so it keeps its content when there is no marker or something fails, and it may be the same
// buffer as pcIn.
void ExpandDatabaseDirectory(char* pcOut, const char* pcIn, size_t szOut) {
  if (pcOut == nullptr || pcIn == nullptr || szOut == 0) return;
  const char* pcAt = std::strstr(pcIn, kMarker);
  if (pcAt == nullptr) return;
  std::string strRest = pcAt + std::strlen(kMarker);
  // A separator right after the marker belongs to the marker's folder.
  while (!strRest.empty() && (strRest[0] == '\\' || strRest[0] == '/')) strRest.erase(0, 1);
  char acPath[kEnginePathSize];
  const char* pcPath = BldHalcrenPathNm(acPath, "GRAVONEL_DIR", "bin", strRest.c_str(), 0);
  if (pcPath != acPath || GlobalErrorState()->HasError()) return;
  size_t szLength = std::strlen(acPath);
  // The terminator needs room too: with szOut 10, a path of 9 characters fits and one of 10 is
  // refused. It is not cut, since a shortened path would name a different file.
  if (szLength >= szOut) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "ExpandDatabaseDirectory",
                         kErrTextTooLong, kSevError, 0,
                         "the expanded database path '%s' is %zu characters long; at most %zu fit",
                         acPath, szLength, szOut - 1);
    return;
  }
  std::memcpy(pcOut, acPath, szLength + 1);
}

}  // namespace hc
