// The quota file: records byte for byte, reloading, compaction and its crash
// safety, damaged files, the deleted-directory check and the retried load.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "nt/Debug.h"
#include "nt/Io.h"

#include "Control.h"
#include "Evaluate.h"
#include "FilterFixture.h"
#include "Intercept.h"
#include "OwnerRename.h"
#include "QuotaFile.h"
#include "Scan.h"
#include "WorkerFixture.h"

// The host files fsync(2) was called on, in order, while recording: a flush
// the compaction counts on must reach the disk, not only return success.
std::mutex fsync_mutex;
bool fsync_recording = false;
std::vector<std::string> fsynced;

// The host path an open descriptor names ("" when it cannot be read).
static std::string PathOfDescriptor(int fd) {
  char target[4096] = "";
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

static bool IsQuotaFile(const std::string& path) {
  const std::string name = "/GvQuotas.dat";
  return path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
}

// While set, fsync(2) of the quota file fails as on an I/O error (EIO).
std::atomic<bool> quota_file_flush_fails{false};

// Called once, at the next fsync(2) of the quota file (the flush of the
// close at shutdown), before the flush itself, then cleared.
std::atomic<void (*)()> quota_file_flush_hook{nullptr};

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard<std::mutex> lock(fsync_mutex);
    if (fsync_recording) fsynced.push_back(PathOfDescriptor(fd));
  }
  if (quota_file_flush_hook.load() && IsQuotaFile(PathOfDescriptor(fd))) {
    if (void (*hook)() = quota_file_flush_hook.exchange(nullptr)) hook();
  }
  if (quota_file_flush_fails.load() && IsQuotaFile(PathOfDescriptor(fd))) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

// While set, writes to the quota file fail as on a full disk (ENOSPC).
std::atomic<bool> quota_file_disk_full{false};

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static Pwrite real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));
  if (quota_file_disk_full.load() && IsQuotaFile(PathOfDescriptor(fd))) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buffer, length, offset);
}

namespace gvfilter_test {
namespace {

namespace fs = std::filesystem;

// Whether a file ending in name was fsync'd since the last call; forgets
// what was recorded.
bool TakeFsyncOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(fsync_mutex);
  bool found = false;
  for (const std::string& path : fsynced)
    found = found || (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0);
  fsynced.clear();
  return found;
}

const std::u16string kVolume1 = u"\\Device\\HarddiskVolume1";
const std::u16string kVolume2 = u"\\Device\\HarddiskVolume2";

QUOTA_ENTRY Entry(int64_t perm, uint16_t flags = 0, const Sid* owner = nullptr, int64_t used = 0) {
  QUOTA_ENTRY e{};
  e.perm_quota = perm;
  e.overdraft = perm / 10;
  e.used_quota = used;
  e.high_water_mark = used;
  e.thresh_percent[0] = 50;
  e.flags = flags;
  e.user_flags = 0xBEEF;
  if (owner) {
    e.flags |= QE_OWNER;
    std::memcpy(e.owner_sid, owner->data(), owner->size());
  }
  return e;
}

std::string Record(const std::u16string& volume, const std::u16string& path, const std::vector<QUOTA_ENTRY>& entries,
                   uint16_t count_field = 0xFFFF) {
  QUOTA_FILE_RECORD r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.volume_name, volume.data(), std::min<size_t>(volume.size(), 39) * 2);
  std::memcpy(r.object_path, path.data(), std::min<size_t>(path.size(), 259) * 2);
  r.count = count_field == 0xFFFF ? static_cast<uint16_t>(entries.size()) : count_field;
  if (!entries.empty()) std::memcpy(r.entries, entries.data(), std::min<size_t>(entries.size(), 12) * sizeof(QUOTA_ENTRY));
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Records laid out in 2,048-byte slots, the last one unpadded.
std::string Slots(const std::vector<std::string>& records, size_t first_slot = 0) {
  std::string out(first_slot * 2048, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    out += records[i];
    if (i + 1 < records.size()) out += std::string(2048 - records[i].size(), '\0');
  }
  return out;
}

// The file as the filter writes it: record 0 says how many records the file
// holds (bytes 602-603), one per slot begun.
std::string Counted(std::string file) {
  if (file.size() < sizeof(QUOTA_FILE_RECORD)) return file;
  const uint16_t records = static_cast<uint16_t>((file.size() + 2047) / 2048);
  std::memcpy(&file[602], &records, sizeof records);
  return file;
}

std::vector<QUOTA_ENTRY> Entries(const FILE_QUOTA* node) {
  return std::vector<QUOTA_ENTRY>(node->entries, node->entries + node->count);
}

bool SameEntries(const std::vector<QUOTA_ENTRY>& a, const std::vector<QUOTA_ENTRY>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(QUOTA_ENTRY)) == 0;
}

// The kernel's events while it lives, each kept as a "source: text" line.
class KernelEvents {
 public:
  KernelEvents()
      : previous_(GvSetKernelEventWriter([this](const char* source, int, const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          text_ += std::string(source) + ": " + text + "\n";
        })) {}
  ~KernelEvents() { GvSetKernelEventWriter(previous_); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  std::mutex mutex_;
  std::string text_;
  GvKernelEventWriter previous_;
};

// Runs the filter's boot-time load of every volume, as a start does.
void RunReinitialization() {
  DRIVER_OBJECT* driver = GvIoCreateDriverObject(u"\\Driver\\GvFilter");
  IoRegisterDriverReinitialization(driver, reinitialize, nullptr);
  EXPECT_EQ(GvIoRunDriverReinitialization(driver, 1, 3), 0u);
  EXPECT_TRUE(system_partition_initialized);
  GvIoDeleteDriverObject(driver);
}

class QuotaFileTest : public WorkerTest {
 protected:
  // Makes the next load of vol that of a new start, its events not yet said.
  void NewStart(DEVICE_OBJECT* vol, KernelEvents* events) {
    RestartWorker();
    system_partition_initialized = false;
    extension_of(vol)->flags &= ~EXT_QUOTAS_LOADED;
    events->Clear();
  }
};

TEST_F(QuotaFileTest, ThirteenEntriesAreTwoRecordsByteForByteAndReloadAsTwoNodes) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  FILE_QUOTA* object = Object(vol, u"\\users");
  std::vector<QUOTA_ENTRY> written;
  written.push_back(Entry(1 << 20, 0, nullptr, 4096));
  for (uint32_t i = 0; i < 12; ++i) {
    Sid owner = MakeSid({21, 7, 7, 7, 1000 + i});
    written.push_back(Entry(1000 + i, 0, &owner, i));
  }
  for (const auto& e : written) {
    FILE_QUOTA* node = nullptr;
    uint32_t index = 0;
    ASSERT_EQ(append_quota_entry(object, e, &node, &index), STATUS_SUCCESS);
  }
  ASSERT_NE(object->next, nullptr);
  ASSERT_EQ(save_quota(object), STATUS_SUCCESS);
  EXPECT_EQ(object->record_number, 0);
  EXPECT_EQ(object->next->record_number, 1);

  std::vector<QUOTA_ENTRY> first(written.begin(), written.begin() + 12), second(written.begin() + 12, written.end());
  std::string expected = Counted(Slots({Record(kVolume1, u"\\users", first), Record(kVolume1, u"\\users", second)}));
  std::string actual = ReadAll(QuotaFilePath());
  ASSERT_EQ(actual.size(), 2048u + 1996u);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.substr(600, 2), std::string("\x0c\x00", 2));   // count 12
  EXPECT_EQ(actual.substr(602, 2), std::string("\x02\x00", 2));   // the file holds 2 records
  EXPECT_EQ(actual.substr(2048 + 600, 2), std::string("\x01\x00", 2));

  // A new filter instance: the same volume attached again, quotas loaded.
  RestartWorker();
  DEVICE_OBJECT* again = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  ASSERT_EQ(worker_mount(again), STATUS_SUCCESS);
  wait_for_quota_checks();
  FILTER_DEVICE_EXTENSION* ext = extension_of(again);
  EXPECT_TRUE(ext->flags & EXT_QUOTAS_LOADED);
  ASSERT_FALSE(IsListEmpty(&ext->quota_objects));
  FILE_QUOTA* loaded = file_quota_of(ext->quota_objects.Flink);
  EXPECT_EQ(ext->quota_objects.Flink->Flink, &ext->quota_objects);  // one object
  EXPECT_EQ(std::u16string(GvView(loaded->path)), u"\\users");
  ASSERT_NE(loaded->next, nullptr);
  EXPECT_EQ(loaded->next->continuation, 1u);
  EXPECT_EQ(loaded->next->record_number, 1);
  EXPECT_EQ(loaded->next->first, loaded);
  EXPECT_TRUE(SameEntries(Entries(loaded), first));
  EXPECT_TRUE(SameEntries(Entries(loaded->next), second));
  // The file itself was compacted at the open and holds the same records
  // (general entry first, then the owners in order).
  EXPECT_EQ(ReadAll(QuotaFilePath()), expected);
  EXPECT_FALSE(fs::exists(Drivers() / "GvBackup.dat"));
}

