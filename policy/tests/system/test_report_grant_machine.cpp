// GVPolicy on a booted machine, attacked by an ordinary account: its
// per-user report folder sits under a public folder of the volume, and it
// keeps swapping that folder for a symbolic link to a file only root may
// read while its own writes cross a threshold that writes reports there.
// Whatever the timing, the file's access list, mode and owner never change.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "QuotaServerMachine.h"
#include "gv/GVCli.h"
#include "gvsvc/ProductKey.h"
#include "gvtest/FileGuard.h"
#include "gvtest/TempDir.h"
#include "gvtest/TextFile.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace {

using gvsystem::Quote;
using gvsystem::Sh;

using gvtest::CountOf;
using gvtest::ReadText;

class ReportGrantMachineTest : public gvsystem::QuotaServerMachineFixture {
 protected:
  void SetUp() override {
    gvsystem::QuotaServerMachineFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, gvsvc::kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "PolicyLogging", 0, REG_SZ, reinterpret_cast<const BYTE*>("enabled"), 8);
    RegCloseKey(key);
    ASSERT_TRUE(gvsystem::StartBuiltService(manager_, "GVPolicy", "GVPolicy", &policy_));
  }

  void TearDown() override {
    StopSwapping();
    gvsystem::StopService(&policy_, 30000);
    gvsystem::QuotaServerMachineFixture::TearDown();
  }

  // Ends the account's swapping (bounded) and waits for its process.
  void StopSwapping() {
    if (stop_.empty()) return;
    std::ofstream(stop_) << "";
    for (int waited = 0; waited < 600 && !std::filesystem::exists(ended_); ++waited) ::usleep(50000);
    stop_.clear();
  }

  std::string PolicyLog() const { return ReadText(Root() + "/Program Files/Gravonel/bin/GVPolicy.log"); }

  SC_HANDLE policy_ = nullptr;
  std::string stop_, ended_;
};

TEST_F(ReportGrantMachineTest, AnAccountSwappingItsReportFolderForALinkNeverGetsAFileOfRoots) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  gvtest::TempDir work("gvgrant");
  ::chmod(work.path().c_str(), 0755);
  // The target: a file only root may read, in a folder others may only
  // pass through, outside every volume.
  const std::filesystem::path secret = work.path() / "secret";
  std::filesystem::create_directories(secret);
  ::chmod(secret.c_str(), 0711);
  const std::filesystem::path target = secret / "root-only";
  std::ofstream(target) << "root's only\n";
  ::chmod(target.c_str(), 0600);
  const std::string before = gvtest::GuardedState(target);

  // C:\pub is public (1777); C:\ra is the account's, with a 1,000,000-byte
  // quota whose 10 % threshold writes two text reports to C:\pub\[USER].
  const std::string pub = MountPoint('C') + "/pub", ra = MountPoint('C') + "/ra";
  ASSERT_EQ(Sh("mkdir -p " + Quote(pub) + " " + Quote(ra) + " && chmod 1777 " + Quote(pub) + " && chown " +
               user.name() + " " + Quote(ra)),
            0);
  {
    gv::GVCli cli;
    char device[100] = "", path[100] = "";
    cli.ParseDeviceFile(device, path, "C:\\ra");
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device, path);
    record.SetFileOwner(nullptr);
    record.SetPermQuota(1000000);
    record.SetThreshPercent1(10);
    gv::GravonelActionRec* action = record.GetAction(0);
    action->TurnPolicyFlagOn(gv::GravonelActionRec::eSummaryReport | gv::GravonelActionRec::eDirUsageReport);
    std::strcpy(action->GetMailInfo()->_pcFileToMail, "C:\\pub\\[USER]");
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }

  // The account makes its computer's folder, and keeps renaming its own
  // folder's name between a folder (its own, or the one made for it) and a
  // link to the target: the folder is moved aside, the link put in its
  // place and taken away again, and the folder moved back.
  const std::string own = pub + "/" + computer_;
  stop_ = work.str() + "/stop";
  ended_ = work.str() + "/ended";
  const std::string swapper =
      "import os, sys\n"
      "stop, ended, name = sys.argv[1], sys.argv[2], sys.argv[3]\n"
      "n = 0\n"
      "while not os.path.exists(stop) and n < 5000000:\n"
      "    aside = 'd%d' % n\n"
      "    for a, b in ((name, aside), ('l', name), (name, 'l'), (aside, name)):\n"
      "        try: os.rename(a, b)\n"
      "        except OSError: pass\n"
      "    n += 1\n"
      "open(ended, 'w').close()\n";
  std::ofstream(work.path() / "swap.py") << swapper;
  ASSERT_EQ(user.Run("mkdir " + Quote(own) + " && cd " + Quote(own) + " && mkdir " + user.name() + " && ln -s " +
                     Quote(target.string()) + " l"),
            0);
  ASSERT_EQ(Sh("cd " + Quote(own) + " && runuser -u " + user.name() + " -- /usr/bin/python3 -I " +
               Quote(work.str() + "/swap.py") + " " + Quote(stop_) + " " + Quote(ended_) + " " + user.name() +
               " >/dev/null 2>&1 &"),
            0);

  // Crossings: a 300 KB file written and removed, again and again; after
  // each the target is as it was.
  const std::string file = ra + "/big";
  int acted = 0;
  for (int cycle = 0; cycle < 40; ++cycle) {
    user.Run("dd if=/dev/zero of=" + Quote(file) + " bs=100k count=3 2>/dev/null; rm -f " + Quote(file));
    ASSERT_EQ(gvtest::GuardedState(target), before) << "after cycle " << cycle;
    const std::string log = PolicyLog();
    acted = static_cast<int>(CountOf(log, "Reports executed on C:\\ra") + CountOf(log, "Error creating report directory") +
                             CountOf(log, "Error running reports"));
  }
  // At least one crossing reached the report step (bounded wait for the
  // first), so the run tried the path the account raced.
  for (int waited = 0; waited < 2400 && acted == 0; ++waited) {
    ::usleep(50000);
    const std::string log = PolicyLog();
    acted = static_cast<int>(CountOf(log, "Reports executed on C:\\ra") + CountOf(log, "Error creating report directory") +
                             CountOf(log, "Error running reports"));
  }
  StopSwapping();
  gvsystem::StopService(&policy_, 60000);
  const std::string log = PolicyLog();
  std::printf("report steps: %zu ran, %zu refused the folder, %zu failed\n", CountOf(log, "Reports executed on C:\\ra"),
              CountOf(log, "Error creating report directory"), CountOf(log, "Error running reports"));
  EXPECT_GT(acted, 0) << log;
  EXPECT_EQ(gvtest::GuardedState(target), before);
  const passwd* account = ::getpwnam(user.name().c_str());
  ASSERT_NE(account, nullptr);
  EXPECT_FALSE(gvtest::HasUserEntry(target, account->pw_uid));
  EXPECT_NE(user.Run("cat " + Quote(target.string()) + " >/dev/null 2>&1"), 0) << "the account read root's file";
}

}  // namespace
