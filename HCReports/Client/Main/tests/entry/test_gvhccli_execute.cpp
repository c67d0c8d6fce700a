// GVHCCli::Execute and the policy engine on a temporary machine whose
// volume C: is a plain folder: keywords, output folders, mail to a loopback
// SMTP receiver, a hand-built space threshold that runs AlertMgr.bat, and
// bad names.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "EngineMachine.h"
#include "gvtest/SmtpReceiver.h"
#include "gvtest/TempDir.h"
#include "gvtest/TestUser.h"
#include "hc/ClientInterface.h"
#include "hc/ErrorState.h"
#include "hc/GVHCCli.h"
#include "hc/MapiMail.h"
#include "hc/NT_Server.h"
#include "hc/PolicyEngine.h"
#include "hc/PolicyRecords.h"
#include "hc/ReportManager.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ReportFolder.h"
#include "hc/list_mgr.h"
#include "machine/Command.h"
#include "nt/Machine.h"
#include "win32/Registry.h"

namespace hc {
namespace {

namespace fs = std::filesystem;

std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "gvmachine init makes root-owned folders and needs root";
    root_ = dir_.path() / "m";
    std::ostringstream out, err;
    ASSERT_EQ(GvMachineMain({"init", "--root", root_.string(), "--volume", "C:"}, out, err), 0) << err.str();
    GvSetMachineRoot(root_);
    // The volume's folder as the in-process server sees it unmounted.
    data_ = root_ / "volumes" / "C";
    fs::create_directories(data_ / "data" / "sub.dir");
    std::ofstream(data_ / "data" / "a.txt") << std::string(3000, 'a');
    std::ofstream(data_ / "data" / "sub.dir" / "b.log") << std::string(5000, 'b');
    fs::create_directories(data_ / "out");
    install_ = root_ / "Program Files" / "Gravonel";
    fs::create_directories(install_ / "bin");
    unsetenv("HALCREN_TMP");
    ErrorState::Reset(GlobalErrorState());
    InstallReplyDispatcher();
    NT_Server::Install();
  }
  void TearDown() override { ErrorState::Reset(GlobalErrorState()); }

  struct Call {
    std::string reports;
    std::string object = "C:\\data";
    std::string folder = "C:\\out";
    std::string to, subject, cc;
    uint32_t session = 0;
    int html = 0, csv = 0;
  };
  struct Result {
    uint32_t code;
    std::string object, folder, error;
  };
  Result Run(const Call& c) {
    std::vector<char> object(GVHCCli::kObjectNameSize, '\0'), folder(GVHCCli::kOutputDirectorySize, '\0');
    std::strncpy(object.data(), c.object.c_str(), object.size() - 1);
    std::strncpy(folder.data(), c.folder.c_str(), folder.size() - 1);
    std::vector<char> error(GVHCCli::kErrorTextSize, 'X');
    error.back() = '\0';
    GVHCCli cli;
    uint32_t code = cli.Execute(c.reports.c_str(), object.data(), folder.data(), c.to.c_str(), c.subject.c_str(),
                                c.cc.c_str(), "", "Reports", c.session, c.html, c.csv, error.data());
    return {code, object.data(), folder.data(), error.data()};
  }

  gvtest::TempDir dir_{"gvhccli"};
  fs::path root_, data_, install_;
};

TEST_F(ExecuteTest, ObjectNamesOfFoldersGetTheWildcardAndAnEmptyListWritesNothing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"C:\\data\\", "C:\\data\\*.*"},
               {"C:\\data", "C:\\data\\*.*"},
               {"C:\\data\\a.txt", "C:\\data\\a.txt"},
               {"C:\\nothing", "C:\\nothing"}};
  for (const Case& c : cases) {
    Call call;
    call.object = c.in;
    Result r = Run(call);
    EXPECT_EQ(r.code, 0u) << c.in << ": " << r.error;
    EXPECT_EQ(r.object, c.out);
    EXPECT_EQ(r.error[0], 'X') << "a successful run leaves the error text alone";
  }
  // "large" in lower case enables nothing either.
  Call lower;
  lower.reports = "large,aged";
  EXPECT_EQ(Run(lower).code, 0u);
  EXPECT_TRUE(FilesIn(data_ / "out").empty());

  // An empty output folder comes back holding the current directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Call empty;
  empty.folder = "";
  Result r = Run(empty);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.folder, cwd);
}

