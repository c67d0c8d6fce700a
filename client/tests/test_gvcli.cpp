// GVCli against a small scripted quota server: a thread of the test serving
// "\\.\pipe\GVServerNamedPipe" in a private machine root with the platform's
// server calls. Checks each request code's bytes on the wire, the handling of
// replies (status words, stream ends, 234 on the walks, replies of the wrong
// size, texts without terminators), the state-change records handed to the
// caller's list, and a server that goes away or falls silent mid-request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gv/GVCli.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"

namespace {

using namespace gv;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPipeName = "\\\\.\\pipe\\GVServerNamedPipe";

// Size of each request code's body (0: none).
constexpr uint32_t kBodySize[kGVServerRequestCount] = {
    0,   0,   19482, 402, 392, 392, 392, 19482, 336, 392, 0,   280, 0,
    510, 392, 0,     0,   272, 510, 392, 0,     0,   528, 392, 0,   0,   392,
};

// Size of each request code's reply record (0: none).
constexpr uint32_t kReplySize[kGVServerRequestCount] = {
    19482, 402, 19482, 402, 19482, 12, 12, 204, 12, 12, 0,  280, 0,
    402,   392, 216,   272, 272,   510, 12, 280, 494, 12, 402, 280, 19482, 12,
};

template <typename Record>
Bytes Msg(const Record& record) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

// A reply of size bytes: zero but for the status word.
Bytes Reply(uint32_t size, uint32_t status) {
  Bytes b(size, 0);
  std::memcpy(b.data() + 4, &status, 4);
  return b;
}

uint32_t U32At(const Bytes& b, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= b.size()) std::memcpy(&v, b.data() + offset, 4);
  return v;
}

std::string TextAt(const Bytes& b, size_t offset, size_t width) {
  if (offset + width > b.size()) return "<outside>";
  const char* p = reinterpret_cast<const char*>(b.data()) + offset;
  return std::string(p, strnlen(p, width));
}

// One request as the server read it.
struct Request {
  int connection;
  uint32_t code;
  uint32_t status;
  uint32_t parameter;
  uint32_t headerSize;
  Bytes body;
};

// What the server does with one request: the messages it writes, then
// whether it ends the session.
struct Answer {
  std::vector<Bytes> messages;
  bool close = false;
};

// The answer of a server that succeeds at everything: a zero reply record
// with status 0; streams end at once (259, 18 for a listing).
Answer Succeed(const Request& r) {
  Answer a;
  if (r.code >= kGVServerRequestCount || kReplySize[r.code] == 0) return a;
  uint32_t status = 0;
  if (r.code == GVGetAllUsers || r.code == GVStateChanged || r.code == GVGetDomains) status = 259;
  if (r.code == GVGetFiles) status = 18;
  if (r.code == GVGetDevices) {
    GVServerCommunicationFileRec list;
    std::memcpy(list._acText, "C:\\\0", 4);
    list._uiStatus = 4;
    a.messages.push_back(Msg(list));
    return a;
  }
  a.messages.push_back(Reply(kReplySize[r.code], status));
  return a;
}

// The scripted server: serves one connection after the other on its own
// thread until stopped, reading each request (header and body) whole,
// recording it and writing what the responder says.
class FakeServer {
 public:
  using Responder = std::function<Answer(const Request&)>;

  explicit FakeServer(Responder responder, DWORD instances = PIPE_UNLIMITED_INSTANCES)
      : responder_(std::move(responder)), instances_(instances) {
    listening_ = NewInstance();
    started_ = listening_ != INVALID_HANDLE_VALUE;
    if (started_) thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() { Stop(); }

  bool started() const { return started_; }

  // Waits until n sessions have ended (their clients gone, or the server
  // closed them); false when that does not happen within ten seconds.
  bool WaitSessionsEnded(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= n; });
  }

  // Ends the server: the pending waits and reads fail and the thread ends.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      if (listening_ != INVALID_HANDLE_VALUE) CloseHandle(listening_);
      if (session_ != INVALID_HANDLE_VALUE) CloseHandle(session_);
    }
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // Connections that ended with code 12.
  int goodbyes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return goodbyes_;
  }

 private:
  HANDLE NewInstance() {
    return CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                            instances_, 8, 8, 0, nullptr);
  }

  void Run() {
    for (;;) {
      HANDLE h;
      int connection;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // With every allowed instance in use no new one was made: make it
        // now that the last session has ended.
        if (listening_ == INVALID_HANDLE_VALUE) listening_ = NewInstance();
        h = listening_;
      }
      // A client that came and went before the wait (ERROR_NO_DATA) counts
      // as a connection too: its session ends at the first read.
      bool connected = ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED ||
                       GetLastError() == ERROR_NO_DATA;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // The next instance listens before this session is served, so a
        // client that comes back finds one.
        listening_ = NewInstance();
        session_ = h;
        if (connected) ++connections_;
        connection = connections_;
      }
      if (connected) Serve(h, connection);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        DisconnectNamedPipe(h);
        CloseHandle(h);
        // A server limited to its instances in use listens again before the
        // session counts as ended, so a client waiting for that end finds it.
        if (listening_ == INVALID_HANDLE_VALUE) listening_ = NewInstance();
      }
      session_ = INVALID_HANDLE_VALUE;
      if (connected) ++ended_;
      changed_.notify_all();
    }
  }

  void Serve(HANDLE h, int connection) {
    for (;;) {
      Bytes header(65536);
      DWORD n = 0;
      if (!ReadFile(h, header.data(), DWORD(header.size()), &n, nullptr) || n == 0) return;
      Request r{connection, U32At(header, 0), U32At(header, 4), U32At(header, 8), n, {}};
      if (r.code == GVDisconnect) {
        Record(r);
        std::lock_guard<std::mutex> lock(mutex_);
        ++goodbyes_;
        return;
      }
      if (r.code < kGVServerRequestCount && kBodySize[r.code] != 0) {
        r.body.resize(65536);
        if (!ReadFile(h, r.body.data(), DWORD(r.body.size()), &n, nullptr) || n == 0) return;
        r.body.resize(n);
      }
      Record(r);
      Answer a = responder_(r);
      for (const Bytes& m : a.messages) {
        DWORD written = 0;
        if (!WriteFile(h, m.data(), DWORD(m.size()), &written, nullptr)) return;
      }
      if (a.close) return;
    }
  }

  void Record(const Request& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(r);
  }

  Responder responder_;
  DWORD instances_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  HANDLE listening_ = INVALID_HANDLE_VALUE;
  HANDLE session_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::vector<Request> requests_;
  int connections_ = 0;
  int goodbyes_ = 0;
};

class GVCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GvSetMachineRoot(root_.str());
    GvSetPipeWaitLimit(5000);
  }
  void TearDown() override { GvSetPipeWaitLimit(300000); }

  // Starts the server with a responder; fails the test when it cannot.
  FakeServer& Serve(FakeServer::Responder responder = Succeed, DWORD instances = PIPE_UNLIMITED_INSTANCES) {
    server_ = std::make_unique<FakeServer>(std::move(responder), instances);
    EXPECT_TRUE(server_->started()) << "the pipe could not be created: " << GetLastError();
    return *server_;
  }

  gvtest::TempDir root_{"gvcli"};
  std::unique_ptr<FakeServer> server_;
};

// ---- the bytes of every request ----

struct WireCase {
  const char* name;
  std::function<uint32_t(GVCli&)> call;
  uint32_t code;
  uint32_t parameter;
  std::function<void(const Bytes&)> checkBody;
};

TEST_F(GVCliTest, EveryRequestWritesItsHeaderAndBody) {
  FakeServer& server = Serve();
  static GravonelDbRec dbRec;
  static GravonelBaseDbRec baseRec;
  const WireCase cases[] = {
      {"get walk", [](GVCli& c) { return c.Get(&dbRec); }, 0, 0, nullptr},
      {"get base walk", [](GVCli& c) { return c.Get(&baseRec, 7); }, 1, 7, nullptr},
      {"get object",
       [](GVCli& c) { return c.Get(&dbRec, "\\Device\\V1", "\\dir", 3); }, 2, 3,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 100), "\\Device\\V1\\dir");
         EXPECT_EQ(TextAt(b, 8 + 180, 64), "\\Device\\V1");
         EXPECT_EQ(U32At(b, 19474), 3u);
       }},
      {"get object base",
       [](GVCli& c) { return c.Get(&baseRec, "\\Device\\V1", "\\dir", 9); }, 3, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 100), "\\Device\\V1\\dir");
         EXPECT_EQ(U32At(b, 398), 9u);
       }},
      {"get owner",
       [](GVCli& c) { return c.Get(&dbRec, "\\Device\\V1", "\\dir", "DOM\\u1", 5); }, 4, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 100), "\\dir");
         EXPECT_EQ(TextAt(b, 108, 100), "\\Device\\V1");
         EXPECT_EQ(TextAt(b, 308, 80), "DOM\\u1");
         EXPECT_EQ(U32At(b, 388), 5u);
       }},
      {"delete object", [](GVCli& c) { return c.Delete("\\Device\\V1", "\\dir"); }, 5, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 100), "\\dir");
         EXPECT_EQ(TextAt(b, 108, 100), "\\Device\\V1");
       }},
      {"delete owner", [](GVCli& c) { return c.Delete("\\Device\\V1", "\\dir", "DOM\\u1"); }, 6, 0,
       [](const Bytes& b) { EXPECT_EQ(TextAt(b, 308, 80), "DOM\\u1"); }},
      {"save",
       [](GVCli& c) {
         GravonelDbRec r;
         r.SetObjectName("\\Device\\V1", "\\saved");
         r.SetPermQuota(4096);
         return c.Save(&r, 2);
       },
       7, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 100), "\\Device\\V1\\saved");
         uint64_t q;
         std::memcpy(&q, b.data() + 8 + 344, 8);
         EXPECT_EQ(q, 4096u);
         EXPECT_EQ(U32At(b, 19478), 2u);
       }},
      {"rename", [](GVCli& c) { return c.Rename("\\Device\\Old", "\\a", "\\Device\\New", "\\b"); }, 8, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 64), "\\Device\\New");
         EXPECT_EQ(TextAt(b, 72, 100), "\\b");
         EXPECT_EQ(TextAt(b, 172, 64), "\\Device\\Old");
         EXPECT_EQ(TextAt(b, 236, 100), "\\a");
       }},
      {"exists", [](GVCli& c) { return uint32_t(c.DoesObjectExist("\\Device\\V1\\dir")); }, 9, 0,
       [](const Bytes& b) { EXPECT_EQ(TextAt(b, 8, 100), "\\Device\\V1\\dir"); }},
      {"users",
       [](GVCli& c) {
         GVServerCommunicationUserRec u;
         std::strcpy(u._acName, "DOM");
         u._uiValue = 1;
         int first = 1;
         return c.GetAllUsers(&u, &first) == 259 ? 0u : 1u;
       },
       11, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 260), "DOM");
         EXPECT_EQ(U32At(b, 268), 1u);
       }},
      {"parse object",
       [](GVCli& c) {
         char local[100];
         uint64_t size;
         int notNtfs;
         return c.ParseObjectName("\\\\SRV\\share\\d", 77, local, &size, &notNtfs);
       },
       13, 0, [](const Bytes& b) { EXPECT_EQ(TextAt(b, 402, 100), "\\\\SRV\\share\\d"); }},
      {"parse device",
       [](GVCli& c) {
         char device[100], path[100];
         return c.ParseDeviceFile(device, path, "D:\\data\\x");
       },
       14, 0, [](const Bytes& b) { EXPECT_EQ(TextAt(b, 8, 100), "D:\\data\\x"); }},
      {"state changes",
       [](GVCli& c) {
         hc::list_mgr list;
         return c.GetStateChanged(&list) == 259 ? 0u : 1u;
       },
       15, 0, nullptr},
      {"devices",
       [](GVCli& c) {
         char list[260];
         return c.GetDevices(list, 260);
       },
       16, 0, nullptr},
      {"files",
       [](GVCli& c) {
         GVServerCommunicationFileRec f;
         int first = 1;
         return c.GetFiles("C:\\dir", &f, &first) == 18 ? 0u : 1u;
       },
       17, 0, [](const Bytes& b) { EXPECT_EQ(TextAt(b, 8, 260), "C:\\dir"); }},
      {"device info",
       [](GVCli& c) {
         uint32_t type;
         int notNtfs;
         return c.GetDeviceInfo("C:\\", &type, &notNtfs);
       },
       18, 0, [](const Bytes& b) { EXPECT_EQ(TextAt(b, 402, 100), "C:\\"); }},
      {"scan", [](GVCli& c) { return c.Scan("\\Device\\V1", "\\dir"); }, 19, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 100), "\\dir");
         EXPECT_EQ(TextAt(b, 108, 100), "\\Device\\V1");
       }},
      {"domains",
       [](GVCli& c) {
         GVServerCommunicationUserRec u;
         int first = 1;
         return c.GetDomains(&u, &first) == 259 ? 0u : 1u;
       },
       20, 0, nullptr},
      {"properties",
       [](GVCli& c) {
         char v[8], b[8], t[20], o[80], g[80], r[30], d[260];
         return c.GetProperties(v, b, t, o, g, r, d);
       },
       21, 0, nullptr},
      {"controller", [](GVCli& c) { return c.IsMachinePDCBDCofDomain("PDC1", "DOM"); }, 22, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 260), "DOM");
         EXPECT_EQ(TextAt(b, 268, 260), "PDC1");
       }},
      {"get owner base", [](GVCli& c) { return c.Get(&baseRec, "\\Device\\V1", "\\dir", "DOM\\u2"); }, 23, 0,
       [](const Bytes& b) {
         EXPECT_EQ(TextAt(b, 8, 100), "\\dir");
         EXPECT_EQ(TextAt(b, 308, 80), "DOM\\u2");
       }},
      {"user info",
       [](GVCli& c) {
         char name[260];
         int admin = 0;
         return c.UserInfo(name, admin);
       },
       24, 0, nullptr},
  };
  GVCli client;
  for (const WireCase& c : cases) {
    size_t before = server.requests().size();
    EXPECT_EQ(c.call(client), 0u) << c.name;
    std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const Request& r = seen.back();
    EXPECT_EQ(r.headerSize, 12u) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.status, 0u) << c.name;
    EXPECT_EQ(r.parameter, c.parameter) << c.name;
    EXPECT_EQ(r.body.size(), kBodySize[c.code]) << c.name;
    if (c.checkBody) {
      SCOPED_TRACE(c.name);
      c.checkBody(r.body);
    }
  }
  client.EndContext();
  client.Disconnect();
  ASSERT_TRUE(server.WaitSessionsEnded(1));
  server.Stop();
  std::vector<Request> seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].code, uint32_t(EndContext));
  EXPECT_EQ(seen.back().code, uint32_t(GVDisconnect));
  // One connection carried every request.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.goodbyes(), 1);
}

