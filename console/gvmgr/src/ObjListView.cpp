// The list of the Configure window: its layouts, rows, sort order, mouse
// actions and the commands it runs while it is the active view.
#include "ObjListView.h"

#include <optional>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QStatusBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "ConfigDoc.h"
#include "GVMgrApp.h"
#include "MainFrame.h"
#include "ObjTreeView.h"
#include "PropertySheets.h"
#include "SaveLanding.h"
#include "Resources.h"
#include "ServerReach.h"
#include "ScanWorker.h"
#include "ViewStrings.h"
#include "console/ConsoleHelpers.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "hc/list_mgr.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

using Rec = gv::GravonelBaseDbRec;

// SortByCommand subtracts this value from a command id to get the column, so the three ids must
// stay consecutive and in column order: 32777 gives column 0, 32778 column 1 and 32779 column 2.
constexpr unsigned kSortFirst = 32777;  // Sort by User; then Perm Quota, OverDraft
constexpr unsigned kSortLast = 32779;
// Stands for a typical name when a name column has no stored width; the title alone would say
// nothing about how long the names are.
constexpr const char kWidthSample[] = "abcdefgabckef";

// A row keeps the id of its node.
constexpr int kIdRole = Qt::UserRole;
// Holds the image index next to the icon, because a QIcon cannot be turned back into its index;
// RowImage reads it.
constexpr int kImageRole = Qt::UserRole + 1;

// Copies the child ids out of the store's list, so a caller can look up or remove nodes without
// holding an iterator. The list belongs to this function once GetChildren has set it. ok is false
// when GetChildren returned an error text, which lets a caller tell a failed read from a node
// without children.
std::vector<uint32_t> ChildIds(ObjStore* store, uint32_t id, bool* ok) {
  std::vector<uint32_t> out;
  hc::list_mgr* list = nullptr;
  *ok = store->GetChildren(&list, id) == nullptr;
  if (!list) return out;
  uint32_t key = 0;
  void* data = nullptr;
  for (list->first(); list->currentkey(&key, &data) == nullptr && data; list->next()) {
    out.push_back(key);
    // Cleared before the next read, so a pointer left from the previous entry cannot pass for a
    // current one and keep the loop going.
    data = nullptr;
  }
  delete list;
  return out;
}

// Empty parts are kept: "A,,B" gives "A", "" and "B". A text without a comma, even an empty one,
// gives one title, so BuildColumns has at least one column to lay out.
std::vector<std::string> SplitTitles(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0, comma;
  while ((comma = text.find(',', start)) != std::string::npos) {
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// Compares as Unicode text, so case is also ignored for letters outside ASCII. The result is
// negative, zero or positive, which CompareItems needs in order to flip the sign.
int CompareNoCase(const char* a, const char* b) {
  return QString::compare(QString::fromUtf8(a), QString::fromUtf8(b), Qt::CaseInsensitive);
}

// The ten images: drawn once from the style's icons, the entry kinds marked
// by a letter and "not enforced" by a grey cross.
std::vector<QIcon> ListImages() {
  std::vector<QIcon> images;
  QStyle* style = QApplication::style();
  if (!style) return images;
  // Draws on a transparent 16 x 16 pixmap in layers: the base icon if there is one, the letter
  // over it, then the cross on top so that it stays visible.
  auto mark = [](const QIcon& base, const char* letter, QColor colour, bool off) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    if (!base.isNull()) painter.drawPixmap(0, 0, base.pixmap(16, 16));
    if (letter) {
      painter.setPen(colour);
      QFont font = painter.font();
      font.setPixelSize(11);
      font.setBold(true);
      painter.setFont(font);
      painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, letter);
    }
    if (off) {
      painter.setPen(QPen(Qt::gray, 2));
      painter.drawLine(2, 2, 14, 14);
      painter.drawLine(14, 2, 2, 14);
    }
    return QIcon(pixmap);
  };
  QIcon none;
  // The position in the vector is the image number: DrawRow indexes it with the kImg constants. A
  // new image therefore has to be added at the position of its constant, not just anywhere in the
  // sequence.
  images.push_back(style->standardIcon(QStyle::SP_ComputerIcon));
  images.push_back(style->standardIcon(QStyle::SP_DirClosedIcon));
  images.push_back(mark(none, "D", Qt::darkBlue, false));
  images.push_back(mark(none, "L", Qt::darkGreen, false));
  images.push_back(mark(none, "L", Qt::darkGreen, true));
  images.push_back(mark(none, "U", Qt::black, false));
  images.push_back(mark(none, "U", Qt::black, true));
  images.push_back(mark(none, "G", Qt::darkMagenta, false));
  images.push_back(mark(none, "G", Qt::darkMagenta, true));
  images.push_back(style->standardIcon(QStyle::SP_DialogApplyButton));
  // An icon the style could not supply drops out here, so the vector becomes shorter than
  // kImageCount and OnInitialUpdate can report it.
  std::erase_if(images, [](const QIcon& icon) { return icon.isNull(); });
  return images;
}

const std::vector<QIcon>& Images() {
  // Built on the first call and not at program load, because pixmaps and the style need a running
  // QApplication.
  static const std::vector<QIcon> images = ListImages();
  return images;
}

}  // namespace

// Static, so the direction is shared by the list views and outlives a window. 1 is ascending and 0
// descending; CompareItems applies it.
int CObjListView::sortAscending = 1;

// The profile keys of the widths array, index for index: the constructor loads widths[i] from
// kWidthNames[i]. Moving a name without its index constant would load a stored width into the
// wrong column.
const char* const CObjListView::kWidthNames[kWidthCount] = {
    "list.computer", "list.object", "list.user", "list.permquota", "list.overdraft", "list.writethrough",
    "list.enforcequota"};

