// The message interface and its reader in this process, on a machine root of
// their own: the event pipe's guard and descriptors, the limit messages'
// lines, whole messages only, reconnecting, the counted failures that end
// the reader, a stop while it waits, the failures of work handed out, and a
// hung quota server that holds up only the workers.
// A writer must be the local system account, so these tests need root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "PolicyService.h"
#include "PolicyTestKit.h"
#include "gv/ServerCommunication.h"
#include "gvpolicy/GVDriverMsgInterface.h"
#include "gvsvc/Log.h"
#include "gvsvc/ServiceEvent.h"
#include "nt/Clock.h"
#include "win32/Error.h"
#include "win32/File.h"

namespace {

using gvpolicy::GVDriverMsgInterface;
using policytest::ConnectAsNobody;
using policytest::Count;
using policytest::Message;
using policytest::PipeWriter;
using policytest::WaitFor;

// Descriptors of this process that a program it starts would inherit.
std::set<int> InheritableDescriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only the local system account (root) may write the event pipe";
    ASSERT_TRUE(machine_.ok()) << machine_.error();
    gvsvc::SetServiceEventName("GVPolicy");
  }

  void TearDown() override {
    if (interface_) interface_->RequestStop();
    if (reader_.joinable()) reader_.join();
    interface_.reset();
    gvsvc::SetServiceRequestLog(nullptr, nullptr, nullptr);
    log_.reset();
    gvpolicy::FailWorkItemAllocationsForTests(0);
    gvpolicy::WorkerPool::FailThreadStartsForTests(0);
  }

  // Builds the service log and the interface, as the service body does.
  void Construct() {
    log_ = std::make_unique<gvsvc::Log>(LogPath().c_str(), gvsvc::kLogNameAsGiven, 1024, 1048576, 1, 0);
    gvsvc::SetServiceRequestLog(log_.get(), gvpolicy::LockLogFile, gvpolicy::UnlockLogFile);
    interface_ = std::make_unique<GVDriverMsgInterface>(log_.get());
    ASSERT_EQ(interface_->ConstructionError(), 0u);
  }

  void StartReader() {
    reader_ = std::thread([this] {
      result_ = interface_->ReadMessages();
      done_ = true;
    });
  }

  // Connects a writer, waiting while the reader's one instance is still
  // taken by the writer before.
  void Connect(PipeWriter* writer) {
    DWORD rc = 0;
    ASSERT_TRUE(WaitFor([&] { return (rc = writer->Connect()) != ERROR_PIPE_BUSY; })) << rc;
    ASSERT_EQ(rc, 0u);
  }

  // Waits until the event log holds the event once (backslashes doubled
  // there).
  bool EventHas(const std::string& text) {
    const std::string escaped = "Service GVPolicy;  " + text;  // the event log holds it as written
    return WaitFor([&] { return Count(machine_.EventLog(), escaped) >= 1; }) &&
           Count(machine_.EventLog(), escaped) == 1;
  }

  std::string LogPath() const { return (machine_.Bin() / "GVPolicy.log").string(); }
  std::string Log() const { return policytest::ReadAll(LogPath()); }
  // Waits until the log holds the line (time stamp and tab before it).
  bool LogHas(const std::string& text, size_t times = 1) {
    std::string line = "\tService GVPolicy;  " + text + ".\n";
    return WaitFor([&] { return Count(Log(), line) >= times; }) && Count(Log(), line) == times;
  }

  policytest::MachineRoot machine_;
  std::unique_ptr<gvsvc::Log> log_;
  std::unique_ptr<GVDriverMsgInterface> interface_;
  std::thread reader_;
  std::atomic<DWORD> result_{0xFFFFFFFF};
  std::atomic<bool> done_{false};
};

class LoggingReaderTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    machine_.SetProductText("PolicyLogging", "ENABLED");
    Construct();
  }
};

