// MailInfo: the engine's mail addressing record (file to attach, To and CC
// lists, subject, mail session, profile and password), and AutoMailInfo: one
// entry of an AutoMail file, a MailInfo for one owner.
//
// Both are fixed byte images: they are embedded in the engine's policy and
// configuration records and stored in AutoMail files, so their sizes and
// offsets are a file format. Plain records: no heap memory, no pointers,
// copied whole. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hc {

#pragma pack(push, 1)

class MailInfo {
 public:
  static constexpr size_t kLineSize = 257;     // each of the five lines
  static constexpr size_t kProfileSize = 81;   // profile and password fields

  MailInfo() { _Clear(); }
  ~MailInfo() { _Delete(); }
  MailInfo(const MailInfo&) = default;
  MailInfo& operator=(const MailInfo&) = default;

  // The record owns no heap memory: nothing to free.
  void _Delete() {}
  // Zeroes the five lines, profile, password, both counts and both reserved
  // words; the padding byte is left as it is.
  void _Clear();
  // _Delete, then _Clear.
  void Clear();

  // Returns 0 for a null or empty text, else the number of ";" plus 1.
  static int32_t DetermineNumberElements(const char* pcText);
  // Tidies the To list (blanks and ";" removed from both ends), stores and
  // returns its number of names.
  int32_t DetermineNumberOfUsers();
  // The same for the CC list and its count.
  int32_t DetermineNumberOfCC();
  // Returns 1 when the To list is not empty, else 0.
  int32_t IsUserToMailPopulated() const;

  // The Simple MAPI session handle kept in the first 4 bytes of line 5
  // (host byte order); 0 means none.
  uint32_t GetSession() const;
  void SetSession(uint32_t lhSession);

  // Puts a terminator into the last byte of every text field, so that a
  // record read from a file made outside the system never runs past a
  // field. Returns 1 when a field had no terminator of its own, else 0.
  int32_t TerminateTexts();

  char _pcFileToMail[kLineSize];      // line 1: file to attach
  char _pcUserToMail[kLineSize];      // line 2: To list, names split by ";"
  char _pcSubject[kLineSize];         // line 3: subject
  char _pcCCToMail[kLineSize];        // line 4: CC list, split by ";"
  char _pcSession[kLineSize];         // line 5: u32 session in bytes 0-3
  char _pcMailProfile[kProfileSize];  // carried unchanged
  char _pcMailPassword[kProfileSize]; // carried unchanged
  char _cPadding;
  uint32_t _uiNumberOfUsers;
  uint32_t _uiNumberOfCC;
  uint32_t _uiReserved1;
  uint32_t _uiReserved2;
};

class AutoMailInfo {
 public:
  static constexpr size_t kOwnerSize = 256;

  AutoMailInfo() { Clear(); }
  ~AutoMailInfo() = default;
  AutoMailInfo(const AutoMailInfo&) = default;
  AutoMailInfo& operator=(const AutoMailInfo&) = default;

  // MailInfo::Clear, owner name and flag zeroed.
  void Clear();
  // MailInfo::TerminateTexts and the owner name; same result.
  int32_t TerminateTexts();

  MailInfo _clMailInfo;
  char _pcOwnerName[kOwnerSize];  // the account the entry is for
  uint8_t _ucFlag;                // 0; no meaning in the engine
  char _pcPadding[3];
};

#pragma pack(pop)

static_assert(sizeof(MailInfo) == 1464, "MailInfo is a 1,464-byte image");
static_assert(offsetof(MailInfo, _pcFileToMail) == 0);
static_assert(offsetof(MailInfo, _pcUserToMail) == 257);
static_assert(offsetof(MailInfo, _pcSubject) == 514);
static_assert(offsetof(MailInfo, _pcCCToMail) == 771);
static_assert(offsetof(MailInfo, _pcSession) == 1028);
static_assert(offsetof(MailInfo, _pcMailProfile) == 1285);
static_assert(offsetof(MailInfo, _pcMailPassword) == 1366);
static_assert(offsetof(MailInfo, _cPadding) == 1447);
static_assert(offsetof(MailInfo, _uiNumberOfUsers) == 1448);
static_assert(offsetof(MailInfo, _uiNumberOfCC) == 1452);
static_assert(offsetof(MailInfo, _uiReserved1) == 1456);
static_assert(offsetof(MailInfo, _uiReserved2) == 1460);

static_assert(sizeof(AutoMailInfo) == 1724, "AutoMailInfo is a 1,724-byte image");
static_assert(offsetof(AutoMailInfo, _clMailInfo) == 0);
static_assert(offsetof(AutoMailInfo, _pcOwnerName) == 1464);
static_assert(offsetof(AutoMailInfo, _ucFlag) == 1720);
static_assert(offsetof(AutoMailInfo, _pcPadding) == 1721);

}  // namespace hc
