// Damaged and unusual files: truncated, zero-filled and random data and
// index files give an error or a reported damaged index, never a crash, a
// hang or a clean result; failing writes fail the change; errors that used
// to end the process are reported instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestTable.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"
#include "hc/FileLock.h"
#include "hc/FileMgr.h"
#include "hc/IsamFaultInjection.h"
#include "hc/IsamFormat.h"

namespace {

using isamtest::Shape;
using isamtest::TestTable;

std::vector<uint8_t> Bytes(const std::string& s) {
  std::ifstream in(s, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void Put(const std::string& s, const std::vector<uint8_t>& v) {
  std::ofstream out(s, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

class BadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    hc::GlobalErrorState()->Reset();
    TestTable t(data(), Shape::kPolicy);
    for (uint32_t i = 1; i <= 40; ++i) {
      t.set(i, "name" + std::to_string(i), 0, "owner" + std::to_string(i % 7));
      ASSERT_EQ(t.insert(), 0);
    }
    vData = Bytes(data());
    vIndex = Bytes(index());
  }
  std::string data() { return (dir / "b.dat").string(); }
  std::string index() { return (dir / "b.idx").string(); }

  // Uses every operation once on the table as it stands; none may crash or
  // hang. Returns true when anything reported a failure or damage.
  static bool Exercise(TestTable& t) {
    bool bTrouble = t.iOpen != 0 || !t.is_open();
    for (int k = 0; k < 3; ++k) {
      t.set_idx_number(k);
      t.set(7, "name7", 0, "owner0");
      int rc = t.find();
      bTrouble |= rc < -1;
      if (t.rew() != 0) bTrouble = true;
      int n = 0;
      while ((rc = t.next(1)) == 0 && n < 10000) ++n;
      bTrouble |= rc < -1 || n != 40;
    }
    t.set(99, "new", 0, "new");
    bTrouble |= t.insert() != 0;
    std::string sReport;
    bTrouble |= t.check(&sReport) != 0;
    return bTrouble;
  }

  gvtest::TempDir dir{"isambad"};
  std::vector<uint8_t> vData, vIndex;
};

TEST_F(BadFiles, DamagedDataFilesAreReported) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> vCases;
  for (size_t n : {size_t(0), size_t(3), size_t(7), size_t(8), size_t(1024 + 100), vData.size() - 5})
    vCases.emplace_back(vData.begin(), vData.begin() + long(std::min(n, vData.size())));
  vCases.emplace_back(vData.size(), 0);
  std::vector<uint8_t> vRandom(vData.size());
  for (auto& b : vRandom) b = uint8_t(rng());
  vCases.push_back(vRandom);
  std::vector<uint8_t> vStatus = vData;  // valid header, damaged status words
  for (size_t i = 1024; i < vStatus.size(); i += 196) vStatus[i] = uint8_t(rng() | 2);
  vCases.push_back(vStatus);
  std::vector<uint8_t> vChain = vData;  // free-slot head pointing into live records
  int32_t iHead = 3;
  std::memcpy(vChain.data() + 4, &iHead, 4);
  vCases.push_back(vChain);
  for (size_t c = 0; c < vCases.size(); ++c) {
    Put(data(), vCases[c]);
    Put(index(), vIndex);
    hc::GlobalErrorState()->Reset();
    TestTable t(data(), Shape::kPolicy);
    EXPECT_TRUE(Exercise(t)) << "case " << c;
  }
}

TEST_F(BadFiles, DamagedIndexFilesAreRebuiltOrReported) {
  std::mt19937 rng(9);
  std::vector<std::vector<uint8_t>> vCases;
  for (size_t n : {size_t(0), size_t(7), size_t(1024), size_t(1024 + 500), vIndex.size() - 100})
    vCases.emplace_back(vIndex.begin(), vIndex.begin() + long(n));
  vCases.emplace_back(vIndex.size(), 0);
  std::vector<uint8_t> vRandom(vIndex.size());
  for (auto& b : vRandom) b = uint8_t(rng());
  vCases.push_back(vRandom);
  for (int iSeed = 0; iSeed < 12; ++iSeed) {
    // Header and descriptors intact; node bytes random, some with a live
    // status, a known kind and a count in range, so the checks inside nodes
    // are reached.
    std::vector<uint8_t> v = vIndex;
    for (size_t i = 1024; i < v.size(); ++i) v[i] = uint8_t(rng());
    for (size_t s = 1024; s + 1026 <= v.size(); s += 1026) {
      if (iSeed % 2) std::memset(&v[s], 0, 4);
      v[s + 13] = 0;
      v[s + 12] = uint8_t(rng() % 8);
      v[s + 14] = v[s + 15] = (iSeed % 3) ? 0xFF : 0;
    }
    vCases.push_back(v);
  }
  for (size_t c = 0; c < vCases.size(); ++c) {
    Put(data(), vData);
    Put(index(), vCases[c]);
    hc::GlobalErrorState()->Reset();
    std::string sReport;
    {
      TestTable t(data(), Shape::kPolicy);
      if (t.created_index_file()) {
        // An unusable index file is rebuilt from the data at once.
        EXPECT_EQ(t.check(&sReport), 0) << "case " << c << ": " << sReport;
        continue;
      }
      EXPECT_TRUE(Exercise(t)) << "case " << c;
      EXPECT_GE(t.repair(), 0);
      sReport.clear();
      EXPECT_EQ(t.check(&sReport), 0) << "case " << c << ": " << sReport;
    }
  }
}

TEST_F(BadFiles, FailedWritesFailTheChangeAndLoseNothingCommitted) {
  for (int n = 1; n < 40; ++n) {
    Put(data(), vData);
    Put(index(), vIndex);
    TestTable t(data(), Shape::kPolicy);
    hc::IsamFaultInjection::FailAtWrite(n);
    t.set(500, "failing", 0, "failing");
    int rc = t.insert();
    bool bDone = hc::IsamFaultInjection::Reset() < n;
    if (bDone) {
      ASSERT_EQ(rc, 0);
    } else {
      EXPECT_NE(rc, 0) << "write " << n << " failed but the insert reported success";
    }
    std::string sReport;
    if (t.check(&sReport) != 0) { ASSERT_GE(t.repair(), 0); }
    sReport.clear();
    ASSERT_EQ(t.check(&sReport), 0) << sReport;
    for (uint32_t i = 1; i <= 40; ++i) {
      t.set_idx_number(0);
      t.set(i, "");
      ASSERT_EQ(t.find(), 0) << "record " << i << " lost after write " << n << " failed";
    }
    if (bDone) return;
  }
}

TEST_F(BadFiles, UnknownIndexNameIsAnError) {
  TestTable t(data(), Shape::kPolicy);
  ASSERT_EQ(t.set_idx_number(1), 0);
  EXPECT_EQ(t.set_idx("No Such Index"), -2);
  EXPECT_EQ(t.current_index(), 1);
  EXPECT_NE(std::string(hc::GlobalErrorState()->GetErrorMessage()).find("Invalid Index Name"), std::string::npos);
}

TEST_F(BadFiles, DuplicateKeyInARebuildIsLeftOutAndReported) {
  // Two records with one record id: write the second over a copy of slot 0.
  std::vector<uint8_t> v = vData;
  std::memcpy(v.data() + 1024 + 196 * 5 + 4, v.data() + 1024 + 4, 4);
  Put(data(), v);
  std::filesystem::remove(index());
  TestTable t(data(), Shape::kPolicy);
  EXPECT_EQ(t.iOpen, 1);
  EXPECT_NE(std::string(hc::GlobalErrorState()->GetErrorMessage()).find("Duplicate Key"), std::string::npos);
  t.set_idx_number(0);
  t.set(2, "");
  EXPECT_EQ(t.find(), 0);
}

TEST_F(BadFiles, UnreadableFileFailsAtOnce) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
  chmod(data().c_str(), 0);
  TestTable t(data(), Shape::kPolicy);
  EXPECT_FALSE(t.is_open());
  EXPECT_EQ(t.find(), -1);
}

TEST_F(BadFiles, CreationNeverTruncatesAnotherOpenersFile) {
  // A table made while another object has the same new file open keeps what
  // the first one wrote.
  std::string s = (dir / "c.dat").string();
  TestTable a(s, Shape::kObject);
  a.set(1, "first");
  ASSERT_EQ(a.insert(), 0);
  TestTable b(s, Shape::kObject);
  b.set_idx_number(0);
  b.set(1, "");
  ASSERT_EQ(b.find(), 0);
  EXPECT_STREQ(b.stRec.acName, "first");
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".dat."), std::string::npos) << "temporary file left: " << e.path();
}

}  // namespace

