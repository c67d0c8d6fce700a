// The Configure window's tree and list, in process and offscreen, over an
// object store filled from records (no server): what the tree shows and
// how it sorts, the list's three layouts with their widths, entry rows with
// their texts, images and sort orders, right clicks and double clicks, the
// commands' enable rules, and rows and items whose nodes the store has
// freed meanwhile (under the address sanitizer: never read). The dialogs
// the commands open are answered through their test seams. A screenshot of
// the two panes is saved for review.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QSplitter>
#include <QTest>
#include <QTreeWidget>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "ObjListView.h"
#include "ObjTreeView.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "TestQuotaServer.h"
#include "ViewStrings.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "gvtest/TempDir.h"
#include "hc/list_mgr.h"
#include "machine/Init.h"
#include "nt/Machine.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"

using namespace gvmgr;
using Rec = gv::GravonelBaseDbRec;

namespace {

// A record of a quota object; a null owner makes the general entry.
Rec* MakeRec(const char* object, const char* owner, uint64_t perm, uint32_t attributes = 0, uint64_t overdraft = 0) {
  auto* r = new Rec();
  std::snprintf(r->_acMappedName, sizeof r->_acMappedName, "%s", object);
  r->SetObjectName("\\Device\\HarddiskVolume1", object + 2);
  r->SetFileOwner(owner);
  r->SetPermQuota(perm);
  r->SetOverDraft(overdraft);
  r->TurnAttributeOn(attributes);
  return r;
}

struct Computer {
  const char* name;
  std::vector<Rec*> records;
};

// A Configure document with its store, and the tree and list side by side.
struct Window {
  explicit Window(const std::vector<Computer>& computers) {
    doc.objStore = new ObjStore();
    doc.objStore->CreateRoot();
    for (const Computer& c : computers) {
      hc::list_mgr list(1);
      for (Rec* r : c.records) list.append(r);
      doc.objStore->AddComputer(c.name, &list);
    }
    tree = new CObjTreeView(&doc, &split);
    list = new CObjListView(&doc, &split);
    split.resize(760, 360);
    split.setSizes({230, 530});
    tree->OnInitialUpdate();
    list->OnInitialUpdate();
  }
  // A connection that opens nothing until a request is made.
  void Connect(const char* computer) { doc.connections[UpperText(computer)] = std::make_unique<gv::GVCli>(); }
  QTreeWidgetItem* Item(const char* text) const {
    auto found = tree->Tree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
  }
  void Select(const char* text) { tree->SelectItem(Item(text)); }
  std::vector<std::string> Rows(int column = 0) const {
    std::vector<std::string> out;
    for (int i = 0; i < list->RowCount(); ++i) out.push_back(list->RowText(i, column));
    return out;
  }
  std::vector<std::string> Headers() const {
    std::vector<std::string> out;
    QTreeWidgetItem* header = list->List()->headerItem();
    for (int i = 0; i < list->List()->columnCount(); ++i) out.push_back(header->text(i).toStdString());
    return out;
  }
  int Row(const char* text) const {
    for (int i = 0; i < list->RowCount(); ++i)
      if (list->RowText(i, 0) == text) return i;
    return -1;
  }
  bool Enabled(ui::CmdTarget* target, unsigned id) {
    ui::CmdUI cmd;
    cmd.id = id;
    target->DoUpdate(cmd);
    return cmd.enabled;
  }
  // New, Delete, Properties, Scan, Disconnect, Start and the two reports as
  // 1 (on) or 0.
  std::string States(ui::CmdTarget* target) {
    std::string s;
    for (unsigned id : std::initializer_list<unsigned>{ID_NEW, ID_DELETE, ID_PROPERTIES, ID_SCAN, ID_DISCONNECT,
                                                       ID_MONITOR_START, ID_USAGE_BY_OBJECT, ID_USAGE_BY_USER})
      s += Enabled(target, id) ? '1' : '0';
    return s;
  }

  CGVConfigDoc doc;
  QSplitter split;
  CObjTreeView* tree = nullptr;
  CObjListView* list = nullptr;
};

// ALPHA with two objects (entered b before a) and BETA with one.
std::vector<Computer> TwoComputers() {
  return {{"ALPHA",
           {MakeRec("C:\\b", nullptr, 1 << 20), MakeRec("C:\\b", "DOM\\amy", 4096), MakeRec("C:\\a", nullptr, 2048)}},
          {"BETA", {MakeRec("D:\\data", nullptr, 1 << 20)}}};
}

// One object with a general entry made by the server and owners of every
// class.
std::vector<Computer> EntryClasses() {
  return {{"ALPHA",
           {MakeRec("C:\\p", nullptr, 1 << 20, Rec::eCreatedByServer),
            MakeRec("C:\\p", "DOM\\zed", 1000, Rec::eDoNotEnforceQuota),
            MakeRec("C:\\p", "DOM\\lg", 5000, Rec::eOwnerIsLocalGroup | Rec::eCompleteIORegardlessOfQuota),
            MakeRec("C:\\p", "DOM\\gg", 900, Rec::eOwnerIsGlobalGroup | Rec::eDoNotEnforceQuota),
            MakeRec("C:\\p", "DOM\\amy", 1100, 0, 3000),
            MakeRec("C:\\p", "DOM\\bob", 1024, Rec::eCreatedByServer)}}};
}

QString ShotFolder() {
  QString dir = QString(QT_TESTCASE_BUILDDIR) + "/screenshots";
  QDir().mkpath(dir);
  return dir;
}

QMenu* OpenPopup() {
  QApplication::processEvents();
  return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

void ClosePopups() {
  while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  QApplication::processEvents();
}

std::string ErrorTextOfCode(uint32_t code) {
  char text[1024] = "";
  GetErrorText(code, text, sizeof text);
  return text;
}

}  // namespace

class GVMgrViewsTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_{"gvmgrviews"};
  std::unique_ptr<CGVMgrApp> app_;
  std::vector<ui::MessageBoxCall> boxes_;
  int answer_ = ui::IDYES;

