// The ISAM table against SQLite with the policy database's shape: records
// of 19,466 bytes, a unique record id and two case-insensitive text keys.
// Both sides: one transaction per operation, no fsync (SQLite: WAL journal,
// synchronous=OFF; the ISAM files never sync), so each survives the crash of
// a process but not of the machine. Phases: insert, lookup by each index,
// walk in name order, update, remove. Prints time per operation and the
// ratio SQLite / ISAM (above 1: the ISAM table is faster).
//
// GV_BENCH_SMOKE=1 (set by CTest) runs a few hundred records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gvtest/TempDir.h"
#include "hc/ISAMMgr.h"

namespace {

// Runs one workload through an ISAM table and a SQLite database in the same temporary folder and
// reports how their times compare. PolicyLike maps a fixed-size record and its keys to the ISAM
// store, Sql owns the connection and its statements, and Compare drives both, handing each side's
// loop to Seconds. The phases depend on their order: lookups need the inserted rows, and removal
// comes last because it empties both stores. Check ends the process at the first failed operation,
// so a partial run prints no ratio.
constexpr uint32_t kRecordSize = 19466;

#pragma pack(push, 1)
struct Rec {
  uint32_t uiId;
  char acName[100];
  char acOwner[80];
  // Pads the record to its full size: 4 + 100 + 80 = 184 bytes precede it, which leaves 19,282. A
  // change to the fields above must change the 184 too, or the assertion below fails.
  uint8_t abRest[kRecordSize - 184];
};
#pragma pack(pop)
static_assert(sizeof(Rec) == kRecordSize);

// Stores the high byte first, so comparing keys byte by byte gives numeric order: 255 becomes 00
// 00 00 FF and sorts before 256, 00 00 01 00.
void PutBE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

class PolicyLike : public hc::ISAMMgr {
 public:
  PolicyLike(const std::string& sData, const std::string& sIndex, const hc::IsamOptions& st)
      : hc::ISAMMgr(sData.c_str(), kRecordSize, kOpenNow, st) {
    // The order of these definitions sets the index numbers that fill_buffer tests (0, 1, 2). The
    // lengths must match the bytes it writes: 104 is a 100-byte name plus a 4-byte record number,
    // 84 an 80-byte owner plus the same.
    define_index("Record Id", 4, true);
    define_index("Object Name", 104, false, true);
    define_index("File Owner", 84, false, true);
    open_indexes(sIndex.c_str());
  }
  // Closes here rather than leaving it to the base destructor, while stRec and the overrides below
  // still exist.
  ~PolicyLike() override { close(); }
  void read_data(const uint8_t* p) override { std::memcpy(&stRec, p, sizeof stRec); }
  void write_data(uint8_t* p) override { std::memcpy(p, &stRec, sizeof stRec); }
  void fill_buffer(int32_t i, int32_t r) override {
    uint8_t* k = key_buffer();
    // Flipping the sign bit makes signed record numbers sort correctly as unsigned bytes: -1
    // becomes 7FFFFFFF and 0 becomes 80000000. The number at the end of a text key keeps records
    // with equal text apart.
    uint32_t s = uint32_t(r) ^ 0x80000000u;
    if (i == 0) {
      PutBE(k, stRec.uiId);
    } else if (i == 1) {
      std::memset(k, 0, 104);
      std::strncpy(reinterpret_cast<char*>(k), stRec.acName, 100);
      PutBE(k + 100, s);
    } else {
      std::memset(k, 0, 84);
      std::strncpy(reinterpret_cast<char*>(k), stRec.acOwner, 80);
      PutBE(k + 80, s);
    }
  }
  Rec stRec{};
};

std::string Name(uint32_t i) {
  char a[32];
  // The multiplier scatters names against ids, so name order differs from id order: 1 gives
  // 007919, while 127 gives 1005713 - 1000003 = 005710. The modulus is prime, so names stay
  // distinct for the ids used here, which the lookup by name relies on.
  std::snprintf(a, sizeof a, "\\\\Server\\Share\\Object%06u", (i * 7919u) % 1000003u);
  return a;
}
// Only 300 owners exist, so in the full run of 30,000 records each one is shared by 100.
std::string Owner(uint32_t i) { return "DOMAIN\\user" + std::to_string(i % 300); }

void Fill(Rec& r, uint32_t i, uint8_t b) {
  std::memset(&r, 0, sizeof r);
  r.uiId = i;
  // Copying at most 99 bytes into the zeroed field keeps a terminating null, which the SQLite text
  // bindings need.
  std::strncpy(r.acName, Name(i).c_str(), 99);
  std::strncpy(r.acOwner, Owner(i).c_str(), 79);
  std::memset(r.abRest, b, sizeof r.abRest);
}

double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A function rather than assert, because callers put the operation itself in the condition and it
// must also run in builds with NDEBUG.
void Check(bool b, const char* what) {
  if (!b) {
    std::fprintf(stderr, "isam_bench: %s failed\n", what);
    std::exit(1);
  }
}

class Sql {
 public:
  explicit Sql(const std::string& sPath) {
    Check(sqlite3_open(sPath.c_str(), &_db) == SQLITE_OK, "sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=OFF");
    // The indexes below inherit the NOCASE collation of their columns, so they serve lookups in
    // other case and the walk by name. The integer primary key is the rowid itself and needs no
    // index of its own.
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, owner TEXT COLLATE NOCASE, data BLOB)");
    exec("CREATE INDEX t_name ON t(name)");
    exec("CREATE INDEX t_owner ON t(owner)");
  }
  ~Sql() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (sqlite3_stmt* p : _v) sqlite3_finalize(p);
    sqlite3_close(_db);
  }
  void exec(const char* s) { Check(sqlite3_exec(_db, s, nullptr, nullptr, nullptr) == SQLITE_OK, s); }
  // The returned statement stays owned by this object; callers must not finalize it or use it
  // after the object is gone.
  sqlite3_stmt* prepare(const char* s) {
    sqlite3_stmt* p = nullptr;
    Check(sqlite3_prepare_v2(_db, s, -1, &p, nullptr) == SQLITE_OK, s);
    _v.push_back(p);
    return p;
  }

 private:
  sqlite3* _db = nullptr;
  std::vector<sqlite3_stmt*> _v;
};

