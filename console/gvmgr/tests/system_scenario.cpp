// The Configure window end to end against two real quota servers, each on a
// machine of its own booted for the test (offscreen, in process): a second
// computer connected through the Connect dialog; an object deleted from the
// tree and an owner entry from the list; an object scanned while the
// interface takes no input; the second computer disconnected; then another
// client deletes, saves and renames on the first server and one call of
// the refresh handler shows each change with the selection rules (the
// selected object read again and still selected, a deleted selected object
// leaving its computer selected, a renamed selected object selected under
// its new name). Screenshots of the Configure window are saved for review.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMdiSubWindow>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "ConfigDoc.h"
#include "ConnectDlg.h"
#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "MainFrame.h"
#include "ObjListView.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "SplitterFrame.h"
#include "console/ObjStore.h"
#include "ui/DocView.h"
#include "ui/Prompt.h"

namespace {

using namespace gvmgrtest;
using gvmgr::CObjListView;
using gvmgr::CObjTreeView;

// The texts of an item's children.
std::vector<std::string> Children(QTreeWidgetItem* item) {
  std::vector<std::string> out;
  for (int i = 0; item && i < item->childCount(); ++i) out.push_back(item->child(i)->text(0).toStdString());
  return out;
}

class GVMgrScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartWithAlphaAndBeta(dir_.str(), &alpha_, &beta_));
    for (const char* folder : {"data", "old", "other", "two", "fresh"})
      std::filesystem::create_directories(alpha_->root() + "/volumes/C/" + folder);
    std::string out;
    ASSERT_TRUE(UseConsoleMachine(dir_.str(), {{"ALPHA", alpha_->root()}, {"BETA", beta_->root()}}, &out)) << out;
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return (call.type & 0xF) == ui::MB_YESNO ? ui::IDYES : ui::IDOK;
    });
    // The other client of ALPHA, and the quotas it sets up before the
    // console starts.
    ASSERT_EQ(other_.Connect("ALPHA"), 0u);
    ASSERT_EQ(SaveEntry(other_, "C:\\projects", "nobody", 1 << 19), 0u);
    for (const char* object : {"C:\\data", "C:\\old", "C:\\other", "C:\\two"})
      ASSERT_EQ(SaveEntry(other_, object, nullptr, 1 << 20), 0u) << object;
    ASSERT_EQ(SaveEntry(other_, "C:\\other", "nobody", 1 << 18), 0u);
    ASSERT_EQ(SaveEntry(other_, "C:\\two", "nobody", 1 << 18), 0u);
  }

  void TearDown() override {
    ui::SetModalAnswerer(nullptr);
    ui::SetMessageBoxAnswerer(nullptr);
    if (app_) {
      gvmgr::CMainFrame* frame = app_->Frame();
      if (frame) {
        frame->close();
        app_->ExitInstance();
        delete frame;
        app_->SetMainFrame(nullptr);
      }
      app_.reset();
    }
    other_client_.reset();  // says goodbye through the test's remote shell
    unsetenv("GRAVONEL_RSH");
    beta_.reset();
    alpha_.reset();
  }

  gvmgr::CGVConfigDoc* Doc() {
    auto documents = app_->configureTemplate->Documents();
    return documents.size() == 1 ? static_cast<gvmgr::CGVConfigDoc*>(documents[0]) : nullptr;
  }
  gvmgr::CSplitterFrame* Frame() {
    QMdiSubWindow* window = app_->configureTemplate->WindowOf(Doc());
    return window ? qobject_cast<gvmgr::CSplitterFrame*>(window->widget()) : nullptr;
  }
  CObjTreeView* Tree() { return Frame()->TreePane(); }
  CObjListView* List() { return Frame()->ListPane(); }

  // Makes a pane the active view: its control takes the focus.
  void Activate(ui::View* view, QWidget* control) {
    app_->Frame()->activateWindow();
    QApplication::setActiveWindow(app_->Frame());
    control->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(app_->Frame()->ActiveView(), view);
  }
  // Routes a command through the main frame with a pane active.
  void Route(ui::View* view, QWidget* control, unsigned id) {
    Activate(view, control);
    ASSERT_TRUE(app_->Frame()->RouteCommand(id)) << id;
    QApplication::processEvents();
  }
  void RouteTree(unsigned id) { Route(Tree(), Tree()->Tree(), id); }
  void RouteList(unsigned id) { Route(List(), List()->List(), id); }

  QTreeWidgetItem* Computer(const char* name) { return Tree()->ComputerItem(name); }
  QTreeWidgetItem* Object(const char* computer, const char* object) {
    return Tree()->ObjectItem(Computer(computer), object);
  }
  void Select(QTreeWidgetItem* item) {
    ASSERT_NE(item, nullptr);
    Tree()->SelectItem(item);
    QApplication::processEvents();
  }

  void Shot(const std::string& name) {
    gvmgr::CMainFrame* frame = app_->Frame();
    frame->resize(1000, 640);
    if (QMdiSubWindow* window = app_->configureTemplate->WindowOf(Doc())) window->setGeometry(0, 0, 900, 460);
    QApplication::processEvents();
    EXPECT_TRUE(frame->grab().save(QString::fromStdString(ScreenshotFolder() + "/" + name)));
  }

  gvtest::TempDir dir_{"gvmgrscene"};
  std::unique_ptr<BootedMachine> alpha_, beta_;
  std::unique_ptr<gvmgr::CGVMgrApp> app_;
  std::unique_ptr<gv::GVCli> other_client_ = std::make_unique<gv::GVCli>();
  gv::GVCli& other_ = *other_client_;
  std::vector<std::string> boxes_;
};

