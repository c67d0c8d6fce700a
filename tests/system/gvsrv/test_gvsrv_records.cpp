// How a quota comes into being and stays in line between the filter and the
// policy database, on a booted machine with GVSrv: a new quota starts from
// what its folder holds, a folder made again gets a new quota, a damaged or
// lost quota file loses no quota, a failed save changes neither half (also
// on a full disk), a split left between the halves is mended at GVSrv's
// start, and an account's sessions are given back as they end.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QuotaDriverIo.h"
#include "QuotaServerMachine.h"
#include "gv/GVCli.h"
#include "gv/PolicyStore.h"
#include "gv/ServerCommunication.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/NamedPipe.h"

namespace {

using gvsystem::Quote;
using gvsystem::Sh;

constexpr uint64_t kMiB = 1 << 20;
// An ordinary account's share of the server's sessions (the default).
constexpr int kShare = 16;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GvsrvRecordsTest : public gvsystem::QuotaServerMachineFixture {
 protected:
  int Gvquota(const std::string& args, std::string* out) {
    return Sh(Quote(gvsystem::BuildBin() + "/gvquota") + " " + args + " 2>&1", out);
  }

  void MakeFolder(const std::string& name) {
    std::string at = Quote(MountPoint('C') + "/" + name);
    ASSERT_EQ(Sh("mkdir -p " + at + " && chmod 0777 " + at), 0);
  }

  // The NT device and path of "C:\<name>".
  void Names(const std::string& name, std::string* device, std::string* path) {
    gv::GVCli cli;
    char d[100] = "", p[100] = "";
    ASSERT_EQ(cli.ParseDeviceFile(d, p, ("C:\\" + name).c_str()), 0u);
    *device = d;
    *path = p;
  }

  // A general quota of C:\<name> as a client makes one anew.
  gv::GravonelDbRec NewQuota(const std::string& name, uint64_t limit) {
    std::string device, path;
    Names(name, &device, &path);
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device.c_str(), path.c_str());
    record.SetFileOwner(nullptr);
    record.SetPermQuota(limit);
    return record;
  }

  // The filter's entry (driver half only): 0 with *limit and *used, or the
  // client's code (2: none).
  uint32_t FilterEntry(const std::string& name, uint64_t* limit, uint64_t* used = nullptr) {
    std::string device, path;
    Names(name, &device, &path);
    gv::GVCli cli;
    gv::GravonelDbRec record;
    uint32_t rc = cli.Get(&record, device.c_str(), path.c_str(), "", 1);
    if (rc == 0) {
      *limit = record.GetPermQuota();
      if (used) *used = record.GetUsedQuota();
    }
    return rc;
  }

  // The policy database's record of the general entry: 0 with *limit, or
  // 259 (none).
  uint32_t PolicyRecord(const std::string& name, uint64_t* limit) {
    std::string device, path;
    Names(name, &device, &path);
    gv::PolicyStore store;
    gv::GravonelDbRec record;
    uint32_t rc = store.Find((device + path).c_str(), "", &record, 1);
    if (rc == 0) *limit = record.GetPermQuota();
    return rc;
  }

  int PolicyRecordsOf(const std::string& name) {
    std::string device, path;
    Names(name, &device, &path);
    gv::PolicyStore store;
    gv::GravonelDbRec record;
    int records = 0;
    while (store.NextOfObject((device + path).c_str(), &record) == 0) ++records;
    return records;
  }

  std::string EventLog() { return ReadAll(Root() + "/log/Application.evtlog"); }

  void StartServer() {
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(GvWaitServiceState(service_, SERVICE_RUNNING, 60000)) << "GVServer is not running after 60 s";
  }

  void RestartServer() {
    ASSERT_TRUE(GvStopServiceAndWait(service_, 30000));
    StartServer();
  }

  // Stops GVSrv and the machine, runs while_down, starts both again.
  void RestartMachine(const std::function<void()>& while_down) {
    gvsystem::StopService(&service_, 30000);
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    std::string out;
    ASSERT_TRUE(Stop(&out)) << out;
    while_down();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Start(&out)) << out;
    for (char letter : {'C', 'D'}) chmod(MountPoint(letter).c_str(), 01777);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceA(manager_, "GVServer", SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr);
    StartServer();
  }
};

// A quota set on a folder that already holds files starts from what it
// holds, whichever client makes it: gvquota, or a client's save as the
// console's New Object sends it (asking for no recount).
TEST_F(GvsrvRecordsTest, ANewQuotaStartsFromWhatItsFolderHolds) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  MakeFolder("k");
  MakeFolder("k2");
  std::string k = Quote(MountPoint('C') + "/k");
  std::string out;
  ASSERT_EQ(user.Run("head -c 800000 /dev/zero > " + k + "/before", &out), 0) << out;
  ASSERT_EQ(Gvquota("set 'C:\\k' 1048576", &out), 0) << out;
  EXPECT_NE(out.find("used 802816 bytes"), std::string::npos) << "800,000 bytes in 4,096-byte clusters: " << out;
  EXPECT_NE(user.Run("head -c 900000 /dev/zero > " + k + "/after", &out), 0) << "the write past the limit passed";
  uint64_t limit = 0, used = 0;
  ASSERT_EQ(FilterEntry("k", &limit, &used), 0u);
  EXPECT_LE(used, 1048576u);
  ASSERT_EQ(Sh("find " + k + " -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'", &out), 0);
  EXPECT_LE(std::stoull(out), 1048576u) << "bytes in the folder";

  ASSERT_EQ(user.Run("head -c 300000 /dev/zero > " + Quote(MountPoint('C') + "/k2/before"), &out), 0) << out;
  gv::GVCli console;
  gv::GravonelDbRec record = NewQuota("k2", 4 * kMiB);
  ASSERT_EQ(console.Save(&record, 0), 0u);
  ASSERT_EQ(FilterEntry("k2", &limit, &used), 0u);
  EXPECT_EQ(used, 303104u) << "counted before the save answered";
}

