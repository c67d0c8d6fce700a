// Mail records, the AutoMail list, the NT helpers and mail through the
// mail library to a receiver on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "EngineMachine.h"
#include "gvtest/SmtpReceiver.h"
#include "hc/AutoMailList.h"
#include "hc/MailInfo.h"
#include "hc/MapiMail.h"
#include "hc/NtUtil.h"
#include "hc/ReportFolder.h"
#include "win32/EventLog.h"

namespace {

using enginetest::EngineMachine;
using hc::AutoMailInfo;
using hc::MailInfo;

// Copies without a length check, so the text and its terminating NUL must fit the field it is
// given.
void SetLine(char* field, const std::string& text) { std::strcpy(field, text.c_str()); }

TEST(MailInfo, TidiesAndCountsLists) {
  MailInfo m;
  // Blanks and semicolons at both ends go, and so do the blanks around a name: what is left is
  // "alice;bob", two names.
  SetLine(m._pcUserToMail, " ; alice;bob ;; ");
  EXPECT_EQ(m.DetermineNumberOfUsers(), 2);
  EXPECT_STREQ(m._pcUserToMail, "alice;bob");
  EXPECT_EQ(m._uiNumberOfUsers, 2u);
  // An empty entry between two names still counts: two semicolons separate three entries. Only a
  // list with nothing but blanks and semicolons comes to 0.
  SetLine(m._pcCCToMail, "carol;;dave");
  EXPECT_EQ(m.DetermineNumberOfCC(), 3);
  SetLine(m._pcCCToMail, " ;; ; ");
  EXPECT_EQ(m.DetermineNumberOfCC(), 0);
  EXPECT_STREQ(m._pcCCToMail, "");
  // Emptying the CC list above left the user list alone, so this still answers 1. Clear below
  // empties that list and drops the session.
  EXPECT_EQ(m.IsUserToMailPopulated(), 1);
  m.SetSession(77);
  EXPECT_EQ(m.GetSession(), 77u);
  m.Clear();
  EXPECT_EQ(m.GetSession(), 0u);
  EXPECT_EQ(m.IsUserToMailPopulated(), 0);
}

class AutoMail : public EngineMachine {
 protected:
  // Gives one entry as the raw bytes of the structure. The explicit size keeps the NULs inside the
  // string, so entries can be joined with + into a file image without separators.
  std::string Entry(const std::string& owner, const std::string& to) {
    AutoMailInfo e;
    SetLine(e._clMailInfo._pcUserToMail, to);
    SetLine(e._pcOwnerName, owner);
    return std::string(reinterpret_cast<const char*>(&e), sizeof e);
  }
  // The extension is the node name as the file carries it, without the leading slashes that
  // BuildAutoMailList is given.
  void WriteAutoMail(const std::string& ext, const std::string& bytes) {
    enginetest::WriteBytes(install_ / "bin" / ("AutoMail." + ext), bytes);
  }
};

TEST_F(AutoMail, ReadsEntriesInOrder) {
  WriteAutoMail("SERVER1", Entry("alice", "a@x") + Entry("bob", "b@x"));
  hc::list_mgr* list = nullptr;
  ASSERT_EQ(hc::BuildAutoMailList("//SERVER1", &list), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 2);
  void* d = nullptr;
  // Positions start at 1, and find answers with a null pointer when it succeeds, handing the entry
  // out through d. The caller owns the list, so entries are read before it is deleted.
  ASSERT_EQ(list->find(2, &d), nullptr);
  EXPECT_STREQ(static_cast<AutoMailInfo*>(d)->_pcOwnerName, "bob");
  delete list;
}

TEST_F(AutoMail, ShortLastPieceIsZeroFilled) {
  std::string third = Entry("carol", "c@x").substr(0, 52);
  // Asked for as "<NODE>", the list comes from AutoMail.1NODE1: each angle bracket becomes a 1 in
  // the file name.
  WriteAutoMail("1NODE1", Entry("alice", "a@x") + Entry("bob", "b@x") + third);
  hc::list_mgr* list = nullptr;
  ASSERT_EQ(hc::BuildAutoMailList("<NODE>", &list), 0);
  ASSERT_EQ(list->count(), 3);
  void* d = nullptr;
  ASSERT_EQ(list->find(3, &d), nullptr);
  auto* e = static_cast<AutoMailInfo*>(d);
  // The piece holds the first 52 bytes of an entry, and _pcFileToMail sits at its very start, so
  // the bytes are compared from there. The owner name lies beyond byte 52 and must therefore read
  // as empty.
  EXPECT_EQ(std::string(e->_clMailInfo._pcFileToMail, 52), third.substr(0, 52));
  EXPECT_STREQ(e->_pcOwnerName, "");
  delete list;
}

TEST_F(AutoMail, MissingEmptyAndOverlongFiles) {
  hc::list_mgr* list = nullptr;
  // An absent file is a normal case: result 0, no list and no error code. An existing file of zero
  // bytes, tried next, gives -1 instead.
  EXPECT_EQ(hc::BuildAutoMailList("//NOBODY", &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(ErrorCode(), 0);

  WriteAutoMail("EMPTY", "");
  EXPECT_EQ(hc::BuildAutoMailList("//EMPTY", &list), -1);
  EXPECT_EQ(list, nullptr);
  // The error state is shared by the whole process, so it is reset before the next case.
  hc::ErrorState::Reset(hc::GlobalErrorState());

  // Every byte set: the texts are closed inside their fields.
  WriteAutoMail("FULL", std::string(sizeof(AutoMailInfo), 'A'));
  ASSERT_EQ(hc::BuildAutoMailList("//FULL", &list), 0);
  void* d = nullptr;
  ASSERT_EQ(list->find(1, &d), nullptr);
  auto* e = static_cast<AutoMailInfo*>(d);
  // The file holds no NUL at all, so the terminators come from the load: one at index 255 of the
  // owner name, one at index 256 of the user list.
  EXPECT_EQ(std::strlen(e->_pcOwnerName), 255u);
  EXPECT_EQ(std::strlen(e->_clMailInfo._pcUserToMail), 256u);
  delete list;

  // A node name cannot lead the file name out of the folder.
  enginetest::WriteBytes(install_ / "secret", Entry("x", "y"));
  // The pointer still holds the list deleted above, so it is set to null before the check. The
  // answer expected here is the same as for an absent file: 0 and no list.
  list = nullptr;
  EXPECT_EQ(hc::BuildAutoMailList("//../secret", &list), 0);
  EXPECT_EQ(list, nullptr);
}

// A FILETIME counts 100-nanosecond steps from 1601, and 116444736000000000 of them reach 1970.
// Seconds round down: 9999999 steps past 1970 is still 0, and one step before it is -1. Values
// outside 32 bits stop at INT32_MIN or INT32_MAX.
TEST(NtUtil, FileTimes) {
  struct Case {
    uint64_t ft;
    int32_t t;
  } cases[] = {
      {116444736000000000ULL, 0},
      {116444736000000000ULL + 9999999, 0},
      {116444736000000000ULL + 878764258ULL * 10000000, 878764258},
      {116444736000000000ULL - 1, -1},
      {0, INT32_MIN},
      {~0ULL, INT32_MAX},
  };
  for (const Case& c : cases) {
    // The structure takes the low 32 bits first, then the high 32 bits.
    FILETIME ft{static_cast<DWORD>(c.ft), static_cast<DWORD>(c.ft >> 32)};
    EXPECT_EQ(hc::ConvertFileTimeToTimeT(&ft), c.t) << c.ft;
  }
}

TEST(NtUtil, AccessMaskTexts) {
  EXPECT_STREQ(hc::AccessMaskToText(0x1F01FF), "All Access");
  // One bit can give two texts: 0x1 is both "Read" and "List Directory". For 0x3 the general words
  // come first, then the specific ones, so the order does not follow the bits.
  EXPECT_STREQ(hc::AccessMaskToText(0x1), "Read,List Directory");
  EXPECT_STREQ(hc::AccessMaskToText(0x3), "Read,Write,List Directory,Add File");
  EXPECT_STREQ(hc::AccessMaskToText(0x40), "Delete Child");
  EXPECT_STREQ(hc::AccessMaskToText(0), "");
  // A bit without a text of its own gives an empty string, although the same bit is part of the
  // full mask 0x1F01FF above.
  EXPECT_STREQ(hc::AccessMaskToText(0x100000), "");
}

class NtConsole : public EngineMachine {};

TEST_F(NtConsole, LevelsGoToTheEventLog) {
  for (uint32_t level : {1u, 2u, 3u, 4u, 5u}) {
    hc::KCUS_SERVER_DATA rec;
    std::snprintf(rec.KCUS_T_MESSAGE, sizeof rec.KCUS_T_MESSAGE, "level %u", level);
    rec.KCUS_L_SEVERITY = level;
    // SendMessageToNTConsole expects the record in network order. Left in host order, level 1
    // would be taken for 0x01000000 on a little-endian machine.
    rec.ConvertHostToNetworkByteOrder();
    EXPECT_EQ(hc::SendMessageToNTConsole(&rec, "Halcren"), 0);
  }
  std::ifstream in(GvEventLogPath());
  std::stringstream all;
  all << in.rdbuf();
  std::string log = all.str();
  EXPECT_NE(log.find("Halcren\tInformation\t0x40000400"), std::string::npos) << log;
  EXPECT_NE(log.find("Halcren\tWarning\t0x80000401"), std::string::npos);
  EXPECT_NE(log.find("Halcren\tError\t0xC0000402"), std::string::npos);
  EXPECT_NE(log.find("level 4"), std::string::npos);
  // Level 5 also returned 0 in the loop, yet nothing is written for it: a level past 4 is dropped
  // without an error.
  EXPECT_EQ(log.find("level 5"), std::string::npos);
  EXPECT_EQ(hc::SendMessageToNTConsole(nullptr, "Halcren"), -100);
}

class Mail : public EngineMachine {
 protected:
  void SetUp() override {
    EngineMachine::SetUp();
    enginetest::WriteBytes(tmp_ / "book", "Alice = alice@example.test\nBob = bob@example.test\n");
    const char* key = "SYSTEM\\Mail\\Profiles\\Reports";
    // The last part of the key is the profile name, the same "Reports" that is passed to the logon
    // below.
    enginetest::SetRegText(key, "ServerUrl", receiver_.url());
    enginetest::SetRegText(key, "Sender", "quota@example.test");
    enginetest::SetRegText(key, "AddressBook", (tmp_ / "book").string());
    ASSERT_EQ(hc::LoadMapiLibrary(), hc::kMapiLoaded);
    ASSERT_EQ(hc::GetMapiEntryPoints().pfLogon(0, const_cast<char*>("Reports"), nullptr, 0, 0,
                                               &session_),
              SUCCESS_SUCCESS);
    // The tests look for the base64 form of exactly these bytes, so a change here needs the same
    // change in their search strings.
    enginetest::WriteBytes(tmp_ / "report.RPT", "Usage report\r\n");
    // The engine names files with backslashes.
    report_ = (tmp_ / "report.RPT").string();
  }
  void TearDown() override {
    // Logging off goes through the library's own entry points, so it has to come before the
    // library is freed.
    hc::GetMapiEntryPoints().pfLogoff(session_, 0, 0, 0);
    hc::FreeMapiLibrary();
    EngineMachine::TearDown();
  }
  // The lists go in untidied, as NTMailMapi does the tidying and counting itself. The file is
  // whatever report_ holds at the time of the call.
  MailInfo Info(const char* to, const char* cc) {
    MailInfo m;
    SetLine(m._pcFileToMail, report_);
    SetLine(m._pcUserToMail, to);
    SetLine(m._pcCCToMail, cc);
    SetLine(m._pcSubject, "Quota report");
    m.SetSession(session_);
    return m;
  }

  gvtest::SmtpReceiver receiver_;
  LHANDLE session_ = 0;
  std::string report_;
};

TEST_F(Mail, TwoRecipientsCcAndTheAttachment) {
  // A list may mix names from the address book with plain addresses.
  MailInfo m = Info(" Alice; bob@example.test ;", "Bob");
  ASSERT_EQ(hc::NTMailMapi(&m), 0) << hc::GlobalErrorState()->GetErrorMessage();
  EXPECT_EQ(m._uiNumberOfUsers, 2u);
  EXPECT_EQ(m._uiNumberOfCC, 1u);
  auto got = receiver_.messages();
  ASSERT_EQ(got.size(), 1u);
  // The users come first, then the CC names. Bob is in both lists and is given twice, as
  // duplicates are not merged.
  EXPECT_EQ(got[0].recipients,
            (std::vector<std::string>{"alice@example.test", "bob@example.test", "bob@example.test"}));
  EXPECT_NE(got[0].data.find("Cc: \"Bob\" <bob@example.test>"), std::string::npos);
  EXPECT_NE(got[0].data.find("Subject: Quota report"), std::string::npos);
  EXPECT_NE(got[0].data.find("filename=\"report.RPT\""), std::string::npos);
  EXPECT_NE(got[0].data.find("VXNhZ2UgcmVwb3J0DQo="), std::string::npos);  // the file, base64
}

// The attachment is the report in the folder the walk reaches: the folder
// swapped for a link just after the walk still mails the real report, and
// another user's link on the path refuses the mail, never attaching a file
// of the same name from the link's target.
std::filesystem::path g_mail_swap, g_mail_target;
bool g_mail_swapped = false;
// Called with each folder the walk reports. It acts once, and only for the folder under test: the
// real folder moves to "<name>.real" and a link to the other folder takes its name.
void SwapMailFolder(const std::string& folder) {
  if (g_mail_swapped || folder != g_mail_swap.string()) return;
  g_mail_swapped = true;
  std::filesystem::rename(g_mail_swap, g_mail_swap.string() + ".real");
  std::filesystem::create_directory_symlink(g_mail_target, g_mail_swap);
  (void)::lchown(g_mail_swap.c_str(), 65534, 65534);
}

TEST_F(Mail, TheAttachmentIsTheReportOfTheFolderWalkedToNeverThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  namespace fs = std::filesystem;
  fs::create_directories(tmp_ / "secret");
  fs::create_directories(tmp_ / "user");
  enginetest::WriteBytes(tmp_ / "secret" / "report.RPT", "root's secret\r\n");  // base64 cm9vdCdzIHNlY3JldA0K
  enginetest::WriteBytes(tmp_ / "user" / "report.RPT", "Usage report\r\n");     // base64 VXNhZ2UgcmVwb3J0DQo=
  report_ = (tmp_ / "user" / "report.RPT").string();

  g_mail_swap = tmp_ / "user";
  g_mail_target = tmp_ / "secret";
  // These globals carry the paths to the hook, a free function that cannot see the fixture's
  // members.
  g_mail_swapped = false;
  hc::SetReportFolderHook(SwapMailFolder);
  MailInfo m = Info("Alice", "");
  EXPECT_EQ(hc::NTMailMapi(&m), 0) << hc::GlobalErrorState()->GetErrorMessage();
  hc::SetReportFolderHook(nullptr);
  // Without this check the test would also pass if the hook had never run and no swap had taken
  // place.
  EXPECT_TRUE(g_mail_swapped);
  auto got = receiver_.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].data.find("filename=\"report.RPT\""), std::string::npos) << got[0].data;
  EXPECT_NE(got[0].data.find("VXNhZ2UgcmVwb3J0DQo="), std::string::npos) << got[0].data;
  EXPECT_EQ(got[0].data.find("cm9vdCdzIHNlY3JldA0K"), std::string::npos) << got[0].data;

  // The link now on the path is another user's: refused, nothing sent.
  hc::ErrorState::Reset(hc::GlobalErrorState());
  MailInfo again = Info("Alice", "");
  EXPECT_NE(hc::NTMailMapi(&again), 0);
  EXPECT_NE(std::string(hc::GlobalErrorState()->GetErrorMessage()).find("opening the attachment"), std::string::npos)
      << hc::GlobalErrorState()->GetErrorMessage();
  // The count is still the one mail from the first send.
  EXPECT_EQ(receiver_.messages().size(), 1u);
  hc::ErrorState::Reset(hc::GlobalErrorState());
}

TEST_F(Mail, UnresolvedNamesAreLeftOut) {
  MailInfo m = Info("Nobody;Alice", "");
  ASSERT_EQ(hc::NTMailMapi(&m), 0);
  auto got = receiver_.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].recipients, std::vector<std::string>{"alice@example.test"});

  // With no name resolved there is nobody to send to: the call still returns 0, but no mail goes
  // out.
  MailInfo none = Info("Nobody;Somebody", "");
  EXPECT_EQ(hc::NTMailMapi(&none), 0);
  EXPECT_EQ(receiver_.messages().size(), 1u);
}

