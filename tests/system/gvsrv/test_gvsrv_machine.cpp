// GVSrv as a service of a booted machine, with the quota filter loaded:
// quota changes arrive through the request pipe from processes running as
// real accounts, and every other client learns of each change once.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <functional>
#include <string>

#include "QuotaServerMachine.h"
#include "gv/GVCli.h"
#include "hc/list_mgr.h"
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