TEST_F(QuotaFileTest, NewNodesTakeTheNextRecordAndASecondQueuedSaveMerges) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  FILE_QUOTA* a = Object(vol, u"\\a");
  FILE_QUOTA* b = Object(vol, u"\\b");
  AddEntry(a, 100, 0);
  AddEntry(b, 200, 0);
  ASSERT_EQ(save_quota(a), STATUS_SUCCESS);
  ASSERT_EQ(save_quota(b), STATUS_SUCCESS);
  EXPECT_EQ(a->record_number, 0);
  EXPECT_EQ(b->record_number, 1);
  EXPECT_EQ(quota_file_highest_vbn(), 1);

  // Hold the worker on a save of b, queue a save of a, then save a again:
  // the second returns at once and the queued one writes the latest values.
  acquire_global_mutex();
  size_t taken = worker_items_taken();
  // (Queued directly: save_quota itself would wait for the mutex held here.)
  auto update = [](FILE_QUOTA* node) {
    EXPECT_EQ(queue_work_and_wait(allocate_work_item(WORK_OP_UPDATE_QUOTA_FILE, node, 0)), STATUS_SUCCESS);
  };
  std::thread busy(update, b);
  while (worker_items_taken() != taken + 1) std::this_thread::yield();
  std::thread first(update, a);
  while (worker_queued_items() != 1) std::this_thread::yield();
  a->entries[0].used_quota = 77;
  EXPECT_EQ(save_quota(a), STATUS_SUCCESS);  // merged: this thread holds the mutex and did not wait
  EXPECT_EQ(worker_queued_items(), 1u);
  release_global_mutex();
  busy.join();
  first.join();
  std::string file = ReadAll(QuotaFilePath());
  QUOTA_ENTRY stored;
  std::memcpy(&stored, file.data() + 604, sizeof stored);
  EXPECT_EQ(stored.used_quota, 77);
}

TEST_F(QuotaFileTest, AQueuedSaveOfANodeNeverWrittenIsNotTakenForAnother) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  FILE_QUOTA* a = Object(vol, u"\\a");
  FILE_QUOTA* b = Object(vol, u"\\b");
  AddEntry(a, 100, 0);
  AddEntry(b, 200, 0);
  // Hold the worker on a first update while the update of a, never written
  // (record -1), waits in the queue.
  acquire_global_mutex();
  size_t taken = worker_items_taken();
  auto update = [](FILE_QUOTA* node) {
    EXPECT_EQ(queue_work_and_wait(allocate_work_item(WORK_OP_UPDATE_QUOTA_FILE, node, 0)), STATUS_SUCCESS);
  };
  std::thread busy(update, a);
  while (worker_items_taken() != taken + 1) std::this_thread::yield();
  std::thread queued(update, a);
  while (worker_queued_items() != 1) std::this_thread::yield();
  EXPECT_EQ(b->record_number, -1);
  EXPECT_FALSE(update_is_queued(b->record_number));  // b's save must queue its own update
  release_global_mutex();
  busy.join();
  queued.join();
  ASSERT_EQ(save_quota(b), STATUS_SUCCESS);
  EXPECT_EQ(a->record_number, 0);
  EXPECT_EQ(b->record_number, 1);
  EXPECT_EQ(std::filesystem::file_size(QuotaFilePath()), 2048u + 1996u);
}

// The file before compaction: disabled, temporary, general and owner entries
// over two volumes, one object with nothing left.
std::string MessyFile(std::string* compacted) {
  Sid o1 = MakeSid({21, 1, 1, 1, 501});
  std::vector<QUOTA_ENTRY> a1 = {Entry(10, 0, &o1), Entry(20, QE_DISABLED), Entry(30), Entry(40, QE_TEMPORARY | QE_ADVISORY)};
  std::vector<QUOTA_ENTRY> b = {Entry(50, QE_DISABLED), Entry(60, QE_TEMPORARY)};
  std::vector<QUOTA_ENTRY> a2;
  for (uint32_t i = 0; i < 12; ++i) {
    Sid o = MakeSid({21, 1, 1, 1, 600 + i});
    a2.push_back(Entry(700 + i, 0, &o));
  }
  std::vector<QUOTA_ENTRY> z = {Entry(90)};
  std::string file = Slots({Record(kVolume1, u"\\a", a1), Record(kVolume1, u"\\b", b), Record(kVolume1, u"\\a", a2),
                            Record(kVolume2, u"\\z", z)});
  // Descending volumes, then paths; general entries first; 14 entries of \a
  // fill two slots.
  std::vector<QUOTA_ENTRY> a_all = {Entry(30), Entry(10, 0, &o1)};
  a_all.insert(a_all.end(), a2.begin(), a2.end());
  *compacted = Counted(Slots({Record(kVolume2, u"\\z", z),
                              Record(kVolume1, u"\\a", std::vector<QUOTA_ENTRY>(a_all.begin(), a_all.begin() + 12)),
                              Record(kVolume1, u"\\a", std::vector<QUOTA_ENTRY>(a_all.begin() + 12, a_all.end()))}));
  return file;
}

TEST_F(QuotaFileTest, CompactionDropsDeletedAndTemporaryEntriesAndSortsObjects) {
  std::string compacted;
  WriteAll(QuotaFilePath(), MessyFile(&compacted));
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  ASSERT_EQ(worker_mount(vol), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(QuotaFilePath()), compacted);
  EXPECT_FALSE(fs::exists(Drivers() / "GvBackup.dat"));
  FILTER_DEVICE_EXTENSION* ext = extension_of(vol);
  FILE_QUOTA* a = file_quota_of(ext->quota_objects.Flink);
  EXPECT_EQ(std::u16string(GvView(a->path)), u"\\a");
  EXPECT_EQ(ext->quota_objects.Flink->Flink, &ext->quota_objects);  // \b is gone
  EXPECT_EQ(a->count, 12);
  ASSERT_NE(a->next, nullptr);
  EXPECT_EQ(a->next->count, 2);
}

TEST_F(QuotaFileTest, CompactionMakesEachStepDurableBeforeTheNextReliesOnIt) {
  // A killed process keeps the page cache, so only the recorded order of
  // writes and flushes shows whether each step reached the disk in time.
  std::string compacted;
  WriteAll(QuotaFilePath(), MessyFile(&compacted));
  static std::vector<int> events;
  static std::vector<bool> synced;  // per flush event: fsync reached that file
  events.clear();
  synced.clear();
  TakeFsyncOf("");
  {
    std::lock_guard<std::mutex> lock(fsync_mutex);
    fsync_recording = true;
  }
  compaction_step_hook = [](int e) {
    events.push_back(e);
    if (e == kBackupFileFlushed) synced.push_back(TakeFsyncOf("GvBackup.dat"));
    if (e == kQuotaFileFlushed) synced.push_back(TakeFsyncOf("GvQuotas.dat"));
  };
  reorganize_quota_file();
  compaction_step_hook = nullptr;
  {
    std::lock_guard<std::mutex> lock(fsync_mutex);
    fsync_recording = false;
  }
  EXPECT_EQ(synced, std::vector<bool>(5, true)) << "a flush of the compaction did not reach fsync(2)";
  ASSERT_EQ(ReadAll(QuotaFilePath()), compacted);

  // Steps after which nothing written to either file may still be unflushed:
  // backup emptied (1), backup slots written (2), marker set (3), quota file
  // durable (6), marker cleared (7).
  const std::set<int> durable = {1, 2, 3, 6, 7};
  bool backup_dirty = false, quotas_dirty = false, marker_set = false;
  std::vector<int> steps;
  for (int e : events) {
    SCOPED_TRACE("event " + std::to_string(e) + " after steps " + ::testing::PrintToString(steps));
    switch (e) {
      case kBackupFileWritten:
      case kBackupFileSized:
        backup_dirty = true;
        break;
      case kBackupFileFlushed:
        backup_dirty = false;
        break;
      case kQuotaFileWritten:
      case kQuotaFileSized:
        EXPECT_TRUE(marker_set) << "the quota file is changed before the marker is durable";
        quotas_dirty = true;
        break;
      case kQuotaFileFlushed:
        quotas_dirty = false;
        break;
      default:
        ASSERT_GE(e, 1);
        ASSERT_LE(e, 8);
        steps.push_back(e);
        if (durable.count(e)) {
          EXPECT_FALSE(backup_dirty) << "the backup is not flushed at step " << e;
          EXPECT_FALSE(quotas_dirty) << "the quota file is not flushed at step " << e;
        }
        if (e == 3) marker_set = true;
    }
  }
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 5, 5, 6, 7, 8}));
  EXPECT_EQ(std::count(events.begin(), events.end(), kBackupFileFlushed), 4);  // marker 0, slots, marker 1, marker 0
  EXPECT_EQ(std::count(events.begin(), events.end(), kQuotaFileFlushed), 1);
}