TEST_F(ReaderTest, OnlyTheLocalSystemMayWriteAndNoProgramInheritsThePipe) {
  std::set<int> before = InheritableDescriptors();
  Construct();
  struct stat st{};
  ASSERT_EQ(::stat((machine_.root() / "run" / "pipe" / "GvDriverToServerConduit").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\connected")));
  ASSERT_TRUE(EventHas("Error Deleting Record C:\\connected, User <Default>, 2"));
  EXPECT_EQ(InheritableDescriptors(), before) << "the listening and the connected socket are close-on-exec";

  // An ordinary account is refused, and the reader goes on.
  EXPECT_EQ(ConnectAsNobody(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\after")));
  EXPECT_TRUE(EventHas("Error Deleting Record C:\\after, User <Default>, 2"));
  EXPECT_FALSE(done_);
}

// A limit message of an owner entry: owner "nobody", file owner the
// administrators group, each named without its domain.
QUOTA_SERVER_MESSAGE LimitMessage(uint16_t type) {
  QUOTA_SERVER_MESSAGE m = Message(type, "\\data", "\\data\\big.bin", 123456);
  m.flags = QSM_OWNER_ENTRY;
  policytest::PutSid(m.owner_sid, policytest::UserSid(65534));
  policytest::PutSid(m.file_owner_sid, GvAdministratorsSid());
  return m;
}

TEST_F(LoggingReaderTest, LimitMessagesWriteTheirLinesToTheLogAndTheEventLog) {
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  ASSERT_TRUE(writer.Send(LimitMessage(eGVMsgPermQuotaExceeded)));
  ASSERT_TRUE(writer.Send(LimitMessage(eGVMsgWriteRefused)));
  ASSERT_TRUE(writer.Send(LimitMessage(eGVMsgOverDraftExceeded)));
  const std::string lines[] = {
      "Perm quota exceeded for user nobody on object C:\\data, The file name is \\data\\big.bin. The file owner is "
      "Administrators. The current used space is 123456B",
      "OverDraft quota exceeded for user nobody on object C:\\data. The file name \\data\\big.bin. The file owner "
      "is Administrators. The current space used is 123456B",
      "OverDraft quota exceeded but allowed for user nobody on object C:\\data. The file name is \\data\\big.bin. "
      "The file owner is Administrators. The current space used is 123456B",
  };
  for (const std::string& line : lines) {
    EXPECT_TRUE(LogHas(line)) << Log();
    EXPECT_TRUE(EventHas(line)) << machine_.EventLog();
  }
}

TEST_F(ReaderTest, WithoutLoggingLimitMessagesLeaveNoTrace) {
  for (const char* value : {"yes", "", "enabled!"}) {
    SCOPED_TRACE(value);
    machine_.SetProductText("PolicyLogging", value);
    Construct();
    StartReader();
    PipeWriter writer;
    Connect(&writer);
    for (uint16_t type : {eGVMsgPermQuotaExceeded, eGVMsgWriteRefused, eGVMsgOverDraftExceeded}) {
      ASSERT_TRUE(writer.Send(LimitMessage(type)));
    }
    // A message after them shows they were read.
    ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, std::string("\\mark") + value)));
    ASSERT_TRUE(EventHas(std::string("Error Deleting Record C:\\mark") + value + ", User <Default>, 2"));
    EXPECT_EQ(Count(machine_.EventLog(), "quota exceeded"), 0u);
    EXPECT_EQ(Count(Log(), "quota exceeded"), 0u);
    EXPECT_EQ(Count(Log(), "Error Deleting Record"), 0u) << "lines of workers follow the switch too";
    writer.Close();
    interface_->RequestStop();
    reader_.join();
    EXPECT_EQ(result_, 0u);
    interface_.reset();
  }
}

TEST_F(LoggingReaderTest, OnlyWholeMessagesAreTaken) {
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  std::vector<char> bytes(sizeof(QUOTA_SERVER_MESSAGE), 0);
  for (size_t size : {size_t{1}, size_t{100}, sizeof(QUOTA_SERVER_MESSAGE) - 1}) {
    bytes.assign(size, 0);
    bytes[0] = eGVMsgObjectDeleted;
    ASSERT_TRUE(writer.Send(bytes.data(), size));
  }
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\whole")));
  EXPECT_TRUE(LogHas("Error Deleting Record C:\\whole, User <Default>, 2")) << Log();
  EXPECT_EQ(Count(Log(), "Discarded a message of 100 bytes"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "Discarded a message of 1526 bytes"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "Error Deleting Record"), 1u) << "no part message became work";
  EXPECT_FALSE(done_);
}

TEST_F(LoggingReaderTest, AWriterThatConnectsBeforeTheReaderWaitsIsRead) {
  PipeWriter writer;
  Connect(&writer);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\early")));
  StartReader();
  EXPECT_TRUE(LogHas("Error Deleting Record C:\\early, User <Default>, 2")) << Log();
  EXPECT_EQ(Count(Log(), "Error connecting to named pipe"), 0u);
  EXPECT_FALSE(done_);
}

TEST_F(LoggingReaderTest, AWriterThatCameAndWentBeforeTheReaderLookedIsNoError) {
  {
    PipeWriter gone;
    Connect(&gone);
  }
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\next")));
  EXPECT_TRUE(LogHas("Error Deleting Record C:\\next, User <Default>, 2")) << Log();
  EXPECT_EQ(Count(Log(), "Error connecting to named pipe"), 0u);
  EXPECT_FALSE(done_);
}

TEST_F(LoggingReaderTest, TheServiceTextsOfTheLocalSystemAccount) {
  EXPECT_EQ(interface_->LoggingSwitch(), 1);
  EXPECT_STREQ(interface_->ServiceDomain(), "NT AUTHORITY") << "a domain other than this computer's stays";
  EXPECT_STREQ(interface_->ComputerUncName(), "\\\\FILESRV");
  EXPECT_EQ(interface_->GetLog(), log_.get());
}

TEST_F(LoggingReaderTest, AWriterThatGoesAfterEveryMessageIsNeverCounted) {
  StartReader();
  for (int i = 0; i < 30; ++i) {
    PipeWriter writer;
    Connect(&writer);
    ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\again")));
    writer.Close();
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), "C:\\again") == static_cast<size_t>(i + 1); })) << i;
  }
  EXPECT_FALSE(done_);
}

