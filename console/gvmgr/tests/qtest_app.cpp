// GVMgr in process, offscreen: options read from a profile (damaged values
// included) and written at exit, the monitor frequency kept within its
// bounds, the About box and the splash from the product key, server texts
// bounded in the properties dialog, the splash dismissed by a key, and a
// whole start with a Configure window over computers that cannot be
// reached: a message naming each computer, the console stays up, closing
// writes the window and bar keys, and a screenshot is saved for review; a
// load over a quota the server cannot give back whole.
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "GVMgrTestKit.h"
#include "MainFrame.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "SplashWnd.h"
#include "TestQuotaServer.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "gvtest/TempDir.h"
#include "machine/Init.h"
#include "nt/Machine.h"
#include "ui/DocView.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/Registry.h"

using namespace gvmgr;

namespace {

// Drives the console's application object, dialogs and splash directly and compares what they hold
// with registry values that the tests write first. One machine root, made at the start, serves the
// whole run, and tests that cannot do without it skip. The profile and the recorded message boxes
// are emptied before each test, so options start from their defaults and a test counts only its
// own messages. Message boxes are answered by a recorder, modal dialogs by an answerer that a test
// must set before it runs the command.
const char kProfileRoot[] = "Software\\Corvath\\Gravonel";

// Removes every section of the console's profile.
void ClearProfile() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kProfileRoot, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  // The names are collected first and deleted after the enumeration. RegEnumKeyExA goes by index,
  // so deleting inside the loop would move the remaining keys down and some would be passed over.
  std::vector<std::string> sections;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // The size goes in as the room in the buffer and comes back as the length of the name, so it
    // is set again each round. Otherwise a short name would leave too little room for a longer one
    // after it.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    sections.push_back(name);
  }
  RegCloseKey(key);
  for (const std::string& s : sections) RegDeleteKeyA(HKEY_CURRENT_USER, (std::string(kProfileRoot) + "\\" + s).c_str());
}

// Writes straight to the registry instead of through ui::Profile, so that a test can store a value
// of any type and any bytes, such as a binary value where the console expects a number or a text.
void SetRaw(const std::string& section, const char* entry, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_CURRENT_USER, (std::string(kProfileRoot) + "\\" + section).c_str(), 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegSetValueExA(key, entry, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
}

// Stores a text in the product key or, when the value is null, deletes it. Deleting a value that
// is not there counts as success, since the caller only needs it to be absent afterwards. The
// result is false if the key cannot be opened for writing.
bool SetProduct(const char* name, const char* value) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath\\Gravonel\\2.1", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  // The size of a REG_SZ value includes its closing zero: "118" is stored as 4 bytes.
  LONG rc = value ? RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                   static_cast<DWORD>(std::strlen(value) + 1))
                  : RegDeleteValueA(key, name);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS || (!value && rc == ERROR_FILE_NOT_FOUND);
}

}  // namespace

