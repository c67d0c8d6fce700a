// The dispatcher and the volume, access-list, account, network, file-type
// and program services of the in-process NT server.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statvfs.h>

#include <chrono>
#include <thread>

#include "NtServerFixture.h"
#include "hc/EnginePaths.h"
#include "hc/NtUtil.h"
#include "hc/NT_File.h"
#include "hc/ServerHeaderRecords.h"
#include "nt/Sid.h"
#include "win32/ComputerName.h"
#include "win32/FileSecurity.h"
#include "win32/Registry.h"
#include "win32/Security.h"

namespace ntsrv {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// A missing, repeated or wrongly sized reply 15 fills the record with 0xFF bytes, so the caller's
// checks on real figures, such as a block size of 1, fail instead of reading stale memory.
hc::KCLI_DVI_INFO_HDR FiguresOf(const Replies& replies) {
  hc::KCLI_DVI_INFO_HDR info;
  std::vector<const Reply*> r = replies.Of(15);
  if (r.size() == 1 && r[0]->data.size() == sizeof info) {
    std::memcpy(static_cast<void*>(&info), r[0]->data.data(), sizeof info);
    // The server sends the record in network order, so no field may be read before this
    // conversion.
    info.ConvertNetworkToHostByteOrder();
  } else {
    std::memset(static_cast<void*>(&info), 0xFF, sizeof info);
  }
  return info;
}

// A security id as request 9 carries it: as a file header holds it, its
// length little-endian.
std::string IdRequest(const SID& sid, bool network_order = false) {
  // The whole fixed-size record is sent, not just the bytes the id uses. The flag flips the stored
  // length to network order, so a test can send one id in both byte orders.
  hc::NT_SecurityId id;
  id.Set(&sid, RtlLengthSid(&sid));
  if (network_order) id.ConvertHostToNetworkByteOrder();
  return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

// Two reply codes close a request in these checks: 1000 after success, 19 after a failure, whose
// text the request also returns.
TEST_F(NtServerTest, DispatcherAnswersWithoutHandlers) {
  Replies type;
  ASSERT_EQ(Request(hc::KCLI_K_GET_NODETYPE, "C:\\", &type), "");
  ASSERT_EQ(type.list.size(), 2u);
  EXPECT_EQ(type.list[0].code, 33);
  // The explicit length 4 is needed because the bytes start with NULs, which would end a plain C
  // string at once. Read in network order, 0 0 0 4 is the value 4.
  EXPECT_EQ(type.list[0].data, std::string("\0\0\0\4", 4));
  EXPECT_EQ(type.list[1].code, 1000);
  EXPECT_EQ(type.list[1].data, std::string(1, '\0'));

  // These codes get no data and no error, just the closing reply 1000.
  for (uint32_t code : {17u, 18u, 28u, 29u, 99u}) {
    Replies quiet;
    EXPECT_EQ(Request(code, "C:\\", &quiet), "") << code;
    ASSERT_EQ(quiet.list.size(), 1u) << code;
    EXPECT_EQ(quiet.list[0].code, 1000) << code;
  }

  Replies no_data;
  EXPECT_THAT(Request(hc::KCLI_K_UICTOASC, "C:\\", &no_data), HasSubstr("pvData is NULL; pointer invalid"));
  EXPECT_EQ(no_data.LastCode(), 19);

  Replies short_data;
  // One byte is shorter than the record an execute request carries, so the server has to refuse it
  // before reading any field.
  EXPECT_NE(Request(hc::KCLI_K_EXECUTE_SRV, "C:\\", &short_data, "x"), "");
  EXPECT_EQ(short_data.LastCode(), 19);

  Replies no_dir, dir;
  // "C:" names a volume but no folder and is refused. "C:\" names the root folder and passes, even
  // with no data sent.
  EXPECT_THAT(Request(hc::KCLI_K_DELETE_FILE, "C:", &no_dir), HasSubstr("No directory specified to process"));
  EXPECT_EQ(Request(hc::KCLI_K_DELETE_FILE, "C:\\", &dir), "");
  EXPECT_EQ(dir.LastCode(), 1000);

  Replies info;
  ASSERT_EQ(Request(hc::KCLI_K_SERVER_INFO, "C:\\data", &info), "");
  ASSERT_EQ(info.Of(42).size(), 1u);
  hc::KSRV_INFO record;
  // The size is asserted first because the copy below takes sizeof record bytes from the reply
  // whatever it holds.
  ASSERT_EQ(info.Of(42)[0]->data.size(), sizeof record);
  std::memcpy(static_cast<void*>(&record), info.Of(42)[0]->data.data(), sizeof record);
  record.ConvertNetworkToHostByteOrder();
  EXPECT_EQ(record.record_length, 516u);
  EXPECT_EQ(record.release_level, 1u);
  EXPECT_EQ(record.release_id_level, 4u);
  EXPECT_STREQ(record.object_spec, "C:\\data");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the text may vary with the host.
  EXPECT_EQ(std::string(record.os_text).rfind("Windows NT ", 0), 0u) << record.os_text;
}

TEST_F(NtServerTest, VolumeFiguresEqualStatvfsAndNameTheDeclaredFileSystem) {
  fs::create_directories(volume_ / "data");
  struct statvfs vfs;
  ASSERT_EQ(statvfs(volume_.c_str(), &vfs), 0);
  // The count is widened to 64 bits before multiplying, then brought to KiB: 262144 fragments of
  // 4096 bytes give 1048576. The later cast to 32 bits wraps totals of 4 TiB and more, so the
  // expected value wraps too.
  uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize / 1024;
  // f_bavail leaves out the blocks reserved for root, so those count as used in the server's
  // figures.
  uint64_t free_kb = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / 1024;
  for (const char* entry : {"C:\\data", "C:"}) {
    Replies replies;
    ASSERT_EQ(Request(hc::KCLI_K_DEVICE_INFO, entry, &replies), "") << entry;
    hc::KCLI_DVI_INFO_HDR info = FiguresOf(replies);
    EXPECT_EQ(info.blk_size, 1u);
    // statvfs moves with other writers on the disk: allow a little drift.
    EXPECT_NEAR(static_cast<double>(info.max_blks), static_cast<double>(static_cast<uint32_t>(total)), 0.0);
    // The tolerance is 65536 KiB, or 64 MiB. The total above gets none, since writes to the disk
    // do not change it.
    EXPECT_NEAR(static_cast<double>(info.free_blks), static_cast<double>(static_cast<uint32_t>(free_kb)), 65536.0);
    EXPECT_EQ(info.used_blks + info.free_blks, info.max_blks);
    EXPECT_STREQ(info.media_name, "NTFS");
  }
  Replies fat;
  ASSERT_EQ(Request(hc::KCLI_K_DEVICE_INFO, "E:\\", &fat), "");
  EXPECT_STREQ(FiguresOf(fat).media_name, "FAT");

  // Request 2 on a readable volume sends the volume's figures.
  Replies usage;
  ASSERT_EQ(Request(hc::KCLI_K_GET_SIZE, "C:\\data", &usage), "");
  EXPECT_EQ(FiguresOf(usage).max_blks, static_cast<uint32_t>(total));

  // A volume the table does not hold: the look-up's text.
  Replies missing;
  std::string error = Request(hc::KCLI_K_DEVICE_INFO, "Q:\\x", &missing);
  EXPECT_THAT(error, HasSubstr("Obtaining Device Information, DeviceName='Q:\\',3"));
}

// The expected lines are built from getfacl's own output rather than written by hand, so the owner
// and group of whoever runs the test need no special handling.
TEST_F(NtServerTest, AccessListIsListedAsGetfaclShowsIt) {
  fs::path file = volume_ / "acl" / "f.txt";
  WriteFile(file, "x");
  int status = 0;
  // The mask r-x limits the named entries and the owning group, so granted and effective rights
  // differ: rwx for uid 0 becomes r-x, and rw- for the named group becomes r--.
  RunCommand("setfacl -m u:" + std::to_string(kNoAccountUid) + ":r--,u:0:rwx,g:" + std::to_string(kNoAccountGid) +
                 ":rw-,m::r-x " + Quote(file.string()),
             &status);
  ASSERT_EQ(status, 0);
  std::string acl = RunCommand("getfacl --numeric --omit-header " + Quote(file.string()));

  // The lines getfacl shows, each as the server words it.
  std::vector<std::string> wanted;
  std::istringstream lines(acl);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // A tab separates the entry from getfacl's remark on effective rights. Without a tab, find
    // returns npos and the whole line is kept.
    std::string entry = line.substr(0, line.find('\t'));
    // getfacl adds the remark where the mask takes rights away. "user:0:rwx", tab,
    // "#effective:r-x" gives "r-x" from the 3 characters after the 11-character marker;
    // "other::r--" has no remark and gives the text after its last colon.
    std::string effective = line.find("#effective:") != std::string::npos
                                ? line.substr(line.find("#effective:") + 11, 3)
                                : entry.substr(entry.rfind(':') + 1);
    std::string tag = entry.substr(0, entry.find(':'));
    // The qualifier is the part between the two colons: "0" in "user:0:rwx", empty in "user::rw-".
    // Empty stands for the file's owner or owning group, which is why stat supplies the id below.
    std::string qualifier = entry.substr(entry.find(':') + 1);
    qualifier = qualifier.substr(0, qualifier.find(':'));
    // The mask is no account and gets no line of its own; its effect is already in the effective
    // rights.
    if (tag == "mask") continue;
    SID sid;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    if (tag == "user") sid = GvUserSid(qualifier.empty() ? st.st_uid : static_cast<uid_t>(std::stoul(qualifier)));
    else if (tag == "group") sid = GvGroupSid(qualifier.empty() ? st.st_gid : static_cast<gid_t>(std::stoul(qualifier)));
    else sid = GvEveryoneSid();
    // The three letters become the usual octal digit: "r-x" is 4 + 0 + 1 = 5.
    unsigned bits = (effective[0] == 'r' ? 4 : 0) | (effective[1] == 'w' ? 2 : 0) | (effective[2] == 'x' ? 1 : 0);
    char name[80], domain[80];
    // LookupAccountSidA overwrites both sizes, so they are set afresh for each entry.
    DWORD n = sizeof name, d = sizeof domain;
    SID_NAME_USE use;
    std::string account, from;
    if (LookupAccountSidA(nullptr, &sid, name, &n, domain, &d, &use)) {
      account = name;
      from = domain[0] ? domain : "Undefined";
    } else {
      account = GvSidToText(&sid);
      from = "Undefined";
    }
    wanted.push_back("Access Allowed Ace, Access Mask is (" +
                     std::string(hc::AccessMaskToText(GvAccessMaskOfPermissions(bits))) + ") for \"" + account +
                     "\" from \"" + from + "\"");
  }
  // Six entries remain: the owner, two named users, the owning group, one named group and everyone
  // else. A different count means the ACL was not set or parsed as intended.
  ASSERT_EQ(wanted.size(), 6u) << acl;

  Replies replies;
  // The path travels as request data together with its closing NUL, which has to be appended
  // explicitly.
  ASSERT_EQ(Request(hc::KCLI_K_ACL, "C:\\", &replies, "C:\\acl\\f.txt" + std::string(1, '\0')), "");
  // Comparing whole vectors checks the order and number of lines as well as their wording.
  EXPECT_EQ(replies.Texts(24), wanted);
  // The account without a name is listed by its id, and the list goes on.
  EXPECT_THAT(replies.Texts(24), Contains(HasSubstr("for \"S-1-22-1-54321\" from \"Undefined\"")));

  // FAT volumes and paths without a folder: "Undefined".
  WriteFile(fat_ / "f.txt", "x");
  for (const std::string& path : {std::string("E:\\f.txt"), std::string("nofolder")}) {
    Replies undefined;
    ASSERT_EQ(Request(hc::KCLI_K_ACL, "C:\\", &undefined, path + std::string(1, '\0')), "") << path;
    EXPECT_EQ(undefined.Texts(24), std::vector<std::string>{"Undefined"}) << path;
  }
  // A file that is not there, or lies behind a link: an error text.
  fs::create_directory_symlink(dir_.path(), volume_ / "out");
  // The last path climbs two levels from a folder one level deep, so it would end above the
  // volume's root.
  for (const std::string& path : {std::string("C:\\acl\\none"), std::string("C:\\out\\x"),
                                  std::string("C:\\acl\\..\\..\\x")}) {
    Replies bad;
    EXPECT_NE(Request(hc::KCLI_K_ACL, "C:\\", &bad, path + std::string(1, '\0')), "") << path;
    EXPECT_TRUE(bad.Of(24).empty()) << path;
  }
}

TEST_F(NtServerTest, AccountNamesOfSecurityIds) {
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    std::string data;
    // An empty list means that no reply 9 is sent at all. Such a request still succeeds and closes
    // with 1000, as the loop below checks for each case.
    std::vector<std::string> names;
  } cases[] = {
      {IdRequest(GvUserSid(nobody->pw_uid)), {"nobody"}},
      {IdRequest(GvUserSid(nobody->pw_uid), true), {"nobody"}},  // length in network order
      {IdRequest(GvLocalSystemSid()), {"NT AUTHORITY\\SYSTEM"}},
      {IdRequest(GvUserSid(kNoAccountUid)), {}},                  // no account: no name
      {std::string(84, '\0'), {"<Unknown>"}},                     // length 0
  };
  for (const Case& c : cases) {
    Replies replies;
    EXPECT_EQ(Request(hc::KCLI_K_UICTOASC, "C:\\", &replies, c.data), "");
    EXPECT_EQ(replies.Texts(9), c.names);
    EXPECT_EQ(replies.LastCode(), 1000);
  }
}