TEST_F(LoggingReaderTest, TheTwentyFirstOverLongMessageEndsTheReader) {
  StartReader();
  std::vector<char> long_message(sizeof(QUOTA_SERVER_MESSAGE) + 73, 0);
  long_message[0] = eGVMsgObjectDeleted;
  for (int i = 1; i <= 21; ++i) {
    PipeWriter writer;
    Connect(&writer);
    ASSERT_TRUE(writer.Send(long_message.data(), long_message.size())) << i;
    writer.Close();
    if (i < 21) {
      ASSERT_FALSE(WaitFor([&] { return done_.load(); }, 50)) << "ended after " << i;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
  EXPECT_EQ(result_, ERROR_MORE_DATA);
  EXPECT_TRUE(LogHas("Attempted to Reconnect to named pipe 20 Times. Exiting Service")) << Log();
  EXPECT_EQ(Count(Log(), "Error Deleting Record"), 0u) << "no part of a long message became work";
}

TEST_F(ReaderTest, AStopEndsTheReaderWhereverItWaits) {
  // Waiting for a writer.
  Construct();
  StartReader();
  ASSERT_FALSE(WaitFor([&] { return done_.load(); }, 100));
  interface_->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return done_.load(); }, 5000));
  EXPECT_EQ(result_, 0u);
  reader_.join();
  interface_.reset();

  // Waiting for the connected writer's next message.
  done_ = false;
  Construct();
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\one")));
  ASSERT_TRUE(EventHas("Error Deleting Record C:\\one, User <Default>, 2"));
  interface_->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return done_.load(); }, 5000));
  EXPECT_EQ(result_, 0u);
  EXPECT_EQ(Count(machine_.EventLog(), "Error connecting to named pipe"), 0u);
}

