// The mail identity dialog: the profile (or mailbox) name and password that
// the policy service logs on to mail with. Apply writes "MailProfile" and
// the machine-protected "MailInfo" under the product key (which must
// exist) and restarts the GVPolicy service; every failure shows the
// system's text in a message box and leaves the dialog open. Controls carry
// their ids as object names. The window's context menu holds "About
// Gravonel Mail Profile...", which opens the About dialog. Use on the GUI
// thread only.
#pragma once

#include <QIcon>
#include <QString>

#include "ui/Dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The application icon (127): an envelope, drawn.
QIcon MailProfileIcon();

// The About dialog (100): the icon, the program's name and version, OK.
class CAboutDlg : public ui::Dialog {
  Q_OBJECT
 public:
  enum : int { kDialogId = 100, kIconLabel = 1010, kVersionText = 1011, kOkButton = 1 };
  explicit CAboutDlg(QWidget* parent = nullptr);
};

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
    kAboutItem = 101,  // the About item of the context menu
    kIconId = 127,
  };
  static constexpr char kAboutText[] = "&About Gravonel Mail Profile...";
  static constexpr int kTextLimit = 80;

  explicit CMailProfileDlg(QWidget* parent = nullptr);

 protected:
  bool OnOK() override;

 private:
  void OnChangeProfile();
  void OnAbout();
  // Shows the system's text of a Win32 code.
  void ShowError(unsigned long code);

  QLineEdit* profile_;
  QLineEdit* password_;
  QPushButton* apply_;
};