TEST_F(NtServerTest, UsersAndGroupsComeFromNss) {
  size_t users = 0, groups = 0;
  // Rewinding first makes the count start at the first entry even if earlier code in this process
  // had begun an enumeration.
  setpwent();
  while (getpwent()) ++users;
  endpwent();
  setgrent();
  while (getgrent()) ++groups;
  endgrent();
  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_GET_UAF, "C:\\", &replies), "");
  size_t records_11 = 0, records_48 = 0;
  std::vector<std::string> names;
  for (const Reply& r : replies.list) {
    if (r.code != 11 && r.code != 48) continue;
    // A reply packs many fixed records of 136 bytes, each starting with a NUL-terminated name, so
    // the size must divide evenly before the loop steps through it.
    ASSERT_EQ(r.data.size() % 136, 0u);
    (r.code == 11 ? records_11 : records_48) += r.data.size() / 136;
    for (size_t at = 0; at < r.data.size(); at += 136) names.emplace_back(r.data.c_str() + at);
  }
  EXPECT_EQ(records_11 + records_48, users + groups);
  // Code 48 carries only the last batch of groups, at most 240, and code 11 the rest. With 500
  // groups, 480 records come under 11 and 20 under 48; with 480 groups, the last batch is a full
  // 240.
  EXPECT_EQ(records_48, groups % 240 ? groups % 240 : 240);
  EXPECT_NE(std::find(names.begin(), names.end(), "root"), names.end());
}

