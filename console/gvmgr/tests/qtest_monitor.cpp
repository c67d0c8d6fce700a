// The monitor window in process, offscreen, against a quota server of the
// test on the real pipe: the first load and its title, the bar colours as
// usage grows, the refresh cycle (a poll refills the rows; Pause stops the
// polls and Release resumes them; a refresh of a poll stopped since is
// ignored and closes nothing; a current refresh with no record closes the
// window), a stopped server (the rows kept and marked out of date, said
// once per outage), the true percentage of an entry past its limit, Pause
// and close in the middle of a poll, sorting by header clicks and the owner
// icons.
#include <QMdiSubWindow>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "GVMgrTestKit.h"
#include "MonitorDoc.h"
#include "MonitorView.h"
#include "Resources.h"
#include "TestQuotaServer.h"
#include "console/ThresholdColor.h"
#include "gvtest/TempDir.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"

using namespace gvmgr;
using gvmgrtest::TestQuotaServer;

namespace {

// How long a wait for something that must happen may take: long enough for
// a machine loaded by many tests at once, so only a real fault runs it out.
constexpr int kPatience = 60000;

gv::GravonelBaseDbRec Entry(const char* object, const char* owner, uint64_t used, uint64_t quota, uint32_t attrs) {
  gv::GravonelBaseDbRec r;
  r.Clear();
  std::strncpy(r.GetMappedName(), object, 99);
  r.SetFileOwner(owner);
  r.SetUsedQuota(used);
  r.SetPermQuota(quota);
  r.SetThreshPercent1(90);
  r.SetThreshPercent2(80);
  r.SetThreshPercent3(70);
  r.SetThreshPercent4(60);
  r.SetThreshPercent5(50);
  r.TurnAttributeOn(attrs);
  return r;
}

// The server's entries, walked by code 1 until 259. While held, a read
// waits (counted in `waiting`) until the hold is let go.
struct World {
  std::mutex mutex;
  std::vector<gv::GravonelBaseDbRec> entries;
  size_t next = 0;
  std::atomic<int> delayMs{0};  // how long each entry takes to read
  std::mutex gate;
  std::condition_variable gateMoved;
  bool held = false;
  int waiting = 0;
  void Hold() {
    std::lock_guard<std::mutex> lock(gate);
    held = true;
  }
  void Let() {
    std::lock_guard<std::mutex> lock(gate);
    held = false;
    gateMoved.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(gate);
    return waiting;
  }
  std::vector<TestQuotaServer::Bytes> Answer(uint32_t code) {
    if (code == gv::GVGet__2) {
      std::unique_lock<std::mutex> lock(gate);
      ++waiting;
      gateMoved.wait(lock, [this] { return !held; });
      --waiting;
    }
    if (code == gv::GVGet__2 && delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<TestQuotaServer::Bytes> out;
    if (code == gv::EndContext) next = 0;
    if (code != gv::GVGet__2) return out;
    gv::GVServerCommunicationBaseDbRec reply;
    reply._uiCode = code;
    if (next < entries.size()) {
      reply._clRecord = entries[next++];
      reply._uiStatus = 0;
    } else {
      reply._uiStatus = 259;
      next = 0;
    }
    out.push_back(TestQuotaServer::Message(reply));
    return out;
  }
  void Set(std::vector<gv::GravonelBaseDbRec> e) {
    std::lock_guard<std::mutex> lock(mutex);
    entries = std::move(e);
  }
};

// A monitor window on the whole computer CONSOLE, whose quota server (the
// test's, on the pipe) serves a world's entries; doc is null when the
// window did not open.
struct MonitorWindow {
  TestQuotaServer server;
  gvmgrtest::Console console;
  CMonGridDoc* doc = nullptr;
  MonitorWindow(World& world, unsigned frequency)
      : server([&world](uint32_t code, const TestQuotaServer::Bytes&) { return world.Answer(code); }) {
    console.app.monitorFrequency = frequency;
    if (server.started())
      doc = static_cast<CMonGridDoc*>(console.app.monitorTemplate->OpenDocumentFile("\\\\CONSOLE"));
  }
  CMonGridView* view() const { return static_cast<CMonGridView*>(doc->Views().front()); }
};

}  // namespace

class GVMgrMonitorTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_;
  std::vector<ui::MessageBoxCall> boxes_;

