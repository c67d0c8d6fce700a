// The Configure window's tree and list commands against a real quota
// server on a machine booted for the test (offscreen, in process): a
// computer connected through the tree, a server's properties, an entry's
// properties saved (the sheet answered through its test seam), owner
// entries and objects deleted from the list and the tree, a delete of an
// object the server no longer knows, all entries selected deleting the
// whole object, a scan, disconnect and connect again, and an owner entry
// whose delete fails (server stopped) reported and kept. Screenshots of the
// two panes are saved into the build folder for review.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSplitter>
#include <QTreeWidget>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "ObjListView.h"
#include "ObjTreeView.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "nt/Machine.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/Registry.h"

namespace {

using namespace gvmgrtest;
using gvmgr::CObjListView;
using gvmgr::CObjTreeView;

class GVMgrViewsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSystemTest(dir_.str());
    alpha_ = std::make_unique<BootedMachine>(dir_.str() + "/alpha", "ALPHA");
    ASSERT_TRUE(alpha_->ok()) << alpha_->output();
    for (const char* folder : {"data", "gone", "all"})
      std::filesystem::create_directories(alpha_->root() + "/volumes/C/" + folder);
    // The console's own machine (not booted) reaches ALPHA through a remote
    // shell that runs the far side on this host.
    std::string out;
    ASSERT_TRUE(UseConsoleMachine(dir_.str(), {{"ALPHA", alpha_->root()}}, &out)) << out;
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return call.type & ui::MB_YESNO ? ui::IDYES : ui::IDOK;
    });
    ui::SetModalAnswerer([this](QDialog& dialog) {
      dialogs_.push_back(dialog.windowTitle().toStdString());
      return ui::IDOK;
    });
  }

  void TearDown() override {
    gvmgr::SetEntrySheetRunner(nullptr);
    ui::SetModalAnswerer(nullptr);
    ui::SetMessageBoxAnswerer(nullptr);
    unsetenv("GRAVONEL_RSH");
    alpha_.reset();
  }

  void Shot(QWidget& window, const std::string& name) {
    QApplication::processEvents();
    EXPECT_TRUE(window.grab().save(QString::fromStdString(ScreenshotFolder() + "/" + name)));
  }

  gvtest::TempDir dir_{"gvmgrviews"};
  std::unique_ptr<BootedMachine> alpha_;
  std::vector<std::string> boxes_, dialogs_;
};

int Row(CObjListView* list, const std::string& text) {
  for (int i = 0; i < list->RowCount(); ++i)
    if (list->RowText(i, 0) == text) return i;
  return -1;
}

