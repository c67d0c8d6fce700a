// The property sheet of one quota entry: dynamic groups, the Quota page,
// the threshold pages, the mail dialog and the output folder picker.
#include "EntrySheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ByteCount.h"
#include "PropertySheets.h"
#include "gv/GVCli.h"
#include "gv/TextFit.h"
#include "ui/Prompt.h"
#include "ui/StringTable.h"

namespace gvmgr {

namespace {

using Rec = gv::GravonelBaseDbRec;
using Act = gv::GravonelActionRec;

// Runs the property sheet that edits one quota entry's record in place. ShowEntryPropertySheet
// builds a QuotaSheet with a quota page and five threshold pages, all pointing at the same
// GravonelDbRec. The quota page writes its fields in OnOK; a threshold page also stores its
// visible group whenever another group is chosen, so the record can change before the sheet is
// confirmed. Threshold groups are CDynamicDialogs, built when first shown, filled once by
// FillGroup and read back by StoreCurrentGroup. Mail settings and the report folder travel through
// the page's copy mail_, which the message and report groups share.
constexpr const char* kPermZero = "Permanent Quota is  0. Please specify a value.";
constexpr const char* kInitFailed = "Failed to initialize property page";
constexpr const char* kChangeFailed = "Failed to change dynamic dialog of property page";
constexpr const char* kSelectDirectory = "Please select a directory";
constexpr const char* kNoMemory = "Insufficient Memory.";
// The position is the unit index that SplitByteCount and ParseByteCount work with, so the order
// must not change.
constexpr const char* kUnits[] = {"Bytes", "Kilobytes", "Megabytes"};

// A digits-only edit box.
QLineEdit* DigitsEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  // The pattern accepts the empty string too; ReadCount takes an empty box as 0.
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  return edit;
}

QComboBox* UnitList(QWidget* parent) {
  auto* list = new QComboBox(parent);
  for (const char* unit : kUnits) list->addItem(unit);
  return list;
}

// Keeps a multi-line edit within limit characters.
void LimitText(QPlainTextEdit* edit, int limit) {
  // The handler reads the limit from this property at each change. Every call adds another
  // handler, so it is meant to run once per edit, which FillGroup's unfilled_ check ensures. The
  // limit counts QString units, not bytes, so StoreCurrentGroup still puts the text through
  // TextFits.
  edit->setProperty("maxChars", limit);
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit] {
    int max = edit->property("maxChars").toInt();
    QString text = edit->toPlainText();
    if (text.size() <= max) return;
    // setPlainText would otherwise raise textChanged again from inside its own handler.
    QSignalBlocker block(edit);
    edit->setPlainText(text.left(max));
    // Replacing the whole text puts the cursor at the start; it is moved to the end so that typing
    // continues there.
    QTextCursor cursor = edit->textCursor();
    cursor.movePosition(QTextCursor::End);
    edit->setTextCursor(cursor);
  });
}

void ShowCount(QLineEdit* edit, QComboBox* unit, uint64_t bytes) {
  ByteCountText shown = SplitByteCount(bytes);
  edit->setText(QString::number(shown.number));
  unit->setCurrentIndex(shown.unit);
}

// Reads a typed count; an empty box is 0. Says why and focuses the box when
// the count is refused.
bool ReadCount(QWidget* page, QLineEdit* edit, QComboBox* unit, uint64_t maxNumber, uint64_t* bytes) {
  std::string text = edit->text().toStdString();
  // Blank text is made an explicit "0" before parsing, so an emptied box is not reported as a
  // malformed number.
  if (text.find_first_not_of(" \t") == std::string::npos) text = "0";
  ByteParse result = ParseByteCount(text, unit->currentIndex(), bytes, maxNumber);
  if (result == ByteParse::kOk) return true;
  ui::MessageBox(ByteParseMessage(result), ui::MB_OK | ui::MB_ICONEXCLAMATION, {}, page);
  edit->selectAll();
  edit->setFocus();
  return false;
}

// Copies text into a record's text field, cut to its size and closed.
void CopyField(char* field, size_t size, const std::string& text) {
  // At most size - 1 bytes are copied and the rest is zeroed, so the field ends in a zero and
  // keeps nothing of a longer earlier text. With size 256 and 300 bytes of text, 255 are copied
  // and one zero follows. size must be at least 1. The cut counts bytes, so callers put the text
  // through TextFits first.
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

// True when text fits its record field; else says why (the bound in
// characters), focuses the control and gives false: a cut text would be
// another command, folder or address.
bool TextFits(QWidget* parent, QWidget* control, gv::UserText field, const std::string& text) {
  std::string why = gv::TextTooLong(field, text);
  // TextTooLong answers with the message itself; an empty one means the text fits.
  if (why.empty()) return true;
  ui::MessageBox(why, ui::MB_OK | ui::MB_ICONEXCLAMATION, {}, parent);
  if (control) control->setFocus();
  return false;
}

// strnlen stops at the field's end, so a field filled to its last byte without a terminator is
// still read within bounds.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Covers the kinds of control that carry a text. Others, such as combo boxes and sliders, give an
// empty string, and SetWindowText leaves them alone, so their state survives a group being hidden.
QString WindowText(QWidget* w) {
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  return {};
}

void SetWindowText(QWidget* w, const QString& text) {
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    // Blocks textChanged, so blanking or restoring a hidden group's edit does not run handlers
    // such as LimitText's.
    QSignalBlocker block(e);
    e->setText(text);
  } else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
    QSignalBlocker block(e);
    e->setPlainText(text);
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    l->setText(text);
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    b->setText(text);
  } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
    g->setTitle(text);
  }
}

// One picker shared by all mail dialogs, created at first use and replaced through
// CMailDlg::SetAddressBook.
AddressBookDialog& AddressBook() {
  static AddressBookDialog dialog;
  return dialog;
}

// The numbers 0, 10, ... 100 of a slider, each centred over its tick: the
// labels are placed from the slider's own handle positions whenever the
// slider moves or changes size, so they never drift from the ticks. Object
// names "scale0" ... "scale100".
class SliderScale : public QWidget {
 public:
  // labels_[i] stands for the value i * 10, which Place relies on. The slider is watched, not
  // owned.
  SliderScale(QSlider* slider, QWidget* parent) : QWidget(parent), slider_(slider) {
    for (int v = 0; v <= 100; v += 10) {
      auto* label = new QLabel(QString::number(v), this);
      label->setObjectName(QString("scale%1").arg(v));
      label->adjustSize();
      labels_.push_back(label);
    }
    setMinimumHeight(labels_.front()->sizeHint().height());
    slider_->installEventFilter(this);
  }

  // The x of the tick of value v in the slider's own coordinates.
  static int TickX(const QSlider* slider, int v) {
    // Asks the style where the handle would be at value v, without moving the real slider. Value 0
    // thus gives the handle's centre at its end position rather than the widget's edge, which is
    // where a plain proportion of the width would put it.
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = v;
    option.sliderValue = v;
    option.tickPosition = slider->tickPosition();
    option.tickInterval = slider->tickInterval();
    option.upsideDown = slider->invertedAppearance();
    QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    return handle.center().x();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The scale is a separate widget, so its own resize events do not tell it when the slider
    // moves. The event is passed on afterwards, and the slider still handles it itself.
    if (watched == slider_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move ||
                               event->type() == QEvent::Show))
      Place();
    return QWidget::eventFilter(watched, event);
  }
  void resizeEvent(QResizeEvent*) override { Place(); }
  void showEvent(QShowEvent*) override { Place(); }

 private:
  void Place() {
    for (size_t i = 0; i < labels_.size(); ++i) {
      // Slider and scale have different origins, so the tick is carried from one to the other
      // through global coordinates. Label 3, for example, is placed over the tick of 30.
      int x = mapFromGlobal(slider_->mapToGlobal(QPoint(TickX(slider_, static_cast<int>(i) * 10), 0))).x();
      QLabel* label = labels_[i];
      label->move(x - label->width() / 2, 0);
    }
  }

  QSlider* slider_;
  std::vector<QLabel*> labels_;
};

}  // namespace

