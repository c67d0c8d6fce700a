// GVSrv as a service of a booted machine, with the quota filter loaded:
// quota changes arrive through the request pipe from processes running as
// real accounts, and every other client learns of each change once.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "QuotaServerMachine.h"
#include "gvfilter/QuotaBuffer.h"
#include "gv/GVCli.h"
#include "hc/list_mgr.h"
#include "win32/DeviceIo.h"
#include "win32/Error.h"
#include "win32/Registry.h"

namespace {

using gvsystem::Sh;

// The administrators group of this test process (tests may run in parallel).
const std::string& AdminGroup() {
  static const std::string name = "gvsa" + std::to_string(::getpid());
  return name;
}
constexpr uint32_t kNoPrivilege = 1314;

class GvsrvMachineTest : public gvsystem::QuotaServerMachineFixture {
 protected:
  std::string AdministratorsGroup() const override { return AdminGroup(); }

  void SetUp() override {
    gvsystem::QuotaServerMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const char* folder : {"shared", "other"}) {
      std::string at = gvsystem::Quote(MountPoint('C') + "/" + folder);
      ASSERT_EQ(Sh("mkdir -p " + at + " && chmod 0777 " + at), 0);
    }
  }

  // A quota record of C:\<folder> with the limit.
  static gv::GravonelDbRec Quota(gv::GVCli& cli, const char* folder, uint64_t limit) {
    char device[100] = "", path[100] = "";
    cli.ParseDeviceFile(device, path, (std::string("C:\\") + folder).c_str());
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device, path);
    record.SetFileOwner(nullptr);
    record.SetPermQuota(limit);
    return record;
  }

  // Runs body as the account in a child process; its results come back
  // through a pipe as up to 16 words.
  static std::vector<uint32_t> As(const std::string& account, const std::function<std::vector<uint32_t>()>& body) {
    passwd* pw = ::getpwnam(account.c_str());
    if (!pw) return {};
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      if (::initgroups(account.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
      std::vector<uint32_t> words = body();
      words.resize(16, 0xFFFFFFFF);
      _exit(::write(fds[1], words.data(), 64) == 64 ? 0 : 3);
    }
    ::close(fds[1]);
    std::vector<uint32_t> words(16, 0xFFFFFFFF);
    ssize_t got = ::read(fds[0], words.data(), 64);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    if (got != 64) return {};
    return words;
  }

  // The changes a client fetches (code 15), as "change:object".
  static std::vector<std::string> Changes(gv::GVCli& cli) {
    hc::list_mgr list(1);
    uint32_t rc = cli.GetStateChanged(&list);
    EXPECT_EQ(rc, 259u);
    std::vector<std::string> changes;
    void* data = nullptr;
    for (const char* at = list.first(); at == nullptr && list.current(&data) == nullptr; at = list.next()) {
      auto* change = static_cast<gv::GVServerCommunicationStateChangedRec*>(data);
      changes.push_back(std::to_string(change->_uiChange) + ":" + change->_acObject);
      delete change;
    }
    return changes;
  }
};

TEST_F(GvsrvMachineTest, AnAdministratorChangesQuotasAndAnOrdinaryUserOnlyReads) {
  gvsystem::TestUser admin, user;
  ASSERT_TRUE(admin.ok() && user.ok());
  ASSERT_EQ(Sh("usermod -a -G " + AdminGroup() + " " + admin.name()), 0);

  std::vector<uint32_t> a = As(admin.name(), [] {
    gv::GVCli cli;
    char name[260] = "";
    int is_admin = 0;
    uint32_t info = cli.UserInfo(name, is_admin);
    gv::GravonelDbRec record = Quota(cli, "shared", 10u << 20);
    uint32_t save = cli.Save(&record, 0);
    return std::vector<uint32_t>{info, static_cast<uint32_t>(is_admin), save};
  });
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a[0], 0u);
  EXPECT_EQ(a[1], 1u) << "a member of the administrators group";
  EXPECT_EQ(a[2], 0u) << "the administrator's save";
  {
    gv::GVCli root;
    char device[100] = "", path[100] = "";
    root.ParseDeviceFile(device, path, "C:\\shared");
    gv::GravonelDbRec read;
    ASSERT_EQ(root.Get(&read, device, path, "", 0), 0u) << "root reads the administrator's quota";
    EXPECT_EQ(read.GetPermQuota(), 10u << 20);
  }

  std::vector<uint32_t> u = As(user.name(), [] {
    gv::GVCli cli;
    std::vector<uint32_t> r;
    {
      char device[100] = "", path[100] = "";
      cli.ParseDeviceFile(device, path, "C:\\shared");
      gv::GravonelDbRec read;
      r.push_back(cli.Get(&read, device, path, "", 0));
      r.push_back(static_cast<uint32_t>(read.GetPermQuota() >> 20));
    }
    gv::GravonelDbRec change = Quota(cli, "shared", 20u << 20);
    r.push_back(cli.Save(&change, 0));
    gv::GravonelDbRec added = Quota(cli, "other", 1u << 20);
    r.push_back(cli.Save(&added, 0));
    char device[100] = "", path[100] = "";
    cli.ParseDeviceFile(device, path, "C:\\shared");
    r.push_back(cli.Delete(device, path));
    r.push_back(cli.Rename(device, path, device, "\\moved"));
    gv::GravonelDbRec read;
    r.push_back(cli.Get(&read, device, path, "", 0));
    r.push_back(static_cast<uint32_t>(read.GetPermQuota() >> 20));
    return r;
  });
  ASSERT_EQ(u.size(), 16u);
  EXPECT_EQ(u[0], 0u) << "the user reads";
  EXPECT_EQ(u[1], 10u) << "the administrator's limit";
  EXPECT_EQ(u[2], kNoPrivilege) << "modify";
  EXPECT_EQ(u[3], kNoPrivilege) << "add";
  EXPECT_EQ(u[4], kNoPrivilege) << "delete";
  EXPECT_EQ(u[5], kNoPrivilege) << "rename";
  EXPECT_EQ(u[6], 0u) << "the user still reads";
  EXPECT_EQ(u[7], 10u) << "the administrator's limit, unchanged";
}

