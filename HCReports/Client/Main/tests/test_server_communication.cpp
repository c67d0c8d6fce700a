// The engine transport over real loopback TCP connections: a peer thread
// listens on a free port and plays the server module.
#include "hc/ServerCommunication.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackWire.h"
#include "hc/ErrorState.h"

namespace hc {
namespace {

using namespace wiretest;

// A one-connection server on 127.0.0.1: accepts (bounded) and runs the script.
class Peer {
 public:
  // Binds and listens before the script thread starts, so a client may connect as soon as the
  // constructor returns: the kernel queues the connection until accept takes it. Port 0 lets the
  // system pick a free port, while a fixed port may be taken, so callers check ok() before they
  // rely on the peer.
  explicit Peer(std::function<void(int)> script, uint16_t port = 0) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a fixed port be bound again while connections from an earlier run still linger in
    // TIME_WAIT.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 1) == 0;
    socklen_t len = sizeof a;
    // Reads back the bound address, because with port 0 the real number is known only after bind.
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Without a listening socket no thread is started, and Join then has nothing to wait for.
    if (!ok_) return;
    // The script is copied into the thread because the constructor's parameter is gone before it
    // runs. What the script itself captures by reference stays the test's own, so those locals
    // must outlive the Peer; the tests declare them before it.
    thread_ = std::thread([this, script] {
      pollfd pfd{listen_, POLLIN, 0};
      // The bounded wait lets the thread end when a test fails before it connects; a bare accept
      // would block Join, and with it the destructor, for good.
      if (poll(&pfd, 1, kWaitMs) <= 0) return;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      close(fd);
    });
  }
  ~Peer() {
    // The thread polls and accepts on listen_, so it must have ended before the descriptor is
    // closed.
    Join();
    close(listen_);
  }
  // Waits for the script to end.
  void Join() {
    // After the first join the thread is no longer joinable, so a test may call Join itself and
    // the destructor's second call does nothing.
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string Entry() const { return "//127.0.0.1:" + std::to_string(port_) + "/C:/data"; }

 private:
  int listen_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
};

class ServerCommunicationTest : public ::testing::Test {
 protected:
  // The error record is global to the process. Clearing it before and after each test keeps Code()
  // from reporting a failure that another test left behind.
  void SetUp() override { ErrorState::Reset(GlobalErrorState()); }
  void TearDown() override { ErrorState::Reset(GlobalErrorState()); }
  static int32_t Code() { return GlobalErrorState()->GetErrorCode(); }
};

TEST_F(ServerCommunicationTest, RequestAndReplyTravelAsFrames) {
  std::string seen;
  Peer peer([&](int fd) {
    seen = ReadFrame(fd);
    // The reply is 5 bytes of payload: the 4-byte code 1000 and one zero byte. The zero is built
    // with a count because a "\0" literal converted to a string would come out empty.
    WriteAll(fd, Frame(U32(1000) + std::string(1, '\0')));
  });
  ASSERT_TRUE(peer.ok());
  ServerCommunication sc;
  KOBJ_BUFFER obj = Object(peer.Entry());
  // The transport calls return null on success and an error text otherwise, so comparing with
  // nullptr is the success check throughout these tests.
  ASSERT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
  EXPECT_EQ(sc.IsConn(), 1);
  EXPECT_STREQ(sc.GetConnServerIPAddr(), "127.0.0.1");
  // The entry gave a numeric address, so there is no host name to keep; HostNameIsResolvedAndKept
  // covers an entry with a name.
  EXPECT_STREQ(sc.GetConnServerHostName(), "");
  // A second open leaves the connection as it is.
  EXPECT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
  // Laid out like a real request: a 4-byte code, the 860-byte object record and the data from
  // offset 864, here 4 + 860 + 4 = 868 bytes.
  const std::string request = U32(7) + std::string(860, 'k') + "data";
  ASSERT_EQ(sc.netsend(request.data(), static_cast<int32_t>(request.size()), nullptr), nullptr);
  char reply[64];
  int32_t len = -1;
  ASSERT_EQ(sc.netreceive(reply, sizeof reply, &len), nullptr);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(std::string(reply, 5), U32(1000) + std::string(1, '\0'));
  // The script stores the request before it answers, so it is complete once the reply has arrived.
  EXPECT_EQ(seen, request);
}

TEST_F(ServerCommunicationTest, DestroyingTheObjectClosesItsConnection) {
  bool eof = false;
  Peer peer([&](int fd) {
    char c;
    pollfd pfd{fd, POLLIN, 0};
    // A readable socket whose recv returns 0 means the other side closed in order. A timeout, a
    // reset or a stray byte each leave eof false.
    eof = poll(&pfd, 1, kWaitMs) == 1 && recv(fd, &c, 1, 0) == 0;
  });
  ASSERT_TRUE(peer.ok());
  {
    // The inner scope ends the object's life while the peer is still waiting, so the close can
    // come only from the destructor.
    ServerCommunication sc;
    KOBJ_BUFFER obj = Object(peer.Entry());
    ASSERT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
  }
  // Waits for the script thread, which writes eof, before the value is read.
  peer.Join();
  EXPECT_TRUE(eof);
}

TEST_F(ServerCommunicationTest, LargestPayloadFitsAndOneMoreIsRefusedUnsent) {
  std::string first, second;
  Peer peer([&](int fd) {
    first = ReadFrame(fd);
    second = ReadFrame(fd);
  });
  ASSERT_TRUE(peer.ok());
  ServerCommunication sc;
  KOBJ_BUFFER obj = Object(peer.Entry());
  ASSERT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
  // One byte over the limit: 32768 + 1 = 32769, the figure the error text must name.
  std::string big(kMaxFramePayload + 1, 'x');
  const char* err = sc.netsend(big.data(), static_cast<int32_t>(big.size()), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Code(), kErrMessageTooLong);
  EXPECT_NE(std::string(err).find("message of 32769 bytes too long to send; can only send 32768 bytes"),
            std::string::npos);
  ErrorState::Reset(GlobalErrorState());
  // Brings the message down to exactly 32768 bytes, the largest payload that may be sent.
  big.pop_back();
  ASSERT_EQ(sc.netsend(big.data(), static_cast<int32_t>(big.size()), nullptr), nullptr);
  ASSERT_EQ(sc.netsend("ab", 2, nullptr), nullptr);
  // The refused message sent nothing: the peer's first frame is the largest one.
  peer.Join();
  EXPECT_EQ(first, big);
  EXPECT_EQ(second, "ab");
}

// Frames the client must refuse, each with the text it names and whether the
// connection goes (a frame that cannot be read leaves the stream out of step).
TEST_F(ServerCommunicationTest, BadFramesAreRefusedAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t code;
    const char* text;
  };
  // A frame is a length, a marker, the payload and a closing marker, so 12 bytes surround the
  // payload. In the second case 0xFFFFFFF8 + 12 wraps to 4 in 32 bits, so a limit checked after
  // that addition would let the length through. The trailing marker case is one off the expected
  // 0xFEDCCDEF, and the last case announces 10 bytes but delivers 3.
  const Case cases[] = {
      {"payload one byte too long", U32(kMaxFramePayload + 1) + U32(kFrameMarker),
       kErrMessageTooLong, "message of 32769 bytes too long to receive; can only receive 32768 bytes"},
      {"length that wraps when 12 is added", U32(0xFFFFFFF8u) + U32(kFrameMarker),
       kErrMessageTooLong, "too long to receive"},
      {"leading marker", Frame("abc", 0x12345678u), kErrNoConnection,
       "Pseudo-CRC does not match; Pseudo-CRC received = 0x12345678, actual Pseudo-CRC = "
       "0xFEDCCDEF"},
      {"trailing marker", Frame("abc", kFrameMarker, 0xFEDCCDEEu), kErrNoConnection,
       "Pseudo-CRC Check does not match; Pseudo-CRC Check received = 0xFEDCCDEE"},
      {"peer closes", std::string(), kErrNoConnection,
       "The connection was forcibly closed by the Server."},
      {"peer closes inside the payload", U32(10) + U32(kFrameMarker) + "abc", kErrNoConnection,
       "The connection was forcibly closed by the Server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorState::Reset(GlobalErrorState());
    // Each case needs its own peer and client because the refusal ends the connection. The peer
    // closes when the script returns, so an empty byte string amounts to an immediate close.
    Peer peer([&](int fd) { WriteAll(fd, c.bytes); });
    ASSERT_TRUE(peer.ok());
    ServerCommunication sc;
    KOBJ_BUFFER obj = Object(peer.Entry());
    ASSERT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
    std::vector<char> buf(kFrameBufferSize);
    int32_t len = -1;
    const char* err = sc.netreceive(buf.data(), static_cast<uint32_t>(buf.size()), &len);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(Code(), c.code);
    EXPECT_NE(std::string(err).find(c.text), std::string::npos) << err;
    // The length started at -1, so 0 shows that a failed receive still sets it and the caller is
    // not left with a stale count.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(sc.IsConn(), 0);
  }
}

TEST_F(ServerCommunicationTest, ReplyLongerThanTheCallersBufferIsNotCopied) {
  Peer peer([&](int fd) {
    WriteAll(fd, Frame("0123456789"));
    WriteAll(fd, Frame("ok"));
  });
  ASSERT_TRUE(peer.ok());
  ServerCommunication sc;
  KOBJ_BUFFER obj = Object(peer.Entry());
  ASSERT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
  // The buffer really has 8 bytes but is announced as 4. The 10-byte reply must leave all seven x
  // in place, which rules out a partial copy as well as an overrun.
  char buf[8] = "xxxxxxx";
  int32_t len = -1;
  ASSERT_NE(sc.netreceive(buf, 4, &len), nullptr);
  EXPECT_EQ(Code(), kErrMessageTooLong);
  EXPECT_EQ(std::string(buf), "xxxxxxx");
  EXPECT_EQ(len, 0);
  // The whole frame was read, so the next one comes through whole.
  ErrorState::Reset(GlobalErrorState());
  // Unlike a malformed frame, a well-formed one that is merely too long for the caller keeps the
  // connection.
  EXPECT_EQ(sc.IsConn(), 1);
  ASSERT_EQ(sc.netreceive(buf, 4, &len), nullptr);
  EXPECT_EQ(std::string(buf, 2), "ok");
  EXPECT_EQ(len, 2);
}

TEST_F(ServerCommunicationTest, HostTextErrorsStopTheConnect) {
  // 4 + 251 = 255 characters with no "/" after the digits. The expected code differs from that of
  // a port that is no number, so the two failures must stay distinct.
  std::string unterminated = "//1:" + std::string(251, '9');
  struct Case {
    const char* name;
    std::string entry;
    int32_t code;
    const char* text;
  };
  // A null text means that only the error code is checked.
  const Case cases[] = {
      {"colon without port", "//otherhost:/x", kErrGeneral,
       "No port number was specified.\nThe format to specify a TCP/IP host is:\n\n   //<host "
       "name>[:port number]"},
      {"port that is no number", "//otherhost:abc", kErrInvalidValue, nullptr},
      {"entry without terminator", unterminated, kErrOpenNameConvert, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorState::Reset(GlobalErrorState());
    KOBJ_BUFFER obj = Object(c.entry);
    ServerCommunication sc;
    // No peer is started here. A connect that was tried and refused would record kErrNoConnection,
    // a code that none of these cases expects, so the entry's text must be refused first.
    const char* err = sc.netopen(&obj, kTransportTcp, kModeClient, -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(Code(), c.code);
    EXPECT_EQ(sc.IsConn(), 0);
    if (c.text != nullptr) {
      EXPECT_NE(std::string(err).find(c.text), std::string::npos) << err;
    }
  }
}

TEST_F(ServerCommunicationTest, HostNameIsResolvedAndKept) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &res) != 0) GTEST_SKIP() << "localhost does not resolve here";
  freeaddrinfo(res);
  Peer peer([](int fd) { WriteAll(fd, Frame("hi")); });
  ASSERT_TRUE(peer.ok());
  ServerCommunication sc;
  // The blanks around the name are deliberate: the kept host name must be "localhost" without
  // them.
  KOBJ_BUFFER obj = Object("// localhost :" + std::to_string(peer.port()));
  ASSERT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
  EXPECT_STREQ(sc.GetConnServerHostName(), "localhost");
  EXPECT_STREQ(sc.GetConnServerIPAddr(), "127.0.0.1");
  char buf[8];
  int32_t len = 0;
  EXPECT_EQ(sc.netreceive(buf, sizeof buf, &len), nullptr);
  EXPECT_EQ(len, 2);
}

TEST_F(ServerCommunicationTest, WithoutPortTheServicesDatabaseOrPort5500IsUsed) {
  servent entry{}, *found = nullptr;
  char b[1024];
  // Repeats the services lookup to learn which port the client should choose; found stays null
  // when there is no such entry. The strings of the entry live in b.
  getservbyname_r("hcserver", "tcp", &entry, b, sizeof b, &found);
  // s_port is in network byte order, so it is converted before use; the default is already a plain
  // number.
  uint16_t port = found ? ntohs(static_cast<uint16_t>(found->s_port)) : kDefaultServerPort;
  Peer peer([](int fd) { WriteAll(fd, Frame("p")); }, port);
  // This port cannot be chosen freely, so another program holding it skips the test instead of
  // failing it.
  if (!peer.ok()) GTEST_SKIP() << "port " << port << " cannot be listened on here";
  ServerCommunication sc;
  KOBJ_BUFFER obj = Object("//127.0.0.1/C:");
  ASSERT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
  char buf[4];
  int32_t len = 0;
  EXPECT_EQ(sc.netreceive(buf, sizeof buf, &len), nullptr);
  EXPECT_EQ(len, 1);
}

TEST_F(ServerCommunicationTest, RefusedConnectNamesHostAndPortAndLeavesNoConnection) {
  // A port bound but not listened on: connecting to it is refused.
  int bound = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is 0 from the zeroed address, so the system picks one. Holding it bound keeps other
  // programs from listening there during the attempt, which is why the socket is closed only at
  // the end.
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  getsockname(bound, reinterpret_cast<sockaddr*>(&a), &alen);
  uint16_t port = ntohs(a.sin_port);
  ServerCommunication sc;
  KOBJ_BUFFER obj = Object("//127.0.0.1:" + std::to_string(port));
  const char* err = sc.netopen(&obj, kTransportTcp, kModeClient, -1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Code(), kErrNoConnection);
  std::string text = err;
  // The quotes around the host are empty because the entry held a numeric address; the address
  // follows in brackets.
  EXPECT_NE(text.find("Unable to establish a TCP/IP network connection with the Server Module on "
                       "host '' (127.0.0.1).\n\nThe attempt to connect was forcefully rejected.",
                       0),
            std::string::npos);
  EXPECT_NE(text.find("listen on port '" + std::to_string(port) + "'"), std::string::npos);
  EXPECT_EQ(sc.IsConn(), 0);
  close(bound);
}

TEST_F(ServerCommunicationTest, SendingToAGonePeerFailsWithoutASignal) {
  // The empty script accepts the connection and closes it at once.
  Peer peer([](int) {});
  ASSERT_TRUE(peer.ok());
  ServerCommunication sc;
  KOBJ_BUFFER obj = Object(peer.Entry());
  ASSERT_EQ(sc.netopen(&obj, kTransportTcp, kModeClient, -1), nullptr);
  char buf[4];
  int32_t len = 0;
  const char* err = sc.netreceive(buf, sizeof buf, &len);  // the peer closed
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find(
                "Unable to receive data from the Halcren Server Module\non host '' "
                "(127.0.0.1).\n\nThe connection was forcibly closed by the Server.\nThis symptom "
                "can occur as a result from one or a combination of problems:\n   1.  Ensure that "
                "the Server's host machine '' (127.0.0.1)\n       has not been shutdown or\n   2.  "
                "That the Halcren Server Module process was not inadvertently terminated or\n   "
                "3.  Ensure that this system is physically connected to the network and\n       "
                "that all networking hardware is functioning properly, or\n   4.  Ensure that the "
                "currently installed TCP/IP stack implementation is installed, configured, and "
                "executing properly on this system or\n       that there is a TCP/IP stack package "
                "installed on this system, or\n   5.  The Server host's machine has symptoms 3 "
                "and/or 4.\n\nCheck with your system and/or network administrator(s) or vendor on "
                "resolving the\nproblem."),
            std::string::npos)
      << err;
  EXPECT_EQ(sc.IsConn(), 0);
  ErrorState::Reset(GlobalErrorState());
  // Sending after the loss must come back as an error text. A SIGPIPE with its default action
  // would end the whole test program here.
  EXPECT_NE(sc.netsend("abcd", 4, nullptr), nullptr);
  EXPECT_EQ(Code(), kErrNoConnection);
}

