// The GUI stand-in: profile in the registry, command routing and enabling,
// menus per document kind, templates opened by scope, update hints, prompts
// and tooltips, the toolbar's saved state, dialogs by control id, the
// message-box seam, property sheets, one copy per user and the hand-over to
// the GUI thread.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QFile>
#include <QApplication>
#include <QStatusTipEvent>
#include <QHeaderView>
#include <QSignalSpy>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QToolBar>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "gvtest/TempDir.h"
#include "ui/App.h"
#include "ui/Dialog.h"
#include "ui/Grid.h"
#include "ui/DocView.h"
#include "ui/MdiFrame.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "ui/StringTable.h"
#include "win32/Registry.h"

using namespace ui;

namespace {

// Drives the ui library with Qt Test, from the profile and command routing to sheets, grids and
// the GUI thread hand-over. The test documents, views and application write a line to one shared
// journal when their handlers run, so a test clears it, acts, and compares the exact order. The
// set-up slot prepares the profile root, the environment and the string table that later tests
// rely on. Process-wide switches, such as the answerers and the document failure flag, are reset
// by the test that sets them.
struct Log {
  std::vector<std::string> lines;
  void Add(const std::string& s) { lines.push_back(s); }
};
Log journal;

// Handles 101 alone and shares 104 with the view and the application, so the journal shows who was
// asked first.
class TestDoc : public Document {
 public:
  TestDoc() {
    OnCommand(101, [] { journal.Add("doc 101"); });
    OnCommand(104, [] { journal.Add("doc 104"); });
  }
  bool OnNewDocument() override {
    journal.Add("new");
    return !fail;
  }
  // Accepts every scope except "bad", which lets a test make an open fail on demand.
  bool OnOpenDocument(const std::string& scope) override {
    journal.Add("open " + scope);
    return scope != "bad";
  }
  void OnCloseDocument() override { journal.Add("close"); }
  // Static because the template makes the document itself, and a test has no object to set the
  // flag on before OnNewDocument runs. Whoever sets it must clear it again, or later new documents
  // fail too.
  static inline bool fail = false;
};

// Has 100 to itself, shares 104 with the document and the application, and gives 106 an update
// handler but no command handler, to test that an update handler alone enables an item.
class TestView : public View {
 public:
  TestView(Document* doc, QWidget* parent) : View(doc, parent) {
    OnCommand(100, [] { journal.Add("view 100"); });
    OnCommand(104, [] { journal.Add("view 104"); });
    OnUpdateCommand(106, [this](CmdUI& ui) { ui.SetCheck(checked); });
  }
  // Keeps each hint in order of arrival, so a test can tell a view that was skipped from one that
  // was told.
  void OnUpdate(View* sender, uint32_t hint) override { hints.push_back(hint); }
  std::vector<uint32_t> hints;
  bool checked = true;
};

// Stands at the end of the command route: 103 is handled only here, and 104 arrives only when
// neither view nor document takes it.
class TestApp : public App {
 public:
  TestApp() {
    OnCommand(103, [] { journal.Add("app 103"); });
    OnCommand(104, [] { journal.Add("app 104"); });
  }
};

// Builds a template description around the test classes. The id also picks the menu bar in the
// menu test, and views sets how many views of one document share a window.
TemplateKind Kind(unsigned id, int views = 1) {
  TemplateKind kind;
  kind.resource_id = id;
  kind.template_string = "\nTest\nTST";
  kind.make_document = [] { return std::make_unique<TestDoc>(); };
  // The views sit in a plain widget owned by the parent, so the window's content is not itself a
  // view and the views have to be found inside it.
  kind.make_view = [views](Document* doc, QWidget* parent) -> QWidget* {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    for (int i = 0; i < views; ++i) layout->addWidget(new TestView(doc, box));
    return box;
  };
  return kind;
}

std::vector<std::string> MenuTitles(MdiFrame& frame) {
  std::vector<std::string> out;
  for (QAction* a : frame.menuBar()->actions()) out.push_back(a->text().toStdString());
  return out;
}

// Counts how often it is built and confirmed, and refuses to be left while may_leave is false, so
// a test can follow what the sheet asks of it.
class Page : public PropertyPage {
 public:
  explicit Page(std::string caption) : PropertyPage(std::move(caption)) {}
  void OnCreate() override {
    auto* layout = new QVBoxLayout(this);
    // Control 1001 exists only after OnCreate has run, so finding it shows that the page was
    // built.
    layout->addWidget(Bind(1001, new QLineEdit(this)));
    ++created;
  }
  bool OnKillActive() override { return may_leave; }
  bool OnOK() override {
    ++oks;
    return true;
  }
  int created = 0, oks = 0;
  bool may_leave = true;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared. The temporary directory is a
// member, so it lasts as long as the test object and serves all the tests.
class UiTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_{"ui"};

