// The filter in the I/O path: writes, sizes, deletions and renames on the
// host file system through the attached filter, checked against the
// allocation the files really have on disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FilterFixture.h"
#include "OwnerRename.h"
#include "nt/FsRtl.h"
#include "nt/Security.h"
#include "nt/Sid.h"

namespace gvfilter_test {
namespace {

// Every case runs with the file system completing requests on the caller's
// thread and again with it completing them later on another thread.
class IoTest : public FilterTest, public ::testing::WithParamInterface<bool> {
 public:
  // Writes the file from its end up to `end` (nothing written below it).
  NTSTATUS WriteTo(FILE_OBJECT* f, LONGLONG end) {
    FILE_STANDARD_INFORMATION info{};
    NTSTATUS status = Send(
        f, IRP_MJ_QUERY_INFORMATION,
        [](IO_STACK_LOCATION* s) {
          s->Parameters.QueryFile.Length = sizeof(FILE_STANDARD_INFORMATION);
          s->Parameters.QueryFile.FileInformationClass = FileStandardInformation;
        },
        nullptr, 0, &info, sizeof info);
    if (!NT_SUCCESS(status)) return status;
    LONGLONG from = info.EndOfFile.QuadPart;
    return Write(f, from, static_cast<size_t>(end > from ? end - from : 0));
  }
  using FilterTest::Close;
  using FilterTest::Create;
  using FilterTest::SetEof;
  using FilterTest::SetAllocation;
  using FilterTest::Write;
  using FilterTest::Rename;
  using FilterTest::ntfs_;
  std::u16string object_;

 protected:
  void SetUp() override {
    FilterTest::SetUp();
    GvHostFsSetPendingCompletion(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Completion, IoTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Later") : std::string("Inline");
                         });

TEST_P(IoTest, WritesPastLimitAndOverdraftAreRefusedByTheEntrysStatus) {
  struct Case {
    const char16_t* folder;
    uint16_t flags;
    NTSTATUS refusal;
  };
  const Case cases[] = {
      {u"\\quota", 0, STATUS_QUOTA_EXCEEDED},
      {u"\\full", QE_DISK_FULL, STATUS_DISK_FULL},
      {u"\\advisory", QE_ADVISORY, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    std::u16string folder = c.folder;
    SCOPED_TRACE(GvUtf16ToUtf8(folder));
    std::filesystem::create_directories(Backing(ntfs_) / GvUtf16ToUtf8(folder.substr(1)));
    FILE_QUOTA* q = AddQuota(ntfs_, folder, 8192, 4096, c.flags);
    FILE_OBJECT* f = OpenFile(ntfs_, folder + u"\\f", FILE_CREATE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Write(f, 0, 12288), STATUS_SUCCESS);  // up to limit + overdraft
    size_t refusals = MessagesOfType(eGVMsgWriteRefused);
    ULONG_PTR written = 99;
    EXPECT_EQ(Write(f, 12288, 1, nullptr, &written), c.refusal);
    if (c.refusal != STATUS_SUCCESS) {
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(HostSize(ntfs_, GvUtf16ToUtf8(folder.substr(1)) + "/f"), 12288) << "nothing written";
      EXPECT_EQ(MessagesOfType(eGVMsgWriteRefused), refusals + 1);
      // The same limit refuses a size change and an allocation past it.
      EXPECT_EQ(SetEof(f, 20000), c.refusal);
      EXPECT_EQ(SetAllocation(f, 20000), c.refusal);
    } else {
      EXPECT_EQ(SetEof(f, 40000), STATUS_SUCCESS);  // advisory never refuses
    }
    Close(f);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, GvUtf16ToUtf8(folder.substr(1))));
  }
}

TEST_P(IoTest, AnOverwriteInsideTheAllocationIsNeitherCheckedNorCharged) {
  std::filesystem::create_directories(Backing(ntfs_) / "o");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\o", 8192);
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\o\\f", FILE_CREATE);
  ASSERT_EQ(Write(f, 0, 8192), STATUS_SUCCESS);
  ASSERT_EQ(Used(q), 8192);
  size_t saves = recorded_saves.size();
  // At the limit exactly: rewriting the file's own blocks still works.
  EXPECT_EQ(Write(f, 0, 4096), STATUS_SUCCESS);
  EXPECT_EQ(Write(f, 100, 8000), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), 8192);
  EXPECT_EQ(recorded_saves.size(), saves) << "an unchanged allocation saves nothing";
  EXPECT_EQ(MessagesOfType(eGVMsgWriteRefused), 0u);
  Close(f);
}

TEST_P(IoTest, TruncateDeleteAndSecondHandlesLeaveUsageEqualToTheAllocationOnDisk) {
  std::filesystem::create_directories(Backing(ntfs_) / "u");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\u", 1 << 20);
  FILE_OBJECT* a = OpenFile(ntfs_, u"\\u\\a", FILE_CREATE);
  FILE_OBJECT* b = OpenFile(ntfs_, u"\\u\\a", FILE_OPEN);
  ASSERT_EQ(Write(a, 0, 3 * 4096), STATUS_SUCCESS);
  ASSERT_EQ(Write(b, 3 * 4096, 5000), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "u"));
  ASSERT_EQ(SetEof(a, 4096), STATUS_SUCCESS);  // truncate
  EXPECT_EQ(Used(q), 4096);
  Close(a);  // the first close keeps the shared record
  EXPECT_EQ(Used(q), 4096);
  ASSERT_EQ(Write(b, 4096, 10), STATUS_SUCCESS);
  Close(b);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "u"));

  // A file opened for read only is measured at its first request, not at open.
  FILE_OBJECT* r = OpenFile(ntfs_, u"\\u\\a", FILE_OPEN, FILE_READ_DATA);
  Close(r);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "u"));

  // Overwrite at open, then delete.
  FILE_OBJECT* o = OpenFile(ntfs_, u"\\u\\a", FILE_OVERWRITE);
  ASSERT_EQ(Write(o, 0, 100), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), 4096);
  ASSERT_EQ(Dispose(o, true), STATUS_SUCCESS);
  Close(o);
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "u/a"));
  EXPECT_EQ(Used(q), 0);

  // Delete on close of a file another handle keeps open.
  FILE_OBJECT* c = OpenFile(ntfs_, u"\\u\\c", FILE_CREATE);
  ASSERT_EQ(Write(c, 0, 8192), STATUS_SUCCESS);
  FILE_OBJECT* d = OpenFile(ntfs_, u"\\u\\c", FILE_OPEN);
  ASSERT_EQ(Dispose(d, true), STATUS_SUCCESS);
  Close(d);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "u"));
  Close(c);
  EXPECT_EQ(Used(q), 0);
  EXPECT_EQ(OnDisk(ntfs_, "u"), 0);

  // A file opened delete-on-close goes at its close, and so does its charge.
  Opened t = Create(ntfs_, u"\\u\\tmp", kReadWrite | DELETE, FILE_CREATE, FILE_DELETE_ON_CLOSE);
  ASSERT_EQ(t.status, STATUS_SUCCESS);
  ASSERT_EQ(Write(t.file, 0, 6000), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), 8192);
  Close(t.file);
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "u/tmp"));
  EXPECT_EQ(Used(q), 0);
}