TEST_F(ServerCommunicationTest, BadSendArgumentsAreRefused) {
  ServerCommunication sc;
  KOBJ_BUFFER obj = Object("");
  // The in-process route opens without a peer, so no socket is involved in these two sends.
  ASSERT_EQ(sc.netopen(&obj, kTransportInProcessServer, 0, -1), nullptr);
  EXPECT_NE(sc.netsend(nullptr, 4, nullptr), nullptr);
  ErrorState::Reset(GlobalErrorState());
  EXPECT_NE(sc.netsend("abcd", -1, nullptr), nullptr);
}

TEST_F(ServerCommunicationTest, DecnetAndUnknownTypesCarryNothing) {
  // For these types every call succeeds without moving data: the open counts as connected, the
  // receive sets the length from 9 to 0 and no error is recorded.
  for (uint32_t type : {uint32_t{kTransportDecnet}, 3u, 9u}) {
    SCOPED_TRACE(type);
    ServerCommunication sc;
    KOBJ_BUFFER obj = Object("//nowhere");
    EXPECT_EQ(sc.netopen(&obj, type, kModeClient, -1), nullptr);
    EXPECT_EQ(sc.netsend("abcd", 4, nullptr), nullptr);
    char buf[4];
    int32_t len = 9;
    EXPECT_EQ(sc.netreceive(buf, sizeof buf, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(sc.IsConn(), 1);
    EXPECT_EQ(Code(), 0);
  }
}

// What the last call to TakeReply received, plus a count of calls, by which a test can tell that a
// refused message never reached the handler.
struct Seen {
  uint16_t code = 0;
  std::string data;
  void* container = nullptr;
  int calls = 0;
};
// Global because TakeReply is installed as a plain function, which cannot capture a test's locals.
Seen g_seen;

const char* TakeReply(uint16_t code, const char* data, uint16_t len, void* container) {
  g_seen.code = code;
  // Copies the bytes, so the test can look at them after the call without relying on the sender's
  // buffer.
  g_seen.data.assign(data, len);
  g_seen.container = container;
  ++g_seen.calls;
  return nullptr;
}

int g_servers = 0;
class CountingServer : public InProcessServer {
 public:
  // Feeds the request into the same record as replies, with code 0, so one set of checks serves
  // both directions.
  const char* MainLoop(const char* msg, int32_t len, void* container) override {
    return TakeReply(0, msg, static_cast<uint16_t>(len), container);
  }
};
InProcessServer* MakeServer() {
  // Counts the servers made, not the messages served, which shows whether a connection reuses its
  // server.
  ++g_servers;
  return new CountingServer;
}

TEST_F(ServerCommunicationTest, InProcessRoutesReachServerAndReplyHandler) {
  SetReplyHandler(TakeReply);
  SetInProcessServerFactory(MakeServer);
  // The record and the counter outlive a test, so both start afresh here; a repeated run would
  // otherwise count on.
  g_seen = Seen();
  g_servers = 0;
  int container = 0;
  {
    ServerCommunication server_side;
    ASSERT_EQ(server_side.netopen(nullptr, kTransportInProcessServer, 0, -1), nullptr);
    // The handler's code parameter has 16 bits: of 0x00010013 only the low half, 0x13, arrives.
    // The 4 code bytes are stripped, leaving "text" as the data.
    const std::string reply = U32(0x00010013u) + "text";
    ASSERT_EQ(server_side.netsend(reply.data(), static_cast<int32_t>(reply.size()), &container),
              nullptr);
    EXPECT_EQ(g_seen.code, 0x13);
    EXPECT_EQ(g_seen.data, "text");
    // The result container given to netsend must reach the handler as the same pointer.
    EXPECT_EQ(g_seen.container, &container);
    // A reply shorter than its code is refused, not handed over.
    EXPECT_NE(server_side.netsend("ab", 2, &container), nullptr);
    EXPECT_EQ(g_seen.calls, 1);
  }
  ErrorState::Reset(GlobalErrorState());
  {
    ServerCommunication client_side;
    ASSERT_EQ(client_side.netopen(nullptr, kTransportInProcessClient, kModeClient, -1), nullptr);
    ASSERT_EQ(client_side.netsend("req1", 4, &container), nullptr);
    ASSERT_EQ(client_side.netsend("req22", 5, &container), nullptr);
    // Two requests on one connection share a single server, and each message arrives whole, with
    // no code taken off.
    EXPECT_EQ(g_servers, 1);
    EXPECT_EQ(g_seen.data, "req22");
  }
  // Both hooks are process-wide, so they are cleared before the locals they served go away. The
  // last connection then shows that a send with no handler installed returns an error instead of
  // calling a null pointer.
  SetReplyHandler(nullptr);
  SetInProcessServerFactory(nullptr);
  ServerCommunication orphan;
  ASSERT_EQ(orphan.netopen(nullptr, kTransportInProcessServer, 0, -1), nullptr);
  EXPECT_NE(orphan.netsend("abcd", 4, nullptr), nullptr);
}

// Socket errno values become their Winsock numbers, for example ECONNREFUSED to 10061. Zero, a
// number already in that range such as 10060, and an errno unrelated to sockets such as ENOENT
// pass through unchanged.
TEST(SocketCodeFromErrno, MapsSocketErrnoValuesAndKeepsOthers) {
  EXPECT_EQ(SocketCodeFromErrno(ECONNREFUSED), 10061);
  EXPECT_EQ(SocketCodeFromErrno(ECONNRESET), 10054);
  EXPECT_EQ(SocketCodeFromErrno(EINTR), 10004);
  EXPECT_EQ(SocketCodeFromErrno(0), 0);
  EXPECT_EQ(SocketCodeFromErrno(10060), 10060);
  EXPECT_EQ(SocketCodeFromErrno(ENOENT), ENOENT);
}

}  // namespace
}  // namespace hc
