// The property sheet of one quota entry: the Quota page and five threshold
// pages on one GravonelDbRec, the threshold mail dialog and the output
// folder picker. Every builder (the object list, the New and Modify Object
// dialog, the template editor, the monitor grid) assembles the sheet through
// QuotaSheet, so the pages are always the same six in the same order.
// GUI thread only.
#pragma once

#include <QPointer>
#include <QTreeWidgetItem>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleHelpers.h"
#include "gv/GravonelDbRec.h"
#include "gv/MailInfo.h"
#include "gv/ServerCommunication.h"
#include "ui/Dialog.h"

class QComboBox;
class QLineEdit;
class QTreeWidget;

namespace gv {
class GVCli;
}

namespace gvmgr {

// Dialog and control ids of the sheet.
enum : int {
  IDD_PAGE_QUOTA = 145,
  IDD_PAGE_THRESHOLD = 137,
  IDD_MAIL = 138,
  IDD_SELECT_OUTPUT_DIR = 136,
  IDD_GROUP_VALUE = 142,
  IDD_GROUP_MESSAGE = 143,
  IDD_GROUP_COMMAND = 144,
  IDD_GROUP_REPORTS = 246,
  // Quota page.
  IDC_PERM_QUOTA = 1009,
  IDC_PERM_UNIT = 1010,
  IDC_OVERDRAFT = 1011,
  IDC_OVERDRAFT_UNIT = 1012,
  IDC_WRITE_THROUGH = 1037,
  IDC_NOT_ENFORCED = 1038,
  IDC_EXCLUDE_DEFAULT = 1095,
  IDC_DISK_FULL = 1133,
  IDC_DEVICE_CAPACITY = 1077,
  // Threshold page and its groups.
  IDC_GROUP_SELECTOR = 1061,
  IDC_GROUP_PLACEMENT = 1062,
  IDC_TRACKBAR = 1039,
  IDC_VALUE_LABEL = 1040,
  IDC_MESSAGE = 1023,
  IDC_POPUP = 1136,
  IDC_EVENT_LOG = 1047,
  IDC_LEVEL = 1042,
  IDC_EVENT_SERVER = 1045,
  IDC_MAIL_BUTTON = 1046,
  IDC_LEVEL_LABEL = 1063,
  IDC_SERVER_LABEL = 1064,
  IDC_COMMAND = 1026,
  IDC_ADJUST = 1043,
  IDC_ADJUST_UNIT = 1044,
  IDC_AGED_FILES = 1048,
  IDC_LAST_ACCESS = 1051,
  IDC_NEW_FILES = 1052,
  IDC_DUPLICATES = 1053,
  IDC_LARGE_FILES = 1054,
  IDC_DIR_USAGE = 1055,
  IDC_USAGE_BY_OWNER = 1056,
  IDC_SUMMARY = 1057,
  IDC_HTML = 1058,
  IDC_ASCII = 1059,
  IDC_OUTPUT_DIR = 1060,
  IDC_BROWSE = 1103,
  IDC_COMMA = 1117,
  IDC_MAIL_REPORT = 1121,
  IDC_OUTPUT_OPTIONS = 1065,
  IDC_OUTPUT_DIR_LABEL = 1066,
  IDC_MAIL_OPTIONS = 1067,
  // Mail dialog.
  IDC_MAIL_TO = 1028,
  IDC_MAIL_CC = 1029,
  IDC_MAIL_SUBJECT = 1030,
  IDC_MAIL_PROFILE = 1031,
  IDC_MAIL_PASSWORD = 1032,
  IDC_MAIL_TO_BOOK = 1033,
  IDC_MAIL_CC_BOOK = 1035,
  IDC_MAIL_PASSWORD_LABEL = 1134,
  IDC_MAIL_PROFILE_LABEL = 1135,
  // Output folder picker.
  IDC_DIR_TREE = 1019,
  IDC_DIR_PATH = 1020,
  IDC_DIR_ADD = 1109,
  IDC_DIR_REMOVE = 1110,
  IDC_DIR_ADD_BRANCH = 1111,
};

// ---- Dynamic groups of controls -------------------------------------------

// One group of controls shown in a fixed area of a page (the rectangle of
// the page's placement control), created the first time it is shown and
// from then on only hidden and shown. Hiding a group saves each control's
// text and blanks it; showing it puts the texts back, so a group hidden and
// shown again has exactly the texts it had, typed ones included. Control
// ids may repeat across groups: a group's controls are reached through the
// group (Control, Controls), never by a search of the whole page.
class CDynamicDialog {
 public:
  // Creates the group's controls as children of the widget given; false
  // when the group cannot be built (nothing is kept; the next Show tries
  // again).
  using Builder = std::function<bool(QWidget* group)>;