// A change the filter did not see (here a write sent below it) is charged at
// the file's next intercepted request, once.
TEST_P(IoTest, AChangeBelowTheFilterIsChargedOnceAtTheNextRequest) {
  std::filesystem::create_directories(Backing(ntfs_) / "two");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\two", 1 << 20);
  FILE_OBJECT* a = OpenFile(ntfs_, u"\\two\\f", FILE_CREATE);
  FILE_OBJECT* b = OpenFile(ntfs_, u"\\two\\f", FILE_OPEN);
  ASSERT_EQ(Write(a, 0, 4096), STATUS_SUCCESS);
  ASSERT_EQ(Write(a, 4096, 4 * 4096, ntfs_), STATUS_SUCCESS);  // below the filter
  EXPECT_EQ(Used(q), 4096);
  Close(a);
  EXPECT_EQ(Used(q), 5 * 4096);
  ASSERT_EQ(Write(b, 0, 10), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), 5 * 4096);
  Close(b);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "two"));
}

// A file system may give back space when a handle is cleaned up (as one
// that trims what was allocated ahead does). The filter charges that at the
// cleanup and must remember it, or the other handle's next request charges
// the same change again.
TEST_P(IoTest, ACleanupStoresWhatItChargedSoASecondHandleIsNotChargedTwice) {
  std::filesystem::create_directories(Backing(ntfs_) / "trim");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\trim", 1 << 20);
  FILE_OBJECT* a = OpenFile(ntfs_, u"\\trim\\f", FILE_CREATE);
  FILE_OBJECT* b = OpenFile(ntfs_, u"\\trim\\f", FILE_OPEN);
  ASSERT_EQ(Write(a, 0, 5 * 4096), STATUS_SUCCESS);
  ASSERT_EQ(Used(q), 5 * 4096);
  static std::filesystem::path host;
  static FILE_OBJECT* trimmed;
  host = Backing(ntfs_) / "trim/f";
  trimmed = a;
  post_routine_hook = [](POST_ARG* arg) {
    if (arg->post != cleanup_post || arg->file != trimmed) return;
    std::filesystem::resize_file(host, 4096);
    static_cast<FSRTL_COMMON_FCB_HEADER*>(arg->file->FsContext)->AllocationSize.QuadPart = 4096;
  };
  Close(a);
  post_routine_hook = nullptr;
  EXPECT_EQ(Used(q), 4096);
  ASSERT_EQ(Write(b, 0, 10), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), 4096) << "the trim was charged a second time";
  Close(b);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "trim"));
}

TEST_P(IoTest, AppendWritesAreCheckedAtTheRealEndOfTheFile) {
  std::filesystem::create_directories(Backing(ntfs_) / "app");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\app", 8192);
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\app\\log", FILE_CREATE);
  ASSERT_EQ(Write(f, 0, 8192), STATUS_SUCCESS);
  EXPECT_EQ(Write(f, FILE_WRITE_TO_END_OF_FILE_OFFSET, 100), STATUS_QUOTA_EXCEEDED);
  f->CurrentByteOffset.QuadPart = 8192;
  EXPECT_EQ(Write(f, FILE_USE_FILE_POINTER_POSITION_OFFSET, 100), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(HostSize(ntfs_, "app/log"), 8192);
  // Inside the allocation an append is allowed and charged as usual.
  ASSERT_EQ(SetEof(f, 8000), STATUS_SUCCESS);
  EXPECT_EQ(Write(f, FILE_WRITE_TO_END_OF_FILE_OFFSET, 100), STATUS_SUCCESS);
  EXPECT_EQ(HostSize(ntfs_, "app/log"), 8100);
  Close(f);
  EXPECT_EQ(Used(q), 8192);
}

TEST_P(IoTest, DeletingAFolderDisablesItsObjectsAndReportsEachOnce) {
  std::filesystem::create_directories(Backing(ntfs_) / "gone");
  std::filesystem::create_directories(Backing(ntfs_) / "gonex");
  FILE_QUOTA* top = AddQuota(ntfs_, u"\\gone", 1 << 20);
  FILE_QUOTA* below = AddQuota(ntfs_, u"\\gone\\sub", 1 << 20);
  FILE_QUOTA* other = AddQuota(ntfs_, u"\\gonex", 1 << 20);
  FILE_OBJECT* d = OpenFile(ntfs_, u"\\gone", FILE_OPEN, DELETE);
  ASSERT_EQ(Dispose(d, true), STATUS_SUCCESS);
  Close(d);
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "gone"));
  EXPECT_TRUE(Flags(top) & QE_DISABLED);
  EXPECT_TRUE(Flags(below) & QE_DISABLED);
  EXPECT_FALSE(Flags(other) & QE_DISABLED);
  EXPECT_EQ(MessagesOfType(eGVMsgObjectDeleted), 2u);
}

// One handle asks for the folder's deletion and closes; another cancels it
// and closes last: the folder stays, and so do its quotas.
TEST_P(IoTest, ACancelledDeletionLeavesTheQuotasOfAFolderThatStillExists) {
  std::filesystem::create_directories(Backing(ntfs_) / "keep");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\keep", 1 << 20);
  FILE_OBJECT* a = OpenFile(ntfs_, u"\\keep", FILE_OPEN, DELETE);
  FILE_OBJECT* b = OpenFile(ntfs_, u"\\keep", FILE_OPEN, DELETE);
  ASSERT_EQ(Dispose(a, true), STATUS_SUCCESS);
  Close(a);
  ASSERT_EQ(Dispose(b, false), STATUS_SUCCESS);
  Close(b);
  ASSERT_TRUE(std::filesystem::exists(Backing(ntfs_) / "keep"));
  EXPECT_FALSE(Flags(q) & QE_DISABLED);
  EXPECT_EQ(MessagesOfType(eGVMsgObjectDeleted), 0u);
}

