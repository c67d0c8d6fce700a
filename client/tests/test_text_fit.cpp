// The bounds of the texts a user fills in a quota record: each text that
// fits is taken, one byte more is refused with a text naming the bound, and
// a record from a client whose user-filled text fills its field to the last
// byte (a text that did not fit) is named by that field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gv/GravonelDbRec.h"
#include "gv/TextFit.h"

namespace {

using gv::UserText;

// One text a user can fill in, with the longest length accepted, in bytes and without the
// terminator, and the full refusal expected for plain ASCII text.
struct Bound {
  UserText field;
  size_t bound;
  const char* refusal;  // the text for one byte too many, bound included
};

// Each bound is one less than the record field behind it: 79 of 80 bytes, 1023 of 1024, 259 of 260
// and 256 of 257. Resizing a field means changing both the number and the wording here.
const Bound kBounds[] = {
    {UserText::kFileOwner, 79, "The owner name is too long: a quota's owner name holds at most 79 characters."},
    {UserText::kMessage, 1023, "The message is too long: a threshold's message holds at most 1023 characters."},
    {UserText::kCommand, 1023, "The command is too long: a threshold's command holds at most 1023 characters."},
    {UserText::kEventComputer, 259,
     "The computer name is too long: the computer whose event log gets a threshold's message holds at most 259 "
     "characters."},
    {UserText::kReportFolder, 256,
     "The report folder is too long: a threshold's report folder holds at most 256 characters."},
    {UserText::kMailTo, 256, "The To list is too long: a threshold's To list holds at most 256 characters."},
    {UserText::kMailSubject, 256,
     "The subject is too long: a threshold's mail subject holds at most 256 characters."},
    {UserText::kMailCc, 256, "The CC list is too long: a threshold's CC list holds at most 256 characters."},
};

TEST(TextFit, EachUserTextFitsUpToItsBoundAndIsRefusedPastIt) {
  for (const Bound& b : kBounds) {
    SCOPED_TRACE(b.refusal);
    EXPECT_EQ(gv::TextBound(b.field), b.bound);
    // An empty result means the text fits, so callers test for an empty string and show anything
    // else to the user.
    EXPECT_EQ(gv::TextTooLong(b.field, ""), "");
    EXPECT_EQ(gv::TextTooLong(b.field, std::string(b.bound, 'x')), "");
    EXPECT_EQ(gv::TextTooLong(b.field, std::string(b.bound + 1, 'x')), b.refusal);
    // Counted in bytes: characters outside ASCII take more, and the
    // refusal says so.
    std::string wide;
    while (wide.size() + 2 <= b.bound + 1) wide += "\xc3\xa9";
    // The loop stops at an even length. For a bound of 79 that is 80 bytes, already too long, but
    // for 256 it is exactly 256, which still fits, so one more character takes it to 258.
    if (wide.size() <= b.bound) wide += "\xc3\xa9";
    // With a bound of 79 this text is 40 characters in 80 bytes. It looks short enough to a user,
    // so the refusal needs the added sentence to make sense.
    EXPECT_EQ(gv::TextTooLong(b.field, wide),
              std::string(b.refusal) + " A character outside ASCII takes two to four of them.");
  }
}

TEST(TextFit, AnObjectNameHoldsNinetyNineCharactersWithTheDeviceName) {
  const std::string device = "\\Device\\Harddisk0\\Partition1";  // 28
  EXPECT_EQ(gv::ObjectNameBound(), 99u);
  EXPECT_EQ(gv::ObjectNameTooLong(device, "\\" + std::string(70, 'a')), "");
  // 28 + 72 = 100, one byte over. The 71 in the message is worked out from the device name given,
  // 99 - 28.
  EXPECT_EQ(gv::ObjectNameTooLong(device, "\\" + std::string(71, 'a')),
            "The path is too long: a quota's object name holds at most 99 characters with the volume's device name "
            "(\\Device\\Harddisk0\\Partition1, 28 characters), so at most 71 for the path.");
  // Without a device name there is no length to subtract, so the message leaves out the part about
  // what remains for the path.
  EXPECT_EQ(gv::ObjectNameTooLong("", std::string(100, 'a')),
            "The path is too long: a quota's object name holds at most 99 characters with the volume's device "
            "name.");
  // A device name longer than its own field never fits.
  EXPECT_NE(gv::ObjectNameTooLong(std::string(64, 'd'), "\\a"), "");
  // Both limits are met exactly: 63 bytes for the device name, and 63 + 36 = 99 for the whole. One
  // more byte in the device name is refused even with a short path.
  EXPECT_EQ(gv::ObjectNameTooLong(std::string(63, 'd'), "\\" + std::string(35, 'a')), "");
}

TEST(TextFit, ARecordWhoseUserTextFillsItsFieldIsNamedByThatField) {
  gv::GravonelDbRec clean;
  clean.SetObjectName("\\Device\\Harddisk0\\Partition1", "\\data");
  clean.SetFileOwner("FILESRV\\ann");
  EXPECT_EQ(gv::RecordTextOverflow(clean), "");
  // Every text at its bound is still whole.
  gv::GravonelDbRec full = clean;
  gv::GravonelActionRec* action = full.GetAction(4);
  // Stops one byte before the end of the field, where the constructor's zero still ends the text.
  // That last byte makes the difference between a full text and an overflowing one.
  std::memset(action->_acPolicyToExecute, 'c', sizeof action->_acPolicyToExecute - 1);
  std::memset(full._acFileOwner, 'o', sizeof full._acFileOwner - 1);
  EXPECT_EQ(gv::RecordTextOverflow(full), "");

  // The fill functions write straight into the fields, since the setters refuse such texts. They
  // capture nothing, so plain function pointers are enough.
  struct Case {
    const char* what;
    void (*fill)(gv::GravonelDbRec*);
    const char* starts;
  };
  // The first case keeps the device name from the clean record, so its message can give the 28 and
  // the 71. In the second the device name itself is overfull, and the message comes without them.
  const Case cases[] = {
      {"object name", [](gv::GravonelDbRec* r) { std::memset(r->_acObjectName, 'p', sizeof r->_acObjectName); },
       "The path is too long: a quota's object name holds at most 99 characters with the volume's device name "
       "(\\Device\\Harddisk0\\Partition1, 28 characters), so at most 71 for the path."},
      {"device name", [](gv::GravonelDbRec* r) { std::memset(r->_acDeviceName, 'd', sizeof r->_acDeviceName); },
       "The path is too long: a quota's object name holds at most 99 characters with the volume's device name."},
      {"owner", [](gv::GravonelDbRec* r) { std::memset(r->_acFileOwner, 'o', sizeof r->_acFileOwner); },
       "The owner name is too long"},
      {"message", [](gv::GravonelDbRec* r) { std::memset(r->GetAction(0)->_acMessage, 'm', 1024); },
       "The message is too long"},
      {"command", [](gv::GravonelDbRec* r) { std::memset(r->GetAction(2)->_acPolicyToExecute, 'c', 1024); },
       "The command is too long"},
      {"event computer", [](gv::GravonelDbRec* r) { std::memset(r->GetAction(1)->_acServerName, 's', 260); },
       "The computer name is too long"},
      {"report folder",
       [](gv::GravonelDbRec* r) { std::memset(r->GetAction(3)->GetMailInfo()->_pcFileToMail, 'f', 257); },
       "The report folder is too long"},
      {"To", [](gv::GravonelDbRec* r) { std::memset(r->GetAction(4)->GetMailInfo()->_pcUserToMail, 't', 257); },
       "The To list is too long"},
      {"subject", [](gv::GravonelDbRec* r) { std::memset(r->GetAction(4)->GetMailInfo()->_pcSubject, 'u', 257); },
       "The subject is too long"},
      {"CC", [](gv::GravonelDbRec* r) { std::memset(r->GetAction(0)->GetMailInfo()->_pcCCToMail, 'c', 257); },
       "The CC list is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case leaves one field overfull at a time, so the message can only come
    // from that field.
    gv::GravonelDbRec record = clean;
    c.fill(&record);
    gv::GravonelDbRec before = record;
    std::string why = gv::RecordTextOverflow(record);
    // rfind with position 0 looks at the start of the string alone, so this checks that the
    // message begins with the expected text.
    EXPECT_EQ(why.rfind(c.starts, 0), 0u) << why;
    EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0) << "the record was changed";
  }
}

}  // namespace