TEST_F(QuotaFileTest, ACrashAfterAnyCompactionStepLeavesTheQuotasOfACleanOne) {
  std::string compacted;
  const std::string messy = MessyFile(&compacted);
  // Count the steps of a clean compaction.
  static int steps;
  steps = 0;
  WriteAll(QuotaFilePath(), messy);
  compaction_step_hook = [](int) { ++steps; };
  reorganize_quota_file();
  compaction_step_hook = nullptr;
  ASSERT_EQ(ReadAll(QuotaFilePath()), compacted);
  ASSERT_GE(steps, 8);

  for (int crash_at = 1; crash_at <= steps; ++crash_at) {
    SCOPED_TRACE("killed after step " + std::to_string(crash_at));
    WriteAll(QuotaFilePath(), messy);
    // A backup left by an older run, longer than the new one, marker clear:
    // its stale slots must never be copied back.
    std::vector<std::string> stale(10, Record(u"\\Device\\Stale", u"\\old", {Entry(1)}));
    WriteAll(Drivers() / "GvBackup.dat", Slots(stale, 1));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static int seen, target;
      seen = 0;
      target = crash_at;
      compaction_step_hook = [](int) {
        if (++seen == target) _exit(0);  // dies here: nothing after this step runs
      };
      reorganize_quota_file();
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    reorganize_quota_file();  // the next start
    EXPECT_EQ(ReadAll(QuotaFilePath()), compacted);
    EXPECT_FALSE(fs::exists(Drivers() / "GvBackup.dat"));
  }
}

TEST_F(QuotaFileTest, ACompactionCutShortByAFullDiskIsFinishedBeforeTheFileIsUsed) {
  std::string compacted;
  WriteAll(QuotaFilePath(), MessyFile(&compacted));
  // The disk fills once the quota file was emptied for the copy back: the
  // backup holds every record, the quota file only what was copied.
  compaction_step_hook = [](int step) {
    if (step == 4) quota_file_disk_full = true;
  };
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  EXPECT_EQ(worker_mount(vol), STATUS_DISK_FULL);
  compaction_step_hook = nullptr;
  EXPECT_FALSE(extension_of(vol)->flags & EXT_QUOTAS_LOADED);
  ASSERT_TRUE(fs::exists(Drivers() / "GvBackup.dat"));
  EXPECT_EQ(ReadAll(Drivers() / "GvBackup.dat")[0], 1);  // the copy is still owed
  // A save meanwhile is refused rather than put into the part-copied file,
  // where the next copy back would overwrite it.
  FILE_QUOTA* fresh = Object(vol, u"\\new");
  AddEntry(fresh, 5, 1);
  EXPECT_EQ(save_quota(fresh), STATUS_DISK_FULL);
  EXPECT_EQ(fresh->record_number, -1);

  quota_file_disk_full = false;  // room again: the next try finishes the copy
  ASSERT_EQ(worker_mount(vol), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(QuotaFilePath()), compacted);
  EXPECT_FALSE(fs::exists(Drivers() / "GvBackup.dat"));
  std::map<std::u16string, size_t> entries;
  FILTER_DEVICE_EXTENSION* ext = extension_of(vol);
  for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink)
    for (FILE_QUOTA* n = file_quota_of(e); n; n = n->next) entries[std::u16string(GvView(n->path))] += n->count;
  EXPECT_EQ(entries, (std::map<std::u16string, size_t>{{u"\\a", 14}, {u"\\new", 1}}));
  ASSERT_EQ(save_quota(fresh), STATUS_SUCCESS);
  EXPECT_EQ(fresh->record_number, 3);
}