// A generator that fails the way a report does when it cannot be written.
const char* FailingLargeReport(report_mgr_nt*, int32_t) { return "the large-file report cannot be written"; }

TEST_F(ExecuteTest, AllKeywordsWithHtmlAndCsvRunTheReportsThatExist) {
  Call c;
  c.reports = "NEWFILES AGEDFILES DUPLICATES LARGE DIRUSAGE SUMMARY UICUSAGE LASTACCESS";
  c.html = c.csv = 1;
  Result r = Run(c);
  ASSERT_EQ(r.code, 0u) << r.error;
  EXPECT_EQ(r.error.find_first_not_of('X'), std::string::npos) << "a successful run leaves the error text alone";
  // Every report wrote its copies, and only HTML and comma-separated ones.
  std::set<std::string> files = FilesIn(data_ / "out");
  for (const char* prefix :
       {"newfiles_", "aged_", "duplicates_", "large_", "DirUsage_", "summary_", "UserUsage_", "lastaccess_"}) {
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.rfind(prefix, 0) == 0; }))
        << "no copy of " << prefix;
  }
  for (const std::string& f : files) {
    const std::string ext = fs::path(f).extension().string();
    EXPECT_TRUE(ext == ".csv" || ext == ".html") << f;
    EXPECT_GT(fs::file_size(data_ / "out" / f), 0u) << f;
  }
  // Nothing lands beside the output folder.
  EXPECT_EQ(FilesIn(data_), (std::set<std::string>{"data", "out"}));

  // A report that fails ends the run with 1 and the report's own text.
  report_generator saved = report_mgr_nt::register_generator(report_kind::large, FailingLargeReport);
  Result failed = Run(c);
  report_mgr_nt::register_generator(report_kind::large, saved);
  EXPECT_EQ(failed.code, 1u) << failed.error;
  EXPECT_NE(failed.error.find("the large-file report cannot be written"), std::string::npos) << failed.error;
  EXPECT_LT(failed.error.size(), GVHCCli::kErrorTextSize);
}

