// The usage scan on real trees of the in-process filter's volumes: the
// charging rule, the recount after drift, files that cannot be opened,
// the machine-wide count, and trees that try to break the walk.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "FilterFixture.h"
#include "HookStage.h"
#include "Qfcb.h"
#include "Scan.h"
#include "nt/Sid.h"
#include "nt/Utf8.h"
#include "gvtest/Sanitizer.h"

namespace gvfilter_test {
namespace {

// Run by the count's listing calls (numbered from 1) on a thread of its own,
// as another process's change would be. The listing goes on once the change
// is done or waits for the count (a change of a folder being read waits
// until its read is over); such a change ends after it, before the count's
// caller looks (JoinChanges).
std::function<void(int)> change_at_listing;
std::function<void()> change_made_in_slot;
std::atomic<int> count_listings{0};
std::mutex changes_lock;
std::condition_variable changes_moved;
std::vector<std::thread> changes_under_way;
int changes_waiting = 0;  // changes that waited for a count so far
int changes_started = 0, changes_ended = 0;
// The listing call before whose change the changes of earlier calls end
// (they must not wait for the folder read at that call); 0: none.
int earlier_changes_end_at = 0;

void ChangeWaits() {
  std::lock_guard<std::mutex> lock(changes_lock);
  ++changes_waiting;
  changes_moved.notify_all();
}

// Runs change on a thread of its own and returns once it has ended or
// waits for the count.
void StartChange(std::function<void()> change) {
  auto done = std::make_shared<bool>(false);
  std::unique_lock<std::mutex> lock(changes_lock);
  int waiting = changes_waiting;
  ++changes_started;
  changes_under_way.emplace_back([change = std::move(change), done] {
    change();
    std::lock_guard<std::mutex> lock(changes_lock);
    *done = true;
    ++changes_ended;
    changes_moved.notify_all();
  });
  changes_moved.wait(lock, [&] { return *done || changes_waiting != waiting; });
}

void JoinChanges() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(changes_lock);
    threads.swap(changes_under_way);
  }
  for (std::thread& t : threads) t.join();
}

void ChangeAtListing() {
  int call = ++count_listings;
  if (call == earlier_changes_end_at) {
    std::unique_lock<std::mutex> lock(changes_lock);
    changes_moved.wait(lock, [] { return changes_ended == changes_started; });
  }
  StartChange([call] { change_at_listing(call); });
}

class ScanTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    change_wait_hook = ChangeWaits;
  }

  void TearDown() override {
    scan_listing_hook = nullptr;
    scan_start_hook = nullptr;
    scan_unmet_hook = nullptr;
    post_routine_hook = nullptr;
    JoinChanges();
    change_wait_hook = nullptr;
    scan_read_wait_hook = nullptr;
    FilterTest::TearDown();
  }

  // A file of `bytes` bytes at path below the volume's backing folder,
  // given to uid when one is named.
  void MakeFile(DEVICE_OBJECT* volume, const std::string& path, size_t bytes, int uid = -1) {
    std::filesystem::path p = Backing(volume) / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    if (uid >= 0) ASSERT_EQ(chown(p.c_str(), uid, uid), 0);
  }

  static void SetEntry(FILE_QUOTA* q, uint32_t index, int64_t used, uint16_t set_flags) {
    acquire_global_mutex();
    q->entries[index].used_quota = used;
    q->entries[index].flags |= set_flags;
    release_global_mutex();
  }

  static int64_t HighWater(FILE_QUOTA* q, uint32_t index) {
    acquire_global_mutex();
    int64_t v = q->entries[index].high_water_mark;
    release_global_mutex();
    return v;
  }

  // Opens the file for reading and writing, sharing nothing; through the
  // filter (it then tracks the file) or straight on the volume below it.
  // CloseBelow closes it the same way (none: through the filter).
  FILE_OBJECT* OpenUnshared(DEVICE_OBJECT* volume, const std::u16string& name, bool through_filter) {
    FILE_OBJECT* file = GvIoCreateFileObject(volume, name.c_str(), nullptr);
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = kReadWrite;
    NTSTATUS status = Send(
        file, IRP_MJ_CREATE,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.Create.SecurityContext = &security;
          s->Parameters.Create.Options = FILE_OPEN << 24;
          s->Parameters.Create.ShareAccess = 0;
        },
        nullptr, 0, nullptr, 0, nullptr, through_filter ? nullptr : volume);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return file;
  }

  // A quota on the folder below the NTFS volume's root, counted once: its
  // usage is then the allocation on disk.
  FILE_QUOTA* CountedQuota(const std::string& folder) {
    FILE_QUOTA* q = AddQuota(ntfs_, u"\\" + std::u16string(folder.begin(), folder.end()), 1LL << 30);
    EXPECT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, folder));
    return q;
  }

  // Removes a file through the filter.
  void RemoveFile(const std::u16string& name) {
    FILE_OBJECT* gone = OpenFile(ntfs_, name, FILE_OPEN);
    EXPECT_EQ(Dispose(gone, true), STATUS_SUCCESS);
    Close(gone);
  }

  // Writes `bytes` at offset to a file opened (or made) through the filter.
  void WriteThrough(const std::u16string& name, ULONG disposition, LONGLONG offset, size_t bytes) {
    FILE_OBJECT* file = OpenFile(ntfs_, name, disposition);
    EXPECT_EQ(Write(file, offset, bytes), STATUS_SUCCESS);
    Close(file);
  }

  // Counts q with change_at_listing run at each listing call, then checks
  // that the count and a count after it both equal the allocation on disk
  // below `folder`.
  void CountWhileChanging(FILE_QUOTA* q, const std::string& folder) {
    count_listings = 0;
    scan_listing_hook = ChangeAtListing;
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    scan_listing_hook = nullptr;
    JoinChanges();
    EXPECT_GE(count_listings.load(), 3);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, folder));
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, folder));
  }

  void CloseBelow(FILE_OBJECT* file, DEVICE_OBJECT* target) {
    Send(file, IRP_MJ_CLEANUP, [](IO_STACK_LOCATION*) {}, nullptr, 0, nullptr, 0, nullptr, target);
    Send(file, IRP_MJ_CLOSE, [](IO_STACK_LOCATION*) {}, nullptr, 0, nullptr, 0, nullptr, target);
    GvIoFreeFileObject(file);
  }
};

constexpr int kOwnerUid = 4242;

TEST_F(ScanTest, OwnerEntriesTakeTheirFilesAndExcludeDefaultKeepsThemFromTheGeneralEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  MakeFile(ntfs_, "s/a", 10 * 1024, kOwnerUid);
  MakeFile(ntfs_, "s/sub/b", 20 * 1024, kOwnerUid);
  MakeFile(ntfs_, "s/sub/deeper/c", 30 * 1024, kOwnerUid);
  MakeFile(ntfs_, "s/by-root", 5000);  // another owner: general entry only
  SID owner = GvUserSid(kOwnerUid);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\s", 1 << 30);  // 0: general
  AddEntry(q, 1 << 30, 0, &owner);                   // 1: the owner's
  const int64_t owned = 12288 + 20480 + 32768;

  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q, 0), owned + 8192);
  EXPECT_EQ(Used(q, 1), owned);

  SetEntry(q, 1, 0, QE_EXCLUDE_DEFAULT);
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q, 0), 8192);
  EXPECT_EQ(Used(q, 1), owned);
}

