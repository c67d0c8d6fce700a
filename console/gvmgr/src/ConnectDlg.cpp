// The Connect dialog: browsing the network's computers and domains.
#include "ConnectDlg.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>
#include <strings.h>

#include "GVMgrApp.h"
#include "ObjTreeView.h"
#include "Resources.h"
#include "console/ErrorText.h"
#include "ui/Prompt.h"
#include "win32/ComputerName.h"
#include "win32/LanMan.h"

namespace gvmgr {
namespace {

// Browses the network with NetServerEnum and turns a picked item or typed text into the computer
// text the caller reads from Computer(). DoModal first runs OnInitDialog, which puts "Domains" and
// the own domain's computers at the top level; the deeper levels are enumerated by OnItemExpanded
// when an item is first opened. Server lists come in through Enumerate and become tree items
// through AddBrowseItem. Selecting, double-clicking and typing all write computer_ and keep it in
// step with the edit. OnOK reads the edit once more and refuses text that ConnectComputerName
// turns into nothing.
constexpr DWORD kMaxEnumBytes = 65536;
constexpr size_t kComputerBytes = 260;  // a computer name as received
constexpr size_t kDomainBytes = 100;    // a domain name as received
constexpr size_t kItemNameBytes = 200;  // a browse item's name

enum Role { kKindRole = Qt::UserRole + 1 };

// A text cut at a whole character to at most `bytes` - 1 bytes.
std::string Cut(const char* text, size_t bytes) {
  std::string out = text ? text : "";
  // A size equal to bytes already needs cutting, because one byte is reserved for the terminator.
  if (out.size() < bytes) return out;
  // out[n] is the first byte to drop. While it is a UTF-8 continuation byte the cut moves back to
  // the start of that character. With bytes = 5, "abc" plus a two-byte character starts at n = 4,
  // steps back to 3 and leaves "abc".
  size_t n = bytes - 1;
  while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  out.resize(n);
  return out;
}

// The five images of the browse tree, drawn once: a globe, a network, a
// computer, the computer with a red cross, the computer with a question
// mark.
QPixmap BrowseImage(int kind) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, false);
  // Shared by the three computer kinds; the red cross and the question mark are painted after it,
  // so they lie on top.
  auto computer = [&p] {
    p.setPen(Qt::black);
    p.setBrush(QColor(192, 192, 192));
    p.drawRect(2, 1, 11, 8);
    p.setBrush(QColor(0, 128, 128));
    p.drawRect(4, 3, 7, 4);
    p.setBrush(QColor(192, 192, 192));
    p.drawRect(1, 11, 13, 3);
  };
  switch (kind) {
    case kBrowseDomains:
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(QColor(0, 0, 128));
      p.setBrush(QColor(64, 128, 255));
      p.drawEllipse(1, 1, 13, 13);
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(5, 1, 5, 13);
      p.drawLine(1, 7, 14, 7);
      break;
    case kBrowseDomain:
      p.setPen(Qt::black);
      p.drawLine(3, 6, 3, 12);
      p.drawLine(3, 12, 12, 12);
      p.drawLine(12, 12, 12, 6);
      p.setBrush(QColor(0, 128, 128));
      p.drawRect(0, 2, 6, 4);
      p.drawRect(9, 2, 6, 4);
      p.drawRect(5, 10, 5, 4);
      break;
    case kBrowseDisconnected:
      computer();
      break;
    case kBrowseUnreachable:
      computer();
      p.setPen(QPen(Qt::red, 2));
      p.drawLine(3, 2, 13, 12);
      p.drawLine(13, 2, 3, 12);
      break;
    default:
      computer();
      p.setPen(QPen(QColor(0, 0, 160), 1));
      p.setFont(QFont("Sans", 7, QFont::Bold));
      p.drawText(QRect(3, 1, 10, 9), Qt::AlignCenter, "?");
      break;
  }
  return pixmap;
}

}  // namespace

