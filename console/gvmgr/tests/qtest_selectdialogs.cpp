// GVMgr's Select an Object and Select Domain dialogs (offscreen, labels
// console gui) against a quota server of the test on the real request pipe:
// only fixed and RAM drives shown, folders listed once and ordered folders
// first, Add, Remove and Add Branch on the object list; domains sorted, a
// typed domain or computer accepted or refused with the server's answers.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstring>
#include <map>
#include <mutex>

#include "GVMgrTestKit.h"
#include "Resources.h"
#include "SelectDomainDlg.h"
#include "SelectObjectDlg.h"
#include "TestQuotaServer.h"
#include "gv/GVCli.h"
#include "ui/Prompt.h"
#include "win32/NamedPipe.h"

using namespace gvmgr;
using Bytes = gvmgrtest::TestQuotaServer::Bytes;

namespace {

void Accept(QDialog& dialog) { dialog.accept(); }

// A server with drives A: (removable), C: and D: (fixed), E: (CD-ROM), F:
// (network), R: (RAM) and G: (whose information fails), and folders
// (name ending in "/" is a folder).
class BrowseServer {
 public:
  BrowseServer()
      : server_([this](uint32_t code, const Bytes& body) {
          std::vector<Bytes> out;
          if (code == gv::GVGetDevices) {
            gv::GVServerCommunicationFileRec reply;
            const char list[] = "A:\\\0C:\\\0D:\\\0E:\\\0F:\\\0G:\\\0R:\\\0";
            std::memcpy(reply._acText, list, sizeof list);
            reply._uiCode = code;
            reply._uiStatus = sizeof list - 1;
            out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
          } else if (code == gv::GVGetDeviceInfo) {
            gv::GVServerCommunicationParseRec request;
            std::memcpy(&request, body.data(), std::min(body.size(), sizeof request));
            static const std::map<char, uint32_t> types = {{'A', 2}, {'C', 3}, {'D', 3}, {'E', 5}, {'F', 4}, {'R', 6}};
            gv::GVServerCommunicationParseRec reply;
            reply._uiCode = code;
            auto it = types.find(request._acName[0]);
            if (it == types.end())
              reply._uiStatus = 21;
            else
              reply._uiDriveType = it->second;
            out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
          } else if (code == gv::GVGetFiles) {
            gv::GVServerCommunicationFileRec request;
            std::memcpy(&request, body.data(), std::min(body.size(), sizeof request));
            std::string dir(request._acText);
            {
              std::lock_guard<std::mutex> lock(mutex_);
              listed_.push_back(dir);
            }
            for (const std::string& entry : Entries(dir)) {
              gv::GVServerCommunicationFileRec reply;
              reply._uiCode = code;
              bool folder = entry.back() == '/';
              std::string name = folder ? entry.substr(0, entry.size() - 1) : entry;
              std::strcpy(reply._acText, name.c_str());
              reply._uiIsDirectory = folder;
              out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
            }
            // A file record with the listing's end status ends the stream.
            gv::GVServerCommunicationFileRec end;
            end._uiCode = code;
            end._uiStatus = gv::kGVStatusNoMoreFiles;
            out.push_back(gvmgrtest::TestQuotaServer::Message(end));
          }
          return out;
        }) {}
  bool started() const { return server_.started(); }
  std::vector<std::string> listed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listed_;
  }

 private:
  static std::vector<std::string> Entries(const std::string& dir) {
    if (dir == "C:") return {"readme.txt", "DATA/", "apps/", "Zeta/", "b.txt"};
    if (dir == "C:\\DATA") return {"USERS/", "x.log", "ARCHIVE/", "SHARED/", "a.doc"};
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> listed_;
  gvmgrtest::TestQuotaServer server_;  // last: it goes first
};

QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; i < parent->childCount(); ++i)
    if (parent->child(i)->text(0) == text) return parent->child(i);
  return nullptr;
}

QStringList Texts(QTreeWidgetItem* parent) {
  QStringList out;
  for (int i = 0; i < parent->childCount(); ++i) out << parent->child(i)->text(0);
  return out;
}

