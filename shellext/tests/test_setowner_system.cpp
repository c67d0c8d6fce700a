// Set Owner on a booted machine, as root, through the run the shell
// extension starts (CSOThread) and the dialog seam: a recursive change of a
// tree below the mounted C: with its progress, the "Continue Processing?"
// prompt answered for a link and a mount set as bait (both left alone with
// what lies behind them), and the usage moved between owner entries as the
// quota filter charges each change. And the command of the plug-in itself,
// loaded with dlopen, opening the dialog and changing an owner.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "FilterMachine.h"
#include "SetOwnerDlg.h"
#include "ShellExtTestKit.h"
#include "SetOwnerThread.h"
#include "nt/Sid.h"
#include "ui/Prompt.h"

namespace gvsystem {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Deletes the test process's QApplication after the last test.
class QtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete QApplication::instance(); }
};

void TestApplication() {
  if (QApplication::instance()) return;
  ::testing::AddGlobalTestEnvironment(new QtEnvironment);
  shexttest::TestApplication();
}

class SetOwnerSystemTest : public FilterMachineTest {
 protected:
  void SetUp() override {
    FilterMachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TestApplication();
  }

  void TearDown() override {
    ui::SetMessageBoxAnswerer(nullptr);
    ui::SetModalAnswerer(nullptr);
    for (const std::string& path : mounts_) umount2(path.c_str(), MNT_DETACH);
    FilterMachineTest::TearDown();
  }

  std::string C(const std::string& relative) { return MountPoint('C') + "/" + relative; }

  void Write(const std::string& relative, int64_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(C(relative)).parent_path());
    std::string out;
    ASSERT_EQ(Sh("head -c " + std::to_string(bytes) + " /dev/zero > " + Quote(C(relative)) + " 2>&1", &out), 0)
        << out;
  }

  void MountBait(const std::string& relative) {
    std::filesystem::create_directories(C(relative));
    ASSERT_EQ(mount("gvbait", C(relative).c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << strerror(errno);
    mounts_.push_back(C(relative));
  }

  static uid_t OwnerOf(const std::string& host) {
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
  }

  static uid_t UidOf(const std::string& name) {
    passwd* pw = getpwnam(name.c_str());
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
  }

  // What one Set Owner run saw.
  struct Run {
    std::vector<ui::MessageBoxCall> boxes;
    std::vector<std::string> progress;
    bool dialog_shown = false;
  };

  // Starts Set Owner on the paths as the shell extension does; the dialog
  // is answered with owner (typed), the recurse box and Apply; every box is
  // answered with `answer`; with cancel, the progress dialog's Cancel is
  // pressed as soon as it shows its first text. Waits until the run has
  // ended and released the module count.
  Run SetOwner(const std::vector<std::string>& paths, const std::string& owner, bool recurse,
               int answer = ui::IDYES, bool cancel = false) {
    Run run;
    std::atomic<long> count{0};
    ui::SetMessageBoxAnswerer([&](const ui::MessageBoxCall& call) {
      run.boxes.push_back(call);
      return (call.type & 0xF) == ui::MB_YESNO ? answer : ui::IDOK;
    });
    ui::SetModalAnswerer([&](QDialog& dialog) {
      auto& dlg = static_cast<CSODlg&>(dialog);
      run.dialog_shown = true;
      CSOProgressDlg* progress = dlg.Progress();
      QObject::connect(progress, &CSOProgressDlg::TextShown, [&run, progress, cancel](const QString& text) {
        run.progress.push_back(text.toStdString());
        if (cancel) static_cast<QPushButton*>(progress->Control(CSOProgressDlg::kCancel))->click();
      });
      static_cast<QLineEdit*>(dlg.Control(CSODlg::kNewOwner))->setText(QString::fromStdString(owner));
      auto* box = static_cast<QCheckBox*>(dlg.Control(CSODlg::kRecurse));
      if (box->isChecked() != recurse) box->click();
      auto* apply = static_cast<QPushButton*>(dlg.Control(CSODlg::kApply));
      EXPECT_TRUE(apply->isEnabled());
      apply->click();
      EXPECT_TRUE(dlg.Ended()) << "Apply ends the dialog";
      return ui::IDCANCEL;
    });
    auto* thread = new CSOThread(&count);
    thread->SetPaths(paths);
    EXPECT_TRUE(thread->Start());
    EXPECT_EQ(count.load(), 1) << "the module is held from the start";
    QElapsedTimer timer;
    timer.start();
    while (!run.dialog_shown || count.load() != 0) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      if (timer.elapsed() > 60000) {
        ADD_FAILURE() << "the Set Owner run did not end";
        break;
      }
    }
    ui::SetMessageBoxAnswerer(nullptr);
    ui::SetModalAnswerer(nullptr);
    return run;
  }

  std::vector<std::string> mounts_;
};

std::string Texts(const std::vector<ui::MessageBoxCall>& boxes) {
  std::string all;
  for (const auto& box : boxes) all += "[" + box.caption + "] " + box.text + "\n";
  return all;
}

