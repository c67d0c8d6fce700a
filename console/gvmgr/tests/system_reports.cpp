// The Usage by Object and Usage by User windows over two real quota servers,
// each on a machine of its own booted for the test (offscreen, in process):
// the all-computers report of each window and the object report of one
// object saved through the window's Save As (its file dialog answered by
// the test) as Summary, Detail and comma-delimited files equal to golden
// files; with one server stopped, the object report does not open, the
// user report opens with the other's rows and its Detail save names the
// stopped server and writes the other's records. Set GVMGR_WRITE_GOLDEN to write the golden files from a run
// (review them before committing).
#include <gtest/gtest.h>

#include <QFileDialog>
#include <chrono>
#include <filesystem>

#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "RepObjList.h"
#include "RepUserList.h"
#include "ReportList.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "ui/Prompt.h"

namespace {

using namespace gvmgrtest;
using gvmgr::CReportList;

constexpr uint64_t kWritten = 5000;  // bytes written into ALPHA's C:\projects

std::string GoldenPath(const std::string& name) {
  return (std::filesystem::path(GV_GVMGR_TESTS_DIR) / "golden" / name).string();
}

class GVMgrReportsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartWithAlphaAndBeta(dir_.str(), &alpha_, &beta_));
    std::filesystem::create_directories(alpha_->root() + "/volumes/C/data");
    std::string out;
    ASSERT_TRUE(UseConsoleMachine(dir_.str(), {{"ALPHA", alpha_->root()}, {"BETA", beta_->root()}}, &out)) << out;
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return ui::IDOK;
    });
  }

  void TearDown() override {
    ui::SetModalAnswerer(nullptr);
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
    // The count reaches the server's record: wait until it is there (a
    // minute at most, for a machine loaded by many tests at once).
    gv::GravonelDbRec record;
    uint64_t used = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (used < kWritten && std::chrono::steady_clock::now() < deadline) {
      if (ReadEntry(alpha, "C:\\projects", nullptr, &record) == 0) used = record.GetUsedQuota();
      if (used < kWritten) usleep(50000);
    }
    ASSERT_GE(used, kWritten) << "the server's record did not count the written bytes within 60 s";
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

  // Runs view's Save As with its file dialog answered: path and the filter
  // of that index (0 Detail, 1 Summary, 2 comma-delimited); waits for a
  // Detail run and shows what it handed over. Returns how many file dialogs
  // were answered.
  static int SaveThroughDialog(CReportList& view, const std::string& path, int filter) {
    int asked = 0;
    ui::SetModalAnswerer([&](QDialog& dialog) {
      auto* files = qobject_cast<QFileDialog*>(&dialog);
      if (!files) return ui::IDCANCEL;
      ++asked;
      files->selectFile(QString::fromStdString(path));
      files->selectNameFilter(files->nameFilters().at(filter));
      return ui::IDOK;
    });
    view.OnReportSaveAs();
    view.WaitForDetailRuns();
    QApplication::processEvents();
    ui::SetModalAnswerer(nullptr);
    return asked;
  }

  // Saves what view shows in the three forms through its Save As command,
  // the file dialog answered with the path and the filter, and compares each
  // file with its golden file "<stem>_detail.txt", "<stem>_summary.txt" and
  // "<stem>.csv". A Detail save is waited for.
  void SaveAndCompare(CReportList& view, const std::string& stem) {
    const struct {
      const char* suffix;
      int filter;  // in the dialog's order: Detail, Summary, comma-delimited
    } forms[] = {{"_detail.txt", 0}, {"_summary.txt", 1}, {".csv", 2}};
    for (const auto& form : forms) {
      const std::string path = dir_.str() + "/" + stem + form.suffix;
      EXPECT_EQ(SaveThroughDialog(view, path, form.filter), 1) << stem << form.suffix;
      ExpectGolden(path, stem + form.suffix);
    }
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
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
  gvmgr::CRepObjList objectView(&objects);
  objectView.OnInitialUpdate();
  // ALPHA first (the list named BETA first), objects in name order, each
  // with its total and separator.
  std::vector<std::string> firstColumn;
  for (int row = 0; row < objectView.RowCount(); ++row) firstColumn.push_back(objectView.RowText(row, 0));
  EXPECT_EQ(firstColumn, (std::vector<std::string>{"\\\\ALPHA\\C:\\data", "\\\\ALPHA\\C:\\data", "[Total]", "",
                                                   "\\\\ALPHA\\C:\\projects", "\\\\ALPHA\\C:\\projects",
                                                   "[Total]", "", "\\\\BETA\\C:\\projects",
                                                   "\\\\BETA\\C:\\projects", "[Total]", ""}));
  SaveAndCompare(objectView, "servers_object");

  gvmgr::CRepUserDoc users;
  ASSERT_TRUE(users.OnNewDocument());
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(users.GetTitle(), "Report Usage by User - All computers");
  gvmgr::CRepUserList userView(&users);
  userView.OnInitialUpdate();
  SaveAndCompare(userView, "servers_user");

  // The object report of ALPHA's C:\data: its entries and one total.
  gvmgr::CRepObjDoc data;
  ASSERT_TRUE(data.OnOpenDocument("\\\\ALPHA\\C:\\data"));
  gvmgr::CRepObjList dataView(&data);
  dataView.OnInitialUpdate();
  ASSERT_EQ(dataView.RowCount(), 3);
  EXPECT_EQ(dataView.RowText(2, 1), "2");
  SaveAndCompare(dataView, "servers_object_data");

  // BETA's quota server stops. The Usage by Object report of both computers
  // does not open (one message naming BETA); the Usage by User report opens
  // with ALPHA's rows after the same message, and its Detail save names
  // BETA and still writes ALPHA's records.
  std::string out;
  ASSERT_EQ(beta_->Run("gvservice stop GVServer", &out), 0) << out;
  ASSERT_EQ(beta_->Run("gvservice wait GVServer stopped 30", &out), 0) << out;
  const std::string named = "Unable to retrieve data from server BETA.";
  auto namesBeta = [&](const std::string& text) {
    return text.size() >= named.size() && text.compare(text.size() - named.size(), named.size(), named) == 0;
  };
  gvmgr::CRepObjDoc without;
  EXPECT_FALSE(without.OnNewDocument());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(namesBeta(boxes_[0])) << boxes_[0];
  EXPECT_TRUE(without.rows.empty());
  boxes_.clear();
  gvmgr::CRepUserDoc alphaOnly;
  ASSERT_TRUE(alphaOnly.OnNewDocument());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(namesBeta(boxes_[0])) << boxes_[0];
  boxes_.clear();
  gvmgr::CRepUserList alphaView(&alphaOnly);
  alphaView.OnInitialUpdate();
  ASSERT_GT(alphaView.RowCount(), 0);
  for (int row = 0; row < alphaView.RowCount(); ++row) {
    if (alphaView.RowKind(row) != gvmgr::ReportRowKind::kSeparator) {
      EXPECT_EQ(alphaView.RowText(row, 1).rfind("\\\\ALPHA\\", 0), 0u) << alphaView.RowText(row, 1);
    }
  }
  const std::string path = dir_.str() + "/beta_stopped_detail.txt";
  EXPECT_EQ(SaveThroughDialog(alphaView, path, 0), 1);
  ASSERT_EQ(boxes_.size(), 1u);
  const std::string failed = "Unable to retrieve data from server BETA.\nFailed to save detail report.";
  EXPECT_NE(boxes_[0].find(failed), std::string::npos) << boxes_[0];
  ExpectGolden(path, "servers_user_beta_stopped_detail.txt");
}

}  // namespace
