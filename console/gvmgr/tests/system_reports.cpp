// The Usage by Object and Usage by User reports over two real quota servers,
// each on a machine of its own booted for the test (offscreen, in process):
// the all-computers report of each window saved as Summary, Detail and
// comma-delimited files equal to golden files, and the object report of one
// object as a Detail file. Set GVMGR_WRITE_GOLDEN to write the golden files
// from a run (review them before committing).
#include <gtest/gtest.h>

#include <filesystem>

#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "RepObjDoc.h"
#include "RepUserDoc.h"
#include "ReportFiles.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "ui/Prompt.h"

namespace {

using namespace gvmgrtest;
using gvmgr::ReportOrder;

constexpr uint64_t kWritten = 5000;  // bytes written into ALPHA's C:\projects

std::string GoldenPath(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "golden" / name).string();
}

class GVMgrReportsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSystemTest(dir_.str());
    alpha_ = std::make_unique<BootedMachine>(dir_.str() + "/alpha", "ALPHA");
    ASSERT_TRUE(alpha_->ok()) << alpha_->output();
    beta_ = std::make_unique<BootedMachine>(dir_.str() + "/beta", "BETA");
    ASSERT_TRUE(beta_->ok()) << beta_->output();
    std::filesystem::create_directories(alpha_->root() + "/volumes/C/data");
    std::string out;
    ASSERT_TRUE(UseConsoleMachine(dir_.str(), {{"ALPHA", alpha_->root()}, {"BETA", beta_->root()}}, &out)) << out;
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return ui::IDOK;
    });
  }

  void TearDown() override {
    ui::SetMessageBoxAnswerer(nullptr);
    unsetenv("GRAVONEL_RSH");
    beta_.reset();
    alpha_.reset();
  }

  // The entries of both servers: ALPHA has C:\projects (general, bin) and
  // C:\data (general, daemon), BETA has C:\projects (general, bin); kWritten
  // bytes are written into ALPHA's C:\projects and counted before the
  // reports are made.
  void MakeEntries() {
    gv::GVCli alpha, beta;
    ASSERT_EQ(alpha.Connect("ALPHA"), 0u);
    ASSERT_EQ(SaveEntry(alpha, "C:\\projects", "bin", 1 << 19), 0u);
    ASSERT_EQ(SaveEntry(alpha, "C:\\data", nullptr, 2 << 20), 0u);
    ASSERT_EQ(SaveDaemonWithThresholds(alpha), 0u);
    ASSERT_EQ(beta.Connect("BETA"), 0u);
    ASSERT_EQ(SaveEntry(beta, "C:\\projects", "bin", 4096), 0u);
    {
      std::ofstream file(alpha_->root() + "/volumes/C/projects/a.txt", std::ios::binary);
      file << std::string(kWritten, 'x');
      file.close();
      ASSERT_TRUE(file.good());
    }
    // The count reaches the server's record: wait until it is there.
    gv::GravonelDbRec record;
    uint64_t used = 0;
    for (int i = 0; i < 200 && used < kWritten; ++i) {
      if (ReadEntry(alpha, "C:\\projects", nullptr, &record) == 0) used = record.GetUsedQuota();
      if (used < kWritten) usleep(50000);
    }
    ASSERT_GE(used, kWritten);
  }

  // daemon's entry of ALPHA's C:\data with a limit and two thresholds
  // whose actions the Detail files list.
  static uint32_t SaveDaemonWithThresholds(gv::GVCli& cli) {
    char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
    uint32_t rc = cli.ParseDeviceFile(device, path, "C:\\data");
    if (rc != 0) return rc;
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device, path);
    record.SetFileOwner("daemon");
    record.SetPermQuota(1 << 18);
    record._aucThreshPercent[0] = 90;
    record._aucThreshPercent[1] = 75;
    gv::GravonelActionRec* first = record.GetAction(0);
    first->SetMessage("daemon is near its limit");
    first->TurnPolicyFlagOn(gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eSevereError);
    first->SetServerName("ALPHA");
    gv::GravonelActionRec* second = record.GetAction(1);
    second->TurnPolicyFlagOn(gv::GravonelActionRec::eWarningError);
    second->SetAdjustQuota(1 << 20);
    return cli.Save(&record, 0);
  }

  // Compares the file at path with the golden file name (written from path
  // first when GVMGR_WRITE_GOLDEN is set).
  void ExpectGolden(const std::string& path, const std::string& name) {
    if (getenv("GVMGR_WRITE_GOLDEN"))
      std::filesystem::copy_file(path, GoldenPath(name), std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(ReadFile(path), ReadFile(GoldenPath(name))) << name;
  }

  // Saves rows in the three forms (Detail through a run like the window's)
  // and compares each with its golden file "<stem>_summary.txt",
  // "<stem>_detail.txt" and "<stem>.csv".
  void SaveAndCompare(const std::vector<gvmgr::ReportRow>& rows, const std::string& computers,
                      const std::string& object, ReportOrder order, const std::string& stem) {
    const std::string base = dir_.str() + "/" + stem;
    std::string error;
    ASSERT_TRUE(gvmgr::WriteSummaryFile(base + "_summary.txt", rows, order, &error)) << error;
    ExpectGolden(base + "_summary.txt", stem + "_summary.txt");
    ASSERT_TRUE(gvmgr::WriteCommaDelimitedFile(base + ".csv", rows, order, &error)) << error;
    ExpectGolden(base + ".csv", stem + ".csv");
    gvmgr::DetailRunParams params;
    params.computers = computers;
    params.object = object;
    params.path = base + "_detail.txt";
    params.order = order;
    const std::vector<std::string> messages = gvmgr::RunDetailReport(params);
    EXPECT_TRUE(messages.empty()) << messages.front();
    ExpectGolden(params.path, stem + "_detail.txt");
  }

  gvtest::TempDir dir_{"gvmgrreports"};
  std::unique_ptr<BootedMachine> alpha_, beta_;
  std::vector<std::string> boxes_;
};

