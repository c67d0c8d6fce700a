// The "Set Owner" dialog: shows the selected object and its owner, lists
// the accounts of the computer that holds the first path, of its domain and
// of the domains that domain trusts, and on Apply makes the chosen account
// the owner of every selected path (and, with recursion, of everything
// below each selected folder) through OwnerChanger::ApplyDescriptor, so the
// quota filter charges each change. A failure on one object asks
// "Continue Processing?" through the message-box seam (ui::MessageBox).
// Walks never follow a link nor enter another mount. Controls carry their
// ids as object names. GUI thread only.
#pragma once

#include <QString>

#include <string>
#include <vector>

#include "SetOwnerProgress.h"
#include "ui/Dialog.h"
#include "win32/Types.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

// What a row of the account list carries: its kind (0 global group,
// 1 local group, 2 user) and the account name (at most 79 characters, for
// the sort; the row shows the whole name).
struct OwnerListItem {
  int image = 0;
  char name[80] = {};
};

class CSODlg : public ui::Dialog {
  Q_OBJECT
 public:
  enum : int {
    kObjectText = 1000,
    kOwnerText = 1001,
    kNewOwner = 1002,
    kRecurse = 1003,
    kApply = 1004,
    kSource = 1006,
    kAccounts = 1009,
    kShowUsers = 1010,
    kCancel = 2,
  };

  // paths: the run's own path list, which must outlive the dialog.
  CSODlg(const std::vector<std::string>* paths, QWidget* parent = nullptr);
  ~CSODlg() override;

  // Fills the dialog. A failure that prevents it from working shows its
  // message box and ends the dialog (Ended() then says so). TRUE.
  BOOL OnInitDialog();
  bool Ended() const { return ended_; }

  // kind 0 global groups, 1 local groups, 2 users; name a domain
  // (is_domain) or a computer ("\\NAME" or "NAME"). Failures show their
  // text and keep the rows gathered so far.
  void ListAccounts(const std::string& name, BOOL is_domain, int kind);
  void ListDomainGroups(const std::string& domain) { ListAccounts(domain, TRUE, 0); }
  void ListLocalGroups(const std::string& computer) { ListAccounts(computer, FALSE, 1); }
  void ListUsers(const std::string& name, BOOL is_domain) { ListAccounts(name, is_domain, 2); }
  void AddListItem(const char* name, int image);
  // Global groups before local groups before users, then names without
  // regard to case: <0, 0 or >0.
  static int CompareAccounts(const OwnerListItem& a, const OwnerListItem& b);
  void AddTrustedDomains();

  // 0 or a Win32 error.
  DWORD GetOwnerText(const char* path);
  DWORD ResolveOwner();
  DWORD ChangeOwner(const char* path);
  DWORD ChangeOwnerTree(const char* path);

  // The handlers of the controls.
  void OnApply();
  void OnChangeNewOwner();
  void OnShowUsers();
  void OnItemChanged();
  void OnRecurse();
  void OnSourceChange();
  void OnCancel() override;

  CSOProgressDlg* Progress() const { return progress_; }
  const std::string& ServerName() const { return server_name_; }
  const std::string& SourceController() const { return source_dc_; }
  const std::string& DomainName() const { return domain_name_; }

 protected:
  void reject() override;

 private:
  void SortList();
  void ClearList();
  int AddSource(const std::string& text);
  void UpdateControls();   // texts to the controls
  void ReadControls();     // controls to the texts
  void EndDialog(int code);
  // One step of the walk; folder: 1 a folder, 0 not, -1 ask the path.
  DWORD ChangeOwnerStep(const char* path, int folder);
  DWORD WalkFolder(const std::string& path, DWORD result);

  QLabel* object_label_;
  QLabel* owner_label_;
  QComboBox* source_;
  QTreeWidget* accounts_;
  QLineEdit* new_owner_edit_;
  QCheckBox* recurse_box_;
  QPushButton* apply_;
  QPushButton* show_users_;

  std::string object_text_, new_owner_, owner_text_;
  int recurse_ = 0;
  const std::vector<std::string>* paths_;
  std::string server_name_;
  unsigned char sid_[500] = {};
  DWORD sid_size_ = sizeof sid_;
  std::string source_dc_;
  std::string domain_name_;
  CSOProgressDlg* progress_ = nullptr;
  int continue_ = 1;
  int last_source_ = -1;
  int column_width_ = 0;
  bool ended_ = false;
  bool busy_ = false;  // an Apply is running: the dialog's own controls wait
};