// ---- CDynamicDialog -------------------------------------------------------------

CDynamicDialog::CDynamicDialog(QWidget* host, Builder builder, int placementId)
    : host_(host), builder_(std::move(builder)) {
  // The placement is looked up here, once, so the page must have bound it before adding the group.
  // With id 0, or when no such control is found, the group becomes a direct child of the host.
  if (placementId != 0 && host_) {
    if (QWidget* placement = ui::Dialog::Control(host_, placementId)) {
      placement_ = placement;
      origin_ = placement->mapTo(host_, QPoint(0, 0));
    }
  }
}

CDynamicDialog::~CDynamicDialog() {
  // Drops only the list of controls; the group widget is a Qt child of the placement or host and
  // is destroyed with it.
  controls_.clear();
  built_ = false;
}

// Command 0 hides the group, any other value shows it, and the first call builds it. Hiding moves
// each control's text into its entry and blanks the control; showing puts the texts back. A hidden
// group's controls therefore read as empty, and values must be collected before it is hidden.
bool CDynamicDialog::Show(int command) {
  if (!built_) {
    if (!host_ || !builder_) return false;
    // The group sits in the placement's area: inside the placement control
    // when there is one, else at the host's origin.
    auto* group = new QWidget(placement_ ? placement_.data() : host_);
    // Hidden while its controls are added, so a half-built group is never displayed.
    group->hide();
    if (!builder_(group)) {
      // Deletes the controls the builder had already made. built_ stays false, so the next call
      // tries to build again.
      delete group;
      return false;
    }
    group_ = group;
    for (QWidget* w : group->findChildren<QWidget*>()) {
      // The group's own controls: those with an id or a text of their own
      // (not the inner parts of composite widgets).
      if (w->objectName().isEmpty() && !qobject_cast<QLabel*>(w) && !qobject_cast<QGroupBox*>(w)) continue;
      DynamicControl entry;
      entry.window = w;
      // Captures the text the builder gave, because the showing branch below writes entry.text
      // back even the first time.
      entry.text = WindowText(w).toStdString();
      controls_.push_back(std::move(entry));
    }
    built_ = true;
    visible_ = false;
    // A placement with a layout sizes the group along with itself; without a placement the group
    // is moved to origin_.
    if (placement_ && placement_->layout())
      placement_->layout()->addWidget(group);
    else if (!placement_)
      group->move(origin_);
  }
  // Hiding twice in a row would save the blanked texts over the kept ones. CGenDynamicPage avoids
  // this by hiding only the group that is current.
  if (command == 0) {
    for (DynamicControl& entry : controls_) {
      if (!entry.window) continue;
      entry.text = WindowText(entry.window).toStdString();
      SetWindowText(entry.window, QString());
    }
    group_->hide();
    visible_ = false;
  } else {
    for (DynamicControl& entry : controls_) {
      if (entry.window) SetWindowText(entry.window, QString::fromStdString(entry.text));
    }
    group_->show();
    visible_ = true;
  }
  return true;
}

// Empty until the group is built by its first Show.
std::vector<QWidget*> CDynamicDialog::Controls() const {
  std::vector<QWidget*> out;
  for (const DynamicControl& entry : controls_)
    if (entry.window) out.push_back(entry.window);
  return out;
}

// Searches this group only, which matters where two groups of a page bind the same id, as the Mail
// button does. Null before the group is built.
QWidget* CDynamicDialog::Control(int id) const {
  QString name = QString::fromStdString(ui::ControlName(id));
  for (const DynamicControl& entry : controls_)
    if (entry.window && entry.window->objectName() == name) return entry.window;
  return nullptr;
}

// ---- CGenDynamicPage ---------------------------------------------------------------

CGenDynamicPage::CGenDynamicPage(std::string caption, QWidget* parent) : ui::PropertyPage(std::move(caption), parent) {}

CGenDynamicPage::~CGenDynamicPage() {
  // current_ points into dialogs_, so it is cleared before the dialogs are destroyed.
  current_ = nullptr;
  dialogs_.clear();
}

void CGenDynamicPage::AddDynamicDialog(uint16_t key, CDynamicDialog::Builder builder, int placementId) {
  auto dialog = std::make_unique<CDynamicDialog>(this, std::move(builder), placementId);
  // Adding under a key in use destroys the old dialog in the next statement; current_ must not go
  // on pointing at it.
  if (current_ == DynamicDialog(key)) current_ = nullptr;
  dialogs_[key] = std::move(dialog);
}

// current_ changes only after the new group is up. If that group cannot be built, the old one is
// shown again with its texts restored, and the page looks as before.
bool CGenDynamicPage::ShowDynamicDialog(uint16_t key) {
  CDynamicDialog* next = DynamicDialog(key);
  if (!next) return false;
  // Showing the current group again would put back the texts saved at its last hiding, over
  // anything typed since.
  if (next == current_) return true;
  if (current_) current_->Show(0);
  if (!next->Show(1)) {
    if (current_) current_->Show(1);
    return false;
  }
  current_ = next;
  return true;
}

CDynamicDialog* CGenDynamicPage::DynamicDialog(uint16_t key) const {
  auto it = dialogs_.find(key);
  return it == dialogs_.end() ? nullptr : it->second.get();
}

// ---- CPageQuota ---------------------------------------------------------------------

CPageQuota::CPageQuota(QWidget* parent) : ui::PropertyPage("Quota", parent) {}

void CPageQuota::OnCreate() {
  auto* layout = new QVBoxLayout(this);
  auto* settings = new QGroupBox("Quota Settings", this);
  auto* grid = new QGridLayout(settings);
  grid->addWidget(new QLabel("Permanent:", settings), 0, 0);
  auto* perm = Bind(IDC_PERM_QUOTA, DigitsEdit(settings));
  auto* permUnit = Bind(IDC_PERM_UNIT, UnitList(settings));
  grid->addWidget(perm, 0, 1);
  grid->addWidget(permUnit, 0, 2);
  auto* capacity = Bind(IDC_DEVICE_CAPACITY, new QPushButton("Device Capacity", settings));
  grid->addWidget(capacity, 0, 3);
  grid->addWidget(new QLabel("Overdraft:", settings), 1, 0);
  auto* over = Bind(IDC_OVERDRAFT, DigitsEdit(settings));
  auto* overUnit = Bind(IDC_OVERDRAFT_UNIT, UnitList(settings));
  grid->addWidget(over, 1, 1);
  grid->addWidget(overUnit, 1, 2);
  layout->addWidget(settings);
  auto* options = new QGroupBox("Quota Options", this);
  auto* opts = new QVBoxLayout(options);
  auto* writeThrough = Bind(IDC_WRITE_THROUGH, new QCheckBox("Write Through, Complete I/O Regardless of Quota", options));
  auto* notEnforced = Bind(IDC_NOT_ENFORCED, new QCheckBox("Do not enforce Quota, just monitor", options));
  auto* exclude = Bind(IDC_EXCLUDE_DEFAULT, new QCheckBox("Exclude from Default Quota", options));
  auto* diskFull = Bind(IDC_DISK_FULL, new QCheckBox("Send Disk Full Error Code", options));
  for (QWidget* w : {static_cast<QWidget*>(writeThrough), static_cast<QWidget*>(notEnforced),
                     static_cast<QWidget*>(exclude), static_cast<QWidget*>(diskFull)})
    opts->addWidget(w);
  layout->addWidget(options);
  layout->addStretch();
  connect(capacity, &QPushButton::clicked, this, [this] { OnDeviceCapacity(); });

  // Without a record the page still has all its controls, only empty. Record and template mode are
  // read once, here, so both must be set before the page is created.
  if (!record_) return;
  writeThrough->setChecked(record_->IsAttributeSet(Rec::eCompleteIORegardlessOfQuota) != 0);
  notEnforced->setChecked(record_->IsAttributeSet(Rec::eDoNotEnforceQuota) != 0);
  diskFull->setChecked(record_->IsAttributeSet(Rec::eSendDiskFullError) != 0);
  // The default entry of an object is never excluded from itself.
  if (record_->IsAttributeSet(Rec::eNoFileOwner)) {
    // Cleared in the record at once, not only at OK. The disabled box stays unchecked, so OnOK
    // writes the same value again.
    record_->TurnAttributeOff(Rec::eExcludeFromDefaultQuota);
    exclude->setChecked(false);
    exclude->setEnabled(false);
  } else {
    exclude->setChecked(record_->IsAttributeSet(Rec::eExcludeFromDefaultQuota) != 0);
  }
  ShowCount(perm, permUnit, record_->GetPermQuota());
  ShowCount(over, overUnit, record_->GetOverDraft());
  // A template belongs to no device, so there is no capacity to copy.
  if (template_mode_) capacity->setEnabled(false);
}