// Images are drawn on first request rather than at static initialisation, because a QPixmap needs
// the running GUI application. A kind outside 0 to 4, such as ClassifyComputer's -1, gets the
// question mark instead of indexing past the array.
QIcon BrowseIcon(int kind) {
  static QIcon icons[5];
  if (kind < 0 || kind > 4) kind = kBrowseOther;
  if (icons[kind].isNull()) icons[kind] = QIcon(BrowseImage(kind));
  return icons[kind];
}

namespace {

// The entries of one server enumeration, and whether it failed. "More data"
// is no failure of what was received: those entries are kept.
struct Enumeration {
  std::vector<std::string> names;
  NET_API_STATUS status = NERR_Success;
  bool failed() const { return status != NERR_Success && status != ERROR_MORE_DATA; }
};

// Level 101 makes the buffer an array of SERVER_INFO_101. A null domain asks for the primary
// domain. Names are cut to name_bytes - 1 bytes, and entries without a name are skipped.
Enumeration Enumerate(DWORD type, const char* domain, size_t name_bytes) {
  Enumeration out;
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  // The resume handle is null, so a list longer than kMaxEnumBytes is not continued: the status
  // becomes ERROR_MORE_DATA and the entries of this one call are what the tree shows.
  out.status = NetServerEnum(nullptr, 101, &buffer, kMaxEnumBytes, &read, &total, type, domain, nullptr);
  if (buffer && !out.failed()) {
    const auto* entries = reinterpret_cast<const SERVER_INFO_101*>(buffer);
    for (DWORD i = 0; i < read; ++i)
      if (entries[i].sv101_name) out.names.push_back(Cut(entries[i].sv101_name, name_bytes));
  }
  // Runs on the failure path too; the names are copies by now, so nothing in out points into the
  // buffer.
  NetApiBufferFree(buffer);
  return out;
}

void ShowSystemMessage(NET_API_STATUS code) {
  char text[260] = {};
  GetSystemMessage(text, sizeof text, code);
  ui::MessageBox(text, ui::MB_OK);
}

}  // namespace

// Example: "\\srv1" gives "SRV1", while "\\" alone leaves an empty rest and so an empty result.
std::string ConnectComputerName(const std::string& text) {
  std::string name = text;
  // One pair is dropped at most. In "\\\srv" the third backslash stays and is refused by the
  // character test below.
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') name.erase(0, 2);
  if (name.empty() || name.size() > 15 || name[0] == '.') return {};
  for (char c : name) {
    // Compared unsigned, so bytes from 0x80 up fall in the refused range instead of being
    // negative.
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::strchr("\\/:*?\"<>|,", c)) return {};
  }
  return UpperText(name);
}

int CompareBrowseItems(const BrowseItem& a, const BrowseItem& b) {
  if (a.container != b.container) return a.container ? -1 : 1;
  // Byte order puts upper case before lower case: "ZED" sorts ahead of "abc".
  return std::strcmp(a.name.c_str(), b.name.c_str());
}

BrowseTreeItem::BrowseTreeItem(const BrowseItem& data, int kind) : data_(data), kind_(kind) {
  setText(0, QString::fromStdString(data.name));
  setIcon(0, BrowseIcon(kind));
  setData(0, kKindRole, kind);
  // The expand button must show before any child exists, otherwise the item could not be opened
  // and its enumeration would never start.
  if (data.container) setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
}

// Sorts by the stored BrowseItem, so containers stay ahead of computers, which column text alone
// would not give. Foreign items fall back to Qt's comparison.
bool BrowseTreeItem::operator<(const QTreeWidgetItem& other) const {
  const auto* o = dynamic_cast<const BrowseTreeItem*>(&other);
  if (!o) return QTreeWidgetItem::operator<(other);
  return CompareBrowseItems(data_, o->data_) < 0;
}

