// Small helpers that several console windows share, and that the policy
// service and the shell extension carry too: the mail-settings helpers, the
// address-book picker, the ordering of a record's five thresholds, the
// grouped byte-count text, the increase-quota privilege, the order of folder
// listings and the item records list windows attach to their rows.
// Plain functions; the mail helpers act on one caller's record (not safe
// for concurrent use of one record); the rest keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "gv/MailInfo.h"

// ---- Mail settings -------------------------------------------------------

// Helpers over the mail settings of one threshold action. The profile field
// is kept in a stored form (every byte rotated within the byte by
// kStoredRotation bits), never as plain text; every program that writes or
// reads the field uses these helpers, so the form is the same everywhere.
// The console never collects, stores or shows a mail password: the mail
// identity's password belongs to the policy service, which keeps it
// machine-protected in the registry; the record's password field is only
// ever emptied here.
struct MailFields {
  static constexpr unsigned kStoredRotation = 3;
  static constexpr size_t kFieldSize = gv::MailInfo::kProfileSize;  // 81

  // 0 for a null or empty list, else 1 + the number of ";" in it (empty
  // items count).
  static int DetermineNumberElements(const char* list);
  // Drops trailing ";" and blanks from the To list (an all-";"-and-blank
  // list becomes empty), stores its number of names as the To count and
  // returns it. The list is read within its field.
  static int DetermineNumberOfUsers(gv::MailInfo& info);
  // The same for the CC list and the CC count.
  static int DetermineNumberOfCC(gv::MailInfo& info);

  // Stores text into the profile field in stored form: at most n - 1 bytes
  // of text (n at most kFieldSize; callers pass 81), then zero bytes up to
  // n, so the field always ends within itself. A null text stores an empty
  // profile.
  static void SetProfile(gv::MailInfo& info, const char* text, size_t n = kFieldSize);
  // Writes n bytes (at most kFieldSize) of the profile field back in plain
  // form to out; out[n - 1] is always a terminator.
  static void GetProfile(const gv::MailInfo& info, char* out, size_t n = kFieldSize);
  // Empties the password field (the stored form of an empty password).
  static void ClearPassword(gv::MailInfo& info);
};

// One recipient of the address book: class (MAPI_TO 1, MAPI_CC 2, or
// another class the picker ignores) and display name.
struct MailRecipient {
  uint32_t recipClass = 0;
  std::string name;
};

// The address book dialog: shows the recipients given (the To names, then
// the CC names) on the mail session (0 when no profile is set, so no logon
// was made) and hands back the recipients chosen, in order. Returns 0, or a
// Simple MAPI result code (1 when the user cancelled). The dialog itself is
// the console's user interface; this logic only takes it.
using AddressBookDialog =
    std::function<uint32_t(uint32_t session, const std::vector<MailRecipient>& given, std::vector<MailRecipient>* chosen)>;

// The "..." buttons of the threshold mail dialog: loads the mail library,
// logs on to the record's profile when one is set (with no password: the
// profile's own login is used), runs the dialog (without one, the mail
// library's own address call) on the current To and CC lists and rebuilds
// the lists from the recipients chosen: To names into line 2, CC names into
// line 4, a ";" after every name but the last one returned; a name that does
// not fit its list's 256 characters is left out. Returns null on success, or
// "Loading MAPI DLL" when the library cannot be loaded, or the text of the
// mail result that failed (MapiErrorToText; "" for a cancel); on failure the
// record is unchanged.
const char* PickMailAddresses(gv::MailInfo* info, const AddressBookDialog& dialog = nullptr);

// ---- Thresholds ------------------------------------------------------------

// One threshold while sorting: its percentage and its action (a copy).
struct ThresholdEntry {
  uint8_t percent;
  gv::GravonelActionRec* action;
};

// qsort order of two ThresholdEntry: higher percentage first; equal
// percentages keep their former order (by the position of their action in
// the copies).
int CompareThresholdEntries(const void* a, const void* b);

// Orders the five thresholds of a record by falling percentage (0 last),
// each action moving with its percentage, equal percentages keeping their
// order. Returns 1, or 0 with the record unchanged (null record).
int SortThresholds(gv::GravonelDbRec* record);

// ---- Numbers ---------------------------------------------------------------

// Rewrites a decimal number text ("1073741824", optionally "-" and a
// fraction, which is rounded) in place as a grouped byte count
// ("1,073,741,824B"; a negative number as "- 1,234B"). A text that is not
// such a number, or a result that does not fit size bytes, becomes
// "********" (cut to size - 1). Returns text.
char* FormatBytes(char* text, size_t size);

// Enables the increase-quota privilege on the process token (non-zero
// argument) or on the token the calling thread impersonates. Returns 1 when
// the adjustment ran (also when the account does not hold the privilege),
// else 0.
int EnableQuotaPrivilege(int useProcessToken);

// List-control sort callback over folder-listing items
// (gv::GVServerCommunicationFileRec pointers): 0 when either is missing;
// directories before files; else names ascending, ignoring case.
int CompareFolderEntries(intptr_t item1, intptr_t item2, intptr_t sortData);

// ---- Row items ---------------------------------------------------------------

// An account row: kind and name (empty when constructed).
struct AccountListItem {
  static constexpr size_t kNameSize = 80;
  AccountListItem() = default;
  uint32_t kind = 0;
  char name[kNameSize] = {};
};

// An account row of the New Object dialog with its three records (server,
// template, edited), none when constructed; the dialog owns them.
struct ExtAccountListItem : AccountListItem {
  gv::GravonelDbRec* serverRecord = nullptr;
  gv::GravonelDbRec* templateRecord = nullptr;
  gv::GravonelDbRec* editedRecord = nullptr;
};

// A report row: a computer name and the record it owns.
class ReportRecordEntry {
 public:
  static constexpr size_t kNameSize = 16;
  ReportRecordEntry() = default;
  ~ReportRecordEntry() { delete record_; }
  ReportRecordEntry(const ReportRecordEntry&) = delete;
  ReportRecordEntry& operator=(const ReportRecordEntry&) = delete;

  // Copies the name, cut to 15 characters.
  void SetName(const char* name);
  const char* GetName() const { return name_; }
  // Takes over record (freeing the one held before).
  void SetRecord(gv::GravonelBaseDbRec* record);
  gv::GravonelBaseDbRec* GetRecord() const { return record_; }

 private:
  char name_[kNameSize] = {};
  gv::GravonelBaseDbRec* record_ = nullptr;
};
