// File transfer through the engine's in-process NT server on a temporary
// machine: a script on volume C: copied to another name on it, block by
// block, byte-identical, with the execute bit on the copy only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "TestEntry.h"
#include "gvtest/TempDir.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/ReplyDispatcher.h"
#include "hc/Transfer.h"
#include "machine/Command.h"
#include "nt/Machine.h"

namespace hc {
namespace {

class NtServerTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "gvmachine init makes root-owned folders and needs root";
    root_ = dir_.path() / "m";
    std::ostringstream out, err;
    ASSERT_EQ(GvMachineMain({"init", "--root", root_.string(), "--volume", "C:"}, out, err), 0)
        << err.str();
    GvSetMachineRoot(root_);
    volume_ = root_ / "volumes" / "C";
    std::filesystem::create_directories(volume_ / "scripts");
    unsetenv("HALCREN_TMP");
    ErrorState::Reset(GlobalErrorState());
    InstallReplyDispatcher();
    NT_Server::Install();
  }

  const char* Copy(const char* from, const char* to) {
    Transfer t("");
    return t.TransferToSrv(from, to, kTransferBinary, &entry_.entry, &om_, &sci_);
  }

  gvtest::TempDir dir_{"ntxfer"};
  std::filesystem::path root_, volume_;
  testentry::TestEntry entry_{9, {{"", "C:\\scripts"}}};
  object_mgr om_;
  Server_Communication_interface sci_;
};

TEST_F(NtServerTransferTest, ScriptIsCopiedInProcessWithTheExecuteBitOnTheCopyOnly) {
  std::string bytes(40000, '\0');
  std::mt19937 gen(7);
  for (char& c : bytes) c = static_cast<char>(gen());
  const auto src = volume_ / "scripts" / "script.sh";
  std::ofstream(src, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(src.c_str(), 0644), 0);

  const char* pc = Copy("C:\\scripts\\script.sh", "C:\\scripts\\copy.sh");
  ASSERT_EQ(pc, nullptr) << pc;
  const auto dst = volume_ / "scripts" / "copy.sh";
  std::ifstream in(dst, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The server's transfer folder is the install directory's private one.
  const auto folder = root_ / "Program Files" / "Gravonel" / "tmp" / "Transfer";
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NtServerTransferTest, AFailedServerOpenIsTheCopysResult) {
  const auto src = volume_ / "scripts" / "script.sh";
  std::ofstream(src) << "echo hi\n";
  // The target names a folder: not a regular file.
  std::filesystem::create_directories(volume_ / "scripts" / "dir.sh");
  const char* pc = Copy("C:\\scripts\\script.sh", "C:\\scripts\\dir.sh");
  ASSERT_NE(pc, nullptr);
  EXPECT_NE(std::string(pc).find("is not a regular file"), std::string::npos) << pc;
}

}  // namespace
}  // namespace hc
