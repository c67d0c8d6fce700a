// The request pipe of the real GVSrv process, code by code: what each request
// sends, the size of every reply message, where streams end and whether the
// session goes on. The quota codes reach GVDBApi; without a running machine
// their statuses are its errors, so only their shapes are checked here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "gv/ServerCommunication.h"

namespace {

using gvsrvtest::RawClient;
using gvsrvtest::ServerTest;
using namespace gv;

// How the test reads the answer: nothing, one message, or a run of equal-sized messages whose last
// one carries the end status.
enum class ReplyKind { kNone, kSingle, kStream };

// One row drives one fresh session. For a stream, reply_size is the size of each element, the end
// element included. goes_on says whether the same session must still answer a further request.
struct CodeCase {
  uint32_t code;
  size_t body_size;  // 0: no body
  ReplyKind reply;
  size_t reply_size;
  bool goes_on;
};

// What every code sends and answers.
const CodeCase kCases[] = {
    {GVGet__1, 0, ReplyKind::kSingle, sizeof(GVServerCommunicationDbRec), true},
    {GVGet__2, 0, ReplyKind::kSingle, sizeof(GVServerCommunicationBaseDbRec), true},
    {GVGet__3, sizeof(GVServerCommunicationDbRec), ReplyKind::kSingle, sizeof(GVServerCommunicationDbRec), true},
    {GVGet__4, sizeof(GVServerCommunicationBaseDbRec), ReplyKind::kSingle, sizeof(GVServerCommunicationBaseDbRec),
     true},
    {GVGet__5, sizeof(GVServerCommunicationGenericRec), ReplyKind::kSingle, sizeof(GVServerCommunicationDbRec), true},
    {GVDelete__1, sizeof(GVServerCommunicationGenericRec), ReplyKind::kSingle, 12, true},
    {GVDelete__2, sizeof(GVServerCommunicationGenericRec), ReplyKind::kSingle, 12, true},
    {GVSave, sizeof(GVServerCommunicationDbRec), ReplyKind::kSingle, sizeof(GVServerCommunicationSaveRetRec), true},
    {GVRename, sizeof(GVServerCommunicationRenameRec), ReplyKind::kSingle, 12, true},
    {GVDoesObjectExist, sizeof(GVServerCommunicationGenericRec), ReplyKind::kSingle, 12, true},
    {EndContext, 0, ReplyKind::kNone, 0, true},
    {GVGetAllUsers, sizeof(GVServerCommunicationUserRec), ReplyKind::kStream, sizeof(GVServerCommunicationUserRec),
     true},
    {GVDisconnect, 0, ReplyKind::kNone, 0, false},
    {GVParseObject, sizeof(GVServerCommunicationParseRec), ReplyKind::kSingle, sizeof(GVServerCommunicationBaseDbRec),
     true},
    {GVParseDevice, sizeof(GVServerCommunicationGenericRec), ReplyKind::kSingle,
     sizeof(GVServerCommunicationGenericRec), true},
    {GVStateChanged, 0, ReplyKind::kStream, sizeof(GVServerCommunicationStateChangedRec), true},
    {GVGetDevices, 0, ReplyKind::kSingle, sizeof(GVServerCommunicationFileRec), true},
    {GVGetFiles, sizeof(GVServerCommunicationFileRec), ReplyKind::kStream, sizeof(GVServerCommunicationFileRec), true},
    {GVGetDeviceInfo, sizeof(GVServerCommunicationParseRec), ReplyKind::kSingle,
     sizeof(GVServerCommunicationParseRec), true},
    {GVScan, sizeof(GVServerCommunicationGenericRec), ReplyKind::kSingle, 12, true},
    {GVGetDomains, 0, ReplyKind::kStream, sizeof(GVServerCommunicationUserRec), true},
    {GVGetProperties, 0, ReplyKind::kSingle, sizeof(GVServerCommunicationPropertiesRec), true},
    {GVIsPdcBdc, sizeof(GVServerCommunicationNodeRec), ReplyKind::kSingle, 12, true},
    {GVGet__6, sizeof(GVServerCommunicationGenericRec), ReplyKind::kSingle, sizeof(GVServerCommunicationBaseDbRec),
     true},
    {GVUserInfo, 0, ReplyKind::kSingle, sizeof(GVServerCommunicationUserRec), true},
    {GVGetById, 0, ReplyKind::kSingle, sizeof(GVServerCommunicationDbRec), true},
    {GVDeleteById, sizeof(GVServerCommunicationGenericRec), ReplyKind::kSingle, 12, true},
    {99, 0, ReplyKind::kSingle, 12, false},
};

// A body for the code whose texts name real things of the test machine.
std::vector<char> BodyFor(uint32_t code, size_t size) {
  // The zero fill makes each text that is not set an empty string and each number 0.
  std::vector<char> body(size, 0);
  // Copies the ending null too and checks no bounds, so offset, text and null must fit the record:
  // "C:\data" at 402 takes bytes 402 to 409.
  auto put = [&](size_t offset, const char* text) { std::memcpy(body.data() + offset, text, std::strlen(text) + 1); };
  switch (code) {
    case GVGetAllUsers:
      put(8, "FILESRV");  // a server, value 0
      break;
    case GVParseObject:
    case GVGetDeviceInfo:
      // The text goes in at 402 for these two codes, not at 8 as in the other records.
      put(402, "C:\\data");
      break;
    case GVParseDevice:
      put(8, "C:\\data\\one.txt");
      break;
    case GVGetFiles:
      put(8, "C:\\data");
      break;
    case GVIsPdcBdc:
      put(8, "SALES");
      put(268, "FILESRV");
      break;
    case GVGet__3:
    case GVSave:
      put(8, "\\Device\\Harddisk0\\Partition1\\data");  // object name of the record
      // The quota record starts at byte 8 of the message. Its object name takes 100 bytes and its
      // owner 80, which puts the device name at 180 within it.
      put(8 + 180, "\\Device\\Harddisk0\\Partition1");  // device name
      break;
    case GVGet__4:
      put(8, "\\Device\\Harddisk0\\Partition1\\data");
      put(8 + 180, "\\Device\\Harddisk0\\Partition1");
      break;
    case GVRename:
      // Two pairs of device and path follow each other: 8 + 64 = 72 for the first path, 72 + 100 =
      // 172 for the second device, 172 + 64 = 236 for its path.
      put(8, "\\Device\\Harddisk0\\Partition1");
      put(72, "\\new");
      put(172, "\\Device\\Harddisk0\\Partition1");
      put(236, "\\old");
      break;
    default:
      // The remaining codes with a body are told by its size: they share the generic record, with
      // the path at 8 and the device at 8 + 100 = 108. A new code with another record would get an
      // all-zero body here unless it has its own case.
      if (size == sizeof(GVServerCommunicationGenericRec)) {
        put(8, "\\data");
        put(108, "\\Device\\Harddisk0\\Partition1");
      }
      break;
  }
  return body;
}

class ConformanceTest : public ServerTest {};

TEST_F(ConformanceTest, EveryCodeAndAnUnknownOne) {
  for (const CodeCase& c : kCases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    // Each code gets its own session, so one that ends its session, or leaves a message unread,
    // cannot disturb the next row.
    RawClient client;
    ASSERT_EQ(client.Open(), 0u);
    ASSERT_TRUE(client.SendHeader(c.code));
    if (c.body_size) {
      std::vector<char> body = BodyFor(c.code, c.body_size);
      ASSERT_TRUE(client.Send(body.data(), body.size()));
    }
    if (c.reply == ReplyKind::kSingle) {
      std::vector<char> reply = client.Receive();
      // The size must be asserted first, since the copies below read whole records out of the
      // reply.
      ASSERT_EQ(reply.size(), c.reply_size);
      uint32_t code = 0;
      std::memcpy(&code, reply.data(), 4);
      if (c.code == 99) {
        EXPECT_EQ(code, 99u) << "the unknown request's header comes back";
        EXPECT_EQ(RawClient::Status(reply), kGVStatusUnknownRequest);
      }
      if (c.code == GVGetDevices) {
        // For this code the status field holds the length of the list, not an error: "C:\" and
        // "D:\" with a null each make 4 + 4 = 8.
        EXPECT_EQ(RawClient::Status(reply), 8u) << "two roots of four characters";
        // The nine bytes are the eight of the list and the null that closes it. Both strings are
        // built with a length because a plain C string would stop at the first null.
        EXPECT_EQ(std::string(reply.data() + 8, 9), std::string("C:\\\0D:\\\0\0", 9));
      }
      if (c.code == GVGetDeviceInfo) {
        GVServerCommunicationParseRec info;
        std::memcpy(&info, reply.data(), sizeof info);
        // The unary plus hands gtest a copy of the number instead of a reference into the record.
        EXPECT_EQ(+info._uiStatus, 0u);
        EXPECT_EQ(+info._uiDriveType, 3u);
        EXPECT_EQ(+info._uiNotNtfs, 0u);
      }
      if (c.code == GVParseObject) {
        GVServerCommunicationBaseDbRec parsed;
        std::memcpy(&parsed, reply.data(), sizeof parsed);
        EXPECT_EQ(+parsed._uiStatus, 0u);
        EXPECT_STREQ(parsed._clRecord._acMappedName, "C:\\data");
        EXPECT_GT(+parsed._clRecord.GetPermQuota(), 0u);
      }
      if (c.code == GVParseDevice) {
        GVServerCommunicationGenericRec parsed;
        std::memcpy(&parsed, reply.data(), sizeof parsed);
        // The drive letter is replaced by its device and the rest of the path is kept, so
        // C:\data\one.txt comes back as two texts.
        EXPECT_STREQ(parsed._acDevice, "\\Device\\Harddisk0\\Partition1");
        EXPECT_STREQ(parsed._acText, "\\data\\one.txt");
      }
      if (c.code == GVGetProperties) {
        GVServerCommunicationPropertiesRec properties;
        std::memcpy(&properties, reply.data(), sizeof properties);
        EXPECT_EQ(+properties._uiStatus, 0u);
        EXPECT_NE(std::string(properties._acProductDirectory).find("Gravonel"), std::string::npos);
      }
      if (c.code == GVUserInfo) {
        GVServerCommunicationUserRec user;
        std::memcpy(&user, reply.data(), sizeof user);
        EXPECT_EQ(+user._uiStatus, 0u);
        // The test process itself asks here, not a child that has changed its uid, so the name is
        // not one of the FILESRV accounts.
        EXPECT_STREQ(user._acName, "NT AUTHORITY\\SYSTEM");
      }
      if (c.code == GVIsPdcBdc) {
        EXPECT_EQ(RawClient::Status(reply), 5u) << "a workgroup server is no controller";
      }
    } else if (c.reply == ReplyKind::kStream) {
      auto elements = client.ReceiveStream(c.reply_size);
      ASSERT_FALSE(elements.empty());
      // The end element is checked as well: it is a full record, not a bare header.
      for (const auto& e : elements) ASSERT_EQ(e.size(), c.reply_size);
      uint32_t end = RawClient::Status(elements.back());
      if (c.code == GVGetFiles) {
        EXPECT_EQ(end, 18u);
        EXPECT_EQ(elements.size(), 4u) << "one.txt, two.txt, sub and the end";
      } else if (c.code == GVGetDomains) {
        // The single element is the end itself, so no domain is listed and its status is an error.
        EXPECT_EQ(elements.size(), 1u);
        EXPECT_NE(end, 0u);
      } else {
        // Left for this branch are GVGetAllUsers and GVStateChanged; a file listing ends with 18
        // instead.
        EXPECT_EQ(end, kGVStatusNoMoreItems);
      }
      if (c.code == GVGetAllUsers) {
        // A server that is no controller: users, then global groups, without
        // a prefix, then this machine's local groups.
        bool root_user = false, root_group = false;
        for (const auto& e : elements) {
          GVServerCommunicationUserRec u;
          std::memcpy(&u, e.data(), sizeof u);
          // The user and the group are both called root, so only the group flag tells the two
          // elements apart.
          if (std::strcmp(u._acName, "root") == 0 && u._uiIsGlobalGroup == 0) root_user = true;
          if (std::strcmp(u._acName, "root") == 0 && u._uiIsGlobalGroup == 1) root_group = true;
        }
        EXPECT_TRUE(root_user);
        EXPECT_TRUE(root_group);
        // Keeps size() - 2 below from wrapping around. The last element is the end, so the one
        // before it is the last real entry: of four elements, index 2.
        ASSERT_GE(elements.size(), 2u);
        GVServerCommunicationUserRec local;
        std::memcpy(&local, elements[elements.size() - 2].data(), sizeof local);
        EXPECT_STREQ(local._acName, "Administrators");
        EXPECT_EQ(+local._uiIsLocalGroup, 1u);
      }
    }
    // Does the session go on? A code 24 after it is answered, or the pipe ends.
    ASSERT_TRUE(client.SendHeader(GVUserInfo) || !c.goes_on);
    DWORD error = 0;
    std::vector<char> next = client.Receive(&error);
    if (c.goes_on) {
      // For a code without a reply this also proves that it sent none: a stray message would be
      // read here first and have another size.
      EXPECT_EQ(next.size(), sizeof(GVServerCommunicationUserRec)) << "error " << error;
    } else {
      EXPECT_TRUE(next.empty());
    }
  }
  EXPECT_TRUE(ServiceRunning());
}

// A quota record whose user-filled text fills its field to the last byte
// is a text that did not fit: the save is refused with 206 before anything
// is stored, whichever text it is, and the session goes on. A rename to a
// name longer than a quota's object name holds is refused the same way.
TEST_F(ConformanceTest, AQuotaTextThatDidNotFitItsFieldIsRefused) {
  struct Case {
    const char* what;
    // The offset counts from the start of the quota record, not of the message, which has eight
    // bytes in front of it.
    size_t offset;  // in GravonelDbRec
    size_t width;
  };
  // The first action of the record, and its mail lines (the record layout).
  const size_t action = 562;
  // This comes to 562 + 2320 = 2882. The three action texts fill 1024 + 1024 + 260 = 2308 bytes of
  // that; the 12 bytes up to the mail lines are left alone by the cases below. A change to the
  // record layout must be carried over here by hand, since nothing ties these numbers to the
  // struct.
  const size_t mail = action + 2320;
  const Case cases[] = {
      {"object name", 0, 100},
      {"owner", 100, 80},
      {"message", action, 1024},
      {"command", action + 1024, 1024},
      {"event computer", action + 2048, 260},
      {"report folder", mail, 257},
      {"To", mail + 257, 257},
      {"subject", mail + 514, 257},
      {"CC", mail + 771, 257},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh, otherwise filled-in record for each case, so the one overfilled text is what the
    // refusal answers.
    GVServerCommunicationDbRec body;
    body._clRecord.SetObjectName("\\Device\\Harddisk0\\Partition1", "\\data");
    body._clRecord.SetFileOwner(nullptr);
    body._clRecord.SetPermQuota(1 << 20);
    // Must follow the setters, or SetObjectName would write over the first case. The whole width
    // is filled, leaving no null inside the field.
    std::memset(reinterpret_cast<char*>(&body._clRecord) + c.offset, 'x', c.width);
    RawClient client;
    ASSERT_EQ(client.Open(), 0u);
    ASSERT_TRUE(client.SendHeader(GVSave));
    ASSERT_TRUE(client.Send(&body, sizeof body));
    std::vector<char> reply = client.Receive();
    ASSERT_EQ(reply.size(), sizeof(GVServerCommunicationSaveRetRec));
    EXPECT_EQ(RawClient::Status(reply), 206u);
    // The refused save must leave nothing unread and the session open, so the next reply has to be
    // the user record.
    ASSERT_TRUE(client.SendHeader(GVUserInfo));
    EXPECT_EQ(client.Receive().size(), sizeof(GVServerCommunicationUserRec));
  }
  GVServerCommunicationRenameRec rename;
  std::strcpy(rename._acOldDevice, "\\Device\\Harddisk0\\Partition1");
  std::strcpy(rename._acOldPath, "\\data");
  std::strcpy(rename._acNewDevice, "\\Device\\Harddisk0\\Partition1");
  // Device and path are 28 and 72 characters, 100 together, which takes up the whole object name
  // and leaves no byte for the ending null. It is the joined length that is refused.
  std::string long_path = "\\" + std::string(71, 'n');  // 28 + 72 characters
  std::strcpy(rename._acNewPath, long_path.c_str());
  RawClient client;
  ASSERT_EQ(client.Open(), 0u);
  ASSERT_TRUE(client.SendHeader(GVRename));
  ASSERT_TRUE(client.Send(&rename, sizeof rename));
  std::vector<char> reply = client.Receive();
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(RawClient::Status(reply), 206u);
}

TEST_F(ConformanceTest, UnterminatedTextsAreRefusedAndAnOversizedBodyEndsOnlyItsSession) {
  // Opened before the bad requests and asked again after them, to show that ending one session
  // does not touch another.
  RawClient bystander;
  ASSERT_EQ(bystander.Open(), 0u);
  ASSERT_TRUE(bystander.SendHeader(GVUserInfo));
  ASSERT_EQ(bystander.Receive().size(), sizeof(GVServerCommunicationUserRec));

  // Every text of the record filled to its last byte: refused with 87 (a
  // quota record's texts that did not fit their fields: 206), and the
  // session goes on.
  struct Unterminated {
    uint32_t code;
    size_t body;
    size_t reply;
    // Of the codes listed, just GVSave overrides this default.
    uint32_t status = 87;
  };
  for (const Unterminated& u :
       {Unterminated{GVParseDevice, sizeof(GVServerCommunicationGenericRec), sizeof(GVServerCommunicationGenericRec)},
        Unterminated{GVDelete__1, sizeof(GVServerCommunicationGenericRec), 12},
        Unterminated{GVSave, sizeof(GVServerCommunicationDbRec), sizeof(GVServerCommunicationSaveRetRec), 206},
        Unterminated{GVGetFiles, sizeof(GVServerCommunicationFileRec), sizeof(GVServerCommunicationFileRec)},
        Unterminated{GVIsPdcBdc, sizeof(GVServerCommunicationNodeRec), 12},
        Unterminated{GVParseObject, sizeof(GVServerCommunicationParseRec), sizeof(GVServerCommunicationBaseDbRec)}}) {
    SCOPED_TRACE("code " + std::to_string(u.code));
    RawClient client;
    ASSERT_EQ(client.Open(), 0u);
    std::vector<char> body(u.body, 'A');
    // BodyFor places no text before byte 8, so the leading numbers are zeroed and the filling
    // starts with the texts.
    std::memset(body.data(), 0, 8);
    ASSERT_TRUE(client.SendHeader(u.code));
    ASSERT_TRUE(client.Send(body.data(), body.size()));
    std::vector<char> reply = client.Receive();
    ASSERT_EQ(reply.size(), u.reply);
    EXPECT_EQ(RawClient::Status(reply), u.status);
    ASSERT_TRUE(client.SendHeader(GVUserInfo));
    EXPECT_EQ(client.Receive().size(), sizeof(GVServerCommunicationUserRec));
  }

  // A body longer than its record, a short one and a short header each end
  // their own session.
  struct Broken {
    // Raw bytes instead of a code, so that a header of the wrong length can be sent; a body of 0
    // sends none.
    std::vector<char> header;
    size_t body;
  };
  // A whole header is 12 bytes. The code is its first number, lowest byte first, so setting one
  // byte is enough for 14.
  std::vector<char> code14(12, 0);
  code14[0] = GVParseDevice;
  // The first two bodies miss the generic record by one byte each way, and the third case has 3
  // header bytes in place of 12.
  for (const Broken& b : {Broken{code14, sizeof(GVServerCommunicationGenericRec) + 1},
                          Broken{code14, sizeof(GVServerCommunicationGenericRec) - 1}, Broken{{24, 0, 0}, 0}}) {
    RawClient client;
    ASSERT_EQ(client.Open(), 0u);
    ASSERT_TRUE(client.Send(b.header.data(), b.header.size()));
    if (b.body) {
      std::vector<char> body(b.body, 0);
      // The result is not checked, because what counts is how the session ends, and the read below
      // shows that.
      client.Send(body.data(), body.size());
    }
    DWORD error = 0;
    EXPECT_TRUE(client.Receive(&error).empty());
    // An empty result alone could be an empty message; the error shows that the read failed.
    EXPECT_NE(error, 0u);
  }

  ASSERT_TRUE(bystander.SendHeader(GVUserInfo));
  EXPECT_EQ(bystander.Receive().size(), sizeof(GVServerCommunicationUserRec));
  EXPECT_TRUE(ServiceRunning());
}

TEST_F(ConformanceTest, SixtyFourSessionsAreServedAndOnePastThemIsRefused) {
  // Set before any client opens, since the Open past the limit below has to come back with an
  // error instead of waiting on.
  GvSetPipeWaitLimit(3000);
  // Held by pointer, so that a growing vector moves the pointers and not the open clients.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (unsigned i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_EQ(clients.back()->Open(), 0u) << "client " << i;
    // The answers are read in a second loop, after the last client has opened, so the 64 sessions
    // are open at the same time and not one after another.
    ASSERT_TRUE(clients.back()->SendHeader(GVUserInfo));
  }
  for (auto& c : clients) ASSERT_EQ(c->Receive().size(), sizeof(GVServerCommunicationUserRec));

