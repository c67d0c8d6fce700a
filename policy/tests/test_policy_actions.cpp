// Policy actions: hostile file and user names through the command's macros
// into bare, double-quoted and single-quoted templates run by the real
// /bin/sh (nothing of a name ever runs; the template's own words always
// arrive), the command's bound, the event-log entry, the pop-up through the
// network message program, the report folders, the quota arithmetic.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PolicyActions.h"
#include "PolicyTestKit.h"
#include "gv/GravonelDbRec.h"
#include "gvtest/FileGuard.h"
#include "gvpolicy/GVDriverMessage.h"
#include "gvpolicy/GVDriverMsgInterface.h"
#include "gvsvc/Log.h"
#include "gvsvc/ServiceEvent.h"
#include "hc/EnginePaths.h"
#include "hc/PolicyRecords.h"
#include "hc/ReportFolder.h"
#include "hc/ReportManager.h"
#include "win32/Registry.h"
#include "win32/VolumePath.h"

namespace {

namespace fs = std::filesystem;
using gv::GravonelActionRec;
using gvpolicy::GVDriverMessage;
using policytest::Message;
using policytest::PutSid;
using policytest::ReadAll;
using policytest::UserSid;

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.ok()) << machine_.error();
    out_ = (dir_.path() / "out").string();
    mark_ = (dir_.path() / "MARK").string();
    record_.SetPermQuota(100);
  }

  // A threshold message of C:\data crossed by the account nobody while
  // writing file.
  GVDriverMessage MakeMessage(const std::string& file) {
    QUOTA_SERVER_MESSAGE m = Message(eGVMsgThresholdExceeded, "\\data", file, 150, 2);
    PutSid(m.user_sid, UserSid(65534));
    GVDriverMessage message;
    message.CopyFrom(&m);
    return message;
  }

  void Run(GravonelActionRec* action, const std::string& file = "\\data\\f.txt") {
    GVDriverMessage message = MakeMessage(file);
    gvpolicy::ActionContext context;
    gvpolicy::RunPolicyActions(context, action, &record_, &message);
  }

  // Names the network message program the pop-up starts.
  static void SetNetProgram(const std::string& program) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Programs", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "Net", 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                   static_cast<DWORD>(program.size() + 1));
    RegCloseKey(key);
  }

  std::string TakeOut() {
    std::string text = ReadAll(out_);
    fs::remove(out_);
    return text;
  }

  // The names of the table: each would run "touch MARK" if it ever reached
  // the shell as text.
  std::vector<std::string> HostileNames() const {
    const std::string m = mark_;
    return {
        "$(touch " + m + ")",
        "`touch " + m + "`",
        "; touch " + m,
        "x && touch " + m,
        "x | touch " + m,
        "x\ntouch " + m,
        "' ; touch " + m + " ; '",
        "\" ; touch " + m + " ; \"",
        "\\\"; touch " + m + "; #",
        "'\"$(touch " + m + ")\"'",
        "${IFS}touch${IFS}" + m,
        "> " + m,
        "x; touch " + m + " #\\",
        "[USER] [MESSAGE] ${GV_USER}",
        "*",
        "-n",
        "%PATH% ^& touch " + m,
        "\xc3\xa9t\xc3\xa9 $(touch " + m + ")",
    };
  }

  policytest::MachineRoot machine_;
  gvtest::TempDir dir_{"gvpolact"};
  std::string out_;
  std::string mark_;
  gv::GravonelDbRec record_;
};

// One template of the table: the macro in a place, and what the command
// must print when the value is V. The quoted forms always print exactly
// that; the bare forms only where every_form says so (inside the
// template's own quotes), elsewhere only the trailing words count.
struct Template {
  std::string text;  // with MACRO where the macro goes
  std::string want_prefix;
  bool every_form;
};