// A file goes to the entry its owner selects (a user's uid, or a group
// the owner attribute keeps) only while the object has an enabled owner
// entry; without one (none, or only a disabled one) every file goes to the
// general entry whoever owns it, so the count need not read owners.
TEST_F(ScanTest, OwnersDecideOnlyWhileAnOwnerEntryIsEnabled) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another account and the trusted attribute need root";
  const SID user = GvUserSid(kOwnerUid), group = GvGroupSid(777);
  struct Case {
    const char* what;
    const SID* owner;     // the owner entry's SID (entry 1); none: no owner entry
    bool disabled;        // the owner entry is disabled
    int64_t general;      // what entry 0 ends at
    int64_t owner_entry;  // and entry 1
  };
  const int64_t by_user = 12288, by_group = 4096, by_root = 8192, all = by_user + by_group + by_root;
  const Case cases[] = {
      {"a general entry alone", nullptr, false, all, 0},
      {"the user's entry, disabled", &user, true, all, 555},
      {"the user's entry", &user, false, all - by_user, by_user},
      {"the group's entry", &group, false, all - by_group, by_group},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = "owners" + std::to_string(n++);
    MakeFile(ntfs_, folder + "/user", 10 * 1024, kOwnerUid);
    MakeFile(ntfs_, folder + "/sub/group", 1000);
    ASSERT_EQ(setxattr((Backing(ntfs_) / folder / "sub" / "group").c_str(), kGvOwnerAttribute, &group,
                       RtlLengthSid(&group), 0), 0);
    MakeFile(ntfs_, folder + "/sub/root", 5000);
    FILE_QUOTA* q = AddQuota(ntfs_, u"\\" + GvUtf8ToUtf16(folder), 1 << 30);
    if (c.owner) {
      AddEntry(q, 1 << 30, QE_EXCLUDE_DEFAULT, c.owner);
      if (c.disabled) SetEntry(q, 1, 555, QE_DISABLED);
    }
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    EXPECT_EQ(Used(q, 0), c.general);
    if (c.owner) EXPECT_EQ(Used(q, 1), c.owner_entry);
  }
}

TEST_F(ScanTest, ARecountAfterDriftGivesTheAllocationsAndKeepsMarksHighWaterAndDisabledEntries) {
  MakeFile(ntfs_, "d/a", 100);
  MakeFile(ntfs_, "d/b/c", 9000);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\d", 1 << 20);
  AddEntry(q, 1 << 20, QE_DISABLED);
  SetEntry(q, 0, 999999, QE_THRESHOLD_1 | QE_LIMIT_REACHED);
  acquire_global_mutex();
  q->entries[0].high_water_mark = 999999;
  release_global_mutex();
  SetEntry(q, 1, 777, 0);

  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q, 0), OnDisk(ntfs_, "d"));
  EXPECT_EQ(HighWater(q, 0), 999999);
  EXPECT_EQ(Flags(q, 0) & (QE_THRESHOLD_1 | QE_LIMIT_REACHED), QE_THRESHOLD_1 | QE_LIMIT_REACHED);
  EXPECT_EQ(Used(q, 1), 777);  // a disabled entry keeps its usage
  EXPECT_EQ(recorded_messages.size(), 0u);

  // Zeroed drift: the high-water mark follows the count up.
  SetEntry(q, 0, 0, 0);
  acquire_global_mutex();
  q->entries[0].high_water_mark = 0;
  release_global_mutex();
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(HighWater(q, 0), OnDisk(ntfs_, "d"));
}

TEST_F(ScanTest, AnObjectOnASingleFileOrAMissingPathAndTheFatVolume) {
  MakeFile(ntfs_, "one", 5000);
  FILE_QUOTA* file = AddQuota(ntfs_, u"\\one", 1 << 20);
  EXPECT_EQ(scan_filesystem(file), STATUS_SUCCESS);
  EXPECT_EQ(Used(file), 8192);

  FILE_QUOTA* missing = AddQuota(ntfs_, u"\\nowhere", 1 << 20);
  SetEntry(missing, 0, 123, 0);
  EXPECT_EQ(scan_filesystem(missing), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Used(missing), 0);

  MakeFile(fat_, "f/x", 70000);
  FILE_QUOTA* fat = AddQuota(fat_, u"\\f", 1 << 20);
  EXPECT_EQ(scan_filesystem(fat), STATUS_SUCCESS);
  EXPECT_EQ(Used(fat), OnDisk(fat_, "f"));
}

TEST_F(ScanTest, FilesHeldWithoutSharingAreChargedThroughTheBackdoor) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  SID owner = GvUserSid(kOwnerUid);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\h", 1 << 30);
  AddEntry(q, 1 << 30, 0, &owner);
  // Tracked by the filter: its QFCB's charge and owner are used.
  MakeFile(ntfs_, "h/tracked", 10000, kOwnerUid);
  FILE_OBJECT* tracked = OpenUnshared(ntfs_, u"\\h\\tracked", true);
  ASSERT_EQ(Write(tracked, 10000, 10000), STATUS_SUCCESS);  // now 20000 bytes, 20480 allocated
  // Held below the filter: the listing's size, general entry only.
  MakeFile(ntfs_, "h/untracked", 3000, kOwnerUid);
  FILE_OBJECT* untracked = OpenUnshared(ntfs_, u"\\h\\untracked", false);
  // A tracked file whose path does not fit the backdoor's buffer is
  // charged as untracked, never copied past it.
  std::string long_dir = "h/" + std::string(250, 'L');
  MakeFile(ntfs_, long_dir + "/tracked-too-long", 4000, kOwnerUid);
  FILE_OBJECT* too_long =
      OpenUnshared(ntfs_, u"\\h\\" + std::u16string(250, u'L') + u"\\tracked-too-long", true);

  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q, 0), 20480 + 4096 + 4096);
  EXPECT_EQ(Used(q, 1), 20480);
  CloseBelow(untracked, ntfs_);
  CloseBelow(tracked, nullptr);
  CloseBelow(too_long, nullptr);
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q, 0), OnDisk(ntfs_, "h"));
  EXPECT_EQ(Used(q, 1), OnDisk(ntfs_, "h"));
}

TEST_F(ScanTest, AFileHeldInTheRootIsNamedWithOneSeparator) {
  MakeFile(ntfs_, "rootfile", 100);
  MakeFile(ntfs_, "other", 100);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\", 1 << 30);
  FILE_OBJECT* held = OpenUnshared(ntfs_, u"\\rootfile", true);
  ASSERT_EQ(Write(held, 0, 9000), STATUS_SUCCESS);  // tracked charge 12288; the listing says the same
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  CloseBelow(held, nullptr);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, ""));
}

TEST_F(ScanTest, TheMachineWideObjectCountsEveryVolumeOnce) {
  MakeFile(ntfs_, "m/a", 10000);
  MakeFile(fat_, "m/b", 10000);
  FILE_QUOTA* machine = AddQuota(nullptr, u"", 1LL << 40);
  ASSERT_EQ(scan_filesystem(machine), STATUS_SUCCESS);
  int64_t both = OnDisk(ntfs_, "") + OnDisk(fat_, "");
  EXPECT_EQ(Used(machine), both);
  // A rescan gives the same count, not twice it.
  ASSERT_EQ(scan_filesystem(machine), STATUS_SUCCESS);
  EXPECT_EQ(Used(machine), both);

  // An extension a remount made inactive is skipped; two extensions of one
  // volume (the D: extension standing for C: as a repeated mount would)
  // count that volume once.
  // (Every extension of D: is changed: a mount retry may have left more
  // than one.)
  FILTER_DEVICE_EXTENSION* c = extension_of(FilterOf(ntfs_));
  std::vector<FILTER_DEVICE_EXTENSION*> d;
  acquire_global_mutex();
  const std::u16string d_name(GvView(extension_of(FilterOf(fat_))->name));
  for (FILTER_DEVICE_EXTENSION* e = control_extension(); e; e = e->next) {
    if (volume_type(e) != VOLUME_TYPE_CONTROL && !(e->flags & EXT_FILE_SYSTEM) && GvView(e->name) == d_name) {
      d.push_back(e);
    }
  }
  for (FILTER_DEVICE_EXTENSION* e : d) e->flags &= ~EXT_ACTIVE;
  release_global_mutex();
  ASSERT_FALSE(d.empty());
  ASSERT_EQ(scan_filesystem(machine), STATUS_SUCCESS);
  EXPECT_EQ(Used(machine), OnDisk(ntfs_, "")) << "the inactive D: was counted";
  std::vector<UNICODE_STRING> names;
  acquire_global_mutex();
  for (FILTER_DEVICE_EXTENSION* e : d) {
    e->flags |= EXT_ACTIVE;
    names.push_back(e->name);
    e->name = c->name;
  }
  release_global_mutex();
  ASSERT_EQ(scan_filesystem(machine), STATUS_SUCCESS);
  acquire_global_mutex();
  for (size_t i = 0; i < d.size(); ++i) d[i]->name = names[i];
  release_global_mutex();
  EXPECT_EQ(Used(machine), OnDisk(ntfs_, "")) << "the repeated C: was counted twice";
  ASSERT_EQ(scan_filesystem(machine), STATUS_SUCCESS);
  EXPECT_EQ(Used(machine), both);
}

