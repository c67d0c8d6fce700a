// The engine request protocol over real loopback TCP connections and the
// in-process route: a peer thread plays the server module, a recording reply
// handler plays the reply dispatcher.
#include "hc/EngineRequest.h"

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackWire.h"
#include "hc/ErrorState.h"

namespace hc {
namespace {

using namespace wiretest;

// One reply as the handler saw it. The data is built with its length, so zero bytes inside or at
// the end are kept and counted.
struct Reply {
  uint16_t code;
  std::string data;
};
using Replies = std::vector<Reply>;

// Records every reply in the container; reply 19 becomes the request's
// error, as the reply dispatcher makes it.
const char* RecordReply(uint16_t usCode, const char* pcData, uint16_t usLength, void* pv) {
  // Some tests pass no container, so recording is optional; the error text below is returned
  // either way. pcData is copied by its length because a reply need not end in a zero.
  if (pv != nullptr) static_cast<Replies*>(pv)->push_back({usCode, std::string(pcData, usLength)});
  // The copy supplies the terminating zero that c_str() needs. A non-null return is what ends the
  // request: SRVCOM::Get hands this text back to its caller.
  if (usCode == kReplyErrorText) return SetStaticMessage(std::string(pcData, usLength).c_str());
  return nullptr;
}

// The code goes out through U32 although the handler receives it as a uint16_t, so only codes up
// to 65535 can come back unchanged.
std::string Reply16(uint32_t code, const std::string& data = "") { return U32(code) + data; }
const std::string kDone = U32(kReplyDone) + std::string(1, '\0');

// A server module on 127.0.0.1 that accepts connections one after another.
// For each request frame it records the payload and asks the responder for
// the replies; a responder that answers "<close>" ends the connection.
class ServerModule {
 public:
  using Responder = std::function<std::vector<std::string>(const std::string& request)>;

  explicit ServerModule(Responder responder) : responder_(std::move(responder)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the system picks a free port; getsockname below reads it back
    // for Entry(). Tests therefore need no fixed port and can run side by side.
    ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 4) == 0;
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket and port are set. If bind or listen failed there is no thread,
    // ok() is false, and Stop() skips the join.
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~ServerModule() { Stop(); }

  // Ends the accept loop (after the current connection) and waits for it.
  void Stop() {
    // The flag is looked at only between connections. While a client keeps its connection open,
    // Serve stays in ReadFrame and the join below blocks, so the client's interface must be gone
    // first. Tests get this by declaring the server before the interface or by closing the
    // interface's block before calling Stop().
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, because the thread polls this descriptor until it ends. The -1
    // lets the destructor call Stop() again after a test has done so.
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
  }
  bool ok() const { return ok_; }
  std::string Entry(const std::string& rest = "/C:/data") const {
    return "//127.0.0.1:" + std::to_string(port_) + rest;
  }
  int accepted() const { return accepted_; }
  // Returns a copy under the lock, since the server thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd pfd{listen_, POLLIN, 0};
      // The 50 ms limit makes the loop return to stop_ regularly; a plain blocking accept would
      // keep Stop() waiting for a client that never comes.
      if (poll(&pfd, 1, 50) <= 0) continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      // Connections are served one at a time: a second client can connect through the listen
      // backlog but gets no replies until the first connection ends.
      Serve(fd);
      close(fd);
    }
  }
  void Serve(int fd) {
    for (;;) {
      std::string request = ReadFrame(fd);
      if (request == "<bad>") return;
      {
        // Recorded before the replies go out, so a test that has its reply also finds the request.
        // The lock is released before the responder runs.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      // Replies listed before "<close>" are still sent, which lets a test break off in the middle
      // of an answer. An empty list sends nothing and the loop waits for the next frame.
      for (const std::string& reply : responder_(request)) {
        if (reply == "<close>") return;
        WriteAll(fd, Frame(reply));
      }
    }
  }

  Responder responder_;
  int listen_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  // stop_ and accepted_ are atomic because the test thread and the server thread both use them;
  // mutex_ guards requests_. The other fields are set before the thread starts, and listen_
  // changes again only after the join.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Answers every request but the closing message with the same replies.
ServerModule::Responder AnswerAll(std::vector<std::string> replies) {
  // The replies are captured by copy because the responder outlives this call. The closing message
  // gets no answer, as its sender does not wait for one.
  return [replies](const std::string& request) -> std::vector<std::string> {
    if (GetU32(request, 0) == kReplyDone) return {};
    return replies;
  };
}

// The entry name starts at byte 605 of the payload: 4 bytes of request code, then 601 bytes into
// the object. Reading stops at the first zero, so padding is not compared. Use it on full requests
// only; the 4-byte closing message is too short.
std::string EntryOf(const std::string& request) { return std::string(request.c_str() + 4 + 601); }

// The error state, reply handler and server factory are global, so they are set up and cleared
// around every test; otherwise one test's error code or factory would reach the next.
class EngineRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ErrorState::Reset(GlobalErrorState());
    SetReplyHandler(&RecordReply);
  }
  void TearDown() override {
    SetReplyHandler(nullptr);
    SetInProcessServerFactory(nullptr);
    ErrorState::Reset(GlobalErrorState());
  }
  static int32_t Code() { return GlobalErrorState()->GetErrorCode(); }
};

