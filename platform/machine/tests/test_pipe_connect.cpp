// Pipes of another computer, end to end: the client runs the remote shell,
// here a small script that runs "gvmachine pipe-connect" on this machine (a
// loopback "remote"), which joins the local pipe to the shell's stream.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"
#include "win32/Security.h"

namespace fs = std::filesystem;

namespace {

// Runs a named-pipe client against a pretended remote computer. SetUp gives two computer names an
// address in the registry and writes a shell script that stands in for the remote shell; opening
// \\FARHOST\pipe\NAME then runs that script, which starts gvmachine on the same machine root as
// the test. A pipe the test creates locally is therefore the one the far side joins. One test
// follows messages both ways, the other checks the error codes of failed opens.
class RemotePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the computer table is in HKEY_LOCAL_MACHINE, which only root may change";
    root_ = dir_.path() / "machine";
    fs::create_directories(root_);
    GvSetMachineRoot(root_);
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    GvSetPipeWaitLimit(20000);
    SetAddress("FARHOST", "farhost.example");
    // The leading hyphen would make a remote shell read this address as an option; the error test
    // expects such a computer to be refused with ERROR_BAD_NETPATH.
    SetAddress("BADHOST", "-oProxyCommand=x");
    // The remote shell: checks its words, notes its environment, and runs the
    // far side's command here.
    const char* bin = std::getenv("GV_BUILD_BIN");
    // Without GV_BUILD_BIN, gvmachine is looked for beside the test executable.
    fs::path folder = bin && *bin ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path();
    script_ = dir_.path() / "rsh";
    // The script records its environment before checking its words, so the record exists even when
    // it exits with 3. "shift 3" drops -x, the host and gvmachine, leaving pipe-connect and what
    // follows as arguments. The machine root is written into the script because the client does
    // not hand its own environment on. The temporary stream closes at the end of this statement,
    // so the file is complete before it is run.
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "env > '" << (dir_.path() / "env").string() << "'\n"
                           << "[ \"$1\" = -x ] && [ \"$2\" = farhost.example ] && [ \"$3\" = gvmachine ] && "
                              "[ \"$4\" = pipe-connect ] || exit 3\n"
                           << "shift 3\n"
                           << "exec env GRAVONEL_MACHINE='" << root_.string() << "' '" << (folder / "gvmachine").string()
                           << "' \"$@\"\n";
    fs::permissions(script_, fs::perms::owner_all);
    // The value is a command with an argument: the script must receive -x as its own first word,
    // ahead of the address.
    setenv("GRAVONEL_RSH", (script_.string() + " -x").c_str(), 1);
  }
  void TearDown() override { unsetenv("GRAVONEL_RSH"); }

  static void SetAddress(const std::string& computer, const std::string& address) {
    HKEY key = nullptr;
    std::string path = "SYSTEM\\Network\\Computers\\" + computer;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating null, as REG_SZ data should: "farhost.example" is stored as
    // 16 bytes.
    RegSetValueExA(key, "Address", 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                   static_cast<DWORD>(address.size() + 1));
    RegCloseKey(key);
  }

  static HANDLE Open(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  gvtest::TempDir dir_{"rpipe"};
  fs::path root_;
  fs::path script_;
};

TEST_F(RemotePipe, MessagesTravelThroughTheRemoteShellWithTheirBoundaries) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  // A present but null DACL grants access to everyone, so the descriptor does not restrict who may
  // open the pipe.
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE server = CreateNamedPipeA("\\\\.\\pipe\\remote", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                   1, 0, 0, 0, &sa);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  std::string first, second;
  std::thread serve([&] {
    BOOL ok = ConnectNamedPipe(server, nullptr);
    // A client that connects before this call makes it fail with ERROR_PIPE_CONNECTED, which still
    // means a usable connection.
    if (!ok && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char buf[64];
    DWORD n = 0;
    // The buffer could hold both messages, so getting "one" and "two!" from separate reads shows
    // that the boundaries survived the stream.
    if (ReadFile(server, buf, sizeof buf, &n, nullptr)) first.assign(buf, n);
    if (ReadFile(server, buf, sizeof buf, &n, nullptr)) second.assign(buf, n);
    WriteFile(server, "0123456789", 10, &n, nullptr);
  });
  HANDLE client = Open("\\\\FARHOST\\pipe\\remote");
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(client, "one", 3, &n, nullptr));
  ASSERT_TRUE(WriteFile(client, "two!", 4, &n, nullptr));
  // Four bytes are too few for the ten-byte reply: the reads give "0123" and "4567" with
  // ERROR_MORE_DATA, then "89" with success.
  char part[4];
  EXPECT_FALSE(ReadFile(client, part, sizeof part, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(part, n), "0123");
  EXPECT_FALSE(ReadFile(client, part, sizeof part, &n, nullptr));
  EXPECT_TRUE(ReadFile(client, part, sizeof part, &n, nullptr));
  EXPECT_EQ(std::string(part, n), "89");
  // The thread writes first and second, so they may be read only after the join.
  serve.join();
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "two!");
  DWORD state = 0;
  // The test never sets a read mode on the client; the partial reads above depend on it being
  // message mode already.
  EXPECT_TRUE(GetNamedPipeHandleStateA(client, &state, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(state, PIPE_READMODE_MESSAGE);
  EXPECT_TRUE(CloseHandle(client));
  CloseHandle(server);

  // The shell saw a clean environment: nothing of this process's own.
  std::ifstream env(dir_.path() / "env");
  std::stringstream text;
  text << env.rdbuf();
  EXPECT_NE(text.str().find("PATH=/usr/local/bin:/usr/bin:/bin"), std::string::npos) << text.str();
  // SetUp put this variable and XDG_CONFIG_HOME into the test's own environment, so finding either
  // here would mean it was inherited.
  EXPECT_EQ(text.str().find("GRAVONEL_RSH"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("XDG_CONFIG_HOME"), std::string::npos) << text.str();
}

TEST_F(RemotePipe, FarSideErrorsAndBadComputersAreReported) {
  struct Case {
    const char* name;
    DWORD code;
  };
  // Only the first case needs an answer from the far side, where no such pipe exists. NOSUCHHOST
  // has no registry entry, and the last two pipe names are refused as names.
  for (const Case& c : {Case{"\\\\FARHOST\\pipe\\nobody", ERROR_FILE_NOT_FOUND},
                        Case{"\\\\NOSUCHHOST\\pipe\\remote", ERROR_BAD_NETPATH},
                        Case{"\\\\BADHOST\\pipe\\remote", ERROR_BAD_NETPATH},
                        Case{"\\\\FARHOST\\pipe\\a;rm", ERROR_INVALID_NAME},
                        Case{"\\\\FARHOST\\pipe\\..", ERROR_INVALID_NAME}}) {
    // Neighbouring cases expect the same code, so a value left by the previous one could otherwise
    // pass for this one's.
    SetLastError(0);
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.code) << c.name;
  }
  // A shell that cannot reach the far side.
  setenv("GRAVONEL_RSH", "/bin/false", 1);
  // /bin/false exits at once without output, and the client must report that like an unknown
  // computer, not as a missing pipe.
  EXPECT_EQ(Open("\\\\FARHOST\\pipe\\remote"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

}  // namespace