// Only fills the Permanent boxes; the record changes when OnOK reads them.
void CPageQuota::OnDeviceCapacity() {
  auto* perm = qobject_cast<QLineEdit*>(Control(IDC_PERM_QUOTA));
  auto* unit = qobject_cast<QComboBox*>(Control(IDC_PERM_UNIT));
  if (perm && unit) ShowCount(perm, unit, capacity_);
}

// Shared by OnKillActive and OnOK, so both refuse the same input. After false the two outputs may
// be partly set and must not be used.
bool CPageQuota::ReadCounts(uint64_t* perm, uint64_t* overdraft) {
  auto* permEdit = qobject_cast<QLineEdit*>(Control(IDC_PERM_QUOTA));
  auto* permUnit = qobject_cast<QComboBox*>(Control(IDC_PERM_UNIT));
  auto* overEdit = qobject_cast<QLineEdit*>(Control(IDC_OVERDRAFT));
  auto* overUnit = qobject_cast<QComboBox*>(Control(IDC_OVERDRAFT_UNIT));
  if (!permEdit || !permUnit || !overEdit || !overUnit) return false;
  // An empty or zero overdraft is accepted, while a permanent quota of 0 is refused further down.
  if (!ReadCount(this, overEdit, overUnit, UINT64_MAX, overdraft)) return false;
  if (!ReadCount(this, permEdit, permUnit, kMaxPermNumber, perm)) return false;
  if (*perm == 0) {
    ui::MessageBox(kPermZero, ui::MB_OK | ui::MB_ICONEXCLAMATION, {}, this);
    permEdit->selectAll();
    permEdit->setFocus();
    return false;
  }
  return true;
}

// Checks the counts and throws the values away; the record is written in OnOK.
bool CPageQuota::OnKillActive() {
  uint64_t perm = 0, overdraft = 0;
  return ReadCounts(&perm, &overdraft);
}

bool CPageQuota::OnOK() {
  uint64_t perm = 0, overdraft = 0;
  // Both counts are read before the first setter, so a refused count leaves the record untouched.
  if (!ReadCounts(&perm, &overdraft)) return false;
  if (!record_) return true;
  record_->SetPermQuota(perm);
  record_->SetOverDraft(overdraft);
  // Writes both states, so unchecking a box clears a bit that was set when the page opened.
  auto flag = [this](int id, uint32_t bit) {
    auto* box = qobject_cast<QCheckBox*>(Control(id));
    if (box && box->isChecked())
      record_->TurnAttributeOn(bit);
    else
      record_->TurnAttributeOff(bit);
  };
  flag(IDC_WRITE_THROUGH, Rec::eCompleteIORegardlessOfQuota);
  flag(IDC_NOT_ENFORCED, Rec::eDoNotEnforceQuota);
  flag(IDC_EXCLUDE_DEFAULT, Rec::eExcludeFromDefaultQuota);
  flag(IDC_DISK_FULL, Rec::eSendDiskFullError);
  return true;
}

// ---- CMailDlg -------------------------------------------------------------------------

CMailDlg::CMailDlg(const gv::MailInfo* info, QWidget* parent) : ui::Dialog(parent) {
  // The dialog works on its own copy. The caller's MailInfo stays as it is, and the results are
  // read from the m_str members after OK.
  if (info) copy_ = *info;
  setWindowTitle("Gravonel - Mail");
  auto* layout = new QVBoxLayout(this);
  auto* login = new QGroupBox("Mail Login", this);
  auto* lg = new QGridLayout(login);
  auto* profileLabel = Bind(IDC_MAIL_PROFILE_LABEL, new QLabel("Profile:", login));
  auto* profile = Bind(IDC_MAIL_PROFILE, new QLineEdit(login));
  profile->setMaxLength(80);
  auto* passwordLabel = Bind(IDC_MAIL_PASSWORD_LABEL, new QLabel("Password:", login));
  auto* password = Bind(IDC_MAIL_PASSWORD, new QLineEdit(login));
  password->setEchoMode(QLineEdit::Password);
  password->setMaxLength(80);
  lg->addWidget(profileLabel, 0, 0);
  lg->addWidget(profile, 0, 1);
  lg->addWidget(passwordLabel, 1, 0);
  lg->addWidget(password, 1, 1);
  layout->addWidget(login);
  auto* mail = new QGroupBox("Mail Information", this);
  auto* mg = new QGridLayout(mail);
  auto* to = Bind(IDC_MAIL_TO, new QLineEdit(mail));
  auto* cc = Bind(IDC_MAIL_CC, new QLineEdit(mail));
  auto* subject = Bind(IDC_MAIL_SUBJECT, new QLineEdit(mail));
  auto* toBook = Bind(IDC_MAIL_TO_BOOK, new QPushButton("...", mail));
  auto* ccBook = Bind(IDC_MAIL_CC_BOOK, new QPushButton("...", mail));
  mg->addWidget(new QLabel("Mail To:", mail), 0, 0);
  mg->addWidget(to, 0, 1);
  mg->addWidget(toBook, 0, 2);
  mg->addWidget(new QLabel("Mail Cc:", mail), 1, 0);
  mg->addWidget(cc, 1, 1);
  mg->addWidget(ccBook, 1, 2);
  mg->addWidget(new QLabel("Subject: ", mail), 2, 0);
  mg->addWidget(subject, 2, 1);
  layout->addWidget(mail);
  layout->addWidget(AddOkCancel());
  // Both "..." buttons run the same handler, because the address book handles the To and Cc lines
  // together.
  connect(toBook, &QPushButton::clicked, this, [this] { OnAddressBook(); });
  connect(ccBook, &QPushButton::clicked, this, [this] { OnAddressBook(); });

  // The console never collects a mail password: its box stays empty and
  // off, and the label names the profile.
  char buffer[gv::MailInfo::kProfileSize] = "";
  MailFields::GetProfile(copy_, buffer, sizeof buffer);
  m_strProfile = buffer;
  profileLabel->setText("Profile");
  passwordLabel->setEnabled(false);
  password->setEnabled(false);
  m_strPassword.clear();
  // Addresses and subjects are long: each field shows about 50 characters.
  for (QLineEdit* e : {to, cc, subject}) {
    e->setMaxLength(256);
    e->setMinimumWidth(e->fontMetrics().averageCharWidth() * 50);
  }
  m_strTo = FieldText(copy_._pcUserToMail, sizeof copy_._pcUserToMail);
  m_strCC = FieldText(copy_._pcCCToMail, sizeof copy_._pcCCToMail);
  m_strSubject = FieldText(copy_._pcSubject, sizeof copy_._pcSubject);
  LoadControls();
}

void CMailDlg::SetAddressBook(AddressBookDialog dialog) { AddressBook() = std::move(dialog); }

