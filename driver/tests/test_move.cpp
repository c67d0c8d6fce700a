// Directory moves through the in-process filter: the check that measures
// the moved tree with temporary entries, the refusal when the destination
// lacks room, the usage moving after the move, quota objects following the
// directory, and a rename that would overflow an object's path.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "FilterFixture.h"
#include "HookStage.h"
#include "MeasureShare.h"
#include "OwnerRename.h"
#include "Scan.h"
#include "nt/Dispatcher.h"
#include "nt/Mutex.h"
#include "nt/Thread.h"
#include "nt/Token.h"
#include "nt/Sid.h"
#include "nt/Utf8.h"

namespace gvfilter_test {
namespace {

constexpr ULONG kDirectory = 0x00000001;  // FILE_DIRECTORY_FILE
constexpr int64_t kMiB = 1 << 20;

// Objects told to follow a move while they still carried a live measuring
// (temporary) entry of it.
inline size_t renamed_while_measuring = 0;

// Type 5 messages, recorded beside the fixture's others (called with the
// table lock held).
NTSTATUS RecordRename(FILE_QUOTA* object, const UNICODE_STRING*) {
  std::lock_guard<std::mutex> lock(recorded_lock);
  recorded_messages.push_back({eGVMsgObjectRenamed, object, 0});
  for (FILE_QUOTA* n = object; n; n = n->next)
    for (uint32_t i = 0; i < n->count; ++i)
      if ((n->entries[i].flags & (QE_TEMPORARY | QE_DISABLED)) == QE_TEMPORARY) {
        ++renamed_while_measuring;
        return STATUS_SUCCESS;
      }
  return STATUS_SUCCESS;
}

const TABLE_CALLOUTS kMoveRecording = {RecordFilterMessage, RecordFilterSave, RecordFilterDelete, RecordRename};

class MoveTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    set_table_callouts(&kMoveRecording);
    renamed_while_measuring = 0;
  }

  void TearDown() override {
    scan_listing_hook = nullptr;
    move_onto_wait_hook = nullptr;
    FilterTest::TearDown();
  }

  void MakeFile(const std::string& path, size_t bytes, int uid = -1) {
    std::filesystem::path p = Backing(ntfs_) / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    if (uid >= 0) ASSERT_EQ(chown(p.c_str(), uid, uid), 0);
  }

  FILE_OBJECT* OpenDir(const std::u16string& name) {
    Opened o = Create(ntfs_, name, FILE_READ_DATA | DELETE, FILE_OPEN, kDirectory);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    return o.file;
  }

  // A quota of `limit` on each folder (made when missing), each counted.
  std::pair<FILE_QUOTA*, FILE_QUOTA*> CountedQuotas(const std::string& a, const std::string& b, int64_t limit) {
    std::pair<FILE_QUOTA*, FILE_QUOTA*> quotas;
    FILE_QUOTA** each[] = {&quotas.first, &quotas.second};
    const std::string* names[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
      std::filesystem::create_directories(Backing(ntfs_) / *names[i]);
      *each[i] = AddQuota(ntfs_, u"\\" + GvUtf8ToUtf16(*names[i]), limit);
      EXPECT_EQ(scan_filesystem(*each[i]), STATUS_SUCCESS);
    }
    return quotas;
  }

  // Live temporary entries anywhere on the volume, and temporary nodes on
  // the directory's list.
  size_t LiveTemporaries() {
    size_t n = 0;
    FILTER_DEVICE_EXTENSION* ext = extension_of(FilterOf(ntfs_));
    acquire_global_mutex();
    for (LIST_ENTRY* l = ext->quota_objects.Flink; l != &ext->quota_objects; l = l->Flink)
      for (FILE_QUOTA* q = file_quota_of(l); q; q = q->next)
        for (uint32_t i = 0; i < q->count; ++i)
          if ((q->entries[i].flags & (QE_TEMPORARY | QE_DISABLED)) == QE_TEMPORARY) ++n;
    for (LIST_ENTRY* l = ext->qfcbs.Flink; l != &ext->qfcbs; l = l->Flink)
      for (QUOTA_LIST* item = CONTAINING_RECORD(l, QFCB, links)->quota_list; item; item = item->next)
        if (item->flags & QL_TEMPORARY) ++n;
    release_global_mutex();
    return n;
  }

  std::u16string PathOf(FILE_QUOTA* q) {
    acquire_global_mutex();
    std::u16string p(GvView(q->path));
    release_global_mutex();
    return p;
  }

  static void SetThreshold(FILE_QUOTA* q, uint8_t percent) {
    acquire_global_mutex();
    q->entries[0].thresh_percent[0] = percent;
    release_global_mutex();
  }
};

// Holds the completion of the next directory move of `dir` (done on disk,
// not yet charged) until Open.
struct MoveGate {
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline FILE_OBJECT* dir = nullptr;
  static inline bool entered = false;
  static inline bool open = false;

  static void Arm(FILE_OBJECT* held) {
    std::lock_guard<std::mutex> hold(lock);
    dir = held;
    entered = false;
    open = false;
    post_routine_hook = [](POST_ARG* arg) {
      if (arg->file != dir || arg->post != rename_post) return;
      std::unique_lock<std::mutex> hold(lock);
      entered = true;
      changed.notify_all();
      changed.wait(hold, [] { return open; });
    };
  }
  static void WaitEntered() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [] { return entered; });
  }
  static void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    post_routine_hook = nullptr;
    changed.notify_all();
  }
};

// Two trees, each of which fits the destination alone and not both: while
// the first move is on its way (done on disk, its usage not yet moved), the
// second is refused and a write into the destination gets only the room
// the first tree leaves. Whatever order they take, the destination never
// holds more than its limit and its usage is what its files hold. With
// nested destination quotas (the trees moved into an inner quota's folder
// below the limited one) the tree on its way holds its room on every quota
// it joins, so the outer limit refuses the second tree just the same.
TEST_F(MoveTest, TreesMovedAtOnceNeverTogetherPassTheDestinationsLimit) {
  struct Case {
    const char* what;
    const char* into;  // the folder the trees move into, below the round's folder
    bool inner;        // a quota of 100 MiB on that folder, below the limited one
  } cases[] = {
      {"one destination quota", "dst", false},
      {"nested destination quotas", "dst/in", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string r = "r" + std::to_string(round++);
    const std::u16string r16 = u"\\" + GvUtf8ToUtf16(r);
    std::string into_text = c.into;
    std::replace(into_text.begin(), into_text.end(), '/', '\\');
    const std::u16string into16 = r16 + u"\\" + GvUtf8ToUtf16(into_text);
    MakeFile(r + "/src/one/a", 2 * kMiB);
    MakeFile(r + "/src/one/sub/b", 1 * kMiB);
    MakeFile(r + "/src/two/c", 3 * kMiB);
    MakeFile(r + "/" + c.into + "/already", 1 * kMiB);
    FILE_QUOTA* src = AddQuota(ntfs_, r16 + u"\\src", 100 * kMiB);
    FILE_QUOTA* dst = AddQuota(ntfs_, r16 + u"\\dst", 6 * kMiB);
    FILE_QUOTA* inner = c.inner ? AddQuota(ntfs_, into16, 100 * kMiB) : nullptr;
    std::vector<FILE_QUOTA*> joined = {dst};
    if (inner) joined.push_back(inner);
    ASSERT_EQ(scan_filesystem(src), STATUS_SUCCESS);
    for (FILE_QUOTA* q : joined) ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    FILE_OBJECT* one = OpenDir(r16 + u"\\src\\one");
    FILE_OBJECT* two = OpenDir(r16 + u"\\src\\two");
    FILE_OBJECT* w = OpenFile(ntfs_, into16 + u"\\w", FILE_CREATE);
    ASSERT_NE(w, nullptr);
    MoveGate::Arm(one);
    NTSTATUS first = STATUS_UNSUCCESSFUL;
    std::thread mover([&] { first = Rename(one, into16 + u"\\one"); });
    MoveGate::WaitEntered();
    for (FILE_QUOTA* q : joined) {
      acquire_global_mutex();
      int64_t held = q->reserved[0];
      release_global_mutex();
      EXPECT_EQ(held, 3 * kMiB) << GvUtf16ToUtf8(PathOf(q));
    }
    EXPECT_EQ(Rename(two, into16 + u"\\two"), STATUS_QUOTA_EXCEEDED) << "both trees were let into the room of one";
    EXPECT_EQ(Write(w, 0, 2 * kMiB + 4096), STATUS_QUOTA_EXCEEDED) << "a write took the moving tree's room";
    EXPECT_EQ(Write(w, 0, 2 * kMiB), STATUS_SUCCESS);
    MoveGate::Open();
    mover.join();
    EXPECT_EQ(first, STATUS_SUCCESS);
    for (FILE_QUOTA* q : joined) {
      acquire_global_mutex();
      int64_t held = q->reserved[0];
      release_global_mutex();
      EXPECT_EQ(held, 0) << GvUtf16ToUtf8(PathOf(q));
    }
    EXPECT_EQ(Used(dst), 6 * kMiB);
    EXPECT_EQ(Rename(two, into16 + u"\\two"), STATUS_QUOTA_EXCEEDED);
    EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / r / "src/two/c"));
    Close(w);
    Close(one);
    Close(two);
    EXPECT_EQ(LiveTemporaries(), 0u);
    EXPECT_EQ(Used(src), OnDisk(ntfs_, r + "/src"));
    EXPECT_EQ(Used(dst), OnDisk(ntfs_, r + "/dst"));
    if (inner) EXPECT_EQ(Used(inner), OnDisk(ntfs_, r + "/" + c.into));
    EXPECT_LE(Used(dst), 6 * kMiB);
  }
}

