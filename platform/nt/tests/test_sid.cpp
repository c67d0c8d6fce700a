#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nt/Sid.h"

TEST(Sid, TextRoundTrips) {
  // The output is compared with the input, so each text must be in the form GvSidToText prints:
  // 0x123456789ABC does not fit in 32 bits and comes back as upper-case hex. S-1-5 has no
  // sub-authorities at all.
  const char* texts[] = {
      "S-1-5-18",
      "S-1-5-32-544",
      "S-1-1-0",
      "S-1-22-1-1000",
      "S-1-22-2-4294967295",
      "S-1-5",
      "S-1-0x123456789ABC-7",
      "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14",  // 15 sub-authorities
  };
  for (const char* text : texts) {
    SID sid;
    std::string error;
    ASSERT_EQ(GvSidFromText(text, &sid, &error), STATUS_SUCCESS) << text << ": " << error;
    EXPECT_TRUE(RtlValidSid(&sid));
    EXPECT_EQ(GvSidToText(&sid), text);
  }
}

TEST(Sid, BinaryLayout) {
  SID sid;
  ASSERT_EQ(GvSidFromText("S-1-5-32-544", &sid, nullptr), STATUS_SUCCESS);
  // Revision 1, count 2, then the authority in six bytes with the highest first. Each
  // sub-authority takes four bytes with the lowest first: 544 is 0x220, stored as 20 02 00 00. The
  // length is 8 + 2 * 4 = 16.
  const UCHAR expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0};
  EXPECT_EQ(RtlLengthSid(&sid), sizeof expected);
  EXPECT_EQ(std::memcmp(&sid, expected, sizeof expected), 0);
  EXPECT_TRUE(RtlEqualSid(&sid, expected));
  SID hex;
  ASSERT_EQ(GvSidFromText("s-1-0x010203040506", &hex, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(GvSidAuthority(&hex), 0x010203040506ULL);
  EXPECT_EQ(hex.IdentifierAuthority.Value[0], 1);
  EXPECT_EQ(hex.IdentifierAuthority.Value[5], 6);
}

TEST(Sid, MalformedTextIsRejectedWithTheFaultNamed) {
  struct Case {
    const char* text;
    const char* fault;  // part of the error text
  };
  const std::string too_many = "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16";
  // The range cases sit one past the limit: 4294967296 is 2^32, and 281474976710656 is 2^48, the
  // same value as 0x1000000000000. Sub-authorities are numbered from 1 in the error text, so the
  // trailing dash of S-1-5-18- leaves number 2 empty.
  const Case cases[] = {
      {"", "empty"},
      {"X-1-5-18", "does not start with \"S-\""},
      {"S1-5-18", "does not start with \"S-\""},
      {"S-2-5-18", "bad revision"},
      {"S-x-5-18", "bad revision"},
      {"S--5", "bad revision"},
      {"S-1", "no identifier authority"},
      {"S-1-", "identifier authority: empty field"},
      {"S-1-5-abc", "sub-authority 1: 'abc' is not a number"},
      {"S-1-5--18", "sub-authority 1: empty field"},
      {"S-1-5-18-", "sub-authority 2: empty field"},
      {"S-1-5- 18", "is not a number"},
      {"S-1-+5-18", "is not a number"},
      {"S-1-5-4294967296", "sub-authority 1: out of range"},
      {"S-1-281474976710656-1", "identifier authority: out of range"},
      {"S-1-0x1000000000000-1", "identifier authority: out of range"},
      {"S-1-0x-1", "is not a number"},
      {too_many.c_str(), "more than 15 sub-authorities"},
  };
  for (const Case& c : cases) {
    SID sid;
    // The fill pattern makes a partial write visible: a failed parse must leave the caller's SID
    // as it was.
    std::memset(&sid, 0xAB, sizeof sid);
    SID untouched = sid;
    std::string error;
    EXPECT_EQ(GvSidFromText(c.text, &sid, &error), STATUS_INVALID_SID) << c.text;
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.text << " gave: " << error;
    EXPECT_EQ(std::memcmp(&sid, &untouched, sizeof sid), 0) << c.text;
  }
}

TEST(Sid, EqualityComparesRevisionCountAndMeaningfulBytes) {
  // SIDs kept in 72-byte record fields: bytes after the SID do not count.
  UCHAR a[72], b[72];
  // Different fills make the 56 bytes after the 16-byte SID differ, so comparing whole fields
  // would report the two as unequal.
  std::memset(a, 0x11, sizeof a);
  std::memset(b, 0x22, sizeof b);
  SID user = GvUserSid(1000);
  std::memcpy(a, &user, RtlLengthSid(&user));
  std::memcpy(b, &user, RtlLengthSid(&user));
  EXPECT_TRUE(RtlEqualSid(a, b));

  SID prefix = GvMakeSid(22, {1});  // same leading bytes, fewer sub-authorities
  EXPECT_FALSE(RtlEqualSid(&user, &prefix));
  SID other = GvUserSid(1001);
  EXPECT_FALSE(RtlEqualSid(&user, &other));

  UCHAR invalid[72] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // revision 2
  EXPECT_FALSE(RtlValidSid(invalid));
  // An invalid SID is not equal even to itself.
  EXPECT_FALSE(RtlEqualSid(invalid, invalid));
  invalid[0] = 1;
  invalid[1] = 16;  // too many sub-authorities
  EXPECT_FALSE(RtlValidSid(invalid));
  EXPECT_EQ(GvSidToText(invalid), "");
}

TEST(Sid, ValidBytesAndCopy) {
  SID admins = GvAdministratorsSid();
  EXPECT_TRUE(GvValidSidBytes(&admins, 16));
  // One byte short cuts into the last sub-authority; 4 bytes do not even hold the 8-byte header.
  EXPECT_FALSE(GvValidSidBytes(&admins, 15));
  EXPECT_FALSE(GvValidSidBytes(&admins, 4));

  UCHAR out[16];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(RtlCopySid(15, out, &admins), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(RtlCopySid(16, out, &admins), STATUS_SUCCESS);
  EXPECT_TRUE(RtlEqualSid(out, &admins));
}

TEST(Sid, LinuxIdsAndWellKnownSids) {
  SID system = GvLocalSystemSid();
  EXPECT_EQ(GvSidToText(&system), "S-1-5-18");
  // User 0 shares the local system's SID, and that SID maps back to user 0.
  SID root = GvUserSid(0);
  SID user = GvUserSid(1000);
  EXPECT_EQ(GvSidToText(&root), "S-1-5-18");
  EXPECT_EQ(GvSidToText(&user), "S-1-22-1-1000");
  EXPECT_EQ(GvSidToUid(&user), 1000u);
  EXPECT_EQ(GvSidToUid(&root), 0u);
  SID everyone = GvEveryoneSid();
  EXPECT_EQ(GvSidToText(&everyone), "S-1-1-0");
  EXPECT_FALSE(GvSidToUid(&everyone).has_value());

  GvSetAdministratorsGid(std::nullopt);
  SID group = GvGroupSid(50);
  EXPECT_EQ(GvSidToText(&group), "S-1-22-2-50");
  EXPECT_EQ(GvSidToGid(&group), 50u);
  EXPECT_FALSE(GvSidToGid(&user).has_value());
  SID admins = GvAdministratorsSid();
  EXPECT_FALSE(GvSidToGid(&admins).has_value());

  GvSetAdministratorsGid(50);
  group = GvGroupSid(50);
  EXPECT_EQ(GvSidToText(&group), "S-1-5-32-544");
  // admins was made before the setting changed, yet now has a group id: the mapping is looked up
  // at the time of the call.
  EXPECT_EQ(GvSidToGid(&admins), 50u);
  GvSetAdministratorsGid(std::nullopt);
}
