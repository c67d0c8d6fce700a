// The property sheet of one quota entry, in process and offscreen, on a
// record of the test (no server): typed byte counts parsed exactly, the
// Quota page's units, flags and refusals, the threshold pages' groups
// (filled once, kept while hidden, stored when left and at OK), the report
// group's enable rules, the mail dialog's settings reaching the action, and
// pages never opened leaving their thresholds alone. Dialogs the sheet opens
// and its message boxes are answered through the prompt seam.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "ByteCount.h"
#include "GVMgrTestKit.h"
#include "TestQuotaServer.h"
#include "EntrySheet.h"
#include "PropertySheets.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "ui/Prompt.h"

using namespace gvmgr;
using Rec = gv::GravonelBaseDbRec;
using Act = gv::GravonelActionRec;

namespace {

// A null group gives a null control instead of a call on a null pointer. The id and the widget
// class must both match what the caller expects.
template <class W>
W* In(CDynamicDialog* group, int id) {
  return group ? group->ControlAs<W>(id) : nullptr;
}

// Unlike In, this calls straight into the page, so the page must exist. A missing control or one
// of another widget class comes back as null.
template <class W>
W* On(ui::PropertyPage* page, int id) {
  return qobject_cast<W*>(page->Control(id));
}

}  // namespace

// Each slot builds its own record and sheet. What the slots share is the two members below, which
// init resets, and the process-wide answerers, which init installs and cleanup removes.
class SheetTest : public QObject {
  Q_OBJECT

  std::vector<std::string> boxes_;
  // Plays the user in a modal dialog: it may fill the controls and accept, and the number it
  // returns is taken as the dialog's result. While it is empty, dialogs are answered with Cancel.
  std::function<int(QDialog&)> onDialog_;

  // A sheet on record whose first page has been shown.
  std::unique_ptr<QuotaSheet> Open(gv::GravonelDbRec* record, gv::GVCli* client = nullptr) {
    // The sheet works on the caller's record through a plain pointer. Tests therefore declare the
    // record before the sheet, so that it is destroyed after it.
    auto sheet = std::make_unique<QuotaSheet>("Gravonel - Properties", nullptr, record, client);
    // 7 MB plus one byte is 7340033, which no larger unit divides, so a page that takes over the
    // capacity has to show it in bytes to stay exact.
    sheet->SetDeviceCapacity(7 * 1048576ull + 1);
    sheet->Sheet()->SetActivePage(0);
    return sheet;
  }

  // Shows threshold page i (leaving the active page).
  CPage* Threshold(QuotaSheet& sheet, int i) {
    // Page 0 is the Quota page, so threshold i sits at i + 1. The switch first makes the active
    // page check its input and can be refused, for example by a permanent quota of 0. The result
    // is then null, which is why tests set a quota before they come here.
    if (!sheet.Sheet()->SetActivePage(i + 1)) return nullptr;
    return sheet.ThresholdPage(i);
  }

