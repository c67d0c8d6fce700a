// The New and Modify Object dialog against a real quota server on a machine
// booted for the test, through the tree's New and Properties commands
// (offscreen, in process; the dialog answered through the modal seam as a
// user would): two objects with the general entry, a local group and a
// user (the user through a template) are saved and scanned in order, as
// the server's request log shows, and the tree shows them; Modify removes
// the user and the server deletes its entry. On a FAT volume an owner
// entry is refused with the dialog's text, the general entry alone saved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QSplitter>
#include <QTreeWidget>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "NewObjectDlg.h"
#include "ObjListView.h"
#include "ObjTreeView.h"
#include "PropertySheets.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "gvsvc/ProductKey.h"
#include "nt/Machine.h"
#include "ui/Prompt.h"
#include "win32/Registry.h"

namespace {

using namespace gvmgrtest;
using gvmgr::CNewObjectDlg;
using gvmgr::CObjTreeView;

void Select(QListWidget* list, const std::vector<std::string>& names) {
  list->clearSelection();
  for (const std::string& n : names) {
    auto found = list->findItems(QString::fromStdString(n), Qt::MatchFixedString);
    ASSERT_FALSE(found.isEmpty()) << n;
    found[0]->setSelected(true);
  }
}

// The request lines of the server's log that name these requests, each cut
// to the request and its object.
std::vector<std::string> Requests(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    for (const char* code : {"GVParseObject", "GVParseDevice", "GVSave", "GVScan", "GVDelete__2"}) {
      size_t at = line.find(std::string(code) + ",");
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
  return out;
}

std::string FindLog(const std::string& root) {
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "volumes") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == "GVServer.log") return it->path().string();
  }
  return {};
}

class GVMgrNewObjectSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSystemTest(dir_.str());
    alpha_ = std::make_unique<BootedMachine>(dir_.str() + "/alpha", "ALPHA", std::vector<std::string>{"D:,FAT"});
    ASSERT_TRUE(alpha_->ok()) << alpha_->output();
    for (const char* folder : {"C/DATA", "C/LOGS", "D/OLD"})
      std::filesystem::create_directories(alpha_->root() + "/volumes/" + folder);
    // The server logs its requests once told so at its start.
    GvSetMachineRoot(alpha_->root());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, gvsvc::kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "ServerLogging", 0, REG_SZ, reinterpret_cast<const BYTE*>("enabled"), 8);
    RegCloseKey(key);
    ASSERT_EQ(alpha_->Run("gvservice stop GVServer"), 0) << alpha_->output();
    ASSERT_EQ(alpha_->Run("gvservice wait GVServer stopped 60"), 0) << alpha_->output();
    ASSERT_EQ(alpha_->Run("gvservice start GVServer"), 0) << alpha_->output();
    ASSERT_EQ(alpha_->Run("gvservice wait GVServer running 60"), 0) << alpha_->output();
    std::string out;
    ASSERT_TRUE(UseConsoleMachine(dir_.str(), {{"ALPHA", alpha_->root()}}, &out)) << out;
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return call.type & ui::MB_YESNO ? ui::IDYES : ui::IDOK;
    });
  }

  void TearDown() override {
    gvmgr::SetEntrySheetRunner(nullptr);
    gvmgr::SetObjectDialogChoosers(nullptr, nullptr, nullptr);
    ui::SetModalAnswerer(nullptr);
    ui::SetMessageBoxAnswerer(nullptr);
    unsetenv("GRAVONEL_RSH");
    alpha_.reset();
  }

  gvtest::TempDir dir_{"gvmgrnewobj"};
  std::unique_ptr<BootedMachine> alpha_;
  std::vector<std::string> boxes_;
};

