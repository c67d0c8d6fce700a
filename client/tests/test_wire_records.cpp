// The request pipe's wire records: sizes and offsets from their tables,
// zeroed construction and Clear, closing texts that came from the wire, and
// the request labels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gv/ServerCommunication.h"

namespace {

using namespace gv;

// Checks the request records at byte level: their sizes against layout tables and literal numbers,
// their fields against raw offsets, and their contents after construction, Clear and
// TerminateTexts. Two small helpers view a record as plain bytes, so the checks cover the memory
// itself and not only the named members. Each test builds its own records and shares nothing with
// the others, so they can run in any order.
const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// The range is half open: byte "to" itself is not read, and an empty range counts as zero.
bool AllZero(const void* p, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (Bytes(p)[i] != 0) return false;
  }
  return true;
}

TEST(WireRecords, SizesMatchTheirTables) {
  struct Case {
    const hc::RecordLayout* layout;
    size_t size;
    size_t wanted;
  };
  const Case cases[] = {
      {&kGVServerCommunicationRecLayout, sizeof(GVServerCommunicationRec), 8},
      {&kGVServerCommunicationBoolRecLayout, sizeof(GVServerCommunicationBoolRec), 12},
      {&kGVServerCommunicationGenericRecLayout, sizeof(GVServerCommunicationGenericRec), 392},
      {&kGVServerCommunicationRenameRecLayout, sizeof(GVServerCommunicationRenameRec), 336},
      {&kGVServerCommunicationDbRecLayout, sizeof(GVServerCommunicationDbRec), 19482},
      {&kGVServerCommunicationBaseDbRecLayout, sizeof(GVServerCommunicationBaseDbRec), 402},
      {&kGVServerCommunicationParseRecLayout, sizeof(GVServerCommunicationParseRec), 510},
      {&kGVServerCommunicationUserRecLayout, sizeof(GVServerCommunicationUserRec), 280},
      {&kGVServerCommunicationNodeRecLayout, sizeof(GVServerCommunicationNodeRec), 528},
      {&kGVServerCommunicationFileRecLayout, sizeof(GVServerCommunicationFileRec), 272},
      {&kGVServerCommunicationStateChangedRecLayout, sizeof(GVServerCommunicationStateChangedRec), 216},
      {&kGVServerCommunicationPropertiesRecLayout, sizeof(GVServerCommunicationPropertiesRec), 494},
      {&kGVServerCommunicationSaveRetRecLayout, sizeof(GVServerCommunicationSaveRetRec), 204},
  };
  for (const Case& c : cases) {
    // Table and struct are each compared with the literal, so changing both together still fails
    // here.
    EXPECT_EQ(c.layout->uiSize, c.wanted) << c.layout->pcName;
    EXPECT_EQ(c.size, c.wanted) << c.layout->pcName;
    // A correct total does not show that the fields inside line up, so the table is checked for
    // that separately.
    EXPECT_TRUE(hc::LayoutIsContiguous(*c.layout)) << c.layout->pcName;
  }
}

// The fields the server reads by number land at those numbers.
TEST(WireRecords, FieldsLieAtTheirWireOffsets) {
  GVServerCommunicationDbRec db;
  // The two options get different values, so swapped fields would be noticed.
  db._uiGetOption = 0x11223344;
  db._uiSaveOption = 0x55667788;
  db._clRecord.SetRecordId(77);
  uint32_t v;
  // The offset 19474 is not a multiple of 4, so the value is copied out instead of being read
  // through a uint32_t pointer.
  std::memcpy(&v, Bytes(&db) + 19474, 4);
  EXPECT_EQ(v, 0x11223344u);
  std::memcpy(&v, Bytes(&db) + 19478, 4);
  EXPECT_EQ(v, 0x55667788u);
  // The quota record starts at byte 8 of the request, and 558 is the record id's offset within it.
  std::memcpy(&v, Bytes(&db) + 8 + 558, 4);
  EXPECT_EQ(v, 77u);

  GVServerCommunicationParseRec parse;
  parse._uiValue = 1;
  parse._uiNotNtfs = 2;
  std::strcpy(parse._acName, "C:\\x");
  std::memcpy(&v, Bytes(&parse) + 398, 4);
  EXPECT_EQ(v, 1u);
  std::memcpy(&v, Bytes(&parse) + 506, 4);
  EXPECT_EQ(v, 2u);
  // The name begins right behind the four bytes of _uiValue: 398 + 4 = 402.
  EXPECT_STREQ(reinterpret_cast<const char*>(&parse) + 402, "C:\\x");
}

TEST(WireRecords, NewRecordsAreZero) {
  GVServerCommunicationDbRec db;
  EXPECT_TRUE(AllZero(&db, 0, sizeof db));
  GVServerCommunicationParseRec parse;
  EXPECT_TRUE(AllZero(&parse, 0, sizeof parse));
  GVServerCommunicationPropertiesRec props;
  EXPECT_TRUE(AllZero(&props, 0, sizeof props));
  GVServerCommunicationSaveRetRec ret;
  EXPECT_TRUE(AllZero(&ret, 0, sizeof ret));
}

