// The engine's database: the eight tables through the DBMS front end in a
// private install directory, the configuration reader, bad files and
// bounds, and the report output stream with its audit mailslot.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/EngineMachine.h"
#include "hc/DBMS.h"
#include "hc/DateTime.h"
#include "hc/EnginePaths.h"
#include "hc/ISAMTables.h"
#include "hc/OUTPUT.h"
#include "nt/Clock.h"
#include "win32/Mailslot.h"

namespace {

namespace fs = std::filesystem;
using namespace hc;

// A record of a database type, as bytes, named and parented.
std::vector<uint8_t> MakeRecord(int32_t iType, const char* pcName, uint32_t uiParent = 0,
                                uint32_t uiId = 0) {
  // Copies the record object byte for byte, with the length taken from its static type. A case
  // must therefore pass the concrete record, not a pointer to it: the heap cases write *r, since
  // sizeof of the pointer itself would yield just a few bytes.
  auto Bytes = [](auto& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
  };
  switch (iType) {
    case DBMgrTypeObject:
    case DBMgrTypeObject2: {
      KOBJ_BUFFER r;
      r.SetName(pcName), r.SetParentId(uiParent), r.SetRecordId(uiId);
      return Bytes(r);
    }
    case DBMgrTypePolicy: {
      auto r = std::make_unique<KPOLICY_BUFFER>();
      r->SetName(pcName), r->SetParentId(uiParent), r->SetRecordId(uiId);
      return Bytes(*r);
    }
    case DBMgrTypeSchedule: {
      KSCHEDULE_BUFFER r;
      r.SetName(pcName), r.SetParentId(uiParent), r.SetRecordId(uiId);
      return Bytes(r);
    }
    case DBMgrTypeTrend: {
      KTREND_BUFFER r;
      r.SetName(pcName), r.SetParentId(uiParent), r.SetRecordId(uiId);
      return Bytes(r);
    }
    case DBMgrTypeAudit: {
      KAUD_BUFFER r;
      r.SetName(pcName), r.SetParentId(uiParent), r.SetRecordId(uiId);
      return Bytes(r);
    }
    case DBMgrTypeCustomize: {
      auto r = std::make_unique<KCUSDB_BUFFER>();
      r->SetName(pcName), r->SetParentId(uiParent), r->SetRecordId(uiId);
      r->KCUS_HEADER.type = 9;  // a kind nobody reads
      return Bytes(*r);
    }
    case DBMgrTypeHot: {
      KHOT_BUFFER r;
      // A hot-file record gets no parent here, so uiParent is dropped without notice for this
      // type.
      r.SetName(pcName), r.SetRecordId(uiId);
      return Bytes(r);
    }
    case DBMgrTypeServer: {
      KSRV_BUFFER r;
      r.SetName(pcName), r.SetParentId(uiParent), r.SetRecordId(uiId);
      return Bytes(r);
    }
  }
  // An unlisted type yields an empty vector, whose data() may be null, so callers must pass a
  // listed type before handing the bytes to a table.
  return {};
}

// Binary mode keeps CR LF and the exact length, which the damage tests compare byte by byte. A
// file that cannot be opened gives an empty string, the same result as an empty file.
std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The record id is the first four bytes of a record, in host order. It is copied out because a
// byte buffer promises no alignment for a uint32_t. The tests also use it for binary time fields
// and for the mailslot datagram.
uint32_t IdOf(const void* pv) {
  uint32_t ui;
  std::memcpy(&ui, pv, 4);
  return ui;
}

// Name offset of each type's record.
size_t NameAt(int32_t iType) {
  // These offsets repeat the record layouts by hand: 4 puts the name straight after the four-byte
  // id, while the other headers hold more fields first. A change to a record header must be
  // carried over here, or NameText reads from the wrong place.
  return iType == DBMgrTypeHot ? 4 : iType == DBMgrTypeServer ? 12 : 16;
}

// Lists a front end's records (empty filter) and frees them.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ListAll(DBMS& db, size_t szRecord,
                                                                const ISAMListFilter& f = {}) {
  list_mgr* pList = nullptr;
  // The check is an EXPECT because ASSERT macros need a function returning void. After a failure
  // the code goes on to the null test below, which also covers the normal case of no match:
  // success with a null list.
  DBMSStatus st = db.DBMS_List(&pList, f);
  EXPECT_EQ(st.failed, 0) << (st.message ? st.message : "");
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> v;
  if (pList == nullptr) return v;
  // first and next return null while there is an entry and a message once there is none, so the
  // loop runs as long as the result is null.
  for (const char* e = list_mgr::first(pList); e == nullptr; e = list_mgr::next(pList)) {
    uint32_t uiKey = 0;
    void* pv = nullptr;
    if (list_mgr::currentkey(pList, &uiKey, &pv) != nullptr) break;
    const auto* p = static_cast<const uint8_t*>(pv);
    // The bytes are copied before FreeRecordList releases the list. szRecord must be the table's
    // own record size, because a larger value would read past the stored record.
    v.emplace_back(uiKey, std::vector<uint8_t>(p, p + szRecord));
  }
  FreeRecordList(pList);
  return v;
}

std::string NameText(const std::vector<uint8_t>& v, int32_t iType) {
  return std::string(reinterpret_cast<const char*>(v.data() + NameAt(iType)));
}

// Must name the same record type per table as MakeRecord does, since ListAll copies this many
// bytes from each listed record.
size_t RecordSize(int32_t iType) {
  switch (iType) {
    case DBMgrTypeObject:
    case DBMgrTypeObject2: return sizeof(KOBJ_BUFFER);
    case DBMgrTypePolicy: return sizeof(KPOLICY_BUFFER);
    case DBMgrTypeSchedule: return sizeof(KSCHEDULE_BUFFER);
    case DBMgrTypeTrend: return sizeof(KTREND_BUFFER);
    case DBMgrTypeAudit: return sizeof(KAUD_BUFFER);
    case DBMgrTypeCustomize: return sizeof(KCUSDB_BUFFER);
    case DBMgrTypeHot: return sizeof(KHOT_BUFFER);
    case DBMgrTypeServer: return sizeof(KSRV_BUFFER);
  }
  return 0;
}