  // The origin is the placement control's position in the host (0,0
  // without one, placementId 0). Nothing is created yet.
  CDynamicDialog(QWidget* host, Builder builder, int placementId);
  ~CDynamicDialog();
  CDynamicDialog(const CDynamicDialog&) = delete;
  CDynamicDialog& operator=(const CDynamicDialog&) = delete;

  // Builds the controls on the first call (false when they cannot be
  // built); then 0 hides the group, any other command shows it. True once
  // the controls exist.
  bool Show(int command);
  bool Built() const { return built_; }
  bool Visible() const { return visible_; }
  QPoint Origin() const { return origin_; }
  // The group's controls in creation order, and one by id (the first with
  // that id); nullptr when not built or not found.
  std::vector<QWidget*> Controls() const;
  QWidget* Control(int id) const;
  template <class W>
  W* ControlAs(int id) const {
    return qobject_cast<W*>(Control(id));
  }

 private:
  struct DynamicControl {
    QPointer<QWidget> window;
    std::string text;  // saved while the group is hidden
  };
  QWidget* host_;
  QPointer<QWidget> placement_;
  Builder builder_;
  QPointer<QWidget> group_;
  std::vector<DynamicControl> controls_;
  QPoint origin_;
  QSize size_;
  bool built_ = false;
  bool visible_ = false;
};

// A property page that keeps several dynamic groups under small keys and
// shows exactly one of them at a time. The page owns its groups.
class CGenDynamicPage : public ui::PropertyPage {
  Q_OBJECT
 public:
  explicit CGenDynamicPage(std::string caption, QWidget* parent = nullptr);
  ~CGenDynamicPage() override;
  // A group on this page at the placement control; a later call with the
  // same key replaces it.
  void AddDynamicDialog(uint16_t key, CDynamicDialog::Builder builder, int placementId);
  // Makes the group under key the visible one (the current group hidden
  // first); showing the current key again changes nothing. A key never
  // added keeps the current group; false then, or when the group cannot be
  // built.
  bool ShowDynamicDialog(uint16_t key);
  CDynamicDialog* DynamicDialog(uint16_t key) const;
  CDynamicDialog* CurrentDynamicDialog() const { return current_; }

 private:
  std::map<uint16_t, std::unique_ptr<CDynamicDialog>> dialogs_;
  CDynamicDialog* current_ = nullptr;
};

// ---- Quota page ---------------------------------------------------------------

// The first page, "Quota": permanent quota and overdraft with their units,
// the write-through, not-enforced, exclude-from-default and disk-full
// attributes, and "Device Capacity". It changes the record only at OK
// (and turns off the exclude bit of a default entry when it opens).
class CPageQuota : public ui::PropertyPage {
  Q_OBJECT
 public:
  // Largest number the permanent quota box takes, in its unit.
  static constexpr uint64_t kMaxPermNumber = 1800000000000000000ull;

  explicit CPageQuota(QWidget* parent = nullptr);
  void SetRecord(gv::GravonelDbRec* record) { record_ = record; }
  // The bytes "Device Capacity" puts into the permanent quota.
  void SetDeviceCapacity(uint64_t bytes) { capacity_ = bytes; }
  // A template or several entries: no single volume, "Device Capacity" off.
  void SetTemplateMode() { template_mode_ = true; }
  bool TemplateMode() const { return template_mode_; }

  void OnCreate() override;
  bool OnKillActive() override;
  bool OnOK() override;
  // "Device Capacity".
  void OnDeviceCapacity();

 private:
  // Reads both counts; shows why and focuses the box when one is refused.
  bool ReadCounts(uint64_t* perm, uint64_t* overdraft);
  gv::GravonelDbRec* record_ = nullptr;
  uint64_t capacity_ = 0;
  bool template_mode_ = false;
};

// ---- Mail dialog and output folder picker -------------------------------------

// The mail settings of one threshold action: profile, To, CC and subject;
// the "..." buttons open the address book. The console never collects a
// mail password: its box stays disabled and empty. The caller reads the
// texts after OK; the dialog changes nothing outside its own copy.
class CMailDlg : public ui::Dialog {
  Q_OBJECT
 public:
  CMailDlg(const gv::MailInfo* info, QWidget* parent = nullptr);
  std::string m_strCC, m_strSubject, m_strProfile, m_strTo, m_strPassword;
  const gv::MailInfo& Copy() const { return copy_; }
  // "..." (either button).
  void OnAddressBook();
  // Test seam: the address book the "..." buttons open (null: the mail
  // library's own).
  static void SetAddressBook(AddressBookDialog dialog);

 protected:
  bool OnOK() override;