std::vector<Template> Templates() {
  return {
      {"printf '<%s>\\n' MACRO tail1 'tail 2'", "<V>\n", false},
      {"printf '<%s>\\n' \"v=MACRO.\" tail1 'tail 2'", "<v=V.>\n", true},
      {"printf '<%s>\\n' 'v=MACRO.' tail1 'tail 2'", "<v=V.>\n", true},
      // Command substitutions inside double quotes: their text is a command
      // of its own, which the outer quotes do not reach.
      {"printf '<%s>\\n' \"v=$(printf '%s' MACRO).\" tail1 'tail 2'", "<v=V.>\n", false},
      {"printf '<%s>\\n' \"v=`printf '%s' MACRO`.\" tail1 'tail 2'", "<v=V.>\n", false},
      {"printf '<%s>\\n' \"v=$(printf '%s' \"$(printf '%s' MACRO)\").\" tail1 'tail 2'", "<v=V.>\n", false},
      {"printf '<%s>\\n' $(printf '(%s)' x) \"v=$( (printf '%s' MACRO) ).\" tail1 'tail 2'", "<(x)>\n<v=V.>\n",
       false},
  };
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

TEST_F(ActionsTest, HostileFileNamesThroughTheMessageNeverRunAndTheTemplatesWordsArrive) {
  for (const std::string& name : HostileNames()) {
    const std::string file = "\\data\\" + name;
    for (const char* macro : {"[MESSAGE]", "[MESSAGE_NO_QUOTES]"}) {
      for (const Template& t : Templates()) {
        GravonelActionRec action;
        action.SetMessage("[OPENED FILE]");
        std::string command = Replace(t.text, "MACRO", macro) + " > '" + out_ + "'";
        action.SetPolicyToExecute(command.c_str());
        Run(&action, file);
        std::string got = TakeOut();
        SCOPED_TRACE(command + "  with the file " + file);
        EXPECT_FALSE(fs::exists(mark_)) << "a name ran a command";
        fs::remove(mark_);
        ASSERT_GE(got.size(), 17u) << got;
        EXPECT_EQ(got.substr(got.size() - 17), "<tail1>\n<tail 2>\n") << got;
        // The quoted form, and any form inside the template's own quotes,
        // gives the whole value as one word.
        if (std::string(macro) == "[MESSAGE]" || t.every_form) {
          EXPECT_EQ(got, Replace(t.want_prefix, "V", file) + "<tail1>\n<tail 2>\n");
        }
      }
    }
  }
}

TEST_F(ActionsTest, HostileUserNamesNeverRunAndTheTemplatesWordsArrive) {
  for (const std::string& name : HostileNames()) {
    for (const char* macro : {"[USER]", "[USER NO QUOTES]", "[USER_NO_DOMAIN]", "[USER NO DOMAIN NO QUOTES]",
                              "[DOMAIN]", "[OWNER]"}) {
      for (const Template& t : Templates()) {
        gvpolicy::CommandValues values;
        values.user = name;
        values.domain = name;
        values.owner = name;
        std::string command = Replace(t.text, "MACRO", macro) + " > '" + out_ + "'";
        gvpolicy::ShellCommand shell;
        ASSERT_TRUE(gvpolicy::BuildShellCommand(command.c_str(), values, &shell, 1023, nullptr));
        DWORD code = 1;
        ASSERT_EQ(gvpolicy::RunShellCommand(shell, &code), ERROR_SUCCESS);
        std::string got = TakeOut();
        SCOPED_TRACE(shell.text + "  with the name " + name);
        EXPECT_EQ(code, 0u);
        EXPECT_FALSE(fs::exists(mark_)) << "a name ran a command";
        fs::remove(mark_);
        ASSERT_GE(got.size(), 17u) << got;
        EXPECT_EQ(got.substr(got.size() - 17), "<tail1>\n<tail 2>\n") << got;
        const bool quoted = std::strstr(macro, "NO QUOTES") == nullptr;
        if (quoted || t.every_form) {
          std::string value = std::string(macro) == "[USER]" || std::string(macro) == "[USER NO QUOTES]"
                                  ? name + "\\" + name
                                  : name;
          EXPECT_EQ(got, Replace(t.want_prefix, "V", value) + "<tail1>\n<tail 2>\n");
        }
      }
    }
  }
}

TEST_F(ActionsTest, EachCommandMacroAtItsFirstPlaceOnlyAndTheTextAsWritten) {
  gvpolicy::CommandValues values;
  values.user = "nobody";
  values.domain = "FILESRV";
  values.owner = "<Default>";
  values.message = "over quota";
  std::string command = "printf '%s|' [USER] [USER] [DOMAIN NO QUOTES] \"[OWNER]\" '[MESSAGE]' > '" + out_ + "'";
  gvpolicy::ShellCommand shell;
  ASSERT_TRUE(gvpolicy::BuildShellCommand(command.c_str(), values, &shell, 1023, nullptr));
  // Only the variables the command uses are passed.
  EXPECT_EQ(shell.environment,
            (std::vector<std::string>{"GV_USER=FILESRV\\nobody", "GV_DOMAIN=FILESRV", "GV_OWNER=<Default>",
                                      "GV_MESSAGE=over quota"}));
  DWORD code = 1;
  ASSERT_EQ(gvpolicy::RunShellCommand(shell, &code), ERROR_SUCCESS);
  EXPECT_EQ(TakeOut(), "FILESRV\\nobody|[USER]|FILESRV|<Default>|over quota|");
}

TEST_F(ActionsTest, ACommandPastItsBoundIsRefusedAndLoggedNeverCut) {
  // 1,000 characters of the administrator's text and four macros: the
  // references make it longer than 1,023.
  std::string command = "touch '" + mark_ + "'; : ";
  command += std::string(1000 - command.size(), 'x');
  command += " [USER][OWNER][DOMAIN]";
  ASSERT_LE(command.size(), 1023u);
  GravonelActionRec action;
  action.SetMessage("m");
  action.SetPolicyToExecute(command.c_str());
  Run(&action);
  EXPECT_FALSE(fs::exists(mark_));
  std::string log = machine_.EventLog();
  EXPECT_NE(log.find("not run: it would be 1040 characters long, at most 1023 are allowed"), std::string::npos)
      << log;
  // Exactly at the bound it runs.
  gvpolicy::ShellCommand shell;
  size_t length = 0;
  std::string fits(1023 - 8, ' ');
  fits += "[DOMAIN]";  // "${GV_DOMAIN}" in double quotes: 6 more
  EXPECT_FALSE(gvpolicy::BuildShellCommand(fits.c_str(), {}, &shell, 1023, &length));
  EXPECT_EQ(length, 1029u);
  fits = std::string(1023 - 14, ' ') + "[DOMAIN]";
  EXPECT_TRUE(gvpolicy::BuildShellCommand(fits.c_str(), {}, &shell, 1023, &length));
  EXPECT_EQ(length, 1023u);
}

TEST_F(ActionsTest, TheCommandRunsWithACleanEnvironmentAndNoDescriptorsAndIsLogged) {
  setenv("GV_POLICY_TEST_SECRET", "do-not-pass", 1);
  GravonelActionRec action;
  action.SetMessage("[PERCENT USED]% of [OBJECT NAME]");
  std::string command = "{ env; ls /proc/self/fd; echo \"[MESSAGE_NO_QUOTES]\"; } > '" + out_ + "'";
  action.SetPolicyToExecute(command.c_str());
  Run(&action);
  unsetenv("GV_POLICY_TEST_SECRET");
  std::string got = TakeOut();
  EXPECT_EQ(got.find("GV_POLICY_TEST_SECRET"), std::string::npos) << got;
  EXPECT_NE(got.find("GV_MESSAGE=150% of C:\\data\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\n150% of C:\\data\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\n4\n"), std::string::npos) << "no descriptor above 3 (ls's own directory)\n" << got;
  std::string log = machine_.EventLog();
  EXPECT_NE(log.find("Executed { env; ls /proc/self/fd; echo \"${GV_MESSAGE}\"; }"), std::string::npos) << log;
  // The values it ran with follow the line, quoted (a value's "\" doubled).
  EXPECT_NE(log.find("for object C:\\data, User <Default>; with GV_MESSAGE=\"150% of C:\\\\data\""),
            std::string::npos)
      << log;

  // A value with control characters and quotes is shown cleaned, beside the
  // user's.
  action.SetMessage("[OPENED FILE]");
  action.SetPolicyToExecute("true [MESSAGE] [USER NO DOMAIN]");
  Run(&action, "\\data\\a\nb\t\"c\"");
  log = machine_.EventLog();
  EXPECT_NE(log.find("Executed true \"${GV_MESSAGE}\" \"${GV_USER_NO_DOMAIN}\" for object C:\\data, User <Default>; "
                     "with GV_MESSAGE=\"\\\\data\\\\a?b?\\\"c\\\"\", GV_USER_NO_DOMAIN=\"nobody\""),
            std::string::npos)
      << log;
}

TEST_F(ActionsTest, AnEventThatCannotBeWrittenIsSaidInTheServiceLog) {
  const std::string log_path = (dir_.path() / "GVPolicy.log").string();
  gvsvc::Log log(log_path.c_str(), gvsvc::kLogNameAsGiven, 1024, 1048576, 1, 0);
  gvsvc::SetServiceRequestLog(&log, gvpolicy::LockLogFile, gvpolicy::UnlockLogFile);
  // No line can be appended to the event log.
  const fs::path events = machine_.root() / "log" / "Application.evtlog";
  fs::remove(events);
  fs::create_directories(events);
  GravonelActionRec action;
  action.SetMessage("over quota");
  action.TurnPolicyFlagOn(GravonelActionRec::eSendToEventLog);
  GVDriverMessage message = MakeMessage("\\data\\f.txt");
  gvpolicy::ActionContext context;
  context.logging = 1;
  gvpolicy::RunPolicyActions(context, &action, &record_, &message);
  gvsvc::SetServiceRequestLog(nullptr, nullptr, nullptr);
  fs::remove(events);
  EXPECT_NE(ReadAll(log_path).find(";  Error writing to the event log of this computer, "),
            std::string::npos)
      << ReadAll(log_path);
}

TEST_F(ActionsTest, AnEventGoesToTheLogWithItsSeverityAndAnEmptyMessageDoesNothing) {
  struct Case {
    uint32_t flags;
    const char* type;
  } cases[] = {
      {GravonelActionRec::eSendToEventLog, "Error"},
      {GravonelActionRec::eSendToEventLog | GravonelActionRec::eWarningError, "Warning"},
      {GravonelActionRec::eSendToEventLog | GravonelActionRec::eInformationalError, "Information"},
      {GravonelActionRec::eSendToEventLog | GravonelActionRec::eSevereError | GravonelActionRec::eInformationalError,
       "Error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    GravonelActionRec action;
    std::string text = "case " + std::to_string(++n) + " [USER] at [OBJECT NAME]";
    action.SetMessage(text.c_str());
    action.TurnPolicyFlagOn(c.flags);
    Run(&action);
    std::string log = machine_.EventLog();
    std::string want = std::string(c.type) + "\t";
    std::string line = "case " + std::to_string(n) + " FILESRV\\nobody at C:\\data";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    size_t begin = log.rfind('\n', at);
    std::string whole = log.substr(begin == std::string::npos ? 0 : begin + 1, at);
    EXPECT_NE(whole.find("\tGravonel\t" + want), std::string::npos) << whole;
  }
  // An event for a computer the platform cannot reach stays here, with why.
  GravonelActionRec remote;
  remote.SetMessage("remote [USER]");
  remote.SetServerName("OTHERSRV");
  remote.TurnPolicyFlagOn(GravonelActionRec::eSendToEventLog);
  Run(&remote);
  std::string log = machine_.EventLog();
  EXPECT_NE(log.find("Error writing to the event log of OTHERSRV"), std::string::npos) << log;
  EXPECT_NE(log.find("\tremote FILESRV\\nobody"), std::string::npos) << log;
  // This computer's own name is this computer.
  remote.SetMessage("local by name");
  remote.SetServerName("\\\\FILESRV");
  Run(&remote);
  EXPECT_NE(machine_.EventLog().find("\tlocal by name"), std::string::npos);
  EXPECT_EQ(policytest::Count(machine_.EventLog(), "Error writing to the event log"), 1u);

  size_t lines = policytest::Count(machine_.EventLog(), "\n");
  GravonelActionRec empty;
  empty.TurnPolicyFlagOn(GravonelActionRec::eSendToEventLog | GravonelActionRec::eNotifyUserWithPopup);
  Run(&empty);
  EXPECT_EQ(policytest::Count(machine_.EventLog(), "\n"), lines);
}

TEST_F(ActionsTest, ThePopupStartsTheNetworkMessageProgramWithTheUserAndTheMessage) {
  std::string recorder = (dir_.path() / "net-recorder").string();
  {
    std::ofstream script(recorder);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '" << out_ << "'\n";
  }
  ::chmod(recorder.c_str(), 0755);
  SetNetProgram(recorder);

  GravonelActionRec action;
  action.SetMessage("Over [PERCENT USED]% in [OBJECT NAME]: [OPENED FILE]");
  action.TurnPolicyFlagOn(GravonelActionRec::eNotifyUserWithPopup);
  Run(&action, "\\data\\$(touch " + mark_ + ")\x1b[2J");
  EXPECT_EQ(TakeOut(), "<SEND>\n<nobody>\n<Over 150% in C:\\data: \\data\\$(touch " + mark_ + ")\x1b[2J>\n");
  EXPECT_FALSE(fs::exists(mark_));
  std::string log = machine_.EventLog();
  EXPECT_NE(log.find("Executed NET SEND \"nobody\" Over 150% in C:\\data"), std::string::npos) << log;
  // A control character of a name never reaches a log line.
  EXPECT_NE(log.find("$(touch " + mark_ + ")?[2J for object"), std::string::npos) << log;
  EXPECT_EQ(log.find("\\x1b"), std::string::npos) << log;

  // The line is cut to 1,023 characters.
  EXPECT_EQ(gvpolicy::PopupCommandLine("a\"b", std::string(2000, 'm').c_str()).size(), 1023u);
  EXPECT_EQ(gvpolicy::PopupCommandLine("a\"b", "hi"), "NET SEND \"ab\" hi");
}

// A command or pop-up that fails says so in the event log: one that ends
// with a non-zero code (a pop-up with the reason its program gave), one
// that cannot be started. One that ends with 0 adds nothing to its
// "Executed" line.
TEST_F(ActionsTest, ACommandOrPopupThatFailsSaysHowInTheEventLog) {
  const std::string missing = (dir_.path() / "no-such-net").string();
  const std::string failing_net = (dir_.path() / "failing-net").string();
  {
    std::ofstream script(failing_net);
    script << "#!/bin/sh\necho 'net send: the account\tx is not known.' >&2\nexit 5\n";
  }
  ::chmod(failing_net.c_str(), 0755);
  const std::string silent_net = (dir_.path() / "silent-net").string();
  {
    std::ofstream script(silent_net);
    script << "#!/bin/sh\nexit 4\n";
  }
  ::chmod(silent_net.c_str(), 0755);
  struct Case {
    const char* name;
    const char* command;         // empty: the pop-up instead
    std::string net;             // the network message program
    const char* line;            // the failure's line ("" none)
  } cases[] = {
      {"command ends with 3", "exit 3", missing,
       "Command for object C:\\data, User <Default> ended with exit code 3\n"},
      {"command ends with 0", "true", missing, ""},
      {"pop-up program missing", "", missing,
       "Pop-up for object C:\\data, User <Default> could not be started, 2\n"},
      // The reason as one line, its control characters shown as "?".
      {"pop-up program ends with 5", "", failing_net,
       "Pop-up for object C:\\data, User <Default> ended with exit code 5: net send: the account?x is not "
       "known.\n"},
      {"pop-up program ends with 4 saying nothing", "", silent_net,
       "Pop-up for object C:\\data, User <Default> ended with exit code 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetNetProgram(c.net);
    fs::remove(machine_.root() / "log" / "Application.evtlog");
    GravonelActionRec action;
    action.SetMessage("over quota");
    if (*c.command != '\0') {
      action.SetPolicyToExecute(c.command);
    } else {
      action.TurnPolicyFlagOn(GravonelActionRec::eNotifyUserWithPopup);
    }
    GVDriverMessage message = MakeMessage("\\data\\f.txt");
    gvpolicy::ActionContext context;
    gvpolicy::RunPolicyActions(context, &action, &record_, &message);
    std::string log = machine_.EventLog();
    if (*c.line != '\0') {
      EXPECT_EQ(policytest::Count(log, c.line), 1u) << log;
    } else {
      EXPECT_EQ(policytest::Count(log, " ended with "), 0u) << log;
      EXPECT_EQ(policytest::Count(log, "Executed true for object"), 1u) << log;
    }
  }
}

TEST_F(ActionsTest, AnAdjustmentWithoutAServerIsLoggedAndTheRecordKeepsItsQuota) {
  GravonelActionRec action;
  action.SetAdjustQuota(1000);
  record_.SetPermQuota(100);
  Run(&action);
  EXPECT_EQ(record_.GetPermQuota(), 100u);
  EXPECT_NE(machine_.EventLog().find("Error Saving Record"), std::string::npos);
}

TEST(QuotaArithmetic, AnAdjustmentSaturatesAtTheLargestLimitTheServerKeeps) {
  const uint64_t top = static_cast<uint64_t>(INT64_MAX);
  struct Case {
    uint64_t a, b, want;
  } cases[] = {
      {1, 2, 3},
      {top - 5, 5, top},
      {top - 5, 6, top},
      {top, 1, top},
      {UINT64_MAX - 1, 5, top},
      {0, UINT64_MAX, top},
      {uint64_t{1} << 40, uint64_t{1} << 40, uint64_t{1} << 41},
  };
  for (const Case& c : cases) EXPECT_EQ(gvpolicy::SaturatingQuotaAdd(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(ReportKeywords, EveryReportBitInTheFixedOrder) {
  EXPECT_EQ(gvpolicy::ReportKeywords(0xFFFFFFFFu), "AGEDFILESLASTACCESSNEWFILESDUPLICATESLARGEDIRUSAGESUMMARYUICUSAGE");
  EXPECT_EQ(gvpolicy::ReportKeywords(GravonelActionRec::eUsageByOwnerReport | GravonelActionRec::eAgedFilesReport),
            "AGEDFILESUICUSAGE");
  EXPECT_EQ(gvpolicy::ReportKeywords(GravonelActionRec::eHtmlFormat | GravonelActionRec::eMailReport), "");
}

TEST_F(ActionsTest, ReportFoldersAreMadeWholeAndAccountNamesMustBeFolderNames) {
  const fs::path output = machine_.root() / "Program Files" / "Gravonel" / "output";
  GvVolume c;
  ASSERT_EQ(GvLookupVolume('C', &c), ERROR_SUCCESS);
  struct Case {
    std::string templ;
    const char* user;
    const char* domain;
    fs::path want;
  } cases[] = {
      {"", "nobody", "FILESRV", output},
      {"[USER]", "nobody", "FILESRV", output / "FILESRV" / "nobody"},
      {"[user no domain]", "nobody", "FILESRV", output / "nobody"},
      {"C:\\reports\\deep\\[USER]", "nobody", "FILESRV", fs::path(c.mount) / "reports" / "deep" / "FILESRV" / "nobody"},
      {"C:\\reports\\by [USER NO DOMAIN]\\x", "a b", "FILESRV", fs::path(c.mount) / "reports" / "by " / "a b" / "x"},
      {(dir_.path() / "r1" / "r2").string(), "nobody", "FILESRV", dir_.path() / "r1" / "r2"},
  };
  for (const Case& k : cases) {
    std::string folder, why;
    EXPECT_TRUE(gvpolicy::PrepareReportFolder(k.templ.c_str(), k.user, k.domain, &folder, &why)) << k.templ << ": " << why;
    EXPECT_EQ(folder, k.want.string());
    EXPECT_TRUE(fs::is_directory(k.want)) << k.want;
  }
  for (const char* user : {"..", ".", "a/b", "a\\b", "", "x\ny"}) {
    std::string folder, why;
    EXPECT_FALSE(gvpolicy::PrepareReportFolder("[USER]", user, "FILESRV", &folder, &why)) << user;
    EXPECT_FALSE(gvpolicy::PrepareReportFolder("[USER NO DOMAIN]", user, "FILESRV", &folder, &why)) << user;
  }
  std::string folder, why;
  EXPECT_FALSE(gvpolicy::PrepareReportFolder("[USER]", "nobody", "..", &folder, &why));
  EXPECT_FALSE(fs::exists(output / ".." / "nobody"));
  EXPECT_FALSE(gvpolicy::PrepareReportFolder((dir_.path() / "a" / ".." / "b").c_str(), "n", "D", &folder, &why));
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));
  EXPECT_FALSE(gvpolicy::PrepareReportFolder(("/" + std::string(300, 'r')).c_str(), "n", "D", &folder, &why));
  // A file where a folder must be.
  std::ofstream(dir_.path() / "file") << "x";
  EXPECT_FALSE(gvpolicy::PrepareReportFolder((dir_.path() / "file" / "sub").c_str(), "n", "D", &folder, &why));

  // A link on the way is followed only when root owns it: another user's
  // link (their own report folder, or one above it) would send root's
  // reports to the link's target.
  fs::create_directories(dir_.path() / "target");
  fs::create_directories(dir_.path() / "pub");
  fs::create_directory_symlink(dir_.path() / "target", dir_.path() / "pub" / "nobody");
  fs::create_directory_symlink(dir_.path() / "target", dir_.path() / "above");
  const std::string user_link_last = (dir_.path() / "pub" / "[USER NO DOMAIN]").string();
  const std::string user_link_above = (dir_.path() / "above" / "[USER NO DOMAIN]").string();
  EXPECT_TRUE(gvpolicy::PrepareReportFolder(user_link_last.c_str(), "nobody", "D", &folder, &why)) << why;
  EXPECT_TRUE(gvpolicy::PrepareReportFolder(user_link_above.c_str(), "nobody", "D", &folder, &why)) << why;
  fs::remove(dir_.path() / "target" / "nobody");
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  for (const char* link : {"pub/nobody", "above"}) {
    ASSERT_EQ(::lchown((dir_.path() / link).c_str(), 65534, 65534), 0) << link;
  }
  EXPECT_FALSE(gvpolicy::PrepareReportFolder(user_link_last.c_str(), "nobody", "D", &folder, &why));
  EXPECT_FALSE(gvpolicy::PrepareReportFolder(user_link_above.c_str(), "nobody", "D", &folder, &why));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "target"));
}

// A per-user report folder is its account's to read (and to reach from
// the template's base), and no other account's; the reports written there
// later are read by that account and the administrators only.
TEST_F(ActionsTest, APerUserReportFolderIsReadByItsAccountOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other accounts";
  const fs::path base = dir_.path() / "per-user";
  const std::string templ = (base / "[USER NO DOMAIN]").string();
  std::string folder, why;
  ASSERT_TRUE(gvpolicy::PrepareReportFolder(templ.c_str(), "nobody", "FILESRV", &folder, &why)) << why;
  ASSERT_EQ(folder, (base / "nobody").string());
  int at = hc::OpenReportFolder(folder);
  ASSERT_GE(at, 0);
  int fd = hc::OpenReportFileAt(at, "usage.rpt");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "report\n", 7), 7);
  ::close(fd);
  ::close(at);
  ::chmod(dir_.path().c_str(), 0755);
  // nobody (uid 65534) reads its report; daemon (uid 1) reaches nothing.
  auto reads = [&](uid_t uid, const fs::path& file) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(2);
      int fd = ::open(file.c_str(), O_RDONLY);
      char c;
      ::_exit(fd >= 0 && ::read(fd, &c, 1) == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  };
  EXPECT_EQ(reads(65534, base / "nobody" / "usage.rpt"), 0) << "the account cannot read its own report";
  EXPECT_EQ(reads(1, base / "nobody" / "usage.rpt"), 1) << "another account read the report";
}

