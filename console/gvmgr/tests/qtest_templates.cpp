// GVMgr's quota templates (offscreen, labels console gui): templates
// written through the Templates dialog and read back round-trip byte for
// byte in the user's registry file; the reading rules of each value; the
// name rule that keeps templates out of the console's own profile sections
// and other keys; the dialog's New, Copy, Modify, Delete, Apply and Close
// with when the registry changes; ApplyTemplate keeping the record id.
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <fstream>
#include <sstream>

#include "ByteCount.h"
#include "EntrySheet.h"
#include "GVMgrApp.h"
#include "GVMgrTestKit.h"
#include "MainFrame.h"
#include "Resources.h"
#include "Templates.h"
#include "gvtest/TempDir.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/Registry.h"

using namespace gvmgr;
using gv::GravonelActionRec;
using gv::GravonelBaseDbRec;
using gv::GravonelDbRec;

namespace {

// Root key below which the tests find the templates' own keys, such as Gold\Threshold5; init()
// deletes this whole tree so that no test sees values left by the one before.
constexpr char kRoot[] = "Software\\Corvath\\Gravonel";

// Deletes a key with everything below it.
void DeleteTree(const std::string& path) {
  // A key that cannot be opened ends the call quietly, so init() also works when the root does not
  // exist yet.
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  // The names are collected first and the deleting starts only after the loop, because removing a
  // subkey during the enumeration would shift the indexes and skip some of its neighbours.
  std::vector<std::string> subkeys;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // RegEnumKeyExA takes the buffer size in this variable and replaces it with the length of the
    // name, so it has to be set again for each round.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.push_back(name);
  }
  RegCloseKey(key);
  // Children go before the parent, since RegDeleteKeyA refuses a key that still has subkeys.
  for (const std::string& s : subkeys) DeleteTree(path + "\\" + s);
  RegDeleteKeyA(HKEY_CURRENT_USER, path.c_str());
}

bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Creates the key when it is missing and writes one value. A failing QCOMPARE leaves only this
// helper: the test is marked as failed, but the caller runs on.
void SetValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  QCOMPARE(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
           LONG(ERROR_SUCCESS));
  RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
}

void SetText(const std::string& path, const char* name, const std::string& text) {
  // The size given to the registry counts the terminating null, hence the extra byte.
  SetValue(path, name, REG_SZ, text.c_str(), DWORD(text.size() + 1));
}

// A value's type and bytes; false when missing.
bool GetValue(const std::string& path, const char* name, DWORD* type, std::vector<uint8_t>* data) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // The first query passes no buffer and only learns the size; the second one, into a vector of
  // that size, fetches the bytes. Text therefore comes back with its terminating null, which the
  // comparisons have to count.
  LONG rc = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    data->assign(size, 0);
    rc = RegQueryValueExA(key, name, nullptr, type, data->data(), &size);
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// OK and Cancel as the dialog's buttons give them.
void Accept(QDialog& dialog) { dialog.accept(); }
// Going through the QDialog reference uses virtual dispatch, so the dialog's own override runs
// with its checks, messages and saving.
void Reject(QDialog& dialog) { dialog.reject(); }