// A program on the host makes a folder of the same name the moment the
// deleted one is gone, before the filter's completion of the cleanup runs:
// the folder that held the quotas was deleted all the same, and its quotas
// are disabled and reported as they would be without the newcomer.
TEST_P(IoTest, AFolderMadeAgainOnTheHostAtOnceStillHasTheDeletedOnesQuotasDisabled) {
  std::filesystem::create_directories(Backing(ntfs_) / "again");
  FILE_QUOTA* top = AddQuota(ntfs_, u"\\again", 1 << 20);
  FILE_QUOTA* below = AddQuota(ntfs_, u"\\again\\sub", 1 << 20);
  static std::filesystem::path host;
  static FILE_OBJECT* deleted;
  host = Backing(ntfs_) / "again";
  FILE_OBJECT* d = OpenFile(ntfs_, u"\\again", FILE_OPEN, DELETE);
  deleted = d;
  post_routine_hook = [](POST_ARG* arg) {
    if (arg->post == cleanup_post && arg->file == deleted && !std::filesystem::exists(host))
      std::filesystem::create_directory(host);
  };
  ASSERT_EQ(Dispose(d, true), STATUS_SUCCESS);
  Close(d);
  post_routine_hook = nullptr;
  ASSERT_TRUE(std::filesystem::exists(host)) << "the host program's folder was not made";
  EXPECT_TRUE(Flags(top) & QE_DISABLED);
  EXPECT_TRUE(Flags(below) & QE_DISABLED);
  EXPECT_EQ(MessagesOfType(eGVMsgObjectDeleted), 2u);
}

TEST_P(IoTest, ARenameKeepsTheFileBusyUntilItsCompletionAndMovesItsUsage) {
  std::filesystem::create_directories(Backing(ntfs_) / "from");
  std::filesystem::create_directories(Backing(ntfs_) / "to");
  std::filesystem::create_directories(Backing(ntfs_) / "small");
  FILE_QUOTA* from = AddQuota(ntfs_, u"\\from", 1 << 20);
  FILE_QUOTA* to = AddQuota(ntfs_, u"\\to", 1 << 20);
  FILE_QUOTA* small = AddQuota(ntfs_, u"\\small", 4096);
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\from\\f", FILE_CREATE);
  ASSERT_EQ(Write(f, 0, 8192), STATUS_SUCCESS);

  static std::atomic<int> seen_state{-1};
  seen_state = -1;
  post_routine_hook = [](POST_ARG* arg) {
    if (arg->post == rename_post) seen_state = KeReadStateEvent(&arg->qfcb->event);
  };
  // Into an object without room: refused, the file keeps its name and usage.
  EXPECT_EQ(Rename(f, u"\\small\\f"), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(seen_state.load(), -1);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "from/f"));
  EXPECT_EQ(Used(from), 8192);
  EXPECT_EQ(Used(small), 0);

  ASSERT_EQ(Rename(f, u"\\to\\g"), STATUS_SUCCESS);
  EXPECT_EQ(seen_state.load(), 0) << "the file's event was free during the rename";
  EXPECT_EQ(Used(from), 0);
  EXPECT_EQ(Used(to), 8192);
  // Requests after the rename are charged where the file now is.
  ASSERT_EQ(Write(f, 8192, 4096), STATUS_SUCCESS);
  EXPECT_EQ(Used(to), 12288);
  Close(f);
  EXPECT_EQ(Used(to), OnDisk(ntfs_, "to"));
}

// An editor writes a new copy beside the file and renames it over the old
// one: the replaced file's space leaves the quota with it.
TEST_P(IoTest, ARenameOverAnExistingFileUnchargesTheReplacedFile) {
  std::filesystem::create_directories(Backing(ntfs_) / "ed");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\ed", 1 << 20);
  FILE_OBJECT* old_copy = OpenFile(ntfs_, u"\\ed\\doc", FILE_CREATE);
  ASSERT_EQ(Write(old_copy, 0, 3 * 4096), STATUS_SUCCESS);
  Close(old_copy);
  FILE_OBJECT* fresh = OpenFile(ntfs_, u"\\ed\\doc.tmp", FILE_CREATE);
  ASSERT_EQ(Write(fresh, 0, 4096), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), 4 * 4096);
  ASSERT_EQ(Rename(fresh, u"\\ed\\doc", true), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), 4096);
  Close(fresh);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "ed"));
}

// A file renamed while open is found by its new name: an open by that name
// shares the file's one record, so the writes through both handles are
// charged once each.
TEST_P(IoTest, AFileRenamedWhileOpenIsFoundByItsNewNameAndKeepsItsOneRecord) {
  std::filesystem::create_directories(Backing(ntfs_) / "ren");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\ren", 1 << 20);
  FILTER_DEVICE_EXTENSION* ext = extension_of(FilterOf(ntfs_));
  FILE_OBJECT* first = OpenFile(ntfs_, u"\\ren\\old", FILE_CREATE);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Write(first, 0, 8192), STATUS_SUCCESS);
  ASSERT_EQ(Rename(first, u"\\ren\\new"), STATUS_SUCCESS);
  const size_t records = qfcb_count(ext);
  FILE_OBJECT* second = OpenFile(ntfs_, u"\\ren\\new", FILE_OPEN);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(qfcb_count(ext), records) << "the second handle shares the file's record";
  ASSERT_EQ(Write(second, 8192, 4096), STATUS_SUCCESS);
  ASSERT_EQ(Write(first, 12288, 4096), STATUS_SUCCESS);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "ren"));
  Close(second);
  Close(first);
  EXPECT_EQ(Used(q), 16384);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "ren"));
}

// The listed record of an open file by its name; global_mutex held.
QFCB* ListedQfcb(FILTER_DEVICE_EXTENSION* ext, const UNICODE_STRING& name) {
  for (LIST_ENTRY* l = ext->qfcbs.Flink; l != &ext->qfcbs; l = l->Flink) {
    QFCB* q = CONTAINING_RECORD(l, QFCB, links);
    if (RtlEqualUnicodeString(&q->name, &name, TRUE)) return q;
  }
  return nullptr;
}