// The order of the tests decides when several attributes are set. A record created by the server
// gets that image whatever its owner kind, and the Default entry has no "not enforced" form. For
// example, a global group with eDoNotEnforceQuota gets kImgGlobalGroupOff, but with
// eCreatedByServer as well it gets kImgCreatedByServer.
int EntryImage(bool isDefault, const Rec& record) {
  bool off = record.IsAttributeSet(Rec::eDoNotEnforceQuota);
  if (isDefault) return record.IsAttributeSet(Rec::eCreatedByServer) ? CObjListView::kImgCreatedByServer
                                                                      : CObjListView::kImgDefault;
  if (record.IsAttributeSet(Rec::eCreatedByServer)) return CObjListView::kImgCreatedByServer;
  if (record.IsAttributeSet(Rec::eOwnerIsLocalGroup))
    return off ? CObjListView::kImgLocalGroupOff : CObjListView::kImgLocalGroup;
  if (record.IsAttributeSet(Rec::eOwnerIsGlobalGroup))
    return off ? CObjListView::kImgGlobalGroupOff : CObjListView::kImgGlobalGroup;
  return off ? CObjListView::kImgUserOff : CObjListView::kImgUser;
}

CObjListView::CObjListView(ui::Document* document, QWidget* parent) : ui::View(document, parent) {
  EnsureViewStrings();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new QTreeWidget(this);
  list_->setObjectName("objectList");
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Qt's own sorting would order the rows by their cell text and move them as they are inserted.
  // SortRows orders them by their records instead.
  list_->setSortingEnabled(false);
  list_->header()->setSectionsClickable(true);
  // A stretched last column would have its width set by the window, and RememberColumnWidths would
  // then store that instead of the user's choice.
  list_->header()->setStretchLastSection(false);
  // The columns come with the first FillFromNode, when the kind of the shown node is known.
  list_->setColumnCount(0);
  setFocusProxy(list_);
  layout->addWidget(list_);
  connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int column) { OnHeaderClicked(column); });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) { OnRightClick(pos); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnDoubleClick(); });

  // The widths of the last window, -1 for none.
  for (int i = 0; i < kWidthCount; ++i) widths[i] = ui::Profile::GetInt("Management", kWidthNames[i], -1);
  // The document gives the other views their way to this list; the destructor takes the pointer
  // back.
  if (auto* doc = Doc()) doc->listView = this;

  // One update handler serves these eight commands and tells them apart by cmd.id, so a command
  // added here also needs its case there, or it falls under the rule for Start and the reports.
  for (unsigned id : std::initializer_list<unsigned>{ID_NEW, ID_DELETE, ID_PROPERTIES, ID_DISCONNECT, ID_SCAN,
                                                     ID_MONITOR_START, ID_USAGE_BY_OBJECT, ID_USAGE_BY_USER})
    OnUpdateCommand(id, [this](ui::CmdUI& cmd) { OnUpdateObjectCommand(cmd); });
  OnCommand(ID_NEW, [this] { OnObjectNew(); });
  OnCommand(ID_DELETE, [this] { OnObjectDelete(); });
  OnCommand(ID_PROPERTIES, [this] { OnObjectProperties(); });
  OnCommand(ID_DISCONNECT, [this] { OnDisconnect(); });
  OnCommand(ID_SCAN, [this] { OnObjectScan(); });
  OnCommand(ID_MONITOR_START, [this] { OnMonitorStart(); });
  OnCommand(ID_USAGE_BY_OBJECT, [this] { OnUsageByObject(); });
  OnCommand(ID_USAGE_BY_USER, [this] { OnUsageByUser(); });
}

CObjListView::~CObjListView() {
  // Clears the document's pointer just when it still names this view, so a list view registered
  // later is not cut off.
  if (auto* doc = Doc())
    if (doc->listView == this) doc->listView = nullptr;
}

// Gives null when the view has no document or one of another type. Store, Tree and Connection pass
// that null on, which is why the commands test their results before use.
CGVConfigDoc* CObjListView::Doc() const { return dynamic_cast<CGVConfigDoc*>(GetDocument()); }

ObjStore* CObjListView::Store() const {
  CGVConfigDoc* doc = Doc();
  return doc ? doc->objStore : nullptr;
}

CObjTreeView* CObjListView::Tree() const {
  CGVConfigDoc* doc = Doc();
  return doc ? doc->treeView : nullptr;
}

gv::GVCli* CObjListView::Connection(const std::string& computer) const {
  CGVConfigDoc* doc = Doc();
  return doc ? doc->Connection(computer) : nullptr;
}

void CObjListView::Progress(const std::string& text) {
  if (CGVMgrApp* app = TheApp())
    if (CMainFrame* frame = app->Frame()) frame->SetProgress(text);
}

void CObjListView::Idle() {
  if (CGVMgrApp* app = TheApp())
    if (CMainFrame* frame = app->Frame()) frame->SetMessageText(IDS_IDLE);
}

void CObjListView::OnInitialUpdate() {
  // A missing image is reported but does not stop the view: DrawRow checks the index and leaves
  // the icon empty when it lies outside the vector.
  if (Images().size() != kImageCount) ui::MessageBox(Str(IDS_IMAGE_LIST_FAILED));
  list_->setIconSize(QSize(16, 16));
}

void CObjListView::OnUpdate(ui::View*, uint32_t hint) {
  // The hint is the id of the node to show, as OnDoubleClick passes it to UpdateAllViews. 0 names
  // no node and leaves the rows as they are.
  if (hint == 0) return;
  FillFromNode(hint);
}

// ---- rows ----

int CObjListView::RowCount() const { return list_->topLevelItemCount(); }

// Returns 0 when there is no such row, and OnDisconnect uses the same 0 for "no neighbour".
uint32_t CObjListView::RowId(int row) const {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  return item ? item->data(0, kIdRole).toUInt() : 0;
}

// The rows come in ascending order, so front() in the commands is the topmost selected row, not
// the one clicked last.
std::vector<int> CObjListView::SelectedRows() const {
  std::vector<int> rows;
  for (int i = 0; i < RowCount(); ++i)
    if (list_->topLevelItem(i)->isSelected()) rows.push_back(i);
  return rows;
}

void CObjListView::SelectRow(int row, bool only) {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (!item) return;
  if (only) list_->clearSelection();
  // With only set, the row replaces the selection; otherwise it joins the rows already selected.
  list_->setCurrentItem(item, 0, only ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select);
  item->setSelected(true);
}

std::string CObjListView::RowText(int row, int column) const {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  return item ? item->text(column).toStdString() : std::string();
}