// A file and a folder only root may read, in a folder others may only
// pass through.
struct RootOnly {
  explicit RootOnly(const fs::path& at) : file(at / "file"), folder(at / "folder") {
    fs::create_directories(folder);
    ::chmod(at.c_str(), 0711);
    ::chmod(folder.c_str(), 0700);
    std::ofstream(file) << "root's only";
    ::chmod(file.c_str(), 0600);
  }
  fs::path file, folder;
};

// The hook's swap: the folder at g_swap_folder moved to "<it>.real" and its
// path made another user's link to g_swap_target, once.
fs::path g_swap_folder, g_swap_target;
bool g_swapped = false;
void SwapFolderForLink(const std::string& folder) {
  if (g_swapped || folder != g_swap_folder.string()) return;
  g_swapped = true;
  fs::rename(g_swap_folder, g_swap_folder.string() + ".real");
  fs::create_symlink(g_swap_target, g_swap_folder);
  (void)::lchown(g_swap_folder.c_str(), 65534, 65534);
}

// Every folder a per-user report folder's account is granted (its own, and
// each one above it up to the template's base) is changed through the
// descriptor the walk reached: a folder of the path swapped for a link to
// a file or folder of root's just after the walk leaves the target as it
// was, the grant lands on the real folder, and the next run refuses the
// link.
TEST_F(ActionsTest, GrantsLandOnTheFolderWalkedToNeverOnALinkSwappedInAfterTheWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  RootOnly secret(dir_.path() / "secret");
  struct Case {
    const char* swap;  // below the base
    fs::path target;
  } cases[] = {
      {"FILESRV/nobody", secret.file},
      {"FILESRV/nobody", secret.folder},
      {"FILESRV", secret.file},
      {"FILESRV", secret.folder},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path base = dir_.path() / ("pub" + std::to_string(++n));
    SCOPED_TRACE(std::string(c.swap) + " -> " + c.target.string());
    fs::create_directories(base);
    ::chmod(base.c_str(), 01777);
    g_swap_folder = base / c.swap;
    g_swap_target = c.target;
    g_swapped = false;
    const std::string before = gvtest::GuardedState(c.target);
    const std::string templ = (base / "[USER]").string();
    std::string folder, why;
    hc::SetReportFolderHook(SwapFolderForLink);
    EXPECT_TRUE(gvpolicy::PrepareReportFolder(templ.c_str(), "nobody", "FILESRV", &folder, &why)) << why;
    hc::SetReportFolderHook(nullptr);
    EXPECT_TRUE(g_swapped) << "the walk never reached " << g_swap_folder;
    EXPECT_EQ(gvtest::GuardedState(c.target), before);
    EXPECT_FALSE(gvtest::HasUserEntry(c.target, 65534));
    EXPECT_TRUE(gvtest::HasUserEntry(g_swap_folder.string() + ".real", 65534)) << "the grant missed the real folder";
    // The next crossing finds the link and refuses it.
    EXPECT_FALSE(gvpolicy::PrepareReportFolder(templ.c_str(), "nobody", "FILESRV", &folder, &why));
    EXPECT_EQ(gvtest::GuardedState(c.target), before);
  }
}