TEST_F(ScanTest, OddNamesLinksAndLinkCyclesNeitherBreakNorLeadOutOfTheVolume) {
  std::filesystem::path base = Backing(ntfs_) / "odd";
  for (const char* name : {"with space", "tab\tname", "new\nline", "star*", "q?", "caf\xc3\xa9", "\xf0\x9f\x98\x80",
                           "back\\slash", "...", " lead", "trail.", "colon:x"})
    MakeFile(ntfs_, std::string("odd/") + name, 1000);
  std::filesystem::create_directories(root_.path() / "outside");
  std::ofstream(root_.path() / "outside/big", std::ios::binary) << std::string(1 << 20, 'o');
  std::filesystem::create_directory_symlink(root_.path() / "outside", base / "escape");
  std::filesystem::create_directory_symlink(base, base / "loop");  // a cycle through a link
  std::filesystem::create_directory_symlink("..", base / "up");
  std::filesystem::create_symlink(root_.path() / "outside/big", base / "file-link");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\odd", 1LL << 40);
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  // At most the real files below the folder; never the linked megabyte.
  EXPECT_LE(Used(q), OnDisk(ntfs_, "odd"));
  EXPECT_GE(Used(q), 11 * 4096);
}

// Open descriptors of this process.
size_t OpenDescriptors() {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Removes a chain of folders "d" below `base` whose paths are far longer
// than a path may be, one level at a time: the level below moves up into
// the place of the level removed.
void RemoveChain(const std::filesystem::path& base) {
  int top = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  for (;;) {
    int dir = openat(top, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir < 0) break;
    for (const char* name : {"f", "loop", "up", "top"}) unlinkat(dir, name, 0);
    bool deeper = renameat(dir, "d", top, "next") == 0;
    close(dir);
    ASSERT_EQ(unlinkat(top, "d", AT_REMOVEDIR), 0);
    if (!deeper || renameat(top, "next", top, "d") != 0) break;
  }
  close(top);
}

// A chain 10,000 folders deep, with links back up the chain (a cycle to its
// top, "..", and the chain's base) at its bottom and halfway: the walk
// neither follows a link nor exhausts the thread's stack, finishes in time
// growing with the tree, not its square, and holds a few handles at any
// time, not one per level.
TEST_F(ScanTest, ADeepTreeWithLinkCyclesIsWalkedWithFewHandlesAndNoLink) {
  // Under ThreadSanitizer the walk is looked at for races, not depth (the
  // other builds walk the whole chain).
  constexpr int kLevels = gvtest::kThreadSanitizer ? 2000 : 10000;
  std::filesystem::path base = Backing(ntfs_) / "deep";
  std::filesystem::create_directories(base);
  int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdirat(dir, "d", 0755), 0);
    if (i == 100 || i == kLevels / 2 || i == kLevels - 1) {
      int fd = openat(dir, "f", O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "x", 1), 1);
      close(fd);
    }
    if (i == kLevels / 2 || i == kLevels - 1) {
      ASSERT_EQ(symlinkat(base.c_str(), dir, "top"), 0);
      ASSERT_EQ(symlinkat("..", dir, "up"), 0);
      ASSERT_EQ(symlinkat(".", dir, "loop"), 0);
    }
    int next = openat(dir, "d", O_RDONLY | O_DIRECTORY);
    close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  close(dir);
  static std::atomic<size_t> most_descriptors{0};
  most_descriptors = 0;
  scan_listing_hook = [] { most_descriptors = std::max(most_descriptors.load(), OpenDescriptors()); };
  size_t before = OpenDescriptors();
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\deep", 1LL << 40);
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), 3 * 4096);
  EXPECT_LE(most_descriptors.load(), before + 16);
  scan_listing_hook = nullptr;
  RemoveChain(base);
}

