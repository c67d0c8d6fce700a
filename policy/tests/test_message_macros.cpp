// Message macros and byte texts: one pass over the administrator's text,
// values never scanned again, first occurrences only, texts kept within
// their buffers; byte counts in bytes, KB and MB.
#include <cstring>
#include <string>

#include "PolicyActions.h"
#include "PolicyTestKit.h"
#include "gvpolicy/GVDriverMessage.h"

namespace {

using gvpolicy::ExpandMessageText;
using gvpolicy::GVDriverMessage;
using gvpolicy::kActionTextSize;
using policytest::Message;
using policytest::PutSid;
using policytest::UserSid;

// The size given to ReplaceMacro counts the terminator and limits the result, not the local buffer
// of 64. With 8, "ab" and five of the six digits fill seven bytes. In the last row "abxxxx" takes
// six, and the two-byte character would need an eighth, so it is dropped whole. A null value
// removes the macro.
TEST(MessageMacros, ReplaceMacroTakesTheFirstOccurrenceAndStaysInItsBuffer) {
  struct Case {
    const char* text;
    const char* macro;
    const char* value;
    size_t size;
    const char* want;
  } cases[] = {
      {"a [USER] b [USER]", "[USER]", "x", 64, "a x b [USER]"},
      {"no macro here", "[USER]", "x", 64, "no macro here"},
      {"[USER]", "[USER]", nullptr, 64, ""},
      {"[user]", "[USER]", "x", 64, "[user]"},  // case counts
      {"ab[USER]", "[USER]", "123456", 8, "ab12345"},
      // Cut before a character that does not fit whole.
      {"ab[USER]", "[USER]", "xxxx\xc3\xa9", 8, "abxxxx"},
  };
  for (const Case& c : cases) {
    char buffer[64] = {};
    // Copying one byte less than the buffer leaves its last zero in place, so the text stays
    // terminated.
    std::strncpy(buffer, c.text, sizeof buffer - 1);
    gvpolicy::ReplaceMacro(buffer, c.macro, c.value, c.size);
    EXPECT_STREQ(buffer, c.want) << c.text;
  }
}

TEST(MessageMacros, ByteTextsInBytesKilobytesAndMegabytes) {
  char out[80];
  EXPECT_STREQ(gvpolicy::FormatKB(0, out), "0KB");
  // Up to 1024 bytes show as 0KB; above that a started kilobyte counts in full, so 1025 gives 2KB.
  EXPECT_STREQ(gvpolicy::FormatKB(1024, out), "0KB");
  EXPECT_STREQ(gvpolicy::FormatKB(1025, out), "2KB");
  EXPECT_STREQ(gvpolicy::FormatKB(uint64_t{5} << 40, out), "5,368,709,120KB");
  // The largest value rounds up to 2 to the 54th. Adding 1023 before the division would wrap in 64
  // bits and give 0KB.
  EXPECT_STREQ(gvpolicy::FormatKB(UINT64_MAX, out), "18,014,398,509,481,984KB");
  // The step lies at 1,024,000 bytes, not 1,048,576: one byte more already gives 2MB.
  EXPECT_STREQ(gvpolicy::FormatMB(1024000, out), "0MB");
  EXPECT_STREQ(gvpolicy::FormatMB(1024001, out), "2MB");
  // FormatByteText works in place: it reads the digits from out and writes the grouped text with
  // its unit back there. A text that is not all digits becomes asterisks.
  std::strcpy(out, "1234567");
  EXPECT_STREQ(gvpolicy::FormatByteText(out, sizeof out, "B"), "1,234,567B");
  std::strcpy(out, "0");
  EXPECT_STREQ(gvpolicy::FormatByteText(out, sizeof out, "KB"), "0KB");
  std::strcpy(out, "12ab");
  EXPECT_STREQ(gvpolicy::FormatByteText(out, sizeof out, "B"), "********");
}

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.ok()) << machine_.error();
    // With a quota of 100 the percentage used equals the usage in bytes, so the default usage of
    // 150 reads as 150 percent.
    record_.SetPermQuota(100);
    record_.SetOverDraft(2048);
    record_.SetHighWaterMark(1025);
  }

  // Expands text for a threshold message of C:\data crossed by the
  // account nobody while writing file.
  std::string Expand(const std::string& text, const std::string& file = "\\data\\f.txt", int64_t used = 150,
                     uint32_t flags = 0) {
    QUOTA_SERVER_MESSAGE m = Message(eGVMsgThresholdExceeded, "\\data", file, used, 2);
    m.flags = flags;
    // All three accounts are nobody, so a row that gives <Default> or <Unknown> shows the effect
    // of the flags, not of an empty SID.
    PutSid(m.owner_sid, UserSid(65534));
    PutSid(m.file_owner_sid, UserSid(65534));
    PutSid(m.user_sid, UserSid(65534));
    GVDriverMessage message;
    message.CopyFrom(&m);
    char buffer[kActionTextSize] = {};
    std::strncpy(buffer, text.c_str(), sizeof buffer - 1);
    ExpandMessageText(buffer, &message, &record_, gvpolicy::MacroContext{});
    return buffer;
  }

  policytest::MachineRoot machine_;
  gv::GravonelBaseDbRec record_;
};

