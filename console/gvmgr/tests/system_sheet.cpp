// The property sheet of a quota entry against a real quota server on a
// machine booted for the test (offscreen, in process): a double click on an
// owner entry in the list opens the sheet; the test answers it as an
// administrator would (unit and counts, flags, two thresholds, message,
// event log, command, adjustment, reports with an output folder picked from
// the server's own drives, mail settings) and confirms it. The entry read
// back through another client has every field as entered, thresholds
// ordered by falling percentage with their actions. A screenshot of the
// report group is saved into the build folder for review.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSplitter>
#include <QTreeWidget>

#include <cstdio>
#include <cstring>

#include "ConfigDoc.h"
#include "EntrySheet.h"
#include "GVMgrApp.h"
#include "GVMgrSystem.h"
#include "ObjListView.h"
#include "ObjTreeView.h"
#include "console/ConsoleHelpers.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "ui/Prompt.h"

namespace {

using namespace gvmgrtest;
using gvmgr::CObjListView;
using gvmgr::CObjTreeView;
using Rec = gv::GravonelBaseDbRec;
using Act = gv::GravonelActionRec;

// Fixture that boots one machine, ALPHA, for each test and collects the text of every message box
// in boxes_. Member order matters: dir_ is declared first, so the folder that holds the machine's
// files is destroyed after alpha_.
class GVMgrSheetSystemTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns at once and skips the test body, yet TearDown still runs, so
  // everything TearDown does has to cope with a setup that stopped halfway.
  void SetUp() override {
    StartSystemTest(dir_.str());
    alpha_ = std::make_unique<BootedMachine>(dir_.str() + "/alpha", "ALPHA");
    ASSERT_TRUE(alpha_->ok()) << alpha_->output();
    // The drive C: that the server reports is volumes/C under the machine's root, so this becomes
    // C:\data\reports\daily. The picker should show reports, and not daily, as a child of data.
    std::filesystem::create_directories(alpha_->root() + "/volumes/C/data/reports/daily");
    // A file beside the folder: the picker lists folders only.
    std::FILE* f = std::fopen((alpha_->root() + "/volumes/C/data/notes.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("notes\n", f);
    std::fclose(f);
    std::string out;
    ASSERT_TRUE(UseConsoleMachine(dir_.str(), {{"ALPHA", alpha_->root()}}, &out)) << out;
    // The lambda captures the fixture, so it must be removed before the fixture goes away. It
    // answers OK and only records the text; the test decides afterwards whether a message was
    // expected.
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return int(ui::IDOK);
    });
  }

  // The answerers go first: the modal one refers to locals of the test body that no longer exist
  // at this point. GRAVONEL_RSH belongs to the whole process and would otherwise carry over into
  // later tests.
  void TearDown() override {
    ui::SetModalAnswerer(nullptr);
    ui::SetMessageBoxAnswerer(nullptr);
    unsetenv("GRAVONEL_RSH");
    alpha_.reset();
  }

  gvtest::TempDir dir_{"gvmgrsheet"};
  std::unique_ptr<BootedMachine> alpha_;
  std::vector<std::string> boxes_;
};

// Finds a control in one group of a threshold page; each group is a dialog of its own within the
// page. Callers use the result unchecked, so id must belong to that group and W must match the
// control's class.
template <class W>
W* In(gvmgr::CPage* page, int group, int id) {
  return page->DynamicDialog(static_cast<uint16_t>(group))->ControlAs<W>(id);
}

// Answers the mail dialog: new To, CC, subject and profile, then OK.
int AnswerMail(QDialog& dialog) {
  // The fields are set before accept(), and the answer is taken from the dialog's own result, so a
  // dialog that refuses to close with OK is reported as cancelled.
  auto* mail = qobject_cast<gvmgr::CMailDlg*>(&dialog);
  if (!mail) return ui::IDCANCEL;
  qobject_cast<QLineEdit*>(mail->Control(gvmgr::IDC_MAIL_TO))->setText("ann;bob");
  qobject_cast<QLineEdit*>(mail->Control(gvmgr::IDC_MAIL_CC))->setText("cy");
  qobject_cast<QLineEdit*>(mail->Control(gvmgr::IDC_MAIL_SUBJECT))->setText("Quota crossed");
  qobject_cast<QLineEdit*>(mail->Control(gvmgr::IDC_MAIL_PROFILE))->setText("alerts");
  dialog.accept();
  return dialog.result() == QDialog::Accepted ? ui::IDOK : ui::IDCANCEL;
}

