// Error texts: Win32 codes through the system message table, the LAN
// Manager and Win32 codes the table lacks, texts that do not fit, and the
// mail result texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console/ErrorText.h"
#include "win32/Error.h"

namespace {

std::string ErrorText(uint32_t code, uint32_t size, uint32_t* length) {
  // The filler makes a missing terminator visible, since the text would then run on into the x
  // characters. The final conversion through c_str() cuts at the first zero.
  std::string buffer(size, 'x');
  *length = GetErrorText(code, buffer.data(), size);
  return std::string(buffer.c_str());
}

TEST(GetErrorTextTest, SystemTextsComeWithTheirLineBreakAndLength) {
  // Code 5 also has an entry in kOwnTexts, so this list proves as well that the system text wins
  // when it fits.
  for (uint32_t code : {2u, 5u, 87u, 234u, 1332u}) {
    SCOPED_TRACE(code);
    ASSERT_NE(GvWin32ErrorText(code), nullptr);
    uint32_t length = 0;
    std::string text = ErrorText(code, 1024, &length);
    // The line break belongs to the returned text and is counted in its length; PrintLine is what
    // removes it.
    EXPECT_EQ(text, std::string(GvWin32ErrorText(code)) + "\r\n");
    EXPECT_EQ(length, text.size());
  }
}

TEST(GetErrorTextTest, NetworkCodesWithoutSystemTextGetTheirOwnText) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {2351, "The computer name is invalid."},
      {2453, "Could not find the domain controller for the domain."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A precondition of the case: once the system table had a text, the fallback would no longer
    // be reached and the check below would prove nothing.
    ASSERT_EQ(GvWin32ErrorText(c.code), nullptr) << "the system table now knows this code";
    uint32_t length = 0;
    EXPECT_EQ(ErrorText(c.code, 256, &length), c.text);
    EXPECT_EQ(length, strlen(c.text));
  }
}

TEST(GetErrorTextTest, ASystemTextThatDoesNotFitFallsBackToOurTextOrNothing) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {5, "The user does not have access to the requested information."},
      {123, "The name could not be found."},
      {124, "The Level parameter specifies an invalid value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const char* system = GvWin32ErrorText(c.code);
    // Size 4 leaves room for three characters, so the system call fails and code 5 yields "The".
    // Where the system has no text, 200 bytes hold our whole text and substr(0, 199) changes
    // nothing.
    uint32_t size = system ? 4 : 200;  // too small for any system text
    uint32_t length = 0;
    std::string text = ErrorText(c.code, size, &length);
    EXPECT_EQ(text, std::string(c.text).substr(0, size - 1));
    EXPECT_EQ(length, text.size());
  }
  // A code without a text of ours: empty, and the buffer emptied.
  uint32_t length = 99;
  // Code 2 is missing from kOwnTexts, so there is nothing to fall back to once the system text
  // does not fit.
  EXPECT_EQ(ErrorText(2, 4, &length), "");
  EXPECT_EQ(length, 0u);
}

TEST(GetErrorTextTest, UnknownCodesAndBadBuffersGiveNothing) {
  uint32_t length = 99;
  EXPECT_EQ(ErrorText(0x7FFF1234u, 64, &length), "");
  EXPECT_EQ(length, 0u);
  // Cleared first, so that the error read below can only come from the call with the null buffer.
  SetLastError(0);
  EXPECT_EQ(GetErrorText(2, nullptr, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  char one = 'x';
  EXPECT_EQ(GetErrorText(2, &one, 0), 0u);
  // With size 0 not even a terminator may be written.
  EXPECT_EQ(one, 'x');
}

TEST(GetSystemMessageTest, CopiesWhatFitsAndLeavesTheBufferAloneWithoutText) {
  char buffer[256];
  GetSystemMessage(buffer, sizeof buffer, 2);
  EXPECT_EQ(std::string(buffer), std::string(GvWin32ErrorText(2)) + "\r\n");

  char small[8];
  // Filled without a zero, so the comparison below holds only if the cut text of seven characters
  // is terminated in the eighth byte.
  memset(small, 'x', sizeof small);
  GetSystemMessage(small, sizeof small, 2);
  EXPECT_EQ(std::string(small), std::string(GvWin32ErrorText(2)).substr(0, 7));

  strcpy(buffer, "unchanged");
  // GetErrorText knows a text for 2453, but GetSystemMessage asks the system alone and so must
  // leave the buffer as it was.
  GetSystemMessage(buffer, sizeof buffer, 2453);
  EXPECT_STREQ(buffer, "unchanged");
  // Code 2 has a system text, so here it is the size of 0 alone that prevents the write.
  GetSystemMessage(buffer, 0, 2);
  EXPECT_STREQ(buffer, "unchanged");
}

TEST(MapiErrorToTextTest, EveryCodeHasItsText) {
  // The last four cases are codes without an entry, below, between and above those of the table,
  // and share the general text. Texts are compared exactly, including the blank that ends those of
  // 5 and 15.
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {2, "Unspecified error(s) occurred while addressing the mail."},
      {3, "There was no default sign-in."},
      {4, "The disk is full."},
      {5, "There was insufficient memory to proceed. "},
      {8, "The user had too many sessions open at once."},
      {9, "There were too many file attachments. No mail was sent."},
      {10, "There were too many message recipients specified. No mail was sent."},
      {11, "The specified attachment was not found. No mail was sent."},
      {14, "The recipient did not appear in the address list. No mail was sent."},
      {15, "The type of a recipient was not MAPI_TO, MAPI_CC, or MAPI_BCC. "},
      {17, "An invalid message ID was used for the lpszMessageID parameter. No list of entries was returned."},
      {18, "The text in the message was too large to be sent. No mail was sent."},
      {19, "An invalid session handle was used for the lhSession parameter."},
      {21, "A recipient matched more than one of the recipient descriptor structures, and MAPI_DIALOG was not set."},
      {24, "The value of nEditFields is outside the range of 0 to 4. No list of entries was returned."},
      {25, "One or more of the recipients in the address list is not valid. No list of entries was returned."},
      {26, "The operation was unsupported by the underlying mail system."},
      {0, "Unable to get address list or send mail"},
      {6, "Unable to get address list or send mail"},
      {12, "Unable to get address list or send mail"},
      {1000, "Unable to get address list or send mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Stops at a null result, which is reserved for code 1 and checked after the loop.
    ASSERT_NE(MapiErrorToText(c.code), nullptr);
    EXPECT_STREQ(MapiErrorToText(c.code), c.text);
  }
  EXPECT_EQ(MapiErrorToText(1), nullptr);
}

}  // namespace