// A file made below nested quota folders X and X\P\A while X is renamed:
// the rename's quota objects follow X all in one step, so a file whose
// list is built between two of them being moved (made from another thread
// there, once) is charged to both quotas. The hook at the first object
// returns only once the file-making thread waits for the table (or is done),
// and the rename's first record write waits for that thread to be done: had
// the rename let the table go between two objects, the file's list would be
// built in that gap.
struct LIST_STAGE {
  std::mutex lock;
  std::condition_variable moved;
  bool builder_waits = false;  // the file-making thread waits for the table
  bool builder_waits_move = false;  // it waits for the move to end (its create's name is the new one)
  bool builder_done = false;
} list_stage;
inline std::thread list_builder;
inline std::function<void()> build_list;
inline int objects_moved = 0;
inline std::atomic<KTHREAD*> builder_thread{nullptr};
inline std::atomic<KTHREAD*> renaming_thread{nullptr};

void NoteBuilderWaitsForTheTable(GV_DISPATCHER_HOOK_POINT point, const void* object) {
  if (point == GvHookWaiterBeforeSleep && object == &global_mutex && KeGetCurrentThread() == builder_thread.load())
    SetStage(list_stage, &LIST_STAGE::builder_waits);
}

void NoteBuilderWaitsForTheMove() {
  if (KeGetCurrentThread() == builder_thread.load()) SetStage(list_stage, &LIST_STAGE::builder_waits_move);
}

void BuildAListBetweenObjectRenames() {
  if (++objects_moved != 1) return;
  // Whether the rename holds the table now, read before the builder starts:
  // when nothing does, the builder's list is built in the gap, and is waited
  // for here; else the builder is let go once it waits for the table.
  bool table_free = KeReadStateMutex(&global_mutex) == 1;
  renaming_thread = KeGetCurrentThread();
  list_builder = std::thread([] {
    builder_thread = KeGetCurrentThread();
    build_list();
    SetStage(list_stage, &LIST_STAGE::builder_done);
  });
  if (table_free) {
    // Its create by the new name waits for this move to end.
    EXPECT_TRUE(StageReaches(list_stage, [] { return list_stage.builder_done || list_stage.builder_waits_move; }));
    return;
  }
  EXPECT_TRUE(StageReaches(list_stage, [] {
    return list_stage.builder_waits || list_stage.builder_waits_move || list_stage.builder_done;
  }));
}

// The rename's first record write, once the builder has started: waits
// until the builder is done (the table is free by then in either shape),
// or waits for the move to end, which this write is part of.
NTSTATUS SaveOnceTheListIsBuilt(FILE_QUOTA* node) {
  if (KeGetCurrentThread() == renaming_thread.load()) {
    renaming_thread = nullptr;
    EXPECT_TRUE(
        StageReaches(list_stage, [] { return list_stage.builder_done || list_stage.builder_waits_move; }));
  }
  return RecordFilterSave(node);
}

TEST_F(MoveTest, AFileMadeWhileARenamedFoldersQuotasFollowItIsChargedToEveryQuotaAboveIt) {
  std::filesystem::create_directories(Backing(ntfs_) / "X/P/A");
  FILE_QUOTA* outer = AddQuota(ntfs_, u"\\X", 1 * kMiB);
  FILE_QUOTA* inner = AddQuota(ntfs_, u"\\X\\P\\A", 256 << 10);
  // Objects with records, saved as they follow.
  acquire_global_mutex();
  outer->record_number = 0;
  inner->record_number = 1;
  release_global_mutex();
  objects_moved = 0;
  {
    std::lock_guard<std::mutex> lock(list_stage.lock);
    list_stage.builder_waits = list_stage.builder_waits_move = list_stage.builder_done = false;
  }
  builder_thread = nullptr;
  move_onto_wait_hook = NoteBuilderWaitsForTheMove;
  renaming_thread = nullptr;
  build_list = [this] {
    FILE_OBJECT* f = OpenFile(ntfs_, u"\\Y\\P\\A\\f", FILE_CREATE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Write(f, 0, 64 << 10), STATUS_SUCCESS);
    Close(f);
  };
  static const TABLE_CALLOUTS kSaveAfterTheList = {RecordFilterMessage, SaveOnceTheListIsBuilt, RecordFilterDelete,
                                                   RecordRename};
  set_table_callouts(&kSaveAfterTheList);
  GvDispatcherHook previous = GvSetDispatcherTestHook(NoteBuilderWaitsForTheTable);
  rename_objects_hook = BuildAListBetweenObjectRenames;
  FILE_OBJECT* dir = OpenDir(u"\\X");
  EXPECT_EQ(Rename(dir, u"\\Y"), STATUS_SUCCESS);
  rename_objects_hook = nullptr;
  Close(dir);
  EXPECT_TRUE(list_builder.joinable() || objects_moved >= 1);
  if (list_builder.joinable()) list_builder.join();
  GvSetDispatcherTestHook(previous);
  set_table_callouts(&kMoveRecording);
  EXPECT_EQ(objects_moved, 2);
  EXPECT_EQ(PathOf(outer), u"\\Y");
  EXPECT_EQ(PathOf(inner), u"\\Y\\P\\A");
  EXPECT_EQ(Used(inner), 64 << 10) << "the file's list missed the inner quota";
  EXPECT_EQ(Used(outer), 64 << 10) << "the file's list missed the outer quota";
  EXPECT_EQ(Used(inner), OnDisk(ntfs_, "Y/P/A"));
  EXPECT_EQ(Used(outer), OnDisk(ntfs_, "Y"));
}

// A file open below a directory keeps the quotas of its name: were the
// directory moved into or out of a quota meanwhile, the file's growth or
// shrinking through that handle would be checked and charged where the tree
// no longer is. The file system refuses to move a directory with files open
// below it (the filter relies on that); once the file is closed the move
// goes through, and the quota's usage is what its folder holds throughout.
TEST_F(MoveTest, ADirectoryWithAFileOpenBelowItDoesNotChangeQuotas) {
  struct Case {
    const char* what;
    bool into;  // moved into the quota (else out of it)
  };
  const Case cases[] = {{"moved in, the file then grown", true}, {"moved out, the file then cut", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(round++);
    const std::string quota = "lim" + n, out = "free" + n;
    const std::string from = c.into ? out : quota, to = c.into ? quota : out;
    MakeFile(from + "/m/sub/f", 512 << 10);
    MakeFile(quota + "/stays", 256 << 10);
    std::filesystem::create_directories(Backing(ntfs_) / to);
    const std::u16string q16 = u"\\" + GvUtf8ToUtf16(quota);
    const std::u16string from16 = u"\\" + GvUtf8ToUtf16(from) + u"\\m";
    const std::u16string to16 = u"\\" + GvUtf8ToUtf16(to) + u"\\m";
    FILE_QUOTA* q = AddQuota(ntfs_, q16, 1 * kMiB);
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    FILE_OBJECT* f = OpenFile(ntfs_, from16 + u"\\sub\\f", FILE_OPEN);
    ASSERT_NE(f, nullptr);
    FILE_OBJECT* dir = OpenDir(from16);
    NTSTATUS moved = Rename(dir, to16);
    EXPECT_EQ(moved, STATUS_ACCESS_DENIED);
    EXPECT_EQ(LiveTemporaries(), 0u);
    acquire_global_mutex();
    EXPECT_EQ(q->reserved[0], 0);
    release_global_mutex();
    // Through the handle opened before: 2 MiB more, or nothing left.
    NTSTATUS changed = c.into ? Write(f, 0, 2 * kMiB) : SetEof(f, 0);
    Close(f);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, quota)) << "moved " << (NT_SUCCESS(moved) ? "" : "not ") << "and changed "
                                             << std::hex << changed;
    EXPECT_LE(OnDisk(ntfs_, quota), 1 * kMiB);
    if (!NT_SUCCESS(moved)) {
      EXPECT_EQ(Rename(dir, to16), c.into && NT_SUCCESS(changed) ? STATUS_QUOTA_EXCEEDED : STATUS_SUCCESS);
    }
    Close(dir);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, quota));
    EXPECT_LE(Used(q), 1 * kMiB);
  }
}

TEST_F(MoveTest, ATreeTooBigForTheDestinationIsRefusedAndLeavesNoTemporaries) {
  MakeFile("src/big/a", 6 * kMiB);
  MakeFile("src/big/sub/b", 4 * kMiB);
  MakeFile("dst/already", 5 * kMiB);
  FILE_QUOTA* src = AddQuota(ntfs_, u"\\src", 100 * kMiB);
  FILE_QUOTA* dst = AddQuota(ntfs_, u"\\dst", 10 * kMiB);
  ASSERT_EQ(scan_filesystem(src), STATUS_SUCCESS);
  ASSERT_EQ(scan_filesystem(dst), STATUS_SUCCESS);
  EXPECT_EQ(Used(src), 10 * kMiB);
  EXPECT_EQ(Used(dst), 5 * kMiB);

  FILE_OBJECT* dir = OpenDir(u"\\src\\big");
  EXPECT_EQ(Rename(dir, u"\\dst\\big"), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(MessagesOfType(eGVMsgWriteRefused), 1u);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "src/big/sub/b"));
  EXPECT_EQ(Used(src), 10 * kMiB);
  EXPECT_EQ(Used(dst), 5 * kMiB);
  EXPECT_EQ(LiveTemporaries(), 0u);
  Close(dir);
}

TEST_F(MoveTest, AMoveWithRoomShiftsTheTreesUsageAndSendsTheDestinationsMessages) {
  MakeFile("src/tree/a", 3 * kMiB);
  MakeFile("src/tree/x/y/b", 1 * kMiB);
  MakeFile("src/stays", 1 * kMiB);
  FILE_QUOTA* src = AddQuota(ntfs_, u"\\src", 100 * kMiB);
  FILE_QUOTA* dst = AddQuota(ntfs_, u"\\dst", 10 * kMiB);
  std::filesystem::create_directories(Backing(ntfs_) / "dst");
  SetThreshold(dst, 30);  // 3 MiB
  ASSERT_EQ(scan_filesystem(src), STATUS_SUCCESS);
  ASSERT_EQ(scan_filesystem(dst), STATUS_SUCCESS);

  FILE_OBJECT* dir = OpenDir(u"\\src\\tree");
  ASSERT_EQ(Rename(dir, u"\\dst\\tree"), STATUS_SUCCESS);
  EXPECT_EQ(Used(src), 1 * kMiB);
  EXPECT_EQ(Used(dst), 4 * kMiB);
  EXPECT_EQ(MessagesOfType(eGVMsgThresholdExceeded), 1u);
  EXPECT_EQ(MessagesOfType(eGVMsgObjectRenamed), 0u);  // the measuring object follows silently
  EXPECT_EQ(LiveTemporaries(), 0u);
  // The directory's list is its new one: a file written below it now is
  // charged to the destination.
  Close(dir);
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\dst\\tree\\new");
  ASSERT_EQ(Write(f, 0, 4096), STATUS_SUCCESS);
  Close(f);
  EXPECT_EQ(Used(dst), 4 * kMiB + 4096);
  EXPECT_EQ(Used(src), OnDisk(ntfs_, "src"));
  EXPECT_EQ(Used(dst), OnDisk(ntfs_, "dst"));
}

