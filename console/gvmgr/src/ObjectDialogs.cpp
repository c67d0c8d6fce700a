// The New and Modify Object dialog: account collection, the selected
// entries and their commands, and Save.
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "MainFrame.h"
#include "MonitorView.h"
#include "NewObjectDlg.h"
#include "ObjTreeView.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "SaveLanding.h"
#include "ScanWorker.h"
#include "SelectDomainDlg.h"
#include "SelectObjectDlg.h"
#include "ServerReach.h"
#include "Templates.h"
#include "console/ConsoleHelpers.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/TextFit.h"
#include "ui/Prompt.h"
#include "ui/StringTable.h"
#include "win32/LanMan.h"

namespace gvmgr {

namespace {

using Base = gv::GravonelBaseDbRec;

// Button, Bind and ApplyButtonRule work with these ids, so a control created in Build can be
// reached later by number alone.
constexpr int kNameEdit = 1001, kAccountList = 1002, kAdd = 1003, kRemove = 1004, kSelectedList = 1005,
              kBrowse = 1018, kProperties = 1074, kTemplates = 1075, kSourceCombo = 1122, kSelectDomain = 1123;
constexpr int kSave = 1, kCancel = 2;

const char kFatText[] =
    "Object %s is a FAT file system.\nUsers are not supported on a FAT file system.\nOnly \"Default\" is "
    "supported.\nPlease remove them and save.";
// The two templates take their arguments in different orders of detail: the first needs object and
// reason, the second owner, object and reason. SaveObject picks the first when the owner name is
// empty, which is how it writes the Default entry.
const char kLastErrorObject[] = "At least one or more error occured. The last error is:\nObject %s\n%s";
const char kLastErrorUser[] = "At least one or more error occured. The last error is:\nUser %s, Object %s\n%s\n";

// Replaceable steps, shared by all instances of the dialog. An empty chooser means the built-in
// dialog is opened instead, while the display call starts out pointing at the real network
// function and is called without a null check.
DomainChooser g_domainChooser;
ObjectChooser g_objectChooser;
TemplateChooser g_templateChooser;
DisplayInformationCall g_displayInformation = &NetQueryDisplayInformation;

// Account, source and domain names are compared without regard to case throughout, so "SALES\Anna"
// and "sales\anna" count as one account.
bool IEqual(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Turns a kind value into its place in the lists: 1, 2 and 4 become ranks 0, 1 and 2, and any
// other value shares the last rank, 3.
int KindRank(uint32_t kind) { return kind == 1 ? 0 : kind == 2 ? 1 : kind == 4 ? 2 : 3; }

// The object names of a ";"-separated text, in order: the text with a final
// ";" added when missing, cut at each ";". An empty name stays in the list
// (an empty text is one empty name), so the name check sends it to the
// server, whose refusal keeps the dialog open instead of saving nothing.
std::vector<std::string> SplitObjects(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  std::string all = text;
  if (all.empty() || all.back() != ';') all += ';';
  // For "C:\a;D:\b" the text becomes "C:\a;D:\b;" and is cut at positions 4 and 9, giving "C:\a"
  // and "D:\b". A text that already ends in ";" gets no second one, so it yields no extra empty
  // name at the end.
  for (size_t at; (at = all.find(';', start)) != std::string::npos; start = at + 1)
    out.push_back(all.substr(start, at - start));
  return out;
}

int ImageOfKind(uint32_t kind) {
  return kind == kAccountDefault       ? kImageDefault
         : kind == kAccountGlobalGroup ? kImageGlobalGroup
         : kind == kAccountLocalGroup  ? kImageLocalGroup
                                       : kImageUser;
}

// The image of a selected entry: the server's mark, else its kind, an
// entry whose quota is not enforced drawn apart from an enforced one.
int ImageOfEntry(const SelectedEntry& e) {
  const gv::GravonelBaseDbRec* record = e.Record();
  // The server's mark is tested before the kind, so it hides both the kind and the enforcement
  // state. OnProperties and SaveObject turn the attribute off, since an entry set by hand no
  // longer counts as created by the server.
  if (record && record->IsAttributeSet(gv::GravonelBaseDbRec::eCreatedByServer)) return kImageCreatedByServer;
  const bool notEnforced = record && record->IsAttributeSet(gv::GravonelBaseDbRec::eDoNotEnforceQuota);
  switch (e.kind) {
    case kAccountDefault: return kImageDefault;
    case kAccountGlobalGroup: return notEnforced ? kImageGlobalGroupNotEnforced : kImageGlobalGroup;
    case kAccountLocalGroup: return notEnforced ? kImageLocalGroupNotEnforced : kImageLocalGroup;
    default: return notEnforced ? kImageUserNotEnforced : kImageUser;
  }
}

// The eight images, the pictures of the monitor's owner cells.
std::vector<QIcon> MakeEntryImages() {
  // SetImage uses the kImage constants as positions in the resulting vector, so this order has to
  // agree with them. A picture added or moved here needs the same change there.
  const OwnerIcon pictures[kEntryImageCount] = {OwnerIcon::kDefault, OwnerIcon::kGroup,       OwnerIcon::kGroupX,
                                                OwnerIcon::kUser,    OwnerIcon::kUserX,       OwnerIcon::kGlobalGroup,
                                                OwnerIcon::kGlobalGroupX, OwnerIcon::kRename};
  std::vector<QIcon> images;
  for (OwnerIcon picture : pictures) {
    QPixmap pixmap = OwnerIconPixmap(picture);
    // A picture that cannot be loaded is left out, which makes the vector shorter than
    // kEntryImageCount. Start uses that difference to report the failure.
    if (!pixmap.isNull()) images.emplace_back(pixmap);
  }
  return images;
}

// Does nothing when there is no application object or no main frame, so the dialog can run without
// either.
void ShowMessageBar(const std::string& text) {
  if (CGVMgrApp* app = TheApp())
    if (CMainFrame* frame = app->Frame()) frame->SetProgress(text);
}

}  // namespace

// Orders by rank first and by name only within one rank. Kind 4 "Zoe" (rank 2) therefore comes
// before a kind of rank 3 named "adam", although "adam" sorts first by name. Both lists use this
// order.
bool AccountLess(uint32_t kind1, const std::string& name1, uint32_t kind2, const std::string& name2) {
  if (KindRank(kind1) != KindRank(kind2)) return KindRank(kind1) < KindRank(kind2);
  return strcasecmp(name1.c_str(), name2.c_str()) < 0;
}

// The latest settings win: an edited record hides an applied template, and either hides what the
// server sent. The result is null for an entry that was just added and has no settings yet, so
// callers must test it.
const Base* SelectedEntry::Record() const {
  if (editedRecord) return editedRecord.get();
  if (templateRecord) return templateRecord;
  return serverRecord;
}

// Passing an empty function for one of the choosers brings back the built-in dialog for that step,
// because each handler tests its chooser before calling it.
void SetObjectDialogChoosers(DomainChooser domain, ObjectChooser object, TemplateChooser templates) {
  g_domainChooser = std::move(domain);
  g_objectChooser = std::move(object);
  g_templateChooser = std::move(templates);
}

// Null restores the real network call, which keeps the pointer callable at all times for
// CollectAccounts.
void SetDisplayInformationCall(DisplayInformationCall call) {
  g_displayInformation = call ? call : &NetQueryDisplayInformation;
}

// ---- construction ----

CNewObjectDlg::CNewObjectDlg(QWidget* parent) : ui::Dialog(parent) { Build(); }

// Only ids are taken here. FillFromNodes looks them up in the store when Start runs, so the store
// pointer must still be valid then.
CNewObjectDlg::CNewObjectDlg(ObjStore* store, std::vector<uint32_t> entryIds, QWidget* parent)
    : ui::Dialog(parent), modify_(true), store_(store), entryIds_(std::move(entryIds)) {
  Build();
}

CNewObjectDlg::~CNewObjectDlg() = default;

// Strips all leading backslashes, so "\\SRV1" and "SRV1" both become "SRV1", and a text of
// backslashes alone becomes empty. The other methods put "\\" in front themselves and would double
// it otherwise.
void CNewObjectDlg::SetComputer(const std::string& name) {
  size_t skip = name.find_first_not_of('\\');
  computer_ = skip == std::string::npos ? std::string() : name.substr(skip);
}

// Every widget gets a parent, so Qt deletes the whole tree with the dialog and the member pointers
// own nothing. The handlers are connected last, after all controls exist, because ApplyButtonRule
// reaches for several of them whatever event it is given.
void CNewObjectDlg::Build() {
  setWindowTitle("Gravonel - New Object");
  auto* grid = new QGridLayout(this);
  auto* objectBox = new QGroupBox("Quota Object", this);
  auto* objectGrid = new QGridLayout(objectBox);
  objectGrid->addWidget(new QLabel("Object Name:", objectBox), 0, 0);
  nameEdit_ = Bind(kNameEdit, new QLineEdit(objectBox));
  objectGrid->addWidget(nameEdit_, 0, 1);
  auto* browse = Bind(kBrowse, new QPushButton("Browse...", objectBox));
  objectGrid->addWidget(browse, 0, 2);
  grid->addWidget(objectBox, 0, 0);

  auto* accountBox = new QGroupBox("List of Users and Groups", this);
  auto* accountGrid = new QGridLayout(accountBox);
  accountGrid->addWidget(new QLabel("User and Groups from:", accountBox), 0, 0);
  sourceCombo_ = Bind(kSourceCombo, new QComboBox(accountBox));
  accountGrid->addWidget(sourceCombo_, 0, 1);
  auto* selectDomain = Bind(kSelectDomain, new QPushButton("...", accountBox));
  accountGrid->addWidget(selectDomain, 0, 2);
  accountList_ = Bind(kAccountList, new QListWidget(accountBox));
  accountList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  accountGrid->addWidget(accountList_, 1, 0, 1, 2);
  auto* add = Bind(kAdd, new QPushButton("Add", accountBox));
  accountGrid->addWidget(add, 1, 2);
  grid->addWidget(accountBox, 1, 0);

  auto* selectedBox = new QGroupBox("Selected Users and Groups", this);
  auto* selectedGrid = new QGridLayout(selectedBox);
  selectedList_ = Bind(kSelectedList, new QListWidget(selectedBox));
  selectedList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  selectedGrid->addWidget(selectedList_, 0, 0);
  auto* remove = Bind(kRemove, new QPushButton("Remove", selectedBox));
  selectedGrid->addWidget(remove, 0, 1);
  grid->addWidget(selectedBox, 2, 0);

  auto* buttons = new QVBoxLayout;
  auto* save = Bind(kSave, new QPushButton("Save", this));
  auto* properties = Bind(kProperties, new QPushButton("Properties...", this));
  auto* templates = Bind(kTemplates, new QPushButton("Templates...", this));
  auto* cancel = Bind(kCancel, new QPushButton("Cancel", this));
  for (QPushButton* b : {save, properties, templates, cancel}) buttons->addWidget(b);
  buttons->addStretch();
  grid->addLayout(buttons, 0, 1, 3, 1);
  // With both lists empty there is nothing to add, remove, save or edit. From here on
  // ApplyButtonRule decides these states.
  add->setEnabled(false);
  remove->setEnabled(false);
  save->setEnabled(false);
  properties->setEnabled(false);

  connect(save, &QPushButton::clicked, this, [this] { accept(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(remove, &QPushButton::clicked, this, [this] { OnRemove(); });
  connect(properties, &QPushButton::clicked, this, [this] { OnProperties(); });
  connect(templates, &QPushButton::clicked, this, [this] { OnTemplates(); });
  connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(selectDomain, &QPushButton::clicked, this, [this] { OnSelectDomain(); });
  connect(sourceCombo_, &QComboBox::currentIndexChanged, this, [this] { OnSourceChange(); });
  connect(accountList_, &QListWidget::itemSelectionChanged, this,
          [this] { ApplyButtonRule(ButtonEvent::kAccountSelectionChange); });
  connect(accountList_, &QListWidget::itemDoubleClicked, this, [this] { OnAdd(); });
  connect(selectedList_, &QListWidget::itemSelectionChanged, this,
          [this] { ApplyButtonRule(ButtonEvent::kSelectedSelectionChange); });
  // Properties works on exactly one entry, so a double click while several are selected is
  // ignored.
  connect(selectedList_, &QListWidget::itemDoubleClicked, this, [this] {
    if (selectedList_->selectedItems().size() == 1) OnProperties();
  });
  connect(nameEdit_, &QLineEdit::textChanged, this, [this] { ApplyButtonRule(ButtonEvent::kNameChange); });
  // Focus and clicks (a click anywhere in a list, on an item or not).
  for (QObject* watched :
       {static_cast<QObject*>(nameEdit_), static_cast<QObject*>(accountList_), static_cast<QObject*>(selectedList_),
        static_cast<QObject*>(accountList_->viewport()), static_cast<QObject*>(selectedList_->viewport())})
    watched->installEventFilter(this);
}

// Only watches: the event is passed on to the base class in every case, so the controls still
// handle it themselves. Qt delivers focus events to the list widget but mouse events to its
// viewport, which is why the two tests compare different objects.
bool CNewObjectDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    if (watched == nameEdit_) ApplyButtonRule(ButtonEvent::kNameFocus);
    if (watched == accountList_) ApplyButtonRule(ButtonEvent::kAccountFocus);
    if (watched == selectedList_) ApplyButtonRule(ButtonEvent::kSelectedFocus);
  } else if (event->type() == QEvent::MouseButtonRelease) {
    // The list has handled the press (focus, selection) by now.
    if (watched == accountList_->viewport()) ApplyButtonRule(ButtonEvent::kAccountClick);
    if (watched == selectedList_->viewport()) ApplyButtonRule(ButtonEvent::kSelectedClick);
  }
  return ui::Dialog::eventFilter(watched, event);
}

// Each event changes only the buttons it names and leaves the others as they were, so the result
// depends on the order of events and not just on the current state. ShowEntries blocks the
// selected list's signals, so code that rebuilds that list has to apply the rule itself or move
// the focus there.
void CNewObjectDlg::ApplyButtonRule(ButtonEvent event) {
  const int accounts = int(accountList_->selectedItems().size());
  const int selected = int(selectedList_->selectedItems().size());
  const bool any = !entries_.empty();
  const bool named = !nameEdit_->text().isEmpty();
  auto set = [this](int id, bool on) { Button(id)->setEnabled(on); };
  switch (event) {
    case ButtonEvent::kNameFocus:
      set(kRemove, false);
      set(kProperties, false);
      set(kTemplates, false);
      set(kSave, any && named);
      break;
    case ButtonEvent::kNameChange:
      set(kSave, any && named);
      break;
    case ButtonEvent::kAccountClick:
      set(kAdd, accounts > 0);
      set(kRemove, false);
      set(kProperties, false);
      set(kTemplates, false);
      set(kSave, any && named);
      break;
    // Unlike a click, focus leaves Properties alone and enables Save without looking at the name.
    // An empty name is still caught later, when CheckObjectNames hands it to the server.
    case ButtonEvent::kAccountFocus:
      set(kAdd, accounts > 0);
      set(kRemove, false);
      set(kTemplates, false);
      set(kSave, any);
      break;
    case ButtonEvent::kAccountSelectionChange:
      // A selection made with the keyboard: Add follows it, as after a click.
      set(kAdd, accounts > 0);
      break;
    // Add works on the account list and the other buttons on the selected list, so entering one
    // list switches off the commands of the other.
    case ButtonEvent::kSelectedClick:
    case ButtonEvent::kSelectedFocus:
      set(kAdd, false);
      set(kRemove, selected > 0);
      set(kProperties, selected == 1);
      set(kTemplates, selected > 0);
      set(kSave, any);
      break;
    case ButtonEvent::kSelectedSelectionChange:
      set(kRemove, selected >= 1);
      set(kProperties, selected == 1);
      set(kTemplates, selected >= 1);
      break;
    // OnAdd has just rebuilt the list with the added entries selected, so Remove and Templates can
    // be enabled without counting. Properties still needs exactly one: adding three accounts at
    // once leaves it disabled.
    case ButtonEvent::kAfterAdd:
      set(kAdd, false);
      set(kRemove, true);
      set(kProperties, selected == 1);
      set(kTemplates, true);
      set(kSave, true);
      break;
    // The list was rebuilt with nothing selected, so the commands that need a selection go off.
    // Save stays on only while entries remain and a name is present.
    case ButtonEvent::kAfterRemove:
      set(kRemove, false);
      set(kProperties, false);
      set(kTemplates, false);
      set(kSave, any && named);
      break;
    case ButtonEvent::kAfterProperties:
      set(kRemove, true);
      set(kProperties, true);
      set(kTemplates, true);
      break;
  }
}

// Yields null when the id is unknown or belongs to something other than a push button. Callers use
// the result unchecked, so only ids bound to buttons in Build may be passed.
QPushButton* CNewObjectDlg::Button(int id) const {
  return qobject_cast<QPushButton*>(Control(const_cast<CNewObjectDlg*>(this), id));
}

void CNewObjectDlg::Message(const std::string& text) { ShowMessageBar(text); }

void CNewObjectDlg::Idle() {
  if (CGVMgrApp* app = TheApp())
    if (CMainFrame* frame = app->Frame()) frame->SetMessageText(IDS_IDLE);
}

// ---- start ----

bool CNewObjectDlg::Start() {
  // Both lists draw the same eight images.
  images_ = MakeEntryImages();
  // A reported failure does not stop the dialog. SetImage tests the index against the real number
  // of images, so affected items just appear without an icon.
  if (images_.size() != kEntryImageCount) ui::MessageBox("Failed to create image list.", ui::MB_OK, {}, this);
  {
    // Adding the first item to an empty combo box makes it current and would send a change signal.
    // Without the blocker OnSourceChange could start a collection before the domain is known.
    QSignalBlocker block(sourceCombo_);
    // The trailing "*" marks the dialog's own computer in the list. OnSourceChange and
    // OnSelectDomain take it off again before using the text as a source name.
    sourceCombo_->addItem(QString::fromStdString("\\\\" + computer_ + "*"));
    sourceCombo_->setCurrentIndex(0);
  }
  sourceIndex_ = 0;
  // Has to come before the account list is filled: CollectAccounts compares the source with
  // dcName_ and puts domainName_ in front of names.
  DiscoverDomain();
  Message("Collecting user information ...");
  if (!modify_) {
    setWindowTitle(QString::fromStdString(ui::Format("Gravonel - Creating object on \\\\%s", computer_.c_str())));
    // A new object has nothing to save yet, so Enter must not trigger Save. OnAdd makes Save the
    // default once an account has been chosen.
    Button(kCancel)->setDefault(true);
  } else {
    FillFromNodes();
    Button(kSave)->setEnabled(true);
    Button(kSave)->setDefault(true);
  }
  if (!FillAccountList("\\\\" + computer_, false)) {
    Idle();
    return false;
  }
  Idle();
  return true;
}

// Start fills the controls before the dialog is shown. If it fails, the dialog never appears and
// the caller gets the same answer as for Cancel.
int CNewObjectDlg::Run() {
  if (!Start()) return ui::IDCANCEL;
  return DoModal();
}

// Sets dcName_ and domainName_, which decide how accounts are collected. If the server or a domain
// controller cannot be reached the method returns without a message and both stay empty. The
// computer's own local groups and users can still be listed then, with unqualified user names.
void CNewObjectDlg::DiscoverDomain() {
  std::string server = "\\\\" + computer_;
  LPBYTE buffer = nullptr;
  if (NetServerGetInfo(server.c_str(), 101, &buffer) != NERR_Success) {
    NetApiBufferFree(buffer);
    return;
  }
  // The type is copied out before the buffer is released, since the structure lives inside it. The
  // same applies to the names read further down.
  DWORD type = reinterpret_cast<SERVER_INFO_101*>(buffer)->sv101_type;
  NetApiBufferFree(buffer);
  // A computer that is itself a primary or backup controller serves as its own source. Any other
  // one is asked for a controller of its domain.
  if (!(type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL))) {
    buffer = nullptr;
    if (NetGetAnyDCName(server.c_str(), nullptr, &buffer) != NERR_Success) {
      NetApiBufferFree(buffer);
      return;
    }
    dcName_ = reinterpret_cast<char*>(buffer);
    NetApiBufferFree(buffer);
    server = dcName_;
  } else {
    dcName_ = server;
  }
  buffer = nullptr;
  // Level 2 of this call carries the domain name. It is asked of the controller, so a member
  // computer ends up with the name of the domain and not its own.
  NET_API_STATUS status = NetUserModalsGet(server.c_str(), 2, &buffer);
  if (status == NERR_Success)
    domainName_ = reinterpret_cast<USER_MODALS_INFO_2*>(buffer)->usrmod2_domain_name;
  else
    ui::MessageBox(ErrorTextOf(status), ui::MB_OK, {}, this);
  NetApiBufferFree(buffer);
}

// Builds one entry for each store node that still exists and has a record, skipping the others.
// The object name comes from the first usable node and stands for all entries, because the dialog
// edits the entries of a single object here.
void CNewObjectDlg::FillFromNodes() {
  std::vector<SelectedEntry*> none;
  bool first = true;
  for (uint32_t id : entryIds_) {
    ObjNode* node = store_ ? store_->Find(id) : nullptr;
    if (!node || !node->GetRecord()) continue;
    if (first) {
      objectText = node->GetObject();
      first = false;
    }
    auto entry = std::make_unique<SelectedEntry>();
    // This points at the node's own record and is not a copy. The same pointer later moves into
    // removed_ and is read during Save, so the store must keep these nodes until the dialog is
    // done.
    entry->serverRecord = node->GetRecord();
    Base* record = entry->serverRecord;
    if (record->IsAttributeSet(Base::eNoFileOwner)) {
      entry->kind = kAccountDefault;
      entry->name = "Default";
    } else {
      entry->name = record->GetFileOwner();
      // The global group flag is tested first, so a record carrying both group flags is shown as a
      // global group. A record with neither is a user.
      entry->kind = record->IsAttributeSet(Base::eOwnerIsGlobalGroup)  ? kAccountGlobalGroup
                    : record->IsAttributeSet(Base::eOwnerIsLocalGroup) ? kAccountLocalGroup
                                                                       : kAccountUser;
    }
    entries_.push_back(std::move(entry));
  }
  nameEdit_->setText(QString::fromStdString(objectText));
  // The entries belong to this object and Save sends deletions and changes to the name in the
  // field, so the name cannot be edited and Browse is disabled.
  nameEdit_->setReadOnly(true);
  Button(kBrowse)->setEnabled(false);
  setWindowTitle(QString::fromStdString(
      ui::Format("Gravonel - Modifying Properties for \\\\%s\\%s", computer_.c_str(), objectText.c_str())));
  ShowEntries(none);
}

// ---- account collection ----

int CNewObjectDlg::FillAccountList(const std::string& source, bool isDomain) {
  WaitCursor wait;
  accounts_.clear();
  CGVMgrApp* app = TheApp();
  if (app) {
    auto found = app->accountCache.find(source);
    if (found != app->accountCache.end()) {
      for (const AccountEntry& e : found->second) accounts_.push_back({e.type, e.name});
      ShowAccounts();
      return 1;
    }
  }
  Message(ui::Format("Collecting users from %s...", source.c_str()));
  if (!isDomain) {
    // Global groups are listed for a computer only when it is the domain controller found by
    // DiscoverDomain. "Default" is offered for computers only, since a domain source takes the
    // other branch.
    if (IEqual(source, dcName_)) CollectAccounts(source, isDomain, kAccountGlobalGroup);
    CollectAccounts(source, isDomain, kAccountLocalGroup);
    CollectAccounts(source, isDomain, kAccountUser);
    AddAccount("Default", kAccountDefault);
  } else {
    CollectAccounts(source, isDomain, kAccountGlobalGroup);
    CollectAccounts(source, isDomain, kAccountUser);
  }
  ShowAccounts();
  Idle();
  // Only lists longer than the threshold are kept, as short ones are quick to collect again. The
  // accounts were sorted by ShowAccounts just before, so the cache holds them in display order.
  if (app && accounts_.size() > kAccountCacheThreshold) {
    std::vector<AccountEntry>& cached = app->accountCache[source];
    cached.clear();
    // The two structures hold their fields in opposite order, name first here and kind first in
    // accounts_, so the braces must not be copied from one to the other.
    for (const Account& a : accounts_) cached.push_back({a.name, a.kind});
  }
  return 1;
}

// Appends the accounts of one kind to accounts_. A failing call shows its error and ends this kind
// only: names already added stay, and FillAccountList goes on with the next kind.
void CNewObjectDlg::CollectAccounts(const std::string& source, bool isDomain, uint32_t kind) {
  std::string server = source;
  if (isDomain) {
    server = dcName_;
    // For a domain other than the computer's own, the known controller is asked for a controller
    // of that domain, and the accounts are then read from there.
    if (!IEqual(source, domainName_)) {
      LPBYTE buffer = nullptr;
      NET_API_STATUS status = NetGetAnyDCName(dcName_.c_str(), source.c_str(), &buffer);
      if (status != NERR_Success) {
        NetApiBufferFree(buffer);
        ui::MessageBox(ErrorTextOf(status), ui::MB_OK, {}, this);
        return;
      }
      server = reinterpret_cast<char*>(buffer);
      NetApiBufferFree(buffer);
    }
  }
  // Texts too long for an owner field cannot be given an entry: skipped.
  auto add = [&](std::string text, uint32_t k) {
    if (text.size() < AccountListItem::kNameSize) AddAccount(text, k);
  };
  // Names from a domain or its controller are qualified, so user "anna" of domain SALES appears as
  // "SALES\anna". Users of an ordinary computer stay bare, while global groups always get the
  // prefix.
  const bool prefixed = isDomain || IEqual(source, dcName_);
  const std::string prefix = isDomain ? source : domainName_;
  if (kind == kAccountGlobalGroup || kind == kAccountUser) {
    DWORD level = kind == kAccountGlobalGroup ? 3 : 1;
    DWORD index = 0;
    for (;;) {
      DWORD count = 0;
      void* buffer = nullptr;
      // Reads one page of at most 16 entries, starting at index. ERROR_MORE_DATA is a normal
      // answer here: the page is valid and another one follows.
      NET_API_STATUS status = g_displayInformation(server.c_str(), level, index, 16, 384, &count, &buffer);
      if (status != NERR_Success && status != ERROR_MORE_DATA) {
        NetApiBufferFree(buffer);
        ui::MessageBox(ErrorTextOf(status), ui::MB_OK, {}, this);
        return;
      }
      for (DWORD i = 0; i < count; ++i) {
        std::string name;
        if (level == 3) {
          auto* g = static_cast<NET_DISPLAY_GROUP*>(buffer) + i;
          name = g->grpi3_name ? g->grpi3_name : "";
          // The index is taken before the "None" group is skipped. Otherwise a page ending with
          // that group would leave the index behind, and the next call would return entries
          // already seen.
          index = g->grpi3_next_index;
          if (IEqual(name, "None")) continue;
        } else {
          auto* u = static_cast<NET_DISPLAY_USER*>(buffer) + i;
          name = u->usri1_name ? u->usri1_name : "";
          index = u->usri1_next_index;
        }
        add(prefixed || kind == kAccountGlobalGroup ? prefix + "\\" + name : name, kind);
      }
      NetApiBufferFree(buffer);
      // An empty page also ends the loop. Without new entries the index would not advance and the
      // same request would repeat forever.
      if (status != ERROR_MORE_DATA || count == 0) break;
    }
    return;
  }
  if (kind == kAccountLocalGroup && !isDomain) {
    // The resume handle must be zero for the first call and is then carried unchanged from call to
    // call, since the server uses it to continue where the last page ended.
    DWORD_PTR resume = 0;
    for (;;) {
      LPBYTE buffer = nullptr;
      DWORD read = 0, total = 0;
      NET_API_STATUS status = NetLocalGroupEnum(server.c_str(), 0, &buffer, 1000, &read, &total, &resume);
      if (status != NERR_Success && status != ERROR_MORE_DATA) {
        NetApiBufferFree(buffer);
        ui::MessageBox(ErrorTextOf(status), ui::MB_OK, {}, this);
        return;
      }
      for (DWORD i = 0; i < read; ++i) {
        auto* g = reinterpret_cast<LOCALGROUP_INFO_0*>(buffer) + i;
        if (g->lgrpi0_name) add(g->lgrpi0_name, kAccountLocalGroup);
      }
      NetApiBufferFree(buffer);
      if (status != ERROR_MORE_DATA || read == 0) break;
    }
  }
}

// Sorts the accounts and rebuilds the list. Each item carries its kind as data, and OnAdd reads
// the name and kind back from the item, so it does not rely on row numbers matching accounts_.
void CNewObjectDlg::ShowAccounts() {
  std::stable_sort(accounts_.begin(), accounts_.end(),
                   [](const Account& a, const Account& b) { return AccountLess(a.kind, a.name, b.kind, b.name); });
  accountList_->setUpdatesEnabled(false);
  accountList_->clear();
  for (const Account& a : accounts_) {
    auto* item = new QListWidgetItem(QString::fromStdString(a.name));
    item->setData(Qt::UserRole, a.kind);
    SetImage(item, ImageOfKind(a.kind));
    accountList_->addItem(item);
  }
  accountList_->setUpdatesEnabled(true);
}

void CNewObjectDlg::OnSelectDomain() {
  std::string chosen;
  bool ok = false;
  if (g_domainChooser) {
    ok = g_domainChooser(this, computer_, client_, &chosen);
  } else {
    CSelectDomainDlg chooser(computer_, client_, this);
    ok = chooser.DoModal() == ui::IDOK;
    chosen = chooser.Chosen();
  }
  if (!ok) return;
  chosen = UpperText(chosen);
  std::string current = sourceCombo_->currentText().toStdString();
  if (!current.empty() && current.back() == '*') current.pop_back();
  // Choosing the source already shown changes nothing and saves a new collection. The "*" was
  // removed first, because the chooser's text is compared without it.
  if (IEqual(current, chosen)) return;
  bool computer = chosen.rfind("\\\\", 0) == 0;
  FillAccountList(chosen, !computer);
  std::string text = chosen;
  if (IEqual(chosen, "\\\\" + computer_)) text += "*";
  // The accounts for the new source are already loaded, so the combo is changed silently. With
  // signals on, OnSourceChange would collect them a second time.
  QSignalBlocker block(sourceCombo_);
  int found = -1;
  for (int i = 0; i < sourceCombo_->count() && found < 0; ++i)
    if (sourceCombo_->itemText(i).startsWith(QString::fromStdString(text), Qt::CaseInsensitive)) found = i;
  if (found < 0) {
    // The combo is kept sorted.
    QString item = QString::fromStdString(text);
    found = 0;
    // Stops at the first item that does not sort before the new one. With "\\PC1*" and "SALES" in
    // the combo, "HR" passes the first, stops at the second and is inserted at position 1.
    while (found < sourceCombo_->count() && QString::compare(sourceCombo_->itemText(found), item, Qt::CaseInsensitive) < 0)
      ++found;
    sourceCombo_->insertItem(found, item);
  }
  sourceCombo_->setCurrentIndex(found);
  // Signals were blocked, so the current position has to be recorded by hand. OnSourceChange
  // compares against it to tell a real change from a repeated one.
  sourceIndex_ = found;
}

void CNewObjectDlg::OnSourceChange() {
  int selection = sourceCombo_->currentIndex();
  if (selection < 0) {
    ui::MessageBox("Unable to select domain from list", ui::MB_OK, {}, this);
    return;
  }
  // Choosing the current item again does not reload the list.
  if (selection == sourceIndex_) return;
  std::string text = sourceCombo_->itemText(selection).toStdString();
  bool computer = text.rfind("\\\\", 0) == 0;
  if (computer && !text.empty() && text.back() == '*') text.pop_back();
  if (FillAccountList(text, !computer)) {
    sourceIndex_ = selection;
  } else {
    QSignalBlocker block(sourceCombo_);
    sourceCombo_->setCurrentIndex(sourceIndex_);
  }
}

// ---- the selected list ----

SelectedEntry* CNewObjectDlg::Entry(const std::string& name) const {
  for (const auto& e : entries_)
    if (IEqual(e->name, name)) return e.get();
  return nullptr;
}

// Row n of the list is entries_[n]. ShowEntries establishes that match, so any code that adds to,
// removes from or reorders entries_ must call it before rows are read again.
std::vector<SelectedEntry*> CNewObjectDlg::SelectedEntries() const {
  std::vector<SelectedEntry*> out;
  for (int row = 0; row < selectedList_->count(); ++row)
    if (selectedList_->item(row)->isSelected()) out.push_back(entries_[size_t(row)].get());
  return out;
}

// Sorts the entries and rebuilds the list in the same order, selecting the entries passed in. The
// sort moves the owning pointers and not the entries themselves, so the pointers in select, and
// those held by callers, stay valid.
void CNewObjectDlg::ShowEntries(const std::vector<SelectedEntry*>& select) {
  std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return AccountLess(a->kind, a->name, b->kind, b->name);
  });
  QSignalBlocker block(selectedList_);
  selectedList_->setUpdatesEnabled(false);
  selectedList_->clear();
  for (const auto& e : entries_) {
    auto* item = new QListWidgetItem(QString::fromStdString(e->name));
    item->setData(Qt::UserRole, e->kind);
    SetImage(item, ImageOfEntry(*e));
    selectedList_->addItem(item);
    if (std::find(select.begin(), select.end(), e.get()) != select.end()) item->setSelected(true);
  }
  selectedList_->setUpdatesEnabled(true);
}