// Without QSM_OWNER_ENTRY the owner macros give <Default> and the file owner <Unknown>, although
// both SIDs are set. Free space stops at 0 when usage is past the quota.
TEST_F(ExpandTest, EveryMacroGivesItsValue) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[OBJECT NAME]", "C:\\data"},
      {"[OBJECT NAME SHARE]", "C:\\data"},
      {"[FILE SPEC]", "data"},
      {"[USER] [USER_NO_DOMAIN] [USER NO DOMAIN] [DOMAIN]", "FILESRV\\nobody nobody nobody FILESRV"},
      {"[OWNER]/[OWNER_NO_DOMAIN]", "<Default>/<Default>"},
      {"[OPENED FILE] by [FILE OWNER]", "\\data\\f.txt by <Unknown>"},
      {"[CURRENT USAGE]|[CURRENT USAGE KB]|[CURRENT USAGE MB]", "150B|0KB|0MB"},
      {"[PERCENT USED] [PERCENT FREE]", "150 0"},
      {"level [THRESH NUMBER]", "level 2"},
      {"[PERM QUOTA] [PERM QUOTA KB] [PERM QUOTA MB]", "100B 0KB 0MB"},
      {"[OVERDRAFT] [OVERDRAFT KB] [OVERDRAFT MB]", "2,048B 2KB 0MB"},
      {"[HIGHWATER] [HIGHWATER KB] [HIGHWATER MB]", "1,025B 2KB 0MB"},
      {"[NOT A MACRO] [user]", "[NOT A MACRO] [user]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.text), c.want) << c.text;
  EXPECT_EQ(Expand("[PERCENT USED] [PERCENT FREE]", "\\data\\f.txt", 40), "40 60");
  EXPECT_EQ(Expand("[PERCENT USED] [PERCENT FREE]", "\\data\\f.txt", 0), "0 0");
  // A usage far past the quota does not wrap the percentage.
  EXPECT_EQ(Expand("[PERCENT USED]", "\\data\\f.txt", INT64_MAX), "9223372036854775807");
  // An owner entry names its owner.
  EXPECT_EQ(Expand("[OWNER] [OWNER_NO_DOMAIN] [FILE OWNER]", "\\f", 1, QSM_OWNER_ENTRY), "nobody nobody nobody");
}

TEST_F(ExpandTest, OnePassFirstOccurrencesAndValuesNeverScannedAgain) {
  EXPECT_EQ(Expand("[USER] and [USER]"), "FILESRV\\nobody and [USER]");
  // A file name that holds macro words, earlier or later in the table, is
  // inserted as it stands.
  EXPECT_EQ(Expand("file [OPENED FILE] of [OBJECT NAME], [HIGHWATER]", "\\data\\[HIGHWATER][OBJECT NAME][USER]"),
            "file \\data\\[HIGHWATER][OBJECT NAME][USER] of C:\\data, 1,025B");
  // The value holds its own macro; scanning it again would insert the name into itself.
  EXPECT_EQ(Expand("[OPENED FILE]", "\\data\\[OPENED FILE]"), "\\data\\[OPENED FILE]");
}

TEST_F(ExpandTest, AShareNamesTheObjectThatIsItsFolder) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Network\\Shares\\DATASHARE", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The case differs from C:\data on purpose: the share must still match. The size passed below
  // includes the terminator.
  const char path[] = "c:\\DATA";
  RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
  RegCloseKey(key);
  EXPECT_EQ(Expand("[OBJECT NAME SHARE]"), "DATASHARE");
  // A folder below the shared one keeps its full path, since a share names only the object that is
  // exactly its folder.
  QUOTA_SERVER_MESSAGE m = Message(eGVMsgThresholdExceeded, "\\data\\sub", "\\data\\sub\\f", 1, 1);
  GVDriverMessage message;
  message.CopyFrom(&m);
  char buffer[kActionTextSize] = "[OBJECT NAME SHARE]";
  ExpandMessageText(buffer, &message, &record_, gvpolicy::MacroContext{});
  EXPECT_STREQ(buffer, "C:\\data\\sub");
}

TEST_F(ExpandTest, ALongExpansionIsCutAtAWholeCharacterWithinTheBuffer) {
  // The name ends up 251 bytes long: one backslash and 125 pairs. kActionTextSize must leave room
  // for the 1013 bytes of text before expansion, yet be too small for the 1251 bytes after it, or
  // nothing is cut.
  std::string name = "\\";
  while (name.size() < 250) name += "\xc3\xa9";  // two bytes each
  std::string text(1000, 'x');
  text += "[OPENED FILE]";
  std::string out = Expand(text, name);
  EXPECT_LE(out.size(), kActionTextSize - 1);
  EXPECT_EQ(out.substr(0, 1000), std::string(1000, 'x'));
  // Whole characters only: the text after the x's is "\" and full pairs.
  EXPECT_EQ((out.size() - 1001) % 2, 0u);
  // A two-byte character that does not fit leaves at most one byte unused, so a shorter result
  // would mean the cut came too early.
  EXPECT_GE(out.size(), kActionTextSize - 2);
}

}  // namespace