// An ordinary account swaps its per-user report folder (under a public
// folder) for a link to a file of root's and back, as fast as it can,
// while the folder is prepared again and again: the file's access list,
// mode and owner never change.
TEST_F(ActionsTest, AnAccountSwappingItsReportFolderForALinkNeverChangesTheTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  ::chmod(dir_.path().c_str(), 0755);
  RootOnly secret(dir_.path() / "secret");
  const fs::path base = dir_.path() / "pub";
  fs::create_directories(base / "FILESRV");
  ::chmod(base.c_str(), 01777);
  ASSERT_EQ(::chown((base / "FILESRV").c_str(), 65534, 65534), 0);  // the account made it
  const std::string before = gvtest::GuardedState(secret.file);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::chdir((base / "FILESRV").c_str()) != 0) ::_exit(2);
    if (::mkdir("nobody", 0755) != 0 || ::symlink(secret.file.c_str(), "link") != 0) ::_exit(3);
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    for (;;) {
      if (::renameat2(AT_FDCWD, "nobody", AT_FDCWD, "link", RENAME_EXCHANGE) != 0) ::_exit(5);
    }
  }
  // Ends the account's process on every way out of the test.
  struct Reaper {
    pid_t pid;
    int status = 0;
    bool reaped = false;
    void Reap() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reaped = true;
    }
    ~Reaper() { Reap(); }
  } swapper{child};
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the account's process did not start";
  ::close(ready[0]);
  const std::string templ = (base / "[USER]").string();
  int refused = 0;
  for (int run = 0; run < 300; ++run) {
    std::string folder, why;
    if (!gvpolicy::PrepareReportFolder(templ.c_str(), "nobody", "FILESRV", &folder, &why)) ++refused;
    ASSERT_EQ(gvtest::GuardedState(secret.file), before) << "after run " << run;
  }
  swapper.Reap();
  EXPECT_TRUE(WIFSIGNALED(swapper.status)) << "the account's swaps stopped early: " << swapper.status;
  EXPECT_EQ(gvtest::GuardedState(secret.file), before);
  std::printf("%d of 300 preparations refused the link\n", refused);
}

