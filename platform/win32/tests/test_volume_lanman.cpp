// Volume facts, file attributes and searches over the volume table, and the
// LAN Manager calls over the registry's network and domain keys and NSS.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "nt/Sid.h"
#include "win32/Error.h"
#include "win32/FileSecurity.h"
#include "win32/LanMan.h"
#include "win32/Registry.h"
#include "win32/Security.h"
#include "win32/Volume.h"

namespace {

// Holds the two registry writers that the volume and LAN Manager fixtures share. Both create the
// key when it is absent, so a test can name a deep path such as "SYSTEM\\Domain\\Trusted\\HQ"
// without making its parents first.
class RegistryTest : public RootMachineTest {
 protected:
  // Writes a text value under HKEY_LOCAL_MACHINE and replaces an earlier one of the same name,
  // which tests use to change what SetUp wrote. A failed ASSERT_EQ leaves this helper only; the
  // calling test goes on with the failure recorded.
  void Set(const std::string& path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value counts its terminator, hence the one added to size(): "NTFS" is
    // stored as 5 bytes.
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void SetDword(const std::string& path, const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
};

// Builds a small machine with two volumes: C: is a fixed NTFS volume with files in it, D: an empty
// removable FAT volume. Both are folders below the fixture's directory, tied to their drive
// letters by registry values alone.
class VolumeTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to check for it
    // before it touches the disk and registry.
    if (IsSkipped()) return;
    c_ = dir_.path() / "c";
    std::filesystem::create_directories(c_ / "data" / "sub");
    std::ofstream(c_ / "data" / "a.txt") << "12345";
    // The upper-case name serves two checks: the sort order of a listing, and the *.TXT pattern,
    // which has to match a.txt as well.
    std::ofstream(c_ / "data" / "B.TXT") << "";
    std::ofstream(c_ / "data" / "c.bin") << "x";
    // This link leads out of the volume to a host folder that really exists, so a refusal cannot
    // be put down to a missing target.
    std::filesystem::create_symlink("/etc", c_ / "data" / "link");
    Set("SYSTEM\\Volumes\\C:", "FileSystem", "NTFS");
    Set("SYSTEM\\Volumes\\C:", "MountPoint", c_.string());
    Set("SYSTEM\\Volumes\\D:", "FileSystem", "FAT");
    Set("SYSTEM\\Volumes\\D:", "MountPoint", (dir_.path() / "d").string());
    SetDword("SYSTEM\\Volumes\\D:", "Removable", 1);
    std::filesystem::create_directories(dir_.path() / "d");
  }
  std::filesystem::path c_;
};

TEST_F(VolumeTest, DriveFactsComeFromTheVolumeTable) {
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  // The drive is accepted without its trailing backslash, while a folder below a root, as in the
  // "C:\\data" case, is not taken for a root.
  EXPECT_EQ(GetDriveTypeA("D:"), DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("C:\\data"), DRIVE_NO_ROOT_DIR);

  char fs[40];
  ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "NTFS");
  ASSERT_TRUE(GetVolumeInformationA("d:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "FAT");
  // Four bytes hold the letters of "NTFS" but not its terminator, so the call must fail rather
  // than cut the name.
  EXPECT_FALSE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 4));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_FALSE(GetVolumeInformationA("Q:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &free_clusters, &total));
  // The product of sectors per cluster and bytes per sector is checked, not the two factors, so
  // either may change as long as the cluster stays 4096 bytes on NTFS and 32768 on FAT.
  EXPECT_EQ(spc * bps, 4096u);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_clusters, total);
  ASSERT_TRUE(GetDiskFreeSpaceA("D:\\", &spc, &bps, &free_clusters, &total));
  EXPECT_EQ(spc * bps, 32768u);
  // The same room in 64-bit bytes: no cluster count to stop it.
  ULARGE_INTEGER free_to_caller{}, total_bytes{}, total_free{};
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &free_to_caller, &total_bytes, &total_free));
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &free_clusters, &total));
  // The byte total divided by the cluster size must give the cluster count of the older call. The
  // division drops a last partial cluster.
  EXPECT_EQ(total_bytes.QuadPart / 4096, uint64_t{total});
  // The caller's share may be smaller than the free room, for instance where the file system
  // reserves blocks, so the order of the three figures is checked and not their equality.
  EXPECT_LE(free_to_caller.QuadPart, total_free.QuadPart);
  EXPECT_LE(total_free.QuadPart, total_bytes.QuadPart);
  EXPECT_TRUE(GetDiskFreeSpaceExA("C:\\", nullptr, nullptr, nullptr));
  EXPECT_FALSE(GetDiskFreeSpaceExA("Q:\\", &free_to_caller, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  char drives[260];
  DWORD length = GetLogicalDriveStringsA(sizeof drives, drives);
  // Each root takes four bytes with its terminator, so two make 8. The returned length leaves out
  // the extra terminator that ends the list.
  ASSERT_EQ(length, 8u);
  // Both strings are built with an explicit length of 9, because a plain C string would end at the
  // first embedded null and compare "C:\\" alone.
  EXPECT_EQ(std::string(drives, 9), std::string("C:\\\0D:\\\0\0", 9));
  // On a short buffer the result counts the final terminator too: 9, against 8 on success.
  EXPECT_EQ(GetLogicalDriveStringsA(5, drives), 9u);  // too small: the size needed
}

TEST_F(VolumeTest, AttributesAndSearchesStayInsideTheVolume) {
  EXPECT_EQ(GetFileAttributesA("C:\\data") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA("C:\\data\\a.txt") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(GetFileAttributesA("C:\\data\\missing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The link itself is refused, not just paths through it, and with an error that differs from the
  // one for a missing name.
  EXPECT_EQ(GetFileAttributesA("C:\\data\\link"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetFileAttributesA("C:\\data\\link\\passwd"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("\\\\OTHER\\share\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA("C:\\data\\*", &found);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FindFirstFileA already delivers the first entry, so it is recorded here before the loop asks
  // for the next.
  std::vector<std::string> names = {found.cFileName};
  std::set<std::string> folders;
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) folders.insert(found.cFileName);
  while (FindNextFileA(h, &found)) {
    names.push_back(found.cFileName);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) folders.insert(found.cFileName);
    if (std::string(found.cFileName) == "a.txt") {
      EXPECT_EQ(found.nFileSizeLow, 5u);
    }
  }
  // This must come straight after the loop, since a later call could change the last error. It
  // shows that the search ran to its end and did not break off on a failure.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  // The first close ended the search, so closing the same handle again has to report failure.
  EXPECT_FALSE(FindClose(h));
  // The order is by byte value after the dot entries: 'B' (0x42) sorts before 'a' (0x61). The link
  // is listed by name although its attributes cannot be queried.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "B.TXT", "a.txt", "c.bin", "link", "sub"}));
  // The link points to a folder but must not be marked as one, or a caller walking the tree would
  // descend into it.
  EXPECT_EQ(folders, (std::set<std::string>{".", "..", "sub"}));

  h = FindFirstFileA("C:\\data\\*.TXT", &found);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starts at 1 for the entry that FindFirstFileA returned; a.txt and B.TXT then make 2.
  int matches = 1;
  while (FindNextFileA(h, &found)) ++matches;
  FindClose(h);
  EXPECT_EQ(matches, 2);

  // A missing folder gives ERROR_PATH_NOT_FOUND, while an existing folder without a match, as in
  // the *.none search, gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(FindFirstFileA("C:\\nothere\\*", &found), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FindFirstFileA("C:\\data\\link\\*", &found), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindFirstFileA("C:\\data\\*.none", &found), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A folder of the path that is swapped for a link to a host folder after it
// was found (the window a root service leaves when it turns the path into a
// host path and opens that) still leads to the file of the volume: the owner
// told is the volume file's, never the host file's.
std::filesystem::path gSwapFolder;
// The hook function receives nothing but a text, so the test hands it both paths through these
// globals and must set them before installing it.
std::filesystem::path gSwapTarget;

// The folder is renamed first because a link cannot be created under a name still in use. The
// renamed folder keeps its file, so a handle opened on it earlier still reaches the volume's copy.
void SwapFolderForLink(const char*) {
  std::filesystem::rename(gSwapFolder, gSwapFolder.string() + ".moved");
  std::filesystem::create_symlink(gSwapTarget, gSwapFolder);
}

TEST_F(VolumeTest, ASecurityQueryStaysOnTheFolderItFoundWhenTheFolderIsSwappedForALink) {
  // Two different owners make the answer tell which file was read: 4343 means the volume's, 4242
  // the host's. Giving files away with chown needs root.
  constexpr uid_t kVolumeOwner = 4343, kHostOwner = 4242;
  const std::filesystem::path outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "f") << "host";
  ASSERT_EQ(::chown((outside / "f").c_str(), kHostOwner, kHostOwner), 0);
  std::ofstream(c_ / "data" / "sub" / "f") << "volume";
  ASSERT_EQ(::chown((c_ / "data" / "sub" / "f").c_str(), kVolumeOwner, kVolumeOwner), 0);
  gSwapFolder = c_ / "data" / "sub";
  gSwapTarget = outside;
  GvSetFileSecurityHook(SwapFolderForLink);
  alignas(8) BYTE descriptor[512];
  DWORD needed = 0;
  BOOL read = GetFileSecurityA("C:\\data\\sub\\f", OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed);
  // The hook is removed before anything is asserted, so a failed query cannot leave it installed
  // for later tests, and the second query below runs without another swap.
  GvSetFileSecurityHook(nullptr);
  ASSERT_TRUE(read) << GetLastError();
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  EXPECT_EQ(GvSidToUid(owner), std::optional<uid_t>(kVolumeOwner));
  // With the link in place a new query is refused: it is no folder of the
  // volume.
  EXPECT_FALSE(
      GetFileSecurityA("C:\\data\\sub\\f", OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Describes a domain "Sales" with PDC1 as primary controller and this computer, FILESRV, as one of
// two backups. HQ is a trusted domain, and LAB is merely known on the network, with no controller
// recorded.
class LanManTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    Set("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", "FILESRV");
    Set("SYSTEM\\Network\\Shares\\Data", "Path", "D:\\data");
    Set("SYSTEM\\Network\\Computers\\PDC1", "Address", "10.0.0.1");
    Set("SYSTEM\\Network\\Computers\\BDC1", "Address", "10.0.0.2");
    Set("SYSTEM\\Domain", "Name", "Sales");
    Set("SYSTEM\\Domain", "PrimaryController", "PDC1");
    Set("SYSTEM\\Domain", "BackupControllers", "BDC1, FILESRV");
    Set("SYSTEM\\Domain\\Trusted\\HQ", "Controller", "\\\\HQDC");
    Set("SYSTEM\\Network\\Domains\\LAB", "Comment", "");
  }
};

TEST_F(LanManTest, SharesDomainsAndControllers) {
  LPBYTE buffer = nullptr;
  // The share was stored as "Data", so this look-up also shows that share names ignore case.
  ASSERT_EQ(NetShareGetInfo(nullptr, "DATA", 2, &buffer), NERR_Success);
  EXPECT_STREQ(reinterpret_cast<SHARE_INFO_2*>(buffer)->shi2_path, "D:\\data");
  EXPECT_EQ(reinterpret_cast<SHARE_INFO_2*>(buffer)->shi2_passwd, nullptr);
  NetApiBufferFree(buffer);
  EXPECT_EQ(NetShareGetInfo(nullptr, "none", 2, &buffer), NERR_NetNameNotFound);
  EXPECT_EQ(NetShareGetInfo("\\\\ELSEWHERE", "DATA", 2, &buffer), ERROR_BAD_NETPATH);

  ASSERT_EQ(NetGetDCName(nullptr, "sales", &buffer), NERR_Success);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "\\\\PDC1");
  NetApiBufferFree(buffer);
  // NetGetDCName does not answer for the trusted domain HQ, whereas NetGetAnyDCName below finds
  // its controller. LAB is neither own nor trusted, so even that call refuses it.
  EXPECT_EQ(NetGetDCName(nullptr, "HQ", &buffer), NERR_DCNotFound);
  ASSERT_EQ(NetGetAnyDCName("\\\\PDC1", "hq", &buffer), NERR_Success);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "\\\\HQDC");
  NetApiBufferFree(buffer);
  EXPECT_EQ(NetGetAnyDCName("\\\\PDC1", "LAB", &buffer), ERROR_NO_SUCH_DOMAIN);

  DWORD read = 0, total = 0;
  ASSERT_EQ(NetServerEnum(nullptr, 101, &buffer, 65536, &read, &total, SV_TYPE_DOMAIN_ENUM, nullptr, nullptr),
            NERR_Success);
  std::set<std::string> domains;
  for (DWORD i = 0; i < read; ++i) domains.insert(reinterpret_cast<SERVER_INFO_101*>(buffer)[i].sv101_name);
  NetApiBufferFree(buffer);
  // The set joins the three sources: the own domain, given in upper case though stored as "Sales",
  // the trusted one and the known one.
  EXPECT_EQ(domains, (std::set<std::string>{"SALES", "HQ", "LAB"}));

  struct Case {
    const char* server;
    DWORD bits;
    const char* account_domain;
  };
  // A null server means this computer, which is a backup controller because FILESRV stands second
  // in "BDC1, FILESRV". BDC1 is passed without backslashes to cover that form too.
  for (const Case& c : {Case{"\\\\PDC1", SV_TYPE_DOMAIN_CTRL, "SALES"}, Case{"BDC1", SV_TYPE_DOMAIN_BAKCTRL, "SALES"},
                        Case{nullptr, SV_TYPE_DOMAIN_BAKCTRL, "SALES"}}) {
    ASSERT_EQ(NetServerGetInfo(c.server, 101, &buffer), NERR_Success);
    // The mask 0x18 joins SV_TYPE_DOMAIN_CTRL (0x08) and SV_TYPE_DOMAIN_BAKCTRL (0x10), so the
    // comparison also fails if a server claims both roles.
    EXPECT_EQ(reinterpret_cast<SERVER_INFO_101*>(buffer)->sv101_type & 0x18, c.bits) << (c.server ? c.server : "");
    NetApiBufferFree(buffer);
    ASSERT_EQ(NetUserModalsGet(c.server, 2, &buffer), NERR_Success);
    EXPECT_STREQ(reinterpret_cast<USER_MODALS_INFO_2*>(buffer)->usrmod2_domain_name, c.account_domain);
    NetApiBufferFree(buffer);
  }
}

// The computers of a domain: the own domain's by default, another's by
// name (a computer's "Domain" value); every one is a Windows NT computer.
// Entries beyond the preferred length are left out with ERROR_MORE_DATA and
// the ones that fit are handed out.
TEST_F(LanManTest, ServerEnumerationByDomainAndPreferredLength) {
  Set("SYSTEM\\Network\\Computers\\LABPC", "Domain", "Lab");
  // Runs one enumeration and returns the names as a set, so the order of entries does not matter.
  // Status and total go out through pointers because the callers check them separately.
  auto names = [](const char* domain, DWORD type, DWORD room, NET_API_STATUS* rc, DWORD* total) {
    LPBYTE buffer = nullptr;
    DWORD read = 0;
    *rc = NetServerEnum(nullptr, 101, &buffer, room, &read, total, type, domain, nullptr);
    std::set<std::string> out;
    for (DWORD i = 0; buffer && i < read; ++i) {
      const auto& entry = reinterpret_cast<SERVER_INFO_101*>(buffer)[i];
      EXPECT_TRUE(entry.sv101_type & SV_TYPE_NT) << entry.sv101_name;
      out.insert(entry.sv101_name);
    }
    NetApiBufferFree(buffer);
    return out;
  };
  NET_API_STATUS rc = 0;
  DWORD total = 0;
  // FILESRV has no entry under Computers, yet it belongs to the list as this computer. LABPC is
  // absent because its "Domain" value places it elsewhere.
  EXPECT_EQ(names(nullptr, SV_TYPE_NT, 65536, &rc, &total), (std::set<std::string>{"FILESRV", "PDC1", "BDC1"}));
  EXPECT_EQ(rc, NERR_Success);
  EXPECT_EQ(names("SALES", SV_TYPE_NT | SV_TYPE_DOMAIN_MEMBER, 65536, &rc, &total),
            (std::set<std::string>{"FILESRV", "PDC1", "BDC1"}));
  EXPECT_EQ(names("lab", SV_TYPE_NT, 65536, &rc, &total), (std::set<std::string>{"LABPC"}));
  EXPECT_EQ(names("NOWHERE", SV_TYPE_NT, 65536, &rc, &total), (std::set<std::string>{}));
  EXPECT_EQ(rc, NERR_Success);

  // Room for two entries of three.
  DWORD room = 2 * (sizeof(SERVER_INFO_101) + 8);
  // The room is two structures plus 16 bytes for their texts. The longest name, "FILESRV", takes 8
  // bytes with its terminator, and what remains is too little for a third structure.
  std::set<std::string> some = names(nullptr, SV_TYPE_NT, room, &rc, &total);
  EXPECT_EQ(rc, ERROR_MORE_DATA);
  EXPECT_EQ(some.size(), 2u);
  // The total still counts the entry that was left out, which tells a caller how much more there
  // is.
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(names(nullptr, SV_TYPE_NT, 1, &rc, &total).size(), 0u);
  EXPECT_EQ(rc, ERROR_MORE_DATA);
}

TEST_F(LanManTest, AMemberServerIsItsOwnAccountDomain) {
  // Replaces the list from SetUp, so FILESRV is no longer a controller. Its accounts then belong
  // to itself, while the workstation call still names SALES as its domain.
  Set("SYSTEM\\Domain", "BackupControllers", "BDC1");
  LPBYTE buffer = nullptr;
  ASSERT_EQ(NetServerGetInfo(nullptr, 101, &buffer), NERR_Success);
  EXPECT_EQ(reinterpret_cast<SERVER_INFO_101*>(buffer)->sv101_type & 0x18, 0u);
  NetApiBufferFree(buffer);
  ASSERT_EQ(NetUserModalsGet(nullptr, 2, &buffer), NERR_Success);
  EXPECT_STREQ(reinterpret_cast<USER_MODALS_INFO_2*>(buffer)->usrmod2_domain_name, "FILESRV");
  NetApiBufferFree(buffer);
  ASSERT_EQ(NetWkstaGetInfo(nullptr, 100, &buffer), NERR_Success);
  EXPECT_STREQ(reinterpret_cast<WKSTA_INFO_100*>(buffer)->wki100_langroup, "SALES");
  NetApiBufferFree(buffer);
}

TEST_F(LanManTest, DisplayInformationPagesThroughEveryUser) {
  std::set<std::string> expected;
  // Rewinds the account database, so the expected set starts at its first entry whatever was read
  // before.
  setpwent();
  while (passwd* pw = getpwent()) expected.insert(pw->pw_name);
  endpwent();
  std::set<std::string> seen;
  DWORD index = 0;
  NET_API_STATUS rc;
  int calls = 0;
  do {
    DWORD count = 0;
    void* buffer = nullptr;
    // Asks for at most three entries a call, so a machine with more accounts needs several rounds
    // and the paging is really used.
    rc = NetQueryDisplayInformation(nullptr, 1, index, 3, 384, &count, &buffer);
    ASSERT_TRUE(rc == NERR_Success || rc == ERROR_MORE_DATA);
    auto* users = static_cast<NET_DISPLAY_USER*>(buffer);
    for (DWORD i = 0; i < count; ++i) {
      EXPECT_TRUE(seen.insert(users[i].usri1_name).second) << "twice: " << users[i].usri1_name;
      // After the loop this holds the last entry's next index, from which the next call continues.
      // An index that did not advance would show up as a duplicate name above.
      index = users[i].usri1_next_index;
    }
    NetApiBufferFree(buffer);
    // Bounds the loop, so an enumeration that keeps reporting more data fails the test instead of
    // hanging it.
    ASSERT_LT(++calls, 10000);
  } while (rc == ERROR_MORE_DATA);
  // Other tests of the suite make and remove their accounts ("gvt...")
  // while this one runs: only the accounts that stay are compared.
  std::erase_if(seen, [](const std::string& n) { return n.rfind("gvt", 0) == 0; });
  std::erase_if(expected, [](const std::string& n) { return n.rfind("gvt", 0) == 0; });
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(seen.count("root"));

  LPBYTE groups = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetLocalGroupEnum(nullptr, 0, &groups, 1000, &read, &total, nullptr), NERR_Success);
  ASSERT_EQ(read, 1u);
  EXPECT_STREQ(reinterpret_cast<LOCALGROUP_INFO_0*>(groups)->lgrpi0_name, "Administrators");
  NetApiBufferFree(groups);
  void* none = nullptr;
  DWORD count = 0;
  EXPECT_EQ(NetQueryDisplayInformation(nullptr, 2, 0, 3, 384, &count, &none), ERROR_INVALID_LEVEL);
}

// A user look-up that fails is not a user that does not exist: the caller
// gets the failure, not NERR_UserNotFound.
TEST_F(LanManTest, UserInfoTellsAFailedLookUpFromAMissingUser) {
  LPBYTE info = nullptr;
  ASSERT_EQ(NetUserGetInfo(nullptr, "root", 0, &info), NERR_Success);
  EXPECT_STREQ(reinterpret_cast<USER_INFO_0*>(info)->usri0_name, "root");
  NetApiBufferFree(info);
  info = nullptr;
  EXPECT_EQ(NetUserGetInfo(nullptr, "no-such-user-gv", 0, &info), NET_API_STATUS{NERR_UserNotFound});
  // From here look-ups fail with EIO. The query is for root, found a moment ago, so the changed
  // result can come only from the fault.
  GvSetAccountLookupFault(EIO);
  NET_API_STATUS failed = NetUserGetInfo(nullptr, "root", 0, &info);
  // The fault is cleared before the checks, so it does not reach later tests whatever they find.
  GvSetAccountLookupFault(0);
  EXPECT_EQ(failed, NET_API_STATUS{RPC_S_SERVER_UNAVAILABLE});
  EXPECT_EQ(info, nullptr);
}

}  // namespace
