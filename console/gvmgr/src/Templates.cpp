// Quota templates: the registry store, the Templates dialog and the Template
// Name dialog.
#include "Templates.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "DialogButtons.h"
#include "EntrySheet.h"
#include "GVMgrApp.h"
#include "Resources.h"
#include "console/ConsoleHelpers.h"
#include "gv/NumberText.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"
#include "win32/Registry.h"

namespace gvmgr {
namespace {

using gv::GravonelActionRec;
using gv::GravonelBaseDbRec;
using gv::GravonelDbRec;

// Keeps quota templates as registry keys under the current user, with a profile entry listing
// their names, and lets an administrator edit them in a dialog. Loading reads that list and builds
// a map from name to record, which the application object holds. The Templates dialog copies each
// record out of the map, edits only its copies and moves them back when it closes with changes.
// Saving deletes the keys of names that have gone, writes the rest and then rewrites the list. One
// name check guards the name dialog, the loader, the writer and the deletion, because a name
// becomes part of a key path.
constexpr char kTemplateRoot[] = "SOFTWARE\\Corvath\\Gravonel";
constexpr char kListSection[] = "Template";
// One profile entry holds the names of all stored templates, each ended by ";". A template whose
// name is not in it is not loaded, even if its keys exist.
constexpr char kListEntry[] = "Template_Name";
// Limits typing in the name field only; TemplateNameError does not check length.
constexpr int kNameChars = 40;

// The console's own profile sections: a template of one of these names
// would write into (and at its deletion remove) the console's settings.
const char* const kProfileSections[] = {"Management", "MainWnd",      "BarState",   "Monitor",
                                        "Report",     "ReportObject", "ReportUser", "Template"};

constexpr char kDuplicateName[] = "Duplicate template name.";
constexpr char kDeleteQuestion[] = "Delete templete %s?";
constexpr char kNoneSelected[] = "No template selected.";
constexpr char kEmptyName[] = "You must enter a new template name";
constexpr char kSemicolon[] = "Template name can not have character ';'.";
constexpr char kPathCharacters[] = "Template name can not have the characters '\\' or '/', nor '..'.";
constexpr char kSectionName[] = "Template name %s is used by the console's own settings.";
constexpr char kSheetCaption[] = "Gravonel - properties for template %s";

// Holds the replacement for the property sheet. While it is empty, EditRecord shows the real
// QuotaSheet.
TemplateSheetRunner& SheetRunner() {
  static TemplateSheetRunner runner;
  return runner;
}

// The report bits of a threshold key, in the order they are written.
struct FlagValue {
  // Doubles as the registry value name, so changing one makes values already stored under the old
  // name unreadable.
  const char* name;
  uint32_t bit;
};
// WriteTemplate and ReadTemplate both walk this table, so a report added here is both stored and
// loaded.
const FlagValue kReportValues[] = {
    {"Aged", GravonelActionRec::eAgedFilesReport},        {"DirUsage", GravonelActionRec::eDirUsageReport},
    {"Duplicates", GravonelActionRec::eDuplicatesReport}, {"Large", GravonelActionRec::eLargeFilesReport},
    {"LastAccess", GravonelActionRec::eLastAccessReport}, {"New", GravonelActionRec::eNewFilesReport},
    {"UsageByOwner", GravonelActionRec::eUsageByOwnerReport}, {"Summary", GravonelActionRec::eSummaryReport},
};

// Replaces only the first "%s" and does not scan the inserted text again, so a template name that
// itself contains "%" is shown as typed.
std::string Format(const char* pattern, const std::string& text) {
  std::string out = pattern;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, text);
  return out;
}

// GetYes compares stored values with the same IDS_YES resource, so a change to that text makes
// values saved earlier read as "no".
std::string YesNo(bool on) { return on ? Str(IDS_YES) : Str(IDS_NO); }

// A text field's contents up to its terminator or its end.
std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// An open key, closed at the end of its scope.
class Key {
 public:
  Key() = default;
  // Create and Open overwrite key_ without closing an earlier handle, so each Key object is meant
  // to be opened once.
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Also succeeds when the key already exists, and creates missing parent keys on the way. The
  // setters need a key opened this way, since Open asks for read access only.
  bool Create(const std::string& path) {
    return RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                           nullptr) == ERROR_SUCCESS;
  }
  // Fails for a missing key instead of creating it, so loading a template leaves no new keys
  // behind.
  bool Open(const std::string& path) {
    return RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key_) == ERROR_SUCCESS;
  }
  // Text with its terminating zero.
  void SetText(const char* name, const std::string& text) {
    // The size counts the terminating zero, as the registry expects for REG_SZ: "Gold" is stored
    // as 5 bytes.
    RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
  }
  void SetDword(const char* name, uint32_t value) {
    // Lowest byte first, the layout of REG_DWORD, whatever the byte order of the host: 90 becomes
    // 5A 00 00 00.
    BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    RegSetValueExA(key_, name, 0, REG_DWORD, bytes, 4);
  }
  void SetBinary(const char* name, const uint8_t* data, size_t size) {
    RegSetValueExA(key_, name, 0, REG_BINARY, data, static_cast<DWORD>(size));
  }
  // A text of at most `chars` characters; false when missing, not text or
  // longer.
  bool GetText(const char* name, size_t chars, std::string* text) const {
    // One byte more than the limit leaves room for the terminator. A longer value does not fit, so
    // the query fails and the method returns false.
    std::vector<BYTE> data(chars + 1);
    DWORD size = static_cast<DWORD>(data.size()), type = 0;
    if (RegQueryValueExA(key_, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // Registry text may be stored without a terminator, so the scan stops at the number of bytes
    // actually returned.
    text->assign(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), size));
    // Catches an unterminated value that just fills the buffer: with chars = 3, the four bytes
    // "abcd" are read successfully but are one too many. The output text has been overwritten by
    // then, so callers must use it only on true.
    return text->size() <= chars;
  }
  // Accepts only a REG_DWORD of exactly four bytes and joins them lowest first, the reverse of
  // SetDword. On false, *value is left untouched. The top byte is widened to unsigned before its
  // shift, since 0x80 or more moved up 24 places would not fit a signed int.
  bool GetDword(const char* name, uint32_t* value) const {
    BYTE data[4] = {};
    DWORD size = 4, type = 0;
    if (RegQueryValueExA(key_, name, nullptr, &type, data, &size) != ERROR_SUCCESS || size != 4) return false;
    if (type != REG_DWORD) return false;
    *value = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    return true;
  }
  // Up to `size` bytes into data (the rest left as it is).
  bool GetBinary(const char* name, uint8_t* data, size_t size) const {
    // The query fills a temporary buffer, so a failed read or a value of the wrong type leaves the
    // caller's data unchanged. A value larger than `size` fails as a whole and is not cut short.
    std::vector<BYTE> bytes(size);
    DWORD got = static_cast<DWORD>(size), type = 0;
    if (RegQueryValueExA(key_, name, nullptr, &type, bytes.data(), &got) != ERROR_SUCCESS) return false;
    if (type != REG_BINARY) return false;
    // On success `got` is the stored length, at most `size`.
    std::memcpy(data, bytes.data(), got);
    return true;
  }
  // Whether a text value says "yes" (ignoring case); nullopt-like: false in
  // *present when missing.
  bool GetYes(const char* name, bool* present) const {
    std::string text;
    *present = GetText(name, 259, &text);
    return *present && strcasecmp(text.c_str(), Str(IDS_YES).c_str()) == 0;
  }

 private:
  HKEY key_ = nullptr;
};