// A path the server refuses comes back to the caller as the server recorded
// it: one severity prefix, the severity the server gave, whichever record
// it passed through on the way (the server's own, the global one, the
// client's reply handling).
TEST_F(ExecuteTest, RefusedPathsGiveTheServersTextWithOneSeverityPrefix) {
  fs::create_directory_symlink(dir_.path(), data_ / "hop");
  struct Case {
    std::string object;
    std::string head;  // the text begins with this
    std::string tail;  // and ends with this
  } cases[] = {
      {"C:\\hop\\x", "Error: Pathname 'C:\\hop\\x' cannot be read on this server, 5.", ""},
      {"C:\\hop\\", "Error: Pathname 'C:\\hop\\*.*' cannot be read on this server, 5.", ""},
      {"C:\\..\\..", "Error: Pathname 'C:\\..\\..\\*.*' cannot be read on this server, 123.", ""},
      {"C:\\data\\bad\x01name", "Error: Pathname 'C:\\data\\bad\x01name' cannot be read on this server, 123.", ""},
      // Recorded as a warning by the server, and still one.
      {"", "Warning: Pathname was not specified.", ""},
      // The volume's own failure, with its errno part, passed on whole.
      {"Q:\\data", "Error: 3:", ": Obtaining Device Information, DeviceName='Q:\\',3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    Call call;
    call.reports = "LARGE";
    call.object = c.object;
    Result r = Run(call);
    EXPECT_EQ(r.code, 1u);
    if (c.tail.empty()) {
      EXPECT_EQ(r.error, c.head);
    } else {
      EXPECT_EQ(r.error.rfind(c.head, 0), 0u) << r.error;
      EXPECT_TRUE(r.error.size() > c.tail.size() && r.error.ends_with(c.tail)) << r.error;
      EXPECT_EQ(r.error.find("Error", 1), std::string::npos) << r.error;
    }
  }
  EXPECT_TRUE(FilesIn(data_ / "out").empty());
}

TEST_F(ExecuteTest, BadNamesGiveATextOrAWellFormedRunNeverACrash) {
  const std::string names[] = {"C:\\data\\a|b",   "C:\\data\\\"q\"",     "C:\\data\\<x>",
                               "C:\\data\\a\nb", "C:\\data\\\xff\xfe", "C:\\" + std::string(300, 'n')};
  for (const std::string& n : names) {
    Call c;
    c.object = n;
    c.reports = "LARGE SUMMARY";
    c.html = c.csv = 1;
    Result r = Run(c);
    EXPECT_TRUE(r.code == 0 || r.code == 1) << r.code;
    EXPECT_LT(r.error.size(), GVHCCli::kErrorTextSize);
  }
  // Folders: control characters are refused with a clear text; a folder
  // that fills the caller's buffer is refused, never read past.
  for (const std::string& f : {std::string("C:\\out\nx"), std::string(259, 'f')}) {
    Call c;
    c.folder = f;
    c.reports = "LARGE";
    Result r = Run(c);
    if (f.size() < 259) {
      EXPECT_EQ(r.code, 1u);
      EXPECT_NE(r.error.find("output folder"), std::string::npos) << r.error;
    } else {
      EXPECT_TRUE(r.code == 0 || r.code == 1);
    }
  }
  EXPECT_EQ(FilesIn(data_), (std::set<std::string>{"data", "out"}));
}

// The policy engine on a hand-built policy through the client interface.
class PolicyTest : public ExecuteTest {
 protected:
  // A checking policy: space check on, limit iLimit percent of a 1 Kb
  // capacity, fired actions with flags (2 alarm batch, 8 severity).
  std::unique_ptr<KPOLICY_BUFFER> SpacePolicy(uint32_t uiLimit, const char* pcCommand, const std::string& to) {
    auto p = std::make_unique<KPOLICY_BUFFER>();
    std::memset(static_cast<void*>(p.get()), 0, sizeof *p);
    p->KPOL_HEADER.type = kPolicyNtThresholds;
    std::strcpy(p->KPOL_HEADER.name, "Space watch");
    std::strncpy(p->KPOL_MAILINFO._pcUserToMail, to.c_str(), 256);
    auto* form = reinterpret_cast<KPOL_THRESHOLD_BUFFER*>(p.get());
    PolThresholdCheck& s = form->space;
    s.limit_percent = uiLimit;
    s.option = 1;  // capacity 1 Kb
    s.check_flags = 1;
    s.fired.flags._uiFlags = 2 | 8;
    std::strcpy(s.fired.message, "[object name] is at [percent] percent");
    std::strncpy(s.fired.command, pcCommand, 79);
    std::strcpy(s.not_fired.message, "fine");
    return p;
  }
  const char* Perform(Main_ClientInterface& ci, std::unique_ptr<KPOLICY_BUFFER> p, const char* object) {
    auto* names = new list_mgr(0, [](void** pv) { delete[] static_cast<char*>(*pv); *pv = nullptr; });
    char* n = new char[260]();
    std::strncpy(n, object, 259);
    names->append(n);
    return ci.perform_policy(p.release(), names);
  }
  void WriteAlertMgr() {
    std::ofstream(install_ / "bin" / "AlertMgr.bat")
        << "printf '%s|' \"$#\" \"$@\" > '" << (dir_.path() / "alert.args").string() << "'\n";
  }
};

TEST_F(PolicyTest, SpaceAlarmRunsAlertMgrWithTheAlarmNameAsOneWord) {
  WriteAlertMgr();
  // The policy's To list is 300 characters long: the policy still expands
  // as one leaf and runs.
  std::string to;
  while (to.size() < 300) to += "someone@example.test;";
  const std::string marker = (dir_.path() / "cmd.args").string();
  std::string command = "printf '%s|' \"$@\" > " + marker + " !OBJECT";
  ASSERT_LT(command.size(), 80u);
  Main_ClientInterface ci;
  const char* e = Perform(ci, SpacePolicy(50, command.c_str(), to), "C:\\data");
  ASSERT_EQ(e, nullptr) << e;
  EXPECT_EQ(Slurp(dir_.path() / "alert.args"), "1|SPACE ALARM|");
  // The user command got the policy and the object names as words.
  EXPECT_EQ(Slurp(marker), "Space watch|\\C:\\data\\|");
}

TEST_F(PolicyTest, BelowTheLimitRunsTheNotFiredSetAndNoAlertBatch) {
  WriteAlertMgr();
  Main_ClientInterface ci;
  const char* e = Perform(ci, SpacePolicy(4000000000u, "", ""), "C:\\data");
  ASSERT_EQ(e, nullptr) << e;
  EXPECT_FALSE(fs::exists(dir_.path() / "alert.args"));
}

TEST_F(PolicyTest, ObjectNamesWithShellTextStayInert) {
  WriteAlertMgr();
  const std::string marker = (dir_.path() / "cmd.args").string();
  const std::string name = "C:\\data\\$(touch pwned);`touch pwned2`\"'|<x>";
  fs::create_directories(data_ / "data" / "$(touch pwned);`touch pwned2`\"'|<x>");
  std::ofstream(data_ / "data" / "$(touch pwned);`touch pwned2`\"'|<x>" / "f") << std::string(4000, 'f');
  std::string command = "printf '%s|' \"$2\" > " + marker;
  Main_ClientInterface ci;
  Perform(ci, SpacePolicy(1, command.c_str(), ""), name.c_str());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_FALSE(fs::exists(fs::path(cwd) / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path(cwd) / "pwned2"));
  // The command saw the entry's name as one word, unchanged.
  EXPECT_EQ(Slurp(marker), "\\C:\\data\\$(touch pwned);`touch pwned2`\"'|<x>\\|");
}

TEST_F(PolicyTest, MaxFilesAndOwnerSpaceChecksFireTheirAlarms) {
  // AlertMgr.bat appends one line per run.
  std::ofstream(install_ / "bin" / "AlertMgr.bat")
      << "printf '%s\\n' \"$1\" >> '" << (dir_.path() / "alerts").string() << "'\n";
  auto p = std::make_unique<KPOLICY_BUFFER>();
  std::memset(static_cast<void*>(p.get()), 0, sizeof *p);
  p->KPOL_HEADER.type = kPolicyNtThresholds;
  auto* form = reinterpret_cast<KPOL_THRESHOLD_BUFFER*>(p.get());
  // At most one entry per folder: C:\data holds a.txt and sub.dir (fires),
  // sub.dir holds one file (within the limit: nothing runs).
  form->maximum_files.limit_percent = 1;
  form->maximum_files.check_flags = 1;
  form->maximum_files.fired.flags._uiFlags = 2;
  form->maximum_files.not_fired.flags._uiFlags = 2;
  // Owners above 1 % of 1 Kb.
  form->owner.limit_percent = 1;
  form->owner.option = 1;
  form->owner.check_flags = 1;
  form->owner.fired.flags._uiFlags = 2;
  Main_ClientInterface ci;
  ASSERT_EQ(Perform(ci, std::move(p), "C:\\data\\*.*"), nullptr);
  std::string alerts = Slurp(dir_.path() / "alerts");
  EXPECT_NE(alerts.find("MAX FILES ALARM\n"), std::string::npos) << alerts;
  EXPECT_NE(alerts.find("USERNAME SPACE ALARM\n"), std::string::npos) << alerts;
  EXPECT_EQ(std::count(alerts.begin(), alerts.end(), '\n'),
            1 + std::count(alerts.begin(), alerts.end(), 'U')) << alerts;
}

TEST_F(PolicyTest, PolicyTypesAgainstAnNtObject) {
  struct Case {
    uint32_t type;
    bool ok;
  } cases[] = {{9, true}, {20, true}, {18, false}, {3, false}};
  for (const Case& c : cases) {
    auto p = std::make_unique<KPOLICY_BUFFER>();
    std::memset(static_cast<void*>(p.get()), 0, sizeof *p);
    p->KPOL_HEADER.type = c.type;
    Main_ClientInterface ci;
    const char* e = Perform(ci, std::move(p), "C:\\data");
    if (c.ok) {
      EXPECT_EQ(e, nullptr) << c.type << ": " << e;
    } else {
      EXPECT_STREQ(e, "Policy type does not match object type.") << c.type;
    }
  }
}

TEST_F(PolicyTest, OneNameUnderTheRootIsOneNtEntryNamedBetweenBackslashes) {
  auto p = std::make_unique<KPOLICY_BUFFER>();
  std::memset(static_cast<void*>(p.get()), 0, sizeof *p);
  p->KPOL_HEADER.type = 9;
  Main_ClientInterface ci;
  ASSERT_EQ(Perform(ci, std::move(p), "C:\\data"), nullptr);
  ASSERT_NE(ci.ExpandedObjects(), nullptr);
  EXPECT_EQ(list_mgr::count(ci.ExpandedObjects()), 1);
  ASSERT_NE(ci.CurrentEntry(), nullptr);
  EXPECT_STREQ(ci.CurrentEntry()->name, "\\C:\\data\\");
  EXPECT_EQ(ci.CurrentEntry()->obj_class, 4u);
}

}  // namespace
}  // namespace hc

