// The Select an Object dialog: a server's drives and folders through its
// connection, and the ";"-separated list of object paths.
#include "SelectObjectDlg.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>
#include <new>
#include <strings.h>

#include "DialogButtons.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "console/ConsoleHelpers.h"
#include "gv/GVCli.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

// The two Win32 drive types FillTree keeps; drives of other types, such as removable or network
// ones, are left out of the tree.
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kDriveRam = 6;

// The six images: a closed folder, an open folder, a document, a drive and
// two further drive images no item shows.
QIcon ObjectIcon(int index) {
  static QIcon icons[6];
  if (index < 0 || index > 5) index = kImageDocument;
  if (!icons[index].isNull()) return icons[index];
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::white);
  QPainter p(&pixmap);
  p.setPen(Qt::black);
  switch (index) {
    case kImageFolder:
    case kImageOpenFolder:
      p.setBrush(QColor(255, 224, 96));
      p.drawRect(1, 4, 13, 9);
      p.drawRect(1, 2, 5, 2);
      if (index == kImageOpenFolder) {
        p.setBrush(QColor(255, 240, 160));
        p.drawPolygon(QPolygon({QPoint(3, 7), QPoint(15, 7), QPoint(13, 13), QPoint(1, 13)}));
      }
      break;
    case kImageDocument:
      p.setBrush(Qt::white);
      p.drawRect(3, 1, 9, 13);
      p.drawLine(5, 4, 10, 4);
      p.drawLine(5, 7, 10, 7);
      p.drawLine(5, 10, 10, 10);
      break;
    default:
      p.setBrush(QColor(192, 192, 192));
      p.drawRect(1, 5, 13, 6);
      p.setPen(index == kImageDrive ? QColor(0, 160, 0) : QColor(160, 0, 0));
      p.drawPoint(11, 8);
      p.drawPoint(12, 8);
      break;
  }
  // Painting must be finished before the pixmap is copied into the icon.
  p.end();
  icons[index] = QIcon(pixmap);
  return icons[index];
}

// The item as one of the dialog's own, or null.
ObjectTreeItem* AsItem(QTreeWidgetItem* item) { return dynamic_cast<ObjectTreeItem*>(item); }

}  // namespace

// The kind of item follows from the record alone: none means a drive, otherwise its directory flag
// decides. The tests read record_, because the parameter is empty once it has been moved from.
ObjectTreeItem::ObjectTreeItem(const std::string& text, std::unique_ptr<gv::GVServerCommunicationFileRec> record)
    : record_(std::move(record)) {
  setText(0, QString::fromStdString(text));
  if (!record_) {
    setIcon(0, ObjectIcon(kImageDrive));
    // The expand arrow is forced because the item has no children yet; without it the user could
    // not expand the item, and OnItemExpanded would never list it.
    setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  } else if (record_->_uiIsDirectory) {
    setIcon(0, ObjectIcon(kImageFolder));
    setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  } else {
    setIcon(0, ObjectIcon(kImageDocument));
    setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
  }
}

ObjectTreeItem::~ObjectTreeItem() = default;

bool ObjectTreeItem::operator<(const QTreeWidgetItem& other) const {
  const auto* o = dynamic_cast<const ObjectTreeItem*>(&other);
  if (!o) return QTreeWidgetItem::operator<(other);
  // CompareFolderEntries takes the two records as integers, hence the casts. FillTree puts drives
  // and entries with records on different levels, so siblings it adds are of one kind.
  if (record_ && o->record_)
    return CompareFolderEntries(reinterpret_cast<intptr_t>(record_.get()), reinterpret_cast<intptr_t>(o->record_.get()),
                                0) < 0;
  // Drives: by text.
  return text(0).compare(o->text(0), Qt::CaseInsensitive) < 0;
}

