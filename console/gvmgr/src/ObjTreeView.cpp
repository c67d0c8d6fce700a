// The tree of the Configure window: its items, its item operations and the
// commands it runs while it is the active view.
#include "ObjTreeView.h"

#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimerEvent>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <cctype>
#include <strings.h>

#include "ConfigDoc.h"
#include "ConnectDlg.h"
#include "GVMgrApp.h"
#include "MainFrame.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "win32/Error.h"
#include "ServerReach.h"
#include "ScanWorker.h"
#include "SplashWnd.h"
#include "ViewStrings.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "hc/list_mgr.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

constexpr uint32_t kNotFound = 2;
constexpr uint32_t kVersionMismatch = 234;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kOwnerGone = 1332;
constexpr uint32_t kInvalidComputer = 2351;

// Shorthand for the messages in this file; the public ErrorTextOf does the work.
std::string ErrorText(uint32_t code) { return ErrorTextOf(code); }

// A tree item that keeps its node's id and sorts by its text ignoring case.
class NodeItem : public QTreeWidgetItem {
 public:
  // The id lives in the item's user data, where IdOf reads it back, so code can hold an id across
  // a dialog or a deletion and find the item again with ItemOf.
  explicit NodeItem(uint32_t id) { setData(0, Qt::UserRole, id); }
  // Both sortChildren and the insertion loop in InsertNodeItem compare through this operator, so a
  // newly inserted item and a later full sort agree on the order: "alpha" and "ALPHA" count as
  // equal.
  bool operator<(const QTreeWidgetItem& other) const override {
    return QString::compare(text(0), other.text(0), Qt::CaseInsensitive) < 0;
  }
};

// The ids of a node's children, in the order they were added.
std::vector<uint32_t> ChildIds(ObjStore* store, uint32_t id) {
  std::vector<uint32_t> out;
  hc::list_mgr* list = nullptr;
  // GetChildren hands over a list that is deleted below. Copying the keys into a vector first lets
  // callers add or delete nodes while they go through the result.
  store->GetChildren(&list, id);
  if (!list) return out;
  uint32_t key = 0;
  void* data = nullptr;
  // currentkey returns null on success, so the walk ends at the first error text or at an entry
  // without data.
  for (list->first(); list->currentkey(&key, &data) == nullptr && data; list->next()) {
    out.push_back(key);
    // Cleared before the next step, so a pointer left from the previous entry cannot keep the loop
    // going.
    data = nullptr;
  }
  delete list;
  return out;
}

// The entry kind of a record.
uint32_t EntryKind(const gv::GravonelBaseDbRec& record) {
  // A record without a file owner is the general entry of its quota object; a record with an owner
  // is an owner entry.
  return record.IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner) ? eDefaultEntryNode : eOwnerEntryNode;
}

// The icons of the items: the root, a computer, a quota object and a quota
// object selected.
std::vector<QIcon> TreeImages() {
  QStyle* style = QApplication::style();
  std::vector<QIcon> images;
  for (QStyle::StandardPixmap p : {QStyle::SP_DriveNetIcon, QStyle::SP_ComputerIcon, QStyle::SP_DirClosedIcon,
                                   QStyle::SP_DirOpenIcon}) {
    QIcon icon = style ? style->standardIcon(p) : QIcon();
    // A missing icon is left out, which makes the vector shorter; OnInitialUpdate notices this by
    // the count.
    if (!icon.isNull()) images.push_back(icon);
  }
  return images;
}

}  // namespace

std::string ErrorTextOf(uint32_t code) {
  // The buffer starts empty and is terminated again after the call, so the returned string ends
  // within the 1024 bytes whatever GetErrorText writes there.
  char text[1024] = "";
  GetErrorText(code, text, sizeof text);
  text[sizeof text - 1] = 0;
  return text;
}

// Qt keeps override cursors on a stack and each object pushes one and pops one, so nested waits
// work: ComputerProperties sets its own inside that of OnObjectProperties.
WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

// Measures the width the tree needs to show its visible names whole. The room for the vertical
// scroll bar is included whether or not the bar is showing, so its appearance does not cut a name.
int CObjTreeView::ContentWidth() const {
  int widest = 0;
  for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
    QTreeWidgetItem* item = *it;
    bool shown = true;
    // An item counts only when all its ancestors are expanded; names inside a closed branch do not
    // widen the pane.
    for (QTreeWidgetItem* up = item->parent(); up; up = up->parent()) shown = shown && up->isExpanded();
    if (!shown) continue;
    int depth = 0;
    for (QTreeWidgetItem* up = item->parent(); up; up = up->parent()) ++depth;
    int text = tree_->fontMetrics().horizontalAdvance(item->text(0));
    int icon = item->icon(0).isNull() ? 0 : tree_->iconSize().width() + 4;
    // With an indentation of 20, a computer at depth 1 with a 16 pixel icon and a text of 60 needs
    // (1 + 1) * 20 + 20 + 60 + 12 = 132 pixels. The icon part is the icon width plus a gap of 4.
    widest = std::max(widest, (depth + 1) * tree_->indentation() + icon + text + 12);
  }
  return widest + 2 * tree_->frameWidth() + tree_->verticalScrollBar()->sizeHint().width();
}

// Widens the tree's pane and never narrows it, so a width the user has dragged larger stays. It
// runs from a queued call after items are inserted or expanded.
void CObjTreeView::FitPaneToContent() {
  auto* splitter = qobject_cast<QSplitter*>(parentWidget());
  // Applies only when this view is the first of exactly two panes; in any other parent the sizes
  // below would have no meaning.
  if (!splitter || splitter->count() != 2 || splitter->indexOf(this) != 0) return;
  QList<int> sizes = splitter->sizes();
  if (sizes[0] == 0) return;  // the list alone is shown
  int total = sizes[0] + sizes[1];
  // Never more than half of the window: the list keeps room for its rows.
  int want = std::min(ContentWidth(), total / 2);
  // With panes of 150 and 650 and content of 500, the wish is cut to 800 / 2 = 400 and the panes
  // become 400 and 400. With content of 120 nothing changes.
  if (want <= sizes[0]) return;
  splitter->setSizes({want, total - want});
}

