// fsclaim on a booted machine, as root, on trees below the mounted C:: a
// directory with /r, a trailing separator, wildcards, a symbolic link and a
// mount set as bait, the owner errors, an unprivileged run, and usage moving
// between owner entries as the quota filter charges the owner changes.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "FilterMachine.h"
#include "nt/Sid.h"
#include "win32/ComputerName.h"

namespace gvsystem {
namespace {

constexpr int64_t kMiB = 1 << 20;

class FsclaimTest : public FilterMachineTest {
 protected:
  // fsclaim's standard output and error together; its exit code must be
  // exit_code.
  std::string Fsclaim(const std::string& args, const std::string& cwd = "", int exit_code = 0) {
    std::string out;
    std::string command = Quote(BuildBin() + "/fsclaim") + " " + args + " 2>&1";
    if (!cwd.empty()) command = "cd " + Quote(cwd) + " && " + command;
    EXPECT_EQ(Sh(command, &out), exit_code) << args << "\n" << out;
    return out;
  }

  std::string C(const std::string& relative) { return MountPoint('C') + "/" + relative; }

  void Make(const std::string& relative, const std::string& text = "x") {
    std::filesystem::create_directories(std::filesystem::path(C(relative)).parent_path());
    std::ofstream(C(relative)) << text;
  }

  static uid_t OwnerOf(const std::string& host) {
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
  }

