// GVPolicy on a booted machine with the quota filter and GVSrv: the filter's
// own messages, caused by ordinary programs on a mounted volume, reach the
// policy service, which runs the crossed threshold's actions and follows
// deleted and renamed quota folders in the database.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QuotaServerMachine.h"
#include "gv/GVCli.h"
#include "gvsvc/ProductKey.h"
#include "gvtest/TempDir.h"
#include "win32/ComputerName.h"
#include "win32/DataProtection.h"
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
    for (SC_HANDLE* service : {&policy_, &server_}) gvsystem::StopService(service, 30000);
    if (manager_) CloseServiceHandle(manager_);
    gvsystem::MachineFixture::TearDown();
  }

  SC_HANDLE Install(const char* name, const char* program) {
    SC_HANDLE service = nullptr;
    EXPECT_TRUE(gvsystem::StartBuiltService(manager_, name, program, &service));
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

  // A general quota of limit bytes on C:\<folder> (made on the volume) whose
  // thresholds 1 and 2 (percent2 0: none) run the action: the message,
  // flags and the command.
  void SaveThresholdQuota(const std::string& folder, uint64_t limit, uint8_t percent1, uint8_t percent2,
                          const std::string& message, uint32_t flags, const std::string& command) {
    std::string on_volume = folder;
    std::replace(on_volume.begin(), on_volume.end(), '\\', '/');
    std::string at = Quote(MountPoint('C') + "/" + on_volume);
    ASSERT_EQ(Sh("mkdir -p " + at + " && chmod 0777 " + at), 0);
    gv::GVCli cli;
    gv::GravonelDbRec record = Quota(cli, folder, limit);
    record.SetThreshPercent1(percent1);
    record.SetThreshPercent2(percent2);
    for (int level = 0; level < (percent2 != 0 ? 2 : 1); ++level) {
      gv::GravonelActionRec* action = record.GetAction(level);
      action->SetMessage(message.c_str());
      if (flags != 0) action->TurnPolicyFlagOn(flags);
      action->SetPolicyToExecute(command.c_str());
    }
    ASSERT_EQ(cli.Save(&record, 0), 0u) << folder;
  }

  // Writes a refused write's line into the service log through the reader:
  // the filter's messages go out in order, so once the line is there every
  // message sent before it has been read.
  void ReaderHasCaughtUp(gvsystem::TestUser& user, int* round) {
    if (*round == 0) {
      std::string at = Quote(MountPoint('C') + "/mark");
      ASSERT_EQ(Sh("mkdir -p " + at + " && chmod 0777 " + at), 0);
      gv::GVCli cli;
      gv::GravonelDbRec record = Quota(cli, "mark", 4096);
      ASSERT_EQ(cli.Save(&record, 0), 0u);
    }
    const std::string file = MountPoint('C') + "/mark/f" + std::to_string(++*round);
    user.Run("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=1 2>/dev/null");
    const std::string line =
        "OverDraft quota exceeded for user <Default> on object C:\\mark. The file name \\mark\\f" +
        std::to_string(*round) + ".";
    ASSERT_TRUE(WaitFor([&] { return Count(PolicyLog(), line) == 1; })) << line << "\n" << PolicyLog();
  }

  // Restarts the policy service, which reads its settings at its start.
  void RestartPolicy() {
    gvsystem::StopService(&policy_, 30000);
    policy_ = OpenServiceA(manager_, "GVPolicy", SERVICE_ALL_ACCESS);
    ASSERT_NE(policy_, nullptr);
    ASSERT_TRUE(StartServiceA(policy_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(GvWaitServiceState(policy_, SERVICE_RUNNING, 60000));
  }

  // Makes the network message program a recorder in dir: each pop-up
  // appends the name of the account it is for, a line each, to the file
  // whose path it returns.
  static std::string RecordPopups(const std::string& dir);

  // Every crossing acts, however soon it repeats (these tests count each
  // crossing's actions).
  void ActOnEveryRepeat() {
    SetProductText("ThresholdRepeatSeconds", "0");
    RestartPolicy();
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

// Writes an executable shell script.
void WriteScript(const std::string& path, const std::string& body) {
  {
    std::ofstream script(path);
    script << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
}

// A real SMTP server on loopback (Debian's aiosmtpd, through the mail
// library's test server) that wants STARTTLS and the login "alerts", and the
// mail identity of the policy service pointing at it with the password
// stored machine-protected, as mailsetup stores it.
class MailSink {
 public:
  static constexpr char kPassword[] = "Quota-Alerts-9";

  ~MailSink() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Empty, or why the server cannot run here.
  std::string Start(const std::string& dir) {
    // Isolated (-I): no PYTHONHOME or PYTHONPATH of the session may send
    // Debian's interpreter to another library.
    if (Sh("/usr/bin/python3 -I -c 'import aiosmtpd' 2>/dev/null") != 0) return "python3-aiosmtpd is not installed";
    std::string script = GV_SMTP_SINK;
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem", port_file = dir + "/port";
    out_ = dir + "/mail";
    std::filesystem::create_directories(out_);
    if (Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
           "subjectAltName=IP:127.0.0.1 -keyout " + Quote(key) + " -out " + Quote(cert) + " 2>/dev/null") != 0) {
      return "openssl cannot make a certificate";
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", "-I", script.c_str(), out_.c_str(), port_file.c_str(), "--tls", cert.c_str(),
              key.c_str(), "--auth", "alerts", kPassword, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!WaitFor([&] { return std::filesystem::exists(port_file); }, 20000)) return "the SMTP server did not start";
    std::string url = "smtp://127.0.0.1:" + ReadAll(port_file);
    const char* profile = "SYSTEM\\Mail\\Profiles\\Alerts";
    SetText(profile, "ServerUrl", url);
    SetText(profile, "Sender", "gravonel@filesrv.example");
    SetText(profile, "User", "alerts");
    SetText(profile, "CaFile", cert);
    SetText(gvsvc::kProductKey, "MailProfile", "Alerts");
    DATA_BLOB in{static_cast<DWORD>(std::strlen(kPassword)), reinterpret_cast<BYTE*>(const_cast<char*>(kPassword))};
    DATA_BLOB sealed{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &sealed)) {
      return "the password cannot be protected";
    }
    HKEY product = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, gvsvc::kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &product,
                    nullptr);
    RegSetValueExA(product, "MailInfo", 0, REG_BINARY, sealed.pbData, sealed.cbData);
    RegCloseKey(product);
    LocalFree(sealed.pbData);
    return "";
  }

  // The folder of the n-th message the server accepted ("" when none came).
  std::string Received(int n) {
    std::string folder = out_ + "/" + std::to_string(n);
    return WaitFor([&] { return std::filesystem::exists(folder + "/body"); }) ? folder : "";
  }

  static void SetText(const char* key_name, const char* name, const std::string& text) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

std::string PolicyMachineTest::RecordPopups(const std::string& dir) {
  const std::string popup_out = dir + "/popup.txt";
  WriteScript(dir + "/net", "printf '%s\\n' \"$2\" >> '" + popup_out + "'\n");
  MailSink::SetText("SYSTEM\\Programs", "Net", dir + "/net");
  return popup_out;
}

TEST_F(PolicyMachineTest, AThresholdCrossedByDdRunsEveryAction) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  gvtest::TempDir work("gvpolsys");
  ::chmod(work.path().c_str(), 0755);
  const std::string dir = work.str();
  MailSink mail;
  std::string why = mail.Start(dir);
  if (!why.empty()) GTEST_SKIP() << why;

  // Recorders of the network message program and of the administrator's
  // command: each writes its arguments, the command its environment too.
  const std::string popup_out = dir + "/popup.txt", command_out = dir + "/command.txt";
  WriteScript(dir + "/net", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '" + popup_out + "'\n");
  MailSink::SetText("SYSTEM\\Programs", "Net", dir + "/net");
  WriteScript(dir + "/record", "{ for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; env; } > '" + command_out +
                                   "'\n");

  constexpr uint64_t kLimit = 1u << 20;
  {
    gv::GVCli cli;
    gv::GravonelDbRec record = Quota(cli, "shared", kLimit);
    record.SetThreshPercent1(50);
    gv::GravonelActionRec* action = record.GetAction(0);
    action->TurnPolicyFlagOn(gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError |
                             gv::GravonelActionRec::eNotifyUserWithPopup | gv::GravonelActionRec::eSummaryReport);
    action->SetMessage("[USER] crossed threshold [THRESH NUMBER] of [OBJECT NAME] writing [OPENED FILE]");
    action->SetPolicyToExecute(("'" + dir + "/record' [USER] [OWNER] [MESSAGE]").c_str());
    action->SetAdjustQuota(kLimit);
    gv::MailInfo* info = action->GetMailInfo();
    std::strcpy(info->_pcFileToMail, "[USER]");
    std::strcpy(info->_pcUserToMail, "quota-admin@example.com");
    std::strcpy(info->_pcSubject, "Quota threshold crossed");
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }

  // 640 KB in a 1 MB quota: threshold 1 (50 %) is crossed once.
  std::string file = MountPoint('C') + "/shared/data.bin";
  std::string out;
  ASSERT_EQ(user.Run("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=10 2>&1", &out), 0) << out;

  const std::string who = ComputerName() + "\\" + user.name();
  const std::string text = who + " crossed threshold 1 of C:\\shared writing \\shared\\data.bin";
  // 1. The event.
  // (the whole event: the pop-up's and the command's lines quote it too)
  EXPECT_TRUE(WaitFor([&] { return Count(EventLog(), "\t-\t" + text + "\n") == 1; }))
      << EventLog() << "\n" << PolicyLog() << PolicyOutput();
  // 2. The pop-up to the user who wrote.
  EXPECT_TRUE(WaitFor([&] { return ReadAll(popup_out) == "<SEND>\n<" + user.name() + ">\n<" + text + ">\n"; }))
      << ReadAll(popup_out);
  // 3. The command: the values arrive as whole arguments and as variables.
  EXPECT_TRUE(WaitFor([&] { return Count(ReadAll(command_out), "GV_USER=") == 1; })) << ReadAll(command_out);
  std::string command = ReadAll(command_out);
  EXPECT_EQ(command.find("<" + who + ">\n<<Default>>\n<" + text + ">\n"), 0u) << command;
  EXPECT_EQ(Count(command, "GV_USER=" + who + "\n"), 1u) << command;
  EXPECT_EQ(Count(command, "GV_OWNER=<Default>\n"), 1u) << command;
  EXPECT_EQ(Count(command, "GV_MESSAGE=" + text + "\n"), 1u) << command;
  EXPECT_EQ(Count(command, "GRAVONEL_SERVICE"), 0u) << "a clean environment, not the service's\n" << command;
  // 4. The quota adjustment, read back through the quota server.
  EXPECT_TRUE(WaitFor([&] { return PermQuotaOf("shared") == 2 * kLimit; })) << PolicyLog();
  // 5. The mail, with the stored password in the login.
  std::string got = mail.Received(1);
  ASSERT_NE(got, "") << EventLog();
  EXPECT_EQ(ReadAll(got + "/auth-password"), MailSink::kPassword);
  EXPECT_EQ(ReadAll(got + "/to"), "quota-admin@example.com");
  EXPECT_EQ(ReadAll(got + "/subject"), "Quota threshold crossed");
  EXPECT_NE(ReadAll(got + "/body").find(text), std::string::npos) << ReadAll(got + "/body");
  EXPECT_EQ(Count(EventLog(), MailSink::kPassword), 0u) << "the password reached the event log";
  // 6. The reports, in the user's own folder below the install directory's
  // output folder, made for them.
  const std::string reports = Root() + "/Program Files/Gravonel/output/" + ComputerName() + "/" + user.name();
  const std::string done = "Reports executed on C:\\shared, User <Default>";
  EXPECT_TRUE(WaitFor([&] { return Count(PolicyLog(), done) == 1; }, 120000)) << PolicyLog();
  EXPECT_EQ(Count(PolicyLog(), "Error running reports"), 0u) << PolicyLog();
  // The summary of the folder, in its text copy (no HTML or CSV asked for),
  // naming the folder it sums up.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(reports)) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(files.size(), 1u) << reports;
  EXPECT_EQ(files[0].rfind("summary_", 0), 0u) << files[0];
  // Named with the run's date and time, so the next run's report is kept
  // beside it; the log line says what was written where.
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "_%Y-%m-%d-", std::gmtime(&now));
  EXPECT_NE(files[0].find(today), std::string::npos) << files[0];
  EXPECT_EQ(Count(PolicyLog(), done + ": text (.rpt) copies written into " + reports +
                                   ", named with the date and time"),
            1u)
      << PolicyLog();
  EXPECT_NE(ReadAll(reports + "/" + files[0]).find("shared"), std::string::npos) << ReadAll(reports + "/" + files[0]);

  EXPECT_EQ(Count(PolicyLog(), "Adjusted Quota for object C:\\shared"), 1u) << PolicyLog();
  EXPECT_EQ(Count(PolicyLog(), "Executed "), 2u) << "the pop-up and the command\n" << PolicyLog();
  EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
}

// A general quota on a shared folder crossed by two users within the
// repeat interval: the quota's own actions (adjustment, command, mail to the
// fixed address) act once; each user gets the pop-up, the event line that
// names them and the mail to their own address.
TEST_F(PolicyMachineTest, TwoUsersCrossingASharedQuotaAdjustItOnceAndAreEachTold) {
  gvsystem::TestUser first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  gvtest::TempDir work("gvpolsys");
  ::chmod(work.path().c_str(), 0755);
  const std::string dir = work.str();
  MailSink mail;
  std::string why = mail.Start(dir);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string popup_out = RecordPopups(dir), command_out = dir + "/command.txt";
  // An interval no run of this test outlasts, however slow the machine.
  SetProductText("ThresholdRepeatSeconds", "3600");
  RestartPolicy();

  constexpr uint64_t kLimit = 3000000, kAdjust = 1u << 20;
  {
    gv::GVCli cli;
    gv::GravonelDbRec record = Quota(cli, "shared", kLimit);
    record.SetThreshPercent1(50);
    gv::GravonelActionRec* action = record.GetAction(0);
    action->TurnPolicyFlagOn(gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError |
                             gv::GravonelActionRec::eNotifyUserWithPopup);
    action->SetMessage("[USER] filled half of [OBJECT NAME]");
    action->SetPolicyToExecute(("echo ran >> '" + command_out + "'").c_str());
    action->SetAdjustQuota(kAdjust);
    gv::MailInfo* info = action->GetMailInfo();
    std::strcpy(info->_pcUserToMail, "quota-admin@example.com;[USER NO DOMAIN]@example.com");
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }
  const std::string at = MountPoint('C') + "/shared/";
  std::string out;
  // 1.6 MB of the 3,000,000: the first user crosses 50 %, and the quota
  // grows by 1 MiB, so half of it is above the usage again.
  ASSERT_EQ(first.Run("dd if=/dev/zero of=" + Quote(at + "one.bin") + " bs=100k count=16 2>&1", &out), 0) << out;
  ASSERT_TRUE(WaitFor([&] { return PermQuotaOf("shared") == kLimit + kAdjust; })) << EventLog() << PolicyLog();
  ASSERT_NE(mail.Received(1), "") << EventLog();
  // 600 KB more: the second user crosses the same threshold within the
  // interval.
  ASSERT_EQ(second.Run("dd if=/dev/zero of=" + Quote(at + "two.bin") + " bs=100k count=6 2>&1", &out), 0) << out;
  const std::string second_mail = mail.Received(2);
  ASSERT_NE(second_mail, "") << EventLog() << PolicyLog();

  EXPECT_EQ(ReadAll(second_mail + "/to"), second.name() + "@example.com") << "the second user's own address only";
  EXPECT_EQ(Count(ReadAll(mail.Received(1) + "/to"), "quota-admin@example.com"), 1u);
  EXPECT_EQ(PermQuotaOf("shared"), kLimit + kAdjust) << "one adjustment\n" << PolicyLog();
  EXPECT_EQ(ReadAll(command_out), "ran\n") << "one command";
  const std::string popups = ReadAll(popup_out);
  EXPECT_EQ(Count(popups, first.name() + "\n"), 1u) << popups;
  EXPECT_EQ(Count(popups, second.name() + "\n"), 1u) << popups;
  for (const gvsystem::TestUser* user : {&first, &second}) {
    EXPECT_EQ(Count(EventLog(), ComputerName() + "\\" + user->name() + " filled half of C:\\shared\n"), 1u)
        << EventLog();
  }
  EXPECT_EQ(Count(PolicyLog(), "Adjusted Quota for object C:\\shared"), 1u) << PolicyLog();
}

// An administrator lowers a quota below its usage: the crossing says that
// the limit was changed and by whom, runs the quota's own command, and
// sends no pop-up and no event as if the local system account had written.
TEST_F(PolicyMachineTest, ALoweredLimitSaysSoAndSendsNoPopupToTheSystemAccount) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  gvtest::TempDir work("gvpolsys");
  ::chmod(work.path().c_str(), 0755);
  const std::string dir = work.str();
  const std::string popup_out = RecordPopups(dir), command_out = dir + "/command.txt";
  SaveThresholdQuota("low", 1u << 20, 90, 0, "[OBJECT NAME] is full after a write by [USER]",
                     gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError |
                         gv::GravonelActionRec::eNotifyUserWithPopup,
                     "echo ran >> '" + command_out + "'");
  std::string out;
  // 640 KB of 1 MiB: below 90 %.
  ASSERT_EQ(user.Run("dd if=/dev/zero of=" + Quote(MountPoint('C') + "/low/data.bin") + " bs=64k count=10 2>&1", &out),
            0)
      << out;
  {
    gv::GVCli cli;
    char device[100] = "", path[100] = "";
    cli.ParseDeviceFile(device, path, "C:\\low");
    gv::GravonelDbRec record;
    ASSERT_EQ(cli.Get(&record, device, path, "", 0), 0u);
    record.SetPermQuota(700000);
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }
  ASSERT_TRUE(WaitFor([&] { return ReadAll(command_out) == "ran\n"; })) << EventLog() << PolicyLog();
  const std::string said = "The limit of C:\\low, User <Default> was changed to 700000 bytes by NT AUTHORITY\\SYSTEM, "
                           "below its usage of ";
  EXPECT_EQ(Count(EventLog(), said), 1u) << EventLog();
  EXPECT_EQ(Count(EventLog(), ": Threshold 1 (90 %) is crossed by that change, not by a write"), 1u) << EventLog();
  EXPECT_EQ(Count(EventLog(), "is full after a write by"), 0u) << EventLog();
  EXPECT_FALSE(std::filesystem::exists(popup_out)) << ReadAll(popup_out);
}

// An owner quota acts whatever form its owner was named in when it was
// saved, "user" or "COMPUTER\user": one owner is one entry, which either
// form reads back.
TEST_F(PolicyMachineTest, AnOwnerEntrySavedInEitherNameFormActs) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  struct Row {
    std::string folder;
    std::string owner;  // as saved
  };
  const Row rows[] = {{"plain", user.name()}, {"qualified", ComputerName() + "\\" + user.name()}};
  gv::GVCli cli;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.owner);
    const std::string at = Quote(MountPoint('C') + "/" + row.folder);
    ASSERT_EQ(Sh("mkdir -p " + at + " && chmod 0777 " + at), 0);
    gv::GravonelDbRec record = Quota(cli, row.folder, 1u << 20);
    record.SetFileOwner(row.owner.c_str());
    record.SetThreshPercent1(50);
    gv::GravonelActionRec* action = record.GetAction(0);
    action->TurnPolicyFlagOn(gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError);
    action->SetMessage("owner entry of [OBJECT NAME] crossed threshold [THRESH NUMBER]");
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }
  // 640 KB of the user's in each 1 MB owner quota: threshold 1 (50 %).
  for (const Row& row : rows) {
    std::string out;
    ASSERT_EQ(user.Run("dd if=/dev/zero of=" + Quote(MountPoint('C') + "/" + row.folder + "/data.bin") +
                           " bs=64k count=10 2>&1",
                       &out),
              0)
        << out;
  }
  for (const Row& row : rows) {
    const std::string line = "\t-\towner entry of C:\\" + row.folder + " crossed threshold 1\n";
    EXPECT_TRUE(WaitFor([&] { return Count(EventLog(), line) == 1; })) << row.owner << "\n" << EventLog() << PolicyLog();
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.owner);
    char device[100] = "", path[100] = "";
    cli.ParseDeviceFile(device, path, ("C:\\" + row.folder).c_str());
    gv::GravonelDbRec plain, qualified;
    EXPECT_EQ(cli.Get(&plain, device, path, user.name().c_str(), 0), 0u);
    EXPECT_EQ(cli.Get(&qualified, device, path, (ComputerName() + "\\" + user.name()).c_str(), 0), 0u);
    EXPECT_EQ(plain.GetRecordId(), qualified.GetRecordId()) << "one owner, one entry";
    EXPECT_EQ(std::string(plain.GetFileOwner()), user.name());
  }
  EXPECT_EQ(Count(EventLog(), "no such quota entry"), 0u) << EventLog();
}