// Deletes a quota object on the server only; the caller removes the node and item after a true
// result. The flag notThere is only ever set to true here, so the caller must start it as false.
// When it is set, no message has been shown and the caller has to react.
bool DeleteQuotaObject(gv::GVCli* cli, const std::string& computer, const std::string& object, bool* notThere) {
  char device[gv::GVCli::kPathOutSize] = "";
  char path[gv::GVCli::kPathOutSize] = "";
  // Ends any enumeration still open on this connection before new requests use it; the same is
  // done again after the deletion.
  cli->EndContext();
  uint32_t result = cli->ParseDeviceFile(device, path, object.c_str());
  if (result != 0) {
    ui::MessageBox(RequestFailureText(cli, result, computer));
    return false;
  }
  // Both texts are terminated at the end of their buffers before they are passed on as strings.
  device[sizeof device - 1] = path[sizeof path - 1] = 0;
  result = cli->Delete(device, path);
  cli->EndContext();
  if (result == 0) return true;
  // The not-found code can also mean that the server itself did not answer, so ServerUnreachable
  // is asked before the object is taken as gone. Without a notThere pointer this case falls
  // through to the ordinary failure message.
  if (notThere && result == kNotFound && !ServerUnreachable(cli, result)) {
    *notThere = true;
    return false;
  }
  ui::MessageBox(ObjectFailureText(cli, result, computer));
  return false;
}

void ShowComputerProperties(QWidget* parent, gv::GVCli* cli, const std::string& computer) {
  char version[8 + 1] = "", build[8 + 1] = "", type[20 + 1] = "", owner[80 + 1] = "", organization[80 + 1] = "",
       reserved[30 + 1] = "", directory[260 + 1] = "";
  // Each buffer is one byte larger than its field and starts zeroed, so a field filled to its full
  // width still ends in a zero.
  uint32_t result = cli->GetProperties(version, build, type, owner, organization, reserved, directory);
  if (result != 0) {
    ui::MessageBox(ui::Format(Str(IDS_VERSION_MISMATCH).c_str(), ErrorText(result).c_str()));
    return;
  }
  // Server texts are read at most to their field widths.
  std::string body = VersionText(version, 8, build, 8, type, 20, owner, 80, organization, 80);
  CPropertiesDlg dialog(ui::Format(Str(IDS_PROPERTIES_FOR).c_str(), UpperText(computer).c_str()), body, parent);
  dialog.DoModal();
}

// Drops a computer from the session: its name moves from the connected list to the disconnected
// list, and its connection is erased. The tree item and the store node are not touched here;
// OnDisconnect removes them first.
void ForgetComputer(CGVConfigDoc* doc, const std::string& computer) {
  if (CGVMgrApp* app = TheApp()) {
    app->computers = ListWithout(app->computers, computer);
    app->disconnected += computer + ";";
  }
  // Connections are keyed by the upper-case name, the form LoadComputer stores them under; any
  // other spelling would find nothing to erase.
  if (doc) doc->connections.erase(UpperText(computer));  // disconnects it
}

// Builds the scope text for the monitor and the reports. A computer SRV1 gives \\SRV1 and its
// object Data gives \\SRV1\Data. The root has no scope, so OpenReport handles it before calling
// this.
std::string NodeScope(const ObjNode& node) {
  std::string scope = std::string("\\\\") + node.GetComputer();
  if (node.GetKind() == eObjectNode) scope += std::string("\\") + node.GetObject();
  return scope;
}

std::string UpperText(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Lists are names that each end in a semicolon. Taking "b" out of "A;B;C;" gives "A;C;", with case
// ignored and every match removed. Text after the last semicolon is not a name and is dropped.
std::string ListWithout(const std::string& list, const std::string& name) {
  std::string out;
  size_t start = 0, semi;
  while ((semi = list.find(';', start)) != std::string::npos) {
    std::string token = list.substr(start, semi - start);
    start = semi + 1;
    if (strcasecmp(token.c_str(), name.c_str()) != 0) out += token + ";";
  }
  return out;
}

// Uses the same format as ListWithout: a name counts only when a semicolon follows it, and whole
// names are compared, so "SRV" is not found in "SRV1;".
bool ListHas(const std::string& list, const std::string& name) {
  size_t start = 0, semi;
  while ((semi = list.find(';', start)) != std::string::npos) {
    if (strcasecmp(list.substr(start, semi - start).c_str(), name.c_str()) == 0) return true;
    start = semi + 1;
  }
  return false;
}

// Pauses are counted so that they can nest. The first one takes the count from 0 to 1 and stops
// the timer; a second one inside it only raises the count to 2. A null tree is allowed and does
// nothing.
RefreshPause::RefreshPause(CObjTreeView* tree) : tree_(tree) {
  if (tree_ && tree_->pauses_++ == 0) tree_->StopRefreshTimer();
}

RefreshPause::~RefreshPause() {
  // Only the last pause to end restarts the timer, and it reads the tree's counter, so the tree
  // must outlive every pause on it.
  if (tree_ && --tree_->pauses_ == 0) tree_->StartRefreshTimer();
}

CObjTreeView::CObjTreeView(ui::Document* document, QWidget* parent) : ui::View(document, parent) {
  // Comes first because the view takes its texts through Str.
  EnsureViewStrings();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tree_ = new QTreeWidget(this);
  tree_->setObjectName("objectTree");
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setRootIsDecorated(true);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  tree_->setFocusProxy(nullptr);
  // Focus given to the view goes on to the tree widget, so the keyboard works on the items as soon
  // as the view is activated.
  setFocusProxy(tree_);
  layout->addWidget(tree_);
  // Selection changes by mouse, keyboard and code all arrive here; code that wants to stay silent
  // sets selecting_ around the change.
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnSelChanged(); });
  // The pane widens to show its names whole as items are added or opened
  // (once the changes of a command are in: a queued call).
  auto fit = [this] { QMetaObject::invokeMethod(this, [this] { FitPaneToContent(); }, Qt::QueuedConnection); };
  connect(tree_->model(), &QAbstractItemModel::rowsInserted, this, fit);
  connect(tree_, &QTreeWidget::itemExpanded, this, fit);
  connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) { OnRClick(pos); });
  // The document keeps a plain pointer to its tree view, which the destructor clears again.
  if (auto* doc = dynamic_cast<CGVConfigDoc*>(document)) doc->treeView = this;

  for (unsigned id : std::initializer_list<unsigned>{ID_NEW, ID_DELETE, ID_PROPERTIES, ID_SCAN, ID_DISCONNECT,
                                                     ID_MONITOR_START, ID_USAGE_BY_OBJECT, ID_USAGE_BY_USER})
    OnUpdateCommand(id, [this](ui::CmdUI& cmd) { OnUpdateObjectCommand(cmd); });
  // These handlers check the selected node again themselves, because they can also be called
  // directly, without the enable rule.
  OnCommand(ID_NEW, [this] { OnObjectNew(); });
  OnCommand(ID_DELETE, [this] { OnObjectDelete(); });
  OnCommand(ID_PROPERTIES, [this] { OnObjectProperties(); });
  OnCommand(ID_SCAN, [this] { OnObjectScan(); });
  OnCommand(ID_DISCONNECT, [this] { OnDisconnect(); });
  OnCommand(ID_MONITOR_START, [this] { OnMonitorStart(); });
  OnCommand(ID_USAGE_BY_OBJECT, [this] { OnUsageByObject(); });
  OnCommand(ID_USAGE_BY_USER, [this] { OnUsageByUser(); });
}

