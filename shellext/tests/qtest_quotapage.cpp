// The Quota page of the plug-in (loaded with dlopen) offscreen, on a machine
// root that is not booted, when the quota server cannot answer: no server at
// all gives the long message and no grid; a server that takes the request
// and never answers never freezes the host: the page is shown after a short
// grace, the host's events keep being served, and the page gives up with
// the time-out's text when the pipe wait limit runs out; the module is let
// go once the look-up's thread has ended.
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include "ShellExtTestKit.h"
#include "console/ErrorText.h"
#include "gvtest/Shell.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/Handle.h"
#include "win32/NamedPipe.h"

namespace {

constexpr DWORD kWaitLimitMs = 2000;

// A quota server that takes a connection and reads its requests, answering
// none of them, until it is destroyed.
class SilentServer {
 public:
  SilentServer() {
    pipe_ = CreateNamedPipeA("\\\\.\\pipe\\GVServerNamedPipe", PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    thread_ = std::thread([this] {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      char buffer[65536];
      DWORD n = 0;
      while (ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr) && n > 0) ++requests_;
    });
  }
  ~SilentServer() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    if (thread_.joinable()) thread_.join();
  }
  bool started() const { return thread_.joinable(); }
  int requests() const { return requests_; }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

std::string ErrorText(DWORD code) {
  char text[260] = "";
  GetErrorText(code, text, sizeof text);
  return text;
}

}  // namespace

class QuotaPageWaitTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    root_ = std::make_unique<gvtest::TempDir>("shq");
    std::string bin = std::getenv("GV_BUILD_BIN") ? std::getenv("GV_BUILD_BIN") : ".";
    std::string out;
    QCOMPARE(gvtest::Sh(gvtest::Quote(bin + "/gvmachine") + " init --root " + gvtest::Quote(root_->str()) +
                            " --computer PAGEPC --volume C:",
                        &out),
             0);
    GvSetMachineRoot(root_->str());
    GvSetPipeWaitLimit(kWaitLimitMs);
    QVERIFY2(shexttest::Plugin().Loaded(), shexttest::Plugin().Error().c_str());
  }

  void noServerGivesTheLongMessageAndNoGrid() {
    shexttest::Extension ext;
    QCOMPARE(ext.created, S_OK);
    QCOMPARE(ext.Initialize({"C:\\projects"}), S_OK);
    shexttest::PageCollector pages;
    QCOMPARE(pages.AddPages(ext), S_OK);
    QCOMPARE(pages.pages.size(), size_t{1});
    shexttest::ShownPage shown(pages.pages[0]);
    shexttest::PageView view = shown.Wait(10);
    QVERIFY(view.finished);
    QCOMPARE(view.text, std::string("Object: C:\\projects\nUnable to retrieve data from server PAGEPC.  Either "
                                    "GVServeris not running or the GVDriveris not installed.  Consult the System "
                                    "Administrator."));
    QVERIFY(!view.gridShown);
  }

  void aLongPathIsShownWholeNeverCut() {
    // A path longer than the old 260-character room names its own object:
    // cut, it would name another one.
    const std::string path = "C:\\" + std::string(150, 'a') + "\\" + std::string(150, 'b');
    shexttest::Extension ext;
    QCOMPARE(ext.created, S_OK);
    QCOMPARE(ext.Initialize({path}), S_OK);
    shexttest::PageCollector pages;
    QCOMPARE(pages.AddPages(ext), S_OK);
    QCOMPARE(pages.pages.size(), size_t{1});
    shexttest::ShownPage shown(pages.pages[0]);
    shexttest::PageView view = shown.Wait(10);
    QVERIFY(view.finished);
    QVERIFY2(view.text.rfind("Object: " + path + "\n", 0) == 0, view.text.c_str());
  }

  void aSilentServerNeverFreezesTheHost() {
    auto server = std::make_unique<SilentServer>();
    QVERIFY(server->started());
    shexttest::Extension ext;
    QCOMPARE(ext.created, S_OK);
    QCOMPARE(ext.Initialize({"C:\\projects\\sub"}), S_OK);
    shexttest::PageCollector pages;
    QCOMPARE(pages.AddPages(ext), S_OK);
    QCOMPARE(pages.pages.size(), size_t{1});

    // The host's own timer keeps running while the page waits.
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start(50);
    QElapsedTimer clock;
    clock.start();
    shexttest::ShownPage shown(pages.pages[0]);
    qint64 shownAfter = clock.elapsed();
    QVERIFY2(shownAfter < qint64{kWaitLimitMs}, std::to_string(shownAfter).c_str());
    shexttest::PageView interim = shexttest::ReadPage(shown.page());
    QCOMPARE(interim.text, std::string("Object: C:\\projects\\sub"));

    shexttest::PageView view = shown.Wait(10);
    qint64 total = clock.elapsed();
    QVERIFY(view.finished);
    QCOMPARE(view.text, "Object: C:\\projects\\sub\n" + ErrorText(ERROR_SEM_TIMEOUT));
    QVERIFY(!view.gridShown);
    QVERIFY2(total < 3 * qint64{kWaitLimitMs}, std::to_string(total).c_str());
    QVERIFY2(ticks >= 10, std::to_string(ticks).c_str());
    QVERIFY(server->requests() >= 1);

  }

  void theModuleIsLetGoOnceTheLookUpHasEnded() {
    // The silent server of the case before is gone and so are the page and
    // the object; the look-up's thread ends on its own (its read is bounded
    // too), and then nothing holds the module.
    QTRY_COMPARE_WITH_TIMEOUT(shexttest::Plugin().CanUnloadNow(), S_OK, 3 * int{kWaitLimitMs});
  }

  void cleanupTestCase() { root_.reset(); }

 private:
  std::unique_ptr<gvtest::TempDir> root_;
};

QTEST_MAIN(QuotaPageWaitTest)
#include "qtest_quotapage.moc"
