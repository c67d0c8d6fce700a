// CNewObjectDlg: the dialog that creates quota objects on one computer with
// the quota entries chosen for them (new form) or changes the entries of
// one quota object (modify form). The account list shows the users and
// groups of a computer or domain (collected through the LAN Manager calls,
// long lists kept in the application's account cache); the selected list
// holds the chosen entries, each with its server record (modify form), a
// template applied to it or the settings edited in its property sheet.
// Nothing reaches the server until Save. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>

#include "GVMgrApp.h"
#include "gv/GravonelDbRec.h"
#include "ui/Dialog.h"
#include "win32/LanMan.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class ObjStore;

namespace gv {
class GVCli;
}

namespace gvmgr {

// Account kinds.
enum : uint32_t { kAccountDefault = 1, kAccountGlobalGroup = 2, kAccountLocalGroup = 4, kAccountUser = 8 };

// The eight images of both lists, by index. An entry is "not enforced" when
// its record has eDoNotEnforceQuota; image 7 marks an entry whose record the
// server created.
enum : int {
  kImageDefault = 0,
  kImageLocalGroup = 1,
  kImageLocalGroupNotEnforced = 2,
  kImageUser = 3,
  kImageUserNotEnforced = 4,
  kImageGlobalGroup = 5,
  kImageGlobalGroupNotEnforced = 6,
  kImageCreatedByServer = 7,
  kEntryImageCount = 8,
};

// Lists of more than this many accounts go to the account cache.
constexpr size_t kAccountCacheThreshold = 1000;

// An entry of the selected list.
struct SelectedEntry {
  uint32_t kind = 0;
  std::string name;
  gv::GravonelBaseDbRec* serverRecord = nullptr;  // the node's; never the dialog's
  gv::GravonelDbRec* templateRecord = nullptr;    // one of appliedTemplates
  std::unique_ptr<gv::GravonelDbRec> editedRecord;
  // The edited record, else the template record, else the server record.
  const gv::GravonelBaseDbRec* Record() const;
};

// Kind first (Default, global groups, local groups, the rest), then the
// name ignoring case.
bool AccountLess(uint32_t kind1, const std::string& name1, uint32_t kind2, const std::string& name2);

// Stand-ins for the choosers the dialog opens, for tests (null restores
// the real one). The domain chooser gives the chosen text or false for
// Cancel; the object chooser the ";"-separated objects; the template
// chooser a copy of the chosen template, or null for Cancel.
using DomainChooser = std::function<bool(QWidget* parent, const std::string& computer, gv::GVCli*, std::string*)>;
using ObjectChooser = std::function<bool(QWidget* parent, const std::string& computer, gv::GVCli*,
                                         const std::string& current, std::string*)>;
using TemplateChooser = std::function<std::unique_ptr<gv::GravonelDbRec>(QWidget* parent)>;
void SetObjectDialogChoosers(DomainChooser domain, ObjectChooser object, TemplateChooser templates);

// Test seam: the call that pages through the users (level 1) and global
// groups (level 3) of a server. Null restores NetQueryDisplayInformation.
using DisplayInformationCall = decltype(&NetQueryDisplayInformation);
void SetDisplayInformationCall(DisplayInformationCall call);

class CNewObjectDlg : public ui::Dialog {
  Q_OBJECT
 public:
  // The new form.
  explicit CNewObjectDlg(QWidget* parent = nullptr);
  // The modify form over the entry nodes of one object.
  CNewObjectDlg(ObjStore* store, std::vector<uint32_t> entryIds, QWidget* parent = nullptr);
  ~CNewObjectDlg() override;

  void SetComputer(const std::string& name);
  void SetClient(gv::GVCli* client) { client_ = client; }

  // The dialog's start; false when it must end as Cancel.
  bool Start();
  // Start, then the modal run: IDOK after Save, IDCANCEL otherwise.
  int Run();