CObjTreeView::~CObjTreeView() {
  // No refresh may start while the view is being taken down, so the timer stops before the
  // document loses its pointer.
  timer_.stop();
  refreshTimer_ = 0;
  if (auto* doc = Doc())
    if (doc->treeView == this) doc->treeView = nullptr;
}

// Gives null for a document of another type, and Store and Connection pass that null on, so the
// commands test their results instead of the document.
CGVConfigDoc* CObjTreeView::Doc() const { return dynamic_cast<CGVConfigDoc*>(GetDocument()); }

ObjStore* CObjTreeView::Store() const {
  CGVConfigDoc* doc = Doc();
  return doc ? doc->objStore : nullptr;
}

gv::GVCli* CObjTreeView::Connection(const std::string& computer) const {
  CGVConfigDoc* doc = Doc();
  return doc ? doc->Connection(computer) : nullptr;
}

void CObjTreeView::Progress(const std::string& text) {
  if (CGVMgrApp* app = TheApp())
    if (CMainFrame* frame = app->Frame()) frame->SetProgress(text);
}

void CObjTreeView::Idle() {
  if (CGVMgrApp* app = TheApp())
    if (CMainFrame* frame = app->Frame()) frame->SetMessageText(IDS_IDLE);
}

// ---- items ----

QTreeWidgetItem* CObjTreeView::RootItem() const { return tree_->topLevelItem(0); }

uint32_t CObjTreeView::IdOf(const QTreeWidgetItem* item) {
  // Zero stands for "no item"; ItemOf and Notify treat it the same way, so a null item can pass
  // through them without a test at each call.
  return item ? item->data(0, Qt::UserRole).toUInt() : 0;
}

QTreeWidgetItem* CObjTreeView::ItemOf(uint32_t id) const {
  if (id == 0) return nullptr;
  // The tree is three levels deep (root, computers, objects): a walk finds
  // the item and can never meet an item that is gone.
  std::vector<QTreeWidgetItem*> todo;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) todo.push_back(tree_->topLevelItem(i));
  while (!todo.empty()) {
    QTreeWidgetItem* item = todo.back();
    todo.pop_back();
    if (IdOf(item) == id) return item;
    for (int i = 0; i < item->childCount(); ++i) todo.push_back(item->child(i));
  }
  return nullptr;
}

QTreeWidgetItem* CObjTreeView::SelectedItem() const { return tree_->currentItem(); }

void CObjTreeView::SelectItem(QTreeWidgetItem* item) {
  if (!item) {
    // Clearing the current item tells no other view, because OnSelChanged ignores a null item.
    tree_->setCurrentItem(nullptr);
    return;
  }
  tree_->setCurrentItem(item);
  item->setSelected(true);
}

// Announces the node now selected. The store's current node is set first, so a view that reads it
// during the update already sees the new one.
void CObjTreeView::Notify(uint32_t id) {
  ObjStore* store = Store();
  if (!store || !id) return;
  store->SetCurrent(id);
  if (CGVConfigDoc* doc = Doc()) doc->UpdateAllViews(this, id);
}

// Finds a computer by its shown text, ignoring case. ConnectComputer relies on this to avoid a
// second item for the same computer, and AddRecord uses ObjectItem in the same way to group
// entries under one object.
QTreeWidgetItem* CObjTreeView::ComputerItem(const std::string& computer) const {
  QTreeWidgetItem* root = RootItem();
  if (!root) return nullptr;
  QString name = QString::fromUtf8(computer.c_str());
  for (int i = 0; i < root->childCount(); ++i)
    if (QString::compare(root->child(i)->text(0), name, Qt::CaseInsensitive) == 0) return root->child(i);
  return nullptr;
}

QTreeWidgetItem* CObjTreeView::ObjectItem(QTreeWidgetItem* computer, const std::string& object) const {
  if (!computer) return nullptr;
  QString name = QString::fromUtf8(object.c_str());
  for (int i = 0; i < computer->childCount(); ++i)
    if (QString::compare(computer->child(i)->text(0), name, Qt::CaseInsensitive) == 0) return computer->child(i);
  return nullptr;
}

void CObjTreeView::SortTopLevel() {
  // The tree's top level holds the root alone; its children are the
  // computers.
  if (QTreeWidgetItem* root = RootItem()) SortChildren(root);
}

void CObjTreeView::SortChildren(QTreeWidgetItem* item) {
  if (item) item->sortChildren(0, Qt::AscendingOrder);
}

void CObjTreeView::OnSelChanged() {
  // The flag is set while the tree is rebuilt or an item is selected by code that calls Notify
  // itself; without it the other views would be updated twice or in the middle of a change.
  if (selecting_) return;
  QTreeWidgetItem* item = tree_->currentItem();
  if (!item) return;
  Notify(IdOf(item));
}