// With GVServer stopped, a write that crosses a threshold is said: the
// object, its owner and the threshold whose actions did not run.
TEST_F(PolicyMachineTest, ACrossingWhileTheQuotaServerIsStoppedIsSaid) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  SaveThresholdQuota("shared", 1u << 20, 50, 75, "[OBJECT NAME] crossed threshold [THRESH NUMBER]",
                     gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError, "");
  gvsystem::StopService(&server_, 30000);
  // 896 KB in the 1 MB quota: thresholds 1 (50 %) and 2 (75 %).
  std::string out;
  ASSERT_EQ(user.Run("dd if=/dev/zero of=" + Quote(MountPoint('C') + "/shared/data.bin") + " bs=64k count=14 2>&1",
                     &out),
            0)
      << out;
  for (int level : {1, 2}) {
    // The threshold is named with its percentage, as its tab shows it.
    const std::string line = "Threshold " + std::to_string(level) + (level == 1 ? " (50 %)" : " (75 %)") +
                             " of C:\\shared, User <Default> was crossed while the quota server GVServer was not "
                             "running: its actions did not run";
    EXPECT_TRUE(WaitFor([&] { return Count(EventLog(), line) == 1; })) << EventLog() << PolicyLog();
  }
  EXPECT_EQ(Count(EventLog(), "C:\\shared crossed threshold"), 0u) << EventLog();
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