// A server of domains (in the order given) that answers code 22 from a
// table of machine/domain pairs that are controllers.
class DomainServer {
 public:
  DomainServer(std::vector<std::string> domains, uint32_t endStatus, std::vector<std::string> controllers)
      : domains_(std::move(domains)),
        controllers_(std::move(controllers)),
        server_([this, endStatus](uint32_t code, const Bytes& body) {
          std::vector<Bytes> out;
          if (code == gv::GVGetDomains) {
            for (const std::string& d : domains_) {
              gv::GVServerCommunicationUserRec reply;
              reply._uiCode = code;
              std::strcpy(reply._acName, d.c_str());
              out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
            }
            gv::GVServerCommunicationUserRec end;
            end._uiCode = code;
            end._uiStatus = endStatus;
            out.push_back(gvmgrtest::TestQuotaServer::Message(end));
          } else if (code == gv::GVIsPdcBdc) {
            gv::GVServerCommunicationNodeRec request;
            std::memcpy(&request, body.data(), std::min(body.size(), sizeof request));
            std::string pair = std::string(request._acMachine) + "/" + request._acDomain;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              asked_.push_back(pair);
            }
            bool yes = std::find(controllers_.begin(), controllers_.end(), pair) != controllers_.end();
            out.push_back(gvmgrtest::TestQuotaServer::Status(code, yes ? 0 : gv::kGVStatusNotController));
          }
          return out;
        }) {}
  bool started() const { return server_.started(); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::vector<std::string> domains_;
  std::vector<std::string> controllers_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  gvmgrtest::TestQuotaServer server_;  // last: it goes first
};

QStringList ListTexts(QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

}  // namespace

class SelectDialogsTest : public gvmgrtest::ServerWindowTest {
  Q_OBJECT
 public:
  SelectDialogsTest() : ServerWindowTest("gvmgrselect") {}

 private slots:
  void initTestCase() { InitServer(); }
  void init() { ClearBoxes(); }

