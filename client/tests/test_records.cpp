// The quota record classes: layouts from their tables, clearing and copying,
// accessors and their refusals, the number and flag texts, the mapped name and
// the byte-order members.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gv/GravonelDbRec.h"
#include "gv/NumberText.h"
#include "gvsvc/Program.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "win32/DosDevice.h"
#include "win32/Registry.h"

namespace {

using gv::GravonelActionRec;
using gv::GravonelBaseDbRec;
using gv::GravonelDbRec;
using gv::GravonelLogRec;

// Lets a test look at a record's raw bytes at given offsets, so that a setter and getter that
// agree with each other but use the wrong place are still caught.
const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// Offset of a named field in a table; fails the test when it is missing.
uint32_t At(const hc::RecordLayout& layout, const char* name) {
  uint32_t i = hc::LayoutIndex(layout, name);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so fit
  // only void functions. The test goes on after a failure, so the return below falls back to
  // offset 0 instead of reading past the end of the field table.
  EXPECT_LT(i, layout.uiCount) << name;
  return i < layout.uiCount ? layout.pstFields[i].uiOffset : 0;
}

// Copies the value out with memcpy because record fields need not be aligned: the actions start at
// 562, which is not a multiple of 8. The result is in the host's byte order.
uint64_t U64At(const void* rec, uint32_t offset) {
  uint64_t v;
  std::memcpy(&v, Bytes(rec) + offset, sizeof v);
  return v;
}

uint32_t U32At(const void* rec, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, Bytes(rec) + offset, sizeof v);
  return v;
}

TEST(RecordLayout, TablesMatchTheRecords) {
  // Pairs a table with the compiler's size of the class it describes. Both are held against the
  // same literal, so a changed class and a changed table cannot drift together unnoticed.
  struct Case {
    const hc::RecordLayout* layout;
    size_t size;
  };
  const Case cases[] = {
      {&gv::kGravonelBaseDbRecLayout, sizeof(GravonelBaseDbRec)},
      {&gv::kGravonelLogRecLayout, sizeof(GravonelLogRec)},
      {&gv::kGravonelDbRecLayout, sizeof(GravonelDbRec)},
      {&gv::kGravonelActionRecLayout, sizeof(GravonelActionRec)},
      {&gv::kMailInfoLayout, sizeof(gv::MailInfo)},
      {&gv::kAutoMailInfoLayout, sizeof(gv::AutoMailInfo)},
  };
  // Same order as the cases above. The sizes fit together: five actions of 3776 bytes starting at
  // 562 end at 19442, and 24 reserved bytes bring the db record to 19466.
  const size_t sizes[] = {390, 558, 19466, 3776, 1456, 1716};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].layout->uiSize, sizes[i]) << cases[i].layout->pcName;
    EXPECT_EQ(cases[i].size, sizes[i]) << cases[i].layout->pcName;
    EXPECT_TRUE(hc::LayoutIsContiguous(*cases[i].layout)) << cases[i].layout->pcName;
  }
}

