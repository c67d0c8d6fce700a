// The Configure window's tree against a real quota server that restarts
// under it (offscreen, in process, a machine booted for the test): while
// GVServer is stopped a folder with a quota is renamed; the ticks that find
// the server gone say so once; the tick after its start shows the folder
// under its new name with its quota, and no stale object stays. A delete of
// an object whose folder was renamed meanwhile deletes nothing and names
// the folder's present name, and the quota stays there. A save of a quota
// read before its folder's name was swapped with another's names where the
// quota is now.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSplitter>
#include <QTreeWidget>

#include <filesystem>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "ObjListView.h"
#include "ObjTreeView.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "ui/Prompt.h"

namespace {

using namespace gvmgrtest;
using gvmgr::CObjListView;
using gvmgr::CObjTreeView;

class GVMgrRestartSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSystemTest(dir_.str());
    alpha_ = std::make_unique<BootedMachine>(dir_.str() + "/alpha", "ALPHA");
    ASSERT_TRUE(alpha_->ok()) << alpha_->output();
    std::filesystem::create_directories(alpha_->root() + "/volumes/C/proj");
    std::string out;
    ASSERT_TRUE(UseConsoleMachine(dir_.str(), {{"ALPHA", alpha_->root()}}, &out)) << out;
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return call.type & ui::MB_YESNO ? ui::IDYES : ui::IDOK;
    });
  }

  void TearDown() override {
    ui::SetMessageBoxAnswerer(nullptr);
    unsetenv("GRAVONEL_RSH");
    alpha_.reset();
  }

  // Stops or starts GVServer on ALPHA and waits until it is so.
  void Service(const char* command, const char* state) {
    std::string out;
    ASSERT_EQ(alpha_->Run(std::string("gvservice ") + command + " GVServer", &out), 0) << out;
    ASSERT_EQ(alpha_->Run(std::string("gvservice wait GVServer ") + state + " 60", &out), 0) << out;
  }

  // Renames a folder of ALPHA's volume C: through its mount, as a user does.
  void Rename(const std::string& from, const std::string& to) {
    std::string volume = alpha_->root() + "/volumes/C/";
    std::error_code error;
    std::filesystem::rename(volume + from, volume + to, error);
    ASSERT_FALSE(error) << error.message();
  }

  gvtest::TempDir dir_{"gvmgrrestart"};
  std::unique_ptr<BootedMachine> alpha_;
  std::vector<std::string> boxes_;
};

// The Configure window's two panes over a document of the test's own, shown
// offscreen; ok when its store could be made.
struct Panes {
  gvmgr::CGVConfigDoc doc;
  QSplitter window;
  CObjTreeView* tree = new CObjTreeView(&doc, &window);
  CObjListView* list = new CObjListView(&doc, &window);
  bool ok = false;
  Panes() {
    doc.objStore = new ObjStore();
    ok = doc.objStore->CreateRoot() == nullptr;
    window.resize(820, 380);
    tree->OnInitialUpdate();
    list->OnInitialUpdate();
    window.show();
  }
};

std::vector<std::string> Children(QTreeWidgetItem* item) {
  std::vector<std::string> out;
  for (int i = 0; item && i < item->childCount(); ++i) out.push_back(item->child(i)->text(0).toStdString());
  return out;
}