TEST_F(SetOwnerSystemTest, ARecursiveApplyWalksTheTreeLeavesLinksAndMountsAndMovesTheUsage) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  uid_t uid = UidOf(user.name());
  SID root = GvLocalSystemSid();
  SID other = GvUserSid(uid);
  ASSERT_EQ(AddQuota("C:\\own", 100 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", root, 100 * kMiB), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", other, 100 * kMiB), ERROR_SUCCESS);
  Write("own/a", 1 * kMiB);
  Write("own/sub/b", 2 * kMiB);
  Write("own/sub/deep/c", 4096);
  // A path longer than 260 characters is walked like any other.
  const std::string l1(120, 'l'), l2(120, 'm');
  Write("own/sub/deep/" + l1 + "/" + l2 + "/f", 4096);
  // Bait: links to a file and a folder outside the volume, and another
  // file system mounted on a folder of the tree.
  gvtest::TempDir bait("bait");
  std::string target = bait.path().string() + "/target";
  std::ofstream(target) << "secret";
  std::filesystem::create_directories(bait.path() / "dir");
  std::ofstream(bait.path() / "dir" / "inner") << "secret";
  ASSERT_EQ(symlink(target.c_str(), C("own/sub/link").c_str()), 0);
  ASSERT_EQ(symlink((bait.path() / "dir").c_str(), C("own/linkdir").c_str()), 0);
  MountBait("own/sub/mnt");
  std::ofstream(C("own/sub/mnt/inner")) << "other";
  int64_t root_before = OwnerUsage("C:\\own", root);
  ASSERT_GE(root_before, 3 * kMiB + 2 * 4096);
  ASSERT_EQ(OwnerUsage("C:\\own", other), 0);

  Run run = SetOwner({"C:\\own"}, user.name(), true);

  for (const std::string& name : {std::string("own"), std::string("own/a"), std::string("own/sub"),
                                  std::string("own/sub/b"), std::string("own/sub/deep"), std::string("own/sub/deep/c"),
                                  "own/sub/deep/" + l1 + "/" + l2 + "/f"})
    EXPECT_EQ(OwnerOf(C(name)), uid) << name << "\n" << Texts(run.boxes);
  // Each bait gave one prompt, answered Yes, and is untouched with what
  // lies behind it; the walk went on after each.
  EXPECT_EQ(OwnerOf(C("own/sub/link")), 0u);
  EXPECT_EQ(OwnerOf(C("own/linkdir")), 0u);
  EXPECT_EQ(OwnerOf(target), 0u);
  EXPECT_EQ(OwnerOf((bait.path() / "dir").string()), 0u);
  EXPECT_EQ(OwnerOf((bait.path() / "dir" / "inner").string()), 0u);
  EXPECT_EQ(OwnerOf(C("own/sub/mnt")), 0u);
  EXPECT_EQ(OwnerOf(C("own/sub/mnt/inner")), 0u);
  ASSERT_EQ(run.boxes.size(), 3u) << Texts(run.boxes);
  for (const char* path : {"C:\\own\\linkdir", "C:\\own\\sub\\link", "C:\\own\\sub\\mnt"}) {
    std::string expected = std::string("The following error occurred on\n") + path + "\nAccess is denied.";
    bool found = false;
    for (const auto& box : run.boxes)
      if (box.text.rfind(expected, 0) == 0 && box.caption == "Set Owner" &&
          box.type == (ui::MB_YESNO | ui::MB_ICONSTOP) && box.text.size() > 21 &&
          box.text.compare(box.text.size() - 21, 21, "\nContinue Processing?") == 0)
        found = true;
    EXPECT_TRUE(found) << path << "\n" << Texts(run.boxes);
  }
  // The progress named each object as the walk reached it: a folder before
  // its contents, depth first in name order.
  const std::string deep = "To: C:\\own\\sub\\deep";
  std::vector<std::string> expected = {"To: C:\\own",
                                       "To: C:\\own\\a",
                                       "To: C:\\own\\linkdir",
                                       "To: C:\\own\\sub",
                                       "To: C:\\own\\sub\\b",
                                       deep,
                                       deep + "\\c",
                                       deep + "\\" + l1,
                                       deep + "\\" + l1 + "\\" + l2,
                                       deep + "\\" + l1 + "\\" + l2 + "\\f",
                                       "To: C:\\own\\sub\\link",
                                       "To: C:\\own\\sub\\mnt"};
  EXPECT_EQ(run.progress, expected);

  // The filter moved the charges of the changed files to the new owner.
  int64_t moved = root_before - OwnerUsage("C:\\own", root);
  EXPECT_GE(moved, 3 * kMiB + 2 * 4096);
  EXPECT_EQ(OwnerUsage("C:\\own", other), moved);
}