// The marker that says the quota file is open outlasts a clean stop unless
// every write of the file since its open and the flush at its close
// succeeded, so usage that never reached the file is counted again at the
// next start.
TEST_F(QuotaFileTest, TheOpenMarkerOutlastsAStopAfterAFailedWriteOrFlush) {
  const fs::path marker = Drivers() / "GvQuotas.open";
  struct Case {
    const char* what;
    bool write_fails;
    bool flush_fails;
    bool kept;
  } cases[] = {
      {"every write and the flush succeeded", false, false, false},
      {"a save failed, a later one succeeded", true, false, true},
      {"the flush at the close failed", false, true, true},
      {"a save failed and so did the flush", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartWorker();
    fs::remove(marker);
    DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
    FILE_QUOTA* object = Object(vol, u"\\a");
    AddEntry(object, 100, 0);
    ASSERT_EQ(save_quota(object), STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(marker));
    if (c.write_fails) {
      quota_file_disk_full = true;
      EXPECT_EQ(save_quota(object), STATUS_DISK_FULL);
      quota_file_disk_full = false;
      EXPECT_EQ(save_quota(object), STATUS_SUCCESS);
    }
    quota_file_flush_fails = c.flush_fails;
    ASSERT_EQ(terminate_system_thread(), STATUS_SUCCESS);  // a clean stop closes the file
    quota_file_flush_fails = false;
    EXPECT_EQ(fs::exists(marker), c.kept);
    ASSERT_EQ(worker_create(), STATUS_SUCCESS);
  }
}

// A save that never reaches a write of the file (its work item cannot be
// made, the quota file cannot be opened) loses usage just as a failed
// write does: the open marker outlasts the clean stop that follows.
TEST_F(QuotaFileTest, TheOpenMarkerOutlastsAStopAfterASaveThatReachedNoWrite) {
  const fs::path marker = Drivers() / "GvQuotas.open";
  struct Case {
    const char* what;
    bool no_work_item;
    bool file_blocked;
  } cases[] = {
      {"no memory for the work item of a save", true, false},
      {"the quota file cannot be opened", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartWorker();
    fs::remove(marker);
    fs::remove_all(QuotaFilePath());
    DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
    FILE_QUOTA* object = Object(vol, u"\\a");
    AddEntry(object, 100, 0);
    if (c.no_work_item) {
      ASSERT_EQ(save_quota(object), STATUS_SUCCESS);
      GvPoolFailNth(1, true);
      EXPECT_EQ(save_quota(object), STATUS_INSUFFICIENT_RESOURCES);
      GvPoolFailReset();
    }
    if (c.file_blocked) {
      fs::create_directory(QuotaFilePath());  // a folder in the file's place
      EXPECT_FALSE(NT_SUCCESS(save_quota(object)));
    }
    ASSERT_EQ(terminate_system_thread(), STATUS_SUCCESS);  // a clean stop
    EXPECT_TRUE(fs::is_regular_file(marker));
    fs::remove_all(QuotaFilePath());
    ASSERT_EQ(worker_create(), STATUS_SUCCESS);
  }
}

// A charge whose save runs short of memory at any allocation either reaches
// the file or leaves the open marker past the clean stop that follows: the
// next start never trusts a file that lacks usage this start charged.
TEST_F(QuotaFileTest, AChargeSavedWhileThePoolIsShortIsInTheFileOrKeepsTheMarker) {
  const fs::path marker = Drivers() / "GvQuotas.open";
  for (ULONG n : {1u, 2u, 3u}) {
    SCOPED_TRACE(n);
    RestartWorker();
    fs::remove(marker);
    fs::remove_all(QuotaFilePath());
    DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
    FILE_QUOTA* object = Object(vol, u"\\a");
    auto at = AddEntry(object, 1 << 20, 0);
    ASSERT_EQ(save_quota(object), STATUS_SUCCESS);
    QFCB* file = ListOf({at});
    acquire_global_mutex();
    evaluate_allocation_increase(file, 4096);
    release_global_mutex();
    GvPoolFailNth(n, true);
    write_modified_quotas(file);
    GvPoolFailReset();
    ASSERT_EQ(terminate_system_thread(), STATUS_SUCCESS);  // a clean stop
    std::string bytes = ReadAll(QuotaFilePath());
    ASSERT_EQ(bytes.size(), sizeof(QUOTA_FILE_RECORD));
    QUOTA_FILE_RECORD record;
    std::memcpy(&record, bytes.data(), sizeof record);
    int64_t saved = record.entries[0].used_quota;
    EXPECT_TRUE(saved == 4096 || fs::is_regular_file(marker)) << "the file holds " << saved << " without a marker";
    ASSERT_EQ(worker_create(), STATUS_SUCCESS);
  }
}

// The open marker cannot be made (a folder stands in its place): that is
// said once a start, the quota file is used all the same, so no save is
// lost, and a later save makes the marker.
TEST_F(QuotaFileTest, SavesGoOnWhileTheOpenMarkerCannotBeMadeAndMakeItOnceItCan) {
  std::mutex events_lock;
  std::string events;
  GvKernelEventWriter previous = GvSetKernelEventWriter([&](const char* source, int, const std::string& text) {
    std::lock_guard<std::mutex> lock(events_lock);
    events += std::string(source) + ": " + text + "\n";
  });
  const fs::path marker = Drivers() / "GvQuotas.open";
  fs::create_directory(marker);
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  FILE_QUOTA* object = Object(vol, u"\\a");
  AddEntry(object, 100, 0);
  EXPECT_EQ(save_quota(object), STATUS_SUCCESS);
  EXPECT_EQ(save_quota(object), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(QuotaFilePath()).size(), sizeof(QUOTA_FILE_RECORD));
  {
    std::lock_guard<std::mutex> lock(events_lock);
    const std::string said = "open marker cannot be made";
    EXPECT_NE(events.find(said), std::string::npos) << events;
    EXPECT_EQ(events.find(said), events.rfind(said)) << events;
  }
  fs::remove(marker);
  EXPECT_EQ(save_quota(object), STATUS_SUCCESS);
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(ReadAll(QuotaFilePath()).size(), sizeof(QUOTA_FILE_RECORD));
  GvSetKernelEventWriter(previous);
}

TEST_F(QuotaFileTest, DamagedFilesLoadWhatIsSoundAndLoseNothingOnDisk) {
  std::vector<QUOTA_ENTRY> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(Entry(100 + i));
  struct Case {
    const char* what;
    std::string file;
    size_t nodes;
    size_t entries_in_first;
  } cases[] = {
      {"short last record ends the file",
       Slots({Record(kVolume1, u"\\a", {Entry(1)}), Record(kVolume1, u"\\b", {Entry(2)})}).substr(0, 2048 + 1000), 1, 1},
      {"garbage count loads twelve", Record(kVolume1, u"\\a", twelve, 0xFFFE), 1, 12},
      {"file ending on a slot boundary", Record(kVolume1, u"\\a", {Entry(1)}) + std::string(52, '\0'), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartWorker();
    WriteAll(QuotaFilePath(), c.file);
    fs::remove(Drivers() / "GvBackup.dat");
    DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
    ASSERT_EQ(worker_mount(vol), STATUS_SUCCESS);
    FILTER_DEVICE_EXTENSION* ext = extension_of(vol);
    size_t objects = 0;
    for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink) ++objects;
    EXPECT_EQ(objects, c.nodes);
    if (objects) { EXPECT_EQ(file_quota_of(ext->quota_objects.Flink)->count, c.entries_in_first); }
  }
}

// What no volume loaded is said once a start, naming the file: a record cut
// short at the end, and a record with an entry in force whose volume is
// none the filter has (a damaged volume name). Empty and disabled records
// lose nothing and are not counted.
TEST_F(QuotaFileTest, RecordsNoVolumeLoadedAreSaidOnceInTheEventLog) {
  KernelEvents events;
  struct Case {
    const char* what;
    bool compacted;  // the backup can be made, so the start compacts first
  } cases[] = {{"compacted at the start", true}, {"loaded as it is", false}};
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewStart(vol, &events);
    std::string file = Slots({Record(kVolume1, u"\\a", {Entry(1)}), Record(u"\\Device\\G\xFFne", u"\\b", {Entry(2)}),
                              Record(u"\\Device\\Elsewhere", u"\\old", {Entry(3, QE_DISABLED)}),
                              Record(kVolume1, u"\\c", {Entry(4)})});
    WriteAll(QuotaFilePath(), file.substr(0, 3 * 2048 + 1000));
    fs::remove_all(Drivers() / "GvBackup.dat");
    if (!c.compacted) fs::create_directories(Drivers() / "GvBackup.dat");  // cannot be opened as a file
    RunReinitialization();
    const std::string said =
        "GvFilter: The quota file \\SystemRoot\\system32\\drivers\\GvQuotas.dat is damaged: at least 2 quota "
        "object(s) could not be loaded (the file was cut short in a record, which and every record after it are "
        "lost; and records of no volume attached).";
    EXPECT_NE(events.Text().find(said), std::string::npos) << "said when every volume has loaded: " << events.Text();
    report_unloaded_records();  // a later call says nothing more
    fs::remove_all(Drivers() / "GvBackup.dat");
    const std::string text = events.Text();
    EXPECT_EQ(text.find("is damaged"), text.rfind("is damaged")) << text;
  }
}

// How the start found the quota file is said once every volume has loaded:
// missing or empty (nothing loaded from it), or cut short, where the count
// is the least number lost and says so: the cut record's object, and those
// of every record after it, which the file no longer shows. A whole file, and
// one put back whole from the compaction's backup, say nothing.
TEST_F(QuotaFileTest, AMissingEmptyOrCutQuotaFileIsSaidAtTheStart) {
  KernelEvents events;
  const std::string file = "GvFilter: The quota file \\SystemRoot\\system32\\drivers\\GvQuotas.dat";
  const std::string put_back = " The quota server puts back the quotas its policy database holds.\n";
  const std::string three =
      Slots({Record(kVolume1, u"\\a", {Entry(1)}), Record(kVolume1, u"\\b", {Entry(2)}), Record(kVolume1, u"\\c", {Entry(3)})});
  std::string backup = Slots({Record(kVolume1, u"\\a", {Entry(1)})}, 1);
  backup[0] = 1;  // a copy back left part-done
  struct Case {
    const char* what;
    bool present;
    std::string content;
    std::string backup;  // the compaction's backup, when one is left
    std::string said;    // the whole event, or "" for none
  } cases[] = {
      {"missing", false, "", "", file + " was missing (a new, empty one was made): no quota was loaded from it." + put_back},
      {"empty", true, "", "", file + " was empty: no quota was loaded from it." + put_back},
      {"cut in the second of three records", true, three.substr(0, 2048 + 1000), "",
       file + " is damaged: at least 1 quota object(s) could not be loaded (the file was cut short in a record, "
              "which and every record after it are lost)." + put_back},
      {"whole", true, three, "", ""},
      {"missing but put back from the backup", false, "", backup, ""},
      {"emptied but put back from the backup", true, "", backup, ""},
  };
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewStart(vol, &events);
    fs::remove(QuotaFilePath());
    if (c.present) WriteAll(QuotaFilePath(), c.content);
    fs::remove(Drivers() / "GvBackup.dat");
    if (!c.backup.empty()) WriteAll(Drivers() / "GvBackup.dat", c.backup);
    RunReinitialization();
    const std::string text = events.Text();
    std::string about_file;
    for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + 1)) {
      about_file += text.substr(at, text.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(about_file, c.said) << text;
  }
}

// A file the filter wrote, cut exactly at a record's end or anywhere in the
// padding after it (a copy or a restore cut short), reads as whole records
// only: record 0 says how many the file holds, so the cut is said at the
// start with the number of records lost, whether the start compacts the
// file or loads it as it is. The whole file says nothing. The file is cut
// as its three saves left it, and again after the first object was saved
// once more for a change of its usage (as a working volume saves it at
// every change): that later save of record 0 keeps the count.
TEST_F(QuotaFileTest, AQuotaFileCutAtARecordsEndOrInThePaddingAfterItIsSaidAtTheStart) {
  KernelEvents events;
  const std::string file = "GvFilter: The quota file \\SystemRoot\\system32\\drivers\\GvQuotas.dat";
  const std::string put_back = " The quota server puts back the quotas its policy database holds.\n";
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  for (const char16_t* path : {u"\\a", u"\\b", u"\\c"}) {
    FILE_QUOTA* object = Object(vol, path);
    AddEntry(object, 100, 10);
    ASSERT_EQ(save_quota(object), STATUS_SUCCESS);
  }
  const std::string saved_once = ReadAll(QuotaFilePath());
  FILE_QUOTA* first = Object(vol, u"\\a");
  first->entries[0].used_quota = 4096;
  ASSERT_EQ(save_quota(first), STATUS_SUCCESS);
  const std::string first_saved_again = ReadAll(QuotaFilePath());
  ASSERT_NE(first_saved_again, saved_once) << "the first object's later save reached the file";
  const std::vector<std::pair<const char*, std::string>> files = {{"each object saved once", saved_once},
                                                                  {"the first saved again", first_saved_again}};
  for (const auto& [history, whole] : files) {
    SCOPED_TRACE(history);
    ASSERT_EQ(whole.size(), 2 * 2048 + 1996u);
    struct Cut {
      size_t at;    // the file's length after the cut
      size_t lost;  // records past the cut
    };
    std::vector<Cut> cuts = {{whole.size(), 0}};
    for (size_t record = 0; record < 2; ++record)
      for (size_t at = record * 2048 + 1996; at < (record + 1) * 2048; ++at) cuts.push_back({at, 2 - record});
    for (bool compacted : {true, false}) {
      for (const Cut& cut : cuts) {
        SCOPED_TRACE(std::string(compacted ? "compacted" : "loaded as it is") + ", cut at " + std::to_string(cut.at));
        NewStart(vol, &events);
        WriteAll(QuotaFilePath(), whole.substr(0, cut.at));
        fs::remove_all(Drivers() / "GvBackup.dat");
        if (!compacted) fs::create_directories(Drivers() / "GvBackup.dat");  // cannot be opened as a file
        RunReinitialization();
        const std::string text = events.Text();
        std::string about_file;
        for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + 1))
          about_file += text.substr(at, text.find('\n', at) + 1 - at);
        const std::string lost = std::to_string(cut.lost);
        EXPECT_EQ(about_file, cut.lost == 0 ? ""
                                            : file + " is damaged: " + lost +
                                                  " quota object(s) could not be loaded (the file was cut short: " +
                                                  lost + " record(s) it holds are missing from its end)." + put_back);
      }
    }
  }
  fs::remove_all(Drivers() / "GvBackup.dat");
}