TEST_F(NtServerTest, NodesOfTheHostsFileAndDevicesOfTheVolumeTable) {
  fs::path etc = dir_.path() / "etc";
  // Only alpha counts among these lines: localhost, the comment and the malformed line must not
  // appear as nodes. With node0 to node30 added, 32 nodes are expected.
  std::string hosts = "127.0.0.1\tlocalhost\n# comment\n10.0.0.2   alpha  # first\nnot an address\n";
  for (int i = 0; i < 31; ++i) hosts += "10.0.1." + std::to_string(i) + " node" + std::to_string(i) + "\n";
  WriteFile(etc / "hosts", hosts);
  HKEY key = nullptr;
  // This registry value leads the server to the test's own hosts file, so the result does not
  // depend on the machine's.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::string folder = etc.string();
  ASSERT_EQ(RegSetValueExA(key, "DataBasePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                           static_cast<DWORD>(folder.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);

  Replies nodes;
  ASSERT_EQ(Request(hc::KCLI_K_GET_NODES, "C:\\", &nodes), "");
  std::vector<const Reply*> slots = nodes.Of(31);
  // A reply holds up to 31 slots of 1024 bytes: alpha and node0 to node29 fill the first, and
  // node30 goes alone into the second.
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]->data.size(), 31u * 1024u);
  EXPECT_EQ(slots[1]->data.size(), 1024u);
  EXPECT_STREQ(slots[0]->data.c_str(), "//alpha");
  EXPECT_STREQ(slots[1]->data.c_str(), "//node30");
  std::vector<std::string> progress = nodes.Texts(41);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1], "31 Nodes Gathered");
  EXPECT_EQ(progress[2], "32 Nodes Gathered");

  Replies devices;
  ASSERT_EQ(Request(hc::KCLI_K_GET_DEVICES, "C:\\", &devices), "");
  ASSERT_EQ(devices.Of(32).size(), 1u);
  // Two volumes give two records of 196 bytes, so the second drive name starts at offset 196.
  ASSERT_EQ(devices.Of(32)[0]->data.size(), 2u * 196u);
  EXPECT_STREQ(devices.Of(32)[0]->data.c_str(), "C:");
  EXPECT_STREQ(devices.Of(32)[0]->data.c_str() + 196, "E:");
  EXPECT_EQ(devices.Texts(41), std::vector<std::string>{"2 Devices Gathered"});
  EXPECT_EQ(devices.Of(45).size(), 1u);
}