  void objectTreeShowsFixedAndRamDrivesAndListsFoldersOnce() {
    BrowseServer server;
    QVERIFY(server.started());
    gv::GVCli cli;
    CSelectObjectDlg dialog("ALPHA", "C:\\OLD", nullptr);
    dialog.SetClient(&cli);
    dialog.OnInitDialog();
    QCOMPARE(dialog.windowTitle(), QString("Select an object on node \\\\ALPHA"));
    QTreeWidget* tree = dialog.Tree();
    QCOMPARE(Texts(tree->invisibleRootItem()), (QStringList{"C:", "D:", "R:"}));
    // OK stays off at the opening even with a text passed in.
    QVERIFY(!dialog.Button(ui::IDOK)->isEnabled());
    QVERIFY(!dialog.Button(IDC_OBJECT_ADD_BRANCH)->isEnabled());

    QTreeWidgetItem* c = tree->topLevelItem(0);
    tree->setCurrentItem(c);
    c->setExpanded(true);
    QCOMPARE(Texts(c), (QStringList{"apps", "DATA", "Zeta", "b.txt", "readme.txt"}));
    QCOMPARE(CSelectObjectDlg::GetItemPath(c), std::string("C:"));
    QCOMPARE(CSelectObjectDlg::GetItemPath(Child(c, "DATA")), std::string("C:\\DATA"));
    c->setExpanded(false);
    c->setExpanded(true);
    QCOMPARE(server.listed(), std::vector<std::string>{"C:"});
    QCOMPARE(c->childCount(), 5);
    // Files have no expand button; folders do.
    QCOMPARE(Child(c, "b.txt")->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
    QCOMPARE(Child(c, "DATA")->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
  }

  void addRemoveAndAddBranch() {
    BrowseServer server;
    QVERIFY(server.started());
    gv::GVCli cli;
    CSelectObjectDlg dialog("ALPHA", "", nullptr);
    dialog.SetClient(&cli);
    dialog.OnInitDialog();
    QTreeWidget* tree = dialog.Tree();
    QTreeWidgetItem* c = tree->topLevelItem(0);
    QTreeWidgetItem* r = tree->topLevelItem(2);
    // The drive: C:\ once, however often it is added; the selection walks
    // to the next drive, and stays on the last one.
    tree->setCurrentItem(c);
    dialog.OnAdd();
    QCOMPARE(dialog.Edit()->text(), QString("C:\\"));
    QVERIFY(dialog.Button(ui::IDOK)->isEnabled());
    QCOMPARE(tree->currentItem()->text(0), QString("D:"));
    tree->setCurrentItem(c);
    dialog.OnAdd();
    QCOMPARE(dialog.Edit()->text(), QString("C:\\"));
    tree->setCurrentItem(r);
    dialog.OnAdd();
    QCOMPARE(tree->currentItem(), r);
    QCOMPARE(dialog.Edit()->text(), QString("C:\\;R:\\"));
    // Remove takes a path out ignoring case and selects the previous sibling.
    dialog.Edit()->setText("c:\\;R:\\");
    tree->setCurrentItem(c);
    dialog.OnRemove();
    QCOMPARE(dialog.Edit()->text(), QString("R:\\"));
    tree->setCurrentItem(r);
    dialog.OnRemove();
    QCOMPARE(dialog.Edit()->text(), QString());
    QCOMPARE(tree->currentItem()->text(0), QString("D:"));
    QVERIFY(!dialog.Button(ui::IDOK)->isEnabled());

    // A typed text counts as the list; a folder whose path begins an
    // existing entry is added.
    tree->setCurrentItem(c);
    c->setExpanded(true);
    QVERIFY(dialog.Button(IDC_OBJECT_ADD_BRANCH)->isEnabled());
    QTreeWidgetItem* data = Child(c, "DATA");
    dialog.Edit()->setText("C:\\DATA\\X;");
    tree->setCurrentItem(data);
    QVERIFY(!dialog.Button(IDC_OBJECT_ADD_BRANCH)->isEnabled());  // not expanded
    dialog.OnAdd();
    QCOMPARE(dialog.Edit()->text(), QString("C:\\DATA\\X;C:\\DATA"));
    QCOMPARE(tree->currentItem()->text(0), QString("Zeta"));

    // Add Branch on the expanded DATA adds its three folders, once each.
    tree->setCurrentItem(data);
    data->setExpanded(true);
    QVERIFY(dialog.Button(IDC_OBJECT_ADD_BRANCH)->isEnabled());
    dialog.Edit()->setText("");
    dialog.OnAddBranch();
    dialog.OnAddBranch();
    QCOMPARE(dialog.Edit()->text(), QString("C:\\DATA\\ARCHIVE;C:\\DATA\\SHARED;C:\\DATA\\USERS"));
    Accept(dialog);
    QCOMPARE(dialog.Objects(), std::string("C:\\DATA\\ARCHIVE;C:\\DATA\\SHARED;C:\\DATA\\USERS"));
  }

  void addPathRules_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expect");
    QTest::newRow("empty") << "" << "C:" << "C:\\";
    QTest::newRow("listed") << "C:\\A;D:\\" << "C:\\A" << "C:\\A;D:\\";
    QTest::newRow("listed last") << "C:\\A;D:\\" << "D:" << "C:\\A;D:\\";
    QTest::newRow("prefix of an entry") << "C:\\DATA\\X" << "C:\\DATA" << "C:\\DATA\\X;C:\\DATA";
    QTest::newRow("other case is another path") << "C:\\data" << "C:\\DATA" << "C:\\data;C:\\DATA";
    QTest::newRow("final ; kept") << "C:\\A;" << "C:\\B" << "C:\\A;C:\\B";
  }
  void addPathRules() {
    QFETCH(QString, list);
    QFETCH(QString, path);
    QFETCH(QString, expect);
    CSelectObjectDlg dialog("ALPHA", list.toStdString(), nullptr);
    dialog.AddPath(path.toStdString());
    QCOMPARE(QString::fromStdString(dialog.Objects()), expect);
  }

  void domainsSortedAndChosen() {
    DomainServer server({"ZETA", "alpha", "Beta"}, gv::kGVStatusNoMoreItems, {"\\\\DC1/ZETA"});
    QVERIFY(server.started());
    gv::GVCli cli;
    CSelectDomainDlg dialog("CONSOLE", &cli, nullptr);
    dialog.OnInitDialog();
    QVERIFY(boxes_.empty());
    QCOMPARE(ListTexts(dialog.List()), (QStringList{"alpha", "Beta", "ZETA"}));
    QVERIFY(dialog.ColumnWidth() >= QFontMetrics(dialog.List()->font()).horizontalAdvance("0123456789012345") + 25);

    // A click without a selection leaves the edit; with one it fills it.
    dialog.Edit()->setText("typed");
    dialog.List()->clearSelection();
    dialog.OnItemClick();
    QCOMPARE(dialog.Edit()->text(), QString("typed"));
    dialog.List()->item(1)->setSelected(true);
    dialog.OnItemClick();
    QCOMPARE(dialog.Edit()->text(), QString("Beta"));

    // A domain not in the list is refused; one in other letters taken as typed.
    dialog.Edit()->setText("GAMMA");
    Accept(dialog);
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(boxes_.back().text, std::string("Invalid domain specified, please choose from the list."));
    QCOMPARE(dialog.Edit()->selectedText(), QString("GAMMA"));
    dialog.Edit()->setText("BETA");
    Accept(dialog);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.Chosen(), std::string("BETA"));
    QVERIFY(server.asked().empty());
  }