// Copies text into a record field of `size` bytes (text fits: checked by
// the reader).
void CopyText(char* field, size_t size, const std::string& text) {
  // Clearing the whole field first removes the rest of a longer earlier text and supplies the
  // terminator, because at most size - 1 bytes are copied after it.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void SetBit(GravonelActionRec* action, uint32_t bit, bool on) {
  if (on)
    action->TurnPolicyFlagOn(bit);
  else
    action->TurnPolicyFlagOff(bit);
}

void SetAttribute(GravonelBaseDbRec* record, uint32_t bit, bool on) {
  if (on)
    record->TurnAttributeOn(bit);
  else
    record->TurnAttributeOff(bit);
}

// n counts from 0 while the record's accessors count from 1; 4 and anything outside 0 to 3 fall to
// the fifth threshold.
uint8_t Percent(const GravonelDbRec& record, int n) {
  switch (n) {
    case 0: return record.GetThreshPercent1();
    case 1: return record.GetThreshPercent2();
    case 2: return record.GetThreshPercent3();
    case 3: return record.GetThreshPercent4();
    default: return record.GetThreshPercent5();
  }
}

// Must use the same numbering as Percent, or thresholds would change places between saving and
// loading.
void SetPercent(GravonelDbRec* record, int n, uint8_t value) {
  switch (n) {
    case 0: record->SetThreshPercent1(value); break;
    case 1: record->SetThreshPercent2(value); break;
    case 2: record->SetThreshPercent3(value); break;
    case 3: record->SetThreshPercent4(value); break;
    default: record->SetThreshPercent5(value); break;
  }
}