TEST_F(MoveTest, QuotasOnAndBelowTheDirectoryFollowItOnceAndAreNotChargedTwice) {
  MakeFile("src/proj/a", 2 * kMiB);
  MakeFile("src/proj/lib/b", 1 * kMiB);
  std::filesystem::create_directories(Backing(ntfs_) / "dst");
  FILE_QUOTA* src = AddQuota(ntfs_, u"\\src", 100 * kMiB);
  FILE_QUOTA* dst = AddQuota(ntfs_, u"\\dst", 100 * kMiB);
  FILE_QUOTA* own = AddQuota(ntfs_, u"\\src\\proj", 50 * kMiB);
  FILE_QUOTA* below = AddQuota(ntfs_, u"\\src\\proj\\lib", 50 * kMiB);
  for (FILE_QUOTA* q : {src, dst, own, below}) ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);

  FILE_OBJECT* dir = OpenDir(u"\\src\\proj");
  ASSERT_EQ(Rename(dir, u"\\dst\\proj"), STATUS_SUCCESS);
  Close(dir);
  // The destination gained the subtree's usage once: the directory's own
  // objects count in neither difference of the move.
  EXPECT_EQ(Used(src), 0);
  EXPECT_EQ(Used(dst), 3 * kMiB);
  EXPECT_EQ(Used(own), 3 * kMiB);
  EXPECT_EQ(Used(below), 1 * kMiB);
  EXPECT_EQ(PathOf(own), u"\\dst\\proj");
  EXPECT_EQ(PathOf(below), u"\\dst\\proj\\lib");
  EXPECT_EQ(MessagesOfType(eGVMsgObjectRenamed), 2u);
  EXPECT_EQ(LiveTemporaries(), 0u);
}

// The directory's own object has only an owner entry, so the move measures
// the tree for the general entries with a temporary entry on that object.
// Usage comes out the same whichever of the move's evaluation and the
// objects' following runs first (the lists hold objects, not paths); what
// the order shows is that an object follows, and is announced and saved,
// only once the measuring entries are gone.
TEST_F(MoveTest, ObjectsFollowTheDirectoryOnlyOnceTheMovesMeasuringEntriesAreGone) {
  MakeFile("src/proj/a", 2 * kMiB);
  std::filesystem::create_directories(Backing(ntfs_) / "dst");
  FILE_QUOTA* src = AddQuota(ntfs_, u"\\src", 100 * kMiB);
  FILE_QUOTA* dst = AddQuota(ntfs_, u"\\dst", 100 * kMiB);
  FILE_QUOTA* own = nullptr;
  {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\src\\proj");
    FILTER_DEVICE_EXTENSION* ext = extension_of(FilterOf(ntfs_));
    acquire_global_mutex();
    own = create_quota_object(FilterOf(ntfs_), &path);
    INSQUE(&own->links, &ext->quota_objects);
    release_global_mutex();
  }
  SID owner = GvUserSid(4343);
  AddEntry(own, 50 * kMiB, 0, &owner);
  for (FILE_QUOTA* q : {src, dst}) ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);

  FILE_OBJECT* dir = OpenDir(u"\\src\\proj");
  ASSERT_EQ(Rename(dir, u"\\dst\\proj"), STATUS_SUCCESS);
  Close(dir);
  EXPECT_EQ(Used(src), 0);
  EXPECT_EQ(Used(dst), 2 * kMiB);
  EXPECT_EQ(PathOf(own), u"\\dst\\proj");
  EXPECT_EQ(MessagesOfType(eGVMsgObjectRenamed), 1u);
  EXPECT_EQ(renamed_while_measuring, 0u) << "the object followed the directory with the move's measuring entry";
  EXPECT_EQ(LiveTemporaries(), 0u);
}

TEST_F(MoveTest, AnExcludingOwnerEntryAtTheDestinationTakesThatOwnersFilesAndTheGeneralEntryNot) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  constexpr int kUid = 4343;
  SID owner = GvUserSid(kUid);
  MakeFile("src/mix/theirs", 2 * kMiB, kUid);
  MakeFile("src/mix/mine", 1 * kMiB);
  std::filesystem::create_directories(Backing(ntfs_) / "dst");
  FILE_QUOTA* src = AddQuota(ntfs_, u"\\src", 100 * kMiB);
  FILE_QUOTA* dst = AddQuota(ntfs_, u"\\dst", 100 * kMiB);  // 0: general
  AddEntry(dst, 100 * kMiB, QE_EXCLUDE_DEFAULT, &owner);     // 1: the owner, excluded from 0
  ASSERT_EQ(scan_filesystem(src), STATUS_SUCCESS);
  ASSERT_EQ(scan_filesystem(dst), STATUS_SUCCESS);

  FILE_OBJECT* dir = OpenDir(u"\\src\\mix");
  ASSERT_EQ(Rename(dir, u"\\dst\\mix"), STATUS_SUCCESS);
  Close(dir);
  EXPECT_EQ(Used(src), 0);
  EXPECT_EQ(Used(dst, 0), 1 * kMiB);
  EXPECT_EQ(Used(dst, 1), 2 * kMiB);
  // The live counts agree with a recount.
  ASSERT_EQ(scan_filesystem(dst), STATUS_SUCCESS);
  EXPECT_EQ(Used(dst, 0), 1 * kMiB);
  EXPECT_EQ(Used(dst, 1), 2 * kMiB);
}

TEST_F(MoveTest, TheOwnersRoomAtTheDestinationIsTestedOnItsOwnFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  constexpr int kUid = 4344;
  SID owner = GvUserSid(kUid);
  MakeFile("src/o/theirs", 2 * kMiB, kUid);
  std::filesystem::create_directories(Backing(ntfs_) / "dst");
  FILE_QUOTA* dst = AddQuota(ntfs_, u"\\dst", 100 * kMiB);
  AddEntry(dst, 1 * kMiB, 0, &owner);
  FILE_OBJECT* dir = OpenDir(u"\\src\\o");
  EXPECT_EQ(Rename(dir, u"\\dst\\o"), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(MessagesOfType(eGVMsgWriteRefused), 1u);
  EXPECT_EQ(Used(dst, 0), 0);
  EXPECT_EQ(LiveTemporaries(), 0u);
  Close(dir);
}

// The volume's device name "\Device\Harddisk0\Partition1" takes 28 of the
// 99 bytes of a policy record's object name: 71 bytes of path are left.
TEST_F(MoveTest, ARenameIsRefusedWhenAQuotaObjectsNameWouldNoLongerFitItsRecords) {
  const std::u16string deep = u"\\" + std::u16string(200, u'n');
  struct Case {
    const char* what;
    std::u16string below;   // the object's path below the renamed folder
    std::u16string target;  // the folder's new name
    bool allowed;
  } cases[] = {
      {"the policy record's bound exactly", u"\\q", u"\\" + std::u16string(68, u'r'), true},
      {"one byte past the policy record's bound", u"\\q", u"\\" + std::u16string(69, u'r'), false},
      {"UTF-8 bytes count, not characters", u"\\q", u"\\" + std::u16string(35, u'\u00e9'), false},
      {"past the quota file's 259 characters", deep, u"\\" + std::u16string(70, u'r'), false},
      {"already past the record's bound, made longer", deep, u"\\" + std::u16string(50, u'r'), false},
      {"already past the record's bound, not made longer", deep, u"\\b", true},
  };
  // The backing folder of a path on the volume.
  auto backing = [this](std::u16string path) {
    for (char16_t& ch : path)
      if (ch == u'\\') ch = u'/';
    return Backing(ntfs_) / GvUtf16ToUtf8(path.substr(1));
  };
  char16_t tag = u'0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string folder = u"\\s" + std::u16string(1, tag++);
    const std::u16string quota = folder + c.below;
    std::filesystem::create_directories(backing(quota));
    FILE_QUOTA* q = AddQuota(ntfs_, quota, kMiB);
    size_t renames = MessagesOfType(eGVMsgObjectRenamed);
    FILE_OBJECT* dir = OpenDir(folder);
    NTSTATUS status = Rename(dir, c.target);
    Close(dir);
    const std::u16string where = c.allowed ? c.target + c.below : quota;
    EXPECT_EQ(status, c.allowed ? STATUS_SUCCESS : STATUS_NAME_TOO_LONG);
    EXPECT_TRUE(std::filesystem::is_directory(backing(where)));
    EXPECT_EQ(PathOf(q), where);
    EXPECT_EQ(MessagesOfType(eGVMsgObjectRenamed), renames + (c.allowed ? 1 : 0));
    // Out of the way of the next case: a live entry nowhere else.
    acquire_global_mutex();
    q->entries[0].flags |= QE_DISABLED;
    release_global_mutex();
    std::filesystem::remove_all(backing(where.substr(0, where.find(u'\\', 1))));
  }
}

TEST_F(MoveTest, AMoveOnAVolumeWithoutQuotasMakesNoMeasuringObject) {
  MakeFile("p/t/a", 1000);
  FILE_OBJECT* dir = OpenDir(u"\\p\\t");
  ASSERT_EQ(Rename(dir, u"\\q"), STATUS_SUCCESS);
  Close(dir);
  FILTER_DEVICE_EXTENSION* ext = extension_of(FilterOf(ntfs_));
  acquire_global_mutex();
  EXPECT_TRUE(IsListEmpty(&ext->quota_objects));
  release_global_mutex();
}

