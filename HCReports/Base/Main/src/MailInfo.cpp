/*
 * Holds a mail request in fixed-size character fields and prepares them for use as C strings. The
 * two recipient lists are trimmed in place and counted, and each count is also kept in the object.
 * The session number lives as raw bytes in a character field and is reached only by copying.
 * AutoMailInfo wraps a MailInfo, adding an owner name and a flag, and passes clearing and
 * termination on to it.
 */
#include "hc/MailInfo.h"

#include <cstring>

namespace hc {
namespace {

bool IsListSeparator(char c) { return c == ' ' || c == ';'; }

// Strips blanks and ";" from both ends of a list held in a field of
// fieldSize bytes, in place. Returns the number of names left.
int32_t TidyList(char* pcList, size_t fieldSize, uint32_t* puiCount) {
  // Gives up the last byte for a terminator, so that the count further down cannot run past the
  // field.
  pcList[fieldSize - 1] = '\0';
  size_t len = strnlen(pcList, fieldSize);
  while (len > 0 && IsListSeparator(pcList[len - 1])) --len;
  size_t start = 0;
  while (start < len && IsListSeparator(pcList[start])) ++start;
  // Source and target overlap, hence memmove. With " a; b; " the scans leave len 5 and start 1, so
  // the four bytes "a; b" move to the front and count as 2.
  std::memmove(pcList, pcList + start, len - start);
  // Also terminates the shortened text. A list of nothing but separators ends with len and start
  // both 0, so the whole field is zeroed and the count is 0.
  std::memset(pcList + (len - start), 0, fieldSize - (len - start));
  int32_t count = MailInfo::DetermineNumberElements(pcList);
  *puiCount = static_cast<uint32_t>(count);
  return count;
}

// Terminates a text field in its last byte; true when it had no terminator.
bool TerminateField(char* pcField, size_t fieldSize) {
  // Has to look before the next line writes a terminator, or it would find one every time.
  bool unterminated = std::memchr(pcField, '\0', fieldSize) == nullptr;
  pcField[fieldSize - 1] = '\0';
  return unterminated;
}

}  // namespace

void MailInfo::_Clear() {
  std::memset(_pcFileToMail, 0, sizeof _pcFileToMail);
  std::memset(_pcUserToMail, 0, sizeof _pcUserToMail);
  std::memset(_pcSubject, 0, sizeof _pcSubject);
  std::memset(_pcCCToMail, 0, sizeof _pcCCToMail);
  std::memset(_pcSession, 0, sizeof _pcSession);
  std::memset(_pcMailProfile, 0, sizeof _pcMailProfile);
  std::memset(_pcMailPassword, 0, sizeof _pcMailPassword);
  _uiNumberOfUsers = 0;
  _uiNumberOfCC = 0;
  _uiReserved1 = 0;
  _uiReserved2 = 0;
}

void MailInfo::Clear() {
  _Delete();
  _Clear();
}

// Counts pieces between semicolons, empty ones included: "a;b" gives 2 and "a;;b" gives 3.
int32_t MailInfo::DetermineNumberElements(const char* pcText) {
  if (pcText == nullptr || *pcText == '\0') return 0;
  int32_t count = 1;
  for (const char* p = pcText; *p != '\0'; ++p) {
    if (*p == ';') ++count;
  }
  return count;
}

int32_t MailInfo::DetermineNumberOfUsers() {
  return TidyList(_pcUserToMail, sizeof _pcUserToMail, &_uiNumberOfUsers);
}

int32_t MailInfo::DetermineNumberOfCC() {
  return TidyList(_pcCCToMail, sizeof _pcCCToMail, &_uiNumberOfCC);
}

int32_t MailInfo::IsUserToMailPopulated() const { return _pcUserToMail[0] != '\0' ? 1 : 0; }

// The bytes are copied because a character array need not be aligned for a 32-bit read; they stay
// in host order.
uint32_t MailInfo::GetSession() const {
  uint32_t lhSession;
  std::memcpy(&lhSession, _pcSession, sizeof lhSession);
  return lhSession;
}

void MailInfo::SetSession(uint32_t lhSession) {
  std::memcpy(_pcSession, &lhSession, sizeof lhSession);
}

// _pcSession is left out because it holds a binary number, which a forced zero byte could change.
int32_t MailInfo::TerminateTexts() {
  bool cut = false;
  // The |= operator does not short-circuit, so the remaining fields are still terminated after one
  // was found open.
  cut |= TerminateField(_pcFileToMail, sizeof _pcFileToMail);
  cut |= TerminateField(_pcUserToMail, sizeof _pcUserToMail);
  cut |= TerminateField(_pcSubject, sizeof _pcSubject);
  cut |= TerminateField(_pcCCToMail, sizeof _pcCCToMail);
  cut |= TerminateField(_pcMailProfile, sizeof _pcMailProfile);
  cut |= TerminateField(_pcMailPassword, sizeof _pcMailPassword);
  return cut ? 1 : 0;
}

void AutoMailInfo::Clear() {
  _clMailInfo.Clear();
  std::memset(_pcOwnerName, 0, sizeof _pcOwnerName);
  _ucFlag = 0;
}

int32_t AutoMailInfo::TerminateTexts() {
  bool cut = _clMailInfo.TerminateTexts() != 0;
  cut |= TerminateField(_pcOwnerName, sizeof _pcOwnerName);
  return cut ? 1 : 0;
}

}  // namespace hc