namespace hc {
namespace {

// A stand-in generator for the large-file report: one text line, and one
// comma-separated line when the block asks for the copy.
const char* TinyLargeReport(report_mgr_nt* m, int32_t) {
  policy_report_structure_nodef* block = &m->nt_form()->common.large.block;
  if (const char* e = m->open_report(block, "large")) return e;
  std::string path = m->report_path();
  if (const char* e = m->start_report(path.c_str())) return e;
  m->write_line("large files", false);
  if (block->flags.IsFlagOn(0x1000)) {
    if (const char* e = m->open_csv(path.c_str())) return e;
    m->write_csv_line("name,size");
  }
  return nullptr;
}

class MailedExecuteTest : public ExecuteTest {
 protected:
  void SetUp() override {
    ExecuteTest::SetUp();
    if (IsSkipped()) return;
    const char* key = "SYSTEM\\Mail\\Profiles\\Reports";
    enginetest::SetRegText(key, "ServerUrl", receiver_.url());
    enginetest::SetRegText(key, "Sender", "quota@example.test");
    ASSERT_EQ(LoadMapiLibrary(), kMapiLoaded);
    loaded_ = true;
    ASSERT_EQ(GetMapiEntryPoints().pfLogon(0, const_cast<char*>("Reports"), nullptr, 0, 0, &session_),
              SUCCESS_SUCCESS);
    previous_ = report_mgr_nt::register_generator(report_kind::large, TinyLargeReport);
  }
  void TearDown() override {
    if (loaded_) {
      report_mgr_nt::register_generator(report_kind::large, previous_);
      GetMapiEntryPoints().pfLogoff(session_, 0, 0, 0);
      FreeMapiLibrary();
    }
    ExecuteTest::TearDown();
  }
  std::vector<std::string> Recipients() {
    std::vector<std::string> out;
    for (const auto& m : receiver_.messages()) out.insert(out.end(), m.recipients.begin(), m.recipients.end());
    return out;
  }