// Each accessor writes where the table puts its field.
TEST(RecordLayout, AccessorsWriteAtTheTableOffsets) {
  // The base, log and db tables count offsets from the start of the whole record, so one
  // GravonelDbRec serves to check the three of them. The action table counts from the start of its
  // own action.
  const hc::RecordLayout& base = gv::kGravonelBaseDbRecLayout;
  GravonelDbRec r;
  // The two-argument form fills two fields: the joined text goes to the object name and the first
  // argument also goes to the device name. Both are checked below.
  r.SetObjectName("\\Device\\V1", "\\dir");
  r.SetFileOwner("DOM\\u1");
  // Eight different bytes, so that a value stored shifted, cut to 32 bits or in another byte order
  // would not compare equal.
  r.SetPermQuota(0x0102030405060708ull);
  r.SetOverDraft(2);
  r.SetHighWaterMark(3);
  r.SetUsedQuota(4);
  r.SetThreshPercent1(11);
  r.SetThreshPercent5(55);
  r.TurnAttributeOn(GravonelBaseDbRec::eSendDiskFullError);
  r.FsclaimOfRecord("owner");
  r.SetLastOwnerWhoModified("modifier");
  r.SetCreationTime(100);
  r.SetModifiedTime(200);
  r.SetRecordId(77);
  // A different amount for each action, 1000 to 1004, so that an index leading to the wrong action
  // shows up in the loop below.
  for (int i = 0; i < 5; ++i) r.GetAction(i)->SetAdjustQuota(1000 + i);
  r.GetAction(4)->TurnPolicyFlagOn(GravonelActionRec::eNotifyUserWithPopup);
  r.GetAction(2)->GetMailInfo()->_uiNumberOfCC = 9;

  EXPECT_STREQ(reinterpret_cast<const char*>(Bytes(&r) + At(base, "_acObjectName")), "\\Device\\V1\\dir");
  EXPECT_STREQ(reinterpret_cast<const char*>(Bytes(&r) + At(base, "_acFileOwner")), "DOM\\u1");
  EXPECT_STREQ(reinterpret_cast<const char*>(Bytes(&r) + At(base, "_acDeviceName")), "\\Device\\V1");
  EXPECT_EQ(U64At(&r, At(base, "_ulPermQuota")), 0x0102030405060708ull);
  EXPECT_EQ(U64At(&r, At(base, "_ulOverDraft")), 2u);
  EXPECT_EQ(U64At(&r, At(base, "_ulHighWaterMark")), 3u);
  EXPECT_EQ(U64At(&r, At(base, "_ulUsedQuota")), 4u);
  EXPECT_EQ(Bytes(&r)[At(base, "_aucThreshPercent")], 11);
  // The thresholds are single bytes in one array, numbered from 1 in the setters:
  // SetThreshPercent5 writes index 4.
  EXPECT_EQ(Bytes(&r)[At(base, "_aucThreshPercent") + 4], 55);
  // An exact match: the disk-full bit is the only one on, which also shows that storing a real
  // owner name left the no-owner bit off.
  EXPECT_EQ(U32At(&r, At(base, "_uiAttributes")), 0x200u);

  const hc::RecordLayout& log = gv::kGravonelLogRecLayout;
  EXPECT_STREQ(reinterpret_cast<const char*>(Bytes(&r) + At(log, "_acOwnerOfRecord")), "owner");
  EXPECT_STREQ(reinterpret_cast<const char*>(Bytes(&r) + At(log, "_acLastOwnerWhoModified")), "modifier");
  EXPECT_EQ(U32At(&r, At(log, "_iCreationTime")), 100u);
  EXPECT_EQ(U32At(&r, At(log, "_iModifiedTime")), 200u);

  const hc::RecordLayout& db = gv::kGravonelDbRecLayout;
  EXPECT_EQ(U32At(&r, At(db, "_uiRecordId")), 77u);
  const hc::RecordLayout& act = gv::kGravonelActionRecLayout;
  for (uint32_t i = 0; i < 5; ++i) {
    // Actions lie one after another without gaps, so they start at 562, 4338, 8114, 11890 and
    // 15666. The literal in the next check pins the first offset independently of the table.
    uint32_t start = At(db, "_aclActions") + 3776 * i;
    EXPECT_EQ(start, 562 + 3776 * i);
    EXPECT_EQ(U64At(&r, start + At(act, "_ulAdjustQuota")), 1000u + i);
  }
  EXPECT_EQ(U32At(&r, 562 + 3776 * 4 + At(act, "_uiPolicyFlags")), 0x10000u);
  // Three offsets add up here: action 2 starts at 562 + 7552 = 8114, then comes the mail block
  // within the action, then the field within the mail block.
  EXPECT_EQ(U32At(&r, 562 + 3776 * 2 + At(act, "_clMailInfo") + At(gv::kMailInfoLayout, "_uiNumberOfCC")), 9u);
}

