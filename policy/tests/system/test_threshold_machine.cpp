// GVPolicy on a booted machine with the quota filter and GVSrv: the filter's
// own messages, caused by ordinary programs on a mounted volume, reach the
// policy service, which runs the crossed threshold's actions and follows
// deleted and renamed quota folders in the database.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "MachineFixture.h"
#include "gv/GVCli.h"
#include "gvsvc/ProductKey.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace {

using gvsystem::Quote;
using gvsystem::Sh;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, int milliseconds = 30000) {
  for (int waited = 0; !done(); waited += 50) {
    if (waited > milliseconds) return false;
    ::usleep(50000);
  }
  return true;
}

// A text as the event log holds it (backslashes doubled).
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

class PolicyMachineTest : public gvsystem::MachineFixture {
 protected:
  void SetUp() override {
    gvsystem::MachineFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(FilterListed()) << "GvFilter.so is not built";
    GvSetPipeWaitLimit(30000);
    SetProductText("PolicyLogging", "enabled");
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    server_ = Install("GVServer", "GVSrv");
    policy_ = Install("GVPolicy", "GVPolicy");
    ASSERT_TRUE(server_ && policy_);
    std::string at = Quote(MountPoint('C') + "/shared");
    ASSERT_EQ(Sh("mkdir -p " + at + " && chmod 0777 " + at), 0);
  }

  void TearDown() override {
    for (SC_HANDLE* service : {&policy_, &server_}) {
      if (*service) {
        GvStopServiceAndWait(*service, 30000);
        CloseServiceHandle(*service);
        *service = nullptr;
      }
    }
    if (manager_) CloseServiceHandle(manager_);
    gvsystem::MachineFixture::TearDown();
  }

  SC_HANDLE Install(const char* name, const char* program) {
    std::string image = gvsystem::BuildBin() + "/" + program;
    SC_HANDLE service = CreateServiceA(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    EXPECT_NE(service, nullptr) << GetLastError();
    if (!service) return nullptr;
    EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(GvWaitServiceState(service, SERVICE_RUNNING, 60000)) << name;
    return service;
  }

  void SetProductText(const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, gvsvc::kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
  }

  // The general quota of C:\<folder>.
  static gv::GravonelDbRec Quota(gv::GVCli& cli, const std::string& folder, uint64_t limit) {
    char device[100] = "", path[100] = "";
    cli.ParseDeviceFile(device, path, ("C:\\" + folder).c_str());
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device, path);
    record.SetFileOwner(nullptr);
    record.SetPermQuota(limit);
    return record;
  }

  static uint64_t PermQuotaOf(const std::string& folder, uint32_t* rc = nullptr) {
    gv::GVCli cli;
    char device[100] = "", path[100] = "";
    cli.ParseDeviceFile(device, path, ("C:\\" + folder).c_str());
    gv::GravonelDbRec record;
    uint32_t got = cli.Get(&record, device, path, "", 0);
    if (rc) *rc = got;
    return got == 0 ? record.GetPermQuota() : 0;
  }

  std::string EventLog() const { return ReadAll(Root() + "/log/Application.evtlog"); }
  std::string PolicyLog() const { return ReadAll(Root() + "/Program Files/Gravonel/bin/GVPolicy.log"); }
  std::string PolicyOutput() const { return ReadAll(Root() + "/log/GVPolicy.out"); }

  static std::string ComputerName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    GetComputerNameA(name, &size);
    return name;
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE server_ = nullptr;
  SC_HANDLE policy_ = nullptr;
};

TEST_F(PolicyMachineTest, AThresholdCrossedByDdRunsItsActions) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  constexpr uint64_t kLimit = 1u << 20;
  {
    gv::GVCli cli;
    gv::GravonelDbRec record = Quota(cli, "shared", kLimit);
    record.SetThreshPercent1(50);
    gv::GravonelActionRec* action = record.GetAction(0);
    action->TurnPolicyFlagOn(gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError);
    action->SetMessage("[USER] crossed threshold [THRESH NUMBER] of [OBJECT NAME] writing [OPENED FILE]");
    action->SetAdjustQuota(kLimit);
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }

  // 640 KB in a 1 MB quota: threshold 1 (50 %) is crossed once.
  std::string file = MountPoint('C') + "/shared/data.bin";
  std::string out;
  ASSERT_EQ(user.Run("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=10 2>&1", &out), 0) << out;

  std::string expected =
      ComputerName() + "\\" + user.name() + " crossed threshold 1 of C:\\shared writing \\shared\\data.bin";
  EXPECT_TRUE(WaitFor([&] { return Count(EventLog(), Escaped(expected)) == 1; }))
      << EventLog() << "\n" << PolicyLog() << PolicyOutput();
  // The quota adjustment, read back through the quota server.
  EXPECT_TRUE(WaitFor([&] { return PermQuotaOf("shared") == 2 * kLimit; })) << PolicyLog();
  EXPECT_TRUE(WaitFor([&] { return Count(PolicyLog(), "Adjusted Quota for object C:\\shared") == 1; }))
      << PolicyLog();
  EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
}

TEST_F(PolicyMachineTest, DeletedAndRenamedQuotaFoldersFollowInTheDatabase) {
  ASSERT_EQ(Sh("mkdir -p " + Quote(MountPoint('C') + "/shared/proj")), 0);
  {
    gv::GVCli cli;
    gv::GravonelDbRec record = Quota(cli, "shared\\proj", 1u << 20);
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }
  ASSERT_EQ(Sh("mv " + Quote(MountPoint('C') + "/shared/proj") + " " + Quote(MountPoint('C') + "/shared/moved")), 0);
  EXPECT_TRUE(WaitFor([&] {
    return Count(PolicyLog(), "Service GVPolicy;  Renamed object C:\\shared\\proj to C:\\shared\\moved.") == 1;
  })) << PolicyLog() << EventLog();
  uint32_t rc = 0;
  EXPECT_EQ(PermQuotaOf("shared\\moved", &rc), 1u << 20) << rc;
  PermQuotaOf("shared\\proj", &rc);
  EXPECT_NE(rc, 0u) << "no record under the old name";

  ASSERT_EQ(Sh("rm -r " + Quote(MountPoint('C') + "/shared/moved")), 0);
  EXPECT_TRUE(WaitFor([&] {
    return Count(PolicyLog(), "Service GVPolicy;  Deleted Record C:\\shared\\moved, User <Default>.") == 1;
  })) << PolicyLog() << EventLog();
  PermQuotaOf("shared\\moved", &rc);
  EXPECT_NE(rc, 0u) << "the record went with its folder";
  EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
}

}  // namespace
