// The console's shared helpers: mail lists and the stored profile field,
// the address picker over a dialog of the test, threshold order, byte-count
// texts, the quota privilege and the order of folder listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console/ConsoleHelpers.h"
#include "gv/ServerCommunication.h"
#include "gvtest/TempDir.h"
#include "hc/MapiMail.h"
#include "nt/Machine.h"
#include "win32/Mapi.h"
#include "win32/Registry.h"

namespace {

// A text of kLineSize bytes or more fills the line without a terminator; a shorter one is followed
// by zeros up to the end of the field.
void SetLine(char* line, const std::string& text) {
  memset(line, 0, gv::MailInfo::kLineSize);
  memcpy(line, text.data(), std::min(text.size(), gv::MailInfo::kLineSize));
}

// ---- Mail lists and fields ---------------------------------------------------

TEST(MailFieldsTest, NumberOfElements) {
  // A list that is not empty counts as its semicolons plus one, so empty elements count too: ";"
  // gives 2 and "a;b;" gives 3. Null and the empty list give 0.
  struct Case {
    const char* list;
    int count;
  } cases[] = {{nullptr, 0}, {"", 0}, {"a", 1}, {";", 2}, {"a;;b", 3}, {"a;b;", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(null)");
    EXPECT_EQ(MailFields::DetermineNumberElements(c.list), c.count);
  }
}

// Unlike the plain count above, these calls change the record: separators and blanks at the end
// are removed before counting. "ann;bob;; " becomes "ann;bob" with 2 names, while the empty
// element inside "ann;;bob;" stays and makes 3.
TEST(MailFieldsTest, CountingTidiesTheEndOfEachList) {
  struct Case {
    const char* list;
    const char* tidy;
    int count;
  } cases[] = {
      {"", "", 0},        {"; ;\t;; ", "", 0},  {"ann;bob;; ", "ann;bob", 2},
      {"ann", "ann", 1},  {" ann; bob", " ann; bob", 2}, {"ann;;bob;", "ann;;bob", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    gv::MailInfo info;
    // Neither count is 77 in any case, so a counter that was not written back would be noticed.
    info._uiNumberOfUsers = 77;
    info._uiNumberOfCC = 77;
    // Both lists get the same text, since the two functions are expected to follow the same rules.
    SetLine(info._pcUserToMail, c.list);
    SetLine(info._pcCCToMail, c.list);
    EXPECT_EQ(MailFields::DetermineNumberOfUsers(info), c.count);
    EXPECT_STREQ(info._pcUserToMail, c.tidy);
    EXPECT_EQ(info._uiNumberOfUsers, static_cast<uint32_t>(c.count));
    EXPECT_EQ(MailFields::DetermineNumberOfCC(info), c.count);
    EXPECT_STREQ(info._pcCCToMail, c.tidy);
    EXPECT_EQ(info._uiNumberOfCC, static_cast<uint32_t>(c.count));
  }
}

TEST(MailFieldsTest, AListFilledToTheLastByteIsReadWithinItsField) {
  gv::MailInfo info;
  memset(info._pcUserToMail, 'a', gv::MailInfo::kLineSize);
  // The single separator makes two names out of an otherwise unbroken field.
  info._pcUserToMail[10] = ';';
  memset(info._pcSubject, 'z', gv::MailInfo::kLineSize);  // no zero after line 2 either
  EXPECT_EQ(MailFields::DetermineNumberOfUsers(info), 2);
  // One less than the field size: the last byte has become the terminator, at the cost of the
  // final character.
  EXPECT_EQ(strlen(info._pcUserToMail), gv::MailInfo::kLineSize - 1);
}

TEST(MailFieldsTest, ProfileIsStoredScrambledAndReadsBackByteForByte) {
  gv::MailInfo info;
  char profile[81] = "Alert Mail Profile";
  // The array is 81 bytes, with zeros after the text, which gives the comparison of whole arrays
  // below a defined content.
  MailFields::SetProfile(info, profile, sizeof profile);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  // Searches the whole record, not just one field, so a plain copy left anywhere in it would be
  // found.
  EXPECT_EQ(std::search(bytes, bytes + sizeof info, profile, profile + strlen(profile)), bytes + sizeof info)
      << "the profile must not be stored as plain text";
  char back[81];
  memset(back, 'x', sizeof back);
  MailFields::GetProfile(info, back, sizeof back);
  // Compares all 81 bytes, so the zeros behind the text must come back too, over the x filler.
  EXPECT_EQ(memcmp(back, profile, sizeof profile), 0);

  // Every byte value survives, and the store never reads past a short text.
  std::string all;
  // Gives 80 different values from 3 to 240. None is zero, so the string does not end early, and
  // with its terminator it fills the 81 bytes of back exactly.
  for (int b = 1; b <= 80; ++b) all += static_cast<char>(b * 3);
  MailFields::SetProfile(info, all.c_str());
  MailFields::GetProfile(info, back, sizeof back);
  EXPECT_EQ(std::string(back), all);
  // A short text stored after a long one must leave nothing of the 80 earlier bytes, which the
  // loop below checks position by position.
  MailFields::SetProfile(info, "x");
  MailFields::GetProfile(info, back, sizeof back);
  EXPECT_STREQ(back, "x");
  for (size_t i = 1; i < sizeof back; ++i) EXPECT_EQ(back[i], 0) << i;
}

TEST(MailFieldsTest, ALongProfileIsCutWithinTheField) {
  gv::MailInfo info;
  // A known pattern in the neighbouring field, so that a write past the profile shows up in its
  // first byte.
  memset(info._aucMailPassword, 0x5A, sizeof info._aucMailPassword);
  std::string longer(200, 'p');
  MailFields::SetProfile(info, longer.c_str());
  char back[81];
  MailFields::GetProfile(info, back, sizeof back);
  // Of 200 characters 80 survive, which leaves the last of the 81 bytes for the terminator.
  EXPECT_EQ(std::string(back), std::string(80, 'p'));
  EXPECT_EQ(info._aucMailPassword[0], 0x5A) << "the password field behind the profile was overwritten";
  MailFields::ClearPassword(info);
  for (uint8_t b : info._aucMailPassword) EXPECT_EQ(b, 0);
}

// ---- Address picker ------------------------------------------------------------

class PickMailAddressesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine of the test's own: the mail library reads its profiles
    // from this machine's registry.
    GvSetMachineRoot(root_.path());
    // The closing semicolon is deliberate: the dialog must be given two To names and no empty
    // third one.
    SetLine(info_._pcUserToMail, "ann;bob;");
    SetLine(info_._pcCCToMail, "cy");
    SetLine(info_._pcSubject, "Quota");
  }

  // A dialog that records what it was given and answers with result and
  // chosen.
  AddressBookDialog Dialog(uint32_t result, std::vector<MailRecipient> chosen) {
    // The answer is captured by value, because the returned dialog runs after this function has
    // ended. The fixture is captured by pointer and must outlive it.
    return [this, result, chosen](uint32_t session, const std::vector<MailRecipient>& given,
                                  std::vector<MailRecipient>* out) {
      ++calls_;
      session_ = session;
      given_ = given;
      *out = chosen;
      return result;
    };
  }

  // A mail profile of this machine (its server need not answer: a logon
  // does not send).
  void MakeProfile(const std::string& name) {
    HKEY key = nullptr;
    // A failed assertion here leaves only this helper, not the calling test; the test would then
    // fail at its own checks.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\Mail\\Profiles\\" + name).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (auto [value, text] : {std::pair<const char*, std::string>{"ServerUrl", "smtp://127.0.0.1:1"},
                               {"Sender", "quota@example.test"}}) {
      // The size includes the terminator, as REG_SZ data requires.
      ASSERT_EQ(RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>(text.size() + 1)),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }

  gvtest::TempDir root_{"mailpick"};
  gv::MailInfo info_;
  int calls_ = 0;
  // Neither 0 nor a real session at the start, so the test without a profile can tell a session of
  // 0 that was passed from a dialog that never ran.
  uint32_t session_ = 99;
  std::vector<MailRecipient> given_;
};

TEST_F(PickMailAddressesTest, RebuildsBothListsFromTheChosenRecipients) {
  // The MAPI_BCC recipient has no list in the record and must vanish, while the two To names are
  // joined in the order chosen, although others stand between them.
  const char* rc = PickMailAddresses(
      &info_, Dialog(0, {{MAPI_TO, "dee"}, {MAPI_CC, "eve"}, {MAPI_BCC, "hidden"}, {MAPI_TO, "fay"}}));
  EXPECT_EQ(rc, nullptr);
  ASSERT_EQ(calls_, 1);
  EXPECT_EQ(session_, 0u) << "no profile: no logon, no session";
  // Two To names and one CC name, in that order; the semicolon at the end of the stored list adds
  // no recipient.
  ASSERT_EQ(given_.size(), 3u);
  EXPECT_EQ(given_[0].recipClass, MAPI_TO);
  EXPECT_EQ(given_[0].name, "ann");
  EXPECT_EQ(given_[1].name, "bob");
  EXPECT_EQ(given_[2].recipClass, MAPI_CC);
  EXPECT_EQ(given_[2].name, "cy");
  EXPECT_STREQ(info_._pcUserToMail, "dee;fay");
  EXPECT_STREQ(info_._pcCCToMail, "eve;");
  EXPECT_EQ(info_._uiNumberOfUsers, 2u);
  // Only the address lists may change; the line next to them must survive the rebuild.
  EXPECT_STREQ(info_._pcSubject, "Quota");
}