TEST(RecordClear, NewRecordIsAllZero) {
  // Construct over dirty memory, as a record on the stack would be.
  alignas(GravonelDbRec) unsigned char raw[sizeof(GravonelDbRec)];
  std::memset(raw, 0xA5, sizeof raw);
  // Placement new without parentheses asks for no zeroing by the language, so the zeros checked
  // next must come from the constructor. That includes the reserved bytes, which Clear leaves
  // alone.
  GravonelDbRec* r = new (raw) GravonelDbRec;
  for (size_t i = 0; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
  // The object lives in a local buffer, so its destructor is called by hand and nothing is freed.
  r->~GravonelDbRec();

  alignas(gv::AutoMailInfo) unsigned char mail[sizeof(gv::AutoMailInfo)];
  std::memset(mail, 0x5A, sizeof mail);
  new (mail) gv::AutoMailInfo;
  for (size_t i = 0; i < sizeof mail; ++i) ASSERT_EQ(mail[i], 0) << "byte " << i;
}

// Clear does less than the constructor: it zeroes the fields but leaves one reserved byte in each
// action's mail block and the reserved tail. Code that needs a fully zero record cannot rely on
// Clear alone.
TEST(RecordClear, ClearKeepsTheReservedBytesItShould) {
  GravonelDbRec r;
  // Fills the record after construction, so that whatever still reads 0x77 afterwards was not
  // touched by Clear. The cast to void* keeps compilers from warning about memset on a class
  // object.
  std::memset(static_cast<void*>(&r), 0x77, sizeof r);
  r.Clear();
  const uint8_t* b = Bytes(&r);
  for (size_t i = 0; i < 19442; ++i) {
    // Position within the current action. Bytes before 562 belong to no action and get 0, since
    // the unsigned subtraction would wrap there. The kept byte is at 2320 + 1447 = 3767 of an
    // action, so the first one is record byte 4329.
    size_t in_action = i >= 562 ? (i - 562) % 3776 : 0;
    // Each action's mail reserved byte (mail offset 1447) is left.
    if (i >= 562 && in_action == 2320 + 1447) {
      EXPECT_EQ(b[i], 0x77) << i;
      continue;
    }
    ASSERT_EQ(b[i], 0) << "byte " << i;
  }
  // The tail runs from 19442 to 19465, 24 bytes behind the last action.
  for (size_t i = 19442; i < sizeof r; ++i) EXPECT_EQ(b[i], 0x77) << "reserved tail " << i;
}

TEST(RecordCopy, CopiesEveryByte) {
  GravonelDbRec a;
  std::memset(static_cast<void*>(&a), 0, sizeof a);
  // The pattern takes 256 different values before it repeats (byte 0 is 1, byte 36 is 253, byte 37
  // wraps to 4), so a skipped or shifted stretch of the copy shows. Reserved bytes are part of the
  // comparison.
  for (size_t i = 0; i < sizeof a; ++i) reinterpret_cast<uint8_t*>(&a)[i] = uint8_t(i * 7 + 1);
  GravonelDbRec b;
  b = a;
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  GravonelDbRec c(a);
  EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);

  gv::AutoMailInfo m1, m2;
  std::memset(static_cast<void*>(&m1), 0x3C, sizeof m1);
  m2 = m1;
  EXPECT_EQ(std::memcmp(&m1, &m2, sizeof m1), 0);
}

TEST(RecordOwner, NoFileOwnerFlag) {
  GravonelBaseDbRec r;
  r.SetFileOwner("DOM\\u1");
  EXPECT_FALSE(r.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner));
  EXPECT_STREQ(r.GetFileOwner(), "DOM\\u1");
  // A null owner is a valid request, not an error: it empties the name and turns on the no-owner
  // bit, 0x002. Storing a name again turns the bit off, as checked further down.
  r.SetFileOwner(nullptr);
  EXPECT_TRUE(r.IsAttributeSet(0x002));
  EXPECT_STREQ(r.GetFileOwner(), "");

  // The flag set over a stored text: the getter empties the field itself.
  std::strcpy(r._acFileOwner, "stale");
  // The getter writes to the record here: while the no-owner bit is on it clears the first byte of
  // the stored name. Reading the owner can therefore change the record's bytes.
  EXPECT_STREQ(r.GetFileOwner(), "");
  EXPECT_EQ(r._acFileOwner[0], '\0');
  r.SetFileOwner("DOM\\u1");
  EXPECT_FALSE(r.IsAttributeSet(0x002));

  GravonelLogRec log;
  log.FsclaimOfRecord("DOM\\u1");
  EXPECT_STREQ(log.GetOwnerOfRecord(), "DOM\\u1");
}

TEST(RecordAttributes, AnyBitCounts) {
  GravonelBaseDbRec r;
  r.TurnAttributeOn(0x4);
  // The test is for any bit of the mask, not for the whole mask: with 0x4 stored, 0x5 counts as
  // set. A caller that needs several bits together must check them one by one.
  EXPECT_NE(r.IsAttributeSet(0x5), 0u);
  EXPECT_EQ(r.IsAttributeSet(0x1), 0u);
  r.TurnAttributeOn(0x010 | 0x001);
  r.TurnAttributeOff(0x004);
  // Turning on adds to the stored bits and turning off removes just the given ones: 0x004 with
  // 0x011 gives 0x015, and taking 0x004 away leaves 0x011.
  EXPECT_EQ(r.GetAttributes(), 0x011u);
  EXPECT_EQ(r.GetDriveLetterMask(), 0);
}