// The folder holds files only, so a scan lists one folder at a time: more
// than one listing at once would be two scans.
TEST_F(ScanTest, ScansRunOneAtATimeOnALowPriorityThreadWhoseRequestsPassTheFilter) {
  for (int i = 0; i < 20; ++i) MakeFile(ntfs_, "p/f" + std::to_string(i), 100);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\p", 1 << 30);
  static std::atomic<int> inside{0};
  static std::atomic<int> most{0};
  static std::atomic<int> priority{0};
  static std::atomic<bool> on_own{false};
  inside = 0;
  most = 0;
  scan_listing_hook = [] {
    int now = ++inside;
    most = std::max(most.load(), now);
    priority = KeQueryPriorityThread(KeGetCurrentThread());
    on_own = on_scan_thread();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { EXPECT_EQ(scan_filesystem(q), STATUS_SUCCESS); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(priority.load(), 7);
  EXPECT_TRUE(on_own.load());
  EXPECT_FALSE(on_scan_thread());
  EXPECT_EQ(Used(q), 20 * 4096);
  EXPECT_EQ(qfcb_count(extension_of(FilterOf(ntfs_))), 0u);  // the scan's opens were not tracked
}

// A wide and deep tree of files of three owners (an owner entry, an owner
// entry that excludes its files from the general entry, an owner without
// an entry), walked by the scan's workers while another thread makes and
// removes empty files and folders in it (which allocate nothing, so the
// count stays exact whether the walk meets them or not), a dismount is
// tried halfway and the scan is asked for again. Every entry ends at what the backing folder holds: a
// folder walked twice or passed over shows. Every thread that lists is
// recognised as the scan and runs at its priority; the dismount is refused
// while the walk holds the volume; once the scan has returned no worker
// runs and the volume dismounts (teardown), so nothing of it is left open.
TEST_F(ScanTest, WorkersShareAWideDeepTreeChargingEachFileOnceAndEndWithTheScan) {
  constexpr int kTops = 24, kDepth = 12, kFiles = 5;
  const bool root = geteuid() == 0;
  const int uids[3] = {kOwnerUid, kOwnerUid + 1, kOwnerUid + 2};
  int made = 0;
  for (int t = 0; t < kTops; ++t) {
    std::string chain = "w/t" + std::to_string(t);
    for (int level = 0; level < kDepth; ++level, chain += "/c") {
      for (const char* leaf : {"/a", "/B"}) {
        for (int f = 0; f < kFiles; ++f, ++made) {
          size_t bytes = static_cast<size_t>((made * 7919) % 20000);
          MakeFile(ntfs_, chain + leaf + "/f" + std::to_string(f), bytes, root ? uids[made % 3] : -1);
        }
      }
      MakeFile(ntfs_, chain + "/g", static_cast<size_t>(level * 1000 + t), root ? uids[(t + level) % 3] : -1);
    }
  }
  // What each entry must end at, from the backing folder.
  int64_t general = 0, owned_a = 0, owned_b = 0;
  for (auto& entry : std::filesystem::recursive_directory_iterator(Backing(ntfs_) / "w")) {
    if (!entry.is_regular_file()) continue;
    struct stat st;
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    int64_t allocation = (st.st_size + 4095) / 4096 * 4096;
    if (st.st_uid == static_cast<uid_t>(uids[0])) owned_a += allocation;
    if (st.st_uid == static_cast<uid_t>(uids[1])) owned_b += allocation;
    else general += allocation;
  }
  SID a = GvUserSid(uids[0]);
  SID b = GvUserSid(uids[1]);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\w", 1LL << 40);  // 0: general
  AddEntry(q, 1LL << 40, 0, &a);                       // 1
  AddEntry(q, 1LL << 40, QE_EXCLUDE_DEFAULT, &b);      // 2

  static std::mutex seen_lock;
  static std::set<PETHREAD> listers;
  static std::atomic<int> calls{0}, not_scan{0}, wrong_priority{0}, most_workers{0};
  static std::atomic<bool> holding{false}, released{false};
  listers.clear();
  calls = 0;
  not_scan = 0;
  wrong_priority = 0;
  most_workers = 0;
  holding = false;
  released = false;
  scan_listing_hook = [] {
    {
      std::lock_guard<std::mutex> lock(seen_lock);
      listers.insert(KeGetCurrentThread());
    }
    if (!on_scan_thread()) ++not_scan;
    if (KeQueryPriorityThread(KeGetCurrentThread()) != 7) ++wrong_priority;
    most_workers = std::max(most_workers.load(), scan_workers_running());
    if (++calls == 40) {  // the walk is well under way: hold this folder until the dismount was tried
      holding = true;
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::atomic<bool> scanning{true};
  std::thread churn([&] {
    for (int i = 0; scanning; ++i) {
      std::filesystem::path at = Backing(ntfs_) / ("w/t" + std::to_string(i % kTops));
      std::error_code ec;
      std::filesystem::create_directories(at / "churn/x", ec);
      std::ofstream(at / "churn/x/empty");
      std::ofstream(at / ("empty" + std::to_string(i % 7)));
      std::filesystem::remove_all(at / "churn", ec);
      std::filesystem::remove(at / ("empty" + std::to_string((i + 3) % 7)), ec);
    }
  });
  // A second scan asked meanwhile waits for the first: never more workers
  // than one scan's, and each recount comes to the same usage.
  NTSTATUS scanned = STATUS_PENDING, again = STATUS_PENDING;
  std::thread scan([&] { scanned = scan_filesystem(q); });
  std::thread second([&] { again = scan_filesystem(q); });
  // Bounded: a scan that never gets this far fails here rather than hangs.
  for (int i = 0; i < 30000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(holding.load());
  EXPECT_EQ(GvHostFsDismount(ntfs_partition_), STATUS_ACCESS_DENIED);
  released = true;
  scan.join();
  second.join();
  scanning = false;
  churn.join();
  scan_listing_hook = nullptr;
  for (int i = 0; i < 7; ++i)
    for (int t = 0; t < kTops; ++t) std::filesystem::remove(Backing(ntfs_) / ("w/t" + std::to_string(t)) / ("empty" + std::to_string(i)));

  ASSERT_EQ(scanned, STATUS_SUCCESS);
  ASSERT_EQ(again, STATUS_SUCCESS);
  EXPECT_EQ(scan_workers_running(), 0);
  EXPECT_GT(listers.size(), 1u) << "no worker walked beside the scan's thread";
  EXPECT_LE(most_workers.load(), 3);
  EXPECT_EQ(not_scan.load(), 0) << "a thread of the walk was not recognised as the scan";
  EXPECT_EQ(wrong_priority.load(), 0);
  if (root) {
    EXPECT_EQ(Used(q, 0), general);
    EXPECT_EQ(Used(q, 1), owned_a);
    EXPECT_EQ(Used(q, 2), owned_b);
  } else {
    EXPECT_EQ(Used(q, 0), OnDisk(ntfs_, "w"));
  }
  EXPECT_EQ(qfcb_count(extension_of(FilterOf(ntfs_))), 0u);
  // A rescan of the same tree comes to the same counts.
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q, 0), root ? general : OnDisk(ntfs_, "w"));
}

// A stop of the filter while a scan walks a large tree: the machine's
// shutdown request and the driver's unload each cancel the scan and return
// only once its threads have ended. The scan gives STATUS_CANCELLED and puts
// the totals back as they were before it (what a later save would store),
// never half counted; after a shutdown no scan starts, and the volumes
// dismount (the scan holds none of their files).
TEST_F(ScanTest, AStopMidScanCancelsTheScanWaitsForItsThreadsAndPutsTheTotalsBack) {
  for (int t = 0; t < 8; ++t)
    for (int f = 0; f < 8; ++f)
      for (int n = 0; n < 4; ++n)
        MakeFile(ntfs_, "big/t" + std::to_string(t) + "/f" + std::to_string(f) + "/n" + std::to_string(n), 5000);
  struct Case {
    const char* what;
    bool machine_wide;
    bool unload;
  };
  const Case cases[] = {
      {"shutdown request, object on a volume", false, false},
      {"shutdown request, machine-wide object", true, false},
      {"unload, object on a volume", false, true},
      {"unload, machine-wide object", true, true},
  };
  static std::atomic<int> calls{0};
  static std::atomic<bool> under_way{false}, stop_returned{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FILE_QUOTA* q = c.machine_wide ? AddQuota(nullptr, u"", 1LL << 40) : AddQuota(ntfs_, u"\\big", 1LL << 40);
    // Owner entries of accounts without files fill the first node; the
    // files' owner's entry is the second node's second.
    for (uid_t uid = 5000; uid < 5012; ++uid) {
      SID nobody = GvUserSid(uid);
      AddEntry(q, 1LL << 40, 0, &nobody);
    }
    SID files_owner = GvUserSid(geteuid());
    AddEntry(q, 1LL << 40, 0, &files_owner);
    ASSERT_NE(q->next, nullptr);
    FILE_QUOTA* second = q->next;
    constexpr int64_t kBefore = 123456;
    SetEntry(q, 0, kBefore, 0);
    SetEntry(second, 1, kBefore / 2, 0);
    acquire_global_mutex();
    q->entries[0].high_water_mark = 2 * kBefore;
    release_global_mutex();
    calls = 0;
    under_way = false;
    stop_returned = false;
    // Well into the walk, a listing waits until the stop has asked the scan
    // to end (or, were the stop not to wait, until it has returned).
    scan_listing_hook = [] {
      if (++calls != 20) return;
      under_way = true;
      while (!scan_cancel_requested() && !stop_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    NTSTATUS scanned = STATUS_PENDING;
    std::thread scan([&] { scanned = scan_filesystem(q); });
    for (int i = 0; i < 30000 && !under_way; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(under_way.load());
    if (c.unload) {
      unload_driver(driver_);
    } else {
      EXPECT_EQ(SendShutdownRequest(), STATUS_SUCCESS);
    }
    // What the stop left, seen before the listing held above could go on.
    int workers_left = scan_workers_running();
    int64_t used_left = c.unload ? kBefore : Used(q);
    int64_t owner_used_left = c.unload ? kBefore / 2 : Used(second, 1);
    stop_returned = true;
    scan.join();
    scan_listing_hook = nullptr;
    EXPECT_EQ(workers_left, 0);
    EXPECT_EQ(used_left, kBefore);
    EXPECT_EQ(owner_used_left, kBefore / 2);
    EXPECT_EQ(scanned, STATUS_CANCELLED);
    if (!c.unload) {
      EXPECT_EQ(Used(q), kBefore);
      EXPECT_EQ(HighWater(q, 0), 2 * kBefore);
      EXPECT_EQ(scan_filesystem(q), STATUS_SHUTDOWN_IN_PROGRESS);
      EXPECT_EQ(Used(q), kBefore);
    }
    // A fresh start for the next case: the volumes dismount (a file the
    // scan left open would refuse it) and the driver starts again.
    UnregisterFileSystems();
    if (!c.unload) unload_driver(driver_);
    GvIoDeleteDriverObject(driver_);
    driver_ = nullptr;
    set_table_callouts(nullptr);
    Boot(true);
  }
}

// A volume dismounted while a scan runs: the machine-wide scan, which walks
// every volume, is cancelled and ended before the dismount returns (the
// file system then frees the volume, which the walk could be opening); a
// scan of an object on another volume goes on to its count.
TEST_F(ScanTest, ADismountMidScanEndsTheMachineWideScanFirstAndLeavesAnotherVolumesScan) {
  for (int f = 0; f < 40; ++f) MakeFile(ntfs_, "big/f" + std::to_string(f) + "/n", 5000);
  MakeFile(fat_, "x", 100);
  static std::atomic<int> calls{0};
  static std::atomic<bool> under_way{false}, dismounted{false};
  for (bool machine_wide : {true, false}) {
    SCOPED_TRACE(machine_wide ? "machine-wide object" : "object on the other volume");
    FILE_QUOTA* q = machine_wide ? AddQuota(nullptr, u"", 1LL << 40) : AddQuota(ntfs_, u"\\big", 1LL << 40);
    SetEntry(q, 0, 777, 0);
    calls = 0;
    under_way = false;
    dismounted = false;
    scan_listing_hook = [] {
      if (++calls != 10) return;
      under_way = true;
      while (!scan_cancel_requested() && !dismounted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    NTSTATUS scanned = STATUS_PENDING;
    std::thread scan([&] { scanned = scan_filesystem(q); });
    for (int i = 0; i < 30000 && !under_way; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(under_way.load());
    // The remount at the end of the last round queued a check of D:'s
    // objects, which holds its root open while it runs.
    wait_for_quota_checks();
    EXPECT_EQ(GvHostFsDismount(fat_partition_), STATUS_SUCCESS);
    int workers_left = scan_workers_running();
    int64_t used_left = Used(q);
    dismounted = true;
    scan.join();
    scan_listing_hook = nullptr;
    if (machine_wide) {
      EXPECT_EQ(workers_left, 0);
      EXPECT_EQ(used_left, 777);
      EXPECT_EQ(scanned, STATUS_CANCELLED);
      EXPECT_EQ(Used(q), 777);
    } else {
      EXPECT_EQ(scanned, STATUS_SUCCESS);
      EXPECT_EQ(Used(q), OnDisk(ntfs_, "big"));
    }
    EXPECT_EQ(scan_workers_running(), 0);
    DEVICE_OBJECT* volume = nullptr;
    ASSERT_EQ(GvHostFsMount(fat_partition_, &volume), STATUS_SUCCESS);
    fat_ = volume;
  }
}

// Files made and removed while a count of their object runs, before their
// folder is listed, as a quota added with a count or a rescan meets them:
// the made file is counted once (by the listing, not also by its charge),
// the removed one not at all (its charge is not taken off the others), and
// a file made after its folder was listed is counted by its charge.
TEST_F(ScanTest, FilesMadeOrRemovedWhileACountRunsAreCountedOnce) {
  MakeFile(ntfs_, "c/a", 100000);
  MakeFile(ntfs_, "c/sub/b", 50000);
  MakeFile(ntfs_, "c/sub/kept", 10000);
  FILE_QUOTA* q = CountedQuota("c");
  // Listing calls: 1 and 2 read c, 3 reads c/sub.
  change_at_listing = [this](int call) {
    if (call == 1) {  // before c is listed
      WriteThrough(u"\\c\\made", FILE_CREATE, 0, 30000);
    } else if (call == 3) {  // before c/sub is listed, after c was
      RemoveFile(u"\\c\\sub\\b");
      WriteThrough(u"\\c\\late", FILE_CREATE, 0, 20000);
    }
  };
  CountWhileChanging(q, "c");
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "c/sub/b"));
}

// While a count runs, the usage it has reset and not yet met still counts
// against the limit: while the count reads the folder above (before it has
// met a file), a write that the usage of before the count refuses is
// refused, one that fits is let through, and the count ends at the
// allocation on disk.
TEST_F(ScanTest, ACountUnderWayAdmitsNoGrowthTheUsageBeforeItRefuses) {
  MakeFile(ntfs_, "full/a", 12288);
  std::filesystem::create_directories(Backing(ntfs_) / "full/sub");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\full", 16384);
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  ASSERT_EQ(Used(q), 12288);
  NTSTATUS past = STATUS_UNSUCCESSFUL, inside = STATUS_UNSUCCESSFUL;
  change_at_listing = [&](int call) {
    if (call != 1) return;  // the count has reset the usage and counted nothing
    FILE_OBJECT* f = OpenFile(ntfs_, u"\\full\\sub\\b", FILE_CREATE);
    past = Write(f, 0, 8192);
    inside = Write(f, 0, 4096);
    Close(f);
  };
  count_listings = 0;
  scan_listing_hook = ChangeAtListing;
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  scan_listing_hook = nullptr;
  JoinChanges();
  EXPECT_EQ(past, STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(inside, STATUS_SUCCESS);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "full"));
  EXPECT_EQ(Used(q), 16384);
}

// A change that is on disk before a count reads its file but whose charge
// is held back (its post routine waits): the count reads the file's folder
// only once the change is charged, so the change is counted once, whether
// it grows the file (write), shrinks it (end of file), removes it, or
// empties it (an open that overwrites) - and whether the count's object is
// a folder, whose listing reads the file (in the folder itself or below),
// or the file itself. The charge is let go when the count waits for it, or
// else once the count has ended; the usage then equals the disk.
std::atomic<bool> held_on_disk{false}, release_held{false};
std::u16string held_name;  // the post routine held: the first of the file named so

void HoldPost(POST_ARG* arg) {
  if (held_on_disk || !arg->qfcb || GvView(arg->qfcb->name) != held_name) return;
  held_on_disk = true;
  while (!release_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LetHeldChargeGo() { release_held = true; }

TEST_F(ScanTest, AChangeOnDiskBeforeTheCountReadsItIsCountedOnceWhenEverItIsCharged) {
  enum class Change { kGrow, kShrink, kRemove, kOverwrite };
  struct Case {
    const char* what;
    Change change;
    bool single_file;  // the object is the file itself
    const char* file;  // the changed file, below the folder
  } cases[] = {
      {"a write that grows a file below the counted folder", Change::kGrow, false, "sub/x"},
      {"an end of file that shrinks a file below the counted folder", Change::kShrink, false, "sub/x"},
      {"a removal of a file below the counted folder", Change::kRemove, false, "sub/x"},
      {"an overwriting open of a file below the counted folder", Change::kOverwrite, false, "sub/x"},
      {"a write that grows a file of the counted folder", Change::kGrow, false, "a"},
      {"an end of file that shrinks a file of the counted folder", Change::kShrink, false, "a"},
      {"a removal of a file of the counted folder", Change::kRemove, false, "a"},
      {"an overwriting open of a file of the counted folder", Change::kOverwrite, false, "a"},
      {"a write that grows the counted file", Change::kGrow, true, "sub/x"},
      {"an end of file that shrinks the counted file", Change::kShrink, true, "sub/x"},
      {"an overwriting open of the counted file", Change::kOverwrite, true, "sub/x"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "h" + std::to_string(round++);
    MakeFile(ntfs_, folder + "/a", 100000);
    MakeFile(ntfs_, folder + "/sub/x", 50000);
    MakeFile(ntfs_, folder + "/sub/deeper/y", 1000);
    const std::u16string folder16 = u"\\" + std::u16string(folder.begin(), folder.end());
    std::u16string x16 = folder16 + u"\\";
    for (const char* p = c.file; *p; ++p) x16 += *p == '/' ? u'\\' : static_cast<char16_t>(*p);
    FILE_QUOTA* q = AddQuota(ntfs_, c.single_file ? x16 : folder16, 1LL << 30);
    auto on_disk = [&] {
      if (!c.single_file) return OnDisk(ntfs_, folder);
      std::error_code gone;
      uintmax_t size = std::filesystem::file_size(Backing(ntfs_) / folder / c.file, gone);
      return gone ? int64_t{0} : static_cast<int64_t>((size + 4095) / 4096 * 4096);
    };
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    ASSERT_EQ(Used(q), on_disk());

    FILE_OBJECT* x = c.change == Change::kOverwrite ? nullptr : OpenFile(ntfs_, x16, FILE_OPEN);
    held_on_disk = false;
    release_held = false;
    held_name = x16;
    post_routine_hook = HoldPost;
    std::atomic<bool> done{false};
    std::thread change([&] {
      if (c.change == Change::kGrow) {
        EXPECT_EQ(Write(x, 50000, 90000), STATUS_SUCCESS);
      } else if (c.change == Change::kShrink) {
        EXPECT_EQ(SetEof(x, 6000), STATUS_SUCCESS);
      } else if (c.change == Change::kRemove) {
        EXPECT_EQ(Dispose(x, true), STATUS_SUCCESS);
        Close(x);
      } else {
        x = OpenFile(ntfs_, x16, FILE_OVERWRITE);
      }
      done = true;
    });
    for (int i = 0; i < 30000 && !held_on_disk; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held_on_disk.load());
    scan_read_wait_hook = LetHeldChargeGo;
    EXPECT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    scan_read_wait_hook = nullptr;
    LetHeldChargeGo();
    change.join();
    post_routine_hook = nullptr;
    if (c.change != Change::kRemove) Close(x);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(Used(q), on_disk());
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    EXPECT_EQ(Used(q), on_disk());
  }
}

// A file that leaves the size its folder's listing read and comes back to
// it: the first change while the folder is being read (after the file
// system read it, before the count took back what was charged for the
// folder), the second once the count has gone on to the folder below. Both
// came after the read and both stay, once each: a rewrite (emptied, then
// written back), a shrink written back, and the same two changes both
// after the folder was read.
TEST_F(ScanTest, AFileThatLeavesTheSizeReadAndComesBackToItIsCountedOnce) {
  enum class Step { kNone, kEmpty, kShrink, kWriteBack };
  struct Case {
    const char* what;
    Step while_read;   // at the folder's second listing call (its read done)
    Step after_read;   // at the first listing call of the folder below
    Step after_read2;  // then
  } cases[] = {
      {"a rewrite: emptied while read, written back after", Step::kEmpty, Step::kWriteBack, Step::kNone},
      {"shrunk while read, written back after", Step::kShrink, Step::kWriteBack, Step::kNone},
      {"shrunk and written back, both after the read", Step::kNone, Step::kShrink, Step::kWriteBack},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "r" + std::to_string(round++);
    const std::u16string f16 = u"\\" + std::u16string(folder.begin(), folder.end()) + u"\\f";
    MakeFile(ntfs_, folder + "/f", 1 << 20);
    MakeFile(ntfs_, folder + "/sub/g", 4000);
    FILE_QUOTA* q = CountedQuota(folder);
    auto step = [this, f16](Step s) {
      if (s == Step::kNone) return;
      if (s == Step::kEmpty) {
        Close(OpenFile(ntfs_, f16, FILE_OVERWRITE));
      } else if (s == Step::kShrink) {
        FILE_OBJECT* f = OpenFile(ntfs_, f16, FILE_OPEN);
        EXPECT_EQ(SetEof(f, 6000), STATUS_SUCCESS);
        Close(f);
      } else {
        FILE_OBJECT* f = OpenFile(ntfs_, f16, FILE_OPEN);
        EXPECT_EQ(SetEof(f, 0), STATUS_SUCCESS);
        EXPECT_EQ(Write(f, 0, 1 << 20), STATUS_SUCCESS);
        Close(f);
      }
    };
    // Listing calls: 1 reads the folder, 2 finds no more, 3 reads sub,
    // once the change of call 2 has ended.
    earlier_changes_end_at = 3;
    change_at_listing = [&](int call) {
      if (call == 2) step(c.while_read);
      if (call == 3) {
        step(c.after_read);
        step(c.after_read2);
      }
    };
    CountWhileChanging(q, folder);
    earlier_changes_end_at = 0;
  }
}

// The file system's read of a folder held inside the count's first listing
// call (its opening of the folder for reading waits): a change is made
// there, and a second one is on disk there with its charge held back until
// the count waits for it (the count holds the folder again for its next
// call). Each is counted once.
std::atomic<bool> hold_folder_read{false};
std::function<void()> at_folder_read;
// The count's next read of a folder fails: its listing hands nothing over,
// as if every name in it were made after the listing passed its place.
std::atomic<bool> fail_folder_read{false};
// How many folder listings the count's threads started (every listing of a
// host folder starts with fdopendir).
std::atomic<int> scan_folder_listings{0};

}  // namespace
}  // namespace gvfilter_test

extern "C" DIR* fdopendir(int fd) {
  using Real = DIR* (*)(int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdopendir"));
  if (on_scan_thread()) ++gvfilter_test::scan_folder_listings;
  if (on_scan_thread() && gvfilter_test::hold_folder_read.exchange(false)) gvfilter_test::at_folder_read();
  if (on_scan_thread() && gvfilter_test::fail_folder_read.exchange(false)) {
    errno = EMFILE;
    return nullptr;
  }
  return real(fd);
}

namespace gvfilter_test {
namespace {

TEST_F(ScanTest, ChangesWhileTheFileSystemReadsTheFolderAreCountedOnce) {
  MakeFile(ntfs_, "v/a", 100000);
  MakeFile(ntfs_, "v/x", 50000);
  MakeFile(ntfs_, "v/y", 50000);
  MakeFile(ntfs_, "v/sub/z", 1000);
  FILE_QUOTA* q = CountedQuota("v");
  FILE_OBJECT* x = OpenFile(ntfs_, u"\\v\\x", FILE_OPEN);
  FILE_OBJECT* y = OpenFile(ntfs_, u"\\v\\y", FILE_OPEN);
  held_on_disk = false;
  release_held = false;
  held_name = u"\\v\\y";
  std::thread held_change;
  at_folder_read = [&] {
    // Charged at once, unless it waits for the count.
    StartChange([&] { EXPECT_EQ(Write(x, 50000, 40000), STATUS_SUCCESS); });
    // On disk, its charge held back; or waiting for the count.
    post_routine_hook = HoldPost;
    std::unique_lock<std::mutex> lock(changes_lock);
    int waiting = changes_waiting;
    lock.unlock();
    held_change = std::thread([&] { EXPECT_EQ(SetEof(y, 6000), STATUS_SUCCESS); });
    lock.lock();
    for (int i = 0; i < 30000 && !held_on_disk && changes_waiting == waiting; ++i) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    EXPECT_TRUE(held_on_disk || changes_waiting != waiting);
  };
  hold_folder_read = true;
  scan_read_wait_hook = LetHeldChargeGo;
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  scan_read_wait_hook = nullptr;
  hold_folder_read = false;
  LetHeldChargeGo();
  held_change.join();
  JoinChanges();
  post_routine_hook = nullptr;
  Close(x);
  Close(y);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "v"));
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "v"));
}

// Two writers shrinking and growing files of a folder while the folder is
// counted again and again: every count ends at the allocation on disk once
// the writers rest.
TEST_F(ScanTest, EveryCountWhileWritersShrinkAndGrowFilesEndsAtTheDisk) {
  const int kFiles = 40, kCounts = 60;
  for (int i = 0; i < kFiles; ++i) MakeFile(ntfs_, "busy/d" + std::to_string(i % 4) + "/f" + std::to_string(i), 20000);
  FILE_QUOTA* q = CountedQuota("busy");
  for (int round = 0; round < kCounts; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; !stop; ++n) {
          int i = (n * 7 + w * 13 + round) % kFiles;
          std::u16string name = u"\\busy\\d" + std::u16string(1, static_cast<char16_t>(u'0' + i % 4)) + u"\\f" +
                                GvUtf8ToUtf16(std::to_string(i));
          FILE_OBJECT* f = OpenFile(ntfs_, name, n % 3 == 0 ? FILE_OVERWRITE_IF : FILE_OPEN_IF);
          if (n % 2) {
            EXPECT_EQ(SetEof(f, (n % 5) * 3000), STATUS_SUCCESS);
          } else {
            EXPECT_EQ(Write(f, 0, 4096 * (1 + n % 9)), STATUS_SUCCESS);
          }
          Close(f);
        }
      });
    }
    EXPECT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    stop = true;
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(Used(q), OnDisk(ntfs_, "busy"));
  }
}

// A folder whose listing takes several calls: the file system reads the
// folder at the first call, so a file removed, grown or made after it (and
// before a later call hands its entry over) is counted as it was then, and
// its change from then on is charged on top, once.
TEST_F(ScanTest, FilesChangedBetweenTheListingCallsOfAFolderAreCountedOnce) {
  // Long names: a listing call holds about a hundred entries.
  const std::string pad(60, 'n');
  for (int i = 0; i < 300; ++i) MakeFile(ntfs_, "w/" + pad + std::to_string(1000 + i), 5000);
  MakeFile(ntfs_, "w/zz_removed", 70000);
  MakeFile(ntfs_, "w/zz_grown", 30000);
  FILE_QUOTA* q = CountedQuota("w");
  change_at_listing = [this](int call) {
    if (call != 2) return;  // after the first call, before the one handing over the zz_ entries
    RemoveFile(u"\\w\\zz_removed");
    WriteThrough(u"\\w\\zz_grown", FILE_OPEN, 30000, 100000);
    WriteThrough(u"\\w\\zz_made", FILE_CREATE, 0, 20000);
  };
  CountWhileChanging(q, "w");
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "w/zz_removed"));
}