void CObjTreeView::OnInitialUpdate() {
  // 2-3. The images of the items.
  std::vector<QIcon> images = TreeImages();
  // A short set is reported but does not stop the view: the resize below fills the gaps with empty
  // icons. The images must be in place before BuildTree, since each item takes its icon when it is
  // created.
  if (images.size() != kImageCount) ui::MessageBox(Str(IDS_IMAGE_LIST_FAILED));
  images.resize(kImageCount);
  images_ = images;
  // 4-5.
  ObjStore* store = Store();
  if (store) {
    BuildTree(store, 0, nullptr);
    SortTopLevel();
    store->SetCurrent(ObjStore::kRootId);
    // Not silenced by selecting_, so selecting the root also tells the other views what to show.
    SelectItem(RootItem());
  }
  // 6.
  timer_.start(kRefreshPeriodMs, this);
  // This flag, not the timer itself, is what StopRefreshTimer and StartRefreshTimer test, so both
  // must change together.
  refreshTimer_ = timer_.isActive() ? 1 : 0;
  if (!refreshTimer_) ui::MessageBox(Str(IDS_TIMER_FAILED));
}

void CObjTreeView::OnUpdate(ui::View*, uint32_t hint) {
  // A hint of zero names no node. Ids without an item, such as those of quota entries, are ignored
  // a few lines below, since the tree shows only computers and objects.
  if (hint == 0) return;
  QTreeWidgetItem* item = ItemOf(hint);
  if (!item) return;
  tree_->scrollToItem(item);
  // The selection is made silently and followed by one explicit Notify, so the announcement goes
  // out exactly once, even when the item was already current and Qt would signal nothing.
  selecting_ = true;
  SelectItem(item);
  selecting_ = false;
  SortTopLevel();
  Notify(hint);
}

void CObjTreeView::BuildTree(ObjStore* store, uint32_t parentId, QTreeWidgetItem* parentItem) {
  bool expand = TheApp() ? TheApp()->expandAll : true;
  // Parent id 0 asks for a fresh tree: the old items go, the root item is made, and the function
  // calls itself for what hangs below the root.
  if (parentId == 0) {
    // Clearing the tree changes the current item, and the other views must not follow items that
    // are about to disappear.
    selecting_ = true;
    tree_->clear();
    auto* root = new NodeItem(ObjStore::kRootId);
    root->setText(0, QString::fromStdString(Str(IDS_ROOT_TEXT)));
    root->setIcon(0, ImageOf(kImgRoot));
    tree_->addTopLevelItem(root);
    selecting_ = false;
    store->SetCurrent(ObjStore::kRootId);
    BuildTree(store, ObjStore::kRootId, root);
    if (expand) root->setExpanded(true);
    SortChildren(root);
    return;
  }
  std::vector<uint32_t> children = ChildIds(store, 0);
  if (children.empty()) return;
  for (uint32_t id : children) {
    ObjNode* node = store->Find(id);
    // Quota entries get no item; they appear only as rows of the list view.
    if (!node || (node->GetKind() != eComputerNode && node->GetKind() != eObjectNode)) continue;
    QTreeWidgetItem* item = InsertNodeItem(parentItem, node);
    if (!item) {
      ui::MessageBox(Str(IDS_INSERT_FAILED));
      continue;
    }
    store->SetCurrent(id);
    if (node->GetKind() == eComputerNode) BuildTree(store, id, item);
  }
  SortChildren(parentItem);
  if (expand && parentItem) parentItem->setExpanded(true);
}

QIcon CObjTreeView::ImageOf(int image) const {
  // An index outside the loaded images gives an empty icon, so items can still be created when
  // images are missing.
  return image >= 0 && image < static_cast<int>(images_.size()) ? images_[image] : QIcon();
}

// Creates the item for a computer or object node and puts it at its sorted place. It returns null
// only when the parent or the node is missing; the new item belongs to the parent.
QTreeWidgetItem* CObjTreeView::InsertNodeItem(QTreeWidgetItem* parent, ObjNode* node) {
  if (!parent || !node) return nullptr;
  auto* item = new NodeItem(node->GetId());
  if (node->GetKind() == eComputerNode) {
    item->setText(0, QString::fromUtf8(node->GetComputer()));
    QFont bold = item->font(0);
    bold.setBold(true);
    item->setFont(0, bold);
    item->setIcon(0, ImageOf(kImgComputer));
  } else {
    item->setText(0, QString::fromUtf8(node->GetObject()));
    QIcon icon;
    icon.addPixmap(ImageOf(kImgFolder).pixmap(16, 16), QIcon::Normal);
    icon.addPixmap(ImageOf(kImgFolderSelected).pixmap(16, 16), QIcon::Selected);
    item->setIcon(0, icon);
  }
  // Sorted among its siblings.
  int at = 0;
  while (at < parent->childCount() && !(*item < *parent->child(at))) ++at;
  selecting_ = true;
  parent->insertChild(at, item);
  selecting_ = false;
  // The node knows its item by its own id: items are found by id.
  node->SetTreeItem(node->GetId());
  return item;
}

// Files one record under a computer, creating its quota object when the tree has none. On true the
// store owns the record and the pointer is empty; on false the caller still owns it.
bool CObjTreeView::AddRecord(QTreeWidgetItem* computer, std::unique_ptr<gv::GravonelBaseDbRec>& record) {
  ObjStore* store = Store();
  if (!store || !computer || !record) return false;
  std::string object = record->GetMappedName();
  std::string computerName = computer->text(0).toStdString();
  uint32_t computerId = IdOf(computer);
  // Builds the entry node without its record, so giving up before SetRecord leaves nothing to take
  // back.
  auto entryNode = [&](const std::string& objectName) -> ObjNode* {
    auto* node = new (std::nothrow) ObjNode();
    if (!node) return nullptr;
    node->SetKind(EntryKind(*record));
    node->SetComputer(computerName.c_str());
    node->SetObject(objectName.c_str());
    return node;
  };
  // 2. The object is in the tree: the entry goes under it.
  if (QTreeWidgetItem* objectItem = ObjectItem(computer, object)) {
    ObjNode* node = entryNode(objectItem->text(0).toStdString());
    if (!node) {
      ui::MessageBox(Str(IDS_NO_MEMORY));
      return false;
    }
    // The node gets the pointer while the unique_ptr still holds it. Exactly one of them must let
    // go: release after AddNode succeeds, or TakeRecord before the node is deleted. Otherwise the
    // record would be freed twice.
    node->SetRecord(record.get());
    if (store->AddNode(IdOf(objectItem), node) != 0) {
      record.release();  // the store's now
      return true;
    }
    node->TakeRecord();
    delete node;
    return false;
  }
  // 3. A new quota object with the entry.
  auto* objectNode = new (std::nothrow) ObjNode();
  if (!objectNode) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return false;
  }
  objectNode->SetKind(eObjectNode);
  objectNode->SetComputer(computerName.c_str());
  objectNode->SetObject(object.c_str());
  uint32_t objectId = store->AddNode(computerId, objectNode);
  // A zero id means the store did not take the node, so it is still ours to delete.
  if (objectId == 0) {
    delete objectNode;
    return false;
  }
  objectNode = store->Find(objectId);
  if (!InsertNodeItem(computer, objectNode)) ui::MessageBox(Str(IDS_INSERT_FAILED));
  ObjNode* node = entryNode(object);
  if (!node) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    // Undoes the object just added, since an object without its first entry should not stay. The
    // item is deleted before its node; deleting a null result of ItemOf does nothing.
    delete ItemOf(objectId);
    store->Delete(objectId);
    return false;
  }
  node->SetRecord(record.get());
  if (store->AddNode(objectId, node) == 0) {
    ui::MessageBox(Str(IDS_ADD_FAILED));
    delete ItemOf(objectId);
    store->Delete(objectId);
    // The record is taken back out before the node is deleted, so it stays with the caller as
    // promised by a false result.
    node->TakeRecord();
    delete node;
    return false;
  }
  record.release();
  SortChildren(computer);
  return true;
}