TEST_F(GvsrvMachineTest, OneClientsSaveReachesEachOtherClientOnce) {
  gv::GVCli a, b, c;
  char name[260];
  int is_admin = 0;
  for (gv::GVCli* cli : {&a, &b, &c}) ASSERT_EQ(cli->UserInfo(name, is_admin), 0u);
  gv::GravonelDbRec record = Quota(a, "shared", 5u << 20);
  ASSERT_EQ(a.Save(&record, 0), 0u);
  for (gv::GVCli* cli : {&b, &c}) {
    std::vector<std::string> changes = Changes(*cli);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "7:C:\\shared");
    EXPECT_TRUE(Changes(*cli).empty()) << "fetched once";
  }
  EXPECT_TRUE(Changes(a).empty()) << "the client that saved hears nothing of it";

  // Two deletes by B reach A and C in order.
  char device[100] = "", path[100] = "";
  b.ParseDeviceFile(device, path, "C:\\shared");
  ASSERT_EQ(b.Delete(device, path), 0u);
  record = Quota(b, "shared", 1u << 20);
  ASSERT_EQ(b.Save(&record, 0), 0u);
  std::vector<std::string> changes = Changes(c);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], "5:C:\\shared");
  EXPECT_EQ(changes[1], "7:C:\\shared");
}