// An ordinary account renames its quota folder before each of 1,000
// crossings of its threshold: the crossings stay one entry's, so its
// actions run once in the repeat interval as they would without the
// renames, and the renames are one line and a count, not a line each.
TEST_F(PolicyMachineTest, RenamesBeforeEachCrossingRunTheActionsNoMoreOften) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  gvtest::TempDir work("gvpolrename");
  ::chmod(work.path().c_str(), 0777);
  const std::string runs = work.str() + "/runs";
  SetProductText("ThresholdRepeatSeconds", "3600");
  RestartPolicy();
  const std::string own = MountPoint('C') + "/own";
  ASSERT_EQ(Sh("mkdir -p " + Quote(own) + " && chown " + user.name() + " " + Quote(own)), 0);
  SaveThresholdQuota("own\\r0", 1u << 20, 50, 0, "[OBJECT NAME] [THRESH NUMBER]",
                     gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError,
                     "printf '%s\\n' [MESSAGE] >> '" + runs + "'");
  constexpr int kCrossings = 1000;
  std::string out;
  // The first crossing, its action seen run: the interval starts there.
  ASSERT_EQ(user.Run("cd " + Quote(own) + " && dd if=/dev/zero of=r0/f bs=64k count=10 2>/dev/null; rm -f r0/f",
                     &out),
            0)
      << out;
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(runs).empty(); })) << PolicyLog();
  ASSERT_EQ(user.Run("cd " + Quote(own) + " && i=0; while [ $i -lt " + std::to_string(kCrossings) +
                         " ]; do j=$((i+1)); mv r$i r$j || exit 1; "
                         "dd if=/dev/zero of=r$j/f bs=64k count=10 2>/dev/null; rm -f r$j/f; i=$j; done",
                     &out),
            0)
      << out;
  int round = 0;
  ReaderHasCaughtUp(user, &round);
  // The stop waits for the workers: every action begun has run.
  gvsystem::StopService(&policy_, 30000);
  std::istringstream lines(ReadAll(runs));
  int ran = 0;
  for (std::string line; std::getline(lines, line);) ++ran;
  EXPECT_EQ(ran, 1) << "the threshold's command ran " << ran << " times in " << kCrossings + 1 << " crossings";
  const std::string log = PolicyLog();
  // (The filter may drop some of the flood's messages when the pipe is
  // full: the count names the last one that came.)
  EXPECT_EQ(Count(log, " more time(s) within 3600 seconds, last to C:\\own\\r"), 1u) << log;
  EXPECT_LE(Count(log, "Renamed object"), 2u) << "one line and one count: " << log;
  EXPECT_EQ(Count(log, "Error Renaming Record"), 0u) << log;
  // The record followed the folder to its last name.
  gv::GVCli cli;
  char device[100] = "", path[100] = "";
  cli.ParseDeviceFile(device, path, ("C:\\own\\r" + std::to_string(kCrossings)).c_str());
  gv::GravonelDbRec record;
  ASSERT_EQ(cli.Get(&record, device, path, "", 0), 0u);
  EXPECT_EQ(record.GetPermQuota(), 1u << 20);
  EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
}