// ---- replies ----

TEST_F(GVCliTest, GetCopiesTheWholeRecordOnlyOnSuccess) {
  GravonelDbRec sent;
  sent.SetObjectName("\\Device\\V1", "\\dir");
  sent.SetPermQuota(1u << 20);
  sent.SetRecordId(42);
  sent._aucReservedTail[0] = 0x5A;
  int calls = 0;
  Serve([&](const Request& r) {
    Answer a;
    GVServerCommunicationDbRec reply;
    reply._clRecord = sent;
    reply._uiStatus = ++calls == 1 ? 0 : 259;
    if (r.code == GVGet__1) a.messages.push_back(Msg(reply));
    return a;
  });
  GVCli client;
  GravonelDbRec got;
  EXPECT_EQ(client.Get(&got), 0u);
  EXPECT_EQ(std::memcmp(&got, &sent, sizeof got), 0);
  GravonelDbRec untouched;
  untouched.SetRecordId(9);
  EXPECT_EQ(client.Get(&untouched), 259u);
  EXPECT_EQ(untouched.GetRecordId(), 9u);
}

TEST_F(GVCliTest, NullRecordsAndBadArgumentsSendNothing) {
  FakeServer& server = Serve();
  GVCli client;
  EXPECT_EQ(client.Get(static_cast<GravonelDbRec*>(nullptr)), 8u);
  EXPECT_EQ(client.Get(static_cast<GravonelBaseDbRec*>(nullptr), 0), 8u);
  EXPECT_EQ(client.Get(static_cast<GravonelDbRec*>(nullptr), "d", "p", 0), 8u);
  EXPECT_EQ(client.Get(static_cast<GravonelBaseDbRec*>(nullptr), "d", "p", 0), 8u);
  EXPECT_EQ(client.Get(static_cast<GravonelDbRec*>(nullptr), "d", "p", "o", 0), 8u);
  EXPECT_EQ(client.Get(static_cast<GravonelBaseDbRec*>(nullptr), "d", "p", "o"), 8u);
  EXPECT_EQ(client.Save(nullptr, 0), uint32_t(ERROR_INVALID_PARAMETER));
  char list[260];
  EXPECT_EQ(client.GetDevices(list, 259), 24u);
  EXPECT_EQ(client.GetStateChanged(nullptr), uint32_t(ERROR_INVALID_PARAMETER));
  int first = 1;
  EXPECT_EQ(client.GetFiles("C:\\", nullptr, &first), uint32_t(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(server.requests().empty());
}

// A name, path, device or owner too long for its field is refused with
// 206, never cut to a shorter name (another folder, owner or file), and
// nothing is sent. So is an object name longer than a quota record holds.
TEST_F(GVCliTest, TextsLongerThanTheirFieldsAreRefusedNotCut) {
  FakeServer& server = Serve();
  GVCli client;
  static GravonelDbRec dbRec;
  static GravonelBaseDbRec baseRec;
  const std::string device = "\\Device\\Harddisk0\\Partition1";  // 28 characters
  static const std::string kDevice = device;
  static const std::string kFitsPath = "\\" + std::string(70, 'p');   // 28 + 71 = 99
  static const std::string kLongPath = kFitsPath + "q";                // one too many for the record
  static const std::string kOverField = "\\" + std::string(99, 'p');  // one too many for a request's field
  static const std::string kLongOwner = std::string(80, 'o');
  static const std::string kLongName = "C:\\" + std::string(97, 'n');  // 100 bytes
  struct Case {
    const char* name;
    std::function<uint32_t(GVCli&)> call;
  };
  const Case cases[] = {
      {"get object", [](GVCli& c) { return c.Get(&dbRec, kDevice.c_str(), kLongPath.c_str(), 0); }},
      {"get object base", [](GVCli& c) { return c.Get(&baseRec, kDevice.c_str(), kLongPath.c_str(), 0); }},
      {"get owner, long path", [](GVCli& c) { return c.Get(&dbRec, kDevice.c_str(), kOverField.c_str(), "", 0); }},
      {"get owner, long owner",
       [](GVCli& c) { return c.Get(&dbRec, kDevice.c_str(), kFitsPath.c_str(), kLongOwner.c_str(), 0); }},
      {"get owner base", [](GVCli& c) { return c.Get(&baseRec, kDevice.c_str(), kFitsPath.c_str(), kLongOwner.c_str()); }},
      {"delete object", [](GVCli& c) { return c.Delete(kDevice.c_str(), kOverField.c_str()); }},
      {"delete owner", [](GVCli& c) { return c.Delete(kDevice.c_str(), kFitsPath.c_str(), kLongOwner.c_str()); }},
      {"rename to a long name",
       [](GVCli& c) { return c.Rename(kDevice.c_str(), kFitsPath.c_str(), kDevice.c_str(), kLongPath.c_str()); }},
      {"scan", [](GVCli& c) { return c.Scan(kDevice.c_str(), kOverField.c_str()); }},
      {"parse object",
       [](GVCli& c) {
         char local[100];
         return c.ParseObjectName(kLongName.c_str(), 0, local, nullptr, nullptr);
       }},
      {"parse device",
       [](GVCli& c) {
         char d[100], p[100];
         return c.ParseDeviceFile(d, p, kLongName.c_str());
       }},
      {"device info", [](GVCli& c) { return c.GetDeviceInfo(kLongName.c_str(), nullptr, nullptr); }},
      {"files",
       [](GVCli& c) {
         GVServerCommunicationFileRec element;
         int first = 1;
         std::string directory = "C:\\" + std::string(300, 'f');
         return c.GetFiles(directory.c_str(), &element, &first);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(client), uint32_t(ERROR_FILENAME_EXCED_RANGE));
  }
  EXPECT_EQ(client.DoesObjectExist((kDevice + kOverField).c_str()), 0);
  EXPECT_TRUE(server.requests().empty());
  // What just fits is sent whole.
  EXPECT_EQ(client.Get(&dbRec, kDevice.c_str(), kFitsPath.c_str(), 0), 0u);
  std::vector<Request> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(TextAt(seen[0].body, 8, 100), kDevice + kFitsPath);
}

TEST_F(GVCliTest, SaveTakesBackWhatTheServerSet) {
  uint32_t status = 0;
  Serve([&](const Request&) {
    GVServerCommunicationSaveRetRec ret;
    ret._uiStatus = status;
    ret._uiRecordId = 31;
    ret._iCreationTime = 1000;
    ret._iModifiedTime = 2000;
    std::memset(ret._acLastOwnerWhoModified, 'w', sizeof ret._acLastOwnerWhoModified);  // no terminator
    std::strcpy(ret._acMappedName, "C:\\dir");
    ret._uiAttributes = 0x202;
    Answer a;
    a.messages.push_back(Msg(ret));
    return a;
  });
  GVCli client;
  GravonelDbRec r;
  r.SetObjectName("\\Device\\V1", "\\dir");
  ASSERT_EQ(client.Save(&r, 0), 0u);
  EXPECT_EQ(r.GetRecordId(), 31u);
  EXPECT_EQ(r.GetCreationTime(), 1000);
  EXPECT_EQ(r.GetModifiedTime(), 2000);
  EXPECT_EQ(std::string(r.GetLastOwnerWhoModified()), std::string(79, 'w'));
  EXPECT_STREQ(r.GetMappedName(), "C:\\dir");
  EXPECT_EQ(r.GetAttributes(), 0x202u);

  status = 5;
  GravonelDbRec other;
  EXPECT_EQ(client.Save(&other, 0), 5u);
  EXPECT_EQ(other.GetRecordId(), 0u);
  EXPECT_STREQ(other.GetMappedName(), "");
}

// Short replies, echoes and value words.
TEST_F(GVCliTest, ShortRepliesGiveTheirStatusAndValue) {
  Serve([](const Request& r) {
    Answer a;
    GVServerCommunicationBoolRec echo;
    echo._uiCode = r.code;
    echo._uiStatus = r.code == GVIsPdcBdc ? 5 : r.code == GVDelete__1 ? 2 : 0;
    echo._uiValue = r.code == GVDoesObjectExist ? 1 : 0;
    a.messages.push_back(Msg(echo));
    return a;
  });
  GVCli client;
  EXPECT_EQ(client.Delete("\\Device\\V1", "\\gone"), 2u);
  EXPECT_EQ(client.IsMachinePDCBDCofDomain("SRV", "DOM"), 5u);
  EXPECT_EQ(client.DoesObjectExist("\\Device\\V1\\dir"), 1);
  EXPECT_EQ(client.Scan("\\Device\\V1", "\\dir"), 0u);
}

// Texts from the wire that fill their fields reach the caller closed and cut
// to the caller's buffer.
TEST_F(GVCliTest, RepliesWithoutTerminatorsAreClosed) {
  Serve([](const Request& r) {
    Answer a;
    if (r.code == GVParseDevice) {
      GVServerCommunicationGenericRec g;
      std::memset(g._acDevice, 'd', sizeof g._acDevice);
      std::memset(g._acText, 't', sizeof g._acText);
      a.messages.push_back(Msg(g));
    } else if (r.code == GVParseObject) {
      GVServerCommunicationBaseDbRec b;
      std::memset(b._clRecord._acMappedName, 'm', sizeof b._clRecord._acMappedName);
      b._clRecord.SetPermQuota(5ull << 32);
      b._uiValue = 1;
      b._uiStatus = 3;  // copied whatever the status
      a.messages.push_back(Msg(b));
    } else if (r.code == GVUserInfo) {
      GVServerCommunicationUserRec u;
      std::memset(u._acName, 'u', sizeof u._acName);
      u._uiValue = 1;
      a.messages.push_back(Msg(u));
    } else if (r.code == GVGetProperties) {
      GVServerCommunicationPropertiesRec p;
      std::memset(&p._acCurrentVersion, 'v', sizeof p - 8);
      a.messages.push_back(Msg(p));
    } else if (r.code == GVGet__6) {
      GVServerCommunicationBaseDbRec b;
      std::memset(b._clRecord._acObjectName, 'o', sizeof b._clRecord._acObjectName);
      std::memset(b._clRecord._acFileOwner, 'f', sizeof b._clRecord._acFileOwner);
      a.messages.push_back(Msg(b));
    }
    return a;
  });
  GVCli client;
  char device[101], path[101];
  device[100] = path[100] = 'X';
  EXPECT_EQ(client.ParseDeviceFile(device, path, "D:\\x"), 0u);
  EXPECT_EQ(std::string(device), std::string(99, 'd'));
  EXPECT_EQ(std::string(path), std::string(99, 't'));
  EXPECT_EQ(device[100], 'X');

  char local[100];
  uint64_t size = 0;
  int notNtfs = 0;
  EXPECT_EQ(client.ParseObjectName("X:\\a", 0, local, &size, &notNtfs), 3u);
  EXPECT_EQ(std::string(local), std::string(99, 'm'));
  EXPECT_EQ(size, 5ull << 32);
  EXPECT_EQ(notNtfs, 1);

  char name[260];
  int admin = 0;
  EXPECT_EQ(client.UserInfo(name, admin), 0u);
  EXPECT_EQ(std::string(name), std::string(259, 'u'));
  EXPECT_EQ(admin, 1);

  char v[8], b[8], t[20], o[80], g[80], r[30], d[260];
  EXPECT_EQ(client.GetProperties(v, b, t, o, g, r, d), 0u);
  EXPECT_EQ(std::string(v), std::string(7, 'v'));
  EXPECT_EQ(std::string(t), std::string(19, 'v'));
  EXPECT_EQ(std::string(g), std::string(79, 'v'));
  EXPECT_EQ(std::string(d), std::string(259, 'v'));

  GravonelBaseDbRec rec;
  EXPECT_EQ(client.Get(&rec, "\\Device\\V1", "\\a", "o"), 0u);
  EXPECT_EQ(std::strlen(rec.GetObjectName()), 99u);
  EXPECT_EQ(std::strlen(rec._acFileOwner), 79u);
}

// A reply of another size than its record is no reply: nothing reaches the
// caller, the connection is dropped and the next request opens a new one.
TEST_F(GVCliTest, RepliesOfTheWrongSizeAreRefused) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t wanted;
  };
  const Case cases[] = {
      {"empty-ish", 1, ERROR_INVALID_DATA},
      {"without a status", 6, ERROR_INVALID_DATA},
      {"one byte short", 401, ERROR_INVALID_DATA},
      {"one byte long", 403, ERROR_MORE_DATA},
      {"a whole record", 19482, ERROR_MORE_DATA},
  };
  size_t replySize = 0;
  FakeServer& server = Serve([&](const Request& r) {
    Answer a;
    if (r.code == GVGet__6) a.messages.push_back(Bytes(replySize, 0x41));
    else a = Succeed(r);
    return a;
  });
  GVCli client;
  int connections = 0;
  for (const Case& c : cases) {
    replySize = c.size;
    GravonelBaseDbRec rec;
    rec.SetObjectName("keep");
    EXPECT_EQ(client.Get(&rec, "\\Device\\V1", "\\a", "o"), c.wanted) << c.name;
    EXPECT_STREQ(rec.GetObjectName(), "keep") << c.name;
    // The next request is served, on a connection of its own.
    EXPECT_EQ(client.Scan("\\Device\\V1", "\\a"), 0u) << c.name;
    ++connections;
  }
  client.Disconnect();
  ASSERT_TRUE(server.WaitSessionsEnded(connections + 1));
  server.Stop();
  EXPECT_EQ(server.connections(), connections + 1);
}

// A short reply to a request whose reply is the header itself must not
// leave the request's own status 0 standing as the answer.
TEST_F(GVCliTest, AShortEchoIsNotASuccess) {
  Serve([](const Request& r) {
    Answer a;
    if (r.code == GVDelete__1) a.messages.push_back(Bytes{5, 0, 0});
    return a;
  });
  GVCli client;
  EXPECT_EQ(client.Delete("\\Device\\V1", "\\dir"), uint32_t(ERROR_INVALID_DATA));
}

// 234 on the walks: the client says goodbye by closing, without code 12.
TEST_F(GVCliTest, StatusMoreDataOnTheWalksSkipsTheGoodbye) {
  struct Case {
    const char* name;
    std::function<uint32_t(GVCli&)> call;
    Bytes reply;
    int sessions;  // the refused long reply drops the first connection
  };
  const Case cases[] = {
      {"status 234 on code 0",
       [](GVCli& c) {
         GravonelDbRec r;
         return c.Get(&r);
       },
       Reply(19482, 234), 1},
      {"status 234 on code 1",
       [](GVCli& c) {
         GravonelBaseDbRec r;
         return c.Get(&r, 0);
       },
       Reply(402, 234), 1},
      {"a reply too long for code 1",
       [](GVCli& c) {
         GravonelBaseDbRec r;
         return c.Get(&r, 0);
       },
       Reply(19482, 0), 2},
  };
  for (const Case& c : cases) {
    Bytes reply = c.reply;
    FakeServer& server = Serve([&](const Request&) {
      Answer a;
      a.messages.push_back(reply);
      return a;
    });
    {
      GVCli client;
      EXPECT_EQ(c.call(client), 234u) << c.name;
    }
    ASSERT_TRUE(server.WaitSessionsEnded(c.sessions)) << c.name;
    server.Stop();
    EXPECT_EQ(server.goodbyes(), 0) << c.name;
    server_.reset();
  }
  // Otherwise a new object and its end open the pipe and send code 12.
  FakeServer& server = Serve();
  { GVCli client; }
  ASSERT_TRUE(server.WaitSessionsEnded(1));
  server.Stop();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.goodbyes(), 1);
}