TEST_F(LoggingReaderTest, NoMemoryForWorkEndsTheReaderWithAnError) {
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  gvpolicy::FailWorkItemAllocationsForTests(1);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\nomemory")));
  ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
  EXPECT_EQ(result_, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(LogHas("Error Allocating Memory"));
}

TEST_F(LoggingReaderTest, AWorkerThatCannotStartLosesOnlyItsOwnMessage) {
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  gvpolicy::WorkerPool::FailThreadStartsForTests(1);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\lost")));
  ASSERT_TRUE(LogHas("Error Creating Thread"));
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\kept")));
  EXPECT_TRUE(LogHas("Error Deleting Record C:\\kept, User <Default>, 2"));
  EXPECT_EQ(Count(Log(), "C:\\lost"), 0u);
  EXPECT_FALSE(done_);
}

// One object renamed again and again writes one line an interval, and the
// rest as one count when the interval ends (here: when the service stops).
TEST_F(LoggingReaderTest, AnObjectsRenamesAreOneLineAndACount) {
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  for (int i = 0; i < 50; ++i) {
    QUOTA_SERVER_MESSAGE m = policytest::RenameMessage("\\r" + std::to_string(i), "\\r" + std::to_string(i + 1));
    m.flags = 7u << QSM_RECORD_ID_SHIFT;
    ASSERT_TRUE(writer.Send(m));
  }
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\after")));
  ASSERT_TRUE(LogHas("Error Deleting Record C:\\after, User <Default>, 2"));
  interface_->RequestStop();
  reader_.join();
  ASSERT_TRUE(interface_->StopWorkers(5000));
  EXPECT_EQ(Count(Log(), "Renaming Record") + Count(Log(), "Renamed object C:\\r0 to"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "Renamed object C:\\r1 49 more time(s) within 60 seconds, last to C:\\r50"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "C:\\r2"), 0u) << "no rename of the burst said one by one";
}

TEST_F(LoggingReaderTest, WithoutAQuotaServerWorkersReportDeletesAndRenamesAndDropThresholds) {
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  ASSERT_TRUE(writer.Send(Message(eGVMsgThresholdExceeded, "\\data", "\\data\\f", 600, 1)));
  ASSERT_TRUE(writer.Send(policytest::RenameMessage("\\old", "\\new")));
  ASSERT_TRUE(writer.Send(Message(77, "\\strange")));
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\last")));
  EXPECT_TRUE(LogHas("Error Renaming Record C:\\old, Owner <Default>"));
  EXPECT_TRUE(LogHas("Error Deleting Record C:\\last, User <Default>, 2"));
  interface_->RequestStop();
  reader_.join();
  ASSERT_TRUE(interface_->StopWorkers(5000));
  EXPECT_EQ(Count(Log(), "eGVMsgThresholdExceeded"), 0u) << "no record: nothing to act on, nothing written";
  EXPECT_EQ(Count(Log(), "strange"), 0u);
}

}  // namespace

namespace {

TEST_F(LoggingReaderTest, TheInterfaceGoesOnlyAfterItsRunningWorkersEnd) {
  // A quota server that takes requests and never answers: the worker's
  // delete waits for it until the pipe wait limit.
  GvSetPipeWaitLimit(1500);
  HANDLE silent = CreateNamedPipeA("\\\\.\\pipe\\GVServerNamedPipe", PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 4, 8, 8, 0, nullptr);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE) << GetLastError();
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\slow")));
  ASSERT_TRUE(WaitFor([&] { return ConnectNamedPipe(silent, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }));
  interface_->RequestStop();
  reader_.join();
  EXPECT_EQ(result_, 0u);
  EXPECT_EQ(Count(Log(), "C:\\slow"), 0u) << "the worker still waits for its server";
  interface_.reset();
  EXPECT_EQ(Count(Log(), "Error Deleting Record C:\\slow, User <Default>, "), 1u)
      << "the worker finished before the interface went";
  CloseHandle(silent);
  GvSetPipeWaitLimit(300000);
}

}  // namespace

