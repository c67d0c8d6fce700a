// The library "service" loaded with dlopen, as an installation script
// loads it, on a temporary machine root: exactly its five functions are
// exported; error texts are bounded by the caller's size; the computer's
// name, role and domain follow the registry's domain settings; accounts
// are found or not; the logon right lands in the account-rights store.
// Needs root (the machine's registry belongs to root).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ToolMachine.h"
#include "ToolRun.h"
#include "gvtest/Shell.h"
#include "gvtest/TempDir.h"
#include "nt/Sid.h"
#include "win32/Error.h"
#include "win32/Lsa.h"
#include "win32/Registry.h"

namespace {

using CvtErrMsgFn = int (*)(uint32_t, char*, int);
using DoesAccountExistFn = uint32_t (*)(char*, char*);
using GetCurrentComputerFn = uint32_t (*)(char*);
using GetCurrentDomainFn = uint32_t (*)(char*, int);
using GrantLoginRightFn = uint32_t (*)(char*);

// The slash keeps dlopen from searching the system library path: with GV_BUILD_BIN unset the name
// is "./libservice.so", taken from the current directory.
std::string Library() {
  const char* bin = std::getenv("GV_BUILD_BIN");
  return std::string(bin ? bin : ".") + "/libservice.so";
}

// Each test gets a new fixture, so a new machine root and a workgroup computer: domain settings
// written by one test are not there in the next.
class ServiceLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the registry of a machine root is root's";
    root_ = dir_.path() / "m";
    std::string error;
    ASSERT_TRUE(tooltest::MakeToolMachine(root_, &error)) << error;
    // RTLD_NOW resolves every function the library needs here, so an unresolved one fails the load
    // rather than a later call. RTLD_LOCAL keeps its symbols out of the global scope; the tests
    // reach them through dlsym.
    handle_ = ::dlopen(Library().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    // The casts are unchecked: the function types above must match the library's signatures by
    // hand, since a mismatch compiles and goes wrong only at the call.
    cvt_ = reinterpret_cast<CvtErrMsgFn>(::dlsym(handle_, "CvtErrMsg"));
    exists_ = reinterpret_cast<DoesAccountExistFn>(::dlsym(handle_, "DoesAccountExist"));
    computer_ = reinterpret_cast<GetCurrentComputerFn>(::dlsym(handle_, "GetCurrentComputer"));
    domain_ = reinterpret_cast<GetCurrentDomainFn>(::dlsym(handle_, "GetCurrentDomain"));
    grant_ = reinterpret_cast<GrantLoginRightFn>(::dlsym(handle_, "GrantLoginRight"));
    ASSERT_TRUE(cvt_ && exists_ && computer_ && domain_ && grant_);
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when handle_ may still be null.
    if (handle_) ::dlclose(handle_);
  }

  // This computer joins domain CORP whose primary controller is primary and
  // whose backup controllers are backups.
  static void JoinDomain(const std::string& primary, const std::string& backups) {
    // May be called again within a test: the create call opens an existing key and the values are
    // overwritten, so the last call decides the roles.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Domain", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    for (auto [name, text] : {std::pair<const char*, std::string>{"Name", "CORP"},
                              {"PrimaryController", primary},
                              {"BackupControllers", backups}}) {
      // The size counts the terminating null, so an empty controller list is stored as one byte.
      RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>(text.size() + 1));
    }
    RegCloseKey(key);
    // These two keys are made whatever the arguments say; a controller with another name, such as
    // BDC2, gets none.
    for (const char* computer : {"PDC1", "BDC1"}) {
      std::string path = std::string("SYSTEM\\Network\\Computers\\") + computer;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
  }

  static bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  gvtest::TempDir dir_{"gvservicelib"};
  std::filesystem::path root_;
  void* handle_ = nullptr;
  CvtErrMsgFn cvt_ = nullptr;
  DoesAccountExistFn exists_ = nullptr;
  GetCurrentComputerFn computer_ = nullptr;
  GetCurrentDomainFn domain_ = nullptr;
  GrantLoginRightFn grant_ = nullptr;
};