// A folder move of an account whose measuring time is spent is refused at
// once as a move to another device, nothing measured or moved; another
// account's move in the same moment is measured and made.
TEST_F(MoveTest, AnAccountWhoseMeasuringTimeIsSpentMovesNoFolderAndOthersStillDo) {
  constexpr uid_t kSpent = 4346;
  MakeFile("src/t/a", 1 * kMiB);
  MakeFile("src/u/a", 2 * kMiB);
  auto [src, dst] = CountedQuotas("src", "dst", 100 * kMiB);
  const SID spent = GvUserSid(kSpent);
  measure_share().Spend(reinterpret_cast<const uint8_t*>(&spent), std::chrono::seconds(1),
                        MeasureShare::Clock::now());
  FILE_OBJECT* t = OpenDir(u"\\src\\t");
  ASSERT_NE(t, nullptr);
  GvImpersonate(GvTokenForAccount(kSpent, kSpent, {}));
  EXPECT_EQ(Rename(t, u"\\dst\\t"), STATUS_NOT_SAME_DEVICE);
  GvRevertToSelf();
  Close(t);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "src" / "t" / "a"));
  FILE_OBJECT* u = OpenDir(u"\\src\\u");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(Rename(u, u"\\dst\\u"), STATUS_SUCCESS);
  Close(u);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "dst" / "u" / "a"));
  EXPECT_EQ(Used(src), 1 * kMiB);
  EXPECT_EQ(Used(dst), 2 * kMiB);
  EXPECT_EQ(LiveTemporaries(), 0u);
}

// Each measure spends its account's measuring time: an account whose folder
// moves between quotas are measured slowly (each listing call of a measure
// held a while) moves its folder back and forth, and within a bounded
// number of moves, its time spent, a move of its is refused as one to
// another device, nothing moved; another account's move is then still
// measured and made.
TEST_F(MoveTest, SlowMeasuresSpendTheAccountsTimeUntilItsMovesAreRefusedWhileAnotherAccountStillMoves) {
  if (geteuid() != 0) GTEST_SKIP() << "moving folders as other accounts needs root";
  constexpr uid_t kMover = 4348, kOther = 4349;
  MakeFile("a/t/f", 4096);
  MakeFile("a/u/f", 8192);
  auto [a, b] = CountedQuotas("a", "b", 100 * kMiB);
  for (const char* folder : {"a", "b"}) ASSERT_EQ(chmod((Backing(ntfs_) / folder).c_str(), 0777), 0);
  for (auto [folder, uid] : {std::pair{"a/t", kMover}, std::pair{"a/u", kOther}}) {
    ASSERT_EQ(chown((Backing(ntfs_) / folder).c_str(), uid, uid), 0);
    ASSERT_EQ(chown((Backing(ntfs_) / folder / "f").c_str(), uid, uid), 0);
  }
  // Every listing call of a measure takes 50 ms at least: the allowance
  // (250 ms, refilled at a tenth of the time that passes) lasts about six
  // such moves.
  scan_listing_hook = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  constexpr int kMostMoves = 20;
  int moves = 0, made = 0;
  NTSTATUS last = STATUS_SUCCESS;
  bool in_a = true;
  while (moves < kMostMoves && last == STATUS_SUCCESS) {
    FILE_OBJECT* dir = OpenDir(in_a ? u"\\a\\t" : u"\\b\\t");
    ASSERT_NE(dir, nullptr);
    GvImpersonate(GvTokenForAccount(kMover, kMover, {}));
    last = Rename(dir, in_a ? u"\\b\\t" : u"\\a\\t");
    GvRevertToSelf();
    Close(dir);
    ++moves;
    if (last == STATUS_SUCCESS) {
      ++made;
      in_a = !in_a;
    }
  }
  EXPECT_EQ(last, STATUS_NOT_SAME_DEVICE) << "the account's time was never spent in " << moves << " measured moves";
  EXPECT_GE(made, 2) << "the time was spent before the account's moves";
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / (in_a ? "a" : "b") / "t" / "f"));
  FILE_OBJECT* u = OpenDir(u"\\a\\u");
  ASSERT_NE(u, nullptr);
  GvImpersonate(GvTokenForAccount(kOther, kOther, {}));
  EXPECT_EQ(Rename(u, u"\\b\\u"), STATUS_SUCCESS);
  GvRevertToSelf();
  Close(u);
  scan_listing_hook = nullptr;
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "b" / "u" / "f"));
  EXPECT_EQ(Used(a), OnDisk(ntfs_, "a"));
  EXPECT_EQ(Used(b), OnDisk(ntfs_, "b"));
  EXPECT_EQ(LiveTemporaries(), 0u);
}

TEST_F(MoveTest, AFailedMoveDropsItsTemporaries) {
  MakeFile("src/t/a", 1 * kMiB);
  MakeFile("dst/t/occupied", 10);  // the target name is taken
  FILE_QUOTA* src = AddQuota(ntfs_, u"\\src", 100 * kMiB);
  FILE_QUOTA* dst = AddQuota(ntfs_, u"\\dst", 100 * kMiB);
  ASSERT_EQ(scan_filesystem(src), STATUS_SUCCESS);
  ASSERT_EQ(scan_filesystem(dst), STATUS_SUCCESS);
  FILE_OBJECT* dir = OpenDir(u"\\src\\t");
  EXPECT_NE(Rename(dir, u"\\dst\\t"), STATUS_SUCCESS);
  Close(dir);
  EXPECT_EQ(Used(src), 1 * kMiB);
  EXPECT_EQ(Used(dst), 4096);
  EXPECT_EQ(LiveTemporaries(), 0u);
}

// Every move between quotas measures the folder with temporary entries in
// its own quota object. A user moving a folder back and forth, measured,
// refused for room or refused as too large to measure, leaves that object
// as it was after the first move: its own entry and one measuring entry per
// quota kind (the general one and the owner's), in one node, however many
// moves; and the usage on both sides stays what is on disk.
TEST_F(MoveTest, MovesOneAfterAnotherNeverGrowTheFoldersQuotaObject) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  constexpr int kUid = 4345;
  SID owner = GvUserSid(kUid);
  MakeFile("a/t/mine", 4096);
  MakeFile("a/t/sub/theirs", 8192, kUid);
  std::filesystem::create_directories(Backing(ntfs_) / "b");
  FILE_QUOTA* a = AddQuota(ntfs_, u"\\a", 100 * kMiB);
  FILE_QUOTA* b = AddQuota(ntfs_, u"\\b", 100 * kMiB);
  AddEntry(b, 100 * kMiB, 0, &owner);
  FILE_QUOTA* own = AddQuota(ntfs_, u"\\a\\t", 100 * kMiB);
  for (FILE_QUOTA* q : {a, b, own}) ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
  auto shape = [&] {
    acquire_global_mutex();
    std::pair<size_t, size_t> nodes_entries{0, 0};
    for (FILE_QUOTA* n = own; n; n = n->next) {
      ++nodes_entries.first;
      nodes_entries.second += n->count;
    }
    release_global_mutex();
    return nodes_entries;
  };
  struct Phase {
    const char* what;
    size_t names_limit;
    int64_t room;  // the limits of a and b
    NTSTATUS expected;
  } phases[] = {
      {"measured and moved", 64, 100 * kMiB, STATUS_SUCCESS},
      // The folder carries its own quota: refused as busy, never as a move
      // to another device (which programs would turn into a copy).
      {"refused as too large to measure", 1, 100 * kMiB, STATUS_DEVICE_BUSY},
      {"refused for room", 64, 4096, STATUS_QUOTA_EXCEEDED},
  };
  const size_t saved_limit = measured_names_limit.load();
  // Sixty moves in a row are more than an account's measuring time allows
  // (in a slow build above all): the share is lifted, as the bound is set.
  measure_share_bounded = false;
  bool in_a = true;
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.what);
    measured_names_limit = p.names_limit;
    acquire_global_mutex();
    a->entries[0].perm_quota = b->entries[0].perm_quota = p.room;
    release_global_mutex();
    for (int i = 0; i < 20; ++i) {
      const std::u16string from = in_a ? u"\\a\\t" : u"\\b\\t";
      const std::u16string to = in_a ? u"\\b\\t" : u"\\a\\t";
      FILE_OBJECT* dir = OpenDir(from);
      ASSERT_NE(dir, nullptr);
      ASSERT_EQ(Rename(dir, to), p.expected);
      Close(dir);
      if (p.expected == STATUS_SUCCESS) in_a = !in_a;
      EXPECT_EQ(Used(a), OnDisk(ntfs_, "a"));
      EXPECT_EQ(Used(b), OnDisk(ntfs_, "b"));
      EXPECT_EQ(LiveTemporaries(), 0u);
      const auto [nodes, entries] = shape();
      EXPECT_EQ(nodes, 1u);
      EXPECT_LE(entries, 3u);
    }
  }
  measured_names_limit = saved_limit;
  measure_share_bounded = true;
  EXPECT_EQ(Used(own), OnDisk(ntfs_, in_a ? "a/t" : "b/t"));
}