TEST_F(NtServerTest, FileTypesComeFromTheMimeTypesList) {
  fs::path list = dir_.path() / "mime.types";
  // The comment, the blank line and a type without an extension must each give no record.
  std::string text = "# types\n\napplication/x-empty\n";
  for (int i = 0; i < 25; ++i) text += "type/t" + std::to_string(i) + " e" + std::to_string(100 + i) + "\n";
  // e100 already belongs to type/t0. The repeat must neither add a 26th record nor replace the
  // first type, as the reply sizes and the text at offset 256 show.
  text += "type/dup e100\n";
  WriteFile(list, text);
  hc::NT_File::SetMimeTypesFile(list.c_str());
  Replies replies;
  std::string error = Request(hc::KCLI_K_GET_NT_REGISTRY_FILENAMEINFO, "C:\\", &replies);
  // The setting outlives this request, so it is reset before the assertion, which would leave the
  // test on failure and pass the list on to later tests.
  hc::NT_File::SetMimeTypesFile(nullptr);
  ASSERT_EQ(error, "");
  std::vector<const Reply*> records = replies.Of(49);
  ASSERT_EQ(records.size(), 2u);
  // Each record takes 1280 bytes, the extension first and its type at offset 256. The 25 records
  // split into 24 and 1, so .e124 stands alone in the second reply.
  EXPECT_EQ(records[0]->data.size(), 24u * 1280u);
  EXPECT_EQ(records[1]->data.size(), 1280u);
  EXPECT_STREQ(records[0]->data.c_str(), ".e100");
  EXPECT_STREQ(records[0]->data.c_str() + 256, "type/t0");
  EXPECT_STREQ(records[1]->data.c_str(), ".e124");

  hc::NT_File::SetMimeTypesFile((dir_.path() / "none").c_str());
  Replies missing;
  error = Request(hc::KCLI_K_GET_NT_REGISTRY_FILENAMEINFO, "C:\\", &missing);
  hc::NT_File::SetMimeTypesFile(nullptr);
  EXPECT_NE(error.find("opening the Registry for key, 2 HKEY_CLASSES_ROOT"), std::string::npos) << error;
}