  gvtest::SmtpReceiver receiver_;
  LHANDLE session_ = 0;
  bool loaded_ = false;
  report_generator previous_ = nullptr;
};

TEST_F(MailedExecuteTest, TextReportIsRenamedToTxtAndMailedAsAnAttachment) {
  Call c;
  c.reports = "LARGE";
  c.to = "alice@example.test";
  c.session = session_;
  Result r = Run(c);
  ASSERT_EQ(r.code, 0u) << r.error;
  std::set<std::string> files = FilesIn(data_ / "out");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::path(*files.begin()).extension(), ".txt") << *files.begin();
  auto got = receiver_.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].recipients, std::vector<std::string>{"alice@example.test"});
  EXPECT_NE(got[0].data.find("filename=\"" + *files.begin() + "\""), std::string::npos) << got[0].data;
}

TEST_F(MailedExecuteTest, CsvCopyReplacesTheTextAndALongToListKeepsWholeNames) {
  Call c;
  c.reports = "LARGE";
  c.csv = 1;
  c.session = session_;
  // 300 characters of names: the run works, and every name mailed to is a
  // whole one.
  for (int i = 0; c.to.size() < 300; ++i) c.to += "user" + std::to_string(i) + "@example.test;";
  Result r = Run(c);
  ASSERT_EQ(r.code, 0u) << r.error;
  std::set<std::string> files = FilesIn(data_ / "out");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::path(*files.begin()).extension(), ".csv") << *files.begin();
  std::vector<std::string> to = Recipients();
  ASSERT_FALSE(to.empty());
  for (const std::string& a : to) {
    EXPECT_NE(c.to.find(a + ";"), std::string::npos) << a;
  }
  EXPECT_EQ(to.front(), "user0@example.test");
}