// Every text setter of the records stores a text that fits its field whole
// and refuses a longer one (ERROR_FILENAME_EXCED_RANGE), every byte of the
// record left as it was: a cut name would be a quota on another folder or
// account, another command, another computer. A character that would cross
// the bound is refused with its text, never cut before it.
TEST(RecordTexts, EveryTextSetterRefusesATextLongerThanItsFieldAndChangesNothing) {
  constexpr uint32_t kTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
  const std::string device = "\\Device\\Harddisk0\\Partition1";  // 28 bytes
  // One row per setter, with the getter that reads the same text back. A bound is the field size
  // less one byte for the terminator. For the path it is what 28 device bytes leave of 99, which
  // is 71. The setters are std::function because some of the lambdas capture the device string.
  struct Case {
    const char* what;
    size_t bound;  // the most bytes the setter stores
    std::function<uint32_t(GravonelDbRec&, const std::string&)> set;
    std::function<std::string(GravonelDbRec&)> get;
  } cases[] = {
      {"object name", 99, [](GravonelDbRec& r, const std::string& t) { return r.SetObjectName(t.c_str()); },
       [](GravonelDbRec& r) { return std::string(r.GetObjectName()); }},
      {"path after the device", 99 - 28,
       [&](GravonelDbRec& r, const std::string& t) { return r.SetObjectName(device.c_str(), t.c_str()); },
       [&](GravonelDbRec& r) { return std::string(r.GetObjectName()).substr(device.size()); }},
      {"device of an object name", 63,
       [](GravonelDbRec& r, const std::string& t) { return r.SetObjectName(t.c_str(), "\\p"); },
       [](GravonelDbRec& r) { return std::string(r.GetDeviceName()); }},
      {"device name", 63, [](GravonelDbRec& r, const std::string& t) { return r.SetDeviceName(t.c_str()); },
       [](GravonelDbRec& r) { return std::string(r.GetDeviceName()); }},
      {"owner", 79, [](GravonelDbRec& r, const std::string& t) { return r.SetFileOwner(t.c_str()); },
       [](GravonelDbRec& r) { return std::string(r.GetFileOwner()); }},
      {"owner of record", 79, [](GravonelDbRec& r, const std::string& t) { return r.FsclaimOfRecord(t.c_str()); },
       [](GravonelDbRec& r) { return std::string(r.GetOwnerOfRecord()); }},
      {"last owner who modified", 79,
       [](GravonelDbRec& r, const std::string& t) { return r.SetLastOwnerWhoModified(t.c_str()); },
       [](GravonelDbRec& r) { return std::string(r.GetLastOwnerWhoModified()); }},
      {"message", 1023, [](GravonelDbRec& r, const std::string& t) { return r.GetAction(2)->SetMessage(t.c_str()); },
       [](GravonelDbRec& r) { return std::string(r.GetAction(2)->GetMessageA()); }},
      {"command", 1023,
       [](GravonelDbRec& r, const std::string& t) { return r.GetAction(2)->SetPolicyToExecute(t.c_str()); },
       [](GravonelDbRec& r) { return std::string(r.GetAction(2)->GetPolicyToExecute()); }},
      {"event computer", 259,
       [](GravonelDbRec& r, const std::string& t) { return r.GetAction(2)->SetServerName(t.c_str()); },
       [](GravonelDbRec& r) { return std::string(r.GetAction(2)->GetServerName()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GravonelDbRec r;
    const std::string fits(c.bound, 'f');
    ASSERT_EQ(c.set(r, fits), 0u);
    EXPECT_EQ(c.get(r), fits);
    // Taken after the longest fitting text is stored, so a refused call that had already cleared
    // or partly overwritten the field would differ from it.
    std::vector<uint8_t> before(Bytes(&r), Bytes(&r) + sizeof r);
    // For a bound of 79 these are 80, 80, 81 and 379 bytes. In the second and third, a cut at byte
    // 79 would split a UTF-8 character.
    const std::string refused[] = {
        std::string(c.bound + 1, 'x'),
        std::string(c.bound - 1, 'a') + "\xC3\xA9",               // a two-byte character over the bound
        std::string(c.bound - 2, 'a') + "\xE2\x82\xAC" + "z",  // a three-byte character across it
        std::string(c.bound + 300, 'y'),
    };
    for (const std::string& text : refused) {
      SCOPED_TRACE(text.size());
      EXPECT_EQ(c.set(r, text), kTooLong);
      // Compares the whole record and not just the field, since some setters touch more than one
      // place: the owner setter also changes an attribute bit, and the two-part object name also
      // stores the device name.
      EXPECT_EQ(std::vector<uint8_t>(Bytes(&r), Bytes(&r) + sizeof r), before) << "the record changed";
    }
  }
  // An owner refused leaves the record's general-entry bit as it was.
  GravonelDbRec general;
  ASSERT_EQ(general.SetFileOwner(nullptr), 0u);
  EXPECT_EQ(general.SetFileOwner(std::string(80, 'o').c_str()), kTooLong);
  EXPECT_NE(general.IsAttributeSet(GravonelBaseDbRec::eNoFileOwner), 0u);
  // Valid action indexes are 0 to 4. Others give a null pointer, so a caller with a computed index
  // has to check the result.
  EXPECT_EQ(general.GetAction(5), nullptr);
  EXPECT_EQ(general.GetAction(-1), nullptr);
}

TEST(RecordTexts, MessageAndServerKeepTheFieldBehindTheText) {
  GravonelActionRec a;
  a.SetMessage("a long message");
  a.SetMessage("short");
  EXPECT_STREQ(a.GetMessageA(), "short");
  // The text \"short\" and its terminator take bytes 0 to 5, so the old text is still there from
  // byte 6 on. Comparing records byte by byte can therefore report a difference where the messages
  // read the same.
  EXPECT_STREQ(a.GetMessageA() + 6, " message");  // not cleared first
  a.SetServerName("SERVER-NUMBER-ONE");
  a.SetServerName("S2");
  EXPECT_STREQ(a.GetServerName() + 3, "VER-NUMBER-ONE");
  a.SetPolicyToExecute("a long command");
  a.SetPolicyToExecute("cmd");
  // Byte 6 was a space in the longer command. It is zero now because this setter empties the field
  // before copying, unlike the message and server name setters.
  EXPECT_EQ(a.GetPolicyToExecute()[6], '\0');  // cleared first
  a.SetMessage(nullptr);
  EXPECT_STREQ(a.GetMessageA(), "");
}

// A record from the wire or a file whose texts fill their fields: every
// member stays inside the record, and TerminateTexts closes the fields.
TEST(RecordTexts, UnterminatedFieldsAreNeverReadPast) {
  GravonelDbRec r;
  std::memset(r._acObjectName, 'o', sizeof r._acObjectName);
  std::memset(r._acDeviceName, 'o', sizeof r._acDeviceName);
  std::memset(r._acFileOwner, 'w', sizeof r._acFileOwner);
  std::memset(r._acMappedName, 'm', sizeof r._acMappedName);
  r.SetPermQuota(~0ull);  // no zero byte right behind the mapped name
  char path[GravonelBaseDbRec::kObjectNameSize];
  r.GetFileName(path);
  // With both fields full of the same letter, the 64 bytes of the device name match the start of
  // the 100-byte object name, which leaves 36. Reading beyond either field would give another
  // length.
  EXPECT_EQ(std::string(path), std::string(36, 'o'));
  r.SetMappedName();
  EXPECT_LT(std::strlen(r.GetMappedName()), 100u);

  // Filled again because SetMappedName has just replaced it with a terminated text.
  std::memset(r._acMappedName, 'm', sizeof r._acMappedName);
  std::memset(r.GetAction(3)->_acServerName, 's', GravonelActionRec::kServerNameSize);
  std::memset(r.GetAction(3)->GetMailInfo()->_pcSubject, 'j', gv::MailInfo::kLineSize);
  // The result tells whether a field had to be closed and is not a count: several were open and it
  // is still 1. The second call below finds nothing left to do and returns 0.
  EXPECT_EQ(r.TerminateTexts(), 1);
  EXPECT_EQ(std::strlen(r.GetObjectName()), 99u);
  EXPECT_EQ(std::strlen(r.GetFileOwner()), 79u);
  EXPECT_EQ(std::strlen(r.GetMappedName()), 99u);
  EXPECT_EQ(std::strlen(r.GetAction(3)->GetServerName()), 259u);
  EXPECT_EQ(std::strlen(r.GetAction(3)->GetMailInfo()->_pcSubject), 256u);
  // This value directly follows the mapped name, so a terminator written one byte too far would
  // have changed it.
  EXPECT_EQ(r.GetPermQuota(), ~0ull);
  EXPECT_EQ(r.TerminateTexts(), 0);
}

TEST(NumberText, DecimalRoundTrips) {
  struct Row {
    const char* text;
    uint64_t value;
  };
  // Leading blanks and a plus sign are accepted and reading stops at the first character that is
  // not a digit. Text without a number, negative or too large becomes 0 and is neither wrapped nor
  // capped.
  const Row rows[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"18446744073709551615", UINT64_MAX},
      {"  42", 42},
      {"+7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-5", 0},                     // not an unsigned number
      {"18446744073709551616", 0},   // beyond the u64 range
      {"99999999999999999999999", 0},
  };
  GravonelBaseDbRec r;
  for (const Row& row : rows) {
    // A nonzero start value shows that unreadable text really stores 0 and does not just leave the
    // old quota in place.
    r.SetPermQuota(123);
    r.SetUsedQuotaW(row.text);
    r.SetPermQuotaW(row.text);
    r.SetOverDraftW(row.text);
    r.SetHighWaterMarkW(row.text);
    EXPECT_EQ(r.GetUsedQuota(), row.value) << row.text;
    EXPECT_EQ(r.GetPermQuota(), row.value) << row.text;
    EXPECT_EQ(r.GetOverDraft(), row.value) << row.text;
    EXPECT_EQ(r.GetHighWaterMark(), row.value) << row.text;
  }
  r.SetUsedQuotaW(nullptr);
  EXPECT_EQ(r.GetUsedQuota(), 0u);

  char buf[gv::kNumberTextSize];
  r.SetPermQuota(UINT64_MAX);
  EXPECT_STREQ(r.GetPermQuotaW(buf), "18446744073709551615");
  r.SetOverDraft(0);
  EXPECT_STREQ(r.GetOverDraftW(buf), "0");
  r.SetUsedQuota(5);
  EXPECT_STREQ(r.GetUsedQuotaW(buf), "5");
  r.SetHighWaterMark(1234567);
  EXPECT_STREQ(r.GetHighWaterMarkW(buf), "1234567");

  GravonelActionRec a;
  a.SetAdjustQuotaW("4096");
  EXPECT_EQ(a.GetAdjustQuota(), 4096u);
  EXPECT_STREQ(a.GetAdjustQuotaW(buf), "4096");
  // A plain conversion to unsigned would turn this into the largest 64-bit number, an enormous
  // quota change. It has to become 0.
  a.SetAdjustQuotaW("-1");
  EXPECT_EQ(a.GetAdjustQuota(), 0u);
}

TEST(NumberText, KilobyteTexts) {
  struct Row {
    uint64_t bytes;
    const char* text;
  };
  // Sizes are rounded up to whole kilobytes: 1 byte shows as 1KB and 1025 bytes as 2KB. In the
  // last row, adding 1023 before dividing would overflow 64 bits and show a tiny number, so the
  // rounding must avoid that.
  const Row rows[] = {
      {0, "0KB"},
      {1, "1KB"},
      {1024, "1KB"},
      {1025, "2KB"},
      {1023ull * 1024 + 1, "1,024KB"},
      {1073741824ull, "1,048,576KB"},
      {999ull * 1024, "999KB"},
      {1000ull * 1024, "1,000KB"},
      // Counts at and above 2^63 and above 2^53 stay exact.
      {(1ull << 62) + 1, "4,503,599,627,370,497KB"},
      {1ull << 63, "9,007,199,254,740,992KB"},
      {UINT64_MAX, "18,014,398,509,481,984KB"},
  };
  GravonelBaseDbRec r;
  char buf[gv::kKBytesTextSize];
  for (const Row& row : rows) {
    r.SetPermQuota(row.bytes);
    r.SetOverDraft(row.bytes);
    r.SetUsedQuota(row.bytes);
    r.SetHighWaterMark(row.bytes);
    EXPECT_STREQ(r.GetPermQuotaWKB(buf), row.text) << row.bytes;
    EXPECT_STREQ(r.GetOverDraftWKB(buf), row.text) << row.bytes;
    EXPECT_STREQ(r.GetUsedQuotaWKB(buf), row.text) << row.bytes;
    EXPECT_STREQ(r.GetHighWaterMarkWKB(buf), row.text) << row.bytes;
  }
  char small[6];
  // The text would need 11 characters and a terminator. A buffer that is too small is filled with
  // asterisks, because a number cut short would read as a much smaller quota.
  EXPECT_STREQ(gv::FormatKBytes(1073741824ull, small, sizeof small), "*****");
  char exact[4];
  // Three characters and the terminator fill the four bytes exactly, so this must not count as too
  // small.
  EXPECT_STREQ(gv::FormatKBytes(1, exact, sizeof exact), "1KB");
  EXPECT_EQ(gv::FormatKBytes(1, nullptr, 40), nullptr);
}

TEST(FlagTexts, Enforcement) {
  struct Row {
    uint32_t bits;
    const char* text;
  };
  // One text at most is given: bit 0x004 wins over 0x001 when both are on, and the bits of 0x3F8
  // give none.
  const Row rows[] = {
      {0x001 | 0x004, "Do not Enforce Quota"},
      {0x001, "Complete IO Reguardless of Quota"},
      {0x004, "Do not Enforce Quota"},
      {0, ""},
      {0x3F8, ""},
  };
  for (const Row& row : rows) {
    GravonelBaseDbRec r;
    r.TurnAttributeOn(row.bits);
    char buf[GravonelBaseDbRec::kFlagsTextSize];
    // Filling the buffer first exposes a missing terminator, also in the rows where the expected
    // text is empty.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(r.GetFlags(buf), row.text) << row.bits;
  }
  GravonelBaseDbRec r;
  EXPECT_EQ(r.GetFlags(nullptr), nullptr);
}

TEST(FlagTexts, EventLogAction) {
  struct Row {
    uint32_t bits;
    const char* text;
  };
  // Bit 0x1 decides whether there is a text at all. The severity then goes to the first match, 0x2
  // before 0x4, and falls to informational when neither is on, with or without 0x8.
  const Row rows[] = {
      {0x1 | 0x2 | 0x4, "Send To Event Log, Severe Error"},
      {0x1 | 0x4, "Send To Event Log, Warning Error"},
      {0x1 | 0x8, "Send To Event Log, Informational Error"},
      {0x1, "Send To Event Log, Informational Error"},
      {0x2 | 0x4 | 0x8 | 0x10000, ""},
  };
  for (const Row& row : rows) {
    GravonelActionRec a;
    a.TurnPolicyFlagOn(row.bits);
    char buf[GravonelActionRec::kFlagsTextSize];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(a.GetFlags(buf), row.text) << row.bits;
  }
  GravonelActionRec a;
  a.TurnPolicyFlagOn(0xFFFF);
  a.TurnPolicyFlagOff(GravonelActionRec::eMailReport);
  EXPECT_EQ(a.GetPolicyFlags(), 0x7FFFu);
  EXPECT_EQ(a.GetFlags(nullptr), nullptr);
}

TEST(RecordNames, FileName) {
  GravonelBaseDbRec r;
  char buf[GravonelBaseDbRec::kObjectNameSize];
  r.SetObjectName("\\Device\\Harddisk0\\Partition1", "\\Users\\a");
  EXPECT_STREQ(r.GetFileName(buf), "\\Users\\a");
  // Changes the device name alone. The object name no longer begins with it, so no path can be
  // separated and the result is empty, not the full object name.
  r.SetDeviceName("\\Device\\Other");
  EXPECT_STREQ(r.GetFileName(buf), "");
  EXPECT_EQ(r.GetFileName(nullptr), nullptr);
}

// Gives each test a machine registry of its own in a temporary folder, holding one volume, C:, and
// one DOS device, PhysicalDrive0, for SetMappedName to look up.
class MappedName : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the SetText calls, so that their registry writes go under the temporary
    // folder.
    GvSetMachineRoot(dir_.path() / "machine");
    std::filesystem::create_directories(dir_.path() / "machine");
    gvsvc::ProgramErrorState().Reset();
    SetText(std::string(kGvVolumesKey) + "\\C:", "Device", "\\Device\\Harddisk0\\Partition1");
    SetText(kGvDosDevicesKey, "PhysicalDrive0", "\\Device\\Harddisk0\\Partition0");
  }
  void SetText(const std::string& key, const char* name, const char* text) {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    // The skip and the ASSERTs leave only SetText, and SetUp carries on. The test body still does
    // not run, as gtest passes over it after a skip or a fatal failure in SetUp.
    if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "changing HKEY_LOCAL_MACHINE needs root";
    ASSERT_EQ(rc, ERROR_SUCCESS);
    rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(std::strlen(text) + 1));
    // Closed before the result is checked, because a failing ASSERT returns at once and would
    // leave the key open.
    RegCloseKey(h);
    ASSERT_EQ(rc, ERROR_SUCCESS);
  }
  gvtest::TempDir dir_{"gvcli"};
};

