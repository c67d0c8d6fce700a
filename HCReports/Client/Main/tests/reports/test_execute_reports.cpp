// GVHCCli::Execute with the reports built: all eight keywords with HTML and
// comma-delimited copies fill the output folder with exactly one copy of
// each kind per report, and a report policy's post-report script runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ListReportMachine.h"
#include "gvtest/FileSizeLimit.h"
#include "hc/ClientInterface.h"
#include "hc/GVHCCli.h"

namespace hc {
namespace {

namespace fs = std::filesystem;
using listreport::ListReportTest;

std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ExecuteReportsTest : public ListReportTest {
 public:
  uint32_t Execute(const char* keywords, int html, int csv, std::string* error) {
    std::vector<char> object(::GVHCCli::kObjectNameSize, '\0'), folder(::GVHCCli::kOutputDirectorySize, '\0');
    std::vector<char> text(::GVHCCli::kErrorTextSize, '\0');
    std::snprintf(object.data(), object.size(), "C:\\data");
    std::snprintf(folder.data(), folder.size(), "C:\\out");
    ::GVHCCli cli;
    uint32_t code = cli.Execute(keywords, object.data(), folder.data(), "", "", "", "", "Reports", 0, html, csv,
                                text.data());
    *error = text.data();
    return code;
  }
};

TEST_F(ExecuteReportsTest, AllEightKeywordsWithHtmlAndCsvFillTheFolderWithExactlyTheExpectedFiles) {
  gvtest::TreeShape s;
  s.seed = 31;
  s.files = 300;
  s.dirs = 12;
  s.sparse_share = 0.03;  // files past the large report's 2,048 Kb
  s.duplicate_share = 0.2;
  s.uids = {0, 4000000};
  Make(s);
  std::string error;
  uint32_t code = Execute("NEWFILES AGEDFILES DUPLICATES LARGE DIRUSAGE SUMMARY UICUSAGE LASTACCESS", 1, 1, &error);
  EXPECT_EQ(code, 0u) << error;
  // Each report's CSV and HTML copies; the text copies go (the copies
  // replace them); the summary writes no comma-delimited copy.
  std::set<std::string> want;
  for (const char* r : {"newfiles", "aged", "duplicates", "large", "DirUsage", "UserUsage", "lastaccess"}) {
    want.insert(std::string(r) + "_Cdata.csv");
    want.insert(std::string(r) + "_Cdata.html");
  }
  want.insert("summary_Cdata.html");
  EXPECT_EQ(FilesIn(out_), want);
  for (const std::string& f : FilesIn(out_)) {
    EXPECT_GT(fs::file_size(out_ / f), 0u) << f;
    if (fs::path(f).extension() == ".html") {
      EXPECT_EQ(listreport::Shell("xmllint --html --noout '" + (out_ / f).string() + "' 2>&1"), "") << f;
    }
  }
  // Nothing lands beside the output folder.
  EXPECT_EQ(FilesIn(volume_), (std::set<std::string>{"data", "out"}));
}

// Each report, small enough to wait whole in the stream's buffer, meets the
// full disk (here: a file size limit) only when it is closed: the run fails
// with the write error and names the file, instead of passing a cut report
// off as whole.
TEST_F(ExecuteReportsTest, AReportThatCannotBeWrittenWholeFailsTheRun) {
  gvtest::TreeShape s;
  s.seed = 7;
  s.files = 10;
  s.dirs = 1;
  s.duplicate_share = 0.5;
  s.sparse_share = 0.3;  // large files
  s.max_age_days = 3000;  // aged and unaccessed files
  s.uids = {0};
  Make(s);
  for (const char* keyword : {"NEWFILES", "AGEDFILES", "DUPLICATES", "LARGE", "DIRUSAGE", "SUMMARY", "UICUSAGE",
                              "LASTACCESS"}) {
    SCOPED_TRACE(keyword);
    for (const auto& e : fs::directory_iterator(out_)) fs::remove_all(e.path());
    std::string error;
    uint32_t code = 0;
    {
      gvtest::FileSizeLimit full(100);
      ASSERT_TRUE(full.ok());
      code = Execute(keyword, 0, 0, &error);
    }
    EXPECT_NE(code, 0u);
    EXPECT_NE(error.find("Writing File"), std::string::npos) << error;
  }
}

// A report block with a named output and a post-report script: the named
// output gets one line per listed file from the template, and the script
// runs after the report.
TEST_F(ExecuteReportsTest, APostReportScriptRunsAfterItsReport) {
  fs::create_directories(data_ / "sub");
  for (const char* n : {"a.txt", "sub/b.txt"}) std::ofstream(data_ / n) << "x";
  fs::path mark = dir_.path() / "script.ran";
  fs::create_directories(volume_ / "scripts");
  {
    std::ofstream script(volume_ / "scripts" / "post.sh");
    script << "#!/bin/sh\necho ran > '" << mark.string() << "'\n";
  }
  fs::permissions(volume_ / "scripts" / "post.sh", fs::perms::owner_all);
  setenv("HALCREN_TMP", "C:\\scripts\\", 1);

  auto policy = std::make_unique<KPOLICY_BUFFER>();
  std::memset(static_cast<void*>(policy.get()), 0, sizeof *policy);
  policy->KPOL_HEADER.type = kPolicyNtReports;
  std::strcpy(policy->KPOL_HEADER.name, "Post script");
  auto& f = *reinterpret_cast<KPOL_NTREPORT_BUFFER*>(policy.get());
  Enable(f.common.all, {16, 256});
  std::strcpy(f.common.all.second_file_name, "C:\\out\\names.lst");
  std::strcpy(f.common.all.second_written_text, "FILE #");
  std::strcpy(f.common.all.second_stored_text, "C:\\scripts\\post.sh");
  auto* objects = new list_mgr(0, [](void** ppv) {
    if (ppv && *ppv) delete[] static_cast<char*>(*ppv);
    if (ppv) *ppv = nullptr;
  });
  char* name = new char[GVHCCli::kObjectNameSize]();
  std::strcpy(name, "C:\\data\\*.*");
  objects->append(name);
  {
    Main_ClientInterface client;
    const char* pc = client.perform_policy(policy.release(), objects);
    EXPECT_EQ(pc, nullptr) << pc;
  }
  unsetenv("HALCREN_TMP");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(mark)) << "the post-report script did not run; script now " << fs::file_size(volume_ / "scripts" / "post.sh") << " bytes";
  // Served in this process, the script is not copied onto itself (which
  // emptied it).
  EXPECT_GT(fs::file_size(volume_ / "scripts" / "post.sh"), 0u);
  std::string named = reporttest::ReadAll(out_ / "names.lst");
  EXPECT_EQ(listreport::Lines(named), (std::vector<std::string>{"FILE C:\\data\\a.txt", "FILE C:\\data\\sub\\b.txt"}));
}

}  // namespace
}  // namespace hc