// The service's worker threads: commands that hang hold at most these.
constexpr size_t kMaxRunningCommands = 8;

// The ids written to a file, one a line.
std::vector<pid_t> Pids(const std::string& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Whether process pid has ended (gone, or a zombie waiting to be reaped).
bool Ended(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// Commands that hang hold every worker and leave further crossings queued;
// a stop in the middle drops the queued crossings saying how many, and
// stops the service without waiting for the commands, which are processes
// of their own and go on running after it.
TEST_F(PolicyMachineTest, AStopMidBurstLeavesRunningCommandsAloneAndSaysWhatItDropped) {
  // Two accounts, as one account's commands hold at most its share of the
  // workers.
  gvsystem::TestUser user, other;
  ASSERT_TRUE(user.ok() && other.ok());
  gvtest::TempDir work("gvpolhang");
  ::chmod(work.path().c_str(), 0755);
  const std::string pids = work.str() + "/pids";
  // Each command writes its shell's id and then its child's, and waits.
  const std::string command = "sleep 600 & echo $$ $! >> '" + pids + "'; wait";
  constexpr int kFolders = 12;  // 8 workers hang, 4 crossings wait
  for (int i = 0; i < kFolders; ++i) {
    SaveThresholdQuota("hang" + std::to_string(i), 1u << 20, 50, 0, "crossed", 0, command);
  }
  // Whatever the outcome, nothing of the test outlives it.
  struct Reaper {
    std::string path;
    ~Reaper() {
      for (pid_t pid : Pids(path)) {
        // Only while the id is still one of the test's commands.
        std::string line = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
        if (!Ended(pid) && line.find("sleep") != std::string::npos) ::kill(pid, SIGKILL);
      }
    }
  } reaper{pids};

  for (int i = 0; i < kFolders; ++i) {
    std::string file = MountPoint('C') + "/hang" + std::to_string(i) + "/data.bin";
    std::string out;
    gvsystem::TestUser& writer = i < kFolders / 2 ? user : other;
    ASSERT_EQ(writer.Run("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=10 2>&1", &out), 0) << out;
  }
  int round = 0;
  ReaderHasCaughtUp(user, &round);
  ASSERT_TRUE(WaitFor([&] { return Pids(pids).size() == 2 * kMaxRunningCommands; }))
      << ReadAll(pids) << PolicyLog();

  const pid_t service_pid = GvServiceProcessId(policy_);
  ASSERT_GT(service_pid, 0);
  gvsystem::StopService(&policy_, 60000);
  // The service's process is gone (its stop did not wait out the commands)
  // and every command, with what it started, still runs.
  EXPECT_TRUE(WaitFor([&] { return Ended(service_pid); }, 30000)) << "the service process outlived its stop";
  for (pid_t pid : Pids(pids)) EXPECT_FALSE(Ended(pid)) << pid << " was ended with the service";
  const std::string events = EventLog();
  EXPECT_EQ(Count(events, " ended with exit code "), 0u) << events;
  EXPECT_EQ(Count(events, "Stopping: " + std::to_string(kFolders - kMaxRunningCommands) +
                              " messages not yet handled were dropped"),
            1u)
      << events;
  EXPECT_EQ(Count(events, "Stopping: " + std::to_string(kMaxRunningCommands) +
                              " commands or pop-ups of actions keep running"),
            1u)
      << events;
  EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
}

// A stop while a crossing's pop-up or command runs (each held by a FIFO that
// the test opens only after the stop) leaves the program running and says,
// in one event line, every action of that crossing it will not carry out;
// none of them is carried out when the program ends, and the order of the
// actions is kept (nothing ran ahead of the held program).
TEST_F(PolicyMachineTest, AStopWhileAnActionsProgramRunsNamesWhatOfTheCrossingIsNotCarriedOut) {
  gvtest::TempDir work("gvpolheld");
  ::chmod(work.path().c_str(), 0755);
  const std::string dir = work.str();
  constexpr uint64_t kLimit = 1u << 20;
  struct Case {
    const char* folder;
    bool popup;  // the pop-up is held (else the command)
    std::string line;
  };
  const std::string common = "; the quota adjustment of 1048576 bytes; the alert mail to quota-admin@example.com; "
                             "the reports SUMMARY";
  const Case cases[] = {
      {"heldcmd", false,
       "Stopping: not carried out for object C:\\heldcmd, User <Default> because the service stopped: "
       "the \"Executed\" line of the command, which still runs" + common},
      {"heldpop", true,
       "Stopping: not carried out for object C:\\heldpop, User <Default> because the service stopped: "
       "the \"Executed\" line of the pop-up, which still runs; the command" + common},
  };
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string fifo = dir + "/" + c.folder + ".fifo", started = dir + "/" + c.folder + ".started",
                      ended = dir + "/" + c.folder + ".ended", ran = dir + "/" + c.folder + ".command";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The held program says it started, then waits until the test writes a
    // line into the FIFO.
    const std::string held = "echo $$ > '" + started + "'; read line < '" + fifo + "'; echo ended > '" + ended + "'";
    if (c.popup) {
      WriteScript(dir + "/net", held + "\n");
      MailSink::SetText("SYSTEM\\Programs", "Net", dir + "/net");
    }
    {
      std::string at = Quote(MountPoint('C') + "/" + c.folder);
      ASSERT_EQ(Sh("mkdir -p " + at + " && chmod 0777 " + at), 0);
      gv::GVCli cli;
      gv::GravonelDbRec record = Quota(cli, c.folder, kLimit);
      record.SetThreshPercent1(50);
      gv::GravonelActionRec* action = record.GetAction(0);
      action->TurnPolicyFlagOn(gv::GravonelActionRec::eSummaryReport |
                               (c.popup ? gv::GravonelActionRec::eNotifyUserWithPopup : 0));
      action->SetMessage("crossed [OBJECT NAME]");
      action->SetPolicyToExecute((c.popup ? "echo ran > '" + ran + "'" : held).c_str());
      action->SetAdjustQuota(kLimit);
      std::strcpy(action->GetMailInfo()->_pcUserToMail, "quota-admin@example.com");
      ASSERT_EQ(cli.Save(&record, 0), 0u);
    }
    if (!policy_) {
      policy_ = OpenServiceA(manager_, "GVPolicy", SERVICE_ALL_ACCESS);
      ASSERT_NE(policy_, nullptr);
      ASSERT_TRUE(StartServiceA(policy_, 0, nullptr)) << GetLastError();
      ASSERT_TRUE(GvWaitServiceState(policy_, SERVICE_RUNNING, 60000));
    }
    std::string out;
    std::string file = MountPoint('C') + "/" + c.folder + "/data.bin";
    ASSERT_EQ(user.Run("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=10 2>&1", &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(started).empty(); })) << EventLog() << PolicyLog();

    gvsystem::StopService(&policy_, 60000);
    std::string events = EventLog();
    EXPECT_EQ(Count(events, c.line + "\n"), 1u) << events;
    // The held program still runs; released, it ends, and nothing more of
    // its crossing happens.
    pid_t pid = static_cast<pid_t>(std::stol(ReadAll(started)));
    EXPECT_FALSE(Ended(pid));
    {
      std::ofstream release(fifo);
      release << "go\n";
    }
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(ended).empty(); }));
    ASSERT_TRUE(WaitFor([&] { return Ended(pid); }));
    EXPECT_EQ(PermQuotaOf(c.folder), kLimit) << "the adjustment was carried out";
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the command ran after the held pop-up";
    events = EventLog();
    EXPECT_EQ(Count(events, "Executed "), 0u) << events;
    EXPECT_EQ(Count(events, "Adjusted Quota"), 0u) << events;
    EXPECT_EQ(Count(events, "Reports executed"), 0u) << events;
  }
  EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
}