// ---- streams ----

TEST_F(GVCliTest, StreamsReadOneElementPerCallUntilTheirEnd) {
  Serve([](const Request& r) {
    Answer a;
    if (r.code == GVGetFiles) {
      const char* names[] = {"a.txt", "sub", "b.txt"};
      for (int i = 0; i < 3; ++i) {
        GVServerCommunicationFileRec f;
        std::strcpy(f._acText, names[i]);
        f._uiIsDirectory = i == 1;
        a.messages.push_back(Msg(f));
      }
      a.messages.push_back(Reply(272, 18));
    } else if (r.code == GVGetAllUsers) {
      GVServerCommunicationUserRec u;
      std::memset(u._acName, 'n', sizeof u._acName);
      u._uiIsGlobalGroup = 1;
      a.messages.push_back(Msg(u));
      a.messages.push_back(Reply(280, 1355));
    } else {
      a = Succeed(r);
    }
    return a;
  });
  GVCli client;
  GVServerCommunicationFileRec f;
  int first = 1;
  std::vector<std::string> names;
  std::vector<uint32_t> dirs;
  uint32_t status;
  while ((status = client.GetFiles("C:\\dir", &f, &first)) == 0) {
    names.push_back(f._acText);
    dirs.push_back(uint32_t(f._uiIsDirectory));
  }
  EXPECT_EQ(status, 18u);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", "b.txt"}));
  EXPECT_EQ(dirs, (std::vector<uint32_t>{0, 1, 0}));
  // After the end there is nothing to read: the call says so at once.
  EXPECT_EQ(client.GetFiles("C:\\dir", &f, &first), uint32_t(ERROR_INVALID_PARAMETER));

  // A stream whose one record carries the error of the enumeration.
  GVServerCommunicationUserRec u;
  std::strcpy(u._acName, "DOM");
  u._uiValue = 1;
  first = 1;
  EXPECT_EQ(client.GetAllUsers(&u, &first), 0u);
  EXPECT_EQ(std::string(u._acName), std::string(259, 'n'));
  EXPECT_EQ(uint32_t(u._uiIsGlobalGroup), 1u);
  EXPECT_EQ(client.GetAllUsers(&u, &first), 1355u);
}

