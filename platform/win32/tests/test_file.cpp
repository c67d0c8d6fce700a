// Files of volumes through the volume table: dispositions, errors, links,
// share modes, positions and sizes; the names CreateFileA does not serve.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "MachineFixture.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/Registry.h"

namespace fs = std::filesystem;

namespace {

// Runs CreateFileA and the handle calls against real files, checking the results from both sides.
// SetUp makes a folder in the machine's temporary directory and names it in the registry as the
// mount point of E:, so it must finish before a test opens an E: name. The tests then open names
// through Open or CreateFileA and compare the handle, the last error and the bytes with what
// std::filesystem finds under volume_. The last error is read straight after the call it belongs
// to, before another call can change it.
class FileTest : public RootMachineTest {
 protected:
  void SetUp() override {
    RootMachineTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    volume_ = dir_.path() / "mnt" / "e";
    fs::create_directories(volume_ / "data");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Volumes\\E:", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    std::string mount = volume_.string();
    // The size of a REG_SZ value counts the closing null, hence the + 1.
    RegSetValueExA(key, "MountPoint", 0, REG_SZ, reinterpret_cast<const BYTE*>(mount.c_str()),
                   static_cast<DWORD>(mount.size() + 1));
    RegCloseKey(key);
  }

  // The default share lets others read but not write, so a second handle that wants to write needs
  // the first one closed.
  static HANDLE Open(const char* name, DWORD access, DWORD disposition, DWORD share = FILE_SHARE_READ,
                     DWORD flags = 0) {
    return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
  }