TEST_F(GVMgrScenarioTest, ConnectDeleteScanDisconnectAndRefreshOtherClientsChanges) {
  ui::Profile::WriteString("Management", "Computer", "ALPHA;");
  ui::Profile::WriteString("Management", "Connect_Locally", "no");
  ui::Profile::WriteString("Management", "Confirm_Delete", "yes");
  app_ = std::make_unique<gvmgr::CGVMgrApp>();
  ASSERT_TRUE(app_->InitInstance());
  ASSERT_NE(Doc(), nullptr);
  ASSERT_NE(Frame(), nullptr);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(Children(Tree()->RootItem()), std::vector<std::string>{"ALPHA"});
  EXPECT_EQ(Children(Computer("ALPHA")),
            (std::vector<std::string>{"C:\\data", "C:\\old", "C:\\other", "C:\\projects", "C:\\two"}));

  // 1. BETA through the Connect dialog: ALPHA is connected and not offered,
  // BETA is picked from the browse list.
  std::vector<std::string> offered;
  ui::SetModalAnswerer([&](QDialog& dialog) {
    auto* connect = dynamic_cast<gvmgr::CConnectDlg*>(&dialog);
    if (!connect) return int(ui::IDCANCEL);
    QTreeWidget* tree = connect->Tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) offered.push_back(tree->topLevelItem(i)->text(0).toStdString());
    auto found = tree->findItems("BETA", Qt::MatchExactly);
    if (found.isEmpty()) return int(ui::IDCANCEL);
    tree->setCurrentItem(found.front());
    static_cast<QDialog&>(dialog).accept();
    return dialog.result() == QDialog::Accepted ? int(ui::IDOK) : int(ui::IDCANCEL);
  });
  RouteTree(gvmgr::ID_CONNECT);
  ui::SetModalAnswerer(nullptr);
  EXPECT_EQ(offered, (std::vector<std::string>{"Domains", "BETA", "CONSOLE*"}));
  EXPECT_EQ(Children(Tree()->RootItem()), (std::vector<std::string>{"ALPHA", "BETA"}));
  EXPECT_EQ(Children(Computer("BETA")), std::vector<std::string>{"C:\\projects"});
  EXPECT_EQ(app_->computers, "ALPHA;BETA;");
  EXPECT_NE(Doc()->Connection("BETA"), nullptr);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  Shot("gvmgr-scenario-1-beta-connected.png");

  // 2. An object deleted from the tree, confirmed.
  Select(Object("ALPHA", "C:\\data"));
  RouteTree(gvmgr::ID_DELETE);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Delete object C:\\data.  Are you sure? ");
  boxes_.clear();
  EXPECT_EQ(Object("ALPHA", "C:\\data"), nullptr);
  gv::GravonelDbRec read;
  EXPECT_EQ(ReadEntry(other_, "C:\\data", "", &read), 2u);

  // 3. An owner entry deleted from the list.
  Select(Object("ALPHA", "C:\\projects"));
  EXPECT_EQ(ListRows(List()), (std::vector<std::string>{"Default", "nobody"}));
  int row = List()->RowCount() - 1;
  List()->SelectRow(row);
  RouteList(gvmgr::ID_DELETE);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Delete user nobody?");
  boxes_.clear();
  EXPECT_EQ(ListRows(List()), std::vector<std::string>{"Default"});
  EXPECT_NE(ReadEntry(other_, "C:\\projects", "nobody", &read), 0u);
  ASSERT_EQ(ReadEntry(other_, "C:\\projects", "", &read), 0u);
  Shot("gvmgr-scenario-2-deleted.png");

  // 4. A scan of C:\projects, which holds files the filter never saw
  // (written to the volume's backing folder): the usage comes from the
  // recount. Input posted before the scan is handled only after it.
  const std::string backing = alpha_->root() + "/disks/C/projects";
  for (int i = 0; i < 6000; ++i) std::ofstream(backing + "/f" + std::to_string(i)) << "x";
  EXPECT_EQ(read.GetUsedQuota(), 0u);
  Select(Object("ALPHA", "C:\\projects"));
  Activate(Tree(), Tree()->Tree());
  bool posted_ran = false;
  QTimer::singleShot(0, [&] { posted_ran = true; });
  QApplication::postEvent(Tree()->Tree(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->Frame()->RouteCommand(gvmgr::ID_SCAN));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(posted_ran) << "a message was dispatched during the scan";
  EXPECT_EQ(Tree()->SelectedItem(), Object("ALPHA", "C:\\projects"));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  ASSERT_EQ(ReadEntry(other_, "C:\\projects", "", &read), 0u);
  EXPECT_GE(read.GetUsedQuota(), 6000u * 4096u) << "the scan took " << seconds << " s";
  QApplication::processEvents();
  EXPECT_TRUE(posted_ran);
  std::cout << "scan of 6000 files took " << seconds << " s\n";

  // 5. BETA disconnected.
  Select(Computer("BETA"));
  RouteTree(gvmgr::ID_DISCONNECT);
  EXPECT_EQ(Children(Tree()->RootItem()), std::vector<std::string>{"ALPHA"});
  EXPECT_EQ(app_->computers, "ALPHA;");
  EXPECT_EQ(app_->disconnected, "BETA;");
  EXPECT_EQ(Doc()->Connection("BETA"), nullptr);

  // 6. Another client deletes, saves and renames on ALPHA while C:\projects
  // is selected here; one call of the refresh handler shows every change.
  Select(Object("ALPHA", "C:\\projects"));
  char device[100] = "", path[100] = "";
  ASSERT_EQ(other_.ParseDeviceFile(device, path, "C:\\two"), 0u);
  ASSERT_EQ(other_.Delete(device, "\\old"), 0u);
  ASSERT_EQ(SaveEntry(other_, "C:\\fresh", nullptr, 1 << 20), 0u);
  gv::GravonelDbRec general;
  ASSERT_EQ(ReadEntry(other_, "C:\\projects", "", &general), 0u);
  general.SetPermQuota(3 << 20);
  ASSERT_EQ(other_.Save(&general, 0), 0u);
  ASSERT_EQ(other_.Delete(device, path, "nobody"), 0u);
  std::filesystem::rename(alpha_->root() + "/volumes/C/other", alpha_->root() + "/volumes/C/renamed");
  ASSERT_EQ(other_.Rename(device, "\\other", device, "\\renamed"), 0u);
  Tree()->OnTimer(CObjTreeView::kRefreshTimerId);
  QApplication::processEvents();
  EXPECT_EQ(Children(Computer("ALPHA")),
            (std::vector<std::string>{"C:\\fresh", "C:\\projects", "C:\\renamed", "C:\\two"}));
  EXPECT_EQ(Tree()->SelectedItem(), Object("ALPHA", "C:\\projects"));
  ObjStore* store = Doc()->objStore;
  ObjNode* projects = store->Find(CObjTreeView::IdOf(Object("ALPHA", "C:\\projects")));
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(List()->ShownKind(), uint32_t(eObjectNode));
  ASSERT_EQ(List()->RowCount(), 1);
  ObjNode* entry = store->Find(List()->RowId(0));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetRecord()->GetPermQuota(), uint64_t(3) << 20);
  EXPECT_EQ(entry->GetParentId(), projects->GetId());
  Select(Object("ALPHA", "C:\\renamed"));
  EXPECT_EQ(ListRows(List()), (std::vector<std::string>{"Default", "nobody"}));
  Select(Object("ALPHA", "C:\\two"));
  EXPECT_EQ(ListRows(List()), std::vector<std::string>{"Default"});
  Select(Object("ALPHA", "C:\\fresh"));
  EXPECT_EQ(ListRows(List()), std::vector<std::string>{"Default"});
  EXPECT_EQ(app_->computers, "ALPHA;");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  Shot("gvmgr-scenario-3-refreshed.png");

  // 7. The selected object renamed by the other client: selected under its
  // new name. Then the selected object deleted: its computer is selected
  // and the list shows the computer's objects.
  std::filesystem::rename(alpha_->root() + "/volumes/C/fresh", alpha_->root() + "/volumes/C/fresh2");
  ASSERT_EQ(other_.Rename(device, "\\fresh", device, "\\fresh2"), 0u);
  Tree()->OnTimer(CObjTreeView::kRefreshTimerId);
  QApplication::processEvents();
  ASSERT_NE(Object("ALPHA", "C:\\fresh2"), nullptr);
  EXPECT_EQ(Object("ALPHA", "C:\\fresh"), nullptr);
  EXPECT_EQ(Tree()->SelectedItem(), Object("ALPHA", "C:\\fresh2"));
  EXPECT_EQ(ListRows(List()), std::vector<std::string>{"Default"});

  ASSERT_EQ(other_.Delete(device, "\\fresh2"), 0u);
  Tree()->OnTimer(CObjTreeView::kRefreshTimerId);
  QApplication::processEvents();
  EXPECT_EQ(Tree()->SelectedItem(), Computer("ALPHA"));
  EXPECT_EQ(List()->ShownKind(), uint32_t(eComputerNode));
  std::vector<std::string> objects = ListRows(List());
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects, (std::vector<std::string>{"C:\\projects", "C:\\renamed", "C:\\two"}));
  EXPECT_TRUE(Tree()->RefreshTimerSet());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  Shot("gvmgr-scenario-4-selected-object-gone.png");
}

}  // namespace