// Moves the m_str members into the boxes; ReadControls is the opposite direction. Changes to the
// members become visible only through this call.
void CMailDlg::LoadControls() {
  auto set = [this](int id, const std::string& text) {
    if (auto* e = qobject_cast<QLineEdit*>(Control(id))) e->setText(QString::fromStdString(text));
  };
  set(IDC_MAIL_PROFILE, m_strProfile);
  set(IDC_MAIL_PASSWORD, m_strPassword);
  set(IDC_MAIL_TO, m_strTo);
  set(IDC_MAIL_CC, m_strCC);
  set(IDC_MAIL_SUBJECT, m_strSubject);
}

void CMailDlg::ReadControls() {
  auto get = [this](int id) {
    auto* e = qobject_cast<QLineEdit*>(Control(id));
    return e ? e->text().toStdString() : std::string();
  };
  m_strProfile = get(IDC_MAIL_PROFILE);
  // Emptied rather than read from its box, so no password can leave the dialog.
  m_strPassword.clear();
  m_strTo = get(IDC_MAIL_TO);
  m_strCC = get(IDC_MAIL_CC);
  m_strSubject = get(IDC_MAIL_SUBJECT);
}

void CMailDlg::OnAddressBook() {
  // The picker starts from what is typed now. This also keeps the subject, which LoadControls
  // writes back at the end.
  ReadControls();
  // Checked before CopyField, which would cut a long address list to the field's size without a
  // word.
  if (!TextFits(this, Control(IDC_MAIL_TO), gv::UserText::kMailTo, m_strTo) ||
      !TextFits(this, Control(IDC_MAIL_CC), gv::UserText::kMailCc, m_strCC))
    return;
  CopyField(copy_._pcUserToMail, sizeof copy_._pcUserToMail, m_strTo);
  CopyField(copy_._pcCCToMail, sizeof copy_._pcCCToMail, m_strCC);
  MailFields::SetProfile(copy_, m_strProfile.c_str());
  MailFields::ClearPassword(copy_);
  // Null means addresses were picked. Any other result ends here with the boxes as they were.
  if (const char* error = PickMailAddresses(&copy_, AddressBook())) {
    // A cancel comes back as an empty text: nothing to say then.
    if (*error) ui::MessageBox(error, ui::MB_OK, {}, this);
    return;
  }
  for (char* line : {copy_._pcUserToMail, copy_._pcCCToMail}) {
    // Removes one trailing separator: "a;b;" has n = 4, so line[3] becomes the terminator and
    // "a;b" remains.
    size_t n = strnlen(line, gv::MailInfo::kLineSize);
    if (n > 0 && line[n - 1] == ';') line[n - 1] = 0;
  }
  m_strTo = FieldText(copy_._pcUserToMail, sizeof copy_._pcUserToMail);
  m_strCC = FieldText(copy_._pcCCToMail, sizeof copy_._pcCCToMail);
  LoadControls();
}

bool CMailDlg::OnOK() {
  ReadControls();
  // Evaluation stops at the first field that does not fit, so one message appears and the focus
  // stays on that box.
  return TextFits(this, Control(IDC_MAIL_TO), gv::UserText::kMailTo, m_strTo) &&
         TextFits(this, Control(IDC_MAIL_CC), gv::UserText::kMailCc, m_strCC) &&
         TextFits(this, Control(IDC_MAIL_SUBJECT), gv::UserText::kMailSubject, m_strSubject);
}

// ---- CSelectOutputDirDlg ------------------------------------------------------------

OutputDirItem::OutputDirItem(const std::string& text, std::unique_ptr<gv::GVServerCommunicationFileRec> record)
    : record_(std::move(record)) {
  setText(0, QString::fromStdString(text));
  // Shown before the children are known, so every item can be opened; Expand takes it away when no
  // folder is found.
  setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
}

// Two folders are compared by their records through CompareFolderEntries, which takes pointers as
// integers. Drives are created without a record and compare by text, ignoring case.
bool OutputDirItem::operator<(const QTreeWidgetItem& other) const {
  const auto* that = dynamic_cast<const OutputDirItem*>(&other);
  if (that && record_ && that->record_)
    return CompareFolderEntries(reinterpret_cast<intptr_t>(record_.get()),
                                reinterpret_cast<intptr_t>(that->record_.get()), 0) < 0;
  return text(0).compare(other.text(0), Qt::CaseInsensitive) < 0;
}

CSelectOutputDirDlg::CSelectOutputDirDlg(QWidget* parent) : ui::Dialog(parent) {
  setWindowTitle(kSelectDirectory);
  auto* layout = new QVBoxLayout(this);
  tree_ = Bind(IDC_DIR_TREE, new QTreeWidget(this));
  tree_->setHeaderHidden(true);
  // Automatic sorting stays off; ListDrives and Expand each sort once, after their entries are
  // complete.
  tree_->setSortingEnabled(false);
  layout->addWidget(tree_);
  path_ = Bind(IDC_DIR_PATH, new QLineEdit(this));
  layout->addWidget(path_);
  auto* buttons = new QHBoxLayout;
  for (auto [id, text] : {std::pair{IDC_DIR_ADD, "Add"}, std::pair{IDC_DIR_REMOVE, "Remove"},
                          std::pair{IDC_DIR_ADD_BRANCH, "Add Branch"}}) {
    auto* b = Bind(id, new QPushButton(text, this));
    b->setEnabled(false);
    buttons->addWidget(b);
  }
  layout->addLayout(buttons);
  layout->addWidget(AddOkCancel());
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Expand(item); });
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnSelectionChanged(); });
}

void CSelectOutputDirDlg::showEvent(QShowEvent* event) {
  // Needs the client, so SetClient has to be called before the dialog is shown. Later show events
  // do nothing more, because ListDrives lists only once.
  ListDrives();
  ui::Dialog::showEvent(event);
}

void CSelectOutputDirDlg::ListDrives() {
  // Without a client the flag stays unset, so a later showing can still list the drives.
  if (drives_listed_ || !client_) return;
  // Set before the request, so a failed one is not repeated each time the dialog is shown.
  drives_listed_ = true;
  char buffer[gv::GVCli::kDeviceListSize] = {};
  if (client_->GetDevices(buffer, sizeof buffer) != 0) return;
  // The list is a run of zero-terminated strings closed by an empty one. Two zeros at the very end
  // stop the loop below even when the buffer came back full.
  buffer[sizeof buffer - 1] = buffer[sizeof buffer - 2] = 0;
  QStyle* style = QApplication::style();
  for (const char* drive = buffer; *drive; drive += std::strlen(drive) + 1) {
    uint32_t type = 0;
    int notNtfs = 0;
    // A drive that gives no information is left out, and the loop goes on with the next.
    if (client_->GetDeviceInfo(drive, &type, &notNtfs) != 0) continue;
    QIcon icon;
    // Types 2, 3 and 6 are offered; a drive of any other type does not appear in the tree.
    if (type == 2)
      icon = style->standardIcon(QStyle::SP_DriveFDIcon);
    else if (type == 3 || type == 6)
      icon = style->standardIcon(QStyle::SP_DriveHDIcon);
    else
      continue;
    std::string text(drive);
    // Drops the last character, so "C:\" is shown as "C:". ItemPath supplies the backslashes
    // between the parts of a path.
    if (!text.empty()) text.pop_back();
    auto* item = new OutputDirItem(text, nullptr);
    item->setIcon(0, icon);
    tree_->addTopLevelItem(item);
  }
  tree_->sortItems(0, Qt::AscendingOrder);
}

std::string CSelectOutputDirDlg::ItemPath(const QTreeWidgetItem* item) {
  if (!item) return {};
  std::string path = item->text(0).toStdString();
  // Walks up to the drive, putting each parent in front: "logs" becomes "data\logs" and then
  // "C:\data\logs".
  for (const QTreeWidgetItem* up = item->parent(); up; up = up->parent()) path = up->text(0).toStdString() + "\\" + path;
  return path;
}