// A quota folder removed (its quota goes with it in the filter, while the
// policy record stays behind) and made again gets a new quota, from gvquota
// and from a save of a record made from a template (which carries a record
// id of its own).
TEST_F(GvsrvRecordsTest, AFolderMadeAgainGetsANewQuota) {
  MakeFolder("r");
  std::string r = Quote(MountPoint('C') + "/r");
  std::string out;
  ASSERT_EQ(Gvquota("set 'C:\\r' 1048576", &out), 0) << out;
  ASSERT_EQ(Sh("rmdir " + r + " && mkdir -m 0777 " + r), 0);
  uint64_t limit = 0;
  ASSERT_EQ(FilterEntry("r", &limit), 2u) << "the filter dropped the removed folder's quota";
  ASSERT_EQ(PolicyRecordsOf("r"), 1) << "its policy record stays behind";

  EXPECT_EQ(Gvquota("set 'C:\\r' 2097152", &out), 0) << out;
  ASSERT_EQ(FilterEntry("r", &limit), 0u);
  EXPECT_EQ(limit, 2097152u);
  ASSERT_EQ(PolicyRecord("r", &limit), 0u);
  EXPECT_EQ(limit, 2097152u);
  EXPECT_EQ(PolicyRecordsOf("r"), 1) << "the stale record was replaced";

  ASSERT_EQ(Sh("rmdir " + r + " && mkdir -m 0777 " + r), 0);
  gv::GVCli console;
  gv::GravonelDbRec from_template = NewQuota("r", 3 * kMiB);
  from_template.SetRecordId(4242);
  EXPECT_EQ(console.Save(&from_template, 0), 0u);
  ASSERT_EQ(PolicyRecord("r", &limit), 0u);
  EXPECT_EQ(limit, 3 * kMiB);
  EXPECT_EQ(PolicyRecordsOf("r"), 1);
  ASSERT_EQ(FilterEntry("r", &limit), 0u);
  EXPECT_EQ(limit, 3 * kMiB);
}

// A save whose filter half was made and whose database half never was (the
// server killed between them) leaves the filter with a limit the database
// does not hold: GVSrv's next start makes the filter follow the database,
// and says so.
TEST_F(GvsrvRecordsTest, TheServersStartMendsASplitSave) {
  MakeFolder("s");
  std::string out;
  ASSERT_EQ(Gvquota("set 'C:\\s' 1048576", &out), 0) << out;
  std::string device, path;
  Names("s", &device, &path);
  gv::GravonelDbRec record = NewQuota("s", 3 * kMiB);
  gvsystem::StopService(&service_, 30000);
  {
    gv::QuotaDriverIo filter_half;
    ASSERT_EQ(filter_half.Save(&record, 0), 0u);
    gv::GravonelBaseDbRec entry;
    ASSERT_EQ(filter_half.GetOwnerEntry(device.c_str(), path.c_str(), "", &entry), 0u);
    ASSERT_EQ(entry.GetPermQuota(), 3 * kMiB);
  }
  uint64_t limit = 0;
  service_ = OpenServiceA(manager_, "GVServer", SERVICE_ALL_ACCESS);
  ASSERT_NE(service_, nullptr);
  StartServer();
  ASSERT_EQ(FilterEntry("s", &limit), 0u);
  EXPECT_EQ(limit, 1048576u) << "the filter follows the policy database";
  ASSERT_EQ(PolicyRecord("s", &limit), 0u);
  EXPECT_EQ(limit, 1048576u);
  EXPECT_EQ(Count(EventLog(), "C:\\s in the filter (limit 3145728 bytes) differed from the policy database"), 1u)
      << EventLog();
  RestartServer();
  EXPECT_EQ(Count(EventLog(), "differed from the policy database"), 1u) << "in line now: nothing more to say";
}

// ---- Renamed quota folders -----------------------------------------------------------

// Two quota folders of an ordinary account swap names (seven times in a
// row, ending swapped): each keeps its own
// limit, as the filter enforces and gvquota shows it, before and after
// GVServer's restart and the machine's, with the policy service following
// the renames or without it (as scripts/demo boots).
class SwappedFoldersTest : public GvsrvRecordsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GvsrvRecordsTest::SetUp();
    if (HasFatalFailure() || IsSkipped() || !GetParam()) return;
    ASSERT_TRUE(gvsystem::StartBuiltService(manager_, "GVPolicy", "GVPolicy", &policy_));
  }
  void TearDown() override {
    gvsystem::StopService(&policy_, 30000);
    GvsrvRecordsTest::TearDown();
  }
  void StartPolicyAgain() {
    if (!GetParam()) return;
    CloseServiceHandle(policy_);
    policy_ = OpenServiceA(manager_, "GVPolicy", SERVICE_ALL_ACCESS);
    ASSERT_NE(policy_, nullptr);
    ASSERT_TRUE(StartServiceA(policy_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(GvWaitServiceState(policy_, SERVICE_RUNNING, 60000));
  }
  SC_HANDLE policy_ = nullptr;
};

TEST_P(SwappedFoldersTest, EachFolderKeepsItsOwnLimit) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  const std::string top = MountPoint('C') + "/u";
  ASSERT_EQ(Sh("mkdir -p " + Quote(top) + " && chown " + user.name() + " " + Quote(top)), 0);
  ASSERT_EQ(user.Run("mkdir " + Quote(top + "/small") + " " + Quote(top + "/big")), 0);
  std::string out;
  // The big quota first: its record is the older one.
  ASSERT_EQ(Gvquota("set 'C:\\u\\big' 67108864", &out), 0) << out;
  ASSERT_EQ(Gvquota("set 'C:\\u\\small' 1048576", &out), 0) << out;
  // Seven swaps in a row: the two folders end swapped once.
  ASSERT_EQ(user.Run("cd " + Quote(top) + " && for i in 1 2 3 4 5 6 7; do mv small t && mv big small && mv t big "
                     "|| exit 1; done",
                     &out),
            0)
      << out;
  // Where each limit is now: the 1 MiB folder is named big, the 64 MiB one small.
  auto holds = [&](const char* when) {
    SCOPED_TRACE(when);
    std::string got;
    EXPECT_EQ(Gvquota("get 'C:\\u\\big'", &got), 0) << got;
    EXPECT_NE(got.find("limit 1048576 bytes"), std::string::npos) << got;
    EXPECT_EQ(Gvquota("get 'C:\\u\\small'", &got), 0) << got;
    EXPECT_NE(got.find("limit 67108864 bytes"), std::string::npos) << got;
    EXPECT_NE(user.Run("head -c 8388608 /dev/zero > " + Quote(top + "/big/f"), &got), 0)
        << "8 MiB went into the 1 MiB folder";
    EXPECT_EQ(user.Run("head -c 8388608 /dev/zero > " + Quote(top + "/small/f"), &got), 0)
        << "the 64 MiB folder refused 8 MiB: " << got;
    EXPECT_EQ(user.Run("rm -f " + Quote(top + "/big/f") + " " + Quote(top + "/small/f")), 0);
  };
  holds("after the swap");
  RestartServer();
  holds("after GVServer's restart");
  RestartMachine([] {});
  if (HasFatalFailure()) return;
  StartPolicyAgain();
  holds("after the machine's restart");
  EXPECT_EQ(Count(EventLog(), "now follows the database's record"), 0u) << EventLog();
}