CSelectObjectDlg::CSelectObjectDlg(const std::string& computer, const std::string& objects, QWidget* parent)
    : ui::Dialog(parent), computer_(computer), objects_(objects) {
  setObjectName(QString::number(IDD_SELECT_OBJECT));
  setWindowTitle("Select an object");
  auto* layout = new QHBoxLayout(this);
  auto* left = new QVBoxLayout();
  tree_ = Bind(IDC_OBJECT_TREE, new QTreeWidget(this));
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setMinimumSize(260, 220);
  left->addWidget(tree_);
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel("Object: ", this));
  edit_ = Bind(IDC_OBJECT_EDIT, new QLineEdit(this));
  edit_->setText(QString::fromStdString(objects_));
  row->addWidget(edit_, 1);
  left->addLayout(row);
  layout->addLayout(left, 1);
  auto* buttons = new QVBoxLayout();
  auto add = [&](int id, const char* text) { return AddColumnButton(this, buttons, id, text); };
  QPushButton* ok = add(ui::IDOK, "OK");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &CSelectObjectDlg::accept);
  connect(add(ui::IDCANCEL, "Cancel"), &QPushButton::clicked, this, &CSelectObjectDlg::reject);
  connect(add(IDC_OBJECT_ADD, "Add"), &QPushButton::clicked, this, &CSelectObjectDlg::OnAdd);
  connect(add(IDC_OBJECT_REMOVE, "Remove"), &QPushButton::clicked, this, &CSelectObjectDlg::OnRemove);
  connect(add(IDC_OBJECT_ADD_BRANCH, "Add Branch"), &QPushButton::clicked, this, &CSelectObjectDlg::OnAddBranch);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(tree_, &QTreeWidget::itemExpanded, this, &CSelectObjectDlg::OnItemExpanded);
  connect(tree_, &QTreeWidget::itemCollapsed, this, &CSelectObjectDlg::OnItemCollapsed);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnSelChanged(); });
}

// The items own their records; the tree deletes its items.
CSelectObjectDlg::~CSelectObjectDlg() = default;

QPushButton* CSelectObjectDlg::Button(int id) const { return ColumnButton(this, id); }

// Runs once, so SetClient must come before it: without a client FillTree returns at once and the
// tree stays empty. OK starts disabled even when the edit already holds text; Add enables it for
// such text, with or without a current item.
void CSelectObjectDlg::OnInitDialog() {
  if (initialised_) return;
  initialised_ = true;
  setWindowTitle(QString::fromStdString("Select an object on node \\\\" + computer_));
  FillTree({}, nullptr);
  Button(ui::IDOK)->setEnabled(false);
  Button(IDC_OBJECT_ADD_BRANCH)->setEnabled(false);
}

int CSelectObjectDlg::DoModal() {
  OnInitDialog();
  return ui::Dialog::DoModal();
}

