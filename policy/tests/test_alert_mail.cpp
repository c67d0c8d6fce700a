// Alert mail: the mail identity's machine-protected password, the logon, the
// mail step of an action and NTSendMail, against a real SMTP server on
// loopback (Debian's aiosmtpd through the mail library's test server) that
// requires STARTTLS and a login.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "PolicyActions.h"
#include "PolicyTestKit.h"
#include "gv/GravonelDbRec.h"
#include "gvpolicy/GVDriverMessage.h"
#include "gvtest/Shell.h"
#include "win32/DataProtection.h"
#include "win32/Error.h"
#include "win32/Registry.h"
#include "win32/VolumePath.h"

// POSIX leaves the declaration of environ to the program. SetUp hands it to posix_spawn, so the
// server process inherits the environment of the test run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using gv::GravonelActionRec;
using gvpolicy::GVDriverMessage;
using policytest::ReadAll;

// Both sides get this text: the server as the login it demands, the registry as the protected
// MailInfo value. A login therefore succeeds only if the stored blob opened to exactly these
// bytes, and a test searches the event log for the same text to prove it is not written there.
constexpr char kPassword[] = "s3cret-Pa55";
constexpr char kPython[] = "/usr/bin/python3";

fs::path SinkScript() { return GV_SMTP_SINK; }

// Creates the key if it is missing. size counts bytes, and for REG_SZ it has to include the
// terminator. An ASSERT leaves this helper alone, not the test that called it: the failure is
// recorded, but the caller runs on.
void SetValue(const char* key_name, const char* name, DWORD type, const void* data, size_t size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Leaves the value absent whatever the state before: a key that does not open ends the call
// quietly, and the result of the delete is ignored, so a value that is already gone is no failure.
void DeleteValue(const char* key_name, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, name);
  RegCloseKey(key);
}

constexpr char kProductKey[] = "Software\\Corvath\\Gravonel\\2.1";

// Seals the bytes of text without a terminator, so the opened blob is exactly text.size() bytes
// long. The result is binary and may hold zeros; handle it by its length, not as a C string.
std::string Protect(const std::string& text) {
  DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB out{0, nullptr};
  // The local-machine flag ties the blob to this computer instead of to the account that made it,
  // so a process under another account can open it.
  EXPECT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  // The copy comes first because the output buffer belongs to the system's allocator and is gone
  // after LocalFree.
  std::string value(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return value;
}

// The identity as mailsetup stores it: the profile and the protected
// password.
void StoreIdentity(const std::string& profile, const std::string& mail_info) {
  // The size includes the terminator: "Alerts" is stored as 7 bytes. An empty profile still stores
  // one byte, so the value exists and is empty, which the reader reports differently from a
  // missing one.
  SetValue(kProductKey, "MailProfile", REG_SZ, profile.c_str(), profile.size() + 1);
  SetValue(kProductKey, "MailInfo", REG_BINARY, mail_info.data(), mail_info.size());
}

// Exercises ReadMailIdentity straight against the registry, with no SMTP server and no mail
// session. The test framework builds a fixture for each test, so a test starts with its own
// machine root; within a test the steps build on the values the earlier ones stored.
class MailIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.ok()) << machine_.error(); }

  // Copies the secret out even when the read fails, so a test can check that a failure hands back
  // an empty password and not leftovers. This needs ReadMailIdentity to terminate secret on
  // failure too. The profile is compared on success, so each read that is meant to succeed must
  // have stored "Alerts".
  bool Read(std::string* password, std::string* why) {
    char profile[81], secret[81];
    bool ok = gvpolicy::ReadMailIdentity(profile, secret, why);
    *password = secret;
    if (ok) EXPECT_STREQ(profile, "Alerts");
    return ok;
  }

  policytest::MachineRoot machine_;
};

