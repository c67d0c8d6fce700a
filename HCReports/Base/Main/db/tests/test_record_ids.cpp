// Record ids drawn by processes forked from one engine process: each child
// draws a sequence of its own, also when the parent's generator was in use
// before the fork.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/EngineMachine.h"
#include "hc/DBMS.h"
#include "hc/ObjectRecords.h"

namespace {

namespace fs = std::filesystem;
using namespace hc;

constexpr int kDraws = 8;

// Adds an object record named pcName (parent 0) to the table that
// "OBJ_DB_TEST" names; gives its new record id, 0 when the add failed.
uint32_t AddObject(DBMS& db, const char* pcName) {
  KOBJ_BUFFER r;
  r.SetName(pcName);
  r.SetRecordId(0);
  if (db.DBMS_Add(&r).failed != 0) return 0;
  return r.GetRecordId();
}

// The ids a forked child draws into an empty table of its own, read back
// through a pipe.
std::vector<uint32_t> IdsDrawnByAChild(const fs::path& table) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("OBJ_DB_TEST", table.c_str(), 1);
    DBMS db(DBMgrTypeObject);
    for (int i = 0; i < kDraws; ++i) {
      uint32_t uiId = AddObject(db, ("child" + std::to_string(i)).c_str());
      if (write(fds[1], &uiId, sizeof uiId) != static_cast<ssize_t>(sizeof uiId)) _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<uint32_t> ids;
  uint32_t uiId = 0;
  while (read(fds[0], &uiId, sizeof uiId) == static_cast<ssize_t>(sizeof uiId)) ids.push_back(uiId);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return ids;
}

class RecordIds : public enginetest::EngineMachine {
 protected:
  void TearDown() override {
    unsetenv("OBJ_DB_TEST");
    EngineMachine::TearDown();
  }
};

TEST_F(RecordIds, ForkedProcessesDrawSequencesOfTheirOwn) {
  // This process draws first, so a generator state that a child merely
  // inherited would give both children the same sequence.
  setenv("OBJ_DB_TEST", (tmp_ / "parent.dat").c_str(), 1);
  {
    DBMS db(DBMgrTypeObject);
    ASSERT_NE(db.table(), nullptr) << GlobalErrorState()->GetErrorMessage();
    ASSERT_NE(AddObject(db, "parent"), 0u) << GlobalErrorState()->GetErrorMessage();
  }
  // The children run one after the other, each into an empty table, so
  // nothing but their generators decides the ids.
  std::vector<uint32_t> first = IdsDrawnByAChild(tmp_ / "first.dat");
  std::vector<uint32_t> second = IdsDrawnByAChild(tmp_ / "second.dat");
  ASSERT_EQ(first.size(), static_cast<size_t>(kDraws));
  ASSERT_EQ(second.size(), static_cast<size_t>(kDraws));
  EXPECT_EQ(std::count(first.begin(), first.end(), 0u), 0) << "an add failed or drew 0";
  EXPECT_EQ(std::count(second.begin(), second.end(), 0u), 0) << "an add failed or drew 0";
  EXPECT_NE(first, second) << "two processes drew the same sequence of record ids";
}

}  // namespace