// Gives a test the private machine of the base class and tables reached through a stored
// configuration record. The two environment variables are process-wide and redirect the object and
// policy tables, so they are cleared on both sides of a test.
class EngineDb : public enginetest::EngineMachine {
 protected:
  void SetUp() override {
    EngineMachine::SetUp();
    unsetenv("OBJ_DB_TEST");
    unsetenv("POL_DB_TEST");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal assertion in the body, so a test that sets these
    // names need not clear them itself.
    unsetenv("OBJ_DB_TEST");
    unsetenv("POL_DB_TEST");
    EngineMachine::TearDown();
  }

  // Stores a general configuration record (kind 3) named pcName whose
  // table paths are the marker and the given file names.
  void WriteConfiguration(const char* pcName = "General", const std::string& strPrefix =
                                                             "%HALCREN_DBDIR%\\") {
    auto cfg = std::make_unique<KCUS_MSG_BUFFER>();
    cfg->KCUS_HEADER.type = kConfigurationGeneral;
    auto Put = [&](char* pc, const char* pcFile) {
      // The prefix is joined as plain text and may therefore include the start of a file name:
      // "%HALCREN_DBDIR%\first-" with "Objects.dat" gives "%HALCREN_DBDIR%\first-Objects.dat".
      std::string s = strPrefix + pcFile;
      std::strncpy(pc, s.c_str(), KCUST_DATA::kPathSize - 1);
    };
    Put(cfg->KCUS_DATA.object_path, "Objects.dat");
    Put(cfg->KCUS_DATA.policy_path, "Policies.dat");
    Put(cfg->KCUS_DATA.schedule_path, "Schedules.dat");
    Put(cfg->KCUS_DATA.trend_path, "Trends.dat");
    Put(cfg->KCUS_DATA.audit_path, "Audit.dat");
    Put(cfg->KCUS_DATA.object2_path, "Objects2.dat");
    StoreConfiguration(*cfg, pcName);
  }

  static void StoreConfiguration(const KCUS_MSG_BUFFER& cfg, const char* pcName) {
    auto rec = std::make_unique<KCUSDB_BUFFER>();
    // The general configuration view is laid over the start of the generic customize record, so it
    // must not be larger than that record. The name and id are set afterwards because this copy
    // overwrites the header.
    std::memcpy(static_cast<void*>(rec.get()), &cfg, sizeof cfg);
    rec->SetName(pcName);
    // Id 0 asks the table to draw a new id; a nonzero id would be kept and could clash with one
    // already stored.
    rec->SetRecordId(0);
    DBMS db(DBMgrTypeCustomize);
    DBMSStatus st = db.DBMS_Add(rec.get());
    // A fatal failure leaves just this helper: the calling test carries on without its
    // configuration, and its later checks fail as a consequence.
    ASSERT_EQ(st.failed, 0) << (st.message ? st.message : "");
  }

  // The folder that the %HALCREN_DBDIR% marker expands to, where the configured tables and their
  // index files are created.
  fs::path Bin(const char* pcFile) { return install_ / "bin" / pcFile; }
};

TEST_F(EngineDb, EveryTableAddsAndListsInNameOrder) {
  WriteConfiguration();
  for (int32_t iType : {1, 2, 3, 4, 7, 8, 9, 10, 11}) {
    SCOPED_TRACE(iType);
    DBMS db(iType);
    ASSERT_NE(db.table(), nullptr) << GlobalErrorState()->GetErrorMessage();
    EXPECT_EQ(db.type(), iType);
    // B is added before A, so a listing in order of insertion would fail the name checks below.
    std::vector<uint8_t> b = MakeRecord(iType, "B");
    std::vector<uint8_t> a = MakeRecord(iType, "A");
    DBMSStatus st = db.DBMS_Add(b.data());
    ASSERT_EQ(st.failed, 0) << (st.message ? st.message : "");
    ASSERT_EQ(db.DBMS_Add(a.data()).failed, 0);
    // The caller's record carries the new id and the creation time.
    for (const auto* p : {&a, &b}) {
      EXPECT_GE(IdOf(p->data()), 1u);
      EXPECT_LE(IdOf(p->data()), ISAMBase::kMaxRecordId);
    }
    EXPECT_NE(IdOf(a.data()), IdOf(b.data()));
    if (iType == DBMgrTypeHot || iType == DBMgrTypeServer) {
      // These two tables keep their creation time as a binary number, at offset 24 in the hot
      // record and 8 in the server record. The others hold a 12-character time text at offset 84.
      EXPECT_NE(IdOf(a.data() + (iType == DBMgrTypeHot ? 24 : 8)), 0u);
    } else {
      EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(a.data() + 84)), 12u);
    }

    ISAMListFilter f{};
    if (iType == DBMgrTypeCustomize) f.type = 9;  // leave out the configuration record
    auto v = ListAll(db, RecordSize(iType), f);
    ASSERT_EQ(v.size(), 2u);
    // The list key is the position in the listing, counted from 1, and not the record id.
    EXPECT_EQ(v[0].first, 1u);
    EXPECT_EQ(NameText(v[0].second, iType), "A");
    EXPECT_EQ(IdOf(v[0].second.data()), IdOf(a.data()));
    EXPECT_EQ(v[1].first, 2u);
    EXPECT_EQ(NameText(v[1].second, iType), "B");
    // The add writes the new id and time into the caller's buffer, so b can be compared whole with
    // what was read back, including the fields it did not set itself.
    EXPECT_EQ(v[1].second, b);  // the stored record is the caller's
  }
  for (const char* pc : {"Objects.dat", "Objects.idx", "Policies.dat", "Schedules.dat",
                         "Trends.dat", "Audit.dat", "Objects2.dat", "Configure.dat",
                         "Configure.idx", "Hot.dat", "Hot.idx", "Servers.dat", "Servers.idx"}) {
    EXPECT_TRUE(fs::exists(Bin(pc))) << pc;
  }
}

TEST_F(EngineDb, ClosedTableReopensAndFilesSurvive) {
  WriteConfiguration();
  {
    DBMS db(DBMgrTypeObject);
    std::vector<uint8_t> r = MakeRecord(1, "first");
    ASSERT_EQ(db.DBMS_Add(r.data()).failed, 0);
    // Closing releases the files but leaves the front end usable: the next add opens them again,
    // and closed() turns false.
    EXPECT_EQ(db.DBMS_Close_DB().failed, 0);
    EXPECT_TRUE(db.closed());
    // A fresh record is built because the first add wrote its id into r. Adding those bytes again
    // would ask for the same id and be refused.
    r = MakeRecord(1, "second");
    ASSERT_EQ(db.DBMS_Add(r.data()).failed, 0);
    EXPECT_FALSE(db.closed());
  }
  // The block above has ended, so the first front end is destroyed and the two records can come
  // only from the files.
  DBMS again(DBMgrTypeObject);
  EXPECT_EQ(ListAll(again, sizeof(KOBJ_BUFFER)).size(), 2u);
}