TEST_F(GVMgrRestartSystemTest, TheTreeShowsWhatIsThereAfterTheServerRestarts) {
  gv::GVCli other;
  other.Connect("ALPHA");
  ASSERT_EQ(SaveEntry(other, "C:\\proj", nullptr, 2 << 20), 0u);
  other.EndContext();

  gvmgr::CGVMgrApp app;
  app.confirmDelete = false;
  Panes panes;
  ASSERT_TRUE(panes.ok);
  CObjTreeView* tree = panes.tree;
  CObjListView* list = panes.list;
  app.disconnected = "ALPHA;";
  tree->ConnectComputer("ALPHA");
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  QTreeWidgetItem* alpha = tree->ComputerItem("ALPHA");
  ASSERT_NE(alpha, nullptr);
  ASSERT_EQ(Children(alpha), (std::vector<std::string>{"C:\\proj", "C:\\projects"}));
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\proj"));

  // GVServer stops; a user renames the folder; the ticks meanwhile say the
  // server is gone, once.
  Service("stop", "stopped");
  for (int i = 0; i < 3; ++i) tree->OnTimer(CObjTreeView::kRefreshTimerId);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0],
            "Unable to retrieve data from server ALPHA.\nEither GVServer is not running or the GVDriver is not\n"
            "installed.  Consult the System Administrator.");
  Rename("proj", "proj2");
  EXPECT_EQ(Children(alpha), (std::vector<std::string>{"C:\\proj", "C:\\projects"}));

  // GVServer starts: the next tick shows the folder under its new name with
  // its quota, and nothing of the old name.
  Service("start", "running");
  tree->OnTimer(CObjTreeView::kRefreshTimerId);
  EXPECT_EQ(boxes_.size(), 1u) << boxes_.back();
  alpha = tree->ComputerItem("ALPHA");
  ASSERT_NE(alpha, nullptr);
  ASSERT_EQ(Children(alpha), (std::vector<std::string>{"C:\\proj2", "C:\\projects"}));
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\proj2"));
  ASSERT_EQ(list->RowCount(), 1);
  EXPECT_EQ(list->RowText(0, 1), "2,048KB");

  // Renamed again with no word to the console (no policy service runs to
  // pass it on): a delete of the name shown deletes nothing and names the
  // folder's present name, which keeps its quota.
  Rename("proj2", "proj3");
  boxes_.clear();
  tree->OnObjectDelete();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "The quota of C:\\proj2 on ALPHA is now on C:\\proj3: its folder was renamed meanwhile.  "
                       "Nothing was deleted; the computer's objects were read again.");
  alpha = tree->ComputerItem("ALPHA");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(Children(alpha), (std::vector<std::string>{"C:\\proj3", "C:\\projects"}));
  EXPECT_EQ(tree->SelectedItem(), tree->ObjectItem(alpha, "C:\\proj3"));
  gv::GravonelDbRec read;
  ASSERT_EQ(ReadEntry(other, "C:\\proj3", "", &read), 0u);
  EXPECT_EQ(read.GetPermQuota(), uint64_t{2} << 20);
  QApplication::processEvents();
  EXPECT_TRUE(panes.window.grab().save(QString::fromStdString(ScreenshotFolder() + "/gvmgr-restart-renamed.png")));
}

// An administrator opens C:\\u\\q1's quota; meanwhile a user swaps the
// names of q1 and q2; the save finds the name read holding the other
// quota: nothing is saved, and the box names where the quota read is now,
// found by its record id. Both limits stay as they were.
TEST_F(GVMgrRestartSystemTest, ASaveAfterASwapNamesWhereTheQuotaIsNow) {
  std::filesystem::create_directories(alpha_->root() + "/volumes/C/u/q1");
  std::filesystem::create_directories(alpha_->root() + "/volumes/C/u/q2");
  gv::GVCli other;
  other.Connect("ALPHA");
  ASSERT_EQ(SaveEntry(other, "C:\\u\\q1", nullptr, 1 << 20), 0u);
  ASSERT_EQ(SaveEntry(other, "C:\\u\\q2", nullptr, 4 << 20), 0u);
  other.EndContext();

  gvmgr::CGVMgrApp app;
  Panes panes;
  ASSERT_TRUE(panes.ok);
  CObjTreeView* tree = panes.tree;
  CObjListView* list = panes.list;
  tree->ConnectComputer("ALPHA");
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  QTreeWidgetItem* alpha = tree->ComputerItem("ALPHA");
  ASSERT_NE(alpha, nullptr);
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\u\\q1"));
  ASSERT_EQ(list->RowCount(), 1);

  // The sheet is open (the quota read) while the user swaps the names.
  gvmgr::SetEntrySheetRunner([this](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*,
                                    gvmgr::DeviceCapacity) {
    Rename("u/q1", "u/t");
    Rename("u/q2", "u/q1");
    Rename("u/t", "u/q2");
    record->SetPermQuota(2 << 20);
    return int(ui::IDOK);
  });
  list->SelectRow(0);
  list->OnObjectProperties();
  gvmgr::SetEntrySheetRunner(nullptr);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Nothing was saved: the quota read on C:\\u\\q1 on ALPHA is now on C:\\u\\q2 (its folder was "
                       "renamed meanwhile), and the name read holds another quota.  Open the quota where it is now "
                       "to change it.");
  gv::GravonelDbRec q1, q2;
  ASSERT_EQ(ReadEntry(other, "C:\\u\\q1", "", &q1), 0u);
  ASSERT_EQ(ReadEntry(other, "C:\\u\\q2", "", &q2), 0u);
  EXPECT_EQ(q1.GetPermQuota(), uint64_t{4} << 20);
  EXPECT_EQ(q2.GetPermQuota(), uint64_t{1} << 20);
}

}  // namespace
