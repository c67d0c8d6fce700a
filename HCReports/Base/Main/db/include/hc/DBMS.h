// DBMS: the report engine's one way into its database. One object opens one
// table, chosen by a database type, under the file names the engine's
// configuration gives, and offers add, list and close on it. Every
// operation returns a DBMSStatus and records its failures in the engine's
// error state.
//
// ObtainConfigurationDefaults reads one configuration record of a kind
// from the configuration table ("Configure.dat"); the front end reads the
// general configuration (kind 3) to learn the object, policy, schedule,
// trend and audit table paths. ExpandDatabaseDirectory puts the install
// directory's "bin" folder in place of the "%HALCREN_DBDIR%" marker.
//
// Test names: "OBJ_DB_TEST" (object table, type 1) and "POL_DB_TEST"
// (policy table, type 2) name a data file that replaces the configured one
// when the variable is set and not empty.
//
// The operations also exist as static forms taking the front end as their
// first argument, for callers whose front end may never have been made
// (a null front end fails as the object-is-null error, code -101).
//
// Not safe across threads: a front end is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/ISAMBase.h"
#include "hc/list_mgr.h"

namespace hc {

// Database types.
enum : int32_t {
  DBMgrTypeObject = 1,
  DBMgrTypePolicy = 2,
  DBMgrTypeSchedule = 3,
  DBMgrTypeTrend = 4,
  DBMgrTypeAudit = 7,
  DBMgrTypeCustomize = 8,
  DBMgrTypeHot = 9,
  DBMgrTypeServer = 10,
  DBMgrTypeObject2 = 11,  // a second object table; debug line "DBMgrTypeObject"
};

// The result of a front-end operation: failed 0 or 1, and on failure the
// error state's message (owned by the error state; valid until it changes).
struct DBMSStatus {
  int32_t failed;
  const char* message;
};

class DBMS {
 public:
  // Opens the table of iType. An invalid type, a missing configuration or
  // file name, or a table that cannot be made leaves the front end without
  // a table (error recorded); its operations then fail.
  explicit DBMS(int32_t iType);
  // Destroys the table, which closes its files.
  ~DBMS();

  DBMS(const DBMS&) = delete;
  DBMS& operator=(const DBMS&) = delete;

  // Stores a whole record of the table's type; on success pvRecord holds the
  // stored record with its record id and creation time. Fails with the
  // damage text, on every call, while the table's data file was found
  // damaged when opened (a header or free-slot chain that does not match
  // the file's slots); so does DBMS_List.
  DBMSStatus DBMS_Add(void* pvRecord) { return DBMS_Add(this, pvRecord); }
  static DBMSStatus DBMS_Add(DBMS* pclDbms, void* pvRecord);
  // Appends copies of the records that pass the filter, in "Name" order
  // with keys 1, 2, 3..., to *ppList (made with keep_data 1 when null).
  // The list does not own the records: the caller frees them (they come
  // from ::operator new, so a list with its delete-element flag set frees
  // them). On failure the list keeps what was appended.
  DBMSStatus DBMS_List(list_mgr** ppList, const ISAMListFilter& stFilter) {
    return DBMS_List(this, ppList, stFilter);
  }
  static DBMSStatus DBMS_List(DBMS* pclDbms, list_mgr** ppList, const ISAMListFilter& stFilter);
  // {0, none}; does nothing else.
  DBMSStatus DBMS_Status_rec() { return DBMS_Status_rec(this); }
  static DBMSStatus DBMS_Status_rec(DBMS* pclDbms);
  // Resets the error state; {0, none}; the record is not touched.
  DBMSStatus DBMS_ListLast(void* pvRecord) { return DBMS_ListLast(this, pvRecord); }
  static DBMSStatus DBMS_ListLast(DBMS* pclDbms, void* pvRecord);
  // Closes the table's files; the next add or list opens them again.
  DBMSStatus DBMS_Close_DB() { return DBMS_Close_DB(this); }
  static DBMSStatus DBMS_Close_DB(DBMS* pclDbms);

  // The type given to the constructor; 0 after an invalid type.
  int32_t type() const { return _iType; }
  // The table; null when none could be made. The front end owns it.
  ISAMBase* table() { return _pclTable; }
  bool closed() const { return _iClosed != 0; }

 private:
  void MakeConfiguredTable(int32_t iType);
  static DBMSStatus Failed();
  static DBMSStatus NullObject(const char* pcFunction);
  // Readies the table for an add or a list: refuses a table whose data file
  // was found damaged (with the damage text, on every call) and reopens a
  // closed one. False (error recorded) when the table cannot be used.
  bool Ready(const char* pcFunction);

  ISAMBase* _pclTable;
  int32_t _iType;
  int32_t _iClosed;
};

// Frees the records of a list that DBMS_List filled (they come from
// ::operator new) and the list itself. A null list does nothing.
void FreeRecordList(list_mgr* pclList);

// Reads the configuration record of iKind into pvOut: the bytes that belong
// to the kind (hc/CustomRecords.h, ConfigurationKindSize) from the matching
// record that comes last in "Name" order; for kind 3 the record's texts are
// closed within their fields and the six table paths expanded. Returns
// null on success (also when no record of the kind exists: pvOut is then
// untouched), else an error text (the error state's message or the static
// error text).
const char* ObtainConfigurationDefaults(void* pvOut, int32_t iKind);

// When pcIn holds "%HALCREN_DBDIR%", writes the path of the text that
// follows it in the install directory's "bin" folder into pcOut (szOut
// bytes; the engine passes the same 256-byte field for both). A path that
// does not fit, or an install directory that cannot be found, leaves pcOut
// unchanged with the error recorded.
void ExpandDatabaseDirectory(char* pcOut, const char* pcIn, size_t szOut = 256);

}  // namespace hc
