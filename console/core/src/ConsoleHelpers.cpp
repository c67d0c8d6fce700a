// The console's shared helpers: mail settings, the address picker, the
// order of thresholds, byte-count texts, the quota privilege, folder order
// and the row items.
#include "console/ConsoleHelpers.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/ErrorText.h"
#include "gv/ServerCommunication.h"
#include "hc/MapiMail.h"
#include "win32/Error.h"
#include "win32/Handle.h"
#include "win32/Mapi.h"
#include "win32/Security.h"

// ---- Mail settings -------------------------------------------------------

namespace {

// Edits mail lists, thresholds, number texts and row items for their callers, mostly in place. The
// longest path is PickMailAddresses, which turns the stored profile back into plain text for the
// logon, splits the tidied lists into recipients, passes them to a dialog or the mail library, and
// joins the chosen names into the record's lists. The threshold sort likewise works on copies
// before it writes back. Nothing is remembered between calls; within the picker, the mail library
// must be loaded before its entry points are used and released on each later return.
constexpr size_t kListSize = gv::MailInfo::kLineSize;  // 257: 256 characters

// Bits pushed out at the top come back at the bottom: 0x41 rotated by 3 gives 0x08 | 0x02 = 0x0A.
// Masking the second shift keeps it at 0 when bits is 0.
uint8_t RotateLeft(uint8_t byte, unsigned bits) {
  bits &= 7;
  return static_cast<uint8_t>((byte << bits) | (byte >> ((8 - bits) & 7)));
}

// Undoes RotateLeft for the same count: 0x0A rotated by 3 gives 0x01 | 0x40 = 0x41.
uint8_t RotateRight(uint8_t byte, unsigned bits) {
  bits &= 7;
  return static_cast<uint8_t>((byte >> bits) | (byte << ((8 - bits) & 7)));
}

// Trailing ";" and blanks off a list held in a field of kListSize bytes;
// returns the number of names that remain.
int TidyList(char* list) {
  // Closing the field first keeps strlen inside it, even when the text fills all 257 bytes.
  list[kListSize - 1] = '\0';
  size_t length = strlen(list);
  // "Ann;Bob; ;" becomes "Ann;Bob" and counts 2; "; ;" becomes empty and counts 0.
  while (length > 0 && (list[length - 1] == ';' || list[length - 1] == ' ' || list[length - 1] == '\t'))
    list[--length] = '\0';
  return MailFields::DetermineNumberElements(list);
}

// The items of a ";"-separated list (empty items too).
void SplitList(const char* list, uint32_t recipClass, std::vector<MailRecipient>* out) {
  // Without this return an empty list would yield one recipient with an empty name.
  if (!*list) return;
  const char* start = list;
  for (;;) {
    const char* semi = strchr(start, ';');
    // The last item has no ";" behind it, so it runs to the end of the text.
    size_t length = semi ? static_cast<size_t>(semi - start) : strlen(start);
    out->push_back({recipClass, std::string(start, length)});
    if (!semi) break;
    start = semi + 1;
  }
}

// The mail library's own address call, for callers without a dialog.
uint32_t LibraryAddress(const hc::MapiEntryPoints& mapi, uint32_t session, const std::vector<MailRecipient>& given,
                        std::vector<MailRecipient>* chosen) {
  std::vector<MapiRecipDesc> descriptors(given.size());
  std::vector<std::string> names;
  // The descriptors point into these strings, so the vector must not reallocate while it is being
  // filled; moving a short string would leave its pointer dangling.
  names.reserve(given.size());
  for (size_t i = 0; i < given.size(); ++i) {
    names.push_back(given[i].name);
    descriptors[i] = MapiRecipDesc{};
    descriptors[i].ulRecipClass = given[i].recipClass;
    descriptors[i].lpszName = names.back().data();
  }
  ULONG count = 0;
  MapiRecipDesc* recipients = nullptr;
  // The 2 asks for two edit fields, To and CC. The library allocates the returned array, which is
  // why it goes back through pfFreeBuffer once the names are copied.
  ULONG result = mapi.pfAddress(session, 0, nullptr, 2, nullptr, static_cast<ULONG>(descriptors.size()),
                                descriptors.empty() ? nullptr : descriptors.data(), 0, 0, &count, &recipients);
  if (result == SUCCESS_SUCCESS) {
    for (ULONG i = 0; i < count && recipients; ++i)
      chosen->push_back({recipients[i].ulRecipClass, recipients[i].lpszName ? recipients[i].lpszName : ""});
  }
  if (recipients) mapi.pfFreeBuffer(recipients);
  return result;
}

// The text a failed mail call returns: its MAPI text, "" for a cancel.
const char* FailureText(uint32_t code) {
  // Null means success to the picker's callers, so a cancel has to become an empty text instead.
  const char* text = MapiErrorToText(code);
  return text ? text : "";
}

}  // namespace

