// Local named pipes over real sockets: instances, message boundaries, other
// accounts, impersonation, trust checks and bad names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "PipeFixture.h"
#include "nt/FileInfo.h"
#include "nt/Pipe.h"
#include "nt/ZwFile.h"
#include "win32/File.h"
#include "win32/Sync.h"

namespace {

struct Instance {
  HANDLE pipe;
  HANDLE connected;  // set once a client is there
  HANDLE release;    // the server answers once this is set
};

DWORD ServeOne(LPVOID context) {
  auto* instance = static_cast<Instance*>(context);
  if (!ConnectNamedPipe(instance->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  SetEvent(instance->connected);
  std::string request(64, '\0');
  DWORD got = 0;
  if (!ReadFile(instance->pipe, request.data(), 64, &got, nullptr)) return 2;
  WaitForSingleObject(instance->release, INFINITE);
  std::string reply = "re:" + request.substr(0, got);
  DWORD written = 0;
  if (!WriteFile(instance->pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr)) return 3;
  FlushFileBuffers(instance->pipe);
  DisconnectNamedPipe(instance->pipe);
  return 0;
}

TEST_F(PipeTest, ThreeInstancesServeThreeClientsAtOnce) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Instance instances[3];
  HANDLE threads[3], connected[3];
  for (int i = 0; i < 3; ++i) {
    HANDLE pipe = Serve("three", 3);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    connected[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    instances[i] = {pipe, connected[i], release};
    threads[i] = CreateThread(nullptr, 0, ServeOne, &instances[i], 0, nullptr);
  }
  EXPECT_EQ(Serve("three", 3), INVALID_HANDLE_VALUE);  // a fourth instance is not allowed
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  HANDLE clients[3];
  for (int i = 0; i < 3; ++i) {
    clients[i] = Open("three");
    ASSERT_NE(clients[i], INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(Send(clients[i], "client" + std::to_string(i)));
  }
  // All three are connected at the same time, and nobody is left listening.
  EXPECT_EQ(WaitForMultipleObjects(3, connected, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(Open("three"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_FALSE(WaitNamedPipeA(Name("three").c_str(), 10));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  SetEvent(release);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Receive(clients[i]), "re:client" + std::to_string(i));
  EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  for (int i = 0; i < 3; ++i) {
    DWORD code = 9;
    GetExitCodeThread(threads[i], &code);
    EXPECT_EQ(code, 0u);
    // The server disconnected: the client's pipe is gone.
    EXPECT_EQ(Receive(clients[i]), "");
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(GetNamedPipeHandleStateA(clients[i], nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    CloseHandle(clients[i]);
  }
  // A disconnected instance listens again after ConnectNamedPipe: a waiter
  // sees it free, and the new client is connected before the call.
  std::thread again([&] { ConnectNamedPipe(instances[0].pipe, nullptr); });
  EXPECT_TRUE(WaitNamedPipeA(Name("three").c_str(), NMPWAIT_WAIT_FOREVER));
  HANDLE late = Open("three");
  EXPECT_NE(late, INVALID_HANDLE_VALUE) << GetLastError();
  again.join();
  EXPECT_FALSE(ConnectNamedPipe(instances[0].pipe, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  CloseHandle(late);
  for (int i = 0; i < 3; ++i) {
    CloseHandle(threads[i]);
    CloseHandle(connected[i]);
    CloseHandle(instances[i].pipe);
  }
  CloseHandle(release);
  EXPECT_FALSE(std::filesystem::exists(Root() + "/run/pipe/three"));  // the last instance removed it
  EXPECT_EQ(Open("three"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Closing a name's last instance gives the name up at once, even while
// another thread is still inside a call on that instance: a server that
// makes its next instance right away must get it, and its clients reach it.
TEST_F(PipeTest, ANameWhoseLastInstanceClosedCanBeServedAgainAtOnce) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HANDLE pipe = Serve("again");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    std::atomic<bool> started{false};
    std::thread waiting([pipe, &started] {
      started = true;
      ConnectNamedPipe(pipe, nullptr);
    });
    while (!started) std::this_thread::yield();
    ::usleep(2000);  // most rounds close while the waiter is inside its call
    CloseHandle(pipe);
    HANDLE next = Serve("again");
    EXPECT_NE(next, INVALID_HANDLE_VALUE) << GetLastError();
    waiting.join();
    if (next == INVALID_HANDLE_VALUE) break;
    std::thread serve([next] { ConnectNamedPipe(next, nullptr); });
    HANDLE client = Open("again");
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    serve.join();
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    CloseHandle(next);
  }
}

TEST_F(PipeTest, MessagesKeepTheirBoundariesAndLongOnesComeInParts) {
  HANDLE server = Serve("messages");
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE client = Open("messages");
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));  // the client came first
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

  ASSERT_TRUE(Send(client, "hello"));
  ASSERT_TRUE(Send(client, "world!"));
  ASSERT_TRUE(Send(client, "0123456789"));
  EXPECT_EQ(Receive(server), "hello");
  EXPECT_EQ(Receive(server), "world!");

  DWORD read = 0, avail = 0, left = 0;
  char peek[4];
  ASSERT_TRUE(PeekNamedPipe(server, peek, sizeof peek, &read, &avail, &left));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(left, 6u);
  char part[4];
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(server, part, sizeof part, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(part, got), "0123");
  EXPECT_FALSE(ReadFile(server, part, sizeof part, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(part, got), "4567");
  ASSERT_TRUE(ReadFile(server, part, sizeof part, &got, nullptr));
  EXPECT_EQ(std::string(part, got), "89");

  // Replies the other way, and the state both ends report.
  ASSERT_TRUE(Send(server, "reply"));
  EXPECT_EQ(Receive(client), "reply");
  DWORD state = 0, count = 0;
  ASSERT_TRUE(GetNamedPipeHandleStateA(client, &state, &count, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(state, PIPE_READMODE_MESSAGE);
  ASSERT_TRUE(GetNamedPipeHandleStateA(server, &state, &count, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(count, 1u);

  // The client goes: the server's read fails, a later connect says so.
  CloseHandle(client);
  EXPECT_EQ(Receive(server), "");
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_TRUE(DisconnectNamedPipe(server));
  EXPECT_FALSE(ReadFile(server, part, sizeof part, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
  CloseHandle(server);
}

TEST_F(PipeTest, ByteModePipesCarryAStream) {
  HANDLE server = CreateNamedPipeA(Name("bytes").c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE client = Open("bytes");
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(Send(client, "abc"));
  ASSERT_TRUE(Send(client, "def"));
  std::string all;
  while (all.size() < 6) {
    std::string part = Receive(server);
    ASSERT_FALSE(part.empty());
    all += part;
  }
  EXPECT_EQ(all, "abcdef");
  DWORD state = 0;
  ASSERT_TRUE(GetNamedPipeHandleStateA(client, &state, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(state, PIPE_READMODE_BYTE);
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(PipeTest, BadNamesAndSettingsAreRefused) {
  struct Case {
    std::string name;
    DWORD code;
  };
  std::vector<Case> cases = {
      {std::string(65, 'a'), ERROR_INVALID_NAME}, {"a/b", ERROR_INVALID_NAME}, {"..", ERROR_INVALID_NAME},
      {"a\\b", ERROR_INVALID_NAME},   {".hidden", ERROR_INVALID_NAME},   {"", ERROR_INVALID_NAME},
      {"x y", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(c.name), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.code) << c.name;
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.code) << c.name;
  }
  EXPECT_NE(Serve(std::string(64, 'a')), INVALID_HANDLE_VALUE);  // the longest name is fine
  EXPECT_EQ(CreateNamedPipeA("\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1, 0, 0,
                             0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateNamedPipeA("\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_NOWAIT, 1, 0, 0, 0,
                             nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateNamedPipeA("\\\\server\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // Instances of one name agree on their type.
  HANDLE first = Serve("typed");
  EXPECT_EQ(CreateNamedPipeA(Name("typed").c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                             0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(first);
  EXPECT_FALSE(ConnectNamedPipe(first, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PipeTest, ClientRefusesAServerItCannotTrust) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a socket to another account needs root";
  HANDLE server = Serve("trusted");
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  std::string socket = Root() + "/run/pipe/trusted";
  ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Open("trusted"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);
  HANDLE ok = Open("trusted");
  EXPECT_NE(ok, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(ok);
  // A folder others may write to could hold anybody's socket.
  ASSERT_EQ(::chmod((Root() + "/run/pipe").c_str(), 0777), 0);
  EXPECT_EQ(Open("trusted"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ::chmod((Root() + "/run/pipe").c_str(), 0755);
  CloseHandle(server);
}

// A server of `uid` on a socket root bound in run/pipe: the child drops to
// the account before it listens (a listener's credentials are those of
// whoever called listen), signals `ready`, then greets whoever connects and
// waits to be killed. Exits without signalling when it cannot drop.
pid_t StartServerAs(uid_t uid, int bound, int ready) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(11);
  if (getuid() != uid || geteuid() != uid || listen(bound, 4) != 0) _exit(12);
  if (write(ready, "r", 1) != 1) _exit(13);
  int client = accept(bound, nullptr, nullptr);
  if (client < 0) _exit(14);
  GvPipeGreeting greeting{kGvPipeGreetingMagic, 0, 0, kGvPipeMessageType};
  send(client, &greeting, sizeof greeting, MSG_NOSIGNAL);  // a refusing client may be gone already
  for (;;) pause();
}

// The socket file and folder are root's, so only the credentials of the
// process behind the socket tell a server of another account.
TEST_F(PipeTest, ClientRefusesAServerProcessOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "serving a root-owned socket as another account needs root";
  struct Case {
    uid_t server;
    DWORD expected;
  };
  const Case cases[] = {{0, ERROR_SUCCESS}, {65534, ERROR_ACCESS_DENIED}};
  std::string folder = Root() + "/run/pipe";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE("server uid " + std::to_string(c.server));
    std::string name = "peer" + std::to_string(c.server);
    int bound = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir, name.c_str());
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(dir);
    struct stat st;
    ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 0u);  // root's socket in root's folder: only the peer differs
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = StartServerAs(c.server, bound, ready[1]);
    ASSERT_GT(pid, 0);
    ::close(bound);
    ::close(ready[1]);
    char byte = 0;
    bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    HANDLE h = listening ? Open(name) : INVALID_HANDLE_VALUE;
    DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(listening) << "the server did not take the account; exit " << WEXITSTATUS(status);
    EXPECT_EQ(error, c.expected);
  }
}

// A client process of uid 65534: forked before any thread of the test runs,
// it waits for `go`, drops to the account, writes its request and reads the
// reply. Exit code 0 when the reply came.
pid_t StartNobodyClient(int go, const std::string& pipe_name) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  char byte;
  if (read(go, &byte, 1) != 1) _exit(10);
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(11);
  HANDLE h = CreateFileA(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) _exit(20 + static_cast<int>(GetLastError() % 100));
  DWORD n = 0;
  if (!WriteFile(h, "who", 3, &n, nullptr)) _exit(12);
  char reply[16];
  if (!ReadFile(h, reply, sizeof reply, &n, nullptr) || n != 2) _exit(13);
  _exit(0);
}

// A raw connection to a pipe's socket, made as uid: only the connecting
// thread takes the account (the raw call changes that thread alone), and the
// kernel records the connecting thread's credentials. -1 when it failed.
int ConnectAs(uid_t uid, const std::string& socket_path) {
  int fd = -1;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// The status of the server's greeting on a raw connection; 0xFFFFFFFF when
// none came within 20 s.
uint32_t GreetingStatus(int fd) {
  pollfd readable{fd, POLLIN, 0};
  uint32_t greeting[4] = {};
  if (::poll(&readable, 1, 20000) != 1 || ::recv(fd, greeting, sizeof greeting, 0) != sizeof greeting) return ~0u;
  return greeting[1];
}

// Whether the server has not answered a raw connection yet.
bool NoGreetingYet(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// While another account's client holds the only instance, two more of its
// clients wait for the next one and a third is busy at once; root's client,
// come after them, gets the next instance, and the next after that goes to
// the account's client that came first.
TEST_F(PipeTest, AnAccountHoldingNoInstanceGetsTheNextOneBeforeAnotherAccountsWaitingClients) {
  if (geteuid() != 0) GTEST_SKIP() << "clients of two accounts need root";
  constexpr uid_t kOther = 65534;
  const std::string path = Root() + "/run/pipe/queue";
  // A client waits for an instance up to a minute: none runs out here.
  auto serve = [] { return Serve("queue", PIPE_UNLIMITED_INSTANCES, 0, 60000); };
  auto connect = [](HANDLE instance) { return ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; };
  HANDLE first = serve();
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  int holder = ConnectAs(kOther, path);
  ASSERT_GE(holder, 0) << errno;
  ASSERT_TRUE(connect(first));
  EXPECT_EQ(GreetingStatus(holder), 0u);

  int queued[2] = {ConnectAs(kOther, path), ConnectAs(kOther, path)};
  ASSERT_TRUE(GvWaitForWaitingPipeClients("queue", 2, 20000)) << "the account's next two clients wait";
  int past = ConnectAs(kOther, path);
  EXPECT_EQ(GreetingStatus(past), ERROR_PIPE_BUSY) << "a third waiting client of one account";
  int root = ConnectAs(0, path);
  ASSERT_GE(root, 0);
  ASSERT_TRUE(GvWaitForWaitingPipeClients("queue", 3, 20000));

  HANDLE second = serve();
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(connect(second));
  EXPECT_EQ(GreetingStatus(root), 0u) << "root's client, come last, is served first";
  EXPECT_TRUE(NoGreetingYet(queued[0]));
  EXPECT_TRUE(NoGreetingYet(queued[1]));
  ASSERT_EQ(::send(root, "mine", 4, 0), 4);
  EXPECT_EQ(Receive(second), "mine");

  HANDLE third = serve();
  ASSERT_NE(third, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(connect(third));
  EXPECT_EQ(GreetingStatus(queued[0]), 0u) << "among equals the one that came first";
  EXPECT_TRUE(NoGreetingYet(queued[1]));

  for (int fd : {holder, queued[0], queued[1], past, root}) ::close(fd);
  for (HANDLE h : {first, second, third}) CloseHandle(h);
}

// With one listening instance kept for newcomers, an account that holds an
// instance waits while only that one listens, and root's client and a new
// account's, come after it, are each served by it at once; the account's
// client gets the next instance that listens beside a kept one, and once
// the account holds none it is a newcomer again.
TEST_F(PipeTest, AnInstanceKeptForNewcomersGoesOnlyToRootAndAccountsHoldingNone) {
  if (geteuid() != 0) GTEST_SKIP() << "clients of several accounts need root";
  constexpr uid_t kOther = 65534, kNew = 65533;
  const std::string path = Root() + "/run/pipe/kept";
  // A client waits for an instance up to a minute: none runs out here.
  auto serve = [] { return Serve("kept", PIPE_UNLIMITED_INSTANCES, 0, 60000); };
  auto connect = [](HANDLE instance) { return ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; };
  std::vector<HANDLE> instances{serve()};
  ASSERT_NE(instances[0], INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(GvReservePipeInstances(instances[0], 1)) << GetLastError();
  EXPECT_FALSE(GvReservePipeInstances(INVALID_HANDLE_VALUE, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  int holder = ConnectAs(kOther, path);
  ASSERT_GE(holder, 0) << errno;
  EXPECT_EQ(GreetingStatus(holder), 0u) << "an account holding none takes the kept instance";
  ASSERT_TRUE(connect(instances[0]));

  instances.push_back(serve());
  ASSERT_NE(instances[1], INVALID_HANDLE_VALUE) << GetLastError();
  int second = ConnectAs(kOther, path);
  ASSERT_GE(second, 0) << errno;
  ASSERT_TRUE(GvWaitForWaitingPipeClients("kept", 1, 20000));
  EXPECT_TRUE(NoGreetingYet(second)) << "the only listening instance is kept from an account holding one";

  int root = ConnectAs(0, path);
  ASSERT_GE(root, 0);
  EXPECT_EQ(GreetingStatus(root), 0u) << "root's client, come after it, takes the kept instance";
  ASSERT_TRUE(connect(instances[1]));
  EXPECT_TRUE(NoGreetingYet(second));

  instances.push_back(serve());
  instances.push_back(serve());
  ASSERT_NE(instances[2], INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NE(instances[3], INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GreetingStatus(second), 0u) << "an instance beside the kept one goes to the waiting account";
  ASSERT_TRUE(connect(instances[2]));
  int newcomer = ConnectAs(kNew, path);
  ASSERT_GE(newcomer, 0);
  EXPECT_EQ(GreetingStatus(newcomer), 0u) << "a new account takes the kept instance";
  ASSERT_TRUE(connect(instances[3]));

  // The account's instances end: it holds none, and the next kept instance
  // is its again.
  ASSERT_TRUE(DisconnectNamedPipe(instances[0]));
  ASSERT_TRUE(DisconnectNamedPipe(instances[2]));
  instances.push_back(serve());
  ASSERT_NE(instances[4], INVALID_HANDLE_VALUE) << GetLastError();
  int again = ConnectAs(kOther, path);
  ASSERT_GE(again, 0);
  EXPECT_EQ(GreetingStatus(again), 0u);
  ASSERT_TRUE(connect(instances[4]));

  for (int fd : {holder, second, root, newcomer, again}) ::close(fd);
  for (HANDLE h : instances) CloseHandle(h);
}

// Creates the file (in a folder only root may write to) and checks that the
// thread impersonates nobody. 0 when both hold.
DWORD CreateAsSelf(LPVOID path) {
  int fd = ::open(static_cast<const char*>(path), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return 1;
  ::close(fd);
  HANDLE none = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &none) || GetLastError() != ERROR_NO_TOKEN) return 2;
  return 0;
}

TEST_F(PipeTest, ImpersonationTakesTheClientsAccountOnThisThreadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a client of another account needs root";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = StartNobodyClient(go[0], Name("imp"));

  // Only Authenticated Users (any account) may connect.
  SID users = GvAuthenticatedUsersSid();
  alignas(4) BYTE acl_bytes[128];
  auto* acl = reinterpret_cast<ACL*>(acl_bytes);
  ASSERT_TRUE(InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, &users));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE server = CreateNamedPipeA(Name("imp").c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                   1, 0, 0, 0, &sa);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(ImpersonateNamedPipeClient(server));
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_IMPERSONATE);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  BOOL connected = ConnectNamedPipe(server, nullptr);
  ASSERT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
  EXPECT_EQ(Receive(server), "who");

  // Folders: one only 65534 may write to, one only root may write to.
  std::filesystem::path theirs = dir_.path() / "theirs", ours = dir_.path() / "ours";
  std::filesystem::create_directories(theirs);
  std::filesystem::create_directories(ours);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0700);
  ::chmod(ours.c_str(), 0700);

  ASSERT_TRUE(ImpersonateNamedPipeClient(server)) << GetLastError();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  alignas(8) BYTE info[256];
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &length));
  EXPECT_EQ(GvSidToText(reinterpret_cast<TOKEN_USER*>(info)->User.Sid), "S-1-22-1-65534");
  CloseHandle(token);
  int made = ::open((theirs / "a").c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_GE(made, 0) << "the client's own folder";
  struct stat st;
  if (made >= 0) {
    ::fstat(made, &st);
    EXPECT_EQ(st.st_uid, 65534u);
    ::close(made);
  }
  EXPECT_LT(::open((ours / "a").c_str(), O_CREAT | O_WRONLY, 0600), 0) << "root's folder is closed to the client";
  // Another thread of the process, even one started now, keeps the
  // process's own identity: it may create a file in root's folder. The path
  // outlives the thread.
  const std::string other_path = (ours / "b").string();
  HANDLE other = CreateThread(nullptr, 0, CreateAsSelf, const_cast<char*>(other_path.c_str()), 0, nullptr);
  ASSERT_NE(other, nullptr);
  WaitForSingleObject(other, INFINITE);
  DWORD code = 9;
  GetExitCodeThread(other, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(other);

  ASSERT_TRUE(RevertToSelf());
  struct stat made_by_other {};
  EXPECT_EQ(::stat(other_path.c_str(), &made_by_other), 0) << "the other thread made no file in root's folder";
  EXPECT_EQ(made_by_other.st_uid, 0u);
  int back = ::open((ours / "a").c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_GE(back, 0) << "root again after RevertToSelf";
  if (back >= 0) ::close(back);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));

  ASSERT_TRUE(Send(server, "ok"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  CloseHandle(server);
  close(go[0]);
  close(go[1]);
}

TEST_F(PipeTest, AnEntryWhoseSidOverrunsItGrantsNothing) {
  // One allowed entry of 16 bytes: the mask, then 8 bytes of a SID whose
  // sub-authority count of 1 claims 12. The list ends with the entry, in a
  // heap block of exactly its size.
  std::vector<BYTE> list = {static_cast<BYTE>(ACL_REVISION), 0, 24, 0, 1, 0, 0, 0,
                            ACCESS_ALLOWED_ACE_TYPE, 0, 16, 0, 0, 0, 0, 0x80,
                            1, 1, 0, 0, 0, 0, 0, 5};
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(list.data()), FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE server = CreateNamedPipeA(Name("overrun").c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, &sa);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  struct stat st;
  ASSERT_EQ(::stat((Root() + "/run/pipe/overrun").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the entry names nobody
  CloseHandle(server);
}

TEST_F(PipeTest, DefaultAccessKeepsOtherAccountsOut) {
  if (geteuid() != 0) GTEST_SKIP() << "a client of another account needs root";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = StartNobodyClient(go[0], Name("private"));
  HANDLE server = CreateNamedPipeA(Name("private").c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 20 + static_cast<int>(ERROR_ACCESS_DENIED));
  CloseHandle(server);
  close(go[0]);
  close(go[1]);
}

}  // namespace

namespace {

// The filter's side of the conduit: the kernel's pipe client.
NTSTATUS OpenKernelPipe(const std::u16string& name, HANDLE* h) {
  std::u16string full = u"\\Device\\NamedPipe\\" + name;
  UNICODE_STRING u{static_cast<USHORT>(full.size() * 2), static_cast<USHORT>(full.size() * 2), full.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  return ZwCreateFile(h, GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0);
}

ULONG KernelWrite(HANDLE h, const std::vector<char>& message) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, message.data(),
                                static_cast<ULONG>(message.size()), nullptr, nullptr);
  return NT_SUCCESS(status) ? static_cast<ULONG>(iosb.Information) : 0xFFFFFFFFu;
}

ULONG KernelRoom(HANDLE h) {
  FILE_PIPE_LOCAL_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  ZwQueryInformationFile(h, &iosb, &info, sizeof info, FilePipeLocalInformation);
  return info.WriteQuotaAvailable;
}

}  // namespace

TEST_F(PipeTest, ConduitHoldsSixtyFourMessagesAndTheWriterDropsTheNext) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel's pipe client trusts only a root-owned pipe folder";
  constexpr DWORD kMessage = 1527;
  SID system = GvLocalSystemSid();
  alignas(4) BYTE acl_bytes[64];
  auto* acl = reinterpret_cast<ACL*>(acl_bytes);
  ASSERT_TRUE(InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, &system));
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  SECURITY_ATTRIBUTES sa{12, &sd, TRUE};
  HANDLE server = CreateNamedPipeA(Name("GvDriverToServerConduit").c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2, 0, 64 * kMessage, 0, &sa);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  struct stat st;
  ASSERT_EQ(::stat((Root() + "/run/pipe/GvDriverToServerConduit").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // only the local system account may connect

  HANDLE writer = nullptr;
  ASSERT_EQ(OpenKernelPipe(u"GvDriverToServerConduit", &writer), STATUS_SUCCESS);
  BOOL connected = ConnectNamedPipe(server, nullptr);
  ASSERT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);

  std::vector<char> message(kMessage);
  for (int i = 0; i < 64; ++i) {
    message[0] = static_cast<char>(i);
    ASSERT_EQ(KernelWrite(writer, message), kMessage) << i;
  }
  EXPECT_LT(KernelRoom(writer), kMessage);
  message[0] = 64;
  EXPECT_EQ(KernelWrite(writer, message), 0u);  // no room: the 65th is dropped

  // The reader takes one: room for exactly one more.
  std::vector<char> got(kMessage);
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(server, got.data(), kMessage, &n, nullptr));
  EXPECT_EQ(n, kMessage);
  EXPECT_EQ(got[0], 0);
  message[0] = 65;
  EXPECT_EQ(KernelWrite(writer, message), kMessage);
  EXPECT_EQ(KernelWrite(writer, message), 0u);
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE(ReadFile(server, got.data(), kMessage, &n, nullptr)) << i;
    EXPECT_EQ(got[0], i < 64 ? i : 65) << i;  // 64 was dropped
  }
  DWORD avail = 1;
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  EXPECT_GE(KernelRoom(writer), 64 * kMessage - kMessage);

  // The writer goes: the reader's next read says so.
  ZwClose(writer);
  EXPECT_FALSE(ReadFile(server, got.data(), kMessage, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(server);
}

namespace {

// A FIFO (or any file but a regular one) where a pipe's status belongs is
// refused at once: a client's wait never blocks in its open, and a server
// does not start on it.
TEST_F(PipeTest, AStatusThatIsNoRegularFileIsRefusedWithoutWaiting) {
  HANDLE server = Serve("odd");
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string status = Root() + "/run/pipe/.odd.status";
  ASSERT_EQ(::unlink(status.c_str()), 0);
  ASSERT_EQ(::mkfifo(status.c_str(), 0644), 0);

  std::promise<std::pair<BOOL, DWORD>> result;
  std::future<std::pair<BOOL, DWORD>> done = result.get_future();
  std::thread client([&] {
    BOOL ok = WaitNamedPipeA(Name("odd").c_str(), 10);
    result.set_value({ok, GetLastError()});
  });
  // The bound only tells a client stuck in the open from one that answered;
  // a stuck one is let go by a writer, so the test always ends.
  const bool answered = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!answered) {
    int writer = ::open(status.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  client.join();
  ASSERT_TRUE(answered) << "WaitNamedPipeA blocked opening a FIFO status";
  auto [ok, error] = done.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(server);

  // A server does not take the FIFO for its status, and leaves it as found.
  EXPECT_EQ(Serve("odd"), INVALID_HANDLE_VALUE);
  struct stat st {};
  ASSERT_EQ(::lstat(status.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