  static uid_t UidOf(const std::string& name) {
    passwd* pw = getpwnam(name.c_str());
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
  }
};

TEST_F(FsclaimTest, DirectoryTreesTrailingSeparatorsAndWildcardsFollowNoLink) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  uid_t uid = UidOf(user.name());
  Make("t/a.txt");
  Make("t/b.exe");
  Make("t/sub/c.exe");
  Make("t/sub/deep/d.txt");
  // Bait: links to a file and a folder outside the volume.
  gvtest::TempDir bait("bait");
  struct { std::string path() const { return p; } std::string p; } outside{bait.path().string()};
  std::string target = outside.path() + "/target";
  std::ofstream(target) << "secret";
  std::filesystem::create_directories(outside.path() + "/dir");
  std::ofstream(outside.path() + "/dir/inner") << "secret";
  ASSERT_EQ(symlink(target.c_str(), C("t/link").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/dir").c_str(), C("t/sub/linkdir").c_str()), 0);
  // Bait: another file system mounted on a folder inside the volume.
  std::filesystem::create_directories(C("t/sub/mnt"));
  ASSERT_EQ(mount("gvbait", C("t/sub/mnt").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{C("t/sub/mnt")};
  std::ofstream(C("t/sub/mnt/inner")) << "other";

  // The link and the mount it could not change make the run fail.
  std::string out = Fsclaim("/f 'C:\\t' /r /o " + user.name() + " /v", "", 1);
  for (const char* name : {"t", "t/a.txt", "t/b.exe", "t/sub", "t/sub/c.exe", "t/sub/deep", "t/sub/deep/d.txt"})
    EXPECT_EQ(OwnerOf(C(name)), uid) << name << "\n" << out;
  EXPECT_NE(out.find("Directory C:\\t, owner changed to " + user.name() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Directory C:\\t\\sub\\deep, owner changed to " + user.name() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("C:\\t\\sub\\deep\\d.txt, owner changed to " + user.name() + "\n"), std::string::npos) << out;
  // The links are reported and left alone, and so are their targets.
  EXPECT_NE(out.find("C:\\t\\link, Access is denied."), std::string::npos) << out;
  EXPECT_EQ(OwnerOf(target), 0u);
  EXPECT_EQ(OwnerOf(outside.path() + "/dir"), 0u);
  EXPECT_EQ(OwnerOf(outside.path() + "/dir/inner"), 0u);
  EXPECT_EQ(OwnerOf(C("t/link")), 0u);
  // The mount is reported and nothing of it changes.
  EXPECT_NE(out.find("C:\\t\\sub\\mnt, Access is denied."), std::string::npos) << out;
  EXPECT_EQ(OwnerOf(C("t/sub/mnt")), 0u);
  EXPECT_EQ(OwnerOf(C("t/sub/mnt/inner")), 0u);
  // Depth first: the folder itself, then its entries in name order.
  EXPECT_LT(out.find("Directory C:\\t,"), out.find("C:\\t\\a.txt,"));
  EXPECT_LT(out.find("Directory C:\\t\\sub,"), out.find("C:\\t\\sub\\c.exe,"));
  EXPECT_LT(out.find("C:\\t\\sub\\deep\\d.txt,"), out.find("C:\\t\\sub\\deep\\d.txt,") + 1);

  // A trailing separator changes what is inside, not the folder; without
  // /r nothing below its folders. Without /v only failures are printed.
  out = Fsclaim("/f 'C:\\t\\' /o SYSTEM", "", 1);
  EXPECT_EQ(out, "C:\\t\\link, Access is denied.\n");
  EXPECT_EQ(OwnerOf(C("t")), uid);
  EXPECT_EQ(OwnerOf(C("t/a.txt")), 0u);
  EXPECT_EQ(OwnerOf(C("t/sub")), 0u);
  EXPECT_EQ(OwnerOf(C("t/sub/c.exe")), uid);

  // A wildcard with a folder part, and one searched in the current folder.
  out = Fsclaim("/f 'C:\\t\\*.EXE' /o " + user.name() + " /v");
  EXPECT_EQ(out, "C:\\t\\b.exe, owner changed to " + user.name() + "\n");
  EXPECT_EQ(OwnerOf(C("t/a.txt")), 0u);
  Fsclaim("/f '*.exe' /o SYSTEM", C("t/sub"));
  EXPECT_EQ(OwnerOf(C("t/sub/c.exe")), 0u);
  EXPECT_EQ(OwnerOf(C("t/b.exe")), uid);

  // "/r" inside a path is part of the path: no recursion below C:/t/reports.
  Make("t/reports/r.txt");
  Make("t/reports/below/x.txt");
  out = Fsclaim("/f C:/t/reports /o " + user.name());
  EXPECT_EQ(OwnerOf(C("t/reports")), uid) << out;
  EXPECT_EQ(OwnerOf(C("t/reports/r.txt")), uid);
  EXPECT_EQ(OwnerOf(C("t/reports/below")), uid);
  EXPECT_EQ(OwnerOf(C("t/reports/below/x.txt")), 0u);

  // An empty folder is a complete walk: nothing more is said.
  std::filesystem::create_directories(C("t/empty"));
  out = Fsclaim("/f 'C:\\t\\empty' /o " + user.name() + " /v");
  EXPECT_EQ(out, "Directory C:\\t\\empty, owner changed to " + user.name() + "\n");
  EXPECT_EQ(OwnerOf(C("t/empty")), uid);
  EXPECT_EQ(Fsclaim("/f 'C:\\t\\empty\\' /r /o SYSTEM"), "");
}

TEST_F(FsclaimTest, BadArgumentsAndOwnersChangeNothing) {
  Make("e/f.txt");
  const std::string usage =
      "\nCommand Syntax:\n\t/f Directory or File Name\n\t/r Recurse into Directory\n\t/o Owner [\\\\Server\\User]\n"
      "\t/v Verbose\nExamples:\n\tfsclaim /f C:\\Tovel /r /o Tovel /v\n"
      "\tfsclaim /f D:\\Utilities\\*.exe /o \"Backup Operator\"\n\tfsclaim /f D:\\ /r /o Administrators\n";
  std::string computer = GvHostComputerName();
  {
    char name[64] = {};
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size)) computer = name;
  }
  struct Case {
    std::string args;
    std::string out;
    int exit_code;
  } cases[] = {
      {"", usage, 0},
      {"--help", usage, 0},
      // A bad command line names what is wrong, then the usage.
      {"/f 'C:\\e'", "fsclaim: the owner is missing (/o)\n" + usage, 2},
      {"/o SYSTEM", "fsclaim: the directory or file name is missing (/f)\n" + usage, 2},
      {"/f 'C:\\e' /o", "fsclaim: /o needs the owner after it\n" + usage, 2},
      {"/F '' /o SYSTEM", "fsclaim: /F needs the directory or file name after it\n" + usage, 2},
      {"/f 'C:\\e' /o SYSTEM /x", "fsclaim: unknown option \"/x\"\n" + usage, 2},
      // Every failure ends the run with 1.
      // An option's value is never read as an option: "/r" is the owner.
      {"/f 'C:\\e' /o /r", "No account name matches the security identifier.\n", 1},
      {"/f 'C:\\e' /o '\\\\SERVER'", "One or more arguments are not correct.\n", 1},
      {"/f 'C:\\e' /o " + Quote(computer), "The security identifier is not valid.\n", 1},
      {"/f 'C:\\e' /o BUILTIN", "The security identifier is not valid.\n", 1},
      {"/f 'C:\\e' /o nosuchaccount9", "No account name matches the security identifier.\n", 1},
      {"/f 'C:\\e' /o " + std::string(300, 'a'), "The file name is too long.\n", 1},
      {"/f 'C:\\missing\\*.x' /o SYSTEM", "The path was not found.\n", 1},
      {"/f 'C:\\e\\nosuchfile.txt' /o SYSTEM", "The file was not found.\n", 1},
      // An account of a computer that is not known is not looked up here.
      {"/f 'C:\\e' /r /o '\\\\NOSUCH\\root'", "The network path was not found.\n", 1},
  };
  for (const Case& c : cases) {
    std::string out = Fsclaim(c.args, "", c.exit_code);
    EXPECT_EQ(out, c.out) << c.args;
  }
  EXPECT_EQ(OwnerOf(C("e/f.txt")), 0u);
  // "\\THIS-COMPUTER\name" looks the name up.
  TestUser user;
  ASSERT_TRUE(user.ok());
  std::string out = Fsclaim("/f 'C:\\e\\f.txt' /o '\\\\" + computer + "\\" + user.name() + "'");
  EXPECT_EQ(out, "");
  EXPECT_EQ(OwnerOf(C("e/f.txt")), UidOf(user.name()));

  // Without the restore right nothing changes.
  std::filesystem::permissions(C("e"), std::filesystem::perms::all);
  std::string run;
  EXPECT_EQ(user.Run(Quote(BuildBin() + "/fsclaim") + " /f 'C:\\e' /r /o SYSTEM 2>&1", &run), 1);
  EXPECT_EQ(run, "The User must have the \"Restore files and Directories\" right\n");
  EXPECT_EQ(OwnerOf(C("e/f.txt")), UidOf(user.name()));
  EXPECT_EQ(OwnerOf(C("e")), 0u);
}

TEST_F(FsclaimTest, UsageMovesBetweenOwnerEntriesAsTheFilterChargesIt) {
  TestUser user, small;
  ASSERT_TRUE(user.ok() && small.ok());
  SID root = GvLocalSystemSid();
  SID other = GvUserSid(UidOf(user.name()));
  SID tight = GvUserSid(UidOf(small.name()));
  ASSERT_EQ(AddQuota("C:\\own", 100 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", root, 100 * kMiB), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", other, 100 * kMiB), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", tight, 1 * kMiB), ERROR_SUCCESS);
  std::string out;
  ASSERT_EQ(Sh("dd if=/dev/zero of=" + Quote(C("own/f")) + " bs=1M count=2 2>&1", &out), 0) << out;
  EXPECT_EQ(OwnerUsage("C:\\own", root), 2 * kMiB);

  out = Fsclaim("/f 'C:\\own\\f' /o " + user.name());
  EXPECT_EQ(out, "");
  EXPECT_EQ(OwnerUsage("C:\\own", root), 0);
  EXPECT_EQ(OwnerUsage("C:\\own", other), 2 * kMiB);
  EXPECT_EQ(Usage("C:\\own"), 2 * kMiB);

  // The filter refuses an owner without room: the error is printed and the
  // charge stays where it was.
  out = Fsclaim("/f 'C:\\own\\*' /o " + small.name(), "", 1);
  EXPECT_EQ(out, "C:\\own\\f, The quota does not allow this operation.\n");
  EXPECT_EQ(OwnerUsage("C:\\own", other), 2 * kMiB);
  EXPECT_EQ(OwnerUsage("C:\\own", tight), 0);
  EXPECT_EQ(OwnerOf(C("own/f")), UidOf(user.name()));
}

}  // namespace
}  // namespace gvsystem