// -1 is returned for a missing row as well as for a row drawn without an image.
int CObjListView::RowImage(int row) const {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  return item ? item->data(0, kImageRole).toInt() : -1;
}

// Row numbers shift when rows are removed or sorted, while ids stay. The commands therefore search
// again by id after a call that may have changed the list, and treat -1 as "the row is already
// gone".
int CObjListView::RowOf(uint32_t id) const {
  for (int i = 0; i < RowCount(); ++i)
    if (RowId(i) == id) return i;
  return -1;
}

// takeTopLevelItem detaches the item and hands over its ownership, so it must be deleted here. For
// a row out of range it returns null, and deleting that does nothing.
void CObjListView::RemoveRow(int row) { delete list_->takeTopLevelItem(row); }

// Fills a new item before it enters the list and also redraws an existing one in place. The id is
// written on each call, so an item can be pointed at another node, as ObjectProperties does after
// it has replaced an object.
void CObjListView::DrawRow(QTreeWidgetItem* item, const ObjNode* node) {
  int image = -1;
  item->setData(0, kIdRole, node->GetId());
  switch (node->GetKind()) {
    case eComputerNode:
      item->setText(0, QString::fromUtf8(node->GetComputer()));
      image = kImgComputer;
      break;
    case eObjectNode:
      item->setText(0, QString::fromUtf8(node->GetObject()));
      image = kImgFolder;
      break;
    case eDefaultEntryNode:
    case eOwnerEntryNode: {
      Rec* record = node->GetRecord();
      if (!record) break;
      bool isDefault = record->IsAttributeSet(Rec::eNoFileOwner) != 0;
      // One buffer serves both quota texts: the first is already copied into its cell when the
      // second call writes over it.
      char kb[100] = "";
      item->setText(0, QString::fromUtf8(isDefault ? Str(IDS_DEFAULT_ENTRY).c_str() : record->GetFileOwner()));
      item->setText(1, QString::fromUtf8(record->GetPermQuotaWKB(kb)));
      item->setText(2, QString::fromUtf8(record->GetOverDraftWKB(kb)));
      bool writeThrough = record->IsAttributeSet(Rec::eCompleteIORegardlessOfQuota) != 0;
      item->setText(3, QString::fromStdString(Str(writeThrough ? IDS_ENABLED : IDS_DISABLED)));
      // This attribute is a negative one: when set, the column reads Disabled. The Write Through
      // attribute above works the other way round, and set means Enabled.
      item->setText(4, QString::fromStdString(
                           Str(record->IsAttributeSet(Rec::eDoNotEnforceQuota) ? IDS_DISABLED : IDS_ENABLED)));
      item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
      item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
      image = EntryImage(isDefault, *record);
      break;
    }
    default:
      break;
  }
  item->setData(0, kImageRole, image);
  const std::vector<QIcon>& images = Images();
  // The index is checked against the real size, which can be smaller than kImageCount when the
  // style lacked an icon, and image stays -1 for a node without a record.
  item->setIcon(0, image >= 0 && image < static_cast<int>(images.size()) ? images[image] : QIcon());
}

// Saves the current widths under the members of the layout on screen, which shownKind_ names. In
// the entry layout the members follow each other from kUser, so column 3, Write Through, goes to
// widths[kUser + 3].
void CObjListView::RememberColumnWidths() {
  switch (shownKind_) {
    case eRootNode:
      if (list_->columnCount() > 0) widths[kComputer] = list_->columnWidth(0);
      break;
    case eComputerNode:
      if (list_->columnCount() > 0) widths[kObject] = list_->columnWidth(0);
      break;
    case eObjectNode:
      for (int i = 0; i < 5 && i < list_->columnCount(); ++i) widths[kUser + i] = list_->columnWidth(i);
      break;
    default:
      break;
  }
}

void CObjListView::BuildColumns(uint32_t kind) {
  // Must come first: it reads the old columns under the old shownKind_, and both are replaced
  // below.
  RememberColumnWidths();
  unsigned titleId = kind == eRootNode ? IDS_COLUMNS_ROOT : kind == eComputerNode ? IDS_COLUMNS_COMPUTER
                                                                                   : IDS_COLUMNS_OBJECT;
  std::vector<std::string> titles = SplitTitles(Str(titleId));
  QFontMetrics metrics(list_->font());
  auto textWidth = [&](const std::string& text) {
    // The extra 15 pixels leave room around the text, so a title 40 pixels wide gives a column of
    // 55.
    return metrics.horizontalAdvance(QString::fromUtf8(text.c_str())) + 15;
  };
  QStringList labels;
  for (const std::string& t : titles) labels << QString::fromUtf8(t.c_str());
  list_->clear();
  list_->setColumnCount(static_cast<int>(titles.size()));
  list_->setHeaderLabels(labels);
  int last = static_cast<int>(titles.size()) - 1;
  for (int i = 0; i <= last; ++i) {
    int width;
    if (i < last) {
      // Entry columns before the last: User, PermQuota, OverDraft, Write Through.
      int member = widths[kUser + i];
      // A stored width wins, and -1 means none was stored. Then the User column is measured by the
      // sample name and the others by their titles.
      width = member != -1 ? member : textWidth(i == 0 ? kWidthSample : titles[i]);
      if (i == 1 || i == 2) list_->headerItem()->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
    } else {
      // The last column is the one whose width member depends on the layout. A layout with a
      // single title has last = 0 and comes straight here, so its name column uses the computer or
      // object width.
      int member = kind == eRootNode       ? widths[kComputer]
                   : kind == eComputerNode ? widths[kObject]
                                           : widths[kEnforceQuota];
      width = member != -1 ? member : textWidth(kind == eRootNode || kind == eComputerNode ? kWidthSample : titles[i]);
      list_->headerItem()->setTextAlignment(i, Qt::AlignLeft | Qt::AlignVCenter);
    }
    list_->setColumnWidth(i, width);
  }
  // Set last, because RememberColumnWidths above still needed the kind of the previous layout.
  shownKind_ = kind;
}