INSTANTIATE_TEST_SUITE_P(Services, SwappedFoldersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithPolicy") : std::string("ServerOnly");
                         });

// A quota folder renamed away (a name too long for its record is refused;
// then a plain burst of renames) leaves nothing at its old name: another
// account's folder made there later has no quota, also after GVServer's
// and the machine's restart, while the renamed folder keeps its own.
TEST_F(GvsrvRecordsTest, AnotherAccountsFolderAtAnOldNameGetsNoQuota) {
  gvsystem::TestUser ann, bob;
  ASSERT_TRUE(ann.ok() && bob.ok());
  const std::string root = MountPoint('C');
  std::string out;
  ASSERT_EQ(ann.Run("mkdir " + Quote(root + "/plong")), 0);
  ASSERT_EQ(Gvquota("set 'C:\\plong' 1048576", &out), 0) << out;
  // 80 characters: the record's object name would pass its 99 bytes.
  EXPECT_NE(ann.Run("mv " + Quote(root + "/plong") + " " + Quote(root + "/" + std::string(80, 'x')), &out), 0)
      << "a rename past what the record holds passed";
  std::string burst = "cd " + Quote(root) + " && mv plong p0";
  for (int i = 0; i < 20; ++i) burst += " && mv p" + std::to_string(i) + " p" + std::to_string(i + 1);
  ASSERT_EQ(ann.Run(burst + " && mv p20 plong2", &out), 0) << out;
  ASSERT_EQ(bob.Run("mkdir " + Quote(root + "/plong")), 0);
  auto holds = [&](const char* when) {
    SCOPED_TRACE(when);
    std::string got;
    EXPECT_EQ(bob.Run("head -c 3145728 /dev/zero > " + Quote(root + "/plong/f"), &got), 0)
        << "bob's folder took the old quota: " << got;
    EXPECT_EQ(bob.Run("rm -f " + Quote(root + "/plong/f")), 0);
    EXPECT_NE(Gvquota("get 'C:\\plong'", &got), 0) << got;
    EXPECT_EQ(Gvquota("get 'C:\\plong2'", &got), 0) << got;
    EXPECT_NE(got.find("limit 1048576 bytes"), std::string::npos) << got;
    EXPECT_NE(ann.Run("head -c 2097152 /dev/zero > " + Quote(root + "/plong2/f"), &got), 0)
        << "2 MiB went into the 1 MiB folder";
    ann.Run("rm -f " + Quote(root + "/plong2/f"));
  };
  holds("at once");
  RestartServer();
  holds("after GVServer's restart");
  // The record names the folder where it is now, and none the old name.
  uint64_t limit = 0;
  EXPECT_EQ(PolicyRecord("plong2", &limit), 0u);
  EXPECT_EQ(limit, 1048576u);
  EXPECT_EQ(PolicyRecord("plong", &limit), 259u);
  RestartMachine([] {});
  if (HasFatalFailure()) return;
  holds("after the machine's restart");
  EXPECT_EQ(Count(EventLog(), "was missing in the filter; it was put back"), 0u) << EventLog();
}

// ---- A folder's identity ------------------------------------------------------------

// Stops GVServer; StartServerAgain starts it once more.
class IdentityTest : public GvsrvRecordsTest {
 protected:
  void StopServer() { gvsystem::StopService(&service_, 30000); }
  void StartServerAgain() {
    service_ = OpenServiceA(manager_, "GVServer", SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr);
    StartServer();
  }
  // That the filter's entry (in_filter) or the policy record of C:\<name>
  // is there with the limit.
  void ExpectLimit(const std::string& name, uint64_t expected, bool in_filter) {
    uint64_t limit = 0;
    EXPECT_EQ(in_filter ? FilterEntry(name, &limit) : PolicyRecord(name, &limit), 0u) << name;
    EXPECT_EQ(limit, expected) << name;
  }
  uint32_t RecordIdOf(const std::string& name) {
    std::string device, path;
    Names(name, &device, &path);
    gv::GravonelDbRec record;
    return gv::PolicyStore().Find((device + path).c_str(), "", &record, 1) == 0 ? record.GetRecordId() : 0;
  }
};

