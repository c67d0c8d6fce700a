// How GVSrv shares its sessions among accounts: an ordinary account gets its
// share and no more, administrators keep room of their own, and a session
// whose client asks nothing for the idle limit ends, saying so in the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "Server.h"
#include "gvsvc/ProductKey.h"
#include "win32/LanMan.h"

namespace {

using gvsrvtest::RawClient;
using namespace gv;

// Whether a client got a session: its open succeeded and a request was
// answered. A busy pipe (the listener has not yet offered its next
// instance) is waited for, as every client of the server waits; a client
// past its share is refused after it connected.
bool Served(RawClient& client) {
  if (client.Open() != 0 || !client.SendHeader(GVUserInfo)) return false;
  return client.Receive().size() == sizeof(GVServerCommunicationUserRec);
}

// A child process running as uid/gid that opens `attempts` clients and keeps
// them. It reports how many were served, then holds them until Release
// ends it.
class Holder {
 public:
  Holder(uid_t uid, gid_t gid, int attempts) {
    int up[2];
    if (::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
      std::vector<std::unique_ptr<RawClient>> clients;
      int served = 0;
      for (int i = 0; i < attempts; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        if (Served(*clients.back())) ++served;
      }
      (void)!::write(up[1], &served, sizeof served);
      for (;;) ::pause();
    }
    ::close(up[1]);
    if (::read(up[0], &served_, sizeof served_) != sizeof served_) served_ = -1;
    ::close(up[0]);
  }
  ~Holder() { Release(); }

  int served() const { return served_; }
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int served_ = -1;
};

constexpr uid_t kNobody = 65534;

// Another ordinary account of every Debian system.
uid_t OtherUid() {
  passwd* pw = ::getpwnam("daemon");
  return pw ? pw->pw_uid : 1;
}

class SessionShareTest : public gvsrvtest::ServerTest {
 protected:
  void Configure() override {
    SetText(gvsvc::kProductKey, "SessionsPerAccount", "4");
    SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "0");
  }
};

TEST_F(SessionShareTest, AnAccountGetsItsShareAndOthersAndRootStillGetIn) {
  GvSetPipeWaitLimit(5000);
  Holder flooder(kNobody, kNobody, 30);
  EXPECT_EQ(flooder.served(), 4);
  Holder other(OtherUid(), kNobody, 10);
  EXPECT_EQ(other.served(), 4);
  std::vector<std::unique_ptr<RawClient>> root;
  for (int i = 0; i < 20; ++i) {
    root.push_back(std::make_unique<RawClient>());
    EXPECT_TRUE(Served(*root.back())) << "root's client " << i;
  }
  // A share given back is there to take again. The server gives it back as
  // each session thread notices its client is gone; wait for the flooder's
  // four session threads to end (bounded), then take the share again.
  int threads = ServiceThreads();
  ASSERT_GT(threads, 4);
  flooder.Release();
  for (int i = 0; i < 400 && ServiceThreads() > threads - 4; ++i) ::usleep(50000);
  ASSERT_LE(ServiceThreads(), threads - 4) << "the flooder's sessions never ended";
  Holder again(kNobody, kNobody, 10);
  EXPECT_EQ(again.served(), 4);
  EXPECT_TRUE(ServiceRunning());
}

// One session from its start to its end: a request answered, the
// disconnect, and the server's close of the connection (read to its end).
bool ServedToItsEnd(RawClient& client) {
  if (!Served(client) || !client.SendHeader(GVDisconnect)) return false;
  DWORD error = 0;
  while (!client.Receive(&error).empty()) {
  }
  return true;
}