// Adds one object with all its records, as ModifyObject needs after a dialog. Unlike AddRecord it
// empties the list on every path, so records that found no place are freed. It returns null when
// there are no records or the object could not be added.
QTreeWidgetItem* CObjTreeView::AddObjectItem(QTreeWidgetItem* computer, const std::string& object,
                                             RecordList& records) {
  ObjStore* store = Store();
  if (records.empty()) return nullptr;
  ObjNode* computerNode = store && computer ? store->Find(IdOf(computer)) : nullptr;
  if (!computerNode) {
    records.clear();
    return nullptr;
  }
  auto* objectNode = new (std::nothrow) ObjNode();
  if (!objectNode) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    records.clear();
    return nullptr;
  }
  objectNode->SetKind(eObjectNode);
  objectNode->SetComputer(computerNode->GetComputer());
  objectNode->SetObject(object.c_str());
  uint32_t objectId = store->AddNode(computerNode->GetId(), objectNode);
  if (objectId == 0) {
    ui::MessageBox(Str(IDS_ADD_FAILED));
    delete objectNode;
    records.clear();
    return nullptr;
  }
  QTreeWidgetItem* item = InsertNodeItem(computer, store->Find(objectId));
  if (!item) {
    ui::MessageBox(Str(IDS_INSERT_FAILED));
    store->Delete(objectId);
    records.clear();
    return nullptr;
  }
  std::string computerName = computerNode->GetComputer();
  for (auto& record : records) {
    auto* node = new (std::nothrow) ObjNode();
    if (!node) {
      ui::MessageBox(Str(IDS_NO_MEMORY));
      break;  // this record and the rest are freed below
    }
    node->SetKind(EntryKind(*record));
    node->SetComputer(computerName.c_str());
    node->SetObject(object.c_str());
    // Ownership passes to the node at once here, so a failed AddNode needs no TakeRecord.
    node->SetRecord(record.release());
    if (store->AddNode(objectId, node) == 0) {
      ui::MessageBox(Str(IDS_ADD_FAILED));
      delete node;  // with its record
      break;
    }
  }
  records.clear();
  return item;
}

// Removes a computer or object from the store and the tree and returns the item to select next.
// Null means that nothing was removed, which OnDisconnect uses to keep the connection.
QTreeWidgetItem* CObjTreeView::RemoveItem(QTreeWidgetItem* item) {
  ObjStore* store = Store();
  if (!store || !item) return nullptr;
  uint32_t id = IdOf(item);
  ObjNode* node = store->Find(id);
  if (!node || (node->GetKind() != eComputerNode && node->GetKind() != eObjectNode)) return nullptr;
  // 2. The item to select next.
  QTreeWidgetItem* parent = item->parent();
  QTreeWidgetItem* next = nullptr;
  // Chosen while the item still has its place among its siblings. Of A, B and C, removing B gives
  // C, removing C gives B, and removing an only child gives the parent.
  if (parent) {
    int at = parent->indexOfChild(item);
    if (at + 1 < parent->childCount())
      next = parent->child(at + 1);
    else if (at > 0)
      next = parent->child(at - 1);
    else
      next = parent;
  }
  // 3.
  if (const char* text = store->Delete(id)) {
    ui::MessageBox(text);
    return nullptr;
  }
  // 4. The item goes with its children. Should the selection move off it,
  // the other views are told of the item that takes it.
  delete item;
  return next;
}

void CObjTreeView::OnRClick(const QPoint& local) {
  QTreeWidgetItem* item = tree_->itemAt(local);
  if (!item) return;
  // The entry under the mouse is selected before the menu is built, because the enable rules look
  // at the selected item.
  SelectItem(item);
  ShowContextMenu(tree_->viewport()->mapToGlobal(local) + QPoint(5, 5));
}

QMenu* CObjTreeView::ShowContextMenu(const QPoint& global) {
  auto* menu = new QMenu(this);
  menu->setObjectName("contextMenu106");
  // popup returns at once, so the menu cannot be deleted here; it deletes itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  AddCommandEntries(menu, this, {{"&Connect...\tCtrl+C", ID_CONNECT}, {"D&isconnect", ID_DISCONNECT},
                           {nullptr, 0},                         {"&New...\tCtrl+N", ID_NEW},
                           {"&Delete\tDel", ID_DELETE},          {"Sca&n", ID_SCAN},
                           {"Pr&operties...\tCtrl+O", ID_PROPERTIES}, {nullptr, 0},
                           {"&Start\tCtrl+S", ID_MONITOR_START}});
  menu->popup(global);
  return menu;
}

void CObjTreeView::RouteMenuCommand(unsigned id) { RouteViewCommand(this, id); }

// ---- the refresh timer ----

void CObjTreeView::StopRefreshTimer() {
  if (refreshTimer_) {
    timer_.stop();
    refreshTimer_ = 0;
  }
}

void CObjTreeView::StartRefreshTimer() {
  // A running timer is left alone, so an extra call does not put off the next refresh. After a
  // stop a full new period begins.
  if (!refreshTimer_) {
    timer_.start(kRefreshPeriodMs, this);
    refreshTimer_ = timer_.isActive() ? 1 : 0;
  }
}