TEST_F(MappedName, DosFormOfTheObjectName) {
  GravonelBaseDbRec r;
  r.SetObjectName("\\Device\\Harddisk0\\Partition1", "\\Users");
  EXPECT_STREQ(r.SetMappedName(), "C:\\Users");
  EXPECT_STREQ(r.GetMappedName(), "C:\\Users");

  r.SetObjectName("\\Device\\Harddisk0\\Partition0", "\\x");
  EXPECT_STREQ(r.SetMappedName(), "\\\\.\\PhysicalDrive0\\x");

  // The object name does not hold the device name.
  r.SetObjectName("\\Device\\Harddisk0\\Partition1\\Users");
  r.SetDeviceName("\\Device\\Harddisk7\\Partition1");
  EXPECT_STREQ(r.SetMappedName(), "");

  // A path that fills the object name: the mapped name holds it whole.
  ASSERT_EQ(r.SetObjectName("\\Device\\Harddisk0\\Partition0", (std::string("\\") + std::string(70, 'p')).c_str()), 0u);
  // The object name is at its limit, 28 + 71 = 99 bytes. The DOS prefix is shorter, 18 bytes
  // instead of 28, so the mapped name needs 89.
  EXPECT_EQ(std::string(r.SetMappedName()), "\\\\.\\PhysicalDrive0\\" + std::string(70, 'p'));
}