TEST_F(MailIdentityTest, OnlyAValueWithoutTheHeaderIsAClearPasswordAndADamagedOneIsALogonFailure) {
  std::string password, why;
  StoreIdentity("Alerts", Protect(kPassword));
  ASSERT_TRUE(Read(&password, &why)) << why;
  EXPECT_EQ(password, kPassword);

  // An older setup's plain value, padded with zeros.
  StoreIdentity("Alerts", std::string("oldpass\0\0\0\0", 11));
  // The stored value is 11 bytes, the 7 of "oldpass" and 4 zeros. The expected password ends at
  // the first zero, so the padding does not become part of the login.
  ASSERT_TRUE(Read(&password, &why)) << why;
  EXPECT_EQ(password, "oldpass");

  // A protected value that does not open is never taken as a password.
  std::string damaged = Protect(kPassword);
  // Flipping the lowest bit is certain to change the byte, whatever its value. The damage is at
  // the far end, so the start of the blob still marks the value as protected and the clear-text
  // path must not take it.
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  StoreIdentity("Alerts", damaged);
  EXPECT_FALSE(Read(&password, &why));
  EXPECT_EQ(why, "Could not open the protected MailInfo registry value. Gravonel can not send mail.");
  // The caller gets no bytes of the damaged blob, which would otherwise go to a mail server as a
  // login.
  EXPECT_EQ(password, "");
  // Nor one that holds more than a password.
  StoreIdentity("Alerts", Protect(std::string(100, 'p')));
  // The blob is sound and opens, but its 100 characters do not fit the 81-byte buffer with its
  // terminator. That has to be a failure, not a password cut to 80 characters.
  EXPECT_FALSE(Read(&password, &why));

  // Without a password value the profile's own login is used.
  DeleteValue(kProductKey, "MailInfo");
  // A missing MailInfo is a success with an empty password, unlike a damaged one. MailProfile is
  // still "Alerts" from the step before, so the profile check in Read holds.
  ASSERT_TRUE(Read(&password, &why)) << why;
  EXPECT_EQ(password, "");

  // Two neighbouring cases with their own texts: a profile that is present but empty gives
  // "registry value", and one that is deleted gives "registry key". The password stored here is
  // good, so the failure can come from the profile alone.
  StoreIdentity("", Protect(kPassword));
  EXPECT_FALSE(Read(&password, &why));
  EXPECT_EQ(why, "Could not find the MailProfile registry value. Gravonel can not send mail.");
  DeleteValue(kProductKey, "MailProfile");
  EXPECT_FALSE(Read(&password, &why));
  EXPECT_EQ(why, "Could not find the MailProfile registry key. Gravonel can not send mail.");
}

TEST(MailRecipients, ANameThatWouldAddAHeaderOrAnotherAddressIsNoRecipient) {
  // Spaces and the bytes of a UTF-8 letter pass. The two bytes of the u-umlaut are above 0x7F, so
  // a check that compares plain signed chars with the control range would wrongly refuse them.
  for (const char* good : {"a@example.com", " Quota Admins", "J\xc3\xbcrgen"}) {
    EXPECT_TRUE(gvpolicy::IsRecipientName(good)) << good;
  }
  // Each of < > , ; is refused, and so are control characters, with 0x7F among them. "<Unknown>"
  // is the text GVDriverMessage gives for an account it can not resolve; its angle brackets keep
  // that placeholder from being used as an address.
  for (const char* bad : {"x>@y", "<a@example.com>", "a@example.com,b@example.com", "a;b",
                          "a@example.com\r\nBcc: c@example.com", "a\x7f", "<Unknown>"}) {
    EXPECT_FALSE(gvpolicy::IsRecipientName(bad)) << bad;
  }
}

