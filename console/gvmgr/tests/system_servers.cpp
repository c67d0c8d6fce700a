// GVMgr against two real quota servers, each on a machine of its own booted
// for the test: both computers load into the object store; with one server
// stopped its exact message is shown and it leaves the computer list; a
// server that answers garbage gives the read-failure message and the
// console stays up; a second GVMgr of the same user exits writing nothing; closing writes
// the window and bar keys. Screenshots of the main window with the
// Configure window are saved into the build folder for review.
#include <gtest/gtest.h>

#include <QDir>
#include <QMdiSubWindow>
#include <QTreeWidget>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "MainFrame.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "hc/list_mgr.h"
#include "nt/Machine.h"
#include "ui/DocView.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/Registry.h"

namespace {

using namespace gvmgrtest;

std::string ShotFolder() {
  std::string dir = BuildBin() + "/../console/gvmgr/screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// (kind, computer, object) of every node below the root, in store order.
std::vector<std::string> StoreLines(ObjStore* store) {
  std::vector<std::string> out;
  std::vector<uint32_t> todo = {1};
  while (!todo.empty()) {
    uint32_t id = todo.front();
    todo.erase(todo.begin());
    hc::list_mgr* list = nullptr;
    store->GetChildren(&list, id);
    if (!list) continue;
    uint32_t key = 0;
    void* data = nullptr;
    for (list->first(); list->currentkey(&key, &data) == nullptr && data; list->next()) {
      auto* node = static_cast<ObjNode*>(data);
      out.push_back(std::to_string(node->GetKind()) + " " + node->GetComputer() + " " + node->GetObject());
      todo.push_back(key);
      data = nullptr;
    }
    delete list;
  }
  return out;
}

class GVMgrServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gvsystem::SkipUnlessMachineCanRun();
    TestApplication();
    gvmgr::LoadStrings();
    ::chmod(dir_.str().c_str(), 0755);
    alpha_ = std::make_unique<BootedMachine>(dir_.str() + "/alpha", "ALPHA");
    ASSERT_TRUE(alpha_->ok()) << alpha_->output();
    beta_ = std::make_unique<BootedMachine>(dir_.str() + "/beta", "BETA");
    ASSERT_TRUE(beta_->ok()) << beta_->output();
    // The console's own machine (not booted): its registry names the two
    // computers; the remote shell runs the far side on this host.
    console_ = dir_.str() + "/console";
    std::string out;
    ASSERT_EQ(Sh(Quote(BuildBin() + "/gvmachine") + " init --root " + Quote(console_) + " --computer CONSOLE", &out),
              0)
        << out;
    GvSetMachineRoot(console_);
    for (auto [name, address] : {std::pair{"ALPHA", "alpha.test"}, {"BETA", "beta.test"}, {"GARBAGE", "garbage.test"}})
      SetMachineText(std::string("SYSTEM\\Network\\Computers\\") + name, "Address", address);
    rsh_ = dir_.str() + "/rsh";
    std::ofstream(rsh_) << "#!/bin/sh\n"
                        << "case \"$1\" in\n"
                        << "  alpha.test) root=" << Quote(alpha_->root()) << " ;;\n"
                        << "  beta.test) root=" << Quote(beta_->root()) << " ;;\n"
                        << "  garbage.test) printf 'HTTP/1.0 200 OK\\r\\nnot a quota server at all\\r\\n'; exit 0 ;;\n"
                        << "  *) exit 255 ;;\n"
                        << "esac\n"
                        << "shift 2\n"
                        << "exec env GRAVONEL_MACHINE=\"$root\" " << Quote(BuildBin() + "/gvmachine") << " \"$@\"\n";
    std::filesystem::permissions(rsh_, std::filesystem::perms::owner_all);
    setenv("GRAVONEL_RSH", rsh_.c_str(), 1);
    config_ = dir_.str() + "/cfg";
    runtime_ = dir_.str() + "/run";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ui::Profile::SetRoot("Corvath", "Gravonel");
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

  void SetMachineText(const std::string& path, const char* name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
  }

  gvmgr::CGVConfigDoc* OnlyConfigure(gvmgr::CGVMgrApp& app) {
    auto documents = app.configureTemplate->Documents();
    return documents.size() == 1 ? static_cast<gvmgr::CGVConfigDoc*>(documents[0]) : nullptr;
  }

  void Shot(gvmgr::CGVMgrApp& app, const std::string& name) {
    auto* frame = app.Frame();
    frame->resize(1000, 640);
    if (auto* window = app.configureTemplate->WindowOf(OnlyConfigure(app))) window->resize(520, 420);
    QApplication::processEvents();
    EXPECT_TRUE(frame->grab().save(QString::fromStdString(ShotFolder() + "/" + name)));
  }

  void Close(gvmgr::CGVMgrApp& app) {
    gvmgr::CMainFrame* frame = app.Frame();
    frame->close();
    app.ExitInstance();
    delete frame;
    app.SetMainFrame(nullptr);
  }

  std::vector<std::string> Environment() const {
    return {"GRAVONEL_MACHINE=" + console_, "XDG_CONFIG_HOME=" + config_, "XDG_RUNTIME_DIR=" + runtime_,
            "GRAVONEL_RSH=" + rsh_,        "QT_QPA_PLATFORM=offscreen", "GV_UI_ANSWER_LOG=" + dir_.str() + "/answers"};
  }

  gvtest::TempDir dir_{"gvmgrsys"};
  std::unique_ptr<BootedMachine> alpha_, beta_;
  std::string console_, rsh_, config_, runtime_;
  std::vector<std::string> boxes_;
};

TEST_F(GVMgrServersTest, BothLoadAStoppedServerIsNamedAndGarbageLeavesTheConsoleUp) {
  ui::Profile::WriteString("Management", "Computer", "ALPHA;BETA;");
  ui::Profile::WriteString("Management", "Connect_Locally", "no");
  gvmgr::CGVMgrApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  gvmgr::CGVConfigDoc* doc = OnlyConfigure(app);
  ASSERT_NE(doc, nullptr);
  std::vector<std::string> want = {"4 ALPHA ", "4 BETA ", "8 ALPHA C:\\projects", "8 BETA C:\\projects",
                                   "16 ALPHA C:\\projects", "16 BETA C:\\projects"};
  EXPECT_EQ(StoreLines(doc->objStore), want);
  EXPECT_EQ(app.computers, "ALPHA;BETA;");
  EXPECT_NE(doc->Connection("alpha"), nullptr);
  EXPECT_NE(doc->Connection("BETA"), nullptr);
  EXPECT_EQ(doc->connections.size(), 2u);
  ASSERT_NE(doc->treeView, nullptr);
  EXPECT_EQ(doc->treeView->Tree()->topLevelItem(0)->childCount(), 2);
  Shot(app, "gvmgr-main-configure-two-servers.png");

  // BETA's quota server stops: reopening the Configure window names it.
  std::string out;
  ASSERT_EQ(beta_->Run("gvservice stop GVServer", &out), 0) << out;
  ASSERT_EQ(beta_->Run("gvservice wait GVServer stopped 30", &out), 0) << out;
  app.configureTemplate->CloseAll();
  app.OnFileConnect();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0],
            "Unable to retrieve data from server BETA.\nEither GVServer is not running or the GVDriver is not\n"
            "installed.  Consult the System Administrator.");
  doc = OnlyConfigure(app);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(StoreLines(doc->objStore),
            (std::vector<std::string>{"4 ALPHA ", "8 ALPHA C:\\projects", "16 ALPHA C:\\projects"}));
  EXPECT_EQ(app.computers, "ALPHA;");
  EXPECT_EQ(doc->Connection("BETA"), nullptr);

  // A computer whose far side answers garbage, and a name that is no name.
  boxes_.clear();
  app.computers = "GARBAGE;ALPHA;BAD/NAME;";
  app.configureTemplate->CloseAll();
  app.OnFileConnect();
  ASSERT_EQ(boxes_.size(), 2u);
  // Garbage is no reply of any request: the failure's text (if the code
  // has one) and the sentence "Unable to retrieve data from server"
  // naming the computer.
  const std::string tail = "Unable to retrieve data from server GARBAGE.";
  EXPECT_TRUE(boxes_[0].size() >= tail.size() && boxes_[0].compare(boxes_[0].size() - tail.size(), tail.size(), tail) == 0)
      << boxes_[0];
  char text[1024] = "";
  GetErrorText(123, text, sizeof text);
  EXPECT_EQ(boxes_[1], std::string(text) + "Unable to retrieve data from server BAD/NAME.");
  EXPECT_EQ(app.computers, "ALPHA;");
  EXPECT_TRUE(app.Frame()->isVisible());
  Shot(app, "gvmgr-main-configure-one-server.png");
  Close(app);
  EXPECT_EQ(ui::Profile::GetString("Management", "Computer", ""), "ALPHA;");
}