// Reads the user's registry file whole and in binary mode, so that two states can be compared
// without newline translation. A file that cannot be opened gives an empty string, so a caller
// should also check for some expected content.
std::string HiveBytes() {
  std::ifstream in(GvRegUserHivePath(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A template that uses every field the store keeps: thresholds ordered,
// texts at their longest, every report bit, pop-up and event log, mail
// fields with arbitrary bytes.
GravonelDbRec FullTemplate() {
  GravonelDbRec r;
  // Five binary gigabytes plus 7: too large for 32 bits and not a round multiple, so that both a
  // truncated and a rounded quota would show.
  r.SetPermQuota(5368709120ull + 7);
  r.SetOverDraft(1048576);
  r.TurnAttributeOn(GravonelBaseDbRec::eCompleteIORegardlessOfQuota | GravonelBaseDbRec::eDoNotEnforceQuota |
                    GravonelBaseDbRec::eExcludeFromDefaultQuota | GravonelBaseDbRec::eSendDiskFullError);
  // The percents must fall from first to last. The dialog puts thresholds in order at OK, so
  // another order would make the record it stores differ from this one.
  const uint8_t percents[5] = {100, 90, 75, 50, 0};
  r.SetThreshPercent1(percents[0]);
  r.SetThreshPercent2(percents[1]);
  r.SetThreshPercent3(percents[2]);
  r.SetThreshPercent4(percents[3]);
  r.SetThreshPercent5(percents[4]);
  const uint32_t levels[5] = {GravonelActionRec::eInformationalError, GravonelActionRec::eWarningError,
                              GravonelActionRec::eSevereError, GravonelActionRec::eWarningError,
                              GravonelActionRec::eSevereError};
  const uint32_t formats[5] = {GravonelActionRec::eAsciiFormat, GravonelActionRec::eHtmlFormat,
                               GravonelActionRec::eCommaDelimitedFormat, GravonelActionRec::eAsciiFormat,
                               GravonelActionRec::eHtmlFormat};
  // The loop counter goes into the texts, sizes and mail bytes, so a threshold stored under the
  // wrong number does not compare equal.
  for (int n = 0; n < 5; ++n) {
    GravonelActionRec* a = r.GetAction(n);
    // The first message has 1023 characters, the longest that readingRules() shows to be accepted.
    // The others carry quotes and a backslash, characters that a text form of the registry has to
    // escape.
    std::string message = n == 0 ? std::string(1023, 'm') : "Usage of %o is %p \"quoted\" \\ back";
    a->SetMessage(message.c_str());
    a->SetServerName(n == 1 ? std::string(259, 's').c_str() : "LOGHOST");
    a->SetPolicyToExecute(n == 2 ? std::string(1023, 'c').c_str() : "/usr/bin/logger over");
    // Gives a different amount for each threshold: n = 0 gives 3145728 and n = 4 gives 15728640 +
    // 4 = 15728644.
    a->SetAdjustQuota(3145728ull * (n + 1) + n);
    a->TurnPolicyFlagOn(levels[n] | formats[n]);
    // Thresholds 0, 2 and 4 take one set of flags, 1 and 3 the other. Together they cover all the
    // flags named here, while each threshold also has some that must come back clear.
    if (n % 2 == 0)
      a->TurnPolicyFlagOn(GravonelActionRec::eSendToEventLog | GravonelActionRec::eNotifyUserWithPopup |
                          GravonelActionRec::eMailReport | GravonelActionRec::eAgedFilesReport |
                          GravonelActionRec::eDirUsageReport | GravonelActionRec::eDuplicatesReport |
                          GravonelActionRec::eLargeFilesReport);
    else
      a->TurnPolicyFlagOn(GravonelActionRec::eLastAccessReport | GravonelActionRec::eNewFilesReport |
                          GravonelActionRec::eUsageByOwnerReport | GravonelActionRec::eSummaryReport);
    gv::MailInfo* m = a->GetMailInfo();
    for (size_t i = 0; i < gv::MailInfo::kProfileSize; ++i) {
      // The cast wraps at 256, so for n = 0 the bytes run 0, 7, 14 and on to 252, then 3. The very
      // first byte is zero there, which a store treating the profile as text would take for its
      // end.
      m->_aucMailProfile[i] = uint8_t(i * 7 + n);
      m->_aucMailPassword[i] = uint8_t(255 - i - n);
    }
    // strcpy touches only the text and its null. The records are compared with memcmp, so the
    // bytes behind each text count too and must come back as a fresh record has them.
    std::strcpy(m->_pcFileToMail, "C:\\Reports\\Daily");
    std::strcpy(m->_pcUserToMail, n == 3 ? std::string(256, 'u').c_str() : "Ann;Bob");
    std::strcpy(m->_pcSubject, "Quota of %o");
    std::strcpy(m->_pcCCToMail, "Carl");
  }
  return r;
}

}  // namespace

// Tests that drive the dialogs without a user: hooks set once in initTestCase() answer the message
// boxes, modal dialogs and template sheet from the fields below and log what was asked. init()
// resets those fields before each test, so a test sets just the answers it needs.
class TemplatesTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_{"gvmgrtempl"};
  // Message boxes in the order they were shown, with text and type.
  std::vector<ui::MessageBoxCall> boxes_;
  // Answer given to Yes/No boxes; other boxes are answered with OK.
  int box_answer_ = ui::IDYES;
  // Names the Template Name dialog is answered with, in order ("" cancels).
  std::vector<std::string> names_;
  // Object names of the modal dialogs that were run, in order.
  std::vector<std::string> dialogs_;
  // Captions handed to the template sheet hook. Its size also tells how often a sheet was run.
  std::vector<std::string> captions_;
  // Plays the user in the template's property sheet: edits the record in place and returns IDOK or
  // IDCANCEL. When empty, the sheet is cancelled.
  std::function<int(GravonelDbRec*)> sheet_;
  // Answers the other modal dialogs (the real property sheet).
  std::function<int(QDialog&)> other_;

 private slots:
  void initTestCase() {
    std::string error;
    QVERIFY2(gvmgrtest::InitConsoleMachine(dir_.str(), &error), error.c_str());
    LoadStrings();
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call);
      // The low four bits hold the set of buttons. Masking drops the icon bits, so the delete
      // question, MB_YESNO with MB_ICONQUESTION, is still recognized as a Yes/No box.
      return (call.type & 0xF) == ui::MB_YESNO ? box_answer_ : ui::IDOK;
    });
    ui::SetModalAnswerer([this](QDialog& dialog) {
      dialogs_.push_back(dialog.objectName().toStdString());
      if (auto* names = qobject_cast<CTemplateNameDlg*>(&dialog)) {
        std::string name = names_.empty() ? "" : names_.front();
        // Each run of the name dialog uses up one name, and an empty queue counts as Cancel.
        if (!names_.empty()) names_.erase(names_.begin());
        if (name.empty()) return int(ui::IDCANCEL);
        names->Edit()->setText(QString::fromStdString(name));
        Accept(*names);
        // Accept() runs the dialog's own name check, so a refused name leaves the result at
        // Rejected and is passed on as Cancel instead of keeping the test waiting.
        return names->result() == QDialog::Accepted ? int(ui::IDOK) : int(ui::IDCANCEL);
      }
      return other_ ? other_(dialog) : int(ui::IDCANCEL);
    });
    SetTemplateSheetRunner([this](QWidget*, const std::string& caption, GravonelDbRec* record) {
      captions_.push_back(caption);
      return sheet_ ? sheet_(record) : int(ui::IDCANCEL);
    });
  }

  // Qt Test calls this before each test function and before each row of a data-driven one, so the
  // counts of boxes and captions start from zero there as well.
  void init() {
    DeleteTree(kRoot);
    boxes_.clear();
    names_.clear();
    dialogs_.clear();
    captions_.clear();
    sheet_ = nullptr;
    other_ = nullptr;
    box_answer_ = ui::IDYES;
  }

  // Written through the dialog, read back by the Templates command's
  // loader, and written again through the dialog: the registry file is the
  // same byte for byte and the record read back equals the one written.
  void roundTripThroughTheDialogIsByteForByte() {
    gvmgrtest::Console console;
    const GravonelDbRec written = FullTemplate();
    // The registry tree was just wiped, so the map starts empty and Gold is the only template in
    // the later checks.
    QVERIFY(EnsureTemplateMap(&console.app));
    {
      // With false the dialog can be used to apply a template; with true it only manages them and
      // its OK button stays disabled.
      CTemplatesDlg dialog(false, console.frame);
      dialog.OnInitDialog();
      names_ = {"Gold"};
      sheet_ = [&](GravonelDbRec* record) {
        *record = written;
        return int(ui::IDOK);
      };
      dialog.OnNew();
      QCOMPARE(captions_, std::vector<std::string>{"Gravonel - properties for template Gold"});
      QVERIFY(dialog.Modified());
      Accept(dialog);  // Apply
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      QVERIFY(dialog.Chosen());
      // Chosen() is compared as raw bytes, so the dialog has to hand over the whole record
      // unchanged, not just equal field values.
      QCOMPARE(std::memcmp(dialog.Chosen(), &written, sizeof written), 0);
    }
    // No SaveTemplates() call comes before this: accepting the dialog has already written the
    // store. The search for the Threshold5 key also rules out comparing two empty files at the
    // end.
    const std::string first = HiveBytes();
    QVERIFY(first.find("\\Gravonel\\Gold\\Threshold5]") != std::string::npos);
    // Each name in the stored list is followed by a semicolon, the last one included.
    QCOMPARE(ui::Profile::GetString("Template", "Template_Name", ""), std::string("Gold;"));

    // Values as the store gives them.
    DWORD type = 0;
    std::vector<uint8_t> data;
    const std::string quota = TemplateKeyPath("Gold") + "\\Quota";
    QVERIFY(GetValue(quota, "PermQuota", &type, &data));
    QCOMPARE(type, DWORD(REG_SZ));
    // Ten digits and the null make 11 bytes; the explicit length keeps that null in the expected
    // string.
    QCOMPARE(std::string(data.begin(), data.end()), std::string("5368709127", 11));
    QVERIFY(GetValue(quota, "Enforce", &type, &data));
    // The stored word has the opposite sense of the flag: eDoNotEnforceQuota set in the record
    // becomes Enforce = no.
    QCOMPARE(std::string(data.begin(), data.end()), std::string("no", 3));
    const std::string t1 = TemplateKeyPath("Gold") + "\\Threshold1";
    QVERIFY(GetValue(t1, "Threshold", &type, &data));
    QCOMPARE(type, DWORD(REG_DWORD));
    // The percent is a single byte in the record but is stored as a four-byte little-endian
    // number.
    QCOMPARE(data, (std::vector<uint8_t>{100, 0, 0, 0}));
    QVERIFY(GetValue(t1, "Profile", &type, &data));
    QCOMPARE(type, DWORD(REG_BINARY));
    QCOMPARE(data.size(), size_t(81));
    // Key numbers start at 1 and action indexes at 0, so Threshold1 belongs to GetAction(0) and
    // Threshold3 below to GetAction(2).
    QCOMPARE(std::memcmp(data.data(), written.GetAction(0)->GetMailInfo()->_aucMailProfile, 81), 0);
    QVERIFY(GetValue(t1, "Error", &type, &data));
    QCOMPARE(std::string(data.begin(), data.end()), std::string("Informational", 14));
    QVERIFY(GetValue(TemplateKeyPath("Gold") + "\\Threshold3", "Format", &type, &data));
    QCOMPARE(std::string(data.begin(), data.end()), std::string("Comma", 6));

    // Read back as the Templates command loads it.
    console.app.templateMap.reset();
    // The map was dropped just before, so this load has to take the record from the registry;
    // otherwise the comparison would only see the copy still in memory.
    QVERIFY(EnsureTemplateMap(&console.app));
    QCOMPARE(console.app.templateMap->size(), size_t(1));
    const GravonelDbRec& read = *console.app.templateMap->at("Gold");
    QCOMPARE(std::memcmp(&read, &written, sizeof written), 0);

    // Written again through the dialog (Modify, OK without a change).
    {
      CTemplatesDlg dialog(true, console.frame);
      dialog.OnInitDialog();
      QCOMPARE(dialog.List()->count(), 1);
      sheet_ = [](GravonelDbRec*) { return int(ui::IDOK); };
      dialog.OnModify();
      // Leaving the sheet with OK counts as a modification even when no field was changed.
      QVERIFY(dialog.Modified());
      QVERIFY(!dialog.Button(ui::IDOK)->isEnabled());  // manage only
      Reject(dialog);  // Close hands the map the copies; the store is written at exit
    }
    console.app.SaveTemplates();
    // Closing does not write the store, so this compares the file after SaveTemplates() has
    // written the record that was read back. A field that loses or gains a byte on the way would
    // show here.
    QCOMPARE(HiveBytes(), first);
  }

  // Each value read by its own rule; missing keys and values leave the
  // cleared record's defaults.
  void readingRules() {
    const std::string base = TemplateKeyPath("T");
    GravonelDbRec r;
    ReadTemplate("T", &r);
    const GravonelDbRec cleared;
    // Reading a template without keys must leave the record exactly as its constructor made it.
    QCOMPARE(std::memcmp(&r, &cleared, sizeof r), 0);
    QCOMPARE(r.GetAttributes(), uint32_t(0));  // enforced

    // The words are matched without regard to case: YES and Yes count as yes, and severe below is
    // found as well.
    SetText(base + "\\Quota", "Enforce", "YES");
    SetText(base + "\\Quota", "Complete", "Yes");
    // The largest 64-bit number, 2^64 - 1, must be read without overflow.
    SetText(base + "\\Quota", "PermQuota", "18446744073709551615");
    SetText(base + "\\Quota", "OverDraft", std::string(300, '1'));  // too long: default
    SetText(base + "\\Threshold1", "Error", "severe");
    // An unknown format word falls back to ASCII, unlike a missing value, which sets no format bit
    // at all (see Threshold3).
    SetText(base + "\\Threshold1", "Format", "pdf");
    // With its null this text needs 1025 bytes. It is dropped as a whole, not cut, and the message
    // stays empty.
    SetText(base + "\\Threshold1", "Message", std::string(1024, 'x'));  // longer than the field
    SetText(base + "\\Threshold2", "Error", "warning");
    SetText(base + "\\Threshold2", "Format", "html");
    SetText(base + "\\Threshold2", "Message", std::string(1023, 'y'));
    SetText(base + "\\Threshold2", "Notify", "yes");
    // Only the low byte of the stored number reaches the percent field: 0x1234 is read as 0x34.
    uint32_t value = 0x1234;
    SetValue(base + "\\Threshold2", "Threshold", REG_DWORD, &value, 4);
    SetText(base + "\\Threshold3", "Send", "yes");
    ReadTemplate("T", &r);
    QCOMPARE(r.GetPermQuota(), UINT64_MAX);
    QCOMPARE(r.GetOverDraft(), uint64_t(0));
    // Enforce = YES adds no bit, so Complete alone makes up the attributes.
    QCOMPARE(r.GetAttributes(), uint32_t(GravonelBaseDbRec::eCompleteIORegardlessOfQuota));
    QCOMPARE(r.GetAction(0)->GetPolicyFlags(),
             uint32_t(GravonelActionRec::eSevereError | GravonelActionRec::eAsciiFormat));
    QCOMPARE(std::string(r.GetAction(0)->GetMessageA()), std::string());
    QCOMPARE(r.GetAction(1)->GetPolicyFlags(), uint32_t(GravonelActionRec::eWarningError | GravonelActionRec::eHtmlFormat |
                                                        GravonelActionRec::eNotifyUserWithPopup));
    QCOMPARE(std::string(r.GetAction(1)->GetMessageA()), std::string(1023, 'y'));
    // Threshold3 has just its Send value, so the event log bit is its only flag.
    QCOMPARE(r.GetThreshPercent2(), uint8_t(0x34));
    // A missing Error or Format sets no bit.
    QCOMPARE(r.GetAction(2)->GetPolicyFlags(), uint32_t(GravonelActionRec::eSendToEventLog));

    SetText(base + "\\Quota", "Enforce", "no");
    ReadTemplate("T", &r);
    QVERIFY(r.IsAttributeSet(GravonelBaseDbRec::eDoNotEnforceQuota));
    // An unrecognized word does not bring enforcement back: the attribute is still set after this
    // read.
    SetText(base + "\\Quota", "Enforce", "maybe");
    ReadTemplate("T", &r);
    QVERIFY(r.IsAttributeSet(GravonelBaseDbRec::eDoNotEnforceQuota));
  }

  void nameListAndLoading() {
    // B has no semicolon after it and is therefore not taken as a name. A is loaded although it
    // has no keys of its own, which gives a record with default values.
    ui::Profile::WriteString("Template", "Template_Name", "A;B");
    auto map = LoadTemplateStore();
    QCOMPARE(map->size(), size_t(1));
    QVERIFY(map->count("A"));
    SaveTemplateStore(*map);
    QCOMPARE(ui::Profile::GetString("Template", "Template_Name", "?"), std::string("A;"));
    // A is still in the stored list but no longer in the map; saving this difference is what
    // removes its key.
    map->clear();
    SaveTemplateStore(*map);
    // The default "?" differs from an empty list, so the check shows that an empty value was read
    // and not a missing one.
    QCOMPARE(ui::Profile::GetString("Template", "Template_Name", "?"), std::string());
    QVERIFY(!KeyExists(TemplateKeyPath("A")));
  }

  void nameRule_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("plain") << "Gold" << "";
    // Only a full match with a section name is refused: Report is taken, Reports is free.
    QTest::newRow("like a section but longer") << "Reports" << "";
    // A single dot is allowed; it takes two in a row to be refused.
    QTest::newRow("dots inside a word") << "v1.2" << "";
    QTest::newRow("empty") << "" << "You must enter a new template name";
    QTest::newRow("semicolon") << "a;b" << "Template name can not have character ';'.";
    QTest::newRow("backslash") << "a\\b" << "Template name can not have the characters '\\' or '/', nor '..'.";
    QTest::newRow("slash") << "a/b" << "Template name can not have the characters '\\' or '/', nor '..'.";
    QTest::newRow("dot dot") << ".." << "Template name can not have the characters '\\' or '/', nor '..'.";
    QTest::newRow("dot dot inside") << "x..y" << "Template name can not have the characters '\\' or '/', nor '..'.";
    // Section names are refused in whatever case they are typed, and the message repeats the name
    // as the user wrote it.
    for (const char* s : {"Management", "mainwnd", "BARSTATE", "Monitor", "Report", "ReportObject", "reportuser",
                          "Template"})
      QTest::newRow(s) << s << QString("Template name %1 is used by the console's own settings.").arg(s);
  }
  void nameRule() {
    QFETCH(QString, name);
    QFETCH(QString, message);
    QCOMPARE(QString::fromStdString(TemplateNameError(name.toStdString())), message);
    // The Template Name dialog says the same and stays open.
    CTemplateNameDlg dialog;
    dialog.Edit()->setText(name);
    Accept(dialog);
    if (message.isEmpty()) {
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      QCOMPARE(QString::fromStdString(dialog.Name()), name);
    } else {
      // A refused name leaves the dialog's result at its initial value, which equals Rejected, and
      // exactly one box gives the reason.
      QCOMPARE(dialog.result(), int(QDialog::Rejected));
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(QString::fromStdString(boxes_[0].text), message);
    }
  }

  // A stored list that names a profile section (written by an older
  // console) neither loads that name nor lets the writer delete the
  // section's key with the console's settings in it.
  void aSectionNameInTheStoredListLeavesTheSectionAlone() {
    ui::Profile::WriteString("Management", "Computer", "ALPHA;");
    // Of the three names only Gold passes the name rule; Management is a section of the profile
    // and the last one consists of two dots.
    ui::Profile::WriteString("Template", "Template_Name", "Management;Gold;..;");
    auto map = LoadTemplateStore();
    QCOMPARE(map->size(), size_t(1));
    QVERIFY(map->count("Gold"));
    map->erase("Gold");
    // The writer removes keys of listed names that the map lacks. Gold may go that way, but
    // Management has to be left out, or the Computer value set above would be lost.
    SaveTemplateStore(*map);
    QCOMPARE(ui::Profile::GetString("Management", "Computer", ""), std::string("ALPHA;"));
    QCOMPARE(ui::Profile::GetString("Template", "Template_Name", "?"), std::string());
  }

  void newCopyAndDuplicates() {
    gvmgrtest::Console console;
    QVERIFY(EnsureTemplateMap(&console.app));
    CTemplatesDlg dialog(false, console.frame);
    dialog.OnInitDialog();
    // With an empty list nothing is selected, so New is the only one of these buttons that can be
    // used.
    for (int id : {int(ui::IDOK), int(IDC_TEMPLATE_DELETE), int(IDC_TEMPLATE_MODIFY), int(IDC_TEMPLATE_COPY)})
      QVERIFY(!dialog.Button(id)->isEnabled());
    QVERIFY(dialog.Button(IDC_TEMPLATE_NEW)->isEnabled());
    // New, with its thresholds put in order at OK.
    names_ = {"silver"};
    // Percents are given in rising order on purpose: 50 and 90 must be stored as 90 and 50, and
    // the message of the second action has to move to the first along with its percent.
    sheet_ = [](GravonelDbRec* r) {
      r->SetPermQuota(1024);
      r->SetThreshPercent1(50);
      r->SetThreshPercent2(90);
      r->GetAction(1)->SetMessage("ninety");
      return int(ui::IDOK);
    };
    dialog.OnNew();
    QCOMPARE(dialog.List()->count(), 1);
    for (int id : {int(ui::IDOK), int(IDC_TEMPLATE_DELETE), int(IDC_TEMPLATE_MODIFY), int(IDC_TEMPLATE_COPY)})
      QVERIFY(dialog.Button(id)->isEnabled());
    // The same name in other letters is a duplicate; no sheet runs.
    names_ = {"SILVER"};
    dialog.OnNew();
    QCOMPARE(boxes_.back().text, std::string("Duplicate template name."));
    // Still one caption, from silver: the duplicate was refused before a sheet was opened.
    QCOMPARE(captions_.size(), size_t(1));
    // A cancelled sheet adds nothing.
    names_ = {"Bronze"};
    sheet_ = nullptr;
    dialog.OnNew();
    QCOMPARE(dialog.List()->count(), 1);
    // Copy without a sheet, selected afterwards.
    names_ = {"Alpha"};
    dialog.OnCopy();
    QCOMPARE(dialog.List()->count(), 2);
    QCOMPARE(dialog.List()->item(0)->text(), QString("Alpha"));  // sorted ignoring case
    QCOMPARE(dialog.List()->currentItem()->text(), QString("Alpha"));
    Accept(dialog);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.Chosen());
    // Chosen() points at the record owned by the application's map, not at a copy, so it is valid
    // only as long as that entry is.
    QCOMPARE(dialog.Chosen(), console.app.templateMap->at("Alpha").get());
    const GravonelDbRec& silver = *console.app.templateMap->at("silver");
    QCOMPARE(silver.GetThreshPercent1(), uint8_t(90));
    QCOMPARE(std::string(silver.GetAction(0)->GetMessageA()), std::string("ninety"));
    // The copy was made from the record already put in order, so both are equal byte for byte.
    QCOMPARE(std::memcmp(&silver, console.app.templateMap->at("Alpha").get(), sizeof silver), 0);
    QCOMPARE(ui::Profile::GetString("Template", "Template_Name", ""), std::string("Alpha;silver;"));
    QVERIFY(KeyExists(TemplateKeyPath("Alpha") + "\\Threshold5"));
  }

  void deleteApplyAndClose() {
    gvmgrtest::Console console;
    console.app.templateMap = std::make_unique<TemplateMap>();
    for (const char* n : {"One", "Two", "Three"}) {
      auto r = std::make_unique<GravonelDbRec>();
      r->SetPermQuota(1);
      (*console.app.templateMap)[n] = std::move(r);
    }
    console.app.SaveTemplates();
    QVERIFY(KeyExists(TemplateKeyPath("One")));

    // Confirm Delete on: No keeps the template.
    console.app.confirmDelete = true;
    {
      CTemplatesDlg dialog(false, console.frame);
      dialog.OnInitDialog();
      // The list is sorted One, Three, Two, and the dialog opens with its first row selected.
      QCOMPARE(dialog.List()->currentItem()->text(), QString("One"));
      box_answer_ = ui::IDNO;
      dialog.OnDelete();
      QCOMPARE(boxes_.back().text, std::string("Delete templete One?"));
      QCOMPARE(boxes_.back().type, unsigned(ui::MB_YESNO | ui::MB_ICONQUESTION));
      QCOMPARE(dialog.List()->count(), 3);
      box_answer_ = ui::IDYES;
      dialog.OnDelete();
      QCOMPARE(dialog.List()->count(), 2);
      // Deleting leaves no row selected, so the buttons that work on a selection are disabled
      // again.
      QVERIFY(!dialog.Button(ui::IDOK)->isEnabled());
      QVERIFY(!dialog.Button(IDC_TEMPLATE_DELETE)->isEnabled());
      // Apply without a selection says so and stays open.
      Accept(dialog);
      QCOMPARE(boxes_.back().text, std::string("No template selected."));
      QCOMPARE(dialog.result(), 0);
      // Row 0 is now Three. With a selection Apply succeeds, and it saves the earlier deletion
      // too.
      dialog.List()->setCurrentRow(0);
      Accept(dialog);
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    // Deleted with Apply: its keys are gone at once.
    QVERIFY(!KeyExists(TemplateKeyPath("One")));
    QCOMPARE(ui::Profile::GetString("Template", "Template_Name", ""), std::string("Three;Two;"));

    // Confirm Delete off: no question; deleted with Close: the keys stay
    // until the map is saved at exit.
    console.app.confirmDelete = false;
    // The log already holds boxes from the first dialog, so the check compares against this count
    // and not against zero.
    size_t boxes = boxes_.size();
    {
      CTemplatesDlg dialog(true, console.frame);
      dialog.OnInitDialog();
      dialog.OnDelete();
      QCOMPARE(boxes_.size(), boxes);
      // Close still hands the changed list to the map, which then holds only Two, but it chooses
      // no template and leaves the registry alone.
      Reject(dialog);
      QVERIFY(!dialog.Chosen());
    }
    QCOMPARE(console.app.templateMap->size(), size_t(1));
    QVERIFY(KeyExists(TemplateKeyPath("Three")));
    // Leaving the application saves the map, and only now do the keys of Three disappear.
    console.app.ExitInstance();
    QVERIFY(!KeyExists(TemplateKeyPath("Three")));
    QVERIFY(KeyExists(TemplateKeyPath("Two") + "\\Quota"));
  }

  // Close without a change leaves the map as it was; the Options command
  // loads the names once and runs the dialog.
  void templatesCommandRunsTheDialog() {
    ui::Profile::WriteString("Template", "Template_Name", "Small;");
    gvmgrtest::Console console;
    // other_ is empty here, so the hook cancels the dialog at once; only the loading and the
    // dialog's start are tested.
    console.frame->OnTemplates();
    QCOMPARE(dialogs_, std::vector<std::string>{"235"});
    QVERIFY(console.app.templateMap);
    QVERIFY(console.app.templateMap->count("Small"));
  }

  // New runs the entry's property sheet itself: the quota page in template
  // mode (no Device Capacity) and the five threshold pages.
  void newThroughTheRealSheet() {
    gvmgrtest::Console console;
    QVERIFY(EnsureTemplateMap(&console.app));
    // Without a runner the dialog opens the real property sheet, which arrives at other_ through
    // the modal hook. The runner is set again right after OnNew(), and no check that could leave
    // the test early may come between the two.
    SetTemplateSheetRunner(nullptr);
    std::string title;
    bool capacity = true;
    int pages = 0;
    // The lambda holds references to locals of this test, so it must not be called after the test
    // ends; init() clears it before the next one.
    other_ = [&](QDialog& dialog) {
      auto* sheet = qobject_cast<ui::PropertySheet*>(&dialog);
      if (!sheet) return int(ui::IDCANCEL);
      title = sheet->windowTitle().toStdString();
      pages = sheet->PageCount();
      sheet->SetActivePage(0);
      QWidget* page = sheet->Page(0);
      capacity = ui::Dialog::Control(page, IDC_DEVICE_CAPACITY)->isEnabled();
      qobject_cast<QLineEdit*>(ui::Dialog::Control(page, IDC_PERM_QUOTA))->setText("3");
      qobject_cast<QComboBox*>(ui::Dialog::Control(page, IDC_PERM_UNIT))->setCurrentIndex(kUnitMegabytes);
      return sheet->PressOK() ? int(ui::IDOK) : int(ui::IDCANCEL);
    };
    CTemplatesDlg dialog(true, console.frame);
    dialog.OnInitDialog();
    names_ = {"Plain"};
    dialog.OnNew();
    // The same runner as in initTestCase(), put back for the tests that follow; a change to one
    // has to be made in the other.
    SetTemplateSheetRunner([this](QWidget*, const std::string& caption, GravonelDbRec* record) {
      captions_.push_back(caption);
      return sheet_ ? sheet_(record) : int(ui::IDCANCEL);
    });
    QCOMPARE(title, std::string("Gravonel - properties for template Plain"));
    // One quota page and five threshold pages.
    QCOMPARE(pages, 6);
    QVERIFY(!capacity);
    QCOMPARE(dialog.List()->count(), 1);
    Reject(dialog);
    // The sheet was given 3 in megabytes, stored as 3 * 1048576 = 3145728 bytes.
    QCOMPARE(console.app.templateMap->at("Plain")->GetPermQuota(), uint64_t(3145728));
  }

  void applyTemplateKeepsTheRecordId() {
    GravonelDbRec record;
    record.SetRecordId(4711);
    record.SetPermQuota(1);
    GravonelDbRec templ = FullTemplate();
    templ.SetRecordId(12);
    ApplyTemplate(&record, templ);
    QCOMPARE(record.GetRecordId(), uint32_t(4711));
    QCOMPARE(record.GetPermQuota(), templ.GetPermQuota());
    // With the ids made equal, the byte comparison shows that the id is the only thing
    // ApplyTemplate() did not take from the template.
    templ.SetRecordId(4711);
    QCOMPARE(std::memcmp(&record, &templ, sizeof record), 0);
  }

  void cleanupTestCase() {
    // The hooks capture this object, so they are removed before it is destroyed.
    SetTemplateSheetRunner(nullptr);
    ui::SetModalAnswerer(nullptr);
    ui::SetMessageBoxAnswerer(nullptr);
  }
};

// The test class is declared in a source file and not in a header, so its moc output has to be
// included here, after the class.
QTEST_MAIN(TemplatesTest)
#include "qtest_templates.moc"