// n is zero-based but the key names start at 1, so n = 0 for "Gold" gives the template's path
// followed by \Threshold1.
std::string ThresholdPath(const std::string& name, int n) {
  return TemplateKeyPath(name) + "\\Threshold" + std::to_string(n + 1);
}

// The names of a ";"-ended list; a last name without ";" does not count.
std::vector<std::string> ListNames(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0, semi;
  while ((semi = text.find(';', start)) != std::string::npos) {
    names.push_back(text.substr(start, semi - start));
    start = semi + 1;
  }
  return names;
}

// A template's item: the list sorts names ignoring case, as the platform's
// sorted list box does.
class NameItem : public QListWidgetItem {
 public:
  explicit NameItem(const QString& text) : QListWidgetItem(text) {}
  // Used by the list widget when sorting is enabled; without it the default item comparison would
  // decide the order.
  bool operator<(const QListWidgetItem& other) const override {
    return text().compare(other.text(), Qt::CaseInsensitive) < 0;
  }
};

}  // namespace

// Joins the name in unchecked, so a name containing a backslash would point at a deeper key.
// Callers that take names from a user or from the stored list check them with TemplateNameError
// first.
std::string TemplateKeyPath(const std::string& name) { return std::string(kTemplateRoot) + "\\" + name; }

// Returns the message to show, or an empty string when the name is acceptable. The first failing
// rule decides, so "a;b\c" reports the semicolon.
std::string TemplateNameError(const std::string& name) {
  if (name.empty()) return kEmptyName;
  // The semicolon ends each name in the stored list, so "a;b" would come back as two templates.
  if (name.find(';') != std::string::npos) return kSemicolon;
  // Only two dots in a row are refused: "v1.2" passes, "v1..2" does not.
  if (name.find('\\') != std::string::npos || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos)
    return kPathCharacters;
  // Templates share their parent key with these sections and registry key names ignore case, so
  // "mainwnd" is refused as well.
  for (const char* section : kProfileSections)
    if (strcasecmp(section, name.c_str()) == 0) return Format(kSectionName, name);
  return {};
}