// The quota file restored from an older copy, in which the 1 MiB folder's
// entry keeps the record id of the 64 MiB folder's quota: the entry and that
// record are not one quota, nor is the entry one with the folder's own
// record. GVServer's start names both, moves neither, and the folder keeps
// refusing past its own 1 MiB, at every start.
TEST_F(IdentityTest, AnEntryKeepingAnotherFoldersRecordIdIsNotGivenThatQuota) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  const std::string root = MountPoint('C');
  std::string out;
  ASSERT_EQ(user.Run("mkdir " + Quote(root + "/big") + " " + Quote(root + "/small")), 0);
  ASSERT_EQ(Gvquota("set 'C:\\big' 67108864", &out), 0) << out;
  ASSERT_EQ(Gvquota("set 'C:\\small' 1048576", &out), 0) << out;
  const uint32_t big_id = RecordIdOf("big"), small_id = RecordIdOf("small");
  ASSERT_NE(big_id, 0u);
  ASSERT_NE(small_id, 0u);
  std::string big_device, big_path;
  Names("big", &big_device, &big_path);
  const gv::GravonelDbRec small = NewQuota("small", 0);
  StopServer();
  {
    gv::QuotaDriverIo filter;
    ASSERT_EQ(filter.DeleteObject(big_device.c_str(), big_path.c_str()), 0u);
    ASSERT_EQ(filter.StampRecordId(small, static_cast<uint16_t>(big_id)), 0u);
  }
  StartServerAgain();
  if (HasFatalFailure()) return;
  const std::string said = "The quota of C:\\big in the policy database (record " + std::to_string(big_id) +
                           ", limit 67108864 bytes) and the filter's quota of C:\\small (record id " +
                           std::to_string(big_id) + ", limit 1048576 bytes) are not one quota";
  const std::string said_of_small = "The quota of C:\\small in the policy database (record " +
                                    std::to_string(small_id) + ", limit 1048576 bytes) and the filter's quota of " +
                                    "C:\\small (record id " + std::to_string(big_id) + ", limit 1048576 bytes)";
  auto holds = [&](const char* when, size_t times) {
    SCOPED_TRACE(when);
    std::string got;
    EXPECT_NE(user.Run("head -c 2097152 /dev/zero > " + Quote(root + "/small/f"), &got), 0)
        << "2 MiB went into the 1 MiB folder";
    user.Run("rm -f " + Quote(root + "/small/f"));
    EXPECT_EQ(Gvquota("get 'C:\\small'", &got), 0) << got;
    EXPECT_NE(got.find("limit 1048576 bytes"), std::string::npos) << got;
    uint64_t limit = 0;
    EXPECT_EQ(FilterEntry("big", &limit), 2u) << "put back although its id is the other folder's entry's";
    const std::string events = EventLog();
    EXPECT_EQ(Count(events, said), times) << events;
    EXPECT_EQ(Count(events, said_of_small), times) << events;
    EXPECT_EQ(Count(events, "now names its folder as the filter does"), 0u) << events;
    EXPECT_EQ(Count(events, "is not the folder it was set on"), 0u) << events;
    // Neither record was renamed onto the other's folder.
    ExpectLimit("big", 67108864u, false);
    ExpectLimit("small", 1048576u, false);
  };
  holds("at the start", 1);
  RestartServer();
  holds("at the next start", 2);
  // The administrator sets the folder's quota anew: the entry now keeps its
  // folder's own record, and the next start, finding the other record in no
  // entry and its folder still there, puts that quota back on its folder.
  ASSERT_EQ(Gvquota("set 'C:\\small' 2097152", &out), 0) << out;
  EXPECT_EQ(RecordIdOf("small"), small_id);
  RestartServer();
  const std::string events = EventLog();
  EXPECT_EQ(Count(events, said), 2u) << events;
  EXPECT_EQ(Count(events, "The quota of C:\\big was missing in the filter; it was put back"), 1u) << events;
  ExpectLimit("big", 67108864u, true);
  ExpectLimit("small", 2097152u, true);
  EXPECT_NE(user.Run("head -c 3145728 /dev/zero > " + Quote(root + "/small/f"), &out), 0)
      << "3 MiB went into the 2 MiB folder";
}

// The backing folder of C: on an ext4 file system of the test's own, where a
// folder made right after another was removed takes its inode number.
class Ext4IdentityTest : public IdentityTest {
 protected:
  void BeforeStart() override {
    const std::string at = Backing('C'), image = Root() + "/c.ext4";
    ASSERT_EQ(Sh("truncate -s 32M " + Quote(image) + " && mkfs.ext4 -q -F -N 256 " + Quote(image) + " && mv " +
                 Quote(at) + " " + Quote(at + ".keep") + " && mkdir " + Quote(at) + " && mount -o loop " +
                 Quote(image) + " " + Quote(at) + " && chmod --reference=" + Quote(at + ".keep") + " " + Quote(at) +
                 " && cp -a " + Quote(at + ".keep") + "/. " + Quote(at) + " && rm -rf " + Quote(at + ".keep")),
              0);
    mounted_ = at;
  }
  void TearDown() override {
    IdentityTest::TearDown();
    if (!mounted_.empty()) Sh("umount -l " + Quote(mounted_));
  }
  std::string mounted_;
};

// One account's quota folder removed while GVServer was down (and GVPolicy
// with it), another account's folder made at its name with its inode
// number: GVServer's start gives the new folder no quota, and says so.
TEST_F(Ext4IdentityTest, AFolderMadeAgainWithTheRemovedOnesInodeNumberGetsNoQuotaBack) {
  gvsystem::TestUser ann, bob;
  ASSERT_TRUE(ann.ok() && bob.ok());
  const std::string folder = MountPoint('C') + "/proj";
  std::string out, inode_before, inode_after;
  ASSERT_EQ(ann.Run("mkdir " + Quote(folder)), 0);
  ASSERT_EQ(Gvquota("set 'C:\\proj' 1048576", &out), 0) << out;
  EXPECT_NE(ann.Run("head -c 2097152 /dev/zero > " + Quote(folder + "/f"), &out), 0) << "the quota is not enforced";
  ASSERT_EQ(ann.Run("rm -f " + Quote(folder + "/f")), 0);
  ASSERT_EQ(Sh("stat -c %i " + Quote(folder), &inode_before), 0);
  StopServer();
  ASSERT_EQ(ann.Run("rmdir " + Quote(folder)), 0);
  ASSERT_EQ(bob.Run("mkdir " + Quote(folder)), 0);
  ASSERT_EQ(Sh("stat -c %i " + Quote(folder), &inode_after), 0);
  ASSERT_EQ(inode_after, inode_before) << "ext4 gave the new folder another inode number: nothing to tell apart";
  StartServerAgain();
  if (HasFatalFailure()) return;
  auto holds = [&](const char* when) {
    SCOPED_TRACE(when);
    std::string got;
    EXPECT_EQ(bob.Run("head -c 3145728 /dev/zero > " + Quote(folder + "/f"), &got), 0)
        << "bob's folder took ann's quota: " << got;
    bob.Run("rm -f " + Quote(folder + "/f"));
    EXPECT_NE(Gvquota("get 'C:\\proj'", &got), 0) << got;
  };
  holds("at the start");
  const std::string events = EventLog();
  EXPECT_EQ(Count(events, "was missing in the filter; it was put back"), 0u) << events;
  EXPECT_EQ(Count(events, "The quota of C:\\proj in the policy database (record"), 1u) << events;
  EXPECT_EQ(Count(events, "is not the folder it was set on: it was not put on that folder"), 1u)
      << "the generation tells the folders apart: " << events;
  RestartServer();
  holds("at the next start");
}