void CObjTreeView::timerEvent(QTimerEvent* event) {
  // Timer events of the base class share this handler and must be passed on.
  if (event->timerId() == timer_.timerId())
    OnTimer(kRefreshTimerId);
  else
    ui::View::timerEvent(event);
}

// ---- commands ----

void CObjTreeView::OnUpdateObjectCommand(ui::CmdUI& cmd) {
  QTreeWidgetItem* item = SelectedItem();
  ObjStore* store = Store();
  ObjNode* node = item && store ? store->Find(IdOf(item)) : nullptr;
  // With no selection, or a node the store no longer has, every one of these commands is disabled,
  // the reports included.
  if (!node) {
    cmd.Enable(false);
    return;
  }
  // The privilege affects only New and Delete; viewing, scanning and disconnecting do not depend
  // on it. Without an application object it counts as present.
  bool privilege = TheApp() ? !TheApp()->noPrivilege : true;
  uint32_t kind = node->GetKind();
  switch (cmd.id) {
    case ID_NEW:
      cmd.Enable(privilege && kind != eRootNode);
      break;
    case ID_DELETE:
      cmd.Enable(privilege && kind == eObjectNode);
      break;
    case ID_PROPERTIES:
      cmd.Enable(kind != eRootNode);
      break;
    case ID_SCAN:
      cmd.Enable(kind == eObjectNode);
      break;
    case ID_DISCONNECT:
      cmd.Enable(kind == eComputerNode);
      break;
    case ID_MONITOR_START:
      cmd.Enable(kind == eComputerNode || kind == eObjectNode);
      break;
    default:  // the usage reports
      // Also enabled on the root, where OpenReport asks for all computers.
      cmd.Enable(true);
      break;
  }
}

void CObjTreeView::OnObjectNew() {
  ObjStore* store = Store();
  QTreeWidgetItem* selected = SelectedItem();
  ObjNode* node = store && selected ? store->Find(IdOf(selected)) : nullptr;
  if (!node || node->GetKind() == eRootNode) return;
  // New works from a computer or from one of its objects; for an object the computer is its parent
  // item.
  QTreeWidgetItem* computerItem = node->GetKind() == eComputerNode ? selected : selected->parent();
  uint32_t computerId = IdOf(computerItem);
  ObjNode* computerNode = store->Find(computerId);
  if (!computerNode) return;
  std::string computer = computerNode->GetComputer();
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  // The dialog runs its own event loop, so without the pause the refresh timer could fire and work
  // on the tree while the dialog is open.
  RefreshPause pause(this);
  ObjectDialogRequest request;
  request.parent = this;
  request.computer = computer.substr(0, 15);
  request.client = cli;
  request.store = store;
  RecordList saved;
  if (RunNewObjectDialog(request, &saved) == ui::IDOK) {
    // The computer is found again by its id: nothing the dialog did may
    // leave an item behind.
    computerItem = ItemOf(computerId);
    for (auto& record : saved)
      if (computerItem) AddRecord(computerItem, record);  // a record not taken is freed with `saved`
  }
  SortTopLevel();
  if ((computerItem = ItemOf(computerId))) {
    // Runs after Cancel too, so the computer ends up selected either way, announced by the one
    // Notify below.
    selecting_ = true;
    SelectItem(computerItem);
    selecting_ = false;
    Notify(computerId);
  }
}

void CObjTreeView::OnObjectDelete() {
  // Taken before the question is asked, since the timer could otherwise fire while the message box
  // waits for an answer.
  RefreshPause pause(this);
  ObjStore* store = Store();
  QTreeWidgetItem* selected = SelectedItem();
  uint32_t id = IdOf(selected);
  ObjNode* node = store ? store->Find(id) : nullptr;
  if (!node || node->GetKind() != eObjectNode) return;
  // Copied because the node is gone after RemoveItem, while the names are needed for the messages
  // and for ObjectNotThere.
  std::string computer = node->GetComputer();
  std::string object = node->GetObject();
  CGVMgrApp* app = TheApp();
  if (app && app->confirmDelete &&
      ui::MessageBox(ui::Format(Str(IDS_TREE_DELETE_ASK).c_str(), object.c_str()),
                     ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDYES)
    return;
  {
    WaitCursor wait;
    Progress(ui::Format(Str(IDS_DELETING_OBJECT).c_str(), object.c_str()));
    bool notThere = false;
    if (DeleteObjectOnServer(computer, object, &notThere)) {
      // The item is looked up again by id after the server call instead of using the pointer from
      // before it. A failed removal gives null and leaves the selection as it is.
      if (QTreeWidgetItem* next = RemoveItem(ItemOf(id))) SelectItem(next);
    } else if (notThere) {
      ObjectNotThere(computer, object);
    }
  }
  // Reached after success and failure alike, so the progress text does not stay in the status bar.
  Idle();
}

bool CObjTreeView::DeleteObjectOnServer(const std::string& computer, const std::string& object, bool* notThere) {
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return false;
  }
  return DeleteQuotaObject(cli, computer, object, notThere);
}

void CObjTreeView::OnObjectProperties() {
  WaitCursor wait;
  RefreshPause pause(this);
  ObjStore* store = Store();
  QTreeWidgetItem* selected = SelectedItem();
  ObjNode* node = store && selected ? store->Find(IdOf(selected)) : nullptr;
  if (!node) return;
  if (node->GetKind() == eComputerNode)
    ComputerProperties(selected);
  else if (node->GetKind() == eObjectNode && !ModifyObject(selected))
    ui::MessageBox(Str(IDS_MODIFY_FAILED));
}

void CObjTreeView::ComputerProperties(QTreeWidgetItem* item) {
  WaitCursor wait;
  ObjStore* store = Store();
  ObjNode* node = store && item ? store->Find(IdOf(item)) : nullptr;
  if (!node) return;
  std::string computer = node->GetComputer();
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  ShowComputerProperties(this, cli, computer);
}