void CNewObjectDlg::SetImage(QListWidgetItem* item, int image) const {
  // The image number is stored even when no icon is available, so it can be read from the item
  // either way.
  item->setData(Qt::UserRole + 1, image);
  if (image >= 0 && size_t(image) < images_.size()) item->setIcon(images_[size_t(image)]);
}

void CNewObjectDlg::OnAdd() {
  WaitCursor wait;
  std::vector<SelectedEntry*> select;
  for (int row = 0; row < accountList_->count(); ++row) {
    QListWidgetItem* item = accountList_->item(row);
    if (!item->isSelected()) continue;
    item->setSelected(false);
    std::string name = item->text().toStdString();
    // An account already in the selected list is not added again, only selected, so the user sees
    // where it is. Its settings are kept.
    if (SelectedEntry* existing = Entry(name)) {
      select.push_back(existing);
      continue;
    }
    auto entry = std::make_unique<SelectedEntry>();
    entry->kind = item->data(Qt::UserRole).toUInt();
    entry->name = name;
    // Adding back an account removed earlier in this dialog returns its server record and takes it
    // off the removal list. Save then treats it as an unchanged entry and sends no deletion.
    for (auto it = removed_.begin(); it != removed_.end(); ++it)
      if (IEqual(it->first, name)) {
        entry->serverRecord = it->second;
        removed_.erase(it);
        break;
      }
    // The raw pointer is taken before the entry is moved into entries_, as the local pointer is
    // null afterwards.
    select.push_back(entry.get());
    entries_.push_back(std::move(entry));
  }
  ShowEntries(select);
  ApplyButtonRule(ButtonEvent::kAfterAdd);
  selectedList_->setFocus();
  Button(kSave)->setDefault(true);
}