TEST_F(MailedExecuteTest, AFolderTooLongForTheBlockFieldIsUsedWhole) {
  std::string folder = "C:\\out\\";
  while (folder.size() < 200) folder += "deep.er\\";
  folder.pop_back();
  std::string host = data_.string();
  for (char ch : folder.substr(2)) host += ch == '\\' ? '/' : ch;
  fs::create_directories(host);
  Call c;
  c.reports = "LARGE";
  c.folder = folder;
  Result r = Run(c);
  ASSERT_EQ(r.code, 0u) << r.error;
  std::set<std::string> files = FilesIn(host);
  ASSERT_EQ(files.size(), 1u) << host;
  EXPECT_EQ(fs::path(*files.begin()).extension(), ".txt");
}

// A report folder its user owns (a per-user report folder): what the user
// puts at the report's names before the run (links to a file only root may
// write, a FIFO) is never written through or waited on; the engine runs as
// root.
TEST_F(MailedExecuteTest, AUsersLinksAndFifosInTheOutputFolderAreNotWrittenThrough) {
  gvtest::TestUser user;
  ASSERT_TRUE(user.ok());
  Call c;
  c.reports = "LARGE";
  ASSERT_EQ(Run(c).code, 0u);
  std::set<std::string> names = FilesIn(data_ / "out");
  ASSERT_EQ(names.size(), 1u);
  const std::string stem = fs::path(*names.begin()).stem().string();
  fs::remove(data_ / "out" / *names.begin());
  // The user reaches the folder and owns it.
  for (fs::path p = data_ / "out"; p != dir_.path().parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  struct passwd* account = ::getpwnam(user.name().c_str());
  ASSERT_NE(account, nullptr);
  ASSERT_EQ(::chown((data_ / "out").c_str(), account->pw_uid, static_cast<gid_t>(-1)), 0);
  const fs::path victim = dir_.path() / "root-only";
  struct Plant {
    const char* what;
    std::string command;
  } plants[] = {
      {"links at both names", "ln -s " + gvtest::Quote(victim.string()) + " " + stem + ".rpt && ln -s " +
                                  gvtest::Quote(victim.string()) + " " + stem + ".txt"},
      {"a link at the copy's name", "ln -s " + gvtest::Quote(victim.string()) + " " + stem + ".txt"},
      {"a FIFO at the report's name", "mkfifo " + stem + ".rpt"},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    std::ofstream(victim, std::ios::trunc) << "root's data";
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(data_ / "out")) fs::remove(e.path());
    std::string out;
    ASSERT_EQ(user.Run("cd " + gvtest::Quote((data_ / "out").string()) + " && " + p.command, &out), 0) << out;
    Run(c);
    EXPECT_EQ(Slurp(victim), "root's data");
  }
}

// A per-user report folder whose user, after the folder was checked,
// renames it away and puts a link to a folder only root may write in its
// place: the engine, running as root, never writes through it, whether the
// swap comes before the engine looks the folder up or just after.
struct SwapAtFolder {
  static inline const gvtest::TestUser* user = nullptr;
  static inline std::string folder, command;
  static void Hook(const std::string& found) {
    if (found != folder || command.empty()) return;
    std::string out;
    EXPECT_EQ(user->Run(command, &out), 0) << out;
    command.clear();
  }
};

