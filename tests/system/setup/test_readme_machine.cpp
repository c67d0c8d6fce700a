// The README's own commands for a machine of one's own, run as they stand
// (only the build folder, the machine root and the mail server's address
// put in): as root, the quota server answers that root is an administrator
// (which offers "Set Owner..."), and with a mail profile made by
// "gvmachine mail-profile" and named in the mailsetup dialog, a crossed
// threshold's alert mail reaches a real SMTP server (Debian's aiosmtpd on
// loopback). Needs root and /dev/fuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MachineFixture.h"
#include "MailProfileDlg.h"
#include "gv/GVCli.h"
#include "gvtest/TempDir.h"
#include "ui/Prompt.h"
#include "win32/ComputerName.h"

namespace {

namespace fs = std::filesystem;
using gvsystem::Quote;
using gvsystem::Sh;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, int milliseconds = 60000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The command blocks (lines indented by four blanks) of the README's
// section "A machine of your own", in order.
std::vector<std::vector<std::string>> ReadmeBlocks() {
  std::ifstream in(std::string(GV_SOURCE_DIR) + "/README.md");
  std::vector<std::vector<std::string>> blocks;
  std::string line;
  bool inside = false, in_block = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## A machine of your own";
    if (!inside) continue;
    if (line.rfind("    ", 0) == 0) {
      if (!in_block) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      in_block = true;
    } else if (!line.empty()) {
      in_block = false;
    }
  }
  return blocks;
}

// A shell script of a block's lines, with the lines that begin with one of
// the keys put in as given.
std::string Script(const std::vector<std::string>& block, const std::vector<std::pair<std::string, std::string>>& put) {
  std::string script = "set -eu\n";
  for (std::string line : block) {
    for (const auto& [key, value] : put) {
      if (line.rfind(key, 0) == 0) line = value;
    }
    script += line + "\n";
  }
  return script;
}

class ReadmeMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gvsystem::SkipUnlessMachineCanRun();
    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_.str() + "/machine";
  }

  void TearDown() override {
    if (sink_ > 0) {
      ::kill(sink_, SIGTERM);
      ::waitpid(sink_, nullptr, 0);
    }
    if (fs::exists(root_ + "/registry/HKLM.reg")) {
      Sh(Quote(gvsystem::BuildBin() + "/gvmachine") + " stop --root " + Quote(root_) + " >/dev/null 2>&1");
    }
    Sh("fusermount3 -uz " + Quote(root_ + "/volumes/C") + " 2>/dev/null");
  }

  // Starts the SMTP server; its port, or "" when it cannot run here.
  std::string StartSink() {
    std::string script = std::string(GV_SOURCE_DIR) + "/platform/win32/mapi/tests/smtp_sink.py";
    std::string port_file = dir_.str() + "/port";
    mail_ = dir_.str() + "/mail";
    fs::create_directories(mail_);
    sink_ = ::fork();
    if (sink_ == 0) {
      ::execl("/usr/bin/python3", "python3", script.c_str(), mail_.c_str(), port_file.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!WaitFor([&] { return fs::exists(port_file); }, 20000)) return "";
    return ReadAll(port_file);
  }

  gvtest::TempDir dir_{"gvreadme"};
  std::string root_;
  std::string mail_;
  pid_t sink_ = -1;
};