// Bursts of crossings, up and down, from two users writing in many quota
// folders at once: each crossing's command and event once, none twice,
// also across a restart of the service in the middle of a burst, after
// which the filter reaches the new service.
TEST_F(PolicyMachineTest, BurstsOfCrossingsUpAndDownRunEachActionOnceAcrossARestart) {
  gvsystem::TestUser ann, bob;
  ASSERT_TRUE(ann.ok() && bob.ok());
  gvtest::TempDir work("gvpolburst");
  ::chmod(work.path().c_str(), 0777);
  const std::string runs = work.str() + "/runs";
  constexpr int kFolders = 16;  // two crossings each: half the pipe's room
  ActOnEveryRepeat();
  for (int i = 0; i < kFolders; ++i) {
    SaveThresholdQuota("burst" + std::to_string(i), 1u << 20, 50, 80, "[OBJECT NAME] [THRESH NUMBER]",
                       gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError,
                       "printf '%s\\n' [MESSAGE] >> '" + runs + "'");
  }
  // One burst: every folder filled past both thresholds at once (896 KB of
  // 1 MB), ann and bob taking every other folder; with remove, each file is
  // removed first, so the usage goes down past both thresholds and up again.
  auto burst = [&](bool remove) {
    std::string for_ann, for_bob;
    for (int i = 0; i < kFolders; ++i) {
      std::string file = Quote(MountPoint('C') + "/burst" + std::to_string(i) + "/data.bin");
      std::string step = "{ " + (remove ? "rm -f " + file + "; " : std::string()) + "dd if=/dev/zero of=" + file +
                         " bs=64k count=14 2>/dev/null; } & ";
      (i % 2 == 0 ? for_ann : for_bob) += step;
    }
    std::thread other([&] { bob.Run(for_bob + "wait"); });
    ann.Run(for_ann + "wait");
    other.join();
  };
  // Per crossing "C:\burstN L": the lines its command wrote and its events.
  using Tally = std::map<std::string, std::pair<int, int>>;
  auto tally = [&] {
    Tally got;
    std::istringstream in(ReadAll(runs));
    for (std::string line; std::getline(in, line);) ++got[line].first;
    const std::string events = EventLog();
    for (int i = 0; i < kFolders; ++i) {
      for (int level = 1; level <= 2; ++level) {
        std::string line = "C:\\burst" + std::to_string(i) + " " + std::to_string(level);
        got[line].second = static_cast<int>(Count(events, "\t-\t" + line + "\n"));
      }
    }
    return got;
  };
  auto total = [](const Tally& t) {
    int n = 0;
    for (const auto& [line, counts] : t) n += counts.first;
    return n;
  };
  // Every action that was begun has ended: as many commands wrote their
  // line as events were written before them (a command started before a
  // stop runs to its end, also when its "Executed" line is lost with the
  // service).
  auto settled = [&] {
    const std::string events = EventLog();
    return Count(events, "\t-\tC:\\burst") == static_cast<size_t>(total(tally()));
  };
  // One more run of each crossing's command and event than in before.
  auto expect_one_more = [&](const Tally& before, const char* when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(WaitFor([&] { return total(tally()) >= total(before) + 2 * kFolders && settled(); }))
        << ReadAll(runs) << PolicyLog();
    Tally got = tally();
    EXPECT_EQ(got.size(), static_cast<size_t>(2 * kFolders)) << ReadAll(runs);
    for (const auto& [line, counts] : got) {
      auto was = before.count(line) ? before.at(line) : std::pair<int, int>{0, 0};
      EXPECT_EQ(counts.first, was.first + 1) << line;
      EXPECT_EQ(counts.second, was.second + 1) << line;
    }
  };

  int round = 0;
  burst(false);
  ReaderHasCaughtUp(ann, &round);
  expect_one_more(Tally(), "one burst");
  Tally before = tally();
  burst(true);
  ReaderHasCaughtUp(ann, &round);
  expect_one_more(before, "down and up again");

  // A restart in the middle of a burst: what came while the service was
  // away is lost, nothing runs twice.
  before = tally();
  std::thread writer([&] { burst(true); });
  gvsystem::StopService(&policy_, 30000);
  writer.join();
  policy_ = OpenServiceA(manager_, "GVPolicy", SERVICE_ALL_ACCESS);
  ASSERT_NE(policy_, nullptr);
  ASSERT_TRUE(StartServiceA(policy_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(GvWaitServiceState(policy_, SERVICE_RUNNING, 60000));
  ReaderHasCaughtUp(ann, &round);
  ASSERT_TRUE(WaitFor(settled)) << EventLog();
  Tally after_restart = tally();
  for (const auto& [line, counts] : after_restart) {
    auto was = before.count(line) ? before.at(line) : std::pair<int, int>{0, 0};
    EXPECT_LE(counts.first, was.first + 1) << line;
    EXPECT_LE(counts.second, was.second + 1) << line;
  }

  // The filter reaches the new service: the next burst runs every action.
  burst(true);
  ReaderHasCaughtUp(ann, &round);
  expect_one_more(after_restart, "after the restart");
  EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
}

// A service that reads nothing (stopped with SIGSTOP) never holds up a
// write on the volume: the filter keeps the pipe's 64 messages, drops the
// rest and says so in the event log, and once the service reads again it
// runs the actions of every message the pipe kept.
TEST_F(PolicyMachineTest, AServiceThatReadsNothingHoldsUpNoWriteAndTheDropsAreSaid) {
  gvsystem::TestUser user;
  ASSERT_TRUE(user.ok());
  constexpr int kFolders = 4, kRounds = 6, kLevels = 5;  // 120 crossings, 64 kept
  ActOnEveryRepeat();
  for (int i = 0; i < kFolders; ++i) {
    std::string folder = "slow" + std::to_string(i);
    SaveThresholdQuota(folder, 1u << 20, 10, 20, "[OBJECT NAME] [THRESH NUMBER]",
                       gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError, "");
    // Thresholds 3 to 5 too, with the same action.
    gv::GVCli cli;
    char device[100] = "", path[100] = "";
    cli.ParseDeviceFile(device, path, ("C:\\" + folder).c_str());
    gv::GravonelDbRec record;
    ASSERT_EQ(cli.Get(&record, device, path, "", 0), 0u);
    record.SetThreshPercent3(30);
    record.SetThreshPercent4(40);
    record.SetThreshPercent5(50);
    for (int level = 2; level < kLevels; ++level) *record.GetAction(level) = *record.GetAction(0);
    ASSERT_EQ(cli.Save(&record, 0), 0u);
  }
  // The filter's connection is up before the service stops reading.
  int round = 0;
  ReaderHasCaughtUp(user, &round);
  const int pid = GvServiceProcessId(policy_);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};

  // Every round takes every folder down to nothing and up past all five
  // thresholds (640 KB of 1 MB); every write ends.
  std::string script;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kFolders; ++i) {
      std::string file = Quote(MountPoint('C') + "/slow" + std::to_string(i) + "/data.bin");
      script += "rm -f " + file + "; dd if=/dev/zero of=" + file + " bs=64k count=10 2>/dev/null || exit 1; ";
    }
  }
  std::string out;
  ASSERT_EQ(user.Run(script, &out), 0) << out;
  const int crossings = kFolders * kRounds * kLevels;
  const std::string full = "The policy service's pipe is full; event messages are dropped until it reads again.";
  EXPECT_TRUE(WaitFor([&] { return Count(EventLog(), full) == 1; })) << EventLog();

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Each message the pipe kept runs its action.
  auto events = [&] { return Count(EventLog(), "\t-\tC:\\slow"); };
  EXPECT_TRUE(WaitFor([&] { return events() == 64; })) << events() << "\n" << EventLog();
  // The first message through after that ends the run of drops, which is
  // then counted.
  ReaderHasCaughtUp(user, &round);
  const std::string counted = std::to_string(crossings - 64) +
                              " event message(s) were dropped while the policy service's pipe was full.";
  EXPECT_TRUE(WaitFor([&] { return Count(EventLog(), counted) == 1; })) << EventLog();
  EXPECT_EQ(events(), 64u);
  // The pipe kept the first 64 crossings, in the order of the rounds.
  for (int i = 0; i < kFolders; ++i) {
    for (int level = 1; level <= kLevels; ++level) {
      std::string line = "\t-\tC:\\slow" + std::to_string(i) + " " + std::to_string(level) + "\n";
      // 64 = 3 whole rounds of 20 crossings and 4 of the fourth round.
      size_t want = 3 + (i == 0 && level <= 4 ? 1 : 0);
      EXPECT_EQ(Count(EventLog(), line), want) << line;
    }
  }
  EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
}