// Answers the folder picker: the server's drive C:, then data\reports in
// it, then OK. Records what it saw.
int AnswerPicker(QDialog& dialog, std::vector<std::string>* drives, std::vector<std::string>* folders) {
  auto* picker = qobject_cast<gvmgr::CSelectOutputDirDlg*>(&dialog);
  if (!picker) return ui::IDCANCEL;
  // Called before the tree is read, so that the loop below finds the server's drives as top-level
  // items.
  picker->ListDrives();
  QTreeWidget* tree = picker->Tree();
  QTreeWidgetItem* c = nullptr;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    drives->push_back(tree->topLevelItem(i)->text(0).toStdString());
    if (tree->topLevelItem(i)->text(0) == "C:") c = tree->topLevelItem(i);
  }
  if (!c) return ui::IDCANCEL;
  tree->setCurrentItem(c);
  // The item's text is "C:" but the path of a drive's root needs its backslash. The folder chosen
  // later must still come out as C:\data\reports, with no doubled separator.
  if (qobject_cast<QLineEdit*>(picker->Control(gvmgr::IDC_DIR_PATH))->text() != "C:\\") return ui::IDCANCEL;
  // Children are read only after their parent is expanded, here and for data below, so this also
  // holds for a tree that fills each level on expansion.
  c->setExpanded(true);
  QTreeWidgetItem* data = nullptr;
  for (int i = 0; i < c->childCount(); ++i)
    if (c->child(i)->text(0) == "data") data = c->child(i);
  if (!data) return ui::IDCANCEL;
  data->setExpanded(true);
  // Filled before the count is checked, so a wrong listing, such as one with notes.txt in it,
  // still reaches the test's comparison of folders.
  for (int i = 0; i < data->childCount(); ++i) folders->push_back(data->child(i)->text(0).toStdString());
  if (data->childCount() != 1) return ui::IDCANCEL;
  tree->setCurrentItem(data->child(0));
  dialog.accept();
  return dialog.result() == QDialog::Accepted ? ui::IDOK : ui::IDCANCEL;
}

