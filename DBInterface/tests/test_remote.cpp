// A quota server of another computer through the remote shell: a second
// machine root on this host plays the far computer, the remote shell is a
// script that runs the far side's "gvmachine pipe-connect" there, and a
// client running as an ordinary account talks to the far GVSrv, which sees
// that account.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ServerFixture.h"
#include "gv/GVCli.h"

namespace {

// The fixture keeps two machine roots under one temporary directory, and a forked client running
// as kUser asks the far one who it is and which drives there are. SetUp fills far_ and starts the
// far service before it runs the base SetUp, because the script that Configure writes contains
// that path. The client sends its answers back through a pipe as one raw struct, so the parent
// process makes the assertions.
constexpr char kUser[] = "gvsrvtfar";

class RemoteServerTest : public gvsrvtest::ServerTest {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why far_service_ is tested for null there.
    if (::geteuid() != 0) GTEST_SKIP() << "making machines and accounts needs root";
    // An account left by an interrupted run would make useradd fail; the result is ignored because
    // normally there is none to delete.
    std::system((std::string("userdel ") + kUser + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(std::system((std::string("useradd -M -N -s /usr/sbin/nologin ") + kUser).c_str()), 0);
    // The far computer: its own machine root with volumes C: and E:, and its
    // own GVSrv, made and started first.
    far_ = dir_.path() / "far";
    GvInitOptions options;
    options.root = far_.string();
    options.computer = "FARHOST";
    GvVolumeSpec c, e;
    c.letter = 'C';
    e.letter = 'E';
    options.volumes = {c, e};
    std::string summary, error;
    ASSERT_TRUE(GvInitMachine(options, &summary, &error)) << error;
    // The root must be switched before MachineUp and OpenSCManagerA so that they act on the far
    // machine; TearDown switches it again before stopping the far service.
    GvSetMachineRoot(far_);
    far_up_ = std::make_unique<gvtest::MachineUp>();
    ASSERT_TRUE(far_up_->held());
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    const char* bin = std::getenv("GV_BUILD_BIN");
    std::string image = std::string(bin ? bin : "") + "/GVSrv";
    far_service_ = CreateServiceA(manager, "GVServer", "GVServer", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
    CloseServiceHandle(manager);
    ASSERT_NE(far_service_, nullptr);
    ASSERT_TRUE(StartServiceA(far_service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(GvWaitServiceState(far_service_, SERVICE_RUNNING, 60000));
    // Then this computer, whose service the fixture starts.
    gvsrvtest::ServerTest::SetUp();
  }

  void Configure() override {
    SetText("SYSTEM\\Network\\Computers\\FARHOST", "Address", "farhost.example");
    script_ = dir_.path() / "rsh";
    // Arguments "farhost.example gvmachine pipe-connect" pass the check, lose their first two
    // words to the shift, and run the local gvmachine with "pipe-connect" on the far root.
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "[ \"$1\" = farhost.example ] && [ \"$2\" = gvmachine ] || exit 3\n"
                           << "shift 2\n"
                           << "exec env GRAVONEL_MACHINE='" << far_.string() << "' '" << std::getenv("GV_BUILD_BIN")
                           << "/gvmachine' \"$@\"\n";
    // The client is not the script's owner, so others need read and execute permission.
    std::filesystem::permissions(script_, std::filesystem::perms(0755));
  }

  void TearDown() override {
    gvsrvtest::ServerTest::TearDown();
    if (far_service_) {
      GvSetMachineRoot(far_);
      GvStopServiceAndWait(far_service_, 20000);
      CloseServiceHandle(far_service_);
    }
    std::system((std::string("userdel ") + kUser + " >/dev/null 2>&1").c_str());
  }

  std::filesystem::path far_;
  std::unique_ptr<gvtest::MachineUp> far_up_;
  std::filesystem::path script_;
  SC_HANDLE far_service_ = nullptr;
};

TEST_F(RemoteServerTest, TheFarServerAnswersAsTheCallersOwnAccount) {
  passwd* pw = ::getpwnam(kUser);
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // The 0xFFFFFFFF defaults keep a failed Connect from looking like status 0.
  struct Seen {
    uint32_t info = 0xFFFFFFFF;
    char name[260] = "";
    uint32_t devices = 0xFFFFFFFF;
    char drives[260] = "";
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string rsh = script_.string();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The uid goes last, since without root the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    ::setenv("GRAVONEL_RSH", rsh.c_str(), 1);
    Seen s;
    gv::GVCli cli;
    if (cli.Connect("FARHOST") == 0) {
      int admin = 0;
      s.info = cli.UserInfo(s.name, admin);
      s.devices = cli.GetDevices(s.drives, sizeof s.drives);
    }
    // _exit keeps the child from running the parent's test cleanup.
    _exit(::write(fds[1], &s, sizeof s) == sizeof s ? 0 : 3);
  }
  ::close(fds[1]);
  Seen seen;
  ASSERT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seen.info, 0u);
  EXPECT_STREQ(seen.name, (std::string("FARHOST\\") + kUser).c_str()) << "the far server sees the caller";
  EXPECT_EQ(seen.devices, 0u);
  // Each drive takes 4 bytes with its NUL and one more NUL ends the list: 4 + 4 + 1 = 9.
  EXPECT_EQ(std::string(seen.drives, 9), std::string("C:\\\0E:\\\0\0", 9)) << "the far computer's drives";
}

}  // namespace
