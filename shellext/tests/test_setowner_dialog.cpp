// The Set Owner dialog offscreen on a machine root that is not booted
// (computer TOOLHOST): the sources and accounts on a workgroup computer, a
// domain controller with a trusted domain and a domain member; the owner
// text a chosen row gives; Show Users; the object and owner lines; and how
// a typed owner is resolved (a trusted domain's account is never taken for
// this domain's account of the same name).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <fstream>
#include <memory>

#include "SetOwnerDlg.h"
#include "SetOwnerThread.h"
#include "ToolMachine.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "ui/Prompt.h"
#include "win32/Registry.h"

namespace {

void SetText(const std::string& key, const char* name, const std::string& value) {
  HKEY handle = nullptr;
  QCOMPARE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
           static_cast<LONG>(ERROR_SUCCESS));
  RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(handle);
}

std::vector<std::string> Sources(CSODlg& dialog) {
  auto* box = static_cast<QComboBox*>(dialog.Control(CSODlg::kSource));
  std::vector<std::string> out;
  for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
  return out;
}

struct Row {
  std::string name;
  int kind;
};

std::vector<Row> Rows(CSODlg& dialog) {
  auto* list = static_cast<QTreeWidget*>(dialog.Control(CSODlg::kAccounts));
  std::vector<Row> out;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    out.push_back({list->topLevelItem(i)->text(0).toStdString(), list->topLevelItem(i)->data(0, Qt::UserRole).toInt()});
  return out;
}

bool HasRow(CSODlg& dialog, const std::string& name, int kind) {
  for (const Row& row : Rows(dialog))
    if (row.name == name && row.kind == kind) return true;
  return false;
}

// Selects the row with the name.
void Choose(CSODlg& dialog, const std::string& name) {
  auto* list = static_cast<QTreeWidget*>(dialog.Control(CSODlg::kAccounts));
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(0).toStdString() == name) list->setCurrentItem(list->topLevelItem(i));
}

std::string Text(CSODlg& dialog, int id) {
  QWidget* control = dialog.Control(id);
  if (auto* label = qobject_cast<QLabel*>(control)) return label->text().toStdString();
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text().toStdString();
  return "";
}

std::string FirstGroupName() {
  setgrent();
  group* entry = getgrent();
  std::string name = entry ? entry->gr_name : "";
  endgrent();
  return name;
}

}  // namespace

class SetOwnerDialogTest : public QObject {
  Q_OBJECT
 private:
  std::unique_ptr<gvtest::TempDir> dir_;
  std::vector<ui::MessageBoxCall> boxes_;
  std::string volume_;