TEST_F(EngineDb, DuplicateNamesAndKeptIds) {
  WriteConfiguration();
  DBMS obj(DBMgrTypeObject);
  // Object names must be unique within one parent: "Users" under 5 and under 6 may coexist, while
  // a second "Users" under 5 is refused.
  std::vector<uint8_t> r = MakeRecord(1, "Users", 5);
  ASSERT_EQ(obj.DBMS_Add(r.data()).failed, 0);
  r = MakeRecord(1, "Users", 6);  // another parent
  EXPECT_EQ(obj.DBMS_Add(r.data()).failed, 0);
  r = MakeRecord(1, "Users", 5);
  DBMSStatus st = obj.DBMS_Add(r.data());
  EXPECT_EQ(st.failed, 1);
  EXPECT_STREQ(st.message, "Error: Could not add object, duplicate name Users.");

  // A nonzero id supplied by the caller is kept instead of being drawn, which lets the next add
  // provoke a clash on exactly 4242.
  r = MakeRecord(1, "Kept", 0, 4242);
  ASSERT_EQ(obj.DBMS_Add(r.data()).failed, 0);
  EXPECT_EQ(IdOf(r.data()), 4242u);
  r = MakeRecord(1, "Clash", 0, 4242);  // an id that is taken is refused by its index
  st = obj.DBMS_Add(r.data());
  EXPECT_EQ(st.failed, 1);
  EXPECT_NE(std::string(st.message).find("Could not insert record Name: Clash, Id: '4242'"),
            std::string::npos);

  DBMS sch(DBMgrTypeSchedule);
  // The schedule rule is stricter than the object rule: "Nightly" stored under parent 0 also
  // blocks the name under parent 9.
  r = MakeRecord(3, "Nightly", 0);
  ASSERT_EQ(sch.DBMS_Add(r.data()).failed, 0);
  r = MakeRecord(3, "Nightly", 9);  // a root schedule of that name exists
  st = sch.DBMS_Add(r.data());
  EXPECT_EQ(st.failed, 1);
  EXPECT_STREQ(st.message, "Error: Could not add schedule, duplicate name Nightly.");

  DBMS pol(DBMgrTypePolicy);
  r = MakeRecord(2, "Weekly", 1);
  ASSERT_EQ(pol.DBMS_Add(r.data()).failed, 0);
  r = MakeRecord(2, "Weekly", 1);
  st = pol.DBMS_Add(r.data());
  EXPECT_EQ(st.failed, 1);
  EXPECT_NE(std::string(st.message).find("'Weekly' because\nthere is already a Object/Container "
                                         "with the name 'Weekly'"),
            std::string::npos);

  DBMS hot(DBMgrTypeHot);
  // The hot table accepts 4242 twice, because it replaces the id it is given. The object table
  // above refuses the same input.
  r = MakeRecord(9, "LOGIN.COM", 0, 4242);
  ASSERT_EQ(hot.DBMS_Add(r.data()).failed, 0);
  r = MakeRecord(9, "LOGIN.COM", 0, 4242);  // always a new id, also for a duplicate name
  ASSERT_EQ(hot.DBMS_Add(r.data()).failed, 0);
  EXPECT_EQ(ListAll(hot, sizeof(KHOT_BUFFER)).size(), 2u);
}

TEST_F(EngineDb, FullIdRangeFailsTheAddAndZeroIsNeverDrawn) {
  WriteConfiguration();
  DBMS db(DBMgrTypeAudit);
  ASSERT_NE(db.table(), nullptr);
  // Narrowing the range to 1 to 6 lets six adds exhaust it. The set comparison below then shows
  // that no id was drawn twice, that none was skipped and that 0 was not used.
  db.table()->SetRecordIdLimit(6);
  std::set<uint32_t> ids;
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> r = MakeRecord(7, ("event" + std::to_string(i)).c_str());
    ASSERT_EQ(db.DBMS_Add(r.data()).failed, 0) << i;
    ids.insert(IdOf(r.data()));
  }
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 2, 3, 4, 5, 6}));
  // With 1 to 6 taken, the seventh add has to end with an error instead of searching on for a free
  // id, and the table must still list six records.
  std::vector<uint8_t> r = MakeRecord(7, "one too many");
  DBMSStatus st = db.DBMS_Add(r.data());
  EXPECT_EQ(st.failed, 1);
  EXPECT_NE(std::string(st.message).find("every record id from 1 to 6 is taken"),
            std::string::npos);
  EXPECT_EQ(ListAll(db, sizeof(KAUD_BUFFER)).size(), 6u);
}

TEST_F(EngineDb, TwoProcessesNeverShareAnIdSequence) {
  WriteConfiguration();
  { DBMS make(DBMgrTypeAudit); }
  // Two writers forked from one process (which has drawn ids already) add
  // to one table; with a shared sequence their inserts would collide on the
  // unique record id.
  std::vector<pid_t> pids;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      int iFailed = 0;
      DBMS db(DBMgrTypeAudit);
      for (int i = 0; i < 15; ++i) {
        // A writer uses one name for its 15 records. The audit table takes duplicate names, so a
        // collision between the writers can only come from the record id.
        std::vector<uint8_t> r = MakeRecord(7, ("w" + std::to_string(w)).c_str());
        DBMSStatus st = db.DBMS_Add(r.data());
        if (st.failed != 0) {
          std::fprintf(stderr, "writer %d: %s\n", w, st.message ? st.message : "");
          ++iFailed;
        }
      }
      // _exit keeps the child from running the parent's test teardown and from flushing its copied
      // stdio buffers. It also skips the destructor of db, so a record must be in the file once
      // DBMS_Add returns. The exit status carries the failure count, at most 15.
      _exit(iFailed);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  DBMS db(DBMgrTypeAudit);
  auto v = ListAll(db, sizeof(KAUD_BUFFER));
  // Two writers with 15 records each make 30. As many distinct ids below prove that neither
  // process repeated the other's sequence.
  ASSERT_EQ(v.size(), 30u);
  std::set<uint32_t> ids;
  for (const auto& e : v) ids.insert(IdOf(e.second.data()));
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(ids.count(0), 0u);
}