// One account writes and removes a 600 KB file in its folder again and
// again, crossing the folder's five thresholds each time, while root crosses
// a threshold of another folder once. Each of the flood's thresholds acts
// once in the interval (its command, when it has one, held by a barrier the
// test opens at the end), the other folder's event comes while those
// commands are still held, and the event log grows by a few lines, the
// repeats said with their count when the service stops.
class FloodMachineTest : public PolicyMachineTest {
 protected:
  void Flood(const std::string& command) {
    gvsystem::TestUser user;
    ASSERT_TRUE(user.ok());
    // An interval longer than any flood here, however slow the machine: the
    // counts are said when the service stops. Set as an administrator sets
    // it, with gvservice.
    std::string set;
    ASSERT_EQ(Sh(Quote(gvsystem::BuildBin() + "/gvservice") + " threshold-repeat 3600 2>&1", &set), 0) << set;
    RestartPolicy();
    gvtest::TempDir work("gvpolflood");
    ::chmod(work.path().c_str(), 0755);
    const std::string barrier = work.str() + "/open", started = work.str() + "/started";
    // Opens the barrier on every path; a command started after the test's
    // folder is gone (the service may start one as it stops) ends too, so no
    // command outlives the test.
    struct Open {
      std::string path;
      ~Open() { std::ofstream{path}; }
    } open{barrier};
    std::string held_command;
    if (!command.empty()) {
      held_command = "echo x >> '" + started + "'; while [ ! -e '" + barrier + "' ] && [ -d '" + work.str() +
                     "' ]; do sleep 0.1; done";
    }
    SaveThresholdQuota("fl", 1000000, 10, 20, "[OBJECT NAME] [THRESH NUMBER]",
                       gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError,
                       held_command);
    {
      gv::GVCli cli;
      char device[100] = "", path[100] = "";
      cli.ParseDeviceFile(device, path, "C:\\fl");
      gv::GravonelDbRec record;
      ASSERT_EQ(cli.Get(&record, device, path, "", 0), 0u);
      record.SetThreshPercent3(30);
      record.SetThreshPercent4(40);
      record.SetThreshPercent5(50);
      for (int level = 2; level < 5; ++level) *record.GetAction(level) = *record.GetAction(0);
      ASSERT_EQ(cli.Save(&record, 0), 0u);
    }
    ASSERT_EQ(Sh("chown " + user.name() + " " + Quote(MountPoint('C') + "/fl")), 0);
    SaveThresholdQuota("vic", 1000000, 50, 0, "[OBJECT NAME] [THRESH NUMBER]",
                       gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eInformationalError, "");
    int round = 0;
    ReaderHasCaughtUp(user, &round);
    const size_t lines_before = Count(EventLog(), "\n");

    constexpr int kCycles = 400;  // 2,000 crossings
    const std::string file = Quote(MountPoint('C') + "/fl/data.bin");
    std::string out;
    ASSERT_EQ(user.Run("i=0; while [ $i -lt " + std::to_string(kCycles) + " ]; do dd if=/dev/zero of=" + file +
                           " bs=600k count=1 2>/dev/null || exit 1; rm -f " + file + " || exit 1; i=$((i+1)); done",
                       &out),
              0)
        << out;
    ReaderHasCaughtUp(user, &round);
    // Root crosses the other folder's threshold once, while the flood's
    // commands are all held at the barrier.
    ASSERT_EQ(Sh("dd if=/dev/zero of=" + Quote(MountPoint('C') + "/vic/data.bin") + " bs=640k count=1 2>/dev/null"),
              0);
    EXPECT_TRUE(WaitFor([&] { return Count(EventLog(), "\t-\tC:\\vic 1\n") == 1; })) << EventLog() << PolicyLog();
    if (!command.empty()) {
      EXPECT_FALSE(std::filesystem::exists(barrier));
      // One object runs at most four actions at once: four thresholds' commands
      // are held, the fifth waits for one of them.
      EXPECT_TRUE(WaitFor([&] { return Count(ReadAll(started), "x") == 4; })) << ReadAll(started);
      EXPECT_EQ(Count(EventLog(), "\t-\tC:\\fl "), 4u) << EventLog();
      std::ofstream{barrier};
      EXPECT_TRUE(WaitFor([&] { return Count(ReadAll(started), "x") == 5; })) << ReadAll(started);
    }
    for (int level = 1; level <= 5; ++level) {
      EXPECT_EQ(Count(EventLog(), "\t-\tC:\\fl " + std::to_string(level) + "\n"), 1u) << level << "\n" << EventLog();
    }
    // The stop says each threshold's held-back repeats once.
    gvsystem::StopService(&policy_, 60000);
    const std::string events = EventLog();
    for (int level = 1; level <= 5; ++level) {
      EXPECT_EQ(Count(events, "Threshold " + std::to_string(level) + " (" + std::to_string(level * 10) +
                                  " %) of C:\\fl, User <Default> was crossed "),
                1u)
          << level << "\n" << events;
    }
    EXPECT_EQ(Count(events, " more time(s) within 3600 seconds after its actions ran; those crossings were held back"),
              5u);
    const size_t grown = Count(events, "\n") - lines_before;
    // 5 actions, 5 counts, the other folder's event, the reader's lines
    // (ReaderHasCaughtUp's refusal and the stop's lines), and the filter's
    // two lines if the pipe ever filled: a bound, not the thousands of
    // lines of 1,500 crossings.
    EXPECT_LE(grown, 40u) << events;
    EXPECT_EQ(Count(PolicyOutput(), "Sanitizer"), 0u) << PolicyOutput();
  }
};

TEST_F(FloodMachineTest, OneAccountsFloodOfEventActionsLeavesTheOtherFolderItsEventAndTheLogSmall) {
  Flood("");
}

TEST_F(FloodMachineTest, OneAccountsFloodOfHeldCommandsLeavesTheOtherFolderItsEventAndTheLogSmall) {
  Flood("held");
}

}  // namespace