// A folder move between quotas measures the folder inside its rename, which
// keeps every other rename between folders of the volume waiting: a folder
// of more names than the measure's bound, or a move while a count runs
// longer than the measure's short wait, is refused as a move to another
// device (programs then copy it file by file), leaving both quotas, the
// folder and no measuring entry behind; a folder within the bound moves.
TEST_F(MoveTest, AFolderMoveBeyondTheMeasuresBoundOrDuringACountIsAMoveToAnotherDevice) {
  struct Case {
    const char* what;
    int files;         // in the moved folder, beside its one subfolder
    bool count_runs;   // another quota's count is held at a listing meanwhile
    NTSTATUS expected;
  } cases[] = {
      {"a folder within the bound", 60, false, STATUS_SUCCESS},
      {"a folder past the bound", 70, false, STATUS_NOT_SAME_DEVICE},
      {"a small folder while a count runs", 2, true, STATUS_NOT_SAME_DEVICE},
  };
  ASSERT_EQ(measured_names_limit.load(), 64u);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(round++);
    for (int i = 0; i < c.files; ++i) MakeFile("s" + n + "/t/f" + std::to_string(i), 1000);
    MakeFile("s" + n + "/t/sub/g", 5000);
    MakeFile("c" + n + "/x", 4096);
    std::filesystem::create_directories(Backing(ntfs_) / ("d" + n));
    FILE_QUOTA* src = AddQuota(ntfs_, u"\\s" + GvUtf8ToUtf16(n), 100 * kMiB);
    FILE_QUOTA* dst = AddQuota(ntfs_, u"\\d" + GvUtf8ToUtf16(n), 100 * kMiB);
    FILE_QUOTA* other = AddQuota(ntfs_, u"\\c" + GvUtf8ToUtf16(n), 100 * kMiB);
    ASSERT_EQ(scan_filesystem(src), STATUS_SUCCESS);
    ASSERT_EQ(scan_filesystem(dst), STATUS_SUCCESS);
    const int64_t src_before = Used(src);
    ASSERT_EQ(src_before, OnDisk(ntfs_, "s" + n));
    // The other count is held at its first listing until the move is over.
    static std::mutex held_lock;
    static std::condition_variable held_moved;
    static bool count_held, move_over;
    count_held = move_over = false;
    std::thread count;
    if (c.count_runs) {
      scan_listing_hook = [] {
        std::unique_lock<std::mutex> lock(held_lock);
        count_held = true;
        held_moved.notify_all();
        held_moved.wait(lock, [] { return move_over; });
      };
      count = std::thread([other] { EXPECT_EQ(scan_filesystem(other), STATUS_SUCCESS); });
      std::unique_lock<std::mutex> lock(held_lock);
      held_moved.wait(lock, [] { return count_held; });
    }
    FILE_OBJECT* dir = OpenDir(u"\\s" + GvUtf8ToUtf16(n) + u"\\t");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(Rename(dir, u"\\d" + GvUtf8ToUtf16(n) + u"\\t"), c.expected);
    Close(dir);
    {
      std::lock_guard<std::mutex> lock(held_lock);
      move_over = true;
      held_moved.notify_all();
    }
    if (count.joinable()) count.join();
    scan_listing_hook = nullptr;
    const bool moved = c.expected == STATUS_SUCCESS;
    EXPECT_EQ(std::filesystem::exists(Backing(ntfs_) / ("d" + n) / "t" / "sub" / "g"), moved);
    EXPECT_EQ(Used(src), OnDisk(ntfs_, "s" + n));
    EXPECT_EQ(Used(dst), OnDisk(ntfs_, "d" + n));
    EXPECT_EQ(Used(src), moved ? 0 : src_before);
    EXPECT_EQ(LiveTemporaries(), 0u);
  }
}

// A change of a file under way in the moved folder (its hold taken, its
// charge not yet made) and the folder past the measure's bound: the move is
// refused as one to another device without the measure waiting, inside the
// rename, for the change to end; nothing was charged and the folder stays.
inline QFCB change_under_way;
inline std::atomic<int> measure_waits{0};

// A change of the file under way (its folder's change hold taken, its
// charge not yet made), ended by end_change_hold(&change_under_way).
void HoldChangeUnderWay(const std::u16string& file, DEVICE_OBJECT* device) {
  std::memset(&change_under_way, 0, sizeof change_under_way);
  measure_waits = 0;
  UNICODE_STRING name{static_cast<USHORT>(file.size() * 2), static_cast<USHORT>(file.size() * 2),
                      const_cast<char16_t*>(file.data())};
  hold_change_folders(&change_under_way, folder_key_of_name(device, &name));
}

TEST_F(MoveTest, AFolderPastTheBoundIsRefusedWithoutWaitingForAChangeUnderWayInIt) {
  for (int i = 0; i < 70; ++i) MakeFile("s/big/f" + std::to_string(i), 1000);
  auto [src, dst] = CountedQuotas("s", "d", 100 * kMiB);
  const int64_t before = Used(src);
  ASSERT_EQ(measured_names_limit.load(), 64u);
  HoldChangeUnderWay(u"\\s\\big\\f3", FilterOf(ntfs_));
  // Were the measure to wait for the change, the change would end then.
  scan_read_wait_hook = [] {
    ++measure_waits;
    end_change_hold(&change_under_way);
  };
  FILE_OBJECT* dir = OpenDir(u"\\s\\big");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(Rename(dir, u"\\d\\big"), STATUS_NOT_SAME_DEVICE);
  Close(dir);
  scan_read_wait_hook = nullptr;
  end_change_hold(&change_under_way);
  EXPECT_EQ(measure_waits.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "s" / "big" / "f69"));
  EXPECT_EQ(Used(src), before);
  EXPECT_EQ(Used(src), OnDisk(ntfs_, "s"));
  EXPECT_EQ(Used(dst), 0);
  EXPECT_EQ(LiveTemporaries(), 0u);
}

// A folder within the bound whose change under way does not end: the move's
// measure waits for it a short while only (it runs inside the rename, which
// keeps every other rename between folders of the volume waiting), then the
// move is refused as one to another device, nothing charged. Were the
// measure to wait for the change, the watchdog below would end the change
// after 30 s and the move would be made.
TEST_F(MoveTest, AMeasureWaitsForAChangeUnderWayInTheFolderAShortWhileOnly) {
  for (int i = 0; i < 3; ++i) MakeFile("s/small/f" + std::to_string(i), 1000);
  auto [src, dst] = CountedQuotas("s", "d", 100 * kMiB);
  const int64_t before = Used(src);
  HoldChangeUnderWay(u"\\s\\small\\f1", FilterOf(ntfs_));
  scan_read_wait_hook = [] { ++measure_waits; };
  std::mutex lock;
  std::condition_variable moved;
  bool returned = false, ended_by_watchdog = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!moved.wait_for(hold, std::chrono::seconds(30), [&] { return returned; })) {
      ended_by_watchdog = true;
      end_change_hold(&change_under_way);
    }
  });
  FILE_OBJECT* dir = OpenDir(u"\\s\\small");
  ASSERT_NE(dir, nullptr);
  NTSTATUS status = Rename(dir, u"\\d\\small");
  {
    std::lock_guard<std::mutex> hold(lock);
    returned = true;
    moved.notify_all();
  }
  watchdog.join();
  Close(dir);
  scan_read_wait_hook = nullptr;
  if (!ended_by_watchdog) end_change_hold(&change_under_way);
  EXPECT_FALSE(ended_by_watchdog) << "the measure waited for the change";
  EXPECT_EQ(status, STATUS_NOT_SAME_DEVICE);
  EXPECT_GE(measure_waits.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "s" / "small" / "f2"));
  EXPECT_EQ(Used(src), before);
  EXPECT_EQ(Used(src), OnDisk(ntfs_, "s"));
  EXPECT_EQ(Used(dst), 0);
  EXPECT_EQ(LiveTemporaries(), 0u);
}

// A change the count of a moved folder meets: made from another thread, as
// a user's request, while a listing call of the count waits (the count's own
// requests pass the filter, so the change cannot run on its thread). The
// listing goes on once the change is done or waits for the count (a change
// of the folder being read waits until the read is over); the test joins it
// once the move has returned.
enum class Change { kCreate, kRemove, kGrow };
struct CountChange {
  int at_listing = 0;  // the listing call (1, 2, ...) before which it is made
  Change change = Change::kCreate;
  std::u16string file;
  std::function<void()> make;
};
inline CountChange count_change;
inline std::atomic<int> listing_calls{0};
inline std::atomic<bool> change_made{false};
inline std::thread change_thread;
inline std::mutex change_lock;
inline std::condition_variable change_moved;
inline bool change_ended = false;
inline int change_waits = 0;

void ChangeWaitsForCount() {
  std::lock_guard<std::mutex> lock(change_lock);
  ++change_waits;
  change_moved.notify_all();
}

void MakeChangeAtListing() {
  int call = ++listing_calls;
  std::unique_lock<std::mutex> lock(change_lock);
  // Before m/sub is read (m's read is over), a change that waited for m's
  // read ends, so the folder holds no open file when it is moved.
  if (call == 3 && change_thread.joinable()) change_moved.wait(lock, [] { return change_ended; });
  if (call != count_change.at_listing) return;
  change_ended = false;
  int waits = change_waits;
  change_thread = std::thread([] {
    count_change.make();
    std::lock_guard<std::mutex> ended(change_lock);
    change_ended = true;
    change_moved.notify_all();
  });
  change_moved.wait(lock, [&] { return change_ended || change_waits != waits; });
  change_made = true;
}