// A summary report that only notes the folder the engine was given.
std::string g_summary_folder;
int g_summary_runs = 0;
const char* NoteSummaryFolder(hc::report_mgr_nt* manager, int32_t) {
  g_summary_folder = manager->nt_form()->common.summary.output_folder;
  ++g_summary_runs;
  return nullptr;
}

TEST_F(ActionsTest, ReportsRunOnTheObjectIntoTheUsersFolderAndAFolderThatCannotBeMadeEndsTheCall) {
  GvVolume c;
  ASSERT_EQ(GvLookupVolume('C', &c), ERROR_SUCCESS);
  fs::create_directories(fs::path(c.mount) / "data");
  hc::report_generator saved = hc::report_mgr_nt::register_generator(hc::report_kind::summary, NoteSummaryFolder);
  g_summary_runs = 0;

  GravonelActionRec action;
  action.TurnPolicyFlagOn(GravonelActionRec::eSummaryReport);
  std::strcpy(action.GetMailInfo()->_pcFileToMail, "[USER]");
  Run(&action);
  const fs::path folder = machine_.root() / "Program Files" / "Gravonel" / "output" / "FILESRV" / "nobody";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(g_summary_runs, 1);
  EXPECT_EQ(g_summary_folder, folder.string());
  EXPECT_NE(machine_.EventLog().find("Reports executed on C:\\data, User <Default>"), std::string::npos)
      << machine_.EventLog();

  // A folder that cannot be made: nothing runs, the call ends there.
  std::ofstream(dir_.path() / "file") << "x";
  std::snprintf(action.GetMailInfo()->_pcFileToMail, gv::MailInfo::kLineSize, "%s",
                (dir_.path() / "file" / "[USER]").c_str());
  Run(&action);
  EXPECT_EQ(g_summary_runs, 1);
  // The event says why the folder could not be made.
  EXPECT_NE(machine_.EventLog().find("Error creating report directory " +
                                     (dir_.path() / "file" / "FILESRV" / "nobody").string() +
                                     ", Reports not created: " + std::strerror(ENOTDIR) + ".\n"),
            std::string::npos)
      << machine_.EventLog();
  hc::report_mgr_nt::register_generator(hc::report_kind::summary, saved);
}