namespace {

// A quota server stand-in on "\\.\pipe\GVServerNamedPipe": it takes
// connections and requests, and while hung it answers none of them (a
// client waits up to the pipe wait limit, 300 s). Released, it answers every
// request with "not found" (2) and records the object path of each Get of a
// base record.
class HungQuotaServer {
 public:
  explicit HungQuotaServer(int instances) {
    for (int i = 0; i < instances; ++i) {
      HANDLE h = CreateNamedPipeA("\\\\.\\pipe\\GVServerNamedPipe", PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, instances, 4096, 4096, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        error_ = GetLastError();
        return;
      }
      handles_.push_back(h);
      threads_.emplace_back([this, h] { Serve(h); });
    }
  }
  ~HungQuotaServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      released_ = true;
    }
    changed_.notify_all();
    for (HANDLE h : handles_) CloseHandle(h);
    for (std::thread& t : threads_) t.join();
  }
  DWORD error() const { return error_; }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Requests received while hung, not yet answered.
  int Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  std::set<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  // The object path of every Get, in the order they came.
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  void Serve(HANDLE h) {
    for (;;) {
      if (!ConnectNamedPipe(h, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      for (;;) {
        gv::GVServerCommunicationBoolRec header;
        DWORD read = 0;
        if (!ReadFile(h, &header, sizeof header, &read, nullptr) || read != sizeof header) break;
        if (header._uiCode == gv::GVDisconnect) break;
        gv::GVServerCommunicationGenericRec body;
        const bool deletes = header._uiCode == gv::GVDelete__1 || header._uiCode == gv::GVDeleteById;
        if (header._uiCode == gv::GVGet__6 || deletes) {
          if (!ReadFile(h, &body, sizeof body, &read, nullptr) || read != sizeof body) break;
        }
        {
          std::unique_lock<std::mutex> lock(mutex_);
          ++waiting_;
          changed_.wait(lock, [&] { return released_; });
          --waiting_;
          if (stopping_) break;
          if (header._uiCode == gv::GVGet__6) {
            body.TerminateTexts();
            paths_.insert(body._acPath);
            order_.push_back(body._acPath);
          }
        }
        DWORD written = 0;
        if (header._uiCode == gv::GVGet__6) {
          gv::GVServerCommunicationBaseDbRec reply;
          reply._uiStatus = ERROR_FILE_NOT_FOUND;
          WriteFile(h, &reply, sizeof reply, &written, nullptr);
        } else {
          gv::GVServerCommunicationBoolRec reply;
          reply._uiStatus = deletes ? ERROR_FILE_NOT_FOUND : gv::kGVStatusUnknownRequest;
          WriteFile(h, &reply, sizeof reply, &written, nullptr);
        }
      }
      DisconnectNamedPipe(h);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  int waiting_ = 0;
  std::set<std::string> paths_;
  std::vector<std::string> order_;
  std::vector<HANDLE> handles_;
  std::vector<std::thread> threads_;
  DWORD error_ = 0;
};

TEST_F(LoggingReaderTest, AHungQuotaServerNeverHoldsTheReader) {
  HungQuotaServer server(16);
  ASSERT_EQ(server.error(), 0u);
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  // A burst of threshold crossings, each of an entry of its own.
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(writer.Send(Message(eGVMsgThresholdExceeded, "\\t" + std::to_string(i), "\\f", 600, 1))) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return server.Waiting() >= 1; })) << "a worker's request waits for the server";
  // The reader's own lines and later messages go on while workers wait.
  ASSERT_TRUE(writer.Send(LimitMessage(eGVMsgPermQuotaExceeded)));
  std::vector<char> part(100, 0);
  ASSERT_TRUE(writer.Send(part.data(), part.size()));
  EXPECT_TRUE(LogHas("Perm quota exceeded for user nobody on object C:\\data, The file name is \\data\\big.bin. The "
                     "file owner is Administrators. The current used space is 123456B"))
      << Log();
  EXPECT_TRUE(LogHas("Discarded a message of 100 bytes, a message has 1527 bytes")) << Log();
  EXPECT_GE(server.Waiting(), 1) << "the server is still hung";
  EXPECT_TRUE(server.Paths().empty());

  // The server answers again: every crossing of the burst reaches it.
  server.Release();
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\after")));
  EXPECT_TRUE(LogHas("Error Deleting Record C:\\after, User <Default>, 2")) << Log();
  EXPECT_TRUE(WaitFor([&] { return server.Paths().size() == kBurst; }, 60000)) << server.Paths().size();
  std::set<std::string> paths = server.Paths();
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(paths.count("\\t" + std::to_string(i)), 1u) << i;
  interface_->RequestStop();
  reader_.join();
  EXPECT_TRUE(interface_->StopWorkers(20000));
  EXPECT_FALSE(done_ && result_ != 0u);
}

// A threshold crossing caused by the account uid.
QUOTA_SERVER_MESSAGE CrossingBy(uint32_t uid, const std::string& path, uint8_t level) {
  QUOTA_SERVER_MESSAGE m = Message(eGVMsgThresholdExceeded, path, path + "\\big.bin", 600000, level);
  policytest::PutSid(m.user_sid, policytest::UserSid(uid));
  return m;
}

size_t Lines(const std::string& text) { return Count(text, "\n"); }