// ---- A quota file or policy database restored from an older copy ------------------

// A state built as an administrator makes it: quotas set, one copy taken
// aside (of the quota file, with the machine down, or of the policy
// database, with GVServer down), quotas and folders changed, the older copy
// put back, and a start. Then one gvquota command on C:\a, whose entry or
// record is then not one quota with the other half.
struct Restored {
  const char* name;
  bool quota_file;  // the quota file is put back, else the policy database
  // Steps before the copy is taken and after it: "as user: <shell command>"
  // (run in C:), else gvquota's arguments (an administrator's "list" after
  // a rename: the records name the folders where the filter has them).
  std::vector<std::string> before, after;
  const char* act;    // gvquota's arguments
  const char* says;   // in its output
  // The first quota set on C:\a (1 MiB) keeps its record with its limit,
  // named C:\<record_at>; null: that record is gone (the folder it was set
  // on was given a record of its own in its place).
  const char* record_at;
  int records_at_a;  // policy records named C:\a afterwards
  // The filter's limits afterwards (0: no quota), each enforced.
  std::vector<std::pair<const char*, uint64_t>> limits;
  const char* event;  // said in the event log afterwards, or null
  // When given: GVServer starts again afterwards, and its start says
  // nothing more of a quota that is not one with its record naming this
  // (the folder the command acted on).
  const char* quiet_at_start = nullptr;
};

void PrintTo(const Restored& restored, std::ostream* out) { *out << restored.name; }

class RestoredCopyTest : public IdentityTest, public ::testing::WithParamInterface<Restored> {
 protected:
  // C:'s quota file, or the policy database's files.
  std::vector<std::string> Files(bool quota_file) {
    if (quota_file) return {Root() + "/SystemRoot/system32/drivers/GvQuotas.dat"};
    const std::string bin = Root() + "/Program Files/Gravonel/bin/";
    return {bin + "Policy.dat", bin + "Policy.idx"};
  }
  // Copies the files aside (back: puts the copies in their place) while
  // their owner is down.
  void Copy(bool quota_file, bool back) {
    std::string command = "true";
    for (const std::string& file : Files(quota_file))
      command += " && cp -p " + (back ? Quote(file + ".older") + " " + Quote(file) : Quote(file) + " " + Quote(file + ".older"));
    if (quota_file) {
      RestartMachine([&] { ASSERT_EQ(Sh(command), 0) << command; });
    } else {
      StopServer();
      ASSERT_EQ(Sh(command), 0) << command;
      StartServerAgain();
    }
  }
  // The record ids the filter's entries keep (0: none), one for each entry.
  std::vector<uint16_t> EntryIds() {
    std::vector<uint16_t> ids;
    gv::QuotaDriverIo walk;
    gv::GravonelBaseDbRec entry;
    for (int i = 0; i < 4096; ++i) {
      const uint32_t rc = walk.GetNext(&entry);
      if (rc == 259) break;
      EXPECT_EQ(rc, 0u);
      if (rc != 0) break;
      ids.push_back(walk.KeptRecordId());
    }
    return ids;
  }
  void Steps(const gvsystem::TestUser& user, const std::vector<std::string>& steps) {
    const std::string as_user = "as user: ";
    std::string out;
    for (const std::string& step : steps) {
      if (step.rfind(as_user, 0) == 0) {
        ASSERT_EQ(user.Run("cd " + Quote(MountPoint('C')) + " && " + step.substr(as_user.size()), &out), 0)
            << step << ": " << out;
      } else {
        ASSERT_EQ(Gvquota(step, &out), 0) << step << ": " << out;
      }
    }
  }
};

TEST_P(RestoredCopyTest, NoPartyActsOnAnotherFoldersRecord) {
  const Restored& restored = GetParam();
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  Steps(user, restored.before);
  if (HasFatalFailure()) return;
  const uint32_t id = RecordIdOf("a");
  ASSERT_NE(id, 0u);
  Copy(restored.quota_file, false);
  if (HasFatalFailure()) return;
  Steps(user, restored.after);
  if (HasFatalFailure()) return;
  Copy(restored.quota_file, true);
  if (HasFatalFailure()) return;

  std::string out;
  EXPECT_EQ(Gvquota(restored.act, &out), 0) << out;
  EXPECT_NE(out.find(restored.says), std::string::npos) << out;
  if (restored.record_at != nullptr) {
    gv::GravonelDbRec record;
    ASSERT_EQ(gv::PolicyStore().FindById(id, &record), 0u) << "the record of the first quota on C:\\a is gone";
    std::string device, path;
    Names(restored.record_at, &device, &path);
    EXPECT_STREQ(record.GetObjectName(), (device + path).c_str());
    EXPECT_EQ(record.GetPermQuota(), kMiB);
  } else {
    gv::GravonelDbRec record;
    EXPECT_EQ(gv::PolicyStore().FindById(id, &record), 259u) << "still named " << record.GetObjectName();
  }
  {
    // No two entries keep one record id.
    std::vector<uint16_t> ids = EntryIds();
    std::erase(ids, 0);
    std::sort(ids.begin(), ids.end());
    const auto twice = std::adjacent_find(ids.begin(), ids.end());
    EXPECT_TRUE(twice == ids.end()) << "two entries keep record id " << *twice;
  }
  EXPECT_EQ(PolicyRecordsOf("a"), restored.records_at_a);
  for (const auto& [name, expected] : restored.limits) {
    SCOPED_TRACE(name);
    uint64_t limit = 0;
    if (expected == 0) {
      EXPECT_EQ(FilterEntry(name, &limit), 2u) << "a quota of " << limit << " bytes";
      continue;
    }
    ASSERT_EQ(FilterEntry(name, &limit), 0u);
    EXPECT_EQ(limit, expected);
    // A MiB past a small limit is refused; 5 MiB go into a large one.
    const std::string file = Quote(MountPoint('C') + "/" + name + "/f");
    const bool past = expected <= 4 * kMiB;
    const int rc = user.Run("head -c " + std::to_string((past ? expected : 4 * kMiB) + kMiB) + " /dev/zero > " + file,
                            &out);
    if (past) EXPECT_NE(rc, 0) << "a MiB past the limit went in";
    else EXPECT_EQ(rc, 0) << out;
    user.Run("rm -f " + file);
  }
  if (restored.event) EXPECT_EQ(Count(EventLog(), restored.event), 1u) << EventLog();
  if (restored.quiet_at_start) {
    const std::string said = std::string("are not one quota");
    auto naming = [&](const std::string& events) {
      size_t n = 0;
      std::istringstream lines(events);
      for (std::string line; std::getline(lines, line);)
        if (line.find(said) != std::string::npos && line.find(restored.quiet_at_start) != std::string::npos) ++n;
      return n;
    };
    const size_t before = naming(EventLog());
    StopServer();
    StartServerAgain();
    if (HasFatalFailure()) return;
    EXPECT_EQ(naming(EventLog()), before) << EventLog();
  }
}