void CNewObjectDlg::OnRemove() {
  for (SelectedEntry* e : SelectedEntries()) {
    // Only entries known to the server are remembered, and OnOK sends their deletion later. An
    // entry that was just added simply disappears, as do unsaved edits and templates of any
    // removed entry.
    if (e->serverRecord) removed_[e->name] = e->serverRecord;
    entries_.erase(std::find_if(entries_.begin(), entries_.end(), [e](const auto& p) { return p.get() == e; }));
  }
  ShowEntries({});
  ApplyButtonRule(ButtonEvent::kAfterRemove);
}

std::string CNewObjectDlg::FailureText(uint32_t result) {
  return RequestFailureText(client_, result, computer_);
}

// The volume is not known at this point, so an empty volume name is passed and the two leading
// characters are cut off: "C:\data" is judged as "\data".
std::string CNewObjectDlg::NameFailureText(const std::string& name, uint32_t result) {
  // A name longer than any request carries is longer than any quota's
  // object name, whatever its volume.
  if (result == ERROR_FILENAME_EXCED_RANGE) return gv::ObjectNameTooLong("", name.size() > 2 ? name.substr(2) : name);
  return FailureText(result);
}

// Reads the name field into objectText and checks each name in it, stopping with a message at the
// first refusal. Success also proves that client_ is set, which is why the callers use it without
// a test.
bool CNewObjectDlg::CheckObjectNames() {
  objectText = nameEdit_->text().toStdString();
  std::string last;
  bool onlyDefault = entries_.size() == 1 && entries_[0]->kind == kAccountDefault;
  for (const std::string& name : SplitObjects(objectText)) {
    notNtfs_ = false;
    // The volume is looked up only when the first three characters differ from those of the last
    // name looked up. For "C:\a;C:\b;D:\c" the server is asked about the volume for "C:\a" and
    // "D:\c", while the length check below runs for all three.
    if (last.empty() || strncasecmp(name.c_str(), last.c_str(), 3) != 0) {
      char local[gv::GVCli::kPathOutSize] = "";
      int notNtfs = 0;
      uint64_t bytes = 0;
      // Without a client the call counts as failed, so the method returns before the unguarded use
      // of client_ below.
      uint32_t result = client_ ? client_->ParseObjectName(name.c_str(), 0, local, &bytes, &notNtfs)
                                : uint32_t(ERROR_INVALID_PARAMETER);
      if (result != 0) {
        ui::MessageBox(ui::Format("Object: %s\n%s", name.c_str(), NameFailureText(name, result).c_str()), ui::MB_OK,
                       {}, this);
        return false;
      }
      freeBytes_ = bytes;
      notNtfs_ = notNtfs != 0;
      last = name;
    }
    // A quota's object name (the volume's device name and the path) that
    // does not fit its record would be cut and land on another folder:
    // refused before anything is saved.
    char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
    uint32_t result = client_->ParseDeviceFile(device, path, name.c_str());
    std::string tooLong = result == 0 ? gv::ObjectNameTooLong(device, path) : NameFailureText(name, result);
    if (!tooLong.empty()) {
      ui::MessageBox(ui::Format("Object: %s\n%s", name.c_str(), tooLong.c_str()), ui::MB_OK, {}, this);
      return false;
    }
    // A volume that is not NTFS can hold the Default entry only. It passes when Default is the
    // single entry in the list, and any user or group beside it refuses the object.
    if (notNtfs_ && !onlyDefault) {
      ui::MessageBox(ui::Format(kFatText, name.c_str()), ui::MB_OK, {}, this);
      return false;
    }
  }
  return true;
}