// Writes one template's keys and values but not its entry in the name list, which is
// SaveTemplateStore's task. The name is not checked here, so the caller must have done it. A key
// that cannot be created is skipped without a report.
void WriteTemplate(const std::string& name, const GravonelDbRec& record) {
  // Scratch space shared by the number getters. Each SetText call is finished with the text before
  // the next getter runs, so one buffer is enough.
  char number[gv::kNumberTextSize] = {};
  {
    // If the template's own key cannot be created, nothing below it is attempted. The inner scope
    // closes the handle before the subkeys are made.
    Key key;
    if (!key.Create(TemplateKeyPath(name))) return;
  }
  {
    Key quota;
    if (quota.Create(TemplateKeyPath(name) + "\\Quota")) {
      quota.SetText("PermQuota", record.GetPermQuotaW(number));
      quota.SetText("OverDraft", record.GetOverDraftW(number));
      quota.SetText("Complete", YesNo(record.IsAttributeSet(GravonelBaseDbRec::eCompleteIORegardlessOfQuota)));
      // The record stores "do not enforce" but the registry value says "Enforce", so the flag is
      // inverted here and inverted back by ReadTemplate.
      quota.SetText("Enforce", YesNo(!record.IsAttributeSet(GravonelBaseDbRec::eDoNotEnforceQuota)));
      quota.SetText("Exclude", YesNo(record.IsAttributeSet(GravonelBaseDbRec::eExcludeFromDefaultQuota)));
      quota.SetText("DiskFull", YesNo(record.IsAttributeSet(GravonelBaseDbRec::eSendDiskFullError)));
    }
  }
  // Five thresholds at n = 0 to 4, stored as Threshold1 to Threshold5; one that fails to open does
  // not stop the others.
  for (int n = 0; n < 5; ++n) {
    Key key;
    if (!key.Create(ThresholdPath(name, n))) continue;
    const GravonelActionRec* action = record.GetAction(n);
    const gv::MailInfo* mail = action->GetMailInfo();
    key.SetDword("Threshold", Percent(record, n));
    // Record texts are fixed-size fields, so Field limits the read in case one is filled to its
    // last byte.
    key.SetText("Message", Field(action->GetMessageA(), GravonelActionRec::kMessageSize));
    key.SetText("Send", YesNo(action->IsPolicyFlagSet(GravonelActionRec::eSendToEventLog)));
    key.SetText("Notify", YesNo(action->IsPolicyFlagSet(GravonelActionRec::eNotifyUserWithPopup)));
    // The three severities become one word. Informational wins over Warning if both bits are set,
    // and a record with neither is written as "Severe", which sets eSevereError when it is read
    // back.
    key.SetText("Error", action->IsPolicyFlagSet(GravonelActionRec::eInformationalError) ? "Informational"
                         : action->IsPolicyFlagSet(GravonelActionRec::eWarningError)   ? "Warning"
                                                                                       : "Severe");
    key.SetText("ServerName", Field(action->GetServerName(), GravonelActionRec::kServerNameSize));
    // The profile and password blocks are stored as raw bytes at full size, because they are not
    // handled as text.
    key.SetBinary("Profile", mail->_aucMailProfile, gv::MailInfo::kProfileSize);
    key.SetBinary("Password", mail->_aucMailPassword, gv::MailInfo::kProfileSize);
    key.SetText("User", Field(mail->_pcUserToMail, gv::MailInfo::kLineSize));
    key.SetText("CC", Field(mail->_pcCCToMail, gv::MailInfo::kLineSize));
    key.SetText("Subject", Field(mail->_pcSubject, gv::MailInfo::kLineSize));
    key.SetText("Policy", Field(action->GetPolicyToExecute(), GravonelActionRec::kPolicySize));
    key.SetText("AdjustQuota", action->GetAdjustQuotaW(number));
    for (const FlagValue& v : kReportValues) key.SetText(v.name, YesNo(action->IsPolicyFlagSet(v.bit)));
    key.SetText("OutputDir", Field(mail->_pcFileToMail, gv::MailInfo::kLineSize));
    // As with the severity, the first match wins and "Ascii" stands for neither of the other two
    // formats.
    key.SetText("Format", action->IsPolicyFlagSet(GravonelActionRec::eCommaDelimitedFormat) ? "Comma"
                          : action->IsPolicyFlagSet(GravonelActionRec::eHtmlFormat)         ? "HTML"
                                                                                            : "Ascii");
    key.SetText("MailReport", YesNo(action->IsPolicyFlagSet(GravonelActionRec::eMailReport)));
  }
}