int MailFields::DetermineNumberElements(const char* list) {
  // An empty list has no ";" either, and would otherwise count as 1.
  if (!list || !*list) return 0;
  int count = 1;
  for (const char* p = list; *p; ++p)
    if (*p == ';') ++count;
  return count;
}

int MailFields::DetermineNumberOfUsers(gv::MailInfo& info) {
  int count = TidyList(info._pcUserToMail);
  info._uiNumberOfUsers = static_cast<uint32_t>(count);
  return count;
}

int MailFields::DetermineNumberOfCC(gv::MailInfo& info) {
  int count = TidyList(info._pcCCToMail);
  info._uiNumberOfCC = static_cast<uint32_t>(count);
  return count;
}

void MailFields::SetProfile(gv::MailInfo& info, const char* text, size_t n) {
  n = std::min(n, kFieldSize);
  if (n == 0) return;
  // Stopping at n - 1 leaves at least one zero at the end: with n = 81, at most 80 bytes of text
  // are stored.
  size_t length = text ? strnlen(text, n - 1) : 0;
  // The loop runs through all n bytes, so the rest of a longer former profile is overwritten. Zero
  // rotates to zero and still ends the text.
  for (size_t i = 0; i < n; ++i) {
    uint8_t plain = i < length ? static_cast<uint8_t>(text[i]) : 0;
    info._aucMailProfile[i] = RotateLeft(plain, kStoredRotation);
  }
}

void MailFields::GetProfile(const gv::MailInfo& info, char* out, size_t n) {
  n = std::min(n, kFieldSize);
  if (!out || n == 0) return;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(RotateRight(info._aucMailProfile[i], kStoredRotation));
  // The stored field may be full, so the terminator is set regardless of what was read; out must
  // have room for n bytes.
  out[n - 1] = '\0';
}

void MailFields::ClearPassword(gv::MailInfo& info) {
  memset(info._aucMailPassword, 0, sizeof info._aucMailPassword);
}