void CSelectOutputDirDlg::Expand(QTreeWidgetItem* item) {
  auto* dir = dynamic_cast<OutputDirItem*>(item);
  if (!dir || dir->listed || !client_) return;
  // Set before reading, so a folder is read once even when the reading fails or finds nothing.
  dir->listed = true;
  if (dir->Record() && !dir->Record()->_uiIsDirectory) return;
  // Override cursors stack, so each set needs its restore. The loop is left by break, never by
  // return, and so always reaches the restore at the end.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::string path = ItemPath(dir);
  QStyle* style = QApplication::style();
  std::vector<OutputDirItem*> children;
  // 1 asks for the first entry, and after the first success it is set to 0 to continue the same
  // listing.
  int first = 1;
  for (;;) {
    auto record = std::unique_ptr<gv::GVServerCommunicationFileRec>(new (std::nothrow) gv::GVServerCommunicationFileRec());
    if (!record) {
      ui::MessageBox(kNoMemory, ui::MB_OK, {}, this);
      break;
    }
    // Any non-zero result ends the loop, whether the listing is finished or failed; the folders
    // received so far are still shown.
    if (client_->GetFiles(path.c_str(), record.get(), &first) != 0) break;
    first = 0;
    // Closes the record's texts before _acText is read as a C string below.
    record->TerminateTexts();
    if (!record->_uiIsDirectory) continue;
    // Copied out first, because the next statement moves the record into the new item.
    std::string name = record->_acText;
    auto* child = new OutputDirItem(name, std::move(record));
    child->setIcon(0, style->standardIcon(QStyle::SP_DirIcon));
    children.push_back(child);
  }
  // Sorted while still outside the tree, using the item's own operator<, so the children are added
  // in their final order.
  std::stable_sort(children.begin(), children.end(),
                   [](const OutputDirItem* a, const OutputDirItem* b) { return *a < *b; });
  for (OutputDirItem* child : children) dir->addChild(child);
  if (children.empty()) dir->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  QApplication::restoreOverrideCursor();
}

void CSelectOutputDirDlg::OnSelectionChanged() {
  std::string path = ItemPath(tree_->currentItem());
  // A bare drive gets its backslash back: "C:" becomes "C:\".
  if (!path.empty() && path.back() == ':') path += "\\";
  path_->setText(QString::fromStdString(path));
  m_strPath = path_->text().toStdString();
}

bool CSelectOutputDirDlg::OnOK() {
  // Takes the edit's text, so a folder typed by hand counts even if the tree never showed it. Its
  // length is checked later, when the report group is stored.
  m_strPath = path_->text().toStdString();
  return true;
}

// ---- CPage ----------------------------------------------------------------------------

namespace {

// Ties a control to the policy flag it stands for. Building, filling and storing the report group
// all run over these tables, so a new row is picked up by all three.
struct ReportBox {
  int id;
  const char* text;
  uint32_t bit;
};
// Laid out two to a row in table order, so eight entries fill grid rows 0 to 3. The output group
// is fixed at row 4, and more entries would run into it.
constexpr ReportBox kReportBoxes[] = {
    {IDC_AGED_FILES, "Aged Files", Act::eAgedFilesReport},
    {IDC_DIR_USAGE, "Directory Usage", Act::eDirUsageReport},
    {IDC_DUPLICATES, "Duplicate Files", Act::eDuplicatesReport},
    {IDC_LARGE_FILES, "Large Files", Act::eLargeFilesReport},
    {IDC_LAST_ACCESS, "Last Access", Act::eLastAccessReport},
    {IDC_NEW_FILES, "New Files", Act::eNewFilesReport},
    {IDC_USAGE_BY_OWNER, "Usage by Owner", Act::eUsageByOwnerReport},
    {IDC_SUMMARY, "Summary", Act::eSummaryReport},
};
constexpr ReportBox kFormats[] = {
    {IDC_ASCII, "Ascii", Act::eAsciiFormat},
    {IDC_HTML, "HTML", Act::eHtmlFormat},
    {IDC_COMMA, "Comma Delimited", Act::eCommaDelimitedFormat},
};
// Indexed by the level box's position, so the order must match the texts FillGroup adds:
// Informational, Warning, Severe.
constexpr uint32_t kLevelBits[] = {Act::eInformationalError, Act::eWarningError, Act::eSevereError};

QString PercentText(int value) { return QString::fromStdString(ui::Format("%u%%", static_cast<unsigned>(value))); }

}  // namespace

// Index 0 is the highest threshold; an index outside 0 to 4 gives an empty caption.
std::string ThresholdCaption(int index) {
  static const char* const kCaptions[] = {"Threshold1(Highest)", "Threshold2", "Threshold3", "Threshold4",
                                          "Threshold5(Lowest)"};
  return index >= 0 && index < 5 ? kCaptions[index] : std::string();
}

CPage::CPage(std::string caption, int threshold, gv::GravonelDbRec* record, gv::GVCli* client, QWidget* parent)
    : CGenDynamicPage(std::move(caption), parent), m_pDbRec(record), m_pGVCli(client), m_nThreshold(threshold) {}

// Points into the shared record, so whatever is written through it changes the entry at once. Null
// without a record.
gv::GravonelActionRec* CPage::Action() const { return m_pDbRec ? m_pDbRec->GetAction(m_nThreshold) : nullptr; }

uint8_t CPage::Percent() const {
  return m_pDbRec && m_nThreshold >= 0 && m_nThreshold < 5 ? m_pDbRec->_aucThreshPercent[m_nThreshold] : 0;
}

// Does nothing without a record or with a threshold outside 0 to 4, matching Percent, which gives
// 0 then.
void CPage::SetPercent(uint8_t percent) {
  if (m_pDbRec && m_nThreshold >= 0 && m_nThreshold < 5) m_pDbRec->_aucThreshPercent[m_nThreshold] = percent;
}

QComboBox* CPage::Selector() const { return findChild<QComboBox*>(QString::fromStdString(ui::ControlName(IDC_GROUP_SELECTOR))); }

void CPage::OnCreate() {
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Threshold Settings:", this));
  auto* selector = Bind(IDC_GROUP_SELECTOR, new QComboBox(this));
  // OnSelectGroup uses the selector's position as the group's key, so the order of these texts has
  // to follow the keys kValue, kMessage, kCommand and kReports.
  for (const char* text : {"Threshold Value", "Threshold Message", "Threshold Command"}) selector->addItem(text);
  top->addWidget(selector, 1);
  layout->addLayout(top);
  // Bound before any AddDynamicDialog call, because the CDynamicDialog constructor looks it up.
  // Its layout is what each group is added to when first shown.
  auto* placement = Bind(IDC_GROUP_PLACEMENT, new QWidget(this));
  auto* area = new QVBoxLayout(placement);
  area->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(placement, 1);

  AddDynamicDialog(kValue, [this](QWidget* g) { return BuildValue(g); }, IDC_GROUP_PLACEMENT);
  AddDynamicDialog(kMessage, [this](QWidget* g) { return BuildMessage(g); }, IDC_GROUP_PLACEMENT);
  AddDynamicDialog(kCommand, [this](QWidget* g) { return BuildCommand(g); }, IDC_GROUP_PLACEMENT);
  selector->insertItem(3, "Threshold Reports");
  AddDynamicDialog(kReports, [this](QWidget* g) { return BuildReports(g); }, IDC_GROUP_PLACEMENT);

  // Only the value group is built now; the others wait until they are selected.
  bool shown = ShowDynamicDialog(kValue);
  selector->setCurrentIndex(0);
  selection_ = previous_ = 0;
  // Connected after the initial index is set, so setting up the page does not run OnSelectGroup
  // and store a group that has not been loaded yet.
  connect(selector, &QComboBox::currentIndexChanged, this, [this](int index) { OnSelectGroup(index); });
  auto* slider = shown ? Group(kValue)->ControlAs<QSlider>(IDC_TRACKBAR) : nullptr;
  if (!slider) {
    ui::MessageBox(kInitFailed, ui::MB_OK, {}, this);
    return;
  }
  slider->setPageStep(10);
  slider->setTickInterval(10);
  slider->setRange(0, 100);
  // The slider keeps within its range: a stored 120 shows as 100, and 100 is what
  // StoreCurrentGroup then writes.
  slider->setValue(Percent());
  // Set by hand because a percent of 0 equals the slider's initial value, raises no valueChanged
  // and would leave the label empty.
  if (auto* label = Group(kValue)->ControlAs<QLabel>(IDC_VALUE_LABEL)) label->setText(PercentText(slider->value()));
  // The page's working copy. It is written back whole when the message or report group is stored.
  if (Action()) mail_ = *Action()->GetMailInfo();
}