 private slots:
  void init() {
    dir_ = std::make_unique<gvtest::TempDir>("so");
    std::string error;
    QVERIFY2(tooltest::MakeToolMachine(dir_->path() / "m", &error), error.c_str());
    volume_ = (dir_->path() / "m" / "volumes" / "C").string();
    std::filesystem::create_directories(volume_);
    boxes_.clear();
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call);
      return ui::IDOK;
    });
  }

  void cleanup() {
    ui::SetMessageBoxAnswerer(nullptr);
    ui::SetModalAnswerer(nullptr);
    dir_.reset();
  }

  void AWorkgroupComputerListsItsLocalGroupsAndThenItsUsers() {
    std::ofstream(volume_ + "/f.txt") << "x";
    std::vector<std::string> paths = {"C:\\f.txt"};
    CSODlg dialog(&paths);
    dialog.OnInitDialog();
    QVERIFY(!dialog.Ended());
    QVERIFY(boxes_.empty());
    QCOMPARE(Sources(dialog), std::vector<std::string>{"\\\\TOOLHOST*"});
    QCOMPARE(Text(dialog, CSODlg::kObjectText), std::string("File Name: C:\\f.txt"));
    passwd* me = getpwuid(geteuid());
    std::string owner = geteuid() == 0 ? "NT AUTHORITY\\SYSTEM" : std::string("TOOLHOST\\") + me->pw_name;
    QCOMPARE(Text(dialog, CSODlg::kOwnerText), "Owner:\t" + owner);
    QVERIFY(HasRow(dialog, "Administrators", 1));
    QVERIFY(!dialog.Control(CSODlg::kApply)->isEnabled());
    auto* show_users = static_cast<QPushButton*>(dialog.Control(CSODlg::kShowUsers));
    QVERIFY(show_users->isEnabled());
    show_users->click();
    QVERIFY(!show_users->isEnabled());
    QVERIFY(HasRow(dialog, me->pw_name, 2));
    // Local groups before users, names without regard to case within a kind.
    std::vector<Row> rows = Rows(dialog);
    for (size_t i = 1; i < rows.size(); ++i) {
      QVERIFY(rows[i - 1].kind <= rows[i].kind);
      if (rows[i - 1].kind == rows[i].kind)
        QVERIFY(QString::fromStdString(rows[i - 1].name).compare(QString::fromStdString(rows[i].name),
                                                                   Qt::CaseInsensitive) <= 0);
    }
    // A row of a computer source names the server.
    Choose(dialog, me->pw_name);
    QCOMPARE(Text(dialog, CSODlg::kNewOwner), std::string("TOOLHOST\\") + me->pw_name);
    QVERIFY(dialog.Control(CSODlg::kApply)->isEnabled());
    static_cast<QLineEdit*>(dialog.Control(CSODlg::kNewOwner))->clear();
    QVERIFY(!dialog.Control(CSODlg::kApply)->isEnabled());
  }

  void SeveralPathsAndAMissingServerOrObject() {
    std::filesystem::create_directories(volume_ + "/d");
    std::vector<std::string> paths = {"C:\\d", "C:\\missing"};
    {
      CSODlg dialog(&paths);
      dialog.OnInitDialog();
      QCOMPARE(Text(dialog, CSODlg::kObjectText), std::string("2 files/directories selected"));
      QCOMPARE(Text(dialog, CSODlg::kOwnerText), std::string(""));
    }
    paths = {"C:\\missing"};
    {
      CSODlg dialog(&paths);
      dialog.OnInitDialog();
      QCOMPARE(Text(dialog, CSODlg::kObjectText), std::string("C:\\missing"));
      QCOMPARE(Text(dialog, CSODlg::kOwnerText), std::string("Owner: Account unknown"));
    }
    paths = {"C:\\d"};
    {
      CSODlg dialog(&paths);
      dialog.OnInitDialog();
      QCOMPARE(Text(dialog, CSODlg::kObjectText), std::string("Directory Name: C:\\d"));
    }
    // A path whose server cannot be named ends the dialog after its text.
    paths = {"\\\\"};
    CSODlg dialog(&paths);
    dialog.OnInitDialog();
    QVERIFY(dialog.Ended());
    QCOMPARE(boxes_.size(), size_t{1});
  }

  void ADomainControllerListsItsDomainAndTrustedDomains() {
    SetText("SYSTEM\\Domain", "Name", "Corp");
    SetText("SYSTEM\\Domain", "PrimaryController", "TOOLHOST");
    SetText("SYSTEM\\Domain\\Trusted\\PARTNER", "Controller", "PDC2");
    SetText("SYSTEM\\Network\\Computers\\PDC2", "Domain", "PARTNER");
    SetText("SYSTEM\\Domain\\Trusted\\AAA", "Controller", "PDC3");
    SetText("SYSTEM\\Network\\Computers\\PDC3", "Domain", "AAA");
    std::ofstream(volume_ + "/f.txt") << "x";
    std::vector<std::string> paths = {"C:\\f.txt"};
    CSODlg dialog(&paths);
    dialog.OnInitDialog();
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_[0].text.c_str());
    QCOMPARE(Sources(dialog), (std::vector<std::string>{"AAA", "CORP*", "PARTNER"}));
    auto* source = static_cast<QComboBox*>(dialog.Control(CSODlg::kSource));
    QCOMPARE(source->currentText().toStdString(), std::string("CORP*"));
    // The domain's global groups, then the controller's local groups.
    std::string group = FirstGroupName();
    QVERIFY(HasRow(dialog, group, 0));
    QVERIFY(HasRow(dialog, "Administrators", 1));
    QVERIFY(!HasRow(dialog, "None", 0));
    std::vector<Row> rows = Rows(dialog);
    QCOMPARE(rows.back().kind, 1);
    Choose(dialog, group);
    QCOMPARE(Text(dialog, CSODlg::kNewOwner), "CORP\\" + group);

    // Another source lists its global groups only; its rows name it.
    source->setCurrentIndex(2);
    QVERIFY(!HasRow(dialog, "Administrators", 1));
    QVERIFY(HasRow(dialog, group, 0));
    Choose(dialog, group);
    QCOMPARE(Text(dialog, CSODlg::kNewOwner), "PARTNER\\" + group);

    // Owners typed: this computer's or this domain's prefix resolves the
    // account alone; a trusted domain's account is not taken for this
    // domain's own account of that name; a domain alone is no owner.
    auto* edit = static_cast<QLineEdit*>(dialog.Control(CSODlg::kNewOwner));
    edit->setText("toolhost\\root");
    QCOMPARE(dialog.ResolveOwner(), static_cast<DWORD>(ERROR_SUCCESS));
    edit->setText("Corp\\root");
    QCOMPARE(dialog.ResolveOwner(), static_cast<DWORD>(ERROR_SUCCESS));
    QCOMPARE(Text(dialog, CSODlg::kNewOwner), std::string("root"));
    for (const char* other : {"PARTNER\\root", "AAA\\root", "ELSEWHERE\\root"}) {
      edit->setText(other);
      QCOMPARE(dialog.ResolveOwner(), static_cast<DWORD>(ERROR_NONE_MAPPED));
      QCOMPARE(Text(dialog, CSODlg::kNewOwner), std::string(other));
    }
    for (const char* domain : {"CORP", "partner", "TOOLHOST", "BUILTIN"}) {
      edit->setText(domain);
      QCOMPARE(dialog.ResolveOwner(), static_cast<DWORD>(ERROR_INVALID_SID));
    }
    // Apply with an owner that cannot be resolved shows its text and stays.
    edit->setText("PARTNER\\root");
    static_cast<QPushButton*>(dialog.Control(CSODlg::kApply))->click();
    QVERIFY(!dialog.Ended());
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].text.substr(0, 46), std::string("No account name matches the security identifie"));
  }

  void ADomainMemberListsItselfAndItsDomainChosen() {
    SetText("SYSTEM\\Domain", "Name", "CORP");
    // A controller's name of 15 characters is kept whole.
    SetText("SYSTEM\\Domain", "PrimaryController", "PDCLONGNAME1234");
    SetText("SYSTEM\\Network\\Computers\\PDCLONGNAME1234", "Address", "127.0.0.1");
    std::ofstream(volume_ + "/f.txt") << "x";
    std::vector<std::string> paths = {"C:\\f.txt"};
    CSODlg dialog(&paths);
    dialog.OnInitDialog();
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_[0].text.c_str());
    QCOMPARE(Sources(dialog), (std::vector<std::string>{"\\\\TOOLHOST*", "CORP"}));
    QCOMPARE(static_cast<QComboBox*>(dialog.Control(CSODlg::kSource))->currentIndex(), 1);
    QCOMPARE(dialog.SourceController(), std::string("\\\\PDCLONGNAME1234"));
    QVERIFY(HasRow(dialog, FirstGroupName(), 0));
    QVERIFY(!HasRow(dialog, "Administrators", 1));
    // On a member the domain's account is not looked up again alone.
    auto* edit = static_cast<QLineEdit*>(dialog.Control(CSODlg::kNewOwner));
    edit->setText("CORP\\root");
    QCOMPARE(dialog.ResolveOwner(), static_cast<DWORD>(ERROR_NONE_MAPPED));
    // The computer entry lists its local groups.
    static_cast<QComboBox*>(dialog.Control(CSODlg::kSource))->setCurrentIndex(0);
    QVERIFY(HasRow(dialog, "Administrators", 1));
    QCOMPARE(Rows(dialog).size(), size_t{1});
  }

  void AControllerThatCannotBeAskedLeavesTheSourcesEmpty() {
    // The member's controller is named but is no computer of the network,
    // so its domain cannot be read: the text is shown and nothing listed.
    SetText("SYSTEM\\Domain", "Name", "CORP");
    SetText("SYSTEM\\Domain", "PrimaryController", "GONE");
    std::vector<std::string> paths = {"C:\\"};
    CSODlg dialog(&paths);
    dialog.OnInitDialog();
    QVERIFY(!dialog.Ended());
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].text.substr(0, 29), std::string("The network path was not foun"));
    QVERIFY(Sources(dialog).empty());
    QVERIFY(Rows(dialog).empty());
  }

  void TheRunKeepsTheModuleUntilItsDialogEnds() {
    std::ofstream(volume_ + "/f.txt") << "x";
    std::atomic<long> count{0};
    bool shown = false;
    ui::SetModalAnswerer([&](QDialog& dialog) {
      shown = true;
      [&] { QCOMPARE(count.load(), 1L); }();
      return static_cast<CSODlg&>(dialog).Ended() ? ui::IDOK : ui::IDCANCEL;
    });
    auto* run = new CSOThread(&count);
    run->SetPaths({"", "C:\\f.txt", ""});
    QCOMPARE(run->Paths(), std::vector<std::string>{"C:\\f.txt"});
    QVERIFY(run->Start());
    QCOMPARE(count.load(), 1L);
    QTRY_VERIFY_WITH_TIMEOUT(shown && count.load() == 0, 10000);
  }
};

QTEST_MAIN(SetOwnerDialogTest)
#include "test_setowner_dialog.moc"