// Files created, removed or grown below a folder while the folder's move
// counts it, into a quota and out of one: each change is counted once,
// by the count or by the filter's charge, never by both or neither, so both
// sides hold what is on disk afterwards. The folder holds m/a and m/sub/b;
// its listing calls 1 and 2 read m, the third reads m/sub.
TEST_F(MoveTest, FilesChangedWhileAMoveCountsTheFolderAreCountedOnce) {
  // The measure waits here, on purpose, for changes made from another
  // thread, which a loaded machine may stretch past the measure's short
  // wait: its bounds are lifted, as the test driver lifts them.
  measure_share_bounded = false;
  struct Case {
    const char* what;
    bool into;  // moved into the quota (else out of it)
    int at_listing;
    Change change;
    const char16_t* file;  // below the moved folder
  } cases[] = {
      {"a file created before its folder is listed, moved in", true, 1, Change::kCreate, u"\\new"},
      {"a file created before its folder is listed, moved out", false, 1, Change::kCreate, u"\\new"},
      {"a file removed before its folder is listed, moved in", true, 2, Change::kRemove, u"\\sub\\b"},
      {"a file removed before its folder is listed, moved out", false, 2, Change::kRemove, u"\\sub\\b"},
      {"a file created after its folder was listed, moved in", true, 3, Change::kCreate, u"\\late"},
      {"a file grown after its listing, moved out", false, 3, Change::kGrow, u"\\a"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(round++);
    const std::string quota = "q" + n, out = "o" + n;
    const std::string from = c.into ? out : quota, to = c.into ? quota : out;
    MakeFile(from + "/m/a", 1 * kMiB);
    MakeFile(from + "/m/sub/b", 1 * kMiB);
    MakeFile(quota + "/stays", 1 * kMiB);
    std::filesystem::create_directories(Backing(ntfs_) / to);
    const std::u16string q16 = u"\\" + std::u16string(quota.begin(), quota.end());
    const std::u16string from16 = u"\\" + std::u16string(from.begin(), from.end()) + u"\\m";
    const std::u16string to16 = u"\\" + std::u16string(to.begin(), to.end()) + u"\\m";
    FILE_QUOTA* q = AddQuota(ntfs_, q16, 100 * kMiB);
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    ASSERT_EQ(Used(q), OnDisk(ntfs_, quota));

    const std::u16string file = from16 + c.file;
    count_change.at_listing = c.at_listing;
    count_change.make = [this, file, change = c.change] {
      if (change == Change::kRemove) {
        FILE_OBJECT* f = OpenFile(ntfs_, file, FILE_OPEN);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Dispose(f, true), STATUS_SUCCESS);
        Close(f);
        return;
      }
      FILE_OBJECT* f = OpenFile(ntfs_, file, change == Change::kCreate ? FILE_CREATE : FILE_OPEN);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(Write(f, change == Change::kGrow ? 1 * kMiB : 0, 64 << 10), STATUS_SUCCESS);
      Close(f);
    };
    listing_calls = 0;
    change_made = false;
    scan_listing_hook = MakeChangeAtListing;
    change_wait_hook = ChangeWaitsForCount;
    FILE_OBJECT* dir = OpenDir(from16);
    EXPECT_EQ(Rename(dir, to16), STATUS_SUCCESS);
    scan_listing_hook = nullptr;
    if (change_thread.joinable()) change_thread.join();
    change_wait_hook = nullptr;
    Close(dir);
    EXPECT_TRUE(change_made.load()) << "the count listed fewer than " << c.at_listing << " times";
    EXPECT_EQ(Used(q), OnDisk(ntfs_, quota));
    EXPECT_EQ(LiveTemporaries(), 0u);
    ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);  // a recount agrees
    EXPECT_EQ(Used(q), OnDisk(ntfs_, quota));
  }
  measure_share_bounded = true;
}


// Where a folder move and two counts stand, for the test below: what the
// hooks saw.
struct MOVE_STAGE {
  std::mutex lock;
  std::condition_variable moved;
  bool first_listed = false;     // the first count is held at its first listing
  bool first_go = false;         // ... and may go on
  bool move_waits = false;       // the move waits for the first count
  bool later_waits = false;      // the later count waits for the move to be under way
  bool later_started = false;    // the later count has begun its walk
  bool moved_at_later_start = false;
} move_stage;

std::filesystem::path move_stage_moved_folder;

// A folder move that waits for a count is not held off by the count that
// starts after it: were it, counts following one another (any user starts
// one by moving a folder between quotas) would keep another user's move
// waiting for as long as they go on. The move is kept from going on until
// the later count has either begun its walk or waits for the move.
TEST_F(MoveTest, AMoveWaitingForACountGoesBeforeTheCountThatStartsAfterIt) {
  MakeFile("q/a", 4096);
  MakeFile("q/sub/b", 8192);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\q", 100 * kMiB);
  move_stage_moved_folder = Backing(ntfs_) / "q/sub2";
  {
    std::lock_guard<std::mutex> lock(move_stage.lock);
    for (bool MOVE_STAGE::*flag : {&MOVE_STAGE::first_listed, &MOVE_STAGE::first_go, &MOVE_STAGE::move_waits,
                                   &MOVE_STAGE::later_waits, &MOVE_STAGE::later_started,
                                   &MOVE_STAGE::moved_at_later_start})
      move_stage.*flag = false;
  }
  scan_listing_hook = [] {
    {
      std::lock_guard<std::mutex> lock(move_stage.lock);
      if (move_stage.first_listed) return;
    }
    SetStage(move_stage, &MOVE_STAGE::first_listed);
    StageReaches(move_stage, [] { return move_stage.first_go; });
  };
  NTSTATUS first = STATUS_PENDING, later = STATUS_PENDING, renamed = STATUS_PENDING;
  std::thread first_count([&] { first = scan_filesystem(q); });
  std::thread later_count;
  std::thread move;
  // Whatever fails, every thread is let go.
  auto let_all_go = [&] {
    SetStage(move_stage, &MOVE_STAGE::first_go);
    SetStage(move_stage, &MOVE_STAGE::later_waits);
    first_count.join();
    if (move.joinable()) move.join();
    if (later_count.joinable()) later_count.join();
    scan_listing_hook = nullptr;
    scan_start_hook = nullptr;
    change_wait_hook = nullptr;
    walk_wait_hook = nullptr;
  };
  if (!StageReaches(move_stage, [] { return move_stage.first_listed; })) {
    ADD_FAILURE() << "the first count did not list";
    return let_all_go();
  }
  change_wait_hook = [] {
    SetStage(move_stage, &MOVE_STAGE::move_waits);
    StageReaches(move_stage, [] { return move_stage.later_waits || move_stage.later_started; });
  };
  walk_wait_hook = [] { SetStage(move_stage, &MOVE_STAGE::later_waits); };
  scan_start_hook = [] {
    bool moved = std::filesystem::exists(move_stage_moved_folder);
    std::lock_guard<std::mutex> lock(move_stage.lock);
    move_stage.moved_at_later_start = moved;
    move_stage.later_started = true;
    move_stage.moved.notify_all();
  };
  move = std::thread([&] {
    FILE_OBJECT* dir = OpenDir(u"\\q\\sub");
    if (!dir) return;
    renamed = Rename(dir, u"\\q\\sub2");
    Close(dir);
  });
  if (!StageReaches(move_stage, [] { return move_stage.move_waits; })) {
    ADD_FAILURE() << "the move did not wait for the count";
    return let_all_go();
  }
  later_count = std::thread([&] { later = scan_filesystem(q); });
  SetStage(move_stage, &MOVE_STAGE::first_go);
  EXPECT_TRUE(StageReaches(move_stage, [] { return move_stage.later_started; })) << "the later count never began";
  let_all_go();
  EXPECT_EQ(first, STATUS_SUCCESS);
  EXPECT_EQ(later, STATUS_SUCCESS);
  EXPECT_EQ(renamed, STATUS_SUCCESS);
  EXPECT_TRUE(move_stage.moved_at_later_start) << "the later count began its walk before the waiting move";
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "q"));
}

// A folder that carries a quota, or holds one below it, keeps every quota
// through a move between quotas: moved in one step when its own quota
// already measures all the move leaves and joins (no count inside the
// rename, whatever its size), measured when small, and otherwise refused as
// busy, never as a move to another device (which programs turn into a copy
// that leaves the quota behind). A destination without room still refuses.
TEST_F(MoveTest, AFolderCarryingAQuotaMovesInOneStepOrIsRefusedAsBusyNeverAsAMoveToAnotherDevice) {
  constexpr uid_t kStranger = 4348;
  const SID stranger = GvUserSid(kStranger);
  enum class Carries { kOwn, kBelow };
  enum class Destination { kRoom, kNoRoom, kNone, kOwnerEntry };
  struct Case {
    const char* what;
    Carries carries;
    int names;  // files and folders below the moved folder
    Destination destination;
    NTSTATUS expected;
    bool counted;  // whether the move counts the folder inside the rename
  } cases[] = {
      {"its own quota, 100 names, into a quota", Carries::kOwn, 100, Destination::kRoom, STATUS_SUCCESS, false},
      {"its own quota, 100 names, out of a quota", Carries::kOwn, 100, Destination::kNone, STATUS_SUCCESS, false},
      {"its own quota, 100 names, into a quota without room", Carries::kOwn, 100, Destination::kNoRoom,
       STATUS_QUOTA_EXCEEDED, false},
      {"its own quota, 100 names, into a quota with an owner entry it lacks", Carries::kOwn, 100,
       Destination::kOwnerEntry, STATUS_DEVICE_BUSY, true},
      {"its own quota, 10 names, into a quota with an owner entry it lacks", Carries::kOwn, 10,
       Destination::kOwnerEntry, STATUS_SUCCESS, true},
      {"a quota below it, 100 names, into a quota", Carries::kBelow, 100, Destination::kRoom, STATUS_DEVICE_BUSY,
       true},
      {"a quota below it, 10 names, into a quota", Carries::kBelow, 10, Destination::kRoom, STATUS_SUCCESS, true},
  };
  ASSERT_EQ(measured_names_limit.load(), 64u);
  // Earlier tests in this process may have spent the measuring time.
  measure_share_bounded = false;
  static std::atomic<int> listings{0};
  scan_listing_hook = [] { ++listings; };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(round++);
    const std::string src = "s" + n, dst = "d" + n;
    // The folder t holds `names` names: t/in and its one file, the rest in t.
    for (int i = 0; i < c.names - 2; ++i) MakeFile(src + "/t/f" + std::to_string(i), 1000);
    MakeFile(src + "/t/in/g", 5000);
    std::filesystem::create_directories(Backing(ntfs_) / dst);
    const std::u16string s16 = u"\\" + GvUtf8ToUtf16(src), d16 = u"\\" + GvUtf8ToUtf16(dst);
    FILE_QUOTA* source = AddQuota(ntfs_, s16, 100 * kMiB);
    FILE_QUOTA* destination = nullptr;
    if (c.destination != Destination::kNone) {
      MakeFile(dst + "/there", 8192);
      destination = AddQuota(ntfs_, d16, c.destination == Destination::kNoRoom ? 64 * 1024 : 100 * kMiB);
      if (c.destination == Destination::kOwnerEntry) AddEntry(destination, 100 * kMiB, 0, &stranger);
    }
    const std::u16string carried = c.carries == Carries::kOwn ? s16 + u"\\t" : s16 + u"\\t\\in";
    FILE_QUOTA* quota = AddQuota(ntfs_, carried, 100 * kMiB);
    for (FILE_QUOTA* q : {source, destination, quota})
      if (q) ASSERT_EQ(scan_filesystem(q), STATUS_SUCCESS);
    const int64_t carried_usage = Used(quota);
    std::string carried_folder = GvUtf16ToUtf8(carried.substr(1));
    std::replace(carried_folder.begin(), carried_folder.end(), '\\', '/');
    ASSERT_EQ(carried_usage, OnDisk(ntfs_, carried_folder));
    listings = 0;
    FILE_OBJECT* dir = OpenDir(s16 + u"\\t");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(Rename(dir, d16 + u"\\t"), c.expected);
    Close(dir);
    EXPECT_EQ(listings.load() > 0, c.counted);
    const bool moved = c.expected == STATUS_SUCCESS;
    EXPECT_EQ(std::filesystem::exists(Backing(ntfs_) / dst / "t" / "in" / "g"), moved);
    EXPECT_EQ(std::filesystem::exists(Backing(ntfs_) / src / "t" / "in" / "g"), !moved);
    // The carried quota is at its folder's path, with its usage.
    EXPECT_EQ(PathOf(quota), moved ? d16 + carried.substr(s16.size()) : carried);
    EXPECT_EQ(Used(quota), carried_usage);
    EXPECT_EQ(Used(source), OnDisk(ntfs_, src));
    if (destination) EXPECT_EQ(Used(destination), OnDisk(ntfs_, dst));
    EXPECT_EQ(LiveTemporaries(), 0u);
  }
  scan_listing_hook = nullptr;
  measure_share_bounded = true;
}