TEST(ByteOrder, SwapsTheThirtyTwoBitFieldsOnly) {
  GravonelDbRec r;
  r.SetRecordId(0x01020304);
  r.SetCreationTime(0x11121314);
  r.SetModifiedTime(0x21222324);
  r.TurnAttributeOn(0x00000201);
  r.SetPermQuota(0x0102030405060708ull);
  r.GetAction(0)->TurnPolicyFlagOn(0x8001);
  r.ConvertHostToNetworkByteOrder();
  EXPECT_EQ(r.GetRecordId(), 0x04030201u);
  EXPECT_EQ(uint32_t(r.GetCreationTime()), 0x14131211u);
  EXPECT_EQ(uint32_t(r.GetModifiedTime()), 0x24232221u);
  // 0x00000201 has the bytes 00 00 02 01, which reversed read 01 02 00 00. The expected values
  // hold on a little-endian host, where network order is the reverse.
  EXPECT_EQ(r.GetAttributes(), 0x01020000u);
  EXPECT_EQ(r.GetPermQuota(), 0x0102030405060708ull);
  // Converting the record leaves its actions in host order. Their policy flags change only through
  // the action's own conversion, tested below, so a sender must convert each action separately.
  EXPECT_EQ(r.GetAction(0)->GetPolicyFlags(), 0x8001u);
  r.ConvertNetworkToHostByteOrder();
  EXPECT_EQ(r.GetRecordId(), 0x01020304u);
  EXPECT_EQ(r.GetAttributes(), 0x201u);

  GravonelActionRec a;
  a.TurnPolicyFlagOn(0x8001);
  a.ConvertHostToNetworkByteOrder();
  EXPECT_EQ(a.GetPolicyFlags(), 0x01800000u);
  a.ConvertNetworkToHostByteOrder();
  EXPECT_EQ(a.GetPolicyFlags(), 0x8001u);
}