TEST_F(PickMailAddressesTest, NamesThatDoNotFitTheirListAreLeftOut) {
  // The first two names take 120 + 1 + 120 = 241 characters. The third would make 362 and is left
  // out, but the fourth makes 252 and still fits, so one name that is too long must not end the
  // loop.
  std::string a(120, 'a'), b(120, 'b'), c(120, 'c'), d(10, 'd');
  EXPECT_EQ(PickMailAddresses(&info_, Dialog(0, {{MAPI_TO, a}, {MAPI_TO, b}, {MAPI_TO, c}, {MAPI_TO, d}})),
            nullptr);
  EXPECT_EQ(std::string(info_._pcUserToMail), a + ";" + b + ";" + d);
  EXPECT_LE(strlen(info_._pcUserToMail), 256u);
}

TEST_F(PickMailAddressesTest, AFailedOrCancelledDialogLeavesTheRecordAlone) {
  // A byte copy of the whole record, so that a change to any field is found, not only one to the
  // lists.
  gv::MailInfo before = info_;
  // The dialog hands back a recipient along with its error, which must be ignored.
  EXPECT_STREQ(PickMailAddresses(&info_, Dialog(MAPI_E_UNKNOWN_RECIPIENT, {{MAPI_TO, "x"}})),
               "The recipient did not appear in the address list. No mail was sent.");
  EXPECT_EQ(memcmp(&before, &info_, sizeof info_), 0);
  // The three outcomes differ in the result: null for success, an empty text for a cancelled
  // dialog and a message for a failure.
  EXPECT_STREQ(PickMailAddresses(&info_, Dialog(MAPI_USER_ABORT, {})), "");
  EXPECT_EQ(memcmp(&before, &info_, sizeof info_), 0);
}

TEST_F(PickMailAddressesTest, WithoutADialogTheMailLibraryAnswers) {
  gv::MailInfo before = info_;
  // The mail library has no address dialog of its own.
  EXPECT_STREQ(PickMailAddresses(&info_), "The operation was unsupported by the underlying mail system.");
  EXPECT_EQ(memcmp(&before, &info_, sizeof info_), 0);
}

TEST_F(PickMailAddressesTest, AProfileThatCannotLogOnStopsBeforeTheDialog) {
  MailFields::SetProfile(info_, "no-such-profile-here");
  // Taken after the profile is stored, since that change is the test's own.
  gv::MailInfo before = info_;
  EXPECT_STREQ(PickMailAddresses(&info_, Dialog(0, {{MAPI_TO, "x"}})), "There was no default sign-in.");
  // The logon comes before the dialog, so its failure must keep the dialog from opening at all.
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(memcmp(&before, &info_, sizeof info_), 0);
}