// Opens the property sheet for the one selected entry. Its starting values are the entry's earlier
// edits if there are any, else the server's settings overlaid with an applied template, else a
// blank record.
void CNewObjectDlg::OnProperties() {
  std::vector<SelectedEntry*> chosen = SelectedEntries();
  if (chosen.size() != 1) return;
  SelectedEntry* entry = chosen[0];
  WaitCursor wait;
  if (!CheckObjectNames()) return;
  std::vector<std::string> objects = SplitObjects(objectText);
  char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
  // The device and path are needed only to read the full record of a single object. With several
  // objects no one stored entry could supply it.
  if (objects.size() == 1) {
    uint32_t result = client_->ParseDeviceFile(device, path, objectText.c_str());
    if (result != 0) {
      ui::MessageBox(FailureText(result), ui::MB_OK, {}, this);
      return;
    }
  }
  std::unique_ptr<gv::GravonelDbRec> made;
  gv::GravonelDbRec* record = entry->editedRecord.get();
  if (!record) {
    made = std::make_unique<gv::GravonelDbRec>();
    // For a single object the full record is read afresh from the server. With several objects
    // only the base part already held by the dialog is copied.
    if (entry->serverRecord && objects.size() == 1) {
      std::string owner = entry->kind == kAccountDefault ? "" : entry->name;
      uint32_t result = client_->Get(made.get(), device, path, owner.c_str(), 0);
      if (result != 0) {
        ui::MessageBox(FailureText(result), ui::MB_OK, {}, this);
        return;
      }
    } else if (entry->serverRecord) {
      *static_cast<Base*>(made.get()) = *entry->serverRecord;
    }
    // The template's settings over the record; the server's record id
    // stays, so the save replaces the stored entry.
    if (entry->templateRecord) ApplyTemplate(made.get(), *entry->templateRecord);
    if (entry->kind == kAccountDefault)
      made->TurnAttributeOn(Base::eNoFileOwner);
    else
      made->TurnAttributeOff(Base::eNoFileOwner);
    record = made.get();
  }
  // The sheet works on a copy, so Cancel leaves the entry untouched and a newly made record is
  // simply dropped.
  auto copy = std::make_unique<gv::GravonelDbRec>(*record);
  // The entry's own name: a record not yet saved holds no owner.
  std::string caption = entry->kind == kAccountDefault
                            ? std::string("Gravonel - Properties for Default")
                            : ui::Format("Gravonel - Properties for %s", entry->name.c_str());
  // Several objects: the sheet is in template mode (no one volume's free
  // space applies).
  const DeviceCapacity capacity = objects.size() == 1 ? DeviceCapacity(freeBytes_) : std::nullopt;
  if (RunEntryPropertySheet(this, caption, copy.get(), client_, capacity) == ui::IDOK) {
    SortThresholds(copy.get());
    copy->TurnAttributeOff(Base::eCreatedByServer);
    *record = *copy;
    // The entry takes over the new record only after OK. Its template pointer is then cleared,
    // because the template's settings are already part of the edited record.
    if (made) entry->editedRecord = std::move(made);
    entry->templateRecord = nullptr;
  }
  ShowEntries({entry});
  selectedList_->setFocus();
  ApplyButtonRule(ButtonEvent::kAfterProperties);
}