TEST_F(GVMgrReportsSystemTest, BothReportsOverTwoServersGiveTheGoldenFiles) {
  MakeEntries();
  if (HasFatalFailure()) return;
  gvmgr::CGVMgrApp app;
  app.computers = "BETA;ALPHA;";

  gvmgr::CRepObjDoc objects;
  ASSERT_TRUE(objects.OnNewDocument());
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(objects.GetTitle(), "Report Usage by Object - All computers");
  // ALPHA first (the list named BETA first), objects in name order, each
  // with its total and separator.
  std::vector<std::string> firstColumn;
  for (const auto& row : objects.rows) firstColumn.push_back(gvmgr::TextsOfObjectRow(*row).columns[0]);
  EXPECT_EQ(firstColumn, (std::vector<std::string>{"\\\\ALPHA\\C:\\data", "\\\\ALPHA\\C:\\data", "[Total]", "",
                                                   "\\\\ALPHA\\C:\\projects", "\\\\ALPHA\\C:\\projects",
                                                   "[Total]", "", "\\\\BETA\\C:\\projects",
                                                   "\\\\BETA\\C:\\projects", "[Total]", ""}));
  SaveAndCompare(gvmgr::AsReportRows(objects.rows), objects.computerText, "", ReportOrder::kObjectFirst,
                 "servers_object");

  gvmgr::CRepUserDoc users;
  ASSERT_TRUE(users.OnNewDocument());
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(users.GetTitle(), "Report Usage by User - All computers");
  SaveAndCompare(gvmgr::AsReportRows(users.rows), users.computerText, "", ReportOrder::kOwnerFirst,
                 "servers_user");

  // The object report of ALPHA's C:\data: its entries and one total.
  gvmgr::CRepObjDoc data;
  ASSERT_TRUE(data.OnOpenDocument("\\\\ALPHA\\C:\\data"));
  ASSERT_EQ(data.rows.size(), 3u);
  EXPECT_EQ(gvmgr::TextsOfObjectRow(*data.rows[2]).columns[1], "2");
  SaveAndCompare(gvmgr::AsReportRows(data.rows), data.computerText, data.objectText, ReportOrder::kObjectFirst,
                 "servers_object_data");
}

}  // namespace
