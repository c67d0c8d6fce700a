// The mail identity dialog: the profile (or mailbox) name and password that
// the policy service logs on to mail with. Apply writes "MailProfile" and
// the machine-protected "MailInfo" under the product key (which must
// exist) and restarts the GVPolicy service; every failure shows the
// system's text in a message box and leaves the dialog open. Controls carry
// their ids as object names. Use on the GUI thread only.
#pragma once

#include <QString>

#include "ui/Dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

class CMailProfileDlg : public ui::Dialog {
  Q_OBJECT
 public:
  enum : int {
    kProfileEdit = 1001,
    kPasswordEdit = 1002,
    kApplyButton = 1,
    kCancelButton = 2,
    kPromptText = 1005,
    kProfileLabel = 1003,
    kPasswordLabel = 1006,
  };
  static constexpr int kTextLimit = 80;

  explicit CMailProfileDlg(QWidget* parent = nullptr);

 protected:
  bool OnOK() override;

 private:
  void OnChangeProfile();
  // Shows the system's text of a Win32 code.
  void ShowError(unsigned long code);

  QLineEdit* profile_;
  QLineEdit* password_;
  QPushButton* apply_;
};