// Replaces the rows by the children of one node. The columns are rebuilt first if the kind of node
// changed, then the rows are added in the store's order, the name column is widened, and entry
// rows are sorted.
void CObjListView::FillFromNode(uint32_t id) {
  ObjStore* store = Store();
  ObjNode* node = store ? store->Find(id) : nullptr;
  // 1.
  if (!node) {
    // The node is gone, so its rows must not stay and name its children. The columns remain for
    // the next fill.
    list_->clear();
    return;
  }
  // 2.
  uint32_t kind = node->GetKind();
  // The layout is kept between nodes of the same kind, so going from one computer to another
  // leaves the widths as the user set them.
  rebuild_ = kind != shownKind_;
  if (rebuild_) BuildColumns(kind);
  // 3.
  bool ok = false;
  std::vector<uint32_t> children = ChildIds(store, id, &ok);
  list_->clear();
  // The rows were cleared before this test, so a failed read shows an empty list and not the
  // children of the node shown earlier.
  if (!ok) return;
  // 4.
  if (kind != eRootNode && kind != eComputerNode && kind != eObjectNode) return;
  for (uint32_t child : children) {
    ObjNode* childNode = store->Find(child);
    // An id without a node gets no row, since a row is nothing without a node to act on.
    if (!childNode) continue;
    auto* item = new QTreeWidgetItem();
    DrawRow(item, childNode);
    list_->addTopLevelItem(item);
  }
  // The name column (computer, object or user) widens to show every name
  // whole; it never narrows.
  if (RowCount() > 0) {
    // resizeColumnToContents can also shrink the column, hence the comparison. With a width of 80,
    // contents of 60 go back to 80, while contents of 120 leave the column at 120.
    int before = list_->columnWidth(0);
    list_->resizeColumnToContents(0);
    if (list_->columnWidth(0) < before) list_->setColumnWidth(0, before);
  }
  // Entry rows follow the sort column; computers and objects keep the
  // store's order.
  if (RowCount() > 0) {
    // The first row speaks for the rest, as the rows are children of one node. A sort column
    // without a case in CompareItems makes the rows equal, and the stable sort then leaves the
    // store's order.
    ObjNode* first = store->Find(RowId(0));
    if (first && first->GetKind() != eComputerNode && first->GetKind() != eObjectNode) SortRows(sortColumn_);
  }
}

// ---- sorting ----

int CObjListView::CompareItems(uint32_t id1, uint32_t id2, int column) const {
  ObjStore* store = Store();
  ObjNode* a = store ? store->Find(id1) : nullptr;
  ObjNode* b = store ? store->Find(id2) : nullptr;
  // A row whose node is gone compares as equal to the others, because there is nothing to order it
  // by.
  if (!a || !b) return 0;
  int result = 0;
  // The kind of the first node decides what is compared. For computers and objects the column
  // plays no part, since the name is their one key.
  if (a->GetKind() == eComputerNode) {
    result = CompareNoCase(a->GetComputer(), b->GetComputer());
  } else if (a->GetKind() == eObjectNode) {
    result = CompareNoCase(a->GetObject(), b->GetObject());
  } else {
    Rec* ra = a->GetRecord();
    Rec* rb = b->GetRecord();
    if (!ra || !rb) return 0;
    switch (column) {
      case kSortUser: {
        bool da = ra->IsAttributeSet(Rec::eNoFileOwner), db = rb->IsAttributeSet(Rec::eNoFileOwner);
        // Global groups come before local groups and these before the rest, so names are compared
        // just within one group: a user "Adam" still follows a global group "Zebra".
        auto rank = [](Rec* r) {
          return r->IsAttributeSet(Rec::eOwnerIsGlobalGroup) ? 0 : r->IsAttributeSet(Rec::eOwnerIsLocalGroup) ? 1 : 2;
        };
        // The Default entry goes ahead of the named owners whatever their rank. In descending
        // order the sign is flipped at the end and it comes last.
        if (da)
          result = -1;
        else if (db)
          result = 1;
        else if (rank(ra) != rank(rb))
          result = rank(ra) - rank(rb);
        else
          result = CompareNoCase(ra->GetFileOwner(), rb->GetFileOwner());
        break;
      }
      case kSortPermQuota:
      case kSortOverDraft: {
        char ta[32] = "", tb[32] = "";
        if (column == kSortPermQuota) {
          ra->GetPermQuotaW(ta);
          rb->GetPermQuotaW(tb);
        } else {
          ra->GetOverDraftW(ta);
          rb->GetOverDraftW(tb);
        }
        size_t la = std::strlen(ta), lb = std::strlen(tb);
        // The shorter text counts as smaller, which orders plain numerals without leading zeros by
        // value: "900" comes before "1000", where a text comparison would put "1000" first. With
        // equal lengths the characters decide, so "1200" comes before "1500".
        result = la != lb ? (la < lb ? -1 : 1) : strcasecmp(ta, tb);
        break;
      }
      case kSortWriteThrough: {
        bool wa = ra->IsAttributeSet(Rec::eCompleteIORegardlessOfQuota);
        bool wb = rb->IsAttributeSet(Rec::eCompleteIORegardlessOfQuota);
        // Rows with the attribute set come first, so ascending order begins with Enabled.
        result = wa == wb ? 0 : wa ? -1 : 1;
        break;
      }
      case kSortEnforce: {
        bool ea = ra->IsAttributeSet(Rec::eDoNotEnforceQuota);
        bool eb = rb->IsAttributeSet(Rec::eDoNotEnforceQuota);
        // Here too the set attribute comes first, but it means "not enforced", so ascending order
        // begins with the rows that read Disabled.
        result = ea == eb ? 0 : ea ? -1 : 1;
        break;
      }
      default:
        result = 0;
        break;
    }
  }
  // Flipping the sign keeps 0 as 0, so equal rows hold their order in both directions.
  return sortAscending ? result : -result;
}

