// GVPolicy as a service of the service control, on a machine root of its
// own (no quota server, no filter): crafted messages from a writer of the
// local system account give their exact lines, an ordinary account cannot
// write, the 21st over-long message stops the service, a stop ends it
// cleanly, and a start that cannot get its folder or its pipe stops it.
// Needs root (the machine's registry and its services belong to root).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PolicyTestKit.h"
#include "gvtest/MachineUp.h"
#include "win32/Error.h"
#include "win32/Security.h"
#include "win32/Service.h"

namespace {

using policytest::ConnectAsNobody;
using policytest::Count;
using policytest::Message;
using policytest::PipeWriter;
using policytest::WaitFor;

// Runs the real GVPolicy binary under the service control and judges it from outside, by its exit
// code, its event log, its own log file and its captured output. SetUp registers the service
// without starting it, so a test can first write product settings or occupy the pipe, then start
// it and send messages through a PipeWriter. What the service does shows up later than the call
// that caused it, so the helpers poll instead of looking once. The output is searched for
// sanitizer reports only after the service has stopped.
class PolicyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "GVPolicy runs as a root service on a machine only root may make";
    const char* bin = std::getenv("GV_BUILD_BIN");
    ASSERT_NE(bin, nullptr);
    image_ = std::string(bin) + "/GVPolicy";
    ASSERT_EQ(::access(image_.c_str(), X_OK), 0) << image_;
    ASSERT_TRUE(machine_.ok()) << machine_.error();
    // Made only after the machine root is known to be good, and before the service is registered
    // and started.
    machine_up_ = std::make_unique<gvtest::MachineUp>();
    ASSERT_TRUE(machine_up_->held());
    GvSetPipeWaitLimit(20000);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    // Demand start leaves the service registered but idle, so each test chooses the moment it
    // starts.
    service_ = CreateServiceA(manager_, "GVPolicy", "Gravonel policy service", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image_.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr) << GetLastError();
  }

  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed, so either handle may still be null. The
    // stop matters for a test that ends with the service running, or that failed halfway; it comes
    // while the machine is still up, since the members are destroyed only later.
    if (service_) {
      GvStopServiceAndWait(service_, 30000);
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
  }

  void StartAndWaitRunning() {
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError() << "\n" << Output();
    ASSERT_TRUE(GvWaitServiceState(service_, SERVICE_RUNNING, 60000)) << GetLastError() << "\n" << Output();
  }

  SERVICE_STATUS Status() {
    // Zeroed so that a query that fills nothing in reads as state 0, which is neither
    // SERVICE_STOPPED (1) nor SERVICE_RUNNING (4).
    SERVICE_STATUS status{};
    QueryServiceStatus(service_, &status);
    return status;
  }

  // Waits until the service reports stopped (or 30 s).
  bool Stopped() {
    return WaitFor([&] { return Status().dwCurrentState == SERVICE_STOPPED; }, 30000);
  }

  void Connect(PipeWriter* writer) {
    DWORD rc = 0;
    // Only a busy pipe is worth another try. Any other code, success included, ends the wait at
    // once, and the next check then accepts nothing but 0.
    ASSERT_TRUE(WaitFor([&] { return (rc = writer->Connect()) != ERROR_PIPE_BUSY; })) << rc;
    ASSERT_EQ(rc, 0u);
  }

  std::string Output() const { return policytest::ReadAll(machine_.root() / "log" / "GVPolicy.out"); }
  std::string Log() const { return policytest::ReadAll(machine_.Bin() / "GVPolicy.log"); }
  // The event's text as the event log holds it (as written).
  static std::string Event(const std::string& text) { return "Service GVPolicy;  " + text; }
  bool LogHas(const std::string& text) {
    // A log line has a leading tab and a closing period that the event text lacks, so callers pass
    // the text without its period: "X" is looked for as a tab, "Service GVPolicy;  X." and a line
    // end. The count must be exactly 1, so a line logged twice fails as a missing one does.
    std::string line = "\tService GVPolicy;  " + text + ".\n";
    return WaitFor([&] { return Count(Log(), line) == 1; });
  }

  // Whether any process holds the file open.
  static bool HeldOpen(const std::filesystem::path& path) {
    std::error_code ec;
    // The links under /proc name the resolved path, so a symbolic link anywhere in the given path
    // would otherwise make the comparison miss.
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, ec);
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code fd_ec;
      // Entries of /proc that are not processes have no fd folder, and a process may end during
      // the scan. With an error code the iterator then starts at its end and the entry is passed
      // over instead of throwing.
      for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == file) return true;
      }
    }
    return false;
  }

  // The service process ran clean: no sanitizer report in its output. Its
  // output is read once no process writes it any more: the service's
  // process reports stopped before it ends, and its sanitizers report as
  // it ends.
  void ExpectCleanOutput() {
    EXPECT_TRUE(WaitFor([&] { return !HeldOpen(machine_.root() / "log" / "GVPolicy.out"); }, 30000))
        << "the service's process never ended";
    std::string out = Output();
    EXPECT_EQ(Count(out, "AddressSanitizer"), 0u) << out;
    EXPECT_EQ(Count(out, "runtime error"), 0u) << out;
    EXPECT_EQ(Count(out, "LeakSanitizer"), 0u) << out;
    EXPECT_EQ(Count(out, "ThreadSanitizer"), 0u) << out;
  }

  // Declared before machine_up_ and therefore destroyed after it: the root outlasts the running
  // machine built on it.
  policytest::MachineRoot machine_;
  std::unique_ptr<gvtest::MachineUp> machine_up_;  // services start only in a running machine
  std::string image_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(PolicyServiceTest, CraftedMessagesGiveTheirLinesAndAStopEndsTheServiceCleanly) {
  // The checks through LogHas read GVPolicy.log, which the other tests leave alone; they look in
  // the event log and do not set this.
  machine_.SetProductText("PolicyLogging", "Enabled");
  StartAndWaitRunning();
  // Proves that HeldOpen can see this file at all. With a wrong path it would return false every
  // time, and the wait in ExpectCleanOutput would pass without waiting.
  EXPECT_TRUE(HeldOpen(machine_.root() / "log" / "GVPolicy.out")) << "the running service writes its output";
  PipeWriter writer;
  Connect(&writer);
  QUOTA_SERVER_MESSAGE refused = Message(eGVMsgWriteRefused, "\\home\\ann", "\\home\\ann\\movie.mkv", 5000000);
  refused.flags = QSM_OWNER_ENTRY;
  // Account 65534 must come back by name, as "nobody", for both the user and the file owner in the
  // line expected below.
  policytest::PutSid(refused.owner_sid, policytest::UserSid(65534));
  policytest::PutSid(refused.file_owner_sid, policytest::UserSid(65534));
  ASSERT_TRUE(writer.Send(refused));
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\projects\\old")));
  ASSERT_TRUE(writer.Send(policytest::RenameMessage("\\a", "\\b")));
  // The object gains its volume, \home\ann becoming C:\home\ann, while the file name stays as it
  // was sent and 5000000 is printed with a plain B.
  const std::string refused_line =
      "OverDraft quota exceeded for user nobody on object C:\\home\\ann. The file name \\home\\ann\\movie.mkv. The "
      "file owner is nobody. The current space used is 5000000B";
  EXPECT_TRUE(LogHas(refused_line)) << Log();
  // Without a quota server the delete and the rename fail, and say so.
  EXPECT_TRUE(LogHas("Error Deleting Record C:\\projects\\old, User <Default>, 2")) << Log();
  EXPECT_TRUE(LogHas("Error Renaming Record C:\\a, Owner <Default>")) << Log();
  std::string events = machine_.EventLog();
  EXPECT_EQ(Count(events, Event(refused_line)), 1u) << events;
  EXPECT_EQ(Count(events, Event("Error Deleting Record C:\\projects\\old, User <Default>, 2")), 1u) << events;
  writer.Close();

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(Status().dwWin32ExitCode, 0u);
  // Polled because the process may outlive its stopped report for a moment; the pipe shows as a
  // file under the machine root.
  EXPECT_TRUE(WaitFor([&] { return ::access((machine_.root() / "run" / "pipe" / "GvDriverToServerConduit").c_str(),
                                            F_OK) != 0; }))
      << "the pipe went with the service";
  ExpectCleanOutput();
}