 private slots:
  // Qt Test calls this slot by its name once, before the test slots.
  void initTestCase() {
    // Set before the first profile access, so that what is kept under the config directory goes to
    // the temporary one and not to the user's own.
    setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
    // Left empty for the other tests; oneCopyPerUser sets a directory of its own and empties the
    // variable again.
    setenv("XDG_RUNTIME_DIR", "", 1);
    Profile::SetRoot("Corvath", "Gravonel");
    // Text 100 has a prompt and a tooltip parted by a line break, while 103 has a prompt only, so
    // its tooltip is empty. Text 57345 is the one the status bar is expected to show when idle.
    static const StringEntry strings[] = {
        {100, "Does the view's thing\nView Thing"},
        {103, "Application command"},
        {57345, "For Help, press F1"},
    };
    StringTable::Add(strings, std::size(strings));
  }

  // Writes one value of each type and reads it back, then covers the fallbacks and the stored
  // form.
  void profileLivesInTheUserHive() {
    QVERIFY(Profile::WriteString("Management", "Computer", "ALPHA;BETA;"));
    QVERIFY(Profile::WriteInt("Monitor", "Frequency", 7));
    QVERIFY(Profile::WriteBinary("BarState", "State", {1, 2, 3}));
    QCOMPARE(Profile::GetString("Management", "Computer", "x"), std::string("ALPHA;BETA;"));
    QCOMPARE(Profile::GetInt("Monitor", "Frequency", 5), 7);
    std::vector<uint8_t> bytes;
    QVERIFY(Profile::GetBinary("BarState", "State", &bytes));
    QCOMPARE(bytes.size(), size_t(3));
    // Missing values and damaged numbers give the fallback.
    QCOMPARE(Profile::GetString("Management", "Nothing", "dflt"), std::string("dflt"));
    QVERIFY(Profile::WriteString("Monitor", "Bad", "12abc"));
    // The text exists, but parsing stops at the 'a' of "12abc", so GetInt gives 5 and not 12.
    QCOMPARE(Profile::GetInt("Monitor", "Bad", 5), 5);
    QVERIFY(Profile::WriteString("Monitor", "Text", "42"));
    QCOMPARE(Profile::GetInt("Monitor", "Text", 5), 42);
    // No digit comes first in this text, so parsing stops at once and the fallback -1 comes back.
    QCOMPARE(Profile::GetInt("Management", "Computer", -1), -1);
    // The values are in HKCU of this user, read back through the registry.
    HKEY key = nullptr;
    QCOMPARE(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Corvath\\Gravonel\\Management", 0, KEY_READ, &key),
             LONG(ERROR_SUCCESS));
    RegCloseKey(key);
    // The hive is read as a plain file, which shows that the write has reached the disk and not
    // only memory.
    std::ifstream hive(GvRegUserHivePath());
    std::stringstream text;
    text << hive.rdbuf();
    QVERIFY(text.str().find("ALPHA;BETA;") != std::string::npos);
  }

