// GVDriverMessage: the texts it makes of a message's names and SIDs, on a
// machine root whose computer is "FILESRV" with C: on \Device\Harddisk0\Partition1.
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "PolicyTestKit.h"
#include "gvpolicy/GVDriverMessage.h"

namespace {

using gvpolicy::GVDriverMessage;
using policytest::Message;
using policytest::PutSid;
using policytest::UserSid;

// Every test builds a raw QUOTA_SERVER_MESSAGE, damages or fills single fields, wraps it and
// compares the texts that come out. The machine root supplies the drive mapping and the accounts
// those texts depend on.
class DriverMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the check of machine_, so that a run without root is reported as skipped and
    // not as a broken machine root.
    if (::geteuid() != 0) GTEST_SKIP() << "a machine root is made by root";
    ASSERT_TRUE(machine_.ok()) << machine_.error();
  }

  // A wrapper holding m, made after the machine root exists.
  GVDriverMessage Wrap(const QUOTA_SERVER_MESSAGE& m) {
    GVDriverMessage message;
    message.CopyFrom(&m);
    return message;
  }

  policytest::MachineRoot machine_;
};

TEST_F(DriverMessageTest, FieldsAndNamesOfAThresholdMessage) {
  // The quota is 5 * 2^40 = 5497558138880, which does not fit 32 bits, so a value cut on its way
  // would show. The umlauts do the same for the conversion of the path texts.
  QUOTA_SERVER_MESSAGE m = Message(eGVMsgThresholdExceeded, "\\Projekte\\Größe", "\\Projekte\\Größe\\ü.txt",
                                   int64_t{5} << 40, 3);
  GVDriverMessage message = Wrap(m);
  EXPECT_EQ(message.GetType(), eGVMsgThresholdExceeded);
  EXPECT_EQ(message.GetLevel(), 3);
  EXPECT_EQ(message.GetUsedQuota(), uint64_t{5} << 40);
  EXPECT_STREQ(message.GetObjectVolume(), "\\Device\\Harddisk0\\Partition1");
  EXPECT_STREQ(message.GetObjectPath(), "\\Projekte\\Größe");
  EXPECT_STREQ(message.GetOpenedFile(), "\\Projekte\\Größe\\ü.txt");
  char dos[260];
  // The device name of the volume is replaced by its drive letter. GetDosName does the same for a
  // path handed in, on the volume of the message.
  EXPECT_STREQ(message.GetDosObjectName(dos, sizeof dos), "C:\\Projekte\\Größe");
  EXPECT_STREQ(message.GetDosName("\\other", dos, sizeof dos), "C:\\other");
  // Texts of different accessors stay valid together.
  const char* volume = message.GetObjectVolume();
  const char* path = message.GetObjectPath();
  const char* file = message.GetOpenedFile();
  EXPECT_STREQ(volume, "\\Device\\Harddisk0\\Partition1");
  EXPECT_STREQ(path, "\\Projekte\\Größe");
  EXPECT_STREQ(file, "\\Projekte\\Größe\\ü.txt");
}

TEST_F(DriverMessageTest, AVolumeNoDriveMapsToGivesTheBarePath) {
  QUOTA_SERVER_MESSAGE m = Message(eGVMsgObjectDeleted, "\\gone");
  // Replaces the volume with one that has no drive letter. The path must then come back without
  // any prefix, neither a wrong letter nor the device name.
  policytest::PutText(m.object_volume, QSM_VOLUME_CHARS, "\\Device\\Harddisk9\\Partition1");
  GVDriverMessage message = Wrap(m);
  char dos[260];
  EXPECT_STREQ(message.GetDosObjectName(dos, sizeof dos), "\\gone");
}