  // The saved records, the caller's after IDOK.
  std::vector<std::unique_ptr<gv::GravonelBaseDbRec>> TakeSaved() { return std::move(saved_); }

  // Replaces the account list by the accounts of `source`: 1, or 0 when the
  // list was not built.
  int FillAccountList(const std::string& source, bool isDomain);
  // Appends the accounts of one kind of `source`.
  void CollectAccounts(const std::string& source, bool isDomain, uint32_t kind);

  // Commands.
  void OnAdd();
  void OnRemove();
  void OnProperties();
  void OnTemplates();
  void OnBrowse();
  void OnSelectDomain();
  void OnSourceChange();
  // Save.
  bool OnOK() override;
  void OnCancel() override;

  // For tests and the commands.
  QListWidget* AccountList() const { return accountList_; }
  QListWidget* SelectedList() const { return selectedList_; }
  QComboBox* SourceCombo() const { return sourceCombo_; }
  QLineEdit* NameEdit() const { return nameEdit_; }
  QPushButton* Button(int id) const;
  const std::vector<std::unique_ptr<SelectedEntry>>& Entries() const { return entries_; }
  SelectedEntry* Entry(const std::string& name) const;
  const std::string& DomainController() const { return dcName_; }
  const std::string& DomainName() const { return domainName_; }
  std::string objectText;

 protected:
  // The button rules of the name edit and the two lists: their focus and
  // clicks.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What the Add, Remove, Properties, Templates and Save buttons follow.
  enum class ButtonEvent {
    kNameFocus,
    kNameChange,
    kAccountClick,
    kAccountFocus,
    kAccountSelectionChange,
    kSelectedClick,
    kSelectedFocus,
    kSelectedSelectionChange,
    kAfterAdd,
    kAfterRemove,
    kAfterProperties,
  };
  struct Account {
    uint32_t kind;
    std::string name;
  };
  void Build();
  void DiscoverDomain();
  void FillFromNodes();
  void ShowAccounts();
  void ShowEntries(const std::vector<SelectedEntry*>& select);
  void ApplyButtonRule(ButtonEvent event);
  // Gives a list item image `image` of the dialog's eight.
  void SetImage(QListWidgetItem* item, int image) const;
  std::vector<SelectedEntry*> SelectedEntries() const;
  // The object-name check: false when it refused (and said why). Each name
  // is parsed by the server, and one whose device name and path do not fit
  // a quota record is refused.
  bool CheckObjectNames();
  // The text of a failed request to the quota server: its stop said as
  // such (a stopped server answers "not found" too), else the code's text.
  std::string FailureText(uint32_t result);
  // FailureText, but for a name too long for any request the bound of a
  // quota's object name.
  std::string NameFailureText(const std::string& name, uint32_t result);
  void AddAccount(const std::string& text, uint32_t kind) { accounts_.push_back({kind, text}); }
  void Message(const std::string& text);
  void Idle();
  // The save of one object (of the object-name text).
  void SaveObject(const std::string& object, std::string* lastError);

  bool modify_ = false;
  ObjStore* store_ = nullptr;
  std::vector<uint32_t> entryIds_;
  gv::GVCli* client_ = nullptr;
  std::string computer_;
  std::string dcName_;
  std::string domainName_;
  int sourceIndex_ = 0;
  bool notNtfs_ = false;
  uint64_t freeBytes_ = 0;
  std::vector<Account> accounts_;
  std::vector<std::unique_ptr<SelectedEntry>> entries_;
  std::vector<std::unique_ptr<gv::GravonelDbRec>> appliedTemplates_;
  std::map<std::string, gv::GravonelBaseDbRec*> removed_;
  std::vector<std::unique_ptr<gv::GravonelBaseDbRec>> saved_;
  std::vector<QIcon> images_;

  QComboBox* sourceCombo_ = nullptr;
  QLineEdit* nameEdit_ = nullptr;
  QListWidget* accountList_ = nullptr;
  QListWidget* selectedList_ = nullptr;
};

}  // namespace gvmgr
