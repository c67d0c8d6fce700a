// Several processes on one Policy.dat: distinct records from each, the same
// new pair saved by all at once, and updates of one record taking turns.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "PolicyFixture.h"
#include "gv/PolicyStore.h"
#include "win32/Error.h"

namespace {

using gv::GravonelDbRec;
using gv::PolicyStore;

using PolicyProcessTest = PolicyTest;

// Runs body in n child processes at once (each gets its number) and
// returns their exit statuses.
std::vector<int> RunChildren(int n, const std::function<int(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(body(i));
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 200);
  }
  return statuses;
}

TEST_F(PolicyProcessTest, ProcessesAddTheirOwnAndOneSharedPair) {
  { PolicyStore create; ASSERT_TRUE(create.IsOpen()); }
  constexpr int kChildren = 3, kEach = 8;
  // Exit status: 10 = this child stored the shared pair, 11 = it was
  // refused with 52, anything else a failure.
  std::vector<int> statuses = RunChildren(kChildren, [](int child) {
    PolicyStore store;
    if (!store.IsOpen()) return 1;
    int shared = 0;
    for (int i = 0; i < kEach; ++i) {
      GravonelDbRec r = Make("\\p" + std::to_string(child) + "_" + std::to_string(i), "DOM\\u");
      if (store.Save(&r) != 0) return 2;
      if (i == kEach / 2) {
        GravonelDbRec s = Make("\\shared", "DOM\\all");
        uint32_t rc = store.Save(&s);
        if (rc == 0) shared = 10;
        else if (rc == ERROR_DUP_NAME) shared = 11;
        else return 3;
      }
    }
    return shared;
  });
  int stored = 0;
  for (int status : statuses) {
    EXPECT_TRUE(status == 10 || status == 11) << status;
    stored += status == 10;
  }
  EXPECT_EQ(stored, 1);

  PolicyStore store;
  std::set<uint32_t> ids;
  for (int child = 0; child < kChildren; ++child)
    for (int i = 0; i < kEach; ++i) {
      GravonelDbRec r;
      ASSERT_EQ(store.Find(Object("\\p" + std::to_string(child) + "_" + std::to_string(i)).c_str(), "DOM\\u", &r, 0),
                0u);
      EXPECT_TRUE(ids.insert(r.GetRecordId()).second) << "record id " << r.GetRecordId() << " twice";
    }
  GravonelDbRec r;
  int shared = 0;
  while (store.NextOfObject(Object("\\shared").c_str(), &r) == 0) ++shared;
  EXPECT_EQ(shared, 1);
}

TEST_F(PolicyProcessTest, ProcessesUpdateOneRecordInTurn) {
  GravonelDbRec first = Make("\\one", "DOM\\u");
  {
    PolicyStore store;
    ASSERT_EQ(store.Save(&first), 0u);
  }
  constexpr int kChildren = 2, kRounds = 10;
  std::vector<int> statuses = RunChildren(kChildren, [](int child) {
    PolicyStore store;
    for (int i = 0; i < kRounds; ++i) {
      GravonelDbRec r;
      if (store.Find(Object("\\one").c_str(), "DOM\\u", &r, 0) != 0) return 1;
      r.GetAction(child)->SetAdjustQuota(r.GetAction(child)->GetAdjustQuota() + 1);
      uint32_t rc = store.Save(&r);
      // The same record id: every save is an update, never refused; a
      // change stored by the other process in between is overwritten.
      if (rc != 0) return 2;
    }
    return 0;
  });
  for (int status : statuses) EXPECT_EQ(status, 0);
  PolicyStore store;
  GravonelDbRec r;
  ASSERT_EQ(store.Find(Object("\\one").c_str(), "DOM\\u", &r, 0), 0u);
  EXPECT_EQ(r.GetRecordId(), first.GetRecordId());
  // Each process's last save carried its own count; the other's count in
  // that save is whatever it read. The record is whole and holds a count
  // written by one of them.
  uint64_t a = r.GetAction(0)->GetAdjustQuota(), b = r.GetAction(1)->GetAdjustQuota();
  EXPECT_GE(a + b, uint64_t(kRounds));
  EXPECT_LE(a, uint64_t(kRounds));
  EXPECT_LE(b, uint64_t(kRounds));
  int count = 0;
  while (store.NextOfObject(Object("\\one").c_str(), &r) == 0) ++count;
  EXPECT_EQ(count, 1);
}

}  // namespace