TEST_F(QuotaFileTest, ARecordWithNoEntriesFromACopiedBackBackupLoadsAsAnEmptyNode) {
  // A backup left mid-copy (marker 1) whose first slot holds a record with a
  // count of 0: the next start copies it back as it stands and loads it.
  std::string backup = Slots({Record(kVolume1, u"\\a", {}), Record(kVolume1, u"\\b", {Entry(2)})}, 1);
  backup[0] = 1;
  WriteAll(Drivers() / "GvBackup.dat", backup);
  WriteAll(QuotaFilePath(), "");
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  ASSERT_EQ(worker_mount(vol), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(QuotaFilePath()), Counted(backup.substr(2048)));
  FILTER_DEVICE_EXTENSION* ext = extension_of(vol);
  std::map<std::u16string, uint16_t> counts;
  for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink) {
    FILE_QUOTA* n = file_quota_of(e);
    counts[std::u16string(GvView(n->path))] = n->count;
  }
  EXPECT_EQ(counts, (std::map<std::u16string, uint16_t>{{u"\\a", 0}, {u"\\b", 1}}));
}

TEST_F(QuotaFileTest, AStoredOwnerSidClaimingTooManySubAuthoritiesIsNeverCopiedWhole) {
  // A damaged owner entry: its SID claims 200 sub-authorities (808 bytes),
  // far beyond its 72-byte field. Replies carry no SID for it; the entry
  // itself stays in the file untouched.
  Sid good = MakeSid({21, 1, 2, 3, 1001});
  Sid damaged = MakeSid({21, 1, 2, 3, 1002});
  damaged[1] = 200;
  std::string file = Record(kVolume1, u"\\a", {Entry(10, 0, &damaged), Entry(20, 0, &good)});
  WriteAll(QuotaFilePath(), file);
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  ASSERT_EQ(worker_mount(vol), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(QuotaFilePath()), Counted(file));

  std::u16string path = u"\\a";
  UNICODE_STRING name = View(path);
  QUOTA_BUFFER r{};
  r.flags = QB_WILD_OWNER;
  std::memset(r.owner_sid, 0xAA, sizeof r.owner_sid);
  ASSERT_EQ(get_quota(vol, &name, &r), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{r.perm_quota}, 10);
  EXPECT_EQ(r.flags & QB_OWNER, QB_OWNER);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.owner_sid), sizeof r.owner_sid),
            std::string(sizeof r.owner_sid, '\0'));
  ASSERT_EQ(get_quota(vol, &name, &r), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{r.perm_quota}, 20);
  EXPECT_EQ(std::memcmp(r.owner_sid, good.data(), sid_length(good.data())), 0);

  QUOTA_BUFFER w{};
  w.flags = QB_WILD;
  UNICODE_STRING none{};
  ASSERT_EQ(get_quota(control(), &none, &w), STATUS_SUCCESS);
  EXPECT_EQ(int64_t{w.perm_quota}, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.owner_sid), sizeof w.owner_sid),
            std::string(sizeof w.owner_sid, '\0'));
}

TEST_F(QuotaFileTest, ALoadRetriedAfterAPartialLoadAddsEachRecordOnce) {
  WriteAll(QuotaFilePath(), Slots({Record(kVolume1, u"\\a", {Entry(1)}), Record(kVolume1, u"\\b", {Entry(2)})}));
  // The file is opened (and compacted) by the load of another volume.
  DEVICE_OBJECT* other = AddVolume(VOLUME_TYPE_NTFS, kVolume2);
  ASSERT_EQ(worker_mount(other), STATUS_SUCCESS);
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  FILTER_DEVICE_EXTENSION* ext = extension_of(vol);
  auto objects = [&] {
    std::vector<std::pair<std::u16string, size_t>> out;  // path, nodes
    for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink) {
      size_t nodes = 0;
      for (FILE_QUOTA* n = file_quota_of(e); n; n = n->next) ++nodes;
      out.emplace_back(std::u16string(GvView(file_quota_of(e)->path)), nodes);
    }
    return out;
  };
  // The second record's node cannot be allocated: the first record stays
  // loaded, the volume is not marked loaded. (Run here, with the worker
  // idle, so that only this thread's allocations count.)
  GvPoolFailNth(3, true);
  EXPECT_EQ(mount_filesystem(vol), STATUS_INSUFFICIENT_RESOURCES);
  GvPoolFailReset();
  EXPECT_EQ(objects().size(), 1u);
  EXPECT_FALSE(ext->flags & EXT_QUOTAS_LOADED);
  // The retry loads the rest and does not load the first record again.
  ASSERT_EQ(mount_filesystem(vol), STATUS_SUCCESS);
  wait_for_quota_checks();
  auto loaded = objects();
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::pair<std::u16string, size_t>>{{u"\\a", 1}, {u"\\b", 1}}));
  EXPECT_TRUE(ext->flags & EXT_QUOTAS_LOADED);
}

// A file system that knows a fixed set of directories.
std::set<std::u16string> gExisting;
std::vector<std::u16string> gOpened;

NTSTATUS FsCreate(DEVICE_OBJECT*, IRP* irp) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / 2);
  gOpened.push_back(name);
  irp->IoStatus.Status = name.empty() || gExisting.count(name) ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS FsSucceed(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST_F(QuotaFileTest, ObjectsWhoseDirectoryIsGoneAreDisabledAfterTheMount) {
  const std::u16string volume_name = u"\\Device\\GvCheckVolume";
  const std::u16string long_path = u"\\" + std::u16string(200, u'L');  // whole name over 260 bytes
  DRIVER_OBJECT* fs_driver = GvIoCreateDriverObject(u"\\Driver\\CheckFs");
  fs_driver->MajorFunction[IRP_MJ_CREATE] = FsCreate;
  fs_driver->MajorFunction[IRP_MJ_CLEANUP] = FsSucceed;
  fs_driver->MajorFunction[IRP_MJ_CLOSE] = FsSucceed;
  UNICODE_STRING device_name = View(volume_name);
  DEVICE_OBJECT* fs_device = nullptr;
  ASSERT_EQ(IoCreateDevice(fs_driver, 0, &device_name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &fs_device),
            STATUS_SUCCESS);
  gExisting = {u"\\kept", long_path};
  gOpened.clear();

  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, volume_name);
  for (const std::u16string path : {u"\\kept", u"\\gone", long_path.c_str()}) {
    FILE_QUOTA* object = Object(vol, path);
    AddEntry(object, 100, 0);
    ASSERT_EQ(save_quota(object), STATUS_SUCCESS);
  }
  RestartWorker();
  DEVICE_OBJECT* again = AddVolume(VOLUME_TYPE_NTFS, volume_name);
  ASSERT_EQ(worker_mount(again), STATUS_SUCCESS);
  wait_for_quota_checks();

  FILTER_DEVICE_EXTENSION* ext = extension_of(again);
  std::map<std::u16string, uint16_t> flags;
  for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink) {
    FILE_QUOTA* q = file_quota_of(e);
    flags[std::u16string(GvView(q->path))] = q->entries[0].flags;
  }
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_FALSE(flags[u"\\kept"] & QE_DISABLED);
  EXPECT_TRUE(flags[u"\\gone"] & QE_DISABLED);
  EXPECT_FALSE(flags[long_path] & QE_DISABLED) << "a cut name would have disabled it";
  EXPECT_EQ(std::count(gOpened.begin(), gOpened.end(), long_path), 1);
  // The disabled entry reached the file.
  RestartWorker();
  DEVICE_OBJECT* third = AddVolume(VOLUME_TYPE_NTFS, volume_name);
  ASSERT_EQ(worker_mount(third), STATUS_SUCCESS);
  wait_for_quota_checks();
  size_t objects = 0;
  FILTER_DEVICE_EXTENSION* ext3 = extension_of(third);
  for (LIST_ENTRY* e = ext3->quota_objects.Flink; e != &ext3->quota_objects; e = e->Flink) ++objects;
  EXPECT_EQ(objects, 2u);  // compaction dropped the disabled object

  IoDeleteDevice(fs_device);
  GvIoDeleteDriverObject(fs_driver);
}