  fs::path volume_;
};

TEST_F(FileTest, DispositionsCreateOpenAndTruncate) {
  HANDLE h = Open("E:\\data\\a.txt", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  // Offset 6 passes over "hello ", so the read asks for 16 bytes and gets the 5 that are left.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16];
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: TRUE with 0 bytes
  EXPECT_EQ(n, 0u);
  // Starts at 7 so that the 0 checked below must have been written by GetFileSize.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  // One back from the end at 11 is 10; the next move, 20 back from there, would land at -10 and is
  // refused.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 10u);
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(fs::file_size(volume_ / "data" / "a.txt"), 11u);

  struct Case {
    DWORD disposition;
    DWORD code;        // error, or the last error after a success
    bool opens;
    uintmax_t size;    // the file's size afterwards
  };
  for (const Case& c : {Case{CREATE_NEW, ERROR_FILE_EXISTS, false, 11}, Case{OPEN_EXISTING, 0, true, 11},
                        Case{OPEN_ALWAYS, ERROR_ALREADY_EXISTS, true, 11},
                        Case{CREATE_ALWAYS, ERROR_ALREADY_EXISTS, true, 0}}) {
    // Each case starts from 11 bytes whatever an earlier open did, so a size of 0 afterwards comes
    // from this open alone.
    fs::resize_file(volume_ / "data" / "a.txt", 11);
    // A value no case expects: OPEN_EXISTING passes only if a successful open sets the last error
    // to 0 instead of leaving it alone.
    SetLastError(12345);
    h = Open("E:\\data\\a.txt", GENERIC_WRITE, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.disposition;
    EXPECT_EQ(GetLastError(), c.code) << c.disposition;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(fs::file_size(volume_ / "data" / "a.txt"), c.size) << c.disposition;
  }
  h = Open("E:\\data\\a.txt", GENERIC_WRITE, TRUNCATE_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The drive letter is in lower case here, while the registry key is named "E:".
  h = Open("e:/data/new.txt", GENERIC_WRITE, OPEN_ALWAYS);  // "/" parts names too; a new file: last error 0
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(h);
  // A handle opened for reading only does not write, and the reverse.
  h = Open("E:\\data\\new.txt", GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(FileTest, MissingNamesLinksAndBadNamesGiveTheirCodes) {
  // Both links lead out of the volume: if they were followed, "E:\out\hostname" would reach the
  // host's own /etc/hostname.
  fs::create_symlink("/etc", volume_ / "out");
  fs::create_symlink("/etc/hostname", volume_ / "data" / "link");
  struct Case {
    const char* name;
    DWORD code;
  };
  // A missing last part gives ERROR_FILE_NOT_FOUND, a missing folder or volume before it
  // ERROR_PATH_NOT_FOUND. That is why the name with ".." gives the first: it comes down to x.txt
  // in the volume's top folder, which exists.
  for (const Case& c : {Case{"E:\\data\\missing.txt", ERROR_FILE_NOT_FOUND},
                        Case{"E:\\nofolder\\x.txt", ERROR_PATH_NOT_FOUND},
                        Case{"Q:\\x.txt", ERROR_PATH_NOT_FOUND},  // no such volume
                        Case{"E:\\out\\hostname", ERROR_ACCESS_DENIED},  // a link on the way
                        Case{"E:\\data\\link", ERROR_ACCESS_DENIED},     // a link at the end
                        Case{"E:\\..\\..\\x.txt", ERROR_FILE_NOT_FOUND},  // ".." stays in the volume
                        Case{"E:\\data\\a?b", ERROR_INVALID_NAME},
                        Case{"data\\x.txt", ERROR_INVALID_NAME},          // relative
                        Case{"\\\\server\\share\\x.txt", ERROR_BAD_NETPATH},
                        Case{"\\\\.\\ZuZiDerurado", ERROR_FILE_NOT_FOUND}}) {  // no device socket yet
    SetLastError(0);
    EXPECT_EQ(Open(c.name, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.code) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "mnt" / "x.txt"));
  // With ".." held at the top this is E:\data\made.txt. Climbing out would lead to mnt/data, a
  // folder the test never makes, and the create would fail.
  HANDLE h = Open("E:\\..\\data\\made.txt", GENERIC_WRITE, CREATE_NEW);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(volume_ / "data" / "made.txt"));
}

TEST_F(FileTest, FoldersOpenOnlyWithBackupSemantics) {
  EXPECT_EQ(Open("E:\\data", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The plain name, the name with a closing backslash and the volume's top folder must all open
  // alike.
  for (const char* name : {"E:\\data", "E:\\data\\", "E:\\"}) {
    HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
    char buf[4];
    DWORD n = 0;
    // A folder's handle is valid but has no bytes to read, so the failure comes from the read and
    // not from the open.
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
  }
  // Access 0 opens a file the caller could not read.
  fs::path secret = volume_ / "data" / "secret";
  { std::ofstream(secret) << "x"; }
  fs::permissions(secret, fs::perms::none);
  HANDLE h = CreateFileA("E:\\data\\secret", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
}

// Two opens of a file agree only if each one's share mode allows the access the other has. The
// writer here holds write access and shares reading only, and each case tries a second open
// against it.
TEST_F(FileTest, ShareModesOfOpenHandlesAreKept) {
  HANDLE writer = Open("E:\\data\\s.txt", GENERIC_WRITE, CREATE_NEW, FILE_SHARE_READ);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  struct Case {
    DWORD access;
    DWORD share;
    bool opens;
  };
  // The first case passes both ways: it only reads, which the writer shares, and it shares
  // writing, which the writer needs. The third shares enough but asks to write, which the writer
  // does not share.
  for (const Case& c : {Case{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                        Case{GENERIC_READ, FILE_SHARE_READ, false},  // the writer is not let in
                        Case{GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
                        Case{0, 0, true}}) {  // no access to the data: no conflict
    HANDLE h = Open("E:\\data\\s.txt", c.access, OPEN_EXISTING, c.share);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.access << "/" << c.share;
    if (h == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    else CloseHandle(h);
  }
  // CREATE_ALWAYS on a file held without write sharing leaves its data.
  DWORD n = 0;
  WriteFile(writer, "keep", 4, &n, nullptr);
  // The share check has to come before the truncation; in the other order the open would still
  // fail, but the 4 bytes would be gone.
  EXPECT_EQ(Open("E:\\data\\s.txt", GENERIC_WRITE, CREATE_ALWAYS, FILE_SHARE_READ | FILE_SHARE_WRITE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(fs::file_size(volume_ / "data" / "s.txt"), 4u);
  CloseHandle(writer);
  // Share mode 0 tolerates no other handle with access to the data, so this opens only if the
  // writer's hold ended with its CloseHandle.
  HANDLE again = Open("E:\\data\\s.txt", GENERIC_READ, OPEN_EXISTING, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);  // closed handles hold nothing
  CloseHandle(again);
}

}  // namespace