TEST_F(EngineRequestTest, RequestMessageLayout) {
  Server_Communication_interface sci;
  KOBJ_BUFFER o = Object("//h/C:/x");
  // Four different bytes, so a wrong byte order cannot go unnoticed.
  o.KOBJ_L_OID = 0x01020304;
  int32_t len = -1;
  // The literal holds six bytes: four characters, the written zero and the compiler's own
  // terminator. The length is thus 864 + 6 = 870, with the data starting at byte 864.
  char* msg = sci.build_request(KCLI_K_ACL, &o, 6, "a:\\b\0", &len);
  ASSERT_NE(msg, nullptr);
  std::string m(msg, static_cast<size_t>(len));
  // The message is allocated with new[] and belongs to the caller; the checks below use the copy.
  delete[] msg;
  EXPECT_EQ(len, 870);
  EXPECT_EQ(GetU32(m, 0), KCLI_K_ACL);
  EXPECT_EQ(GetU32(m, 4), 0x01020304u);  // converted to network order
  EXPECT_EQ(EntryOf(m), "//h/C:/x");     // texts travel unchanged
  EXPECT_EQ(m.substr(864), std::string("a:\\b\0\0", 6));

  msg = sci.build_request(KCLI_K_GET_SIZE, &o, 0, nullptr, &len);
  ASSERT_NE(msg, nullptr);
  delete[] msg;
  EXPECT_EQ(len, 864);
}

TEST_F(EngineRequestTest, RequestDataThatCannotBeSentIsRefused) {
  Server_Communication_interface sci;
  KOBJ_BUFFER o = Object("C:/x");
  // A negative length, a length without data, one byte over the limit, and the largest int32_t, to
  // which the 864 leading bytes cannot be added without overflow.
  struct Case {
    int32_t length;
    const char* data;
  } cases[] = {{-1, "x"}, {5, nullptr}, {kReplyBufferSize + 1, "x"}, {0x7FFFFFFF, "x"}};
  for (const Case& c : cases) {
    ErrorState::Reset(GlobalErrorState());
    // Starts at 99 so that the check for 0 proves the refusal wrote the length.
    int32_t len = 99;
    EXPECT_EQ(sci.build_request(1, &o, c.length, c.data, &len), nullptr) << c.length;
    EXPECT_EQ(len, 0);
    EXPECT_EQ(Code(), kErrInvalidValue);
  }
  // Clears the code left by the loop, so the null object has to set its own.
  ErrorState::Reset(GlobalErrorState());
  int32_t len = 0;
  EXPECT_EQ(sci.build_request(1, nullptr, 0, nullptr, &len), nullptr);
  EXPECT_EQ(Code(), kErrNullPointer);
}