TEST_F(QuotaFileTest, AFailingLoadIsRetriedInLaterRoundsUntilItSucceeds) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, kVolume1);
  fs::remove_all(root_.path() / "SystemRoot");  // the system partition is not there yet
  DRIVER_OBJECT* driver = GvIoCreateDriverObject(u"\\Driver\\GvFilter");
  IoRegisterDriverReinitialization(driver, reinitialize, nullptr);
  EXPECT_EQ(GvIoRunDriverReinitialization(driver, 1, 3), 1u);  // asked again each round
  EXPECT_FALSE(system_partition_initialized);
  EXPECT_FALSE(extension_of(vol)->flags & EXT_QUOTAS_LOADED);

  fs::create_directories(Drivers());
  EXPECT_EQ(GvIoRunDriverReinitialization(driver, 1, 3), 0u);
  EXPECT_TRUE(system_partition_initialized);
  EXPECT_TRUE(extension_of(vol)->flags & EXT_QUOTAS_LOADED);
  EXPECT_TRUE(extension_of(control())->flags & EXT_QUOTAS_LOADED);
  GvIoDeleteDriverObject(driver);
}

// A save of usage that fails (the disk holding the quota file is full), a
// clean stop and a start: the file held the usage of before the failure, so
// the start counts the usage again and says so; it then equals the
// allocation on disk.
class QuotaFileRecountTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    set_table_callouts(nullptr);  // saves go to the quota file
    previous_writer_ = GvSetKernelEventWriter([this](const char* source, int, const std::string& text) {
      std::lock_guard<std::mutex> lock(events_lock_);
      events_ += std::string(source) + ": " + text + "\n";
    });
  }
  void TearDown() override {
    quota_check_root_hook = nullptr;
    compaction_step_hook = nullptr;
    quota_file_disk_full = false;
    GvSetKernelEventWriter(previous_writer_);
    FilterTest::TearDown();
  }

  // A clean stop of the filter (its worker closes the quota file) and a
  // start that loads the quotas and runs the checks that follow the load.
  void Restart() {
    Stop();
    Boot(true);
    set_table_callouts(nullptr);
  }

  // The clean stop alone.
  void Stop() {
    UnregisterFileSystems();
    unload_driver(driver_);
    GvIoDeleteDriverObject(driver_);
    driver_ = nullptr;
  }

  // A quota on C:\\q, saved, charged with one file of 8192 bytes.
  void SavedQuotaWithAFile() {
    fs::create_directories(Backing(ntfs_) / "q");
    FILE_QUOTA* q = AddQuota(ntfs_, u"\\q", int64_t{1} << 30);
    ASSERT_EQ(save_quota(q), STATUS_SUCCESS);
    WriteFile(u"\\q\\a", 8192);
  }

  // The filter ends without its clean stop: the open marker stays, and
  // data lands that it never charged (`bytes` in a new file of C:\q).
  void Crash(const std::string& name, size_t bytes) {
    Stop();
    std::ofstream(root_.path() / "SystemRoot/system32/drivers/GvQuotas.open").close();
    std::ofstream(Backing(ntfs_) / "q" / name, std::ios::binary) << std::string(bytes, 'x');
  }

  // A quota of 1 GiB on the folder below C: (path: its NT path), saved.
  FILE_QUOTA* SavedQuotaOn(const std::string& folder, const std::u16string& path) {
    fs::create_directories(Backing(ntfs_) / folder);
    FILE_QUOTA* q = AddQuota(ntfs_, path, int64_t{1} << 30);
    EXPECT_EQ(save_quota(q), STATUS_SUCCESS);
    return q;
  }

  // The folder below C: (path: its NT path) has its quota loaded, in force,
  // charged what the folder holds.
  void ExpectQuotaInForce(const std::string& folder, const std::u16string& path) {
    FILE_QUOTA* loaded = Loaded(path);
    ASSERT_NE(loaded, nullptr) << folder << " has no quota";
    EXPECT_FALSE(loaded->entries[0].flags & QE_DISABLED);
    EXPECT_EQ(Used(loaded), OnDisk(ntfs_, folder));
  }

  FILE_QUOTA* Loaded(const std::u16string& path) {
    FILTER_DEVICE_EXTENSION* ext = extension_of(FilterOf(ntfs_));
    UNICODE_STRING p = View(path);
    acquire_global_mutex();
    FILE_QUOTA* q = find_file_quota(&p, &ext->quota_objects);
    release_global_mutex();
    return q;
  }

  std::string Events() {
    std::lock_guard<std::mutex> lock(events_lock_);
    return events_;
  }

  void WriteFile(const std::u16string& name, size_t bytes) {
    FILE_OBJECT* f = OpenFile(ntfs_, name, FILE_CREATE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Write(f, 0, bytes), STATUS_SUCCESS);
    Close(f);
  }

 private:
  GvKernelEventWriter previous_writer_;
  std::mutex events_lock_;
  std::string events_;
};

TEST_F(QuotaFileRecountTest, UsageAFailedSaveLeftOutOfTheFileIsCountedAgainAfterACleanStop) {
  fs::create_directories(Backing(ntfs_) / "q");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\q", int64_t{1} << 30);
  ASSERT_EQ(save_quota(q), STATUS_SUCCESS);
  WriteFile(u"\\q\\a", 8192);
  EXPECT_EQ(Used(q), 8192);
  quota_file_disk_full = true;  // the next saves of the usage fail
  WriteFile(u"\\q\\b", 20000);
  quota_file_disk_full = false;
  EXPECT_EQ(Used(q), 8192 + 20480);
  Restart();
  FILE_QUOTA* loaded = Loaded(u"\\q");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Used(loaded), OnDisk(ntfs_, "q"));
  EXPECT_NE(Events().find("was not closed cleanly"), std::string::npos) << Events();
  // That start closed nothing uncleanly: the next one trusts the file.
  WriteFile(u"\\q\\c", 4096);
  Restart();
  loaded = Loaded(u"\\q");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Used(loaded), OnDisk(ntfs_, "q"));
  std::string events = Events();
  EXPECT_EQ(events.find("was not closed cleanly"), events.rfind("was not closed cleanly")) << events;
}

// The open marker cannot be made at a start (a folder stands in its place):
// whether the last start ended cleanly cannot be told, so the usage is
// counted again, and equals the allocation on disk even where the file's
// figure had gone stale.
TEST_F(QuotaFileRecountTest, UsageIsCountedAgainAtAStartWhoseOpenMarkerCannotBeMade) {
  fs::create_directories(Backing(ntfs_) / "q");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\q", int64_t{1} << 30);
  ASSERT_EQ(save_quota(q), STATUS_SUCCESS);
  WriteFile(u"\\q\\a", 8192);
  EXPECT_EQ(Used(q), 8192);
  // Data the filter never saw, as a crash would leave uncharged.
  std::ofstream(Backing(ntfs_) / "q" / "b", std::ios::binary) << std::string(20000, 'x');
  const fs::path marker = root_.path() / "SystemRoot/system32/drivers/GvQuotas.open";
  ASSERT_TRUE(fs::is_regular_file(marker));
  fs::remove(marker);
  fs::create_directory(marker);
  Restart();
  FILE_QUOTA* loaded = Loaded(u"\\q");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Used(loaded), OnDisk(ntfs_, "q"));
  EXPECT_EQ(OnDisk(ntfs_, "q"), 8192 + 20480);
  EXPECT_NE(Events().find("open marker cannot be made"), std::string::npos) << Events();
  EXPECT_NE(Events().find("was counted again"), std::string::npos) << Events();
}

