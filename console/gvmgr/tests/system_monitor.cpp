// A monitor window (offscreen, in process) on a real quota server booted for
// the test: the general entry's bar turns green, orange and red as the test
// writes files into the mounted volume (checked on the grabbed image of the
// bar cell); Pause stops the polls and Release resumes them, counted by the
// requests the server logs; a double click edits the entry through the
// entry sheet and the server keeps the change; a refresh of a poll stopped
// since neither closes the window nor takes its records, and a current one
// that finds no entry closes it. Screenshots go into the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMdiSubWindow>
#include <QMouseEvent>

#include <fstream>
#include <functional>
#include <thread>

#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "TestConsole.h"
#include "MainFrame.h"
#include "MonitorDoc.h"
#include "MonitorView.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "console/ThresholdColor.h"
#include "nt/Machine.h"
#include "ui/Prompt.h"
#include "win32/Registry.h"

namespace {

using namespace gvmgrtest;
using gvmgr::CMonGridDoc;
using gvmgr::CMonGridView;

constexpr uint64_t kLimit = 1 << 20;  // the quota BootedMachine sets on C:\projects
// How long a wait for something that must happen may take: long enough for
// a machine loaded by many tests at once, so only a real fault runs it out.
constexpr int kPatience = 60000;

// Processes events until done() holds or ms have passed.
bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Processes events for ms.
void Spin(int ms) {
  WaitFor([] { return false; }, ms);
}

// Waits up to kPatience for done() WITHOUT handling events (what is queued
// stays queued). True when done() held in time.
bool WaitHoldingEvents(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > kPatience) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Handles whatever is queued now, and what handling it queues in turn
// (a refresh that closes its window queues the close).
void Drain() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

class GVMgrMonitorSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSystemTest(dir_.str());
    alpha_ = std::make_unique<BootedMachine>(dir_.str() + "/alpha", "ALPHA");
    ASSERT_TRUE(alpha_->ok()) << alpha_->output();
    // The server logs each request it serves while "ServerLogging" is
    // "enabled" (read at its start): the test's count of the polls.
    GvSetMachineRoot(alpha_->root());
    HKEY product = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath\\Gravonel\\2.1", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &product, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(product, "ServerLogging", 0, REG_SZ, reinterpret_cast<const BYTE*>("enabled"), 8);
    RegCloseKey(product);
    std::string out;
    ASSERT_EQ(alpha_->Run("gvservice stop GVServer", &out), 0) << out;
    ASSERT_EQ(alpha_->Run("gvservice wait GVServer stopped 30", &out), 0) << out;
    ASSERT_EQ(alpha_->Run("gvservice start GVServer", &out), 0) << out;
    ASSERT_EQ(alpha_->Run("gvservice wait GVServer running 60", &out), 0) << out;
    ASSERT_TRUE(UseConsoleMachine(dir_.str(), {{"ALPHA", alpha_->root()}}, &out)) << out;
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return ui::IDOK;
    });

    console_ = std::make_unique<Console>();
    console_->app.monitorFrequency = 1;
    console_->frame->resize(900, 480);
  }

  void TearDown() override {
    gvmgr::SetEntrySheetRunner(nullptr);
    console_.reset();
    ui::SetMessageBoxAnswerer(nullptr);
    unsetenv("GRAVONEL_RSH");
    alpha_.reset();
  }

  // The requests that ended an enumeration, as the server logged them: a
  // poll sends one first and one last.
  int EndContexts() {
    std::string log = ReadFile(alpha_->root() + "/Program Files/Gravonel/bin/GVServer.log");
    int n = 0;
    for (size_t at = log.find("EndContext"); at != std::string::npos; at = log.find("EndContext", at + 1)) ++n;
    return n;
  }

  // Adds bytes to the file name in C:\projects through the mounted volume.
  void Write(const std::string& name, size_t bytes) {
    std::ofstream out(alpha_->root() + "/volumes/C/projects/" + name, std::ios::binary | std::ios::app);
    out << std::string(bytes, 'x');
    out.close();
    ASSERT_TRUE(out.good()) << name;
  }

  // Deletes the object C:\projects (every entry of it) on the server.
  void DeleteProjects() {
    gv::GVCli other;
    ASSERT_EQ(other.Connect("ALPHA"), 0u);
    char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
    ASSERT_EQ(other.ParseDeviceFile(device, path, "C:\\projects"), 0u);
    ASSERT_EQ(other.Delete(device, path), 0u);
  }

  // The data row of the general entry of C:\projects, or 0.
  static int GeneralRow(CMonGridView* view) {
    for (int row = 1; row <= view->Grid()->rowCount(); ++row)
      if (view->Grid()->Text(row, 2) == "C:\\projects" && view->Grid()->Text(row, 3) == "Default") return row;
    return 0;
  }

  // The colour drawn near the left edge of a row's bar (inside its filled
  // part, away from the centred caption).
  QColor BarPixel(CMonGridView* view, int row, const std::string& shot) {
    ui::Grid* grid = view->Grid();
    QRect cell = grid->visualItemRect(grid->item(row - 1, 0));
    QApplication::processEvents();
    QImage image = grid->viewport()->grab(cell).toImage();
    EXPECT_TRUE(console_->frame->grab().save(QString::fromStdString(ScreenshotFolder() + "/" + shot)));
    return image.pixelColor(4, image.height() / 2);
  }

  gvtest::TempDir dir_{"gvmgrmon"};
  std::unique_ptr<BootedMachine> alpha_;
  std::unique_ptr<Console> console_;
  std::vector<std::string> boxes_;
};