  // Gives each target one command of its own and shares 104 among three of them, so a single
  // journal shows both the reach and the order of the route.
  void commandsRouteViewDocumentFrameApplication() {
    TestApp app;
    MdiFrame frame;
    frame.SetAppTarget(&app);
    frame.OnCommand(102, [] { journal.Add("frame 102"); });
    frame.SetMenu(128, {{"&File", 0, {{"&Connect", 100}, {"Doc", 101}, {"Frame", 102}, {"App", 103}, {"All", 104},
                                      {"None", 105}, {"Check", 106}}}});
    // Opening the document writes the "new" line, which is why the expected list starts with it.
    DocTemplate t(&frame, Kind(129));
    journal.lines.clear();
    Document* doc = t.OpenDocumentFile(nullptr);
    QVERIFY(doc);
    // Command 104 has three handlers but leaves the single line "view 104": the first target that
    // handles a command ends the route.
    for (unsigned id : {100u, 101u, 102u, 103u, 104u}) QVERIFY(frame.RouteCommand(id));
    // The result tells whether any target took the command, and 105 has no handler.
    QVERIFY(!frame.RouteCommand(105));
    std::vector<std::string> want = {"new", "view 100", "doc 101", "frame 102", "app 103", "view 104"};
    QCOMPARE(journal.lines, want);
    // The menu actions are checked only after this call, which asks the targets for the state of
    // their commands.
    frame.UpdateCommands();
    QVERIFY(frame.Action(100)->isEnabled());
    QVERIFY(!frame.Action(105)->isEnabled());  // no handler anywhere
    QVERIFY(frame.Action(106)->isEnabled());   // an update handler alone enables
    QVERIFY(frame.Action(106)->isChecked());
    // With the document gone, view and document commands are disabled and
    // the application's still route.
    t.CloseAll();
    frame.UpdateCommands();
    QVERIFY(!frame.Action(100)->isEnabled());
    QVERIFY(!frame.Action(101)->isEnabled());
    QVERIFY(frame.Action(103)->isEnabled());
    journal.lines.clear();
    // With view and document gone, the same 104 that the view took before now falls through to the
    // application.
    QVERIFY(frame.RouteCommand(104));
    QCOMPARE(journal.lines, std::vector<std::string>{"app 104"});
  }

  // A child window whose content is a command target (a child frame) is
  // asked after the document and before the main frame.
  void childFrameIsRoutedAfterTheDocument() {
    // Shares 101 with the document and 102 with the main frame, so each pair fixes one side of its
    // place in the route.
    struct ChildFrame : QWidget, CmdTarget {
      ChildFrame() {
        OnCommand(101, [] { journal.Add("child 101"); });
        OnCommand(102, [] { journal.Add("child 102"); });
        // The main frame has a command handler for 107, which alone would enable it; the child's
        // update handler is asked earlier and its refusal must win.
        OnUpdateCommand(107, [](CmdUI& ui) { ui.Enable(false); });
      }
    };
    MdiFrame frame;
    frame.OnCommand(102, [] { journal.Add("frame 102"); });
    frame.OnCommand(107, [] { journal.Add("frame 107"); });
    TemplateKind kind = Kind(129);
    // The first factory is copied out because the replacement calls it to put the usual views
    // inside the child frame.
    auto make_view = kind.make_view;
    kind.make_view = [make_view](Document* doc, QWidget* parent) -> QWidget* {
      auto* child = new ChildFrame;
      auto* layout = new QVBoxLayout(child);
      layout->addWidget(make_view(doc, child));
      return child;
    };
    DocTemplate t(&frame, kind);
    QVERIFY(t.OpenDocumentFile(nullptr));
    journal.lines.clear();
    QVERIFY(frame.RouteCommand(101));
    QVERIFY(frame.RouteCommand(102));
    QCOMPARE(journal.lines, (std::vector<std::string>{"doc 101", "child 102"}));
    QVERIFY(!frame.QueryCommand(107).enabled);
    t.CloseAll();
    journal.lines.clear();
    // With the child window closed, 102 reaches the main frame's own handler, which the child had
    // hidden.
    QVERIFY(frame.RouteCommand(102));
    QCOMPARE(journal.lines, std::vector<std::string>{"frame 102"});
  }

  void eachDocumentKindShowsItsMenuBar() {
    MdiFrame frame;
    frame.SetMenu(128, {{"&File", 0, {{"&Connect", 57600}}}, {"&Help", 0, {{"&About", 57664}}}});
    // The menu's id 129 matches the template's resource id, and that ties this bar to its
    // documents; 128 is the bar shown with no document open.
    frame.SetMenu(129, {{"&File", 0, {{"E&xit", 57665}}}, {"&Edit", 0, {{"&Delete", 32772}}}, {"&Window", 0, {}}});
    frame.show();
    QCOMPARE(MenuTitles(frame), (std::vector<std::string>{"&File", "&Help"}));
    DocTemplate t(&frame, Kind(129));
    Document* doc = t.OpenDocumentFile(nullptr);
    QVERIFY(doc);
    QCOMPARE(MenuTitles(frame), (std::vector<std::string>{"&File", "&Edit", "&Window"}));
    // Closing the window through its own close (the user's way) runs the
    // document's close handler and brings back the frame's menu.
    journal.lines.clear();
    t.WindowOf(doc)->close();
    // Retries while events are processed, because the document may be dropped only after close()
    // has returned.
    QTRY_VERIFY(t.Documents().empty());
    QCOMPARE(journal.lines, std::vector<std::string>{"close"});
    QCOMPARE(MenuTitles(frame), (std::vector<std::string>{"&File", "&Help"}));
  }

