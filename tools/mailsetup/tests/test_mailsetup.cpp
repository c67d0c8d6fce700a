// The mail identity dialog driven offscreen on a temporary machine root
// (made, not booted) with the real GVPolicy installed as its service:
// Apply's enabling, a missing product key, the values written (the
// password only in protected form) and the policy service restarted, and a
// missing service reported with the values kept. Needs root (the machine's
// registry, key and services are root's).
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MailProfileDlg.h"
#include "ToolMachine.h"
#include "console/ErrorText.h"
#include "gvtest/MachineUp.h"
#include "gvtest/TempDir.h"
#include "ui/Prompt.h"
#include "win32/DataProtection.h"
#include "win32/Error.h"
#include "win32/MailProfile.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace {

constexpr char kProductKey[] = "SOFTWARE\\Corvath\\Gravonel\\2.1";

// Builds the expected text with the same call as the dialog's ShowError, so the comparisons do not
// depend on the wording of the system's messages.
std::string SystemText(DWORD code) {
  char text[260] = "";
  GetSystemMessage(text, sizeof text, code);
  return text;
}

}  // namespace

// Qt Test runs the private slots in the order of their declaration, and the tests rely on it. The
// refused profile comes while neither value has been written, the missing service comes before
// GVPolicy is created, and the product key is deleted last. A new test has to be placed with the
// state left by its predecessors in mind.
class MailsetupTest : public QObject {
  Q_OBJECT

 private:
  // Declared before machine_up_, so it is destroyed after it and the directory outlives the
  // running machine.
  gvtest::TempDir dir_{"mailsetup"};
  std::unique_ptr<gvtest::MachineUp> machine_up_;  // services start only in a running machine
  // Texts of the message boxes in the order shown. They are emptied before each test, so a size of
  // 1 proves that exactly one box appeared.
  std::vector<std::string> boxes_;

  // Needs a non-empty profile, since a click on a disabled Apply does nothing. The click is
  // handled before mouseClick returns, so callers can check boxes and registry right away.
  void TypeAndApply(CMailProfileDlg& dialog, const QString& profile, const QString& password) {
    auto* edit = qobject_cast<QLineEdit*>(dialog.Control(CMailProfileDlg::kProfileEdit));
    auto* secret = qobject_cast<QLineEdit*>(dialog.Control(CMailProfileDlg::kPasswordEdit));
    edit->clear();
    QTest::keyClicks(edit, profile);
    secret->insert(password);  // typed as one input (key clicks carry Latin-1 only)
    QTest::mouseClick(qobject_cast<QPushButton*>(dialog.Control(CMailProfileDlg::kApplyButton)), Qt::LeftButton);
  }