TEST_F(Mail, RequiredFields) {
  struct Case {
    const char* what;
    int field;
  } cases[] = {{"lhSession is NULL", 0}, {"pcUserToMail is empty", 1}, {"pcFileToMail is empty", 2}};
  for (const Case& c : cases) {
    hc::ErrorState::Reset(hc::GlobalErrorState());
    MailInfo m = Info("Alice", "");
    // Each round blanks just one required field, so the message must name that field. The result
    // is -200, unlike the -1 of a send that fails later.
    if (c.field == 0) m.SetSession(0);
    if (c.field == 1) m._pcUserToMail[0] = '\0';
    if (c.field == 2) m._pcFileToMail[0] = '\0';
    EXPECT_EQ(hc::NTMailMapi(&m), -200);
    EXPECT_NE(std::string(hc::GlobalErrorState()->GetErrorMessage()).find(c.what), std::string::npos);
  }
  hc::ErrorState::Reset(hc::GlobalErrorState());
  // A send the library refuses is reported, not passed off as sent.
  MailInfo missing = Info("Alice", "");
  SetLine(missing._pcFileToMail, (tmp_ / "gone.RPT").string());
  EXPECT_EQ(hc::NTMailMapi(&missing), -1);
  EXPECT_TRUE(receiver_.messages().empty());
}

}  // namespace