// A stream the caller leaves before its end is not read as the reply of
// the next request: that request goes over a new connection.
TEST_F(GVCliTest, AnAbandonedStreamDoesNotAnswerTheNextRequest) {
  FakeServer& server = Serve([](const Request& r) {
    Answer a;
    if (r.code == GVGetFiles) {
      for (int i = 0; i < 3; ++i) a.messages.push_back(Reply(272, 0));
      a.messages.push_back(Reply(272, 18));
      return a;
    }
    return Succeed(r);
  });
  GVCli client;
  GVServerCommunicationFileRec f;
  int first = 1;
  EXPECT_EQ(client.GetFiles("C:\\", &f, &first), 0u);
  char list[260];
  EXPECT_EQ(client.GetDevices(list, 260), 0u);
  EXPECT_STREQ(list, "C:\\");
  client.Disconnect();
  ASSERT_TRUE(server.WaitSessionsEnded(2));
  server.Stop();
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(GVCliTest, StateChangesAreAppendedToTheCallersList) {
  int fetches = 0;
  Serve([&](const Request& r) {
    Answer a;
    if (r.code != GVStateChanged) return Succeed(r);
    if (++fetches == 1) {
      GVServerCommunicationStateChangedRec c1;
      std::strcpy(c1._acObject, "C:\\dir");
      std::strcpy(c1._acText, "DOM\\u1");
      c1._uiChange = 6;
      GVServerCommunicationStateChangedRec c2;
      std::memset(c2._acObject, 'o', sizeof c2._acObject);  // no terminator
      std::strcpy(c2._acText, "D:\\new");
      c2._uiChange = 8;
      a.messages.push_back(Msg(c1));
      a.messages.push_back(Msg(c2));
    }
    a.messages.push_back(Reply(216, 259));
    return a;
  });
  GVCli client;
  hc::list_mgr list;  // owns what is appended
  EXPECT_EQ(client.GetStateChanged(&list), 259u);
  ASSERT_EQ(list.count(), 2);
  void* data = nullptr;
  ASSERT_EQ(list.first(), nullptr);
  ASSERT_EQ(list.current(&data), nullptr);
  auto* c = static_cast<GVServerCommunicationStateChangedRec*>(data);
  EXPECT_STREQ(c->_acObject, "C:\\dir");
  EXPECT_STREQ(c->_acText, "DOM\\u1");
  EXPECT_EQ(uint32_t(c->_uiChange), 6u);
  ASSERT_EQ(list.next(), nullptr);
  ASSERT_EQ(list.current(&data), nullptr);
  c = static_cast<GVServerCommunicationStateChangedRec*>(data);
  EXPECT_EQ(std::string(c->_acObject), std::string(99, 'o'));
  EXPECT_EQ(uint32_t(c->_uiChange), 8u);
  // Nothing pending: nothing appended.
  EXPECT_EQ(client.GetStateChanged(&list), 259u);
  EXPECT_EQ(list.count(), 2);
}

// ---- the drive list ----

TEST_F(GVCliTest, TheDriveListIsHandedOnOnlyWhenItsLengthIsTheStatus) {
  struct Case {
    const char* name;
    Bytes list;
    uint32_t status;
    uint32_t wanted;
  };
  const Case cases[] = {
      {"two drives", Bytes{'C', ':', '\\', 0, 'D', ':', '\\', 0}, 8, 0},
      {"no drives", Bytes{}, 0, ERROR_MORE_DATA},
      {"the server's error", Bytes{}, 5, 5},
      {"an error that looks like a length", Bytes{'C', ':', '\\', 0}, 8, 8},
      {"a list without its end", Bytes(260, 'x'), 260, 260},
  };
  const Case* current = nullptr;
  Serve([&](const Request&) {
    GVServerCommunicationFileRec rec;
    if (!current->list.empty()) std::memcpy(rec._acText, current->list.data(), current->list.size());
    rec._uiStatus = current->status;
    Answer a;
    a.messages.push_back(Msg(rec));
    return a;
  });
  GVCli client;
  for (const Case& c : cases) {
    current = &c;
    char buffer[260];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(client.GetDevices(buffer, 260), c.wanted) << c.name;
    if (c.wanted == 0) {
      EXPECT_EQ(std::memcmp(buffer, c.list.data(), c.list.size()), 0) << c.name;
      EXPECT_EQ(buffer[c.list.size()], '\0') << c.name;
    } else {
      EXPECT_EQ(buffer[0], '#') << c.name;
    }
  }
}

// ---- connections ----

TEST_F(GVCliTest, NoServerGivesTheOpenError) {
  GVCli client;
  int result = client.DoesObjectExist("\\Device\\V1\\dir");
  EXPECT_EQ(result, int(ERROR_FILE_NOT_FOUND));
  GravonelDbRec r;
  EXPECT_EQ(client.Get(&r), uint32_t(ERROR_FILE_NOT_FOUND));
}

// A server that ends the session in the middle of a request: the request
// fails at once, and the next one is served on a new connection.
TEST_F(GVCliTest, AServerThatGoesAwayMidRequestGivesAnError) {
  int calls = 0;
  FakeServer& server = Serve([&](const Request& r) {
    Answer a;
    if (++calls == 1) {
      a.close = true;
      return a;
    }
    return Succeed(r);
  });
  GVCli client;
  GravonelDbRec r;
  uint32_t error = client.Get(&r, "\\Device\\V1", "\\dir", 0);
  EXPECT_NE(error, 0u);
  EXPECT_NE(error, 259u);
  EXPECT_EQ(client.Get(&r, "\\Device\\V1", "\\dir", 0), 0u);
  client.Disconnect();
  ASSERT_TRUE(server.WaitSessionsEnded(2));
  server.Stop();
  EXPECT_EQ(server.connections(), 2);
}

// A server that reads the request and never answers: the read gives up at
// the pipe wait limit instead of hanging.
TEST_F(GVCliTest, ASilentServerTimesOut) {
  Serve([](const Request&) { return Answer{}; });
  GvSetPipeWaitLimit(200);
  GVCli client;
  GravonelBaseDbRec r;
  EXPECT_EQ(client.Get(&r, 0), uint32_t(ERROR_SEM_TIMEOUT));
}

// Every instance of the pipe in use: the client waits for one a bounded
// time, then gives up with the wait's error.
TEST_F(GVCliTest, ABusyServerIsWaitedForABoundedTime) {
  Serve(Succeed, 1);
  GVCli first;
  EXPECT_EQ(first.Scan("\\Device\\V1", "\\a"), 0u);
  GVCli second;
  uint32_t error = second.Scan("\\Device\\V1", "\\a");
  EXPECT_TRUE(error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY) << error;
  // Once the first lets go, the second is served.
  first.Disconnect();
  ASSERT_TRUE(server_->WaitSessionsEnded(1));
  EXPECT_EQ(second.Scan("\\Device\\V1", "\\a"), 0u);
}

TEST_F(GVCliTest, ConnectBindsTheNextConnectionOnly) {
  FakeServer& server = Serve();
  GVCli client;
  EXPECT_STREQ(client.GetPipeName(), "\\\\.\\pipe\\GVServerNamedPipe");
  EXPECT_EQ(client.Scan("\\Device\\V1", "\\a"), 0u);
  // A second server's name while the pipe is open: the open pipe stays.
  EXPECT_EQ(client.Connect("OTHERSRV"), 0u);
  EXPECT_STREQ(client.GetPipeName(), "\\\\OTHERSRV\\pipe\\GVServerNamedPipe");
  EXPECT_EQ(client.Scan("\\Device\\V1", "\\b"), 0u);
  client.Disconnect();
  ASSERT_TRUE(server.WaitSessionsEnded(1));
  server.Stop();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(GVCliTest, ServerNamesThatWouldChangeThePipeAreRefused) {
  const std::string tooLong(240, 'S');
  const char* names[] = {"", "a\\b", "srv/x", "\\\\SRV", tooLong.c_str()};
  for (const char* name : names) {
    GVCli client;
    EXPECT_EQ(client.Connect(name), uint32_t(ERROR_INVALID_NAME)) << name;
    EXPECT_STREQ(client.GetPipeName(), "") << name;
    GravonelDbRec r;
    EXPECT_EQ(client.Get(&r), uint32_t(ERROR_INVALID_NAME)) << name;
  }
}

TEST(GVCliMessages, ErrorTexts) {
  char buffer[256];
  uint32_t n = GVCli::CvtErrorCodeToMsg(2, buffer, sizeof buffer);
  EXPECT_GT(n, 0u);
  EXPECT_EQ(std::strlen(buffer), n);
  EXPECT_EQ(GVCli::CvtErrorCodeToMsg(2, nullptr, 10), uint32_t(ERROR_INVALID_PARAMETER));
  char tiny[2] = {'x', 'x'};
  EXPECT_EQ(GVCli::CvtErrorCodeToMsg(2, tiny, 2), 0u);
  EXPECT_EQ(tiny[0], '\0');
  EXPECT_EQ(GVCli::CvtErrorCodeToMsg(0xDEAD, buffer, sizeof buffer), 0u);
  // The server's answer for a damaged policy database names that database,
  // not the registry.
  n = GVCli::CvtErrorCodeToMsg(ERROR_BADDB, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer),
            "The quota server's policy database (Policy.dat) is damaged; the event log says what is wrong.");
  EXPECT_EQ(std::strlen(buffer), n);
  char short_buffer[20] = "x";
  EXPECT_EQ(GVCli::CvtErrorCodeToMsg(ERROR_BADDB, short_buffer, sizeof short_buffer), 0u);
  EXPECT_EQ(short_buffer[0], '\0');
  // Its refusal of a quota on a file says that a quota applies to a folder.
  n = GVCli::CvtErrorCodeToMsg(ERROR_DIRECTORY, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), "The object is a file: a quota applies to a folder.");
  EXPECT_EQ(std::strlen(buffer), n);
  std::strcpy(short_buffer, "x");
  EXPECT_EQ(GVCli::CvtErrorCodeToMsg(ERROR_DIRECTORY, short_buffer, sizeof short_buffer), 0u);
  EXPECT_EQ(short_buffer[0], '\0');
}

}  // namespace