// An empty path lists the drives and any other path lists that folder's entries. New items go
// below parent, or to the top level when it is null. Existing children are not removed, so a
// second call for the same parent would double them; OnItemExpanded guards against that with the
// listed flag.
void CSelectObjectDlg::FillTree(const std::string& path, QTreeWidgetItem* parent) {
  if (!client_) return;
  if (path.empty()) {
    char roots[gv::GVCli::kDeviceListSize] = {};
    if (client_->GetDevices(roots, sizeof roots) != 0) return;
    // The list ends with an empty string; the buffer's last byte closes it.
    roots[sizeof roots - 1] = 0;
    roots[sizeof roots - 2] = 0;
    // Each step skips one string and its null: from "C:\" the pointer moves 4 bytes to the next
    // root, and an empty string ends the walk.
    for (const char* root = roots; *root && root < roots + sizeof roots - 1; root += std::strlen(root) + 1) {
      uint32_t type = 0;
      int notNtfs = 0;
      // A drive whose type cannot be read is left out, and the remaining ones are still listed.
      if (client_->GetDeviceInfo(root, &type, &notNtfs) != 0) continue;
      if (type != kDriveFixed && type != kDriveRam) continue;
      std::string text = root;
      // "C:\" becomes "C:", because GetItemPath puts a backslash between levels itself and would
      // otherwise give C:\\DATA.
      if (!text.empty() && text.back() == '\\') text.pop_back();
      auto* item = new ObjectTreeItem(text, nullptr);
      if (parent)
        parent->addChild(item);
      else
        tree_->addTopLevelItem(item);
    }
    if (parent)
      parent->sortChildren(0, Qt::AscendingOrder);
    else
      tree_->sortItems(0, Qt::AscendingOrder);
    return;
  }
  int first = 1;
  for (;;) {
    std::unique_ptr<gv::GVServerCommunicationFileRec> record;
    try {
      // Every entry needs a record of its own, since its item keeps it for sorting and for telling
      // folders from files. The record of the last, unsuccessful request is freed when the loop is
      // left.
      record = std::make_unique<gv::GVServerCommunicationFileRec>();
    } catch (const std::bad_alloc&) {
      ui::MessageBox(Str(IDS_NO_MEMORY), ui::MB_OK, {}, this);
      break;
    }
    // Any nonzero answer, the end of the stream or an error, stops the listing; the entries
    // received so far stay in the tree.
    if (client_->GetFiles(path.c_str(), record.get(), &first) != 0) break;
    // Cleared before the name is checked, so that an entry skipped below does not make the next
    // request start the stream over.
    first = 0;
    std::string name(record->_acText, strnlen(record->_acText, sizeof record->_acText));
    // The server leaves "." and ".." out; an entry that names them, or is
    // empty, would give a path that is no object below this folder.
    if (name.empty() || name == "." || name == "..") continue;
    auto* item = new ObjectTreeItem(name, std::move(record));
    if (parent)
      parent->addChild(item);
    else
      tree_->addTopLevelItem(item);
  }
  if (parent) parent->sortChildren(0, Qt::AscendingOrder);
}

// Walks from the item up to its drive and puts each text in front: USERS, then DATA\USERS, then
// C:\DATA\USERS. The first text is taken alone, so the path has no trailing backslash. A null item
// gives an empty path.
std::string CSelectObjectDlg::GetItemPath(const QTreeWidgetItem* item) {
  std::string path;
  for (; item; item = item->parent()) {
    std::string text = item->text(0).toStdString();
    path = path.empty() ? text : text + "\\" + path;
  }
  return path;
}

void CSelectObjectDlg::AddPath(std::string path) {
  if (!path.empty() && path.back() == ':') path += '\\';
  // The closing semicolon on both sides keeps a path from matching the beginning of a longer one:
  // C:\DAT; is not found in C:\DATA; and is therefore added.
  std::string listed = objects_ + ";";
  if (listed.find(path + ";") != std::string::npos) return;
  if (!objects_.empty() && objects_.back() != ';') objects_ += ';';
  objects_ += path;
}

// The user may type in the edit at any time, so Add, Remove, Add Branch and OK each call this
// first; otherwise ShowObjects would overwrite the typed changes with the old list.
void CSelectObjectDlg::ReadEdit() { objects_ = edit_->text().toStdString(); }

void CSelectObjectDlg::ShowObjects() { edit_->setText(QString::fromStdString(objects_)); }