// The entries are made and read back through the client "other", while the edit goes through the
// console's views. What is compared at the end is therefore what the server holds, not what the
// console remembers.
TEST_F(GVMgrSheetSystemTest, DoubleClickOpensTheSheetAndTheSaveHasEveryField) {
  gv::GVCli other;
  other.Connect("ALPHA");
  // Two entries on one folder, the object's own and one for bin, give the two rows expected below.
  // The limit of bin starts at 524288 bytes, so the 5120 read back later can only come from the
  // sheet.
  ASSERT_EQ(SaveEntry(other, "C:\\data", nullptr, 1 << 20), 0u);
  ASSERT_EQ(SaveEntry(other, "C:\\data", "bin", 1 << 19), 0u);

  gvmgr::CGVMgrApp app;
  gvmgr::CGVConfigDoc doc;
  doc.objStore = new ObjStore();
  ASSERT_EQ(doc.objStore->CreateRoot(), nullptr);
  // Declared after app and doc, so it is destroyed before them. The views are its children and are
  // deleted with it, while the document they point to still exists.
  QSplitter window;
  auto* tree = new CObjTreeView(&doc, &window);
  auto* list = new CObjListView(&doc, &window);
  window.resize(820, 380);
  tree->OnInitialUpdate();
  list->OnInitialUpdate();
  window.show();
  // Names in this list each end with a semicolon. ALPHA is entered as disconnected before the tree
  // is asked to connect it.
  app.disconnected = "ALPHA;";
  tree->ConnectComputer("ALPHA");
  // The streamed text is evaluated only when the check fails, and then boxes_ has an element, so
  // front() is not reached on an empty vector.
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  QTreeWidgetItem* alpha = tree->ComputerItem("ALPHA");
  ASSERT_NE(alpha, nullptr);
  tree->SelectItem(tree->ObjectItem(alpha, "C:\\data"));
  ASSERT_EQ(list->RowCount(), 2);
  int binRow = -1;
  for (int i = 0; i < list->RowCount(); ++i)
    if (list->RowText(i, 0).find("bin") != std::string::npos) binRow = i;
  ASSERT_GE(binRow, 0);
  // The list may show more than the bare name, so the row was found by substring and its full text
  // is kept for the caption and for reading the entry back.
  const std::string binOwner = list->RowText(binRow, 0);

  std::vector<std::string> dialogs, drives, folders;
  bool sheetOk = false;
  // One answerer serves all three dialogs and is entered again while the sheet's call is still
  // running, because the sheet's buttons open the mail dialog and the picker. Titles are thus
  // recorded in opening order: sheet, mail, picker. An early IDCANCEL for the sheet leaves sheetOk
  // false, which fails the test further down.
  ui::SetModalAnswerer([&](QDialog& dialog) -> int {
    dialogs.push_back(dialog.windowTitle().toStdString());
    if (qobject_cast<gvmgr::CMailDlg*>(&dialog)) return AnswerMail(dialog);
    if (qobject_cast<gvmgr::CSelectOutputDirDlg*>(&dialog)) return AnswerPicker(dialog, &drives, &folders);
    auto* sheet = qobject_cast<ui::PropertySheet*>(&dialog);
    if (!sheet || sheet->PageCount() != 6) return ui::IDCANCEL;
    // Quota page: 5 KB permanent, 3 MB overdraft, write-through, disk full.
    auto* quota = sheet->Page(0);
    qobject_cast<QLineEdit*>(quota->Control(gvmgr::IDC_PERM_QUOTA))->setText("5");
    // The unit index scales the number typed: index 1 is KB, so 5 becomes 5 * 1024 = 5120 bytes;
    // index 2 is MB, so the overdraft of 3 becomes 3 << 20 = 3145728.
    qobject_cast<QComboBox*>(quota->Control(gvmgr::IDC_PERM_UNIT))->setCurrentIndex(1);
    qobject_cast<QLineEdit*>(quota->Control(gvmgr::IDC_OVERDRAFT))->setText("3");
    qobject_cast<QComboBox*>(quota->Control(gvmgr::IDC_OVERDRAFT_UNIT))->setCurrentIndex(2);
    qobject_cast<QCheckBox*>(quota->Control(gvmgr::IDC_WRITE_THROUGH))->setChecked(true);
    qobject_cast<QCheckBox*>(quota->Control(gvmgr::IDC_DISK_FULL))->setChecked(true);
    // Threshold 1 at 60% with every kind of action.
    if (!sheet->SetActivePage(1)) return ui::IDCANCEL;
    auto* t1 = static_cast<gvmgr::CPage*>(sheet->Page(1));
    In<QSlider>(t1, gvmgr::CPage::kValue, gvmgr::IDC_TRACKBAR)->setValue(60);
    // The selector is moved to a group before its controls are touched, as a user would have to
    // do.
    t1->Selector()->setCurrentIndex(gvmgr::CPage::kMessage);
    In<QPlainTextEdit>(t1, gvmgr::CPage::kMessage, gvmgr::IDC_MESSAGE)->setPlainText("Quota nearly full");
    In<QCheckBox>(t1, gvmgr::CPage::kMessage, gvmgr::IDC_POPUP)->setChecked(true);
    // click() emits clicked as a user's press does, which setChecked() does not. It also toggles,
    // so the box has to start unchecked.
    In<QCheckBox>(t1, gvmgr::CPage::kMessage, gvmgr::IDC_EVENT_LOG)->click();
    // Index 1 is expected back as eWarningError in the action's flags.
    In<QComboBox>(t1, gvmgr::CPage::kMessage, gvmgr::IDC_LEVEL)->setCurrentIndex(1);
    In<QLineEdit>(t1, gvmgr::CPage::kMessage, gvmgr::IDC_EVENT_SERVER)->setText("ALPHA");
    // The click returns only after the mail dialog has been answered, so its fields are in place
    // before the next group is filled.
    In<QPushButton>(t1, gvmgr::CPage::kMessage, gvmgr::IDC_MAIL_BUTTON)->click();
    t1->Selector()->setCurrentIndex(gvmgr::CPage::kCommand);
    In<QPlainTextEdit>(t1, gvmgr::CPage::kCommand, gvmgr::IDC_COMMAND)->setPlainText("/bin/true");
    In<QLineEdit>(t1, gvmgr::CPage::kCommand, gvmgr::IDC_ADJUST)->setText("2");
    In<QComboBox>(t1, gvmgr::CPage::kCommand, gvmgr::IDC_ADJUST_UNIT)->setCurrentIndex(2);
    t1->Selector()->setCurrentIndex(gvmgr::CPage::kReports);
    In<QCheckBox>(t1, gvmgr::CPage::kReports, gvmgr::IDC_LARGE_FILES)->click();
    In<QCheckBox>(t1, gvmgr::CPage::kReports, gvmgr::IDC_SUMMARY)->click();
    In<QRadioButton>(t1, gvmgr::CPage::kReports, gvmgr::IDC_COMMA)->click();
    In<QCheckBox>(t1, gvmgr::CPage::kReports, gvmgr::IDC_MAIL_REPORT)->click();
    In<QPushButton>(t1, gvmgr::CPage::kReports, gvmgr::IDC_BROWSE)->click();
    sheet->resize(520, 520);
    sheet->grab().save(QString::fromStdString(ScreenshotFolder() + "/gvmgr-sheet-reports.png"));
    // Threshold 2 at 90%: above threshold 1, so the save orders them.
    if (!sheet->SetActivePage(2)) return ui::IDCANCEL;
    auto* t2 = static_cast<gvmgr::CPage*>(sheet->Page(2));
    In<QSlider>(t2, gvmgr::CPage::kValue, gvmgr::IDC_TRACKBAR)->setValue(90);
    // Kept in a variable of the test because the answer returned here goes to the code that opened
    // the sheet, not to the test.
    sheetOk = sheet->PressOK();
    return sheetOk ? ui::IDOK : ui::IDCANCEL;
  });

  // A double click on the entry's row (what the list's widget reports).
  auto* rows = list->findChild<QTreeWidget*>();
  ASSERT_NE(rows, nullptr);
  list->SelectRow(binRow);
  // Emitting the signal directly needs no mouse position. The row is selected beforehand, as the
  // first press of a real double click would do.
  emit rows->itemDoubleClicked(rows->topLevelItem(binRow), 0);
  QApplication::processEvents();
  // Unlike the other checks, this one can fail with no message shown, for instance when a page was
  // not found, so boxes_ is tested before front() is used.
  ASSERT_TRUE(sheetOk) << (boxes_.empty() ? "" : boxes_.front());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  // Must stop the test when it fails, since the three titles are indexed next.
  ASSERT_GE(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0], "Gravonel - Properties for " + binOwner + " on C:\\data");
  EXPECT_EQ(dialogs[1], "Gravonel - Mail");
  EXPECT_EQ(dialogs[2], "Please select a directory");
  EXPECT_NE(std::find(drives.begin(), drives.end(), "C:"), drives.end());
  EXPECT_EQ(folders, std::vector<std::string>{"reports"});

  gv::GravonelDbRec read;
  ASSERT_EQ(ReadEntry(other, "C:\\data", binOwner.c_str(), &read), 0u);
  EXPECT_EQ(read.GetPermQuota(), 5120u);
  EXPECT_EQ(read.GetOverDraft(), 3u << 20);
  EXPECT_TRUE(read.IsAttributeSet(Rec::eCompleteIORegardlessOfQuota));
  EXPECT_TRUE(read.IsAttributeSet(Rec::eSendDiskFullError));
  EXPECT_FALSE(read.IsAttributeSet(Rec::eDoNotEnforceQuota));
  EXPECT_FALSE(read.IsAttributeSet(Rec::eExcludeFromDefaultQuota));
  // Ordered: threshold 2's 90% first, then threshold 1's 60% with its action.
  EXPECT_EQ(read.GetThreshPercent1(), 90);
  EXPECT_EQ(read.GetThreshPercent2(), 60);
  EXPECT_EQ(read.GetThreshPercent3(), 0);
  // Actions count from 0 and percentages from 1: action 0 goes with percentage 1. The 90%
  // threshold was given no action, so an empty one here shows that the actions moved together with
  // their percentages.
  const Act* first = read.GetAction(0);
  EXPECT_EQ(first->GetPolicyFlags(), 0u);
  EXPECT_STREQ(first->GetMessageA(), "");
  const Act* action = read.GetAction(1);
  EXPECT_STREQ(action->GetMessageA(), "Quota nearly full");
  EXPECT_STREQ(action->GetServerName(), "ALPHA");
  EXPECT_STREQ(action->GetPolicyToExecute(), "/bin/true");
  EXPECT_EQ(action->GetAdjustQuota(), 2u << 20);
  // Compared as a whole, so a stray bit fails as well as a missing one. The command and the
  // adjustment add no flag; they show only in their own fields.
  EXPECT_EQ(action->GetPolicyFlags(),
            uint32_t(Act::eNotifyUserWithPopup | Act::eSendToEventLog | Act::eWarningError | Act::eLargeFilesReport |
                     Act::eSummaryReport | Act::eCommaDelimitedFormat | Act::eMailReport));
  const gv::MailInfo* mail = action->GetMailInfo();
  // The folder picked for the reports is kept in the mail information, as the file to mail.
  EXPECT_STREQ(mail->_pcFileToMail, "C:\\data\\reports");
  EXPECT_STREQ(mail->_pcUserToMail, "ann;bob");
  EXPECT_STREQ(mail->_pcCCToMail, "cy");
  EXPECT_STREQ(mail->_pcSubject, "Quota crossed");
  char profile[gv::MailInfo::kProfileSize];
  MailFields::GetProfile(*mail, profile);
  EXPECT_STREQ(profile, "alerts");
  for (uint8_t b : mail->_aucMailPassword) EXPECT_EQ(b, 0);
  // Ends the client's context while ALPHA is still up; TearDown releases the machine afterwards.
  other.EndContext();
}

}  // namespace