  RawClient extra;
  DWORD refused = extra.Open();
  // Either error means that no free instance was found: the pipe was busy, or the wait for it ran
  // out.
  EXPECT_TRUE(refused == ERROR_PIPE_BUSY || refused == ERROR_SEM_TIMEOUT) << refused;

  // One session ends: the next client is served, the others go on.
  clients[0]->SendHeader(GVDisconnect);
  clients[0]->Close();
  DWORD opened = ERROR_PIPE_BUSY;
  // The server needs a moment to free the ended session, so the open is tried up to 200 times with
  // 20 ms between, about 4 seconds of pauses besides any wait inside Open itself.
  for (int i = 0; i < 200 && opened != 0; ++i) {
    opened = extra.Open();
    if (opened != 0) ::usleep(20000);
  }
  ASSERT_EQ(opened, 0u);
  ASSERT_TRUE(extra.SendHeader(GVUserInfo));
  EXPECT_EQ(extra.Receive().size(), sizeof(GVServerCommunicationUserRec));
  // Starts at 1 because client 0 has been closed. The others are asked a different code than
  // before, so a late copy of the first answer would fail the size check.
  for (size_t i = 1; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->SendHeader(GVGetDevices));
    EXPECT_EQ(clients[i]->Receive().size(), sizeof(GVServerCommunicationFileRec));
  }
  EXPECT_TRUE(ServiceRunning());
}

}  // namespace