TEST_F(EngineRequestTest, NodeKeys) {
  // The port is part of the key, the path is not. An entry without a node prefix is its own key,
  // even when it ends in a backslash, and a name that fills its field is cut to 255 characters.
  struct Case {
    std::string entry, key;
  } cases[] = {
      {"NODE::DISK:[DIR]", "NODE::"},
      {"//otherhost:6000/C:/data", "//otherhost:6000"},
      {"//otherhost", "//otherhost"},
      {"\\\\otherhost\\share\\dir", "\\\\otherhost"},
      {"x\\", "x\\"},
      {"C:/data", "C:/data"},
      {"", ""},
      {std::string(300, 'a'), std::string(255, 'a')},  // a full field, no terminator
  };
  for (const Case& c : cases) {
    KOBJ_BUFFER o = Object(c.entry);
    EXPECT_EQ(Server_Communication_interface::get_node(&o), c.key) << c.entry;
  }
  EXPECT_STREQ(Server_Communication_interface::get_node(nullptr), "");
}

TEST_F(EngineRequestTest, RepliesAreProcessedInOrderAndConnectionIsShared) {
  ServerModule server(AnswerAll({Reply16(7, "a"), Reply16(7, "bb"), Reply16(41), kDone}));
  ASSERT_TRUE(server.ok());
  {
    // The interface lives in this block so that its connection is closed before server.Stop()
    // waits for the thread.
    Server_Communication_interface sci;
    SRVCOM srv(&sci);
    Replies got;
    KOBJ_BUFFER o = Object(server.Entry());
    ASSERT_EQ(srv.Get(&o, KCLI_K_READ_ALL_FILES, &got, nullptr, 0), nullptr);
    // The closing kReplyDone also passes through the handler, hence four and not three.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].code, 7);
    EXPECT_EQ(got[0].data, "a");
    EXPECT_EQ(got[1].data, "bb");
    EXPECT_EQ(got[2].code, 41);
    EXPECT_EQ(got[2].data, "");
    EXPECT_EQ(got[3].code, kReplyDone);
    EXPECT_EQ(sci._uiTransportType, kTransportTcp);
    EXPECT_EQ(sci._uiNewConnection, 0u);

    // Another path on the same node gives the same key, so the cached connection is used again.
    Replies again;
    KOBJ_BUFFER o2 = Object(server.Entry("/D:/x"));
    ASSERT_EQ(srv.Get(&o2, KCLI_K_GET_SIZE, &again, nullptr, 0), nullptr);
    EXPECT_EQ(again.size(), 4u);
    EXPECT_EQ(sci.GetCacheCount(), 1);
  }
  // Joining the thread makes sure the closing message, sent as the block ended, has been recorded.
  server.Stop();
  EXPECT_EQ(server.accepted(), 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(GetU32(requests[0], 0), KCLI_K_READ_ALL_FILES);
  EXPECT_EQ(EntryOf(requests[0]), server.Entry());
  EXPECT_EQ(EntryOf(requests[1]), server.Entry("/D:/x"));
  // Giving up the interface sends the 4-byte closing message.
  EXPECT_EQ(requests[2], U32(kReplyDone));
}

TEST_F(EngineRequestTest, ErrorReplyEndsTheRequestWithItsText) {
  // No kReplyDone follows the error text, so Get must stop at the error reply itself instead of
  // waiting for more.
  ServerModule server(AnswerAll(
      {Reply16(7, "a"), Reply16(kReplyErrorText, std::string("no such directory") + '\0')}));
  ASSERT_TRUE(server.ok());
  Server_Communication_interface sci;
  SRVCOM srv(&sci);
  Replies got;
  KOBJ_BUFFER o = Object(server.Entry());
  const char* err = srv.Get(&o, KCLI_K_READ_ALL_FILES, &got, nullptr, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "no such directory");
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(EngineRequestTest, ClosingCodeAwaitsNoReply) {
  // This server never answers, so Get can return only if it does not wait for a reply.
  ServerModule server([](const std::string&) -> std::vector<std::string> { return {}; });
  ASSERT_TRUE(server.ok());
  Server_Communication_interface sci;
  SRVCOM srv(&sci);
  Replies got;
  KOBJ_BUFFER o = Object(server.Entry());
  EXPECT_EQ(srv.Get(&o, kReplyDone, &got, nullptr, 0), nullptr);
  EXPECT_TRUE(got.empty());
}

TEST_F(EngineRequestTest, BrokenConnectionIsReplacedByTheNextRequest) {
  // Declared before the server because its thread uses the counter by reference. Closing messages
  // are not counted, so 0 means the first real request.
  std::atomic<int> calls{0};
  ServerModule server([&](const std::string& request) -> std::vector<std::string> {
    if (GetU32(request, 0) == kReplyDone) return {};
    if (calls++ == 0) return {Reply16(7, "a"), "<close>"};
    return {kDone};
  });
  ASSERT_TRUE(server.ok());
  Server_Communication_interface sci;
  SRVCOM srv(&sci);
  KOBJ_BUFFER o = Object(server.Entry());
  Replies first;
  EXPECT_NE(srv.Get(&o, KCLI_K_GET_SIZE, &first, nullptr, 0), nullptr);
  // The reply that arrived before the break has already reached the handler and is not taken back.
  EXPECT_EQ(first.size(), 1u);
  Replies second;
  EXPECT_EQ(srv.Get(&o, KCLI_K_GET_SIZE, &second, nullptr, 0), nullptr);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(sci.GetCacheCount(), 1);
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(EngineRequestTest, ReplyWithoutRoomForItsCodeIsRefused) {
  // Two bytes cannot hold the four-byte code, so the reply is refused before the handler sees it.
  ServerModule server(AnswerAll({std::string("\0\0", 2)}));
  ASSERT_TRUE(server.ok());
  Server_Communication_interface sci;
  SRVCOM srv(&sci);
  Replies got;
  KOBJ_BUFFER o = Object(server.Entry());
  EXPECT_NE(srv.Get(&o, KCLI_K_GET_SIZE, &got, nullptr, 0), nullptr);
  EXPECT_EQ(Code(), kErrInvalidValue);
  EXPECT_TRUE(got.empty());
}

TEST_F(EngineRequestTest, DomainPathIsRefusedAndNothingIsOpened) {
  Server_Communication_interface sci;
  SRVCOM srv(&sci);
  KOBJ_BUFFER o = Object("\\\\otherhost\\share");
  const char* err = srv.Get(&o, KCLI_K_GET_SIZE, nullptr, nullptr, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::strstr(err,
                        "Domain paths are not supported.Supports TCP/IP "
                        "and DECNet protocols.\n"
                        "\\\\otherhost\\share"),
            nullptr)
      << err;
  EXPECT_EQ(Code(), kErrGeneral);
  EXPECT_EQ(GlobalErrorState()->GetSeverity(), kSevError);
  EXPECT_EQ(sci.GetCacheCount(), 0);
}

TEST_F(EngineRequestTest, DecnetRouteCarriesNothingAndSaysSo) {
  Server_Communication_interface sci;
  SRVCOM srv(&sci);
  Replies got;
  KOBJ_BUFFER o = Object("NODE::DISK:[DIR]");
  EXPECT_NE(srv.Get(&o, KCLI_K_GET_SIZE, &got, nullptr, 0), nullptr);
  EXPECT_EQ(Code(), kErrNoConnection);
  // The route is chosen from the "NODE::" form and stays recorded even though the request fails.
  EXPECT_EQ(sci._uiTransportType, kTransportDecnet);
  EXPECT_TRUE(got.empty());
}

// An in-process server that answers every request with reply 15 and the
// request code, then 1000, through its own server-side connection.
class EchoServer : public InProcessServer {
 public:
  // Static because the factory creates the instance and the test has no pointer to it; the test
  // resets it before use.
  static inline int requests = 0;
  const char* MainLoop(const char* pcMessage, int32_t iLength, void* pv) override {
    ++requests;
    KOBJ_BUFFER ignored;
    if (side_.netopen(&ignored, kTransportInProcessServer, 0, -1) != nullptr) return "open";
    // Echoes the request code's four bytes as received, then the message length in decimal: a
    // request without data gives "864".
    std::string reply = U32(15) + std::string(pcMessage, 4) + std::to_string(iLength);
    // pv is the container given to Get, passed along so that the handler records there.
    if (const char* pc = side_.netsend(reply.data(), static_cast<int32_t>(reply.size()), pv)) {
      return pc;
    }
    return side_.netsend(kDone.data(), static_cast<int32_t>(kDone.size()), pv);
  }

 private:
  ServerCommunication side_;
};

TEST_F(EngineRequestTest, LocalObjectsShareOneInProcessConnection) {
  SetInProcessServerFactory([]() -> InProcessServer* { return new EchoServer; });
  EchoServer::requests = 0;
  {
    Server_Communication_interface sci;
    ASSERT_STRNE(sci.GetLocalNodeName(), "");
    SRVCOM srv(&sci);
    std::string local = sci.GetLocalNodeName();
    // Local node with a path, path without a node, and the bare node name must all lead to the one
    // cached connection.
    for (const std::string& entry : {local + "/C:/data", std::string("C:/data"), local}) {
      Replies got;
      KOBJ_BUFFER o = Object(entry);
      ASSERT_EQ(srv.Get(&o, KCLI_K_GET_SIZE, &got, nullptr, 0), nullptr) << entry;
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].code, 15);
      EXPECT_EQ(got[0].data, U32(KCLI_K_GET_SIZE) + "864");
      EXPECT_EQ(got[1].code, kReplyDone);
      EXPECT_EQ(sci._uiTransportType, kTransportInProcessClient);
    }
    EXPECT_EQ(sci.GetCacheCount(), 1);
  }
  // The closing message is for a server module across TCP only.
  EXPECT_EQ(EchoServer::requests, 3);
}

TEST_F(EngineRequestTest, HostWhoseNameOnlyBeginsWithTheLocalNameIsNotLocal) {
  ServerModule server(AnswerAll({kDone}));
  ASSERT_TRUE(server.ok());
  // "//127.0.0.1" only begins with the first; an unknown local name (empty)
  // makes no object local.
  for (const char* local : {"//127.0.0", ""}) {
    Server_Communication_interface sci;
    // A plain prefix comparison would take either name for a match and leave the TCP route; the
    // comparison has to cover the whole node name.
    std::strcpy(sci._acLocalNodeName, local);
    SRVCOM srv(&sci);
    Replies got;
    KOBJ_BUFFER o = Object(server.Entry());
    EXPECT_EQ(srv.Get(&o, KCLI_K_GET_SIZE, &got, nullptr, 0), nullptr) << local;
    EXPECT_EQ(sci._uiTransportType, kTransportTcp) << local;
  }
  // Each round's interface is destroyed at the end of the loop body, so both closing messages are
  // sent before the server stops.
  server.Stop();
  EXPECT_EQ(server.requests().size(), 4u);  // two requests, two closing messages
}

TEST_F(EngineRequestTest, FailedConnectIsReplacedNotPiledUp) {
  // A port that nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 obtains a port that was free; closing the socket leaves it without a
  // listener, so the connect fails.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  Server_Communication_interface sci;
  SRVCOM srv(&sci);
  KOBJ_BUFFER o = Object("//127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/C:/x");
  // The second round shows that the failed connection's cache place is reused, not added to.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(srv.Get(&o, KCLI_K_GET_SIZE, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(sci.GetCacheCount(), 1);
  }
}

TEST_F(EngineRequestTest, MissingObjectOrInterfaceIsAnError) {
  Server_Communication_interface sci;
  SRVCOM srv(&sci);
  EXPECT_NE(srv.Get(nullptr, KCLI_K_GET_SIZE, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(Code(), kErrNullPointer);
  // A missing interface has its own error code, which replaces the one left by the missing object
  // above.
  SRVCOM none(nullptr);
  KOBJ_BUFFER o = Object("C:/x");
  EXPECT_NE(none.Get(&o, KCLI_K_GET_SIZE, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(Code(), kErrNullObject);
}

}  // namespace
}  // namespace hc