TEST_F(GvsrvMachineTest, AnOrdinaryUserHoldingEverySessionItCanGetLeavesRootsGvquotaWorking) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  passwd* pw = ::getpwnam(user.name().c_str());
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // The user opens as many clients as the server serves, each with a
  // request answered, and holds them.
  int up[2];
  ASSERT_EQ(::pipe(up), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    std::vector<std::unique_ptr<gv::GVCli>> clients;
    int served = 0;
    for (int i = 0; i < 80; ++i) {
      clients.push_back(std::make_unique<gv::GVCli>());
      char name[260];
      int is_admin = 0;
      if (clients.back()->UserInfo(name, is_admin) == 0) ++served;
    }
    (void)!::write(up[1], &served, sizeof served);
    for (;;) ::pause();
  }
  ::close(up[1]);
  int served = -1;
  EXPECT_EQ(::read(up[0], &served, sizeof served), static_cast<ssize_t>(sizeof served));
  ::close(up[0]);
  EXPECT_EQ(served, 16) << "an account's share of the sessions";
  // Root's quota tool still gets a session and sets the quota.
  std::string gvquota = gvsystem::Quote(gvsystem::BuildBin() + "/gvquota");
  std::string out;
  EXPECT_EQ(Sh(gvquota + " set 'C:\\shared' 1048576 2>&1", &out), 0) << out;
  EXPECT_EQ(Sh(gvquota + " get 'C:\\shared' 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("limit 1048576 bytes"), std::string::npos) << out;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

namespace {

// gvquota set on a folder that already has a quota changes that quota: the
// limit is new, the record id and the threshold actions are kept.
TEST_F(GvsrvMachineTest, GvquotaSetChangesAnExistingQuota) {
  const std::string gvquota = gvsystem::Quote(gvsystem::BuildBin() + "/gvquota");
  std::string out;
  ASSERT_EQ(Sh(gvquota + " set 'C:\\shared' 1048576", &out), 0) << out;
  gv::GVCli cli;
  char device[100] = "", path[100] = "";
  cli.ParseDeviceFile(device, path, "C:\\shared");
  gv::GravonelDbRec first;
  ASSERT_EQ(cli.Get(&first, device, path, "", 0), 0u);
  first.GetAction(1)->TurnPolicyFlagOn(0x1);
  ASSERT_EQ(cli.Save(&first, 0), 0u);

  ASSERT_EQ(Sh(gvquota + " set 'C:\\shared' 2097152 2>&1", &out), 0) << out;
  ASSERT_EQ(Sh(gvquota + " get 'C:\\shared'", &out), 0) << out;
  EXPECT_NE(out.find("limit 2097152 bytes"), std::string::npos) << out;
  gv::GravonelDbRec read;
  ASSERT_EQ(cli.Get(&read, device, path, "", 0), 0u);
  EXPECT_EQ(read.GetPermQuota(), 2097152u);
  EXPECT_EQ(read.GetRecordId(), first.GetRecordId());
  EXPECT_TRUE(read.GetAction(1)->IsPolicyFlagSet(0x1)) << "the quota's actions were lost";
}

// One session asks for a quota while its folder fills, is renamed and is
// removed through the volume, and while another process changes the drive
// map: each Get answers as things stand then, and nothing a Get holds keeps
// the folder from being renamed or removed.
TEST_F(GvsrvMachineTest, AGetAnswersTheCurrentQuotaAfterRenameRemovalAndARegistryChange) {
  gv::GVCli cli;
  gv::GravonelDbRec quota = Quota(cli, "shared", 1 << 20);
  ASSERT_EQ(cli.Save(&quota, 1), 0u);
  const std::string device = quota.GetDeviceName();
  gv::GravonelDbRec read;
  ASSERT_EQ(cli.Get(&read, device.c_str(), "\\shared", "", 0), 0u);
  EXPECT_EQ(read.GetPermQuota(), 1u << 20);
  EXPECT_STREQ(read.GetMappedName(), "C:\\shared");
  const std::string shared = MountPoint('C') + "/shared", moved = MountPoint('C') + "/moved";
  ASSERT_EQ(Sh("head -c 65536 /dev/zero > " + gvsystem::Quote(shared + "/f")), 0);
  ASSERT_EQ(cli.Get(&read, device.c_str(), "\\shared", "", 0), 0u);
  EXPECT_GE(read.GetUsedQuota(), 65536u);

  ASSERT_EQ(Sh("mv " + gvsystem::Quote(shared) + " " + gvsystem::Quote(moved)), 0);
  EXPECT_EQ(cli.Get(&read, device.c_str(), "\\shared", "", 1), 2u);
  ASSERT_EQ(cli.Get(&read, device.c_str(), "\\moved", "", 1), 0u);
  EXPECT_EQ(read.GetPermQuota(), 1u << 20);
  EXPECT_GE(read.GetUsedQuota(), 65536u);
  EXPECT_STREQ(read.GetMappedName(), "C:\\moved");

  // The drive map: C: names another device for a while.
  HKEY volume = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Volumes\\C:", 0, KEY_ALL_ACCESS, &volume), ERROR_SUCCESS);
  auto set_device = [&](const std::string& name) {
    return RegSetValueExA(volume, "Device", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                          static_cast<DWORD>(name.size() + 1));
  };
  ASSERT_EQ(set_device("\\Device\\Harddisk7\\Partition1"), ERROR_SUCCESS);
  EXPECT_EQ(cli.Get(&read, device.c_str(), "\\moved", "", 1), 3u) << "the server kept a drive map that changed";
  ASSERT_EQ(set_device(device), ERROR_SUCCESS);
  RegCloseKey(volume);
  ASSERT_EQ(cli.Get(&read, device.c_str(), "\\moved", "", 1), 0u);
  EXPECT_STREQ(read.GetMappedName(), "C:\\moved");

  ASSERT_EQ(Sh("rm -rf " + gvsystem::Quote(moved)), 0);
  EXPECT_EQ(cli.Get(&read, device.c_str(), "\\moved", "", 1), 2u);
}

}  // namespace

namespace {

// gvquota set on a folder whose object name (the volume's device name and
// the path) is longer than a quota record holds is refused, naming the
// bound, and changes nothing: neither that folder nor the folder its cut
// name would name gets a quota. A path that just fits is set.
TEST_F(GvsrvMachineTest, GvquotaRefusesAPathLongerThanTheRecordHoldsAndChangesNothing) {
  gv::GVCli cli;
  char device[100] = "", ignored[100] = "";
  ASSERT_EQ(cli.ParseDeviceFile(device, ignored, "C:\\shared"), 0u);
  const size_t room = 99 - std::strlen(device);  // path characters a quota's name has left
  ASSERT_GT(room, 20u);
  // "\shared\" then a name making the path one character too long; the
  // folder named by its first room characters exists too.
  const std::string fits = "\\shared\\" + std::string(room - 8, 'a');
  const std::string too_long = fits + "b";
  for (const std::string& path : {fits, too_long}) {
    std::string host = path;
    for (char& c : host) c = c == '\\' ? '/' : c;
    ASSERT_EQ(Sh("mkdir -p " + gvsystem::Quote(MountPoint('C') + host)), 0);
  }
  const std::string gvquota = gvsystem::Quote(gvsystem::BuildBin() + "/gvquota");
  std::string out;
  EXPECT_EQ(Sh(gvquota + " set " + gvsystem::Quote("C:" + too_long) + " 1048576 2>&1", &out), 1) << out;
  EXPECT_NE(out.find("The path is too long: a quota's object name holds at most 99 characters with the volume's "
                     "device name (" + std::string(device) + ", " + std::to_string(std::strlen(device)) +
                     " characters), so at most " + std::to_string(room) + " for the path."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("quota set"), std::string::npos) << out;
  gv::GravonelDbRec read;
  EXPECT_EQ(cli.Get(&read, device, fits.c_str(), "", 1), 2u) << "the cut name got the quota";
  EXPECT_EQ(cli.Get(&read, device, too_long.c_str(), "", 1), 2u);
  ASSERT_EQ(Sh(gvquota + " list 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");

  // A name longer than any request carries: the same bound.
  const std::string far_too_long = "C:\\shared\\" + std::string(120, 'c');
  EXPECT_EQ(Sh(gvquota + " set " + gvsystem::Quote(far_too_long) + " 1048576 2>&1", &out), 1) << out;
  EXPECT_NE(out.find("a quota's object name holds at most 99 characters"), std::string::npos) << out;

  // The path that just fits is set, on that very folder.
  ASSERT_EQ(Sh(gvquota + " set " + gvsystem::Quote("C:" + fits) + " 1048576 2>&1", &out), 0) << out;
  ASSERT_EQ(cli.Get(&read, device, fits.c_str(), "", 1), 0u);
  EXPECT_EQ(read.GetPermQuota(), 1048576u);
  EXPECT_EQ(std::string(read.GetObjectName()), std::string(device) + fits);
}

// gvquota says what is there: a folder without a quota has none, a path one
// character longer than a quota's record holds gets the bound's text as a
// set does, and a file is refused (a quota applies to a folder) by get and
// set alike, with nothing saved.
TEST_F(GvsrvMachineTest, GvquotaSaysNoQuotaThePathBoundAndThatAFileHasNone) {
  gv::GVCli cli;
  char device[100] = "", ignored[100] = "";
  ASSERT_EQ(cli.ParseDeviceFile(device, ignored, "C:\\shared"), 0u);
  const size_t room = 99 - std::strlen(device);
  const std::string too_long = "C:\\shared\\" + std::string(room + 1 - 8, 'a');  // the path: room + 1
  ASSERT_EQ(too_long.size() - 2, room + 1);
  ASSERT_EQ(Sh("echo x > " + gvsystem::Quote(MountPoint('C') + "/shared/f.txt")), 0);
  const std::string bound = "gvquota: The path is too long: a quota's object name holds at most 99 characters with "
                            "the volume's device name (" + std::string(device) + ", " +
                            std::to_string(std::strlen(device)) + " characters), so at most " +
                            std::to_string(room) + " for the path.";
  const std::string a_file = "gvquota: C:\\shared\\f.txt is a file: a quota applies to a folder\n";
  struct Row {
    std::string args;
    std::string said;  // the start of what gvquota writes
  };
  const Row rows[] = {
      {"get 'C:\\shared'", "gvquota: C:\\shared has no quota\n"},
      {"get " + gvsystem::Quote(too_long), bound},
      {"set " + gvsystem::Quote(too_long) + " 1048576", bound},
      {"get 'C:\\shared\\f.txt'", a_file},
      {"set 'C:\\shared\\f.txt' 1048576", a_file},
  };
  const std::string gvquota = gvsystem::Quote(gvsystem::BuildBin() + "/gvquota");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    std::string out;
    EXPECT_EQ(Sh(gvquota + " " + row.args + " 2>&1", &out), 1) << out;
    EXPECT_EQ(out.substr(0, row.said.size()), row.said) << out;
  }
  gv::GravonelDbRec read;
  EXPECT_EQ(cli.Get(&read, device, "\\shared\\f.txt", "", 1), 2u) << "the file got a quota";
  std::string out;
  ASSERT_EQ(Sh(gvquota + " list 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");
}

// gvquota set saves the quota it read at the path typed, by its record: a
// folder renamed between the read and the save (the user swaps two quota
// folders, or renames one away) keeps its quota unchanged, and gvquota says
// where the quota it read is now instead of setting another folder's
// quota. Without a rename it sets the limit and says so.
TEST_F(GvsrvMachineTest, GvquotaSetSaysWhereAQuotaRenamedDuringTheSetWent) {
  const std::string u = MountPoint('C') + "/u";
  struct Row {
    const char* what;
    std::vector<std::string> moves;  // in u, between the read and the save
    int exit;
    std::string said;
    std::map<std::string, uint64_t> limits;  // afterwards
  };
  const std::vector<Row> rows = {
      {"swapped", {"mv q1 t", "mv q2 q1", "mv t q2"}, 1,
       "gvquota: C:\\u\\q1 was renamed while its quota was being set: the quota read there is now on C:\\u\\q2; "
       "nothing was changed\n",
       {{"q1", 3u << 20}, {"q2", 1u << 20}}},
      {"renamed away", {"mv q1 q3"}, 1,
       "gvquota: C:\\u\\q1 was renamed while its quota was being set: the quota read there is now on C:\\u\\q3; "
       "nothing was changed\n",
       {{"q3", 1u << 20}, {"q2", 3u << 20}}},
      {"renamed away, a new folder made at its name", {"mv q1 q3", "mkdir q1"}, 1,
       "gvquota: C:\\u\\q1 was renamed while its quota was being set: the quota read there is now on C:\\u\\q3; "
       "nothing was changed\n",
       {{"q3", 1u << 20}, {"q2", 3u << 20}}},
      {"left alone", {}, 0, "quota set on C:\\u\\q1: limit 2097152 bytes, used 0 bytes\n",
       {{"q1", 2u << 20}, {"q2", 3u << 20}}},
  };
  gv::GVCli cli;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Sh("rm -rf " + gvsystem::Quote(u) + " && mkdir -p " + gvsystem::Quote(u + "/q1") + " " +
                 gvsystem::Quote(u + "/q2")),
              0);
    gv::GravonelDbRec q1 = Quota(cli, "u\\q1", 1 << 20), q2 = Quota(cli, "u\\q2", 3 << 20);
    ASSERT_EQ(cli.Save(&q1, 0), 0u);
    ASSERT_EQ(cli.Save(&q2, 0), 0u);

    // gvquota's test build says "read" once it has read the quota and
    // saves when it is given a line.
    int to[2], from[2];
    ASSERT_EQ(pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      dup2(from[1], 2);
      const std::string program = gvsystem::BuildBin() + "/gvquota_paused";
      execl(program.c_str(), "gvquota", "set", "C:\\u\\q1", "2097152", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; out.find('\n') == std::string::npos && (n = read(from[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(out.substr(0, 5), "read\n") << out;
    for (const std::string& move : row.moves) EXPECT_EQ(Sh("cd " + gvsystem::Quote(u) + " && " + move), 0);
    EXPECT_EQ(write(to[1], "\n", 1), 1);
    close(to[1]);
    for (ssize_t n; (n = read(from[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(from[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, row.exit) << out;
    EXPECT_EQ(out, "read\n" + row.said);
    for (const auto& [folder, limit] : row.limits) {
      gv::GravonelDbRec read;
      ASSERT_EQ(cli.Get(&read, q1.GetDeviceName(), ("\\u\\" + folder).c_str(), "", 0), 0u) << folder;
      EXPECT_EQ(read.GetPermQuota(), limit) << folder;
    }
  }
}

// gvquota list goes on past an entry the server cannot give back (one added
// straight to the filter on a folder whose object name is longer than a
// quota's record holds): the ordinary quotas made before and after it are
// listed, the one passed over is named on the standard error, exit 1.
TEST_F(GvsrvMachineTest, GvquotaListGoesOnPastAnEntryItCannotReturnAndNamesIt) {
  const std::string gvquota = gvsystem::Quote(gvsystem::BuildBin() + "/gvquota");
  std::string out;
  ASSERT_EQ(Sh(gvquota + " set 'C:\\shared' 1048576 2>&1", &out), 0) << out;
  gv::GVCli cli;
  char device[100] = "", ignored[100] = "";
  ASSERT_EQ(cli.ParseDeviceFile(device, ignored, "C:\\shared"), 0u);
  // Two characters past what a record's object name holds with the device.
  const std::string leaf = std::string(99 - std::strlen(device), 'L');
  ASSERT_EQ(Sh("mkdir " + gvsystem::Quote(MountPoint('C') + "/" + leaf)), 0);
  QUOTA_BUFFER add{};
  add.perm_quota = 4 << 20;
  DWORD returned = 0;
  HANDLE folder = GvOpenForDeviceControl(("C:\\" + leaf).c_str(), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(DeviceIoControl(folder, IOCTL_QUOTA_ADD, &add, sizeof add, &add, sizeof add, &returned, nullptr))
      << GetLastError();
  CloseHandle(folder);
  ASSERT_EQ(Sh(gvquota + " set 'C:\\other' 2097152 2>&1", &out), 0) << out;

  std::string listed, said;
  EXPECT_EQ(Sh(gvquota + " list 2>/dev/null", &listed), 1) << listed;
  EXPECT_NE(listed.find("C:\\shared: limit 1048576 bytes"), std::string::npos) << listed;
  EXPECT_NE(listed.find("C:\\other: limit 2097152 bytes"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(leaf.substr(0, 20)), std::string::npos) << listed;
  EXPECT_EQ(Sh(gvquota + " list 2>&1 >/dev/null", &said), 1) << said;
  EXPECT_EQ(said.rfind("gvquota: list: C:\\" + leaf.substr(0, 20), 0), 0u) << said;
  EXPECT_NE(said.find(" (passed over): "), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// GVSrv itself refuses a quota on a file, whichever client asks (here
// GVCli, as the console and any other client use it), with the text
// gvquota gives, and saves nothing; the folder beside it takes one.
TEST_F(GvsrvMachineTest, TheServerRefusesAQuotaOnAFileFromAnyClient) {
  ASSERT_EQ(Sh("echo x > " + gvsystem::Quote(MountPoint('C') + "/shared/f.txt")), 0);
  gv::GVCli cli;
  gv::GravonelDbRec on_file = Quota(cli, "shared\\f.txt", 1 << 20);
  EXPECT_EQ(cli.Save(&on_file, 0), uint32_t{ERROR_DIRECTORY});
  char text[512] = "";
  gv::GVCli::CvtErrorCodeToMsg(ERROR_DIRECTORY, text, sizeof text);
  EXPECT_STREQ(text, "The object is a file: a quota applies to a folder.");
  gv::GravonelDbRec read;
  EXPECT_EQ(cli.Get(&read, on_file.GetDeviceName(), "\\shared\\f.txt", "", 1), 2u) << "the file got a quota";
  std::string out;
  ASSERT_EQ(Sh(gvsystem::Quote(gvsystem::BuildBin() + "/gvquota") + " list 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");
  gv::GravonelDbRec on_folder = Quota(cli, "shared", 1 << 20);
  EXPECT_EQ(cli.Save(&on_folder, 0), 0u);
}

// gvservice threshold-repeat writes the policy service's repeat interval as
// the text the service reads, and refuses a value the service would not
// take, leaving the one before.
TEST_F(GvsrvMachineTest, GvserviceSetsTheRepeatIntervalAndRefusesABadOne) {
  const std::string gvservice = gvsystem::Quote(gvsystem::BuildBin() + "/gvservice");
  struct Row {
    std::string seconds;
    int exit;
    std::string stored;  // the value afterwards
  };
  const Row rows[] = {
      {"120", 0, "120"}, {"0060", 0, "60"}, {"86400", 0, "86400"}, {"0", 0, "0"},
      {"86401", 2, "0"}, {"-1", 2, "0"},    {"1m", 2, "0"},        {"''", 2, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    std::string out;
    EXPECT_EQ(Sh(gvservice + " threshold-repeat " + row.seconds + " 2>&1", &out), row.exit) << out;
    if (row.exit == 0) {
      EXPECT_EQ(out, "ThresholdRepeatSeconds is " + row.stored + "; GVPolicy uses it from its next start\n");
    } else {
      EXPECT_EQ(out.rfind("gvservice: no number of seconds from 0 to 86400 \"", 0), 0u) << out;
    }
    char value[64] = "";
    DWORD size = sizeof value;
    DWORD type = 0;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvath\\Gravonel\\2.1", 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "ThresholdRepeatSeconds", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::string(value), row.stored);
  }
}

// With the quota server stopped gvquota and usagelist say that it cannot be
// reached (the console's text), never that the object was not found or has
// no quota; gvservice names a failure by its text and code, and gvquota and
// gvservice name a bad option with their usage.
TEST_F(GvsrvMachineTest, AStoppedServerIsSaidAndFailuresAndBadOptionsAreNamed) {
  const std::string bin = gvsystem::BuildBin();
  const std::string gvquota = gvsystem::Quote(bin + "/gvquota");
  const std::string gvservice = gvsystem::Quote(bin + "/gvservice");
  const std::string usagelist = gvsystem::Quote(bin + "/usagelist");
  std::string out;
  ASSERT_EQ(Sh(gvquota + " set 'C:\\shared' 1048576 2>&1", &out), 0) << out;

  EXPECT_EQ(Sh(gvservice + " query NoSuchService 2>&1", &out), 1) << out;
  EXPECT_EQ(out, "gvservice: open failed: The service is not installed. (1060)\n");
  EXPECT_EQ(Sh(gvservice + " stop NoSuchService 2>&1", &out), 1) << out;
  EXPECT_EQ(out, "gvservice: open failed: The service is not installed. (1060)\n");
  for (const std::string& args : {std::string("-x"), std::string("query GVServer --bogus"),
                                  std::string("wait GVServer sleeping")}) {
    SCOPED_TRACE(args);
    std::string err;
    EXPECT_EQ(Sh(gvservice + " " + args + " 2>&1 >/dev/null", &err), 2);
    EXPECT_NE(err.find("usage: gvservice"), std::string::npos) << err;
  }
  EXPECT_EQ(Sh(gvservice + " -x 2>&1 >/dev/null", &out), 2);
  EXPECT_EQ(out.rfind("gvservice: unknown option \"-x\"\n", 0), 0u) << out;
  EXPECT_EQ(Sh(gvservice + " wait GVServer sleeping 2>&1 >/dev/null", &out), 2);
  EXPECT_NE(out.find("\"sleeping\""), std::string::npos) << out;
  EXPECT_EQ(Sh(gvquota + " --bogus get 'C:\\shared' 2>&1 >/dev/null", &out), 2);
  EXPECT_EQ(out.rfind("gvquota: unknown option \"--bogus\"\n", 0), 0u) << out;
  EXPECT_EQ(Sh(gvquota + " set 'C:\\shared' lots 2>&1 >/dev/null", &out), 2);
  EXPECT_NE(out.find("\"lots\""), std::string::npos) << out;

  gvsystem::StopService(&service_, 20000);
  const std::string unreachable = "Unable to retrieve data from server " + computer_ +
                                  ". Either GVServer is not running or the GVDriver is not installed.  Consult "
                                  "the System Administrator.";
  EXPECT_EQ(Sh(gvquota + " get 'C:\\shared' 2>&1", &out), 1) << out;
  EXPECT_EQ(out, "gvquota: " + unreachable + "\n");
  EXPECT_EQ(Sh(gvquota + " set 'C:\\shared' 2097152 2>&1", &out), 1) << out;
  EXPECT_EQ(out, "gvquota: " + unreachable + "\n");
  EXPECT_EQ(Sh(usagelist + " /o 'C:\\shared' 2>&1", &out), 1) << out;
  EXPECT_EQ(out, "Object C:\\shared - " + unreachable + "\n");
  EXPECT_EQ(Sh(gvservice + " stop GVServer 2>&1", &out), 1) << out;
  EXPECT_EQ(out, "gvservice: stop failed: The service is not running. (1062)\n");
}

}  // namespace

namespace {

// The quota server with its request logging on, as an administrator turns
// it on to follow what clients do.
class GvsrvLoggingMachineTest : public GvsrvMachineTest {
 protected:
  void BeforeStart() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath\\Gravonel\\2.1", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "ServerLogging", 0, REG_SZ, reinterpret_cast<const BYTE*>("enabled"), 8);
    RegCloseKey(key);
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string ReadAll(const std::string& path) {
    std::string out;
    Sh("cat " + gvsystem::Quote(path) + " 2>/dev/null", &out);
    return out;
  }
};

// An ordinary user asks for the listing of a folder of 3,000 names and hangs
// up without reading it, three times. Each session's failure is one event,
// written by the service into the event log (not refused there and pushed
// into the server's own log), and the server's log gets one line of it per
// session, not one per name.
TEST_F(GvsrvLoggingMachineTest, AnAbandonedListingIsOneEventOfTheServiceAndOneLinePerSession) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  const std::string big = MountPoint('C') + "/big";
  ASSERT_EQ(Sh("mkdir " + gvsystem::Quote(big) + " && cd " + gvsystem::Quote(big) +
               " && seq 1 3000 | sed 's/^/name/' | xargs touch"),
            0);
  const std::string event_log = Root() + "/log/Application.evtlog";
  const std::string server_log = Root() + "/Program Files/Gravonel/bin/GVServer.log";
  constexpr int kSessions = 3;
  for (int i = 0; i < kSessions; ++i) {
    std::vector<uint32_t> sent = As(user.name(), [] {
      HANDLE pipe = CreateFileA("\\\\.\\pipe\\GVServerNamedPipe", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) return std::vector<uint32_t>{GetLastError()};
      gv::GVServerCommunicationBoolRec header;
      header._uiCode = gv::GVGetFiles;
      gv::GVServerCommunicationFileRec body;
      std::strcpy(body._acText, "C:\\big");
      DWORD written = 0;
      bool ok = WriteFile(pipe, &header, sizeof header, &written, nullptr) &&
                WriteFile(pipe, &body, sizeof body, &written, nullptr);
      CloseHandle(pipe);  // gone without reading a single name
      return std::vector<uint32_t>{ok ? 0u : 1u};
    });
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent[0], 0u) << "the request did not go out";
  }
  // Each session says its failure when it finds its client gone; waited for,
  // bounded. Then the service stops, so no session of them writes more.
  for (int i = 0; i < 600 && Count(ReadAll(event_log), "Error Write Named Pipe") < kSessions; ++i) ::usleep(50000);
  gvsystem::StopService(&service_, 20000);
  const std::string events = ReadAll(event_log);
  const std::string log = ReadAll(server_log);
  EXPECT_EQ(Count(events, "\tService GVServer;  Error Write Named Pipe"), kSessions) << events;
  EXPECT_EQ(Count(log, "Error Write Named Pipe"), kSessions) << log;
  EXPECT_EQ(Count(log, "event log"), 0) << "an event did not reach the event log:\n" << log;
}

// The server's log names the folders clients ask about: an ordinary account
// can open neither it nor its older generation. And an account that holds a
// lock on a descriptor of the log (one it kept from a time it could open
// the file) does not keep the log from being set aside when it is full: the
// log stays bounded.
TEST_F(GvsrvLoggingMachineTest, AnAccountNeitherReadsTheServerLogNorStopsItsSettingAside) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  passwd* pw = ::getpwnam(user.name().c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string server_log = Root() + "/Program Files/Gravonel/bin/GVServer.log";
  const std::string older = server_log + ".1";
  const std::string gvquota = gvsystem::Quote(gvsystem::BuildBin() + "/gvquota");
  std::string out;
  ASSERT_EQ(Sh(gvquota + " set 'C:\\shared' 1048576 2>&1", &out), 0) << out;
  // Whether the account can open a file for reading: 0, else the errno.
  auto user_opens = [&](const std::string& path) {
    std::vector<uint32_t> got = As(user.name(), [&path] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<uint32_t> words{fd >= 0 ? 0u : static_cast<uint32_t>(errno)};
      if (fd >= 0) ::close(fd);
      return words;
    });
    return got.empty() ? 0xFFFFFFFFu : got[0];
  };
  EXPECT_EQ(user_opens(server_log), static_cast<uint32_t>(EACCES));

  // The account's process: a descriptor of the log, opened before it gave
  // up root, locked once it runs as the account and held until told.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(server_log.c_str(), O_RDONLY | O_CLOEXEC);
    char said = 'n';
    if (fd >= 0 && ::initgroups(user.name().c_str(), gid) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      said = 'y';
    if (::write(ready[1], &said, 1) != 1) _exit(3);
    char byte;
    while (::read(release[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  // The holder ends once its end of the pipe closes, however the test ends.
  struct Release {
    int fd;
    pid_t pid;
    ~Release() {
      if (fd >= 0) ::close(fd);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  } release_holder{release[1], holder};
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(said, 'y') << "the account's process could not lock the log";

  // The log is made full (as by a month of requests); the next request's
  // line finds it so.
  ASSERT_EQ(Sh("head -c 1100000 /dev/zero | tr '\\0' 'x' >> " + gvsystem::Quote(server_log)), 0);
  ASSERT_EQ(Sh(gvquota + " get 'C:\\shared' 2>&1", &out), 0) << out;
  struct stat st {};
  for (int i = 0; i < 200 && ::stat(older.c_str(), &st) != 0; ++i) ::usleep(50000);
  ASSERT_EQ(::stat(older.c_str(), &st), 0) << "the full log was never set aside";
  EXPECT_GT(st.st_size, 1100000);
  ASSERT_EQ(::stat(server_log.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1048576);
  EXPECT_EQ(user_opens(server_log), static_cast<uint32_t>(EACCES));
  EXPECT_EQ(user_opens(older), static_cast<uint32_t>(EACCES));
}

}  // namespace