CConnectDlg::CConnectDlg(QWidget* parent) : ui::Dialog(parent) {
  setObjectName(QString::number(IDD_CONNECT));
  setWindowTitle("Windows NT systems");
  auto* layout = new QVBoxLayout(this);
  tree_ = Bind(IDC_BROWSE_TREE, new QTreeWidget(this));
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setExpandsOnDoubleClick(true);
  tree_->setMinimumSize(300, 220);
  layout->addWidget(tree_);
  layout->addWidget(new QLabel("Computer:", this));
  edit_ = Bind(IDC_COMPUTER, new QLineEdit(this));
  layout->addWidget(edit_);
  QDialogButtonBox* box = AddOkCancel();
  // AddOkCancel has to come first, since it creates the button looked up here.
  ok_ = qobject_cast<QPushButton*>(Control(ui::IDOK));
  layout->addWidget(box);
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { OnItemExpanded(item); });
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item, QTreeWidgetItem*) { OnSelChanged(item); });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { OnDoubleClick(item); });
  // Also fires when the code itself sets the edit's text, so a selection passes through
  // OnEditChanged as well.
  connect(edit_, &QLineEdit::textChanged, this, [this] { OnEditChanged(); });
}

CConnectDlg::~CConnectDlg() = default;

int CConnectDlg::DoModal() {
  OnInitDialog();
  return ui::Dialog::DoModal();
}

// Without an application object there are no lists to consult, and the computer counts as any
// other.
int CConnectDlg::ClassifyComputer(const std::string& name) {
  CGVMgrApp* app = TheApp();
  if (!app) return kBrowseOther;
  if (ListHas(app->computers, name)) return -1;
  if (ListHas(app->disconnected, name)) return kBrowseDisconnected;
  if (ListHas(app->unreachable, name)) return kBrowseUnreachable;
  return kBrowseOther;
}

BrowseTreeItem* CConnectDlg::AddBrowseItem(const std::string& name, QTreeWidgetItem* parent, int kind) {
  BrowseItem data;
  data.container = kind == kBrowseDomains || kind == kBrowseDomain ? 1 : 0;
  data.name = Cut(name.c_str(), kItemNameBytes);
  // Created without a parent; adding it below hands its ownership to the tree.
  auto* item = new BrowseTreeItem(data, kind);
  if (parent) {
    parent->addChild(item);
    parent->sortChildren(0, Qt::AscendingOrder);
  } else {
    tree_->addTopLevelItem(item);
    tree_->sortItems(0, Qt::AscendingOrder);
  }
  return item;
}

void CConnectDlg::OnInitDialog() {
  // DoModal calls this each time, and a caller may have opened the dialog already; a second run
  // would insert everything twice.
  if (initialised_) return;
  initialised_ = true;
  WaitCursor wait;
  AddBrowseItem("Domains", nullptr, kBrowseDomains);
  char name[16] = "";
  DWORD size = sizeof name;
  // Must be known before EnumOwnDomain, which marks this computer with "*". If the call fails the
  // name stays empty and no item is marked.
  if (GetComputerNameA(name, &size)) own_name_ = Cut(name, sizeof name);
  EnumOwnDomain();
  tree_->sortItems(0, Qt::AscendingOrder);
  ok_->setEnabled(false);
}

void CConnectDlg::EnumOwnDomain() {
  Enumeration found = Enumerate(SV_TYPE_NT, nullptr, kComputerBytes);
  if (found.failed()) {
    ShowSystemMessage(found.status);
    return;
  }
  for (const std::string& entry : found.names) {
    int kind = ClassifyComputer(entry);
    if (kind < 0) continue;  // already connected
    std::string shown = UpperText(entry);
    // The mark is part of the item's name, so OnSelChanged and OnDoubleClick have to strip it
    // before the name is used.
    if (!own_name_.empty() && strcasecmp(entry.c_str(), own_name_.c_str()) == 0) shown += "*";
    AddBrowseItem(shown, nullptr, kind);
  }
}

bool CConnectDlg::EnumDomains(QTreeWidgetItem* parent) {
  WaitCursor wait;
  Enumeration found = Enumerate(SV_TYPE_DOMAIN_ENUM, nullptr, kDomainBytes);
  // Fails silently, unlike EnumComputers; the caller sees only that no children appeared.
  if (found.failed()) return false;
  for (const std::string& domain : found.names) AddBrowseItem(UpperText(domain), parent, kBrowseDomain);
  return true;
}

