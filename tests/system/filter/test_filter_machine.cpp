// The quota filter on a machine booted in a temporary root: quotas added
// through device control from this process, enforced on programs writing
// through the FUSE mounts, reported on the event pipe, kept across a stop
// and a start.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FilterMachine.h"

namespace gvsystem {
namespace {

TEST_F(FilterMachineTest, DdPastTheLimitIsRefusedAndWritesNothingPastIt) {
  ASSERT_EQ(AddQuota("C:\\proj", 1 << 20, 0), ERROR_SUCCESS);
  std::string out;
  std::string file = MountPoint('C') + "/proj/big";
  EXPECT_NE(Sh("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=32", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  int64_t size = FileSize(file);
  EXPECT_GE(size, 0);
  EXPECT_LE(size, 1 << 20) << "nothing past the limit is written";
  EXPECT_EQ(Usage("C:\\proj"), (size + 4095) / 4096 * 4096);

  // An overwrite inside the file's allocation is not charged and not refused.
  int64_t before = Usage("C:\\proj");
  EXPECT_EQ(Sh("dd if=/dev/zero of=" + Quote(file) + " bs=4k count=4 conv=notrunc", &out), 0) << out;
  EXPECT_EQ(Usage("C:\\proj"), before);

  // truncate and rm give the space back.
  EXPECT_EQ(Sh("truncate -s 8192 " + Quote(file), &out), 0) << out;
  EXPECT_EQ(Usage("C:\\proj"), 8192);
  EXPECT_EQ(Sh("rm " + Quote(file), &out), 0) << out;
  EXPECT_EQ(Usage("C:\\proj"), 0);

  // fallocate is checked like a write and charged as the volume counts it.
  std::string reserved = MountPoint('C') + "/proj/reserved";
  EXPECT_EQ(Sh("fallocate -l 300000 " + Quote(reserved), &out), 0) << out;
  EXPECT_EQ(Usage("C:\\proj"), OnDisk("proj"));
  EXPECT_NE(Sh("fallocate -l 2000000 " + Quote(reserved), &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_EQ(Usage("C:\\proj"), OnDisk("proj"));
}

TEST_F(FilterMachineTest, TheDiskFullFlagAnswersNoSpaceAndAdvisoryNeverRefuses) {
  ASSERT_EQ(AddQuota("C:\\full", 256 << 10, 0, QB_DISK_FULL), ERROR_SUCCESS);
  ASSERT_EQ(AddQuota("D:\\soft", 256 << 10, 0, QB_ADVISORY), ERROR_SUCCESS);
  std::string out;
  EXPECT_NE(Sh("dd if=/dev/zero of=" + Quote(MountPoint('C') + "/full/f") + " bs=64k count=8", &out), 0);
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_EQ(Sh("dd if=/dev/zero of=" + Quote(MountPoint('D') + "/soft/f") + " bs=64k count=8", &out), 0) << out;
  EXPECT_EQ(FileSize(MountPoint('D') + "/soft/f"), 512 << 10);
}

TEST_F(FilterMachineTest, ThresholdCrossingsAndAFolderDeletionReachTheEventPipe) {
  ServeEventPipe();
  ASSERT_EQ(AddQuota("C:\\watch", 1 << 20, 512 << 10, 0, {50}), ERROR_SUCCESS);
  std::string file = MountPoint('C') + "/watch/f";
  std::string out;
  EXPECT_EQ(Sh("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=10", &out), 0) << out;   // 640 KiB: 50 %
  EXPECT_EQ(Sh("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=20", &out), 0) << out;   // 1.25 MiB: limit
  EXPECT_NE(Sh("dd if=/dev/zero of=" + Quote(file) + " bs=64k count=40", &out), 0);           // refused past 1.5 MiB
  auto has = [](const std::vector<QUOTA_SERVER_MESSAGE>& got, uint16_t type) {
    for (const auto& m : got)
      if (m.type == type) return true;
    return false;
  };
  auto messages = Collect(10, [&](const auto& got) { return has(got, 0) && has(got, 1) && has(got, 2); });
  EXPECT_TRUE(has(messages, eGVMsgThresholdExceeded));
  EXPECT_TRUE(has(messages, eGVMsgPermQuotaExceeded));
  EXPECT_TRUE(has(messages, eGVMsgWriteRefused));
  for (const auto& m : messages) EXPECT_EQ(Path(m), "\\watch");

  // An advisory quota lets usage pass the overdraft too, and says so.
  ASSERT_EQ(AddQuota("C:\\adv", 256 << 10, 128 << 10, QB_ADVISORY), ERROR_SUCCESS);
  EXPECT_EQ(Sh("dd if=/dev/zero of=" + Quote(MountPoint('C') + "/adv/f") + " bs=64k count=8", &out), 0) << out;
  auto advisory = Collect(10, [&](const auto& got) { return has(got, 1) && has(got, 3); });
  EXPECT_TRUE(has(advisory, eGVMsgPermQuotaExceeded));
  EXPECT_TRUE(has(advisory, eGVMsgOverDraftExceeded));
  EXPECT_FALSE(has(advisory, eGVMsgWriteRefused));

  EXPECT_EQ(Sh("rm -r " + Quote(MountPoint('C') + "/watch"), &out), 0) << out;
  auto deleted = Collect(10, [&](const auto& got) { return has(got, 4); });
  ASSERT_TRUE(has(deleted, eGVMsgObjectDeleted));
  for (const auto& m : deleted)
    if (m.type == eGVMsgObjectDeleted) EXPECT_EQ(Path(m), "\\watch");
}

TEST_F(FilterMachineTest, ConcurrentWritersLeaveUsageEqualToTheAllocationsOnDisk) {
  ASSERT_EQ(AddQuota("C:\\many", int64_t{1} << 30, 0), ERROR_SUCCESS);
  std::string dir = MountPoint('C') + "/many";
  std::string script;
  for (int i = 0; i < 8; ++i)
    script += "dd if=/dev/urandom of=" + Quote(dir + "/f" + std::to_string(i)) + " bs=" +
              std::to_string(7000 + 913 * i) + " count=" + std::to_string(40 + i) + " 2>/dev/null & ";
  for (int i = 0; i < 2; ++i)
    script += "dd if=/dev/urandom of=" + Quote(dir + "/shared") + " bs=5000 count=60 seek=" + std::to_string(i * 30) +
              " conv=notrunc 2>/dev/null & ";
  script += "wait; truncate -s 10000 " + Quote(dir + "/f3") + "; rm " + Quote(dir + "/f5");
  std::string out;
  ASSERT_EQ(Sh(script, &out), 0) << out;
  EXPECT_EQ(Usage("C:\\many"), OnDisk("many"));

  // An editor's save: a new copy beside the file, renamed over it; cp and mv.
  std::string doc = Quote(dir + "/f1");
  ASSERT_EQ(Sh("head -c 30000 /dev/urandom > " + doc + ".tmp && mv " + doc + ".tmp " + doc + " && cp " + doc + " " +
                   Quote(dir + "/copy") + " && mv " + Quote(dir + "/copy") + " " + Quote(dir + "/f2"),
               &out),
            0)
      << out;
  EXPECT_EQ(Usage("C:\\many"), OnDisk("many"));
}

// The machine killed while writers change files under a quota: after the
// next start the usage is counted again at boot, without any request, and
// equals the allocation on disk, also for a change that landed without its
// charge; the event log says so.
TEST_F(FilterMachineTest, UsageIsCountedAgainAtBootAfterTheMachineWasKilledDuringWrites) {
  ASSERT_EQ(AddQuota("C:\\crash", int64_t{1} << 30, 0), ERROR_SUCCESS);
  const std::string dir = MountPoint('C') + "/crash";
  const std::string events = Root() + "/log/Application.evtlog";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> writers;
    for (int k = 0; k < 6; ++k) {
      std::string file = Quote(dir + "/w" + std::to_string(k));
      std::string script = "i=0; while [ $i -lt 100000 ]; do "
                           "dd if=/dev/zero of=" + file + " bs=" + std::to_string(3000 + 917 * k) +
                           " count=$((1 + i % 9)) seek=$((i % 5)) conv=notrunc 2>/dev/null || exit 0; "
                           "[ $((i % 4)) -eq 3 ] && { truncate -s $(((i * 1301) % 30000)) " + file +
                           " || exit 0; }; "
                           "[ $((i % 11)) -eq 10 ] && { rm -f " + file + " || exit 0; }; "
                           "i=$((i + 1)); done";
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      writers.push_back(pid);
    }
    // Writes are landing: kill the machine in the middle of them.
    for (int i = 0; i < 20000 && Usage("C:\\crash") < (int64_t{256} << 10); ++i) usleep(1000);
    usleep(200000);
    const std::uintmax_t events_before = std::filesystem::exists(events) ? std::filesystem::file_size(events) : 0;
    KillMachine();
    for (pid_t pid : writers) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // The kill may or may not have fallen between a change landing and its
    // charge; make sure one did: a file whose bytes reached the disk while
    // the filter never charged them.
    std::string out;
    ASSERT_EQ(Sh("head -c " + std::to_string(20000 + 4096 * round) + " /dev/zero > " +
                     Quote(Backing('C') + "/crash/landed" + std::to_string(round)),
                 &out),
              0)
        << out;
    ASSERT_TRUE(Start(&out)) << out;
    const std::string text = AwaitCountedAgain(events_before);
    EXPECT_NE(text.find("was not closed cleanly", events_before), std::string::npos) << text;
    EXPECT_NE(text.find("GvFilter", events_before), std::string::npos) << text;
    EXPECT_EQ(Usage("C:\\crash"), OnDisk("crash"));
  }
  // A clean stop counts nothing at the next start.
  std::string out;
  ASSERT_TRUE(Stop(&out)) << out;
  const std::uintmax_t events_before = std::filesystem::exists(events) ? std::filesystem::file_size(events) : 0;
  ASSERT_TRUE(Start(&out)) << out;
  EXPECT_EQ(Usage("C:\\crash"), OnDisk("crash"));
  std::ifstream in(events);
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text.find("counted again", events_before), std::string::npos) << text;
}

TEST_F(FilterMachineTest, QuotasSurviveStopAndStart) {
  ASSERT_EQ(AddQuota("C:\\kept", 128 << 10, 0), ERROR_SUCCESS);
  std::string out;
  EXPECT_EQ(Sh("dd if=/dev/zero of=" + Quote(MountPoint('C') + "/kept/a") + " bs=64k count=1", &out), 0) << out;
  ASSERT_TRUE(Stop(&out)) << out;
  ASSERT_TRUE(Start(&out)) << out;
  EXPECT_EQ(Usage("C:\\kept"), 64 << 10);
  EXPECT_NE(Sh("dd if=/dev/zero of=" + Quote(MountPoint('C') + "/kept/b") + " bs=64k count=4", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
}

// C: on a disk of its own of 768 KiB: a tmpfs mounted on its backing folder
// before the machine starts, detached once it has stopped.
class SmallDiskFilterTest : public FilterMachineTest {
 protected:
  void BeforeStart() override {
    ASSERT_EQ(mount("tmpfs", Backing('C').c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=768k,mode=1777"), 0)
        << strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    FilterMachineTest::TearDown();
    if (mounted_) umount2(Backing('C').c_str(), MNT_DETACH);
  }

 private:
  bool mounted_ = false;
};

// A write that fills the disk puts what fits and returns that count, as a
// local disk does, and the filter charges what landed at once, while the
// file is still open; the next write gets ENOSPC and changes nothing.
TEST_F(SmallDiskFilterTest, AWriteThatFillsTheDiskIsShortAndChargedAsItLanded) {
  ASSERT_EQ(AddQuota("C:\\fill", int64_t{1} << 30, 0), ERROR_SUCCESS);
  std::string host = Backing('C') + "/fill/f";
  int fd = open((MountPoint('C') + "/fill/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string data(1 << 20, 'd');
  ssize_t put = write(fd, data.data(), data.size());
  int error = errno;
  EXPECT_GT(put, 0) << strerror(error);
  EXPECT_LT(put, 1 << 20);
  EXPECT_EQ(FileSize(host), put);
  EXPECT_EQ(Usage("C:\\fill"), OnDisk("fill"));

  errno = 0;
  EXPECT_EQ(write(fd, data.data(), 4096), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(FileSize(host), put);
  EXPECT_EQ(Usage("C:\\fill"), OnDisk("fill"));
  close(fd);
  EXPECT_EQ(Usage("C:\\fill"), OnDisk("fill"));
  EXPECT_EQ(OnDisk("fill"), (put + 4095) / 4096 * 4096);
}

}  // namespace
}  // namespace gvsystem