// Children of this process (zombies included).
std::vector<pid_t> Children() {
  // The state is read but not tested, which is how zombies stay in the list; a child that was
  // never reaped therefore shows up.
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  while (struct dirent* d = proc ? readdir(proc) : nullptr) {
    if (!std::isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
    std::ifstream stat(std::string("/proc/") + d->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts after the last one. "1234 (sh) S 1200" leaves "S 1200": the state, then the parent's
    // id.
    size_t close = line.rfind(')');
    // A process can end between listing the folder and opening its stat file; the line is then
    // empty and the entry is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back(static_cast<pid_t>(std::stol(d->d_name)));
  }
  if (proc) closedir(proc);
  return out;
}

std::string ExecuteRequest(const std::string& command, bool background, bool use_default) {
  hc::NT_ExecuteRequest request{};
  request.ucBackground = background ? 1 : 0;
  request.ucUseDefaultPath = use_default ? 1 : 0;
  // The record starts zeroed and at most size - 1 bytes are copied, so the command stays
  // NUL-terminated; a longer one is cut.
  std::strncpy(request.acCommand, command.c_str(), sizeof request.acCommand - 1);
  return std::string(reinterpret_cast<const char*>(&request), sizeof request);
}

TEST_F(NtServerTest, ScriptsRunInTheForegroundAndTheBackground) {
  setenv("HALCREN_TMP", "C:\\scripts\\", 1);
  interface_ = std::make_unique<hc::Server_Communication_interface>();  // a server that reads it
  // The pause before writing makes an early return visible: if the foreground request did not
  // wait, the mark would not exist yet when it is checked.
  WriteFile(volume_ / "scripts" / "mark.sh", "#!/bin/sh\nsleep 0.3\necho \"$0 ran\" > \"$1\"\n");
  fs::permissions(volume_ / "scripts" / "mark.sh", fs::perms::owner_all);
  fs::path mark = dir_.path() / "fg.mark";

  Replies foreground;
  ASSERT_EQ(Request(hc::KCLI_K_EXECUTE_SRV, "C:\\", &foreground,
                    ExecuteRequest("mark.sh " + mark.string(), false, false)),
            "Error: File To Execute, mark.sh, does not exist.");  // without the default folder it names nothing
  // Extra spaces before, between and after the words must be dropped, or the script would not be
  // found or would get a wrong first argument.
  ASSERT_EQ(Request(hc::KCLI_K_EXECUTE_SRV, "C:\\", &foreground,
                    ExecuteRequest("  C:\\scripts\\mark.sh  " + mark.string() + "  ", false, false)),
            "");
  EXPECT_TRUE(fs::exists(mark)) << "the foreground request returned before the script ended";

  // In the background the request returns at once; the script still runs
  // and is reaped when it ends.
  fs::path later = dir_.path() / "bg.mark";
  Replies background;
  ASSERT_EQ(Request(hc::KCLI_K_EXECUTE_SRV, "C:\\", &background,
                    ExecuteRequest("C:\\scripts\\mark.sh " + later.string(), true, false)),
            "");
  // One deadline covers both waits below, so a script that never runs or is never reaped fails the
  // test after about 20 seconds instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(later) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(later));
  // The mark appears while the script is still finishing, so a child may rightly exist for a
  // moment longer.
  while (!Children().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Children().empty()) << "a child was left behind";
  unsetenv("HALCREN_TMP");
}

TEST_F(NtServerTest, ProgramsThatCannotRunAreFailures) {
  // No trailing backslash here, unlike in the test above; the expected texts show the server
  // putting one between folder and name.
  setenv("HALCREN_TMP", "C:\\scripts", 1);
  interface_ = std::make_unique<hc::Server_Communication_interface>();
  WriteFile(volume_ / "scripts" / "noexec.sh", "#!/bin/sh\ntrue\n");
  // Without any execute bit the kernel refuses to start the file even for root, so this case holds
  // whoever runs the test.
  fs::permissions(volume_ / "scripts" / "noexec.sh", fs::perms::owner_read | fs::perms::owner_write);
  // The link leads out of the volume to a folder that does hold a program called true; the server
  // must still report it as missing.
  fs::create_directory_symlink("/usr/bin", volume_ / "scripts" / "bin");
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"   ", "FileToExecute is empty"},
      {"missing.sh", "File To Execute, C:\\scripts\\missing.sh, does not exist"},
      {"C:\\scripts\\bin\\true", "File To Execute, C:\\scripts\\bin\\true, does not exist"},
      {"C:\\scripts\\..\\..\\x", "File To Execute, C:\\scripts\\..\\..\\x, does not exist"},
      {"noexec.sh", "File To Execute, C:\\scripts\\noexec.sh, could not be started, 5"},
  };
  for (const Case& c : cases) {
    Replies replies;
    EXPECT_THAT(Request(hc::KCLI_K_EXECUTE_SRV, "C:\\", &replies, ExecuteRequest(c.command, false, true)),
                HasSubstr(c.error))
        << c.command;
    EXPECT_EQ(replies.LastCode(), 19) << c.command;
  }
  // A bare name outside the default folder is not looked up anywhere.
  Replies bare;
  // The host has a program of this name on its search path, so finding it would show that the
  // server had looked there.
  EXPECT_THAT(Request(hc::KCLI_K_EXECUTE_SRV, "C:\\", &bare, ExecuteRequest("true", false, false)),
              HasSubstr("File To Execute, true, does not exist"));
  unsetenv("HALCREN_TMP");
}