TEST_F(DriverMessageTest, ARenameCarriesTheOldPathWhereTheOwnerWouldBe) {
  GVDriverMessage message = Wrap(policytest::RenameMessage("\\before\\x", "\\after\\x"));
  EXPECT_EQ(message.GetType(), eGVMsgObjectRenamed);
  EXPECT_STREQ(message.GetOldObjectPath(), "\\before\\x");
  EXPECT_STREQ(message.GetObjectPath(), "\\after\\x");
  char owner[80];
  // In a rename the bytes of the owner hold the old path. Reading them as a SID would give
  // nonsense, so the owner text falls back to "<Default>".
  EXPECT_STREQ(message.GetOwnerText(owner, sizeof owner), "<Default>");
}

TEST_F(DriverMessageTest, AccountTexts) {
  struct Case {
    const char* what;
    uint32_t flags;
    SID owner;
    SID file_owner;
    const char* owner_text;
    const char* file_owner_text;
  };
  // A SID's length follows from its count: 8 + 4 * 200 = 808 bytes for this one. A look-up that
  // believed the count would read far past the field.
  SID garbage{};
  garbage.Revision = 1;
  garbage.SubAuthorityCount = 200;  // claims more than the field holds
  // The flag decides before the SID does: the first row has a valid account but no
  // QSM_OWNER_ENTRY, so both texts fall back. The fallbacks differ, "<Default>" for the owner and
  // "<Unknown>" for the file owner. The names of this computer and of the builtin domain are left
  // off, while another domain stays in front.
  const Case cases[] = {
      {"general entry", 0, UserSid(65534), UserSid(65534), "<Default>", "<Unknown>"},
      {"account of this computer", QSM_OWNER_ENTRY, UserSid(65534), UserSid(65534), "nobody", "nobody"},
      {"builtin group", QSM_OWNER_ENTRY, GvAdministratorsSid(), GvAdministratorsSid(), "Administrators",
       "Administrators"},
      {"another domain", QSM_OWNER_ENTRY, GvLocalSystemSid(), GvLocalSystemSid(), "NT AUTHORITY\\SYSTEM",
       "NT AUTHORITY\\SYSTEM"},
      {"no such account", QSM_OWNER_ENTRY, UserSid(0x7FFFFFF0), UserSid(0x7FFFFFF0), "<Default>", "<Unknown>"},
      {"damaged SID", QSM_OWNER_ENTRY, garbage, garbage, "<Default>", "<Unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QUOTA_SERVER_MESSAGE m = Message(eGVMsgThresholdExceeded, "\\data", "\\data\\f");
    m.flags = c.flags;
    // A plain byte copy carries the damaged SID over as it is. The smaller of the two sizes keeps
    // the copy inside both the source and the field.
    std::memcpy(m.owner_sid, &c.owner, std::min<size_t>(sizeof c.owner, QSM_SID_BYTES));
    std::memcpy(m.file_owner_sid, &c.file_owner, std::min<size_t>(sizeof c.file_owner, QSM_SID_BYTES));
    GVDriverMessage message = Wrap(m);
    char owner[80];
    EXPECT_STREQ(message.GetOwnerText(owner, sizeof owner), c.owner_text);
    // GetOwnerName gives an empty string where GetOwnerText says "<Default>". The std::string
    // makes this a comparison of contents and not of pointers.
    EXPECT_STREQ(message.GetOwnerName(), std::string(c.owner_text) == "<Default>" ? "" : c.owner_text);
    EXPECT_STREQ(message.GetFileOwnerText(), c.file_owner_text);
  }
}

TEST_F(DriverMessageTest, TheActingUserIsTheBareNameWithItsDomainApart) {
  struct Case {
    SID sid;
    const char* name;
    const char* domain;
  };
  // Unlike the owner texts, the domain is given back for each resolved account, this computer and
  // BUILTIN included. The last row has no account, so nothing may be written to the domain.
  const Case cases[] = {
      {UserSid(65534), "nobody", "FILESRV"},
      {GvLocalSystemSid(), "SYSTEM", "NT AUTHORITY"},
      {GvAdministratorsSid(), "Administrators", "BUILTIN"},
      {UserSid(0x7FFFFFF0), "<Unknown>", "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QUOTA_SERVER_MESSAGE m = Message(eGVMsgThresholdExceeded, "\\data");
    PutSid(m.user_sid, c.sid);
    GVDriverMessage message = Wrap(m);
    // The start value is what exposes a failed look-up that writes to the buffer; the last row
    // expects to find it again.
    char domain[260] = "untouched";
    EXPECT_STREQ(message.GetUserName(domain, sizeof domain), c.name);
    EXPECT_STREQ(domain, c.domain);
  }
}

// Every accessor's text stays within its buffer.
void ExpectBoundedTexts(GVDriverMessage& message) {
  // The comparison is strict because the size includes the terminator: a text may have at most
  // size - 1 characters.
  EXPECT_LT(std::strlen(message.GetObjectVolume()), gvpolicy::kVolumeTextSize);
  EXPECT_LT(std::strlen(message.GetObjectPath()), gvpolicy::kPathTextSize);
  EXPECT_LT(std::strlen(message.GetOldObjectPath()), gvpolicy::kPathTextSize);
  EXPECT_LT(std::strlen(message.GetOpenedFile()), gvpolicy::kPathTextSize);
  char dos[260];
  EXPECT_LT(std::strlen(message.GetDosObjectName(dos, sizeof dos)), sizeof dos);
  char owner[80];
  EXPECT_LT(std::strlen(message.GetOwnerText(owner, sizeof owner)), sizeof owner);
  EXPECT_LT(std::strlen(message.GetFileOwnerText()), gvpolicy::kAccountTextSize);
  // Must start out empty: a failed look-up leaves the buffer alone, and strlen would then run over
  // uninitialised bytes.
  char domain[260] = "";
  EXPECT_LT(std::strlen(message.GetUserName(domain, sizeof domain)), gvpolicy::kAccountTextSize);
  EXPECT_LT(std::strlen(domain), sizeof domain);
}

TEST_F(DriverMessageTest, FieldsWithoutTerminatorsStayInsideTheirBuffers) {
  QUOTA_SERVER_MESSAGE m;
  std::memset(&m, 0x41, sizeof m);  // every name field full of 'A' (U+4141), no zero anywhere
  // Set after the fill, which would otherwise leave a meaningless type. As a rename, the message
  // has its owner bytes read as an old path, again without a terminator.
  m.type = eGVMsgObjectRenamed;
  GVDriverMessage message = Wrap(m);
  ExpectBoundedTexts(message);
  char owner[80];
  EXPECT_STREQ(message.GetOwnerText(owner, sizeof owner), "<Default>");
  char domain[260] = "";
  // The SID starts with 0x41 where a valid one has revision 1, so the look-up fails and the domain
  // stays empty.
  EXPECT_STREQ(message.GetUserName(domain, sizeof domain), "<Unknown>");
}

TEST_F(DriverMessageTest, ArbitraryBytesGiveBoundedTextsFromEveryAccessor) {
  // The seed is fixed and the standard defines the generator's sequence, so a failing round, which
  // the trace names, comes back with the same bytes on the next run.
  std::mt19937 random(1527);
  for (int round = 0; round < 300; ++round) {
    QUOTA_SERVER_MESSAGE m;
    auto* bytes = reinterpret_cast<uint8_t*>(&m);
    for (size_t i = 0; i < sizeof m; ++i) bytes[i] = static_cast<uint8_t>(random());
    // Some rounds with SIDs that look well formed, so the look-ups run.
    if (round % 3 == 0) {
      // Byte 0 of a SID is its revision and byte 1 the number of sub-authorities. Without this,
      // random bytes would rarely pass as a SID. The rounds 0, 3, 6 and so on give the counts 0,
      // 3, 6, 9, 12, 15, 2 and onward through every value from 0 to 15, the largest a SID may
      // have.
      m.owner_sid[0] = m.file_owner_sid[0] = m.user_sid[0] = 1;
      m.owner_sid[1] = m.file_owner_sid[1] = m.user_sid[1] = static_cast<uint8_t>(round % 16);
    }
    GVDriverMessage message = Wrap(m);
    SCOPED_TRACE(round);
    ExpectBoundedTexts(message);
  }
}

}  // namespace