TEST_F(PickMailAddressesTest, AStoredProfileLogsOnWithoutAPasswordForTheDialog) {
  MakeProfile("Alerts");
  MailFields::SetProfile(info_, "Alerts");
  EXPECT_EQ(PickMailAddresses(&info_, Dialog(0, {{MAPI_TO, "ann"}})), nullptr);
  ASSERT_EQ(calls_, 1);
  EXPECT_NE(session_, 0u) << "the dialog runs on the profile's session";
  EXPECT_STREQ(info_._pcUserToMail, "ann");
  // The list held "cy" before. No CC recipient was chosen, so it is emptied rather than kept.
  EXPECT_STREQ(info_._pcCCToMail, "");
  // The session was closed again.
  ASSERT_EQ(hc::LoadMapiLibrary(), hc::kMapiLoaded);
  // Logging off the same session once more must be refused, which shows that the picker had
  // already closed it.
  EXPECT_EQ(hc::GetMapiEntryPoints().pfLogoff(session_, 0, 0, 0), MAPI_E_INVALID_SESSION);
  // Balances the load made by this test.
  hc::FreeMapiLibrary();
}

// ---- Thresholds ------------------------------------------------------------------

TEST(SortThresholdsTest, OrdersByFallingPercentageWithEachActionMoving) {
  gv::GravonelDbRec record;
  // Holds an unused threshold of 0 and two equal ones of 90, the cases where order is easiest to
  // get wrong.
  const uint8_t percents[5] = {10, 0, 90, 50, 90};
  record.SetThreshPercent1(percents[0]);
  record.SetThreshPercent2(percents[1]);
  record.SetThreshPercent3(percents[2]);
  record.SetThreshPercent4(percents[3]);
  record.SetThreshPercent5(percents[4]);
  for (int i = 0; i < 5; ++i) {
    // Each action is marked with its threshold's starting position, in text and in number, so its
    // move can be followed.
    record.GetAction(i)->SetMessage(("action of threshold " + std::to_string(i + 1)).c_str());
    record.GetAction(i)->SetAdjustQuota(1000 + i);
  }
  ASSERT_EQ(SortThresholds(&record), 1);
  const uint8_t expected[5] = {90, 90, 50, 10, 0};
  // The starting position, counted from 1, of what should end up in each place. The two 90s come
  // from 3 and 5 in that order, so equal percentages keep their sequence, and the 0 goes last.
  const int from[5] = {3, 5, 4, 1, 2};
  const uint8_t got[5] = {record.GetThreshPercent1(), record.GetThreshPercent2(), record.GetThreshPercent3(),
                          record.GetThreshPercent4(), record.GetThreshPercent5()};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], expected[i]);
    EXPECT_EQ(std::string(record.GetAction(i)->GetMessageA()), "action of threshold " + std::to_string(from[i]));
    // Position p was marked with 1000 + p - 1, so the first place, which comes from 3, must hold
    // 1002.
    EXPECT_EQ(record.GetAction(i)->GetAdjustQuota(), 1000u + from[i] - 1);
  }
  EXPECT_EQ(SortThresholds(nullptr), 0);
}

// ---- Byte counts -------------------------------------------------------------------