TEST_F(GVMgrMonitorSystemTest, BarColoursPauseReleaseEditAndAStaleRefreshOnARealServer) {
  gvmgr::CMainFrame* frame = console_->frame;
  ui::DocTemplate* monitors = console_->app.monitorTemplate;

  // One object's monitor loads and polls that object's entries; a poll
  // that found none would close it.
  {
    auto* one = static_cast<CMonGridDoc*>(monitors->OpenDocumentFile("\\\\ALPHA\\C:\\projects"));
    ASSERT_NE(one, nullptr) << (boxes_.empty() ? "" : boxes_.front());
    EXPECT_EQ(one->GetTitle(), "Monitor - Object C:\\projects on computer ALPHA");
    auto* objectView = static_cast<CMonGridView*>(one->Views().front());
    EXPECT_EQ(objectView->Grid()->rowCount(), 1);
    EXPECT_NE(GeneralRow(objectView), 0);
    const int start = EndContexts();
    EXPECT_TRUE(WaitFor([&] { return EndContexts() >= start + 4; }, kPatience)) << EndContexts() - start;
    // Two polls' refreshes have been queued; once handled the window stays.
    ASSERT_TRUE(WaitFor([&] { return one->RefreshesPosted() >= 2; }, kPatience))
        << "no two refreshes queued in " << kPatience << " ms: " << one->RefreshesPosted();
    Drain();
    ASSERT_EQ(monitors->Documents().size(), 1u);
    EXPECT_EQ(objectView->Grid()->rowCount(), 1);
    monitors->CloseDocument(one);
  }
  auto* doc = static_cast<CMonGridDoc*>(monitors->OpenDocumentFile("\\\\ALPHA"));
  ASSERT_NE(doc, nullptr) << (boxes_.empty() ? "" : boxes_.front());
  EXPECT_EQ(doc->GetTitle(), "Monitor - All objects on computer ALPHA");
  auto* view = static_cast<CMonGridView*>(doc->Views().front());
  monitors->WindowOf(doc)->resize(760, 260);
  ASSERT_NE(GeneralRow(view), 0);
  EXPECT_TRUE(view->TimerRunning());

  // Usage grows through the mount: the bar's colour follows it (no
  // thresholds set: under 60 % green, under 90 % orange, then red).
  struct Step {
    const char* file;
    size_t bytes;
    QColor color;
    const char* shot;
  } steps[] = {
      {"a", 300 << 10, QColor(0, 150, 0), "gvmgr-monitor-green.png"},
      {"b", 400 << 10, QColor(255, 200, 0), "gvmgr-monitor-orange.png"},
      {"c", 260 << 10, QColor(255, 0, 0), "gvmgr-monitor-red.png"},
  };
  uint64_t written = 0;
  for (const Step& s : steps) {
    Write(s.file, s.bytes);
    written += s.bytes;
    const int percent = static_cast<int>(written * 100 / kLimit);
    ASSERT_TRUE(WaitFor([&] { return GeneralRow(view) && view->Grid()->Percent(GeneralRow(view), 1) == percent; },
                        kPatience))
        << s.file << ": " << (GeneralRow(view) ? view->Grid()->Percent(GeneralRow(view), 1) : -1) << " % shown, "
        << percent << " % written";
    EXPECT_EQ(BarPixel(view, GeneralRow(view), s.shot), s.color) << s.file;
  }
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();

  // Pause through the command: the polls stop (the server serves none),
  // the rows stay as they were though usage grows.
  ASSERT_TRUE(frame->QueryCommand(gvmgr::ID_MONITOR_PAUSE).enabled);
  EXPECT_FALSE(frame->QueryCommand(gvmgr::ID_MONITOR_RELEASE).enabled);
  ASSERT_TRUE(frame->RouteCommand(gvmgr::ID_MONITOR_PAUSE));
  EXPECT_TRUE(view->Paused());
  EXPECT_FALSE(frame->QueryCommand(gvmgr::ID_MONITOR_PAUSE).enabled);
  EXPECT_TRUE(frame->QueryCommand(gvmgr::ID_MONITOR_RELEASE).enabled);
  // Paused, the worker is idle or gone: no refresh is queued from here on.
  const uint64_t posted = doc->RefreshesPosted();
  const int paused = EndContexts();
  ASSERT_GT(paused, 0);
  const int shown = view->Grid()->Percent(GeneralRow(view), 1);
  Write("d", 20 << 10);
  written += 20 << 10;
  Spin(3500);  // three and a half periods of the monitor frequency
  EXPECT_EQ(doc->RefreshesPosted(), posted);
  // The server answers no EndContext, so the last poll's closing one may be
  // logged after the count above; a running cycle would log two a second.
  EXPECT_LE(EndContexts(), paused + 1);
  EXPECT_EQ(view->Grid()->Percent(GeneralRow(view), 1), shown);

  // Release: the polls come again and show the new usage.
  ASSERT_TRUE(frame->RouteCommand(gvmgr::ID_MONITOR_RELEASE));
  EXPECT_FALSE(view->Paused());
  const int percent = static_cast<int>(written * 100 / kLimit);
  EXPECT_TRUE(WaitFor([&] { return EndContexts() >= paused + 4; }, kPatience)) << EndContexts() - paused;
  EXPECT_TRUE(WaitFor([&] { return view->Grid()->Percent(GeneralRow(view), 1) == percent; }, kPatience));

  // A double click on the entry's row opens the entry sheet; its OK saves
  // a doubled limit on the server and the row shows it at once.
  std::vector<std::string> sheets;
  gvmgr::SetEntrySheetRunner(
      [&](QWidget*, const std::string& caption, gv::GravonelDbRec* record, gv::GVCli*, gvmgr::DeviceCapacity) {
        sheets.push_back(caption);
        EXPECT_EQ(record->GetPermQuota(), kLimit);
        record->SetPermQuota(2 * kLimit);
        return int(ui::IDOK);
      });
  const int row = GeneralRow(view);
  QRect cell = view->Grid()->visualItemRect(view->Grid()->item(row - 1, 1));
  QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(cell.center()), QPointF(cell.center()), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view->Grid()->viewport(), &click);
  ASSERT_EQ(sheets, std::vector<std::string>{"Gravonel - Properties for Default on C:\\projects"});
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(view->Grid()->Percent(row, 1), static_cast<int>(written * 100 / (2 * kLimit)));
  EXPECT_EQ(view->RowRecord(row)->GetPermQuota(), 2 * kLimit);
  EXPECT_EQ(BarPixel(view, row, "gvmgr-monitor-edited.png"), QColor(0, 150, 0));
  EXPECT_TRUE(view->TimerRunning());  // the cycle goes on after the edit
  {
    gv::GVCli other;
    ASSERT_EQ(other.Connect("ALPHA"), 0u);
    gv::GravonelDbRec stored;
    ASSERT_EQ(ReadEntry(other, "C:\\projects", nullptr, &stored), 0u);
    EXPECT_EQ(stored.GetPermQuota(), 2 * kLimit);
  }

  // The object is deleted while the monitor is paused.
  ASSERT_TRUE(frame->RouteCommand(gvmgr::ID_MONITOR_PAUSE));
  DeleteProjects();
  // Editing the deleted entry says why and changes nothing; paused, the
  // cycle stays paused.
  QApplication::sendEvent(view->Grid()->viewport(), &click);
  EXPECT_EQ(sheets.size(), 1u);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].find("\nUnable to retrieve data from server ALPHA."), std::string::npos) << boxes_[0];
  EXPECT_EQ(view->RowRecord(row)->GetPermQuota(), 2 * kLimit);
  EXPECT_TRUE(view->Paused());
  EXPECT_FALSE(view->TimerRunning());
  boxes_.clear();

  // A poll finds nothing. Before its refresh is handled the monitor is
  // paused, the object made again and a new poll started: the first
  // refresh is stale, so it neither closes the window nor takes over what
  // the new poll is reading; the new poll's refresh shows the object.
  Drain();
  int refreshes = 0;
  doc->SetRefreshTarget(view, [&](uint64_t poll) {
    ++refreshes;
    view->OnMonitorRefreshed(poll);
  });
  const int before = EndContexts();
  const uint64_t queued = doc->RefreshesPosted();
  view->OnTimer(CMonGridView::kTimerId);
  // The poll runs to its end on the server and its refresh is queued. No
  // event is handled meanwhile, so the refresh waits in the queue.
  ASSERT_TRUE(WaitHoldingEvents([&] { return doc->RefreshesPosted() == queued + 1; }))
      << "the poll's refresh was not queued within " << kPatience << " ms";
  ASSERT_TRUE(WaitHoldingEvents([&] { return EndContexts() >= before + 2; }))
      << "the server logged " << EndContexts() - before << " of the poll's two EndContext within " << kPatience
      << " ms";
  view->OnPause();
  {
    gv::GVCli other;
    ASSERT_EQ(other.Connect("ALPHA"), 0u);
    ASSERT_EQ(SaveEntry(other, "C:\\projects", nullptr, kLimit), 0u);
  }
  view->OnRelease();
  view->OnTimer(CMonGridView::kTimerId);
  EXPECT_TRUE(WaitFor([&] { return refreshes == 2; }, kPatience)) << refreshes;
  ASSERT_EQ(monitors->Documents().size(), 1u);
  ASSERT_NE(GeneralRow(view), 0);
  EXPECT_EQ(view->RowRecord(GeneralRow(view))->GetPermQuota(), kLimit);

  // Deleted again: the next current refresh finds no entry and closes the
  // window.
  DeleteProjects();
  EXPECT_TRUE(WaitFor([&] { return monitors->Documents().empty(); }, kPatience));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

}  // namespace
