/*
 * Apply ends in OnOK, which does all the work in a fixed order: check the sizes, open the product
 * key, look the mail profile up, store the name, store the password in encrypted form, then stop
 * and start the service. A refusal before the first write leaves the registry as it was, while a
 * failure in the service part leaves the new values in place. Typing in the mailbox field only
 * switches Apply on or off. The clear password lives in a local string that is wiped before the
 * registry key is closed or the function returns.
 */
#include "MailProfileDlg.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPainter>
#include <QPixmap>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>
#include <string>

#include "console/ErrorText.h"
#include "ui/Prompt.h"
#include "win32/DataProtection.h"
#include "win32/Error.h"
#include "win32/MailProfile.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace {

constexpr char kProductKey[] = "SOFTWARE\\Corvath\\Gravonel\\2.1";
constexpr DWORD kStopWaitMs = 30000;

// Closes a service-control handle on every path.
struct ScHandle {
  // Null means nothing to close, so a failed open needs no special case. A copy would close the
  // same handle twice, so pass the raw handle on instead.
  SC_HANDLE handle = nullptr;
  ~ScHandle() {
    if (handle) CloseServiceHandle(handle);
  }
};

// Overwrites a buffer that held a secret.
void Wipe(void* data, size_t size) {
  // The volatile pointer keeps the compiler from dropping these writes as dead stores to memory
  // that is about to be released.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

}  // namespace

QIcon MailProfileIcon() {
  // QPixmap needs a running QApplication, so the icon is built on each call and not as a static
  // object.
  QPixmap image(32, 32);
  // A new QPixmap has undefined content; without this fill the area around the envelope could show
  // garbage.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF body(2.5, 7.5, 27, 18);
  painter.setPen(QPen(QColor(0x2e, 0x4a, 0x7a), 1.5));
  painter.setBrush(QColor(0xf4, 0xf1, 0xe6));
  painter.drawRect(body);
  // The flap runs from (2.5, 7.5) down to (16, 18) and up to (29.5, 7.5); 16 is the middle of the
  // body, 2.5 + 27 / 2.
  painter.drawPolyline(QPolygonF({body.topLeft(), QPointF(16, 18), body.topRight()}));
  painter.end();
  return QIcon(image);
}

CAboutDlg::CAboutDlg(QWidget* parent) : ui::Dialog(parent) {
  setObjectName(QString::number(kDialogId));
  setWindowTitle("About Gravonel Mail Profile");
  auto* icon = Bind(kIconLabel, new QLabel);
  icon->setPixmap(MailProfileIcon().pixmap(32, 32));
  auto* text = Bind(kVersionText, new QLabel("Gravonel Mail Profile Version 1.0"));
  auto* row = new QHBoxLayout;
  row->addWidget(icon);
  row->addWidget(text, 1);
  auto* buttons = new QDialogButtonBox;
  auto* ok = Bind(kOkButton, buttons->addButton(QDialogButtonBox::Ok));
  connect(ok, &QPushButton::clicked, this, [this] { accept(); });
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addWidget(buttons);
}