// Rebuilds a record from the keys WriteTemplate makes. Missing keys or values raise no error, so a
// partly stored template still loads with whatever was found.
void ReadTemplate(const std::string& name, GravonelDbRec* record) {
  // Must come first: a text or number that is missing or too long is skipped below, and would
  // otherwise keep what the record held before.
  record->Clear();
  std::string text;
  bool present = false;
  {
    Key quota;
    if (quota.Open(TemplateKeyPath(name) + "\\Quota")) {
      if (quota.GetText("PermQuota", 259, &text)) record->SetPermQuotaW(text.c_str());
      if (quota.GetText("OverDraft", 259, &text)) record->SetOverDraftW(text.c_str());
      // A missing value reads as "no" and turns the attribute off, so `present` is not consulted
      // here.
      SetAttribute(record, GravonelBaseDbRec::eCompleteIORegardlessOfQuota, quota.GetYes("Complete", &present));
      SetAttribute(record, GravonelBaseDbRec::eExcludeFromDefaultQuota, quota.GetYes("Exclude", &present));
      SetAttribute(record, GravonelBaseDbRec::eSendDiskFullError, quota.GetYes("DiskFull", &present));
      // Because of the inversion, a missing "Enforce" treated as "no" would switch enforcement
      // off. The attribute is therefore changed only when the value exists.
      bool enforce = quota.GetYes("Enforce", &present);
      if (present) SetAttribute(record, GravonelBaseDbRec::eDoNotEnforceQuota, !enforce);
    }
  }
  for (int n = 0; n < 5; ++n) {
    Key key;
    if (!key.Open(ThresholdPath(name, n))) continue;
    GravonelActionRec* action = record->GetAction(n);
    gv::MailInfo* mail = action->GetMailInfo();
    uint32_t value = 0;
    // Percentages are single bytes, so only the low byte is kept: a stored 300 would load as 44.
    if (key.GetDword("Threshold", &value)) SetPercent(record, n, static_cast<uint8_t>(value & 0xFF));
    // The limit is one less than the field size, to leave room for the terminator. A longer stored
    // text is ignored, not shortened.
    if (key.GetText("Message", GravonelActionRec::kMessageSize - 1, &text)) action->SetMessage(text.c_str());
    if (key.GetText("ServerName", GravonelActionRec::kServerNameSize - 1, &text))
      action->SetServerName(text.c_str());
    if (key.GetText("Policy", GravonelActionRec::kPolicySize - 1, &text)) action->SetPolicyToExecute(text.c_str());
    if (key.GetText("AdjustQuota", 259, &text)) action->SetAdjustQuotaW(text.c_str());
    SetBit(action, GravonelActionRec::eSendToEventLog, key.GetYes("Send", &present));
    SetBit(action, GravonelActionRec::eNotifyUserWithPopup, key.GetYes("Notify", &present));
    for (const FlagValue& v : kReportValues) SetBit(action, v.bit, key.GetYes(v.name, &present));
    SetBit(action, GravonelActionRec::eMailReport, key.GetYes("MailReport", &present));
    // Any text other than the two named words counts as severe. If the value is missing, no
    // severity bit is turned on here.
    if (key.GetText("Error", 259, &text)) {
      if (strcasecmp(text.c_str(), "Informational") == 0)
        action->TurnPolicyFlagOn(GravonelActionRec::eInformationalError);
      else if (strcasecmp(text.c_str(), "Warning") == 0)
        action->TurnPolicyFlagOn(GravonelActionRec::eWarningError);
      else
        action->TurnPolicyFlagOn(GravonelActionRec::eSevereError);
    }
    if (key.GetText("Format", 259, &text)) {
      if (strcasecmp(text.c_str(), "Comma") == 0)
        action->TurnPolicyFlagOn(GravonelActionRec::eCommaDelimitedFormat);
      else if (strcasecmp(text.c_str(), "HTML") == 0)
        action->TurnPolicyFlagOn(GravonelActionRec::eHtmlFormat);
      else
        action->TurnPolicyFlagOn(GravonelActionRec::eAsciiFormat);
    }
    key.GetBinary("Profile", mail->_aucMailProfile, gv::MailInfo::kProfileSize);
    key.GetBinary("Password", mail->_aucMailPassword, gv::MailInfo::kProfileSize);
    // The mail texts are copied straight into the record's arrays, so this limit is what makes
    // each text fit its field in CopyText.
    if (key.GetText("User", gv::MailInfo::kLineSize - 1, &text))
      CopyText(mail->_pcUserToMail, gv::MailInfo::kLineSize, text);
    if (key.GetText("CC", gv::MailInfo::kLineSize - 1, &text))
      CopyText(mail->_pcCCToMail, gv::MailInfo::kLineSize, text);
    if (key.GetText("Subject", gv::MailInfo::kLineSize - 1, &text))
      CopyText(mail->_pcSubject, gv::MailInfo::kLineSize, text);
    if (key.GetText("OutputDir", gv::MailInfo::kLineSize - 1, &text))
      CopyText(mail->_pcFileToMail, gv::MailInfo::kLineSize, text);
  }
}

void DeleteTemplateKeys(const std::string& name) {
  // Names can come from the stored list and not only from the dialog, so they are checked again.
  // For "MainWnd" this returns before the console's own settings are touched.
  if (!TemplateNameError(name).empty()) return;
  std::string base = TemplateKeyPath(name);
  // RegDeleteKeyA does not remove a key that still has subkeys, so Quota and the five thresholds
  // go before the template's own key. A new subkey in WriteTemplate needs a matching deletion
  // here.
  RegDeleteKeyA(HKEY_CURRENT_USER, (base + "\\Quota").c_str());
  for (int n = 0; n < 5; ++n) RegDeleteKeyA(HKEY_CURRENT_USER, ThresholdPath(name, n).c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, base.c_str());
}

void SaveTemplateStore(const TemplateMap& map) {
  // Compares the list from the last save with the map. With "A;B;" stored and B and C in the map,
  // A's keys are deleted, then B and C are written. Deletion has to come first: the map may tell
  // "Gold" from "gold" while the registry does not, and deleting later would remove the keys just
  // written.
  for (const std::string& old : ListNames(ui::Profile::GetString(kListSection, kListEntry, "")))
    if (!map.count(old)) DeleteTemplateKeys(old);
  std::string names;
  for (const auto& [name, record] : map) {
    // A name that could reach other keys is never written (the dialog
    // refuses it; the loader skips it).
    if (!record || !TemplateNameError(name).empty()) continue;
    names += name + ";";
    WriteTemplate(name, *record);
  }
  // Rewritten even when no template is left, so an emptied map also empties the list.
  ui::Profile::WriteString(kListSection, kListEntry, names);
}