TEST_F(EngineDb, TestNamesReplaceTheConfiguredObjectAndPolicyFiles) {
  WriteConfiguration();
  fs::path obj = tmp_ / "objtest.dat";
  fs::path pol = tmp_ / "poltest.data";
  // The names must be set before the front ends are constructed, since construction alone picks
  // the path and creates the files.
  setenv("OBJ_DB_TEST", obj.c_str(), 1);
  setenv("POL_DB_TEST", pol.c_str(), 1);
  {
    DBMS o(DBMgrTypeObject);
    DBMS p(DBMgrTypePolicy);
    DBMS o2(DBMgrTypeObject2);
    ASSERT_NE(o.table(), nullptr);
    ASSERT_NE(p.table(), nullptr);
    ASSERT_NE(o2.table(), nullptr);
  }
  EXPECT_TRUE(fs::exists(obj));
  EXPECT_TRUE(fs::exists(tmp_ / "objtest.idx"));
  EXPECT_TRUE(fs::exists(pol));
  // The index name comes from replacing the extension of the data file, whatever its length:
  // "poltest.data" is paired with "poltest.idx".
  EXPECT_TRUE(fs::exists(tmp_ / "poltest.idx"));
  EXPECT_FALSE(fs::exists(Bin("Objects.dat")));
  EXPECT_FALSE(fs::exists(Bin("Policies.dat")));
  EXPECT_TRUE(fs::exists(Bin("Objects2.dat")));  // the second object table is not replaced
}

TEST_F(EngineDb, InvalidTypesAndNullFrontEndsFailCleanly) {
  for (int32_t iType : {0, 5, 6, 12, -1}) {
    // The global state keeps the first error recorded, so the message of the previous type would
    // otherwise be the one compared here.
    ErrorState::Reset(GlobalErrorState());
    DBMS db(iType);
    EXPECT_EQ(db.type(), 0);
    EXPECT_EQ(db.table(), nullptr);
    EXPECT_EQ(std::string(GlobalErrorState()->GetErrorMessage()),
              "Severe Error: invalid database type '" + std::to_string(iType) + "' encountered.");
    std::vector<uint8_t> r = MakeRecord(1, "x");
    DBMSStatus st = db.DBMS_Add(r.data());
    // The object exists but has no table behind it. An add then fails with the null-object
    // message, not with the constructor's message about the type.
    EXPECT_EQ(st.failed, 1);
    EXPECT_EQ(std::string(st.message),
              std::string("Severe Error: ") + kNullObjectMessage + ".");
  }
  std::vector<uint8_t> r = MakeRecord(1, "x");
  // The static forms accept a null front end. Adding, listing and closing report a failure,
  // whereas DBMS_ListLast treats null as nothing to do and leaves no error behind.
  EXPECT_EQ(DBMS::DBMS_Add(nullptr, r.data()).failed, 1);
  list_mgr* pList = nullptr;
  EXPECT_EQ(DBMS::DBMS_List(nullptr, &pList, ISAMListFilter{}).failed, 1);
  EXPECT_EQ(DBMS::DBMS_Close_DB(nullptr).failed, 1);
  DBMSStatus st = DBMS::DBMS_ListLast(nullptr, r.data());
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(st.message, nullptr);
  EXPECT_FALSE(GlobalErrorState()->HasError());
}