INSTANTIATE_TEST_SUITE_P(
    RestoredStates, RestoredCopyTest,
    ::testing::Values(
        // The 1 MiB and the 64 MiB folder swapped names after the copy: each
        // entry of the older quota file keeps the other folder's record id.
        // Deleting C:\a's quota deletes its entry and the record of the
        // folder there, never the record of the folder now at C:\b.
        Restored{"DeleteAfterTheQuotaFileFromBeforeASwap",
                 true,
                 {"as user: mkdir a b", "set 'C:\\a' 1048576", "set 'C:\\b' 67108864"},
                 {"as user: mv a t && mv b a && mv t b", "list"},
                 "delete 'C:\\a'",
                 "quota of C:\\a deleted",
                 "b",
                 0,
                 {{"a", 0}, {"b", 67108864}},
                 "was deleted; the record was left to its own folder's quota, unchanged"},
        // The folder was renamed to C:\b and a new one made at C:\a after the
        // copy: the older file's entry at C:\a keeps the id of the record of
        // the folder now at C:\b. A read makes no record for it.
        Restored{"ReadAfterTheQuotaFileFromBeforeARename",
                 true,
                 {"as user: mkdir a", "set 'C:\\a' 1048576"},
                 {"as user: mv a b && mkdir a", "list"},
                 "get 'C:\\a'",
                 "limit 1048576 bytes",
                 "b",
                 0,
                 {{"a", 1048576}, {"b", 0}},
                 nullptr},
        // The same state; the administrator sets C:\a's quota anew: it gets a
        // record of its own, and the other folder's stays as it was.
        Restored{"SaveAfterTheQuotaFileFromBeforeARename",
                 true,
                 {"as user: mkdir a", "set 'C:\\a' 1048576"},
                 {"as user: mv a b && mkdir a", "list"},
                 "set 'C:\\a' 2097152",
                 "quota set on C:\\a",
                 "b",
                 1,
                 {{"a", 2097152}, {"b", 0}},
                 nullptr},
        // The quota was deleted and set again after the copy: the older
        // database's record of C:\a is in no entry and keeps the folder's
        // identity. A read joins it; it is not replaced.
        Restored{"ReadAfterThePolicyDatabaseFromBeforeTheQuotaWasSetAgain",
                 false,
                 {"as user: mkdir a", "set 'C:\\a' 1048576"},
                 {"delete 'C:\\a'", "set 'C:\\a' 2097152"},
                 "get 'C:\\a'",
                 "limit 2097152 bytes",
                 "a",
                 1,
                 {{"a", 2097152}},
                 nullptr},
        // The folder went to C:\b and lost its quota there, and a new folder
        // at C:\a got one, after the copy: the older database's record named
        // C:\a keeps the identity of the folder now at C:\b. A read leaves it
        // and makes none over it.
        Restored{"ReadAfterThePolicyDatabaseFromBeforeTheFolderWasReplaced",
                 false,
                 {"as user: mkdir a", "set 'C:\\a' 1048576"},
                 {"as user: mv a b", "delete 'C:\\b'", "as user: mkdir a", "set 'C:\\a' 2097152"},
                 "get 'C:\\a'",
                 "limit 2097152 bytes",
                 "a",
                 1,
                 {{"a", 2097152}, {"b", 0}},
                 nullptr},
        // The swap of the first row; the administrator sets C:\a's quota
        // anew. Its own record is the one the entry at C:\b keeps the id
        // of: it is stored anew for C:\a, the entry at C:\b keeps its id
        // and limit, and the next start says nothing more of C:\a.
        Restored{"SaveAfterTheQuotaFileFromBeforeASwap",
                 true,
                 {"as user: mkdir a b", "set 'C:\\a' 1048576", "set 'C:\\b' 67108864"},
                 {"as user: mv a t && mv b a && mv t b", "list"},
                 "set 'C:\\a' 2097152",
                 "quota set on C:\\a",
                 "b",
                 1,
                 {{"a", 2097152}, {"b", 67108864}},
                 nullptr,
                 "the filter's quota of C:\\a (record id"},
        // The folder was renamed to C:\b (its record followed) and a new
        // one made at C:\a after the copy: the older file's entry at C:\a
        // keeps the id of the record of the folder at C:\b, which has no
        // entry. Setting C:\b's quota gives that folder a record of its
        // own in place of that one; the record is not put on the entry at
        // C:\a, whose folder is not its, and that entry keeps its limit.
        Restored{"SaveOfTheRenamedFolderAfterTheQuotaFileFromBeforeTheRename",
                 true,
                 {"as user: mkdir a", "set 'C:\\a' 1048576"},
                 {"as user: mv a b && mkdir a", "list"},
                 "set 'C:\\b' 2097152",
                 "quota set on C:\\b",
                 nullptr,
                 0,
                 {{"a", 1048576}, {"b", 2097152}},
                 nullptr},
        // The folder went to C:\b, its quota was deleted and set there
        // anew, and a new folder at C:\a got one, after the copy: the older
        // database's record named C:\a keeps the identity of the folder at
        // C:\b, whose quota is in force. Setting C:\a's quota leaves that
        // record and gives C:\a a record of its own beside it.
        Restored{"SaveAfterThePolicyDatabaseFromBeforeTheFolderMoved",
                 false,
                 {"as user: mkdir a", "set 'C:\\a' 1048576"},
                 {"as user: mv a b", "delete 'C:\\b'", "set 'C:\\b' 4194304", "as user: mkdir a",
                  "set 'C:\\a' 2097152"},
                 "set 'C:\\a' 8388608",
                 "quota set on C:\\a",
                 "a",
                 2,
                 {{"a", 8388608}, {"b", 4194304}},
                 nullptr}),
    [](const ::testing::TestParamInfo<Restored>& info) { return std::string(info.param.name); });

