// Counts of a quota folder while an ordinary user changes files in it: the
// user rewrites files with O_TRUNC, makes and removes files and moves a
// folder out of the quota and back, while root recounts the folder again
// and again. Once the user rests, the usage is the allocation on disk,
// after every round, and a recount at rest agrees.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "FilterMachine.h"
#include "gvtest/TestUser.h"

namespace gvsystem {
namespace {

// The user's churn, in Python: six threads, even ones rewriting a file of
// their own with O_TRUNC and one write of about 1 MiB, odd ones making,
// writing and removing files of 1 MiB (keeping one in 16), and one thread
// moving the folder "m" to C:\away and back. Each loops until root makes
// C:\stop, so root's counts all meet the churn.
std::string Churn(int round) {
  std::string r = std::to_string(round);
  return "python3 -c " + Quote(
      "import os, threading\n"
      "size = 1048576\n"
      "def rewrite(i):\n"
      "    n = 0\n"
      "    while not os.path.exists('../stop'):\n"
      "        n = (n + 1) % 12\n"
      "        fd = os.open('keep%d' % i, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
      "        os.write(fd, b'x' * (size + 4096 * n))\n"
      "        os.close(fd)\n"
      "def churn(i):\n"
      "    n = 0\n"
      "    while not os.path.exists('../stop'):\n"
      "        n += 1\n"
      "        name = 'tmp%d_%d_" + r + "' % (i, n)\n"
      "        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)\n"
      "        os.write(fd, b'y' * size)\n"
      "        os.close(fd)\n"
      "        if n % 16 != 3: os.unlink(name)\n"
      "def mover():\n"
      "    while not os.path.exists('../stop'):\n"
      "        os.rename('m', '../away/m')\n"
      "        os.rename('../away/m', 'm')\n"
      "ts = [threading.Thread(target=rewrite if i % 2 == 0 else churn, args=(i,)) for i in range(6)]\n"
      "ts.append(threading.Thread(target=mover))\n"
      "for t in ts: t.start()\n"
      "for t in ts: t.join()\n");
}

class FilterCountTest : public FilterMachineTest {
 protected:
  DWORD Rescan(const std::string& folder) {
    QUOTA_BUFFER record{};
    return Control("C:\\" + folder, IOCTL_QUOTA_RESCAN, &record);
  }

  gvtest::TestUser user_;
};

TEST_F(FilterCountTest, EveryCountWhileAUserRewritesMakesRemovesAndMovesEndsAtTheDisk) {
  ASSERT_TRUE(user_.ok());
  ASSERT_EQ(AddQuota("C:\\churn", 1LL << 30, 0), ERROR_SUCCESS);
  std::filesystem::create_directories(MountPoint('C') + "/away");
  for (const char* folder : {"churn", "away"})
    ASSERT_EQ(chmod((MountPoint('C') + "/" + folder).c_str(), 01777), 0);
  const std::string churn = MountPoint('C') + "/churn";
  std::string out;
  ASSERT_EQ(user_.Run("cd " + Quote(churn) + " && mkdir m && for i in $(seq 1000); do head -c 4000 /dev/zero > f$i; "
                      "done && for i in $(seq 60); do head -c 9000 /dev/zero > m/g$i; done 2>&1", &out), 0) << out;
  ASSERT_EQ(Rescan("churn"), ERROR_SUCCESS);
  ASSERT_EQ(Usage("C:\\churn"), OnDisk("churn"));

  constexpr int kRounds = 6;
  constexpr int kCountsPerRound = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int status = -1;
    std::string user_out;
    std::thread user([&] {
      status = user_.Run("cd " + Quote(churn) + " && " + Churn(round) + " 2>&1", &user_out);
    });
    // Root counts the folder again and again while the user works, then
    // tells the user to rest.
    for (int count = 0; count < kCountsPerRound; ++count) EXPECT_EQ(Rescan("churn"), ERROR_SUCCESS);
    std::ofstream(MountPoint('C') + "/stop").close();
    user.join();
    std::filesystem::remove(MountPoint('C') + "/stop");
    ASSERT_EQ(status, 0) << user_out;
    EXPECT_EQ(Usage("C:\\churn"), OnDisk("churn")) << "after the counts under way";
    ASSERT_EQ(Rescan("churn"), ERROR_SUCCESS);
    EXPECT_EQ(Usage("C:\\churn"), OnDisk("churn")) << "after a count at rest";
  }
}

// A folder of more names than a move measures inside its rename, moved
// from one quota to another: the rename itself gets EXDEV, and mv copies
// the folder file by file and removes the original, so both quotas end at
// the allocation on disk. A folder within the bound is renamed in one step.
TEST_F(FilterCountTest, AFolderTooLargeToMeasureInItsRenameGetsExdevAndMvStillMovesItExactly) {
  ASSERT_EQ(AddQuota("C:\\from", 1LL << 30, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddQuota("C:\\to", 1LL << 30, 0), ERROR_SUCCESS);
  const std::string mount = MountPoint('C');
  std::string out;
  ASSERT_EQ(Sh("cd " + Quote(mount + "/from") + " && mkdir big small && for i in $(seq 700); do "
               "head -c $((i * 10)) /dev/zero > big/f$i; done && mkdir big/sub && head -c 9000 /dev/zero > "
               "big/sub/g && head -c 5000 /dev/zero > small/s 2>&1", &out), 0) << out;
  ASSERT_EQ(Usage("C:\\from"), OnDisk("from"));
  const int64_t big = OnDisk("from/big");
  auto rename_errno = [&](const std::string& from, const std::string& to) {
    std::string said;
    Sh("python3 -c " + Quote("import os, sys\ntry:\n    os.rename(sys.argv[1], sys.argv[2]); print(0)\n"
                             "except OSError as e:\n    print(e.errno)") + " " + Quote(mount + "/" + from) + " " +
           Quote(mount + "/" + to) + " 2>&1", &said);
    return said;
  };
  EXPECT_EQ(rename_errno("from/big", "to/big"), std::to_string(EXDEV) + "\n");
  EXPECT_TRUE(std::filesystem::exists(Backing('C') + "/from/big/sub/g"));
  EXPECT_EQ(Usage("C:\\from"), OnDisk("from"));
  EXPECT_EQ(Usage("C:\\to"), 0);
  ASSERT_EQ(Sh("mv " + Quote(mount + "/from/big") + " " + Quote(mount + "/to/big") + " 2>&1", &out), 0) << out;
  EXPECT_FALSE(std::filesystem::exists(Backing('C') + "/from/big"));
  EXPECT_EQ(OnDisk("to/big"), big);
  EXPECT_EQ(Usage("C:\\from"), OnDisk("from"));
  EXPECT_EQ(Usage("C:\\to"), OnDisk("to"));
  EXPECT_EQ(rename_errno("from/small", "to/small"), "0\n");
  EXPECT_EQ(Usage("C:\\from"), OnDisk("from"));
  EXPECT_EQ(Usage("C:\\to"), OnDisk("to"));
  ASSERT_EQ(Rescan("to"), ERROR_SUCCESS);
  EXPECT_EQ(Usage("C:\\to"), OnDisk("to"));
}

}  // namespace
}  // namespace gvsystem