CMailProfileDlg::CMailProfileDlg(QWidget* parent) : ui::Dialog(parent) {
  setWindowTitle("Gravonel Mail Profile");
  setWindowIcon(MailProfileIcon());
  // No system menu to hold it: the About item is in the window's context
  // menu.
  auto* about = new QAction(kAboutText, this);
  // An action is no widget and does not go through Bind, so its id is set as the object name by
  // hand.
  about->setObjectName(QString::number(kAboutItem));
  connect(about, &QAction::triggered, this, [this] { OnAbout(); });
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  // The policy service logs on with the password whenever one is stored, so
  // the mailbox-and-password form is the one offered.
  auto* prompt = Bind(kPromptText, new QLabel("Please enter a new mailbox and password below:"));
  auto* profile_label = Bind(kProfileLabel, new QLabel("Mailbox"));
  auto* password_label = Bind(kPasswordLabel, new QLabel("Password:"));
  profile_ = Bind(kProfileEdit, new QLineEdit);
  profile_->setMaxLength(kTextLimit);
  password_ = Bind(kPasswordEdit, new QLineEdit);
  password_->setMaxLength(kTextLimit);
  password_->setEchoMode(QLineEdit::Password);
  apply_ = Bind(kApplyButton, new QPushButton("Apply"));
  apply_->setDefault(true);
  auto* cancel = Bind(kCancelButton, new QPushButton("Cancel"));

  auto* fields = new QGridLayout;
  fields->addWidget(profile_label, 0, 0);
  fields->addWidget(profile_, 0, 1);
  fields->addWidget(password_label, 1, 0);
  fields->addWidget(password_, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(apply_);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(prompt);
  layout->addLayout(fields);
  layout->addLayout(buttons);

  connect(profile_, &QLineEdit::textChanged, this, [this] { OnChangeProfile(); });
  connect(apply_, &QPushButton::clicked, this, [this] { accept(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  // textChanged is emitted only on a change, so the empty field of a new dialog would otherwise
  // leave Apply enabled.
  apply_->setEnabled(false);
}

void CMailProfileDlg::OnAbout() {
  CAboutDlg about(this);
  ui::RunModal(about);
}

void CMailProfileDlg::OnChangeProfile() { apply_->setEnabled(!profile_->text().isEmpty()); }

void CMailProfileDlg::ShowError(unsigned long code) {
  char text[260] = "";
  GetSystemMessage(text, sizeof text, static_cast<uint32_t>(code));
  ui::MessageBox(text, ui::MB_OK | ui::MB_ICONSTOP, {}, this);
}

bool CMailProfileDlg::OnOK() {
  // The text becomes UTF-8, so the limit below counts bytes while setMaxLength counts UTF-16
  // units: 80 letters "ä" fit the field but make 160 bytes here and are refused.
  std::string profile = profile_->text().toStdString();
  std::string password = password_->text().toStdString();
  if (profile.empty()) return false;
  // The policy service reads at most 80 bytes of each.
  if (profile.size() > static_cast<size_t>(kTextLimit) || password.size() > static_cast<size_t>(kTextLimit)) {
    Wipe(password.data(), password.size());
    ShowError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HKEY key = nullptr;
  // Opens but never creates the key, so a missing product key is reported, and before the profile
  // name is even looked at.
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) {
    Wipe(password.data(), password.size());
    ShowError(static_cast<unsigned long>(rc));
    return false;
  }
  // A name that is no profile of this machine would make every alert mail
  // fail at logon: refused, nothing written.
  if (!GvMailProfileExists(profile)) {
    Wipe(password.data(), password.size());
    RegCloseKey(key);
    ui::MessageBox("The mail profile \"" + profile +
                       "\" does not exist. Make it first: gvmachine mail-profile \"" + profile +
                       "\" --server smtp://HOST:PORT --sender ADDRESS",
                   ui::MB_OK | ui::MB_ICONSTOP, {}, this);
    return false;
  }
  // The size includes the terminator, as REG_SZ expects: "First" is stored as 6 bytes.
  rc = RegSetValueExA(key, "MailProfile", 0, REG_SZ, reinterpret_cast<const BYTE*>(profile.c_str()),
                      static_cast<DWORD>(profile.size() + 1));
  if (rc == ERROR_SUCCESS) {
    // Only the protected form reaches the registry.
    DATA_BLOB in{static_cast<DWORD>(password.size()), reinterpret_cast<BYTE*>(password.data())};
    DATA_BLOB out{0, nullptr};
    // The machine flag ties the data to this computer and not to the user running the dialog, so a
    // service under another account can decrypt it.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      // Taken at once, before the clean-up calls below can replace the last error.
      rc = static_cast<LONG>(GetLastError());
    } else {
      rc = RegSetValueExA(key, "MailInfo", 0, REG_BINARY, out.pbData, out.cbData);
      LocalFree(out.pbData);
    }
  }
  Wipe(password.data(), password.size());
  // Emptied even when a write failed, so the password has to be typed again for another try.
  password_->clear();
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    ShowError(static_cast<unsigned long>(rc));
    return false;
  }

  // Restart the policy service so its next mail logs on with the new values.
  ScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!manager.handle) {
    ShowError(GetLastError());
    return false;
  }
  // Declared after the manager, so this handle is closed first.
  ScHandle service{OpenServiceA(manager.handle, "GVPolicy", SERVICE_ALL_ACCESS)};
  if (!service.handle) {
    ShowError(GetLastError());
    return false;
  }
  // Stopped and ended first (one still starting is let finish): a start
  // while it stops, or while it still runs, would fail.
  GvStopServiceAndWait(service.handle, kStopWaitMs);
  // The result of the wait is not examined: a service still running after the 30 seconds makes
  // this start fail, and that error is what the user sees.
  if (!StartServiceA(service.handle, 0, nullptr)) {
    ShowError(GetLastError());
    return false;
  }
  ui::MessageBox("The GVPolicy service has been started successfully", ui::MB_OK | ui::MB_ICONINFORMATION, {},
                 this);
  return true;
}
