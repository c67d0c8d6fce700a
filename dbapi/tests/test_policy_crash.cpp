// The quota server killed while it changes the policy database: a child
// process makes one change and dies just before its n-th write, for n from
// 1 until the change completes. Whatever point the crash fell on, the next
// process that opens the database finds every committed record, finds the
// interrupted change whole or not at all, and can go on changing quotas.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "PolicyFixture.h"
#include "gv/PolicyStore.h"
#include "hc/IsamFaultInjection.h"
#include "win32/Error.h"

namespace {

using gv::GravonelDbRec;
using gv::PolicyStore;

using PolicyCrashTest = PolicyTest;

// Runs change in a child that dies before its n-th database write; returns
// true when the change completed (the child was not ended by the hook).
bool RunCrashingAt(int n, const std::function<uint32_t(PolicyStore&)>& change) {
  pid_t pid = fork();
  if (pid == 0) {
    PolicyStore store;
    hc::IsamFaultInjection::CrashAtWrite(n);
    uint32_t rc = change(store);
    hc::IsamFaultInjection::Reset();
    _exit(rc == 0 ? 0 : 20);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == hc::IsamFaultInjection::kCrashExitStatus) << "child status " << code;
  return code == 0;
}

struct Case {
  const char* what;
  std::function<uint32_t(PolicyStore&)> change;
  // The interrupted change's record: the path looked for, and the limits it
  // may show (before, after); 0 for absent.
  std::string path;
  uint64_t before, after;
};

TEST_F(PolicyCrashTest, AChangeCutAtAnyWriteLeavesAStoreThatWorksAndHoldsWhatWasCommitted) {
  const std::vector<Case> cases = {
      {"a new quota", [](PolicyStore& s) {
         GravonelDbRec r = Make("\\new", "DOM\\n");
         return s.Save(&r);
       }, "\\new", 0, 1000},
      {"a changed limit", [](PolicyStore& s) {
         GravonelDbRec r;
         if (s.Find(Object("\\q3").c_str(), "DOM\\u3", &r, 0) != 0) return 1u;
         r.SetPermQuota(7777);
         return s.Save(&r);
       }, "\\q3", 1003, 7777},
      {"a deleted quota", [](PolicyStore& s) { return s.DeleteObject(Object("\\q5").c_str()); }, "\\q5", 1005, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool completed = false;
    for (int n = 1; n < 100 && !completed; ++n) {
      SCOPED_TRACE("killed before write " + std::to_string(n));
      std::filesystem::remove(data());
      std::filesystem::remove(index());
      {
        PolicyStore store;
        ASSERT_TRUE(store.IsOpen());
        for (int i = 0; i < 12; ++i) {
          GravonelDbRec r = Make("\\q" + std::to_string(i), ("DOM\\u" + std::to_string(i)).c_str(), 1000 + i);
          ASSERT_EQ(store.Save(&r), 0u);
        }
      }
      completed = RunCrashingAt(n, c.change);
      gvsvc::ProgramErrorState().Reset();
      hc::GlobalErrorState()->Reset();
      PolicyStore store;
      ASSERT_TRUE(store.IsOpen()) << "the database is refused after the crash";
      for (int i = 0; i < 12; ++i) {
        std::string path = "\\q" + std::to_string(i);
        if (path == c.path) continue;
        GravonelDbRec found;
        ASSERT_EQ(store.Find(Object(path).c_str(), ("DOM\\u" + std::to_string(i)).c_str(), &found, 0), 0u) << path;
        EXPECT_EQ(found.GetPermQuota(), 1000u + i);
      }
      std::string owner = c.path == "\\new" ? "DOM\\n" : "DOM\\u" + c.path.substr(2);
      GravonelDbRec found;
      uint32_t rc = store.Find(Object(c.path).c_str(), owner.c_str(), &found, 0);
      uint64_t limit = rc == 0 ? found.GetPermQuota() : 0;
      EXPECT_TRUE(rc == 0 || rc == ERROR_NO_MORE_ITEMS) << rc;
      EXPECT_TRUE(limit == c.before || limit == c.after) << limit;
      if (completed) EXPECT_EQ(limit, c.after);
      // The store goes on taking changes.
      GravonelDbRec later = Make("\\later", "DOM\\l");
      EXPECT_EQ(store.Save(&later), 0u);
      ASSERT_EQ(store.Find(Object("\\later").c_str(), "DOM\\l", &found, 0), 0u);
    }
    EXPECT_TRUE(completed) << "the change never completed";
  }
}

}  // namespace
