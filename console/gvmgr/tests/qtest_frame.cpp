// The Configure window's frame pieces in process, offscreen: the scan
// worker against a quota server of the test's own on the real pipe (a scan
// that takes seconds while the interface takes no input, one that ends at
// once, one that fails, one whose worker cannot start), the Connect dialog
// over the network stand-in's browse list (kinds, lazy domains, what a
// typed text may be, "more data" keeping what came), and the splitter frame
// (panes, placement and widths kept in the profile, no close by the user,
// Connect refusing a text that is no computer name).
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "ConfigDoc.h"
#include "ConnectDlg.h"
#include "GVMgrTestKit.h"
#include "TestQuotaServer.h"
#include "GVMgrApp.h"
#include "MainFrame.h"
#include "ObjListView.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "ScanWorker.h"
#include "SplashWnd.h"
#include "SplitterFrame.h"
#include "console/ErrorText.h"
#include "gv/GVCli.h"
#include "gv/ServerCommunication.h"
#include "gvtest/TempDir.h"
#include "ui/DocView.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"

using namespace gvmgr;

namespace {

// A quota server of the test: the object split (14) answers C:\projects's
// device and path, the scan (19) answers after `delay_ms` with `status`.
class ScanServer {
 public:
  ScanServer(int delay_ms, uint32_t status)
      : server_([this, delay_ms, status](uint32_t code, const gvmgrtest::TestQuotaServer::Bytes& bytes) {
          std::vector<gvmgrtest::TestQuotaServer::Bytes> out;
          gv::GVServerCommunicationGenericRec body;
          std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
          body.TerminateTexts();
          if (code == gv::GVParseDevice) {
            gv::GVServerCommunicationGenericRec reply;
            reply._uiCode = gv::GVParseDevice;
            std::strcpy(reply._acDevice, "\\Device\\Harddisk0\\Partition1");
            std::strcpy(reply._acText, "\\projects");
            out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
          } else if (code == gv::GVScan) {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              scanned_ = std::string(body._acDevice) + body._acPath;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ++scans_;
            out.push_back(gvmgrtest::TestQuotaServer::Status(gv::GVScan, status));
          }
          return out;
        }) {}
  bool started() const { return server_.started(); }
  int scans() const { return scans_; }
  std::string scanned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scanned_;
  }

 private:
  std::mutex mutex_;
  std::atomic<int> scans_{0};
  std::string scanned_;
  gvmgrtest::TestQuotaServer server_;  // last: it goes first, before what it uses
};

// A worker that cannot be started.
HANDLE NoThread(LPTHREAD_START_ROUTINE, void*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

void SetMachineText(const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (name) RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
}

// The texts of a tree level with their kinds: "NAME:kind".
std::vector<std::string> Level(QTreeWidget* tree, QTreeWidgetItem* parent) {
  std::vector<std::string> out;
  int n = parent ? parent->childCount() : tree->topLevelItemCount();
  for (int i = 0; i < n; ++i) {
    auto* item = dynamic_cast<BrowseTreeItem*>(parent ? parent->child(i) : tree->topLevelItem(i));
    if (item) out.push_back(item->text(0).toStdString() + ":" + std::to_string(item->Kind()));
  }
  return out;
}

QTreeWidgetItem* Find(QTreeWidget* tree, const QString& text) {
  auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.front();
}

}  // namespace

class GVMgrFrameTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_{"gvmgrframe"};
  bool machine_ = false;
  std::vector<ui::MessageBoxCall> boxes_;

 private slots:
  void initTestCase() {
    std::string error;
    machine_ = gvmgrtest::InitConsoleMachine(dir_.str(), &error);
    QVERIFY2(machine_, error.c_str());
    LoadStrings();
    GvSetPipeWaitLimit(20000);
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call);
      return (call.type & 0xF) == ui::MB_YESNO ? ui::IDYES : ui::IDOK;
    });
    // The network the browse list shows: this computer's domain SALES with
    // four more computers, and the domain LAB with one.
    SetMachineText("SYSTEM\\Domain", "Name", "Sales");
    for (const char* name : {"ALPHA", "BETA", "GAMMA", "delta"})
      SetMachineText(std::string("SYSTEM\\Network\\Computers\\") + name, "Address", "127.0.0.1");
    SetMachineText("SYSTEM\\Network\\Computers\\LABPC", "Domain", "Lab");
    SetMachineText("SYSTEM\\Network\\Domains\\LAB", nullptr, "");
  }

  void cleanupTestCase() {
    ui::SetMessageBoxAnswerer(nullptr);
    ui::SetModalAnswerer(nullptr);
    SetScanThreadStarter(nullptr);
  }

  void init() {
    boxes_.clear();
    ui::SetModalAnswerer(nullptr);
  }

  // ---- the scan worker ----

  // A scan that takes seconds: the waiting thread repaints about once a
  // second and dispatches nothing, so input posted before the scan is
  // handled only after it.
  void aLongScanRepaintsAndTakesNoInput() {
    ScanServer server(2600, 0);
    QVERIFY(server.started());
    gv::GVCli cli;
    QCOMPARE(cli.Connect("."), 0u);
    bool posted_ran = false;
    QTimer::singleShot(0, [&] { posted_ran = true; });
    QLineEdit edit;
    edit.show();
    QCoreApplication::postEvent(&edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));
    int repaints = 0;
    bool input_during_wait = false;
    auto start = std::chrono::steady_clock::now();
    uint32_t result = RunScan(&cli, "\\Device\\Harddisk0\\Partition1", "\\projects", [&] {
      ++repaints;
      input_during_wait = input_during_wait || posted_ran || !edit.text().isEmpty();
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QCOMPARE(result, 0u);
    QCOMPARE(server.scans(), 1);
    QCOMPARE(server.scanned(), std::string("\\Device\\Harddisk0\\Partition1\\projects"));
    QVERIFY2(repaints >= 2 && repaints <= 3, std::to_string(repaints).c_str());
    QVERIFY(seconds >= 2.5);
    QVERIFY(!input_during_wait);
    QVERIFY(!posted_ran);
    QVERIFY(edit.text().isEmpty());
    QCoreApplication::processEvents();
    QVERIFY(posted_ran);
    QCOMPARE(edit.text(), QString("a"));
  }

  // A scan that ends at once is seen without a pause; a failed scan gives
  // its result, shown as its text by ScanObject, which splits the name
  // first.
  void quickAndFailedScans() {
    {
      ScanServer server(0, 0);
      gv::GVCli cli;
      cli.Connect(".");
      int repaints = 0;
      QCOMPARE(RunScan(&cli, "\\Device\\Harddisk0\\Partition1", "\\projects", [&] { ++repaints; }), 0u);
      QCOMPARE(repaints, 0);
    }
    {
      ScanServer server(0, ERROR_ACCESS_DENIED);
      gv::GVCli cli;
      cli.Connect(".");
      QCOMPARE(ScanObject(&cli, "C:\\projects", nullptr), uint32_t(ERROR_ACCESS_DENIED));
      QCOMPARE(server.scanned(), std::string("\\Device\\Harddisk0\\Partition1\\projects"));
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(boxes_[0].text, ErrorTextOf(ERROR_ACCESS_DENIED).substr(0, 259));
    }
  }

  // A worker that cannot start ends the wait at once with its error (the
  // event would never be signalled); a device or path that does not fit
  // the request starts nothing. The server is never asked to scan.
  void aWorkerThatCannotStartEndsTheWaitWithAnError() {
    ScanServer server(0, 0);
    gv::GVCli cli;
    cli.Connect(".");
    SetScanThreadStarter(NoThread);
    int repaints = 0;
    auto start = std::chrono::steady_clock::now();
    QCOMPARE(RunScan(&cli, "\\Device\\Harddisk0\\Partition1", "\\projects", [&] { ++repaints; }),
             uint32_t(ERROR_NOT_ENOUGH_MEMORY));
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900));
    QCOMPARE(repaints, 0);
    QCOMPARE(ScanObject(&cli, "C:\\projects", nullptr), uint32_t(ERROR_NOT_ENOUGH_MEMORY));
    SetScanThreadStarter(nullptr);
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, ErrorTextOf(ERROR_NOT_ENOUGH_MEMORY).substr(0, 259));
    QCOMPARE(RunScan(&cli, std::string(64, 'D').c_str(), "\\projects", nullptr), uint32_t(ERROR_INVALID_NAME));
    QCOMPARE(RunScan(&cli, "\\Device\\Harddisk0\\Partition1", std::string(100, 'p').c_str(), nullptr),
             uint32_t(ERROR_INVALID_NAME));
    QCOMPARE(server.scans(), 0);
  }

  // ---- the Connect dialog ----

  void connectDialogListsTheNetworkByKind() {
    CGVMgrApp app;
    app.computers = "ALPHA;";
    app.disconnected = "beta;GAMMA;";
    app.unreachable = "GAMMA;";
    CConnectDlg dialog;
    dialog.OnInitDialog();
    QTreeWidget* tree = dialog.Tree();
    // "Domains" first; ALPHA is connected and not offered; the own
    // computer with "*"; GAMMA in both lists is disconnected here (the
    // first match).
    QCOMPARE(Level(tree, nullptr), (std::vector<std::string>{"Domains:0", "BETA:2", "CONSOLE*:4", "DELTA:4",
                                                              "GAMMA:2"}));
    QVERIFY(!dialog.OkButton()->isEnabled());
    QVERIFY(boxes_.empty());

    // Picking a computer gives its name without the "*"; a container
    // empties the text and disables OK.
    tree->setCurrentItem(Find(tree, "CONSOLE*"));
    QCOMPARE(dialog.Edit()->text(), QString("\\\\CONSOLE"));
    QVERIFY(dialog.OkButton()->isEnabled());
    tree->setCurrentItem(Find(tree, "Domains"));
    QCOMPARE(dialog.Edit()->text(), QString());
    QVERIFY(!dialog.OkButton()->isEnabled());

    // "Domains" enumerates the domains on its first expansion only; a
    // domain its computers, marked by the lists (here: both lists give the
    // red cross).
    QTreeWidgetItem* domains = Find(tree, "Domains");
    tree->expandItem(domains);
    QCOMPARE(Level(tree, domains), (std::vector<std::string>{"LAB:1", "SALES:1"}));
    tree->collapseItem(domains);
    tree->expandItem(domains);
    QCOMPARE(domains->childCount(), 2);
    QTreeWidgetItem* lab = Find(tree, "LAB");
    tree->expandItem(lab);
    QCOMPARE(Level(tree, lab), (std::vector<std::string>{"LABPC:4"}));
    QTreeWidgetItem* sales = Find(tree, "SALES");
    tree->expandItem(sales);
    QCOMPARE(Level(tree, sales), (std::vector<std::string>{"BETA:2", "CONSOLE*:4", "DELTA:4", "GAMMA:3"}));
    QVERIFY(boxes_.empty());

    // A double click on a computer ends the dialog with OK; on a container
    // it does not.
    emit tree->itemDoubleClicked(domains, 0);
    QCOMPARE(dialog.result(), 0);
    emit tree->itemDoubleClicked(Find(tree, "LABPC"), 0);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.Computer(), std::string("\\\\LABPC"));
    dialog.setVisible(false);
    dialog.grab().save(gvmgrtest::ShotFolder() + "/gvmgr-connect-dialog.png");
  }

  // What may become part of a pipe name: a computer name, with or without
  // the two backslashes; OK refuses anything else and keeps the dialog.
  void aTypedTextMustNameAComputer() {
    struct Case {
      const char* typed;
      const char* name;  // "" when refused
    };
    const Case cases[] = {
        {"alpha", "ALPHA"}, {"\\\\beta", "BETA"}, {"WS-01_X$", "WS-01_X$"}, {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
        {"ABCDEFGHIJKLMNOP", ""}, {"", ""}, {"\\\\", ""}, {"a b", ""}, {"X/Y", ""}, {"A\\B", ""},
        {"\\\\\\\\A", ""}, {"..", ""}, {".", ""}, {"a:b", ""}, {"*", ""}, {"a?b", ""}, {"a|b", ""},
        {"a\"b", ""}, {"a<b>", ""}, {"a,b", ""}, {"tab\tb", ""}, {"\xc3\xa9t\xc3\xa9", ""},
    };
    for (const Case& c : cases) QCOMPARE(ConnectComputerName(c.typed), std::string(c.name));

    CGVMgrApp app;
    CConnectDlg dialog;
    dialog.OnInitDialog();
    dialog.Edit()->setText("alpha");
    QVERIFY(dialog.OkButton()->isEnabled());
    dialog.Edit()->setText("");
    QVERIFY(!dialog.OkButton()->isEnabled());
    dialog.Edit()->setText("BAD/NAME");
    static_cast<QDialog&>(dialog).accept();
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, ErrorTextOf(NERR_InvalidComputer));
    QCOMPARE(boxes_[0].text, std::string("The computer name is invalid."));
    dialog.Edit()->setText("alpha");
    static_cast<QDialog&>(dialog).accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.Computer(), std::string("alpha"));
  }

  // More computers than one enumeration's buffer holds: the list says
  // "more data", and what it handed out is shown, without a message.
  void moreDataKeepsWhatWasReceived() {
    // 1,300 computers of 15 characters, added to the machine's hive file in
    // one write (the registry reads a changed file again), then taken out
    // the same way.
    const std::string hive = GvRegMachineHivePath();
    std::string before;
    {
      std::ifstream in(hive, std::ios::binary);
      before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    {
      // The registry's check line covers the file as it wrote it: a hive
      // changed by hand goes without one.
      std::string unchecked = before;
      size_t check = unchecked.find("\n; check:");
      if (check != std::string::npos) unchecked.erase(check, unchecked.find('\n', check + 1) - check);
      std::ofstream out(hive, std::ios::trunc | std::ios::binary);
      out << unchecked;
      for (int i = 0; i < 1300; ++i)
        out << ui::Format("\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Network\\Computers\\HOST%011d]\n", i);
    }
    CGVMgrApp app;
    CConnectDlg dialog;
    dialog.OnInitDialog();
    std::ofstream(hive, std::ios::trunc | std::ios::binary) << before;
    QVERIFY(boxes_.empty());
    int shown = dialog.Tree()->topLevelItemCount();
    QVERIFY2(shown > 1000 && shown < 1306, std::to_string(shown).c_str());
  }

  // ---- the splitter frame ----

  void splitterPanesAndWhatTheWindowKeeps() {
    for (const char* key : {"pane.tree", "wp.showCmd", "wp.rcNormalPosition.right"})
      ui::Profile::WriteInt("Management", key, 0);
    ui::Profile::WriteInt("Management", "pane.tree", 150);
    {
      gvmgrtest::Console console;
      CSplitterFrame* frame = console.Open();
      QVERIFY(frame);
      QMdiSubWindow* window = frame->Window();
      QVERIFY(window);
      window->resize(700, 400);
      QCoreApplication::processEvents();
      QSplitter* splitter = frame->Splitter();
      QCOMPARE(splitter->widget(0), static_cast<QWidget*>(frame->TreePane()));
      QCOMPARE(splitter->widget(1), static_cast<QWidget*>(frame->ListPane()));
      QCOMPARE(splitter->sizes()[0], 150);

      // The View commands reach the frame through the command routing.
      int width = splitter->width();
      QVERIFY(console.frame->RouteCommand(ID_VIEW_TREE_ONLY));
      QCOMPARE(splitter->sizes()[1], 0);
      QVERIFY(console.frame->RouteCommand(ID_VIEW_QUOTAS_ONLY));
      QCOMPARE(splitter->sizes()[0], 0);
      QCOMPARE(splitter->sizes()[1], width - splitter->handleWidth());
      // Dragged to 260, then tree only and both again: back at the width
      // read at the start; the dragged width is what is kept.
      splitter->setSizes({260, width - 260});
      QVERIFY(console.frame->RouteCommand(ID_VIEW_TREE_ONLY));
      QVERIFY(console.frame->RouteCommand(ID_VIEW_TREE_AND_QUOTAS));
      QCOMPARE(splitter->sizes()[0], 150);
      splitter->setSizes({260, width - 260});
      // The Sort commands are the list's; they stay enabled.
      QVERIFY(console.frame->QueryCommand(ID_SORT_BY_USER).enabled);
      window->setGeometry(20, 30, 640, 380);
      window->showMaximized();
      QCoreApplication::processEvents();
      console.frame->grab().save(gvmgrtest::ShotFolder() + "/gvmgr-configure-splitter.png");
    }
    // Written when the window went: its normal rectangle, shown maximised,
    // the dragged tree width, the list's column widths.
    QCOMPARE(ui::Profile::GetInt("Management", "wp.showCmd", 0), 3);
    QCOMPARE(ui::Profile::GetInt("Management", "wp.rcNormalPosition.left", 0), 20);
    QCOMPARE(ui::Profile::GetInt("Management", "wp.rcNormalPosition.top", 0), 30);
    QCOMPARE(ui::Profile::GetInt("Management", "wp.rcNormalPosition.right", 0), 660);
    QCOMPARE(ui::Profile::GetInt("Management", "wp.rcNormalPosition.bottom", 0), 410);
    QCOMPARE(ui::Profile::GetInt("Management", "pane.tree", 0), 260);
    for (const char* name : CObjListView::kWidthNames) QVERIFY(ui::Profile::GetInt("Management", name, -2) != -2);

    // Opened again: normal, in the stored rectangle, the tree at the width
    // kept.
    {
      gvmgrtest::Console console;
      CSplitterFrame* frame = console.Open();
      QVERIFY(frame);
      QCoreApplication::processEvents();
      QMdiSubWindow* window = frame->Window();
      QVERIFY(!window->isMaximized() && !window->isMinimized());
      QCOMPARE(window->geometry(), QRect(20, 30, 640, 380));
      QCOMPARE(frame->TreeWidth(), 260);
      QCOMPARE(frame->Splitter()->sizes()[0], 260);
    }
  }

  // The close button, the system menu's Close and the MDI close key leave
  // the Configure window open; the program's end closes it.
  void theUserCannotCloseTheConfigureWindow() {
    gvmgrtest::Console console;
    CSplitterFrame* frame = console.Open();
    QVERIFY(frame);
    QMdiSubWindow* window = frame->Window();
    bool close_item = false;
    for (QAction* action : window->systemMenu()->actions())
      if (action->text().contains("Close")) {
        close_item = true;
        QVERIFY(!action->isEnabled());
      }
    QVERIFY(close_item);
    QVERIFY(!window->close());
    console.frame->MdiArea()->closeActiveSubWindow();
    console.frame->MdiArea()->closeAllSubWindows();
    QCoreApplication::processEvents();
    QCOMPARE(console.app.configureTemplate->Documents().size(), size_t(1));
    QCOMPARE(console.frame->MdiArea()->subWindowList().size(), qsizetype(1));
    console.app.CloseAllDocuments();
    QCOMPARE(console.app.configureTemplate->Documents().size(), size_t(0));
  }

  // Connect: a name typed with backslashes and in lower case reaches the
  // tree in upper case (here a computer that does not answer goes to the
  // unreachable list once); a text that is no computer name never does.
  void connectHandsTheTreeAComputerName() {
    gvmgrtest::Console console;
    CSplitterFrame* frame = console.Open();
    QVERIFY(frame);
    std::vector<std::string> typed = {"\\\\delta", "BAD/NAME"};
    size_t next = 0;
    std::vector<std::string> offered;
    ui::SetModalAnswerer([&](QDialog& dialog) {
      auto* connect = dynamic_cast<CConnectDlg*>(&dialog);
      if (!connect) return int(ui::IDCANCEL);
      offered = Level(connect->Tree(), nullptr);
      connect->Edit()->setText(QString::fromStdString(typed[next++]));
      static_cast<QDialog*>(connect)->accept();
      return dialog.result() == QDialog::Accepted ? int(ui::IDOK) : int(ui::IDCANCEL);
    });
    QVERIFY(console.frame->RouteCommand(ID_CONNECT));
    QCOMPARE(offered.front(), std::string("Domains:0"));
    QCOMPARE(console.app.unreachable, std::string("DELTA;"));
    QVERIFY(!boxes_.empty());
    boxes_.clear();
    QVERIFY(console.frame->RouteCommand(ID_CONNECT));
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, std::string("The computer name is invalid."));
    QCOMPARE(console.app.unreachable, std::string("DELTA;"));
    QCOMPARE(console.app.computers, std::string());
    ui::SetModalAnswerer(nullptr);
  }
};

QTEST_MAIN(GVMgrFrameTest)
#include "qtest_frame.moc"
