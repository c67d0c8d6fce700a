// The service frame of GVSrv as the service control and its files see it:
// the start-up's request log, the logging switch and a start that cannot
// find the install directory.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ServerFixture.h"
#include "gv/PolicyStore.h"
#include "gvsvc/ProductKey.h"
#include "win32/Security.h"

namespace {

using gvsrvtest::RawClient;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FrameTest : public gvsrvtest::ServerTest {
 protected:
  // Sends code 24 and code 16, then stops the service; the request log.
  std::string RequestsAndLog() {
    RawClient client;
    EXPECT_EQ(client.Open(), 0u);
    client.SendHeader(gv::GVUserInfo);
    client.Receive();
    client.SendHeader(gv::GVGetDevices);
    client.Receive();
    client.SendHeader(gv::GVDisconnect);
    client.Close();
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(GvWaitServiceState(service_, SERVICE_STOPPED, 20000));
    return ReadAll(root_ / "Program Files" / "Gravonel" / "bin" / "GVServer.log");
  }
};

class LoggingOnTest : public FrameTest {
  void Configure() override { SetText(gvsvc::kProductKey, "ServerLogging", "ENABLED"); }
};

TEST_F(LoggingOnTest, RequestsAreLogged) {
  std::string log = RequestsAndLog();
  EXPECT_EQ(Count(log, "GVServer Started."), 1u) << log;
  EXPECT_EQ(Count(log, "GVUserInfo."), 1u) << log;
  EXPECT_EQ(Count(log, "GVGetDevices."), 1u) << log;
  EXPECT_EQ(Count(log, "Disconnect from client."), 0u) << "code 12 ends the session without a failed read";
}

class LoggingYesTest : public FrameTest {
  void Configure() override { SetText(gvsvc::kProductKey, "ServerLogging", "yes"); }
};

TEST_F(LoggingYesTest, OnlyEnabledTurnsLoggingOnButTheStartIsAlwaysLogged) {
  std::string log = RequestsAndLog();
  EXPECT_EQ(Count(log, "GVServer Started."), 1u) << log;
  EXPECT_EQ(Count(log, "GVUserInfo"), 0u) << log;
}

class NoInstallDirectoryTest : public FrameTest {
  void SetUp() override {
    start_ = false;
    FrameTest::SetUp();
  }
  void Configure() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, gvsvc::kProductKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(key, "GRAVONEL_DIR"), ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(NoInstallDirectoryTest, TheServiceEndsWithAnErrorEventBeforeAnyPipe) {
  StartServiceA(service_, 0, nullptr);  // the process may end before or after its dispatcher connects
  SERVICE_STATUS status{};
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(QueryServiceStatus(service_, &status));
    if (status.dwCurrentState == SERVICE_STOPPED) break;
    ::usleep(10000);
  }
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(std::filesystem::exists(root_ / "run" / "pipe" / "GVServerNamedPipe"));
  std::string events = ReadAll(root_ / "log" / "Application.evtlog");
  EXPECT_NE(events.find("GRAVONEL_DIR"), std::string::npos) << events;
  EXPECT_NE(events.find("Gravonel"), std::string::npos) << events;
}

}  // namespace

namespace {

class PipeTakenTest : public FrameTest {
  void SetUp() override {
    start_ = false;
    FrameTest::SetUp();
  }
};

TEST_F(PipeTakenTest, AListenerThatCannotMakeThePipeStopsTheServiceWithItsError) {
  // Another process serves the pipe's name already.
  static SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE squatter = CreateNamedPipeA(gvsrvtest::kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                     1, 8, 8, 0, &sa);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  StartServiceA(service_, 0, nullptr);
  SERVICE_STATUS status{};
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(QueryServiceStatus(service_, &status));
    if (status.dwCurrentState == SERVICE_STOPPED) break;
    ::usleep(10000);
  }
  CloseHandle(squatter);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_ACCESS_DENIED);
  EXPECT_NE(ReadAll(root_ / "log" / "Application.evtlog").find("Error CreateNamedPipe"), std::string::npos);
}

// A quota recorded for a folder of a volume that is not mounted (the
// volumes are plain folders here, mounted by no machine, and no filter
// answers) is not called gone, though the folder is not found where the
// volume would be: the start says it could not read the filter and judges
// no quota.
class UnmountedVolumeTest : public FrameTest {
 protected:
  void Configure() override {
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName("\\Device\\Harddisk0\\Partition1", "\\elsewhere");
    record.SetFileOwner(nullptr);
    record.SetPermQuota(1 << 20);
    ASSERT_EQ(gv::PolicyStore().Save(&record), 0u);
  }
};

TEST_F(UnmountedVolumeTest, AQuotaOnAVolumeNotMountedIsNotCalledGone) {
  const std::string said = "The filter could not be put in line with the policy database";
  std::string events;
  for (int i = 0; i < 6000 && Count(events, said) == 0; ++i) {  // a hang guard, a minute
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = ReadAll(root_ / "log" / "Application.evtlog");
  }
  EXPECT_EQ(Count(events, said), 1u) << events;
  EXPECT_EQ(Count(events, "no longer exists"), 0u) << events;
  EXPECT_EQ(Count(events, "was not put back"), 0u) << events;
}

}  // namespace