TEST_F(GVMgrNewObjectSystemTest, NewAndModifyObjectOnARealServer) {
  gvmgr::CGVMgrApp app;
  gvmgr::CGVConfigDoc doc;
  doc.objStore = new ObjStore();
  ASSERT_EQ(doc.objStore->CreateRoot(), nullptr);
  QSplitter window;
  auto* tree = new CObjTreeView(&doc, &window);
  auto* list = new gvmgr::CObjListView(&doc, &window);
  tree->OnInitialUpdate();
  list->OnInitialUpdate();
  window.show();
  app.disconnected = "ALPHA;";
  tree->ConnectComputer("ALPHA");
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  QTreeWidgetItem* alpha = tree->ComputerItem("ALPHA");
  ASSERT_NE(alpha, nullptr);

  gvmgr::SetEntrySheetRunner([](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*, gvmgr::DeviceCapacity) {
    record->SetPermQuota(1 << 20);
    return ui::IDOK;
  });
  gvmgr::SetObjectDialogChoosers(nullptr, nullptr, [](QWidget*) {
    auto t = std::make_unique<gv::GravonelDbRec>();
    t->SetPermQuota(1 << 19);
    return t;
  });
  std::string failure;
  ui::SetModalAnswerer([&](QDialog& dialog) {
    auto* d = qobject_cast<CNewObjectDlg*>(&dialog);
    if (!d) return int(ui::IDCANCEL);
    Select(d->AccountList(), {"Default", "Administrators", "bin"});
    d->OnAdd();
    d->NameEdit()->setText("C:\\DATA;C:\\LOGS");
    for (const char* name : {"Default", "Administrators"}) {
      Select(d->SelectedList(), {name});
      d->OnProperties();
    }
    Select(d->SelectedList(), {"bin"});
    d->OnTemplates();
    if (!d->OnOK()) {
      failure = "Save refused";
      return int(ui::IDCANCEL);
    }
    return int(ui::IDOK);
  });
  tree->SelectItem(alpha);
  tree->OnObjectNew();
  ASSERT_EQ(failure, "");
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  // The tree shows both objects with their three entries.
  for (const char* object : {"C:\\DATA", "C:\\LOGS"}) {
    QTreeWidgetItem* item = tree->ObjectItem(alpha, object);
    ASSERT_NE(item, nullptr) << object;
  }
  // The server's request log: the name check and each object name's fit,
  // then per object its three saves and a scan.
  std::string log = FindLog(alpha_->root());
  ASSERT_FALSE(log.empty());
  std::vector<std::string> requests = Requests(ReadFile(log));
  std::vector<std::string> kinds;
  for (const std::string& r : requests) kinds.push_back(r.substr(0, r.find(',')));
  std::vector<std::string> expectedKinds = {"GVParseObject", "GVParseDevice", "GVParseDevice", "GVParseDevice",
                                            "GVSave",        "GVSave",        "GVSave",        "GVScan",
                                            "GVParseDevice", "GVSave",        "GVSave",        "GVSave",
                                            "GVScan"};
  ASSERT_GE(kinds.size(), expectedKinds.size()) << log;
  std::vector<std::string> tail(kinds.end() - expectedKinds.size(), kinds.end());
  EXPECT_EQ(tail, expectedKinds) << ReadFile(log);
  const std::string& lastSave = requests[requests.size() - 2];
  EXPECT_NE(lastSave.find("LOGS"), std::string::npos) << lastSave;
  EXPECT_NE(lastSave.find("File Owner: bin"), std::string::npos) << lastSave;

  // What the server holds, read through another client.
  gv::GVCli other;
  other.Connect("ALPHA");
  gv::GravonelDbRec record;
  ASSERT_EQ(ReadEntry(other, "C:\\LOGS", "bin", &record), 0u);
  EXPECT_EQ(record.GetPermQuota(), uint64_t(1) << 19);
  ASSERT_EQ(ReadEntry(other, "C:\\DATA", "Administrators", &record), 0u);
  EXPECT_TRUE(record.IsAttributeSet(gv::GravonelBaseDbRec::eOwnerIsLocalGroup));
  other.EndContext();

  // Modify C:\DATA: bin removed, the server deletes its entry.
  ui::SetModalAnswerer([&](QDialog& dialog) {
    auto* d = qobject_cast<CNewObjectDlg*>(&dialog);
    if (!d) return int(ui::IDCANCEL);
    Select(d->SelectedList(), {"bin"});
    d->OnRemove();
    return d->OnOK() ? int(ui::IDOK) : int(ui::IDCANCEL);
  });
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\DATA"));
  tree->OnObjectProperties();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  requests = Requests(ReadFile(log));
  ASSERT_FALSE(requests.empty());
  bool deleted = false;
  for (const std::string& r : requests)
    if (r.rfind("GVDelete__2", 0) == 0 && r.find("DATA") != std::string::npos && r.find("bin") != std::string::npos)
      deleted = true;
  EXPECT_TRUE(deleted) << ReadFile(log);
  EXPECT_NE(ReadEntry(other, "C:\\DATA", "bin", &record), 0u);
  EXPECT_EQ(ReadEntry(other, "C:\\DATA", "Administrators", &record), 0u);
  other.EndContext();
  other.Disconnect();
  ASSERT_NE(tree->ObjectItem(alpha, "C:\\DATA"), nullptr);

  // A FAT volume: Save with an owner entry refused, the dialog open; with
  // the general entry alone it saves.
  bool refused = false;
  ui::SetModalAnswerer([&](QDialog& dialog) {
    auto* d = qobject_cast<CNewObjectDlg*>(&dialog);
    if (!d) return int(ui::IDCANCEL);
    d->NameEdit()->setText("D:\\OLD");
    Select(d->AccountList(), {"Default"});
    d->OnAdd();
    Select(d->SelectedList(), {"Default"});
    d->OnProperties();
    Select(d->AccountList(), {"bin"});
    d->OnAdd();
    Select(d->SelectedList(), {"bin"});
    d->OnTemplates();
    refused = !d->OnOK();
    d->OnRemove();
    return d->OnOK() ? int(ui::IDOK) : int(ui::IDCANCEL);
  });
  tree->SelectItem(alpha);
  boxes_.clear();
  tree->OnObjectNew();
  EXPECT_TRUE(refused);
  const std::string fat =
      "Object D:\\OLD is a FAT file system.\nUsers are not supported on a FAT file system.\nOnly \"Default\" is "
      "supported.\nPlease remove them and save.";
  // Refused at Templates and at Save.
  EXPECT_EQ(boxes_, (std::vector<std::string>{fat, fat}));
  EXPECT_NE(tree->ObjectItem(alpha, "D:\\OLD"), nullptr);
  other.Connect("ALPHA");
  EXPECT_EQ(ReadEntry(other, "D:\\OLD", nullptr, &record), 0u);
  EXPECT_NE(ReadEntry(other, "D:\\OLD", "bin", &record), 0u);
  other.EndContext();
  other.Disconnect();
}

}  // namespace