TEST(FormatBytesTest, GroupsDigitsAndAppendsTheUnit) {
  // Fractions are rounded to whole bytes, which can add a group: "999.9" becomes "1,000B". Leading
  // zeros go, and the largest 64-bit value passes unharmed. Text that is not purely a number, even
  // with a blank at its end or commas already in it, becomes stars.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1073741824", "1,073,741,824B"},
      {"0", "0B"},
      {"999", "999B"},
      {"1000", "1,000B"},
      {"18446744073709551615", "18,446,744,073,709,551,615B"},
      {"000123", "123B"},
      {"-1234", "- 1,234B"},
      {"1234.5", "1,235B"},
      {"999.9", "1,000B"},
      {"abc", "********"},
      {"", "********"},
      {"12 ", "********"},
      {"1,000", "********"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char buffer[80];
    strcpy(buffer, c.in);
    // Compares pointers: the text is converted in place and the caller's own buffer is returned.
    EXPECT_EQ(FormatBytes(buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.out);
  }
}

TEST(FormatBytesTest, AResultThatDoesNotFitTheBufferIsStars) {
  // One byte short, as only the terminator lacks room, so this checks the exact limit.
  char buffer[14] = "1073741824";  // "1,073,741,824B" needs 15 bytes
  FormatBytes(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "********");
  // "123B" and its terminator need 5 bytes. The eight stars do not fit either, so they are cut to
  // the three that leave room for the terminator.
  char tiny[4] = "123";
  FormatBytes(tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "***");
}

// ---- Privilege and folder order ---------------------------------------------------

TEST(EnableQuotaPrivilegeTest, TheProcessTokenAdjustsAndAThreadWithoutTokenFails) {
  // The argument selects the token, 1 for the process and 0 for the thread, and the result is 1
  // for success.
  EXPECT_EQ(EnableQuotaPrivilege(1), 1);
  EXPECT_EQ(EnableQuotaPrivilege(0), 0);  // this thread impersonates nobody
}

TEST(CompareFolderEntriesTest, FoldersFirstThenNamesIgnoringCase) {
  auto entry = [](const char* name, uint32_t folder) {
    gv::GVServerCommunicationFileRec r;
    strcpy(r._acText, name);
    r._uiIsDirectory = folder;
    return r;
  };
  // "gamma" is a file without an extension and "Zeta" a folder that sorts late, so only the folder
  // flag can put "Zeta" ahead of it. The mixed case of "Alpha.txt" and "beta.txt" checks the
  // names.
  std::vector<gv::GVServerCommunicationFileRec> items = {entry("beta.txt", 0), entry("Zeta", 1), entry("alpha", 1),
                                                         entry("Alpha.txt", 0), entry("gamma", 0)};
  std::vector<gv::GVServerCommunicationFileRec*> order;
  for (auto& item : items) order.push_back(&item);
  // Sorts pointers, because the comparison takes its items as integers that hold addresses, in the
  // manner of a list control callback.
  std::sort(order.begin(), order.end(), [](auto* x, auto* y) {
    return CompareFolderEntries(reinterpret_cast<intptr_t>(x), reinterpret_cast<intptr_t>(y), 0) < 0;
  });
  std::vector<std::string> names;
  for (auto* item : order) names.push_back(item->_acText);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "Alpha.txt", "beta.txt", "gamma"}));
  // A missing item on either side compares as equal instead of being read.
  EXPECT_EQ(CompareFolderEntries(0, reinterpret_cast<intptr_t>(&items[0]), 0), 0);
  EXPECT_EQ(CompareFolderEntries(reinterpret_cast<intptr_t>(&items[0]), 0, 0), 0);

  // A name that fills its field is compared within it.
  gv::GVServerCommunicationFileRec full1 = entry("", 0), full2 = entry("", 0);
  // No terminator is left in either name, so the comparison must stop at the field's end, and q
  // against Q must still count as equal.
  memset(full1._acText, 'q', sizeof full1._acText);
  memset(full2._acText, 'Q', sizeof full2._acText);
  EXPECT_EQ(CompareFolderEntries(reinterpret_cast<intptr_t>(&full1), reinterpret_cast<intptr_t>(&full2), 0), 0);
}

TEST(ReportRecordEntryTest, OwnsItsRecordAndCutsTheName) {
  ReportRecordEntry entry;
  entry.SetName("A-VERY-LONG-COMPUTER-NAME");
  // The 25 characters are cut to 15.
  EXPECT_STREQ(entry.GetName(), "A-VERY-LONG-COM");
  entry.SetRecord(new gv::GravonelBaseDbRec());
  // The entry owns what it is given, so neither record is deleted by the test; the second is freed
  // along with the entry.
  entry.SetRecord(new gv::GravonelBaseDbRec());  // the first is freed (the leak check sees it)
  EXPECT_NE(entry.GetRecord(), nullptr);
}

}  // namespace