// One account crosses the five thresholds of its folder 2,000 times, then
// another account crosses a threshold of another folder once: each of the
// flood's thresholds acts once (its first crossing), the other folder's
// crossing is handled after no more than those five, and the repeats are
// said once, with their count, when the interval ends on the clock.
TEST_F(LoggingReaderTest, OneAccountsFloodActsOncePerThresholdAndTheOtherFolderIsNotQueuedBehindIt) {
  struct Unpin {
    ~Unpin() { GvSetClock(std::nullopt); }
  } unpin;
  const GvTime start(std::chrono::seconds(1700000000));
  GvSetClock(start);
  HungQuotaServer server(16);
  ASSERT_EQ(server.error(), 0u);
  server.Release();
  // The reader reads the interval when the interface is built.
  ASSERT_EQ(interface_->RepeatSeconds(), gvpolicy::kDefaultRepeatSeconds);
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  const size_t lines_before = Lines(machine_.EventLog());
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    for (uint8_t level = 1; level <= 5; ++level) ASSERT_TRUE(writer.Send(CrossingBy(5001, "\\fl", level)));
  }
  ASSERT_TRUE(writer.Send(CrossingBy(5002, "\\vic", 1)));
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\after")));
  ASSERT_TRUE(LogHas("Error Deleting Record C:\\after, User <Default>, 2")) << Log();
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::string> now = server.Order();
    return std::count(now.begin(), now.end(), "\\vic") == 1;
  }));
  std::vector<std::string> order = server.Order();
  size_t victim_at = std::find(order.begin(), order.end(), "\\vic") - order.begin();
  EXPECT_LE(victim_at, 5u) << "the other folder waited behind " << victim_at << " of the flood's crossings";
  EXPECT_EQ(std::count(order.begin(), order.end(), "\\fl"), 5) << "once per threshold";
  EXPECT_EQ(Count(machine_.EventLog(), "held back"), 0u) << "not before the interval ends";

  // The interval ends: one line per threshold with its count.
  GvSetClock(start + std::chrono::seconds(gvpolicy::kDefaultRepeatSeconds));
  for (int level = 1; level <= 5; ++level) {
    EXPECT_TRUE(EventHas("Threshold " + std::to_string(level) + " of C:\\fl, User <Default> was crossed " +
                         std::to_string(kRounds - 1) +
                         " more time(s) within 60 seconds after its actions ran; those crossings were held back"))
        << machine_.EventLog();
  }
  // The fake server has no entry of either folder: each is said once,
  // however often its thresholds act.
  EXPECT_EQ(Count(machine_.EventLog(), "but the quota server has no such quota entry"), 2u) << machine_.EventLog();
  EXPECT_LE(Lines(machine_.EventLog()) - lines_before, 5u + 1u + 2u) << machine_.EventLog();
  // After it the next crossing acts again.
  ASSERT_TRUE(writer.Send(CrossingBy(5001, "\\fl", 1)));
  EXPECT_TRUE(WaitFor([&] {
    std::vector<std::string> now = server.Order();
    return std::count(now.begin(), now.end(), "\\fl") == 6;
  }));
  interface_->RequestStop();
  reader_.join();
  EXPECT_TRUE(interface_->StopWorkers(20000));
}

// Repeats still held when the service stops are said on the way out.
TEST_F(LoggingReaderTest, RepeatsHeldAtAStopAreSaid) {
  HungQuotaServer server(4);
  ASSERT_EQ(server.error(), 0u);
  server.Release();
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.Send(CrossingBy(5001, "\\fl", 2)));
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\after")));
  ASSERT_TRUE(LogHas("Error Deleting Record C:\\after, User <Default>, 2")) << Log();
  interface_->RequestStop();
  reader_.join();
  EXPECT_TRUE(EventHas("Threshold 2 of C:\\fl, User <Default> was crossed 2 more time(s) within 60 seconds after "
                       "its actions ran; those crossings were held back"))
      << machine_.EventLog();
  EXPECT_TRUE(interface_->StopWorkers(20000));
}