void CObjListView::SortRows(int column) {
  int count = RowCount();
  if (count < 2) return;
  QTreeWidgetItem* current = list_->currentItem();
  std::vector<QTreeWidgetItem*> items;
  std::vector<bool> selected;
  for (int i = 0; i < count; ++i) items.push_back(list_->topLevelItem(i));
  // Taking an item out of the list loses its selection, so the selected ids are noted beforehand
  // and applied again at the end.
  std::vector<uint32_t> selectedIds;
  for (QTreeWidgetItem* item : items)
    if (item->isSelected()) selectedIds.push_back(item->data(0, kIdRole).toUInt());
  // Being stable, the sort keeps the former order among equal rows. Sorting by User and then by
  // Write Through leaves the users in order within the Enabled and the Disabled rows.
  std::stable_sort(items.begin(), items.end(), [&](QTreeWidgetItem* x, QTreeWidgetItem* y) {
    return CompareItems(x->data(0, kIdRole).toUInt(), y->data(0, kIdRole).toUInt(), column) < 0;
  });
  // The rows move without being destroyed; their selection is kept.
  while (list_->topLevelItemCount() > 0) list_->takeTopLevelItem(0);
  for (QTreeWidgetItem* item : items) list_->addTopLevelItem(item);
  // NoUpdate moves just the current item; otherwise this call would change the selection that is
  // restored next.
  if (current) list_->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
  for (QTreeWidgetItem* item : items)
    item->setSelected(std::find(selectedIds.begin(), selectedIds.end(), item->data(0, kIdRole).toUInt()) !=
                      selectedIds.end());
}

void CObjListView::OnHeaderClicked(int column) {
  if (RowCount() == 0) return;
  ObjStore* store = Store();
  ObjNode* first = store ? store->Find(RowId(0)) : nullptr;
  if (!first) return;
  // These rows have a single key, so a click simply reverses the direction. sortColumn_ is left
  // alone and still holds the column chosen for entries.
  if (first->GetKind() == eComputerNode || first->GetKind() == eObjectNode) {
    sortAscending = !sortAscending;
    SortRows(0);
    return;
  }
  // Has to run before sortColumn_ changes, as it compares the click with the old column. From
  // column 0, a click on column 1 sorts it ascending, and a second click on column 1 sorts it
  // descending.
  sortAscending = column == sortColumn_ ? !sortAscending : 1;
  sortColumn_ = column;
  SortRows(sortColumn_);
}

void CObjListView::SortByCommand(unsigned id) {
  // The menu sorts exist for the entry layout alone; the other two layouts have no such columns.
  // The range check keeps the subtraction below from giving a column outside 0 to 2.
  if (shownKind_ != eObjectNode || RowCount() == 0 || id < kSortFirst || id > kSortLast) return;
  int column = static_cast<int>(id - kSortFirst);
  sortAscending = column == sortColumn_ ? !sortAscending : 1;
  sortColumn_ = column;
  SortRows(sortColumn_);
}

void CObjListView::OnUpdateSortCommand(ui::CmdUI& cmd) {
  cmd.Enable(true);
  // The test against kSortFirst comes before the subtraction because the ids are unsigned, and a
  // smaller id would wrap round to a huge number.
  cmd.SetCheck(sortColumn_ != kNoSort && cmd.id >= kSortFirst && static_cast<int>(cmd.id - kSortFirst) == sortColumn_);
}

// ---- mouse ----

void CObjListView::OnRightClick(const QPoint& local) {
  QTreeWidgetItem* item = list_->itemAt(local);
  if (!item) return;
  // The menu acts on the selection, so the selection is first reduced to the row under the
  // pointer. Otherwise a command could reach rows selected earlier.
  list_->clearSelection();
  list_->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect);
  item->setSelected(true);
  // The position is relative to the viewport, not to the whole widget with its header, so the
  // viewport has to translate it. The offset puts the menu slightly beside the pointer.
  ShowContextMenu(list_->viewport()->mapToGlobal(local) + QPoint(5, 5));
}

QMenu* CObjListView::ShowContextMenu(const QPoint& global) {
  auto* menu = new QMenu(this);
  menu->setObjectName("contextMenu107");
  // popup below returns while the menu is still open, so the menu lives on the heap and deletes
  // itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  AddCommandEntries(menu, this, {{"&Connect...\tCtrl+C", ID_CONNECT},
                           {"D&isconnect", ID_DISCONNECT},
                           {nullptr, 0},
                           {"&Delete\tDel", ID_DELETE},
                           {"&New...\tCtrl+N", ID_NEW},
                           {"Pr&operties...\tCtrl+O", ID_PROPERTIES},
                           {nullptr, 0},
                           {"Sca&n", ID_SCAN}});
  menu->popup(global);
  return menu;
}

void CObjListView::RouteMenuCommand(unsigned id) { RouteViewCommand(this, id); }

void CObjListView::OnDoubleClick() {
  std::vector<int> rows = SelectedRows();
  if (rows.empty()) return;
  ObjStore* store = Store();
  uint32_t id = RowId(rows.front());
  ObjNode* node = store ? store->Find(id) : nullptr;
  if (!node) return;
  // An entry has no children to show and opens its property sheet. A computer or object instead
  // becomes the store's current node, and its id goes to the views as the hint that OnUpdate
  // takes.
  if (node->GetKind() == eDefaultEntryNode || node->GetKind() == eOwnerEntryNode) {
    EntryProperties(rows.front());
  } else if (node->GetKind() == eComputerNode || node->GetKind() == eObjectNode) {
    store->SetCurrent(id);
    if (CGVConfigDoc* doc = Doc()) doc->UpdateAllViews(this, id);
  }
}

// ---- commands ----

void CObjListView::OnUpdateObjectCommand(ui::CmdUI& cmd) {
  std::vector<int> rows = SelectedRows();
  ObjStore* store = Store();
  // A row whose node is gone takes part in nothing.
  bool nodes = !rows.empty() && store && store->Find(RowId(rows.front()));
  // A single selected row whose node still exists; most of the rules below need exactly that.
  bool one = rows.size() == 1 && nodes;
  // Without an application object there is nothing that says the privilege is missing, so the
  // commands count as permitted.
  bool privilege = TheApp() ? !TheApp()->noPrivilege : true;
  // shownKind_ is the kind of the parent, not of the rows: eRootNode means that computers are
  // listed, and eComputerNode that objects are. New therefore needs one selected computer, Scan
  // one selected object, and Delete is refused for computers, which can just be disconnected.
  switch (cmd.id) {
    case ID_NEW:
      cmd.Enable(privilege && one && shownKind_ == eRootNode);
      break;
    case ID_DELETE:
      cmd.Enable(privilege && nodes && shownKind_ != eRootNode);
      break;
    case ID_PROPERTIES:
      cmd.Enable(privilege && one);
      break;
    case ID_DISCONNECT:
      cmd.Enable(one && shownKind_ == eRootNode);
      break;
    case ID_SCAN:
      cmd.Enable(one && shownKind_ == eComputerNode);
      break;
    default:  // Start and the usage reports
      cmd.Enable(one && (shownKind_ == eRootNode || shownKind_ == eComputerNode));
      break;
  }
}