// The machine's stop sends the shutdown request while the volumes are still
// attached; a change charged after the worker began its shutdown (while it
// closes the quota file, or once it has) cannot be saved. The file then
// lacks that usage, so the open marker must outlast the stop: the next start
// counts the usage again, and it equals the allocation on disk.
TEST_F(QuotaFileRecountTest, UsageChargedAfterTheShutdownRequestIsCountedAgainAtTheNextStart) {
  const fs::path marker = root_.path() / "SystemRoot/system32/drivers/GvQuotas.open";
  static decltype(this) test;
  static std::u16string prefix;
  test = this;
  using Late = void (*)();
  struct Case {
    const char* what;
    Late late;
    bool while_closing;  // charged during the close's flush, else after the shutdown returned
  } cases[] = {
      {"a write, and a second one", [] {
         test->WriteFile(prefix + u"late1", 20000);
         test->WriteFile(prefix + u"late2", 5000);
       }, false},
      {"a truncate", [] {
         FILE_OBJECT* f = test->OpenFile(test->ntfs_, prefix + u"a", FILE_OPEN);
         EXPECT_EQ(test->SetEof(f, 100), STATUS_SUCCESS);
         test->Close(f);
       }, false},
      {"a delete", [] {
         FILE_OBJECT* f = test->OpenFile(test->ntfs_, prefix + u"b", FILE_OPEN);
         EXPECT_EQ(test->Dispose(f, true), STATUS_SUCCESS);
         test->Close(f);
       }, false},
      {"a write while the worker closes the file", [] {
         // On a thread of its own, as a caller of the file system's: the
         // worker's own saves run inline.
         std::thread writer([] { test->WriteFile(prefix + u"late1", 20000); });
         writer.join();
       }, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A quota of its own each round, so one round's loss stays its own.
    const std::string folder = "q" + std::to_string(round++);
    const std::u16string object = u"\\" + GvUtf8ToUtf16(folder);
    prefix = object + u"\\";
    fs::create_directories(Backing(ntfs_) / folder);
    FILE_QUOTA* q = AddQuota(ntfs_, object, int64_t{1} << 30);
    ASSERT_EQ(save_quota(q), STATUS_SUCCESS);
    WriteFile(prefix + u"a", 8192);
    WriteFile(prefix + u"b", 12288);
    ASSERT_EQ(Used(q), OnDisk(ntfs_, folder));
    if (c.while_closing) quota_file_flush_hook = c.late;
    ASSERT_EQ(SendShutdownRequest(), STATUS_SUCCESS);
    EXPECT_EQ(quota_file_flush_hook.load(), nullptr) << "the close flushed the file";
    if (!c.while_closing) {
      EXPECT_FALSE(fs::exists(marker)) << "every save before the shutdown reached the file";
      c.late();
    }
    EXPECT_EQ(Used(q), OnDisk(ntfs_, folder)) << "the late change was charged in memory";
    EXPECT_TRUE(fs::is_regular_file(marker));
    const size_t events_before = Events().size();
    Restart();
    FILE_QUOTA* loaded = Loaded(object);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(Used(loaded), OnDisk(ntfs_, folder));
    EXPECT_NE(Events().find("was not closed cleanly", events_before), std::string::npos) << Events();
  }
}

// A start after a crash counts the usage again in the background; a stop
// that cancels that count before it is done leaves the file's stale usage
// uncounted, so the open marker outlasts the stop and the start after it
// counts again.
TEST_F(QuotaFileRecountTest, ARecountCutShortByTheShutdownIsDoneAgainAtTheNextStart) {
  const fs::path marker = root_.path() / "SystemRoot/system32/drivers/GvQuotas.open";
  SavedQuotaWithAFile();
  Crash("b", 20000);
  // The start's recount is held in its walk until the machine's shutdown
  // request, sent meanwhile, cancels it.
  static std::atomic<int> listings;
  static std::thread stopper;
  listings = 0;
  scan_listing_hook = [] {
    if (++listings != 1) return;
    stopper = std::thread([] { EXPECT_EQ(SendShutdownRequest(), STATUS_SUCCESS); });
    while (!scan_cancel_requested()) std::this_thread::yield();
  };
  Boot(true);  // waits for the checks, the cut-short recount among them
  scan_listing_hook = nullptr;
  ASSERT_TRUE(stopper.joinable()) << "the recount walked no folder";
  stopper.join();
  set_table_callouts(nullptr);
  EXPECT_TRUE(fs::is_regular_file(marker));
  Restart();
  FILE_QUOTA* loaded = Loaded(u"\\q");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Used(loaded), OnDisk(ntfs_, "q"));
  EXPECT_EQ(OnDisk(ntfs_, "q"), 8192 + 20480);
}

// A start after a crash owes every loaded object a recount. When the check
// that runs it for C: cannot be queued (its allocation fails) or cannot open
// the volume, the open marker outlasts the clean stop that follows, and the
// start after that counts the usage that went stale. Each round fails one
// allocation of the worker's load, the n-th after its compaction, so the
// check's own is among them.
TEST_F(QuotaFileRecountTest, ARecountThatCouldNotRunKeepsTheOpenMarkerForTheNextStart) {
  const fs::path marker = root_.path() / "SystemRoot/system32/drivers/GvQuotas.open";
  SavedQuotaWithAFile();

  // Checks that ran, of the control device (its machine-wide object), C
  // and D; any that did not leaves a recount undone.
  static std::atomic<int> checks, checks_of_c;
  static std::atomic<bool> root_fails;
  static ULONG fail_at;
  constexpr int kChecks = 3;
  quota_check_root_hook = [](FILTER_DEVICE_EXTENSION* ext) -> NTSTATUS {
    ++checks;
    if (GvView(ext->name) != u"\\Device\\Harddisk0\\Partition1") return STATUS_SUCCESS;
    ++checks_of_c;
    return root_fails ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  };
  struct Round {
    ULONG fail_at;  // 0: no allocation fails
    bool root_fails;
  };
  std::vector<Round> rounds = {{0, true}};
  for (ULONG n = 1; n <= 8; ++n) rounds.push_back({n, false});
  bool a_check_was_lost = false;
  for (const Round& r : rounds) {
    SCOPED_TRACE("allocation " + std::to_string(r.fail_at) + (r.root_fails ? ", the volume unopenable" : ""));
    Crash("b" + std::to_string(r.fail_at), 20000);
    checks = 0;
    checks_of_c = 0;
    root_fails = r.root_fails;
    fail_at = r.fail_at;
    compaction_step_hook = [](int step) {
      if (step == 8 && fail_at > 0) GvPoolFailNth(fail_at, true);  // the worker's allocations from here
    };
    Boot(true);
    compaction_step_hook = nullptr;
    GvPoolFailReset();
    set_table_callouts(nullptr);
    root_fails = false;
    bool recounted = checks == kChecks && !r.root_fails;
    a_check_was_lost = a_check_was_lost || checks_of_c == 0;
    Stop();
    EXPECT_EQ(fs::is_regular_file(marker), !recounted) << "the marker follows the recount";
    Boot(true);
    set_table_callouts(nullptr);
    FILE_QUOTA* loaded = Loaded(u"\\q");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(Used(loaded), OnDisk(ntfs_, "q"));
  }
  EXPECT_TRUE(a_check_was_lost) << "no round failed the allocation of C's check";
}

}  // namespace
}  // namespace gvfilter_test