// Qt Test runs the private slots in the order they are declared and calls init before each one.
// For a test with data it does so before every row, so a value stored by one row of
// optionsFromTheProfile is gone when the next row starts.
class GVMgrAppTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_{"gvmgr"};
  bool machine_ = false;
  std::vector<ui::MessageBoxCall> boxes_;

 private slots:
  void initTestCase() {
    std::string error;
    // The result is kept, not asserted, so that tests which need no machine root still run when
    // none can be made.
    machine_ = gvmgrtest::InitConsoleMachine(dir_.str(), &error);
    LoadStrings();
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call);
      return ui::IDOK;
    });
  }

  void init() {
    ClearProfile();
    boxes_.clear();
  }

  void optionsFromTheProfile_data() {
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("text");  // "" = not stored; "dword:N" = a number
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("expect");
    QTest::newRow("empty profile: lists") << "" << "" << "" << "computers" << "";
    QTest::newRow("empty profile: switches") << "" << "" << "" << "switches" << "1111";
    QTest::newRow("empty profile: format") << "" << "" << "" << "format" << "32804";
    QTest::newRow("empty profile: frequency") << "" << "" << "" << "frequency" << "5";
    QTest::newRow("list gets its last ;") << "Management" << "Computer" << "ALPHA;BETA" << "computers" << "ALPHA;BETA;";
    QTest::newRow("YES is on") << "Management" << "Connect_Locally" << "YES" << "switches" << "1111";
    // The third digit of the switches is Connect_Locally, so 1101 means that it alone is off: the
    // text "true" does not count as on, while "YES" in the row above does.
    QTest::newRow("true is off") << "Management" << "Connect_Locally" << "true" << "switches" << "1101";
    QTest::newRow("detail") << "Report" << "Output_Format" << "detail" << "format" << "32805";
    QTest::newRow("frequency as text") << "Monitor" << "Frequency" << "42" << "frequency" << "42";
    QTest::newRow("damaged frequency") << "Monitor" << "Frequency" << "5x" << "frequency" << "5";
    // Numbers outside the range are moved to its nearer end and not replaced by the default of 5:
    // 0 and -7 become 1, and 100000 becomes 3600.
    QTest::newRow("frequency 0 kept at the floor") << "Monitor" << "Frequency" << "dword:0" << "frequency" << "1";
    QTest::newRow("negative frequency") << "Monitor" << "Frequency" << "dword:-7" << "frequency" << "1";
    QTest::newRow("huge frequency kept at the cap") << "Monitor" << "Frequency" << "dword:100000" << "frequency"
                                                    << "3600";
    QTest::newRow("binary list is no text") << "Management" << "Computer" << "binary" << "computers" << "";
  }
  void optionsFromTheProfile() {
    QFETCH(QString, section);
    QFETCH(QString, entry);
    QFETCH(QString, text);
    QFETCH(QString, what);
    QFETCH(QString, expect);
    if (text.startsWith("dword:")) {
      // The number is read after the six characters of "dword:" and stored as its four bytes. For
      // "dword:-7" these are the bits 0xFFFFFFF9, which must be read back as a signed number to
      // end at the floor and not at the cap.
      int32_t v = text.mid(6).toInt();
      SetRaw(section.toStdString(), entry.toUtf8().constData(), REG_DWORD, &v, 4);
    } else if (text == "binary") {
      const char bytes[] = {'\x01', '\xff', 'A'};
      SetRaw(section.toStdString(), entry.toUtf8().constData(), REG_BINARY, bytes, 3);
    } else if (!text.isEmpty()) {
      ui::Profile::WriteString(section.toStdString(), entry.toStdString(), text.toStdString());
    }
    CGVMgrApp app;
    app.ReadOptions();
    QString got;
    if (what == "computers") got = QString::fromStdString(app.computers);
    // Each switch gives one digit, in the order confirm delete, save settings, connect locally,
    // expand all. The expected texts in the data rows rely on this order.
    if (what == "switches")
      got = QString("%1%2%3%4").arg(app.confirmDelete).arg(app.saveSettings).arg(app.connectLocally).arg(app.expandAll);
    if (what == "format") got = QString::number(app.outputFormat);
    if (what == "frequency") got = QString::number(app.monitorFrequency);
    QCOMPARE(got, expect);
  }

  void saveSettingsOffWritesOnlyTheListsAndTheSwitch() {
    ui::Profile::WriteString("Management", "Confirm_Delete", "no");
    ui::Profile::WriteInt("Monitor", "Frequency", 9);
    CGVMgrApp app;
    app.ReadOptions();
    // The values set here differ from the stored ones (true against "no", 30 against 9), so a
    // write that should not happen would show in the checks below.
    app.saveSettings = false;
    app.confirmDelete = true;
    app.monitorFrequency = 30;
    app.computers = "ALPHA;";
    app.unreachable = "GAMMA;";
    app.WriteOptions();
    QCOMPARE(ui::Profile::GetString("Management", "Save_Setting", ""), std::string("no"));
    QCOMPARE(ui::Profile::GetString("Management", "Computer", ""), std::string("ALPHA;"));
    QCOMPARE(ui::Profile::GetString("Management", "CompUnreach", ""), std::string("GAMMA;"));
    QCOMPARE(ui::Profile::GetString("Management", "Confirm_Delete", ""), std::string("no"));
    QCOMPARE(ui::Profile::GetInt("Monitor", "Frequency", 0), 9);
    // The same values are now written, which shows that only the switch held them back before.
    app.saveSettings = true;
    app.WriteOptions();
    QCOMPARE(ui::Profile::GetString("Management", "Confirm_Delete", ""), std::string("yes"));
    QCOMPARE(ui::Profile::GetInt("Monitor", "Frequency", 0), 30);
  }

  void frequencyDialogKeepsItsBounds() {
    CGVMgrApp app;
    app.monitorFrequency = 5;
    // 0 and 3601 lie just outside the range on either side. The others are letters, a negative
    // number and an empty text.
    for (const char* typed : {"0", "abc", "3601", "-1", ""}) {
      boxes_.clear();
      // Starts as true so that the check below also fails if the command never opens the dialog
      // and the answerer is not called.
      bool accepted = true;
      // Plays the user: types the text, presses OK and reports how that ended. When the dialog
      // refuses the text, its result is not Accepted after accept(), and the answer becomes
      // IDCANCEL, as if the user had then given up.
      ui::SetModalAnswerer([&](QDialog& d) {
        qobject_cast<QLineEdit*>(ui::Dialog::Control(&d, IDC_FREQUENCY))->setText(typed);
        d.accept();
        accepted = d.result() == QDialog::Accepted;
        return accepted ? ui::IDOK : ui::IDCANCEL;
      });
      app.OnMonitorFrequency();
      QVERIFY2(!accepted, typed);
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(boxes_[0].text, std::string("Enter a number of seconds from 1 to 3600."));
      QCOMPARE(app.monitorFrequency, 5u);
    }
    // Takes the place of the loop's answerer before the command runs again, because that one
    // refers to variables which ended with the loop.
    ui::SetModalAnswerer([](QDialog& d) {
      qobject_cast<QLineEdit*>(ui::Dialog::Control(&d, IDC_FREQUENCY))->setText("60");
      d.accept();
      return d.result() == QDialog::Accepted ? ui::IDOK : ui::IDCANCEL;
    });
    app.OnMonitorFrequency();
    ui::SetModalAnswerer(nullptr);
    QCOMPARE(app.monitorFrequency, 60u);
  }

  void aboutBoxAndSplashReadTheProductKey() {
    if (!machine_ || geteuid() != 0) QSKIP("the product key lies in a machine's HKLM, which only root may write");
    QVERIFY(SetProduct("RegisteredOwner", "Ada Admin"));
    QVERIFY(SetProduct("RegisteredOrganization", "Files Ltd"));
    QVERIFY(SetProduct("CurrentVersion", "2.1"));
    QVERIFY(SetProduct("ReleaseBuild", "118"));
    QVERIFY(SetProduct("ProductType", "Server"));
    {
      CAboutDlg about;
      QCOMPARE(about.VersionText(),
               std::string("Version 2.1 (Build 118)\nServer\n\nLicensed To:\n    Ada Admin\n    Files Ltd"));
      auto* label = qobject_cast<QLabel*>(about.Control(IDC_VERSION_TEXT));
      QVERIFY(label);
      QCOMPARE(label->text().toStdString(), about.VersionText());
      QCOMPARE(about.windowTitle(), QString("About Gravonel"));
      for (int id : {int(IDC_PRODUCT_NAME), int(IDC_VERSION_LABEL), int(IDC_SUPPORT_LABEL), int(IDC_LEGAL), 1}) QVERIFY(about.Control(id));
    }
    CSplashWnd::SetEnabled(true);
    CSplashWnd::Open(nullptr);
    QVERIFY(CSplashWnd::Instance());
    QCOMPARE(CSplashWnd::Instance()->Text(), std::string("Ada Admin\nFiles Ltd"));
    CSplashWnd::Close();
    // Without ProductType the About box shows nothing; the splash, which
    // needs only owner and organisation, still does.
    QVERIFY(SetProduct("ProductType", nullptr));
    {
      CAboutDlg about;
      QCOMPARE(about.VersionText(), std::string());
    }
    CSplashWnd::Open(nullptr);
    QCOMPARE(CSplashWnd::Instance()->Text(), std::string("Ada Admin\nFiles Ltd"));
    CSplashWnd::Close();
    QVERIFY(!CSplashWnd::Instance());
  }

  void splashGoesAtAKeyWhichIsEaten() {
    // The switch is static and belongs to no window, so a value set by an earlier test would still
    // hold. It is therefore set explicitly before both cases.
    CSplashWnd::SetEnabled(false);
    CSplashWnd::Open(nullptr);
    QVERIFY(!CSplashWnd::Instance());
    CSplashWnd::Close();  // nothing to close
    CSplashWnd::SetEnabled(true);
    CSplashWnd::Open(nullptr);
    QVERIFY(CSplashWnd::Instance());
    // The event is handed to the filter directly and never posted, so it can live on the stack and
    // be used twice: the first call closes the splash and reports the key as eaten, the second
    // finds no splash.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QVERIFY(CSplashWnd::FilterAppMessage(&key));
    QVERIFY(!CSplashWnd::Instance());
    QVERIFY(!CSplashWnd::FilterAppMessage(&key));  // no splash: passed on
  }

  void serverTextsAreBoundedBeforeTheyAreShown() {
    // Fields as a server may send them: full to the last byte, no zero.
    char version[8], build[8], type[20], owner[80], organization[80];
    std::memset(version, '7', sizeof version);
    std::memset(build, 'B', sizeof build);
    std::memset(type, 'T', sizeof type);
    std::memset(owner, 'O', sizeof owner);
    std::memset(organization, 'G', sizeof organization);
    // Each buffer goes in with its size, the only thing that marks its end here. The wanted text
    // has exactly 8, 8, 20, 80 and 80 characters from the fields; a read that looked for a zero
    // would run on into other memory.
    std::string text = VersionText(version, sizeof version, build, sizeof build, type, sizeof type, owner,
                                   sizeof owner, organization, sizeof organization);
    std::string want = "Version " + std::string(8, '7') + " (Build " + std::string(8, 'B') + ")\n" +
                       std::string(20, 'T') + "\n\nLicensed To:\n    " + std::string(80, 'O') + "\n    " +
                       std::string(80, 'G');
    QCOMPARE(text, want);
    CPropertiesDlg dialog(ui::Format(Str(IDS_PROPERTIES_FOR).c_str(), "ALPHA"), text);
    QCOMPARE(dialog.windowTitle(), QString("Properties for ALPHA"));
    QCOMPARE(qobject_cast<QLabel*>(dialog.Control(IDC_VERSION_TEXT))->text().toStdString(), want);
  }

  void startWithUnreachableComputersStaysUpAndClosingWritesKeys() {
    if (!machine_) QSKIP("no machine root could be made here");
    // A damaged profile: a placement that is no number, a binary frequency,
    // a computer name that is not a valid name and one nobody answers for.
    ui::Profile::WriteString("Management", "Computer", "BAD\\NAME;;NOSUCH1");
    ui::Profile::WriteString("Management", "Connect_Locally", "yes");
    ui::Profile::WriteString("MainWnd", "wp.showCmd", "zzz");
    const char garbage[] = {'\x00', '\x7f'};
    // A frequency stored as binary counts as not stored, so the default of 5 is expected after the
    // start.
    SetRaw("Monitor", "Frequency", REG_BINARY, garbage, 2);
    SetRaw("BarState", "State", REG_BINARY, garbage, 2);
    CGVMgrApp app;
    QVERIFY(app.InitInstance());
    CMainFrame* frame = app.Frame();
    QVERIFY(frame);
    QVERIFY(frame->isVisible());
    QCOMPARE(app.monitorFrequency, 5u);
    // One message for each listed computer; the local computer, added on
    // its own, fails silently (no quota server runs here).
    QCOMPARE(boxes_.size(), size_t(2));
    QCOMPARE(boxes_[0].text, ErrorTextOf(123) + "Unable to retrieve data from server BAD\\NAME.");
    QVERIFY2(QString::fromStdString(boxes_[1].text).endsWith("Unable to retrieve data from server NOSUCH1."),
             boxes_[1].text.c_str());
    // Computers that failed are taken out of the list, so the empty list is also what gets written
    // at exit.
    QCOMPARE(app.computers, std::string());
    // The Configure window is open, titled, with an empty store and no
    // connection.
    auto documents = app.configureTemplate->Documents();
    QCOMPARE(documents.size(), size_t(1));
    // The cast is unchecked: it relies on this template making documents of type CGVConfigDoc and
    // no other.
    auto* doc = static_cast<CGVConfigDoc*>(documents[0]);
    QCOMPARE(doc->GetTitle(), std::string("Gravonel Objects"));
    QVERIFY(doc->objStore);
    QVERIFY(doc->connections.empty());
    QCOMPARE(frame->MessageText(), std::string("For Help, press F1"));
    QVERIFY(frame->windowTitle().contains("Gravonel Objects"));
    // Commands: the application's toggles carry check marks; a key without
    // a handler anywhere (Ctrl+M) is disabled.
    QVERIFY(frame->QueryCommand(ID_SAVE_SETTINGS).checked);
    QVERIFY(!frame->QueryCommand(ID_NO_HANDLER).enabled);
    // Turns the option off from its default of on. The "no" read from the profile at the end of
    // the test comes from this command.
    QVERIFY(frame->RouteCommand(ID_EXPAND_ALL));
    QVERIFY(!app.expandAll);
    QVERIFY(frame->Action(ID_MONITOR_FREQUENCY));
    QCOMPARE(frame->Action(ID_MONITOR_FREQUENCY)->toolTip(), QString("Frequency"));
    QCOMPARE(frame->Action(ID_MONITOR_FREQUENCY)->statusTip(), QString("The frequency for the monitor refresh"));
    frame->resize(900, 600);
    QVERIFY(frame->grab().save(gvmgrtest::ShotFolder() + "/gvmgr-main-configure-empty.png"));
    // Closing writes the placement and the bar state, then exit the options.
    frame->close();
    QVERIFY(app.configureTemplate->Documents().empty());
    app.ExitInstance();
    // The test deletes the frame itself, after ExitInstance has run, and then clears the
    // application's pointer so that it does not outlive the frame while the application object
    // still exists.
    delete frame;
    app.SetMainFrame(nullptr);
    QCOMPARE(ui::Profile::GetInt("MainWnd", "wp.showCmd", -1), 1);
    QVERIFY(ui::Profile::GetInt("MainWnd", "wp.rcNormalPosition.right", 0) > 0);
    std::vector<uint8_t> state;
    QVERIFY(ui::Profile::GetBinary("BarState", "State", &state));
    // The damaged state stored before the start had 2 bytes, so a longer one proves that closing
    // wrote a new state over it.
    QVERIFY(state.size() > 2);
    QCOMPARE(ui::Profile::GetString("Management", "Expand_All", ""), std::string("no"));
    // The default "x" tells a stored empty list from one that is missing.
    QCOMPARE(ui::Profile::GetString("Management", "Computer", "x"), std::string());
  }

  // A quota the server cannot give back whole (206) between two ordinary
  // ones: the load goes on past it, both ordinary quotas are shown and the
  // one passed over is named; at the start (the document's load) and at a
  // Connect (the tree's load) alike.
  void aLoadGoesOnPastAQuotaTheServerCannotReturn() {
    if (!machine_) QSKIP("no machine root could be made here");
    auto serve = [next = size_t(0)](uint32_t code, const gvmgrtest::TestQuotaServer::Bytes&) mutable {
      std::vector<gvmgrtest::TestQuotaServer::Bytes> out;
      // Ending the context puts the walk back to its first entry. The position is kept in the
      // lambda itself between requests.
      if (code == gv::EndContext) next = 0;
      if (code != gv::GVGet__2) return out;
      const struct {
        const char* object;
        uint32_t status;
      } walk[] = {{"C:\\a", 0}, {"C:\\unreturnable", ERROR_FILENAME_EXCED_RANGE}, {"C:\\b", 0}};
      gv::GVServerCommunicationBaseDbRec reply;
      reply._uiCode = code;
      // This status stays in the reply once the entries are used up. Four requests in a row
      // therefore get 0, ERROR_FILENAME_EXCED_RANGE, 0 and 259, the last one ending the walk.
      reply._uiStatus = 259;
      if (next < std::size(walk)) {
        reply._clRecord.Clear();
        std::strcpy(reply._clRecord.GetMappedName(), walk[next].object);
        reply._clRecord.TurnAttributeOn(gv::GravonelBaseDbRec::eNoFileOwner);
        reply._clRecord.SetPermQuota(1 << 20);
        reply._uiStatus = walk[next].status;
        // The position moves on after the failing entry too, so the next request gets C:\b and not
        // the same failure again.
        ++next;
      }
      out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
      return out;
    };
    const std::string named =
        "These quotas of server CONSOLE could not be read whole and are not shown:\nC:\\unreturnable\n";
    // The server has to be up before the console opens, because the document's first load already
    // asks it for quotas.
    auto server = std::make_unique<gvmgrtest::TestQuotaServer>(serve);
    QVERIFY(server->started());
    gvmgrtest::Console console;
    console.app.computers = "CONSOLE;";
    QVERIFY(console.Open());
    CGVConfigDoc* doc = console.Doc();
    QVERIFY(doc && doc->treeView);
    CObjTreeView* tree = doc->treeView;
    // Looks the computer up again on each call, because disconnecting removes its item and
    // connecting makes a new one. Without an item the result is an empty list.
    auto objects = [tree] {
      std::vector<std::string> out;
      QTreeWidgetItem* computer = tree->ComputerItem("CONSOLE");
      for (int i = 0; computer && i < computer->childCount(); ++i)
        out.push_back(computer->child(i)->text(0).toStdString());
      return out;
    };
    QCOMPARE(objects(), (std::vector<std::string>{"C:\\a", "C:\\b"}));
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, named);

    // Disconnected, then connected again through the tree.
    tree->SelectItem(tree->ComputerItem("CONSOLE"));
    tree->OnDisconnect();
    QVERIFY(!tree->ComputerItem("CONSOLE"));
    // The old server is destroyed before the new one is made. A plain assignment would build the
    // second while the first still existed, and both would serve the same pipe.
    server.reset();
    server = std::make_unique<gvmgrtest::TestQuotaServer>(serve);
    QVERIFY(server->started());
    boxes_.clear();
    tree->ConnectComputer("CONSOLE");
    QCOMPARE(objects(), (std::vector<std::string>{"C:\\a", "C:\\b"}));
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, named);
  }

  void minimisedPlacementOpensNormalAndAnEmptyListConnectsNothing() {
    if (!machine_) QSKIP("no machine root could be made here");
    // The rectangle is stored as edges, not as a size: 840 - 40 gives the width of 800 and 630 -
    // 30 the height of 600 checked below. The show command 2 stands for minimised.
    const std::pair<const char*, int> placement[] = {
        {"wp.showCmd", 2},
        {"wp.rcNormalPosition.left", 40},
        {"wp.rcNormalPosition.top", 30},
        {"wp.rcNormalPosition.right", 840},
        {"wp.rcNormalPosition.bottom", 630},
    };
    for (auto [name, value] : placement) ui::Profile::WriteInt("MainWnd", name, value);
    // With no stored list and the local computer switched off there is nothing to connect to, so
    // no message may appear.
    ui::Profile::WriteString("Management", "Connect_Locally", "no");
    CGVMgrApp app;
    QVERIFY(app.InitInstance());
    CMainFrame* frame = app.Frame();
    QVERIFY(!frame->isMinimized());
    QCOMPARE(frame->geometry().width(), 800);
    QCOMPARE(frame->geometry().height(), 600);
    QVERIFY(boxes_.empty());
    auto* doc = static_cast<CGVConfigDoc*>(app.configureTemplate->Documents().at(0));
    QVERIFY(doc->connections.empty());
    QCOMPARE(doc->GetTitle(), std::string("Gravonel Objects"));
    frame->close();
    app.ExitInstance();
    delete frame;
    app.SetMainFrame(nullptr);
    // The window was opened normal, so closing replaces the stored 2 with 1.
    QCOMPARE(ui::Profile::GetInt("MainWnd", "wp.showCmd", -1), 1);
  }

  void templatesCommandLoadsTheNamesOnce() {
    ui::Profile::WriteString("Template", "Template_Name", "Small;Large");
    CGVMgrApp app;
    CMainFrame frame;
    app.SetMainFrame(&frame);
    // The Templates dialog the command runs is closed at once.
    ui::SetModalAnswerer([](QDialog&) { return int(ui::IDCANCEL); });
    QVERIFY(!app.templateMap);
    frame.OnTemplates();
    QVERIFY(app.templateMap);
    QCOMPARE(app.templateMap->size(), size_t(1));  // "Large" has no ";" after it
    QVERIFY(app.templateMap->count("Small"));
    // A second run keeps the map as it is.
    ui::Profile::WriteString("Template", "Template_Name", "Small;Large;Third;");
    // The map is changed by hand to make a reload visible: reading the profile again would bring
    // in Small, Large and Third, while a map left alone stays empty.
    app.templateMap->erase("Small");
    frame.OnTemplates();
    QCOMPARE(app.templateMap->size(), size_t(0));
    ui::SetModalAnswerer(nullptr);
    // The frame is a local declared after the application and is destroyed first, so the
    // application must let go of it before the test returns.
    app.SetMainFrame(nullptr);
  }

  // The recorder holds a pointer to this test object, so it is removed before the object goes
  // away.
  void cleanupTestCase() { ui::SetMessageBoxAnswerer(nullptr); }
};

QTEST_MAIN(GVMgrAppTest)
#include "qtest_app.moc"