struct Row {
  const char* pcPhase;
  long lOps;
  double dIsam, dSql;
};

// Reads a result row whole, as the ISAM side copies its record.
void Take(sqlite3_stmt* p, Rec& r) {
  r.uiId = uint32_t(sqlite3_column_int(p, 0));
  std::strncpy(r.acName, reinterpret_cast<const char*>(sqlite3_column_text(p, 1)), 99);
  std::strncpy(r.acOwner, reinterpret_cast<const char*>(sqlite3_column_text(p, 2)), 79);
  int n = sqlite3_column_bytes(p, 3);
  std::memcpy(r.abRest, sqlite3_column_blob(p, 3), size_t(std::min<int>(n, int(sizeof r.abRest))));
}

std::vector<Row> Compare(uint32_t n) {
  // Declared before the table and the database, so the folder is destroyed after both have closed
  // their files.
  gvtest::TempDir dir("isambench");
  hc::IsamOptions st;
  st.eBuild = hc::IsamBuild::kDbApi;
  st.pfMessages = nullptr;
  PolicyLike t((dir / "Policy.dat").string(), (dir / "Policy.idx").string(), st);
  Sql db((dir / "policy.sqlite").string());
  sqlite3_stmt* pInsert = db.prepare("INSERT INTO t VALUES(?,?,?,?)");
  sqlite3_stmt* pById = db.prepare("SELECT id,name,owner,data FROM t WHERE id=?");
  sqlite3_stmt* pByName = db.prepare("SELECT id,name,owner,data FROM t WHERE name=? LIMIT 1");
  sqlite3_stmt* pByOwner = db.prepare("SELECT id,name,owner,data FROM t WHERE owner=? LIMIT 1");
  sqlite3_stmt* pWalk = db.prepare("SELECT id,name,owner,data FROM t ORDER BY name");
  sqlite3_stmt* pUpdate = db.prepare("UPDATE t SET owner=?, data=? WHERE id=?");
  sqlite3_stmt* pDelete = db.prepare("DELETE FROM t WHERE id=?");

  std::vector<uint32_t> vOrder(n);
  for (uint32_t i = 0; i < n; ++i) vOrder[i] = i + 1;
  // A fixed seed gives the same shuffled order on each run with the same library.
  std::mt19937 rng(1);
  std::shuffle(vOrder.begin(), vOrder.end(), rng);
  Rec r;
  std::vector<Row> v;

  auto bindRow = [&](sqlite3_stmt* p, uint32_t i) {
    Fill(r, i, uint8_t(i));
    sqlite3_bind_int(p, 1, int(i));
    sqlite3_bind_text(p, 2, r.acName, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(p, 3, r.acOwner, -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC leaves the blob uncopied, so r must not change between this binding and the
    // step that reads it.
    sqlite3_bind_blob(p, 4, r.abRest, sizeof r.abRest, SQLITE_STATIC);
  };
  auto step1 = [&](sqlite3_stmt* p, bool bRow) {
    int rc = sqlite3_step(p);
    Check(bRow ? rc == SQLITE_ROW : rc == SQLITE_DONE, "sqlite3_step");
    // The row must be copied before the reset, which invalidates the column pointers. The reset
    // also ends the statement's transaction and lets its parameters be bound again.
    if (bRow) Take(p, r);
    sqlite3_reset(p);
  };

  Row row{"insert", long(n), 0, 0};
  row.dIsam = Seconds([&] {
    for (uint32_t i : vOrder) {
      Fill(t.stRec, i, uint8_t(i));
      Check(t.insert() == 0, "insert");
    }
  });
  row.dSql = Seconds([&] {
    for (uint32_t i : vOrder) {
      bindRow(pInsert, i);
      step1(pInsert, false);
    }
  });
  v.push_back(row);

  // Lookups use a different order from the inserts; this order then stays for the remaining
  // phases.
  std::shuffle(vOrder.begin(), vOrder.end(), rng);
  row = {"lookup by record id", long(n), 0, 0};
  row.dIsam = Seconds([&] {
    t.set_idx("Record Id");
    for (uint32_t i : vOrder) {
      t.stRec.uiId = i;
      Check(t.find() == 0 && t.stRec.uiId == i, "find by id");
    }
  });
  row.dSql = Seconds([&] {
    for (uint32_t i : vOrder) {
      sqlite3_bind_int(pById, 1, int(i));
      step1(pById, true);
    }
  });
  v.push_back(row);

  row = {"lookup by object name", long(n), 0, 0};
  row.dIsam = Seconds([&] {
    t.set_idx("Object Name");
    for (uint32_t i : vOrder) {
      std::string s = Name(i);
      // Upper case differs from the stored text, so a match depends on the index ignoring case.
      std::transform(s.begin(), s.end(), s.begin(), ::toupper);
      std::strncpy(t.stRec.acName, s.c_str(), 99);
      // The id still holds the previous record's value before the call, so comparing it shows that
      // the right record was read.
      Check(t.find() == 0 && t.stRec.uiId == i, "find by name");
    }
  });
  row.dSql = Seconds([&] {
    for (uint32_t i : vOrder) {
      std::string s = Name(i);
      std::transform(s.begin(), s.end(), s.begin(), ::toupper);
      sqlite3_bind_text(pByName, 1, s.c_str(), -1, SQLITE_TRANSIENT);
      step1(pByName, true);
    }
  });
  v.push_back(row);

  row = {"lookup by file owner", long(n), 0, 0};
  row.dIsam = Seconds([&] {
    t.set_idx("File Owner");
    for (uint32_t i : vOrder) {
      std::strncpy(t.stRec.acOwner, Owner(i).c_str(), 79);
      // Several records can share the owner, so whichever one is found counts; the SQLite query
      // has LIMIT 1 for the same reason.
      Check(t.find() == 0, "find by owner");
    }
  });
  row.dSql = Seconds([&] {
    for (uint32_t i : vOrder) {
      std::string s = Owner(i);
      sqlite3_bind_text(pByOwner, 1, s.c_str(), -1, SQLITE_TRANSIENT);
      step1(pByOwner, true);
    }
  });
  v.push_back(row);

  row = {"walk in name order", long(n), 0, 0};
  row.dIsam = Seconds([&] {
    t.set_idx("Object Name");
    t.rew();
    long c = 0;
    while (t.next(1) == 0) ++c;
    // Any nonzero result ends the loop, so a walk that fails midway shows up as a short count.
    Check(c == long(n), "walk");
  });
  row.dSql = Seconds([&] {
    long c = 0;
    while (sqlite3_step(pWalk) == SQLITE_ROW) {
      Take(pWalk, r);
      ++c;
    }
    sqlite3_reset(pWalk);
    Check(c == long(n), "sql walk");
  });
  v.push_back(row);

  row = {"update (owner moves)", long(n), 0, 0};
  row.dIsam = Seconds([&] {
    t.set_idx("Record Id");
    for (uint32_t i : vOrder) {
      t.stRec.uiId = i;
      Check(t.find() == 0, "find for update");
      // The next id's owner always differs, so the owner key has to move: record 299 goes from
      // user299 to user0. The find above loads the rest of the record that update writes back.
      std::strncpy(t.stRec.acOwner, Owner(i + 1).c_str(), 79);
      t.stRec.abRest[0] ^= 1;
      Check(t.update() == 0, "update");
    }
  });
  row.dSql = Seconds([&] {
    for (uint32_t i : vOrder) {
      Fill(r, i, uint8_t(i));
      std::string s = Owner(i + 1);
      sqlite3_bind_text(pUpdate, 1, s.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(pUpdate, 2, r.abRest, sizeof r.abRest, SQLITE_STATIC);
      sqlite3_bind_int(pUpdate, 3, int(i));
      step1(pUpdate, false);
    }
  });
  v.push_back(row);

  row = {"remove", long(n), 0, 0};
  row.dIsam = Seconds([&] {
    t.set_idx("Record Id");
    for (uint32_t i : vOrder) {
      t.stRec.uiId = i;
      Check(t.find() == 0 && t.remove() == 0, "remove");
    }
  });
  row.dSql = Seconds([&] {
    for (uint32_t i : vOrder) {
      sqlite3_bind_int(pDelete, 1, int(i));
      step1(pDelete, false);
    }
  });
  v.push_back(row);
  return v;
}

uint32_t RecordCount() {
  const char* p = std::getenv("GV_BENCH_SMOKE");
  // Unset, empty or starting with 0 selects the full run; any other value selects the short one.
  return p && *p && *p != '0' ? 300 : 30000;
}

void BM_IsamAgainstSqlite(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Row> v = Compare(RecordCount());
    std::printf("\n%-24s %8s %12s %12s %8s\n", "phase", "ops", "ISAM us/op", "SQLite us/op", "ratio");
    for (const Row& r : v)
      std::printf("%-24s %8ld %12.2f %12.2f %8.2f\n", r.pcPhase, r.lOps, r.dIsam * 1e6 / double(r.lOps),
                  r.dSql * 1e6 / double(r.lOps), r.dSql / r.dIsam);
    std::printf("(ratio = SQLite time / ISAM time; above 1 the ISAM table is faster)\n\n");
    for (const Row& r : v) state.counters[std::string(r.pcPhase) + " ratio"] = r.dSql / r.dIsam;
  }
}
// One iteration is a complete comparison, so the library's own time covers setup and both sides
// together; the separate figures are in the table and the counters.
BENCHMARK(BM_IsamAgainstSqlite)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