// Applies one template to all selected entries. The names are checked before the user picks a
// template, so a wrong object name shows up early. Nothing reaches the server until Save.
void CNewObjectDlg::OnTemplates() {
  std::unique_ptr<gv::GravonelDbRec> chosen;
  if (g_templateChooser) {
    if (!CheckObjectNames()) return;
    chosen = g_templateChooser(this);
  } else {
    if (!EnsureTemplateMap(TheApp())) return;
    if (!CheckObjectNames()) return;
    CTemplatesDlg chooser(false, this);
    if (chooser.DoModal() == ui::IDOK && chooser.Chosen())
      chosen = std::make_unique<gv::GravonelDbRec>(*chooser.Chosen());
  }
  if (!chosen) {
    selectedList_->setFocus();
    return;
  }
  WaitCursor wait;
  Message("Applying Template to selected users and groups...");
  std::vector<SelectedEntry*> chosenEntries = SelectedEntries();
  for (SelectedEntry* e : chosenEntries) {
    // Answering No skips only the Default entry. The remaining selected entries still get the
    // template.
    if (e->kind == kAccountDefault &&
        ui::MessageBox("Do you really want to apply default setting to \"Default\" item?", ui::MB_YESNO, {}, this) !=
            ui::IDYES)
      continue;
    // Record prefers edits over a template, so earlier edits must be dropped for the template to
    // take effect.
    e->editedRecord.reset();
    e->templateRecord = chosen.get();
  }
  // The entries hold only plain pointers to the template. Keeping it in this list keeps it alive
  // until Save reads it, and moving the owning pointer does not change its address.
  appliedTemplates_.push_back(std::move(chosen));
  Idle();
  ShowEntries(chosenEntries);
  selectedList_->setFocus();
}