void CSelectObjectDlg::OnItemExpanded(QTreeWidgetItem* item) {
  Button(IDC_OBJECT_ADD_BRANCH)->setEnabled(item == tree_->currentItem());
  ObjectTreeItem* node = AsItem(item);
  if (!node || node->listed) return;
  // Set before the listing and kept whatever it answers, so collapsing and expanding the item
  // again neither asks the server nor adds the children twice.
  node->listed = true;
  if (node->IsDrive() || node->IsFolder()) {
    WaitCursor wait;
    FillTree(GetItemPath(node), node);
  }
  // A folder found empty loses its expand arrow; the policy would show one again if children were
  // added.
  if (node->childCount() == 0) node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void CSelectObjectDlg::OnItemCollapsed(QTreeWidgetItem* item) {
  Button(IDC_OBJECT_ADD_BRANCH)->setEnabled(item == tree_->currentItem());
}

// Add Branch works on the children present in the tree, and an item that was never expanded has
// none yet. The current item can be null, which disables the button.
void CSelectObjectDlg::OnSelChanged() {
  QTreeWidgetItem* item = tree_->currentItem();
  Button(IDC_OBJECT_ADD_BRANCH)->setEnabled(item && item->isExpanded());
}

void CSelectObjectDlg::OnAdd() {
  ReadEdit();
  if (!objects_.empty()) Button(ui::IDOK)->setEnabled(true);
  QTreeWidgetItem* item = tree_->currentItem();
  if (!item) return;
  QTreeWidgetItem* parent = item->parent();
  int index = parent ? parent->indexOfChild(item) : tree_->indexOfTopLevelItem(item);
  // The sibling below becomes current after the add, so pressing Add repeatedly walks down one
  // level. Qt returns null past the last sibling, and the selection then stays where it is.
  QTreeWidgetItem* next = parent ? parent->child(index + 1) : tree_->topLevelItem(index + 1);
  AddPath(GetItemPath(item));
  Button(ui::IDOK)->setEnabled(true);
  tree_->setFocus();
  if (next) tree_->setCurrentItem(next);
  ShowObjects();
}

void CSelectObjectDlg::OnRemove() {
  ReadEdit();
  QTreeWidgetItem* item = tree_->currentItem();
  if (!item) return;
  QTreeWidgetItem* parent = item->parent();
  int index = parent ? parent->indexOfChild(item) : tree_->indexOfTopLevelItem(item);
  // The item above becomes current, or the parent when this is the first child. For the first
  // drive both are missing and the selection does not move.
  QTreeWidgetItem* select = index > 0 ? (parent ? parent->child(index - 1) : tree_->topLevelItem(index - 1)) : parent;
  std::string path = GetItemPath(item);
  if (!path.empty() && path.back() == ':') path += '\\';
  std::string rebuilt, text = objects_ + ";";
  size_t start = 0, semi;
  while ((semi = text.find(';', start)) != std::string::npos) {
    std::string piece = text.substr(start, semi - start);
    if (strcasecmp(piece.c_str(), path.c_str()) != 0) rebuilt += piece + ";";
    start = semi + 1;
  }
  if (!rebuilt.empty()) rebuilt.pop_back();
  objects_ = rebuilt;
  if (objects_.empty()) Button(ui::IDOK)->setEnabled(false);
  ShowObjects();
  if (select) tree_->setCurrentItem(select);
  tree_->setFocus();
}

// Adds the folders directly below the current item, not the item itself, its files or deeper
// levels. With C: current and DATA, TEMP and a file below it, C:\DATA and C:\TEMP are added, and
// AddPath leaves out those already listed.
void CSelectObjectDlg::OnAddBranch() {
  WaitCursor wait;
  ReadEdit();
  if (!objects_.empty()) Button(ui::IDOK)->setEnabled(true);
  QTreeWidgetItem* item = tree_->currentItem();
  if (!item) return;
  std::string base = GetItemPath(item);
  // The separator is added once here, because GetItemPath returns a path without one at its end.
  if (base.empty() || base.back() != '\\') base += '\\';
  for (int i = 0; i < item->childCount(); ++i) {
    ObjectTreeItem* child = AsItem(item->child(i));
    if (child && child->IsFolder()) AddPath(base + child->text(0).toStdString());
  }
  Button(ui::IDOK)->setEnabled(true);
  tree_->setFocus();
  ShowObjects();
}

// Takes the edit's text as the result, so changes typed after the last button press count. The
// paths are not checked here, and OK is never refused.
bool CSelectObjectDlg::OnOK() {
  ReadEdit();
  return true;
}

}  // namespace gvmgr