// The listener and its sessions run in a child process of the test, made
// before any thread and killed at the end, with the session hook set: a
// session whose client was told it ended waits there until the test lets
// it go on.
class SessionShareInTurnTest : public gvsrvtest::ServerTest {
 protected:
  SessionShareInTurnTest() { start_ = false; }
  void Configure() override {
    SetText(gvsvc::kProductKey, "SessionsPerAccount", std::to_string(kShare));
    SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "0");
  }
  void TearDown() override {
    for (pid_t& child : children_) {
      if (child <= 0) continue;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      child = -1;
    }
    ServerTest::TearDown();
  }

  // Starts the listener; false when it did not come up. Each session told
  // its end writes 'T' to told_ and waits for a byte on go_.
  bool StartListener() {
    gvsrvtest::ListenerChild listener;
    if (!listener.Start(gvsrv::session_told_hook, &WaitToGoOn, &children_)) return false;
    told_ = listener.from_child;
    go_ = listener.to_child;
    return true;
  }

  // Starts a child as uid/gid that opens `held` sessions and keeps them,
  // then opens and closes `in_turn` sessions one after another, writing
  // 'S' (served) or 'R' (not) to outcomes_ for each. False when it could
  // not be started.
  bool StartClient(uid_t uid, gid_t gid, int held, int in_turn) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
      std::vector<std::unique_ptr<RawClient>> kept;
      for (int i = 0; i < held; ++i) {
        kept.push_back(std::make_unique<RawClient>());
        char outcome = Served(*kept.back()) ? 'S' : 'R';
        if (::write(out[1], &outcome, 1) != 1) _exit(5);
      }
      for (int i = 0; i < in_turn; ++i) {
        RawClient client;
        char outcome = ServedToItsEnd(client) ? 'S' : 'R';
        if (::write(out[1], &outcome, 1) != 1) _exit(5);
      }
      for (;;) ::pause();
    }
    ::close(out[1]);
    children_.push_back(pid);
    outcomes_ = out[0];
    return pid > 0;
  }

  static constexpr int kShare = 4;
  static void WaitToGoOn() { gvsrvtest::ListenerChild::TellAndWait('T'); }

  std::vector<pid_t> children_;
  int told_ = -1, go_ = -1, outcomes_ = -1;
};

// An account that holds its share less one opens and closes one more
// session, 100 times in turn. Each session's end is held just after its
// client was told, until the client's next session was served or refused:
// so every next session comes while the one before is still ending, and
// it is served only if the account's share was given back before the
// client saw the end.
TEST_F(SessionShareInTurnTest, ASessionOpenedAsTheLastOneEndsFindsItsShareGivenBack) {
  constexpr int kInTurn = 100;
  ASSERT_TRUE(StartListener()) << "the listener did not come up";
  ASSERT_TRUE(StartClient(kNobody, kNobody, kShare - 1, kInTurn));
  int held = 0, told = 0, let_go = 0, judged = 0, served = 0;
  std::vector<int> served_as;  // of each session in turn served: its place in turn
  std::string refused;
  while (judged < kShare - 1 + kInTurn) {
    pollfd waits[2] = {{told_, POLLIN, 0}, {outcomes_, POLLIN, 0}};
    int n = ::poll(waits, 2, 60000);
    ASSERT_GT(n, 0) << "neither a session's end nor a client's outcome came";
    char c = 0;
    if (waits[0].revents) {
      ASSERT_EQ(::read(told_, &c, 1), 1) << "the listener ended";
      ++told;
    }
    if (waits[1].revents) {
      ASSERT_EQ(::read(outcomes_, &c, 1), 1) << "the client ended";
      if (judged++ < kShare - 1) {
        held += c == 'S';
      } else if (c == 'S') {
        ++served;
        served_as.push_back(judged - (kShare - 1));
      } else {
        refused += " " + std::to_string(judged - (kShare - 1));
      }
    }
    // The n-th session that ended (the n-th served in turn) goes on once the
    // client's next session was judged; all go on once every one was.
    auto next_judged = [&](int n) {
      return n < static_cast<int>(served_as.size()) && judged - (kShare - 1) > served_as[n];
    };
    while (let_go < told && (next_judged(let_go) || judged == kShare - 1 + kInTurn)) {
      ASSERT_EQ(::write(go_, "G", 1), 1);
      ++let_go;
    }
  }
  EXPECT_EQ(held, kShare - 1) << "the sessions held for the whole test";
  EXPECT_EQ(served, kInTurn) << "sessions in turn not served:" << refused;
}

// Accounts arriving one after another, each asking for sessions and
// holding what it gets, and the sessions each got.
struct Arrival {
  int accounts;
  int asks;
};
struct ReserveCase {
  const char* name;
  const char* what;
  std::vector<Arrival> arrivals;
  std::vector<int> served;
};

class SessionReserveTest : public gvsrvtest::ServerTest, public ::testing::WithParamInterface<ReserveCase> {
 protected:
  void Configure() override {
    SetText(gvsvc::kProductKey, "SessionsPerAccount", "16");
    SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "0");
  }
};

// Accounts of their own for this test: uids no other test uses (the server
// knows an account by its uid; no name is needed).
uid_t TestUid(int n) { return 3000000 + (static_cast<uid_t>(::getpid()) % 10000) * 100 + static_cast<uid_t>(n); }

