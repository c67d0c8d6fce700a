/*
 * Runs the gvmachine commands as a user would and checks the exit code, the printed text and what
 * is left on disk and in the registry. A test passes an argument list to a child process or
 * straight to GvMachineMain, then points this process at the resulting machine with
 * GvSetMachineRoot before it reads values back. The exit codes expected here are 0 for success, 2
 * for a malformed command line and 1 for a well-formed request that cannot be carried out.
 * Refusals are mostly paired with a check that nothing was created or altered, so init has to
 * validate before it writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "gvtest/LargeGroup.h"
#include "gvtest/TempDir.h"
#include "machine/Command.h"
#include "machine/Init.h"
#include "nt/Machine.h"
#include "nt/Sid.h"
#include "win32/ComputerName.h"
#include "win32/LanMan.h"
#include "win32/MailProfile.h"
#include "win32/Registry.h"
#include "win32/Security.h"

namespace fs = std::filesystem;

namespace {

// Result of one run. RunInProcess keeps the two streams apart; after RunProgram err is empty and
// the error text is found in out. A code of -1 means the program could not be started or did not
// exit normally.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the gvmachine program itself.
// env: assignments put before the program ("NAME='value' ").
Outcome RunProgram(const std::vector<std::string>& args, const std::string& env = "") {
  // The program is built beside this test.
  const char* bin = std::getenv("GV_BUILD_BIN");
  // GV_BUILD_BIN wins when it is set and not empty. Otherwise the link to the running executable
  // gives the folder, so the result does not depend on the current directory.
  fs::path folder = bin && *bin ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path();
  // env is joined directly to the program path, so it must end with a space. It may also be a
  // command prefix such as "env -u NAME ".
  std::string command = env + (folder / "gvmachine").string();
  // Single quotes make the shell pass spaces, backslashes and "#" through untouched. An argument
  // must therefore hold no single quote itself.
  for (const std::string& a : args) command += " '" + a + "'";
  // popen reads standard output alone, so error text has to be folded into it to be seen at all.
  command += " 2>&1";
  Outcome run{0, "", ""};
  FILE* pipe = popen(command.c_str(), "r");
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe)) run.out += buf;
  // pclose waits for the child and returns its wait status. If popen failed, the status of -1 does
  // not count as a normal exit, so the code becomes -1 and cannot be mistaken for one of the
  // program's own.
  int status = pipe ? pclose(pipe) : -1;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Shares this process's state with the command, which a child process would not see: the look-up
// fault set in a later test works only through this path. args begins with the command word,
// without a program name.
Outcome RunInProcess(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = GvMachineMain(args, out, err);
  return {code, out.str(), err.str()};
}

// A file that cannot be opened reads as an empty string, so callers that must tell the two apart
// check the size or existence as well.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask keeps the sticky and set-id bits along with the permissions, which lets 01777 be told
// from 0777. A path that cannot be read gives 0, which no expected mode equals.
mode_t ModeOf(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Reads a string value below HKEY_LOCAL_MACHINE. The two markers separate a key that cannot be
// opened from a key that is there but yields no such value, and the tests rely on that difference.
std::string Text(const std::string& key, const char* name) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<no key>";
  char buf[512] = {};
  DWORD size = sizeof buf;
  LONG rc = RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? buf : "<missing>";
}

// Reads a number below HKEY_LOCAL_MACHINE. 0xFFFFFFFF comes back when the key cannot be opened; it
// differs from every number expected here, including the 0 and 1 of "Removable".
DWORD Dword(const std::string& key, const char* name) {
  HKEY h = nullptr;
  DWORD value = 0xFFFFFFFF, size = sizeof value;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return value;
  RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(h);
  return value;
}

// Gives each test its own temporary folder. root_ is only a path inside it and is not created, so
// init starts from a place that does not exist unless the test makes it first.
class MachineInit : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so the bodies can assume root.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "gvmachine init makes root-owned folders and needs root";
  }
  gvtest::TempDir dir_{"gvinit"};
  // Must stay declared after dir_: members are initialised in order of declaration, and this one
  // reads dir_.path().
  fs::path root_ = dir_.path() / "machine";
};

}  // namespace

// Takes one machine through creation, a refused second init and a forced one. The program runs as
// a child each time while this process reads the registry, so the values must travel through the
// files on disk.
TEST_F(MachineInit, EmptyFolderThenRefusedThenForced) {
  Outcome first = RunProgram({"init", "--root", root_.string(), "--computer", "fileserver1"});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_NE(first.out.find("computer FILESERVER1"), std::string::npos) << first.out;

  // The empty path stands for the machine root itself. Note the pair disks (0700) and disks/C
  // (01777): the volume folder is open to everyone, and it is the closed parent that keeps other
  // users from reaching it directly.
  struct Expected {
    const char* path;
    mode_t mode;
  } folders[] = {{"", 0755},
                 {"registry", 0755},
                 {"SystemRoot/system32/drivers", 0755},
                 {"Program Files/Gravonel/bin", 0755},
                 {"Program Files/Gravonel/output", 0755},
                 {"disks", 0700},
                 {"disks/C", 01777},
                 {"volumes/C", 0755},
                 {"run", 0755},
                 {"run/pipe", 0755},
                 {"run/mailslot", 0755},
                 {"run/services", 0755},
                 {"log", 0755},
                 {"secrets", 0700},
                 {"secrets/machine.key", 0600},
                 {"registry/HKLM.reg", 0644}};
  for (const Expected& e : folders) EXPECT_EQ(ModeOf(root_ / e.path), e.mode) << e.path;
  // Kept until the end of the test, where the key must be the same after --force.
  std::string key = ReadFile(root_ / "secrets/machine.key");
  EXPECT_EQ(key.size(), 32u);

  // The child has no effect on this process's own machine root, so it has to be set here before
  // the first registry read.
  GvSetMachineRoot(root_);
  EXPECT_EQ(Text(kGvComputerNameKey, kGvComputerNameValue), "FILESERVER1");
  // No --volume was given, so these are the defaults: a single C: with NTFS, 4096-byte clusters,
  // its backing under disks and its mount point under volumes.
  const std::string c = "SYSTEM\\Volumes\\C:";
  EXPECT_EQ(Text(c, "Device"), "\\Device\\Harddisk0\\Partition1");
  EXPECT_EQ(Text(c, "FileSystem"), "NTFS");
  EXPECT_EQ(Dword(c, "ClusterSize"), 4096u);
  EXPECT_EQ(Text(c, "Backing"), (root_ / "disks/C").string());
  EXPECT_EQ(Text(c, "MountPoint"), (root_ / "volumes/C").string());
  EXPECT_EQ(Dword(c, "Removable"), 0u);
  EXPECT_EQ(Text("SOFTWARE\\Corvath\\Gravonel\\2.1", "GRAVONEL_DIR"), (root_ / "Program Files/Gravonel").string());
  EXPECT_EQ(Text("SOFTWARE\\Corvath\\Gravonel\\2.0", "GRAVONEL_DIR"), (root_ / "Program Files/Gravonel").string());
  // Root's own group makes root an administrator; the version the build
  // knows is what the About box and the server's properties show.
  EXPECT_EQ(Text("SECURITY", "AdministratorsGroup"), "root");
  EXPECT_NE(first.out.find("administrators group root"), std::string::npos) << first.out;
  const std::string productKey = "SOFTWARE\\Corvath\\Gravonel\\2.1";
  EXPECT_EQ(Text(productKey, "CurrentVersion"), GV_PRODUCT_VERSION);
  EXPECT_EQ(Text(productKey, "ReleaseBuild"), GV_RELEASE_BUILD);
  EXPECT_EQ(Text(productKey, "ProductType"), "Server");
  EXPECT_EQ(Text(productKey, "RegisteredOwner"), "");
  EXPECT_EQ(Text(productKey, "RegisteredOrganization"), "");

  // Settings made after init, to see that --force keeps them.
  {
    HKEY security = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, KEY_ALL_ACCESS, &security), 0);
    // The size counts the terminating NUL: 2 characters and 1 for "#0", and likewise 7 and 1 for
    // "enabled" below.
    ASSERT_EQ(RegSetValueExA(security, "AdministratorsGroup", 0, REG_SZ, reinterpret_cast<const BYTE*>("#0"), 3), 0);
    RegCloseKey(security);
  }
  HKEY product = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath\\Gravonel\\2.1", 0, KEY_ALL_ACCESS, &product), 0);
  ASSERT_EQ(RegSetValueExA(product, "ServerLogging", 0, REG_SZ, reinterpret_cast<const BYTE*>("enabled"), 8), 0);
  RegCloseKey(product);
  // Taken after the two settings above, so the comparison shows that the refused run leaves them
  // and the rest of the hive byte for byte as they were.
  std::string hive = ReadFile(root_ / "registry/HKLM.reg");

  Outcome again = RunProgram({"init", "--root", root_.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.out.find("already exists"), std::string::npos) << again.out;
  EXPECT_EQ(ReadFile(root_ / "registry/HKLM.reg"), hive);

  fs::path backing = dir_.path() / "fatdisk";
  // The volume list given with --force replaces the old one and is not merged with it: C:
  // disappears and only D: is left. The letter is upper-cased, FAT without a cluster option gets
  // 32768, and the missing backing folder is made with mode 01777.
  Outcome forced = RunProgram({"init", "--root", root_.string(), "--force", "--computer", "other", "--volume",
                           "d:=" + backing.string() + ",FAT,removable"});
  ASSERT_EQ(forced.code, 0) << forced.out;
  EXPECT_EQ(Text(kGvComputerNameKey, kGvComputerNameValue), "OTHER");
  EXPECT_EQ(Text(c, "Device"), "<no key>");
  const std::string d = "SYSTEM\\Volumes\\D:";
  EXPECT_EQ(Text(d, "FileSystem"), "FAT");
  EXPECT_EQ(Dword(d, "ClusterSize"), 32768u);
  EXPECT_EQ(Text(d, "Backing"), backing.string());
  EXPECT_EQ(Dword(d, "Removable"), 1u);
  EXPECT_EQ(ModeOf(backing), 01777u);
  EXPECT_EQ(Text("SOFTWARE\\Corvath\\Gravonel\\2.1", "ServerLogging"), "enabled");
  // No --admin-group was given to the forced run, so the stored group stays and does not fall back
  // to the default "root" of the first run.
  EXPECT_EQ(Text("SECURITY", "AdministratorsGroup"), "#0");
  EXPECT_EQ(ReadFile(root_ / "secrets/machine.key"), key);
}

// Covers the short forms of a volume. "C:" takes every default, "e:,fat,cluster=4096" shows that
// case does not matter and that an explicit size overrides FAT's 32768, and "F:=,cluster=65536"
// shows that an empty backing is accepted.
TEST_F(MachineInit, DefaultsAndClusterSizes) {
  Outcome run = RunInProcess({"init", "--root=" + root_.string(), "--volume", "C:", "--volume", "e:,fat,cluster=4096",
                          "--volume", "F:=,cluster=65536"});
  ASSERT_EQ(run.code, 0) << run.err;
  GvSetMachineRoot(root_);
  EXPECT_EQ(Text(kGvComputerNameKey, kGvComputerNameValue), GvHostComputerName());
  // The disk number follows the volume's place among those given, not its letter: C: is first and
  // takes 0, so E: takes 1.
  EXPECT_EQ(Text("SYSTEM\\Volumes\\E:", "Device"), "\\Device\\Harddisk1\\Partition1");
  EXPECT_EQ(Dword("SYSTEM\\Volumes\\E:", "ClusterSize"), 4096u);
  EXPECT_EQ(Text("SYSTEM\\Volumes\\E:", "Backing"), (root_ / "disks/E").string());
  EXPECT_EQ(Dword("SYSTEM\\Volumes\\F:", "ClusterSize"), 65536u);
  EXPECT_EQ(Text("SYSTEM\\Volumes\\F:", "FileSystem"), "NTFS");
}

// Three refusals that come from the state of the disk, so the code is 1 and not 2. Each one must
// happen before init creates anything.
TEST_F(MachineInit, RefusesPlacesThatAreNotFreshMachines) {
  fs::create_directories(root_);
  std::ofstream(root_ / "precious.txt") << "keep me";
  Outcome busy = RunInProcess({"init", "--root", root_.string()});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("not empty"), std::string::npos) << busy.err;
  EXPECT_FALSE(fs::exists(root_ / "registry"));

  fs::path other = dir_.path() / "damaged";
  fs::create_directories(other / "registry");
  std::ofstream(other / "registry/HKLM.reg") << "Windows Registry Editor Version 5.00\n\n\"v\"=\"x\"\n";
  Outcome damaged = RunInProcess({"init", "--root", other.string(), "--force"});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_NE(damaged.err.find("HKLM.reg line 3: value before any key"), std::string::npos) << damaged.err;
  EXPECT_FALSE(fs::exists(other / "secrets"));

  fs::path file = dir_.path() / "afile";
  std::ofstream(file) << "x";
  // The backing names a regular file. m2 must not appear, so volumes are checked before the root
  // folder is made.
  Outcome notFolder = RunInProcess({"init", "--root", (dir_.path() / "m2").string(), "--volume", "C:=" + file.string()});
  EXPECT_EQ(notFolder.code, 1);
  EXPECT_NE(notFolder.err.find("is not a folder"), std::string::npos) << notFolder.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "m2"));
}

// A group that cannot be resolved gives code 1, whether the name is unknown or the "#" number is
// malformed. Neither attempt leaves a root behind, which is why the same root_ can be used for the
// successful run.
TEST_F(MachineInit, AdministratorsGroupIsTheOneAskedForAndMustExist) {
  Outcome unknown = RunInProcess({"init", "--root", root_.string(), "--admin-group", "no-such-group-gv"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("no such group \"no-such-group-gv\""), std::string::npos) << unknown.err;
  EXPECT_FALSE(fs::exists(root_));
  Outcome bad_gid = RunInProcess({"init", "--root", root_.string(), "--admin-group", "#12x"});
  EXPECT_EQ(bad_gid.code, 1);
  EXPECT_FALSE(fs::exists(root_));

  Outcome made = RunInProcess({"init", "--root", root_.string(), "--admin-group=#0"});
  ASSERT_EQ(made.code, 0) << made.err;
  GvSetMachineRoot(root_);
  // The group is stored as it was typed: "#0" is not turned into the name "root", although both
  // mean gid 0.
  EXPECT_EQ(Text("SECURITY", "AdministratorsGroup"), "#0");
  EXPECT_EQ(GvConfigureAdministrators(), DWORD{ERROR_SUCCESS});
  // Asked for again with --force, the new group replaces the old.
  Outcome forced = RunInProcess({"init", "--root", root_.string(), "--force", "--admin-group", "root"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(Text("SECURITY", "AdministratorsGroup"), "root");
}

// An administrators group with a long member list is the usual case on a
// large site: init takes it, and every process configuring its tokens finds
// it. A name service that cannot be reached is not "no such group": init
// says so, and the configured group stays as it was.
TEST_F(MachineInit, AnAdministratorsGroupWithAHugeMemberListIsFoundAndAFailedLookUpChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "making a group needs root";
  // The group has to exist before init runs, since init looks the name up.
  gvtest::LargeGroup big("nobody", 80 * 1024);
  ASSERT_TRUE(big.ok());
  Outcome made = RunInProcess({"init", "--root", root_.string(), "--admin-group", big.name()});
  ASSERT_EQ(made.code, 0) << made.err;
  GvSetMachineRoot(root_);
  // The administrators gid belongs to the whole process, so the old value is put back at the end.
  // Clearing it before each call shows that a gid found afterwards was set by
  // GvConfigureAdministrators and was not left over.
  std::optional<gid_t> before = GvAdministratorsGid();
  GvSetAdministratorsGid(std::nullopt);
  EXPECT_EQ(GvConfigureAdministrators(), DWORD{ERROR_SUCCESS});
  EXPECT_EQ(GvAdministratorsGid(), std::optional<gid_t>(big.gid()));

  GvSetAdministratorsGid(std::nullopt);
  // Makes account look-ups in this process fail with EIO. The result must be a "server
  // unavailable" error with no gid set, and init must report a failed look-up, not a missing
  // group.
  GvSetAccountLookupFault(EIO);
  EXPECT_EQ(GvConfigureAdministrators(), DWORD{RPC_S_SERVER_UNAVAILABLE});
  EXPECT_EQ(GvAdministratorsGid(), std::nullopt);
  Outcome failed = RunInProcess({"init", "--root", root_.string(), "--force", "--admin-group", "root"});
  // Cleared straight after the run so that no later look-up in this process fails because of it.
  GvSetAccountLookupFault(0);
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("cannot look up the group \"root\""), std::string::npos) << failed.err;
  EXPECT_EQ(Text("SECURITY", "AdministratorsGroup"), big.name());
  GvSetAdministratorsGid(before);
}

// A backing folder is the volume root, which may be opened to every user
// through the mount: users must not reach it past the mount, whatever its
// own mode.
TEST_F(MachineInit, ABackingFolderOtherUsersCanReachIsRefused) {
  fs::path base = dir_.path();
  // Climbs from the temporary folder's parent to "/". If neither group nor others can search one
  // of these folders, no backing below it can be reached and the expected refusals would not
  // occur. For example, 0700 & 0011 is 0 and skips, while 0750 & 0011 is 0010 and goes on.
  for (fs::path folder = base.parent_path();; folder = folder.parent_path()) {
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && (st.st_mode & 0011) == 0)
      GTEST_SKIP() << folder << " above the test's folder is closed to other users already";
    // The parent of "/" is "/" again, so without this the loop would not end.
    if (folder == folder.root_path()) break;
  }
  // Opens the temporary folder itself, so that the modes of the folders below it decide each case.
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  fs::create_directories(base / "open" / "disk");
  fs::create_directories(base / "closed");
  ASSERT_EQ(chmod((base / "closed").c_str(), 0700), 0);
  fs::create_directory_symlink(base / "closed", base / "link");
  struct Case {
    std::string backing;
    bool refused;
  };
  // A path is judged by where it really leads. link/disk lies inside closed and passes, while
  // closed/../open/disk mentions closed but comes out under open and is refused. The link case
  // names the same folder as closed/disk, so by then it finds that folder already made.
  const Case cases[] = {
      {(base / "open" / "disk").string(), true},       // existing, 0700 itself, below open folders
      {(base / "open" / "new" / "disk").string(), true},  // to be made below open folders
      {(base / "closed" / "disk").string(), false},
      {(base / "closed" / "deeper" / "disk").string(), false},
      {(base / "link" / "disk").string(), false},  // through a link to a closed folder
      {(base / "closed" / ".." / "open" / "disk").string(), true},
  };
  ASSERT_EQ(chmod((base / "open" / "disk").c_str(), 0700), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backing);
    // A new root for each case, m0, m1 and so on, so that an earlier success cannot cause an
    // "already exists" refusal later.
    fs::path root = base / ("m" + std::to_string(n++));
    Outcome run = RunInProcess({"init", "--root", root.string(), "--volume", "C:=" + c.backing});
    if (c.refused) {
      EXPECT_EQ(run.code, 1);
      EXPECT_NE(run.err.find("can be reached by other users"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(root));
    } else {
      EXPECT_EQ(run.code, 0) << run.err;
    }
  }
  // Even the intermediate folder of a refused backing must not have been made.
  EXPECT_FALSE(fs::exists(base / "open" / "new"));
}

// --force keeps the machine key, so a key of the wrong length has to stop init: neither using it
// nor quietly making another is acceptable.
TEST_F(MachineInit, DamagedKeyIsReportedAndNeverReplaced) {
  ASSERT_EQ(RunInProcess({"init", "--root", root_.string()}).code, 0);
  fs::path key = root_ / "secrets/machine.key";
  ASSERT_EQ(fs::file_size(key), 32u);
  // A successful init leaves no file under this second name beside the key.
  EXPECT_FALSE(fs::exists(root_ / "secrets/machine.key.new"));
  // What a crash between making the file and writing the key would leave.
  fs::resize_file(key, 0);
  Outcome forced = RunInProcess({"init", "--root", root_.string(), "--force"});
  EXPECT_EQ(forced.code, 1);
  EXPECT_NE(forced.err.find("machine.key is damaged (0 bytes, 32 expected)"), std::string::npos) << forced.err;
  // The damaged file is left exactly as it was found, still empty.
  EXPECT_EQ(fs::file_size(key), 0u);
}

// Needs no root, because each case must fail while the arguments are being read. Several sit just
// past a limit: "sixteen-chars-xx" has 16 characters where 15 are allowed, and cluster size 131072
// is twice the 65536 accepted elsewhere. 1000 is not a power of two; 256 is one, but is refused
// too. "C:" and "c:=/x" count as the same volume, since letters are compared without case.
TEST(MachineCommand, MalformedOptionsNameWhatIsWrongAndChangeNothing) {
  gvtest::TempDir dir("gvopts");
  std::string root = (dir / "machine").string();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "no command"},
      {{"boot"}, "unknown command \"boot\""},
      {{"init", "--rot", root}, "unknown option \"--rot\""},
      {{"init", "--root"}, "--root needs an argument"},
      {{"init", "--root="}, "--root needs a non-empty argument"},
      {{"init", "--root", root, "--root", root}, "--root given twice"},
      {{"init", "--root", root, "stray"}, "unexpected argument \"stray\""},
      {{"init", "--root", root, "--computer"}, "--computer needs an argument"},
      {{"init", "--root", root, "--computer", "sixteen-chars-xx"}, "longer than 15 characters"},
      {{"init", "--root", root, "--computer", "bad name"}, "only letters, digits"},
      {{"init", "--root", root, "--volume"}, "--volume needs an argument"},
      {{"init", "--root", root, "--volume", "1:"}, "bad volume \"1:\""},
      {{"init", "--root", root, "--volume", "CD:"}, "bad volume \"CD:\""},
      {{"init", "--root", root, "--volume", "C"}, "bad volume \"C\""},
      {{"init", "--root", root, "--volume", "C:x"}, "\"=\" or \",\" expected"},
      {{"init", "--root", root, "--volume", "C:=/d,cluster=1000"}, "bad cluster size \"1000\""},
      {{"init", "--root", root, "--volume", "C:=/d,cluster=131072"}, "bad cluster size \"131072\""},
      {{"init", "--root", root, "--volume", "C:=/d,cluster=256"}, "bad cluster size \"256\""},
      {{"init", "--root", root, "--volume", "C:=/d,cluster="}, "bad cluster size \"\""},
      {{"init", "--root", root, "--volume", "C:=/d,exfat"}, "unknown option \"exfat\""},
      {{"init", "--root", root, "--volume", "C:,FAT,NTFS"}, "both FAT and NTFS"},
      {{"init", "--root", root, "--volume", "C:", "--volume", "c:=/x"}, "volume C: given twice"},
      {{"init", "--root", root, "--admin-group"}, "--admin-group needs an argument"},
      {{"init", "--root", root, "--admin-group", "a", "--admin-group", "b"}, "--admin-group given twice"},
  };
  for (const Case& c : cases) {
    Outcome run = RunInProcess(c.args);
    std::string line = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(run.code, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.says << " in: " << run.err;
    // root is absent before the loop and is shared by the cases, so a case that created it would
    // also make the ones after it fail.
    EXPECT_FALSE(fs::exists(root)) << c.says;
  }
  Outcome help = RunInProcess({"init", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: gvmachine init"), std::string::npos);
}

// Run in process because the two streams must be told apart. The expectations are the same with or
// without root, so start and stop have to read their options before they check who is calling.
TEST(MachineCommand, HelpGoesToOutputAndABadOptionToErrorsWithTheUsage) {
  for (const char* command : {"init", "start", "stop", "status", "mail-profile", "pipe-connect"}) {
    SCOPED_TRACE(command);
    Outcome help = RunInProcess({command, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find(std::string("usage: gvmachine ") + command), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    Outcome bad = RunInProcess({command, "--bogus"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find(std::string("usage: gvmachine ") + command), std::string::npos) << bad.err;
  }
}

// Two ways to have no machine: the folder is missing, or it exists but is empty. Each message must
// give the path, the reason and the variable that selects the root.
TEST(MachineCommand, AFolderThatHoldsNoMachineIsNamedWithTheVariable) {
  gvtest::TempDir dir("gvnomachine");
  struct Case {
    fs::path root;
    const char* says;
  } cases[] = {{dir / "missing", "the folder does not exist"}, {dir.path(), "holds no machine"}};
  for (const Case& c : cases) {
    for (const char* command : {"status", "stop", "start"}) {
      SCOPED_TRACE(std::string(command) + " " + c.root.string());
      Outcome run = RunProgram({command, "--root", c.root.string()});
      if (geteuid() != 0 && std::string(command) != "status") continue;  // refused as not root first
      EXPECT_EQ(run.code, 1) << run.out;
      EXPECT_NE(run.out.find("no machine at " + c.root.string()), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("GRAVONEL_MACHINE"), std::string::npos) << run.out;
    }
  }
  // Named by the variable, or left to the default: the text says which.
  Outcome named = RunProgram({"status"}, "GRAVONEL_MACHINE='" + (dir / "missing").string() + "' ");
  EXPECT_EQ(named.code, 1);
  EXPECT_NE(named.out.find("no machine at " + (dir / "missing").string() + " (the machine root named by GRAVONEL_MACHINE)"),
            std::string::npos)
      << named.out;
  // A real machine installed at the default place would be found by status, so this part runs only
  // where there is none.
  if (!fs::exists("/var/lib/gravonel/registry/HKLM.reg")) {
    // The variable is removed from the child's environment, as it may be set where the tests are
    // run.
    Outcome unset = RunProgram({"status"}, "env -u GRAVONEL_MACHINE ");
    EXPECT_EQ(unset.code, 1);
    EXPECT_NE(unset.out.find("no machine at /var/lib/gravonel (the default machine root, as GRAVONEL_MACHINE is not set)"),
              std::string::npos)
        << unset.out;
  }
}

// Tries bad profiles first and checks that none leaves a trace, then writes a full profile and
// replaces it with a smaller one.
TEST_F(MachineInit, MailProfileIsWrittenWholeAndCheckedBeforehand) {
  ASSERT_EQ(RunInProcess({"init", "--root", root_.string()}).code, 0);
  const std::string r = root_.string();
  // Each case has one thing wrong. The lengths are one over the limit: 1023 bytes for --user, and
  // "/" with 1022 more for --ca-file, where 1022 is the most a value may hold.
  struct Bad {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"mail-profile", "--root", r, "--server", "smtp://h", "--sender", "a@b"}, "no profile name"},
      {{"mail-profile", "--root", r, "Alerts", "--sender", "a@b"}, "--server and --sender"},
      {{"mail-profile", "--root", r, "Alerts", "--server", "smtp://h"}, "--server and --sender"},
      {{"mail-profile", "--root", r, "Alerts", "--server", "http://h", "--sender", "a@b"}, "bad server"},
      {{"mail-profile", "--root", r, "Alerts", "--server", "smtp://h x", "--sender", "a@b"}, "bad server"},
      {{"mail-profile", "--root", r, "Alerts", "--server", "smtp://h", "--sender", "nobody"}, "bad sender"},
      {{"mail-profile", "--root", r, "A\\B", "--server", "smtp://h", "--sender", "a@b"}, "bad profile name"},
      {{"mail-profile", "--root", r, std::string(65, 'p'), "--server", "smtp://h", "--sender", "a@b"},
       "bad profile name"},
      {{"mail-profile", "--root", r, "Alerts", "--server", "smtp://h", "--sender", "a@b", "--password-file", "/p"},
       "--password-file needs --user"},
      {{"mail-profile", "--root", r, "Alerts", "Other", "--server", "smtp://h", "--sender", "a@b"},
       "unexpected argument"},
      {{"mail-profile", "--root", r, "Alerts", "--server", "smtp://h", "--server", "smtp://i", "--sender", "a@b"},
       "--server given twice"},
      // No value longer than the mail library reads whole.
      {{"mail-profile", "--root", r, "Alerts", "--server", "smtp://h", "--sender", "a@b", "--user",
        std::string(1023, 'u')},
       "--user is 1023 bytes long; a profile value holds at most 1022 bytes"},
      {{"mail-profile", "--root", r, "Alerts", "--server", "smtp://h", "--sender", "a@b", "--ca-file",
        "/" + std::string(1022, 'c')},
       "--ca-file is 1023 bytes long; a profile value holds at most 1022 bytes"},
  };
  GvSetMachineRoot(root_);
  for (const Bad& b : bad) {
    Outcome run = RunInProcess(b.args);
    EXPECT_EQ(run.code, 2) << b.says;
    EXPECT_NE(run.err.find(b.says), std::string::npos) << b.says << " in: " << run.err;
    // The key itself must be absent, not just the value: a rejected command may not leave an empty
    // or half-filled profile.
    EXPECT_EQ(Text("SYSTEM\\Mail\\Profiles\\Alerts", "ServerUrl"), "<no key>") << b.says;
  }
  Outcome none = RunInProcess({"mail-profile", "--root", (dir_.path() / "nothing").string(), "Alerts", "--server",
                               "smtp://h", "--sender", "a@b"});
  // The command line is well formed and only the machine is missing, so the code is 1, not 2.
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no machine at"), std::string::npos) << none.err;

  // The run above named another root in this same process, so the right one is set again before
  // values are read.
  GvSetMachineRoot(root_);
  Outcome made = RunInProcess({"mail-profile", "--root", r, "Quota Alerts", "--server", "smtps://mail.example:465",
                               "--sender", "quota@example.org", "--user", "quota", "--password-file", "/etc/gv.pw",
                               "--ca-file", "/etc/ca.pem"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string key = "SYSTEM\\Mail\\Profiles\\Quota Alerts";
  EXPECT_EQ(Text(key, "ServerUrl"), "smtps://mail.example:465");
  EXPECT_EQ(Text(key, "Sender"), "quota@example.org");
  EXPECT_EQ(Text(key, "User"), "quota");
  EXPECT_EQ(Text(key, "PasswordFile"), "/etc/gv.pw");
  EXPECT_EQ(Text(key, "CaFile"), "/etc/ca.pem");
  // Blanks around the name are ignored in the look-up, while the one inside it counts.
  EXPECT_TRUE(GvMailProfileExists(" Quota Alerts "));
  // Made again without a log-on: none of the old one stays.
  Outcome again = RunInProcess(
      {"mail-profile", "--root", r, "Quota Alerts", "--server=smtp://127.0.0.1:2525", "--sender=q@example.org"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Text(key, "ServerUrl"), "smtp://127.0.0.1:2525");
  // "<missing>" and not "<no key>": the profile is still there, but values not given this time are
  // gone and are not carried over from the first command.
  EXPECT_EQ(Text(key, "User"), "<missing>");
  EXPECT_EQ(Text(key, "PasswordFile"), "<missing>");
  EXPECT_EQ(Text(key, "CaFile"), "<missing>");
}