bool CPage::BuildValue(QWidget* g) {
  auto* layout = new QVBoxLayout(g);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* box = new QGroupBox("Threshold Value", g);
  auto* inner = new QVBoxLayout(box);
  auto* slider = Bind(IDC_TRACKBAR, new QSlider(Qt::Horizontal, box));
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setRange(0, 100);
  slider->setTickInterval(10);
  auto* scale = new SliderScale(slider, box);
  scale->setObjectName("scale");
  inner->addWidget(scale);
  auto* value = Bind(IDC_VALUE_LABEL, new QLabel(box));
  value->setAlignment(Qt::AlignCenter);
  inner->addWidget(value);
  // The slider keeps half the widest number's width from either side, so
  // the scale's "0" and "100", centred over the end ticks, are drawn whole.
  auto* row = new QHBoxLayout();
  // Half the width of "100", rounded up: a width of 21 gives (21 + 1) / 2 = 11.
  int margin = (slider->fontMetrics().horizontalAdvance("100") + 1) / 2;
  row->setContentsMargins(margin, 0, margin, 0);
  row->addWidget(slider);
  inner->addLayout(row);
  layout->addWidget(box);
  layout->addStretch();
  // The label follows dragging at once; the record gets the value only when the group is stored.
  connect(slider, &QSlider::valueChanged, value, [value](int v) { value->setText(PercentText(v)); });
  return true;
}

bool CPage::BuildMessage(QWidget* g) {
  auto* layout = new QVBoxLayout(g);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* box = new QGroupBox("Threshold Message Action", g);
  auto* inner = new QGridLayout(box);
  inner->addWidget(Bind(1049, new QLabel("Message:", box)), 0, 0, 1, 2);
  auto* message = Bind(IDC_MESSAGE, new QPlainTextEdit(box));
  inner->addWidget(message, 1, 0, 1, 2);
  auto* actions = new QGroupBox("Message Actions", box);
  auto* ag = new QGridLayout(actions);
  ag->addWidget(Bind(IDC_POPUP, new QCheckBox("Notify User With Popup", actions)), 0, 0);
  auto* eventLog = Bind(IDC_EVENT_LOG, new QCheckBox("Send To Event Log", actions));
  ag->addWidget(eventLog, 1, 0);
  auto* levelLabel = Bind(IDC_LEVEL_LABEL, new QLabel("Message\nLevel:", actions));
  auto* level = Bind(IDC_LEVEL, new QComboBox(actions));
  auto* serverLabel = Bind(IDC_SERVER_LABEL, new QLabel("Event Log\nServer:", actions));
  auto* server = Bind(IDC_EVENT_SERVER, new QLineEdit(actions));
  server->setMaxLength(static_cast<int>(Act::kServerNameSize - 1));
  // Off until FillGroup or OnEventLogClicked finds the event log box checked.
  for (QWidget* w : {static_cast<QWidget*>(levelLabel), static_cast<QWidget*>(level),
                     static_cast<QWidget*>(serverLabel), static_cast<QWidget*>(server)})
    w->setEnabled(false);
  ag->addWidget(levelLabel, 2, 0);
  ag->addWidget(level, 2, 1);
  ag->addWidget(serverLabel, 3, 0);
  ag->addWidget(server, 3, 1);
  auto* mail = Bind(IDC_MAIL_BUTTON, new QPushButton("Mail...", actions));
  ag->addWidget(mail, 0, 1);
  inner->addWidget(actions, 2, 0, 1, 2);
  layout->addWidget(box);
  // clicked, unlike toggled, is raised by the user's action only, so FillGroup can call setChecked
  // without starting the handler.
  connect(eventLog, &QCheckBox::clicked, this, [this] { OnEventLogClicked(); });
  connect(mail, &QPushButton::clicked, this, [this] { OnMail(); });
  return true;
}

bool CPage::BuildCommand(QWidget* g) {
  auto* layout = new QVBoxLayout(g);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* box = new QGroupBox("Threshold Command Action", g);
  auto* inner = new QGridLayout(box);
  inner->addWidget(new QLabel("Execute Command:", box), 0, 0, 1, 2);
  inner->addWidget(Bind(IDC_COMMAND, new QPlainTextEdit(box)), 1, 0, 1, 2);
  inner->addWidget(new QLabel("Automatically Adjust Quota:", box), 2, 0, 1, 2);
  inner->addWidget(Bind(IDC_ADJUST, DigitsEdit(box)), 3, 0);
  // Left empty here and given its units by FillGroup. Until then its index is -1, which
  // StoreCurrentGroup refuses.
  inner->addWidget(Bind(IDC_ADJUST_UNIT, new QComboBox(box)), 3, 1);
  layout->addWidget(box);
  return true;
}

bool CPage::BuildReports(QWidget* g) {
  auto* layout = new QVBoxLayout(g);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* box = new QGroupBox("Threshold Report Actions", g);
  auto* inner = new QGridLayout(box);
  int i = 0;
  for (const ReportBox& r : kReportBoxes) {
    auto* check = Bind(r.id, new QCheckBox(r.text, box));
    inner->addWidget(check, i / 2, i % 2);
    connect(check, &QCheckBox::clicked, this, [this] { OnReportClicked(); });
    ++i;
  }
  auto* output = Bind(IDC_OUTPUT_OPTIONS, new QGroupBox("Output Options", box));
  auto* og = new QGridLayout(output);
  og->addWidget(Bind(IDC_OUTPUT_DIR_LABEL, new QLabel("Output Directory:", output)), 0, 0, 1, 3);
  auto* folder = Bind(IDC_OUTPUT_DIR, new QLineEdit(output));
  folder->setMaxLength(static_cast<int>(gv::MailInfo::kLineSize - 1));
  og->addWidget(folder, 1, 0, 1, 2);
  auto* browse = Bind(IDC_BROWSE, new QPushButton("Browse ...", output));
  og->addWidget(browse, 1, 2);
  i = 0;
  // Radio buttons under one parent exclude each other, so checking one format clears the other
  // two.
  for (const ReportBox& f : kFormats) og->addWidget(Bind(f.id, new QRadioButton(f.text, output)), 2, i++);
  inner->addWidget(output, 4, 0, 1, 2);
  auto* mailOptions = Bind(IDC_MAIL_OPTIONS, new QGroupBox("Mail Options", box));
  auto* mg = new QHBoxLayout(mailOptions);
  auto* mailReport = Bind(IDC_MAIL_REPORT, new QCheckBox("Mail Report", mailOptions));
  // Has the same control id as the message group's button, so it must be looked up through its
  // group and not through the page.
  auto* mail = Bind(IDC_MAIL_BUTTON, new QPushButton("Mail...", mailOptions));
  mg->addWidget(mailReport);
  mg->addWidget(mail);
  inner->addWidget(mailOptions, 5, 0, 1, 2);
  layout->addWidget(box);
  connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(mailReport, &QCheckBox::clicked, this, [this] { OnMailReportClicked(); });
  connect(mail, &QPushButton::clicked, this, [this] { OnMail(); });
  return true;
}