namespace {

TEST_F(BadFiles, TableWhoseIndexFileWasRebuiltElsewhereAsksForReopen) {
  TestTable a(data(), Shape::kPolicy);
  TestTable b(data(), Shape::kPolicy);
  ASSERT_EQ(b.rebuild_idxs(), 0);
  hc::GlobalErrorState()->Reset();
  a.set_idx_number(0);
  a.set(3, "");
  EXPECT_EQ(a.find(), -2);
  EXPECT_NE(std::string(hc::GlobalErrorState()->GetErrorMessage()).find("reopen"), std::string::npos);
  a.close();
  ASSERT_EQ(a.reopen(), 0);
  a.set_idx_number(0);
  a.set(3, "");
  EXPECT_EQ(a.find(), 0);
  std::string sReport;
  EXPECT_EQ(a.check(&sReport), 0) << sReport;
}

}  // namespace

namespace {

// An index file that cannot be used (cut short, zeroed, of another kind) is
// rebuilt from the data file when the table opens, not left in the way.
TEST_F(BadFiles, UnusableIndexFileIsRebuiltWhenTheTableOpens) {
  std::vector<uint8_t> vZeros(vIndex.size(), 0);
  std::vector<uint8_t> vForeign(vData.begin(), vData.begin() + 1024 + 196 * 3);  // a data file's bytes
  struct Case {
    const char* pcName;
    std::vector<uint8_t> vBytes;
  } aCases[] = {
      {"empty", {}},
      {"cut inside the header", std::vector<uint8_t>(vIndex.begin(), vIndex.begin() + 7)},
      {"header only", std::vector<uint8_t>(vIndex.begin(), vIndex.begin() + 1024)},
      {"zero-filled", vZeros},
      {"another slot size", vForeign},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    Put(data(), vData);
    Put(index(), c.vBytes);
    hc::GlobalErrorState()->Reset();
    TestTable t(data(), Shape::kPolicy);
    ASSERT_EQ(t.iOpen, 0) << (hc::GlobalErrorState()->GetErrorMessage() ? hc::GlobalErrorState()->GetErrorMessage() : "");
    EXPECT_TRUE(t.created_index_file());
    std::string sReport;
    EXPECT_EQ(t.check(&sReport), 0) << sReport;
    for (uint32_t i = 1; i <= 40; ++i) {
      t.set_idx_number(0);
      t.set(i, "");
      ASSERT_EQ(t.find(), 0) << "record " << i;
    }
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().string().find(".idx."), std::string::npos) << "temporary file left: " << e.path();
  }
}