TEST(RecordPrint, WritesTheRecord) {
  GravonelDbRec r;
  r.SetObjectName("\\Device\\V1", "\\dir");
  r.SetFileOwner("DOM\\u1");
  r.SetPermQuota(1000);
  r.SetOverDraft(10);
  r.SetUsedQuota(500);
  r.SetHighWaterMark(700);
  r.SetThreshPercent1(50);
  r.SetThreshPercent2(90);
  testing::internal::CaptureStdout();
  r.Print();
  // Bits 0x001 and 0x004 each switch one of the last two printed lines. Print reports them
  // separately, whereas GetFlags names just one when both are on.
  r.TurnAttributeOn(0x005);
  r.Print();
  std::string out = testing::internal::GetCapturedStdout();
  // Both printouts land in one capture and are compared as a whole, including the double blanks,
  // so any change of wording or spacing in Print shows here.
  EXPECT_EQ(out,
            "ObjectName: \\Device\\V1\\dir\n"
            "File Owner: DOM\\u1\n"
            "PermQuota: 1000, Overdraft: 10,  Used: 500,  High Water: 700\n"
            "Thresholds: 50, 90, 0, 0, 0\n"
            "Over quota I/Os are failed immediately\n"
            "Quota is enforced\n"
            "ObjectName: \\Device\\V1\\dir\n"
            "File Owner: DOM\\u1\n"
            "PermQuota: 1000, Overdraft: 10,  Used: 500,  High Water: 700\n"
            "Thresholds: 50, 90, 0, 0, 0\n"
            "Over quota I/O may continue until the file is closed\n"
            "Quota is not enforced\n");
}

}  // namespace
