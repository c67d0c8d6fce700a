/*
 * Drives the host file system with requests sent through the fixture and compares three views of
 * the result: the answers it gives, the header shared by the opens of a file, and the backing
 * folder on the host. Tests usually seed files straight on the host, act through the volume and
 * then look from both sides. Many run a table of cases against one volume, so what a case closes
 * or removes decides what the next one meets. The listing tests also count folder reads through a
 * replacement of fdopendir, which counts on the thread that switched it on. Tests that mount disks
 * or change owners skip without root.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>
#include <set>

#include <dirent.h>
#include <dlfcn.h>

#include "HostFsFixture.h"

namespace {
// Folder listings started on the thread while it counts them (every listing
// of a host folder starts with fdopendir).
thread_local bool count_listings = false;
// Per thread like the switch above, so listings done by other threads are not counted. A test
// resets it to 0 before switching counting on.
thread_local int listings = 0;
}  // namespace

// Has C linkage and the library function's exact signature, so calls that bind to this name at
// load time come here first and are then passed on unchanged.
extern "C" DIR* fdopendir(int fd) {
  using Real = DIR* (*)(int);
  // RTLD_NEXT finds the next definition after this one, the C library's. A plain call to fdopendir
  // would come back here without end. The static is looked up once, on the first call.
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdopendir"));
  if (count_listings) ++listings;
  return real(fd);
}

namespace hostfs_test {
namespace {

// ---- Sizes and allocation ------------------------------------------------------

struct ClusterCase {
  // One run of the size test: the kind of volume, the cluster size asked for, and the size the
  // volume must then report and round to.
  bool fat;
  ULONG cluster;  // 0: the file system's default
  LONGLONG expected_cluster;
};

class SizesTest : public HostFsTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(SizesTest, CreateWriteReadExtendTruncateKeepAllocationRounded) {
  const ClusterCase& c = GetParam();
  // A case with its own cluster size mounts a third volume on folder "E", which teardown dismounts
  // with the others. A case with 0 uses a standing volume.
  DEVICE_OBJECT* volume = c.cluster ? MountVolume(u"\\Device\\Harddisk2\\Partition1", "E", c.fat, c.cluster)
                                    : (c.fat ? fat_ : ntfs_);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(GvHostFsClusterSize(volume), static_cast<ULONG>(c.expected_cluster));
  // Rounds up to whole clusters, and 0 stays 0. For 5000 bytes: 8192 with clusters of 4096, 5120
  // with 512, and one full cluster with 32768 or 65536.
  auto round = [&](LONGLONG size) { return (size + c.expected_cluster - 1) / c.expected_cluster * c.expected_cluster; };

  Opened f = Create(volume, u"\\data.bin", kReadWrite, FILE_CREATE);
  ASSERT_EQ(f.status, STATUS_SUCCESS);
  EXPECT_EQ(f.information, FILE_CREATED);
  // An empty file occupies no cluster at all, not one.
  EXPECT_EQ(Standard(f.file).AllocationSize.QuadPart, 0);

  std::string data(5000, 'a');
  ULONG_PTR written = 0;
  ASSERT_EQ(Write(f.file, 0, data, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 5000u);
  FILE_STANDARD_INFORMATION info = Standard(f.file);
  EXPECT_EQ(info.EndOfFile.QuadPart, 5000);
  EXPECT_EQ(info.AllocationSize.QuadPart, round(5000));
  // The header must follow the write by itself, since code that holds the file object can read
  // these sizes without sending a query.
  EXPECT_EQ(Header(f.file)->FileSize.QuadPart, 5000);
  EXPECT_EQ(Header(f.file)->AllocationSize.QuadPart, round(5000));

  // Extending past the end leaves a hole that reads as zeros.
  ASSERT_EQ(Write(f.file, 70000, "tail"), STATUS_SUCCESS);
  EXPECT_EQ(Standard(f.file).EndOfFile.QuadPart, 70004);
  // The hole counts as allocated: the figure comes from the end of file, not from the blocks the
  // host uses. With clusters of 4096, 70004 bytes give 18 clusters, 73728 bytes.
  EXPECT_EQ(Standard(f.file).AllocationSize.QuadPart, round(70004));
  EXPECT_EQ(Header(f.file)->AllocationSize.QuadPart, round(70004));
  std::string back;
  // Straddles the old end at 5000: bytes 4998 and 4999 are written data, the next two belong to
  // the hole.
  ASSERT_EQ(Read(f.file, 4998, 4, &back), STATUS_SUCCESS);
  // The explicit length is needed because a string built from the bare literal would stop at its
  // first zero.
  EXPECT_EQ(back, std::string("aa\0\0", 4));
  // A read that starts before the end and runs past it succeeds with fewer bytes; one that starts
  // exactly at the end fails with STATUS_END_OF_FILE, as the next read shows.
  ASSERT_EQ(Read(f.file, 70000, 100, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, "tail");
  EXPECT_EQ(Read(f.file, 70004, 10, &back), STATUS_END_OF_FILE);

  // Appending at the end-of-file marker.
  ASSERT_EQ(Write(f.file, -1, "!!"), STATUS_SUCCESS);
  // The offset -1 is a request to append, not a position: two bytes land at 70004.
  EXPECT_EQ(Standard(f.file).EndOfFile.QuadPart, 70006);

  ASSERT_EQ(SetEof(f.file, 100), STATUS_SUCCESS);
  // Cutting the file gives clusters back: 100 bytes need one cluster in every configuration here.
  EXPECT_EQ(Standard(f.file).AllocationSize.QuadPart, round(100));
  EXPECT_EQ(Header(f.file)->FileSize.QuadPart, 100);
  FILE_ALLOCATION_INFORMATION alloc{};
  // An allocation below the end of file truncates the file, so 0 empties it and both sizes drop to
  // 0.
  alloc.AllocationSize.QuadPart = 0;
  ASSERT_EQ(SetInfo(f.file, FileAllocationInformation, &alloc, sizeof alloc), STATUS_SUCCESS);
  EXPECT_EQ(Standard(f.file).EndOfFile.QuadPart, 0);
  EXPECT_EQ(Header(f.file)->AllocationSize.QuadPart, 0);
  Close(f.file);
}

// The header's sizes follow the writes without asking the host: writers on
// several handles extend one file while other threads open it anew (an open
// reads the size from the host) and cut it back; whenever all have stopped,
// the header says what the host file is.
TEST_F(HostFsTest, TheHeaderKeepsTheHostSizeUnderWritersOpensAndTruncates) {
  // Stays open through all rounds, so the header under test lives on while the other handles come
  // and go.
  Opened first = Create(ntfs_, u"\\grow.bin", kReadWrite, FILE_CREATE);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  std::filesystem::path host = root_.path() / "disks" / "C" / "grow.bin";
  auto host_size = [&] { return static_cast<LONGLONG>(std::filesystem::file_size(host)); };
  for (int round = 0; round < 20; ++round) {
    std::vector<FILE_OBJECT*> writers;
    for (int i = 0; i < 4; ++i) {
      Opened w = Create(ntfs_, u"\\grow.bin", kReadWrite, FILE_OPEN);
      ASSERT_EQ(w.status, STATUS_SUCCESS);
      writers.push_back(w.file);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < 50; ++k) {
          // Gives each writer its own slots 1000 bytes apart, so writes never overlap: writer 1 at
          // k = 2 in round 0 writes 700 bytes at 9000. The last slot is k = 49 for writer 3, so a
          // round ends at 199700 + round whatever order the threads run in.
          LONGLONG at = (static_cast<LONGLONG>(k) * 4 + i) * 1000 + round;
          EXPECT_EQ(Write(writers[i], at, std::string(700, 'w')), STATUS_SUCCESS);
        }
      });
    threads.emplace_back([&] {  // opens read the size from the host meanwhile
      // Keeps opening until the writers are done. Such an open may read a size that is stale a
      // moment later, and it must not overwrite the larger size a writer has just put in the
      // header.
      while (!stop) {
        Opened r = Create(ntfs_, u"\\grow.bin", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN);
        if (r.status == STATUS_SUCCESS) Close(r.file);
      }
    });
    // The writers are joined before `stop` is set, so opens go on for as long as there are writes
    // to race with.
    for (int i = 0; i < 4; ++i) threads[i].join();
    stop = true;
    threads.back().join();
    // Checked with no thread running; while they run, header and host file may differ for a
    // moment.
    EXPECT_EQ(Header(first.file)->FileSize.QuadPart, host_size()) << "round " << round;
    EXPECT_EQ(Header(first.file)->AllocationSize.QuadPart, (host_size() + 4095) / 4096 * 4096);
    // A cut by one handle, then writes inside and past the new end.
    ASSERT_EQ(SetEof(writers[0], 1000 + round), STATUS_SUCCESS);
    // Six bytes at 10 end at 16, well inside the cut file, so the size must stay at 1000 + round.
    // A header that kept the size of before the cut would show here.
    ASSERT_EQ(Write(writers[1], 10, "inside"), STATUS_SUCCESS);
    EXPECT_EQ(Header(first.file)->FileSize.QuadPart, 1000 + round);
    // Four bytes at 5000 lie past the cut, which is at 1019 at most, so the file grows to exactly
    // 5004. The next round starts from that size.
    ASSERT_EQ(Write(writers[2], 5000, "past"), STATUS_SUCCESS);
    EXPECT_EQ(Header(first.file)->FileSize.QuadPart, 5004);
    EXPECT_EQ(host_size(), 5004);
    for (FILE_OBJECT* w : writers) Close(w);
  }
  Close(first.file);
}

// A write that fills the host disk puts what fits and says so, as the host's
// own short write does; the header follows what landed, the next write past
// it is refused with nothing put, and the data already there can still be
// rewritten. The disk is a small tmpfs mounted for the test (root only).
TEST_F(HostFsTest, AWriteThatFillsTheDiskIsShortAndTheNextIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  std::filesystem::path backing = root_.path() / "disks" / "T";
  std::filesystem::create_directories(backing);
  // Mounted before the volume is made, so the volume's backing folder is the small disk and not
  // the folder underneath it. The 1 MiB write below cannot fit in 256 KiB.
  ASSERT_EQ(mount("tmpfs", backing.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700"), 0)
      << strerror(errno);
  // Declared right after the mount succeeded, so a later failed ASSERT still unmounts. It runs
  // when the test body ends, which is before TearDown dismounts the volume; the lazy detach allows
  // for that order.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }  // the volume may still hold it open
  } unmount{backing.string()};
  DEVICE_OBJECT* volume = MountVolume(u"\\Device\\Harddisk3\\Partition1", "T", false, 0);
  ASSERT_NE(volume, nullptr);
  Opened f = Create(volume, u"\\full.bin", kReadWrite, FILE_CREATE);
  ASSERT_EQ(f.status, STATUS_SUCCESS);
  auto host_size = [&] { return static_cast<ULONG_PTR>(std::filesystem::file_size(backing / "full.bin")); };

  ULONG_PTR written = 0;
  ASSERT_EQ(Write(f.file, 0, std::string(1 << 20, 'f'), &written), STATUS_SUCCESS);
  // The exact count is left open, because the disk also needs room for its own bookkeeping; what
  // matters is that count, host size and header agree.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 1u << 20);
  EXPECT_EQ(written, host_size());
  EXPECT_EQ(Header(f.file)->FileSize.QuadPart, static_cast<LONGLONG>(written));
  EXPECT_EQ(Header(f.file)->AllocationSize.QuadPart, static_cast<LONGLONG>((written + 4095) / 4096 * 4096));
  EXPECT_EQ(Standard(f.file).EndOfFile.QuadPart, static_cast<LONGLONG>(written));

  // Starts at 1 so that the 0 checked below has to come from the call.
  ULONG_PTR more = 1;
  EXPECT_EQ(Write(f.file, static_cast<LONGLONG>(written), std::string(4096, 'g'), &more), STATUS_DISK_FULL);
  EXPECT_EQ(more, 0u);
  EXPECT_EQ(host_size(), written);
  EXPECT_EQ(Header(f.file)->FileSize.QuadPart, static_cast<LONGLONG>(written));

  // Needs no new space, since these blocks are already the file's. The sixth byte read back is
  // still an 'f' from the first write, so only five bytes changed.
  ASSERT_EQ(Write(f.file, 0, "again"), STATUS_SUCCESS);
  std::string back;
  ASSERT_EQ(Read(f.file, 0, 6, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, "againf");
  Close(f.file);
}

INSTANTIATE_TEST_SUITE_P(Clusters, SizesTest,
                         ::testing::Values(ClusterCase{false, 0, 4096}, ClusterCase{true, 0, 32768},
                                           ClusterCase{false, 512, 512}, ClusterCase{true, 65536, 65536}),
                         [](const ::testing::TestParamInfo<ClusterCase>& info) {
                           // Builds names such as Ntfs4096 and Fat65536. gtest requires them to be
                           // unique and free of punctuation.
                           return std::string(info.param.fat ? "Fat" : "Ntfs") +
                                  std::to_string(info.param.expected_cluster);
                         });

TEST_F(HostFsTest, DispositionsOpenCreateOverwriteAndSupersede) {
  struct Case {
    ULONG disposition;
    bool exists;
    NTSTATUS status;
    ULONG_PTR information;
    // The host file's size afterwards, or -1 when there must be no file.
    LONGLONG size_after;
  } cases[] = {
      {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, -1},
      {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, 10},
      {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, 10},
      {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, 0},
      {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, 10},
      {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, 0},
      {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, -1},
      {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
      {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
      {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, 0},
      {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, 0},
  };
  // Gives each case a file name of its own, so one case's result cannot be another's starting
  // state.
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(n++);
    if (c.exists) WriteHostFile(Backing(ntfs_) / name, 10);
    // Asks for read access alone, even for the dispositions that empty the file: the truncation
    // comes from the disposition, not from write access on the handle.
    Opened o = Create(ntfs_, u"\\" + GvUtf8ToUtf16(name), FILE_READ_DATA, c.disposition);
    EXPECT_EQ(o.status, c.status) << name;
    if (o.file) {
      EXPECT_EQ(o.information, c.information) << name;
      Close(o.file);
    }
    // With an error code, a missing file turns into -1 instead of an exception.
    std::error_code ec;
    auto size = std::filesystem::file_size(Backing(ntfs_) / name, ec);
    EXPECT_EQ(ec ? -1 : static_cast<LONGLONG>(size), c.size_after) << name;
  }
}

TEST_F(HostFsTest, DirectoriesOpenWithAndWithoutDirectoryOption) {
  Opened d = Create(ntfs_, u"\\Folder", FILE_READ_DATA, FILE_CREATE, FILE_DIRECTORY_FILE);
  ASSERT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_directory(Backing(ntfs_) / "Folder"));
  EXPECT_TRUE(Standard(d.file).Directory);
  Close(d.file);
  // A folder opens without the directory option, like a backup-semantics open.
  Opened plain = Create(ntfs_, u"\\folder", FILE_READ_ATTRIBUTES, FILE_OPEN);
  // The name was asked for as "folder" and the host has "Folder", so this also shows a case-blind
  // lookup.
  ASSERT_EQ(plain.status, STATUS_SUCCESS);
  FILE_BASIC_INFORMATION basic{};
  ASSERT_EQ(Query(plain.file, FileBasicInformation, &basic), STATUS_SUCCESS);
  EXPECT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  Close(plain.file);
  EXPECT_EQ(Create(ntfs_, u"\\Folder", FILE_READ_DATA, FILE_OPEN, FILE_NON_DIRECTORY_FILE).status,
            STATUS_FILE_IS_A_DIRECTORY);
  WriteHostFile(Backing(ntfs_) / "file", 1);
  EXPECT_EQ(Create(ntfs_, u"\\file", FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE).status, STATUS_NOT_A_DIRECTORY);
  // FILE_OPEN_IF may create the last name of a path only. A missing folder on the way, or a file
  // standing where a folder should be, gives the path error instead of the name error.
  EXPECT_EQ(Create(ntfs_, u"\\missing\\x", FILE_READ_DATA, FILE_OPEN_IF).status, STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(Create(ntfs_, u"\\file\\x", FILE_READ_DATA, FILE_OPEN_IF).status, STATUS_OBJECT_PATH_NOT_FOUND);

  // A relative open below an open folder; the root opens as "\".
  Opened root = Create(ntfs_, u"\\", FILE_READ_DATA, FILE_OPEN);
  ASSERT_EQ(root.status, STATUS_SUCCESS);
  // The name has no leading backslash because it is resolved from the related file object. The
  // answer below has the spelling stored on the host, not the one asked for.
  Opened child = Create(ntfs_, u"FOLDER", FILE_READ_DATA, FILE_OPEN, 0, kShareAll, root.file);
  ASSERT_EQ(child.status, STATUS_SUCCESS);
  EXPECT_EQ(NameOf(child.file), u"\\Folder");
  // Writing to a file opened for reading is refused.
  Opened ro = Create(ntfs_, u"\\file", FILE_READ_DATA, FILE_OPEN);
  EXPECT_EQ(Write(ro.file, 0, "x"), STATUS_ACCESS_DENIED);
}

// ---- Names without regard to case ----------------------------------------------

TEST_F(HostFsTest, NamesAreUniqueWithoutRegardToCaseOnCreateAndRename) {
  Opened a = Create(ntfs_, u"\\Report.TXT", kReadWrite, FILE_CREATE);
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(Create(ntfs_, u"\\report.txt", kReadWrite, FILE_CREATE).status, STATUS_OBJECT_NAME_COLLISION);
  // Files and folders share one set of names, so a folder cannot take a file's name in another
  // case either.
  EXPECT_EQ(Create(ntfs_, u"\\REPORT.txt", kReadWrite, FILE_CREATE, FILE_DIRECTORY_FILE).status,
            STATUS_OBJECT_NAME_COLLISION);
  Opened again = Create(ntfs_, u"\\REPORT.txt", FILE_READ_DATA, FILE_OPEN_IF);
  ASSERT_EQ(again.status, STATUS_SUCCESS);
  EXPECT_EQ(again.information, FILE_OPENED);
  EXPECT_EQ(again.file->FsContext, a.file->FsContext);  // one file, one header
  EXPECT_EQ(NameOf(again.file), u"\\Report.TXT");
  Close(again.file);

  Opened b = Create(ntfs_, u"\\other", kReadWrite | DELETE, FILE_CREATE);
  ASSERT_EQ(b.status, STATUS_SUCCESS);
  // The collision is with a name that differs in case only, which the host by itself would accept
  // as a second entry.
  EXPECT_EQ(Rename(b.file, u"\\rePORT.txt", false), STATUS_OBJECT_NAME_COLLISION);
  // A file may take its own name in another case.
  Close(a.file);
  Opened self = Create(ntfs_, u"\\report.txt", kReadWrite | DELETE, FILE_OPEN);
  ASSERT_EQ(self.status, STATUS_SUCCESS);
  ASSERT_EQ(Rename(self.file, u"\\REPORT.txt", false), STATUS_SUCCESS);
  EXPECT_EQ(NameOf(self.file), u"\\REPORT.txt");
  // Reads the host folder directly: the rename must change the stored spelling there, without
  // leaving the old one beside it.
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(Backing(ntfs_))) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"REPORT.txt", "other"}));
}

// ---- Share modes ---------------------------------------------------------------

TEST_F(HostFsTest, ShareModesAreEnforcedAcrossOpens) {
  WriteHostFile(Backing(ntfs_) / "shared", 10);
  // A second open must pass in both directions: its access against the first open's sharing, and
  // the first open's access against its own sharing. In the third case the first open shares
  // everything but writes, and the second shares reading only, so it is refused.
  struct Case {
    ACCESS_MASK first_access;
    ULONG first_share;
    ACCESS_MASK second_access;
    ULONG second_share;
    NTSTATUS expected;
  } cases[] = {
      {FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SUCCESS},
      {FILE_READ_DATA, FILE_SHARE_READ, FILE_WRITE_DATA, kShareAll, STATUS_SHARING_VIOLATION},
      {FILE_WRITE_DATA, kShareAll, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
      {FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_WRITE_DATA, kShareAll, STATUS_SUCCESS},
      {FILE_READ_DATA, 0, FILE_READ_DATA, kShareAll, STATUS_SHARING_VIOLATION},
      {FILE_READ_DATA, FILE_SHARE_READ, DELETE, kShareAll, STATUS_SHARING_VIOLATION},
      {FILE_READ_DATA, kShareAll, DELETE, kShareAll, STATUS_SUCCESS},
      // Opens for attributes only are never in conflict.
      {FILE_READ_DATA, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    Opened first = Create(ntfs_, u"\\shared", c.first_access, FILE_OPEN, 0, c.first_share);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    Opened second = Create(ntfs_, u"\\SHARED", c.second_access, FILE_OPEN, 0, c.second_share);
    EXPECT_EQ(second.status, c.expected) << c.first_access << "/" << c.first_share << " then " << c.second_access;
    // Both opens are closed before the next case, since a handle left over would take part in its
    // sharing check.
    if (second.file) Close(second.file);
    Close(first.file);
  }
  // Once the refusing open is cleaned up, the same open succeeds.
  Opened exclusive = Create(ntfs_, u"\\shared", FILE_READ_DATA, FILE_OPEN, 0, 0);
  EXPECT_EQ(Create(ntfs_, u"\\shared", FILE_READ_DATA, FILE_OPEN).status, STATUS_SHARING_VIOLATION);
  // Cleanup alone gives up the sharing claim; the file object has not been closed at this point,
  // and the open below still succeeds.
  ASSERT_EQ(Cleanup(exclusive.file), STATUS_SUCCESS);
  EXPECT_EQ(Create(ntfs_, u"\\shared", FILE_READ_DATA, FILE_OPEN).status, STATUS_SUCCESS);
}

// ---- Rename ----------------------------------------------------------------------

TEST_F(HostFsTest, RenameWithAndWithoutReplace) {
  WriteHostFile(Backing(ntfs_) / "a", 3);
  WriteHostFile(Backing(ntfs_) / "b", 7);
  std::filesystem::create_directories(Backing(ntfs_) / "Sub");
  Opened a = Create(ntfs_, u"\\a", FILE_READ_DATA | DELETE, FILE_OPEN);
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  // "\B" collides with the host's "b" because names match without regard to case. The size of 7
  // checked next shows that the refused rename left the target as it was.
  EXPECT_EQ(Rename(a.file, u"\\B", false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(std::filesystem::file_size(Backing(ntfs_) / "b"), 7u);

  // The target is open: never replaced.
  Opened b = Create(ntfs_, u"\\b", FILE_READ_DATA, FILE_OPEN);
  EXPECT_EQ(Rename(a.file, u"\\b", true), STATUS_ACCESS_DENIED);
  Close(b.file);
  // A folder is never replaced.
  EXPECT_EQ(Rename(a.file, u"\\sub", true), STATUS_ACCESS_DENIED);

  // Works now that the handle on "b" is closed. The old target goes, and the file takes the
  // spelling asked for; the size of 3 proves that it is the content of "a" under the new name.
  ASSERT_EQ(Rename(a.file, u"\\B", true), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "a"));
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "b"));
  EXPECT_EQ(std::filesystem::file_size(Backing(ntfs_) / "B"), 3u);
  EXPECT_EQ(NameOf(a.file), u"\\B");

  // Into a folder by full path, by drive path, and back by a bare name.
  ASSERT_EQ(Rename(a.file, u"\\sub\\moved", false), STATUS_SUCCESS);
  EXPECT_EQ(NameOf(a.file), u"\\Sub\\moved");
  ASSERT_EQ(Rename(a.file, u"\\??\\C:\\sub\\m2", false), STATUS_SUCCESS);
  // A target without a backslash stays in the file's present folder, so m2 becomes m3 inside
  // "Sub".
  ASSERT_EQ(Rename(a.file, u"m3", false), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "Sub" / "m3"));
  EXPECT_EQ(Rename(a.file, u"\\nowhere\\x", false), STATUS_OBJECT_PATH_NOT_FOUND);

  // A folder with an open file below it does not move; once it is closed it does.
  Opened dir = Create(ntfs_, u"\\Sub", FILE_READ_DATA | DELETE, FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_EQ(dir.status, STATUS_SUCCESS);
  // The handle in `a` now stands for Sub\m3, and that open file is what holds the folder in place.
  EXPECT_EQ(Rename(dir.file, u"\\Sub2", false), STATUS_ACCESS_DENIED);
  Close(a.file);
  ASSERT_EQ(Rename(dir.file, u"\\Sub2", false), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "Sub2" / "m3"));
  // A folder cannot move below itself; the host file system would otherwise be asked to make a
  // loop.
  EXPECT_EQ(Rename(dir.file, u"\\Sub2\\inside", false), STATUS_INVALID_PARAMETER);

  // Renaming needs delete access.
  Opened plain = Create(ntfs_, u"\\B", FILE_READ_DATA, FILE_OPEN);
  // The file opened as "a" has moved on, so its earlier name "B" must no longer resolve.
  EXPECT_EQ(plain.status, STATUS_OBJECT_NAME_NOT_FOUND);
  WriteHostFile(Backing(ntfs_) / "c", 1);
  Opened c = Create(ntfs_, u"\\c", FILE_READ_DATA, FILE_OPEN);
  EXPECT_EQ(Rename(c.file, u"\\d", false), STATUS_ACCESS_DENIED);
}

// ---- Deletion ---------------------------------------------------------------------

TEST_F(HostFsTest, DeleteDispositionRemovesAtLastCleanup) {
  WriteHostFile(Backing(ntfs_) / "gone", 5000);
  Opened f = Create(ntfs_, u"\\gone", FILE_READ_DATA | DELETE, FILE_OPEN);
  // Opened before the deletion is set, because afterwards no new open gets in. It shares deletion
  // by default and so can stand beside the handle with delete access.
  Opened other = Create(ntfs_, u"\\gone", FILE_READ_DATA, FILE_OPEN);
  ASSERT_EQ(f.status, STATUS_SUCCESS);
  ASSERT_EQ(other.status, STATUS_SUCCESS);
  EXPECT_EQ(Dispose(other.file, true), STATUS_ACCESS_DENIED);  // no delete access
  ASSERT_EQ(Dispose(f.file, true), STATUS_SUCCESS);
  // The mark is kept on the file object as well as in the answer to a query, and both are set
  // before anything is removed.
  EXPECT_TRUE(f.file->DeletePending);
  EXPECT_TRUE(Standard(f.file).DeletePending);
  // Every create of the name is told the file is going, a create of a new
  // file too (not that the name is taken).
  for (ULONG disposition : {FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE_IF, FILE_SUPERSEDE}) {
    Opened again = Create(ntfs_, u"\\GONE", FILE_READ_DATA | FILE_WRITE_DATA, disposition);
    EXPECT_EQ(again.status, STATUS_DELETE_PENDING) << "disposition " << disposition;
    if (again.file) Close(again.file);
  }
  // Still full size, so the refused overwrite and supersede did not truncate the file on their way
  // to the refusal.
  EXPECT_EQ(std::filesystem::file_size(Backing(ntfs_) / "gone"), 5000u);
  // This handle asked for the deletion, but the file goes with the last cleanup, whichever handle
  // that is: here the close of `other`.
  ASSERT_EQ(Cleanup(f.file), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "gone"));  // another handle is open
  Close(other.file);
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "gone"));
  // Readable after the removal because `f` has had its cleanup but not its close. The header shows
  // that the space has been given back.
  EXPECT_EQ(Header(f.file)->AllocationSize.QuadPart, 0);

  // A disposition can be taken back.
  WriteHostFile(Backing(ntfs_) / "kept", 1);
  Opened k = Create(ntfs_, u"\\kept", DELETE, FILE_OPEN);
  ASSERT_EQ(Dispose(k.file, true), STATUS_SUCCESS);
  ASSERT_EQ(Dispose(k.file, false), STATUS_SUCCESS);
  Close(k.file);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "kept"));

  // Folders: only empty ones; the root never.
  WriteHostFile(Backing(ntfs_) / "full" / "x", 1);
  Opened full = Create(ntfs_, u"\\full", DELETE, FILE_OPEN, FILE_DIRECTORY_FILE);
  // Emptiness is checked when the deletion is asked for, so the caller gets the refusal here and
  // not silently at cleanup.
  EXPECT_EQ(Dispose(full.file, true), STATUS_DIRECTORY_NOT_EMPTY);
  Opened root = Create(ntfs_, u"\\", DELETE, FILE_OPEN);
  EXPECT_EQ(Dispose(root.file, true), STATUS_CANNOT_DELETE);
}

// The file's header says whether its last cleanup removed its name: only
// when the deletion took place, never for one taken back or one whose name
// left the host folder by other means first.
TEST_F(HostFsTest, TheHeaderSaysWhetherTheLastCleanupRemovedTheFile) {
  struct Case {
    const char* what;
    bool take_back;
    bool moved_away_on_host;
    // Whether the deleted flag must be set after the cleanup.
    bool removed;
  };
  const Case cases[] = {
      {"deleted", false, false, true},
      {"deletion taken back", true, false, false},
      {"name moved away on the host first", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHostFile(Backing(ntfs_) / "marked", 5000);
    Opened f = Create(ntfs_, u"\\marked", DELETE, FILE_OPEN);
    ASSERT_EQ(f.status, STATUS_SUCCESS);
    ASSERT_EQ(Dispose(f.file, true), STATUS_SUCCESS);
    if (c.take_back) ASSERT_EQ(Dispose(f.file, false), STATUS_SUCCESS);
    // Goes behind the volume's back, so the deletion is still pending but its name is gone when
    // the cleanup looks for it.
    if (c.moved_away_on_host) std::filesystem::rename(Backing(ntfs_) / "marked", Backing(ntfs_) / "elsewhere");
    // A pending deletion must not set the flag; only the cleanup that removes the name may.
    EXPECT_EQ(Header(f.file)->Flags2 & GV_FCB_FLAG2_DELETED, 0);
    ASSERT_EQ(Cleanup(f.file), STATUS_SUCCESS);
    EXPECT_EQ((Header(f.file)->Flags2 & GV_FCB_FLAG2_DELETED) != 0, c.removed);
    // The name survives only where the deletion was taken back. In the third case it is gone too,
    // though not by the volume's doing, which is why the flag has to differ from a plain existence
    // check.
    EXPECT_EQ(std::filesystem::exists(Backing(ntfs_) / "marked"), c.take_back);
    // Clears the way for the next case. Removing a name that is not there is no error, so both
    // calls suit all three cases.
    std::filesystem::remove(Backing(ntfs_) / "marked");
    std::filesystem::remove(Backing(ntfs_) / "elsewhere");
  }
}

TEST_F(HostFsTest, DeleteOnCloseMarksTheFileObjectAndRemovesIt) {
  // Deleting on close needs delete access on the same handle. The create below uses FILE_CREATE
  // and succeeds, which shows that this refusal left no file behind.
  EXPECT_EQ(Create(ntfs_, u"\\temp", kReadWrite, FILE_CREATE, FILE_DELETE_ON_CLOSE).status, STATUS_INVALID_PARAMETER);
  Opened t = Create(ntfs_, u"\\temp", kReadWrite | DELETE, FILE_CREATE, FILE_DELETE_ON_CLOSE);
  ASSERT_EQ(t.status, STATUS_SUCCESS);
  // Pending from the create on, yet the handle stays fully usable: the write below succeeds and
  // the file is there until the close.
  EXPECT_TRUE(t.file->DeletePending);
  ASSERT_EQ(Write(t.file, 0, "data"), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "temp"));
  Close(t.file);
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "temp"));
}

// ---- Directory listing ---------------------------------------------------------

struct Listed {
  std::u16string path;
  bool directory;
  LONGLONG size;
  LONGLONG allocation;
  // Orders by path alone, for sorting two lists into the same order; equality compares all four
  // fields.
  bool operator<(const Listed& o) const { return path < o.path; }
  bool operator==(const Listed& o) const {
    return path == o.path && directory == o.directory && size == o.size && allocation == o.allocation;
  }
};

class ListingTest : public HostFsTest {
 protected:
  // Lists a folder with a small buffer, so entries come over several calls.
  NTSTATUS List(FILE_OBJECT* dir, std::vector<FILE_DIRECTORY_INFORMATION*>* out, std::vector<std::u16string>* names,
                std::vector<Listed>* entries, const std::u16string& pattern = u"") {
    // Lengths are in bytes and leave out a terminator. The string points into `pattern`, which
    // outlives the calls that use it.
    UNICODE_STRING mask{static_cast<USHORT>(pattern.size() * 2), static_cast<USHORT>(pattern.size() * 2),
                        const_cast<char16_t*>(pattern.data())};
    bool first = true;
    for (;;) {
      // A fresh zeroed buffer for each call. The fixed part of an entry is 64 bytes, so a
      // 24-character name makes 112 bytes: two such entries do not fit in 200, and a folder of
      // them needs a call for each.
      std::vector<char> buffer(200, 0);
      ULONG_PTR got = 0;
      NTSTATUS status = Send(
          dir->DeviceObject, dir, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY,
          [&](IO_STACK_LOCATION* s) {
            s->Parameters.QueryDirectory.Length = 200;
            s->Parameters.QueryDirectory.FileInformationClass = FileDirectoryInformation;
            s->Parameters.QueryDirectory.FileName = pattern.empty() ? nullptr : &mask;
            // Restarts the scan on the first call only; later calls go on where the last one
            // stopped. Restarting each time would return the first entries forever.
            s->Flags = first ? SL_RESTART_SCAN : 0;
          },
          nullptr, 0, buffer.data(), 200, &got);
      first = false;
      // The two final statuses differ: STATUS_NO_SUCH_FILE when the first call matches nothing,
      // STATUS_NO_MORE_FILES once entries have been handed over. Callers check which one they get.
      if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) return status;
      if (status != STATUS_SUCCESS) return status;
      size_t at = 0;
      for (;;) {
        auto* e = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer.data() + at);
        // Entries hold 64-bit fields, so each must start on a multiple of 8.
        EXPECT_EQ(at % 8, 0u);
        std::u16string name(e->FileName, e->FileNameLength / 2);
        names->push_back(name);
        entries->push_back({name, (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, e->EndOfFile.QuadPart,
                            e->AllocationSize.QuadPart});
        // An offset of 0 marks the last entry. Other offsets count from the current entry, not
        // from the start of the buffer.
        if (!e->NextEntryOffset) break;
        at += e->NextEntryOffset;
        EXPECT_LT(at, got);
      }
    }
    (void)out;
  }

  // Walks the tree below `path` the way the usage scan does.
  void Walk(DEVICE_OBJECT* volume, const std::u16string& path, std::vector<Listed>* all) {
    Opened dir = Create(volume, path, FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE);
    ASSERT_EQ(dir.status, STATUS_SUCCESS) << GvUtf16ToUtf8(path);
    std::vector<std::u16string> names;
    std::vector<Listed> entries;
    EXPECT_EQ(List(dir.file, nullptr, &names, &entries), STATUS_NO_MORE_FILES);
    // Closed before going deeper, so the walk holds one folder open at a time however deep the
    // tree is.
    Close(dir.file);
    for (Listed e : entries) {
      // Following "." or ".." would make the walk recurse without end.
      if (e.path == u"." || e.path == u"..") continue;
      // Works on a copy of the entry, in which the bare name is replaced by the full path used for
      // comparing and for the next open.
      e.path = JoinName(path, e.path);
      all->push_back(e);
      if (e.directory) Walk(volume, e.path, all);
    }
  }

  static std::u16string JoinName(const std::u16string& folder, const std::u16string& name) {
    // The root already ends in a backslash; adding another would give "\\top.txt" with an empty
    // first name.
    return folder == u"\\" ? folder + name : folder + u"\\" + name;
  }
};

TEST_F(ListingTest, ListsATreeWithSizesAndAllocation) {
  for (DEVICE_OBJECT* volume : {ntfs_, fat_}) {
    LONGLONG cluster = GvHostFsClusterSize(volume);
    auto alloc = [&](LONGLONG size) { return (size + cluster - 1) / cluster * cluster; };
    WriteHostFile(Backing(volume) / "top.txt", 10);
    WriteHostFile(Backing(volume) / "Alpha" / "one.dat", 40000);
    WriteHostFile(Backing(volume) / "Alpha" / "Beta" / "two.txt", 0);
    // File i has i bytes, so the set includes an empty file, whose allocation must be 0, next to
    // small ones that take one cluster each.
    for (int i = 0; i < 12; ++i) WriteHostFile(Backing(volume) / "many" / ("file-with-a-long-name-" + std::to_string(i)), i);
    std::vector<Listed> all;
    Walk(volume, u"\\", &all);
    std::vector<Listed> expected = {
        {u"\\top.txt", false, 10, alloc(10)},
        {u"\\Alpha", true, 0, 0},
        {u"\\Alpha\\one.dat", false, 40000, alloc(40000)},
        {u"\\Alpha\\Beta", true, 0, 0},
        {u"\\Alpha\\Beta\\two.txt", false, 0, 0},
        {u"\\many", true, 0, 0},
    };
    for (int i = 0; i < 12; ++i)
      expected.push_back({u"\\many\\file-with-a-long-name-" + GvUtf8ToUtf16(std::to_string(i)), false, i, alloc(i)});
    // The walk yields entries folder by folder, so both lists are sorted before they are compared.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
  }
}

// The listing of owners gives each file's owner (its uid's SID, or the SID
// the owner attribute keeps) and marks a file held open without read
// sharing, which an open for reading that shares everything could not get;
// the listing of held marks gives the marks alone.
TEST_F(ListingTest, AListingOfOwnersGivesOwnersAndMarksFilesHeldWithoutSharing) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another account and the trusted attribute need root";
  for (DEVICE_OBJECT* volume : {ntfs_, fat_}) {
    bool fat = volume == fat_;
    WriteHostFile(Backing(volume) / "own" / "user.dat", 5000);
    WriteHostFile(Backing(volume) / "own" / "group.dat", 10);
    WriteHostFile(Backing(volume) / "own" / "held.dat", 1);
    WriteHostFile(Backing(volume) / "own" / "shared.dat", 1);
    std::filesystem::create_directories(Backing(volume) / "own" / "sub");
    ASSERT_EQ(chown((Backing(volume) / "own" / "user.dat").c_str(), 4321, 4321), 0);
    SID group = GvGroupSid(777);
    // Stores the SID at its real length, not the size of the structure. The host owner of this
    // file stays root, so the listing can give group 777 only by reading the attribute.
    ASSERT_EQ(setxattr((Backing(volume) / "own" / "group.dat").c_str(), kGvOwnerAttribute, &group,
                       RtlLengthSid(&group), 0), 0);
    // A share mode of 0 is what makes the file count as held.
    Opened held = Create(volume, u"\\own\\held.dat", FILE_READ_DATA, FILE_OPEN, 0, 0);
    ASSERT_EQ(held.status, STATUS_SUCCESS);
    WriteHostFile(Backing(volume) / "own" / "H\xc3\xa9ld.dat", 1);
    Opened held_too = Create(volume, u"\\OWN\\h\u00c9LD.DAT", FILE_READ_DATA, FILE_OPEN, 0, 0);
    ASSERT_EQ(held_too.status, STATUS_SUCCESS);
    Opened shared = Create(volume, u"\\own\\shared.dat", kReadWrite, FILE_OPEN);
    ASSERT_EQ(shared.status, STATUS_SUCCESS);
    Opened dir = Create(volume, u"\\own", FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE);
    ASSERT_EQ(dir.status, STATUS_SUCCESS);
    struct Seen {
      ULONG flags;
      SID owner;
      LONGLONG allocation;
    };
    // Takes the whole folder in one call; 4096 bytes are enough for the few short names here.
    // Starting a new scan each time lets the same handle be listed again after changes.
    auto list = [&](std::map<std::u16string, Seen>* seen,
                    FILE_INFORMATION_CLASS cls = FileOwnerDirectoryInformation) {
      std::vector<char> buffer(4096, 0);
      ULONG_PTR got = 0;
      ASSERT_EQ(Send(
                    volume, dir.file, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY,
                    [&](IO_STACK_LOCATION* s) {
                      s->Parameters.QueryDirectory.Length = 4096;
                      s->Parameters.QueryDirectory.FileInformationClass = cls;
                      s->Flags = SL_RESTART_SCAN;
                    },
                    nullptr, 0, buffer.data(), 4096, &got),
                STATUS_SUCCESS);
      for (size_t at = 0;;) {
        auto* e = reinterpret_cast<FILE_OWNER_DIRECTORY_INFORMATION*>(buffer.data() + at);
        SID owner{};
        // Copied out of the entry because its owner is a field of raw bytes within the buffer.
        std::memcpy(&owner, e->Owner, sizeof owner);
        (*seen)[std::u16string(e->FileName, e->FileNameLength / 2)] = {e->EntryFlags, owner,
                                                                       e->AllocationSize.QuadPart};
        if (!e->NextEntryOffset) break;
        at += e->NextEntryOffset;
        ASSERT_LT(at, got);
      }
    };
    std::map<std::u16string, Seen> seen;
    list(&seen);
    ASSERT_EQ(seen.size(), 8u);  // ".", "..", five files and the folder
    // FAT keeps no owners, so there the known flag must be missing, while held marks work on both
    // kinds of volume.
    ULONG known = fat ? 0 : OWNER_ENTRY_KNOWN;
    EXPECT_EQ(seen[u"user.dat"].flags, known);
    LONGLONG cluster = GvHostFsClusterSize(volume);
    EXPECT_EQ(seen[u"user.dat"].allocation, (5000 + cluster - 1) / cluster * cluster);
    EXPECT_EQ(seen[u"group.dat"].flags, known);
    EXPECT_EQ(seen[u"held.dat"].flags, known | OWNER_ENTRY_HELD);
    EXPECT_EQ(seen[u"H\u00e9ld.dat"].flags, known | OWNER_ENTRY_HELD) << "held under another case";
    EXPECT_EQ(seen[u"shared.dat"].flags, known) << "shared opens do not hold the file";
    EXPECT_EQ(seen[u"sub"].flags, 0u) << "folders are opened by the walk";
    // The listing of held marks alone: the same entries and marks, and no
    // owner.
    std::map<std::u16string, Seen> marks_only;
    list(&marks_only, FileHeldDirectoryInformation);
    ASSERT_EQ(marks_only.size(), seen.size());
    for (auto& [name, entry] : seen) {
      SCOPED_TRACE(GvUtf16ToUtf8(name) + " listed without owners");
      // Drops the known flag from the expectation and keeps the rest, so on FAT both listings must
      // give identical flags.
      EXPECT_EQ(marks_only[name].flags, entry.flags & ~OWNER_ENTRY_KNOWN);
      EXPECT_EQ(marks_only[name].allocation, entry.allocation);
      SID none{};
      EXPECT_EQ(std::memcmp(&marks_only[name].owner, &none, sizeof none), 0);
    }
    // More files open below the folder than it lists, ahead of the held
    // ones in the table's order: the held files are found all the same.
    std::vector<FILE_OBJECT*> below;
    // Twelve exclusive opens exceed the eight entries of the folder, so a search that stops after
    // as many open files as there are entries would miss the held ones.
    for (int i = 0; i < 12; ++i) {
      WriteHostFile(Backing(volume) / "own" / "a" / ("f" + std::to_string(i)), 1);
      Opened o = Create(volume, u"\\own\\a\\f" + GvUtf8ToUtf16(std::to_string(i)), FILE_READ_DATA, FILE_OPEN, 0, 0);
      ASSERT_EQ(o.status, STATUS_SUCCESS);
      below.push_back(o.file);
    }
    std::map<std::u16string, Seen> again;
    list(&again);
    // Goes by the first listing's names. The new one also has the folder "a", which is not
    // compared.
    for (auto& [name, entry] : seen)
      EXPECT_EQ(again[name].flags, entry.flags) << GvUtf16ToUtf8(name) << " with 12 files open below";
    for (FILE_OBJECT* f : below) Close(f);
    if (!fat) {
      SID user = GvUserSid(4321);
      // Compares just the bytes that belong to this SID, since a SID is usually shorter than the
      // structure that holds it.
      EXPECT_EQ(std::memcmp(&seen[u"user.dat"].owner, &user, RtlLengthSid(&user)), 0);
      EXPECT_EQ(std::memcmp(&seen[u"group.dat"].owner, &group, RtlLengthSid(&group)), 0);
    }
    Close(dir.file);
    Close(held.file);
    Close(held_too.file);
    Close(shared.file);
  }
}

// A listing of owners or held marks whose pattern is one name (no wildcard)
// looks that name up, whatever the folder's size: the entry of that
// spelling, else the one whose name differs in case only; a folder; a file
// held without sharing marked; nothing for an absent name or one holding a
// separator. The folder is not read: no listing but, the first time, the
// one that builds its case-folded index. A pattern with a wildcard still
// lists the folder and gives every name it matches.
TEST_F(ListingTest, AListingOfOneNameLooksItUpWithoutReadingTheFolder) {
  // Large enough that reading the folder for a single name would be a real cost; the test itself
  // judges by the number of listings, not by time.
  constexpr int kFiles = 3000;
  const LONGLONG cluster = GvHostFsClusterSize(ntfs_);
  char name[16];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "f%04d", i);
    WriteHostFile(Backing(ntfs_) / "one" / name, 10);
  }
  WriteHostFile(Backing(ntfs_) / "one" / "Mixed.Case", 5000);
  WriteHostFile(Backing(ntfs_) / "one" / "held.dat", 1);
  std::filesystem::create_directories(Backing(ntfs_) / "one" / "sub");
  Opened held = Create(ntfs_, u"\\one\\held.dat", FILE_READ_DATA, FILE_OPEN, 0, 0);
  ASSERT_EQ(held.status, STATUS_SUCCESS);
  Opened dir = Create(ntfs_, u"\\one", FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_EQ(dir.status, STATUS_SUCCESS);
  struct Seen {
    ULONG flags;
    bool directory;
    LONGLONG allocation;
  };
  // Every entry the listing of `pattern` hands over, call after call.
  auto list = [&](const std::u16string& pattern, FILE_INFORMATION_CLASS cls, std::map<std::u16string, Seen>* seen) {
    UNICODE_STRING mask{static_cast<USHORT>(pattern.size() * 2), static_cast<USHORT>(pattern.size() * 2),
                        const_cast<char16_t*>(pattern.data())};
    std::vector<char> buffer(16384, 0);
    // Repeats until a call does not succeed and returns that last status, so a caller can tell a
    // finished listing from one that found nothing.
    for (bool first = true;; first = false) {
      ULONG_PTR got = 0;
      NTSTATUS status = Send(
          ntfs_, dir.file, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY,
          [&](IO_STACK_LOCATION* s) {
            s->Parameters.QueryDirectory.Length = static_cast<ULONG>(buffer.size());
            s->Parameters.QueryDirectory.FileInformationClass = cls;
            s->Parameters.QueryDirectory.FileName = &mask;
            s->Flags = first ? SL_RESTART_SCAN : 0;
          },
          nullptr, 0, buffer.data(), static_cast<ULONG>(buffer.size()), &got);
      if (status != STATUS_SUCCESS) return status;
      for (size_t at = 0;;) {
        auto* e = reinterpret_cast<FILE_OWNER_DIRECTORY_INFORMATION*>(buffer.data() + at);
        (*seen)[std::u16string(e->FileName, e->FileNameLength / 2)] = {
            e->EntryFlags, (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, e->AllocationSize.QuadPart};
        if (!e->NextEntryOffset) break;
        at += e->NextEntryOffset;
      }
    }
  };
  // Expected allocations follow from the sizes written above: 10 bytes and 1 byte take one
  // cluster, 5000 bytes take two of 4096, and a folder has 0.
  struct Case {
    std::u16string pattern;
    FILE_INFORMATION_CLASS cls;
    std::u16string found;  // none: absent
    ULONG flags;
    bool directory;
    LONGLONG allocation;
  } cases[] = {
      {u"f1234", FileOwnerDirectoryInformation, u"f1234", OWNER_ENTRY_KNOWN, false, cluster},
      {u"MIXED.CASE", FileOwnerDirectoryInformation, u"Mixed.Case", OWNER_ENTRY_KNOWN, false, 2 * cluster},
      {u"mixed.case", FileHeldDirectoryInformation, u"Mixed.Case", 0, false, 2 * cluster},
      {u"sub", FileOwnerDirectoryInformation, u"sub", 0, true, 0},
      {u"HELD.dat", FileHeldDirectoryInformation, u"held.dat", OWNER_ENTRY_HELD, false, cluster},
      {u"absent", FileOwnerDirectoryInformation, u"", 0, false, 0},
      {u"sub/..", FileHeldDirectoryInformation, u"", 0, false, 0},
      {u"sub\\f0001", FileHeldDirectoryInformation, u"", 0, false, 0},
  };
  // The same names twice: the first pass may read the folder once to build the index, the second
  // has to manage without reading it.
  for (int pass = 1; pass <= 2; ++pass) {
    listings = 0;
    count_listings = true;
    for (const Case& c : cases) {
      SCOPED_TRACE(GvUtf16ToUtf8(c.pattern) + " in pass " + std::to_string(pass));
      std::map<std::u16string, Seen> seen;
      NTSTATUS status = list(c.pattern, c.cls, &seen);
      if (c.found.empty()) {
        // An absent name is reported at the first call, like a pattern that matches nothing. The
        // two patterns with a separator end here as well: they must not reach another folder.
        EXPECT_EQ(status, STATUS_NO_SUCH_FILE);
        EXPECT_TRUE(seen.empty());
        continue;
      }
      EXPECT_EQ(status, STATUS_NO_MORE_FILES);
      ASSERT_EQ(seen.size(), 1u);
      // Looks with count first, because indexing the map with a missing name would add it.
      ASSERT_EQ(seen.count(c.found), 1u);
      EXPECT_EQ(seen[c.found].flags, c.flags);
      EXPECT_EQ(seen[c.found].directory, c.directory);
      EXPECT_EQ(seen[c.found].allocation, c.allocation);
    }
    count_listings = false;
    EXPECT_LE(listings, pass == 1 ? 1 : 0) << "the folder was read for names looked up";
  }
  std::map<std::u16string, Seen> seen;
  listings = 0;
  count_listings = true;
  EXPECT_EQ(list(u"f123?", FileHeldDirectoryInformation, &seen), STATUS_NO_MORE_FILES);
  count_listings = false;
  // "f123?" matches f1230 to f1239, ten names.
  EXPECT_EQ(seen.size(), 10u);
  // One read of the folder serves the whole listing, including the final call that finds no more.
  EXPECT_EQ(listings, 1);
  Close(dir.file);
  Close(held.file);
}

// A listing of held marks reads each entry at the call that hands it over,
// so a call's work is bounded by its buffer, not by the folder: files
// grown after the first call come with their new size, and files removed
// after it come either not at all or marked gone with no size (the entry
// the previous call read but could not fit is read again). Every file left
// alone comes exactly once.
TEST_F(ListingTest, AListingOfHeldMarksReadsEachEntryAtTheCallThatHandsItOver) {
  constexpr int kFiles = 200;
  constexpr ULONG kBuffer = 1024;  // a few entries a call
  const LONGLONG cluster = GvHostFsClusterSize(ntfs_);
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "files removed after the first call" : "files grown after the first call");
    const std::string folder = remove ? "removed" : "grown";
    for (int i = 0; i < kFiles; ++i) WriteHostFile(Backing(ntfs_) / folder / ("entry-" + std::to_string(i)), 100);
    WriteHostFile(Backing(ntfs_) / folder / "~kept", 100);  // listed in the first call or left alone
    Opened dir = Create(ntfs_, u"\\" + GvUtf8ToUtf16(folder), FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE);
    ASSERT_EQ(dir.status, STATUS_SUCCESS);
    // Keeps a list for each name, so an entry handed over twice shows up as two records and is not
    // overwritten.
    std::map<std::u16string, std::vector<std::pair<ULONG, LONGLONG>>> seen;  // flags and allocation per name
    auto call = [&](bool restart) {
      std::vector<char> buffer(kBuffer, 0);
      ULONG_PTR got = 0;
      NTSTATUS status = Send(
          ntfs_, dir.file, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY,
          [&](IO_STACK_LOCATION* s) {
            s->Parameters.QueryDirectory.Length = kBuffer;
            s->Parameters.QueryDirectory.FileInformationClass = FileHeldDirectoryInformation;
            s->Flags = restart ? SL_RESTART_SCAN : 0;
          },
          nullptr, 0, buffer.data(), kBuffer, &got);
      if (status != STATUS_SUCCESS) return status;
      for (size_t at = 0;;) {
        auto* e = reinterpret_cast<FILE_OWNER_DIRECTORY_INFORMATION*>(buffer.data() + at);
        seen[std::u16string(e->FileName, e->FileNameLength / 2)].emplace_back(e->EntryFlags,
                                                                              e->AllocationSize.QuadPart);
        if (!e->NextEntryOffset) break;
        at += e->NextEntryOffset;
      }
      return status;
    };
    ASSERT_EQ(call(true), STATUS_SUCCESS);
    // A snapshot of the names from the first call. Those files stay untouched below, so their
    // expected values are still the ones from the start.
    std::set<std::u16string> first(  // what the first call handed over
        [&] {
          std::set<std::u16string> names;
          for (auto& [name, entries] : seen) names.insert(name);
          return names;
        }());
    ASSERT_LT(first.size(), 40u) << "the first call handed over more than its buffer holds";
    for (int i = 0; i < kFiles; ++i) {
      std::u16string name = u"entry-" + GvUtf8ToUtf16(std::to_string(i));
      // A file already handed over must not change, or the checks could not tell an old reading
      // from a new one.
      if (first.count(name)) continue;
      std::filesystem::path p = Backing(ntfs_) / folder / ("entry-" + std::to_string(i));
      if (remove) {
        std::filesystem::remove(p);
      } else {
        // Truncates and rewrites the file at exactly three clusters, so an allocation of one
        // cluster later on can only be a reading from before the change.
        WriteHostFile(p, 3 * cluster);
      }
    }
    NTSTATUS status;
    while ((status = call(false)) == STATUS_SUCCESS) {
    }
    EXPECT_EQ(status, STATUS_NO_MORE_FILES);
    int gone = 0;
    for (auto& [name, entries] : seen) {
      SCOPED_TRACE(GvUtf16ToUtf8(name));
      if (name == u"." || name == u"..") continue;
      ASSERT_EQ(entries.size(), 1u) << "handed over more than once";
      auto [flags, allocation] = entries[0];
      // These kept their 100 bytes, hence one cluster and no flags, whichever call delivered them.
      if (first.count(name) || name == u"~kept") {
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(allocation, cluster);
      } else if (remove) {
        // A removed file may be missing from the listing, but if it does come it has to carry the
        // gone flag and no size.
        EXPECT_EQ(flags, OWNER_ENTRY_GONE) << "a removed file came as present";
        EXPECT_EQ(allocation, 0);
        ++gone;
      } else {
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(allocation, 3 * cluster) << "a grown file came with the size of before the first call";
      }
    }
    if (remove) {
      // The first call reads one entry more than fits, and that file has since been removed. Its
      // later delivery marked gone is the proof that it was read again.
      EXPECT_GE(gone, 1) << "the entry read but not handed over by the first call was not read again";
    } else {
      // 200 numbered files and "~kept" make 201, or 203 when the listing includes "." and "..".
      EXPECT_EQ(seen.size(), kFiles + 1 + (seen.count(u".") ? 2u : 0u)) << "a file left alone was not listed";
    }
    EXPECT_EQ(seen.count(u"~kept"), 1u);
    Close(dir.file);
  }
}

TEST_F(ListingTest, DotEntriesBelowTheRootPatternsAndEmptyResults) {
  WriteHostFile(Backing(ntfs_) / "d" / "b.txt", 1);
  WriteHostFile(Backing(ntfs_) / "d" / "A.txt", 1);
  WriteHostFile(Backing(ntfs_) / "d" / "c.log", 1);
  Opened d = Create(ntfs_, u"\\d", FILE_READ_DATA, FILE_OPEN);
  std::vector<std::u16string> names;
  std::vector<Listed> entries;
  EXPECT_EQ(List(d.file, nullptr, &names, &entries), STATUS_NO_MORE_FILES);
  // Compares the exact sequence: the two dot entries come first, then the names in order.
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"A.txt", u"b.txt", u"c.log"}));
  // List appends to the vector, so it is emptied before each new pattern.
  names.clear();
  EXPECT_EQ(List(d.file, nullptr, &names, &entries, u"*.TXT"), STATUS_NO_MORE_FILES);
  // The pattern matches without regard to case, and the dot entries are left out because they do
  // not match it.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A.txt", u"b.txt"}));
  names.clear();
  EXPECT_EQ(List(d.file, nullptr, &names, &entries, u"nothing*"), STATUS_NO_SUCH_FILE);
  EXPECT_TRUE(names.empty());
  Opened root = Create(ntfs_, u"\\", FILE_READ_DATA, FILE_OPEN);
  names.clear();
  EXPECT_EQ(List(root.file, nullptr, &names, &entries), STATUS_NO_MORE_FILES);
  // The root has no parent to name, so its listing comes without the dot entries.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"d"}));
}

// ---- Links never lead out ---------------------------------------------------------

TEST_F(HostFsTest, SymbolicLinksInsideTheBackingFolderAreNeverFollowed) {
  // Lies beside the volume's folder, under the same temporary root, so a link that was followed
  // would reach something real that the checks below can see.
  std::filesystem::path outside = root_.path() / "outside";
  WriteHostFile(outside / "secret", 6);
  std::filesystem::create_directory_symlink(outside, Backing(ntfs_) / "escape");
  std::filesystem::create_symlink(outside / "secret", Backing(ntfs_) / "secret-link");
  std::filesystem::create_symlink(outside / "not-there", Backing(ntfs_) / "dangling");
  // Covers links as a folder on the way, as the last name and with no target, each refused with
  // the same status. Names with dots or a forward slash fail earlier, as invalid names: the host
  // would read "a/b" as two levels.
  struct Case {
    const char16_t* name;
    ULONG disposition;
    ULONG options;
    NTSTATUS expected;
  } cases[] = {
      {u"\\escape\\secret", FILE_OPEN, 0, STATUS_ACCESS_DENIED},
      {u"\\ESCAPE\\secret", FILE_OPEN, 0, STATUS_ACCESS_DENIED},
      {u"\\escape\\new", FILE_CREATE, 0, STATUS_ACCESS_DENIED},
      {u"\\escape", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_ACCESS_DENIED},
      {u"\\secret-link", FILE_OPEN, 0, STATUS_ACCESS_DENIED},
      {u"\\secret-link", FILE_OVERWRITE_IF, 0, STATUS_ACCESS_DENIED},
      {u"\\dangling", FILE_OPEN_IF, 0, STATUS_ACCESS_DENIED},
      {u"\\..\\outside\\secret", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\.\\escape", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\a/b", FILE_OPEN_IF, 0, STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Create(ntfs_, c.name, kReadWrite, c.disposition, c.options).status, c.expected)
        << GvUtf16ToUtf8(c.name);
  // FILE_OVERWRITE_IF through a link would have emptied this file, and FILE_OPEN_IF on the
  // dangling link would have made its target.
  EXPECT_EQ(std::filesystem::file_size(outside / "secret"), 6u);
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside / "not-there"));

  // Links are not listed, and a rename never moves a file through one.
  Opened root = Create(ntfs_, u"\\", FILE_READ_DATA, FILE_OPEN);
  std::vector<char> buffer(4096, 0);
  ULONG_PTR got = 0;
  // Must come before "mine" is made: the folder holds nothing but links here, so a listing that
  // leaves them out finds no file at all.
  ASSERT_EQ(Send(
                ntfs_, root.file, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY,
                [](IO_STACK_LOCATION* s) {
                  s->Parameters.QueryDirectory.Length = 4096;
                  s->Parameters.QueryDirectory.FileInformationClass = FileDirectoryInformation;
                },
                nullptr, 0, buffer.data(), 4096, &got),
            STATUS_NO_SUCH_FILE);
  Opened f = Create(ntfs_, u"\\mine", kReadWrite | DELETE, FILE_CREATE);
  // The check applies to the target's path as well, so the rename fails though the source file
  // itself is fine.
  EXPECT_EQ(Rename(f.file, u"\\escape\\stolen", false), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(std::filesystem::exists(outside / "stolen"));
}

// Opens relative to an open folder start at that folder: they find the
// same open file as a full path does (one entry, so share modes hold
// across both), match names without regard to case, and never leave the
// folder through "..", "." or a link.
TEST_F(HostFsTest, OpensBelowAnOpenFolderStartThereAndStayInsideIt) {
  WriteHostFile(Backing(ntfs_) / "a/b/c/f", 10);
  std::filesystem::path outside = root_.path() / "outside";
  WriteHostFile(outside / "secret", 6);
  std::filesystem::create_directory_symlink(outside, Backing(ntfs_) / "a/b/lnk");
  Opened folder = Create(ntfs_, u"\\a\\b", FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_EQ(folder.status, STATUS_SUCCESS);

  // Opened with a share mode of 0, so the later sharing violations prove that other routes to the
  // file arrive at the same open.
  Opened file = Create(ntfs_, u"C\\F", FILE_READ_DATA, FILE_OPEN, 0, 0, folder.file);
  ASSERT_EQ(file.status, STATUS_SUCCESS);
  EXPECT_EQ(NameOf(file.file), u"\\a\\b\\c\\f");
  EXPECT_EQ(Standard(file.file).EndOfFile.QuadPart, 10);
  EXPECT_EQ(Create(ntfs_, u"\\A\\B\\c\\f", FILE_READ_DATA, FILE_OPEN).status, STATUS_SHARING_VIOLATION);
  Opened sub = Create(ntfs_, u"c", FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE, kShareAll, folder.file);
  ASSERT_EQ(sub.status, STATUS_SUCCESS);
  // Goes two steps, from a folder that was itself opened relative to another, and still meets the
  // same exclusive handle.
  EXPECT_EQ(Create(ntfs_, u"f", FILE_READ_DATA, FILE_OPEN, 0, kShareAll, sub.file).status, STATUS_SHARING_VIOLATION);
  // The exclusive handle has served its purpose; the table below goes back to the folder handles.
  Close(file.file);
  Opened made = Create(ntfs_, u"new", kReadWrite, FILE_CREATE, 0, kShareAll, sub.file);
  ASSERT_EQ(made.status, STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "a/b/c/new"));

  // A dot name is refused wherever it stands in the path, even after a valid folder. The last two
  // cases separate a missing folder on the way from a missing last name.
  struct Case {
    const char16_t* name;
    NTSTATUS expected;
  } cases[] = {
      {u"..\\..\\x", STATUS_OBJECT_NAME_INVALID},
      {u"c\\..\\..\\x", STATUS_OBJECT_NAME_INVALID},
      {u".\\c", STATUS_OBJECT_NAME_INVALID},
      {u"lnk\\secret", STATUS_ACCESS_DENIED},
      {u"lnk", STATUS_ACCESS_DENIED},
      {u"missing\\f", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"c\\missing", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Create(ntfs_, c.name, FILE_READ_DATA, FILE_OPEN, 0, kShareAll, folder.file).status, c.expected)
        << GvUtf16ToUtf8(c.name);
  // A path can start only at a folder, and `made` is a file.
  EXPECT_EQ(Create(ntfs_, u"x", kReadWrite, FILE_CREATE, 0, kShareAll, made.file).status, STATUS_INVALID_PARAMETER);
}

// ---- Reaching a volume by its device name ----------------------------------------

TEST_F(HostFsTest, ZwCreateFileOnThePartitionNameReachesTheMountedVolume) {
  // The partition's parameter block points at the mounted volume. This link is what lets an open
  // by the partition's name arrive at the file system.
  EXPECT_EQ(ntfs_partition_->Vpb->DeviceObject, ntfs_);
  UNICODE_STRING name;
  // The device name covers the first part; what remains, "\note.txt", is the path within the
  // volume.
  RtlInitUnicodeString(&name, u"\\Device\\Harddisk0\\Partition1\\note.txt");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(ZwCreateFile(&handle, GENERIC_WRITE, &attributes, &iosb, nullptr, 0, kShareAll, FILE_CREATE, 0, nullptr,
                         0),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_CREATED);
  // The fixture does not track this handle, so it is closed here: left open, it would make the
  // dismount in TearDown fail.
  ZwClose(handle);
  EXPECT_TRUE(std::filesystem::exists(Backing(ntfs_) / "note.txt"));
}

TEST_F(HostFsTest, PartitionsCheckTheirConfiguration) {
  DEVICE_OBJECT* partition = nullptr;
  std::string backing = Backing(ntfs_).string();
  std::string missing = (root_.path() / "missing").string();
  // Each bad configuration is wrong in one respect and otherwise valid, so the status can be tied
  // to that respect: a name in use, a missing folder, then a cluster size of 3000, which is not a
  // power of two.
  GV_HOST_VOLUME taken{u"\\Device\\Harddisk0\\Partition1", backing.c_str(), FALSE, 0, FALSE};
  EXPECT_EQ(GvHostFsCreatePartition(&taken, &partition), STATUS_OBJECT_NAME_COLLISION);
  GV_HOST_VOLUME no_folder{u"\\Device\\Harddisk5\\Partition1", missing.c_str(), FALSE, 0, FALSE};
  EXPECT_EQ(GvHostFsCreatePartition(&no_folder, &partition), STATUS_OBJECT_PATH_NOT_FOUND);
  GV_HOST_VOLUME odd_cluster{u"\\Device\\Harddisk5\\Partition1", backing.c_str(), FALSE, 3000, FALSE};
  EXPECT_EQ(GvHostFsCreatePartition(&odd_cluster, &partition), STATUS_INVALID_PARAMETER);
  // Valid, with FAT, the default cluster size and removable media. The fixture does not know this
  // partition, so the test dismounts and deletes it itself.
  GV_HOST_VOLUME removable{u"\\Device\\Harddisk5\\Partition1", backing.c_str(), TRUE, 0, TRUE};
  ASSERT_EQ(GvHostFsCreatePartition(&removable, &partition), STATUS_SUCCESS);
  EXPECT_TRUE(partition->Characteristics & FILE_REMOVABLE_MEDIA);
  DEVICE_OBJECT* volume = nullptr;
  ASSERT_EQ(GvHostFsMount(partition, &volume), STATUS_SUCCESS);
  EXPECT_EQ(GvHostFsClusterSize(volume), 32768u);
  // A volume with open files is not dismounted.
  Opened f = Create(volume, u"\\x", kReadWrite, FILE_CREATE);
  // The refusal leaves the volume mounted and usable: the file closes normally and the second
  // dismount succeeds.
  EXPECT_EQ(GvHostFsDismount(partition), STATUS_ACCESS_DENIED);
  Close(f.file);
  EXPECT_EQ(GvHostFsDismount(partition), STATUS_SUCCESS);
  // Dismounting unlinks the volume but leaves the partition device, which is deleted separately.
  EXPECT_EQ(partition->Vpb->DeviceObject, nullptr);
  GvHostFsDeletePartition(partition);
}

}  // namespace
}  // namespace hostfs_test

namespace hostfs_test {
namespace {

TEST_F(HostFsTest, TimesNamesAndRefusedInformation) {
  Opened f = Create(ntfs_, u"\\Folder", FILE_READ_DATA, FILE_CREATE, FILE_DIRECTORY_FILE);
  Opened g = Create(ntfs_, u"\\folder\\Times.txt", kReadWrite | FILE_WRITE_ATTRIBUTES, FILE_CREATE);
  ASSERT_EQ(g.status, STATUS_SUCCESS);
  // Times: a zero field is left as it is.
  FILE_BASIC_INFORMATION basic{};
  // File times count units of 100 ns from 1601. The first number is the distance to 1970 and the
  // second is 1234567890 seconds in such units, so the host must show exactly 1234567890.
  basic.LastWriteTime.QuadPart = 116444736000000000LL + 1234567890LL * 10000000LL;
  ASSERT_EQ(SetInfo(g.file, FileBasicInformation, &basic, sizeof basic), STATUS_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat((Backing(ntfs_) / "Folder" / "Times.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  FILE_BASIC_INFORMATION back{};
  ASSERT_EQ(Query(g.file, FileBasicInformation, &back), STATUS_SUCCESS);
  EXPECT_EQ(back.LastWriteTime.QuadPart, basic.LastWriteTime.QuadPart);

  // The name comes as stored; a short buffer gets what fits and says so.
  EXPECT_EQ(NameOf(g.file), u"\\Folder\\Times.txt");
  // Twelve bytes hold the 4-byte length and four characters, "\Fol".
  std::vector<char> small(12, 0);
  ULONG_PTR got = 0;
  EXPECT_EQ(Send(
                ntfs_, g.file, IRP_MJ_QUERY_INFORMATION, 0,
                [](IO_STACK_LOCATION* s) {
                  s->Parameters.QueryFile.Length = 12;
                  s->Parameters.QueryFile.FileInformationClass = FileNameInformation;
                },
                nullptr, 0, small.data(), 12, &got),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(got, 12u);
  auto* name = reinterpret_cast<FILE_NAME_INFORMATION*>(small.data());
  // "\Folder\Times.txt" has 17 characters, 34 bytes. Giving the full length lets a caller size its
  // next buffer.
  EXPECT_EQ(name->FileNameLength, 34u);  // the whole name's length
  EXPECT_EQ(std::u16string(name->FileName, 4), u"\\Fol");

  FILE_STANDARD_INFORMATION standard{};
  // Unlike a name, a fixed-size structure is not cut to fit: a buffer that is too short gets an
  // error instead of a part.
  EXPECT_EQ(Query(g.file, FileStandardInformation, &standard, 8), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(Query(g.file, FilePipeLocalInformation, &standard), STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(SetEof(f.file, 10), STATUS_INVALID_PARAMETER);  // a folder has no end of file
  // A negative size is refused here and not taken as a marker, unlike the -1 offset of a write.
  EXPECT_EQ(SetEof(g.file, -5), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hostfs_test