// Where the requests of the test below stand while a folder's move is held
// between the rename on disk and its post routine.
struct ONTO_MOVE {
  std::mutex lock;
  std::condition_variable changed;
  bool waiting = false;  // a request waits for the move
  bool done = false;     // the request has been answered
};
ONTO_MOVE onto_move;

// A quota folder renamed on disk whose quota has not followed it yet (its
// post routine held): a file made, written, removed or moved in by the
// folder's new name meanwhile is checked and charged against the quota all
// the same, once it has followed. The request runs beside the held move
// until it has been answered or waits for the move; then the move goes on.
// Were the request's list built by the new name before the quota followed,
// it would hold none of it and the usage would miss the change.
TEST_F(MoveTest, FilesReachedByAMovedFoldersNewNameBeforeItsQuotaFollowsAreCharged) {
  struct Case {
    const char* what;
    std::function<void(const std::u16string& folder)> act;  // in the folder by its new name
  };
  const Case cases[] = {
      {"a file made and written",
       [this](const std::u16string& folder) {
         FILE_OBJECT* f = OpenFile(ntfs_, folder + u"\\made", FILE_CREATE);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(Write(f, 0, 64 << 10), STATUS_SUCCESS);
         Close(f);
       }},
      {"a file there before, written past its end",
       [this](const std::u16string& folder) {
         FILE_OBJECT* f = OpenFile(ntfs_, folder + u"\\old", FILE_OPEN);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(Write(f, 64 << 10, 64 << 10), STATUS_SUCCESS);
         Close(f);
       }},
      {"a file there before, removed",
       [this](const std::u16string& folder) {
         FILE_OBJECT* f = OpenFile(ntfs_, folder + u"\\old", FILE_OPEN);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(Dispose(f, true), STATUS_SUCCESS);
         Close(f);
       }},
      {"a file moved in from outside",
       [this](const std::u16string& folder) {
         FILE_OBJECT* f = OpenFile(ntfs_, u"\\outside", FILE_OPEN);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(Rename(f, folder + u"\\in"), STATUS_SUCCESS);
         Close(f);
       }},
  };
  move_onto_wait_hook = [] {
    std::lock_guard<std::mutex> hold(onto_move.lock);
    onto_move.waiting = true;
    onto_move.changed.notify_all();
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(round++);
    MakeFile("a" + n + "/old", 64 << 10);
    MakeFile("outside", 64 << 10);
    const std::u16string from = u"\\a" + GvUtf8ToUtf16(n), to = u"\\b" + GvUtf8ToUtf16(n);
    FILE_QUOTA* quota = AddQuota(ntfs_, from, 100 * kMiB);
    ASSERT_EQ(scan_filesystem(quota), STATUS_SUCCESS);
    ASSERT_EQ(Used(quota), 64 << 10);
    {
      std::lock_guard<std::mutex> hold(onto_move.lock);
      onto_move.waiting = onto_move.done = false;
    }
    FILE_OBJECT* dir = OpenDir(from);
    ASSERT_NE(dir, nullptr);
    MoveGate::Arm(dir);
    std::thread mover([&] { EXPECT_EQ(Rename(dir, to), STATUS_SUCCESS); });
    MoveGate::WaitEntered();
    std::thread request([&] {
      c.act(to);
      std::lock_guard<std::mutex> hold(onto_move.lock);
      onto_move.done = true;
      onto_move.changed.notify_all();
    });
    {
      std::unique_lock<std::mutex> hold(onto_move.lock);
      onto_move.changed.wait(hold, [] { return onto_move.waiting || onto_move.done; });
    }
    MoveGate::Open();
    mover.join();
    request.join();
    Close(dir);
    EXPECT_EQ(PathOf(quota), to);
    EXPECT_EQ(Used(quota), OnDisk(ntfs_, "b" + n));
    std::filesystem::remove(Backing(ntfs_) / "outside");
  }
  move_onto_wait_hook = nullptr;
}

// Where the count and the renames of the test below stand.
struct HELD_COUNT {
  std::mutex lock;
  std::condition_variable moved;
  bool held = false;     // the count waits at its first listing
  bool renamed = false;  // every rename has been answered: the count may go on
};
HELD_COUNT held_count;

// While root's count of a quota is held at a listing, renames of folders
// within that quota are answered at once (refused, as a count's walk would
// miss or double a moved subtree): a folder that carries no quota as one to
// another device, one that carries a quota or holds one below it as busy,
// never kept waiting in the kernel's rename lock for the whole count. The
// count is held until every rename has its answer; were a rename to wait
// for the count, the count's hold would end only after 30 s, the rename be
// made, and the test fail. The count then ends exact.
TEST_F(MoveTest, ARenameInsideAQuotaBeingCountedIsAnsweredWhileTheCountIsHeld) {
  MakeFile("q/plain/a", 4096);
  MakeFile("q/own/b", 8192);
  MakeFile("q/holder/in/c", 4096);
  MakeFile("q/stays", 4096);
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\q", 100 * kMiB);
  FILE_QUOTA* own = AddQuota(ntfs_, u"\\q\\own", 100 * kMiB);
  FILE_QUOTA* in = AddQuota(ntfs_, u"\\q\\holder\\in", 100 * kMiB);
  for (FILE_QUOTA* x : {own, in}) ASSERT_EQ(scan_filesystem(x), STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(held_count.lock);
    held_count.held = held_count.renamed = false;
  }
  scan_listing_hook = [] {
    std::unique_lock<std::mutex> lock(held_count.lock);
    if (held_count.held) return;
    held_count.held = true;
    held_count.moved.notify_all();
    held_count.moved.wait_for(lock, std::chrono::seconds(30), [] { return held_count.renamed; });
  };
  NTSTATUS counted = STATUS_PENDING;
  std::thread count([&] { counted = scan_filesystem(q); });
  ASSERT_TRUE(StageReaches(held_count, [] { return held_count.held; })) << "the count never listed";
  struct Case {
    const char* what;
    const char16_t* from;
    const char16_t* to;
    NTSTATUS expected;
  } cases[] = {
      {"a folder carrying no quota", u"\\q\\plain", u"\\q\\plain2", STATUS_NOT_SAME_DEVICE},
      {"a folder carrying its own quota", u"\\q\\own", u"\\q\\own2", STATUS_DEVICE_BUSY},
      {"a folder holding a quota below it", u"\\q\\holder", u"\\q\\holder2", STATUS_DEVICE_BUSY},
  };
  bool answered_while_held = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FILE_OBJECT* dir = OpenDir(c.from);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(Rename(dir, c.to), c.expected);
    Close(dir);
    std::lock_guard<std::mutex> lock(held_count.lock);
    answered_while_held = answered_while_held && !held_count.renamed;
  }
  SetStage(held_count, &HELD_COUNT::renamed);
  count.join();
  scan_listing_hook = nullptr;
  EXPECT_TRUE(answered_while_held) << "a rename waited for the count";
  EXPECT_EQ(counted, STATUS_SUCCESS);
  EXPECT_EQ(PathOf(own), u"\\q\\own");
  EXPECT_EQ(PathOf(in), u"\\q\\holder\\in");
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "q"));
  EXPECT_EQ(Used(own), OnDisk(ntfs_, "q/own"));
  EXPECT_EQ(LiveTemporaries(), 0u);
  // With the count over, the same renames are made.
  FILE_OBJECT* dir = OpenDir(u"\\q\\holder");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(Rename(dir, u"\\q\\holder2"), STATUS_SUCCESS);
  Close(dir);
  EXPECT_EQ(PathOf(in), u"\\q\\holder2\\in");
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "q"));
}

// Where a request racing a file rename onto its name stands.
struct ONTO_RENAME {
  std::mutex lock;
  std::condition_variable changed;
  bool waiting = false;  // the request waits for the rename
  bool done = false;
  std::function<void()> act;
  std::thread request;
};
ONTO_RENAME onto_rename;

// Runs the request on a thread of its own, and returns once it is done or
// waits for the rename.
void StartRequestOntoRename() {
  onto_rename.request = std::thread([] {
    onto_rename.act();
    std::lock_guard<std::mutex> hold(onto_rename.lock);
    onto_rename.done = true;
    onto_rename.changed.notify_all();
  });
  std::unique_lock<std::mutex> hold(onto_rename.lock);
  onto_rename.changed.wait(hold, [] { return onto_rename.waiting || onto_rename.done; });
}