// A summary report that writes one line into its text report, as the
// engine's own reports do, and notes the file it wrote.
std::string g_text_report;
const char* WriteSummaryText(hc::report_mgr_nt* manager, int32_t) {
  if (const char* e = manager->open_report(&manager->nt_form()->common.summary, "summary")) return e;
  g_text_report = manager->report_path();
  if (const char* e = manager->start_report(g_text_report.c_str())) return e;
  return manager->write_line("Summary Report", false);
}

// The text report ends under its ".txt" name; when it cannot be written
// there the reports are not said to be executed, and the event says why.
TEST_F(ActionsTest, ATextReportThatCannotBeWrittenIsAnErrorNotReportsExecuted) {
  GvVolume c;
  ASSERT_EQ(GvLookupVolume('C', &c), ERROR_SUCCESS);
  fs::create_directories(fs::path(c.mount) / "data");
  struct Restore {
    hc::report_generator saved;
    ~Restore() { hc::report_mgr_nt::register_generator(hc::report_kind::summary, saved); }
  } restore{hc::report_mgr_nt::register_generator(hc::report_kind::summary, WriteSummaryText)};

  GravonelActionRec action;
  action.TurnPolicyFlagOn(GravonelActionRec::eSummaryReport);
  std::strcpy(action.GetMailInfo()->_pcFileToMail, "[USER]");
  g_text_report.clear();
  Run(&action);
  ASSERT_FALSE(g_text_report.empty());
  // The engine names the report by its own path; the file is at its host path.
  const std::string engine_text = g_text_report.substr(0, g_text_report.rfind('.')) + ".txt";
  const fs::path written = hc::EngineHostPath(g_text_report.c_str());
  const fs::path text = hc::EngineHostPath(engine_text.c_str());
  std::ifstream in(text);
  std::string line;
  EXPECT_TRUE(std::getline(in, line)) << text;
  EXPECT_EQ(line, "Summary Report\r");
  EXPECT_FALSE(fs::exists(written));
  EXPECT_EQ(policytest::Count(machine_.EventLog(), "Reports executed on C:\\data, User <Default>"), 1u) << machine_.EventLog();
  EXPECT_EQ(policytest::Count(machine_.EventLog(), "Error running reports"), 0u) << machine_.EventLog();

  // A folder stands at the report's final name: root cannot write there.
  fs::remove(text);
  fs::create_directory(text);
  Run(&action);
  const std::string log = machine_.EventLog();
  EXPECT_EQ(policytest::Count(log, "Reports executed"), 1u) << log;
  EXPECT_EQ(policytest::Count(log, "Error running reports, the text report " + g_text_report + " could not be written as " +
                                          engine_text + ": " + std::strerror(EISDIR)),
            1u)
      << log;
  // The report that was written is kept under its first name.
  EXPECT_TRUE(fs::is_regular_file(written));
  EXPECT_TRUE(fs::is_directory(text));
}