// A count cancelled after it took back a removal that its reset had left no
// usage to take off (the removal was charged before the folder's listing,
// which then did not meet the file): the cancel puts back the usage of
// before the count with the removal taken off, as on disk.
TEST_F(ScanTest, ACancelledCountKeepsARemovalItsListingHeld) {
  MakeFile(ntfs_, "k/a", 100000);
  MakeFile(ntfs_, "k/x", 50000);
  MakeFile(ntfs_, "k/sub/y", 1000);
  FILE_QUOTA* q = CountedQuota("k");
  static std::atomic<bool> cancel_wanted{false};
  cancel_wanted = false;
  // The removal is charged once the count has reset the usage, before it
  // reads k. Listing calls: 1 and 2 read k, 3 reads k/sub, whose count is
  // cancelled.
  static ScanTest_ACancelledCountKeepsARemovalItsListingHeld_Test* self = nullptr;
  self = this;
  scan_start_hook = [] { std::thread([] { self->RemoveFile(u"\\k\\x"); }).join(); };
  change_at_listing = [](int call) {
    if (call != 3) return;
    cancel_wanted = true;
    for (int i = 0; i < 30000 && !scan_cancel_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  count_listings = 0;
  scan_listing_hook = ChangeAtListing;
  NTSTATUS scanned = STATUS_PENDING;
  std::thread scan([&] { scanned = scan_filesystem(q); });
  for (int i = 0; i < 30000 && !cancel_wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(cancel_wanted.load());
  cancel_scans_on(FilterOf(ntfs_));
  scan.join();
  scan_listing_hook = nullptr;
  EXPECT_EQ(scanned, STATUS_CANCELLED);
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "k/x"));
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "k"));
}