void CObjListView::OnObjectNew() {
  std::vector<int> rows = SelectedRows();
  ObjStore* store = Store();
  CObjTreeView* tree = Tree();
  if (rows.size() != 1 || !store || !tree) return;
  uint32_t computerId = RowId(rows.front());
  ObjNode* node = store->Find(computerId);
  if (!node || node->GetKind() != eComputerNode) return;
  // Copied out of the node, so that nothing after the modal dialog depends on the node pointer.
  std::string computer = node->GetComputer();
  RefreshPause pause(tree);
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  ObjectDialogRequest request;
  // The dialog gets at most the first 15 characters, so a name of 18 loses its last 3. The
  // connection above was looked up with the full name.
  request.computer = computer.substr(0, 15);
  request.client = cli;
  request.store = store;
  RecordList saved;
  if (RunNewObjectDialog(request, &saved) != ui::IDOK) return;
  // The item is looked up again for each record, so a computer that has left the tree meanwhile is
  // skipped and no stale item is used.
  for (auto& record : saved)
    if (QTreeWidgetItem* item = tree->ItemOf(computerId)) tree->AddRecord(item, record);
  // A record the store did not take goes with `saved`.
  if (store->Find(computerId))
    if (CGVConfigDoc* doc = Doc()) doc->UpdateAllViews(this, computerId);
}

// Deletes the selected objects or entries one after the other. For each one the server comes
// first, then the tree or the store, then the row, so a refusal by the server leaves the item
// visible. The first failure ends the run, and the rows after it stay selected.
void CObjListView::OnObjectDelete() {
  std::vector<int> selected = SelectedRows();
  ObjStore* store = Store();
  CObjTreeView* tree = Tree();
  if (selected.empty() || !store || !tree) return;
  ObjNode* first = store->Find(RowId(selected.front()));
  if (!first) return;
  // 2. The question and the progress text.
  std::string ask, progress;
  // With several rows the first one decides the wording, since the rows of one layout are either
  // objects or entries.
  if (selected.size() > 1) {
    bool objects = first->GetKind() == eObjectNode;
    ask = Str(objects ? IDS_ASK_DELETE_OBJECTS : IDS_ASK_DELETE_USERS);
    progress = Str(objects ? IDS_DELETING_OBJECTS : IDS_DELETING_USERS);
  } else if (first->GetKind() == eOwnerEntryNode && first->GetRecord()) {
    std::string owner = first->GetRecord()->GetFileOwner();
    ask = ui::Format(Str(IDS_ASK_DELETE_USER).c_str(), owner.c_str());
    progress = ui::Format(Str(IDS_DELETING_USER).c_str(), owner.c_str());
  } else {
    ask = ui::Format(Str(IDS_ASK_DELETE_OBJECT).c_str(), first->GetObject());
    progress = ui::Format(Str(IDS_DELETING_OBJECT).c_str(), first->GetObject());
  }
  // 3.
  CGVMgrApp* app = TheApp();
  if (app && app->confirmDelete && ui::MessageBox(ask, ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDYES) return;
  // 4-5.
  WaitCursor wait;
  Progress(progress);
  // The selection is read afresh in each round because removed rows shift the numbers of those
  // below. A finished item loses its row and with it its place in the selection, and the loop ends
  // when nothing is selected.
  for (;;) {
    std::vector<int> rows = SelectedRows();
    if (rows.empty()) break;
    int row = rows.front();
    uint32_t id = RowId(row);
    ObjNode* node = store->Find(id);
    if (!node) {
      RemoveRow(row);  // its node is already gone
      continue;
    }
    if (node->GetKind() == eObjectNode) {
      // The names are copied now because removing the tree item below also ends the node they come
      // from.
      std::string computer = node->GetComputer(), object = node->GetObject();
      bool notThere = false;
      if (!DeleteObjectOnServer(computer, object, &notThere)) {
        if (notThere) tree->ObjectNotThere(computer, object);
        break;
      }
      tree->RemoveItem(tree->ItemOf(id));
      // The row is looked up by id, as the change in the tree may already have refilled or
      // shortened the list.
      if ((row = RowOf(id)) >= 0) RemoveRow(row);
      continue;
    }
    // Compares the selection with the rows left in this round. With 5 of 5 selected, one request
    // deletes the object. With 3 of 5, the rounds see 3 of 5, 2 of 4 and 1 of 3, so the counts do
    // not meet and the entries go singly.
    if (static_cast<int>(rows.size()) == RowCount()) {
      // Every entry of the object: the whole object goes.
      uint32_t objectId = node->GetParentId();
      ObjNode* object = store->Find(objectId);
      if (!object) break;
      std::string computer = object->GetComputer(), name = object->GetObject();
      bool notThere = false;
      if (DeleteObjectOnServer(computer, name, &notThere)) {
        tree->RemoveItem(tree->ItemOf(objectId));
        // The object is gone with its entries, so no row remains to be dealt with and the loop can
        // end.
        list_->clear();
      } else if (notThere) {
        tree->ObjectNotThere(computer, name);
      }
      break;
    }
    // DeleteOwnerEntry has already shown the reason, so the loop just stops.
    if (!DeleteOwnerEntry(id)) break;
    if ((row = RowOf(id)) >= 0) RemoveRow(row);
  }
  Idle();
}

// Deals with the server alone: the caller updates the tree and the list. On a false result it
// looks at notThere to learn whether the object was missing.
bool CObjListView::DeleteObjectOnServer(const std::string& computer, const std::string& object, bool* notThere) {
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return false;
  }
  return DeleteQuotaObject(cli, computer, object, notThere);
}