// A crossing whose entry cannot be had is never lost without a word: with
// no quota server each crossing is said with its threshold (it does not
// come back while usage stays above it); a server without the entry is said
// once per entry, whichever of its thresholds comes first.
TEST_F(LoggingReaderTest, ACrossingThatFindsNoServerOrNoEntryIsSaid) {
  StartReader();
  PipeWriter writer;
  Connect(&writer);
  const std::string stopped = " was crossed while the quota server GVServer was not running: its actions did not run";
  for (uint8_t level : {1, 2}) ASSERT_TRUE(writer.Send(CrossingBy(5001, "\\down", level)));
  for (int level : {1, 2}) {
    EXPECT_TRUE(EventHas("Threshold " + std::to_string(level) + " of C:\\down, User <Default>" + stopped))
        << machine_.EventLog();
  }

  HungQuotaServer server(4);
  ASSERT_EQ(server.error(), 0u);
  server.Release();
  for (uint8_t level : {1, 2, 3}) ASSERT_TRUE(writer.Send(CrossingBy(5001, "\\none", level)));
  ASSERT_TRUE(writer.Send(CrossingBy(5002, "\\other", 1)));
  ASSERT_TRUE(WaitFor([&] { return server.Order().size() == 4; })) << server.Order().size();
  interface_->RequestStop();
  reader_.join();
  ASSERT_TRUE(interface_->StopWorkers(20000));
  const std::string log = machine_.EventLog();
  const std::string missing = ", User <Default> was crossed, but the quota server has no such quota entry: its "
                              "actions did not run (said once for this entry)";
  EXPECT_EQ(Count(log, " of C:\\none" + missing), 1u) << log;
  EXPECT_EQ(Count(log, "Threshold 1 of C:\\other" + missing), 1u) << log;
  EXPECT_EQ(Count(log, stopped), 2u) << log;
}

// A repeat interval the reader cannot take (out of range, no number, another
// type than text, longer than the reader reads) is said once when the
// service starts, and 60 seconds are used; the bounds themselves are taken.
TEST_F(ReaderTest, ABadRepeatIntervalIsSaidAndSixtySecondsAreUsed) {
  const std::string kept = "; 60 is used";
  struct Row {
    const char* name;
    std::string text;     // written as a text value, unless dword
    bool dword;           // written as a number value (120) instead
    uint32_t seconds;     // what the service uses
    std::string said;     // the event line's text, none when empty
  };
  const std::string too_long = std::string(gvpolicy::kRepeatTextSize - 2, '0') + "60";  // "60" with leading zeros
  const Row rows[] = {
      {"too large", "86401", false, 60, "ThresholdRepeatSeconds \"86401\" is no number of seconds up to 86400" + kept},
      {"negative", "-5", false, 60, "ThresholdRepeatSeconds \"-5\" is no number of seconds up to 86400" + kept},
      {"no number", "1m", false, 60, "ThresholdRepeatSeconds \"1m\" is no number of seconds up to 86400" + kept},
      {"empty", "", false, 60, "ThresholdRepeatSeconds \"\" is no number of seconds up to 86400" + kept},
      {"another type", "", true, 60, "ThresholdRepeatSeconds is not a text value" + kept},
      {"too long", too_long, false, 60,
       "ThresholdRepeatSeconds is longer than 39 characters, no number of seconds up to 86400" + kept},
      {"the upper bound", "86400", false, 86400, ""},
      {"zero", "0", false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvath\\Gravonel\\2.1", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD number = 120;
    LONG rc = row.dword ? RegSetValueExA(key, "ThresholdRepeatSeconds", 0, REG_DWORD,
                                         reinterpret_cast<const BYTE*>(&number), sizeof number)
                        : RegSetValueExA(key, "ThresholdRepeatSeconds", 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(row.text.c_str()),
                                         static_cast<DWORD>(row.text.size() + 1));
    RegCloseKey(key);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    const size_t warnings_before = Count(machine_.EventLog(), "ThresholdRepeatSeconds");
    Construct();
    EXPECT_EQ(interface_->RepeatSeconds(), row.seconds);
    const std::string log = machine_.EventLog();
    if (row.said.empty()) {
      EXPECT_EQ(Count(log, "ThresholdRepeatSeconds"), warnings_before) << log;
    } else {
      EXPECT_EQ(Count(log, "Service GVPolicy;  " + row.said), 1u) << log;
      EXPECT_EQ(Count(log, "ThresholdRepeatSeconds"), warnings_before + 1) << log;
    }
    interface_.reset();
  }
}

}  // namespace