// A file written while a count runs that its folder's listing never hands
// over, and that the count then cannot open: held without sharing by an
// opener below the filter, or being removed through the filter by an opener
// that only deletes (so the filter has not measured it). The count reads it
// as the listing reads a name, and charges what it has on disk, once: the
// usage equals the disk while the file is held and after it is let go.
TEST_F(ScanTest, AFileTheListingNeverMetAndTheCountCannotOpenIsChargedWhatItHasOnDisk) {
  struct Case {
    const char* what;
    bool removed;  // being removed through the filter, else held below it
    const char* folder;
  } cases[] = {{"held without sharing below the filter", false, "held"},
               {"being removed through the filter", true, "removed"}};
  static ScanTest_AFileTheListingNeverMetAndTheCountCannotOpenIsChargedWhatItHasOnDisk_Test* self = nullptr;
  static FILE_OBJECT* held = nullptr;
  static bool removed = false;
  static std::u16string file;
  self = this;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removed = c.removed;
    file = u"\\" + GvUtf8ToUtf16(c.folder) + u"\\x";
    std::filesystem::create_directories(Backing(ntfs_) / c.folder);
    FILE_QUOTA* q = CountedQuota(c.folder);
    // Once the count has reset the usage: the file is made and written
    // through the filter (its charge noted), closed, and opened again.
    scan_start_hook = [] {
      std::thread([] {
        self->WriteThrough(file, FILE_CREATE, 0, 1 << 20);
        if (removed) {
          held = self->OpenFile(self->ntfs_, file, FILE_OPEN, DELETE | FILE_READ_ATTRIBUTES);
          EXPECT_EQ(self->Dispose(held, true), STATUS_SUCCESS);
        } else {
          held = self->OpenUnshared(self->ntfs_, file, false);
        }
      }).join();
    };
    fail_folder_read = true;
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    scan_start_hook = nullptr;
    EXPECT_FALSE(fail_folder_read.load());
    EXPECT_EQ(OnDisk(ntfs_, c.folder), 1 << 20);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, c.folder));
    if (removed) {
      Close(held);
    } else {
      CloseBelow(held, ntfs_);
    }
    EXPECT_EQ(Used(q), OnDisk(ntfs_, c.folder));
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, c.folder));
  }
}