// Deletes one entry on the server and then in the store; the row is left to the caller. A false
// result means a message was shown, or that the node or its record was missing.
bool CObjListView::DeleteOwnerEntry(uint32_t id) {
  ObjStore* store = Store();
  ObjNode* node = store ? store->Find(id) : nullptr;
  if (!node || !node->GetRecord()) return false;
  gv::GVCli* cli = Connection(node->GetComputer());
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return false;
  }
  Rec* record = node->GetRecord();
  char path[Rec::kObjectNameSize] = "";
  record->GetFileName(path);
  // The length is bounded by the field size, so a device name that fills its field without a
  // terminating zero is not read past its end.
  std::string device(record->GetDeviceName(), strnlen(record->GetDeviceName(), Rec::kDeviceNameSize));
  std::string owner = record->GetFileOwner();
  uint32_t result = cli->Delete(device.c_str(), path, owner.c_str());
  if (result != 0) {
    // The entry is still on the server: it stays in the store and the list.
    ui::MessageBox(ErrorTextOf(result));
    return false;
  }
  // The store answers null for success and a text for failure. By now the server has dropped the
  // entry, so a failure here concerns the local copy alone.
  if (const char* text = store->Delete(id)) {
    ui::MessageBox(text);
    return false;
  }
  return true;
}

void CObjListView::OnObjectProperties() {
  std::vector<int> rows = SelectedRows();
  ObjStore* store = Store();
  if (rows.size() != 1 || !store) return;
  ObjNode* node = store->Find(RowId(rows.front()));
  if (!node) return;
  // Covers the computer and object dialogs. EntryProperties holds a pause of its own because a
  // double click calls it directly.
  RefreshPause pause(Tree());
  switch (node->GetKind()) {
    case eComputerNode:
      ComputerProperties(rows.front());
      break;
    case eObjectNode:
      ObjectProperties(rows.front());
      break;
    case eDefaultEntryNode:
    case eOwnerEntryNode:
      EntryProperties(rows.front());
      break;
    default:
      break;
  }
}

void CObjListView::ComputerProperties(int row) {
  ObjStore* store = Store();
  ObjNode* node = store ? store->Find(RowId(row)) : nullptr;
  if (!node) return;
  std::string computer = node->GetComputer();
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  ShowComputerProperties(this, cli, computer);
}

void CObjListView::ObjectProperties(int row) {
  WaitCursor wait;
  ObjStore* store = Store();
  CObjTreeView* tree = Tree();
  uint32_t objectId = RowId(row);
  ObjNode* node = store ? store->Find(objectId) : nullptr;
  if (!node || !tree) return;
  std::string computer = node->GetComputer();
  std::string object = node->GetObject();
  // Noted before the dialog, because the object's node is removed afterwards and could no longer
  // name its parent.
  uint32_t computerId = node->GetParentId();
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  bool ok = false;
  ObjectDialogRequest request;
  request.computer = computer.substr(0, 15);
  request.client = cli;
  request.store = store;
  request.object = object;
  request.entryIds = ChildIds(store, objectId, &ok);
  RecordList saved;
  if (RunModifyObjectDialog(request, &saved) != ui::IDOK) return;
  // The object is not patched but replaced: the old item goes and a new one is built from the
  // saved records. Its node is then found through the new item, and the old objectId serves just
  // to find the row.
  tree->RemoveItem(tree->ItemOf(objectId));
  QTreeWidgetItem* computerItem = tree->ItemOf(computerId);
  QTreeWidgetItem* fresh = computerItem && !saved.empty() ? tree->AddObjectItem(computerItem, object, saved) : nullptr;
  // The row follows the object's new node; without one (nothing came back
  // from the dialog) the row goes, so it never names a removed node.
  int at = RowOf(objectId);
  if (at < 0) return;
  ObjNode* freshNode = fresh ? store->Find(CObjTreeView::IdOf(fresh)) : nullptr;
  if (freshNode)
    DrawRow(list_->topLevelItem(at), freshNode);
  else
    RemoveRow(at);
}

// Edits one entry on a fresh copy read from the server, not on the node's record. The object name
// is resolved, the record fetched, the sheet run, the record saved, and at the end the node takes
// the result. Until then the node and its row are unchanged, so Cancel or a failure leaves them as
// they were.
void CObjListView::EntryProperties(int row) {
  CObjTreeView* tree = Tree();
  RefreshPause pause(tree);
  WaitCursor wait;
  ObjStore* store = Store();
  uint32_t id = RowId(row);
  ObjNode* node = store ? store->Find(id) : nullptr;
  if (!node || !node->GetRecord()) return;
  // These texts are copied because the node may go while the sheet is open; below, it is looked up
  // again by id.
  std::string computer = node->GetComputer();
  std::string object = node->GetObject();
  bool isDefault = node->GetRecord()->IsAttributeSet(Rec::eNoFileOwner) != 0;
  std::string owner = node->GetRecord()->GetFileOwner();
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  // 2.
  char local[gv::GVCli::kPathOutSize] = "";
  uint64_t freeBytes = 0;
  int notNtfs = 0;
  // Besides checking the name, this call yields the free space that the property sheet is given.
  uint32_t result = cli->ParseObjectName(object.c_str(), 260, local, &freeBytes, &notNtfs);
  if (result != 0) {
    ui::MessageBox(ObjectFailureText(cli, result, computer));
    return;
  }
  // 3.
  char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
  // Splits the object name into the device and the path, the two parts by which Get and
  // LandingOfSave address the quota.
  result = cli->ParseDeviceFile(device, path, object.c_str());
  if (result != 0) {
    ui::MessageBox(RequestFailureText(cli, result, computer));
    return;
  }
  // Ends both buffers by force, so the calls below cannot read beyond them even if a text filled a
  // buffer completely.
  device[sizeof device - 1] = path[sizeof path - 1] = 0;
  // 4.
  auto record = std::unique_ptr<gv::GravonelDbRec>(new (std::nothrow) gv::GravonelDbRec());
  if (!record) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  result = cli->Get(record.get(), device, path, owner.c_str(), 0);
  if (result != 0) {
    ui::MessageBox(RequestFailureText(cli, result, computer));
    return;
  }
  record->TerminateTexts();
  // 5-6.
  std::string caption = isDefault ? ui::Format(Str(IDS_ENTRY_CAPTION_DEFAULT).c_str(), object.c_str())
                                   : ui::Format(Str(IDS_ENTRY_CAPTION_OWNER).c_str(), owner.c_str(), object.c_str());
  if (RunEntryPropertySheet(this, caption, record.get(), cli, freeBytes) != ui::IDOK) return;
  // 7.
  SortThresholds(record.get());
  // After an edit the entry no longer counts as created by the server, so EntryImage goes back to
  // the image of its owner kind.
  record->TurnAttributeOff(Rec::eCreatedByServer);
  // Taken before the save, so that the check afterwards looks for the record that was read,
  // whatever the save does to the local copy.
  const uint32_t recordId = record->GetRecordId();
  result = cli->Save(record.get(), 1);
  // A save after the folder read was renamed says where the quota is now.
  SaveLanding landing = tree ? LandingOfSave(cli, result, device, path, owner, recordId) : SaveLanding::kAsRead;
  if (landing != SaveLanding::kAsRead) {
    // The tree takes over in this case, and the node and row are not touched here. The last
    // argument is true when the save went through at the other place.
    tree->QuotaElsewhere(computer, object, recordId, landing == SaveLanding::kSavedElsewhere);
    return;
  }
  if (result != 0) {
    ui::MessageBox(RequestFailureText(cli, result, computer));
    return;
  }
  // The node is found again by its id: it takes the saved entry, and its row
  // is drawn again in place, selected.
  node = store->Find(id);
  // The save has succeeded, but the node went meanwhile, so there is nothing left to redraw.
  if (!node || !node->GetRecord()) return;
  *node->GetRecord() = static_cast<const Rec&>(*record);
  node->GetRecord()->TerminateTexts();
  int at = RowOf(id);
  if (at < 0) return;
  DrawRow(list_->topLevelItem(at), node);
  SelectRow(at);
}