// Builds a new map on each call. Names that fail the check are skipped, and a name listed twice
// ends up as one entry. Allocation failure is passed on to the caller.
std::unique_ptr<TemplateMap> LoadTemplateStore() {
  auto map = std::make_unique<TemplateMap>();
  for (const std::string& name : ListNames(ui::Profile::GetString(kListSection, kListEntry, ""))) {
    if (!TemplateNameError(name).empty()) continue;
    auto record = std::make_unique<GravonelDbRec>();
    ReadTemplate(name, record.get());
    (*map)[name] = std::move(record);
  }
  return map;
}

// Loads the store on first use; later calls find the map and return at once, so registry changes
// made meanwhile are not seen. False means there is no application object or memory ran out.
bool EnsureTemplateMap(CGVMgrApp* app) {
  if (!app) return false;
  if (app->templateMap) return true;
  try {
    app->templateMap = LoadTemplateStore();
  } catch (const std::bad_alloc&) {
    app->templateMap.reset();
    ui::MessageBox(Str(IDS_NO_MEMORY), ui::MB_OK);
    return false;
  }
  return true;
}

// Takes over everything from the template except the record id, which is saved first because the
// assignment overwrites it. Without that, the record would take on the template's identity.
void ApplyTemplate(GravonelDbRec* record, const GravonelDbRec& templ) {
  uint32_t id = record->GetRecordId();
  *record = templ;
  record->SetRecordId(id);
}

// ---------------------------------------------------------------------------
// Template Name dialog.

CTemplateNameDlg::CTemplateNameDlg(QWidget* parent) : ui::Dialog(parent) {
  setObjectName(QString::number(IDD_TEMPLATE_NAME));
  setWindowTitle("Template Name");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Please enter new template name:", this));
  edit_ = Bind(IDC_TEMPLATE_NAME, new QLineEdit(this));
  edit_->setMaxLength(kNameChars);
  layout->addWidget(edit_);
  layout->addWidget(AddOkCancel(true));
  edit_->setFocus();
}

// Accepts only a name that passes TemplateNameError, so name_ changes only on success. Duplicates
// are checked afterwards by AskNewName, which can see the list.
bool CTemplateNameDlg::OnOK() {
  std::string name = edit_->text().toStdString();
  std::string error = TemplateNameError(name);
  if (!error.empty()) {
    ui::MessageBox(error, ui::MB_OK, {}, this);
    edit_->setFocus();
    return false;
  }
  name_ = name;
  return true;
}

// ---------------------------------------------------------------------------
// Templates dialog.

CTemplatesDlg::CTemplatesDlg(bool manageOnly, QWidget* parent) : ui::Dialog(parent), manage_only_(manageOnly) {
  setObjectName(QString::number(IDD_TEMPLATES));
  setWindowTitle("Gravonel - Templates");
  auto* layout = new QHBoxLayout(this);
  list_ = Bind(IDC_TEMPLATE_LIST, new QListWidget(this));
  // A new item may be placed at any row, so the code below tracks items by pointer and not by the
  // row where they were added.
  list_->setSortingEnabled(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(list_, 1);
  auto* buttons = new QVBoxLayout();
  // Creates each button in the column under its id, which Button later uses to find it again.
  auto add = [&](int id, const char* text) { return AddColumnButton(this, buttons, id, text); };
  QPushButton* apply = add(ui::IDOK, "Apply");
  apply->setDefault(true);
  // Apply and Close go through the dialog's accept and reject, while the other buttons work on the
  // list and leave the dialog open.
  connect(apply, &QPushButton::clicked, this, &CTemplatesDlg::accept);
  connect(add(IDC_TEMPLATE_NEW, "New..."), &QPushButton::clicked, this, &CTemplatesDlg::OnNew);
  connect(add(IDC_TEMPLATE_COPY, "Copy..."), &QPushButton::clicked, this, &CTemplatesDlg::OnCopy);
  connect(add(IDC_TEMPLATE_DELETE, "Delete"), &QPushButton::clicked, this, &CTemplatesDlg::OnDelete);
  connect(add(IDC_TEMPLATE_MODIFY, "Modify..."), &QPushButton::clicked, this, &CTemplatesDlg::OnModify);
  connect(add(ui::IDCANCEL, "Close"), &QPushButton::clicked, this, &CTemplatesDlg::reject);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(list_, &QListWidget::itemSelectionChanged, this, &CTemplatesDlg::UpdateButtons);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { OnModify(); });
}