 private slots:
  void initTestCase() {
    LoadStrings();
    std::string error;
    QVERIFY2(gvmgrtest::InitConsoleMachine(dir_.str(), &error), error.c_str());
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call);
      return ui::IDOK;
    });
  }

  void barColoursFollowUsageAndPauseStopsThePolls() {
    World world;
    world.Set({Entry("C:\\data", "", 10, 100, gv::GravonelBaseDbRec::eNoFileOwner),
               Entry("C:\\data", "DOM\\amy", 10, 100, 0)});
    MonitorWindow window(world, 1);
    CMonGridDoc* doc = window.doc;
    QVERIFY(doc);
    QCOMPARE(doc->GetTitle(), std::string("Monitor - All objects on computer CONSOLE"));
    CMonGridView* view = window.view();
    QCOMPARE(view->Grid()->rowCount(), 2);
    QVERIFY(view->TimerRunning());
    QCOMPARE(view->Grid()->Text(1, 4), std::string("10B"));

    // Usage grows past the thresholds: green, orange, red.
    struct Step {
      uint64_t used;
      uint32_t color;
    } steps[] = {{55, console::kColorGreen}, {85, console::kColorOrange}, {95, console::kColorRed}};
    for (const Step& s : steps) {
      world.Set({Entry("C:\\data", "", s.used, 100, gv::GravonelBaseDbRec::eNoFileOwner),
                 Entry("C:\\data", "DOM\\amy", 10, 100, 0)});
      QTRY_VERIFY_WITH_TIMEOUT(view->Grid()->Percent(1, 1) == int(s.used) || view->Grid()->Percent(2, 1) == int(s.used),
                               kPatience);
      gv::GravonelBaseDbRec* r = view->RowRecord(1)->GetUsedQuota() == s.used ? view->RowRecord(1) : view->RowRecord(2);
      QCOMPARE(console::ThresholdColor(*r, console::UsedPercent(*r)), s.color);
    }

    // Pause: no poll runs any more; Release resumes them.
    view->OnPause();
    QVERIFY(view->Paused());
    QVERIFY(!view->TimerRunning());
    world.Set({Entry("C:\\data", "", 33, 100, gv::GravonelBaseDbRec::eNoFileOwner)});
    QTest::qWait(1500);
    QCOMPARE(view->Grid()->rowCount(), 2);
    view->OnRelease();
    QVERIFY(!view->Paused());
    QTRY_COMPARE_WITH_TIMEOUT(view->Grid()->rowCount(), 1, kPatience);
    QCOMPARE(view->Grid()->Percent(1, 1), 33);
    QVERIFY(boxes_.empty());
  }

  // An entry past its limit (overdraft lets it run over) shows its true
  // percentage; its bar stays full.
  void aQuotaPastItsLimitShowsItsTruePercentage() {
    World world;
    world.Set({Entry("C:\\over", "DOM\\amy", 117, 100, 0), Entry("C:\\half", "DOM\\amy", 50, 100, 0),
               Entry("C:\\none", "DOM\\amy", 50, 0, 0)});
    MonitorWindow window(world, 3600);
    QVERIFY(window.doc);
    ui::Grid* grid = window.view()->Grid();
    QCOMPARE(grid->rowCount(), 3);
    std::map<std::string, std::pair<std::string, int>> shown;
    for (int r = 1; r <= 3; ++r) shown[grid->Text(r, 2)] = {grid->Text(r, 1), grid->Percent(r, 1)};
    QCOMPARE(shown["C:\\over"], std::make_pair(std::string("117 %"), 100));
    QCOMPARE(shown["C:\\half"], std::make_pair(std::string("50 %"), 50));
    QCOMPARE(shown["C:\\none"], std::make_pair(std::string("0 %"), 0));
    window.console.app.monitorTemplate->CloseDocument(window.doc);
  }

  // A refresh is stale when its poll was stopped or superseded, even while
  // a newer poll's worker runs: it is told apart by its poll's number only.
  void aStaleRefreshNeitherClosesNorAdopts() {
    World world;
    world.Set({Entry("C:\\a", "DOM\\amy", 1, 100, 0)});
    MonitorWindow window(world, 3600);
    // Whatever happens below, the held read is let go before the window
    // goes, so closing it never waits for a worker stuck at the server.
    struct LetGo {
      World& world;
      ~LetGo() { world.Let(); }
    } letGo{world};
    CMonGridDoc* doc = window.doc;
    QVERIFY(doc);
    CMonGridView* view = window.view();
    std::vector<uint64_t> arrived;  // polls whose refresh came, in order
    doc->SetRefreshTarget(view, [&](uint64_t p) { arrived.push_back(p); });
    // A poll completes (finding no record); before its refresh is handled
    // the user pauses and releases, and the next poll starts and is held
    // at its first read, its worker running.
    world.Set({});
    view->OnTimer(CMonGridView::kTimerId);
    QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), size_t(1), kPatience);
    const uint64_t stale = arrived[0];
    view->OnPause();
    view->OnRelease();
    world.Hold();
    view->OnTimer(CMonGridView::kTimerId);
    QVERIFY(doc->WorkerRunning());
    QTRY_VERIFY_WITH_TIMEOUT(world.Waiting() == 1, kPatience);
    // The stale refresh comes late: it takes nothing over (the running
    // poll's records are not its own) and the window stays.
    view->OnMonitorRefreshed(stale);
    QCOMPARE(view->Grid()->rowCount(), 1);
    QVERIFY(view->RowRecord(1) != nullptr);
    QCOMPARE(view->RowRecord(1)->GetUsedQuota(), uint64_t(1));
    QCoreApplication::processEvents();
    QCOMPARE(window.console.app.monitorTemplate->Documents().size(), size_t(1));

    // The current poll, let go, finds no record: its refresh closes the
    // window, without a word.
    world.Let();
    QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), size_t(2), kPatience);
    QVERIFY(arrived[1] != stale);
    boxes_.clear();
    view->OnMonitorRefreshed(arrived[1]);
    QTRY_COMPARE_WITH_TIMEOUT(window.console.app.monitorTemplate->Documents().size(), size_t(0), kPatience);
    QVERIFY(boxes_.empty());
  }

  // The server stops under an open window: the window stays with the rows
  // it had, greyed and titled as out of date, and says so once for the
  // outage however many polls fail; a server back on the pipe makes the
  // next poll show the list current again. A second outage is said again.
  void aStoppedServerMarksTheValuesStaleAndSaysItOncePerOutage() {
    World world;
    world.Set({Entry("C:\\a", "DOM\\amy", 1, 100, 0)});
    auto serve = [&world](uint32_t code, const TestQuotaServer::Bytes&) { return world.Answer(code); };
    auto server = std::make_unique<TestQuotaServer>(serve);
    QVERIFY(server->started());
    gvmgrtest::Console console;
    console.app.monitorFrequency = 3600;
    auto* doc = static_cast<CMonGridDoc*>(console.app.monitorTemplate->OpenDocumentFile("\\\\CONSOLE"));
    QVERIFY(doc);
    auto* view = static_cast<CMonGridView*>(doc->Views().front());
    const std::string title = "Monitor - All objects on computer CONSOLE";
    QCOMPARE(doc->GetTitle(), title);
    QCOMPARE(view->Grid()->rowCount(), 1);
    const std::string stopped =
        "Unable to retrieve data from server CONSOLE.\nEither GVServer is not running or the GVDriver is not\n"
        "installed.  Consult the System Administrator.";
    for (int outage = 0; outage < 2; ++outage) {
      server.reset();
      boxes_.clear();
      for (int poll = 0; poll < 3; ++poll) {
        uint64_t posted = doc->RefreshesPosted();
        view->OnTimer(CMonGridView::kTimerId);
        QTRY_VERIFY_WITH_TIMEOUT(doc->RefreshesPosted() > posted, kPatience);
        // Handled: the next poll is timed again.
        QTRY_VERIFY_WITH_TIMEOUT(view->TimerRunning(), kPatience);
        QVERIFY(doc->Stale());
      }
      QCoreApplication::processEvents();
      QCOMPARE(console.app.monitorTemplate->Documents().size(), size_t(1));
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(boxes_[0].text, stopped);
      QVERIFY(!view->Grid()->isEnabled());
      QCOMPARE(view->Grid()->rowCount(), outage == 0 ? 1 : 2);  // the rows shown before
      QCOMPARE(view->Grid()->Text(1, 2), std::string("C:\\a"));
      QVERIFY2(doc->GetTitle().rfind(title + " - values of ", 0) == 0, doc->GetTitle().c_str());
      QVERIFY2(doc->GetTitle().find(", the server does not answer") != std::string::npos, doc->GetTitle().c_str());

      // The server is back with other values: the next poll shows them.
      world.Set({Entry("C:\\a", "DOM\\amy", 40 + outage, 100, 0), Entry("C:\\b", "DOM\\amy", 5, 100, 0)});
      server = std::make_unique<TestQuotaServer>(serve);
      QVERIFY(server->started());
      view->OnTimer(CMonGridView::kTimerId);
      QTRY_VERIFY_WITH_TIMEOUT(!doc->Stale(), kPatience);
      QCOMPARE(view->Grid()->rowCount(), 2);
      QCOMPARE(view->Grid()->Text(1, 2), std::string("C:\\a"));
      QCOMPARE(view->Grid()->Percent(1, 1), 40 + outage);
      QVERIFY(view->Grid()->isEnabled());
      QCOMPARE(doc->GetTitle(), title);
      QCOMPARE(boxes_.size(), size_t(1));
    }
  }

  void headerClicksSortAndUsersSortByKind() {
    World world;
    world.Set({Entry("C:\\b", "DOM\\zed", 50, 100, 0), Entry("C:\\a", "DOM\\grp", 20, 100,
                                                                 gv::GravonelBaseDbRec::eOwnerIsLocalGroup),
               Entry("C:\\c", "", 90, 100, gv::GravonelBaseDbRec::eNoFileOwner),
               Entry("C:\\d", "DOM\\gg", 5, 100, gv::GravonelBaseDbRec::eOwnerIsGlobalGroup)});
    MonitorWindow window(world, 3600);
    CMonGridDoc* doc = window.doc;
    QVERIFY(doc);
    CMonGridView* view = window.view();
    QVERIFY(CMonGridView::SortDescending());  // the start: % Used, descending
    QCOMPARE(view->Grid()->Percent(1, 1), 90);
    QVERIFY(view->OnHeaderClick(0, 1));  // same column: ascending
    QCOMPARE(view->Grid()->Percent(1, 1), 5);
    QCOMPARE(view->Grid()->Percent(4, 1), 90);
    QVERIFY(view->OnHeaderClick(0, 2));  // object, ascending
    QCOMPARE(view->Grid()->Text(1, 2), std::string("C:\\a"));
    QVERIFY(view->OnHeaderClick(0, 2));  // again: descending
    QCOMPARE(view->Grid()->Text(1, 2), std::string("C:\\d"));
    QVERIFY(view->OnHeaderClick(0, 3));  // user: general, global, local, users
    QCOMPARE(view->Grid()->Text(1, 3), std::string("Default"));
    QCOMPARE(view->Grid()->Text(2, 3), std::string("DOM\\gg"));
    QCOMPARE(view->Grid()->Text(3, 3), std::string("DOM\\grp"));
    QCOMPARE(view->Grid()->Text(4, 3), std::string("DOM\\zed"));
    QVERIFY(!view->OnHeaderClick(0, 0));  // the corner sorts nothing
    QVERIFY(view->TimerRunning());       // the cycle as it was
    // A double click with Shift or Ctrl does nothing.
    QVERIFY(!view->OnRowDoubleClick(1, 2, Qt::ShiftModifier));
    QVERIFY(!view->OnRowDoubleClick(1, 2, Qt::ControlModifier));
  }

  // Pause during a poll stops it at its next entry with no refresh, and the
  // next refresh is a new worker's; closing the window during a poll waits
  // for the worker before the connection goes (the leak and address checks
  // see the rest).
  void pauseAndCloseDuringAPoll() {
    World world;
    std::vector<gv::GravonelBaseDbRec> many;
    for (int i = 0; i < 20; ++i) many.push_back(Entry("C:\\a", ("DOM\\u" + std::to_string(i)).c_str(), i, 100, 0));
    world.Set(many);
    MonitorWindow window(world, 3600);
    CMonGridDoc* doc = window.doc;
    QVERIFY(doc);
    CMonGridView* view = window.view();
    int refreshes = 0;
    doc->SetRefreshTarget(view, [&](uint64_t p) {
      ++refreshes;
      view->OnMonitorRefreshed(p);
    });
    auto reads = [&] {
      std::vector<uint32_t> codes = window.server.codes();
      return std::count(codes.begin(), codes.end(), uint32_t(gv::GVGet__2));
    };
    // Each entry takes a quarter second: the poll is still going when
    // Pause comes, however slowly this thread gets there.
    world.delayMs = 250;
    const auto before = reads();
    view->OnTimer(CMonGridView::kTimerId);
    QTRY_VERIFY_WITH_TIMEOUT(reads() >= before + 3, kPatience);
    const auto pausing = reads();
    view->OnPause();
    QVERIFY(!doc->WorkerRunning());
    const auto stopped = reads();
    // At most the entry being read and one asked for meanwhile.
    QVERIFY2(stopped <= pausing + 2, "the poll ran on after Pause");
    QTest::qWait(300);
    QCOMPARE(reads(), stopped);
    QCOMPARE(refreshes, 0);
    QCOMPARE(view->Grid()->rowCount(), 20);

    // Released, the next poll is a new worker's and its refresh arrives.
    world.delayMs = 0;
    view->OnRelease();
    view->OnTimer(CMonGridView::kTimerId);
    QVERIFY(doc->WorkerRunning());
    QTRY_COMPARE_WITH_TIMEOUT(refreshes, 1, kPatience);

    // A poll is under way when the window closes.
    world.delayMs = 50;
    const auto closing = reads();
    view->OnTimer(CMonGridView::kTimerId);
    QTRY_VERIFY_WITH_TIMEOUT(reads() >= closing + 2, kPatience);
    window.console.app.monitorTemplate->CloseDocument(doc);
    QVERIFY(window.console.app.monitorTemplate->Documents().empty());
    const auto closed = reads();
    QTest::qWait(300);
    QCOMPARE(reads(), closed);
    QCOMPARE(refreshes, 1);
  }

  // The column widths come from the section "Monitor" of the profile and
  // go back there when the window closes.
  void columnWidthsComeFromAndGoBackToTheProfile() {
    const char* keys[7] = {"percent", "object", "user", "currentused", "highwater", "permquota", "overdraft"};
    for (int c = 0; c < 7; ++c) ui::Profile::WriteInt("Monitor", keys[c], 40 + 10 * c);
    World world;
    world.Set({Entry("C:\\a", "DOM\\amy", 1, 100, 0)});
    {
      MonitorWindow window(world, 3600);
      QVERIFY(window.doc);
      ui::Grid* grid = window.view()->Grid();
      for (int c = 0; c < 7; ++c) QCOMPARE(grid->columnWidth(c), 40 + 10 * c);
      grid->setColumnWidth(1, 211);
      window.console.app.monitorTemplate->CloseDocument(window.doc);
    }
    QCOMPARE(ui::Profile::GetInt("Monitor", "object", 0), 211);
    QCOMPARE(ui::Profile::GetInt("Monitor", "overdraft", 0), 100);
  }

  // The Object column shows every name whole: a stored width too narrow
  // for the longest name widens to it, and one wide enough stays.
  void theObjectColumnShowsEveryNameWhole() {
    const std::string longest = "C:\\projects\\engineering\\nightly-builds\\archive\\2026";
    struct Case {
      std::vector<gv::GravonelBaseDbRec> entries;
      bool widens;
    };
    const Case cases[] = {
        {{Entry("C:\\a", "DOM\\amy", 1, 100, 0), Entry(longest.c_str(), "DOM\\bob", 1, 100, 0),
          Entry("C:\\projects", "DOM\\cy", 1, 100, 0)},
         true},
        {{Entry("C:\\a", "DOM\\amy", 1, 100, 0)}, false},
    };
    for (const Case& c : cases) {
      ui::Profile::WriteInt("Monitor", "object", 60);
      ui::Profile::WriteInt("Monitor", "user", 70);
      World world;
      world.Set(c.entries);
      MonitorWindow window(world, 3600);
      QVERIFY(window.doc);
      ui::Grid* grid = window.view()->Grid();
      QCOMPARE(grid->rowCount(), int(c.entries.size()));
      for (int r = 1; r <= grid->rowCount(); ++r) QVERIFY2(grid->TextFits(r, 2), grid->Text(r, 2).c_str());
      QCOMPARE(grid->columnWidth(1) > 60, c.widens);
      QCOMPARE(grid->columnWidth(2), 70);
      window.console.app.monitorTemplate->CloseDocument(window.doc);
    }
  }

  void ownerIconsByKind() {
    using R = gv::GravonelBaseDbRec;
    struct Case {
      uint32_t attrs;
      OwnerIcon icon;
    } cases[] = {
        {R::eNoFileOwner, OwnerIcon::kDefault},
        {R::eNoFileOwner | R::eCreatedByServer, OwnerIcon::kRename},
        {R::eCreatedByServer | R::eOwnerIsGlobalGroup, OwnerIcon::kRename},
        {R::eOwnerIsGlobalGroup, OwnerIcon::kGlobalGroup},
        {R::eOwnerIsGlobalGroup | R::eDoNotEnforceQuota, OwnerIcon::kGlobalGroupX},
        {R::eOwnerIsLocalGroup, OwnerIcon::kGroup},
        {R::eOwnerIsLocalGroup | R::eDoNotEnforceQuota, OwnerIcon::kGroupX},
        {0, OwnerIcon::kUser},
        {R::eDoNotEnforceQuota, OwnerIcon::kUserX},
    };
    for (const Case& c : cases) QCOMPARE(int(OwnerIconOf(Entry("C:\\x", "u", 0, 0, c.attrs))), int(c.icon));
  }

  void anUnreachableServerOpensNoWindow() {
    boxes_.clear();
    gvmgrtest::Console console;
    QVERIFY(!console.app.monitorTemplate->OpenDocumentFile("\\\\CONSOLE\\C:\\x"));
    QCOMPARE(boxes_.size(), size_t(1));
    QVERIFY(boxes_[0].text.find("Unable to retrieve data from server CONSOLE.") != std::string::npos);
    // A computer name too long for the worker's field is refused, not cut.
    boxes_.clear();
    QVERIFY(!console.app.monitorTemplate->OpenDocumentFile("\\\\ABCDEFGHIJKLMNOPQRST"));
    QCOMPARE(boxes_.size(), size_t(1));
  }
};

QTEST_MAIN(GVMgrMonitorTest)
#include "qtest_monitor.moc"