// A real SMTP server that wants STARTTLS and the login "alerts" with
// kPassword, and the mail identity pointing at it.
class AlertMailTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the server needs the certificate, and the profile
  // needs the port, which is known once the server has written its port file. A skip or failure
  // before the spawn leaves sink_ at -1, so TearDown has no process to stop.
  void SetUp() override {
    ASSERT_TRUE(machine_.ok()) << machine_.error();
    // Isolated (-I), as the server runs: no PYTHONHOME or PYTHONPATH of the
    // session may send Debian's interpreter to another library.
    if (gvtest::Sh(std::string(kPython) + " -I -c 'import aiosmtpd' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps installs it)";
    }
    const fs::path dir = dir_.path();
    cert_ = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    ASSERT_EQ(gvtest::Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " + gvtest::Quote(key) + " -out " +
                         gvtest::Quote(cert_) + " 2>/dev/null"),
              0);
    out_ = dir / "mail";
    fs::create_directories(out_);
    const std::string port_file = (dir / "port").string();
    std::vector<std::string> args = {kPython, "-I", SinkScript().string(), out_.string(), port_file, "--tls", cert_, key,
                                     "--auth", "alerts", kPassword};
    // argv points into the strings of args, so args must not change or grow until posix_spawn has
    // returned. The null pointer at the end marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&sink_, kPython, nullptr, nullptr, argv.data(), environ), 0);
    // The port is not passed to the server; it comes back through this file. The file therefore
    // doubles as the sign that the server is up, and the URL can not be built before it exists.
    ASSERT_TRUE(policytest::WaitFor([&] { return fs::exists(port_file); })) << "the SMTP server did not start";
    const std::string url = "smtp://127.0.0.1:" + ReadAll(port_file);

    const char* profile = "SYSTEM\\Mail\\Profiles\\Alerts";
    SetValue(profile, "ServerUrl", REG_SZ, url.c_str(), url.size() + 1);
    // Sizes again count the terminator: 24 characters and a zero here, 6 and a zero for the user
    // below. Change the number together with the text.
    SetValue(profile, "Sender", REG_SZ, "gravonel@filesrv.example", 25);
    SetValue(profile, "User", REG_SZ, "alerts", 7);
    SetValue(profile, "CaFile", REG_SZ, cert_.c_str(), cert_.size() + 1);
    StoreIdentity("Alerts", Protect(kPassword));
  }

  void TearDown() override {
    // The session outlives a Run and its context, so it would also outlive the test. The next test
    // starts another server on its own port and expects to log on afresh, and one of them asserts
    // that no session is open at its start. Logging off comes before the kill, while the server
    // can still answer.
    gvpolicy::MailLogoff();
    // The guard matters beyond tidiness: kill with -1 signals every process the caller may signal.
    // waitpid then collects the child so that no zombie stays behind.
    if (sink_ > 0) {
      kill(sink_, SIGTERM);
      int status = 0;
      waitpid(sink_, &status, 0);
    }
  }

  // Runs the actions of action for a threshold crossed by nobody writing
  // \data\f.txt on C:.
  void Run(GravonelActionRec* action) {
    // 150 is the used quota and 2 the threshold level. With the quota of 100 set on the record
    // below, [PERCENT USED] becomes 150.
    QUOTA_SERVER_MESSAGE m = policytest::Message(eGVMsgThresholdExceeded, "\\data", "\\data\\f.txt", 150, 2);
    policytest::PutSid(m.user_sid, policytest::UserSid(65534));
    GVDriverMessage message;
    message.CopyFrom(&m);
    gv::GravonelDbRec record;
    record.SetPermQuota(100);
    gvpolicy::ActionContext context;
    gvpolicy::RunPolicyActions(context, action, &record, &message);
  }

  // The folder of the n-th message the server accepted, once it is there.
  fs::path Received(int n) {
    // Messages are numbered from 1. A timeout records a failure but still returns the path, so the
    // caller's own checks fail after it as well.
    fs::path folder = out_ / std::to_string(n);
    EXPECT_TRUE(policytest::WaitFor([&] { return fs::exists(folder); })) << "message " << n << " never arrived";
    return folder;
  }

  policytest::MachineRoot machine_;
  gvtest::TempDir dir_{"gvpolmail"};
  fs::path out_;
  std::string cert_;
  // -1 means there is no server to stop. A test that ends the server itself must set this back, or
  // TearDown would signal a process id that has already been given up.
  pid_t sink_ = -1;
};