// A data file that cannot be created (its folder is missing) is an error
// the caller sees, with the error record printed; the process goes on.
TEST_F(BadFiles, FileThatCannotBeCreatedIsAnErrorNotAnExit) {
  std::string sMessages = (dir / "msg.txt").string();
  hc::IsamOptions st = TestTable::quiet();
  st.pfMessages = std::fopen(sMessages.c_str(), "w");
  ASSERT_NE(st.pfMessages, nullptr);
  hc::GlobalErrorState()->Reset();
  {
    TestTable t((dir / "missing" / "x.dat").string(), Shape::kObject, st);
    EXPECT_FALSE(t.is_open());
    EXPECT_EQ(t.iOpen, -2);
    t.set(1, "a");
    EXPECT_LT(t.insert(), 0);
    EXPECT_LT(t.find(), 0);
  }
  std::fclose(st.pfMessages);
  EXPECT_EQ(hc::GlobalErrorState()->GetErrorCode(), hc::kErrCannotOpen);
  std::vector<uint8_t> v = Bytes(sMessages);
  std::string s(v.begin(), v.end());
  EXPECT_NE(s.find("cannot create file"), std::string::npos) << s;
  EXPECT_NE(s.find("x.dat"), std::string::npos) << s;
}

// create() on a name that another opener has already made leaves that file
// as it is (it never truncates).
TEST_F(BadFiles, CreateLeavesAnExistingFileAsItIs) {
  hc::FileMgr f(data().c_str(), 192, hc::FileMgr::kOpenLater, -1, TestTable::quiet());
  EXPECT_EQ(f.create(), 0);
  EXPECT_EQ(Bytes(data()), vData);
}