CTemplatesDlg::~CTemplatesDlg() = default;

QPushButton* CTemplatesDlg::Button(int id) const { return ColumnButton(this, id); }

void CTemplatesDlg::OnInitDialog() {
  // DoModal calls this directly, and the flag makes any further call do nothing, so templates are
  // not added twice.
  if (initialised_) return;
  initialised_ = true;
  CGVMgrApp* app = TheApp();
  if (app && app->templateMap) {
    try {
      // Each record is copied, so editing does not touch the application's map until ReplaceMap
      // runs.
      for (const auto& [name, record] : *app->templateMap)
        if (record) AddItem(name, std::make_unique<GravonelDbRec>(*record));
    } catch (const std::bad_alloc&) {
      list_->clear();
      copies_.clear();
      ui::MessageBox(Str(IDS_NO_MEMORY), ui::MB_OK, {}, this);
      done(ui::IDCANCEL);
      return;
    }
  }
  if (list_->count() > 0) list_->setCurrentRow(0);
  // Filling the list is not an edit; without a later change, closing leaves the map as it is.
  modified_ = false;
  UpdateButtons();
  list_->setFocus();
}

// Fills the list before the base class runs the dialog.
int CTemplatesDlg::DoModal() {
  OnInitDialog();
  return ui::Dialog::DoModal();
}

void CTemplatesDlg::UpdateButtons() {
  bool selected = !list_->selectedItems().isEmpty();
  // Apply needs a selected template and stays disabled in manage-only mode, where templates are
  // edited but not applied.
  if (auto* b = Button(ui::IDOK)) b->setEnabled(selected && !manage_only_);
  for (int id : {IDC_TEMPLATE_DELETE, IDC_TEMPLATE_MODIFY, IDC_TEMPLATE_COPY})
    if (auto* b = Button(id)) b->setEnabled(selected);
}

// Ignores case because registry key names do: "Gold" and "gold" would share one key and overwrite
// each other.
bool CTemplatesDlg::HasName(const std::string& name) const {
  for (int i = 0; i < list_->count(); ++i)
    if (strcasecmp(list_->item(i)->text().toStdString().c_str(), name.c_str()) == 0) return true;
  return false;
}

// The list widget owns the item and copies_ owns the record, with the item's address as the key.
// Both must be removed together, as OnDelete does.
QListWidgetItem* CTemplatesDlg::AddItem(const std::string& name, std::unique_ptr<GravonelDbRec> record) {
  auto* item = new NameItem(QString::fromStdString(name));
  list_->addItem(item);
  copies_[item] = std::move(record);
  return item;
}

// Returns a pointer that copies_ still owns, or null for an unknown item. It stays valid until
// that entry is erased or moved out.
GravonelDbRec* CTemplatesDlg::RecordOf(QListWidgetItem* item) const {
  auto it = copies_.find(item);
  return it == copies_.end() ? nullptr : it->second.get();
}

// Passing an empty runner brings back the built-in sheet.
void SetTemplateSheetRunner(TemplateSheetRunner runner) { SheetRunner() = std::move(runner); }

// Edits the given record in place and returns the dialog result. Callers pass a new record or a
// copy, so a cancelled edit can simply be dropped.
int CTemplatesDlg::EditRecord(const std::string& name, GravonelDbRec* record) {
  std::string caption = Format(kSheetCaption, name);
  if (SheetRunner()) return SheetRunner()(this, caption, record);
  QuotaSheet sheet(caption, this, record, nullptr);
  sheet.SetTemplateMode();
  return sheet.DoModal();
}

bool CTemplatesDlg::AskNewName(std::string* name) {
  CTemplateNameDlg names(this);
  if (names.DoModal() != ui::IDOK) return false;
  // A duplicate ends the whole operation instead of asking again, and *name is then left
  // unchanged.
  if (HasName(names.Name())) {
    ui::MessageBox(kDuplicateName, ui::MB_OK, {}, this);
    return false;
  }
  *name = names.Name();
  return true;
}