TEST_F(PolicyServiceTest, AnOrdinaryAccountCannotWrite) {
  StartAndWaitRunning();
  // The service is already running here, so the refusal comes from the access check and not from a
  // missing pipe.
  EXPECT_EQ(ConnectAsNobody(), ERROR_ACCESS_DENIED);
  // The local system still writes.
  PipeWriter writer;
  Connect(&writer);
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\still")));
  EXPECT_TRUE(WaitFor([&] {
    return Count(machine_.EventLog(), Event("Error Deleting Record C:\\still, User <Default>, 2")) == 1;
  }));
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(PolicyServiceTest, MessagesOfAnyContentAndShorterSizesLeaveTheServiceRunning) {
  StartAndWaitRunning();
  PipeWriter writer;
  Connect(&writer);
  // The fixed seed gives the same bytes and sizes on every run, so a failure at a given i can be
  // repeated.
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(sizeof(QUOTA_SERVER_MESSAGE));
  for (int i = 0; i < 120; ++i) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    bytes[0] = static_cast<uint8_t>(i % 7);  // every type, and one past them
    bytes[1] = 0;
    // Every fourth message is cut to between 1 byte and the full size, never empty and never
    // over-long, so none counts toward the over-long limit. As 4 and 7 share no factor, each of
    // the seven type values is sent both cut and whole within 28 rounds.
    size_t size = i % 4 == 0 ? 1 + random() % bytes.size() : bytes.size();
    ASSERT_TRUE(writer.Send(bytes.data(), size)) << i;
  }
  // A well-formed message after the noise: its event shows that the service still reads and acts,
  // not merely that its state says running.
  ASSERT_TRUE(writer.Send(Message(eGVMsgObjectDeleted, "\\after-noise")));
  EXPECT_TRUE(WaitFor([&] {
    return Count(machine_.EventLog(), Event("Error Deleting Record C:\\after-noise, User <Default>, 2")) == 1;
  }, 60000)) << Output();
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  writer.Close();
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(Stopped());
  ExpectCleanOutput();
}