// A stop that abandons a crossing while its command runs: when the command
// ends after the stop has said what is not carried out, nothing more of the
// crossing is: no "Executed" line, no quota adjustment, no report. The
// command reads a FIFO, so it runs until the test closes the writing end.
TEST_F(ActionsTest, NothingMoreOfACrossingAbandonedWhileItsCommandRunsIsCarriedOut) {
  GvVolume c;
  ASSERT_EQ(GvLookupVolume('C', &c), ERROR_SUCCESS);
  fs::create_directories(fs::path(c.mount) / "data");
  const std::string fifo = (dir_.path() / "held").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Restore {
    hc::report_generator saved;
    ~Restore() { hc::report_mgr_nt::register_generator(hc::report_kind::summary, saved); }
  } restore{hc::report_mgr_nt::register_generator(hc::report_kind::summary, NoteSummaryFolder)};
  g_summary_runs = 0;

  GravonelActionRec action;
  action.SetMessage("over quota");
  action.SetPolicyToExecute(("cat '" + fifo + "' >/dev/null").c_str());
  action.SetAdjustQuota(1000);
  action.TurnPolicyFlagOn(GravonelActionRec::eSummaryReport);
  std::strcpy(action.GetMailInfo()->_pcFileToMail, "[USER]");
  std::thread crossing([&] { Run(&action); });
  // The command holds the FIFO open for reading once it runs.
  int held = -1;
  for (int i = 0; i < 60000 && held < 0; ++i) {
    held = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (held < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(held, 0) << "the command never opened the FIFO";
  EXPECT_EQ(gvpolicy::AbandonWaitingCrossings(0), 1u);
  if (held >= 0) ::close(held);  // the command ends
  crossing.join();
  const std::string log = machine_.EventLog();
  EXPECT_EQ(policytest::Count(log, "Stopping: not carried out for object C:\\data, User <Default>"), 1u) << log;
  EXPECT_EQ(policytest::Count(log, "Executed cat"), 0u) << log;
  EXPECT_EQ(policytest::Count(log, "Error Saving Record"), 0u) << log;
  EXPECT_EQ(policytest::Count(log, "Adjusted Quota"), 0u) << log;
  EXPECT_EQ(policytest::Count(log, "Reports executed"), 0u) << log;
  EXPECT_EQ(g_summary_runs, 0);
}

}  // namespace