// However the ordinary accounts took their sessions, an account that holds
// none is then served, and so is root.
TEST_P(SessionReserveTest, AnAccountWithNoSessionIsServedWhateverTheOthersHold) {
  GvSetPipeWaitLimit(5000);
  const ReserveCase& c = GetParam();
  std::vector<std::unique_ptr<Holder>> holders;
  std::vector<int> served;
  int next = 0;
  for (const Arrival& a : c.arrivals) {
    for (int i = 0; i < a.accounts; ++i, ++next) {
      holders.push_back(std::make_unique<Holder>(TestUid(next), TestUid(next), a.asks));
      served.push_back(holders.back()->served());
    }
  }
  EXPECT_EQ(served, c.served) << c.what;
  Holder newcomer(TestUid(next), TestUid(next), 1);
  EXPECT_EQ(newcomer.served(), 1) << "an account holding no session was refused";
  std::vector<std::unique_ptr<RawClient>> root;
  for (unsigned i = 0; i < gvsrv::kAdministratorSessions; ++i) {
    root.push_back(std::make_unique<RawClient>());
    EXPECT_TRUE(Served(*root.back())) << "root's client " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, SessionReserveTest,
    ::testing::Values(
        // Four accounts asking 14 each took all 56 ordinary sessions before.
        ReserveCase{"FourAccountsAsking14Each", "four accounts asking 14 each", {{4, 14}}, {14, 14, 1, 1}},
        ReserveCase{"TwoTakingAllThen26WithOne", "two accounts asking all they can, then 26 with one each",
                    {{2, 80}, {26, 1}},
                    {16, 12, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<ReserveCase>& info) { return std::string(info.param.name); });

class SessionIdleTest : public gvsrvtest::ServerTest {
 protected:
  void Configure() override {
    SetText(gvsvc::kProductKey, "SessionsPerAccount", "2");
    SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "300");
  }
  std::string Log() {
    std::ifstream in(root_ / "Program Files" / "Gravonel" / "bin" / "GVServer.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(SessionIdleTest, AnIdleSessionEndsAndGivesItsShareBack) {
  GvSetPipeWaitLimit(60000);
  // A client that connects and asks nothing, and one that sends half a
  // request: the server ends both (a read on them would otherwise wait for
  // the whole pipe wait limit).
  struct Case {
    const char* what;
    bool header;
  };
  for (const Case& c : {Case{"nothing asked", false}, Case{"a header without its body", true}}) {
    SCOPED_TRACE(c.what);
    RawClient client;
    ASSERT_EQ(client.Open(), 0u);
    if (c.header) {
      ASSERT_TRUE(client.SendHeader(GVGet__3));
    }
    DWORD error = 0;
    EXPECT_TRUE(client.Receive(&error).empty());
    EXPECT_NE(error, static_cast<DWORD>(ERROR_SEM_TIMEOUT)) << "the server kept the session";
  }
  std::string log = Log();
  EXPECT_NE(log.find("no request for 300 ms"), std::string::npos) << log;
  // An account whose clients hold their sessions idle gets its share back
  // once the server ends them (waited for, bounded).
  Holder idle(kNobody, kNobody, 2);
  EXPECT_EQ(idle.served(), 2);
  int served = 0;
  for (int i = 0; i < 100 && served != 2; ++i) {
    Holder next(kNobody, kNobody, 2);
    served = next.served();
    if (served != 2) ::usleep(100000);
  }
  EXPECT_EQ(served, 2);
}

TEST_F(SessionIdleTest, ASessionWhoseClientTakesNoReplyEnds) {
  GvSetPipeWaitLimit(60000);
  // A client that sends requests and never reads a reply: once its pipe is
  // full the server's write waits for it, and the idle limit ends that wait
  // as it ends a wait for the next request.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (root_ / "run" / "pipe" / "GVServerNamedPipe").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  uint32_t greeting[4] = {};
  ASSERT_EQ(::recv(fd, greeting, sizeof greeting, 0), static_cast<ssize_t>(sizeof greeting));
  ASSERT_EQ(greeting[1], 0u) << "the server refused the client";
  // Requests until the server takes no more: it is then held in a reply's
  // write (a server waiting for a request takes the next one at once). The
  // server ends the session, and with it this socket, within the limit; a
  // server that keeps it lets the wait run out.
  GVServerCommunicationBoolRec header;
  header._uiCode = GVUserInfo;
  bool ended = false;
  for (int i = 0; i < 100000 && !ended; ++i) {
    if (::send(fd, &header, sizeof header, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header))
      continue;
    if (errno != EAGAIN) {
      ended = true;  // the server shut the connection
      break;
    }
    pollfd wait{fd, POLLOUT, 0};
    int n = ::poll(&wait, 1, 20000);
    if (n == 0) break;  // the server kept the session
    ended = (wait.revents & (POLLHUP | POLLERR)) != 0;
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the server kept a session whose client takes no reply";
  std::string log;
  for (int i = 0; i < 200 && log.find("no reply taken for 300 ms") == std::string::npos; ++i) {
    if (i) ::usleep(50000);
    log = Log();
  }
  EXPECT_NE(log.find("no reply taken for 300 ms"), std::string::npos) << log;
  RawClient next;
  EXPECT_TRUE(Served(next));
}

// The pipe's name must exist for as long as the server runs: a client that
// comes while every instance is busy waits for one, but one that finds no
// name takes the server for stopped. Sessions that end while the listener
// is still between handing one client off and offering the next instance
// must not take the name with them.
class PipeNameTest : public gvsrvtest::ServerTest {};

TEST_F(PipeNameTest, TheNameStaysWhileSessionsComeAndGo) {
  GvSetPipeWaitLimit(20000);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (root_ / "run" / "pipe").c_str(), IN_DELETE | IN_MOVED_FROM), 0);
  // Clients that leave at once and clients that ask one thing and leave,
  // one after another as a busy console's would.
  int not_found = 0;
  for (int i = 0; i < 300; ++i) {
    RawClient client;
    DWORD rc = client.Open();
    if (rc == ERROR_FILE_NOT_FOUND) ++not_found;
    if (rc != 0) continue;
    if (i % 2 && client.SendHeader(GVUserInfo)) client.Receive();
  }
  EXPECT_EQ(not_found, 0) << "clients found no server";
  std::vector<std::string> gone;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      std::string name = event->len ? event->name : "";
      if (!name.empty() && name[0] != '.') gone.push_back(name);  // not a socket bound under its private name
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_TRUE(gone.empty()) << "the pipe's name went away " << gone.size() << " times, first " << gone.front();
  EXPECT_TRUE(ServiceRunning()) << ServiceOutput();
}

}  // namespace

namespace {

class SessionLinesTest : public gvsrvtest::ServerTest {
 protected:
  void Configure() override { SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "0"); }
  std::string EventLog() {
    std::ifstream in(root_ / "log" / "Application.evtlog");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// An ordinary account asks for a listing, reads its first element and
// hangs up, session after session (hanging up before the server has taken
// the session up may end it without a word, as a client that never asked). Each session's failure is one event, but the account's sessions
// write at most their bound of events a minute; the rest are counted and
// said once, here when the service stops.
TEST_F(SessionLinesTest, AnAccountsFailingSessionsWriteAtMostItsBoundOfEvents) {
  GvSetPipeWaitLimit(5000);
  // A folder whose listing no pipe holds: once the client has read the
  // first element and hung up, the server's writes find it gone.
  std::filesystem::create_directories(root_ / "volumes" / "C" / "big");
  for (int i = 0; i < 3000; ++i) std::ofstream(root_ / "volumes" / "C" / "big" / ("name" + std::to_string(i)));
  const int idle_threads = ServiceThreads();
  ASSERT_GT(idle_threads, 0);
  constexpr int kSessions = 2 * static_cast<int>(gvsrv::kAccountEventsPerInterval);
  for (int i = 0; i < kSessions; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
      RawClient client;
      if (client.Open() != 0 || !client.SendHeader(GVGetFiles)) _exit(3);
      GVServerCommunicationFileRec body;
      std::strcpy(body._acText, "C:\\big");
      if (!client.Send(&body, sizeof body)) _exit(4);
      _exit(client.Receive().empty() ? 5 : 0);  // gone after the first element
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Every session has ended once the service runs no more threads than
  // before them (waited for, bounded); then it stops.
  for (int i = 0; i < 400 && ServiceThreads() > idle_threads; ++i) ::usleep(50000);
  ASSERT_LE(ServiceThreads(), idle_threads) << "the sessions never ended";
  ASSERT_TRUE(GvStopServiceAndWait(service_, 20000));
  const std::string events = EventLog();
  EXPECT_EQ(Count(events, "Error Write Named Pipe"), static_cast<int>(gvsrv::kAccountEventsPerInterval)) << events;
  EXPECT_EQ(Count(events, std::to_string(kSessions - gvsrv::kAccountEventsPerInterval) +
                              " more events of the sessions of account S-1-22-1-65534 were held back"),
            1)
      << events;
}

}  // namespace