void CPage::FillGroup(int index) {
  CDynamicDialog* group = Group(index);
  Act* action = Action();
  // Loads a group from the record once. Later visits keep what the user left, whose texts
  // CDynamicDialog::Show restores. The group has to be shown first, since its controls do not
  // exist before it is built.
  if (!group || !action || index < 0 || index >= kGroupCount || !unfilled_[index]) return;
  if (index == kMessage) {
    if (auto* message = group->ControlAs<QPlainTextEdit>(IDC_MESSAGE)) {
      // Installed before the text is set, so a loaded text is held to the limit as well.
      LimitText(message, static_cast<int>(Act::kMessageSize - 1));
      message->setPlainText(QString::fromStdString(FieldText(action->_acMessage, sizeof action->_acMessage)));
    }
    bool eventLog = action->IsPolicyFlagSet(Act::eSendToEventLog) != 0;
    if (auto* popup = group->ControlAs<QCheckBox>(IDC_POPUP))
      popup->setChecked(action->IsPolicyFlagSet(Act::eNotifyUserWithPopup) != 0);
    if (auto* box = group->ControlAs<QCheckBox>(IDC_EVENT_LOG)) box->setChecked(eventLog);
    if (auto* level = group->ControlAs<QComboBox>(IDC_LEVEL)) {
      level->clear();
      for (const char* text : {"Informational", "Warning", "Severe"}) level->addItem(text);
      // Informational is tested first, then Warning; a record with neither flag shows as Severe.
      level->setCurrentIndex(action->IsPolicyFlagSet(Act::eInformationalError) ? 0
                             : action->IsPolicyFlagSet(Act::eWarningError)     ? 1
                                                                               : 2);
    }
    if (auto* server = group->ControlAs<QLineEdit>(IDC_EVENT_SERVER))
      server->setText(QString::fromStdString(FieldText(action->_acServerName, sizeof action->_acServerName)));
    for (int id : std::initializer_list<int>{IDC_LEVEL, IDC_EVENT_SERVER, IDC_LEVEL_LABEL, IDC_SERVER_LABEL})
      if (QWidget* w = group->Control(id)) w->setEnabled(eventLog);
  } else if (index == kCommand) {
    if (auto* command = group->ControlAs<QPlainTextEdit>(IDC_COMMAND)) {
      LimitText(command, static_cast<int>(Act::kPolicySize - 1));
      command->setPlainText(
          QString::fromStdString(FieldText(action->_acPolicyToExecute, sizeof action->_acPolicyToExecute)));
    }
    auto* adjust = group->ControlAs<QLineEdit>(IDC_ADJUST);
    auto* unit = group->ControlAs<QComboBox>(IDC_ADJUST_UNIT);
    if (adjust && unit) {
      // The units must be in the list before ShowCount selects one of them.
      unit->clear();
      for (const char* text : kUnits) unit->addItem(text);
      ShowCount(adjust, unit, action->GetAdjustQuota());
    }
  } else if (index == kReports) {
    for (const ReportBox& r : kReportBoxes)
      if (auto* box = group->ControlAs<QCheckBox>(r.id)) box->setChecked(action->IsPolicyFlagSet(r.bit) != 0);
    if (auto* folder = group->ControlAs<QLineEdit>(IDC_OUTPUT_DIR))
      folder->setText(QString::fromStdString(FieldText(action->GetMailInfo()->_pcFileToMail, gv::MailInfo::kLineSize)));
    // If a record has more than one format flag, the last in table order stays checked, because
    // the radio buttons exclude each other.
    for (const ReportBox& f : kFormats)
      if (action->IsPolicyFlagSet(f.bit))
        if (auto* radio = group->ControlAs<QRadioButton>(f.id)) radio->setChecked(true);
    if (auto* box = group->ControlAs<QCheckBox>(IDC_MAIL_REPORT))
      box->setChecked(action->IsPolicyFlagSet(Act::eMailReport) != 0);
    // Comes after the boxes are set, because it looks at which reports are checked.
    EnableReports();
  }
  unfilled_[index] = false;
}

bool CPage::AnyReport() const {
  CDynamicDialog* group = Group(kReports);
  if (!group) return false;
  for (const ReportBox& r : kReportBoxes)
    if (auto* box = group->ControlAs<QCheckBox>(r.id); box && box->isChecked()) return true;
  return false;
}

// Enables the output and mail controls of the report group by what is
// checked.
void CPage::EnableReports() {
  CDynamicDialog* group = Group(kReports);
  Act* action = Action();
  if (!group || !action) return;
  // The output and mail settings apply to reports only, so they are all off while no report is
  // checked.
  bool any = AnyReport();
  for (int id : std::initializer_list<int>{IDC_OUTPUT_DIR, IDC_ASCII, IDC_HTML, IDC_COMMA, IDC_MAIL_REPORT, IDC_OUTPUT_OPTIONS,
                 IDC_OUTPUT_DIR_LABEL, IDC_MAIL_OPTIONS})
    if (QWidget* w = group->Control(id)) w->setEnabled(any);
  // Browsing reads the folders of the connected computer, so it needs a client too. The folder can
  // still be typed without one.
  if (QWidget* browse = group->Control(IDC_BROWSE)) browse->setEnabled(any && m_pGVCli != nullptr);
  if (QWidget* mail = group->Control(IDC_MAIL_BUTTON))
    mail->setEnabled(any && action->IsPolicyFlagSet(Act::eMailReport) != 0);
}

void CPage::OnEventLogClicked() {
  CDynamicDialog* group = Group(kMessage);
  if (!group) return;
  auto* box = group->ControlAs<QCheckBox>(IDC_EVENT_LOG);
  bool on = box && box->isChecked();
  for (int id : std::initializer_list<int>{IDC_LEVEL, IDC_EVENT_SERVER, IDC_LEVEL_LABEL, IDC_SERVER_LABEL})
    if (QWidget* w = group->Control(id)) w->setEnabled(on);
}

void CPage::OnReportClicked() {
  CDynamicDialog* group = Group(kReports);
  Act* action = Action();
  if (!group || !action) return;
  // Runs on every report box, so checking the first report turns the output and mail controls on
  // and unchecking the last turns them off.
  EnableReports();
  auto* html = group->ControlAs<QRadioButton>(IDC_HTML);
  auto* comma = group->ControlAs<QRadioButton>(IDC_COMMA);
  auto* ascii = group->ControlAs<QRadioButton>(IDC_ASCII);
  // Makes sure a format is chosen as soon as a report box is used. An HTML or comma choice is left
  // alone.
  if (ascii && !(html && html->isChecked()) && !(comma && comma->isChecked())) ascii->setChecked(true);
  if (auto* box = group->ControlAs<QCheckBox>(IDC_MAIL_REPORT))
    box->setChecked(action->IsPolicyFlagSet(Act::eMailReport) != 0);
}

// Writes the flag to the record straight away instead of waiting for the group to be stored,
// because EnableReports and OnReportClicked read it back from there.
void CPage::OnMailReportClicked() {
  CDynamicDialog* group = Group(kReports);
  Act* action = Action();
  if (!group || !action) return;
  auto* box = group->ControlAs<QCheckBox>(IDC_MAIL_REPORT);
  bool on = box && box->isChecked();
  if (on)
    action->TurnPolicyFlagOn(Act::eMailReport);
  else
    action->TurnPolicyFlagOff(Act::eMailReport);
  if (QWidget* mail = group->Control(IDC_MAIL_BUTTON)) mail->setEnabled(on);
}

void CPage::OnBrowse() {
  CDynamicDialog* group = Group(kReports);
  if (!group || !m_pGVCli) return;
  CSelectOutputDirDlg picker(this);
  // Set before DoModal, since the picker lists its drives when it is shown.
  picker.SetClient(m_pGVCli);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  int result = picker.DoModal();
  QApplication::restoreOverrideCursor();
  if (result != ui::IDOK) return;
  // Only the edit changes here; the folder reaches mail_ and the record when the group is stored.
  if (auto* folder = group->ControlAs<QLineEdit>(IDC_OUTPUT_DIR)) folder->setText(QString::fromStdString(picker.m_strPath));
}