void CNewObjectDlg::OnBrowse() {
  std::string objects;
  std::string current = nameEdit_->text().toStdString();
  bool ok = false;
  if (g_objectChooser) {
    ok = g_objectChooser(this, computer_, client_, current, &objects);
  } else {
    CSelectObjectDlg chooser(computer_, current, this);
    chooser.SetClient(client_);
    ok = chooser.DoModal() == ui::IDOK;
    objects = chooser.Objects();
  }
  if (ok) {
    // The member is set along with the field, whose change signal then updates Save. If the user
    // cancels, both stay as they were.
    objectText = objects;
    nameEdit_->setText(QString::fromStdString(objects));
  }
}

// ---- Save ----

bool CNewObjectDlg::OnOK() {
  // Works in a fixed order: the names and owners are checked, removals are sent, the quotas are
  // checked, and then each object is saved. Returning false keeps the dialog open. Errors from
  // single removals or saves do not return false; the last one is shown at the end.
  WaitCursor wait;
  objectText = nameEdit_->text().toStdString();
  if (!CheckObjectNames()) return false;
  // An owner name cut to its field would be another account's entry:
  // refused before anything changes.
  for (const auto& e : entries_) {
    std::string why = e->kind == kAccountDefault ? "" : gv::TextTooLong(gv::UserText::kFileOwner, e->name);
    if (!why.empty()) {
      ui::MessageBox(ui::Format("Owner: %s\n%s", e->name.c_str(), why.c_str()), ui::MB_OK, {}, this);
      return false;
    }
  }
  std::string lastError;
  std::vector<std::unique_ptr<Base>> keptRemoved;
  if (modify_) {
    char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
    uint32_t result = client_->ParseDeviceFile(device, path, objectText.c_str());
    if (result != 0) {
      ui::MessageBox(ui::Format("Object: %s\n%s", objectText.c_str(), FailureText(result).c_str()), ui::MB_OK, {},
                     this);
      return false;
    }
    // Deletes on the server what OnRemove put aside. The iterator is advanced by erase or by hand,
    // never both, because erasing invalidates the current position.
    for (auto it = removed_.begin(); it != removed_.end();) {
      Base* record = it->second;
      const char* owner = record->IsAttributeSet(Base::eNoFileOwner) ? "" : record->GetFileOwner();
      uint32_t status = client_->Delete(device, path, owner);
      // "Not found" is a removal only when the server said it: a server
      // that went away answers the same.
      if (status == 0 || (status == ERROR_FILE_NOT_FOUND && !ServerUnreachable(client_, status))) {
        // Finished removals leave the list at once. If the quota check below keeps the dialog
        // open, the next Save does not send them again.
        it = removed_.erase(it);
        continue;
      }
      // The entry still exists on the server: reported, and handed back
      // so that it stays in the views.
      lastError = ui::Format(kLastErrorUser, record->IsAttributeSet(Base::eNoFileOwner) ? "Default" : owner,
                             objectText.c_str(), FailureText(status).c_str());
      keptRemoved.push_back(std::make_unique<Base>(*record));
      ++it;
    }
    client_->EndContext();
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const SelectedEntry& e = *entries_[i];
    const gv::GravonelDbRec* settings = e.editedRecord ? e.editedRecord.get() : e.templateRecord;
    // Refuses an entry whose new settings have a PermQuota of 0, and a new entry without any
    // settings. An entry from the server that was not touched passes whatever its quota is.
    if ((settings && settings->GetPermQuota() == 0) || (!settings && !e.serverRecord)) {
      ui::MessageBox(e.kind == kAccountDefault
                         ? std::string("PermQuota of Default is 0.\nPlease specify a PermQuota.")
                         : ui::Format("PermQuota of %s is 0.\nPlease specify a PermQuota.", e.name.c_str()),
                     ui::MB_OK, {}, this);
      // Selects the entry in question so the user can go straight to Properties. The index can
      // serve as the row because the list is in the order of entries_.
      selectedList_->clearSelection();
      selectedList_->setFocus();
      selectedList_->item(int(i))->setSelected(true);
      selectedList_->setCurrentRow(int(i));
      return false;
    }
  }
  // Starts from an empty result, so the caller gets only what this Save produced. Entries whose
  // removal failed are appended after the saves.
  saved_.clear();
  for (const std::string& object : SplitObjects(objectText)) SaveObject(object, &lastError);
  for (auto& kept : keptRemoved) saved_.push_back(std::move(kept));
  if (!lastError.empty()) ui::MessageBox(lastError, ui::MB_OK, {}, this);
  Idle();
  return true;
}

