// The "Set Owner" dialog.
#include "SetOwnerDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "OwnerChanger.h"
#include "QuotaLookup.h"
#include "console/ErrorText.h"
#include "nt/FileInfo.h"
#include "nt/Security.h"
#include "ui/Prompt.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/FileSecurity.h"
#include "win32/FindExtra.h"
#include "win32/LanMan.h"
#include "win32/Security.h"
#include "win32/Volume.h"

namespace {

// Runs the dialog that gives the chosen files and folders a new owner. OnInitDialog finds the
// server of the first path, then a domain controller to ask, and fills the source list and the
// account list from them. A picked row or typed text becomes new_owner_, which ResolveOwner turns
// into the SID in sid_. OnApply resolves first, then walks the paths through ChangeOwnerStep and
// WalkFolder, which call each other down the tree and share sid_, recurse_ and continue_. The walk
// processes events as it goes, so busy_ keeps the other handlers from disturbing it.
constexpr int kImageGlobalGroup = 0;
// The numbers double as sort ranks in CompareAccounts: global groups come first, then local
// groups, then users. Renumbering them reorders the account list.
constexpr int kImageLocalGroup = 1;
constexpr int kImageUser = 2;
constexpr int kItemRole = Qt::UserRole;  // the row's kind; its name is the text

std::string ErrorText(DWORD code) {
  char text[260];
  GetErrorText(code, text, sizeof text);
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// Folding to lower case decides where signs between 'Z' and 'a' sort. "a_b" comes before "ab"
// because '_' is 95 and 'b' is 98; folded to upper case, 'B' would be 66 and the order would turn
// round. The loop ends at the first difference or at the shared terminating zero.
int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int ca = std::tolower(static_cast<unsigned char>(*a)), cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

// "\\NAME", the name cut to 15 characters, from "NAME" or "\\NAME".
std::string ComputerPath(const std::string& name) {
  // Comparing from position 0 is valid even for an empty name, so a name shorter than two
  // characters is simply taken as bare. The result has at most 17 characters, backslashes
  // included.
  std::string bare = name.compare(0, 2, "\\\\") == 0 ? name.substr(2) : name;
  return "\\\\" + bare.substr(0, 15);
}

// The wait cursor for the life of the object.
class WaitCursor {
 public:
  // Qt keeps override cursors on a stack, so nested objects each undo their own push.
  // ResolveOwner's cursor is gone by the time OnApply shows an error.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// The small images of the account kinds and the dialog's icon: a coloured
// square with a letter.
QPixmap KindImage(QColor colour, const char* letter) {
  QPixmap image(16, 16);
  image.fill(colour);
  QPainter painter(&image);
  painter.setPen(Qt::white);
  painter.drawText(image.rect(), Qt::AlignCenter, letter);
  return image;
}

QIcon KindIcon(int image) {
  switch (image) {
    case kImageGlobalGroup: return QIcon(KindImage(QColor(0x2e, 0x6d, 0xb4), "G"));
    case kImageLocalGroup: return QIcon(KindImage(QColor(0x3a, 0x8f, 0x4a), "L"));
    default: return QIcon(KindImage(QColor(0x8a, 0x5a, 0x2b), "U"));
  }
}

// Rebuilds the sort key from what AddListItem stored in the row. A name too long for item.name is
// cut to leave room for the terminating zero, so names differing only past that point compare
// equal.
OwnerListItem ItemOf(const QTreeWidgetItem* row) {
  OwnerListItem item;
  item.image = row->data(0, kItemRole).toInt();
  std::string name = row->text(0).toStdString();
  std::snprintf(item.name, sizeof item.name, "%s", name.substr(0, sizeof item.name - 1).c_str());
  return item;
}

}  // namespace

// The list of paths is kept by pointer, not copied, so it must outlive the dialog. The signals are
// connected here, before any data is loaded; code that fills the controls later therefore has to
// block signals wherever a handler must not run.
CSODlg::CSODlg(const std::vector<std::string>* paths, QWidget* parent) : ui::Dialog(parent), paths_(paths) {
  setWindowTitle("Set Owner");
  auto* layout = new QVBoxLayout(this);
  object_label_ = Bind(kObjectText, new QLabel("Object:", this));
  owner_label_ = Bind(kOwnerText, new QLabel("Owner:", this));
  for (QLabel* label : {object_label_, owner_label_}) {
    // A label otherwise guesses whether its text is rich text; plain text shows a path or account
    // name literally, whatever characters it holds.
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
  }
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("List Name from:", this), 0, 0);
  source_ = Bind(kSource, new QComboBox(this));
  source_->setEditable(false);
  grid->addWidget(source_, 0, 1);
  layout->addLayout(grid);
  accounts_ = Bind(kAccounts, new QTreeWidget(this));
  accounts_->setColumnCount(1);
  accounts_->setHeaderHidden(true);
  accounts_->setRootIsDecorated(false);
  accounts_->setSelectionMode(QAbstractItemView::SingleSelection);
  accounts_->setMinimumHeight(160);
  layout->addWidget(accounts_);
  auto* owner_row = new QHBoxLayout;
  owner_row->addWidget(new QLabel("New Owner:", this));
  new_owner_edit_ = Bind(kNewOwner, new QLineEdit(this));
  owner_row->addWidget(new_owner_edit_);
  layout->addLayout(owner_row);
  recurse_box_ = Bind(kRecurse, new QCheckBox("Recurse into subdirectory", this));
  layout->addWidget(recurse_box_);
  auto* line2 = new QFrame(this);
  line2->setFrameShape(QFrame::HLine);
  line2->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line2);
  auto* buttons = new QHBoxLayout;
  apply_ = Bind(kApply, new QPushButton("Apply", this));
  show_users_ = Bind(kShowUsers, new QPushButton("Show Users", this));
  auto* cancel = Bind(kCancel, new QPushButton("Cancel", this));
  // Enter then leaves the dialog rather than changing owners.
  cancel->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(apply_);
  buttons->addWidget(show_users_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  connect(apply_, &QPushButton::clicked, this, [this] { OnApply(); });
  connect(new_owner_edit_, &QLineEdit::textChanged, this, [this] { OnChangeNewOwner(); });
  connect(show_users_, &QPushButton::clicked, this, [this] { OnShowUsers(); });
  connect(accounts_, &QTreeWidget::itemSelectionChanged, this, [this] { OnItemChanged(); });
  connect(recurse_box_, &QCheckBox::clicked, this, [this] { OnRecurse(); });
  connect(source_, &QComboBox::currentIndexChanged, this, [this] { OnSourceChange(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

CSODlg::~CSODlg() = default;

void CSODlg::EndDialog(int code) {
  ended_ = true;
  done(code == ui::IDOK ? QDialog::Accepted : QDialog::Rejected);
}

// Copies the fields to the controls. The edit is blocked because its textChanged would run
// OnChangeNewOwner, whose ReadControls would overwrite recurse_ with the box's old state before
// the last line here could show it. The box needs no blocker: OnRecurse hangs on clicked, which
// setChecked does not emit.
void CSODlg::UpdateControls() {
  object_label_->setText(QString::fromStdString(object_text_));
  owner_label_->setText(QString::fromStdString(owner_text_));
  QSignalBlocker block(new_owner_edit_);
  new_owner_edit_->setText(QString::fromStdString(new_owner_));
  recurse_box_->setChecked(recurse_ != 0);
}

void CSODlg::ReadControls() {
  new_owner_ = new_owner_edit_->text().toStdString();
  recurse_ = recurse_box_->isChecked() ? 1 : 0;
}

// The order matters: server_name_ must be set before GetOwnerText, which looks the SID up on that
// server, and source_dc_ before the source and account lists are filled. UpdateControls comes last
// to show the texts gathered in the fields. A failed server look-up ends the dialog before any of
// this.
BOOL CSODlg::OnInitDialog() {
  QPixmap icon = KindImage(QColor(0x55, 0x55, 0x55), "O");
  setWindowIcon(QIcon(icon));
  progress_ = new CSOProgressDlg(this);
  progress_->setWindowFlag(Qt::Dialog);
  progress_->hide();
  WaitCursor wait;

  // Starting width: twenty digits plus 25 pixels. AddListItem widens the column from here and
  // never narrows it.
  column_width_ = accounts_->fontMetrics().horizontalAdvance("01234567890123456789") + 25;
  accounts_->setColumnWidth(0, column_width_);

  char server[16] = {};
  const char* first = paths_ && !paths_->empty() ? paths_->front().c_str() : "";
  DWORD error = shellext::GetServerForPath(first, server, 16);
  if (error != ERROR_SUCCESS) {
    ui::MessageBox(ErrorText(error), ui::MB_OK, {}, this);
    EndDialog(ui::IDCANCEL);
    return TRUE;
  }
  server_name_ = server;

  if (paths_->size() == 1) {
    const char* path = paths_->front().c_str();
    // GetOwnerText writes owner_text_ only when it succeeds, so the fallback text is set here for
    // every kind of failure.
    if (GetOwnerText(path) != ERROR_SUCCESS) owner_text_ = "Owner: Account unknown";
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
      object_text_ = path;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      object_text_ = std::string("Directory Name: ") + path;
    else
      object_text_ = std::string("File Name: ") + path;
  } else {
    object_text_ = std::to_string(paths_->size()) + " files/directories selected";
    owner_text_.clear();
  }

  // The controller the accounts are asked of.
  QSignalBlocker block(source_);
  // The server is chosen from the first path alone; with several paths selected, the accounts
  // offered are still those seen from that computer.
  std::string computer = ComputerPath(server_name_);
  LPBYTE info = nullptr;
  bool known = false;
  if (NetServerGetInfo(computer.c_str(), 101, &info) == NERR_Success) {
    DWORD type = reinterpret_cast<SERVER_INFO_101*>(info)->sv101_type;
    NetApiBufferFree(info);
    // A primary or backup controller answers for its own accounts. Any other computer is asked for
    // the name of a controller of its domain; if either call fails, known stays false and the
    // dialog offers just the computer's local groups.
    if (type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL)) {
      source_dc_ = computer;
      known = true;
    } else {
      LPBYTE dc = nullptr;
      if (NetGetAnyDCName(computer.c_str(), nullptr, &dc) == NERR_Success) {
        // Two backslashes and the whole name: a name of 14 or 15 characters
        // is not cut.
        source_dc_ = ComputerPath(reinterpret_cast<char*>(dc));
        NetApiBufferFree(dc);
        known = true;
      }
    }
  }
  if (!known) {
    // The trailing '*' marks an entry whose local groups are listed as well, and the handlers
    // strip it before using the name. Signals of source_ are blocked during the set-up, so
    // last_source_ is recorded by hand here; OnSourceChange compares against it.
    source_->setCurrentIndex(AddSource(Upper(computer + "*")));
    last_source_ = source_->currentIndex();
    ListLocalGroups(computer);
  } else {
    LPBYTE modals = nullptr;
    NET_API_STATUS status = NetUserModalsGet(source_dc_.c_str(), 2, &modals);
    if (status != NERR_Success) {
      ui::MessageBox(ErrorText(status), ui::MB_OK, {}, this);
    } else {
      domain_name_ = std::string(reinterpret_cast<USER_MODALS_INFO_2*>(modals)->usrmod2_domain_name).substr(0, 99);
      NetApiBufferFree(modals);
      // Two shapes of list result. For a member computer SRV of domain DOM, the list holds
      // "\\SRV*" and "DOM", with DOM selected and its global groups shown. For a controller of DOM
      // it holds "DOM*", and the local groups of the controller are shown along with the global
      // ones. Trusted domains are added in both cases.
      if (!EqualNoCase(computer, source_dc_)) {
        AddSource(Upper(computer + "*"));
        domain_name_ = Upper(domain_name_);
        source_->setCurrentIndex(AddSource(domain_name_));
        AddTrustedDomains();
        ListDomainGroups(domain_name_);
      } else {
        source_->setCurrentIndex(AddSource(Upper(domain_name_ + "*")));
        AddTrustedDomains();
        ListDomainGroups(domain_name_);
        ListLocalGroups(source_dc_);
      }
      // The selection moves with its entry when a trusted domain sorts
      // before it, so the recorded index is the entry's own.
      last_source_ = source_->currentIndex();
    }
  }
  SortList();
  apply_->setEnabled(false);
  show_users_->setEnabled(true);
  UpdateControls();
  return TRUE;
}

// Inserts after entries that compare equal and returns the position at that moment; a later
// insertion further up shifts it. For example, with "DOM" at index 1 after "\\SRV*", adding
// "ALPHA" returns 1 and moves "DOM" to 2.
int CSODlg::AddSource(const std::string& text) {
  // Sorted: computer entries ("\\...") before the domain names, then
  // without regard to case.
  auto before = [](const std::string& a, const std::string& b) {
    bool ca = a.compare(0, 2, "\\\\") == 0, cb = b.compare(0, 2, "\\\\") == 0;
    if (ca != cb) return ca;
    return CompareNoCase(a.c_str(), b.c_str()) < 0;
  };
  int index = 0;
  while (index < source_->count() && !before(text, source_->itemText(index).toStdString())) ++index;
  source_->insertItem(index, QString::fromStdString(text));
  return index;
}

// Appends accounts of one kind to the list without clearing or sorting it; callers run SortList
// afterwards. Kind 0 gives global groups, kind 2 users, any other value local groups. name is a
// domain when is_domain is set, otherwise a computer. A failure shows its message and leaves the
// rows added so far.
void CSODlg::ListAccounts(const std::string& name, BOOL is_domain, int kind) {
  std::string computer;
  if (is_domain) {
    computer = source_dc_;
    // The dialog's own domain is served by source_dc_ directly; another domain needs a controller
    // of its own, asked of source_dc_. Case is ignored because the source list holds names in
    // upper case while domain_name_ may keep the server's spelling.
    if (!EqualNoCase(name, domain_name_)) {
      LPBYTE dc = nullptr;
      NET_API_STATUS status = NetGetAnyDCName(source_dc_.c_str(), name.c_str(), &dc);
      if (status != NERR_Success) {
        ui::MessageBox(ErrorText(status), ui::MB_OK, {}, this);
        return;
      }
      computer = ComputerPath(reinterpret_cast<char*>(dc));
      NetApiBufferFree(dc);
    }
  } else {
    computer = ComputerPath(name);
  }

  // These kinds come in blocks of at most 16 entries. Each entry carries the index to continue
  // after it, so the last one read sets the start of the next call. The loop also stops on an
  // empty block, since index would not move and the same call would repeat without end. Both kinds
  // return from inside the loop and never reach the local groups.
  if (kind == 0 || kind == 2) {
    DWORD level = kind == 0 ? 3 : 1;
    DWORD index = 0;
    for (;;) {
      DWORD count = 0;
      void* buffer = nullptr;
      NET_API_STATUS status = NetQueryDisplayInformation(computer.c_str(), level, index, 16, 384, &count, &buffer);
      if (status != NERR_Success && status != ERROR_MORE_DATA) {
        if (buffer) NetApiBufferFree(buffer);
        ui::MessageBox(ErrorText(status), ui::MB_OK, {}, this);
        return;
      }
      for (DWORD i = 0; i < count; ++i) {
        if (kind == 2) {
          const NET_DISPLAY_USER& user = static_cast<NET_DISPLAY_USER*>(buffer)[i];
          AddListItem(std::string(user.usri1_name).substr(0, 259).c_str(), kImageUser);
          index = user.usri1_next_index;
        } else {
          const NET_DISPLAY_GROUP& group = static_cast<NET_DISPLAY_GROUP*>(buffer)[i];
          // "None" is the placeholder global group of a computer that is not a domain controller,
          // so it is not offered. Its index is still taken, or the next block could start too
          // early.
          if (CompareNoCase(group.grpi3_name, "None") != 0)
            AddListItem(std::string(group.grpi3_name).substr(0, 259).c_str(), kImageGlobalGroup);
          index = group.grpi3_next_index;
        }
      }
      if (buffer) NetApiBufferFree(buffer);
      if (status != ERROR_MORE_DATA || count == 0) return;
    }
  }

  // Local groups.
  DWORD_PTR resume = 0;
  // The resume value carries the position from one call to the next, so it lives outside the loop
  // and must not be reset between calls. ERROR_MORE_DATA with nothing read ends the loop as well.
  for (;;) {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    NET_API_STATUS status = NetLocalGroupEnum(computer.c_str(), 0, &buffer, 1000, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      if (buffer) NetApiBufferFree(buffer);
      ui::MessageBox(ErrorText(status), ui::MB_OK, {}, this);
      return;
    }
    for (DWORD i = 0; i < read; ++i)
      AddListItem(reinterpret_cast<LOCALGROUP_INFO_0*>(buffer)[i].lgrpi0_name, kImageLocalGroup);
    if (buffer) NetApiBufferFree(buffer);
    if (status != ERROR_MORE_DATA || read == 0) return;
  }
}

// The new row goes to the end and belongs to the tree widget. The kind is stored as data beside
// the icon because SortList needs the number back and cannot get it from an icon.
void CSODlg::AddListItem(const char* name, int image) {
  int width = accounts_->fontMetrics().horizontalAdvance(QString::fromUtf8(name)) + 25;
  if (width > column_width_) {
    column_width_ = width;
    accounts_->setColumnWidth(0, column_width_);
  }
  auto* row = new QTreeWidgetItem(accounts_);
  row->setText(0, QString::fromUtf8(name));
  row->setIcon(0, KindIcon(image));
  row->setData(0, kItemRole, image);
}

int CSODlg::CompareAccounts(const OwnerListItem& a, const OwnerListItem& b) {
  if (a.image != b.image) return a.image < b.image ? -1 : 1;
  return CompareNoCase(a.name, b.name);
}

// Rows are taken out, sorted and put back; in between, the vector holds the only pointers to them.
// Taking out a selected row would signal a selection change in the middle, hence the blocker. A
// user "Adam" still sorts after a local group "Staff", since the kind (2 against 1) is compared
// before the name.
void CSODlg::SortList() {
  QSignalBlocker block(accounts_);
  std::vector<QTreeWidgetItem*> rows;
  while (accounts_->topLevelItemCount() > 0) rows.push_back(accounts_->takeTopLevelItem(0));
  std::stable_sort(rows.begin(), rows.end(), [](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
    return CompareAccounts(ItemOf(a), ItemOf(b)) < 0;
  });
  for (QTreeWidgetItem* row : rows) accounts_->addTopLevelItem(row);
}

// With signals blocked, clearing leaves the New Owner text and the Apply button as they are.
void CSODlg::ClearList() {
  QSignalBlocker block(accounts_);
  accounts_->clear();
}

// The list of domains is asked of the computer the dialog runs on, while source_dc_ is asked for a
// controller of each one. A domain without a reachable controller is left out, as its accounts
// could not be listed. Failure to get the list is silent: the entries added before stay usable.
void CSODlg::AddTrustedDomains() {
  char name[64] = {};
  DWORD size = sizeof name;
  GetComputerNameA(name, &size);
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  NET_API_STATUS status =
      NetServerEnum(name, 101, &buffer, 65536, &read, &total, SV_TYPE_DOMAIN_ENUM, nullptr, nullptr);
  if (status != NERR_Success && status != ERROR_MORE_DATA) {
    if (buffer) NetApiBufferFree(buffer);
    return;
  }
  QSignalBlocker block(source_);
  for (DWORD i = 0; i < read; ++i) {
    std::string domain = std::string(reinterpret_cast<SERVER_INFO_101*>(buffer)[i].sv101_name).substr(0, 99);
    if (domain == domain_name_) continue;
    LPBYTE dc = nullptr;
    if (NetGetAnyDCName(source_dc_.c_str(), domain.c_str(), &dc) != NERR_Success) continue;
    NetApiBufferFree(dc);
    AddSource(Upper(domain));
  }
  NetApiBufferFree(buffer);
}

void CSODlg::OnSourceChange() {
  if (busy_) return;
  int index = source_->currentIndex();
  // An index of -1 means no entry is selected. An unchanged index is ignored, which spares another
  // round of network calls.
  if (index < 0 || index == last_source_) return;
  last_source_ = index;
  {
    WaitCursor wait;
    ClearList();
    std::string entry = source_->itemText(index).toStdString();
    // "\\SRV*" lists the local groups of "\\SRV"; "DOM*" lists the global groups of DOM and then
    // the local groups of its controller; plain "DOM" lists global groups alone.
    if (entry.compare(0, 2, "\\\\") == 0) {
      ListLocalGroups(entry.substr(0, entry.size() - (entry.back() == '*' ? 1 : 0)));
    } else if (!entry.empty() && entry.back() == '*') {
      ListDomainGroups(entry.substr(0, entry.size() - 1));
      ListLocalGroups(source_dc_);
    } else {
      ListDomainGroups(entry);
    }
  }
  SortList();
  show_users_->setEnabled(true);
}

void CSODlg::OnShowUsers() {
  if (busy_) return;
  {
    WaitCursor wait;
    std::string entry = source_->currentText().toStdString();
    if (entry.compare(0, 2, "\\\\") == 0)
      ListUsers(entry.substr(0, entry.size() - 1), FALSE);
    else if (!entry.empty())
      ListUsers(entry.back() == '*' ? entry.substr(0, entry.size() - 1) : entry, TRUE);
  }
  SortList();
  // Users are added to the groups already shown, so a second click would list them twice. Choosing
  // another source clears the list and enables the button again.
  show_users_->setEnabled(false);
}

// Builds the owner name from the source and the picked row: "\\SRV*" with "Staff" gives
// "SRV\Staff", "DOM*" with "Staff" gives "DOM\Staff". ReadControls runs first so that
// UpdateControls writes back the user's current tick. UpdateControls keeps textChanged silent, so
// Apply has to be enabled here.
void CSODlg::OnItemChanged() {
  std::string entry = source_->currentText().toStdString();
  std::string prefix;
  if (entry.compare(0, 2, "\\\\") == 0)
    prefix = server_name_;
  else
    prefix = !entry.empty() && entry.back() == '*' ? entry.substr(0, entry.size() - 1) : entry;
  QList<QTreeWidgetItem*> selected = accounts_->selectedItems();
  if (selected.isEmpty()) return;
  ReadControls();
  new_owner_ = prefix + "\\" + selected.front()->text(0).toStdString();
  apply_->setEnabled(!busy_);
  UpdateControls();
}

void CSODlg::OnChangeNewOwner() {
  ReadControls();
  apply_->setEnabled(!busy_ && !new_owner_.empty());
}

void CSODlg::OnRecurse() { ReadControls(); }

// Sets owner_text_ on success and leaves it alone on failure, returning the Win32 error. The owner
// SID points into descriptor, which must therefore live until the account look-up is done.
DWORD CSODlg::GetOwnerText(const char* path) {
  std::vector<unsigned char> descriptor(2048);
  for (;;) {
    DWORD needed = 0;
    if (GetFileSecurityA(path, OWNER_SECURITY_INFORMATION, descriptor.data(), static_cast<DWORD>(descriptor.size()),
                         &needed))
      break;
    DWORD error = GetLastError();
    // Another try is made only when the size asked for exceeds the present one. Every pass thus
    // grows the buffer or returns, and the loop cannot spin.
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) return error;
    descriptor.resize(needed);
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted)) return GetLastError();
  // A descriptor may hold no owner; the call then succeeds with a null pointer, which must not
  // reach the look-up.
  if (owner == nullptr) return ERROR_INVALID_SID;
  if (!IsValidSid(owner)) return GetLastError();
  std::vector<char> name(80), domain(80);
  SID_NAME_USE use = SidTypeUnknown;
  for (;;) {
    DWORD name_size = static_cast<DWORD>(name.size()), domain_size = static_cast<DWORD>(domain.size());
    if (LookupAccountSidA(server_name_.c_str(), owner, name.data(), &name_size, domain.data(), &domain_size, &use))
      break;
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) return error;
    // The larger of both sizes is kept, so a buffer that was already long enough is never shrunk
    // while the other one grows.
    name.resize(std::max<size_t>(name_size, name.size()));
    domain.resize(std::max<size_t>(domain_size, domain.size()));
  }
  if (use == SidTypeDeletedAccount) {
    owner_text_ = "Owner: Account Deleted";
  } else {
    // BUILTIN names the same groups on every computer, so the server's name is shown to say whose
    // group it is.
    std::string shown_domain = std::strcmp(domain.data(), "BUILTIN") == 0 ? server_name_ : domain.data();
    owner_text_ = "Owner:\t" + shown_domain + "\\" + name.data();
  }
  return ERROR_SUCCESS;
}

// Turns new_owner_ into sid_ for ChangeOwner. With server SRV, "SRV\bob" is looked up as "bob",
// and the backslash is searched again because the text has changed. Success means that sid_ holds
// a valid SID of an account kind that may own a file.
DWORD CSODlg::ResolveOwner() {
  WaitCursor wait;
  sid_size_ = sizeof sid_;
  std::string text = new_owner_;
  size_t slash = text.find('\\');
  if (slash != std::string::npos && EqualNoCase(text.substr(0, slash), server_name_)) {
    text = text.substr(slash + 1);
    slash = text.find('\\');
  }
  // A domain named alone is no owner. The account look-up never answers
  // with a domain, so the names of the domains this dialog knows (the
  // server, its domain, the listed domains, the built-in ones) are caught
  // here.
  {
    std::string bare = text;
    // "DOM\" is treated like "DOM", a domain without an account.
    if (!bare.empty() && bare.back() == '\\') bare.pop_back();
    bool domain_named = EqualNoCase(bare, server_name_) || EqualNoCase(bare, "BUILTIN") ||
                        EqualNoCase(bare, "NT AUTHORITY") || (!domain_name_.empty() && EqualNoCase(bare, domain_name_));
    for (int i = 0; i < source_->count() && !domain_named; ++i) {
      std::string entry = source_->itemText(i).toStdString();
      if (!entry.empty() && entry.back() == '*') entry.pop_back();
      // The entry loses its '*' and its leading backslashes, so "\\SRV*" is compared as "SRV".
      if (entry.compare(0, 2, "\\\\") == 0) entry = entry.substr(2);
      domain_named = EqualNoCase(bare, entry);
    }
    if (domain_named) return ERROR_INVALID_SID;
  }
  char domain[64];
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountNameA(server_name_.c_str(), text.c_str(), sid_, &sid_size_, domain, &domain_size, &use)) {
    DWORD error = GetLastError();
    // The account alone is looked up again only when the name's domain is
    // this computer's own domain and the computer is its controller: the
    // same name in another domain is another account.
    if (!EqualNoCase(ComputerPath(server_name_), source_dc_)) return error;
    if (slash == std::string::npos || domain_name_.empty() || !EqualNoCase(text.substr(0, slash), domain_name_))
      return error;
    text = text.substr(slash + 1);
    // Both sizes are in-out values that the failed look-up may have changed, so they are set back
    // to the full buffer sizes before the second try.
    sid_size_ = sizeof sid_;
    domain_size = sizeof domain;
    if (!LookupAccountNameA(server_name_.c_str(), text.c_str(), sid_, &sid_size_, domain, &domain_size, &use))
      return GetLastError();
    // The edit is brought in line with the name that was really found; signals are blocked so that
    // this does not count as typing.
    new_owner_ = text;
    QSignalBlocker block(new_owner_edit_);
    new_owner_edit_->setText(QString::fromStdString(new_owner_));
  }
  if (use == SidTypeUser || use == SidTypeGroup || use == SidTypeAlias || use == SidTypeWellKnownGroup)
    return IsValidSid(sid_) ? ERROR_SUCCESS : GetLastError();
  return ERROR_INVALID_SID;
}