const char* PickMailAddresses(gv::MailInfo* info, const AddressBookDialog& dialog) {
  if (!info) return FailureText(MAPI_E_FAILURE);
  if (hc::LoadMapiLibrary() != hc::kMapiLoaded) return "Loading MAPI DLL";
  hc::MapiEntryPoints mapi = hc::GetMapiEntryPoints();

  // The work is done on a copy, so a failure leaves the record as it was.
  gv::MailInfo work = *info;
  char profile[MailFields::kFieldSize];
  MailFields::GetProfile(work, profile, sizeof profile);
  LHANDLE session = 0;
  if (profile[0]) {
    // No password and no logon-dialog flag are passed, so a logon that needs more information
    // fails instead of asking the user.
    ULONG result = mapi.pfLogon(0, profile, nullptr, MAPI_NEW_SESSION, 0, &session);
    if (result != SUCCESS_SUCCESS) {
      hc::FreeMapiLibrary();
      return FailureText(result);
    }
  }

  // Tidying the copy first closes both fields for SplitList and keeps trailing ";" from becoming
  // empty recipients.
  MailFields::DetermineNumberOfUsers(work);
  MailFields::DetermineNumberOfCC(work);
  std::vector<MailRecipient> given;
  SplitList(work._pcUserToMail, MAPI_TO, &given);
  SplitList(work._pcCCToMail, MAPI_CC, &given);

  std::vector<MailRecipient> chosen;
  uint32_t result = dialog ? dialog(session, given, &chosen) : LibraryAddress(mapi, session, given, &chosen);
  // Logging off comes before the result is tested, so a failed or cancelled dialog does not leave
  // the session open; it also needs the library still loaded.
  if (session) mapi.pfLogoff(session, 0, 0, 0);
  if (result != SUCCESS_SUCCESS) {
    hc::FreeMapiLibrary();
    return FailureText(result);
  }

  // Rebuild both lists in the order the recipients came back.
  std::string to, cc;
  for (size_t i = 0; i < chosen.size(); ++i) {
    std::string* list = chosen[i].recipClass == MAPI_TO ? &to : chosen[i].recipClass == MAPI_CC ? &cc : nullptr;
    if (!list) continue;
    std::string item = chosen[i].name;
    if (i + 1 < chosen.size()) item += ';';
    // At most 256 characters fit beside the terminator: with 250 used, an item of 6 is taken and
    // one of 7 is skipped. A shorter name later may still fit.
    if (list->size() + item.size() > kListSize - 1) continue;  // does not fit: left out
    *list += item;
  }
  // The caller's record changes only from here on. Zeroing the whole fields also supplies the
  // terminators, which memcpy does not copy.
  memset(info->_pcUserToMail, 0, kListSize);
  memset(info->_pcCCToMail, 0, kListSize);
  memcpy(info->_pcUserToMail, to.data(), to.size());
  memcpy(info->_pcCCToMail, cc.data(), cc.size());
  info->_uiNumberOfUsers = static_cast<uint32_t>(MailFields::DetermineNumberElements(info->_pcUserToMail));
  info->_uiNumberOfCC = static_cast<uint32_t>(MailFields::DetermineNumberElements(info->_pcCCToMail));
  hc::FreeMapiLibrary();
  return nullptr;
}

// ---- Thresholds ------------------------------------------------------------

int CompareThresholdEntries(const void* a, const void* b) {
  const auto* x = static_cast<const ThresholdEntry*>(a);
  const auto* y = static_cast<const ThresholdEntry*>(b);
  if (x->percent != y->percent) return static_cast<int>(y->percent) - static_cast<int>(x->percent);
  // The subtraction is valid only because both actions lie in the same array. It gives ties a
  // fixed order, which qsort alone does not promise.
  return static_cast<int>(x->action - y->action);
}

int SortThresholds(gv::GravonelDbRec* record) {
  if (!record) return 0;
  constexpr int kCount = static_cast<int>(gv::GravonelDbRec::kActionCount);
  // Actions are written back from copies, since assigning within the record would overwrite some
  // that are still needed.
  gv::GravonelActionRec copies[kCount];
  for (int i = 0; i < kCount; ++i) copies[i] = *record->GetAction(i);
  const uint8_t percents[kCount] = {record->GetThreshPercent1(), record->GetThreshPercent2(),
                                    record->GetThreshPercent3(), record->GetThreshPercent4(),
                                    record->GetThreshPercent5()};
  ThresholdEntry entries[kCount];
  for (int i = 0; i < kCount; ++i) entries[i] = {percents[i], &copies[i]};
  // Percentages 50, 80, 0, 80, 90 become 90, 80, 80, 50, 0, with the actions of former places 4,
  // 1, 3, 0, 2 (counted from 0).
  qsort(entries, kCount, sizeof entries[0], CompareThresholdEntries);
  record->SetThreshPercent1(entries[0].percent);
  record->SetThreshPercent2(entries[1].percent);
  record->SetThreshPercent3(entries[2].percent);
  record->SetThreshPercent4(entries[3].percent);
  record->SetThreshPercent5(entries[4].percent);
  for (int i = 0; i < kCount; ++i) *record->GetAction(i) = *entries[i].action;
  return 1;
}