TEST_F(PolicyServiceTest, TheTwentyFirstOverLongMessageStopsTheService) {
  StartAndWaitRunning();
  // One byte more than the structure is the smallest size that counts as over-long.
  std::vector<char> long_message(sizeof(QUOTA_SERVER_MESSAGE) + 1, 0);
  for (int i = 1; i <= 21; ++i) {
    PipeWriter writer;
    // Each over-long message goes over a new connection. The service puts up with 20 of them and
    // gives up at the 21st.
    Connect(&writer);
    ASSERT_TRUE(writer.Send(long_message.data(), long_message.size())) << i;
  }
  ASSERT_TRUE(Stopped()) << Output();
  // ERROR_MORE_DATA is what a message-mode read reports when the message does not fit the buffer.
  EXPECT_EQ(Status().dwWin32ExitCode, ERROR_MORE_DATA);
  EXPECT_EQ(Count(machine_.EventLog(), Event("Attempted to Reconnect to named pipe 20 Times. Exiting Service")), 1u)
      << machine_.EventLog();
  ExpectCleanOutput();
}

TEST_F(PolicyServiceTest, WithoutTheInstallDirectoryTheServiceStopsSayingWhy) {
  machine_.SetProductText("GRAVONEL_DIR", (machine_.root() / "nowhere").string());
  // The start itself must succeed, as the failure shows only afterwards. StartAndWaitRunning would
  // not do, since it insists on a running state that this service need not reach.
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError() << "\n" << Output();
  ASSERT_TRUE(Stopped()) << Output();
  EXPECT_NE(Status().dwWin32ExitCode, 0u);
  // Only the beginning of the event is compared; the detail after the comma is left open.
  EXPECT_EQ(Count(machine_.EventLog(), "Service GVPolicy;  GVDriverMsgInterface, "), 1u) << machine_.EventLog();
  ExpectCleanOutput();
}

TEST_F(PolicyServiceTest, APipeThatAnotherProgramHoldsStopsTheService) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  // A limit of one instance, taken before the service starts, leaves no room for the service's own
  // pipe of that name.
  HANDLE taken = CreateNamedPipeA("\\\\.\\pipe\\GvDriverToServerConduit", PIPE_ACCESS_INBOUND,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 4096, 0, &sa);
  ASSERT_NE(taken, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError() << "\n" << Output();
  ASSERT_TRUE(Stopped()) << Output();
  EXPECT_NE(Status().dwWin32ExitCode, 0u);
  EXPECT_EQ(Count(machine_.EventLog(), "Service GVPolicy;  Error Creating Named Pipe"), 1u) << machine_.EventLog();
  // Held until the service has stopped; closing it sooner would free the name and could let the
  // service start normally.
  CloseHandle(taken);
  ExpectCleanOutput();
}

}  // namespace