namespace gvfilter_test {
namespace {

// The journal's slots as the filter writes them: {u32 magic "GvMv" while in
// use, volume, old path, new path}, 1,124 bytes each.
struct JournalNote {
  std::u16string from, to;
};
std::vector<char> JournalSlot(const std::u16string& volume, const JournalNote& note, uint32_t magic = 0x764D7647) {
  std::vector<char16_t> slot(562, 0);
  std::memcpy(slot.data(), &magic, sizeof magic);
  std::copy(volume.begin(), volume.end(), slot.begin() + 2);
  std::copy(note.from.begin(), note.from.end(), slot.begin() + 42);
  std::copy(note.to.begin(), note.to.end(), slot.begin() + 302);
  const char* bytes = reinterpret_cast<const char*>(slot.data());
  return std::vector<char>(bytes, bytes + 1124);
}

std::u16string NtPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return u"\\" + std::u16string(path.begin(), path.end());
}

// A start that finds folder moves noted in GvMoves.dat (the filter ended
// between noting a move and writing the records of the quota objects it
// carried) puts each object at its folder's new path when the folder is
// there and gone from its old path, following moves noted together as a
// chain whatever their slots' order, and leaves it where it is when the move
// never reached the disk or the folder is still at its old path; the notes
// are gone after that start.
TEST_F(QuotaFileRecountTest, AStartPutsTheQuotasANotedMoveCarriedWhereTheirFolderIs) {
  const fs::path journal = root_.path() / "SystemRoot/system32/drivers/GvMoves.dat";
  struct Rename {
    const char* from;
    const char* to;
  };
  struct Case {
    const char* what;
    const char* quota;                // the object's folder below C:
    std::vector<Rename> notes;        // the moves noted, in slot order
    std::vector<Rename> on_disk;      // the renames that reached the disk, in order
    std::vector<const char*> made;    // folders made meanwhile
    const char* expected;             // where the object is loaded in force
  } cases[] = {
      {"a quota folder renamed", "q1", {{"q1", "r1"}}, {{"q1", "r1"}}, {}, "r1"},
      {"a folder above a quota folder moved", "a2/q2", {{"a2", "b2"}}, {{"a2", "b2"}}, {}, "b2/q2"},
      {"a rename that never reached the disk", "q3", {{"q3", "r3"}}, {}, {}, "q3"},
      {"the rename refused: a folder already at the new name", "q4", {{"q4", "r4"}}, {}, {"r4"}, "q4"},
      {"the folder back at its old path after the move", "q5", {{"q5", "r5"}}, {{"q5", "r5"}, {"r5", "q5"}}, {},
       "q5"},
      {"two nested moves, the inner one first", "a6/q6", {{"a6/q6", "a6/s6"}, {"a6", "b6"}},
       {{"a6/q6", "a6/s6"}, {"a6", "b6"}}, {}, "b6/s6"},
      {"two nested moves, the outer one first, noted in the other order", "a7/q7",
       {{"b7/q7", "b7/s7"}, {"a7", "b7"}}, {{"a7", "b7"}, {"b7/q7", "b7/s7"}}, {}, "b7/s7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SavedQuotaOn(c.quota, NtPath(c.quota));
    WriteFile(NtPath(c.quota) + u"\\f", 8192);
    std::u16string volume(GvView(extension_of(FilterOf(ntfs_))->name));
    Stop();
    for (const Rename& r : c.on_disk) fs::rename(Backing(ntfs_) / r.from, Backing(ntfs_) / r.to);
    for (const char* made : c.made) fs::create_directories(Backing(ntfs_) / made);
    // The notes as the filter writes them, past a free slot.
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    std::vector<char> free_slot(1124, 0);
    out.write(free_slot.data(), free_slot.size());
    for (const Rename& r : c.notes) {
      std::vector<char> slot = JournalSlot(volume, {NtPath(r.from), NtPath(r.to)});
      out.write(slot.data(), slot.size());
    }
    out.close();
    Boot(true);
    set_table_callouts(nullptr);
    ExpectQuotaInForce(c.expected, NtPath(c.expected));
    if (std::string(c.expected) != c.quota) EXPECT_EQ(Loaded(NtPath(c.quota)), nullptr);
    for (const char* made : c.made) EXPECT_EQ(Loaded(NtPath(made)), nullptr) << "the quota went to " << made;
    // The records hold the new paths, and the notes are gone.
    Restart();
    ExpectQuotaInForce(c.expected, NtPath(c.expected));
    EXPECT_EQ(fs::file_size(journal), 0u);
  }
}

// A crash during a quota folder's move, then the folder renamed again as
// soon as the volume serves requests (here: before the start's first check
// of the volume): the noted move was applied before the volume served the
// second rename, so the quota follows both.
TEST_F(QuotaFileRecountTest, ANotedMoveIsAppliedBeforeTheVolumeServesAnotherRename) {
  const fs::path journal = root_.path() / "SystemRoot/system32/drivers/GvMoves.dat";
  SavedQuotaOn("m1", u"\\m1");
  WriteFile(u"\\m1\\f", 8192);
  std::u16string volume(GvView(extension_of(FilterOf(ntfs_))->name));
  Stop();
  fs::rename(Backing(ntfs_) / "m1", Backing(ntfs_) / "m2");
  std::vector<char> slot = JournalSlot(volume, {u"\\m1", u"\\m2"});
  std::ofstream(journal, std::ios::binary | std::ios::trunc).write(slot.data(), slot.size());
  static std::remove_pointer_t<decltype(this)>* self;
  static std::atomic<int> renames;
  static NTSTATUS renamed;
  self = this;
  renames = 0;
  renamed = STATUS_UNSUCCESSFUL;
  quota_check_root_hook = [](FILTER_DEVICE_EXTENSION* ext) -> NTSTATUS {
    if (GvView(ext->name) != u"\\Device\\Harddisk0\\Partition1" || renames++ != 0) return STATUS_SUCCESS;
    set_table_callouts(nullptr);  // the rename's saves go to the quota file
    Opened dir = self->Create(self->ntfs_, u"\\m2", FILE_READ_DATA | DELETE, FILE_OPEN, 0x1);
    if (!NT_SUCCESS(dir.status)) return STATUS_SUCCESS;
    renamed = self->Rename(dir.file, u"\\m3");
    self->Close(dir.file);
    return STATUS_SUCCESS;
  };
  Boot(true);
  quota_check_root_hook = nullptr;
  set_table_callouts(nullptr);
  ASSERT_EQ(renamed, STATUS_SUCCESS);
  ExpectQuotaInForce("m3", u"\\m3");  // the quota followed the folder
  Restart();
  ExpectQuotaInForce("m3", u"\\m3");
  EXPECT_EQ(fs::file_size(journal), 0u);
}

// The note of a move that carries quotas is on disk before the rename goes
// down: written and flushed by the time the rename completes, its bytes in
// the journal naming the folder's old and new paths.
TEST_F(QuotaFileRecountTest, AMovesNoteIsFlushedBeforeTheRename) {
  const fs::path journal = root_.path() / "SystemRoot/system32/drivers/GvMoves.dat";
  SavedQuotaOn("n1", u"\\n1");
  static std::mutex seen_lock;
  static std::vector<int> events;
  static std::vector<int> events_at_rename;
  static std::string journal_at_rename;
  static fs::path journal_path;
  journal_path = journal;
  events.clear();
  events_at_rename.clear();
  journal_at_rename.clear();
  move_journal_hook = [](int event) {
    std::lock_guard<std::mutex> hold(seen_lock);
    events.push_back(event);
  };
  post_routine_hook = [](POST_ARG* arg) {
    if (arg->post != rename_post) return;
    std::lock_guard<std::mutex> hold(seen_lock);
    events_at_rename = events;
    std::ifstream in(journal_path, std::ios::binary);
    journal_at_rename.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  Opened dir = Create(ntfs_, u"\\n1", FILE_READ_DATA | DELETE, FILE_OPEN, 0x1);
  ASSERT_EQ(dir.status, STATUS_SUCCESS);
  EXPECT_EQ(Rename(dir.file, u"\\n2"), STATUS_SUCCESS);
  Close(dir.file);
  post_routine_hook = nullptr;
  move_journal_hook = nullptr;
  std::lock_guard<std::mutex> hold(seen_lock);
  auto written = std::find(events_at_rename.begin(), events_at_rename.end(), kMoveJournalWritten);
  ASSERT_NE(written, events_at_rename.end()) << "no note was written before the rename";
  EXPECT_NE(std::find(written, events_at_rename.end(), kMoveJournalFlushed), events_at_rename.end())
      << "the note was not flushed before the rename";
  ASSERT_GE(journal_at_rename.size(), 1124u);
  std::u16string volume(GvView(extension_of(FilterOf(ntfs_))->name));
  std::vector<char> expected = JournalSlot(volume, {u"\\n1", u"\\n2"});
  EXPECT_EQ(journal_at_rename.substr(0, 1124), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(fs::file_size(journal), 0u) << "the note outlived the move";
}

// A journal a start cannot read whole is named in the event log: one that
// ends in a slot cut short, and a slot in use that does not parse (a path
// without its terminator, a path that is not absolute, an empty one). A
// whole, well-formed note beside them is still applied.
TEST_F(QuotaFileRecountTest, ADamagedMoveJournalIsNamedAtTheStart) {
  const fs::path journal = root_.path() / "SystemRoot/system32/drivers/GvMoves.dat";
  struct Case {
    const char* what;
    std::function<std::vector<char>(const std::u16string& volume)> damaged;
    const char* said;  // what the event log says
  } cases[] = {
      {"a slot cut short", [](const std::u16string& volume) {
         std::vector<char> slot = JournalSlot(volume, {u"\\x1", u"\\y1"});
         slot.resize(700);
         return slot;
       }, "cut short"},
      {"an old path without its terminator", [](const std::u16string& volume) {
         return JournalSlot(volume, {u"\\" + std::u16string(259, u'z'), u"\\y2"});
       }, "does not parse"},
      {"a new path that is not absolute", [](const std::u16string& volume) {
         return JournalSlot(volume, {u"\\x3", u"y3"});
       }, "does not parse"},
      {"an empty old path", [](const std::u16string& volume) {
         return JournalSlot(volume, {u"", u"\\y4"});
       }, "does not parse"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(round++);
    SavedQuotaOn("d" + n, NtPath("d" + n));
    std::u16string volume(GvView(extension_of(FilterOf(ntfs_))->name));
    Stop();
    fs::rename(Backing(ntfs_) / ("d" + n), Backing(ntfs_) / ("e" + n));
    std::vector<char> good = JournalSlot(volume, {NtPath("d" + n), NtPath("e" + n)});
    std::vector<char> bad = c.damaged(volume);
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    out.write(good.data(), good.size());
    out.write(bad.data(), bad.size());
    out.close();
    std::string before = Events();
    Boot(true);
    set_table_callouts(nullptr);
    std::string said = Events().substr(before.size());
    EXPECT_NE(said.find("GvMoves.dat"), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    ExpectQuotaInForce("e" + n, NtPath("e" + n));  // the whole note was applied
    Restart();
  }
}

}  // namespace
}  // namespace gvfilter_test