// Clear zeroes everything again, except the bytes the quota record's own
// Clear keeps (its reserved tail and the mail settings' reserved bytes).
TEST(WireRecords, ClearClearsTheQuotaRecordAsItsOwnClear) {
  GVServerCommunicationDbRec db;
  // A non-zero fill makes each byte that Clear skips visible afterwards.
  std::memset(static_cast<void*>(&db), 0xAB, sizeof db);
  db.Clear();
  gv::GravonelDbRec cleared;
  std::memset(static_cast<void*>(&cleared), 0xAB, sizeof cleared);
  cleared.Clear();
  EXPECT_TRUE(AllZero(&db, 0, 8));
  // Both records had the same fill, so the bytes that Clear keeps must match as well as the zeroed
  // ones.
  EXPECT_EQ(std::memcmp(&db._clRecord, &cleared, sizeof cleared), 0);
  // This byte lies in the part that is kept; a Clear that zeroed the whole request would fail
  // here.
  EXPECT_EQ(Bytes(&db)[8 + 19442], 0xAB);
  // The remaining eight bytes are the two options behind the quota record.
  EXPECT_TRUE(AllZero(&db, 19474, sizeof db));

  GVServerCommunicationParseRec parse;
  std::memset(static_cast<void*>(&parse), 0xAB, sizeof parse);
  parse.Clear();
  EXPECT_TRUE(AllZero(&parse, 0, sizeof parse));

  GVServerCommunicationUserRec user;
  std::memset(static_cast<void*>(&user), 0xAB, sizeof user);
  user.Clear();
  EXPECT_TRUE(AllZero(&user, 0, sizeof user));
}

// A record from the wire whose texts fill their fields is closed inside
// each field, and reports that it was open.
TEST(WireRecords, TerminateTextsClosesEveryField) {
  GVServerCommunicationGenericRec generic;
  // With no zero byte anywhere, each text runs on past the end of its field until it is closed.
  std::memset(static_cast<void*>(&generic), 'x', sizeof generic);
  EXPECT_EQ(generic.TerminateTexts(), 1);
  EXPECT_EQ(std::strlen(generic._acPath), 99u);
  EXPECT_EQ(std::strlen(generic._acDevice), 99u);
  EXPECT_EQ(std::strlen(generic._acText), 99u);
  EXPECT_EQ(std::strlen(generic._acOwner), 79u);
  // The result tells whether a text was open, so a second call on the same record returns 0.
  EXPECT_EQ(generic.TerminateTexts(), 0);

  GVServerCommunicationPropertiesRec props;
  std::memset(static_cast<void*>(&props), 'x', sizeof props);
  EXPECT_EQ(props.TerminateTexts(), 1);
  EXPECT_EQ(std::strlen(props._acCurrentVersion), 7u);
  EXPECT_EQ(std::strlen(props._acProductDirectory), 259u);

  GVServerCommunicationDbRec db;
  std::memset(db._clRecord._acObjectName, 'x', sizeof db._clRecord._acObjectName);
  // Index 4 is the last of the five actions, so an open text deep inside the nested record is
  // present too.
  std::memset(db._clRecord.GetAction(4)->_clMailInfo._pcLine5, 'x', 257);
  EXPECT_EQ(db.TerminateTexts(), 1);
  EXPECT_EQ(std::strlen(db._clRecord._acObjectName), 99u);

  GVServerCommunicationFileRec file;
  std::memset(file._acText, 'x', sizeof file._acText);
  EXPECT_EQ(file.TerminateTexts(), 1);
  // This text is closed with two zero bytes, which leaves at most 258 characters.
  EXPECT_EQ(file._acText[258], '\0');
  EXPECT_EQ(file._acText[259], '\0');

  GVServerCommunicationStateChangedRec change;
  std::memset(static_cast<void*>(&change), 'y', sizeof change);
  EXPECT_EQ(change.TerminateTexts(), 1);
  EXPECT_EQ(std::strlen(change._acObject), 99u);
  EXPECT_EQ(std::strlen(change._acText), 99u);
}

TEST(WireRecords, RequestLabels) {
  EXPECT_STREQ(GVServerRequestName(GVGet__1), "GVGet__1");
  EXPECT_STREQ(GVServerRequestName(GVSave), "GVSave");
  EXPECT_STREQ(GVServerRequestName(EndContext), "EndContext");
  EXPECT_STREQ(GVServerRequestName(GVGet__6), "GVGet__6");
  EXPECT_STREQ(GVServerRequestName(GVUserInfo), "GVUserInfo");
  EXPECT_STREQ(GVServerRequestName(GVGetById), "GVGetById");
  EXPECT_STREQ(GVServerRequestName(GVDeleteById), "GVDeleteById");
  // A number without a label gives null, so callers must test the result before printing it.
  EXPECT_EQ(GVServerRequestName(27), nullptr);
}

}  // namespace