TEST_F(ReadmeMachineTest, TheReadmesMachineMakesRootAnAdministratorAndSendsAlertMail) {
  if (Sh("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps installs it)";
  std::vector<std::vector<std::string>> blocks = ReadmeBlocks();
  ASSERT_EQ(blocks.size(), 2u) << "the README's section \"A machine of your own\" has changed";
  const std::string bin = gvsystem::BuildBin();

  // The machine, as the README makes it.
  std::string out;
  std::string setup = Script(blocks[0], {{"bin=", "bin=" + Quote(bin)},
                                         {"export GRAVONEL_MACHINE=", "export GRAVONEL_MACHINE=" + Quote(root_)}});
  ASSERT_EQ(Sh("bash -c " + Quote(setup) + " 2>&1", &out), 0) << setup << "\n" << out;
  GvSetMachineRoot(root_);

  // Root is an administrator to the quota server (request code 24).
  {
    gv::GVCli cli;
    ASSERT_EQ(cli.Connect(nullptr), 0u);
    char name[256] = "";
    int admin = 0;
    ASSERT_EQ(cli.UserInfo(name, admin), 0u);
    EXPECT_NE(admin, 0) << name;
  }

  // The mail profile, as the README makes it, towards the SMTP server here;
  // then the mailsetup dialog names it.
  std::string port = StartSink();
  ASSERT_NE(port, "") << "the SMTP server did not start";
  std::vector<std::string> mail_block;
  for (const std::string& line : blocks[1])
    if (line.find("mailsetup") == std::string::npos) mail_block.push_back(line);
  ASSERT_EQ(mail_block.size(), 1u);
  std::string profile_line = mail_block[0];
  size_t url = profile_line.find("smtp://");
  ASSERT_NE(url, std::string::npos) << profile_line;
  profile_line.replace(url, profile_line.find(' ', url) - url, "smtp://127.0.0.1:" + port);
  std::string mail = Script({profile_line}, {});
  ASSERT_EQ(Sh("bin=" + Quote(bin) + " GRAVONEL_MACHINE=" + Quote(root_) + " bash -c " + Quote(mail) + " 2>&1", &out),
            0)
      << mail << "\n" << out;
  const std::string profile_name = "Alerts";
  ASSERT_NE(profile_line.find(" " + profile_name + " "), std::string::npos) << profile_line;
  {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char arg0[] = "setup_system_tests";
    char* argv[] = {arg0, nullptr};
    QApplication app(argc, argv);
    std::vector<std::string> boxes;
    ui::SetMessageBoxAnswerer([&](const ui::MessageBoxCall& call) {
      boxes.push_back(call.text);
      return ui::IDOK;
    });
    CMailProfileDlg dialog;
    dialog.show();
    QTest::keyClicks(qobject_cast<QLineEdit*>(dialog.Control(CMailProfileDlg::kProfileEdit)),
                     QString::fromStdString(profile_name));
    QTest::mouseClick(qobject_cast<QPushButton*>(dialog.Control(CMailProfileDlg::kApplyButton)), Qt::LeftButton);
    ui::SetMessageBoxAnswerer(nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "The GVPolicy service has been started successfully");
  }

  // An ordinary user makes a folder in C:'s root, which is open to users;
  // a quota on it mails at 50 percent.
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  const std::string shared = root_ + "/volumes/C/shared";
  ASSERT_EQ(user.Run("mkdir " + Quote(shared), &out), 0) << out;
  {
    gv::GVCli cli;
    ASSERT_EQ(cli.Connect(nullptr), 0u);
    char device[100] = "", path[100] = "";
    ASSERT_EQ(cli.ParseDeviceFile(device, path, "C:\\shared"), 0u);
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device, path);
    record.SetFileOwner(nullptr);
    record.SetPermQuota(1u << 20);
    record.SetThreshPercent1(50);
    gv::GravonelActionRec* action = record.GetAction(0);
    action->SetMessage("[USER] crossed threshold [THRESH NUMBER] of [OBJECT NAME]");
    gv::MailInfo* info = action->GetMailInfo();
    std::strcpy(info->_pcUserToMail, "quota-admin@example.com");
    std::strcpy(info->_pcSubject, "Quota threshold crossed");
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }
  ASSERT_EQ(user.Run("dd if=/dev/zero of=" + Quote(shared + "/data.bin") + " bs=64k count=10 2>&1", &out), 0) << out;
  std::string received = mail_ + "/1";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(received + "/body"); }))
      << ReadAll(root_ + "/log/Application.evtlog") << ReadAll(root_ + "/log/GVPolicy.out");
  EXPECT_EQ(ReadAll(received + "/to"), "quota-admin@example.com");
  EXPECT_EQ(ReadAll(received + "/from"), "quota@example.org");
  EXPECT_EQ(ReadAll(received + "/subject"), "Quota threshold crossed");
  EXPECT_NE(ReadAll(received + "/body").find(user.name() + " crossed threshold 1 of C:\\shared"), std::string::npos)
      << ReadAll(received + "/body");
}

}  // namespace