TEST_F(GVMgrViewsSystemTest, TreeAndListCommandsOnARealServer) {
  gv::GVCli other;
  other.Connect("ALPHA");
  ASSERT_EQ(SaveEntry(other, "C:\\data", nullptr, 1 << 20), 0u);
  ASSERT_EQ(SaveEntry(other, "C:\\data", "bin", 1 << 19), 0u);
  ASSERT_EQ(SaveEntry(other, "C:\\data", "daemon", 1 << 18), 0u);
  ASSERT_EQ(SaveEntry(other, "C:\\gone", nullptr, 4096), 0u);
  ASSERT_EQ(SaveEntry(other, "C:\\all", nullptr, 8192), 0u);
  ASSERT_EQ(SaveEntry(other, "C:\\all", "bin", 8192), 0u);
  other.EndContext();

  gvmgr::CGVMgrApp app;
  app.confirmDelete = false;
  gvmgr::CGVConfigDoc doc;
  doc.objStore = new ObjStore();
  ASSERT_EQ(doc.objStore->CreateRoot(), nullptr);
  QSplitter window;
  auto* tree = new CObjTreeView(&doc, &window);
  auto* list = new CObjListView(&doc, &window);
  window.resize(820, 380);
  window.setSizes({240, 580});
  tree->OnInitialUpdate();
  list->OnInitialUpdate();
  window.show();

  // Connect: the computer, its objects, the lists.
  app.disconnected = "ALPHA;";
  tree->ConnectComputer("ALPHA");
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  QTreeWidgetItem* alpha = tree->ComputerItem("ALPHA");
  ASSERT_NE(alpha, nullptr);
  ASSERT_EQ(alpha->childCount(), 4);
  EXPECT_EQ(alpha->child(0)->text(0).toStdString(), "C:\\all");
  EXPECT_EQ(alpha->child(3)->text(0).toStdString(), "C:\\projects");
  EXPECT_EQ(app.computers, "ALPHA;");
  EXPECT_EQ(app.disconnected, "");
  ASSERT_NE(doc.Connection("alpha"), nullptr);
  EXPECT_EQ(ListRows(list), std::vector<std::string>{"ALPHA"});

  // The server's properties in the properties dialog.
  list->SelectRow(0);
  list->OnObjectProperties();
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0], "Properties for ALPHA");

  // An entry's properties: the sheet raises the limit; the server has it
  // and the row shows it, selected.
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\data"));
  ASSERT_EQ(list->RowCount(), 3);
  int binRow = -1;
  for (int i = 0; i < 3; ++i)
    if (list->RowText(i, 0).find("bin") != std::string::npos) binRow = i;
  ASSERT_GE(binRow, 0) << list->RowText(1, 0) << " " << list->RowText(2, 0);
  const std::string binOwner = list->RowText(binRow, 0);
  std::string caption;
  gvmgr::SetEntrySheetRunner([&](QWidget*, const std::string& text, gv::GravonelDbRec* record, gv::GVCli*, gvmgr::DeviceCapacity) {
    caption = text;
    record->SetPermQuota(3 << 20);
    return int(ui::IDOK);
  });
  list->SelectRow(binRow);
  list->OnObjectProperties();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(caption, "Gravonel - Properties for " + binOwner + " on C:\\data");
  gv::GravonelDbRec read;
  ASSERT_EQ(ReadEntry(other, "C:\\data", binOwner.c_str(), &read), 0u);
  EXPECT_EQ(read.GetPermQuota(), uint64_t{3} << 20);
  binRow = Row(list, binOwner);
  EXPECT_EQ(list->RowText(binRow, 1), "3,072KB");
  EXPECT_EQ(list->SelectedRows(), std::vector<int>{binRow});
  EXPECT_NE(list->RowImage(binRow), int(CObjListView::kImgCreatedByServer));
  Shot(window, "gvmgr-views-system-entries.png");

  // An owner entry deleted from the list: gone on the server and here.
  int daemonRow = -1;
  for (int i = 0; i < list->RowCount(); ++i)
    if (list->RowText(i, 0).find("daemon") != std::string::npos) daemonRow = i;
  ASSERT_GE(daemonRow, 0);
  const std::string daemonOwner = list->RowText(daemonRow, 0);
  list->SelectRow(daemonRow);
  list->OnObjectDelete();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(Row(list, daemonOwner), -1);
  EXPECT_NE(ReadEntry(other, "C:\\data", daemonOwner.c_str(), &read), 0u);
  EXPECT_EQ(list->RowCount(), 2);

  // A scan from the tree, and one from the list, answer and change nothing
  // here.
  tree->OnObjectScan();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(list->RowCount(), 2);
  EXPECT_TRUE(tree->RefreshTimerSet());
  tree->SelectItem(alpha);
  list->SelectRow(Row(list, "C:\\data"));
  list->OnObjectScan();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(list->RowCount(), 4);
  EXPECT_TRUE(tree->RefreshTimerSet());

  // An object deleted from the list (asked, answered Yes).
  app.confirmDelete = true;
  tree->SelectItem(alpha);
  list->SelectRow(Row(list, "C:\\gone"));
  list->OnObjectDelete();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Delete object C:\\gone?");
  boxes_.clear();
  EXPECT_EQ(tree->ObjectItem(alpha, "C:\\gone"), nullptr);
  EXPECT_EQ(Row(list, "C:\\gone"), -1);
  EXPECT_EQ(list->RowCount(), 3);
  EXPECT_EQ(ReadEntry(other, "C:\\gone", "", &read), 2u);
  app.confirmDelete = false;

  // Every entry of an object selected: the whole object goes.
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\all"));
  ASSERT_EQ(list->RowCount(), 2);
  list->SelectRow(0, false);
  list->SelectRow(1, false);
  list->OnObjectDelete();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(tree->ObjectItem(alpha, "C:\\all"), nullptr);
  EXPECT_EQ(list->RowCount(), 0);
  EXPECT_EQ(ReadEntry(other, "C:\\all", "", &read), 2u);

  // Another client deleted C:\projects first: the server takes the tree's
  // delete all the same and the item goes.
  char device[100] = "", path[100] = "";
  ASSERT_EQ(other.ParseDeviceFile(device, path, "C:\\projects"), 0u);
  ASSERT_EQ(other.Delete(device, path), 0u);
  other.EndContext();
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\projects"));
  tree->OnObjectDelete();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(tree->ObjectItem(alpha, "C:\\projects"), nullptr);
  EXPECT_EQ(tree->SelectedItem(), tree->ObjectItem(alpha, "C:\\data"));

  // Disconnect, then connect again.
  tree->SelectItem(alpha);
  tree->OnDisconnect();
  EXPECT_EQ(tree->RootItem()->childCount(), 0);
  EXPECT_EQ(app.computers, "");
  EXPECT_EQ(app.disconnected, "ALPHA;");
  EXPECT_EQ(doc.Connection("ALPHA"), nullptr);
  tree->ConnectComputer("ALPHA");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  alpha = tree->ComputerItem("ALPHA");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->childCount(), 1);  // C:\data
  EXPECT_EQ(app.computers, "ALPHA;");
  EXPECT_EQ(app.disconnected, "");

  // The server stops: deleting an owner entry fails, is reported, and the
  // entry stays in the list and the store.
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\data"));
  binRow = Row(list, binOwner);
  ASSERT_GE(binRow, 0);
  uint32_t binId = list->RowId(binRow);
  std::string out;
  ASSERT_EQ(alpha_->Run("gvservice stop GVServer", &out), 0) << out;
  ASSERT_EQ(alpha_->Run("gvservice wait GVServer stopped 30", &out), 0) << out;
  list->SelectRow(binRow);
  list->OnObjectDelete();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_FALSE(boxes_[0].empty());
  EXPECT_EQ(Row(list, binOwner), binRow);
  EXPECT_NE(doc.objStore->Find(binId), nullptr);
  Shot(window, "gvmgr-views-system-failed-delete.png");
  // So does the tree's delete of the object: reported, the item stays.
  boxes_.clear();
  tree->OnObjectDelete();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_FALSE(boxes_[0].empty());
  EXPECT_NE(tree->ObjectItem(alpha, "C:\\data"), nullptr);
}

}  // namespace
