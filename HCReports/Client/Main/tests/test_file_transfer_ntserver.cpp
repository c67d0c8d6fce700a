// File transfer through the engine's in-process NT server on a temporary
// machine: a script on volume C: copied to another name on it, block by
// block, byte-identical, with the execute bit on the copy only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// A symbolic link in any folder of a transfer's path, or as the file itself,
// is never followed out of the volume, reading or writing: the file outside
// keeps its bytes and mode, and nothing of it is read.
TEST_F(NtServerTransferTest, ALinkAtAnyLevelOfThePathIsNeverFollowed) {
  namespace fs = std::filesystem;
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "a" / "b");
  const fs::path victim = outside / "a" / "b" / "f";
  std::ofstream(victim) << "secret";
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  fs::create_directories(volume_ / "scripts" / "a" / "b");
  std::ofstream(volume_ / "scripts" / "a" / "b" / "f") << "inside";
  const auto src = volume_ / "scripts" / "src.sh";
  std::ofstream(src) << "new bytes";
  fs::create_directory_symlink(outside, volume_ / "l0");
  fs::create_directory_symlink(outside / "a", volume_ / "scripts" / "l1");
  fs::create_directory_symlink(outside / "a" / "b", volume_ / "scripts" / "a" / "l2");
  fs::create_symlink(victim, volume_ / "scripts" / "a" / "b" / "l3");
  struct Case {
    const char* path;
    const char* read_error;
    const char* write_error;
  } cases[] = {
      {"C:\\l0\\a\\b\\f", "leads through a symbolic link", "leads through a symbolic link"},
      {"C:\\scripts\\l1\\b\\f", "leads through a symbolic link", "leads through a symbolic link"},
      {"C:\\scripts\\a\\l2\\f", "leads through a symbolic link", "leads through a symbolic link"},
      {"C:\\scripts\\a\\b\\l3", "you do not have permission to access", "is not a regular file"},
  };
  for (const Case& c : cases) {
    for (int mode : {kOpenReadOnly, kOpenWriteOnly}) {
      ErrorState::Reset(GlobalErrorState());
      Transfer t("");
      TransferOpenBuffer b;
      b.SetPathName(c.path);
      b.SetOpenMode(mode);
      b.SetTransferMode(kTransferBinary);
      const char* pc = t.TransferOpen(b);
      ASSERT_NE(pc, nullptr) << c.path << " mode " << mode;
      EXPECT_NE(std::string(pc).find(mode == kOpenReadOnly ? c.read_error : c.write_error),
                std::string::npos)
          << c.path << ": " << pc;
      EXPECT_EQ(t.IsOpen(), 0u);
    }
    // The same through the server: its write is refused.
    ErrorState::Reset(GlobalErrorState());
    const char* pc = Copy("C:\\scripts\\src.sh", c.path);
    ASSERT_NE(pc, nullptr) << c.path;
    EXPECT_NE(std::string(pc).find(c.write_error), std::string::npos) << c.path << ": " << pc;
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The real folders still work, read and write.
  ErrorState::Reset(GlobalErrorState());
  const char* pc = Copy("C:\\scripts\\a\\b\\f", "C:\\scripts\\a\\b\\g");
  ASSERT_EQ(pc, nullptr) << pc;
  std::ifstream copied(volume_ / "scripts" / "a" / "b" / "g");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "inside");
}

// The server's private transfer folder is made where its engine path names,
// with HALCREN_TMP set (a folder of a volume) or not (the install folder's
// "tmp\Transfer"): never a folder named with backslashes beside the install
// folder or in the working directory.
TEST_F(NtServerTransferTest, ThePrivateFolderIsMadeWhereItsPathNames) {
  namespace fs = std::filesystem;
  const fs::path work = dir_.path() / "cwd";
  fs::create_directories(work);
  // The working directory and the variable are restored on every path.
  struct Restore {
    fs::path cwd = fs::current_path();
    ~Restore() {
      fs::current_path(cwd);
      unsetenv("HALCREN_TMP");
    }
  } restore;
  fs::current_path(work);
  const auto src = volume_ / "scripts" / "s.sh";
  std::ofstream(src) << "echo\n";
  struct Case {
    const char* halcren_tmp;  // null: unset
    fs::path folder;
    const char* target;
  } cases[] = {
      {nullptr, root_ / "Program Files" / "Gravonel" / "tmp" / "Transfer", "C:\\scripts\\c1.sh"},
      {"C:\\xfer\\", volume_ / "xfer", "C:\\scripts\\c2.sh"},
      {"C:\\xfer2", volume_ / "xfer2", "C:\\scripts\\c3.sh"},
  };
  for (const Case& c : cases) {
    if (c.halcren_tmp != nullptr) {
      setenv("HALCREN_TMP", c.halcren_tmp, 1);
    } else {
      unsetenv("HALCREN_TMP");
    }
    ErrorState::Reset(GlobalErrorState());
    // A connection of its own, so the server is made anew under the setting.
    object_mgr om;
    Server_Communication_interface sci;
    Transfer t("");
    const char* pc = t.TransferToSrv("C:\\scripts\\s.sh", c.target, kTransferBinary, &entry_.entry, &om, &sci);
    EXPECT_EQ(pc, nullptr) << (c.halcren_tmp ? c.halcren_tmp : "unset") << ": " << pc;
    struct stat st {};
    EXPECT_EQ(::lstat(c.folder.c_str(), &st), 0) << c.folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.folder;
  }
  std::vector<std::string> beside, here;
  for (const auto& e : fs::directory_iterator(root_ / "Program Files")) beside.push_back(e.path().filename());
  for (const auto& e : fs::directory_iterator(work)) here.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"Gravonel"});
  EXPECT_TRUE(here.empty()) << here.front();
}

}  // namespace
}  // namespace hc