  void typedComputers() {
    DomainServer server({"ZETA", "alpha", "Beta"}, gv::kGVStatusNoMoreItems, {"\\\\DC1/ZETA"});
    QVERIFY(server.started());
    gv::GVCli cli;
    {
      // The own computer in any case: no request.
      CSelectDomainDlg dialog("CONSOLE", &cli, nullptr);
      dialog.OnInitDialog();
      dialog.Edit()->setText("\\\\console");
      Accept(dialog);
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      QVERIFY(server.asked().empty());
    }
    {
      // A controller of the last listed domain: asked for each domain from
      // the top until one says yes.
      CSelectDomainDlg dialog("CONSOLE", &cli, nullptr);
      dialog.OnInitDialog();
      dialog.Edit()->setText("\\\\DC1");
      Accept(dialog);
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      QCOMPARE(server.asked(), (std::vector<std::string>{"\\\\DC1/alpha", "\\\\DC1/Beta", "\\\\DC1/ZETA"}));
      QCOMPARE(dialog.Chosen(), std::string("\\\\DC1"));
    }
    {
      CSelectDomainDlg dialog("CONSOLE", &cli, nullptr);
      dialog.OnInitDialog();
      dialog.Edit()->setText("\\\\WS7");
      Accept(dialog);
      QCOMPARE(dialog.result(), 0);
      QCOMPARE(boxes_.back().text,
               std::string("The system specified must be a PDC or BDC of a domain or trusted domain."));
    }
  }

  void emptyListAndFailedStream() {
    {
      DomainServer server({}, gv::kGVStatusNoMoreItems, {});
      QVERIFY(server.started());
      gv::GVCli cli;
      CSelectDomainDlg dialog("CONSOLE", &cli, nullptr);
      dialog.OnInitDialog();
      QCOMPARE(dialog.List()->count(), 0);
      dialog.Edit()->setText("\\\\OTHER");
      Accept(dialog);
      QCOMPARE(dialog.result(), 0);
      dialog.Edit()->setText("\\\\Console");
      Accept(dialog);
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    {
      // The stream ends with an error: its text, and the domains read so far stay.
      boxes_.clear();
      DomainServer server({"ALPHA"}, 5, {});
      QVERIFY(server.started());
      gv::GVCli cli;
      CSelectDomainDlg dialog("CONSOLE", &cli, nullptr);
      dialog.OnInitDialog();
      QCOMPARE(ListTexts(dialog.List()), QStringList{"ALPHA"});
      QCOMPARE(boxes_.size(), size_t(1));
      QVERIFY(QString::fromStdString(boxes_[0].text).contains("denied", Qt::CaseInsensitive));
    }
  }

  void cleanupTestCase() { ui::SetMessageBoxAnswerer(nullptr); }
};

QTEST_MAIN(SelectDialogsTest)
#include "qtest_selectdialogs.moc"