// A file renamed over another while a second handle reaches the name it
// takes: the replaced file changed after the rename read its allocation but
// before it went (emptied or grown, then closed), or the moved file written
// by its new name before its own QFCB has taken that name. Each request is
// served once the rename is done, so the rename gives back what the
// replaced file holds and the moved file is charged once: the usage ends
// at what the folder holds.
TEST_F(MoveTest, AFileRenamedOverAnotherIsChargedOnceWhateverReachesItsNewName) {
  struct Case {
    const char* what;
    bool after_rename;  // reached once the rename is done on disk, else before it goes down
    std::function<void(const std::u16string& target)> act;
  };
  const Case cases[] = {
      {"the replaced file emptied", false,
       [this](const std::u16string& target) {
         FILE_OBJECT* f = OpenFile(ntfs_, target, FILE_OPEN);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(SetEof(f, 0), STATUS_SUCCESS);
         Close(f);
       }},
      {"the replaced file grown", false,
       [this](const std::u16string& target) {
         FILE_OBJECT* f = OpenFile(ntfs_, target, FILE_OPEN);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(Write(f, 200 << 10, 300 << 10), STATUS_SUCCESS);
         Close(f);
       }},
      {"the moved file written by its new name", true,
       [this](const std::u16string& target) {
         FILE_OBJECT* f = OpenFile(ntfs_, target, FILE_OPEN);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(Write(f, 100 << 10, 200 << 10), STATUS_SUCCESS);
         Close(f);
       }},
  };
  rename_onto_wait_hook = [] {
    std::lock_guard<std::mutex> hold(onto_rename.lock);
    onto_rename.waiting = true;
    onto_rename.changed.notify_all();
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "rq" + std::to_string(round++);
    const std::u16string at = u"\\" + GvUtf8ToUtf16(folder);
    MakeFile(folder + "/tgt", 200 << 10);
    MakeFile(folder + "/src", 100 << 10);
    FILE_QUOTA* quota = AddQuota(ntfs_, at, 100 * kMiB);
    ASSERT_EQ(scan_filesystem(quota), STATUS_SUCCESS);
    ASSERT_EQ(Used(quota), 300 << 10);
    {
      std::lock_guard<std::mutex> hold(onto_rename.lock);
      onto_rename.waiting = onto_rename.done = false;
      onto_rename.act = [&] { c.act(at + u"\\tgt"); };
    }
    FILE_OBJECT* src = OpenFile(ntfs_, at + u"\\src", FILE_OPEN);
    ASSERT_NE(src, nullptr);
    if (c.after_rename) {
      MoveGate::Arm(src);
      std::thread mover([&] { EXPECT_EQ(Rename(src, at + u"\\tgt", true), STATUS_SUCCESS); });
      MoveGate::WaitEntered();
      StartRequestOntoRename();
      MoveGate::Open();
      mover.join();
    } else {
      replace_measured_hook = [] { StartRequestOntoRename(); };
      EXPECT_EQ(Rename(src, at + u"\\tgt", true), STATUS_SUCCESS);
      replace_measured_hook = nullptr;
    }
    onto_rename.request.join();
    Close(src);
    EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / folder / "src"));
    EXPECT_EQ(Used(quota), OnDisk(ntfs_, folder));
  }
  rename_onto_wait_hook = nullptr;
}

// Where a create of a name stands among renames onto that name, one after
// another without a pause.
struct ONTO_TURNS {
  std::mutex lock;
  std::condition_variable moved;
  std::thread::id create;       // the create's thread
  std::thread request;
  int create_waits = 0;         // times the create began to wait for a rename
  bool create_woken = false;    // its first wait ended
  bool next_rename = false;     // a later rename went down, or waited for the create
  int renames = 0;              // renames past their check (a later one is refused while the create holds the name)
  bool created = false;
};
ONTO_TURNS onto_turns;

// A create of `name` on a thread of its own, while renames onto that name
// follow one another: the create waits for the rename under way when it
// came, and once that is done it looks at the name again before the next
// rename, which comes after it, takes the name (the test holds the create
// there until the next rename has either gone down or waited for it). So
// the create waits once, for one rename, however many follow.
TEST_F(MoveTest, ACreateWaitsForOneRenameOntoItsNameWhateverRenamesFollow) {
  constexpr int kRenames = 6;
  MakeFile("turns/tgt", 64 << 10);
  for (int i = 0; i < kRenames; ++i) MakeFile("turns/src" + std::to_string(i), 32 << 10);
  FILE_QUOTA* quota = AddQuota(ntfs_, u"\\turns", 100 * kMiB);
  ASSERT_EQ(scan_filesystem(quota), STATUS_SUCCESS);
  static const std::u16string target = u"\\turns\\tgt";
  static std::remove_pointer_t<decltype(this)>* self;
  self = this;
  {
    std::lock_guard<std::mutex> hold(onto_turns.lock);
    onto_turns.create = {};
    onto_turns.create_waits = onto_turns.renames = 0;
    onto_turns.create_woken = onto_turns.next_rename = onto_turns.created = false;
  }
  rename_onto_wait_hook = [] {
    std::lock_guard<std::mutex> hold(onto_turns.lock);
    if (std::this_thread::get_id() != onto_turns.create) return;
    ++onto_turns.create_waits;
    onto_turns.moved.notify_all();
  };
  rename_onto_woken_hook = [] {
    std::unique_lock<std::mutex> hold(onto_turns.lock);
    if (onto_turns.create_woken) return;
    onto_turns.create_woken = true;
    onto_turns.moved.wait(hold, [] { return onto_turns.next_rename; });
  };
  rename_onto_turn_hook = [] {
    std::lock_guard<std::mutex> hold(onto_turns.lock);
    onto_turns.next_rename = true;
    onto_turns.moved.notify_all();
  };
  // Each rename, its target name taken: the first starts the create and
  // goes on once the create waits for it; a later one, once the create's
  // first wait has ended, is the next rename.
  replace_measured_hook = [] {
    std::unique_lock<std::mutex> hold(onto_turns.lock);
    if (++onto_turns.renames == 1) {
      onto_turns.request = std::thread([] {
        {
          std::lock_guard<std::mutex> hold(onto_turns.lock);
          onto_turns.create = std::this_thread::get_id();
        }
        FILE_OBJECT* made = self->OpenFile(self->ntfs_, target, FILE_OPEN_IF);
        if (made) {
          EXPECT_EQ(self->Write(made, 0, 16 << 10), STATUS_SUCCESS);
          self->Close(made);
        }
        std::lock_guard<std::mutex> hold(onto_turns.lock);
        onto_turns.created = true;
        onto_turns.moved.notify_all();
      });
      onto_turns.moved.wait(hold, [] { return onto_turns.create_waits > 0 || onto_turns.created; });
    } else if (onto_turns.create_woken && !onto_turns.next_rename) {
      onto_turns.next_rename = true;
      onto_turns.moved.notify_all();
    }
  };
  for (int i = 0; i < kRenames; ++i) {
    FILE_OBJECT* src = OpenFile(ntfs_, u"\\turns\\src" + GvUtf8ToUtf16(std::to_string(i)), FILE_OPEN);
    ASSERT_NE(src, nullptr);
    // Refused while the create holds the name open, as the volume refuses it.
    NTSTATUS renamed = Rename(src, target, true);
    EXPECT_TRUE(renamed == STATUS_SUCCESS || renamed == STATUS_ACCESS_DENIED) << std::hex << renamed;
    Close(src);
  }
  onto_turns.request.join();
  replace_measured_hook = nullptr;
  rename_onto_wait_hook = nullptr;
  rename_onto_woken_hook = nullptr;
  rename_onto_turn_hook = nullptr;
  EXPECT_TRUE(onto_turns.created);
  EXPECT_EQ(onto_turns.create_waits, 1) << "the create waited for more than the rename under way when it came";
  EXPECT_TRUE(onto_turns.next_rename);
  EXPECT_EQ(Used(quota), OnDisk(ntfs_, "turns"));
}

// The file a create that would make it finds made already, and what another
// handle of it does meanwhile.
struct TAKEN_NAME {
  bool started = false;
  std::function<void()> act;
  std::thread request;
};
TAKEN_NAME taken_name;

// A create that would make a file finds its name taken (made meanwhile, or
// a name that differs from it only in case) while another handle opens
// that file by the other name and writes past its end: the create fails,
// and the write is charged as the growth it is, never the whole file again
// as though the create had made it empty. The other open is made while the
// failed create's post routine is about to run.
TEST_F(MoveTest, AFileWhoseCreateFindsTheNameTakenIsChargedOnlyWhatItGrows) {
  MakeFile("mk/f", 200 << 10);
  FILE_QUOTA* quota = AddQuota(ntfs_, u"\\mk", 100 * kMiB);
  ASSERT_EQ(scan_filesystem(quota), STATUS_SUCCESS);
  ASSERT_EQ(Used(quota), 200 << 10);
  taken_name.started = false;
  taken_name.act = [this] {
    FILE_OBJECT* f = OpenFile(ntfs_, u"\\mk\\F", FILE_OPEN);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Write(f, 200 << 10, 64 << 10), STATUS_SUCCESS);
    Close(f);
  };
  post_routine_hook = [](POST_ARG* arg) {
    if (arg->post != create_post || NT_SUCCESS(arg->status) || taken_name.started) return;
    taken_name.started = true;
    QFCB* q = arg->qfcb;
    taken_name.request = std::thread(taken_name.act);
    // Until the other open has joined the file's QFCB.
    for (size_t joined = 0; joined < 2; std::this_thread::yield()) {
      acquire_global_mutex();
      joined = 0;
      for (LIST_ENTRY* l = q->file_objects.Flink; l != &q->file_objects; l = l->Flink) ++joined;
      release_global_mutex();
    }
  };
  Opened made = Create(ntfs_, u"\\mk\\f", kReadWrite, FILE_CREATE);
  post_routine_hook = nullptr;
  EXPECT_EQ(made.status, STATUS_OBJECT_NAME_COLLISION);
  ASSERT_TRUE(taken_name.started);
  taken_name.request.join();
  EXPECT_EQ(HostSize(ntfs_, "mk/f"), 264 << 10);
  EXPECT_EQ(Used(quota), OnDisk(ntfs_, "mk"));
}

}  // namespace
}  // namespace gvfilter_test