void CObjListView::OnDisconnect() {
  std::vector<int> rows = SelectedRows();
  ObjStore* store = Store();
  CObjTreeView* tree = Tree();
  if (rows.size() != 1 || !store || !tree) return;
  // This number holds until the tree drops the computer. From then on the row and its neighbour
  // are found by id: with three rows and row 1 removed, the neighbour moves from row 2 to row 1.
  int row = rows.front();
  uint32_t id = RowId(row);
  ObjNode* node = store->Find(id);
  if (!node || node->GetKind() != eComputerNode) return;
  RefreshPause pause(tree);
  // Copied before the node is removed, as ForgetComputer still needs the name afterwards.
  std::string computer = node->GetComputer();
  // 1. The neighbour to select afterwards.
  uint32_t neighbour = row + 1 < RowCount() ? RowId(row + 1) : row > 0 ? RowId(row - 1) : 0;
  // 2-3.
  if (!tree->RemoveItem(tree->ItemOf(id))) return;
  if ((row = RowOf(id)) >= 0) RemoveRow(row);
  // 4-5.
  ForgetComputer(Doc(), computer);
  // 6-7.
  if (neighbour && (row = RowOf(neighbour)) >= 0) SelectRow(row);
  // With the last computer gone, the account lists kept for the dialogs serve nobody and are
  // dropped.
  if (RowCount() == 0)
    if (CGVMgrApp* app = TheApp()) app->accountCache.clear();
}

void CObjListView::OnObjectScan() {
  std::vector<int> rows = SelectedRows();
  ObjStore* store = Store();
  if (rows.size() != 1 || !store) return;
  ObjNode* node = store->Find(RowId(rows.front()));
  if (!node || node->GetKind() != eObjectNode) return;
  std::string computer = node->GetComputer();
  std::string object = node->GetObject();
  RefreshPause pause(Tree());
  gv::GVCli* cli = Connection(computer);
  if (!cli) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return;
  }
  {
    WaitCursor wait;
    Progress(ui::Format(Str(IDS_SCANNING).c_str(), object.c_str(), computer.c_str()));
    // The scan holds up the interface thread, so the callback uses repaint, which draws at once,
    // where update would wait for the event loop. Both the list and the status bar with the
    // progress text are redrawn.
    ScanObject(cli, object, [this] {
      list_->repaint();
      if (CGVMgrApp* app = TheApp())
        if (CMainFrame* frame = app->Frame())
          if (QStatusBar* bar = frame->statusBar()) bar->repaint();
    });
  }
  Idle();
}

// Opens the window open makes for the one selected computer or object (the
// monitor and the two usage reports), with the progress text meanwhile.
void CObjListView::OpenScopeWindow(void (CGVMgrApp::*open)(const char*), bool pauseRefresh) {
  std::vector<int> rows = SelectedRows();
  ObjStore* store = Store();
  ObjNode* node = rows.size() == 1 && store ? store->Find(RowId(rows.front())) : nullptr;
  if (!node || (node->GetKind() != eComputerNode && node->GetKind() != eObjectNode)) return;
  // The optional lets the pause depend on a flag and still last to the end of the function, past
  // the opening of the window. Declared inside the if, it would end at once.
  std::optional<RefreshPause> pause;
  if (pauseRefresh) pause.emplace(Tree());
  WaitCursor wait;
  Progress(ui::Format(Str(IDS_RETRIEVING).c_str(), node->GetComputer()));
  // Kept in a local string so that the pointer passed to open stays valid for the whole call.
  std::string scope = NodeScope(*node);
  if (CGVMgrApp* app = TheApp()) (app->*open)(scope.c_str());
  Idle();
}

// The monitor is the one of the three windows that is opened with the tree's refresh paused.
void CObjListView::OnMonitorStart() { OpenScopeWindow(&CGVMgrApp::OpenMonitor, true); }

void CObjListView::OnUsageByObject() { OpenScopeWindow(&CGVMgrApp::OpenObjectReport, false); }

void CObjListView::OnUsageByUser() { OpenScopeWindow(&CGVMgrApp::OpenUserReport, false); }

}  // namespace gvmgr