// Returns false only when the node or the connection is missing, which the caller reports. Cancel
// in the dialog counts as true and changes nothing in the tree.
bool CObjTreeView::ModifyObject(QTreeWidgetItem* item) {
  ObjStore* store = Store();
  ObjNode* node = store && item ? store->Find(IdOf(item)) : nullptr;
  if (!node) return false;
  uint32_t objectId = node->GetId();
  std::string object = item->text(0).toStdString();
  std::string computer = node->GetComputer();
  SelectItem(item);
  // The ids and names are kept from before the dialog, because the object's item and node are
  // deleted afterwards and only the computer can still be found.
  uint32_t computerId = IdOf(item->parent());
  std::vector<uint32_t> entries = ChildIds(store, objectId);
  gv::GVCli* cli = Connection(computer);
  if (!cli) return false;
  ObjectDialogRequest request;
  request.parent = this;
  request.computer = computer.substr(0, 15);
  request.client = cli;
  request.store = store;
  request.object = object;
  request.entryIds = entries;
  RecordList saved;
  if (RunModifyObjectDialog(request, &saved) == ui::IDOK) {
    // The object's subtree is built again from what the dialog saved.
    RemoveItem(ItemOf(objectId));
    QTreeWidgetItem* computerItem = ItemOf(computerId);
    QTreeWidgetItem* fresh = computerItem ? AddObjectItem(computerItem, object, saved) : nullptr;
    SortTopLevel();
    // Without a saved record no item comes back: the computer is selected
    // instead, so the views show a node that exists.
    QTreeWidgetItem* show = fresh ? fresh : computerItem;
    if (show) {
      // Silenced because Notify follows with the same id; the fresh object has a new id, so the
      // views need this call to leave the removed one.
      selecting_ = true;
      SelectItem(show);
      selecting_ = false;
      Notify(IdOf(show));
    }
  }
  return true;
}

void CObjTreeView::OnObjectScan() {
  ObjStore* store = Store();
  QTreeWidgetItem* selected = SelectedItem();
  ObjNode* node = store && selected ? store->Find(IdOf(selected)) : nullptr;
  if (!node || node->GetKind() != eObjectNode) return;
  std::string computer = node->GetComputer();
  std::string object = node->GetObject();
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  RefreshPause pause(this);
  {
    WaitCursor wait;
    Progress(ui::Format(Str(IDS_SCANNING).c_str(), object.c_str(), computer.c_str()));
    // The callback paints the tree and the status bar at once with repaint, because a queued
    // update would wait for the event loop while the scan holds this function.
    ScanObject(cli, object, [this] {
      tree_->repaint();
      if (CGVMgrApp* app = TheApp())
        if (CMainFrame* frame = app->Frame())
          if (QStatusBar* bar = frame->statusBar()) bar->repaint();
    });
  }
  Idle();
}

void CObjTreeView::OnDisconnect() {
  RefreshPause pause(this);
  ObjStore* store = Store();
  QTreeWidgetItem* selected = SelectedItem();
  ObjNode* node = store && selected ? store->Find(IdOf(selected)) : nullptr;
  if (!node || node->GetKind() != eComputerNode) return;
  // The name is read before RemoveItem deletes the item.
  std::string name = selected->text(0).toStdString();
  QTreeWidgetItem* next = RemoveItem(selected);
  if (next) {
    // Done only after the item is gone; if the store refused the removal, the computer stays
    // connected and listed.
    ForgetComputer(Doc(), name);
    SelectItem(next);
  }
  QTreeWidgetItem* root = RootItem();
  // With the last computer gone, the cached accounts are dropped as well.
  if (root && root->childCount() == 0)
    if (CGVMgrApp* app = TheApp()) app->accountCache.clear();
}

void CObjTreeView::OnMonitorStart() {
  RefreshPause pause(this);
  ObjStore* store = Store();
  QTreeWidgetItem* selected = SelectedItem();
  ObjNode* node = store && selected ? store->Find(IdOf(selected)) : nullptr;
  if (!node || (node->GetKind() != eComputerNode && node->GetKind() != eObjectNode)) return;
  Progress(ui::Format(Str(IDS_RETRIEVING).c_str(), node->GetComputer()));
  {
    WaitCursor wait;
    // The scope is a copy of the node's names, so the call that opens the monitor does not depend
    // on the node.
    std::string scope = NodeScope(*node);
    if (CGVMgrApp* app = TheApp()) app->OpenMonitor(scope.c_str());
  }
  Idle();
}

// Opens a usage report of the selected item (all computers for the root),
// with the progress text meanwhile; without a selection says noneText.
void CObjTreeView::OpenReport(void (CGVMgrApp::*open)(const char*), unsigned noneText) {
  // The node is looked up before anything is shown, so a missing selection leads only to the
  // message chosen by the caller.
  ObjStore* store = Store();
  QTreeWidgetItem* selected = SelectedItem();
  ObjNode* node = store && selected ? store->Find(IdOf(selected)) : nullptr;
  if (!node) {
    ui::MessageBox(Str(noneText));
    return;
  }
  Progress(ui::Format(Str(IDS_RETRIEVING).c_str(), node->GetComputer()));
  {
    WaitCursor wait;
    std::string scope = node->GetKind() == eRootNode ? std::string() : NodeScope(*node);
    // A null scope stands for all computers, which is how the root is passed on; an empty string
    // is never handed over.
    if (CGVMgrApp* app = TheApp()) (app->*open)(scope.empty() ? nullptr : scope.c_str());
  }
  Idle();
}

void CObjTreeView::OnUsageByObject() { OpenReport(&CGVMgrApp::OpenObjectReport, IDS_NO_TREE_ITEM); }

void CObjTreeView::OnUsageByUser() { OpenReport(&CGVMgrApp::OpenUserReport, IDS_NO_OBJECT); }

// Brings a computer into the tree and keeps the three name lists in step: after success it is in
// computers only, after failure in unreachable. In both cases it leaves the disconnected list,
// since the user has asked for it again.
void CObjTreeView::ConnectComputer(const std::string& name) {
  // 1. Already in the tree: only selected.
  if (QTreeWidgetItem* item = ComputerItem(name)) {
    SelectItem(item);
    return;
  }
  // Only a computer name becomes part of a pipe name.
  if (ConnectComputerName(name).empty() || ConnectComputerName(name) != UpperText(name)) {
    ui::MessageBox(ErrorText(kInvalidComputer));
    return;
  }
  CGVMgrApp* app = TheApp();
  Progress(ui::Format(Str(IDS_CONNECTING).c_str(), name.c_str()));
  if (LoadComputer(name)) {
    if (app) {
      app->computers += name + ";";
      app->disconnected = ListWithout(app->disconnected, name);
      app->unreachable = ListWithout(app->unreachable, name);
    }
  } else if (app) {
    // Added once only, as repeated attempts at the same computer would otherwise lengthen the list
    // each time.
    if (!ListHas(app->unreachable, name)) app->unreachable += name + ";";
    app->disconnected = ListWithout(app->disconnected, name);
  }
  Idle();
}