// A lock the system refuses for another reason than a holder fails the
// operation instead of letting it go on unlocked.
TEST_F(BadFiles, LockThatFailsFailsTheOperation) {
  hc::IsamOptions st = TestTable::quiet();
  hc::FileLock l(&st);
  int fd = open(data().c_str(), O_RDONLY | O_CLOEXEC);  // a write lock needs a writable handle
  ASSERT_GE(fd, 0);
  EXPECT_EQ(l.lock_record(fd, 1024, 196), hc::kIsamError);
  EXPECT_EQ(l.lock_header(fd), hc::kIsamError);
  EXPECT_EQ(l.lock_table(fd), hc::kIsamError);
  EXPECT_FALSE(l.holds_range());
  uint8_t b[4];
  EXPECT_EQ(l.write_at(fd, b, 1024, 4), -1);
  close(fd);
  EXPECT_LT(l.lock_record(-1, 1024, 196), 0);
}

}  // namespace

namespace {

// Update and remove with their n-th write failing, for every n: a change
// whose write failed never reports success, and after a repair every
// committed record is there (the changed one old or new, never lost).
TEST_F(BadFiles, FailedWritesFailUpdatesAndRemoves) {
  struct Case {
    const char* pcName;
    std::function<int(TestTable&)> change;
    std::function<void(TestTable&, bool bDone)> verify;
  };
  auto has = [](TestTable& t, uint32_t uiId, std::string* pName) {
    t.set_idx_number(0);
    t.set(uiId, "");
    if (t.find() != 0) return false;
    *pName = t.stRec.acName;
    return true;
  };
  Case aCases[] = {
      {"update moving both names",
       [](TestTable& t) {
         std::strcpy(t.stRec.acName, "zz moved");
         std::strcpy(t.stRec.acOwner, "zz moved");
         return t.update();
       },
       [&](TestTable& t, bool bDone) {
         std::string s;
         ASSERT_TRUE(has(t, 5, &s));
         if (bDone) {
           EXPECT_EQ(s, "zz moved");
         } else {
           EXPECT_TRUE(s == "name5" || s == "zz moved") << s;
         }
       }},
      {"remove",
       [](TestTable& t) { return t.remove(); },
       [&](TestTable& t, bool bDone) {
         std::string s;
         if (bDone) {
           EXPECT_FALSE(has(t, 5, &s));
         }
       }},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    for (int n = 1; n < 60; ++n) {
      Put(data(), vData);
      Put(index(), vIndex);
      TestTable t(data(), Shape::kPolicy);
      t.set_idx_number(0);
      t.set(5, "");
      ASSERT_EQ(t.find(), 0);
      hc::IsamFaultInjection::FailAtWrite(n);
      int rc = c.change(t);
      bool bDone = hc::IsamFaultInjection::Reset() < n;
      if (bDone) {
        ASSERT_EQ(rc, 0);
      } else {
        EXPECT_NE(rc, 0) << "write " << n << " failed but the change reported success";
      }
      std::string sReport;
      if (t.check(&sReport) != 0) {
        ASSERT_GE(t.repair(), 0);
      }
      sReport.clear();
      ASSERT_EQ(t.check(&sReport), 0) << "write " << n << ": " << sReport;
      ASSERT_NO_FATAL_FAILURE(c.verify(t, bDone && rc == 0)) << "write " << n;
      std::string s;
      for (uint32_t i = 1; i <= 40; ++i) {
        if (i == 5) continue;
        ASSERT_TRUE(has(t, i, &s)) << "record " << i << " lost after write " << n << " failed";
      }
      if (bDone) break;
      ASSERT_LT(n, 59) << "the change never completed";
    }
  }
}

// A file the process may not open fails at once, without retrying; as root
// the check runs in a child that has given up its privileges.
TEST_F(BadFiles, UnreadableFileFailsAtOnceForAnUnprivilegedProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged account; UnreadableFileFailsAtOnce covers this";
  chmod(data().c_str(), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    TestTable t(data(), Shape::kPolicy);
    _exit(!t.is_open() && t.find() == -1 && t.iOpen == -2 ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace

namespace {

// A table of three records whose data file lost committed records, opened
// without its index file: the index build refuses it (-2, the damage
// recorded) and leaves the file as found; only an explicit repair cuts or
// relinks it. What a crashed append leaves past the end marker is no damage.
class DataFileDamage : public ::testing::Test {
 protected:
  static constexpr size_t kSlot = 4 + sizeof(isamtest::TestRec);

  void SetUp() override {
    hc::GlobalErrorState()->Reset();
    TestTable t(data(), Shape::kPolicy);
    for (uint32_t i = 1; i <= 3; ++i) {
      t.set(i, "name" + std::to_string(i), 0, "owner" + std::to_string(i));
      ASSERT_EQ(t.insert(), 0);
    }
    vGood = Bytes(data());
    ASSERT_EQ(vGood.size(), 1024 + 3 * kSlot);
  }
  std::string data() { return (dir / "d.dat").string(); }
  std::string index() { return (dir / "d.idx").string(); }
  // The good file with the end marker naming slot iEnd.
  std::vector<uint8_t> WithEnd(int32_t iEnd) {
    std::vector<uint8_t> v = vGood;
    int32_t iHead = -(iEnd + 1);
    std::memcpy(v.data() + 4, &iHead, 4);
    return v;
  }
  static std::string Error() {
    const char* pc = hc::GlobalErrorState()->GetErrorMessage();
    return pc ? pc : "";
  }
  static bool Has(TestTable& t, uint32_t uiId) {
    t.set_idx_number(0);
    t.set(uiId, "");
    return t.find() == 0;
  }

  gvtest::TempDir dir{"isamcut"};
  std::vector<uint8_t> vGood;
};

TEST_F(DataFileDamage, IndexBuildOverLostRecordsFailsAndLeavesTheFile) {
  const std::vector<uint8_t> vCut(vGood.begin(), vGood.end() - long(kSlot / 2));
  struct Case {
    const char* pcWhat;
    std::vector<uint8_t> vBytes;
    size_t szKeptByRepair;  // records an explicit repair can still recover
  } aCases[] = {
      {"cut inside the last slot", vCut, 2},
      {"cut after the last status word", {vGood.begin(), vGood.end() - long(kSlot) + 4}, 2},
      {"cut at the end of the second slot", {vGood.begin(), vGood.end() - long(kSlot)}, 2},
      {"header names 5 slots of 3", WithEnd(5), 3},
      {"header names slot 1 of 3", WithEnd(1), 3},
      {"header of a new file over 3 slots", WithEnd(0), 3},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    Put(data(), c.vBytes);
    std::filesystem::remove(index());
    hc::GlobalErrorState()->Reset();
    for (int iOpen = 0; iOpen < 2; ++iOpen) {
      TestTable t(data(), Shape::kPolicy);
      EXPECT_EQ(t.iOpen, -2) << "open " << iOpen;
      EXPECT_NE(Error().find("d.dat"), std::string::npos) << Error();
      EXPECT_TRUE(Bytes(data()) == c.vBytes) << "the damaged data file was changed";
      EXPECT_FALSE(std::filesystem::exists(index())) << "an index file was made over lost records";
      t.set(4, "four", 0, "four");
      EXPECT_NE(t.insert(), 0);
      EXPECT_TRUE(Bytes(data()) == c.vBytes) << "a record was stored into the damaged file";
      hc::GlobalErrorState()->Reset();
    }
    // The administrator's repair accepts the loss and makes the table whole.
    TestTable t(data(), Shape::kPolicy);
    ASSERT_EQ(t.repair(), 0) << Error();
    std::string sReport;
    EXPECT_EQ(t.check(&sReport), 0) << sReport;
    size_t szFound = 0;
    for (uint32_t i = 1; i <= 3; ++i) szFound += Has(t, i);
    EXPECT_EQ(szFound, c.szKeptByRepair);
  }
}

// A rebuild asked for over a damaged data file fails the same way and keeps
// the index file that is in place.
TEST_F(DataFileDamage, RebuildOverLostRecordsKeepsBothFiles) {
  const std::vector<uint8_t> vIndex = Bytes(index());
  const std::vector<uint8_t> vCut(vGood.begin(), vGood.end() - long(kSlot / 2));
  Put(data(), vCut);
  TestTable t(data(), Shape::kPolicy);
  ASSERT_EQ(t.iOpen, 0);
  EXPECT_EQ(t.rebuild_idxs(), -2);
  EXPECT_NE(Error().find("names slot 3 of 2"), std::string::npos) << Error();
  EXPECT_TRUE(Bytes(data()) == vCut);
  EXPECT_TRUE(Bytes(index()) == vIndex);
}

// A crash mid-append leaves one slot, partial or whole, past the end
// marker; it was never committed. The table opens without its index file,
// holds the three committed records, and the next add takes that slot.
TEST_F(DataFileDamage, SlotOfACrashedAppendIsNoDamage) {
  std::vector<uint8_t> vWhole = vGood;  // record 4 written, end marker not moved
  vWhole.insert(vWhole.end(), vGood.end() - long(kSlot), vGood.end());
  uint32_t uiId = 4;
  std::memcpy(vWhole.data() + 1024 + 3 * kSlot + 4, &uiId, 4);
  std::vector<uint8_t> vPartial(vWhole.begin(), vWhole.end() - long(kSlot / 2));
  for (const auto& [pcWhat, vBytes] : {std::pair{"partial slot", vPartial}, std::pair{"whole slot", vWhole}}) {
    SCOPED_TRACE(pcWhat);
    Put(data(), vBytes);
    std::filesystem::remove(index());
    hc::GlobalErrorState()->Reset();
    TestTable t(data(), Shape::kPolicy);
    ASSERT_EQ(t.iOpen, 0) << Error();
    EXPECT_TRUE(Bytes(data()) == vBytes);
    for (uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(Has(t, i)) << i;
    EXPECT_FALSE(Has(t, 4)) << "an uncommitted record was indexed";
    t.set(5, "five", 0, "five");
    ASSERT_EQ(t.insert(), 0);
    EXPECT_EQ(t.current(), 3);
    std::string sReport;
    EXPECT_EQ(t.check(&sReport), 0) << sReport;
  }
}

}  // namespace

namespace {

// An index file cut short on the host while a reader has it open (and
// mapped, from its first search): the reader's next searches report an
// error, and the process goes on; once the file is whole again and the
// table reopened, searches work.
TEST_F(BadFiles, AnIndexCutShortBehindAnOpenReaderIsAnErrorNotACrash) {
  for (off_t uiLength : {off_t(0), off_t(4096), off_t(vIndex.size() / 2)}) {
    SCOPED_TRACE(uiLength);
    TestTable a(data(), Shape::kPolicy);
    a.set_idx_number(0);
    a.set(7, "name7", 0, "owner0");
    ASSERT_EQ(a.find(), 0);
    ASSERT_EQ(truncate(index().c_str(), uiLength), 0);
    hc::GlobalErrorState()->Reset();
    bool bError = false;
    for (int k = 0; k < 3; ++k) {
      a.set_idx_number(k);
      a.set(30 + k, "name" + std::to_string(30 + k), 0, "owner" + std::to_string((30 + k) % 7));
      bError |= a.find() < -1;
      int n = 0, rc = a.rew();
      while (rc == 0 && (rc = a.next(1)) == 0 && n < 10000) ++n;
      bError |= rc < -1;
    }
    EXPECT_TRUE(bError) << "a search of the cut index reported no error";
    a.close();
    Put(index(), vIndex);
    ASSERT_EQ(a.reopen(), 0);
    a.set_idx_number(0);
    a.set(7, "name7", 0, "owner0");
    EXPECT_EQ(a.find(), 0);
  }
}

}  // namespace