 private slots:
  void initTestCase() {
    setenv("XDG_CONFIG_HOME", (dir_.str() + "/cfg").c_str(), 1);
    LoadStrings();
    GvInitOptions options;
    options.root = dir_.str() + "/m";
    options.computer = "CONSOLE";
    std::string summary, error;
    QVERIFY2(GvInitMachine(options, &summary, &error), error.c_str());
    GvSetMachineRoot(options.root);
    // No remote shell reaches another computer from here.
    setenv("GRAVONEL_RSH", "/bin/false", 1);
    ui::Profile::SetRoot("Corvath", "Gravonel");
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call);
      return call.type & ui::MB_YESNO ? answer_ : ui::IDOK;
    });
    app_ = std::make_unique<CGVMgrApp>();
  }

  void init() {
    boxes_.clear();
    answer_ = ui::IDYES;
    app_->expandAll = true;
    app_->confirmDelete = true;
    app_->noPrivilege = false;
    app_->computers = "ALPHA;BETA;";
    app_->disconnected.clear();
    app_->unreachable.clear();
    CObjListView::sortAscending = 1;
    SetObjectDialogRunners(nullptr, nullptr);
    SetEntrySheetRunner(nullptr);
  }

  // ---- the tree ----

  void anEmptyStoreShowsTheSelectedRootAlone() {
    Window w({});
    QTreeWidget* t = w.tree->Tree();
    QCOMPARE(t->topLevelItemCount(), 1);
    QCOMPARE(t->topLevelItem(0)->text(0), QString("Objects"));
    QCOMPARE(t->topLevelItem(0)->childCount(), 0);
    QCOMPARE(w.tree->SelectedItem(), t->topLevelItem(0));
    QCOMPARE(w.doc.objStore->GetCurrent(), 1u);
    QVERIFY(w.tree->RefreshTimerSet());
    QCOMPARE(w.Headers(), std::vector<std::string>{"Computer"});
    QCOMPARE(w.list->RowCount(), 0);
    QVERIFY(boxes_.empty());
  }

  void computersAndObjectsSortedEntriesNeverInTheTree_data() {
    QTest::addColumn<bool>("expand");
    QTest::newRow("expand all") << true;
    QTest::newRow("collapsed") << false;
  }
  void computersAndObjectsSortedEntriesNeverInTheTree() {
    QFETCH(bool, expand);
    app_->expandAll = expand;
    Window w(TwoComputers());
    QTreeWidgetItem* root = w.tree->RootItem();
    QCOMPARE(root->childCount(), 2);
    QTreeWidgetItem* alpha = root->child(0);
    QCOMPARE(alpha->text(0), QString("ALPHA"));
    QVERIFY(alpha->font(0).bold());
    QCOMPARE(alpha->childCount(), 2);
    QCOMPARE(alpha->child(0)->text(0), QString("C:\\a"));
    QCOMPARE(alpha->child(1)->text(0), QString("C:\\b"));
    QCOMPARE(alpha->child(1)->childCount(), 0);  // entries are list rows only
    QCOMPARE(root->isExpanded(), expand);
    QCOMPARE(alpha->isExpanded(), expand);
    QCOMPARE(root->child(1)->isExpanded(), expand);
    // Items keep ids; the store's nodes know their items by the same id.
    uint32_t id = CObjTreeView::IdOf(alpha->child(1));
    ObjNode* node = w.doc.objStore->Find(id);
    QVERIFY(node);
    QCOMPARE(std::string(node->GetObject()), std::string("C:\\b"));
    QCOMPARE(node->GetTreeItem(), id);
    QCOMPARE(w.tree->ItemOf(id), alpha->child(1));
    // The list shows the root's children in the store's order.
    QCOMPARE(w.Rows(), (std::vector<std::string>{"ALPHA", "BETA"}));
  }

  void addRecordPlacesEntriesAndObjectsRemoveItemPicksTheNext() {
    Window w(TwoComputers());
    QTreeWidgetItem* alpha = w.Item("ALPHA");
    ObjStore* store = w.doc.objStore;
    uint32_t b = CObjTreeView::IdOf(w.Item("C:\\b"));
    // An owner entry of an object that is there: one more entry, no item.
    auto rec = std::unique_ptr<Rec>(MakeRec("c:\\B", "DOM\\cat", 7));
    QVERIFY(w.tree->AddRecord(alpha, rec));
    QVERIFY(!rec);
    QCOMPARE(alpha->childCount(), 2);
    hc::list_mgr* children = nullptr;
    store->GetChildren(&children, b);
    QCOMPARE(children->count(), 3);
    delete children;
    // The same owner again (another case): its record is replaced.
    rec.reset(MakeRec("C:\\b", "dom\\AMY", 99));
    QVERIFY(w.tree->AddRecord(alpha, rec));
    children = nullptr;
    store->GetChildren(&children, b);
    QCOMPARE(children->count(), 3);
    delete children;
    // A new object gets its item, sorted among the others.
    rec.reset(MakeRec("C:\\aa", nullptr, 1));
    QVERIFY(w.tree->AddRecord(alpha, rec));
    QCOMPARE(alpha->childCount(), 3);
    QCOMPARE(alpha->child(1)->text(0), QString("C:\\aa"));
    // AddObjectItem takes every record.
    RecordList records;
    records.emplace_back(MakeRec("C:\\n", nullptr, 1));
    records.emplace_back(MakeRec("C:\\n", "DOM\\x", 2));
    QTreeWidgetItem* n = w.tree->AddObjectItem(alpha, "C:\\n", records);
    QVERIFY(n);
    QVERIFY(records.empty());
    children = nullptr;
    store->GetChildren(&children, CObjTreeView::IdOf(n));
    QCOMPARE(children->count(), 2);
    delete children;
    // Removing: the next sibling, else the previous one, else the parent.
    QCOMPARE(w.tree->RemoveItem(w.Item("C:\\a")), w.Item("C:\\aa"));
    QCOMPARE(w.tree->RemoveItem(w.Item("C:\\n")), w.Item("C:\\b"));
    QTreeWidgetItem* beta = w.Item("BETA");
    QCOMPARE(w.tree->RemoveItem(w.Item("ALPHA")), beta);
    QVERIFY(!store->Find(b));
    QCOMPARE(w.tree->RemoveItem(beta), w.tree->RootItem());
    QCOMPARE(w.tree->RootItem()->childCount(), 0);
    QVERIFY(!w.tree->RemoveItem(w.tree->RootItem()));  // the root stays
    QVERIFY(boxes_.empty());
  }

  void rightClicksSelectBeforeTheMenuAndBesideDoNothing() {
    Window w(TwoComputers());
    w.split.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.split));
    QTreeWidget* t = w.tree->Tree();
    QTreeWidgetItem* beta = w.Item("BETA");
    w.tree->OnRClick(QPoint(t->viewport()->width() - 2, t->viewport()->height() - 2));
    QVERIFY(!OpenPopup());
    QCOMPARE(w.tree->SelectedItem(), w.tree->RootItem());
    w.tree->OnRClick(t->visualItemRect(beta).center());
    QCOMPARE(w.tree->SelectedItem(), beta);
    QMenu* menu = OpenPopup();
    QVERIFY(menu);
    QCOMPARE(menu->objectName(), QString("contextMenu106"));
    QStringList texts;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts << a->text() + (a->isEnabled() ? "" : " (off)");
    QCOMPARE(texts, (QStringList{"&Connect...\tCtrl+C (off)", "D&isconnect", "&New...\tCtrl+N", "&Delete\tDel (off)",
                                 "Sca&n (off)", "Pr&operties...\tCtrl+O", "&Start\tCtrl+S"}));
    ClosePopups();
    // The list shows BETA's object now; right-clicking a row leaves exactly
    // that row selected.
    QCOMPARE(w.Rows(), std::vector<std::string>{"D:\\data"});
    w.Select("ALPHA");
    QCOMPARE(w.Rows(), (std::vector<std::string>{"C:\\b", "C:\\a"}));
    QTreeWidget* l = w.list->List();
    w.list->SelectRow(0);
    w.list->OnRightClick(QPoint(5, l->viewport()->height() - 2));
    QVERIFY(!OpenPopup());
    QCOMPARE(w.list->SelectedRows(), std::vector<int>{0});
    w.list->SelectRow(0, false);
    w.list->SelectRow(1, false);
    w.list->OnRightClick(l->visualItemRect(l->topLevelItem(1)).center());
    QCOMPARE(w.list->SelectedRows(), std::vector<int>{1});
    menu = OpenPopup();
    QVERIFY(menu);
    QCOMPARE(menu->objectName(), QString("contextMenu107"));
    ClosePopups();
  }

  // ---- the list ----

  void threeLayoutsWithRememberedWidths() {
    Window w(TwoComputers());
    QFontMetrics metrics(w.list->List()->font());
    QCOMPARE(w.Headers(), std::vector<std::string>{"Computer"});
    w.Select("ALPHA");
    QCOMPARE(w.Headers(), std::vector<std::string>{"Object"});
    QCOMPARE(w.list->ShownKind(), uint32_t(eComputerNode));
    w.Select("C:\\b");
    QCOMPARE(w.Headers(),
             (std::vector<std::string>{"User", "PermQuota", "OverDraft", "Write Through", "Enforce Quota"}));
    QTreeWidget* l = w.list->List();
    QCOMPARE(l->columnWidth(0), metrics.horizontalAdvance("abcdefgabckef") + 15);
    QCOMPARE(l->columnWidth(1), metrics.horizontalAdvance("PermQuota") + 15);
    QCOMPARE(l->columnWidth(4), metrics.horizontalAdvance("Enforce Quota") + 15);
    // A width set by the user survives other layouts.
    l->setColumnWidth(0, 123);
    w.Select("BETA");
    w.Select("D:\\data");
    QCOMPARE(l->columnWidth(0), 123);
    w.list->RememberColumnWidths();
    QCOMPARE(w.list->widths[CObjListView::kUser], 123);
    // Widths of the profile are taken when a list is made.
    ui::Profile::WriteInt("Management", "list.object", 77);
    Window again(TwoComputers());
    again.Select("ALPHA");
    QCOMPARE(again.list->List()->columnWidth(0), 77);
    ui::Profile::WriteInt("Management", "list.object", -1);
  }

  void entryRowsTextsImagesAndSortOrders() {
    Window w(EntryClasses());
    w.Select("C:\\p");
    // Before any choice the store's order stands.
    QCOMPARE(w.Rows(), (std::vector<std::string>{"Default", "DOM\\zed", "DOM\\lg", "DOM\\gg", "DOM\\amy", "DOM\\bob"}));
    int amy = w.Row("DOM\\amy");
    QCOMPARE(w.list->RowText(amy, 1), std::string("2KB"));
    QCOMPARE(w.list->RowText(amy, 2), std::string("3KB"));
    QCOMPARE(w.list->RowText(amy, 3), std::string("Disabled"));
    QCOMPARE(w.list->RowText(amy, 4), std::string("Enabled"));
    QCOMPARE(w.list->RowText(w.Row("DOM\\lg"), 3), std::string("Enabled"));
    QCOMPARE(w.list->RowText(w.Row("DOM\\zed"), 4), std::string("Disabled"));
    // The image rule.
    QCOMPARE(w.list->RowImage(w.Row("Default")), int(CObjListView::kImgCreatedByServer));
    QCOMPARE(w.list->RowImage(w.Row("DOM\\bob")), int(CObjListView::kImgCreatedByServer));
    QCOMPARE(w.list->RowImage(w.Row("DOM\\zed")), int(CObjListView::kImgUserOff));
    QCOMPARE(w.list->RowImage(w.Row("DOM\\lg")), int(CObjListView::kImgLocalGroup));
    QCOMPARE(w.list->RowImage(w.Row("DOM\\gg")), int(CObjListView::kImgGlobalGroupOff));
    QCOMPARE(w.list->RowImage(amy), int(CObjListView::kImgUser));
    // User: Default first, global groups, local groups, then users by name;
    // the second click reverses.
    w.list->OnHeaderClicked(0);
    QCOMPARE(w.Rows(), (std::vector<std::string>{"Default", "DOM\\gg", "DOM\\lg", "DOM\\amy", "DOM\\bob", "DOM\\zed"}));
    w.list->OnHeaderClicked(0);
    QCOMPARE(w.Rows(), (std::vector<std::string>{"DOM\\zed", "DOM\\bob", "DOM\\amy", "DOM\\lg", "DOM\\gg", "Default"}));
    // PermQuota by the decimal text: 900 before 1000 before 1024.
    w.list->SortByCommand(32778);
    QCOMPARE(w.list->SortColumnNow(), 1);
    QCOMPARE(w.Rows(), (std::vector<std::string>{"DOM\\gg", "DOM\\zed", "DOM\\bob", "DOM\\amy", "DOM\\lg", "Default"}));
    ui::CmdUI check;
    check.id = 32778;
    w.list->OnUpdateSortCommand(check);
    QVERIFY(check.checked && check.enabled);
    check.id = 32777;
    w.list->OnUpdateSortCommand(check);
    QVERIFY(!check.checked);
    // Enforce Quota: entries not enforced ("Disabled") first.
    w.list->OnHeaderClicked(4);
    QCOMPARE(w.list->RowText(0, 4), std::string("Disabled"));
    QCOMPARE(w.list->RowText(1, 4), std::string("Disabled"));
    QCOMPARE(w.list->RowText(2, 4), std::string("Enabled"));
    // A selection survives a sort.
    w.list->SelectRow(w.Row("DOM\\amy"));
    w.list->OnHeaderClicked(0);
    QCOMPARE(w.list->SelectedRows(), std::vector<int>{w.Row("DOM\\amy")});
    // A refill keeps the chosen order.
    w.Select("ALPHA");
    w.Select("C:\\p");
    QCOMPARE(w.Rows().front(), std::string("Default"));
    QCOMPARE(w.list->SortColumnNow(), 0);
  }

  void sortCommandsLeaveComputersAndObjectsAlone() {
    Window w(TwoComputers());
    w.Select("ALPHA");
    w.list->SortByCommand(32777);
    QCOMPARE(w.list->SortColumnNow(), int(CObjListView::kNoSort));
    QCOMPARE(w.Rows(), (std::vector<std::string>{"C:\\b", "C:\\a"}));
    ui::CmdUI check;
    check.id = 32777;
    w.list->OnUpdateSortCommand(check);
    QVERIFY(!check.checked);
    QVERIFY(check.enabled);
    // A header click sorts objects by name and flips the direction each time.
    w.list->OnHeaderClicked(0);
    QCOMPARE(w.Rows(), (std::vector<std::string>{"C:\\b", "C:\\a"}));  // 1 -> 0: descending
    w.list->OnHeaderClicked(0);
    QCOMPARE(w.Rows(), (std::vector<std::string>{"C:\\a", "C:\\b"}));
  }

  void doubleClicksOpenAComputerOrRunAnEntrysProperties() {
    Window w(TwoComputers());
    w.list->SelectRow(1);
    w.list->OnDoubleClick();
    QCOMPARE(w.tree->SelectedItem(), w.Item("BETA"));
    QCOMPARE(w.Rows(), std::vector<std::string>{"D:\\data"});
    w.list->SelectRow(0);
    w.list->OnDoubleClick();
    QCOMPARE(w.tree->SelectedItem(), w.Item("D:\\data"));
    QCOMPARE(w.Rows(), std::vector<std::string>{"Default"});
    // An entry runs Properties directly, also without the privilege: here
    // the computer has no connection, which the command says.
    app_->noPrivilege = true;
    w.list->SelectRow(0);
    w.list->OnDoubleClick();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, std::string("Insufficient Memory."));
  }

  // ---- enable rules ----

  void enableRulesOfTheTree() {
    Window w(TwoComputers());
    auto states = [&] { return w.States(w.tree); };
    QCOMPARE(states(), std::string("00000011"));  // root
    w.Select("ALPHA");
    QCOMPARE(states(), std::string("10101111"));
    w.Select("C:\\a");
    QCOMPARE(states(), std::string("11110111"));
    app_->noPrivilege = true;
    QCOMPARE(states(), std::string("00110111"));
    w.tree->SelectItem(nullptr);
    QCOMPARE(states(), std::string("00000000"));
    // Reached anyway (a key the frame did not check), the reports say why.
    w.tree->OnUsageByObject();
    w.tree->OnUsageByUser();
    QCOMPARE(boxes_.size(), size_t(2));
    QCOMPARE(boxes_[0].text, std::string("No tree item selected"));
    QCOMPARE(boxes_[1].text, std::string("No object selected"));
  }

  void enableRulesOfTheList() {
    Window w(TwoComputers());
    auto states = [&] { return w.States(w.list); };
    QCOMPARE(states(), std::string("00000000"));  // nothing selected
    w.list->SelectRow(0);
    QCOMPARE(states(), std::string("10101111"));  // one computer
    w.list->SelectRow(1, false);
    QCOMPARE(states(), std::string("00000000"));  // two computers
    w.Select("ALPHA");
    w.list->SelectRow(0);
    QCOMPARE(states(), std::string("01110111"));  // one object
    w.list->SelectRow(1, false);
    QCOMPARE(states(), std::string("01000000"));  // two objects
    w.Select("C:\\b");
    w.list->SelectRow(0);
    QCOMPARE(states(), std::string("01100000"));  // one entry
    app_->noPrivilege = true;
    QCOMPARE(states(), std::string("00000000"));
  }

  // ---- nodes freed under rows and items ----

  void rowsAndItemsWhoseNodesTheStoreFreedAreNeverRead() {
    Window w(EntryClasses());
    w.Connect("ALPHA");
    app_->confirmDelete = false;
    w.Select("C:\\p");
    QCOMPARE(w.list->RowCount(), 6);
    // The store drops an entry behind the list's back (as applying another
    // console's delete does), then the whole object behind the tree's.
    uint32_t object = CObjTreeView::IdOf(w.Item("C:\\p"));
    QVERIFY(w.doc.objStore->Delete(w.list->RowId(0)) == nullptr);
    w.list->SelectRow(0);
    QVERIFY(!w.Enabled(w.list, ID_DELETE));
    QVERIFY(!w.Enabled(w.list, ID_PROPERTIES));
    w.list->OnDoubleClick();
    w.list->OnObjectProperties();
    w.list->OnHeaderClicked(0);
    w.list->SortByCommand(32779);
    w.list->OnObjectDelete();  // the first selected row names nothing: nothing is asked
    QVERIFY(boxes_.empty());
    QVERIFY(w.doc.objStore->Delete(object) == nullptr);
    for (int i = 0; i < w.list->RowCount(); ++i) w.list->SelectRow(i, false);
    w.list->OnHeaderClicked(1);
    w.list->SortByCommand(32777);
    w.list->OnObjectDelete();
    w.list->OnObjectScan();
    w.list->OnUsageByUser();
    w.list->OnMonitorStart();
    QCOMPARE(w.list->RowCount(), 6);
    // The tree's selected item names a node that is gone: its commands are
    // off and do nothing, and the item cannot be removed twice.
    QCOMPARE(w.tree->SelectedItem(), w.Item("C:\\p"));
    for (unsigned id : {ID_NEW, ID_DELETE, ID_PROPERTIES, ID_SCAN, ID_MONITOR_START})
      QVERIFY(!w.Enabled(w.tree, id));
    w.tree->OnObjectDelete();
    w.tree->OnObjectScan();
    w.tree->OnObjectProperties();
    w.tree->OnObjectNew();
    w.tree->OnMonitorStart();
    QVERIFY(boxes_.empty());
    QVERIFY(!w.tree->RemoveItem(w.Item("C:\\p")));
    // A fill from an id that no node has empties the list.
    w.list->FillFromNode(object);
    QCOMPARE(w.list->RowCount(), 0);
  }

  void itemsAreFoundByIdSoAGoneItemIsNeverUsed() {
    Window w(TwoComputers());
    uint32_t a = CObjTreeView::IdOf(w.Item("C:\\a"));
    QVERIFY(w.tree->RemoveItem(w.Item("C:\\a")));
    QVERIFY(!w.tree->ItemOf(a));
    // A hint naming a node without an item changes nothing.
    w.tree->OnUpdate(nullptr, a);
    QCOMPARE(w.tree->SelectedItem(), w.tree->RootItem());
    QCOMPARE(w.doc.objStore->GetCurrent(), 1u);
    QCOMPARE(w.Rows(), (std::vector<std::string>{"ALPHA", "BETA"}));
  }

  // ---- commands answered through the dialogs' seams ----

  void newFromAnObjectAddsUnderItsComputerAndSelectsIt() {
    Window w(TwoComputers());
    w.Connect("ALPHA");
    w.Select("C:\\b");
    std::string seen;
    bool refreshing = true;
    SetObjectDialogRunners(
        [&](const ObjectDialogRequest& request, RecordList* saved) {
          refreshing = w.tree->RefreshTimerSet();
          seen = request.computer + (request.entryIds.empty() ? " new" : " modify");
          saved->emplace_back(MakeRec("C:\\new", nullptr, 1 << 20));
          saved->emplace_back(MakeRec("C:\\new", "DOM\\amy", 1 << 10));
          saved->emplace_back(MakeRec("C:\\b", "DOM\\cat", 1 << 10));
          return int(ui::IDOK);
        },
        nullptr);
    w.tree->OnObjectNew();
    QCOMPARE(seen, std::string("ALPHA new"));
    QVERIFY(!refreshing);  // no refresh runs while the dialog does
    QCOMPARE(w.tree->SelectedItem(), w.Item("ALPHA"));
    QCOMPARE(w.Rows(), (std::vector<std::string>{"C:\\b", "C:\\a", "C:\\new"}));
    QCOMPARE(w.Item("ALPHA")->child(2)->text(0), QString("C:\\new"));
    w.Select("C:\\b");
    QCOMPARE(w.Rows(), (std::vector<std::string>{"Default", "DOM\\amy", "DOM\\cat"}));
    QVERIFY(w.tree->RefreshTimerSet());
  }

  void newFromTheListsComputerRowShowsItsObjects() {
    Window w(TwoComputers());
    w.Connect("BETA");
    SetObjectDialogRunners(
        [&](const ObjectDialogRequest& request, RecordList* saved) {
          if (request.computer != "BETA") return int(ui::IDCANCEL);
          saved->emplace_back(MakeRec("D:\\more", nullptr, 1 << 20));
          return int(ui::IDOK);
        },
        nullptr);
    w.list->SelectRow(w.Row("BETA"));
    w.list->OnObjectNew();
    QVERIFY(boxes_.empty());
    QCOMPARE(w.tree->SelectedItem(), w.Item("BETA"));
    QCOMPARE(w.Rows(), (std::vector<std::string>{"D:\\data", "D:\\more"}));
    QVERIFY(w.tree->RefreshTimerSet());
  }

  void modifyThatSavesNothingLeavesNoRowOnTheRemovedNode() {
    Window w(TwoComputers());
    w.Connect("ALPHA");
    w.Select("ALPHA");
    uint32_t b = CObjTreeView::IdOf(w.Item("C:\\b"));
    std::vector<uint32_t> entries;
    SetObjectDialogRunners(nullptr, [&](const ObjectDialogRequest& request, RecordList*) {
      entries = request.entryIds;
      return int(ui::IDOK);
    });
    w.list->SelectRow(w.Row("C:\\b"));
    w.list->OnObjectProperties();
    QCOMPARE(entries.size(), size_t(2));
    QVERIFY(!w.doc.objStore->Find(b));
    QVERIFY(!w.Item("C:\\b"));
    QCOMPARE(w.Rows(), std::vector<std::string>{"C:\\a"});
    // The same from the tree: the computer is selected and shown.
    w.Select("C:\\a");
    QVERIFY(w.tree->ModifyObject(w.Item("C:\\a")));
    QCOMPARE(w.tree->SelectedItem(), w.Item("ALPHA"));
    QCOMPARE(w.list->RowCount(), 0);
    // A modify that saves records builds the object again under a new id,
    // and the row follows it.
    SetObjectDialogRunners(nullptr, [&](const ObjectDialogRequest&, RecordList* saved) {
      saved->emplace_back(MakeRec("D:\\data", nullptr, 5));
      return int(ui::IDOK);
    });
    w.Connect("BETA");
    w.Select("BETA");
    uint32_t old = w.list->RowId(0);
    w.list->SelectRow(0);
    w.list->OnObjectProperties();
    QCOMPARE(w.Rows(), std::vector<std::string>{"D:\\data"});
    QVERIFY(w.list->RowId(0) != old);
    QVERIFY(w.doc.objStore->Find(w.list->RowId(0)));
    QVERIFY(boxes_.empty());
  }

  void deleteAnsweredNoOrWithoutAConnection() {
    Window w(TwoComputers());
    w.Select("C:\\a");
    answer_ = ui::IDNO;
    w.tree->OnObjectDelete();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, std::string("Delete object C:\\a.  Are you sure? "));
    QVERIFY(w.Item("C:\\a"));
    // Yes, but the computer has no connection.
    answer_ = ui::IDYES;
    boxes_.clear();
    w.tree->OnObjectDelete();
    QCOMPARE(boxes_.size(), size_t(2));
    QCOMPARE(boxes_[1].text, std::string("Insufficient Memory."));
    QVERIFY(w.Item("C:\\a"));
    // The list's questions.
    w.Select("C:\\b");
    boxes_.clear();
    answer_ = ui::IDNO;
    w.list->SelectRow(w.Row("DOM\\amy"));
    w.list->OnObjectDelete();
    w.list->SelectRow(w.Row("Default"));
    w.list->OnObjectDelete();
    w.list->SelectRow(0, false);
    w.list->SelectRow(1, false);
    w.list->OnObjectDelete();
    QCOMPARE(boxes_.size(), size_t(3));
    QCOMPARE(boxes_[0].text, std::string("Delete user DOM\\amy?"));
    QCOMPARE(boxes_[1].text, std::string("Delete object C:\\b?"));
    QCOMPARE(boxes_[2].text, std::string("Delete the selected users?"));
    QCOMPARE(w.list->RowCount(), 2);
  }

  void aFailedDeleteStopsTheLoopAndADeleteOfAnObjectTheServerLostSaysSo() {
    // A server of the test on the local pipe: owner entries delete once,
    // then refuse with 5; objects are unknown to it (2).
    int ownerDeletes = 0;
    gvmgrtest::TestQuotaServer server([&](uint32_t code, const gvmgrtest::TestQuotaServer::Bytes& bytes) {
      std::vector<gvmgrtest::TestQuotaServer::Bytes> out;
      if (code == gv::GVParseDevice) {
        gv::GVServerCommunicationGenericRec body, reply;
        std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
        std::strcpy(reply._acDevice, "\\Device\\HarddiskVolume1");
        std::strncpy(reply._acText, body._acPath + 2, sizeof reply._acText - 1);
        out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
      } else if (code == gv::GVDelete__2) {
        out.push_back(gvmgrtest::TestQuotaServer::Status(code, ownerDeletes++ == 0 ? 0 : 5));
      } else if (code == gv::GVDelete__1) {
        out.push_back(gvmgrtest::TestQuotaServer::Status(code, 2));
      } else if (code == gv::GVParseObject) {
        gv::GVServerCommunicationBaseDbRec reply;
        reply._uiCode = code;
        reply._uiStatus = 2;
        out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
      } else if (code == gv::GVGet__1) {  // the computer read again: no object
        gv::GVServerCommunicationDbRec reply;
        reply._uiCode = code;
        reply._uiStatus = 259;
        out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
      }
      return out;
    });
    QVERIFY(server.started());
    Window w({{"ALPHA",
               {MakeRec("C:\\t", nullptr, 1 << 20), MakeRec("C:\\t", "DOM\\amy", 1), MakeRec("C:\\t", "DOM\\bob", 2),
                MakeRec("C:\\t", "DOM\\cat", 3)}}});
    w.Connect("ALPHA");  // this computer's pipe: the test's server
    app_->confirmDelete = false;
    w.Select("C:\\t");
    w.list->SelectRow(w.Row("DOM\\amy"));
    w.list->SelectRow(w.Row("DOM\\bob"), false);
    w.list->OnObjectDelete();
    // The first went; the second was refused, said so, and stays selected.
    QCOMPARE(w.Rows(), (std::vector<std::string>{"Default", "DOM\\bob", "DOM\\cat"}));
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, ErrorTextOfCode(5));
    QCOMPARE(w.list->SelectedRows(), std::vector<int>{w.Row("DOM\\bob")});
    QVERIFY(w.doc.objStore->Find(w.list->RowId(w.Row("DOM\\bob"))));
    QCOMPARE(ownerDeletes, 2);
    // An entry's properties on an object the server does not know: said so,
    // no sheet.
    boxes_.clear();
    bool sheet = false;
    SetEntrySheetRunner([&](QWidget*, const std::string&, gv::GravonelDbRec*, gv::GVCli*, gvmgr::DeviceCapacity) {
      sheet = true;
      return int(ui::IDOK);
    });
    w.list->SelectRow(w.Row("Default"));
    w.list->OnDoubleClick();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, std::string("Object does not exist.  The object was deleted without GVDriver running."));
    QVERIFY(!sheet);
    // The tree's delete of an object the server does not know: nothing is
    // deleted, the box says the name holds no quota any more, and the
    // computer, read again, shows what the server holds (nothing).
    boxes_.clear();
    w.tree->OnObjectDelete();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, std::string("Object does not exist.  C:\\t holds no quota on ALPHA any more: its quota "
                                         "was deleted, or its folder renamed, meanwhile.  Nothing was deleted; the "
                                         "computer's objects were read again."));
    QVERIFY(!w.Item("C:\\t"));
    QVERIFY(w.tree->RefreshTimerSet());
  }

  // A 2 the server answers is an object it does not hold; a 2 from a
  // server that has stopped (its pipe gone, so the reconnect fails) names
  // the server instead, for the entry's properties and the object's delete.
  void aStoppedServerIsNamedNotTakenForADeletedObject() {
    auto server = std::make_unique<gvmgrtest::TestQuotaServer>(
        [walked = 0](uint32_t code, const gvmgrtest::TestQuotaServer::Bytes& bytes) mutable {
          std::vector<gvmgrtest::TestQuotaServer::Bytes> out;
          if (code == gv::GVParseDevice) {
            gv::GVServerCommunicationGenericRec body, reply;
            std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
            std::strcpy(reply._acDevice, "\\Device\\HarddiskVolume1");
            std::strncpy(reply._acText, body._acPath + 2, sizeof reply._acText - 1);
            out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
          } else if (code == gv::GVParseObject) {
            gv::GVServerCommunicationBaseDbRec reply;
            reply._uiCode = code;
            reply._uiStatus = 2;
            out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
          } else if (code == gv::GVGet__1) {  // the computer read again: C:\t as it was
            gv::GVServerCommunicationDbRec reply;
            reply._uiCode = code;
            reply._uiStatus = 259;
            if (walked < 2) {
              std::unique_ptr<Rec> r(walked == 0 ? MakeRec("C:\\t", nullptr, 1 << 20) : MakeRec("C:\\t", "DOM\\amy", 1));
              static_cast<Rec&>(reply._clRecord) = *r;
              reply._uiStatus = 0;
            }
            walked = reply._uiStatus == 0 ? walked + 1 : 0;
            out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
          } else if (code != gv::EndContext) {
            out.push_back(gvmgrtest::TestQuotaServer::Status(code, 2));
          }
          return out;
        });
    QVERIFY(server->started());
    Window w({{"ALPHA", {MakeRec("C:\\t", nullptr, 1 << 20), MakeRec("C:\\t", "DOM\\amy", 1)}}});
    w.Connect("ALPHA");
    app_->confirmDelete = false;
    SetEntrySheetRunner([](QWidget*, const std::string&, gv::GravonelDbRec*, gv::GVCli*, gvmgr::DeviceCapacity) {
      return int(ui::IDOK);
    });
    const std::string gone = "Object does not exist.  The object was deleted without GVDriver running.";
    const std::string notThere =
        "Object does not exist.  C:\\t holds no quota on ALPHA any more: its quota was deleted, or its folder "
        "renamed, meanwhile.  Nothing was deleted; the computer's objects were read again.";
    const std::string stopped =
        "Unable to retrieve data from server ALPHA.\nEither GVServer is not running or the GVDriver is not\n"
        "installed.  Consult the System Administrator.";
    const struct {
      std::string properties, deletion;
    } cases[] = {{gone, notThere}, {stopped, stopped}};
    for (const auto& expected : cases) {
      if (expected.properties == stopped) server.reset();  // the server stops
      boxes_.clear();
      w.Select("C:\\t");
      w.list->SelectRow(w.Row("Default"));
      w.list->OnDoubleClick();
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(QString::fromStdString(boxes_[0].text), QString::fromStdString(expected.properties));
      boxes_.clear();
      w.Select("C:\\t");
      w.tree->OnObjectDelete();
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(QString::fromStdString(boxes_[0].text), QString::fromStdString(expected.deletion));
      QVERIFY(w.Item("C:\\t"));
    }
  }

  void disconnectMovesTheNameAndTheLastEmptiesTheAccountCache() {
    Window w(TwoComputers());
    w.Connect("ALPHA");
    w.Connect("BETA");
    app_->accountCache["DOM"] = {AccountEntry{"DOM\\amy", 8}};
    w.Select("ALPHA");
    w.tree->OnDisconnect();
    QCOMPARE(app_->computers, std::string("BETA;"));
    QCOMPARE(app_->disconnected, std::string("ALPHA;"));
    QVERIFY(!w.doc.Connection("ALPHA"));
    QCOMPARE(w.tree->SelectedItem(), w.Item("BETA"));
    QCOMPARE(app_->accountCache.size(), size_t(1));
    // The last one, from the list.
    w.tree->SelectItem(w.tree->RootItem());
    w.list->SelectRow(0);
    w.list->OnDisconnect();
    QCOMPARE(w.list->RowCount(), 0);
    QCOMPARE(w.tree->RootItem()->childCount(), 0);
    QCOMPARE(app_->computers, std::string(""));
    QCOMPARE(app_->disconnected, std::string("ALPHA;BETA;"));
    QVERIFY(w.doc.connections.count("BETA") == 0);
    QVERIFY(app_->accountCache.empty());
    QVERIFY(w.tree->RefreshTimerSet());
  }

  void connectRefusesANonNameAndSelectsAKnownComputer() {
    Window w(TwoComputers());
    w.tree->ConnectComputer("BAD/NAME");
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, ErrorTextOfCode(2351));
    QCOMPARE(app_->unreachable, std::string(""));
    boxes_.clear();
    w.tree->ConnectComputer("BETA");
    QVERIFY(boxes_.empty());
    QCOMPARE(w.tree->SelectedItem(), w.Item("BETA"));
    // A computer that does not answer goes to the unreachable list once.
    app_->disconnected = "NOSUCH;ALPHA;";
    w.tree->ConnectComputer("NOSUCH");
    w.tree->ConnectComputer("NOSUCH");
    QCOMPARE(boxes_.size(), size_t(2));
    QCOMPARE(app_->unreachable, std::string("NOSUCH;"));
    QCOMPARE(app_->disconnected, std::string("ALPHA;"));
    QVERIFY(!w.Item("NOSUCH"));
    QVERIFY(!w.doc.Connection("NOSUCH"));
  }

  void refreshPausesNest() {
    Window w({});
    QVERIFY(w.tree->RefreshTimerSet());
    {
      RefreshPause outer(w.tree);
      {
        RefreshPause inner(w.tree);
        QVERIFY(!w.tree->RefreshTimerSet());
      }
      QVERIFY(!w.tree->RefreshTimerSet());
    }
    QVERIFY(w.tree->RefreshTimerSet());
  }

  void scopesOfComputersAndObjects() {
    ObjNode computer, object;
    computer.SetKind(eComputerNode);
    computer.SetComputer("ALPHA");
    object.SetKind(eObjectNode);
    object.SetComputer("ALPHA");
    object.SetObject("C:\\DATA");
    QCOMPARE(NodeScope(computer), std::string("\\\\ALPHA"));
    QCOMPARE(NodeScope(object), std::string("\\\\ALPHA\\C:\\DATA"));
    QCOMPARE(ListWithout("ALPHA;beta;GAMMA;", "BETA"), std::string("ALPHA;GAMMA;"));
    QVERIFY(ListHas("ALPHA;beta;", "Beta"));
    QVERIFY(!ListHas("ALPHA;", "ALPH"));
  }

  // A long object name is shown whole: the tree's pane widens to its
  // names (at most half the window) and the list's Object column to its
  // rows; neither narrows again.
  void theTreePaneAndTheObjectColumnShowLongNamesWhole() {
    Window w({{"ALPHA", {MakeRec("C:\\projects\\team", nullptr, 1 << 20), MakeRec("C:\\a", nullptr, 1)}}});
    w.split.setSizes({100, 660});
    w.split.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.split));
    w.Select("ALPHA");
    QTreeWidgetItem* item = w.Item("C:\\projects\\team");
    QVERIFY(item);
    w.tree->Tree()->expandAll();
    QTRY_VERIFY2(w.split.sizes()[0] > 100, qPrintable(QString("pane %1, content %2, splitter %3")
                                                          .arg(w.split.sizes()[0])
                                                          .arg(w.tree->ContentWidth())
                                                          .arg(w.split.width())));
    QTreeWidget* tree = w.tree->Tree();
    QRect row = tree->visualItemRect(item);
    int icon = item->icon(0).isNull() ? 0 : tree->iconSize().width();
    int need = row.x() + icon + tree->fontMetrics().horizontalAdvance(item->text(0));
    QVERIFY2(need <= tree->viewport()->width(),
             qPrintable(QString("needs %1, has %2").arg(need).arg(tree->viewport()->width())));
    QVERIFY(w.split.sizes()[0] <= w.split.width() / 2);
    // The computer's objects in the list: the Object column holds the name.
    QTreeWidget* list = w.list->List();
    int at = w.Row("C:\\projects\\team");
    QVERIFY(at >= 0);
    QTreeWidgetItem* listItem = list->topLevelItem(at);
    int listIcon = listItem->icon(0).isNull() ? 0 : list->iconSize().width();
    QVERIFY(list->columnWidth(0) >= listIcon + list->fontMetrics().horizontalAdvance(listItem->text(0)));
  }

  void screenshotOfTheTwoPanes() {
    Window w(EntryClasses());
    w.Select("C:\\p");
    w.list->OnHeaderClicked(0);
    w.list->SelectRow(w.Row("DOM\\amy"));
    w.split.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.split));
    QVERIFY(w.split.grab().save(ShotFolder() + "/gvmgr-views-entries.png"));
  }

  void cleanupTestCase() {
    SetObjectDialogRunners(nullptr, nullptr);
    SetEntrySheetRunner(nullptr);
    ui::SetMessageBoxAnswerer(nullptr);
    app_.reset();
  }
};

QTEST_MAIN(GVMgrViewsTest)
#include "qtest_views.moc"