// Two records of open files under one name (one file renamed to the other's
// name while both are open): a look-up by the name finds the one nearest
// the volume's list's head, the one that joined the list last, whichever
// of the two took the other's name.
TEST_P(IoTest, OfTwoOpenFileRecordsOfOneNameTheOneNearestTheListsHeadIsFound) {
  std::filesystem::create_directories(Backing(ntfs_) / "two");
  AddQuota(ntfs_, u"\\two", 1 << 20);
  FILTER_DEVICE_EXTENSION* ext = extension_of(FilterOf(ntfs_));
  FILE_OBJECT* farther = OpenFile(ntfs_, u"\\two\\farther", FILE_CREATE);
  ASSERT_NE(farther, nullptr);
  ASSERT_EQ(Write(farther, 0, 4096), STATUS_SUCCESS);
  FILE_OBJECT* nearer = OpenFile(ntfs_, u"\\two\\nearer", FILE_CREATE);
  ASSERT_NE(nearer, nullptr);
  ASSERT_EQ(Write(nearer, 0, 3 * 4096), STATUS_SUCCESS);
  struct Row {
    const char* what;
    FILE_OBJECT* renamed;      // takes the other's name for the look-up
    FILE_OBJECT* named_after;  // keeps its name
  };
  for (const Row& row : {Row{"the nearer takes the farther's name", nearer, farther},
                         Row{"the farther takes the nearer's name", farther, nearer}}) {
    SCOPED_TRACE(row.what);
    UNICODE_STRING own{}, other{};
    ASSERT_EQ(get_file_name(row.renamed, &own), STATUS_SUCCESS);
    ASSERT_EQ(get_file_name(row.named_after, &other), STATUS_SUCCESS);
    UNICODE_STRING near_name{};
    ASSERT_EQ(get_file_name(nearer, &near_name), STATUS_SUCCESS);
    acquire_global_mutex();
    QFCB* renamed = ListedQfcb(ext, own);
    QFCB* near_record = ListedQfcb(ext, near_name);
    QFCB* far_record = row.renamed == nearer ? ListedQfcb(ext, other) : renamed;
    TRACKED_FILE found{};
    int64_t near_charged = -1, far_charged = -1;
    if (renamed && near_record && far_record) {
      near_charged = near_record->charged_allocation;
      far_charged = far_record->charged_allocation;
      set_qfcb_name(renamed, &other);  // `other` now holds its own name
      found = tracked_file(ext, &renamed->name);
      set_qfcb_name(renamed, &other);  // and back
    }
    release_global_mutex();
    free_name(&own);
    free_name(&other);
    free_name(&near_name);
    ASSERT_TRUE(renamed && near_record && far_record);
    ASSERT_NE(near_charged, far_charged);
    EXPECT_EQ(found.kind, TrackedFile::charged);
    EXPECT_EQ(found.charged_allocation, near_charged) << "the farther one's is " << far_charged;
  }
  Close(nearer);
  Close(farther);
}

TEST_P(IoTest, TheAllocationReadsOwnOpenIsNeverCharged) {
  std::filesystem::create_directories(Backing(ntfs_) / "own");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\own", 4096);
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\own\\f", FILE_CREATE);
  ASSERT_EQ(Write(f, 0, 4096), STATUS_SUCCESS);
  // The filter's own open by name (a write-capable open of an existing file
  // reads its allocation that way) leaves no QFCB behind and charges nothing.
  FILE_OBJECT* g = OpenFile(ntfs_, u"\\own\\f", FILE_OPEN_IF);
  Close(g);
  Close(f);
  EXPECT_EQ(Used(q), 4096);
  EXPECT_EQ(qfcb_count(extension_of(FilterOf(ntfs_))), 0u);
}

// The worker's own files on a filtered volume, as on a machine whose system
// folder lies on C: "\SystemRoot" links to C's "\WINNT", so the quota file
// and its open marker are files below a quota folder, and every request the
// worker sends for them passes the filter. The test has the worker write
// objects to the file as a save does; the table's own saves stay recorded, so
// a charge of the worker's writes shows as usage rather than as a save that
// re-enters the worker.
class WorkerFilesOnAVolumeTest : public IoTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "disks/C/WINNT/system32/drivers");
    UNICODE_STRING link = Text(kLink);
    UNICODE_STRING target = Text(kTarget);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    linked_ = true;
    IoTest::SetUp();
  }

  void TearDown() override {
    // The worker closes the quota file (and deletes the marker) while C is
    // still mounted, as the machine's shutdown does before it dismounts.
    if (booted_) terminate_system_thread();
    IoTest::TearDown();
    if (linked_) {
      UNICODE_STRING link = Text(kLink);
      IoDeleteSymbolicLink(&link);
    }
  }

  static UNICODE_STRING Text(const char16_t* text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
  }

  // The worker writes the object's nodes to the quota file, as a save does.
  static NTSTATUS WorkerWrites(FILE_QUOTA* object) {
    WORK_ITEM* item = allocate_work_item(WORK_OP_UPDATE_QUOTA_FILE, object, 0);
    return item ? queue_work_and_wait(item) : STATUS_INSUFFICIENT_RESOURCES;
  }

  std::filesystem::path QuotaFile() { return Backing(ntfs_) / "WINNT/system32/drivers/GvQuotas.dat"; }

  static constexpr const char16_t* kLink = u"\\SystemRoot";
  static constexpr const char16_t* kTarget = u"\\Device\\Harddisk0\\Partition1\\WINNT";
  bool linked_ = false;
};

INSTANTIATE_TEST_SUITE_P(Completion, WorkerFilesOnAVolumeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Later") : std::string("Inline");
                         });

TEST_P(WorkerFilesOnAVolumeTest, TheWorkersWritesToTheQuotaFileInAQuotaFolderAreNeverCharged) {
  ASSERT_TRUE(std::filesystem::exists(QuotaFile())) << "the worker opened its quota file on C at the load";
  FILE_QUOTA* system = AddQuota(ntfs_, u"\\WINNT", 1 << 20);
  // Each object the worker saves takes a slot of the file: 9 slots of 2 KiB
  // grow it past four clusters, all of it below \WINNT.
  ASSERT_EQ(WorkerWrites(system), STATUS_SUCCESS);
  for (int i = 0; i < 8; ++i) {
    std::u16string folder = u"\\d" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    std::filesystem::create_directories(Backing(ntfs_) / GvUtf16ToUtf8(folder.substr(1)));
    ASSERT_EQ(WorkerWrites(AddQuota(ntfs_, folder, 1 << 20)), STATUS_SUCCESS);
  }
  ASSERT_EQ(WorkerWrites(system), STATUS_SUCCESS);  // the same slot again
  ASSERT_GT(std::filesystem::file_size(QuotaFile()), 8 * QUOTA_FILE_SLOT_BYTES);
  EXPECT_GE(OnDisk(ntfs_, "WINNT"), 5 * 4096) << "the quota file really lies in the folder";
  EXPECT_EQ(Used(system), 0) << "the worker's writes to its own file were charged";
  {
    std::lock_guard<std::mutex> lock(recorded_lock);
    EXPECT_TRUE(recorded_saves.empty()) << "a charge of the worker's writes asked for a save";
  }
  // The object is live: a user's file in the same folder is charged.
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\WINNT\\user.txt", FILE_CREATE);
  ASSERT_EQ(Write(f, 0, 4096), STATUS_SUCCESS);
  Close(f);
  EXPECT_EQ(Used(system), 4096);
  EXPECT_EQ(Used(system), OnDisk(ntfs_, "WINNT") - OnDisk(ntfs_, "WINNT/system32"));
}