 private:
  void ReadControls();
  void LoadControls();
  gv::MailInfo copy_;
};

// A folder item of the picker: the listing record it came from (none for a
// drive item) and whether it was listed already.
class OutputDirItem : public QTreeWidgetItem {
 public:
  OutputDirItem(const std::string& text, std::unique_ptr<gv::GVServerCommunicationFileRec> record);
  const gv::GVServerCommunicationFileRec* Record() const { return record_.get(); }
  bool listed = false;
  bool operator<(const QTreeWidgetItem& other) const override;

 private:
  std::unique_ptr<gv::GVServerCommunicationFileRec> record_;
};

// "Please select a directory": the drives and folders of the entry's
// computer, listed through its connection; OK leaves the chosen path in
// m_strPath ("D:\" for a drive, "D:\Logs" for a folder).
class CSelectOutputDirDlg : public ui::Dialog {
  Q_OBJECT
 public:
  explicit CSelectOutputDirDlg(QWidget* parent = nullptr);
  void SetClient(gv::GVCli* client) { client_ = client; }
  std::string m_strPath;
  QTreeWidget* Tree() const { return tree_; }
  // Lists the drives (once the client is set; DoModal does it).
  void ListDrives();
  // Lists an item's folders the first time it is expanded.
  void Expand(QTreeWidgetItem* item);
  // The path of an item: its text, joined to its ancestors' by "\".
  static std::string ItemPath(const QTreeWidgetItem* item);
  void OnSelectionChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  bool OnOK() override;

 private:
  gv::GVCli* client_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QLineEdit* path_ = nullptr;
  bool drives_listed_ = false;
};

// ---- Threshold pages ------------------------------------------------------------

// One threshold (0 to 4) of the entry: a selector of four groups (value,
// message actions, command actions, report actions). Groups are filled
// from the record the first time they are shown and written back each time
// the user leaves them and at OK. The page writes only its own percentage
// and action.
class CPage : public CGenDynamicPage {
  Q_OBJECT
 public:
  enum Group : int { kValue = 0, kMessage = 1, kCommand = 2, kReports = 3, kGroupCount = 4 };

  CPage(std::string caption, int threshold, gv::GravonelDbRec* record, gv::GVCli* client,
        QWidget* parent = nullptr);
  gv::GravonelDbRec* m_pDbRec;
  gv::GVCli* m_pGVCli;
  int m_nThreshold;

  void OnCreate() override;
  bool OnOK() override;
  // Writes the visible group into the record; false (after saying so) when
  // it cannot.
  bool StoreCurrentGroup();
  // The selector's change to group index: stores the visible group first
  // and goes back when that fails.
  void OnSelectGroup(int index);
  int Selection() const { return selection_; }
  QComboBox* Selector() const;
  const gv::MailInfo& MailCopy() const { return mail_; }
  // The handlers of the group's controls.
  void OnEventLogClicked();
  void OnReportClicked();
  void OnMailReportClicked();
  void OnBrowse();
  void OnMail();

  // Test seams: the dialogs the page opens run through ui::RunModal, so a
  // test answers them with the modal answerer.

 private:
  gv::GravonelActionRec* Action() const;
  uint8_t Percent() const;
  void SetPercent(uint8_t percent);
  bool BuildValue(QWidget* group);
  bool BuildMessage(QWidget* group);
  bool BuildCommand(QWidget* group);
  bool BuildReports(QWidget* group);
  void FillGroup(int index);
  void EnableReports();
  bool AnyReport() const;
  CDynamicDialog* Group(int index) const { return DynamicDialog(static_cast<uint16_t>(index)); }
  gv::MailInfo mail_;
  bool unfilled_[kGroupCount] = {false, true, true, true};
  int selection_ = -1;
  int previous_ = -1;
  bool reverting_ = false;
};

// ---- The sheet ------------------------------------------------------------------

// The property sheet of one quota entry as every builder assembles it: a
// modal sheet without Apply, the Quota page, then "Threshold1(Highest)" to
// "Threshold5(Lowest)", all on one record. The builder orders the
// thresholds (SortThresholds) after OK; the sheet does not.
class QuotaSheet {
 public:
  QuotaSheet(const std::string& caption, QWidget* parent, gv::GravonelDbRec* record, gv::GVCli* client);
  ~QuotaSheet();
  // Either the free bytes of the entry's volume, or template mode (a
  // template or several entries at once).
  void SetDeviceCapacity(uint64_t bytes);
  void SetTemplateMode();
  // IDOK or IDCANCEL.
  int DoModal();
  ui::PropertySheet* Sheet() const { return sheet_.get(); }
  CPageQuota* QuotaPage() const { return quota_; }
  CPage* ThresholdPage(int index) const { return thresholds_[index]; }

 private:
  std::unique_ptr<ui::PropertySheet> sheet_;
  CPageQuota* quota_;
  CPage* thresholds_[5];
};

// The captions of the five threshold pages.
std::string ThresholdCaption(int index);

}  // namespace gvmgr