TEST_F(NtServerTest, TheDefaultTransferFolderIsPrivate) {
  hc::NT_Server server(nullptr, hc::kTransportInProcessServer, nullptr);
  std::string folder = server.GetTransferFolder();
  ASSERT_FALSE(folder.empty());
  std::string host = hc::EngineHostPath(folder.c_str());
  // The folder must lie below the test machine's root, not in a temporary folder of the host.
  EXPECT_EQ(host.rfind(root_.string(), 0), 0u) << host;
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder others may enter is not used.
  chmod(host.c_str(), 0777);
  hc::NT_Server open_server(nullptr, hc::kTransportInProcessServer, nullptr);
  EXPECT_EQ(open_server.GetTransferFolder(), "");
}

TEST_F(NtServerTest, EventLogMessagesUseTheHalcrenSource) {
  hc::KCUS_SERVER_DATA message;
  std::strcpy(message.KCUS_T_MESSAGE, "quota report done");
  message.KCUS_L_SEVERITY = 1;
  // The conversion comes after the fields are set, since it swaps the values already in the
  // record.
  message.ConvertHostToNetworkByteOrder();
  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_SEND_MSG_TO_NT_CONSOLE, "C:\\", &replies,
                    std::string(reinterpret_cast<const char*>(&message), sizeof message)),
            "");
  // The log is read from the host side of the machine's root, which shows the message was really
  // written, not just accepted.
  std::string log = RunCommand("cat " + Quote((root_ / "log" / "Application.evtlog").string()));
  EXPECT_NE(log.find("Halcren"), std::string::npos) << log;
  EXPECT_NE(log.find("quota report done"), std::string::npos) << log;
}

}  // namespace
}  // namespace ntsrv