// Needs no root and no machine, so it stands outside the fixture. The filter looks at code symbols
// (T and W); exported data would not show. The status is that of sort, so a failing nm shows up as
// an empty list.
TEST(ServiceLibraryExports, OnlyTheFiveFunctionsAreExported) {
  std::string out;
  ASSERT_EQ(gvtest::Sh("nm -D --defined-only " + gvtest::Quote(Library()) + " | awk '$2 ~ /[TW]/ {print $3}' | sort",
                       &out),
            0);
  EXPECT_EQ(out, "CvtErrMsg\nDoesAccountExist\nGetCurrentComputer\nGetCurrentDomain\nGrantLoginRight\n");
}

TEST_F(ServiceLibraryTest, ErrorTextsAreBoundedByTheCallersSize) {
  char buffer[200];
  std::memset(buffer, 'x', sizeof buffer);
  // The result is the text's length without the terminator. The 'x' filling makes a stray write
  // visible in the checks below.
  int length = cvt_(2221, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "You specified an unknown user name.");
  EXPECT_EQ(length, 35);

  // Cut to size - 1 and terminated, nothing written past size.
  std::memset(buffer, 'x', sizeof buffer);
  // Size 11 leaves room for 10 characters and the null at index 10; index 11 is the first byte
  // beyond the caller's size.
  EXPECT_EQ(cvt_(2453, buffer, 11), 10);
  EXPECT_STREQ(buffer, "Could not ");
  EXPECT_EQ(buffer[11], 'x');
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(cvt_(2221, buffer, 1), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');

  // A system text, also cut when it does not fit.
  char full[200] = "";
  int whole = cvt_(ERROR_ACCESS_DENIED, full, sizeof full);
  // The wording of a system text is not fixed here, only that it is long enough for size 5 to cut
  // it.
  ASSERT_GT(whole, 5);
  EXPECT_EQ(static_cast<int>(std::strlen(full)), whole);
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(cvt_(ERROR_ACCESS_DENIED, buffer, 5), 4);
  EXPECT_EQ(std::string(buffer), std::string(full, 4));
  EXPECT_EQ(buffer[5], 'x');

  // An unknown code: 0 and the buffer as it was.
  std::strcpy(buffer, "kept");
  // A result of 0 alone does not say whether the buffer was touched: size 1 above gave 0 with an
  // empty string, an unknown code gives 0 and writes nothing.
  EXPECT_EQ(cvt_(0x7FFF1234u, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "kept");
  EXPECT_EQ(cvt_(2221, nullptr, 10), 0);
  EXPECT_EQ(cvt_(2221, buffer, 0), 0);
  EXPECT_STREQ(buffer, "kept");
}

TEST_F(ServiceLibraryTest, ComputerNameRoleAndDomainFollowTheDomainSettings) {
  // GetCurrentComputer takes no size, so the caller must bring enough room; this name uses 11 of
  // the 19 bytes, terminator included.
  char name[19];
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(computer_(name), 0u) << "a workgroup computer";
  EXPECT_STREQ(name, "\\\\TOOLHOST");
  char domain[100] = "kept";
  EXPECT_EQ(domain_(domain, sizeof domain), static_cast<uint32_t>(NERR_DCNotFound));
  EXPECT_STREQ(domain, "kept");

  JoinDomain("PDC1", "BDC1");
  EXPECT_EQ(computer_(name), 0u) << "a member server";
  EXPECT_STREQ(name, "\\\\TOOLHOST");
  EXPECT_EQ(domain_(domain, sizeof domain), 0u);
  EXPECT_STREQ(domain, "CORP");
  // Cut and terminated.
  std::memset(domain, 'x', sizeof domain);
  // A cut name still returns 0, so the caller is not told that "CORP" became "CO".
  EXPECT_EQ(domain_(domain, 3), 0u);
  EXPECT_STREQ(domain, "CO");
  EXPECT_EQ(domain[3], 'x');

  // With PDC1 as primary, the 1 can come only from the second entry of the backup list; the next
  // call empties that list, so there it comes from the primary's name.
  JoinDomain("PDC1", "BDC2,TOOLHOST");
  EXPECT_EQ(computer_(name), 1u) << "a backup controller";
  JoinDomain("TOOLHOST", "");
  EXPECT_EQ(computer_(name), 1u) << "the primary controller";
}

TEST_F(ServiceLibraryTest, AccountsAreFoundInTheLocalDatabaseOrTheDomain) {
  char local[] = "\\\\TOOLHOST";
  char root[] = "root";
  char nobody[] = "nobody";
  char unknown[] = "gv-no-such-account";
  std::string long_name(150, 'a');
  EXPECT_EQ(exists_(local, root), 0u);
  EXPECT_EQ(exists_(local, nobody), 0u);
  EXPECT_EQ(exists_(local, unknown), static_cast<uint32_t>(NERR_UserNotFound));
  EXPECT_EQ(exists_(local, long_name.data()), static_cast<uint32_t>(NERR_UserNotFound));

  char corp[] = "CORP";
  EXPECT_EQ(exists_(corp, root), static_cast<uint32_t>(NERR_DCNotFound)) << "a workgroup computer knows no domain";
  // Makes this computer its own domain's primary controller, so a lookup in CORP needs no other
  // machine.
  JoinDomain("TOOLHOST", "");
  EXPECT_EQ(exists_(corp, root), 0u);
  EXPECT_EQ(exists_(corp, unknown), static_cast<uint32_t>(NERR_UserNotFound));
  char other[] = "OTHER";
  // Only failure is required here; the particular error code is left open.
  EXPECT_NE(exists_(other, root), 0u);
}

TEST_F(ServiceLibraryTest, TheLogonRightIsWrittenIntoTheAccountRightsStore) {
  passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  SID sid = GvUserSid(pw->pw_uid);
  // The starting state is checked first, so the right found below must come from the grant.
  EXPECT_TRUE(GvAccountRights(&sid).empty());
  char nobody[] = "nobody";
  ASSERT_EQ(grant_(nobody), 0u);
  EXPECT_EQ(GvAccountRights(&sid), std::vector<std::string>{"SeServiceLogonRight"});
  EXPECT_TRUE(KeyExists("SECURITY\\Accounts\\" + GvSidToText(&sid)));
  // Granted twice, held once.
  ASSERT_EQ(grant_(nobody), 0u);
  EXPECT_EQ(GvAccountRights(&sid), std::vector<std::string>{"SeServiceLogonRight"});

  // An account that does not exist: its error, nothing written.
  char unknown[] = "gv-no-such-account";
  // Not the code DoesAccountExist gives: the same unknown name yields NERR_UserNotFound there.
  EXPECT_EQ(grant_(unknown), static_cast<uint32_t>(ERROR_NONE_MAPPED));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SECURITY\\Accounts", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD subkeys = 0;
  char sub[256];
  while (true) {
    // The call replaces size with the length of the name it found, so it must be set again for
    // each subkey.
    DWORD size = sizeof sub;
    if (RegEnumKeyExA(key, subkeys, sub, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    ++subkeys;
  }
  RegCloseKey(key);
  // The one subkey is nobody's, from the grants above; the unknown account added none.
  EXPECT_EQ(subkeys, 1u);

  // A backup controller changes the primary controller's policy, which is
  // not reachable from here: the error, nothing written.
  JoinDomain("PDC1", "TOOLHOST");
  char root[] = "root";
  EXPECT_EQ(grant_(root), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
  // For root the store is checked under the local system SID, not under one made from a user id as
  // for nobody.
  SID system = GvLocalSystemSid();
  EXPECT_TRUE(GvAccountRights(&system).empty());
}

}  // namespace