  // Child windows open inside the frame's client area, each one cascaded
  // from the one before, however many are opened; Ctrl+F4 closes the
  // active one (its document's close handler runs).
  void childWindowsOpenInsideTheAreaAndCtrlF4ClosesTheActiveOne() {
    MdiFrame frame;
    frame.resize(900, 600);
    frame.show();
    // Geometry is compared below, so the frame must really be on screen with its layout done.
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    DocTemplate t(&frame, Kind(131));
    // Child windows are placed in the viewport's coordinates, so its rectangle is the one to
    // compare with.
    QRect area = frame.MdiArea()->viewport()->rect();
    std::vector<QPoint> corners;
    // Twelve windows, so that a cascade that kept stepping down and right without turning back
    // would be likely to leave the area.
    for (int i = 0; i < 12; ++i) {
      Document* doc = t.OpenDocumentFile(nullptr);
      QVERIFY(doc);
      QMdiSubWindow* window = t.WindowOf(doc);
      QVERIFY(window->isVisible());
      QVERIFY2(area.contains(window->geometry()), qPrintable(QString("window %1 at %2,%3 %4x%5 outside %6x%7")
                                                                .arg(i)
                                                                .arg(window->x())
                                                                .arg(window->y())
                                                                .arg(window->width())
                                                                .arg(window->height())
                                                                .arg(area.width())
                                                                .arg(area.height())));
      corners.push_back(window->pos());
    }
    QVERIFY(corners[1] != corners[0]);  // cascaded, not stacked
    journal.lines.clear();
    // Shortcuts fire only in the active window, so the frame is activated before the key is sent.
    frame.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&frame));
    QMdiSubWindow* active = frame.MdiArea()->activeSubWindow();
    QVERIFY(active);
    QAction* closeAction = frame.findChild<QAction*>("closeChild");
    QVERIFY(closeAction);
    // Counts the triggers, so the key must fire the action exactly once.
    QSignalSpy spy(closeAction, &QAction::triggered);
    QTest::keyClick(active->widget(), Qt::Key_F4, Qt::ControlModifier);
    QCOMPARE(spy.count(), 1);
    // One of the twelve documents goes and eleven remain, after the event loop has had time to
    // finish the close.
    QTRY_COMPARE(t.Documents().size(), size_t(11));
    QCOMPARE(journal.lines, std::vector<std::string>{"close"});
    // Only the pointer's value is compared, since the window itself may have been deleted by now.
    QVERIFY(!frame.MdiArea()->subWindowList().contains(active));
  }

  void templatesOpenByScopeAndDropFailedDocuments() {
    MdiFrame frame;
    DocTemplate t(&frame, Kind(130));
    journal.lines.clear();
    Document* doc = t.OpenDocumentFile("\\\\ALPHA\\C:\\data");
    QVERIFY(doc);
    QCOMPARE(journal.lines.back(), std::string("open \\\\ALPHA\\C:\\data"));
    // The title is the second line of the template string "\nTest\nTST".
    QCOMPARE(doc->GetTitle(), std::string("Test"));
    QVERIFY(!t.OpenDocumentFile("bad"));
    TestDoc::fail = true;
    QVERIFY(!t.OpenDocumentFile(nullptr));
    TestDoc::fail = false;
    // Of three attempts only the first succeeded, and the failed ones must leave neither a
    // document nor, as the next check shows, a window.
    QCOMPARE(t.Documents().size(), size_t(1));
    QCOMPARE(frame.MdiArea()->subWindowList().size(), qsizetype(1));
  }

  void updateHintsReachOtherViews() {
    MdiFrame frame;
    // Two views of one document, so one can be the sender and the other the receiver.
    DocTemplate t(&frame, Kind(129, 2));
    Document* doc = t.OpenDocumentFile(nullptr);
    QVERIFY(doc);
    // The casts hold because the factory in Kind makes no other view type.
    auto* a = static_cast<TestView*>(doc->Views()[0]);
    auto* b = static_cast<TestView*>(doc->Views()[1]);
    // Opening may already have sent hints, so both lists start empty here.
    a->hints.clear();
    b->hints.clear();
    doc->UpdateAllViews(a, 17);
    // The sender is left out because it already knows of its change; with a null sender, below, it
    // is told as well.
    QVERIFY(a->hints.empty());
    QCOMPARE(b->hints, std::vector<uint32_t>{17});
    doc->UpdateAllViews(nullptr, 3);
    QCOMPARE(a->hints, std::vector<uint32_t>{3});
  }

  void promptsAndTooltipsComeFromTheStringTable() {
    MdiFrame frame;
    frame.CreateStatusBar();
    frame.SetMenu(128, {{"&File", 0, {{"&Thing", 100}, {"App", 103}}}});
    frame.CreateToolBar(59392, {{100, ""}, {0, ""}, {103, ""}});
    QCOMPARE(frame.Action(100)->statusTip(), QString("Does the view's thing"));
    QCOMPARE(frame.Action(100)->toolTip(), QString("View Thing"));
    QCOMPARE(frame.Action(103)->statusTip(), QString("Application command"));
    QCOMPARE(frame.MessageText(), std::string("For Help, press F1"));
    // Sends the event by hand that Qt sends when the pointer rests on a menu item; an empty tip,
    // below, brings back the idle text.
    QStatusTipEvent tip("Does the view's thing");
    QApplication::sendEvent(&frame, &tip);
    QCOMPARE(frame.MessageText(), std::string("Does the view's thing"));
    QStatusTipEvent none("");
    QApplication::sendEvent(&frame, &none);
    QCOMPARE(frame.MessageText(), std::string("For Help, press F1"));
  }

  void toolbarStateIsKeptInTheProfile() {
    {
      // This frame is destroyed at the end of the block, so the next one can learn the state only
      // from the profile.
      MdiFrame frame;
      frame.CreateToolBar(59392, {{100, ""}});
      frame.show();
      QCOMPARE(frame.toolBarArea(frame.ToolBar()), Qt::TopToolBarArea);
      // Both the place and the visibility are changed from their defaults, so a load that did
      // nothing would be noticed.
      frame.addToolBar(Qt::LeftToolBarArea, frame.ToolBar());
      frame.ToolBar()->hide();
      frame.SaveBarState("BarState");
    }
    MdiFrame again;
    again.CreateToolBar(59392, {{100, ""}});
    again.show();
    again.LoadBarState("BarState");
    QCOMPARE(again.toolBarArea(again.ToolBar()), Qt::LeftToolBarArea);
    QVERIFY(!again.ToolBar()->isVisible());
    // A damaged state changes nothing.
    Profile::WriteBinary("Damaged", "State", {9, 9, 9});
    MdiFrame third;
    third.CreateToolBar(59392, {{100, ""}});
    third.show();
    // The bar must stay at the top and visible, which are the defaults and not the left, hidden
    // state saved above.
    third.LoadBarState("Damaged");
    QCOMPARE(third.toolBarArea(third.ToolBar()), Qt::TopToolBarArea);
    QVERIFY(third.ToolBar()->isVisible());
  }

  void dialogsFindControlsByIdAndTheSeamAnswersThem() {
    Dialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    // Bind hands back the widget it was given, so a control can be numbered and laid out in one
    // step.
    layout->addWidget(dialog.Bind(1069, new QLineEdit(&dialog)));
    layout->addWidget(dialog.AddOkCancel());
    QVERIFY(qobject_cast<QLineEdit*>(dialog.Control(1069)));
    // The two buttons answer to ids 1 and 2 without being bound here.
    QVERIFY(dialog.Control(1));
    QVERIFY(dialog.Control(2));
    QVERIFY(!dialog.Control(4242));
    // Runs in place of the dialog's own loop, so it can fill in a field and confirm as a user
    // would, with nothing waiting for input.
    SetModalAnswerer([](QDialog& d) {
      qobject_cast<QLineEdit*>(Dialog::Control(&d, 1069))->setText("12");
      return IDOK;
    });
    QCOMPARE(dialog.DoModal(), int(IDOK));
    QCOMPARE(qobject_cast<QLineEdit*>(dialog.Control(1069))->text(), QString("12"));
    // The answerer is process-wide, so it is removed before other tests open dialogs.
    SetModalAnswerer(nullptr);

    std::vector<MessageBoxCall> seen;
    SetMessageBoxAnswerer([&](const MessageBoxCall& call) {
      seen.push_back(call);
      return IDYES;
    });
    QCOMPARE(MessageBox("Delete it?", MB_YESNO | MB_ICONQUESTION, "Gravonel"), int(IDYES));
    // The lambda refers to the local vector, so it must be gone before this test returns.
    SetMessageBoxAnswerer(nullptr);
    QCOMPARE(seen.size(), size_t(1));
    QCOMPARE(seen[0].text, std::string("Delete it?"));
    // The answerer gets the type whole, with the button and icon bits together.
    QCOMPARE(seen[0].type, unsigned(MB_YESNO | MB_ICONQUESTION));
  }

  // The library the programs users run load answers nothing from the
  // environment: with GV_UI_ANSWER_LOG set and no answerer installed, a
  // Yes/No box is really shown and waits for its button (here No, pressed
  // by the test), and nothing is written to the named file.
  void theShippedSeamIgnoresTheAnswerLogVariable() {
    std::string log = dir_.str() + "/answers";
    setenv("GV_UI_ANSWER_LOG", log.c_str(), 1);
    QString shownText;
    // MessageBox blocks in its own event loop, so only a timer that fires inside that loop can
    // press the button.
    QTimer press;
    QObject::connect(&press, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // The timer may fire before the box is up, so it simply tries again 10 ms later.
      if (!box || !box->isVisible()) return;
      // Stopped before the click, so that no further tick acts while the box closes.
      press.stop();
      shownText = box->text();
      box->button(QMessageBox::No)->click();
    });
    press.start(10);
    int answer = MessageBox("Delete object C:\\data.  Are you sure? ", MB_YESNO | MB_ICONQUESTION);
    unsetenv("GV_UI_ANSWER_LOG");
    QCOMPARE(answer, int(IDNO));
    QCOMPARE(shownText, QString("Delete object C:\\data.  Are you sure? "));
    QVERIFY(!QFile::exists(QString::fromStdString(log)));
  }

  // A sheet opens showing every tab whole (no scroll arrows) and large
  // enough for the largest page's preferred size, within the screen.
  void aSheetOpensWithAllTabsAndItsLargestPageInView() {
    PropertySheet sheet("Gravonel - Properties for Default");
    // With the large page below, seven tabs have to fit side by side, some with long captions.
    for (const char* caption : {"Quota", "Threshold1(Highest)", "Threshold2", "Threshold3", "Threshold4",
                                "Threshold5(Lowest)"})
      sheet.AddPage(new Page(caption));
    auto* large = new Page("Large");
    // Only the last page asks for a size, yet the first page is measured at the end, so the sheet
    // must size itself for all its pages and not just the one in view.
    large->SetPreferredSize(QSize(620, 380));
    sheet.AddPage(large);
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QRect screen = sheet.screen()->availableGeometry();
    QVERIFY(sheet.width() <= screen.width() && sheet.height() <= screen.height());
    QTabBar* bar = sheet.TabBar();
    // Each tab must lie inside the bar; one that was scrolled away or cut off would reach past its
    // edge.
    for (int i = 0; i < bar->count(); ++i)
      QVERIFY2(bar->rect().contains(bar->tabRect(i)) && bar->tabRect(i).right() < bar->width(),
               qPrintable(bar->tabText(i)));
    QVERIFY(sheet.Page(0)->width() >= 620 && sheet.Page(0)->height() >= 380);
  }

  void propertyPagesBuildLateRefuseToBeLeftAndOkOnlyShownOnes() {
    PropertySheet sheet("Quota");
    auto* quota = new Page("Quota");
    auto* one = new Page("Threshold 1");
    auto* two = new Page("Threshold 2");
    sheet.AddPage(quota);
    sheet.AddPage(one);
    sheet.AddPage(two);
    // Adding a page must not build it; that waits until the page is first shown.
    QCOMPARE(quota->created + one->created + two->created, 0);
    sheet.show();
    QCOMPARE(quota->created, 1);
    QCOMPARE(one->created, 0);
    QVERIFY(quota->Control(1001));
    QVERIFY(sheet.SetActivePage(1));
    QCOMPARE(one->created, 1);
    QVERIFY(sheet.SetActivePage(0));
    QCOMPARE(quota->created, 1);  // built once
    quota->may_leave = false;
    // The refusal comes from the page being left, and the page asked for must not even be built.
    QVERIFY(!sheet.SetActivePage(2));
    QCOMPARE(sheet.ActiveIndex(), 0);
    QCOMPARE(two->created, 0);
    // A tab click is refused the same way.
    sheet.findChild<QTabWidget*>("tabs")->setCurrentIndex(2);
    QCOMPARE(sheet.ActiveIndex(), 0);
    // The tab widget has already moved to index 2 by itself, so the sheet must put it back to 0
    // for tabs and page to agree.
    QCOMPARE(sheet.findChild<QTabWidget*>("tabs")->currentIndex(), 0);
    QVERIFY(!sheet.PressOK());  // the active page refuses to be left
    quota->may_leave = true;
    QVERIFY(sheet.PressOK());
    QCOMPARE(quota->oks, 1);
    // This page is no longer active but was shown once, so it is asked as well.
    QCOMPARE(one->oks, 1);
    QCOMPARE(two->oks, 0);  // never shown
  }

  void oneCopyPerUser() {
    gvtest::TempDir runtime("rt");
    ::chmod(runtime.str().c_str(), 0700);
    // The XDG convention wants the runtime directory open to its owner alone, hence the mode 0700
    // set on it first.
    setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    int activations = 0;
    {
      SingleInstance first("TestClass");
      // The callback refers to the counter, which is declared outside the block and so outlives
      // the instance.
      first.SetOnActivate([&] { ++activations; });
      QVERIFY(first.Acquire());
      SingleInstance second("TestClass");
      // The failed attempt has a second effect: it activates the first copy, which is counted
      // next.
      QVERIFY(!second.Acquire());
      // The notice arrives through the event loop, so the check retries while events are
      // processed.
      QTRY_COMPARE(activations, 1);
    }
    SingleInstance after("TestClass");  // the first has gone
    QVERIFY(after.Acquire());
    setenv("XDG_RUNTIME_DIR", "", 1);
  }

  // The grid's own calls count rows and columns from 1, while Qt's item() counts from 0:
  // SetProgress(1, 1, ...) fills the cell read as item(0, 0).
  void gridDrawsBarsAndIconsAndReportsClicks() {
    Grid grid;
    grid.SetColumns({"% Used", "Object", "User", "Current Used"},
                    {Grid::kProgress, Grid::kText, Grid::kIconText, Grid::kTextRight});
    grid.SetRowCount(2);
    grid.SetProgress(1, 1, 50, QColor(255, 0, 0), "50 %");
    grid.SetText(1, 2, "C:\\data");
    QPixmap icon(16, 16);
    icon.fill(QColor(0, 0, 255));
    grid.SetIconText(1, 3, icon, "Default");
    grid.SetText(1, 4, "1,024");
    grid.SetRowId(1, 42);
    grid.SetText(2, 2, "C:\\other");
    grid.setColumnWidth(0, 100);
    grid.resize(500, 200);
    grid.show();
    QCOMPARE(grid.RowId(1), uint64_t(42));
    // A row that was never given an id reports 0.
    QCOMPARE(grid.RowId(2), uint64_t(0));
    QCOMPARE(grid.Text(1, 4), std::string("1,024"));
    QCOMPARE(grid.Percent(1, 1), 50);
    QVERIFY(grid.item(0, 3)->textAlignment() & Qt::AlignRight);
    QVERIFY(!(grid.item(0, 1)->flags() & Qt::ItemIsEditable));
    // The bar: filled in its colour up to the percentage, the rest in the
    // background; the icon 3 pixels from the cell's left edge.
    QImage image = grid.viewport()->grab().toImage();
    QRect bar = grid.visualItemRect(grid.item(0, 0));
    // Taken 4 pixels in and 2 down, near the top edge and away from the "50 %" text in the middle.
    // In a column 100 wide, half is filled, so the left sample is red and the right one is
    // background.
    QCOMPARE(QColor(image.pixel(bar.left() + 4, bar.top() + 2)), QColor(255, 0, 0));
    QCOMPARE(QColor(image.pixel(bar.right() - 4, bar.top() + 2)), grid.palette().color(QPalette::Base));
    QRect user = grid.visualItemRect(grid.item(0, 2));
    // The icon starts 3 pixels in and is 16 wide, so 3 + 8 hits its middle.
    QCOMPARE(QColor(image.pixel(user.left() + 3 + 8, user.center().y())), QColor(0, 0, 255));
    QSignalSpy header(&grid, &Grid::headerClicked);
    // Emits Qt's own signal with section 2, counted from 0, which the grid must pass on as column
    // 3.
    emit grid.horizontalHeader()->sectionClicked(2);
    QCOMPARE(header.count(), 1);
    QCOMPARE(header.at(0).at(0).toInt(), 3);
    QSignalSpy twice(&grid, &Grid::rowDoubleClicked);
    // Item (1, 1) is row 2, column 2 in the grid's own counting, the numbers checked below.
    QRect object = grid.visualItemRect(grid.item(1, 1));
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, Qt::ShiftModifier, object.center());
    QCOMPARE(twice.count(), 1);
    QCOMPARE(twice.at(0).at(0).toInt(), 2);
    QCOMPARE(twice.at(0).at(1).toInt(), 2);
    QCOMPARE(twice.at(0).at(2).value<Qt::KeyboardModifiers>(), Qt::KeyboardModifiers(Qt::ShiftModifier));
  }

  // A text wider than its column stays on one line (elided), never broken
  // onto a second line the row has no room for: its ink is one line high.
  void aLongTextStaysOnOneLine() {
    Grid grid;
    grid.SetColumns({"Object"}, {Grid::kText});
    grid.SetRowCount(1);
    grid.SetText(1, 1, "C:\\projects\\team\\reports\\2026");
    // Wide enough for "C:\projects" and 8 pixels more, so the full path cannot fit.
    grid.setColumnWidth(0, grid.fontMetrics().horizontalAdvance("C:\\projects") + 8);
    // Three lines high, so that wrapped text would have room to show and be caught.
    grid.verticalHeader()->resizeSection(0, 3 * grid.fontMetrics().height());
    grid.resize(400, 200);
    grid.show();
    QImage image = grid.viewport()->grab().toImage();
    QRect cell = grid.visualItemRect(grid.item(0, 0));
    QColor base = grid.palette().color(QPalette::Base);
    // First and last pixel row that hold ink; only dark pixels that differ from the background
    // count, and -1 means none was found.
    int top = -1, bottom = -1;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
      for (int x = cell.left() + 1; x < cell.right(); ++x)
        if (QColor(image.pixel(x, y)) != base && QColor(image.pixel(x, y)).lightness() < 128) {
          if (top < 0) top = y;
          bottom = y;
        }
    QVERIFY2(top >= 0, "the text is drawn");
    // Text on one line spans less than a line height from its first to its last inked row, while a
    // second line would push it past that.
    QVERIFY2(bottom - top < grid.fontMetrics().height(),
             qPrintable(QString("ink from %1 to %2, one line is %3").arg(top).arg(bottom).arg(grid.fontMetrics().height())));
  }

  void workersHandResultsToTheGuiThread() {
    QThread* gui = QThread::currentThread();
    QThread* ran_on = nullptr;
    bool ran = false;
    // The worker only queues the call and ends; the inner function must run later, on the GUI
    // thread.
    std::thread worker([&] { PostToGui([&] {
      ran_on = QThread::currentThread();
      ran = true;
    }); });
    worker.join();
    // Retrying here runs the event loop, which is what lets the queued call execute.
    QTRY_VERIFY(ran);
    // Had the call run directly on the worker, this would hold the worker's thread instead.
    QCOMPARE(ran_on, gui);
  }
};

// Supplies main with the application object that widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(UiTest)
#include "test_ui.moc"