TEST_P(IoTest, TheMachineWideObjectChargesEveryVolume) {
  FILE_QUOTA* all = AddQuota(nullptr, u"", 16384);
  FILE_OBJECT* c = OpenFile(ntfs_, u"\\x", FILE_CREATE);
  FILE_OBJECT* d = OpenFile(fat_, u"\\y", FILE_CREATE);
  ASSERT_EQ(Write(c, 0, 8192), STATUS_SUCCESS);
  ASSERT_EQ(Write(d, 0, 8192), STATUS_SUCCESS);
  EXPECT_EQ(Write(d, 8192, 1), STATUS_QUOTA_EXCEEDED);
  Close(c);
  Close(d);
  EXPECT_EQ(Used(all), 16384);
}

TEST_P(IoTest, EightWritersUnderOneObjectAndTwoOnOneFileLeaveUsageEqualToTheDisk) {
  std::filesystem::create_directories(Backing(ntfs_) / "conc");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\conc", int64_t{1} << 40);
  FILE_OBJECT* shared_a = OpenFile(ntfs_, u"\\conc\\shared", FILE_CREATE);
  FILE_OBJECT* shared_b = OpenFile(ntfs_, u"\\conc\\shared", FILE_OPEN);
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      FILE_OBJECT* f = t < 8 ? OpenFile(ntfs_, u"\\conc\\f" + std::u16string(1, u'0' + t), FILE_CREATE)
                             : (t == 8 ? shared_a : shared_b);
      uint32_t seed = 12345u + static_cast<uint32_t>(t);
      for (int i = 0; i < 40; ++i) {
        seed = seed * 1103515245u + 12345u;
        LONGLONG offset = (seed >> 8) % 200000;
        size_t length = 1 + (seed >> 4) % 9000;
        EXPECT_EQ(Write(f, offset, length), STATUS_SUCCESS);
        if (i % 13 == 12) EXPECT_EQ(SetEof(f, offset / 2), STATUS_SUCCESS);
      }
      if (t < 8) Close(f);
    });
  }
  for (auto& th : threads) th.join();
  Close(shared_a);
  Close(shared_b);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "conc"));
}

// Holds one request of one file in its post routine (its growth on disk,
// not yet charged) until the test lets it go.
struct PostGate {
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline FILE_OBJECT* file = nullptr;
  static inline bool entered = false;
  static inline bool open = false;

  static inline POST_ROUTINE routine = nullptr;