TEST_F(SetOwnerSystemTest, NoStopsTheWholeApplyCancelStopsTheWalksAndARefusedChargeKeepsItsOwner) {
  TestUser user, small;
  ASSERT_TRUE(user.ok() && small.ok());
  SID root = GvLocalSystemSid();
  SID tight = GvUserSid(UidOf(small.name()));
  ASSERT_EQ(AddQuota("C:\\q", 100 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\q", root, 100 * kMiB), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\q", tight, 1 * kMiB), ERROR_SUCCESS);
  Write("q/big", 2 * kMiB);
  Write("q/x/small", 4096);
  Write("q/y/small", 4096);

  // The owner without room is refused for the big file: No ends the Apply,
  // so the later entries and paths keep their owner.
  Run run = SetOwner({"C:\\q\\big", "C:\\q\\x", "C:\\q\\y"}, small.name(), true, ui::IDNO);
  ASSERT_EQ(run.boxes.size(), 1u) << Texts(run.boxes);
  EXPECT_EQ(run.boxes[0].text,
            "The following error occurred on\nC:\\q\\big\nThe quota does not allow this operation.\r\n\n"
            "Continue Processing?");
  for (const char* name : {"q/big", "q/x", "q/x/small", "q/y", "q/y/small"}) EXPECT_EQ(OwnerOf(C(name)), 0u) << name;
  EXPECT_EQ(OwnerUsage("C:\\q", tight), 0);
  EXPECT_GE(OwnerUsage("C:\\q", root), 2 * kMiB);

  // Without recursion a folder changes alone; the run's own path list gets
  // only non-empty paths.
  run = SetOwner({"C:\\q\\x", ""}, user.name(), false);
  EXPECT_TRUE(run.boxes.empty()) << Texts(run.boxes);
  EXPECT_TRUE(run.progress.empty());
  EXPECT_EQ(OwnerOf(C("q/x")), UidOf(user.name()));
  EXPECT_EQ(OwnerOf(C("q/x/small")), 0u);

  // Cancel in the progress dialog stops the walks below the folders; each
  // selected path still gets its own new owner.
  run = SetOwner({"C:\\q\\x", "C:\\q\\y"}, small.name(), true, ui::IDYES, true);
  EXPECT_TRUE(run.boxes.empty()) << Texts(run.boxes);
  EXPECT_EQ(run.progress, (std::vector<std::string>{"To: C:\\q\\x", "To: C:\\q\\y"}));
  EXPECT_EQ(OwnerOf(C("q/x")), UidOf(small.name()));
  EXPECT_EQ(OwnerOf(C("q/y")), UidOf(small.name()));
  EXPECT_EQ(OwnerOf(C("q/x/small")), 0u);
  EXPECT_EQ(OwnerOf(C("q/y/small")), 0u);
}

TEST_F(SetOwnerSystemTest, ThePluginsCommandOpensTheDialogAndChangesTheOwner) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(shexttest::Plugin().Loaded()) << shexttest::Plugin().Error();
  Write("e2e/f", 4096);
  // root's group is the machine's administrators group, so this process is
  // an administrator and is offered the command.
  ASSERT_EQ(shexttest::MakeRootAnAdministrator(), ERROR_SUCCESS);
  std::string dialog_title;
  ui::SetModalAnswerer([&](QDialog& dialog) {
    // The plug-in's own dialog, reached by its control ids only.
    dialog_title = dialog.windowTitle().toStdString();
    auto* edit = qobject_cast<QLineEdit*>(ui::Dialog::Control(&dialog, 1002));
    auto* apply = qobject_cast<QPushButton*>(ui::Dialog::Control(&dialog, 1004));
    if (edit && apply) {
      edit->setText(QString::fromStdString(user.name()));
      apply->click();
    }
    return ui::IDCANCEL;
  });
  {
    shexttest::Extension ext;
    ASSERT_EQ(ext.created, S_OK);
    ASSERT_EQ(ext.Initialize({"C:\\e2e\\f"}), S_OK);
    ShellMenu menu;
    ASSERT_TRUE(SUCCEEDED(ext.Menu(&menu)));
    ASSERT_EQ(menu.items.size(), 1u);
    EXPECT_EQ(menu.items[0].text, "Se&t Owner...");
    CMINVOKECOMMANDINFO info;
    info.lpVerb = MAKEINTRESOURCEA(1);
    ASSERT_EQ(ext.menu->InvokeCommand(&info), S_OK);
  }
  // The run holds the module until its dialog has ended.
  EXPECT_EQ(shexttest::Plugin().CanUnloadNow(), S_FALSE);
  QElapsedTimer timer;
  timer.start();
  while (shexttest::Plugin().CanUnloadNow() != S_OK && timer.elapsed() < 30000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ui::SetModalAnswerer(nullptr);
  EXPECT_EQ(shexttest::Plugin().CanUnloadNow(), S_OK);
  EXPECT_EQ(dialog_title, "Set Owner");
  EXPECT_EQ(OwnerOf(C("e2e/f")), UidOf(user.name()));
}

}  // namespace
}  // namespace gvsystem