void CTemplatesDlg::OnNew() {
  std::string name;
  if (AskNewName(&name)) {
    auto record = std::make_unique<GravonelDbRec>();
    // The record joins the list only after the sheet is confirmed, so a cancelled sheet discards
    // it along with the name.
    if (EditRecord(name, record.get()) == ui::IDOK) {
      SortThresholds(record.get());
      QListWidgetItem* item = AddItem(name, std::move(record));
      list_->setCurrentItem(item);
      modified_ = true;
      UpdateButtons();
    }
  }
  list_->setFocus();
}

void CTemplatesDlg::OnModify() {
  QListWidgetItem* item = list_->currentItem();
  // An item can be current without being selected, so both are checked. A double-click also
  // arrives here, past the state of the Modify button.
  GravonelDbRec* record = item && item->isSelected() ? RecordOf(item) : nullptr;
  if (!record) return;
  // The sheet works on a copy, so cancelling leaves the listed record as it was.
  GravonelDbRec copy(*record);
  if (EditRecord(item->text().toStdString(), &copy) == ui::IDOK) {
    // The thresholds stay in the order the administrator left them.
    *record = copy;
    modified_ = true;
  }
  list_->setFocus();
}

void CTemplatesDlg::OnCopy() {
  QListWidgetItem* item = list_->currentItem();
  GravonelDbRec* record = item && item->isSelected() ? RecordOf(item) : nullptr;
  if (!record) return;
  std::string name;
  if (AskNewName(&name)) {
    // The duplicate is added without opening the sheet and is independent of its source from then
    // on.
    QListWidgetItem* added = AddItem(name, std::make_unique<GravonelDbRec>(*record));
    list_->setCurrentItem(added);
    modified_ = true;
    UpdateButtons();
  }
  list_->setFocus();
}

void CTemplatesDlg::OnDelete() {
  QListWidgetItem* item = list_->currentItem();
  if (!item || !item->isSelected()) return;
  CGVMgrApp* app = TheApp();
  // The question is left out only when the application has confirmDelete turned off; without an
  // application object it is asked.
  if (!app || app->confirmDelete) {
    if (ui::MessageBox(Format(kDeleteQuestion, item->text().toStdString()), ui::MB_YESNO | ui::MB_ICONQUESTION, {},
                       this) != ui::IDYES)
      return;
  }
  // The entry goes first, while the item that serves as its key still exists. takeItem hands
  // ownership to the caller, hence the delete.
  copies_.erase(item);
  delete list_->takeItem(list_->row(item));
  modified_ = true;
  // Removing an item can make the widget move to a neighbour. Clearing both selection and current
  // item keeps a second press of Delete from removing a template nobody picked.
  list_->clearSelection();
  list_->setCurrentItem(nullptr);
  UpdateButtons();
}

// Rebuilds the map from the rows in the list, so deleted templates drop out. Records are moved,
// leaving the dialog without copies, and the old map is destroyed, so pointers into it must not be
// used afterwards. Nothing is written to the registry here.
void CTemplatesDlg::ReplaceMap() {
  CGVMgrApp* app = TheApp();
  if (!app) return;
  auto map = std::make_unique<TemplateMap>();
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* item = list_->item(i);
    auto it = copies_.find(item);
    if (it != copies_.end()) (*map)[item->text().toStdString()] = std::move(it->second);
  }
  copies_.clear();
  app->templateMap = std::move(map);
}

bool CTemplatesDlg::OnOK() {
  QListWidgetItem* item = list_->currentItem();
  if (!item || !item->isSelected()) {
    ui::MessageBox(kNoneSelected, ui::MB_OK, {}, this);
    return false;
  }
  // The name is kept because it is the way back to the record: after ReplaceMap the item no longer
  // has one in copies_.
  std::string name = item->text().toStdString();
  CGVMgrApp* app = TheApp();
  if (modified_) {
    ReplaceMap();
    if (app) app->SaveTemplates();
  } else {
    copies_.clear();
  }
  // chosen_ points into the application's map and does not own the record. It is looked up after
  // any replacement, since an earlier pointer would refer to the destroyed map.
  chosen_ = nullptr;
  if (app && app->templateMap) {
    auto it = app->templateMap->find(name);
    if (it != app->templateMap->end()) chosen_ = it->second.get();
  }
  return true;
}

// Closing does not undo edits: changed templates still replace the application's map, but unlike
// OnOK this does not call SaveTemplates. No template counts as chosen.
void CTemplatesDlg::OnCancel() {
  if (modified_)
    ReplaceMap();
  else
    copies_.clear();
  chosen_ = nullptr;
}

}  // namespace gvmgr