// Saves all entries for one object and adds the resulting records to saved_. A failing entry is
// noted in lastError and the next one is tried, so a later error replaces an earlier one. When the
// object itself cannot be parsed, none of its entries is sent.
void CNewObjectDlg::SaveObject(const std::string& object, std::string* lastError) {
  char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
  uint32_t result = client_->ParseDeviceFile(device, path, object.c_str());
  if (result != 0) {
    *lastError = ui::Format("At least one or more error occured. Parse Device Error is:\nObject %s\n%s",
                            object.c_str(), FailureText(result).c_str());
    return;
  }
  auto scratch = std::make_unique<gv::GravonelDbRec>();
  bool newEntry = false;
  for (const auto& ep : entries_) {
    const SelectedEntry& e = *ep;
    std::string owner = e.kind == kAccountDefault ? "" : e.name;
    // An entry with neither edits nor a template is not sent again. Its record is still copied to
    // the result, so the caller also receives the unchanged entries.
    if (e.serverRecord && !e.editedRecord && !e.templateRecord) {
      saved_.push_back(std::make_unique<Base>(*e.serverRecord));
      continue;
    }
    gv::GravonelDbRec* record = nullptr;
    if (e.editedRecord) {
      *scratch = *e.editedRecord;
      // The record is filled with the owner and object name further down. Using a scratch copy
      // keeps the entry's own settings free of them, so the same entry can be saved for the next
      // object.
      record = scratch.get();
    } else if (e.serverRecord) {
      uint32_t id = e.templateRecord->GetRecordId();
      // The stored entry is read again only for its record id, so that the save replaces it. If
      // the server says there is none, the template's own id stays. Any other failure, or a "not
      // found" from a server that cannot be reached, skips the entry.
      result = client_->Get(scratch.get(), device, path, owner.c_str(), 0);
      if (result == 0) {
        id = scratch->GetRecordId();
      } else if (result != ERROR_FILE_NOT_FOUND || ServerUnreachable(client_, result)) {
        std::string text = FailureText(result);
        *lastError = owner.empty() ? ui::Format(kLastErrorObject, object.c_str(), text.c_str())
                                   : ui::Format(kLastErrorUser, owner.c_str(), object.c_str(), text.c_str());
        Message(text);
        continue;
      }
      *scratch = *e.templateRecord;
      scratch->SetRecordId(id);
      record = scratch.get();
    } else {
      *scratch = *e.templateRecord;
      // A template written for no entry in particular starts a new one.
      record = scratch.get();
    }
    // The owner attributes of the entry's kind.
    record->TurnAttributeOff(Base::eCreatedByServer);
    // A name the record cannot hold is refused by the record, never cut.
    uint32_t refused = 0;
    // Default has no owner, so the group flags and the exclusion flag are cleared. A template
    // taken from a user or group entry could otherwise carry them over.
    if (e.kind == kAccountDefault) {
      record->TurnAttributeOn(Base::eNoFileOwner);
      record->TurnAttributeOff(Base::eOwnerIsLocalGroup);
      record->TurnAttributeOff(Base::eOwnerIsGlobalGroup);
      record->TurnAttributeOff(Base::eExcludeFromDefaultQuota);
    } else {
      record->TurnAttributeOff(Base::eNoFileOwner);
      if (e.kind == kAccountGlobalGroup)
        record->TurnAttributeOn(Base::eOwnerIsGlobalGroup);
      else
        record->TurnAttributeOff(Base::eOwnerIsGlobalGroup);
      if (e.kind == kAccountLocalGroup)
        record->TurnAttributeOn(Base::eOwnerIsLocalGroup);
      else
        record->TurnAttributeOff(Base::eOwnerIsLocalGroup);
      refused = record->SetFileOwner(owner.c_str());
    }
    // The object name is set only if the owner was accepted, so the first refusal is the one
    // reported. A refused record is not sent at all.
    if (refused == 0) refused = record->SetObjectName(device, path);
    Message(ui::Format("Saving %s on %s on %s...",
                       record->IsAttributeSet(Base::eNoFileOwner) ? "Default" : record->GetFileOwner(),
                       object.c_str(), computer_.c_str()));
    repaint();
    // An entry edited here was read before: its folder may have been renamed
    // since. (One saved from a template takes the id just read at the name.)
    const uint32_t recordId = e.editedRecord ? record->GetRecordId() : 0;
    result = refused != 0 ? refused : client_->Save(record, 0);
    // An entry read before its folder was renamed: say where the quota is
    // now (found by its record id), whether the save went to it or not.
    SaveLanding landing =
        refused != 0 ? SaveLanding::kAsRead : LandingOfSave(client_, result, device, path, owner, recordId);
    if (landing != SaveLanding::kAsRead) {
      *lastError = QuotaElsewhereText(computer_, object, PresentObjectName(client_, recordId),
                                      landing == SaveLanding::kSavedElsewhere);
      Message(*lastError);
    } else if (result == 0) {
      // Only a successful save of an entry that did not come from the server asks for a scan.
      // Changes to existing entries do not.
      if (!e.serverRecord) newEntry = true;
      saved_.push_back(std::make_unique<Base>(*record));
    } else {
      std::string text = FailureText(result);
      *lastError = owner.empty() ? ui::Format(kLastErrorObject, object.c_str(), text.c_str())
                                 : ui::Format(kLastErrorUser, owner.c_str(), object.c_str(), text.c_str());
      Message(text);
    }
  }
  // Runs once per object after all its entries are saved, however many of them are new. The
  // callback repaints the dialog and the main frame, so the windows are redrawn during the scan.
  if (newEntry) {
    Message(ui::Format("Scanning object %s on %s...", object.c_str(), computer_.c_str()));
    result = RunScan(client_, device, path, [this] {
      repaint();
      if (CGVMgrApp* app = TheApp())
        if (CMainFrame* frame = app->Frame()) frame->repaint();
    });
    if (result != 0)
      *lastError = ui::Format(kLastErrorObject, object.c_str(), FailureText(result).c_str());
  }
}

// Additions, removals, edits and templates live in the dialog's own lists until OnOK sends them,
// so cancelling has nothing local to undo.
void CNewObjectDlg::OnCancel() {}

// ---- the entry points ----

int ShowNewObjectDialog(const ObjectDialogRequest& request,
                        std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved) {
  CNewObjectDlg dialog(request.parent);
  // The computer and client must be set before Run, because Start already collects accounts from
  // that computer.
  dialog.SetComputer(request.computer);
  dialog.SetClient(request.client);
  int result = dialog.Run();
  // The records are handed over only after a successful Save, and saved may be null. After Cancel
  // the caller's list is left as it was.
  if (result == ui::IDOK && saved) *saved = dialog.TakeSaved();
  return result;
}

int ShowModifyObjectDialog(const ObjectDialogRequest& request,
                           std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>* saved) {
  // The dialog works directly on the records of these store nodes, so they must stay in place
  // until this function returns.
  CNewObjectDlg dialog(request.store, request.entryIds, request.parent);
  dialog.SetComputer(request.computer);
  dialog.SetClient(request.client);
  int result = dialog.Run();
  if (result == ui::IDOK && saved) *saved = dialog.TakeSaved();
  return result;
}

}  // namespace gvmgr