  // Holds the file's next write or size change, or the next request that
  // completes with `post`.
  static void Arm(FILE_OBJECT* held, POST_ROUTINE post = nullptr) {
    std::lock_guard<std::mutex> hold(lock);
    file = held;
    routine = post;
    entered = false;
    open = false;
    post_routine_hook = [](POST_ARG* arg) {
      bool growth = arg->post == write_post || arg->post == set_info_post;
      if (arg->file != file || (routine ? arg->post != routine : !growth)) return;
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

// Growth admitted and not yet charged, held for the object's first entry.
int64_t Reserved(FILE_QUOTA* q, uint32_t index = 0) {
  acquire_global_mutex();
  int64_t reserved = q->reserved[index];
  release_global_mutex();
  return reserved;
}

// Two files under one quota grow at once: the first one's growth is
// admitted and on its way (held in its completion, before it is charged)
// when the second asks for room. The room the first was admitted for is
// taken, so together they never pass limit plus overdraft; once the first
// is charged the rest of the room is there. Usage and its thresholds move
// only with the charge. An allocation past the end holds no space on this
// volume (it counts a file's allocation by its size): its reservation is
// given back whole.
TEST_P(IoTest, GrowthAdmittedToOneFileIsReservedUntilChargedSoNoOtherFileTakesTheSameRoom) {
  struct Case {
    const char* what;
    NTSTATUS (IoTest::*grow)(FILE_OBJECT*, LONGLONG);
    int64_t charged;  // what the first file's growth to 12288 holds
  };
  const Case cases[] = {
      {"write", &IoTest::WriteTo, 12288},
      {"end of file", &IoTest::SetEof, 12288},
      {"allocation", &IoTest::SetAllocation, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "room" + std::to_string(round++);
    const std::u16string object = u"\\" + GvUtf8ToUtf16(folder);
    std::filesystem::create_directories(Backing(ntfs_) / folder);
    FILE_QUOTA* q = AddQuota(ntfs_, object, 16384, 4096);  // room for 20480
    acquire_global_mutex();
    q->entries[0].thresh_percent[0] = 50;  // crossed by a charge past 8192
    release_global_mutex();
    size_t crossings = MessagesOfType(eGVMsgThresholdExceeded);
    FILE_OBJECT* a = OpenFile(ntfs_, object + u"\\a", FILE_CREATE);
    FILE_OBJECT* b = OpenFile(ntfs_, object + u"\\b", FILE_CREATE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    PostGate::Arm(a);
    NTSTATUS first = STATUS_UNSUCCESSFUL;
    std::thread writer([&] { first = (this->*c.grow)(a, 12288); });
    PostGate::WaitEntered();
    EXPECT_EQ(Reserved(q), 12288);
    EXPECT_EQ((this->*c.grow)(b, 12288), STATUS_QUOTA_EXCEEDED) << "the room reserved for a was given to b";
    EXPECT_EQ(Used(q), 0) << "a reservation is not usage";
    EXPECT_EQ(MessagesOfType(eGVMsgThresholdExceeded), crossings) << "a reservation crossed a threshold";
    PostGate::Open();
    writer.join();
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(Reserved(q), 0);
    EXPECT_EQ(Used(q), c.charged);
    EXPECT_EQ(MessagesOfType(eGVMsgThresholdExceeded), crossings + (c.charged > 8192 ? 1 : 0));
    EXPECT_EQ((this->*c.grow)(b, 20480 - c.charged), STATUS_SUCCESS);
    EXPECT_EQ((this->*c.grow)(b, 20480 - c.charged + 1), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(Reserved(q), 0);
    Close(a);
    Close(b);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, folder));
    EXPECT_LE(Used(q), 20480);
  }
}

// A file moved into a quota folder holds its allocation there from the
// check of the rename until it is charged: a write into the folder while
// the rename is on its way (done on disk, not yet charged) gets only the
// room the file leaves.
TEST_P(IoTest, AFileMovedIntoAFolderHoldsItsRoomThereUntilTheMoveIsCharged) {
  std::filesystem::create_directories(Backing(ntfs_) / "from");
  std::filesystem::create_directories(Backing(ntfs_) / "to");
  AddQuota(ntfs_, u"\\from", 1 << 20);
  FILE_QUOTA* to = AddQuota(ntfs_, u"\\to", 16384);
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\from\\f", FILE_CREATE);
  FILE_OBJECT* g = OpenFile(ntfs_, u"\\to\\g", FILE_CREATE);
  ASSERT_EQ(WriteTo(f, 8192), STATUS_SUCCESS);
  PostGate::Arm(f, rename_post);
  NTSTATUS moved = STATUS_UNSUCCESSFUL;
  std::thread mover([&] { moved = Rename(f, u"\\to\\f"); });
  PostGate::WaitEntered();
  EXPECT_EQ(Reserved(to), 8192);
  EXPECT_EQ(WriteTo(g, 12288), STATUS_QUOTA_EXCEEDED) << "the moved file's room was given to a write";
  PostGate::Open();
  mover.join();
  EXPECT_EQ(moved, STATUS_SUCCESS);
  EXPECT_EQ(Reserved(to), 0);
  EXPECT_EQ(Used(to), 8192);
  // A move refused below (its name is taken) gives the room back.
  FILE_OBJECT* h = OpenFile(ntfs_, u"\\from\\h", FILE_CREATE);
  ASSERT_EQ(WriteTo(h, 4096), STATUS_SUCCESS);
  EXPECT_EQ(Rename(h, u"\\to\\g"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Reserved(to), 0);
  Close(h);
  EXPECT_EQ(WriteTo(g, 8192), STATUS_SUCCESS);
  EXPECT_EQ(WriteTo(g, 12288), STATUS_QUOTA_EXCEEDED);
  Close(f);
  Close(g);
  EXPECT_EQ(Used(to), OnDisk(ntfs_, "to"));
}

// The same for an owner change: the new owner's entry holds the file's
// allocation from the check until the change is charged.
TEST_P(IoTest, AFileGivenToAnOwnerHoldsItsRoomInTheOwnersEntryUntilCharged) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  constexpr int kOther = 4242;
  std::filesystem::create_directories(Backing(ntfs_) / "own");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\own", 1 << 20);  // entry 0: general
  SID other = GvUserSid(kOther);
  FilterTest::AddEntry(q, 16384, 0, &other);  // entry 1
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\own\\f", FILE_CREATE, kReadWrite | 0x00080000 /* WRITE_OWNER */);
  FILE_OBJECT* g = OpenFile(ntfs_, u"\\own\\g", FILE_CREATE);
  ASSERT_EQ(chown((Backing(ntfs_) / "own/g").c_str(), kOther, kOther), 0);  // before the filter reads it
  ASSERT_EQ(WriteTo(f, 8192), STATUS_SUCCESS);
  ASSERT_EQ(WriteTo(g, 4096), STATUS_SUCCESS);
  ASSERT_EQ(Used(q, 1), 4096);
  uint8_t descriptor[256] = {};
  ASSERT_GT(GvBuildSelfRelativeDescriptor(&other, nullptr, false, descriptor, sizeof descriptor), 0u);
  PostGate::Arm(f, set_owner_post);
  NTSTATUS given = STATUS_UNSUCCESSFUL;
  std::thread giver([&] {
    given = Send(f, IRP_MJ_SET_SECURITY, [&](IO_STACK_LOCATION* s) {
      s->Parameters.SetSecurity.SecurityInformation = OWNER_SECURITY_INFORMATION;
      s->Parameters.SetSecurity.SecurityDescriptor = descriptor;
    });
  });
  PostGate::WaitEntered();
  EXPECT_EQ(Reserved(q, 1), 8192);
  EXPECT_EQ(WriteTo(g, 12288), STATUS_QUOTA_EXCEEDED) << "the given file's room went to the owner's write";
  PostGate::Open();
  giver.join();
  EXPECT_EQ(given, STATUS_SUCCESS);
  EXPECT_EQ(Reserved(q, 1), 0);
  EXPECT_EQ(Used(q, 1), 12288);
  EXPECT_EQ(WriteTo(g, 8192), STATUS_SUCCESS);
  EXPECT_EQ(WriteTo(g, 8193), STATUS_QUOTA_EXCEEDED);
  Close(f);
  Close(g);
  EXPECT_EQ(Used(q, 0), OnDisk(ntfs_, "own"));
  EXPECT_EQ(Used(q, 1), OnDisk(ntfs_, "own"));
}

// Grows f to 8192 while `change` is made to the table (under the mutex)
// between the growth's check and its charge; returns the write's status.
template <typename Change>
NTSTATUS WhileHeld(IoTest* t, FILE_OBJECT* f, Change change) {
  PostGate::Arm(f);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  std::thread writer([&] { status = t->WriteTo(f, 8192); });
  PostGate::WaitEntered();
  acquire_global_mutex();
  change();
  release_global_mutex();
  PostGate::Open();
  writer.join();
  return status;
}

// Grows the test's file f to 8192 through a handle opened for reading only,
// which the file system below refuses after the filter admitted it.
NTSTATUS AsReader(IoTest* t, NTSTATUS (IoTest::*grow)(FILE_OBJECT*, LONGLONG)) {
  FILE_OBJECT* reader = t->Create(t->ntfs_, t->object_ + u"\\f", FILE_READ_DATA, FILE_OPEN).file;
  if (!reader) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = (t->*grow)(reader, 8192);
  t->Close(reader);
  return status;
}

// A request admitted and then ended without its charge gives its room back:
// refused by the file system below, or its completion unable to be set up.
// So does one whose entry was deleted or its limit changed while it was on
// its way. The room is whole again afterwards.
TEST_P(IoTest, ARequestThatEndsWithoutItsChargeGivesItsReservationBack) {
  struct Case {
    const char* what;
    // Sends the admitted growth of f (to 8192) and says what it must return.
    NTSTATUS (*send)(IoTest* test, FILE_OBJECT* f, FILE_QUOTA* q);
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"a write the file system refuses",
       [](IoTest* t, FILE_OBJECT*, FILE_QUOTA*) { return AsReader(t, &IoTest::WriteTo); },
       STATUS_ACCESS_DENIED},
      {"a size change the file system refuses",
       [](IoTest* t, FILE_OBJECT*, FILE_QUOTA*) { return AsReader(t, &IoTest::SetEof); },
       STATUS_ACCESS_DENIED},
      {"a write whose completion cannot be set up",
       [](IoTest* t, FILE_OBJECT* f, FILE_QUOTA*) {
         // A first request builds the file's list; then the completion's
         // context is the next request's first allocation.
         EXPECT_EQ(t->Write(f, 0, 0), STATUS_SUCCESS);
         GvPoolFailNth(1, true);
         NTSTATUS status = t->Write(f, 0, 8192);
         GvPoolFailReset();
         return status;
       },
       STATUS_INSUFFICIENT_RESOURCES},
      {"a write whose entry's limit is lowered meanwhile",
       [](IoTest* t, FILE_OBJECT* f, FILE_QUOTA* q) {
         return WhileHeld(t, f, [q] { q->entries[0].perm_quota = 12288; });
       },
       STATUS_SUCCESS},
      {"a write whose entry is deleted meanwhile",
       [](IoTest* t, FILE_OBJECT* f, FILE_QUOTA* q) {
         return WhileHeld(t, f, [q] { q->entries[0].flags |= QE_DISABLED; });
       },
       STATUS_SUCCESS},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "back" + std::to_string(round++);
    object_ = u"\\" + GvUtf8ToUtf16(folder);
    std::filesystem::create_directories(Backing(ntfs_) / folder);
    FILE_QUOTA* q = AddQuota(ntfs_, object_, 16384);
    FILE_OBJECT* f = OpenFile(ntfs_, object_ + u"\\f", FILE_CREATE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(c.send(this, f, q), c.expected);
    EXPECT_EQ(Reserved(q), 0) << "the reservation outlived its request";
    if (Flags(q) & QE_DISABLED) continue;  // nothing is charged to it any more
    EXPECT_EQ(Used(q), OnDisk(ntfs_, folder));
    // The whole room is there for another file.
    acquire_global_mutex();
    int64_t room = q->entries[0].perm_quota - q->entries[0].used_quota;
    release_global_mutex();
    FILE_OBJECT* g = OpenFile(ntfs_, object_ + u"\\g", FILE_CREATE);
    EXPECT_EQ(WriteTo(g, room), STATUS_SUCCESS);
    EXPECT_EQ(WriteTo(g, room + 4096), STATUS_QUOTA_EXCEEDED);
    Close(g);
    Close(f);
    EXPECT_EQ(Used(q), OnDisk(ntfs_, folder));
  }
}

// The file system allocates whole clusters: growth is checked and reserved
// as the end rounded up to the volume's cluster, which is what is charged,
// so a write of a byte is not let past a limit by the cluster it takes.
// Volumes of a small and a large cluster.
TEST_P(IoTest, GrowthIsCheckedAndReservedInWholeClusters) {
  struct Case {
    const char* what;
    bool fat;
    ULONG cluster;
  };
  const Case cases[] = {{"NTFS, 4 KiB clusters", false, 4096}, {"FAT, 32 KiB clusters", true, 32768}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string letter = "E" + std::to_string(round);
    std::u16string device = u"\\Device\\Harddisk" + GvUtf8ToUtf16(std::to_string(5 + round)) + u"\\Partition1";
    ++round;
    // Mounted, and its quota load done, with the file system completing at
    // once: the load's own opens would otherwise wait on the queue they run on.
    GvHostFsSetPendingCompletion(false);
    DEVICE_OBJECT* volume = MountVolume(device.c_str(), letter.c_str(), c.fat, c.cluster);
    wait_for_quota_checks();
    GvHostFsSetPendingCompletion(GetParam());
    ASSERT_NE(FilterOf(volume), nullptr);
    const int64_t unit = c.cluster;
    std::filesystem::create_directories(root_.path() / "disks" / letter / "q");
    auto on_disk = [&] {
      int64_t total = 0;
      for (auto& e : std::filesystem::directory_iterator(root_.path() / "disks" / letter / "q"))
        total += (static_cast<int64_t>(e.file_size()) + unit - 1) / unit * unit;
      return total;
    };
    // Room for two and a half clusters; overdraft half a cluster more.
    FILE_QUOTA* q = AddQuota(volume, u"\\q", 2 * unit + unit / 2, unit / 4);
    FILE_OBJECT* a = OpenFile(volume, u"\\q\\a", FILE_CREATE);
    FILE_OBJECT* b = OpenFile(volume, u"\\q\\b", FILE_CREATE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Write(a, 0, 100), STATUS_SUCCESS);
    EXPECT_EQ(Used(q), unit);
    ASSERT_EQ(Write(a, unit, 1), STATUS_SUCCESS);
    EXPECT_EQ(Used(q), 2 * unit);
    // One more byte in a new cluster of either file would hold three.
    EXPECT_EQ(Write(b, 0, 1), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(Write(a, 2 * unit, 1), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(SetEof(b, 1), STATUS_QUOTA_EXCEEDED);
    // Inside a's last cluster there is room.
    EXPECT_EQ(Write(a, unit + 1, static_cast<size_t>(unit - 1)), STATUS_SUCCESS);
    EXPECT_EQ(Used(q), 2 * unit);
    // A byte admitted holds the whole cluster it will be charged until then.
    acquire_global_mutex();
    q->entries[0].perm_quota = 3 * unit;
    release_global_mutex();
    PostGate::Arm(b);
    NTSTATUS first = STATUS_UNSUCCESSFUL;
    std::thread writer([&] { first = Write(b, 0, 1); });
    PostGate::WaitEntered();
    EXPECT_EQ(Reserved(q), unit);
    PostGate::Open();
    writer.join();
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(Reserved(q), 0);
    Close(a);
    Close(b);
    EXPECT_EQ(Used(q), on_disk());
    EXPECT_EQ(Used(q), 3 * unit);
  }
}

// A file whose request cannot be made ready (its applicable list, built at
// its first request or again after a quota was added above it, cannot be
// allocated) takes no space unchecked: whichever allocation fails, growth
// past the limit is refused and the usage stays the allocation on disk.
TEST_P(IoTest, GrowthIsRefusedWhenTheFilesQuotasCannotBeFound) {
  struct Case {
    const char* what;
    bool added_later;  // the quota is added after the file's list was built
    NTSTATUS (IoTest::*grow)(FILE_OBJECT*, LONGLONG);
  };
  const Case cases[] = {
      {"a write, list built at its first request", false, &IoTest::WriteTo},
      {"a size change, list built at its first request", false, &IoTest::SetEof},
      {"a write, list built again after a quota was added", true, &IoTest::WriteTo},
      {"a size change, list built again after a quota was added", true, &IoTest::SetEof},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (ULONG n = 1; n <= 24; ++n) {
      SCOPED_TRACE(n);
      const std::string folder = "short" + std::to_string(round++);
      const std::u16string object = u"\\" + GvUtf8ToUtf16(folder);
      std::filesystem::create_directories(Backing(ntfs_) / folder);
      FILE_QUOTA* q = c.added_later ? nullptr : AddQuota(ntfs_, object, 16384);
      FILE_OBJECT* f = OpenFile(ntfs_, object + u"\\f", FILE_CREATE);
      ASSERT_NE(f, nullptr);
      if (c.added_later) {
        ASSERT_EQ(Write(f, 0, 0), STATUS_SUCCESS);  // builds the list: no quota yet
        q = AddQuota(ntfs_, object, 16384);
        acquire_global_mutex();
        mark_lists_stale(q);
        release_global_mutex();
      }
      GvPoolFailNth(n, true);
      NTSTATUS status = (this->*c.grow)(f, 65536);
      GvPoolFailReset();
      EXPECT_NE(status, STATUS_SUCCESS) << "growth past the limit went through";
      EXPECT_EQ(Reserved(q), 0);
      Close(f);
      EXPECT_EQ(Used(q), OnDisk(ntfs_, folder)) << "growth went uncharged";
      EXPECT_LE(OnDisk(ntfs_, folder), 16384);
    }
  }
}

// Writers of their own files under one quota, each until it is refused,
// with the file system completing later on other threads: at the end the
// quota holds and the usage is the allocation on disk.
TEST_P(IoTest, WritersAtOnceUnderOneQuotaNeverTogetherPassLimitAndOverdraft) {
  std::filesystem::create_directories(Backing(ntfs_) / "many");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\many", 40 * 4096, 8 * 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      FILE_OBJECT* f = OpenFile(ntfs_, u"\\many\\f" + std::u16string(1, u'0' + t), FILE_CREATE);
      for (LONGLONG end = 4096; end <= 48 * 4096; end += 4096) {
        NTSTATUS status = t % 2 ? SetEof(f, end) : Write(f, end - 4096, 4096);
        if (status == STATUS_QUOTA_EXCEEDED) break;
        EXPECT_EQ(status, STATUS_SUCCESS);
      }
      Close(f);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Reserved(q), 0);
  EXPECT_EQ(Used(q), OnDisk(ntfs_, "many"));
  EXPECT_LE(Used(q), 48 * 4096);
}

}  // namespace
}  // namespace gvfilter_test

namespace gvfilter_test {
namespace {

TEST_P(IoTest, AnOwnerChangeMovesTheFileFromOneOwnerEntryToTheOther) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  std::filesystem::create_directories(Backing(ntfs_) / "own");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\own", 1 << 20);  // entry 0: general
  SID root = GvLocalSystemSid();
  SID other = GvUserSid(4242);
  FilterTest::AddEntry(q, 1 << 20, 0, &root);  // entry 1
  FilterTest::AddEntry(q, 4096, 0, &other);    // entry 2
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\own\\f", FILE_CREATE, kReadWrite | 0x00080000 /* WRITE_OWNER */);
  ASSERT_EQ(Write(f, 0, 8192), STATUS_SUCCESS);
  EXPECT_EQ(Used(q, 0), 8192);
  EXPECT_EQ(Used(q, 1), 8192);
  EXPECT_EQ(Used(q, 2), 0);

  auto give = [&](const SID& owner) {
    uint8_t descriptor[256] = {};
    EXPECT_GT(GvBuildSelfRelativeDescriptor(&owner, nullptr, false, descriptor, sizeof descriptor), 0u);
    return Send(f, IRP_MJ_SET_SECURITY, [&](IO_STACK_LOCATION* s) {
      s->Parameters.SetSecurity.SecurityInformation = OWNER_SECURITY_INFORMATION;
      s->Parameters.SetSecurity.SecurityDescriptor = descriptor;
    });
  };
  EXPECT_EQ(give(other), STATUS_QUOTA_EXCEEDED) << "the new owner's entry has no room";
  EXPECT_EQ(Used(q, 1), 8192);
  ASSERT_EQ(SetEof(f, 4096), STATUS_SUCCESS);
  ASSERT_EQ(give(other), STATUS_SUCCESS);
  EXPECT_EQ(Used(q, 0), 4096) << "the general entry keeps the file";
  EXPECT_EQ(Used(q, 1), 0);
  EXPECT_EQ(Used(q, 2), 4096);
  Close(f);
}

TEST_P(IoTest, AnOwnerChangeFiresNoThresholdOfAnEntryWhoseUsageStays) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  std::filesystem::create_directories(Backing(ntfs_) / "own");
  FILE_QUOTA* q = AddQuota(ntfs_, u"\\own", 16384);  // entry 0: general
  SID root = GvLocalSystemSid();
  SID other = GvUserSid(4242);
  FilterTest::AddEntry(q, 1 << 20, 0, &root);  // entry 1
  FilterTest::AddEntry(q, 16384, 0, &other);   // entry 2
  acquire_global_mutex();
  for (uint32_t i = 0; i < 3; ++i) q->entries[i].thresh_percent[0] = 50;
  release_global_mutex();
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\own\\f", FILE_CREATE, kReadWrite | 0x00080000 /* WRITE_OWNER */);
  ASSERT_EQ(Write(f, 0, 12288), STATUS_SUCCESS);
  EXPECT_EQ(MessagesOfType(eGVMsgThresholdExceeded), 1u) << "the general entry crossed 50%";
  EXPECT_NE(Flags(q, 0) & qe_threshold_mark(1), 0);

  // The owner's entries swap the file; the general entry keeps it, latched.
  for (const SID* owner : {&other, &root, &other}) {
    uint8_t descriptor[256] = {};
    ASSERT_GT(GvBuildSelfRelativeDescriptor(owner, nullptr, false, descriptor, sizeof descriptor), 0u);
    ASSERT_EQ(Send(f, IRP_MJ_SET_SECURITY,
                   [&](IO_STACK_LOCATION* s) {
                     s->Parameters.SetSecurity.SecurityInformation = OWNER_SECURITY_INFORMATION;
                     s->Parameters.SetSecurity.SecurityDescriptor = descriptor;
                   }),
              STATUS_SUCCESS);
  }
  EXPECT_EQ(Used(q, 0), 12288);
  EXPECT_EQ(Used(q, 1), 0);
  EXPECT_EQ(Used(q, 2), 12288);
  EXPECT_NE(Flags(q, 0) & qe_threshold_mark(1), 0) << "the general entry stays latched";
  // Entry 2 crossed its own threshold twice (it got the file, lost it, got
  // it back); the general entry never again.
  EXPECT_EQ(MessagesOfType(eGVMsgThresholdExceeded), 3u);
  Close(f);
}

}  // namespace
}  // namespace gvfilter_test