 private slots:
  // Qt Test runs this before every test slot, so no answer or recorded box leaks from one test
  // into the next.
  void init() {
    boxes_.clear();
    onDialog_ = nullptr;
    // Every message box is answered with OK and only its text is kept. Tests compare boxes_ to
    // learn what was refused and how often.
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return int(ui::IDOK);
    });
    // onDialog_ is looked up when a dialog opens, not when this is installed, so a test can set it
    // at any time after init.
    ui::SetModalAnswerer([this](QDialog& dialog) { return onDialog_ ? onDialog_(dialog) : int(ui::IDCANCEL); });
  }
  // Runs after a failed test too, since a failing check only returns from its slot. The answerers
  // capture this object and the address book is static, so they must not stay installed.
  void cleanup() {
    ui::SetModalAnswerer(nullptr);
    ui::SetMessageBoxAnswerer(nullptr);
    CMailDlg::SetAddressBook(nullptr);
  }

  // The limits follow from 2^64. 17592186044415 is 2^44 - 1, and times 2^20 it gives 2^64 - 2^20,
  // which fits; one more megabyte gives exactly 2^64, which does not. In "99999999999999999999x"
  // the digits overflow before the bad character is reached, yet the answer is kNotNumber, so the
  // parser must look at the whole text before it reports a size.
  void typedByteCountsAreParsedExactly() {
    struct Case {
      const char* text;
      int unit;
      ByteParse result;
      uint64_t bytes;
    } cases[] = {
        {"2", kUnitKilobytes, ByteParse::kOk, 2048},
        {"7", kUnitMegabytes, ByteParse::kOk, 7340032},
        {" 1536 ", kUnitBytes, ByteParse::kOk, 1536},
        {"0", kUnitMegabytes, ByteParse::kOk, 0},
        {"18446744073709551615", kUnitBytes, ByteParse::kOk, UINT64_MAX},
        // Exact beyond 2^53, where a double would round.
        {"9007199254740993", kUnitBytes, ByteParse::kOk, 9007199254740993ull},
        {"17592186044415", kUnitMegabytes, ByteParse::kOk, 17592186044415ull * 1048576ull},
        {"18446744073709551616", kUnitBytes, ByteParse::kTooLarge, 0},
        {"17592186044416", kUnitMegabytes, ByteParse::kTooLarge, 0},
        {"99999999999999999999999", kUnitBytes, ByteParse::kTooLarge, 0},
        {"", kUnitBytes, ByteParse::kEmpty, 0},
        {"1.5", kUnitKilobytes, ByteParse::kNotNumber, 0},
        {"-1", kUnitBytes, ByteParse::kNotNumber, 0},
        {"1e3", kUnitBytes, ByteParse::kNotNumber, 0},
        {"99999999999999999999x", kUnitBytes, ByteParse::kNotNumber, 0},
        {"5", 3, ByteParse::kBadUnit, 0},
    };
    for (const Case& c : cases) {
      // A recognisable start value. After each refusal it must still be there, which shows that
      // the parser writes its output only on kOk.
      uint64_t bytes = 12345;
      ByteParse result = ParseByteCount(c.text, c.unit, &bytes);
      QVERIFY2(result == c.result, c.text);
      QCOMPARE(bytes, c.result == ByteParse::kOk ? c.bytes : uint64_t{12345});
    }
    uint64_t bytes = 0;
    // The optional last argument lowers the bound, and the bound itself is still allowed:
    // 1800000000000000000 passes and one more is too large, although both fit in 64 bits.
    QVERIFY(ParseByteCount("1800000000000000001", kUnitBytes, &bytes, CPageQuota::kMaxPermNumber) ==
            ByteParse::kTooLarge);
    QVERIFY(ParseByteCount("1800000000000000000", kUnitBytes, &bytes, CPageQuota::kMaxPermNumber) == ByteParse::kOk);
  }

  // A count is shown in the largest unit that divides it without remainder. 3072 is 3 KB, but 1536
  // would be 1.5 KB and so stays in bytes. Zero divides by everything and shows as megabytes. The
  // two counts choose their units independently.
  void quotaPageShowsAndStoresCountsByTheirUnits() {
    struct Case {
      uint64_t perm, overdraft;
      const char *permText, *permUnit, *overText, *overUnit;
    } cases[] = {
        {5242880, 0, "5", "Megabytes", "0", "Megabytes"},
        {3072, 1500, "3", "Kilobytes", "1500", "Bytes"},
        {1536, 2048, "1536", "Bytes", "2", "Kilobytes"},
        {0, 1500, "0", "Megabytes", "1500", "Bytes"},
    };
    for (const Case& c : cases) {
      gv::GravonelDbRec record;
      record.SetPermQuota(c.perm);
      record.SetOverDraft(c.overdraft);
      auto sheet = Open(&record);
      CPageQuota* page = sheet->QuotaPage();
      QCOMPARE(On<QLineEdit>(page, IDC_PERM_QUOTA)->text().toStdString(), std::string(c.permText));
      QCOMPARE(On<QComboBox>(page, IDC_PERM_UNIT)->currentText().toStdString(), std::string(c.permUnit));
      QCOMPARE(On<QLineEdit>(page, IDC_OVERDRAFT)->text().toStdString(), std::string(c.overText));
      QCOMPARE(On<QComboBox>(page, IDC_OVERDRAFT_UNIT)->currentText().toStdString(), std::string(c.overUnit));
    }

    // Typed counts are stored exactly; flags follow their boxes and no other
    // attribute bit moves.
    gv::GravonelDbRec record;
    record.SetPermQuota(1 << 20);
    // The enforcement bit has a box on the page and is switched off below. The other two bits are
    // there to show that storing the page leaves them as they were.
    record.TurnAttributeOn(Rec::eCreatedByServer | Rec::eDoNotEnforceQuota | Rec::eOwnerIsLocalGroup);
    auto sheet = Open(&record);
    CPageQuota* page = sheet->QuotaPage();
    On<QLineEdit>(page, IDC_PERM_QUOTA)->setText("7");
    On<QComboBox>(page, IDC_PERM_UNIT)->setCurrentIndex(kUnitMegabytes);
    On<QLineEdit>(page, IDC_OVERDRAFT)->setText("2");
    On<QComboBox>(page, IDC_OVERDRAFT_UNIT)->setCurrentIndex(kUnitKilobytes);
    On<QCheckBox>(page, IDC_NOT_ENFORCED)->setChecked(false);
    On<QCheckBox>(page, IDC_WRITE_THROUGH)->setChecked(true);
    On<QCheckBox>(page, IDC_EXCLUDE_DEFAULT)->setChecked(true);
    On<QCheckBox>(page, IDC_DISK_FULL)->setChecked(true);
    QVERIFY(sheet->Sheet()->PressOK());
    // 7 times 1048576 is 7340032, and 2 times 1024 is 2048.
    QCOMPARE(record.GetPermQuota(), uint64_t{7340032});
    QCOMPARE(record.GetOverDraft(), uint64_t{2048});
    // Compared as a whole number rather than bit by bit, so a stray bit that got set or lost would
    // fail here as well.
    QCOMPARE(record.GetAttributes(), uint32_t(Rec::eCreatedByServer | Rec::eOwnerIsLocalGroup |
                                              Rec::eCompleteIORegardlessOfQuota | Rec::eExcludeFromDefaultQuota |
                                              Rec::eSendDiskFullError));
    QVERIFY(boxes_.empty());
  }

  void quotaPageRefusesZeroAndOversizedCounts() {
    gv::GravonelDbRec record;
    record.SetPermQuota(4096);
    auto sheet = Open(&record);
    CPageQuota* page = sheet->QuotaPage();
    auto* perm = On<QLineEdit>(page, IDC_PERM_QUOTA);
    perm->setText("0");
    // Leaving the page and pressing OK run the same check. Each attempt is refused and raises its
    // own box, hence the same text twice in the comparison below.
    QVERIFY(!sheet->Sheet()->SetActivePage(1));
    QVERIFY(!sheet->Sheet()->PressOK());
    QCOMPARE(boxes_, (std::vector<std::string>{"Permanent Quota is  0. Please specify a value.",
                                               "Permanent Quota is  0. Please specify a value."}));
    // After a refusal the offending text is selected, so that typing replaces it.
    QCOMPARE(perm->selectedText(), QString("0"));
    boxes_.clear();
    // A count beyond 64 bits once multiplied is refused, never wrapped.
    perm->setText("17592186044416");
    // 2^44 megabytes are 2^64 bytes, which would wrap to 0 in 64-bit arithmetic. The record must
    // still hold its 4096 afterwards.
    On<QComboBox>(page, IDC_PERM_UNIT)->setCurrentIndex(kUnitMegabytes);
    QVERIFY(!sheet->Sheet()->PressOK());
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(record.GetPermQuota(), uint64_t{4096});
    // One megabyte less is the largest whole count that fits. It also shows that the sheet can be
    // corrected and closed after several refusals.
    perm->setText("17592186044415");
    QVERIFY(sheet->Sheet()->PressOK());
    QCOMPARE(record.GetPermQuota(), 17592186044415ull << 20);
  }

  void defaultEntryAndDeviceCapacity() {
    gv::GravonelDbRec record;
    record.SetPermQuota(3072);
    record.SetOverDraft(1500);
    // The entry with eNoFileOwner is the default one, and it cannot be excluded from itself. The
    // exclude bit is set here on purpose, to see it dropped.
    record.TurnAttributeOn(Rec::eNoFileOwner | Rec::eExcludeFromDefaultQuota);
    auto sheet = Open(&record);
    CPageQuota* page = sheet->QuotaPage();
    auto* exclude = On<QCheckBox>(page, IDC_EXCLUDE_DEFAULT);
    QVERIFY(!exclude->isEnabled());
    QVERIFY(!exclude->isChecked());
    // The bit is already gone from the record once the page has been shown, before OK is pressed.
    QVERIFY(!record.IsAttributeSet(Rec::eExcludeFromDefaultQuota));
    QVERIFY(On<QPushButton>(page, IDC_DEVICE_CAPACITY)->isEnabled());
    // The button replaces the permanent quota and its unit, here 7340033 in bytes. The overdraft
    // must keep its 1500.
    On<QPushButton>(page, IDC_DEVICE_CAPACITY)->click();
    QCOMPARE(On<QLineEdit>(page, IDC_PERM_QUOTA)->text(), QString("7340033"));
    QCOMPARE(On<QComboBox>(page, IDC_PERM_UNIT)->currentIndex(), int(kUnitBytes));
    QCOMPARE(On<QLineEdit>(page, IDC_OVERDRAFT)->text(), QString("1500"));
    QVERIFY(sheet->Sheet()->PressOK());
    QCOMPARE(record.GetPermQuota(), uint64_t{7340033});
    QCOMPARE(record.GetOverDraft(), uint64_t{1500});
    QVERIFY(!record.IsAttributeSet(Rec::eExcludeFromDefaultQuota));

    // Template mode: no volume, no Device Capacity; no connection, no Browse.
    gv::GravonelDbRec templ;
    templ.SetPermQuota(1 << 20);
    QuotaSheet tsheet("Template", nullptr, &templ, nullptr);
    // This sheet is built directly and not through Open, because Open would give it a device
    // capacity.
    tsheet.SetTemplateMode();
    tsheet.Sheet()->SetActivePage(0);
    QVERIFY(!On<QPushButton>(tsheet.QuotaPage(), IDC_DEVICE_CAPACITY)->isEnabled());
    CPage* t = Threshold(tsheet, 0);
    QVERIFY(t);
    t->Selector()->setCurrentIndex(CPage::kReports);
    auto* reports = t->DynamicDialog(CPage::kReports);
    // Choosing a report is what enables the output controls. Only then does a disabled Browse
    // button point to the lack of a connection rather than to the lack of a report.
    In<QCheckBox>(reports, IDC_LARGE_FILES)->click();
    QVERIFY(In<QLineEdit>(reports, IDC_OUTPUT_DIR)->isEnabled());
    QVERIFY(!In<QPushButton>(reports, IDC_BROWSE)->isEnabled());
  }

  // Walks one page through its groups in order. Each switch of the selector stores the group being
  // left in the action and then fills the next one, so later steps depend on what earlier ones
  // typed.
  void thresholdPageGroupsFillKeepAndStore() {
    gv::GravonelDbRec record;
    record.SetPermQuota(1 << 20);
    record.SetThreshPercent1(90);
    record.SetThreshPercent2(70);
    Act* action = record.GetAction(0);
    // Two severity bits are set at once, while the level list can show just one. The informational
    // one wins, both in the list and in what is stored later.
    action->TurnPolicyFlagOn(Act::eInformationalError | Act::eSevereError | Act::eSendToEventLog);
    // 3145728 is 3 times 1048576, so the command group has to show it as 3 megabytes.
    action->SetAdjustQuota(3145728);
    action->SetMessage("old");
    auto sheet = Open(&record);
    CPage* page = Threshold(*sheet, 0);
    QVERIFY(page);
    CDynamicDialog* value = page->DynamicDialog(CPage::kValue);
    QCOMPARE(In<QSlider>(value, IDC_TRACKBAR)->value(), 90);
    QCOMPARE(In<QLabel>(value, IDC_VALUE_LABEL)->text(), QString("90%"));
    // Moving the slider updates the label at once, but the record keeps 90 until the group is
    // left.
    In<QSlider>(value, IDC_TRACKBAR)->setValue(80);
    QCOMPARE(In<QLabel>(value, IDC_VALUE_LABEL)->text(), QString("80%"));
    QCOMPARE(int(record.GetThreshPercent1()), 90);  // only when stored

    // Message group: level from the bits; a long message survives a switch.
    page->Selector()->setCurrentIndex(CPage::kMessage);
    // The switch to the message group stored the slider's 80.
    QCOMPARE(int(record.GetThreshPercent1()), 80);
    CDynamicDialog* message = page->DynamicDialog(CPage::kMessage);
    QVERIFY(!value->Visible() && message->Visible());
    QCOMPARE(In<QComboBox>(message, IDC_LEVEL)->currentText(), QString("Informational"));
    QVERIFY(In<QComboBox>(message, IDC_LEVEL)->isEnabled());
    QCOMPARE(In<QPlainTextEdit>(message, IDC_MESSAGE)->toPlainText(), QString("old"));
    QString longText(1023, QChar('m'));
    // 1026 characters are offered and the box keeps the first 1023, its limit.
    In<QPlainTextEdit>(message, IDC_MESSAGE)->setPlainText(longText + "xyz");
    QCOMPARE(In<QPlainTextEdit>(message, IDC_MESSAGE)->toPlainText(), longText);
    // The flag was on, so this click turns it off, which also disables the level and server
    // controls that serve the event log.
    In<QCheckBox>(message, IDC_EVENT_LOG)->click();
    QVERIFY(!In<QComboBox>(message, IDC_LEVEL)->isEnabled());
    QVERIFY(!In<QLineEdit>(message, IDC_EVENT_SERVER)->isEnabled());
    In<QCheckBox>(message, IDC_POPUP)->setChecked(true);

    // Command group: a hidden group's texts are blanked and come back.
    page->Selector()->setCurrentIndex(CPage::kCommand);
    // The hidden box is now empty while the action holds all 1023 characters. A store that read
    // the box after it was blanked would wipe the message, so the order is store first, then hide.
    QCOMPARE(In<QPlainTextEdit>(message, IDC_MESSAGE)->toPlainText(), QString());
    QCOMPARE(std::strlen(action->GetMessageA()), size_t{1023});
    QVERIFY(!action->IsPolicyFlagSet(Act::eSendToEventLog));
    QVERIFY(action->IsPolicyFlagSet(Act::eNotifyUserWithPopup));
    // The severe bit set at the start is gone: once stored, the bits under this mask hold the one
    // level that the list showed.
    QCOMPARE(action->GetPolicyFlags() & 0xE, uint32_t(Act::eInformationalError));
    CDynamicDialog* command = page->DynamicDialog(CPage::kCommand);
    QCOMPARE(In<QLineEdit>(command, IDC_ADJUST)->text(), QString("3"));
    QCOMPARE(In<QComboBox>(command, IDC_ADJUST_UNIT)->currentText(), QString("Megabytes"));
    In<QLineEdit>(command, IDC_ADJUST)->setText("5");
    In<QComboBox>(command, IDC_ADJUST_UNIT)->setCurrentIndex(kUnitKilobytes);
    In<QPlainTextEdit>(command, IDC_COMMAND)->setPlainText("/usr/bin/true");
    // Going back stores the command group, so 5 kilobytes become 5120, and it restores the long
    // message from what was kept while the group was hidden.
    page->Selector()->setCurrentIndex(CPage::kMessage);
    QCOMPARE(In<QPlainTextEdit>(message, IDC_MESSAGE)->toPlainText(), longText);
    QCOMPARE(action->GetAdjustQuota(), uint64_t{5120});
    QCOMPARE(std::string(action->GetPolicyToExecute()), std::string("/usr/bin/true"));

    // A refused adjust count keeps the group and the sheet open.
    page->Selector()->setCurrentIndex(CPage::kCommand);
    // 2^44 megabytes again, the smallest whole count of megabytes that no longer fits in 64 bits.
    In<QLineEdit>(command, IDC_ADJUST)->setText("17592186044416");
    In<QComboBox>(command, IDC_ADJUST_UNIT)->setCurrentIndex(kUnitMegabytes);
    boxes_.clear();
    // The selector has already moved when the store is refused, so the page must set it back to
    // the command group. This attempt and the PressOK below raise one box each.
    page->Selector()->setCurrentIndex(CPage::kValue);
    QCOMPARE(page->Selector()->currentIndex(), int(CPage::kCommand));
    QVERIFY(command->Visible());
    QVERIFY(!sheet->Sheet()->PressOK());
    QCOMPARE(boxes_.size(), size_t{2});
    QCOMPARE(action->GetAdjustQuota(), uint64_t{5120});
    // OK stores the group that is open at that moment, with no switch needed: 1536 bytes reach the
    // action directly.
    In<QLineEdit>(command, IDC_ADJUST)->setText("1536");
    In<QComboBox>(command, IDC_ADJUST_UNIT)->setCurrentIndex(kUnitBytes);
    QVERIFY(sheet->Sheet()->PressOK());
    QCOMPARE(action->GetAdjustQuota(), uint64_t{1536});
    // Pages never opened keep their thresholds.
    QCOMPARE(int(record.GetThreshPercent2()), 70);
  }

  // A threshold's texts are kept in fixed fields counted in bytes: a text
  // the boxes take (their limits count characters) that is longer in bytes
  // is refused, naming its bound, and never cut; the group, the sheet and
  // the mail dialog stay open and the action keeps what it had.
  void textsLongerThanTheirFieldsAreRefusedNotCut() {
    gv::GravonelDbRec record;
    record.SetPermQuota(1 << 20);
    Act* action = record.GetAction(0);
    // Valid values in place beforehand, so that a refused text which was stored anyway, or stored
    // in part, can be told from one that was turned away.
    action->SetPolicyToExecute("/usr/bin/true");
    action->SetMessage("old");
    std::strcpy(action->GetMailInfo()->_pcFileToMail, "C:\\Reports");
    std::strcpy(action->GetMailInfo()->_pcUserToMail, "old@example.org");
    auto sheet = Open(&record);
    CPage* page = Threshold(*sheet, 0);
    QVERIFY(page);
    // The character that separates the two ways of counting: 600 of them are within a limit of
    // 1023 characters but take 1200 bytes, and 200 of them take 400 bytes against a bound of 256.
    const QString e(QChar(0x00e9));  // two bytes of UTF-8
    const std::string note = " A character outside ASCII takes two to four of them.";
    struct Case {
      int group;
      int control;
      int chars;
      std::string refusal;
    };
    const Case cases[] = {
        {CPage::kCommand, IDC_COMMAND, 600,
         "The command is too long: a threshold's command holds at most 1023 characters." + note},
        {CPage::kMessage, IDC_MESSAGE, 600,
         "The message is too long: a threshold's message holds at most 1023 characters." + note},
        {CPage::kReports, IDC_OUTPUT_DIR, 200,
         "The report folder is too long: a threshold's report folder holds at most 256 characters." + note},
    };
    for (const Case& c : cases) {
      page->Selector()->setCurrentIndex(c.group);
      CDynamicDialog* group = page->DynamicDialog(c.group);
      QWidget* box = group->Control(c.control);
      QString text = e.repeated(c.chars);
      // The command and message boxes are multi-line and the folder box is a single line. The two
      // classes share no way to set their text, so each case finds out which one it has.
      if (auto* plain = qobject_cast<QPlainTextEdit*>(box)) {
        plain->setPlainText(text);
        QCOMPARE(plain->toPlainText(), text);  // the box took it whole
      } else {
        qobject_cast<QLineEdit*>(box)->setText(text);
      }
      boxes_.clear();
      // Leaving the group is what triggers the store. On refusal the selector must be back on the
      // group in question, with exactly one box shown.
      page->Selector()->setCurrentIndex(CPage::kValue);
      QCOMPARE(page->Selector()->currentIndex(), c.group);
      QCOMPARE(boxes_, std::vector<std::string>{c.refusal});
      QVERIFY(!sheet->Sheet()->PressOK());
      // Put back what fits before the next case.
      if (auto* plain = qobject_cast<QPlainTextEdit*>(box)) {
        // Two-byte characters cannot reach the odd bound of 1023, so 511 of them, 1022 bytes, are
        // the most that fit. The folder's bound is even, and 128 of them fill its 256 bytes
        // exactly, which must still be accepted.
        plain->setPlainText(e.repeated(511));  // 1022 bytes: fits
      } else {
        qobject_cast<QLineEdit*>(box)->setText(e.repeated(128));  // 256 bytes: fits
      }
      boxes_.clear();
      page->Selector()->setCurrentIndex(CPage::kValue);
      QCOMPARE(page->Selector()->currentIndex(), int(CPage::kValue));
      QVERIFY(boxes_.empty());
    }
    // The lengths of the fitting texts from the end of each case. A text cut at its bound would
    // have left 1023 bytes, or half a character.
    QCOMPARE(std::strlen(action->GetPolicyToExecute()), size_t{1022});
    QCOMPARE(std::strlen(action->GetMessageA()), size_t{1022});
    QCOMPARE(std::strlen(action->GetMailInfo()->_pcFileToMail), size_t{256});

    // The mail dialog: a To list longer than its field keeps the dialog
    // open; the action keeps its list.
    page->Selector()->setCurrentIndex(CPage::kMessage);
    CDynamicDialog* message = page->DynamicDialog(CPage::kMessage);
    // Starts as true so that the check below also fails if the mail dialog never opens and the
    // handler is never run.
    bool accepted = true;
    std::vector<std::string> said;
    // Captures locals by reference, which works because it runs inside the click below, while they
    // are still alive.
    onDialog_ = [&](QDialog& dialog) {
      auto* mail = qobject_cast<CMailDlg*>(&dialog);
      if (!mail) return int(ui::IDCANCEL);
      qobject_cast<QLineEdit*>(mail->Control(IDC_MAIL_TO))->setText(e.repeated(200));
      // Cleared just before accept, so that the copy taken afterwards holds only what accept
      // itself reported.
      boxes_.clear();
      dialog.accept();
      // accept can refuse and leave the dialog open, so the outcome has to be read from the result
      // and not assumed from the call.
      accepted = dialog.result() == QDialog::Accepted;
      said = boxes_;
      return accepted ? int(ui::IDOK) : int(ui::IDCANCEL);
    };
    In<QPushButton>(message, IDC_MAIL_BUTTON)->click();
    QVERIFY(!accepted);
    QCOMPARE(said, std::vector<std::string>{
                       "The To list is too long: a threshold's To list holds at most 256 characters." + note});
    // The refused To list was never taken over, so it does not hold up the sheet, and the old
    // address is still in the action.
    QVERIFY(sheet->Sheet()->PressOK());
    QCOMPARE(std::string(action->GetMailInfo()->_pcUserToMail), std::string("old@example.org"));
  }

  void reportGroupEnablesAndStores() {
    gv::GravonelDbRec record;
    record.SetPermQuota(1 << 20);
    auto sheet = Open(&record);
    CPage* page = Threshold(*sheet, 2);
    QVERIFY(page);
    page->Selector()->setCurrentIndex(CPage::kReports);
    CDynamicDialog* reports = page->DynamicDialog(CPage::kReports);
    // No report is chosen yet, so everything that describes a report's output is off.
    for (int id : {IDC_OUTPUT_DIR, IDC_ASCII, IDC_HTML, IDC_COMMA, IDC_MAIL_REPORT, IDC_MAIL_BUTTON, IDC_BROWSE})
      QVERIFY2(!reports->Control(id)->isEnabled(), std::to_string(id).c_str());
    // The first report chosen enables the output controls and preselects the ASCII format, so a
    // report never goes without a format here.
    In<QCheckBox>(reports, IDC_LARGE_FILES)->click();
    QVERIFY(In<QRadioButton>(reports, IDC_ASCII)->isChecked());
    QVERIFY(In<QCheckBox>(reports, IDC_MAIL_REPORT)->isEnabled());
    // The mail button needs two steps: a chosen report enables the mail box, and only ticking that
    // box enables the button.
    QVERIFY(!In<QPushButton>(reports, IDC_MAIL_BUTTON)->isEnabled());
    In<QCheckBox>(reports, IDC_MAIL_REPORT)->click();
    QVERIFY(In<QPushButton>(reports, IDC_MAIL_BUTTON)->isEnabled());
    // The formats are radio buttons, so choosing HTML takes the mark from ASCII. The exact
    // comparison of the flags below would catch an ASCII bit left behind.
    In<QRadioButton>(reports, IDC_HTML)->click();
    In<QCheckBox>(reports, IDC_SUMMARY)->click();
    In<QLineEdit>(reports, IDC_OUTPUT_DIR)->setText("C:\\Reports");
    QVERIFY(sheet->Sheet()->PressOK());
    Act* action = record.GetAction(2);
    QCOMPARE(action->GetPolicyFlags(),
             uint32_t(Act::eLargeFilesReport | Act::eSummaryReport | Act::eHtmlFormat | Act::eMailReport));
    QCOMPARE(std::string(action->GetMailInfo()->_pcFileToMail), std::string("C:\\Reports"));
  }

  void mailSettingsFromTheMessageGroupReachTheAction() {
    gv::GravonelDbRec record;
    record.SetPermQuota(1 << 20);
    std::strcpy(record.GetAction(1)->GetMailInfo()->_pcUserToMail, "old@example.org");
    auto sheet = Open(&record);
    CPage* page = Threshold(*sheet, 1);
    QVERIFY(page);
    page->Selector()->setCurrentIndex(CPage::kMessage);
    CDynamicDialog* message = page->DynamicDialog(CPage::kMessage);
    std::string title;
    // The check macros return without a value and cannot be used in a function that returns int. A
    // failed expectation therefore cancels the dialog, and the test fails later because the action
    // still has the old address.
    onDialog_ = [&](QDialog& dialog) {
      title = dialog.windowTitle().toStdString();
      auto* mail = qobject_cast<CMailDlg*>(&dialog);
      if (!mail) return int(ui::IDCANCEL);
      auto* to = qobject_cast<QLineEdit*>(mail->Control(IDC_MAIL_TO));
      if (to->text() != "old@example.org") return int(ui::IDCANCEL);
      // The password box is off and empty: the console collects none.
      if (mail->Control(IDC_MAIL_PASSWORD)->isEnabled()) return int(ui::IDCANCEL);
      to->setText("ann@example.org;bob@example.org");
      qobject_cast<QLineEdit*>(mail->Control(IDC_MAIL_CC))->setText("carl@example.org");
      qobject_cast<QLineEdit*>(mail->Control(IDC_MAIL_SUBJECT))->setText("Quota");
      qobject_cast<QLineEdit*>(mail->Control(IDC_MAIL_PROFILE))->setText("quota-profile");
      dialog.accept();
      return dialog.result() == QDialog::Accepted ? int(ui::IDOK) : int(ui::IDCANCEL);
    };
    In<QPushButton>(message, IDC_MAIL_BUTTON)->click();
    QCOMPARE(title, std::string("Gravonel - Mail"));
    // Leaves the message group before OK, so the settings have to survive both the store of that
    // group and the closing of the sheet.
    page->Selector()->setCurrentIndex(CPage::kValue);
    QVERIFY(sheet->Sheet()->PressOK());
    const gv::MailInfo* mail = record.GetAction(1)->GetMailInfo();
    QCOMPARE(std::string(mail->_pcUserToMail), std::string("ann@example.org;bob@example.org"));
    QCOMPARE(std::string(mail->_pcCCToMail), std::string("carl@example.org"));
    QCOMPARE(std::string(mail->_pcSubject), std::string("Quota"));
    char profile[gv::MailInfo::kProfileSize];
    // The profile is read through MailFields into a buffer of the size the record defines, unlike
    // the other fields, which are read directly.
    MailFields::GetProfile(*mail, profile);
    QCOMPARE(std::string(profile), std::string("quota-profile"));
    QVERIFY(std::all_of(std::begin(mail->_aucMailPassword), std::end(mail->_aucMailPassword),
                        [](uint8_t b) { return b == 0; }));
  }

  // The sheet as it opens: all six tabs in view (none behind scroll
  // arrows) and the sheet within the screen; on a threshold page every
  // number of the slider's scale sits centred over its tick; the mail
  // dialog's To, Cc and Subject show about fifty characters. Screenshots of
  // the Quota page, a threshold page and the mail dialog are saved.
  void theSheetAndTheMailDialogFitWhatTheyShow() {
    gv::GravonelDbRec record;
    record.SetPermQuota(1 << 20);
    auto sheet = Open(&record);
    ui::PropertySheet* s = sheet->Sheet();
    s->show();
    // Sizes and positions count only once the window is really laid out on the screen, so nothing
    // is measured or grabbed before that.
    QVERIFY(QTest::qWaitForWindowExposed(s));
    QRect screen = s->screen()->availableGeometry();
    QVERIFY(s->width() <= screen.width() && s->height() <= screen.height());
    QTabBar* bar = s->TabBar();
    QCOMPARE(bar->count(), 6);
    // When tabs do not fit, the bar scrolls and some of them get rectangles outside its own width.
    // Checking both edges of each tab finds that.
    for (int i = 0; i < bar->count(); ++i)
      QVERIFY2(bar->tabRect(i).left() >= 0 && bar->tabRect(i).right() < bar->width(), qPrintable(bar->tabText(i)));
    QString folder = QString(QT_TESTCASE_BUILDDIR) + "/screenshots";
    // Saving an image does not create its folder, so the folder has to exist first.
    QDir().mkpath(folder);
    QVERIFY(s->grab().save(folder + "/gvmgr-sheet-quota.png"));

    CPage* page = Threshold(*sheet, 3);
    QVERIFY(page);
    // The page has just been switched. Pending layout and paint events must be handled before its
    // widgets are measured.
    QApplication::processEvents();
    auto* slider = In<QSlider>(page->DynamicDialog(CPage::kValue), IDC_TRACKBAR);
    QVERIFY(slider && slider->isVisible());
    for (int v = 0; v <= 100; v += 10) {
      auto* label = page->findChild<QLabel*>(QString("scale%1").arg(v));
      QVERIFY2(label && label->isVisible(), qPrintable(QString::number(v)));
      // Asks the style where the handle would be at value v, without moving the real slider. The
      // expected place thus follows the style in use, and the slider's own value stays unchanged.
      QStyleOptionSlider option;
      option.initFrom(slider);
      option.orientation = Qt::Horizontal;
      option.minimum = slider->minimum();
      option.maximum = slider->maximum();
      option.sliderPosition = option.sliderValue = v;
      option.tickPosition = slider->tickPosition();
      QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
      // The slider and the label can have different parents, so both centres are turned into
      // screen coordinates before they are compared. One pixel of difference is allowed for the
      // rounding of centres to whole numbers.
      int tick = slider->mapToGlobal(handle.center()).x();
      int centre = label->mapToGlobal(label->rect().center()).x();
      QVERIFY2(std::abs(tick - centre) <= 1, qPrintable(QString("%1: label at %2, tick at %3").arg(v).arg(centre).arg(tick)));
      // Drawn whole inside the scale, never cut at its edges.
      QRect inside = label->parentWidget()->rect();
      QVERIFY2(inside.contains(label->geometry()),
               qPrintable(QString("%1: label from %2 to %3, scale 0 to %4")
                              .arg(v)
                              .arg(label->geometry().left())
                              .arg(label->geometry().right())
                              .arg(inside.right())));
    }
    QVERIFY(s->grab().save(folder + "/gvmgr-sheet-threshold4.png"));

    CMailDlg mail(record.GetAction(0)->GetMailInfo());
    mail.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mail));
    for (int id : {IDC_MAIL_TO, IDC_MAIL_CC, IDC_MAIL_SUBJECT}) {
      auto* edit = qobject_cast<QLineEdit*>(mail.Control(id));
      QVERIFY(edit);
      // Measured in average character widths of the box's own font, so the check holds whatever
      // font size is in use.
      QVERIFY2(edit->width() >= 50 * edit->fontMetrics().averageCharWidth(), qPrintable(QString::number(edit->width())));
    }
    QVERIFY(mail.width() <= screen.width());
    QVERIFY(mail.grab().save(folder + "/gvmgr-mail-dialog.png"));
  }

  void addressBookTrimsOneTrailingSemicolon() {
    // A machine of the test's own: the mail library reads its profiles
    // from this machine's registry.
    gvtest::TempDir root("gvmgrsheet");
    // Must come before the dialog is made. The folder is declared first in the test and so
    // outlives the dialog that depends on it.
    GvSetMachineRoot(root.path());
    gv::MailInfo info;
    // Stands in for the user's choice in the address book: type 1 goes to the To box, type 2 to
    // the Cc box, and 0 reports success. Two names of one type show that the separator stays
    // between them while none is left at the end.
    CMailDlg::SetAddressBook([](uint32_t, const std::vector<MailRecipient>&, std::vector<MailRecipient>* chosen) {
      chosen->push_back({1, "Ann"});
      chosen->push_back({1, "Bob"});
      chosen->push_back({2, "Cy"});
      return uint32_t{0};
    });
    CMailDlg dialog(&info);
    dialog.OnAddressBook();
    // The message argument may be evaluated even when the check passes, so the first box is read
    // only if there is one.
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_[0].c_str());
    QCOMPARE(qobject_cast<QLineEdit*>(dialog.Control(IDC_MAIL_TO))->text(), QString("Ann;Bob"));
    QCOMPARE(qobject_cast<QLineEdit*>(dialog.Control(IDC_MAIL_CC))->text(), QString("Cy"));
    QVERIFY(boxes_.empty());
  }

  // The picker asks the server for the drive list and then for the type of each drive, and keeps
  // types 2, 3 and 6. A drive whose query fails is left out and does not stop the listing.
  void pickerOffersFixedRemovableAndRamDrivesOnly() {
    gvtest::TempDir dir("gvmgrsheetpick");
    std::string error;
    QVERIFY2(gvmgrtest::InitConsoleMachine(dir.str(), &error), error.c_str());
    // C: fixed, D: CD-ROM, E: removable, F: network, G: RAM disk, H: whose
    // query fails.
    const std::map<std::string, uint32_t> types = {{"C:\\", 3}, {"D:\\", 5}, {"E:\\", 2},
                                                   {"F:\\", 4}, {"G:\\", 6}, {"H:\\", 0}};
    // Answers the two requests the picker needs. Any other code gets an empty list of replies.
    gvmgrtest::TestQuotaServer server([&](uint32_t code, const gvmgrtest::TestQuotaServer::Bytes& bytes) {
      std::vector<gvmgrtest::TestQuotaServer::Bytes> out;
      if (code == gv::GVGetDevices) {
        gv::GVServerCommunicationFileRec reply;
        reply._uiCode = code;
        // Each name takes four bytes with its terminator, so six names make 24, the number sent as
        // the status. The literal adds one more zero, which ends the list, and sizeof copies that
        // one too. The drives are out of order on purpose, since the picker is expected to sort
        // them.
        const char list[] = "G:\\\0E:\\\0D:\\\0C:\\\0F:\\\0H:\\\0";
        std::memcpy(reply._acText, list, sizeof list);
        reply._uiStatus = 24;
        out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
      } else if (code == gv::GVGetDeviceInfo) {
        gv::GVServerCommunicationParseRec body, reply;
        // Copies no more than the smaller of the two sizes, so a short request is not read past
        // its end and a long one does not overrun the record.
        std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
        reply._uiCode = code;
        auto it = types.find(body._acName);
        reply._uiDriveType = it == types.end() ? 0 : it->second;
        // A drive with type 0 or one not in the table gets the error status 5. H: takes this path.
        reply._uiStatus = it == types.end() || it->second == 0 ? 5 : 0;
        out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
      }
      return out;
    });
    QVERIFY(server.started());
    gv::GVCli client;
    CSelectOutputDirDlg picker;
    picker.SetClient(&client);
    picker.ListDrives();
    QStringList shown;
    for (int i = 0; i < picker.Tree()->topLevelItemCount(); ++i) shown << picker.Tree()->topLevelItem(i)->text(0);
    // Sorted by letter and shown without the backslash.
    QCOMPARE(shown, (QStringList{"C:", "E:", "G:"}));
    QVERIFY(!picker.Control(IDC_DIR_ADD)->isEnabled());
    // Item 1 is E:, as C: comes first. The path gets its backslash back, both in the box and in
    // the member that callers read.
    picker.Tree()->setCurrentItem(picker.Tree()->topLevelItem(1));
    QCOMPARE(qobject_cast<QLineEdit*>(picker.Control(IDC_DIR_PATH))->text(), QString("E:\\"));
    QCOMPARE(picker.m_strPath, std::string("E:\\"));
    client.EndContext();
  }

  void dynamicGroupsShowOneAtATime() {
    ui::PropertySheet sheet("groups");
    auto* page = new CGenDynamicPage("page");
    sheet.AddPage(page);
    // A placeholder that only marks a place: groups added with its id take their origin from its
    // position.
    auto* placement = page->Bind(77, new QWidget(page));
    placement->move(14, 20);
    int builds = 0;
    // The builder shared by two groups. The control's object name is its id in decimal, which is
    // how ControlAs finds it as 5. The count shows how often a group is really built.
    auto edit = [&builds](QWidget* g) {
      ++builds;
      auto* e = new QLineEdit(g);
      e->setObjectName("5");
      e->setMaxLength(2000);
      new QLabel("label", g);
      return true;
    };
    page->AddDynamicDialog(2, edit, 77);
    page->AddDynamicDialog(3, edit, 77);
    QCOMPARE(page->DynamicDialog(2)->Origin(), QPoint(14, 20));
    QVERIFY(page->ShowDynamicDialog(2));
    auto* two = page->DynamicDialog(2)->ControlAs<QLineEdit>(5);
    QString text(1000, QChar('t'));
    two->setText(text);
    // Showing the current group again must neither blank its text nor build it anew.
    QVERIFY(page->ShowDynamicDialog(2));
    QCOMPARE(two->text(), text);
    QVERIFY(page->ShowDynamicDialog(3));
    QCOMPARE(two->text(), QString());
    QVERIFY(!page->DynamicDialog(2)->Visible());
    QVERIFY(!page->ShowDynamicDialog(9));  // never added: the current stays
    QCOMPARE(page->CurrentDynamicDialog(), page->DynamicDialog(3));
    QVERIFY(page->ShowDynamicDialog(2));
    QCOMPARE(two->text(), text);
    // Group 2 was shown three times and group 3 once, yet each was built a single time. Building
    // again would lose what had been typed.
    QCOMPARE(builds, 2);
    // A group that cannot be built shows nothing and is tried again.
    int tries = 0;
    // Fails on the first call and succeeds on the second, so tries ends at 2.
    page->AddDynamicDialog(4, [&tries](QWidget*) { return ++tries > 1; }, 0);
    QVERIFY(!page->ShowDynamicDialog(4));
    // The failed build must not take away the group that was on view, so group 2 is still the
    // current one.
    QCOMPARE(page->CurrentDynamicDialog(), page->DynamicDialog(2));
    QVERIFY(page->ShowDynamicDialog(4));
    QCOMPARE(tries, 2);
  }
};

// Supplies main with a QApplication, which the widgets need. The class with Q_OBJECT is defined in
// this source file, so its generated meta-object code has to be included after it.
QTEST_MAIN(SheetTest)
#include "qtest_sheet.moc"
