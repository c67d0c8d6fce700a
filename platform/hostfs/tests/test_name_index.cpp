// Names found without regard to case stay true however the folder changes:
// through the volume (creates, renames, deletes) and on the host behind the
// volume's back (new names, renames, deletions, a folder removed and made
// again, more changes at once than the kernel queues for the index).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

#include "HostFsFixture.h"

namespace hostfs_test {
namespace {

class NameIndexTest : public HostFsTest {
 protected:
  // The stored path `name` opens as, or "" when it opens nothing.
  std::u16string Found(const std::u16string& name) {
    Opened o = Create(ntfs_, name, FILE_READ_ATTRIBUTES, FILE_OPEN);
    if (o.status == STATUS_OBJECT_NAME_NOT_FOUND || o.status == STATUS_OBJECT_PATH_NOT_FOUND) return u"";
    EXPECT_EQ(o.status, STATUS_SUCCESS) << GvUtf16ToUtf8(name);
    if (!NT_SUCCESS(o.status)) return u"?";
    std::u16string stored = NameOf(o.file);
    Close(o.file);
    return stored;
  }

  std::filesystem::path Host(const char* relative) { return Backing(ntfs_) / relative; }
  void Touch(const char* relative) { std::ofstream(Host(relative)) << "x"; }

  // Makes the host folder `relative` with the empty files "Name0" to
  // "Name<count - 1>" in it; its device and inode.
  std::pair<dev_t, ino_t> MakeFolderOf(const char* relative, int count) {
    std::filesystem::create_directories(Host(relative));
    const std::string folder = Host(relative).string();
    for (int i = 0; i < count; ++i) {
      int fd = open((folder + "/Name" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0) << strerror(errno);
      if (fd >= 0) close(fd);
    }
    struct stat st{};
    EXPECT_EQ(stat(folder.c_str(), &st), 0);
    return {st.st_dev, st.st_ino};
  }

  // Counts in *listings the listings of the folder `id` for its index.
  static void CountListings(std::pair<dev_t, ino_t> id, std::atomic<int>* listings) {
    *listings = 0;
    GvHostFsSetIndexBuildHook([id, listings](std::pair<dev_t, ino_t> listed) {
      if (listed == id) ++*listings;
    });
  }
};

// Each step changes the host folder directly, then the names asked for must
// open as the host now has them. Every name asked differs in case from the
// stored one, so none is found by its exact spelling.
TEST_F(NameIndexTest, CaseInsensitiveLookUpFollowsChangesMadeOnTheHost) {
  std::filesystem::create_directories(Host("dir"));
  Touch("dir/Seed");
  EXPECT_EQ(Found(u"\\dir\\SEED"), u"\\dir\\Seed");  // the folder is indexed from here on
  EXPECT_EQ(Found(u"\\DIR\\seed"), u"\\dir\\Seed");

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<std::u16string, std::u16string>> expected;  // asked, found ("" for nothing)
  };
  std::vector<Step> steps = {
      {"a new name", [&] { Touch("dir/Late.txt"); }, {{u"\\dir\\LATE.TXT", u"\\dir\\Late.txt"}}},
      {"a rename",
       [&] { std::filesystem::rename(Host("dir/Late.txt"), Host("dir/Moved.txt")); },
       {{u"\\dir\\late.txt", u""}, {u"\\dir\\moved.TXT", u"\\dir\\Moved.txt"}}},
      {"a name deleted and made again in another case",
       [&] {
         std::filesystem::remove(Host("dir/Moved.txt"));
         Touch("dir/MOVED.txt");
       },
       {{u"\\dir\\moved.txt", u"\\dir\\MOVED.txt"}}},
      {"a rename to the same name in another case",
       [&] { std::filesystem::rename(Host("dir/Seed"), Host("dir/sEEd")); },
       {{u"\\dir\\SEED", u"\\dir\\sEEd"}}},
      {"a folder and a file in it",
       [&] {
         std::filesystem::create_directories(Host("dir/Sub"));
         Touch("dir/Sub/Deep");
       },
       {{u"\\DIR\\SUB\\deep", u"\\dir\\Sub\\Deep"}}},
      {"a name moved in from another folder",
       [&] { std::filesystem::rename(Host("dir/Sub/Deep"), Host("dir/Came")); },
       {{u"\\dir\\sub\\DEEP", u""}, {u"\\dir\\CAME", u"\\dir\\Came"}}},
      {"the folder removed and made again",
       [&] {
         std::filesystem::remove_all(Host("dir"));
         std::filesystem::create_directories(Host("dir"));
         Touch("dir/Fresh");
       },
       {{u"\\dir\\FRESH", u"\\dir\\Fresh"}, {u"\\dir\\seed", u""}, {u"\\dir\\came", u""}}},
      {"the folder renamed",
       [&] { std::filesystem::rename(Host("dir"), Host("Other")); },
       {{u"\\OTHER\\fresh", u"\\Other\\Fresh"}, {u"\\dir\\fresh", u""}}},
  };
  for (const Step& step : steps) {
    step.change();
    for (const auto& [asked, found] : step.expected)
      EXPECT_EQ(GvUtf16ToUtf8(Found(asked)), GvUtf16ToUtf8(found)) << step.what << ": " << GvUtf16ToUtf8(asked);
  }
}

// Two host names that differ in case alone: each opens by its exact
// spelling, and any other spelling opens the one a listing of the folder
// shows first, before and after the first of them goes.
TEST_F(NameIndexTest, TwoHostNamesDifferingInCaseAloneOpenAsAListingFindsThem) {
  std::filesystem::create_directories(Host("pair"));
  Touch("pair/other");
  EXPECT_EQ(Found(u"\\pair\\OTHER"), u"\\pair\\other");  // indexed before the pair is made
  Touch("pair/Dup");
  Touch("pair/DUP");
  auto first_listed = [&]() -> std::u16string {
    DIR* listing = opendir(Host("pair").c_str());
    std::string first;
    while (dirent* e = readdir(listing))
      if (first.empty() && (std::string(e->d_name) == "Dup" || std::string(e->d_name) == "DUP")) first = e->d_name;
    closedir(listing);
    return u"\\pair\\" + GvUtf8ToUtf16(first);
  };
  EXPECT_EQ(Found(u"\\pair\\DUP"), u"\\pair\\DUP");
  EXPECT_EQ(Found(u"\\pair\\Dup"), u"\\pair\\Dup");
  std::u16string first = first_listed();
  EXPECT_EQ(Found(u"\\pair\\dup"), first);
  EXPECT_EQ(Found(u"\\pair\\dUP"), first);
  bool dup_first = first == u"\\pair\\Dup";
  ASSERT_TRUE(std::filesystem::remove(Host(dup_first ? "pair/Dup" : "pair/DUP")));
  std::u16string left = dup_first ? u"\\pair\\DUP" : u"\\pair\\Dup";
  EXPECT_EQ(Found(u"\\pair\\dup"), left);
  EXPECT_EQ(Create(ntfs_, u"\\pair\\dUp", kReadWrite, FILE_CREATE).status, STATUS_OBJECT_NAME_COLLISION);
}

// A create of a new name asks the folder's index before the host: every
// spelling the host holds now refuses it, whatever changed on the host
// since the folder was indexed, and every name the host gave up is free.
TEST_F(NameIndexTest, CreatesOfNewNamesSeeTheHostAsItIsNow) {
  std::filesystem::create_directories(Host("new"));
  Touch("new/Seed");
  ASSERT_EQ(Found(u"\\new\\SEED"), u"\\new\\Seed");  // indexed from here on
  Touch("new/Late");
  Touch("new/Pair");
  Touch("new/PAIR");
  std::filesystem::rename(Host("new/Seed"), Host("new/Renamed"));
  struct Case {
    const char16_t* name;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {u"\\new\\Late", STATUS_OBJECT_NAME_COLLISION},  // made on the host, exact spelling
      {u"\\new\\LATE", STATUS_OBJECT_NAME_COLLISION},  // and in another case
      {u"\\new\\Pair", STATUS_OBJECT_NAME_COLLISION},  // two spellings held
      {u"\\new\\pair", STATUS_OBJECT_NAME_COLLISION},
      {u"\\new\\RENAMED", STATUS_OBJECT_NAME_COLLISION},
      {u"\\new\\seed", STATUS_SUCCESS},  // renamed away on the host
      {u"\\new\\Fresh", STATUS_SUCCESS},
      {u"\\new\\FRESH", STATUS_OBJECT_NAME_COLLISION},  // the one just made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GvUtf16ToUtf8(c.name));
    Opened o = Create(ntfs_, c.name, kReadWrite, FILE_CREATE);
    EXPECT_EQ(o.status, c.expected);
    if (o.file) Close(o.file);
  }
  EXPECT_EQ(std::filesystem::file_size(Host("new/Late")), 1u);  // nothing refused was changed
  EXPECT_TRUE(std::filesystem::exists(Host("new/seed")));
  EXPECT_FALSE(std::filesystem::exists(Host("new/Seed")));
}

// Right after a file is deleted through the volume its name is looked for
// again (as the quota filter does to see it gone): it is gone, unless the
// host made that name again in the meantime, in this case or another.
TEST_F(NameIndexTest, ANameLookedUpRightAfterItsDeletionIsSeenAsTheHostHasIt) {
  std::filesystem::create_directories(Host("del"));
  struct Case {
    const char* remade;  // made on the host between the deletion and the look-up; null for none
    std::u16string found;
  };
  const Case cases[] = {
      {nullptr, u""},
      {"del/Victim", u"\\del\\Victim"},
      {"del/VICTIM", u"\\del\\VICTIM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remade ? c.remade : "nothing made again");
    Touch("del/Victim");
    Opened f = Create(ntfs_, u"\\del\\Victim", DELETE, FILE_OPEN);
    ASSERT_EQ(f.status, STATUS_SUCCESS);
    ASSERT_EQ(Dispose(f.file, true), STATUS_SUCCESS);
    Close(f.file);
    ASSERT_FALSE(std::filesystem::exists(Host("del/Victim")));
    if (c.remade) Touch(c.remade);
    EXPECT_EQ(GvUtf16ToUtf8(Found(u"\\del\\Victim")), GvUtf16ToUtf8(c.found));
    if (c.remade) std::filesystem::remove(Host(c.remade));
  }
}

// Creates, renames and deletes through the volume: a name once taken and
// then given up is free in every case, and the new spelling is the one
// found.
TEST_F(NameIndexTest, RenamesAndDeletesThroughTheVolumeKeepNamesTrue) {
  ASSERT_EQ(Create(ntfs_, u"\\d", FILE_READ_DATA, FILE_CREATE, FILE_DIRECTORY_FILE).status, STATUS_SUCCESS);
  Opened a = Create(ntfs_, u"\\d\\A.txt", kReadWrite | DELETE, FILE_CREATE);
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(Create(ntfs_, u"\\d\\a.TXT", kReadWrite, FILE_CREATE).status, STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(Rename(a.file, u"\\d\\b.TXT", false), STATUS_SUCCESS);
  Close(a.file);
  EXPECT_EQ(Found(u"\\d\\B.txt"), u"\\d\\b.TXT");
  EXPECT_EQ(Found(u"\\d\\a.txt"), u"");
  Opened a_again = Create(ntfs_, u"\\d\\a.TXT", kReadWrite, FILE_CREATE);
  ASSERT_EQ(a_again.status, STATUS_SUCCESS);
  Close(a_again.file);
  EXPECT_EQ(Found(u"\\d\\A.TXT"), u"\\d\\a.TXT");

  Opened b = Create(ntfs_, u"\\d\\B.TXT", DELETE, FILE_OPEN);
  ASSERT_EQ(b.status, STATUS_SUCCESS);
  ASSERT_EQ(Dispose(b.file, true), STATUS_SUCCESS);
  Close(b.file);
  EXPECT_EQ(Found(u"\\d\\b.txt"), u"");
  Opened remade = Create(ntfs_, u"\\d\\B.txt", kReadWrite, FILE_CREATE);
  ASSERT_EQ(remade.status, STATUS_SUCCESS);
  Close(remade.file);
  EXPECT_EQ(Found(u"\\d\\b.txt"), u"\\d\\B.txt");

  // A folder renamed through the volume: names below it are found under
  // its new name.
  Opened folder = Create(ntfs_, u"\\D", DELETE, FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_EQ(folder.status, STATUS_SUCCESS);
  ASSERT_EQ(Rename(folder.file, u"\\E", false), STATUS_SUCCESS);
  Close(folder.file);
  EXPECT_EQ(Found(u"\\e\\A.txt"), u"\\E\\a.TXT");
  EXPECT_EQ(Found(u"\\d\\A.txt"), u"");
}

// Names exchanged (renameat2 with RENAME_EXCHANGE) and moved into and out
// of indexed folders on the host: every name the host holds afterwards is
// found in another case and refuses a create in another case, and every
// name it gave up is free.
TEST_F(NameIndexTest, ExchangesAndMovesOnTheHostKeepNamesTrue) {
  for (const char* folder : {"x", "y", "out"}) std::filesystem::create_directories(Host(folder));
  for (const char* file : {"x/Alpha", "x/Beta", "y/Gamma", "out/Delta"}) Touch(file);
  ASSERT_EQ(Found(u"\\x\\ALPHA"), u"\\x\\Alpha");  // both indexed from here on; "out" never is
  ASSERT_EQ(Found(u"\\y\\GAMMA"), u"\\y\\Gamma");
  auto exchange = [&](const char* a, const char* b) {
    ASSERT_EQ(renameat2(AT_FDCWD, Host(a).c_str(), AT_FDCWD, Host(b).c_str(), RENAME_EXCHANGE), 0)
        << strerror(errno);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<std::u16string, std::u16string>> expected;  // asked, found ("" for nothing)
  };
  std::vector<Step> steps = {
      {"an exchange in one folder",
       [&] { exchange("x/Alpha", "x/Beta"); },
       {{u"\\x\\alpha", u"\\x\\Alpha"}, {u"\\x\\BETA", u"\\x\\Beta"}}},
      {"an exchange across folders",
       [&] { exchange("y/Gamma", "x/Alpha"); },
       {{u"\\y\\gamma", u"\\y\\Gamma"}, {u"\\x\\ALPHA", u"\\x\\Alpha"}}},
      {"an exchange with a folder never indexed",
       [&] { exchange("x/Beta", "out/Delta"); },
       {{u"\\x\\beta", u"\\x\\Beta"}}},
      {"a name moved out",
       [&] { std::filesystem::rename(Host("x/Beta"), Host("out/Beta")); },
       {{u"\\x\\beta", u""}, {u"\\x\\ALPHA", u"\\x\\Alpha"}}},
      {"a name moved in",
       [&] { std::filesystem::rename(Host("out/Delta"), Host("x/Delta")); },
       {{u"\\x\\DELTA", u"\\x\\Delta"}, {u"\\x\\beta", u""}}},
      {"a name moved away and back",
       [&] {
         std::filesystem::rename(Host("x/Delta"), Host("x/Epsilon"));
         std::filesystem::rename(Host("x/Epsilon"), Host("x/Delta"));
       },
       {{u"\\x\\delta", u"\\x\\Delta"}, {u"\\x\\EPSILON", u""}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (const auto& [asked, found] : step.expected) {
      SCOPED_TRACE(GvUtf16ToUtf8(asked));
      EXPECT_EQ(GvUtf16ToUtf8(Found(asked)), GvUtf16ToUtf8(found));
      // A create of the name in the case asked collides exactly when a name is found.
      Opened made = Create(ntfs_, asked, kReadWrite | DELETE, FILE_CREATE);
      EXPECT_EQ(made.status, found.empty() ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION);
      if (!made.file) continue;
      ASSERT_EQ(Dispose(made.file, true), STATUS_SUCCESS);  // the folder stays as the host left it
      Close(made.file);
    }
  }
}

// Opens (or makes, by `disposition`) a name of volume C through the I/O
// manager, from any thread, and closes it; the create's status.
NTSTATUS OpenAndClose(const std::u16string& name, ULONG disposition,
                      ACCESS_MASK access = FILE_READ_ATTRIBUTES | SYNCHRONIZE) {
  std::u16string full = u"\\Device\\Harddisk0\\Partition1" + name;
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, full.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, 0, nullptr, nullptr);
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status =
      ZwCreateFile(&handle, access, &attributes, &iosb, nullptr, 0, kShareAll, disposition, 0, nullptr, 0);
  if (NT_SUCCESS(status)) ZwClose(handle);
  return status;
}

// More host changes at once than the kernel keeps queued for the index:
// the lost changes are not guessed at, the folder is listed again.
TEST_F(NameIndexTest, MoreHostChangesThanTheQueueHoldsAreStillSeen) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 200000)
    GTEST_SKIP() << "the kernel's queue limit cannot be read or is too large to fill here";
  std::filesystem::create_directories(Host("many"));
  Touch("many/First");
  EXPECT_EQ(Found(u"\\many\\FIRST"), u"\\many\\First");
  std::string folder = Host("many").string();
  char name[64];
  for (long i = 0; i <= limit + 16; ++i) {
    std::snprintf(name, sizeof name, "%s/Name%06ld", folder.c_str(), i);
    int fd = open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::snprintf(name, sizeof name, "%06ld", limit + 16);
  EXPECT_EQ(GvUtf16ToUtf8(Found(u"\\many\\NAME" + GvUtf8ToUtf16(name))), std::string("\\many\\Name") + name);
  std::filesystem::remove(Host("many/First"));
  EXPECT_EQ(Found(u"\\many\\first"), u"");
}

// Creates through the volume on several threads while the host adds and
// removes names in the same folder: afterwards every name made either way
// is found in another case, and every name removed is not.
TEST_F(NameIndexTest, ConcurrentCreatesAndHostChangesLeaveEveryNameFound) {
  std::filesystem::create_directories(Host("busy"));
  Touch("busy/Start");
  EXPECT_EQ(Found(u"\\busy\\START"), u"\\busy\\Start");
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Through the I/O manager: the fixture's helpers keep one list.
        std::u16string name = u"\\busy\\Vol" + GvUtf8ToUtf16(std::to_string(t * kEach + i));
        if (OpenAndClose(name, FILE_CREATE, GENERIC_WRITE) != STATUS_SUCCESS) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      Touch(("busy/Host" + std::to_string(i)).c_str());
      if (i % 2) std::filesystem::remove(Host(("busy/Host" + std::to_string(i - 1)).c_str()));
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int n = 0; n < kThreads * kEach; ++n)
    EXPECT_EQ(Found(u"\\BUSY\\vol" + GvUtf8ToUtf16(std::to_string(n))),
              u"\\busy\\Vol" + GvUtf8ToUtf16(std::to_string(n)));
  for (int i = 0; i < kEach; ++i)
    EXPECT_EQ(Found(u"\\busy\\HOST" + GvUtf8ToUtf16(std::to_string(i))),
              i % 2 ? u"\\busy\\Host" + GvUtf8ToUtf16(std::to_string(i)) : u"")
        << i;
}

// A folder's first look-up without regard to case lists the whole folder
// (most of a second for a hundred thousand names). While that listing is
// held, for an open or for a rename into the folder, look-ups and creates
// in other folders of the volume go on; changes the host makes to the
// listed folder meanwhile are in its index once built.
TEST_F(NameIndexTest, AFolderBeingListedForItsIndexHoldsNoOtherFolderBack) {
  for (const bool by_rename : {false, true}) {
    SCOPED_TRACE(by_rename ? "listed for a rename" : "listed for an open");
    const std::string big = by_rename ? "big2" : "big1", other = by_rename ? "other2" : "other1";
    const std::u16string big16 = GvUtf8ToUtf16(big), other16 = GvUtf8ToUtf16(other);
    std::filesystem::create_directories(Host(big.c_str()));
    std::filesystem::create_directories(Host(other.c_str()));
    Touch((big + "/Seed").c_str());
    Touch((big + "/Gone").c_str());
    Touch((other + "/Seed2").c_str());
    Touch((other + "/ToMove").c_str());
    struct stat listed_folder{};
    ASSERT_EQ(stat(Host(big.c_str()).c_str(), &listed_folder), 0);
    const std::pair<dev_t, ino_t> big_id{listed_folder.st_dev, listed_folder.st_ino};
    Opened moved = Create(ntfs_, u"\\" + other16 + u"\\ToMove", DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN);
    ASSERT_EQ(moved.status, STATUS_SUCCESS);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    GvHostFsSetIndexBuildHook([&](std::pair<dev_t, ino_t> id) {
      if (id != big_id) return;
      std::unique_lock<std::mutex> lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
    auto release = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      changed.notify_all();
    };
    NTSTATUS listed = STATUS_UNSUCCESSFUL;
    std::thread lister([&] {
      listed = by_rename ? Rename(moved.file, u"\\" + big16 + u"\\Moved", false)
                         : OpenAndClose(u"\\" + big16 + u"\\SEED", FILE_OPEN);
    });
    bool reached = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      reached = changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
    }
    if (reached) {
      Touch((big + "/Late").c_str());
      std::filesystem::remove(Host((big + "/Gone").c_str()));
    }
    auto others = std::async(std::launch::async, [&] {
      return std::make_pair(OpenAndClose(u"\\" + other16 + u"\\SEED2", FILE_OPEN),
                            OpenAndClose(u"\\" + other16 + u"\\New", FILE_CREATE));
    });
    bool went_on = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release();
    lister.join();
    GvHostFsSetIndexBuildHook(nullptr);
    ASSERT_TRUE(reached) << "the listing of the folder was never held";
    EXPECT_TRUE(went_on) << "a look-up in another folder waited for the listing";
    auto [found, made] = others.get();
    EXPECT_EQ(found, STATUS_SUCCESS);
    EXPECT_EQ(made, STATUS_SUCCESS);
    EXPECT_EQ(listed, STATUS_SUCCESS);
    EXPECT_EQ(Found(u"\\" + big16 + u"\\LATE"), u"\\" + big16 + u"\\Late");
    EXPECT_EQ(Found(u"\\" + big16 + u"\\gone"), u"");
    EXPECT_EQ(Found(u"\\" + big16 + u"\\seed"), u"\\" + big16 + u"\\Seed");
    if (by_rename) EXPECT_EQ(Found(u"\\" + big16 + u"\\MOVED"), u"\\" + big16 + u"\\Moved");
  }
}

// Names looked up in more small folders than the index keeps push out small
// folders' indexes, not a large folder's: its listing, which look-ups in it
// wait for, is made once.
TEST_F(NameIndexTest, LookUpsInManySmallFoldersDoNotHaveALargeFolderListedAgain) {
  const std::pair<dev_t, ino_t> large_id = MakeFolderOf("large", 4200);
  ASSERT_FALSE(HasFailure());
  static std::atomic<int> listings{0};
  CountListings(large_id, &listings);
  EXPECT_EQ(Found(u"\\LARGE\\name7"), u"\\large\\Name7");
  for (int i = 0; i < 600; ++i) {
    std::string small = "small" + std::to_string(i);
    std::filesystem::create_directories(Host(small.c_str()));
    Touch((small + "/Seed").c_str());
    std::u16string small16 = GvUtf8ToUtf16(small);
    ASSERT_EQ(Found(u"\\" + small16 + u"\\SEED"), u"\\" + small16 + u"\\Seed");
  }
  EXPECT_EQ(Found(u"\\large\\NAME4199"), u"\\large\\Name4199");
  GvHostFsSetIndexBuildHook(nullptr);
  EXPECT_EQ(listings.load(), 1) << "the large folder was listed again";
}

}  // namespace
}  // namespace hostfs_test

namespace hostfs_test {
namespace {

// Names made, renamed and removed again and again through the volume leave
// nothing in the folder's index: it holds the names the folder holds, and
// no name renamed away lingers in it.
TEST_F(NameIndexTest, NamesRenamedAwayAndRemovedLeaveNothingInTheIndex) {
  ASSERT_EQ(Create(ntfs_, u"\\churn", FILE_READ_DATA, FILE_CREATE, FILE_DIRECTORY_FILE).status, STATUS_SUCCESS);
  for (const char* kept : {"Kept1", "Kept2"}) Touch((std::string("churn/") + kept).c_str());
  struct stat folder{};
  ASSERT_EQ(stat(Host("churn").c_str(), &folder), 0);
  const std::pair<dev_t, ino_t> id{folder.st_dev, folder.st_ino};
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    const std::u16string n = GvUtf8ToUtf16(std::to_string(i));
    Opened made = Create(ntfs_, u"\\churn\\made" + n, kReadWrite | DELETE, FILE_CREATE);
    ASSERT_EQ(made.status, STATUS_SUCCESS);
    ASSERT_EQ(Rename(made.file, u"\\churn\\moved" + n, false), STATUS_SUCCESS);
    ASSERT_EQ(Dispose(made.file, true), STATUS_SUCCESS);
    Close(made.file);
  }
  EXPECT_EQ(Found(u"\\churn\\KEPT1"), u"\\churn\\Kept1");
  EXPECT_EQ(Found(u"\\churn\\MADE7"), u"");
  EXPECT_EQ(Found(u"\\churn\\MOVED7"), u"");
  // A few names renamed away may wait for a later look-up to settle them.
  long held = GvHostFsIndexedSpellings(id);
  ASSERT_GE(held, 0) << "the folder is not indexed";
  EXPECT_LE(held, 2 + 64) << "names renamed away or removed linger in the index";
}

}  // namespace
}  // namespace hostfs_test

namespace hostfs_test {
namespace {

// Removals through the volume read the kernel's queue of changes as they
// go: more of them than the queue holds, with no look-up between, leave
// the folder's index standing (an overflow would drop every index, and
// the next create in a large folder would list it again).
TEST_F(NameIndexTest, RemovalsAloneNeverLetTheQueueOfChangesOverflow) {
  constexpr int kNames = 17000;  // past the kernel's default queue of 16384 events
  const std::pair<dev_t, ino_t> id = MakeFolderOf("drained", kNames);
  ASSERT_FALSE(HasFailure());
  Touch("drained/Kept");
  static std::atomic<int> listings{0};
  CountListings(id, &listings);
  EXPECT_EQ(Found(u"\\drained\\KEPT"), u"\\drained\\Kept");  // indexed from here on
  for (int i = 0; i < kNames; ++i) {
    Opened o = Create(ntfs_, u"\\drained\\Name" + GvUtf8ToUtf16(std::to_string(i)), DELETE, FILE_OPEN);
    ASSERT_EQ(o.status, STATUS_SUCCESS);
    ASSERT_EQ(Dispose(o.file, true), STATUS_SUCCESS);
    Close(o.file);
  }
  EXPECT_EQ(Found(u"\\drained\\kept"), u"\\drained\\Kept");
  EXPECT_EQ(Found(u"\\drained\\NAME5"), u"");
  GvHostFsSetIndexBuildHook(nullptr);
  EXPECT_EQ(listings.load(), 1) << "the folder's index was dropped and listed again";
  EXPECT_GE(GvHostFsIndexedSpellings(id), 0);
}

// A folder's index dropped again and again (as overflows of the queue
// drop every index) while creates and renames resolve names in it: the
// folder is never listed under the volume's mutex, and names stay unique
// without regard to case.
TEST_F(NameIndexTest, AFolderWhoseIndexKeepsBeingDroppedIsNeverListedUnderTheVolumesMutex) {
  std::filesystem::create_directories(Host("dropped"));
  std::filesystem::create_directories(Host("elsewhere"));
  Touch("dropped/Seed");
  Touch("elsewhere/Mover");
  struct stat folder{};
  ASSERT_EQ(stat(Host("dropped").c_str(), &folder), 0);
  const std::pair<dev_t, ino_t> id{folder.st_dev, folder.st_ino};
  const long before = GvHostFsListingsUnderVolumeMutex();
  static std::atomic<int> drops{0};
  struct Case {
    const char* what;
    std::function<NTSTATUS()> request;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"a create of a new name",
       [&] { return OpenAndClose(u"\\dropped\\New", FILE_CREATE); }, STATUS_SUCCESS},
      {"a create of a name there in another case",
       [&] { return OpenAndClose(u"\\dropped\\SEED", FILE_CREATE); }, STATUS_OBJECT_NAME_COLLISION},
      {"an open of a name there in another case",
       [&] { return OpenAndClose(u"\\dropped\\seed", FILE_OPEN); }, STATUS_SUCCESS},
      {"a rename into the folder",
       [&] {
         Opened mover = Create(ntfs_, u"\\elsewhere\\Mover", DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN);
         if (!NT_SUCCESS(mover.status)) return mover.status;
         NTSTATUS s = Rename(mover.file, u"\\dropped\\Moved", false);
         Close(mover.file);
         return s;
       },
       STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each listing for the index is dropped before it is used, three times over.
    drops = 0;
    GvHostFsDropNameIndexes();
    GvHostFsSetIndexBuildHook([id](std::pair<dev_t, ino_t> listed) {
      if (listed == id && drops.fetch_add(1) < 3) GvHostFsDropNameIndexes();
    });
    EXPECT_EQ(c.request(), c.expected);
    GvHostFsSetIndexBuildHook(nullptr);
    EXPECT_EQ(GvHostFsListingsUnderVolumeMutex(), before) << "a folder was listed under the volume's mutex";
  }
  EXPECT_EQ(Found(u"\\dropped\\NEW"), u"\\dropped\\New");
  EXPECT_EQ(Found(u"\\dropped\\MOVED"), u"\\dropped\\Moved");
  EXPECT_TRUE(std::filesystem::exists(Host("dropped/Seed")));
  EXPECT_FALSE(std::filesystem::exists(Host("dropped/SEED")));
}

}  // namespace
}  // namespace hostfs_test