  // Returns null if the service does not exist; otherwise the caller closes the handle. It stays
  // valid after the manager's handle is closed.
  static SC_HANDLE OpenPolicy() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, "GVPolicy", SERVICE_ALL_ACCESS) : nullptr;
    if (manager) CloseServiceHandle(manager);
    return service;
  }

  // Makes the mail profile name (what "gvmachine mail-profile" writes).
  static void MakeProfile(const std::string& name) {
    HKEY key = nullptr;
    std::string path = std::string(kGvMailProfilesKey) + "\\" + name;
    // A failed comparison returns from this helper only, not from the test that called it.
    QCOMPARE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
             LONG{ERROR_SUCCESS});
    // 20 is the 19 characters of the URL plus the terminator.
    RegSetValueExA(key, "ServerUrl", 0, REG_SZ, reinterpret_cast<const BYTE*>("smtp://127.0.0.1:25"), 20);
    RegCloseKey(key);
  }

  // Returns the raw bytes, including a string's terminator. An empty result stands for a missing
  // key, a missing value or one longer than the 1024-byte buffer alike.
  static std::vector<BYTE> Value(const char* name, DWORD* type) {
    HKEY key = nullptr;
    std::vector<BYTE> value(1024);
    DWORD size = static_cast<DWORD>(value.size());
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    LONG rc = RegQueryValueExA(key, name, nullptr, type, value.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return {};
    // The query has replaced size with the bytes actually stored, so the unused rest of the buffer
    // is cut off.
    value.resize(size);
    return value;
  }

 private slots:
  void initTestCase() {
    // Sets mode 0755, so processes under other accounts can enter and read the directory but not
    // write to it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    std::string error;
    QVERIFY2(tooltest::MakeToolMachine(dir_.path() / "m", &error), error.c_str());
    machine_up_ = std::make_unique<gvtest::MachineUp>();
    QVERIFY(machine_up_->held());
    // Answers every box with OK, so no test waits for a user. It captures this and is therefore
    // removed in cleanupTestCase.
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return ui::IDOK;
    });
  }

  void cleanupTestCase() {
    // GVPolicy exists only if the test that creates it got that far. It is stopped before
    // deletion, because the service manager keeps a deleted service until it has stopped and its
    // handles are closed.
    if (SC_HANDLE service = OpenPolicy()) {
      GvStopServiceAndWait(service, 30000);
      DeleteService(service);
      CloseServiceHandle(service);
    }
    ui::SetMessageBoxAnswerer(nullptr);
  }

  void init() { boxes_.clear(); }

  void applyIsEnabledExactlyWhileAProfileIsTyped() {
    CMailProfileDlg dialog;
    dialog.show();
    auto* apply = dialog.Control(CMailProfileDlg::kApplyButton);
    auto* edit = qobject_cast<QLineEdit*>(dialog.Control(CMailProfileDlg::kProfileEdit));
    QVERIFY(!apply->isEnabled());
    QTest::keyClicks(edit, "A");
    QVERIFY(apply->isEnabled());
    // Removing the only character must disable Apply again, which shows that the state follows the
    // text and is not just switched on once.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QVERIFY(!apply->isEnabled());
    QCOMPARE(edit->maxLength(), 80);
    QCOMPARE(qobject_cast<QLineEdit*>(dialog.Control(CMailProfileDlg::kPasswordEdit))->echoMode(),
             QLineEdit::Password);
    QCOMPARE(dialog.windowTitle(), QString("Gravonel Mail Profile"));
  }

  // No system menu here: the window's context menu holds the About item,
  // which opens the About dialog with the icon, the name and the version.
  void aboutIsReachedFromTheWindowsContextMenu() {
    CMailProfileDlg dialog;
    QVERIFY(!dialog.windowIcon().isNull());
    QCOMPARE(dialog.contextMenuPolicy(), Qt::ActionsContextMenu);
    QAction* about = nullptr;
    for (QAction* a : dialog.actions())
      if (a->text() == "&About Gravonel Mail Profile...") about = a;
    QVERIFY(about);
    QString caption, text;
    bool icon = false;
    // Stands in for the user: it reads the About dialog while that still exists, as OnAbout
    // destroys it on return.
    ui::SetModalAnswerer([&](QDialog& shown) {
      caption = shown.windowTitle();
      if (auto* label = shown.findChild<QLabel*>(QString::number(CAboutDlg::kVersionText))) text = label->text();
      if (auto* label = shown.findChild<QLabel*>(QString::number(CAboutDlg::kIconLabel)))
        icon = !label->pixmap().isNull();
      return int(ui::IDOK);
    });
    about->trigger();
    // Removed before the comparisons, since a failing one returns at once and would leave an
    // answerer holding references to dead locals.
    ui::SetModalAnswerer(nullptr);
    QCOMPARE(caption, QString("About Gravonel Mail Profile"));
    QCOMPARE(text, QString("Gravonel Mail Profile Version 1.0"));
    QVERIFY(icon);
  }

  void aProfileThatDoesNotExistIsRefusedAndNothingWritten() {
    CMailProfileDlg dialog;
    dialog.show();
    TypeAndApply(dialog, "Nowhere", "one");
    QCOMPARE(boxes_.size(), size_t{1});
    QVERIFY2(boxes_[0].find("The mail profile \"Nowhere\" does not exist") == 0, boxes_[0].c_str());
    QVERIFY(boxes_[0].find("gvmachine mail-profile") != std::string::npos);
    QVERIFY(dialog.isVisible());
    DWORD type = 0;
    // Means something only while no earlier test has stored a value; the product key itself
    // already exists here.
    QVERIFY(Value("MailProfile", &type).empty());
    QVERIFY(Value("MailInfo", &type).empty());
  }

  void aMissingServiceIsReportedAndTheValuesStay() {
    HKEY key = nullptr;
    // Opens the key if it exists already, so this only makes sure that it is there.
    QCOMPARE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
             LONG{ERROR_SUCCESS});
    RegCloseKey(key);
    MakeProfile("First");
    CMailProfileDlg dialog;
    dialog.show();
    TypeAndApply(dialog, "First", "one");
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0], SystemText(ERROR_SERVICE_DOES_NOT_EXIST));
    QVERIFY(dialog.isVisible());
    DWORD type = 0;
    // The name was stored before the service was looked up, and the failure does not undo it. The
    // 6 bytes are "First" and its terminator.
    std::vector<BYTE> profile = Value("MailProfile", &type);
    QCOMPARE(std::string(profile.begin(), profile.end()), std::string("First", 6));
  }

  void applyStoresTheProtectedPasswordAndRestartsThePolicyService() {
    // Quoted because the service manager reads this as a command line, where a space in the path
    // would end the program name.
    std::string image = "\"" + std::string(GV_POLICY_PROGRAM) + "\"";
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    QVERIFY(manager);
    SC_HANDLE service = CreateServiceA(manager, "GVPolicy", "GVPolicy", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    CloseServiceHandle(manager);
    QVERIFY2(service, SystemText(GetLastError()).c_str());
    QVERIFY2(StartServiceA(service, 0, nullptr), SystemText(GetLastError()).c_str());
    // StartServiceA returns before the service is up, so the process id is read only once it
    // reports running.
    QVERIFY(GvWaitServiceState(service, SERVICE_RUNNING, 30000));
    int before = GvServiceProcessId(service);
    QVERIFY(before > 0);

    MakeProfile("Quota Alerts");
    // 12 characters but 13 bytes in UTF-8, with a space and a semicolon, so a wrong encoding or a
    // cut at a separator would show after decryption.
    const QString password = QString::fromUtf8("p\xC3\xA4ss w0rd;42");
    const std::string clear = password.toStdString();
    CMailProfileDlg dialog;
    dialog.show();
    TypeAndApply(dialog, "Quota Alerts", password);
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0], std::string("The GVPolicy service has been started successfully"));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    DWORD type = 0;
    std::vector<BYTE> profile = Value("MailProfile", &type);
    QCOMPARE(type, DWORD{REG_SZ});
    QCOMPARE(std::string(profile.begin(), profile.end()), std::string("Quota Alerts", 13));
    std::vector<BYTE> info = Value("MailInfo", &type);
    QCOMPARE(type, DWORD{REG_BINARY});
    std::string stored(info.begin(), info.end());
    QVERIFY(stored.find(clear) == std::string::npos);
    // An ASCII piece of the password, which would also be found if the text had been stored in
    // another single-byte encoding, where the search for the UTF-8 form fails.
    QVERIFY(stored.find("w0rd") == std::string::npos);
    QVERIFY(GvIsProtectedData(info.data(), info.size()));
    DATA_BLOB in{static_cast<DWORD>(info.size()), info.data()};
    DATA_BLOB out{0, nullptr};
    QVERIFY(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    // The decrypted length is the 13 bytes of the password alone: unlike MailProfile, it is stored
    // without a terminator.
    QCOMPARE(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), clear);
    LocalFree(out.pbData);

    // Stopped and started: running again, in another process.
    QVERIFY(GvWaitServiceState(service, SERVICE_RUNNING, 30000));
    // The success box only says that the start was accepted, hence the second wait. A changed
    // process id proves a real restart and not a service left running.
    int after = GvServiceProcessId(service);
    QVERIFY(after > 0);
    QVERIFY(after != before);
    CloseServiceHandle(service);
  }

  void aMissingProductKeyWritesNothing() {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProductKey);  // the machine's set-up made it; last, as the service needs it
    HKEY key = nullptr;
    QVERIFY(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS);
    CMailProfileDlg dialog;
    dialog.show();
    // No profile "Alerts" was made either, so getting the system's text and not the profile
    // message shows that the key is opened first.
    TypeAndApply(dialog, "Alerts", "secret");
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(QString::fromStdString(boxes_[0]), QString::fromStdString(SystemText(ERROR_FILE_NOT_FOUND)));
    QVERIFY(dialog.isVisible());
    // The failed Apply must not have created the key as a side effect.
    QVERIFY(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS);
  }
};

int main(int argc, char** argv) {
  // Checked before QApplication is made, so a run without root ends with the SKIPPED line and
  // status 77 without needing a display.
  if (geteuid() != 0) {
    std::printf("SKIPPED: the machine's registry, key and services are root's\n");
    return 77;
  }
  QApplication app(argc, argv);
  MailsetupTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_mailsetup.moc"
