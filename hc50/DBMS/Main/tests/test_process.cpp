// Real processes on real files: a record-lock holder and a waiter, eight
// writers on one table, a walk beside a writer, and a writer killed at every
// write step of add, update and remove.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestTable.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"
#include "hc/IsamFaultInjection.h"

namespace {

using isamtest::Shape;
using isamtest::TestTable;

// Runs fn in a child process; returns its pid. The child's exit status is
// fn's result.
pid_t Spawn(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
    }
    _exit(rc);
  }
  return pid;
}

// Exit status of a child, or -signal.
int Wait(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1000;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

std::string Slurp(const std::string& s) {
  std::ifstream in(s);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class IsamProcess : public ::testing::Test {
 protected:
  void SetUp() override { hc::GlobalErrorState()->Reset(); }
  std::string data() { return (dir / "p.dat").string(); }
  gvtest::TempDir dir{"isamproc"};
};

// Reads one byte from fd: the other side's signal.
void Await(int fd) {
  char c;
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
}
void Signal(int fd) {
  char c = 1;
  if (write(fd, &c, 1) != 1) _exit(3);
}

class LockWait : public IsamProcess, public ::testing::WithParamInterface<hc::IsamBuild> {};

TEST_P(LockWait, HolderKeepsTheRecordWhileTheWaiterWaits) {
  {
    TestTable t(data(), Shape::kObject);
    t.set(42, "held");
    ASSERT_EQ(t.insert(), 0);
  }
  int toParent[2], toHolder[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toHolder), 0);
  pid_t holder = Spawn([&] {
    TestTable t(data(), Shape::kObject);  // the engine's build keeps a found record locked
    t.set(42, "");
    t.set_idx_number(0);
    if (t.find() != 0) return 2;
    Signal(toParent[1]);
    Await(toHolder[0]);
    return t.unlock() == 0 ? 0 : 4;
  });
  Await(toParent[0]);
  std::string sMessages = (dir / "waiter.txt").string();
  hc::IsamBuild eBuild = GetParam();
  pid_t waiter = Spawn([&] {
    hc::IsamOptions st;
    st.eBuild = eBuild;
    st.pfMessages = std::fopen(sMessages.c_str(), "w");
    TestTable t(data(), Shape::kObject, st);
    t.set(42, "");
    t.set_idx_number(0);
    int rc = t.find();
    std::fclose(st.pfMessages);
    return rc == 0 && std::string(t.stRec.acName) == "held" ? 0 : 5;
  });
  // Release the holder only once the waiter has met the lock.
  for (int i = 0; i < 2000 && Slurp(sMessages).find("Record locked: Please wait") == std::string::npos; ++i)
    usleep(5000);
  Signal(toHolder[1]);
  EXPECT_EQ(Wait(holder), 0);
  EXPECT_EQ(Wait(waiter), 0);
  std::string s = Slurp(sMessages);
  if (eBuild == hc::IsamBuild::kEngine) {
    EXPECT_EQ(s.rfind("Record locked: Please wait", 0), 0u) << s;
    EXPECT_NE(s.find('.'), std::string::npos) << s;
    EXPECT_NE(s.find("\r"), std::string::npos) << s;
    EXPECT_TRUE(s.ends_with("\rRecord Unlocked")) << s;
  } else {
    EXPECT_EQ(s, "Record locked: Please wait\nRecord Unlocked\n");
  }
  for (int fd : {toParent[0], toParent[1], toHolder[0], toHolder[1]}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Builds, LockWait, ::testing::Values(hc::IsamBuild::kEngine, hc::IsamBuild::kDbApi),
                         [](const auto& i) { return std::string(i.param == hc::IsamBuild::kEngine ? "Engine" : "DbApi"); });

TEST_F(IsamProcess, EightWritersLeaveTheCheckerClean) {
  { TestTable t(data(), Shape::kPolicy); }
  std::vector<pid_t> vPids;
  for (int p = 0; p < 8; ++p) {
    vPids.push_back(Spawn([&, p] {
      hc::IsamOptions st = TestTable::quiet();
      st.eBuild = hc::IsamBuild::kDbApi;
      TestTable t(data(), Shape::kPolicy, st);
      std::mt19937 rng{unsigned(p)};
      std::map<uint32_t, std::string> mine;  // this process's committed records
      for (int i = 0; i < 40; ++i) {
        uint32_t uiId = uint32_t(p * 1000 + 1 + rng() % 30);
        std::string sName = "Obj" + std::to_string(rng() % 12);
        unsigned k = rng() % 4;
        t.set_idx_number(0);
        t.set(uiId, sName, 0, "owner" + std::to_string(rng() % 5));
        if (k < 2) {
          int rc = t.insert();
          if (rc == 0) mine[uiId] = sName;
          else if (rc != -1 || !mine.count(uiId)) return 10;
        } else if (mine.count(uiId)) {
          if (t.find() != 0) return 11;
          if (k == 2) {
            std::strncpy(t.stRec.acName, sName.c_str(), 99);
            if (t.update() != 0) return 12;
            mine[uiId] = sName;
          } else {
            if (t.remove() != 0) return 13;
            mine.erase(uiId);
          }
        }
      }
      for (auto& [id, name] : mine) {
        t.set_idx_number(0);
        t.set(id, "");
        if (t.find() != 0 || name != t.stRec.acName) return 14;
      }
      return 0;
    }));
  }
  for (pid_t pid : vPids) EXPECT_EQ(Wait(pid), 0);
  TestTable t(data(), Shape::kPolicy);
  std::string sReport;
  EXPECT_EQ(t.check(&sReport), 0) << sReport;
}

TEST_F(IsamProcess, WalkNeverSkipsARecordPresentThroughout) {
  std::set<uint32_t> stable;
  {
    TestTable t(data(), Shape::kPolicy);
    for (uint32_t i = 0; i < 60; ++i) {
      char a[32];
      std::snprintf(a, sizeof a, "name%03u", i * 2);
      t.set(i + 1, a, 0, a);
      ASSERT_EQ(t.insert(), 0);
      stable.insert(i + 1);
    }
  }
  int toWriter[2];
  ASSERT_EQ(pipe(toWriter), 0);
  pid_t writer = Spawn([&] {
    close(toWriter[1]);
    fcntl(toWriter[0], F_SETFL, O_NONBLOCK);
    TestTable t(data(), Shape::kPolicy);
    std::mt19937 rng(7);
    for (int i = 0;; ++i) {
      char c;
      if (read(toWriter[0], &c, 1) == 0) return 0;  // the reader is done
      uint32_t n = rng() % 120;
      char a[32];
      std::snprintf(a, sizeof a, "name%03u", n * 2 + 1);  // between the stable names
      t.set(1000 + n, a, 0, a);
      if (t.insert() == 0) continue;
      t.set_idx_number(0);
      if (t.find() == 0 && t.remove() != 0) return 2;
    }
  });
  close(toWriter[0]);
  TestTable t(data(), Shape::kPolicy);
  for (int iWalk = 0; iWalk < 15; ++iWalk) {
    ASSERT_EQ(t.set_idx("Object Name"), 0);
    ASSERT_EQ(t.rew(), 0);
    // The index key is the name and then the slot: a writer's name removed
    // and added again in another slot may show twice, but the walk's keys
    // rise strictly and every record present throughout shows exactly once.
    std::map<uint32_t, int> seen;
    std::pair<std::string, int32_t> last{"", -1};
    int rc;
    while ((rc = t.next(1)) == 0) {
      std::pair<std::string, int32_t> key{t.stRec.acName, t.current()};
      ASSERT_LT(last, key) << "walk " << iWalk;
      last = key;
      ++seen[uint32_t{t.stRec.uiId}];
    }
    ASSERT_EQ(rc, -1);
    for (uint32_t id : stable) ASSERT_EQ(seen[id], 1) << "walk " << iWalk << " record " << id;
  }
  close(toWriter[1]);
  EXPECT_EQ(Wait(writer), 0);
  std::string sReport;
  EXPECT_EQ(t.check(&sReport), 0) << sReport;
}

// Crash test: a child does one change and is ended at its n-th write, for n
// from 1 until the change completes; every step before that must end in a
// crash, and the change must complete with exactly the writes counted. After
// each crash the table is reopened and, before any repair, every committed
// record must be found. The write order makes some crash points harmless
// (vClean, 1-based: the crash came just before write n): there the table
// takes a new record without repair and is sound after it. At every other
// point check() reports the damage, and a repair leaves the table sound with
// its committed records.
class CrashTest : public IsamProcess {
 protected:
  static std::string Name(int i) {
    char a[16];
    std::snprintf(a, sizeof a, "n%02d", i);
    return a;
  }
  // Builds the table of records 1..iCount (names n01.., owners alike).
  void prefill(int iCount, const std::vector<int>& vDrop) {
    TestTable t(data(), Shape::kPolicy);
    for (int i = 1; i <= iCount; ++i) {
      t.set(uint32_t(i), Name(i), 0, Name(i));
      ASSERT_EQ(t.insert(), 0);
    }
    for (int i : vDrop) {
      t.set_idx_number(0);
      t.set(uint32_t(i), "");
      ASSERT_EQ(t.find(), 0);
      ASSERT_EQ(t.remove(), 0);
    }
  }
  // verify runs after every step; done once more after the step at which
  // the change completed, which must then be visible.
  void run(int iCount, const std::vector<int>& vDrop, const std::function<int(TestTable&)>& change,
           const std::function<void(TestTable&)>& verify, const std::function<void(TestTable&)>& done,
           const std::set<int>& vClean) {
    // Exit statuses of a child that was not ended by the hook.
    constexpr int kCompleted = 0, kWrongCount = 21, kFailed = 20;
    for (int n = 1; n < 200; ++n) {
      SCOPED_TRACE("crash at write " + std::to_string(n));
      for (const char* p : {"p.dat", "p.idx"}) std::remove((dir / p).string().c_str());
      ASSERT_NO_FATAL_FAILURE(prefill(iCount, vDrop));
      pid_t pid = Spawn([&] {
        TestTable t(data(), Shape::kPolicy);
        hc::IsamFaultInjection::CrashAtWrite(n);
        int rc = change(t);
        int writes = hc::IsamFaultInjection::Reset();
        if (rc != 0) return kFailed;
        return writes == n - 1 ? kCompleted : kWrongCount;
      });
      int st = Wait(pid);
      ASSERT_TRUE(st == kCompleted || st == hc::IsamFaultInjection::kCrashExitStatus) << "child status " << st;
      TestTable t(data(), Shape::kPolicy);
      ASSERT_GE(t.iOpen, 0) << (hc::GlobalErrorState()->GetErrorMessage() ? hc::GlobalErrorState()->GetErrorMessage() : "");
      // Committed records are there as the crash left the files.
      ASSERT_NO_FATAL_FAILURE(verify(t)) << "before any repair";
      std::string sReport;
      if (st == kCompleted) {
        ASSERT_GT(n, 1) << "the change made no write the hook counted";
        ASSERT_EQ(t.check(&sReport), 0) << sReport;
        ASSERT_NO_FATAL_FAILURE(done(t)) << "completed change";
        return;
      }
      if (vClean.count(n)) {
        t.set(99, "probe", 0, "probe");
        EXPECT_EQ(t.insert(), 0) << "a new record without repair";
        EXPECT_EQ(t.check(&sReport), 0) << "no repair needed here, yet: " << sReport;
        ASSERT_NO_FATAL_FAILURE(verify(t)) << "after a new record";
        EXPECT_TRUE(Has(t, 99));
        continue;
      }
      ASSERT_NE(t.check(&sReport), 0) << "a crash here must leave damage that check() sees";
      ASSERT_GE(t.repair(), 0);
      sReport.clear();
      ASSERT_EQ(t.check(&sReport), 0) << "after repair: " << sReport;
      ASSERT_NO_FATAL_FAILURE(verify(t)) << "after repair";
    }
    FAIL() << "the change never completed";
  }
  // Record iId is present with the given name.
  static bool Has(TestTable& t, int iId, std::string* pName = nullptr) {
    t.set_idx_number(0);
    t.set(uint32_t(iId), "");
    if (t.find() != 0) return false;
    if (pName) *pName = t.stRec.acName;
    return true;
  }
};

TEST_F(CrashTest, AddThatSplitsTheLeaves) {
  run(8, {}, [](TestTable& t) {
    t.set(9, Name(9), 0, Name(9));
    return t.insert();
  }, [](TestTable& t) {
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(Has(t, i)) << i;
  }, [](TestTable& t) { ASSERT_TRUE(Has(t, 9)); }, {1, 2});
}

TEST_F(CrashTest, UpdateThatMovesBothKeys) {
  run(9, {}, [](TestTable& t) {
    t.set_idx_number(0);
    t.set(1, "");
    if (t.find() != 0) return 1;
    std::strcpy(t.stRec.acName, "zz");
    std::strcpy(t.stRec.acOwner, "zz");
    return t.update();
  }, [](TestTable& t) {
    for (int i = 2; i <= 9; ++i) ASSERT_TRUE(Has(t, i)) << i;
    std::string s;
    ASSERT_TRUE(Has(t, 1, &s));
    ASSERT_TRUE(s == "n01" || s == "zz") << s;
  }, [](TestTable& t) {
    std::string s;
    ASSERT_TRUE(Has(t, 1, &s));
    ASSERT_EQ(s, "zz");
  }, {1});
}

TEST_F(CrashTest, RemoveThatFreesALeaf) {
  // Leaves of the name indexes hold n01-n04 and n05-n10; dropping n01-n03
  // leaves n04 alone in the first leaf, which the change empties.
  run(10, {1, 2, 3}, [](TestTable& t) {
    t.set_idx_number(0);
    t.set(4, "");
    if (t.find() != 0) return 1;
    return t.remove();
  }, [](TestTable& t) {
    for (int i = 5; i <= 10; ++i) ASSERT_TRUE(Has(t, i)) << i;
  }, [](TestTable& t) { ASSERT_FALSE(Has(t, 4)); }, {1});
}

}  // namespace

namespace {

// Processes that open a table nobody has made yet, all at once: one data
// file and one index file come into being whole, nothing another opener
// wrote is truncated, and every record each process added is there.
TEST_F(IsamProcess, SimultaneousFirstOpensMakeOneTable) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> vPids;
  for (int p = 0; p < 6; ++p) {
    vPids.push_back(Spawn([&, p] {
      close(go[1]);
      Await(go[0]);  // every child starts when the parent closes the pipe
      TestTable t(data(), Shape::kObject);
      if (t.iOpen != 0) return 2;
      for (int i = 0; i < 5; ++i) {
        t.set(uint32_t(p * 100 + i + 1), "p" + std::to_string(p) + "-" + std::to_string(i));
        if (t.insert() != 0) return 3;
      }
      return 0;
    }));
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : vPids) EXPECT_EQ(Wait(pid), 0);
  TestTable t(data(), Shape::kObject);
  ASSERT_EQ(t.iOpen, 0);
  std::string sReport;
  EXPECT_EQ(t.check(&sReport), 0) << sReport;
  for (int p = 0; p < 6; ++p) {
    for (int i = 0; i < 5; ++i) {
      t.set_idx_number(0);
      t.set(uint32_t(p * 100 + i + 1), "");
      EXPECT_EQ(t.find(), 0) << "process " << p << " record " << i;
    }
  }
  int iFiles = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) iFiles += e.is_regular_file();
  EXPECT_EQ(iFiles, 2) << "temporary files left beside the table";
}

}  // namespace