// Names a folder's listing never handed over (its read fails, as if every
// name were made after the listing passed its place), made, written and
// some removed through the filter once the count has reset the usage, one
// of them last written under another case of its name: each is read by a
// look-up of that name, none by a listing of the folder (the failed one
// aside, and at most one that builds the folder's case-folded index), and
// the count equals the disk.
TEST_F(ScanTest, EachNameTheListingNeverMetIsReadByALookUpNotByAListingOfItsFolder) {
  constexpr int kMade = 120, kRemoved = 20;
  std::filesystem::create_directories(Backing(ntfs_) / "unmet");
  FILE_QUOTA* q = CountedQuota("unmet");
  static ScanTest_EachNameTheListingNeverMetIsReadByALookUpNotByAListingOfItsFolder_Test* self = nullptr;
  self = this;
  scan_start_hook = [] {
    std::thread([] {
      for (int i = 0; i < kMade; ++i)
        self->WriteThrough(u"\\unmet\\" + GvUtf8ToUtf16(std::to_string(i)), FILE_CREATE, 0, 5000 + i);
      for (int i = 0; i < kRemoved; ++i) self->RemoveFile(u"\\unmet\\" + GvUtf8ToUtf16(std::to_string(i)));
      self->WriteThrough(u"\\unmet\\Mixed", FILE_CREATE, 0, 3000);
      self->WriteThrough(u"\\unmet\\MIXED", FILE_OPEN, 3000, 30000);
    }).join();
  };
  static std::atomic<int> reads{0};
  reads = 0;
  scan_unmet_hook = [] { ++reads; };
  scan_folder_listings = 0;
  fail_folder_read = true;
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  scan_start_hook = nullptr;
  scan_unmet_hook = nullptr;
  fail_folder_read = false;
  EXPECT_GE(reads.load(), kMade + 1) << "the listing met names the test meant it to miss";
  EXPECT_LE(scan_folder_listings.load(), 2) << reads.load() << " names read";
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "unmet" / "Mixed"));
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "unmet"));
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "unmet"));
}

// Many names a folder's listing never handed over are read in steps, each
// under its own read hold of the folder: a change of a file of that folder
// made while the first step holds the folder waits, and is on disk by the
// first read of the next step. The count still equals the disk.
TEST_F(ScanTest, NamesTheListingNeverMetAreReadInStepsAndAChangeOfTheirFolderWaitsOneStepAtMost) {
  constexpr int kMade = 3 * static_cast<int>(kUnmetNamesPerStep) + 10;
  std::filesystem::create_directories(Backing(ntfs_) / "steps");
  FILE_QUOTA* q = CountedQuota("steps");
  static ScanTest_NamesTheListingNeverMetAreReadInStepsAndAChangeOfTheirFolderWaitsOneStepAtMost_Test* self = nullptr;
  self = this;
  scan_start_hook = [] {
    std::thread([] {
      for (int i = 0; i < kMade; ++i)
        self->WriteThrough(u"\\steps\\f" + GvUtf8ToUtf16(std::to_string(i)), FILE_CREATE, 0, 4096);
      self->WriteThrough(u"\\steps\\x", FILE_CREATE, 0, 4096);
    }).join();
  };
  static std::atomic<int> reads{0};
  static int waited_before = -1, waited_after = -1;
  static int on_disk_at = 0;  // the read by which the change was on disk
  static std::filesystem::path x;
  reads = 0;
  waited_before = waited_after = -1;
  on_disk_at = 0;
  x = Backing(ntfs_) / "steps" / "x";
  scan_unmet_hook = [] {
    const int read = ++reads;
    if (read == 1) {
      {
        std::lock_guard<std::mutex> lock(changes_lock);
        waited_before = changes_waiting;
      }
      StartChange([] { self->WriteThrough(u"\\steps\\x", FILE_OPEN, 4096, 40000); });
      std::lock_guard<std::mutex> lock(changes_lock);
      waited_after = changes_waiting;
    } else if (on_disk_at == 0 && std::filesystem::file_size(x) == 44096) {
      on_disk_at = read;
    }
  };
  fail_folder_read = true;
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  scan_start_hook = nullptr;
  scan_unmet_hook = nullptr;
  fail_folder_read = false;
  JoinChanges();
  EXPECT_GE(reads.load(), kMade) << "the listing met names the test meant it to miss";
  EXPECT_GT(waited_after, waited_before) << "the change did not wait for the step holding its folder";
  EXPECT_NE(on_disk_at, 0) << "the change waited until every name was read";
  EXPECT_LE(on_disk_at, static_cast<int>(kUnmetNamesPerStep) + 1) << "the change waited past one step";
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "steps"));
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "steps"));
}

// A file renamed into a folder while a count reads that folder (the rename
// made while the file system reads the folder for the count's listing): the
// rename changes the folder's names, so it waits for the read to end, and
// the count equals the disk. The folder it leaves is not counted, so only
// the target's read can hold it.
TEST_F(ScanTest, AFileRenamedIntoAFolderWhileTheCountReadsItWaitsForTheRead) {
  MakeFile(ntfs_, "into/a", 100000);
  MakeFile(ntfs_, "from/f", 50000);
  FILE_QUOTA* q = CountedQuota("into");
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\from\\f", FILE_OPEN);
  ASSERT_NE(f, nullptr);
  NTSTATUS renamed = STATUS_PENDING;
  int waited_before = 0;
  {
    std::lock_guard<std::mutex> lock(changes_lock);
    waited_before = changes_waiting;
  }
  // Returns once the rename is done or waits for the count.
  at_folder_read = [&] { StartChange([&] { renamed = Rename(f, u"\\into\\f"); }); };
  hold_folder_read = true;
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  hold_folder_read = false;
  JoinChanges();
  Close(f);
  EXPECT_EQ(renamed, STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "into/f"));
  {
    std::lock_guard<std::mutex> lock(changes_lock);
    EXPECT_EQ(changes_waiting - waited_before, 1) << "the rename did not wait for the read of its target folder";
  }
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "into"));
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "into"));
}