TEST_F(AlertMailTest, TheAlertArrivesOverTlsWithTheStoredPasswordInTheLogin) {
  GravonelActionRec action;
  action.SetMessage("[USER] wrote [OPENED FILE]: [PERCENT USED]% of [OBJECT NAME]");
  gv::MailInfo* mail = action.GetMailInfo();
  // A folder is set although this action mails no report, to show that the alert neither attaches
  // it nor changes the field.
  std::strcpy(mail->_pcFileToMail, "C:\\reports");
  // The list is split at the semicolons. The entries after the address are empty or a single space
  // and must vanish without an error: the server sees one To address, followed by the CC address.
  std::strcpy(mail->_pcUserToMail, "quota-admin@example.com; ;");
  std::strcpy(mail->_pcCCToMail, "cc@example.com");
  Run(&action);

  fs::path got = Received(1);
  EXPECT_EQ(ReadAll(got / "auth-user"), "alerts");
  EXPECT_EQ(ReadAll(got / "auth-password"), kPassword);
  EXPECT_EQ(ReadAll(got / "to"), "quota-admin@example.com\ncc@example.com");
  // _pcSubject was left empty, so the mail carries the default subject. The check further down
  // that the field is still empty shows that the default is not left behind in the action.
  EXPECT_EQ(ReadAll(got / "subject"), "Quota Alert! [Sent by Gravonel]");
  // The user comes with the computer name, the opened file as a path without a drive, and the
  // object with its drive letter.
  EXPECT_NE(ReadAll(got / "body").find("FILESRV\\nobody wrote \\data\\f.txt: 150% of C:\\data"), std::string::npos)
      << ReadAll(got / "body");
  EXPECT_FALSE(fs::exists(got / "attachment-0")) << "an alert carries no attachment";
  // The action is given back as it was: no subject, its folder line.
  EXPECT_STREQ(mail->_pcSubject, "");
  EXPECT_STREQ(mail->_pcFileToMail, "C:\\reports");
  std::string log = machine_.EventLog();
  EXPECT_NE(log.find("Successful login to the Mail System using profile Alerts."), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password reached the event log";

  // The session stays for the next mail.
  std::strcpy(mail->_pcSubject, "Second");
  Run(&action);
  EXPECT_EQ(ReadAll(Received(2) / "subject"), "Second");
  // Two mails and one login line: the second Run found the session of the first still open and did
  // not log on again.
  EXPECT_EQ(policytest::Count(machine_.EventLog(), "Successful login"), 1u);
}

TEST_F(AlertMailTest, AFailedSendAndALeftOutRecipientAreLoggedWithTheirText) {
  GravonelActionRec action;
  action.SetMessage("over quota");

  // A threshold without a message sends nothing, and that is no error.
  action.SetMessage("");
  std::strcpy(action.GetMailInfo()->_pcUserToMail, "quota-admin@example.com");
  Run(&action);
  // An empty message has to take the quiet path: the log names the object and the reason, without
  // the error text, and no folder for a first message appears.
  EXPECT_EQ(machine_.EventLog().find("Message is not specified"), std::string::npos) << machine_.EventLog();
  EXPECT_NE(machine_.EventLog().find("No alert mail for object C:\\data: its threshold has no message to send"),
            std::string::npos)
      << machine_.EventLog();
  EXPECT_FALSE(fs::exists(out_ / "1"));

  // A name that would add a header or another address is left out, said
  // so; the others get the mail.
  action.SetMessage("over quota");
  // The line break sits inside the second item, since only a semicolon ends one. The whole text up
  // to the end of the line is thus dropped as item 2, and the smuggled Bcc address goes with it.
  std::strcpy(action.GetMailInfo()->_pcUserToMail, "quota-admin@example.com;x@example.com>\r\nBcc: y@example.com");
  std::strcpy(action.GetMailInfo()->_pcCCToMail, "<cc@example.com>");
  Run(&action);
  EXPECT_EQ(ReadAll(Received(1) / "to"), "quota-admin@example.com");
  // The log names the refused entries by list and position, counted from 1, instead of repeating
  // their text, which would carry the line break into the log.
  EXPECT_NE(machine_.EventLog().find("Recipients left out (a control character or one of < > , ; in the name): item 2 "
                                     "of the To list, item 1 of the CC list. The mail went to the others"),
            std::string::npos)
      << machine_.EventLog();
  // Clears the whole CC line, so the next Run fails for the missing server and not for a refused
  // name.
  std::memset(action.GetMailInfo()->_pcCCToMail, 0, gv::MailInfo::kLineSize);

  // The server is gone: the send fails and says why.
  kill(sink_, SIGTERM);
  // Waiting for the exit ensures that the port is closed before the next send. sink_ is then reset
  // because the process id has been collected and may be reused.
  waitpid(sink_, nullptr, 0);
  sink_ = -1;
  action.SetMessage("over quota");
  Run(&action);
  EXPECT_NE(machine_.EventLog().find("Error sending mail: Unspecified error(s) occurred while addressing the mail. (2)"),
            std::string::npos)
      << machine_.EventLog();
}

TEST_F(AlertMailTest, AProtectedPasswordThatDoesNotOpenIsALogonFailure) {
  std::string damaged = Protect(kPassword);
  // The damage is near the front here, whereas the identity test flips a bit of the last byte.
  // Either way the value must be recognised as protected and refused.
  damaged[10] = static_cast<char>(damaged[10] ^ 1);
  StoreIdentity("Alerts", damaged);
  GravonelActionRec action;
  action.SetMessage("over quota");
  std::strcpy(action.GetMailInfo()->_pcUserToMail, "quota-admin@example.com");
  Run(&action);
  std::string log = machine_.EventLog();
  EXPECT_NE(log.find("Could not open the protected MailInfo registry value. Gravonel can not send mail."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("No mail session is open; no mail was sent."), std::string::npos) << log;
  // 0 stands for no session. A failed logon must not leave one behind, since the next mail logs on
  // and reads the registry again only when none is open.
  EXPECT_EQ(gvpolicy::MailSession(), 0u);
  // Mended and sent at the next mail.
  StoreIdentity("Alerts", Protect(kPassword));
  Run(&action);
  // The failed run delivered nothing, so the mail sent after the repair is number 1.
  EXPECT_EQ(ReadAll(Received(1) / "auth-password"), kPassword);
}

TEST_F(AlertMailTest, AMailFailureSaysItsCauseAfterItsText) {
  GravonelActionRec action;
  action.SetMessage("over quota");
  std::strcpy(action.GetMailInfo()->_pcUserToMail, "quota-admin@example.com");

  // A profile that does not exist.
  StoreIdentity("Missing", Protect(kPassword));
  // No logoff is needed between this step and the next: the logon fails, no session is kept, and
  // the next Run reads the changed profile name by itself.
  Run(&action);
  EXPECT_NE(machine_.EventLog().find("Could not login to Mail System using profile Missing. Error: There was no "
                                     "default sign-in.; cause: no mail profile Missing"),
            std::string::npos)
      << machine_.EventLog();

  // The server refuses the recipient: its own answer follows.
  StoreIdentity("Alerts", Protect(kPassword));
  std::strcpy(action.GetMailInfo()->_pcUserToMail, "refused@example.com");
  Run(&action);
  std::string log = machine_.EventLog();
  size_t at = log.find("Error sending mail: Unspecified error(s) occurred while addressing the mail. (2); cause: ");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out the one log entry, so that the checks on its cause can not be met by a neighbouring
  // line. If the entry is the last one without a line break, the oversized count simply takes the
  // rest.
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("the server answered \"550 5.1.1 <refused@example.com>: mailbox unavailable\""),
            std::string::npos)
      << line;
  EXPECT_FALSE(fs::exists(out_ / "1"));

  // No server at the profile's address (a port bound and never listening):
  // the connection's error follows.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "smtp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  SetValue("SYSTEM\\Mail\\Profiles\\Alerts", "ServerUrl", REG_SZ, url.c_str(), url.size() + 1);
  StoreIdentity("Alerts", Protect(kPassword));
  gvpolicy::MailLogoff();  // the next mail logs on with the profile as it is now
  std::strcpy(action.GetMailInfo()->_pcUserToMail, "quota-admin@example.com");
  // The log still holds the refusal from the step before with the same prefix. Counting before and
  // after proves that this Run added exactly one entry, and rfind below then picks the newest.
  size_t before = policytest::Count(machine_.EventLog(), "(2); cause: ");
  Run(&action);
  log = machine_.EventLog();
  ASSERT_EQ(policytest::Count(log, "(2); cause: "), before + 1) << log;
  at = log.rfind("(2); cause: ");
  line = log.substr(at, log.find('\n', at) - at);
  // The first letter is left off so that both "Connect" and "connect" match. The check after it
  // makes sure that no server reply is claimed where no server was reached.
  EXPECT_NE(line.find("onnect"), std::string::npos) << line;
  EXPECT_EQ(line.find("the server answered"), std::string::npos) << line;
  ::close(closed);
}

TEST_F(AlertMailTest, AReportMailWithoutAnAlertMailOpensTheSessionItself) {
  // An action that mails its reports and has no alert of its own to send
  // first: the report step is the first mail of the run.
  GvVolume c;
  // Yields the directory that stands for C: in the machine root. The report reads real files, so
  // the folder named in the message must exist there.
  ASSERT_EQ(GvLookupVolume('C', &c), ERROR_SUCCESS);
  fs::create_directories(fs::path(c.mount) / "data");
  std::ofstream(fs::path(c.mount) / "data" / "a.txt") << std::string(3000, 'a');
  GravonelActionRec action;
  action.TurnPolicyFlagOn(GravonelActionRec::eSummaryReport);
  action.TurnPolicyFlagOn(GravonelActionRec::eMailReport);
  gv::MailInfo* mail = action.GetMailInfo();
  // The length of the temporary path is not known in advance, hence the bounded copy instead of
  // the strcpy used for the fixed texts.
  std::snprintf(mail->_pcFileToMail, gv::MailInfo::kLineSize, "%s", (dir_.path() / "reports").c_str());
  std::strcpy(mail->_pcUserToMail, "quota-admin@example.com");
  std::strcpy(mail->_pcSubject, "Usage of C:\\data");
  // Without this precondition, a session left open earlier could carry the mail and the test would
  // prove nothing about the report step logging on.
  ASSERT_EQ(gvpolicy::MailSession(), 0u);

  QUOTA_SERVER_MESSAGE m = policytest::Message(eGVMsgThresholdExceeded, "\\data", "\\data\\a.txt", 3000, 1);
  policytest::PutSid(m.user_sid, policytest::UserSid(65534));
  GVDriverMessage message;
  message.CopyFrom(&m);
  gvpolicy::ActionContext context;
  gvpolicy::ActingUser user(&message);
  bool stop = false;
  // Calls the report step alone and not RunPolicyActions, so no alert step runs before it that
  // could open the session.
  gvpolicy::RunReportStep(context, &action, &message, user, &stop);
  EXPECT_FALSE(stop);
  std::string log = machine_.EventLog();
  EXPECT_NE(log.find("Reports executed on C:\\data, User <Default>"), std::string::npos) << log;
  EXPECT_NE(log.find("Successful login to the Mail System using profile Alerts."), std::string::npos) << log;
  fs::path got = Received(1);
  EXPECT_EQ(ReadAll(got / "to"), "quota-admin@example.com");
  EXPECT_EQ(ReadAll(got / "subject"), "Usage of C:\\data");
  EXPECT_EQ(ReadAll(got / "auth-password"), kPassword);
  ASSERT_TRUE(fs::exists(got / "attachment-0")) << "the report travels as an attachment";
  // The attachment is the report the engine wrote into the folder.
  std::vector<fs::path> written;
  for (const auto& e : fs::directory_iterator(dir_.path() / "reports")) written.push_back(e.path());
  // One report and no extra format flag make one file. The comparison of name and content below
  // relies on written[0] being the only candidate.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(ReadAll(got / "attachment-0.name"), written[0].filename().string());
  EXPECT_EQ(ReadAll(got / "attachment-0"), ReadAll(written[0]));
}

TEST_F(AlertMailTest, TwoReportsReachTheServerWithTheirHtmlAndCsvCopiesIntact) {
  // Real reports of a real folder, mailed the way a threshold's action
  // mails them.
  GvVolume c;
  ASSERT_EQ(GvLookupVolume('C', &c), ERROR_SUCCESS);
  const fs::path data = fs::path(c.mount) / "data";
  fs::create_directories(data / "sub");
  std::ofstream(data / "a.txt") << std::string(3000, 'a');
  std::ofstream(data / "sub" / "b.log") << std::string(70000, 'b');
  // The name has two-byte UTF-8 letters as well as &, < and >, which HTML must escape.
  std::ofstream(data / "sub" / "r\xc3\xa9sum\xc3\xa9 & <x>.txt") << "c";
  GravonelActionRec action;
  // Two reports in two formats, and the flag that mails them. The later checks look for each
  // report by its file prefix and for each format by its extension.
  for (uint32_t flag : {GravonelActionRec::eSummaryReport, GravonelActionRec::eDirUsageReport,
                        GravonelActionRec::eHtmlFormat, GravonelActionRec::eCommaDelimitedFormat,
                        GravonelActionRec::eMailReport}) {
    action.TurnPolicyFlagOn(flag);
  }
  gv::MailInfo* mail = action.GetMailInfo();
  const fs::path folder = dir_.path() / "reports";
  std::snprintf(mail->_pcFileToMail, gv::MailInfo::kLineSize, "%s", folder.c_str());
  std::strcpy(mail->_pcUserToMail, "quota-admin@example.com");
  std::strcpy(mail->_pcSubject, "Reports");
  // With a message set, Run also sends the alert, which takes number 1 and moves the report mails
  // to 2 and up.
  action.SetMessage("over quota");
  Run(&action);
  std::string log = machine_.EventLog();
  ASSERT_NE(log.find("Reports executed on C:\\data, User <Default>"), std::string::npos) << log;

  // Every copy the engine wrote arrived once, byte for byte. Message 1 is
  // the alert, without attachments.
  std::map<std::string, std::string> written;
  for (const auto& e : fs::directory_iterator(folder)) written[e.path().filename().string()] = ReadAll(e.path());
  std::set<std::string> kinds;
  for (const auto& [name, bytes] : written) {
    kinds.insert(fs::path(name).extension().string());
    EXPECT_FALSE(bytes.empty()) << name;
  }
  // Compares the whole set, so a file with any third extension in the folder fails the test as
  // much as a missing format does.
  EXPECT_EQ(kinds, (std::set<std::string>{".csv", ".html"}));
  // rfind with position 0 can match nowhere but at the start, which makes it a prefix test.
  EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const auto& f) { return f.first.rfind("summary_", 0) == 0; }));
  EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const auto& f) { return f.first.rfind("DirUsage_", 0) == 0; }));
  EXPECT_FALSE(fs::exists(Received(1) / "attachment-0"));
  std::map<std::string, std::string> arrived;
  // Follows the numbers until one is missing, so it does not matter over how many mails the copies
  // are spread. Nothing waits here: a mail is seen if its folder exists when the loop gets to it.
  for (int n = 2; fs::exists(out_ / std::to_string(n)); ++n) {
    const fs::path got = out_ / std::to_string(n);
    EXPECT_EQ(ReadAll(got / "to"), "quota-admin@example.com");
    for (int i = 0; fs::exists(got / ("attachment-" + std::to_string(i))); ++i) {
      std::string name = ReadAll(got / ("attachment-" + std::to_string(i) + ".name"));
      // Has to be checked before the assignment below, which would silently replace the first copy
      // of the same name.
      EXPECT_EQ(arrived.count(name), 0u) << name << " arrived twice";
      arrived[name] = ReadAll(got / ("attachment-" + std::to_string(i)));
    }
  }
  // Equal counts together with the search for each written name below mean that the two sets are
  // the same: nothing lost and nothing extra.
  EXPECT_EQ(arrived.size(), written.size());
  for (const auto& [name, bytes] : written) {
    ASSERT_EQ(arrived.count(name), 1u) << name << " never arrived";
    // Compares with == inside EXPECT_TRUE so that a difference prints the file name and not two
    // complete reports.
    EXPECT_TRUE(arrived[name] == bytes) << name << " changed on its way";
  }
}

}  // namespace