// Reads all records first and touches the store and tree only when the enumeration has ended
// normally, so a failure halfway leaves no partial computer behind. Until the end the connection
// belongs to this function, and each early return closes it.
bool CObjTreeView::LoadComputer(const std::string& name) {
  WaitCursor wait;
  ObjStore* store = Store();
  CGVConfigDoc* doc = Doc();
  if (!store || !doc) return false;
  auto cli = std::unique_ptr<gv::GVCli>(new (std::nothrow) gv::GVCli());
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return false;
  }
  cli->Connect(name.c_str());
  // 2. The computer-wide enumeration.
  RecordList records;
  std::string passed_over;
  for (;;) {
    auto record = std::unique_ptr<gv::GravonelBaseDbRec>(new (std::nothrow) gv::GravonelBaseDbRec());
    if (!record) {
      ui::MessageBox(Str(IDS_NO_MEMORY));
      return false;
    }
    // Each call gives the next record or a code. Zero keeps the record, two kinds of code skip it,
    // the no-more-items code ends the loop, and any other code abandons the whole load with a
    // message.
    uint32_t result = cli->Get(record.get(), 1);
    if (result == 0) {
      // Texts from the server end within their fields.
      record->TerminateTexts();
      if (record->IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner))
        Progress(ui::Format(Str(IDS_RETRIEVING_DEFAULT).c_str(), record->GetMappedName(), name.c_str()));
      else
        Progress(ui::Format(Str(IDS_RETRIEVING_OWNER).c_str(), record->GetFileOwner(), record->GetMappedName(),
                            name.c_str()));
      records.push_back(std::move(record));
      continue;
    }
    // An entry whose owner no longer exists is left out silently, and the enumeration goes on.
    if (result == kOwnerGone) continue;
    if (result == ERROR_FILENAME_EXCED_RANGE || result == ERROR_INVALID_NAME) {
      // One quota the server cannot give back whole: named at the end, the
      // others still shown.
      record->TerminateTexts();
      passed_over += std::string(record->GetMappedName()) + "\n";
      continue;
    }
    if (result == kNoMoreItems) break;
    if (result == kNotFound)
      ui::MessageBox(Str(IDS_LOAD_NOT_RUNNING));
    else if (result == kVersionMismatch)
      ui::MessageBox(ui::Format(Str(IDS_LOAD_VERSION).c_str(), ErrorText(result).c_str()));
    else
      ui::MessageBox(ui::Format(Str(IDS_LOAD_FAILED).c_str(), ErrorText(result).c_str(), name.c_str()));
    return false;  // the records and the connection go with their owners
  }
  // 3-4. The computer's node and item.
  auto* node = new (std::nothrow) ObjNode();
  if (!node) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return false;
  }
  node->SetKind(eComputerNode);
  node->SetComputer(name.c_str());
  uint32_t computerId = store->AddNode(ObjStore::kRootId, node);
  if (computerId == 0) {
    delete node;
    ui::MessageBox(Str(IDS_INSERT_FAILED));
    return false;
  }
  // The computer gets its item before the records are filed, because AddRecord finds and adds
  // objects below that item.
  QTreeWidgetItem* item = InsertNodeItem(RootItem(), store->Find(computerId));
  if (!item) {
    ui::MessageBox(Str(IDS_INSERT_FAILED));
    store->Delete(computerId);
    return false;
  }
  // 5. Each record under its object.
  for (auto& record : records) AddRecord(item, record);  // a record not taken is freed with `records`
  records.clear();
  if (!passed_over.empty())
    ui::MessageBox(ui::Format(Str(IDS_QUOTAS_PASSED_OVER).c_str(), name.c_str(), passed_over.c_str()));
  // 6.
  cli->EndContext();
  // The document takes over the connection under the upper-case name, so later lookups do not
  // depend on how the name was typed.
  doc->connections[UpperText(name)] = std::move(cli);
  doc->MarkLoaded(name);
  SortChildren(item);
  if (TheApp() ? TheApp()->expandAll : true) item->setExpanded(true);
  SortTopLevel();
  // Makes the root the current node and has the other views show its children, the new computer
  // among them.
  Notify(ObjStore::kRootId);
  return true;
}

// Fills a context menu and sets the enabled state of each entry once, as it is at this moment. A
// null text stands for a separator.
void AddCommandEntries(QMenu* menu, ui::View* view, std::initializer_list<MenuEntry> entries) {
  ui::MdiFrame* frame = TheApp() ? TheApp()->MainFrame() : nullptr;
  for (const MenuEntry& e : entries) {
    if (!e.text) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromUtf8(e.text));
    action->setData(e.id);
    ui::CmdUI cmd;
    cmd.id = e.id;
    // The view answers for the commands it handles; others, such as Connect in the tree's menu,
    // are asked of the main frame and are disabled when there is none.
    if (view->Handles(e.id))
      view->DoUpdate(cmd);
    else
      cmd = frame ? frame->QueryCommand(e.id) : ui::CmdUI{e.id, false};
    action->setEnabled(cmd.enabled);
    // Copied because the handler runs long after the entries list is gone. The view is the context
    // of the connection, so Qt drops the handler if the view is destroyed first.
    unsigned id = e.id;
    QObject::connect(action, &QAction::triggered, view, [view, id] { RouteViewCommand(view, id); });
  }
}

void RouteViewCommand(ui::View* view, unsigned id) {
  if (view->Handles(id)) {
    ui::CmdUI cmd;
    cmd.id = id;
    // The rule is asked again at the click, since the selection or the store may have changed
    // while the menu was open. A command the view handles but disables ends here and is not
    // offered to the frame.
    view->DoUpdate(cmd);
    if (cmd.enabled) view->DoCommand(id);
    return;
  }
  if (CGVMgrApp* app = TheApp())
    if (ui::MdiFrame* frame = app->MainFrame()) frame->RouteCommand(id);
}

}  // namespace gvmgr
