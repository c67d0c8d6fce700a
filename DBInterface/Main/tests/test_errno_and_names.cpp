/*
 * Checks the texts given for socket error numbers and the time stamp added to file names. The
 * stamp test runs on the fixture's pinned clock, so that whole names can be compared.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "SupportFixture.h"
#include "gvsvc/ErrnoToText.h"
#include "gvsvc/TimeStampName.h"

TEST(ErrnoToText, Rows) {
  struct Row {
    int32_t code;
    const char* text;
  };
  // Texts must match to the last character, trailing "; " included. Plain errno values such as 2,
  // and numbers without an entry such as 10000 and 10072, give the fallback text.
  const Row rows[] = {
      {10004, "Interrupted system call"},
      {10049, "Cannot assign requested address; "},
      {10054, "Connection reset by peer"},
      {10061, "Connection refused"},
      {10067, "WSAEPROCLIM"},
      {10093, "A successful WSAStartup has not yet been performed"},
      {10101, "WSAEDISCON"},
      {11001, "Authoritative Answer: Host not found"},
      {2, "Errno Not Translated"},
      {0, "Errno Not Translated"},
      {10000, "Errno Not Translated"},
      {10072, "Errno Not Translated"},
      {-5, "Errno Not Translated"},
  };
  for (const Row& row : rows) EXPECT_STREQ(gvsvc::ErrnoToText(row.code), row.text) << row.code;
  const struct {
    int32_t code;
    const char* begins;
  } resolver[] = {
      {11002, "Non-Authoritative: Host not found, or SERVERFAIL"},
      {11003, "Non recoverable errors, FORMERR, REFUSED, NOTIMP"},
      {11004, "Valid name, no data record of requested type"},
  };
  for (const auto& row : resolver) {
    // Searching backwards from position 0 can match only at the start, so just the beginning of
    // the text is checked.
    EXPECT_EQ(std::string(gvsvc::ErrnoToText(row.code)).rfind(row.begins, 0), 0u) << row.code;
  }
}

// The code -1 stands for the current errno, which is then looked up like any other code.
TEST(ErrnoToText, MinusOneUsesErrno) {
  errno = 10060;
  EXPECT_STREQ(gvsvc::ErrnoToText(-1), "Connection timed out");
  errno = 2;
  EXPECT_STREQ(gvsvc::ErrnoToText(-1), "Errno Not Translated");
}

TEST_F(SupportTest, AppendTimeStampToFileName) {
  PinClock();
  char* name = nullptr;
  ASSERT_EQ(gvsvc::AppendTimeStampToFileName(&name, "GVServer.log"), 0);
  EXPECT_STREQ(name, "GVServer.log.1997Oct03181423");
  std::free(name);

  // A time before 1970 is negative and still gets a full stamp; an empty name leaves just the dot
  // and the stamp.
  GvSetClock(GvTime(std::chrono::seconds(-113961600)));  // 1966 May 23 00:00:00
  ASSERT_EQ(gvsvc::AppendTimeStampToFileName(&name, ""), 0);
  EXPECT_STREQ(name, ".1966May23000000");
  std::free(name);

  // name still holds the freed pointer here, so the null below shows that the output is cleared
  // even on failure.
  EXPECT_NE(gvsvc::AppendTimeStampToFileName(&name, nullptr), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(gvsvc::ProgramErrorState().GetErrorCode(), -50);
}