void CPage::OnMail() {
  CMailDlg dialog(&mail_, this);
  // A cancel returns before anything is copied, so mail_ keeps its earlier values.
  if (dialog.DoModal() != ui::IDOK) return;
  MailFields::SetProfile(mail_, dialog.m_strProfile.c_str());
  MailFields::ClearPassword(mail_);
  // Goes into mail_, not into the record; the next store of the message or report group carries it
  // over. The report folder in mail_ is left as it was.
  CopyField(mail_._pcUserToMail, sizeof mail_._pcUserToMail, dialog.m_strTo);
  CopyField(mail_._pcCCToMail, sizeof mail_._pcCCToMail, dialog.m_strCC);
  CopyField(mail_._pcSubject, sizeof mail_._pcSubject, dialog.m_strSubject);
}

// Writes the visible group's controls to the record. False means the group must stay in view:
// either a control is missing, reported by fail, or an input was refused and has had its own
// message.
bool CPage::StoreCurrentGroup() {
  CDynamicDialog* group = Group(selection_);
  Act* action = Action();
  if (selection_ < 0 || selection_ >= kGroupCount) return true;
  auto fail = [this] {
    ui::MessageBox(kChangeFailed, ui::MB_OK, {}, this);
    return false;
  };
  // An unbuilt group has no controls to read, so storing it would put empty values into the
  // record.
  if (!group || !group->Built() || !action) return fail();
  auto flag = [action](bool on, uint32_t bit) {
    if (on)
      action->TurnPolicyFlagOn(bit);
    else
      action->TurnPolicyFlagOff(bit);
  };
  auto checked = [group](int id) {
    auto* b = group->ControlAs<QAbstractButton>(id);
    return b && b->isChecked();
  };
  switch (selection_) {
    case kValue: {
      auto* slider = group->ControlAs<QSlider>(IDC_TRACKBAR);
      if (!slider) return fail();
      SetPercent(static_cast<uint8_t>(std::clamp(slider->value(), 0, 100)));
      return true;
    }
    case kMessage: {
      auto* message = group->ControlAs<QPlainTextEdit>(IDC_MESSAGE);
      auto* server = group->ControlAs<QLineEdit>(IDC_EVENT_SERVER);
      auto* level = group->ControlAs<QComboBox>(IDC_LEVEL);
      if (!message || !server || !level) return fail();
      std::string text = message->toPlainText().toStdString();
      std::string name = server->text().toStdString();
      // Both texts are checked before the first write, so a refusal leaves the message action as
      // it was.
      if (!TextFits(this, message, gv::UserText::kMessage, text) ||
          !TextFits(this, server, gv::UserText::kEventComputer, name))
        return false;
      action->SetMessage(text.c_str());
      flag(checked(IDC_POPUP), Act::eNotifyUserWithPopup);
      flag(checked(IDC_EVENT_LOG), Act::eSendToEventLog);
      CopyField(action->_acServerName, sizeof action->_acServerName, name);
      int index = level->currentIndex();
      if (index < 0 || index > 2) return fail();
      // All three level flags are cleared first, so exactly one is set afterwards.
      action->TurnPolicyFlagOff(Act::eInformationalError | Act::eWarningError | Act::eSevereError);
      action->TurnPolicyFlagOn(kLevelBits[index]);
      *action->GetMailInfo() = mail_;
      return true;
    }
    case kCommand: {
      auto* command = group->ControlAs<QPlainTextEdit>(IDC_COMMAND);
      auto* adjust = group->ControlAs<QLineEdit>(IDC_ADJUST);
      auto* unit = group->ControlAs<QComboBox>(IDC_ADJUST_UNIT);
      if (!command || !adjust || !unit) return fail();
      std::string text = command->toPlainText().toStdString();
      if (!TextFits(this, command, gv::UserText::kCommand, text)) return false;
      action->SetPolicyToExecute(text.c_str());
      if (unit->currentIndex() < 0) return fail();
      uint64_t bytes = 0;
      // An empty box stores 0, as in every count read by ReadCount.
      if (!ReadCount(this, adjust, unit, UINT64_MAX, &bytes)) return false;
      action->SetAdjustQuota(bytes);
      return true;
    }
    case kReports: {
      auto* folder = group->ControlAs<QLineEdit>(IDC_OUTPUT_DIR);
      if (!folder) return fail();
      std::string folderText = folder->text().toStdString();
      if (!TextFits(this, folder, gv::UserText::kReportFolder, folderText)) return false;
      for (const ReportBox& r : kReportBoxes) flag(checked(r.id), r.bit);
      // The folder is part of the mail information, so it goes into mail_ first. Written only to
      // the record, it would be overwritten by the old folder when the message group next copies
      // mail_ over.
      CopyField(mail_._pcFileToMail, sizeof mail_._pcFileToMail, folderText);
      // Each format's flag is set or cleared by its button, so a format chosen earlier does not
      // stay on beside the new one.
      for (const ReportBox& f : kFormats) flag(checked(f.id), f.bit);
      flag(checked(IDC_MAIL_REPORT), Act::eMailReport);
      *action->GetMailInfo() = mail_;
      return true;
    }
    default:
      return true;
  }
}

void CPage::OnSelectGroup(int index) {
  // Setting the selector's index raises this same signal; the flag keeps those calls from storing
  // and switching again.
  if (reverting_) return;
  QComboBox* selector = Selector();
  // Must come before the switch, because hiding a group blanks its texts. If the user leaves
  // "Threshold Message" (1) for "Threshold Command" (2) with a text that is too long, the selector
  // goes back to 1 and the message group stays in view.
  if (!StoreCurrentGroup()) {
    reverting_ = true;
    if (selector) selector->setCurrentIndex(previous_);
    reverting_ = false;
    return;
  }
  selection_ = index;
  // Shown first, filled second: the first showing creates the controls that FillGroup writes to.
  if (index >= 0 && index < kGroupCount && ShowDynamicDialog(static_cast<uint16_t>(index))) FillGroup(index);
  previous_ = selection_;
  reverting_ = true;
  if (selector) selector->setCurrentIndex(selection_);
  reverting_ = false;
}

// Only the visible group needs storing, as each of the others was stored when it was left.
bool CPage::OnOK() {
  // A group whose typed count is refused keeps the sheet open, so nothing
  // typed is dropped silently.
  return StoreCurrentGroup();
}

// ---- QuotaSheet --------------------------------------------------------------------------

QuotaSheet::QuotaSheet(const std::string& caption, QWidget* parent, gv::GravonelDbRec* record, gv::GVCli* client)
    : sheet_(std::make_unique<ui::PropertySheet>(caption, parent)) {
  quota_ = new CPageQuota;
  // Set before the page joins the sheet, because its OnCreate reads the record only once.
  quota_->SetRecord(record);
  sheet_->AddPage(quota_);
  // i is at once the page's caption, its action and its slot in _aucThreshPercent, so the page
  // order is the record's order, highest threshold first.
  for (int i = 0; i < 5; ++i) {
    thresholds_[i] = new CPage(ThresholdCaption(i), i, record, client);
    sheet_->AddPage(thresholds_[i]);
  }
}

QuotaSheet::~QuotaSheet() = default;

void QuotaSheet::SetDeviceCapacity(uint64_t bytes) { quota_->SetDeviceCapacity(bytes); }
void QuotaSheet::SetTemplateMode() { quota_->SetTemplateMode(); }
int QuotaSheet::DoModal() { return sheet_->DoModal(); }

// The record is edited in place and must outlive the call. A capacity marks an entry on a device;
// without one the sheet is in template mode and the Device Capacity button is off. With a null
// client the sheet still works, but reports cannot browse for a folder.
int ShowEntryPropertySheet(QWidget* parent, const std::string& caption, gv::GravonelDbRec* record, gv::GVCli* client,
                           DeviceCapacity capacity) {
  QuotaSheet sheet(caption, parent, record, client);
  if (capacity)
    sheet.SetDeviceCapacity(*capacity);
  else
    sheet.SetTemplateMode();
  return sheet.DoModal();
}

}  // namespace gvmgr