TEST_F(EngineDb, MissingConfigurationLeavesTablesUnopenedAndCreatesNothing) {
  // No configuration record: every configured path is empty.
  fs::path cwd = fs::current_path();
  // An empty path opened by mistake would create files in the current directory, so the test moves
  // into an empty one and checks that it stays empty.
  fs::create_directories(tmp_ / "cwd");
  fs::current_path(tmp_ / "cwd");
  for (int32_t iType : {1, 2, 3, 4, 7, 11}) {
    DBMS db(iType);
    EXPECT_EQ(db.table(), nullptr) << iType;
    EXPECT_NE(std::string(GlobalErrorState()->GetErrorMessage()).find("no data file is configured"),
              std::string::npos);
    std::vector<uint8_t> r = MakeRecord(iType, "x");
    EXPECT_EQ(db.DBMS_Add(r.data()).failed, 1);
  }
  EXPECT_TRUE(fs::is_empty(tmp_ / "cwd"));
  // The working directory belongs to the whole process. The checks since the change are EXPECTs,
  // so a failed one cannot skip this line and leave later tests in the wrong folder.
  fs::current_path(cwd);

  // Without an install directory neither the configuration, hot-file nor
  // server table opens anything.
  enginetest::SetRegText(kEngineProductKey, "GRAVONEL_DIR", (tmp_ / "missing").string());
  // These three tables take their place from the install directory instead of a configuration
  // record, so a missing directory is what makes them fail.
  for (int32_t iType : {8, 9, 10}) {
    DBMS db(iType);
    std::vector<uint8_t> r = MakeRecord(iType, "x");
    EXPECT_EQ(db.DBMS_Add(r.data()).failed, 1) << iType;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

TEST_F(EngineDb, DamagedTableFilesGiveErrorsNeverData) {
  WriteConfiguration();
  {
    DBMS db(DBMgrTypeObject);
    std::vector<uint8_t> r = MakeRecord(1, "kept");
    ASSERT_EQ(db.DBMS_Add(r.data()).failed, 0);
  }
  struct Damage {
    const char* pcWhat;
    std::function<void()> fn;
  };
  fs::path data = Bin("Objects.dat");
  // Read after the block above has closed the table, so that these bytes are the complete file and
  // can be used to restore it.
  const std::string strGood = ReadBytes(data);
  std::vector<Damage> damages = {
      {"garbage header", [&] { enginetest::WriteBytes(data, std::string(1500, '\x7f')); }},
      {"truncated slot", [&] { enginetest::WriteBytes(data, strGood.substr(0, strGood.size() - 100)); }},
      {"empty file", [&] { enginetest::WriteBytes(data, ""); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.pcWhat);
    // The damage is done before the front end is constructed, so it is met at the first opening of
    // the files.
    d.fn();
    ErrorState::Reset(GlobalErrorState());
    DBMS db(DBMgrTypeObject);
    list_mgr* pList = nullptr;
    DBMSStatus st = db.DBMS_List(&pList, ISAMListFilter{});
    std::vector<uint8_t> r = MakeRecord(1, "new");
    DBMSStatus add = db.DBMS_Add(r.data());
    // Refused with a message: neither an empty success nor the old record
    // out of a damaged file, and nothing stored into it.
    EXPECT_NE(st.failed, 0);
    EXPECT_NE(st.message, nullptr);
    EXPECT_NE(add.failed, 0);
    EXPECT_NE(add.message, nullptr);
    EXPECT_EQ(pList, nullptr) << "records from a damaged file";
    // Normally receives null; it frees a list only when the expectation above has failed.
    FreeRecordList(pList);
    enginetest::WriteBytes(data, strGood);
    // The index may no longer match the restored data. Without it, the next round starts from the
    // data file alone.
    fs::remove(Bin("Objects.idx"));
  }
}

// A data file that lost its last committed record, or whose header names
// more slots than it holds, is refused by every later call of the front
// end, with or without its index file; the file is left as it was found,
// and once put right the table lists every record again.
TEST_F(EngineDb, DamagedDataFileFailsEveryCallAndIsLeftAsFound) {
  WriteConfiguration();
  {
    DBMS db(DBMgrTypeObject);
    for (const char* pc : {"one", "two", "three"}) {
      std::vector<uint8_t> r = MakeRecord(1, pc);
      ASSERT_EQ(db.DBMS_Add(r.data()).failed, 0);
    }
  }
  fs::path data = Bin("Objects.dat");
  fs::path index = Bin("Objects.idx");
  const std::string strGood = ReadBytes(data);
  const std::string strGoodIndex = ReadBytes(index);
  // A slot is a four-byte status word followed by the record, and the slots start after a
  // 1024-byte header. The assertion below fixes this layout, because the cuts are computed from
  // it.
  const size_t szSlot = sizeof(KOBJ_BUFFER) + 4;
  ASSERT_EQ(strGood.size(), 1024 + 3 * szSlot);
  std::string strMoreSlots = strGood;  // the header's end marker names slot 5
  // The end marker stores slot n as -(n + 1), so slot 5 is written as -6, although the file holds
  // just three slots.
  const int32_t iEnd = -(5 + 1);
  std::memcpy(strMoreSlots.data() + 4, &iEnd, 4);
  struct Case {
    const char* pcWhat;
    std::string strData;
  };
  // With slot size S the good file is 1024 + 3S bytes. The cuts leave 1024 + 2.5S, then 1024 + 2S
  // + 4, where the third status word survives without its record, then 1024 + 2S, where just the
  // header can tell that a slot is gone.
  const Case aCases[] = {
      {"cut inside the last slot", strGood.substr(0, strGood.size() - szSlot / 2)},
      {"cut after the last status word", strGood.substr(0, strGood.size() - szSlot + 4)},
      {"cut at the end of the second slot", strGood.substr(0, strGood.size() - szSlot)},
      {"header names more slots than the file holds", strMoreSlots},
  };
  for (const Case& c : aCases) {
    // Without the index the table has to work from the data file, and that path must not turn a
    // shortened file into a valid, smaller table.
    for (bool bIndex : {true, false}) {
      SCOPED_TRACE(std::string(c.pcWhat) + (bIndex ? ", index kept" : ", index missing"));
      enginetest::WriteBytes(data, c.strData);
      if (bIndex) {
        enginetest::WriteBytes(index, strGoodIndex);
      } else {
        fs::remove(index);
      }
      ErrorState::Reset(GlobalErrorState());
      {
        DBMS db(DBMgrTypeObject);
        // The second call shows that the refusal lasts and is not spent on the first report.
        for (int iCall = 0; iCall < 2; ++iCall) {
          list_mgr* pList = nullptr;
          DBMSStatus st = db.DBMS_List(&pList, ISAMListFilter{});
          EXPECT_EQ(st.failed, 1) << "call " << iCall;
          ASSERT_NE(st.message, nullptr);
          EXPECT_NE(std::string(st.message).find("Objects.dat"), std::string::npos) << st.message;
          EXPECT_EQ(pList, nullptr) << "records of a damaged table";
          FreeRecordList(pList);
        }
        std::vector<uint8_t> r = MakeRecord(1, "four");
        DBMSStatus add = db.DBMS_Add(r.data());
        EXPECT_EQ(add.failed, 1);
        EXPECT_NE(add.message, nullptr);
        // Closing and adding again does not get round the damage.
        EXPECT_EQ(db.DBMS_Close_DB().failed, 0);
        EXPECT_EQ(db.DBMS_Add(r.data()).failed, 1);
      }
      // Compared after the front end has been destroyed, so a write made while closing would be
      // noticed as well.
      EXPECT_EQ(ReadBytes(data), c.strData) << "the damaged file was changed";
    }
  }
  // Put right, the table lists all three again.
  enginetest::WriteBytes(data, strGood);
  fs::remove(index);
  DBMS db(DBMgrTypeObject);
  EXPECT_EQ(ListAll(db, sizeof(KOBJ_BUFFER)).size(), 3u);

  // Damage done while the front end had its files closed is found when it
  // opens them again.
  ASSERT_EQ(db.DBMS_Close_DB().failed, 0);
  // The front end is the one that has just listed three good records, so nothing it remembers from
  // then may stand in for checking the file again.
  enginetest::WriteBytes(data, aCases[0].strData);
  std::vector<uint8_t> r = MakeRecord(1, "four");
  DBMSStatus add = db.DBMS_Add(r.data());
  EXPECT_EQ(add.failed, 1);
  ASSERT_NE(add.message, nullptr);
  EXPECT_NE(std::string(add.message).find("Objects.dat"), std::string::npos) << add.message;
  list_mgr* pList = nullptr;
  DBMSStatus st = db.DBMS_List(&pList, ISAMListFilter{});
  EXPECT_EQ(st.failed, 1);
  ASSERT_NE(st.message, nullptr);
  EXPECT_NE(std::string(st.message).find("is damaged"), std::string::npos) << st.message;
  EXPECT_EQ(pList, nullptr);
  EXPECT_EQ(ReadBytes(data), aCases[0].strData);
}

TEST_F(EngineDb, ConfigurationReaderTakesTheLastMatchAndClosesLongTexts) {
  WriteConfiguration("A-first", "%HALCREN_DBDIR%\\first-");
  WriteConfiguration("Z-last", "%HALCREN_DBDIR%\\");
  auto cfg = std::make_unique<KCUS_MSG_BUFFER>();
  std::memset(static_cast<void*>(cfg.get()), 0, sizeof *cfg);
  ASSERT_EQ(ObtainConfigurationDefaults(cfg.get(), 3), nullptr);
  // Both records are of kind 3 and the table lists by name, so "Z-last" comes after "A-first" and
  // its values remain.
  EXPECT_STREQ(cfg->KCUS_HEADER.name, "Z-last");
  std::string strBin = install_.string() + "\\bin\\";
  // The backslash after the marker is not doubled: "%HALCREN_DBDIR%\Objects.dat" becomes the bin
  // folder, one backslash and the file name.
  EXPECT_EQ(std::string(cfg->KCUS_DATA.object_path), strBin + "Objects.dat");
  EXPECT_EQ(std::string(cfg->KCUS_DATA.trend_path), strBin + "Trends.dat");

  // No record of kind 5: the caller's record stays as it was.
  std::vector<uint8_t> out(15651, 0xAB);
  // Finding no record of the kind is not an error: the result is null, as on success. The 0xAB
  // fill would reveal a single changed byte.
  EXPECT_EQ(ObtainConfigurationDefaults(out.data(), 5), nullptr);
  EXPECT_EQ(out, std::vector<uint8_t>(15651, 0xAB));

  // A record written outside with texts that fill their fields: every text
  // is closed inside its field; an expansion that does not fit is refused
  // and the table is not opened under the unexpanded text.
  auto bad = std::make_unique<KCUS_MSG_BUFFER>();
  bad->KCUS_HEADER.type = 3;
  std::string strLong = "%HALCREN_DBDIR%\\" + std::string(300, 'y');
  // The text is 16 + 300 = 316 characters long, so this copy fills the field to its last byte and
  // leaves no terminator.
  std::memcpy(bad->KCUS_DATA.object_path, strLong.data(), KCUST_DATA::kPathSize);
  std::memset(bad->KCUS_DATA.hosts_path, 'h', KCUST_DATA::kPathSize);
  std::memset(bad->KCUS_DATA.mail._pcUserToMail, 'u', MailInfo::kLineSize);
  // The name sorts after "Z-last", which makes this record the last match and so the one the
  // reader returns.
  StoreConfiguration(*bad, "ZZ-outside");
  std::memset(static_cast<void*>(cfg.get()), 0, sizeof *cfg);
  ErrorState::Reset(GlobalErrorState());
  ASSERT_EQ(ObtainConfigurationDefaults(cfg.get(), 3), nullptr);
  EXPECT_EQ(std::strlen(cfg->KCUS_DATA.object_path), 255u);
  EXPECT_EQ(std::strlen(cfg->KCUS_DATA.hosts_path), 255u);
  EXPECT_EQ(std::strlen(cfg->KCUS_DATA.mail._pcUserToMail), 256u);
  // The reader returned null although the expansion failed. A caller learns of it only from the
  // global error state, which is why that was reset before the call.
  EXPECT_EQ(GlobalErrorState()->GetErrorCode(), kErrTextTooLong);

  fs::path cwd = fs::current_path();
  fs::create_directories(tmp_ / "cwd");
  fs::current_path(tmp_ / "cwd");
  {
    DBMS db(DBMgrTypeObject);
    EXPECT_EQ(db.table(), nullptr);
  }
  EXPECT_TRUE(fs::is_empty(tmp_ / "cwd"));
  fs::current_path(cwd);
}

TEST_F(EngineDb, ExpandingTheDatabaseDirectory) {
  std::string strBin = install_.string() + "\\bin\\";
  struct Case {
    const char* pcIn;
    std::string strWant;
  };
  // The second case shows that text in front of the marker is dropped: "old\" does not appear in
  // the result.
  for (const Case& c : {Case{"%HALCREN_DBDIR%Trend.dat", strBin + "Trend.dat"},
                        Case{"old\\%HALCREN_DBDIR%Trend.dat", strBin + "Trend.dat"},
                        Case{"%HALCREN_DBDIR%\\Trend.dat", strBin + "Trend.dat"},
                        Case{"C:\\plain\\Trend.dat", "C:\\plain\\Trend.dat"}}) {
    char ac[256] = {};
    std::strcpy(ac, c.pcIn);
    // Source and target are the same buffer, so the expansion must not overwrite text that it
    // still has to read.
    ExpandDatabaseDirectory(ac, ac);
    EXPECT_EQ(std::string(ac), c.strWant) << c.pcIn;
  }
  char ac[256] = {};
  // The marker has 15 characters, so the text is 245 long and fits the 256-byte buffer. Expanded,
  // it needs 230 plus the length of the bin folder, which is too much once that folder reaches 26
  // characters.
  std::string strLong = "%HALCREN_DBDIR%" + std::string(230, 'z');
  std::strcpy(ac, strLong.c_str());
  ErrorState::Reset(GlobalErrorState());
  ExpandDatabaseDirectory(ac, ac);
  EXPECT_EQ(std::string(ac), strLong);  // unchanged: it would not fit
  EXPECT_EQ(GlobalErrorState()->GetErrorCode(), kErrTextTooLong);
}

TEST_F(EngineDb, ListFilters) {
  // One creation second for every record, however slowly the adds run: the
  // bounds below are checked against the first record's time.
  struct PinnedClock {
    PinnedClock() { GvSetClock(GvNow()); }
    // Releasing the clock in a destructor also covers a fatal assertion, which would otherwise
    // leave the time fixed for the following tests.
    ~PinnedClock() { GvSetClock(std::nullopt); }
  } clPinned;
  WriteConfiguration();
  DBMS aud(DBMgrTypeAudit);
  DBMS obj(DBMgrTypeObject);
  for (const char* pc : {"*", "alpha", "beta"}) {
    std::vector<uint8_t> r = MakeRecord(7, pc);
    ASSERT_EQ(aud.DBMS_Add(r.data()).failed, 0);
    r = MakeRecord(1, pc);
    ASSERT_EQ(obj.DBMS_Add(r.data()).failed, 0);
  }
  ISAMListFilter star{};
  std::strcpy(star.name, "*");
  // The audit table reads "*" as a wildcard and lists all three records. The object table compares
  // it literally and finds just the record named "*".
  EXPECT_EQ(ListAll(aud, sizeof(KAUD_BUFFER), star).size(), 3u);
  EXPECT_EQ(ListAll(obj, sizeof(KOBJ_BUFFER), star).size(), 1u);
  ISAMListFilter none{};
  std::strcpy(none.name, "nobody");
  list_mgr* pList = nullptr;
  // A filter that matches nothing is a success with a null list, so callers must test the pointer
  // as well as the status.
  EXPECT_EQ(obj.DBMS_List(&pList, none).failed, 0);
  EXPECT_EQ(pList, nullptr);

  // A bound equal to the record's time passes (bounds are inclusive).
  auto v = ListAll(obj, sizeof(KOBJ_BUFFER));
  ASSERT_FALSE(v.empty());
  time_t t = 0;
  ASSERT_EQ(DateTime::MakeTimeFromDBFMT(reinterpret_cast<const char*>(v[0].second.data() + 84), &t),
            nullptr);
  ISAMListFilter at{};
  at.latest_time = static_cast<uint32_t>(t);
  at.earliest_time = static_cast<uint32_t>(t);
  EXPECT_EQ(ListAll(obj, sizeof(KOBJ_BUFFER), at).size(), 3u);
  // A latest time one hour before the shared creation time excludes the three records. The zero in
  // earliest_time sets no lower bound, as in an empty filter.
  at.latest_time = static_cast<uint32_t>(t - 3600);
  at.earliest_time = 0;
  EXPECT_EQ(ListAll(obj, sizeof(KOBJ_BUFFER), at).size(), 0u);
  ISAMListFilter type{};
  type.type = 99;
  EXPECT_EQ(ListAll(obj, sizeof(KOBJ_BUFFER), type).size(), 0u);
}

TEST_F(EngineDb, TableKeysAndIndexNumbers) {
  WriteConfiguration();
  DBMS hot(DBMgrTypeHot);
  ASSERT_NE(hot.table(), nullptr);
  // SetIndex returns 1 when the key number exists and 0 with an error when it does not. The hot
  // table accepts 1 but not 2, the audit table 3 but not 4.
  EXPECT_EQ(hot.table()->SetIndex(1), 1);
  EXPECT_EQ(hot.table()->SetIndex(2), 0);
  EXPECT_STREQ(GlobalErrorState()->GetErrorMessage(), "Error: Invalid Key Entered.");
  ErrorState::Reset(GlobalErrorState());
  DBMS aud(DBMgrTypeAudit);
  EXPECT_EQ(aud.table()->SetIndex(3), 1);
  EXPECT_EQ(aud.table()->SetIndex(4), 0);
  ErrorState::Reset(GlobalErrorState());

  // Two audit records of one month have "Time" keys that differ only in
  // their suffix.
  std::vector<uint8_t> a = MakeRecord(7, "one");
  std::vector<uint8_t> b = MakeRecord(7, "two");
  // The adds come before the keys are built because they write the creation time into a and b, and
  // the "Time" key is made from it.
  ASSERT_EQ(aud.DBMS_Add(a.data()).failed, 0);
  ASSERT_EQ(aud.DBMS_Add(b.data()).failed, 0);
  auto* t = static_cast<ISAMAudit*>(aud.table());
  t->SetISAMObjectBuf(a.data());
  // Builds key 3 with suffix 1. Of the eight bytes, the first four come from the time and the last
  // four hold the suffix, high byte first with its top bit set: 0x80 in byte 4 and 1 in byte 7.
  t->fill_buffer(3, 1);
  std::vector<uint8_t> ka(t->key_buffer(), t->key_buffer() + 8);
  t->SetISAMObjectBuf(b.data());
  t->fill_buffer(3, 2);
  std::vector<uint8_t> kb(t->key_buffer(), t->key_buffer() + 8);
  EXPECT_EQ(std::vector<uint8_t>(ka.begin(), ka.begin() + 4),
            std::vector<uint8_t>(kb.begin(), kb.begin() + 4));
  EXPECT_EQ(ka[7], 1);
  EXPECT_EQ(kb[7], 2);
  EXPECT_EQ(ka[4], 0x80);
}

// ---- OUTPUT ----

class OutputTest : public EngineDb {
 protected:
  // A reader on the audit mailslot; returns its descriptor.
  int Listen() {
    // The socket is bound where the mailslot name maps to. This has to happen before the event is
    // written, because Announce gives up without an error when nobody listens.
    std::string path = GvMailslotSocketPath("hcevent_mailslot");
    fs::create_directories(fs::path(path).parent_path());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Reads through a front end of its own, so a record counts only if it is visible outside the
  // OUTPUT object, which may still hold the table open.
  std::vector<std::vector<uint8_t>> AuditRecords() {
    DBMS db(DBMgrTypeAudit);
    std::vector<std::vector<uint8_t>> v;
    for (auto& e : ListAll(db, sizeof(KAUD_BUFFER))) v.push_back(e.second);
    return v;
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(OutputTest, WritesATemporaryReportFileOnce) {
  OUTPUT out;
  ASSERT_EQ(out.open_file(nullptr), nullptr) << GlobalErrorState()->GetErrorMessage();
  std::string strFirst = out.file_name();
  EXPECT_EQ(out.open_file(nullptr), nullptr);  // ignored while open
  EXPECT_EQ(std::string(out.file_name()), strFirst);
  EXPECT_NE(strFirst.find("HC_RPT_"), std::string::npos);
  EXPECT_EQ(strFirst.substr(strFirst.size() - 4), ".RPT");
  EXPECT_EQ(out.write_line("first line"), 0);
  EXPECT_EQ(out.write_line("second"), 0);
  out.close_file();
  // The second close finds no open stream and returns without touching the file or the error
  // state.
  out.close_file();
  EXPECT_EQ(Read(EngineHostPath(strFirst.c_str())), "first line\r\nsecond\r\n");
  EXPECT_EQ(out.write_line("closed"), kErrNotOpen);
  // The refused write left its error recorded. Since the first error is kept, a later failure
  // would otherwise report kErrNotOpen instead of its own code.
  ErrorState::Reset(GlobalErrorState());
  // Deleting works after closing because the object keeps the file name. It is not cleared by the
  // deletion either, as the last check on it shows.
  EXPECT_EQ(out.delete_file(), 0);
  EXPECT_FALSE(fs::exists(EngineHostPath(strFirst.c_str())));
  EXPECT_EQ(std::string(out.file_name()), strFirst);

  OUTPUT named;
  fs::path p = tmp_ / "report.txt";
  enginetest::WriteBytes(p, "old contents that are replaced");
  ASSERT_EQ(named.open_file(p.c_str()), nullptr);
  named.write_line("new");
  named.close_file();
  EXPECT_EQ(Read(p), "new\r\n");

  OUTPUT bad;
  const char* pcError = bad.open_file((tmp_ / "no-such-dir" / "r.txt").c_str());
  ASSERT_NE(pcError, nullptr);
  EXPECT_NE(std::string(pcError).find("Opening File"), std::string::npos);
  EXPECT_FALSE(GlobalErrorState()->HasError());  // copied to the static text, then reset
  // 300 characters exceed the limit of 255 and are refused before the file system is touched.
  // Unlike the failed open above, this path leaves its error recorded, hence the reset that
  // follows.
  EXPECT_NE(bad.open_file(std::string(300, 'n').c_str()), nullptr);
  ErrorState::Reset(GlobalErrorState());
}

// A report folder may be one an ordinary user can write (a per-user report
// folder): whatever the user put at a report's name, the engine (root)
// neither writes through it nor waits on it, and the file it points at keeps
// its contents.
TEST_F(OutputTest, NamedFileIsWrittenOnlyAsARegularFileOfItsOwn) {
  const fs::path victim = tmp_ / "root-only";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"symbolic link to a file", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"symbolic link to a missing name",
       [&](const fs::path& p) { fs::create_symlink(tmp_ / "made-by-root", p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enginetest::WriteBytes(victim, "root's data");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(tmp_ / "made-by-root");
    const fs::path p = tmp_ / "user-folder" / "SUMMARY.rpt";
    // remove_all deletes a planted link itself and does not follow it, so the victim file survives
    // the change from one case to the next.
    fs::remove_all(p.parent_path());
    fs::create_directories(p.parent_path());
    c.plant(p);
    // A reader on a FIFO, so a write into it would not block the test.
    int reader = fs::is_fifo(fs::symlink_status(p)) ? ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    OUTPUT out;
    EXPECT_NE(out.open_file(p.c_str()), nullptr);
    ErrorState::Reset(GlobalErrorState());
    // After the refused open no stream exists, so this write must fail with kErrNotOpen and leave
    // the planted object alone.
    out.write_line("report text");
    out.close_file();
    ErrorState::Reset(GlobalErrorState());
    if (reader >= 0) {
      char buffer[64];
      // A non-blocking read gives 0 when the FIFO has no writer and -1 when a writer has it open
      // without data. Both mean that no report text arrived.
      EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);  // nothing was written into it
      ::close(reader);
    }
    EXPECT_EQ(Read(victim), "root's data");
    // Opening through the dangling link with creation allowed would have made this file.
    EXPECT_FALSE(fs::exists(tmp_ / "made-by-root"));
  }
  fs::remove_all(tmp_ / "user-folder");
}

TEST_F(OutputTest, AuditEventIsStoredAndItsIdDeliveredToTheListener) {
  WriteConfiguration();
  int fd = Listen();
  OUTPUT out;
  std::string strMessage(1500, 'm');
  // The name length of 9 cuts "Threshold crossed" to "Threshold", and the 1500-character message
  // is cut to the 1023 characters that its field can hold besides the terminator.
  EXPECT_EQ(out.output_file(strMessage.c_str(), "Threshold crossed", 9, "Weekly policy", 10), 0);
  uint8_t buf[16];
  // No waiting is needed: output_file sends the id before it returns, so the datagram is already
  // queued. It holds the four id bytes and nothing else.
  ASSERT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 4);
  uint32_t uiId = IdOf(buf);
  close(fd);

  auto v = AuditRecords();
  ASSERT_EQ(v.size(), 1u);
  const auto* r = reinterpret_cast<const KAUD_BUFFER*>(v[0].data());
  EXPECT_EQ(IdOf(v[0].data()), uiId);
  EXPECT_STREQ(r->KAUD_HEADER.name, "Threshold");  // the given name length
  EXPECT_EQ(static_cast<uint64_t>(r->KAUD_HEADER.type), 10u);
  EXPECT_EQ(std::strlen(r->KAUD_HEADER.time), 12u);
  EXPECT_STREQ(r->KAUD_T_POLICY, "Weekly policy");
  EXPECT_EQ(std::string(r->KAUD_T_MESSAGE), strMessage.substr(0, 1023));
  EXPECT_FALSE(GlobalErrorState()->HasError());
}

TEST_F(OutputTest, AuditEventIsStoredWithoutAListener) {
  WriteConfiguration();
  OUTPUT out;
  EXPECT_EQ(out.output_file("nobody listens", "event", 5, "", 1), 0);
  EXPECT_EQ(out.output_file("still stored", "event2", 6, "", 1), 0);
  EXPECT_EQ(AuditRecords().size(), 2u);
  // Closes the table's files but keeps the DBMS object and the open flag. The next output_file
  // therefore goes straight to DBMS_Add, which opens the files again.
  EXPECT_EQ(out.close_audit_file(), 0);
  EXPECT_EQ(out.output_file("after close", "event3", 6, "", 1), 0);
  EXPECT_EQ(AuditRecords().size(), 3u);
}

TEST_F(OutputTest, AuditEventWithoutAnAuditTableIsReportedNotLost) {
  // No configuration: there is no audit table to store into.
  OUTPUT out;
  testing::internal::CaptureStderr();
  // Constructing the audit table records an error because no path is configured. output_file sees
  // that code, skips the add, prints the message to stderr and returns the code after resetting
  // the global state.
  int32_t rc = out.output_file("lost?", "event", 5, "", 1);
  std::string strErr = testing::internal::GetCapturedStderr();
  EXPECT_NE(rc, 0);
  EXPECT_NE(strErr.find("Audit event not stored"), std::string::npos);
  EXPECT_FALSE(GlobalErrorState()->HasError());
}

}  // namespace