TEST_F(GVMgrServersTest, ASecondConsoleOfTheUserWritesNothingAndClosingWritesTheKeys) {
  ui::Profile::WriteString("Management", "Computer", "ALPHA;BETA;");
  ui::Profile::WriteString("Management", "Connect_Locally", "no");
  const std::string hive = config_ + "/gravonel/HKCU.reg";
  GVMgrProcess first(Environment());
  // Up once it holds the per-user lock's socket; then give it the
  // splash's pause and the loading.
  const std::string socket = runtime_ + "/gravonel-MyGVClass-" + std::to_string(::geteuid()) + ".sock";
  for (int i = 0; i < 400 && ::access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);
  ASSERT_EQ(::access(socket.c_str(), F_OK), 0);
  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::string before = ReadFile(hive);
  struct stat st_before {};
  ::stat(hive.c_str(), &st_before);
  EXPECT_EQ(before.find("MainWnd"), std::string::npos);

  GVMgrProcess second(Environment());
  EXPECT_EQ(second.Wait(60), 0);
  struct stat st_after {};
  ::stat(hive.c_str(), &st_after);
  EXPECT_EQ(ReadFile(hive), before);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);

  first.Terminate();
  EXPECT_EQ(first.Wait(60), 0);
  ui::Profile::SetRoot("Corvath", "Gravonel");
  EXPECT_EQ(ui::Profile::GetInt("MainWnd", "wp.showCmd", -1), 1);
  EXPECT_GT(ui::Profile::GetInt("MainWnd", "wp.rcNormalPosition.bottom", 0), 0);
  std::vector<uint8_t> state;
  EXPECT_TRUE(ui::Profile::GetBinary("BarState", "State", &state));
  EXPECT_EQ(ui::Profile::GetString("Management", "Computer", ""), "ALPHA;BETA;");
  EXPECT_EQ(ReadFile(dir_.str() + "/answers"), "") << "no message while both servers answer";

  // The program again with BETA's server stopped: its message is recorded
  // word for word, and BETA leaves the computer list written at exit.
  std::string out;
  ASSERT_EQ(beta_->Run("gvservice stop GVServer", &out), 0) << out;
  ASSERT_EQ(beta_->Run("gvservice wait GVServer stopped 30", &out), 0) << out;
  GVMgrProcess again(Environment());
  for (int i = 0; i < 600 && ReadFile(dir_.str() + "/answers").empty(); ++i) usleep(50000);
  again.Terminate();
  EXPECT_EQ(again.Wait(60), 0);
  EXPECT_EQ(ReadFile(dir_.str() + "/answers"),
            "box: Unable to retrieve data from server BETA.\\nEither GVServer is not running or the GVDriver is "
            "not\\ninstalled.  Consult the System Administrator.\n");
  EXPECT_EQ(ui::Profile::GetString("Management", "Computer", ""), "ALPHA;");
}

}  // namespace