// ---- Numbers ---------------------------------------------------------------

namespace {

// The grouped form of a decimal number text, or false when text is not one.
bool GroupDigits(const char* text, std::string* out) {
  const char* p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  // Digits stay text throughout, so a number of any length is handled without overflow.
  std::string whole;
  while (*p >= '0' && *p <= '9') whole += *p++;
  std::string fraction;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') fraction += *p++;
  }
  // Rejects "", "-", "." and "12x", while ".5" and "5." pass.
  if (*p != '\0' || (whole.empty() && fraction.empty())) return false;
  if (whole.empty()) whole = "0";
  // No fraction digits: round half up.
  if (!fraction.empty() && fraction[0] >= '5') {
    // The carry runs leftwards over nines: "999.5" turns to "000", i reaches -1, and the inserted
    // 1 gives "1000".
    int i = static_cast<int>(whole.size()) - 1;
    for (; i >= 0 && whole[i] == '9'; --i) whole[i] = '0';
    if (i < 0)
      whole.insert(whole.begin(), '1');
    else
      ++whole[i];
  }
  size_t zeros = whole.find_first_not_of('0');
  whole = zeros == std::string::npos ? "0" : whole.substr(zeros);
  // "-0.4" rounds to zero and loses its minus sign.
  if (whole == "0") negative = false;
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: "1234567" gets one
    // before 2 and one before 5.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  *out = negative ? "- " + grouped : grouped;
  return true;
}

}  // namespace

char* FormatBytes(char* text, size_t size) {
  if (!text || size == 0) return text;
  std::string result;
  text[size - 1] = '\0';
  // The two extra bytes are for "B" and the terminator: "1,073,741,824" has 13 characters and so
  // needs a size of 15.
  if (!GroupDigits(text, &result) || result.size() + 1 + 1 > size) result = "********";
  else result += 'B';
  size_t n = std::min(result.size(), size - 1);
  memcpy(text, result.data(), n);
  text[n] = '\0';
  return text;
}

int EnableQuotaPrivilege(int useProcessToken) {
  LUID luid{};
  if (!LookupPrivilegeValueA(nullptr, "SeIncreaseQuotaPrivilege", &luid)) return 0;
  HANDLE token = nullptr;
  // The TRUE has the thread token opened with the process's own rights, not those of the
  // impersonated account. A thread that is not impersonating has no token, and the function
  // returns 0.
  BOOL opened = useProcessToken
                    ? OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)
                    : OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token);
  if (!opened) return 0;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Windows reports success here even if the account lacks the privilege, so 1 does not prove that
  // it is enabled.
  BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
  CloseHandle(token);
  return adjusted ? 1 : 0;
}

int CompareFolderEntries(intptr_t item1, intptr_t item2, intptr_t /*sortData*/) {
  const auto* x = reinterpret_cast<const gv::GVServerCommunicationFileRec*>(item1);
  const auto* y = reinterpret_cast<const gv::GVServerCommunicationFileRec*>(item2);
  if (!x || !y) return 0;
  if (x->_uiIsDirectory != y->_uiIsDirectory)
    return static_cast<int>(y->_uiIsDirectory) - static_cast<int>(x->_uiIsDirectory);
  // The limit keeps the comparison inside the field even if a text is not terminated.
  return strncasecmp(x->_acText, y->_acText, gv::GVServerCommunicationFileRec::kTextSize);
}

// ---- Row items ---------------------------------------------------------------

void ReportRecordEntry::SetName(const char* name) {
  // Zeroing all 16 bytes and copying at most 15 keeps the name terminated; null leaves it empty.
  memset(name_, 0, sizeof name_);
  if (name) strncpy(name_, name, sizeof name_ - 1);
}

void ReportRecordEntry::SetRecord(gv::GravonelBaseDbRec* record) {
  // Setting the record already held must not free it, or the entry would keep a dangling pointer.
  // Passing null frees the old one and leaves none.
  if (record_ != record) delete record_;
  record_ = record;
}
