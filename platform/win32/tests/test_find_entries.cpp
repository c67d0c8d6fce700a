// The engine's directory search (win32/FindExtra.h) over folders from one
// entry to several directory reads: each entry's figures are its own (kind,
// size, mode, access-list mark) in NTFS order, and searches on many threads
// at once each get their own folder whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "MachineFixture.h"
#include "win32/Error.h"
#include "win32/FindExtra.h"
#include "win32/Registry.h"

namespace {

namespace fs = std::filesystem;

// What a search should say of one entry, taken from lstat and the stored
// access lists.
struct Expected {
  DWORD attributes;
  uint64_t size;
  DWORD mode;
  bool extended_acl;
};

struct Found {
  DWORD attributes;
  uint64_t size;
  DWORD mode;
  bool extended_acl;
};

class FindEntriesTest : public RootMachineTest {
 protected:
  void SetUp() override {
    RootMachineTest::SetUp();
    if (IsSkipped()) return;
    c_ = dir_.path() / "c";
    fs::create_directories(c_);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Volumes\\C:", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    for (auto [name, text] : {std::pair<const char*, std::string>{"FileSystem", "NTFS"},
                              std::pair<const char*, std::string>{"MountPoint", c_.string()}}) {
      ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>(text.size() + 1)),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }

  // Makes folder `name` with `count` entries of every kind: files of sizes
  // of their own, read-only files, folders, links, and every 29th file and
  // 31st folder with an extended or default access list.
  fs::path MakeFolder(const std::string& name, int count) {
    fs::path folder = c_ / name;
    fs::create_directories(folder);
    std::string acl_files, acl_folders;
    for (int i = 0; i < count; ++i) {
      char entry[32];
      std::snprintf(entry, sizeof entry, i % 2 ? "e%05d" : "E_%05d.txt", i);
      fs::path path = folder / entry;
      switch (i % 7) {
        case 3:
          fs::create_directory(path);
          if (i % 31 == 3) acl_folders += " '" + path.string() + "'";
          break;
        case 5:
          fs::create_symlink("/etc/passwd", path);
          break;
        default: {
          int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, i % 7 == 6 ? 0444 : 0640);
          EXPECT_GE(fd, 0);
          EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(i) * 3 + 1), 0);  // a size of its own, as a hole
          if (fd >= 0) ::close(fd);
          if (i % 29 == 0) acl_files += " '" + path.string() + "'";
        }
      }
    }
    if (!acl_files.empty()) {
      EXPECT_EQ(std::system(("setfacl -m u:4000001:rw-" + acl_files).c_str()), 0);
    }
    if (!acl_folders.empty()) {
      EXPECT_EQ(std::system(("setfacl -d -m u:4000001:r-x" + acl_folders).c_str()), 0);
    }
    return folder;
  }

  // Every entry of the folder as lstat and the stored lists show it.
  static std::map<std::string, Expected> Expect(const fs::path& folder) {
    std::map<std::string, Expected> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      struct stat st;
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      Expected x{};
      x.mode = st.st_mode;
      if (S_ISDIR(st.st_mode)) {
        x.attributes = FILE_ATTRIBUTE_DIRECTORY;
      } else if (S_ISLNK(st.st_mode)) {
        x.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
      } else {
        x.attributes = (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
        x.size = static_cast<uint64_t>(st.st_size);
      }
      if (!S_ISLNK(st.st_mode)) {
        x.extended_acl = ::lgetxattr(e.path().c_str(), "system.posix_acl_access", nullptr, 0) > 28 ||
                         (S_ISDIR(st.st_mode) &&
                          ::lgetxattr(e.path().c_str(), "system.posix_acl_default", nullptr, 0) > 4);
      }
      out[e.path().filename().string()] = x;
    }
    return out;
  }

  // Searches "C:\<name>\*" and returns the entries in the order given;
  // order_ok says whether that was the NTFS order.
  static std::vector<std::pair<std::string, Found>> Search(const std::string& name, bool* order_ok) {
    std::vector<std::pair<std::string, Found>> out;
    WIN32_FIND_DATAA data;
    HANDLE h = GvFindFirstEntry(("C:\\" + name + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return out;
    *order_ok = true;
    do {
      Found f{};
      f.attributes = data.dwFileAttributes;
      f.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      BOOL acl = FALSE;
      if (!GvFindEntryMode(h, &f.mode, &acl)) return {};
      f.extended_acl = acl != FALSE;
      std::string entry = data.cFileName;
      if (!out.empty() && GvNtCompareNames(out.back().first.data(), out.back().first.size(), entry.data(),
                                           entry.size()) >= 0) {
        *order_ok = false;
      }
      out.emplace_back(entry, f);
    } while (GvFindNextEntry(h, &data));
    GvFindEnd(h);
    return out;
  }

  // Whether a search of folder `name` says of every entry what `expected` holds.
  static ::testing::AssertionResult SearchMatches(const std::string& name,
                                                  const std::map<std::string, Expected>& expected) {
    bool order_ok = false;
    auto found = Search(name, &order_ok);
    if (found.size() != expected.size())
      return ::testing::AssertionFailure() << name << ": " << found.size() << " entries, " << expected.size()
                                           << " expected";
    if (!order_ok) return ::testing::AssertionFailure() << name << ": not in NTFS order";
    for (const auto& [entry, f] : found) {
      auto it = expected.find(entry);
      if (it == expected.end()) return ::testing::AssertionFailure() << name << ": unexpected " << entry;
      const Expected& x = it->second;
      if (f.attributes != x.attributes || f.size != x.size || f.mode != x.mode || f.extended_acl != x.extended_acl)
        return ::testing::AssertionFailure()
               << name << "\\" << entry << ": attributes " << f.attributes << "/" << x.attributes << ", size "
               << f.size << "/" << x.size << ", mode " << f.mode << "/" << x.mode << ", access list "
               << f.extended_acl << "/" << x.extended_acl;
    }
    return ::testing::AssertionSuccess();
  }

  fs::path c_;
};

TEST_F(FindEntriesTest, EveryEntryOfFoldersSmallAndLargeHasItsOwnFigures) {
  // One entry, a few dozen, and folders that take several directory reads.
  for (int count : {1, 15, 16, 17, 64, 301, 3000}) {
    std::string name = "f" + std::to_string(count);
    fs::path folder = MakeFolder(name, count);
    auto expected = Expect(folder);
    ASSERT_EQ(expected.size(), static_cast<size_t>(count));
    EXPECT_TRUE(SearchMatches(name, expected));
  }
}

TEST_F(FindEntriesTest, SearchesOnManyThreadsAtOnceEachGetTheirOwnFolder) {
  constexpr int kFolders = 4;
  std::vector<std::map<std::string, Expected>> expected;
  for (int f = 0; f < kFolders; ++f) {
    fs::path folder = MakeFolder("t" + std::to_string(f), 200 + 37 * f);
    expected.push_back(Expect(folder));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        int f = (t + round) % kFolders;
        if (!SearchMatches("t" + std::to_string(f), expected[f])) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
