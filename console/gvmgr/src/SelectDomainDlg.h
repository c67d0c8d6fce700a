// CSelectDomainDlg: the modal dialog 256 "Select Domain", the source chooser
// of the New and Modify Object dialog's account list. It lists the domains
// the managed server reports (its own and those it reaches) and takes
// either a listed domain or "\\" and a computer name: the managed computer
// itself, or a primary or backup domain controller of a listed domain as
// the server confirms. The connection is the caller's. GUI thread only.
#pragma once

#include <string>

#include "ui/Dialog.h"

class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace gv {
class GVCli;
}

namespace gvmgr {

enum : int {
  IDD_SELECT_DOMAIN = 256,
  IDC_DOMAIN_EDIT = 1124,
  IDC_DOMAIN_LIST = 1125,
};

class CSelectDomainDlg : public ui::Dialog {
  Q_OBJECT
 public:
  // computer: the managed computer's name without backslashes; client: its
  // connection (not owned).
  CSelectDomainDlg(const std::string& computer, gv::GVCli* client, QWidget* parent = nullptr);

  // Lists the domains (one stream of GetDomains); an error other than the
  // stream's end is shown as its text. Public so tests can open the dialog
  // without running it; DoModal calls it.
  void OnInitDialog();
  int DoModal();

  // The result after IDOK: a listed domain's name as typed, or a text
  // beginning with "\\".
  const std::string& Chosen() const { return chosen_; }

  // A click or double click on an item of the list (the double click then
  // runs OK).
  void OnItemClick();
  void OnItemDblClick();

  QListWidget* List() const { return list_; }
  QLineEdit* Edit() const { return edit_; }
  // The column's width in pixels (the widest name plus 25).
  int ColumnWidth() const { return column_width_; }

 protected:
  bool OnOK() override;

 private:
  void RefuseTyped(const char* message);

  std::string computer_;
  gv::GVCli* client_;
  std::string chosen_;
  QListWidget* list_ = nullptr;
  QLineEdit* edit_ = nullptr;
  int column_width_ = 0;
  bool initialised_ = false;
};

}  // namespace gvmgr