// ---- A damaged or lost quota file --------------------------------------------------

struct Damage {
  const char* name;
  const char* command;  // run on the quota file while the machine is down
  size_t lost;          // quotas the filter no longer has
  const char* filter_says;  // the count the filter's event names, or null for no event
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedQuotaFileTest : public GvsrvRecordsTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedQuotaFileTest, LosesNoQuota) {
  const Damage& damage = GetParam();
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  std::string out;
  for (const char* name : {"q1", "q2", "q3"}) {
    MakeFolder(name);
    ASSERT_EQ(Sh("head -c 102400 /dev/zero > " + Quote(MountPoint('C') + "/" + name + "/held")), 0);
    ASSERT_EQ(Gvquota(std::string("set 'C:\\") + name + "' 1048576", &out), 0) << out;
  }
  // A record of a folder that no longer exists: stale, not put back.
  {
    gv::GravonelDbRec gone = NewQuota("gone", kMiB);
    ASSERT_EQ(gv::PolicyStore().Save(&gone), 0u);
  }
  const std::string file = Root() + "/SystemRoot/system32/drivers/GvQuotas.dat";
  RestartMachine([&] {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 2 * 2048 + 1996) << "three records";
    ASSERT_EQ(Sh("F=" + Quote(file) + "; " + damage.command), 0) << damage.name;
  });
  if (HasFatalFailure()) return;

  std::string events = EventLog();
  if (damage.filter_says == nullptr) {
    EXPECT_EQ(Count(events, "GvQuotas.dat is damaged"), 0u) << events;
  } else {
    EXPECT_EQ(Count(events, std::string("GvQuotas.dat is damaged: ") + damage.filter_says + " quota object"), 1u)
        << events;
  }
  EXPECT_EQ(Count(events, "was missing in the filter; it was put back from the policy database"), damage.lost)
      << events;
  EXPECT_EQ(Count(events, "C:\\gone in the policy database was not put back into the filter: its folder no "
                          "longer exists"),
            1u)
      << events;
  for (const char* name : {"q1", "q2", "q3"}) {
    uint64_t limit = 0, used = 0;
    ASSERT_EQ(FilterEntry(name, &limit, &used), 0u) << name;
    EXPECT_EQ(limit, 1048576u) << name;
    EXPECT_EQ(used, 102400u) << name << ": counted";
  }
  EXPECT_NE(user.Run("head -c 2097152 /dev/zero > " + Quote(MountPoint('C') + "/q2/big"), &out), 0)
      << "a 2 MB write into a 1 MB quota passed";
  uint64_t limit = 0;
  uint32_t gone = FilterEntry("gone", &limit);
  EXPECT_TRUE(gone == ERROR_FILE_NOT_FOUND || gone == ERROR_PATH_NOT_FOUND) << "no folder, no quota: " << gone;

  // The gone folder made again takes a new quota in place of the stale record.
  MakeFolder("gone");
  EXPECT_EQ(Gvquota("set 'C:\\gone' 2097152", &out), 0) << out;
  EXPECT_EQ(PolicyRecordsOf("gone"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedQuotaFileTest,
    ::testing::Values(Damage{"CutToHalf", "truncate -s 3046 \"$F\"", 2, "2"},
                      // Whole records only: the first record says the file holds three.
                      Damage{"CutAtTheFirstRecordsEnd", "truncate -s 1996 \"$F\"", 2, "2"},
                      Damage{"Emptied", "truncate -s 0 \"$F\"", 3, nullptr}, Damage{"Removed", "rm \"$F\"", 3, nullptr},
                      // The first record's volume name: no volume loads it.
                      Damage{"VolumeNameFlipped",
                             "printf '\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377' | "
                             "dd conv=notrunc bs=1 seek=0 of=\"$F\" 2>/dev/null",
                             1, "1"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// ---- A full disk ----------------------------------------------------------------------

// The quota file's folder and the install directory's bin (the policy
// database) on small file systems of their own, filled up during the saves.
class FullDiskTest : public GvsrvRecordsTest {
 protected:
  void BeforeStart() override {
    for (const char* folder : {"/SystemRoot/system32/drivers", "/Program Files/Gravonel/bin"}) {
      std::string at = Root() + folder;
      ASSERT_EQ(Sh("mkdir -p " + Quote(at) + " && cp -a " + Quote(at) + " " + Quote(at + ".keep") +
                   " && mount -t tmpfs -o size=2m,mode=0755 gvfull " + Quote(at) + " && cp -a " +
                   Quote(at + ".keep") + "/. " + Quote(at) + " && rm -rf " + Quote(at + ".keep")),
                0);
      mounted_.push_back(at);
    }
  }

  void TearDown() override {
    GvsrvRecordsTest::TearDown();
    for (const std::string& at : mounted_) Sh("umount -l " + Quote(at));
  }

  void Fill() {
    for (const std::string& at : mounted_) Sh("dd if=/dev/zero of=" + Quote(at + "/fill") + " bs=4096 2>/dev/null");
  }
  void Free() {
    for (const std::string& at : mounted_) Sh("rm -f " + Quote(at + "/fill"));
  }

  std::vector<std::string> mounted_;
};

TEST_F(FullDiskTest, ASaveRefusedOnAFullDiskChangesNeitherHalf) {
  MakeFolder("f0");
  gv::GVCli admin;
  gv::GravonelDbRec changed = NewQuota("f0", kMiB);
  ASSERT_EQ(admin.Save(&changed, 0), 0u);
  uint64_t f0_limit = kMiB;

  constexpr int kNew = 8;
  std::vector<uint32_t> added(kNew, 0);
  for (int i = 0; i < kNew; ++i) MakeFolder("n" + std::to_string(i));
  Fill();
  int refused = 0;
  for (int i = 0; i < kNew; ++i) {
    gv::GravonelDbRec record = NewQuota("n" + std::to_string(i), kMiB);
    added[i] = admin.Save(&record, 0);
    changed.SetPermQuota((i + 2) * kMiB);
    uint32_t rc = admin.Save(&changed, 0);
    if (rc == 0) f0_limit = (i + 2) * kMiB;
    refused += (added[i] != 0) + (rc != 0);
    if (added[i] != 0) EXPECT_EQ(added[i], ERROR_DISK_FULL) << "n" << i;
  }
  Free();
  EXPECT_GT(refused, 0) << "no save met the full disk";

  auto check = [&](const char* when) {
    for (int i = 0; i < kNew; ++i) {
      std::string name = "n" + std::to_string(i);
      uint64_t limit = 0;
      uint32_t filter = FilterEntry(name, &limit);
      uint32_t policy = PolicyRecord(name, &limit);
      if (added[i] == 0) {
        EXPECT_EQ(filter, 0u) << when << ": " << name << " saved, in the filter";
        EXPECT_EQ(policy, 0u) << when << ": " << name << " saved, in the database";
      } else {
        EXPECT_EQ(filter, 2u) << when << ": " << name << " refused, yet in force in the filter";
        EXPECT_EQ(policy, 259u) << when << ": " << name << " refused, yet in the database";
      }
    }
    uint64_t filter_limit = 0, policy_limit = 0;
    ASSERT_EQ(FilterEntry("f0", &filter_limit), 0u);
    ASSERT_EQ(PolicyRecord("f0", &policy_limit), 0u);
    EXPECT_EQ(filter_limit, f0_limit) << when;
    EXPECT_EQ(policy_limit, f0_limit) << when;
  };
  check("space back");
  RestartMachine([] {});
  if (HasFatalFailure()) return;
  check("after a restart");
}

// ---- Sessions --------------------------------------------------------------------------

// Runs body as the account in a child that keeps running (holding what it
// opened) until killed; its first word comes back through a pipe.
pid_t AsHolding(const std::string& account, const std::function<uint32_t()>& body, uint32_t* word) {
  passwd* pw = ::getpwnam(account.c_str());
  if (!pw) return -1;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    uint32_t result = body();
    (void)!::write(fds[1], &result, sizeof result);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  *word = 0xFFFFFFFF;
  if (::read(fds[0], word, sizeof *word) != static_cast<ssize_t>(sizeof *word)) *word = 0xFFFFFFFF;
  ::close(fds[0]);
  return child;
}

void EndChild(pid_t child) {
  if (child <= 0) return;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// One session from its start to its end as the server sees it: a request
// answered, the disconnect, and the server's close of the connection.
bool OneSession() {
  // As every client does: while each instance is busy (the server has not
  // yet listened again after the session before), wait for one.
  const char* name = "\\\\.\\pipe\\GVServerNamedPipe";
  HANDLE pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  for (int attempt = 0; pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY && attempt < 3; ++attempt) {
    if (!WaitNamedPipeA(name, NMPWAIT_USE_DEFAULT_WAIT)) break;
    pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (pipe == INVALID_HANDLE_VALUE) return false;
  gv::GVServerCommunicationBoolRec header;
  header._uiCode = gv::GVUserInfo;
  gv::GVServerCommunicationUserRec reply;
  DWORD done = 0;
  bool served = WriteFile(pipe, &header, sizeof header, &done, nullptr) && done == sizeof header &&
                ReadFile(pipe, &reply, sizeof reply, &done, nullptr) && done == sizeof reply && reply._uiStatus == 0;
  header._uiCode = gv::GVDisconnect;
  served = served && WriteFile(pipe, &header, sizeof header, &done, nullptr);
  // The server closes its end once the session is over.
  char rest[16];
  while (served && ReadFile(pipe, rest, sizeof rest, &done, nullptr) && done > 0) {
  }
  CloseHandle(pipe);
  return served;
}

// Clients opened and held, each with a request answered: how many the
// server served.
uint32_t HoldClients(int attempts) {
  static std::vector<std::unique_ptr<gv::GVCli>> held;
  uint32_t served = 0;
  for (int i = 0; i < attempts; ++i) {
    held.push_back(std::make_unique<gv::GVCli>());
    char name[260];
    int is_admin = 0;
    if (held.back()->UserInfo(name, is_admin) == 0) ++served;
  }
  return served;
}

TEST_F(GvsrvRecordsTest, AnAccountsSessionsAreGivenBackAsTheyEnd) {
  gvsystem::TestUser first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  uint32_t in_turn = 0;
  pid_t turns = AsHolding(first.name(), [] {
    uint32_t served = 0;
    for (int i = 0; i < 100; ++i) served += OneSession() ? 1 : 0;
    return served;
  }, &in_turn);
  EndChild(turns);
  EXPECT_EQ(in_turn, 100u) << "sessions opened and closed in turn";

  uint32_t first_share = 0, second_share = 0;
  pid_t a = AsHolding(first.name(), [] { return HoldClients(kShare + 1); }, &first_share);
  pid_t b = AsHolding(second.name(), [] { return HoldClients(kShare + 1); }, &second_share);
  EXPECT_EQ(first_share, uint32_t{kShare}) << "the first account's share after its 100 sessions, and no more";
  // Half of the 56 ordinary sessions only accounts holding none may take:
  // the second account gets what the first left of the other 28.
  EXPECT_EQ(second_share, 28u - kShare) << "the second account's share, and no more";
  EndChild(a);
  EndChild(b);
}

}  // namespace