TEST_F(MailedExecuteTest, AUserSwappingTheirReportFolderForALinkAfterTheCheckIsNotWrittenThrough) {
  gvtest::TestUser user;
  ASSERT_TRUE(user.ok());
  struct passwd* account = ::getpwnam(user.name().c_str());
  ASSERT_NE(account, nullptr);
  // C:\out is open to everyone (sticky); the user owns C:\out\<user>.
  for (fs::path p = data_ / "out"; p != dir_.path().parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::permissions(data_ / "out", fs::perms::all | fs::perms::sticky_bit);
  const fs::path mine = data_ / "out" / user.name();
  const fs::path aside = data_ / "out" / (user.name() + ".old");
  const fs::path victim = dir_.path() / "root-only";
  fs::create_directory(victim);
  fs::permissions(victim, fs::perms::owner_all);
  const std::string swap = "mv " + gvtest::Quote(mine.string()) + " " + gvtest::Quote(aside.string()) +
                           " && ln -s " + gvtest::Quote(victim.string()) + " " + gvtest::Quote(mine.string());
  Call c;
  c.reports = "LARGE";
  c.folder = "C:\\out\\" + user.name();

  enum class When { kBeforeTheEngineLooks, kJustAfterTheEngineFoundTheFolder };
  for (When when : {When::kBeforeTheEngineLooks, When::kJustAfterTheEngineFoundTheFolder}) {
    SCOPED_TRACE(when == When::kBeforeTheEngineLooks ? "swapped before the engine looks"
                                                     : "swapped just after the engine found the folder");
    fs::remove_all(aside);
    fs::remove(mine);
    // The check the policy service makes before it runs the reports.
    int checked = OpenReportFolder(mine.string(), true);
    ASSERT_GE(checked, 0) << std::strerror(errno);
    ::close(checked);
    ASSERT_EQ(::chown(mine.c_str(), account->pw_uid, static_cast<gid_t>(-1)), 0);
    if (when == When::kBeforeTheEngineLooks) {
      std::string out;
      ASSERT_EQ(user.Run(swap, &out), 0) << out;
    } else {
      SwapAtFolder::user = &user;
      SwapAtFolder::folder = mine.string();
      SwapAtFolder::command = swap;
      SetReportFolderHook(&SwapAtFolder::Hook);
    }
    Result r = Run(c);
    SetReportFolderHook(nullptr);
    ASSERT_TRUE(fs::is_symlink(mine)) << "the swap was made";
    EXPECT_TRUE(fs::is_empty(victim)) << *FilesIn(victim).begin();
    if (when == When::kBeforeTheEngineLooks) {
      EXPECT_NE(r.code, 0u) << "the folder is refused";
      EXPECT_TRUE(fs::is_empty(aside));
    } else {
      // The report was made in the folder the engine had found, now the
      // user's folder aside; what came after saw the link and left it.
      EXPECT_FALSE(fs::is_empty(aside));
    }
  }
}

TEST_F(MailedExecuteTest, AFiredThresholdMailsItsAlarmText) {
  auto p = std::make_unique<KPOLICY_BUFFER>();
  std::memset(static_cast<void*>(p.get()), 0, sizeof *p);
  p->KPOL_HEADER.type = kPolicyNtThresholds;
  PolThresholdCheck& s = reinterpret_cast<KPOL_THRESHOLD_BUFFER*>(p.get())->space;
  s.limit_percent = 1;
  s.option = 1;
  s.check_flags = 1;
  std::strcpy(s.fired.message, "[object name] is full");
  std::strcpy(s.fired.mail._pcUserToMail, "ops@example.test");
  s.fired.mail.SetSession(session_);
  auto* names = new list_mgr(0, [](void** pv) { delete[] static_cast<char*>(*pv); *pv = nullptr; });
  char* n = new char[260]();
  std::strcpy(n, "C:\\data");
  names->append(n);
  Main_ClientInterface ci;
  ASSERT_EQ(ci.perform_policy(p.release(), names), nullptr);
  auto got = receiver_.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].recipients, std::vector<std::string>{"ops@example.test"});
  EXPECT_NE(got[0].data.find("filename=\"HC_RPT_"), std::string::npos) << got[0].data;
  // The temporary file of the alarm text is gone.
  for (const auto& e : fs::directory_iterator(install_ / "tmp")) EXPECT_EQ(e.path().filename().string().rfind("HC_RPT_", 0), std::string::npos);
}

}  // namespace
}  // namespace hc