bool CConnectDlg::EnumComputers(const std::string& domain, QTreeWidgetItem* parent) {
  WaitCursor wait;
  Enumeration found = Enumerate(SV_TYPE_NT | SV_TYPE_DOMAIN_MEMBER, Cut(domain.c_str(), 201).c_str(), kComputerBytes);
  if (found.failed()) {
    ShowSystemMessage(found.status);
    return false;
  }
  CGVMgrApp* app = TheApp();
  for (const std::string& entry : found.names) {
    if (app && ListHas(app->computers, entry)) continue;
    int kind = kBrowseOther;
    if (app && ListHas(app->disconnected, entry)) kind = kBrowseDisconnected;
    // Tested after the disconnected list and overriding it, so a name on both lists shows the red
    // cross here; ClassifyComputer stops at the disconnected list.
    if (app && ListHas(app->unreachable, entry)) kind = kBrowseUnreachable;
    std::string shown = entry;
    if (!own_name_.empty() && strcasecmp(entry.c_str(), own_name_.c_str()) == 0) shown += "*";
    AddBrowseItem(shown, parent, kind);
  }
  if (parent) parent->sortChildren(0, Qt::AscendingOrder);
  return true;
}

void CConnectDlg::OnItemExpanded(QTreeWidgetItem* item) {
  auto* browse = dynamic_cast<BrowseTreeItem*>(item);
  if (!browse || browse->expanded) return;
  // Set before enumerating, so a failed enumeration is not repeated when the item is closed and
  // opened again.
  browse->expanded = true;
  WaitCursor wait;
  // An item with a parent is a domain. At the top level only "Domains" is a container, and
  // containers sort first, so it is item 0.
  if (item->parent())
    EnumComputers(item->text(0).toStdString(), item);
  else if (tree_->topLevelItemCount() > 0)
    EnumDomains(tree_->topLevelItem(0));
  // Nothing under it: the expand button goes.
  if (item->childCount() == 0) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void CConnectDlg::OnSelChanged(QTreeWidgetItem* item) {
  auto* browse = dynamic_cast<BrowseTreeItem*>(item);
  // Also covers a null item, which arrives when there is no current item any more.
  if (!browse) return;
  if (browse->Data().container) {
    computer_.clear();
    edit_->setText(QString());
    ok_->setEnabled(false);
    return;
  }
  std::string name = browse->Data().name;
  // Drops the own computer's mark: "SRV1*" becomes "\\SRV1". ConnectComputerName would refuse the
  // asterisk.
  if (!name.empty() && name.back() == '*') name.pop_back();
  computer_ = "\\\\" + name;
  edit_->setText(QString::fromStdString(computer_));
  ok_->setEnabled(true);
}

void CConnectDlg::OnDoubleClick(QTreeWidgetItem* item) {
  auto* browse = dynamic_cast<BrowseTreeItem*>(item);
  if (!browse || browse->Data().container) return;  // the tree expands or collapses it
  std::string name = browse->Data().name;
  if (!name.empty() && name.back() == '*') name.pop_back();
  computer_ = "\\\\" + name;
  // The edit is filled before accept(), so edit and computer_ agree when the dialog closes.
  edit_->setText(QString::fromStdString(computer_));
  accept();
}

void CConnectDlg::OnEditChanged() {
  computer_ = edit_->text().toStdString();
  // Enables OK for any text at all; whether it names a computer is decided in OnOK.
  ok_->setEnabled(!computer_.empty());
}

bool CConnectDlg::OnOK() {
  computer_ = edit_->text().toStdString();
  // Only a computer name may become part of the pipe name.
  if (ConnectComputerName(computer_).empty()) {
    char text[1024] = "";
    GetErrorText(NERR_InvalidComputer, text, sizeof text);
    ui::MessageBox(text, ui::MB_OK | ui::MB_ICONEXCLAMATION);
    edit_->setFocus();
    edit_->selectAll();
    return false;
  }
  return true;
}

}  // namespace gvmgr