// The descriptor holds a pointer to sid_, not a copy, so sid_ must stay unchanged until the walk
// ends. busy_ ensures that, because OnApply returns before it can resolve another name.
DWORD CSODlg::ChangeOwner(const char* path) {
  alignas(SECURITY_DESCRIPTOR) unsigned char buffer[500] = {};
  auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR*>(buffer);
  if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
  if (!IsValidSid(sid_)) return ERROR_INVALID_SID;
  descriptor->Owner = sid_;  // not defaulted
  return OwnerChanger::ApplyDescriptor(descriptor, path);
}

// -1 says that nobody knows yet whether the path is a folder; ChangeOwnerStep then reads its
// attributes. Entries found by WalkFolder arrive with 1 or 0 and skip that call.
DWORD CSODlg::ChangeOwnerTree(const char* path) { return ChangeOwnerStep(path, -1); }

// Changes the object itself before its contents. After an error, any answer but Yes clears
// continue_, and every later step, including those for the remaining selected paths, returns at
// once. After Yes the walk goes on, into this very folder too.
DWORD CSODlg::ChangeOwnerStep(const char* path, int folder) {
  if (!continue_) return ERROR_SUCCESS;
  DWORD result = ChangeOwner(path);
  if (result != ERROR_SUCCESS) {
    // Built whole: a path of any length is shown entire.
    std::string text =
        "The following error occurred on\n" + std::string(path) + "\n" + ErrorText(result) + "\nContinue Processing?";
    if (ui::MessageBox(text, ui::MB_YESNO | ui::MB_ICONSTOP, "Set Owner", this) != ui::IDYES) {
      continue_ = 0;
      return result;
    }
  }
  if (!recurse_) return result;
  if (progress_) progress_->SetText(QString::fromStdString("To: " + std::string(path)));
  if (folder < 0) {
    DWORD attributes = GetFileAttributesA(path);
    folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
  }
  if (!folder) return result;
  return WalkFolder(path, result);
}