// A count of a folder far larger than one listing call and a change in
// another folder whose key shares the first folder's slot of the hold
// table: the change made while the count holds its slot (inside a listing
// call) waits, and is on disk by the count's next listing call, whatever
// is left of the folder. The count still ends at the disk.
TEST_F(ScanTest, AChangeInAFolderSharingTheSlotOfAFolderBeingCountedWaitsAtMostOneListingCall) {
  const std::string pad(60, 'n');
  for (int i = 0; i < 600; ++i) MakeFile(ntfs_, "huge/" + pad + std::to_string(1000 + i), 4096);
  auto key_of = [this](const std::u16string& path) {
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                        const_cast<char16_t*>(path.data())};
    return folder_key_of_name(FilterOf(ntfs_), &name);
  };
  const size_t slot = key_of(u"\\huge\\f") % kFolderHoldSlots;
  std::string other;
  for (int n = 0; other.empty() && n < 50 * static_cast<int>(kFolderHoldSlots); ++n)
    if (key_of(u"\\o" + GvUtf8ToUtf16(std::to_string(n)) + u"\\f") % kFolderHoldSlots == slot)
      other = "o" + std::to_string(n);
  ASSERT_FALSE(other.empty()) << "no folder name shares the slot";
  MakeFile(ntfs_, other + "/f", 4096);
  FILE_QUOTA* q = CountedQuota("huge");
  const std::u16string f16 = u"\\" + GvUtf8ToUtf16(other) + u"\\f";
  const std::filesystem::path f = Backing(ntfs_) / other / "f";
  int waited = -1;
  std::atomic<bool> on_disk_by_next_call{false};
  change_at_listing = [&](int call) {
    if (call == 3) {
      std::lock_guard<std::mutex> lock(changes_lock);
      waited = changes_waiting;
    } else if (call == 4) {
      on_disk_by_next_call = std::filesystem::file_size(f) == 40000;
    }
  };
  count_listings = 0;
  scan_listing_hook = [] {
    int call = ++count_listings;
    if (call == 3) {
      // The change starts inside the third listing call; StartChange
      // returns once it waits (or is done).
      change_at_listing(call);
      StartChange([] { change_made_in_slot(); });
      return;
    }
    change_at_listing(call);
  };
  change_made_in_slot = [&] { WriteThrough(f16, FILE_OPEN, 0, 40000); };
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  scan_listing_hook = nullptr;
  JoinChanges();
  EXPECT_GE(count_listings.load(), 6) << "the folder took fewer listing calls than the test needs";
  {
    std::lock_guard<std::mutex> lock(changes_lock);
    EXPECT_GT(changes_waiting, waited) << "the change did not wait for the listing call holding its slot";
  }
  EXPECT_TRUE(on_disk_by_next_call.load()) << "the change waited past the listing call holding its slot";
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "huge"));
}

// Files of one folder whose names differ only in case (a backing folder
// made outside the volume may hold them) are files of their own: the count
// charges each, as the disk holds each.
TEST_F(ScanTest, FilesWhoseNamesDifferOnlyInCaseAreEachCounted) {
  MakeFile(ntfs_, "twins/Twin", 10000);
  MakeFile(ntfs_, "twins/twin", 30000);
  MakeFile(ntfs_, "twins/TWIN", 50000);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\twins", 1LL << 30);
  ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "twins"));
  EXPECT_EQ(Used(q), 12288 + 32768 + 53248);
}

// The hold table's keys come from a secret drawn at each start: the same
// folder keeps its key (without regard to case) while the filter runs and
// gets another one at the next start.
TEST_F(ScanTest, FolderKeysAreKeptWithinAStartAndDrawnAnewAtTheNext) {
  auto key_of = [this](const std::u16string& path) {
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                        const_cast<char16_t*>(path.data())};
    return folder_key_of_name(FilterOf(ntfs_), &name);
  };
  const uint64_t before = key_of(u"\\shared\\f");
  EXPECT_EQ(key_of(u"\\SHARED\\g"), before);
  EXPECT_NE(key_of(u"\\shared2\\f"), before);
  init_scan();  // as a start does
  EXPECT_NE(key_of(u"\\shared\\f"), before);
}

// Where the waits of the folder holds stand, for the tests that drive the
// holds themselves: what the hooks saw and what the test's threads did.
struct HOLD_STAGE {
  std::mutex lock;
  std::condition_variable moved;
  bool change_waits = false;  // the change waits for a read (change_wait_hook)
  bool read_waits = false;    // a read waits before it reads (scan_read_wait_hook)
  bool change_held = false;   // the change has its hold
  bool change_done = false;   // ... and may give it up
  bool later_read_began = false;
  bool later_read_done = false;  // ... and may end
} hold_stage;

// A change that waits for a count's read of one of its folders is not held
// off by reads of its folders that begin after it: were it, counts reading
// folders of its slot one after another (a user can make many folders whose
// names share a slot, and start counts by moving folders between quotas)
// would keep a user's write waiting for as long as they go on.
TEST_F(ScanTest, AChangeWaitingForAReadGoesBeforeTheReadsOfItsFoldersThatComeAfterIt) {
  // A rename's two folders, in two slots; the count's read holds the first.
  const uint64_t from = 1, to = 2;
  {
    std::lock_guard<std::mutex> lock(hold_stage.lock);
    for (bool HOLD_STAGE::*flag : {&HOLD_STAGE::change_waits, &HOLD_STAGE::read_waits, &HOLD_STAGE::change_held,
                                   &HOLD_STAGE::change_done, &HOLD_STAGE::later_read_began,
                                   &HOLD_STAGE::later_read_done})
      hold_stage.*flag = false;
  }
  change_wait_hook = [] { SetStage(hold_stage, &HOLD_STAGE::change_waits); };
  scan_read_wait_hook = [] { SetStage(hold_stage, &HOLD_STAGE::read_waits); };
  begin_folder_read(from);
  bool first_read_ended = false;
  std::thread change([] {
    QFCB q{};
    hold_change_folders(&q, from, to);
    SetStage(hold_stage, &HOLD_STAGE::change_held);
    StageReaches(hold_stage, [] { return hold_stage.change_done; });
    end_change_hold(&q);
  });
  std::thread later_read;
  // Whatever fails, every thread is let go in the order that ends them all.
  auto let_all_go = [&] {
    SetStage(hold_stage, &HOLD_STAGE::later_read_done);
    if (!first_read_ended) end_folder_read(from);
    first_read_ended = true;
    SetStage(hold_stage, &HOLD_STAGE::change_done);
    if (later_read.joinable()) later_read.join();
    change.join();
  };
  if (!StageReaches(hold_stage, [] { return hold_stage.change_waits; })) {
    ADD_FAILURE() << "the change did not wait for the read of its folder";
    return let_all_go();
  }
  later_read = std::thread([] {
    begin_folder_read(to);
    SetStage(hold_stage, &HOLD_STAGE::later_read_began);
    StageReaches(hold_stage, [] { return hold_stage.later_read_done; });
    end_folder_read(to);
  });
  if (!StageReaches(hold_stage, [] { return hold_stage.read_waits || hold_stage.later_read_began; })) {
    ADD_FAILURE() << "the later read neither began nor waited";
    return let_all_go();
  }
  {
    std::unique_lock<std::mutex> lock(hold_stage.lock);
    if (hold_stage.later_read_began) {
      lock.unlock();
      ADD_FAILURE() << "a read that came after the waiting change went before it";
      return let_all_go();
    }
  }
  // The first read ends: the change has its hold before the later read
  // begins, and the later read begins once the change is over.
  end_folder_read(from);
  first_read_ended = true;
  EXPECT_TRUE(StageReaches(hold_stage, [] { return hold_stage.change_held; })) << "the change is still held off by a later read";
  {
    std::lock_guard<std::mutex> lock(hold_stage.lock);
    EXPECT_FALSE(hold_stage.later_read_began) << "the later read began while the change held its folder";
  }
  SetStage(hold_stage, &HOLD_STAGE::change_done);
  EXPECT_TRUE(StageReaches(hold_stage, [] { return hold_stage.later_read_began; }));
  let_all_go();
}

}  // namespace
}  // namespace gvfilter_test