DWORD CSODlg::WalkFolder(const std::string& path, DWORD result) {
  std::string folder = path;
  // A drive root such as "C:\" already ends in a backslash; other folders get one, so that the
  // pattern and the entry names can be appended directly.
  if (folder.back() != '\\') folder += '\\';
  // Only a folder of this volume is walked: the search opens it without
  // following a link and refuses another mount (ERROR_ACCESS_DENIED).
  WIN32_FIND_DATAA entry{};
  HANDLE search = GvFindFirstEntry((folder + "*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return GetLastError();

  // The progress dialog's Cancel, and the host, are served once per folder.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::sendPostedEvents(nullptr, 0);

  for (;;) {
    // Checked before each entry, so a Cancel or a No given deeper in the tree also ends the loops
    // of the folders above. The search handle is still closed on the way out.
    if (!continue_ || (progress_ && progress_->Cancelled())) break;
    if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0) {
      // The search reports a link as a reparse point, never as a folder, so
      // a link is never walked; its own change is refused by ApplyDescriptor.
      std::string full = folder + entry.cFileName;
      result = ChangeOwnerStep(full.c_str(), (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0);
      // The result is returned upwards and breaks the loops of the parent folders in the same way,
      // ending the walk of this selected path.
      if (result == ERROR_NOT_ALL_ASSIGNED) break;
    }
    if (!GvFindNextEntry(search, &entry)) {
      // A search that runs to its end replaces the entries' own results with ERROR_NO_MORE_FILES,
      // which is returned as success. Errors the user chose to pass over are therefore not
      // reported again.
      result = GetLastError();
      break;
    }
  }
  GvFindEnd(search);
  return result == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : result;
}

// An unresolved name leaves the dialog open for another try. Once the walk has run, the dialog
// closes through OnCancel, so its result code is the same as after Cancel and does not tell
// whether owners were changed.
void CSODlg::OnApply() {
  if (busy_) return;
  ReadControls();
  DWORD error = ResolveOwner();
  if (error != ERROR_SUCCESS) {
    ui::MessageBox(ErrorText(error), ui::MB_OK, {}, this);
    return;
  }
  // Set before the walk because WalkFolder processes events and a click can arrive in the middle.
  // It must be cleared before OnCancel, which does nothing while it is set.
  busy_ = true;
  apply_->setEnabled(false);
  if (recurse_) {
    progress_->ClearCancel();
    progress_->adjustSize();
    progress_->move(geometry().center() - progress_->rect().center());
    progress_->show();
  }
  continue_ = 1;
  for (const std::string& path : *paths_) ChangeOwnerTree(path.c_str());
  if (recurse_) progress_->hide();
  busy_ = false;
  OnCancel();
}

// The progress dialog is hidden and handed to Qt for deletion later, and the pointer is cleared so
// that the null checks elsewhere hold. EndDialog leaves through done, not reject, so this method
// is not entered again.
void CSODlg::OnCancel() {
  if (busy_) return;
  ClearList();
  if (progress_) {
    progress_->hide();
    progress_->deleteLater();
    progress_ = nullptr;
  }
  EndDialog(ui::IDCANCEL);
}

void CSODlg::reject() {
  if (busy_) return;  // the walk is stopped through the progress dialog
  OnCancel();
}
