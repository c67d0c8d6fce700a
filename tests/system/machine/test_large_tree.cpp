// A tree far larger than the daemon's descriptor limit, made, walked and
// used through the mount while the daemon runs at a limit of 1,024.
//
// GV_LARGE_TREE_FILES sets how many files the tree holds: 3,000 unless set,
// nearly three times the limit (a daemon that kept a descriptor per file
// would run out twice over), so the suite stays short; the same test has
// been run with 200,000 (GV_LARGE_TREE_FILES=200000).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "MachineFixture.h"

namespace gvsystem {
namespace {

class LargeTreeTest : public MachineFixture {
 protected:
  // Stops the machine SetUp booted and starts it again under `limits`
  // (prlimit's "soft:hard").
  void RestartUnder(const std::string& limits) {
    std::string out;
    ASSERT_TRUE(Stop(&out)) << out;
    ASSERT_EQ(Sh("prlimit --nofile=" + limits + " " + Quote(BuildBin() + "/gvmachine") + " start --root " +
                     Quote(Root()),
                 &out),
              0)
        << out;
  }

  // The daemon's "Max open files" soft and hard limits, as /proc shows them.
  std::string DescriptorLimits() {
    std::string out;
    Sh("awk '/^Max open files/ {print $4 \":\" $5}' /proc/" + std::to_string(MachinePid()) + "/limits", &out);
    return out;
  }
};

int64_t FileCount() {
  const char* text = std::getenv("GV_LARGE_TREE_FILES");
  return text && *text ? std::atoll(text) : 3000;
}

TEST_F(LargeTreeTest, TheDaemonRaisesItsSoftDescriptorLimitToTheHardOne) {
  RestartUnder("1024:4096");
  EXPECT_EQ(DescriptorLimits(), "4096:4096\n");
}

TEST_F(LargeTreeTest, AHugeTreeIsMadeWalkedAndUsedAtADescriptorLimitOf1024) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  RestartUnder("1024:1024");
  ASSERT_EQ(DescriptorLimits(), "1024:1024\n");
  const int64_t files = FileCount();
  constexpr int64_t kPerFolder = 2000;
  const int64_t folders = (files + kPerFolder - 1) / kPerFolder;
  std::string tree = MountPoint('C') + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0) << strerror(errno);
  for (int64_t f = 0; f < folders; ++f)
    ASSERT_EQ(mkdir((tree + "/d" + std::to_string(f)).c_str(), 0755), 0) << strerror(errno);
  // Four makers, each writing its own folders' files.
  std::atomic<int64_t> failed{0};
  std::atomic<int> first_error{0};
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&, t] {
      for (int64_t k = t; k < files; k += 4) {
        std::string text = std::to_string(k);
        std::string path = tree + "/d" + std::to_string(k / kPerFolder) + "/f" + text;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
          if (failed++ == 0) first_error = errno;
        }
        if (fd >= 0) close(fd);
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  ASSERT_EQ(failed.load(), 0) << "first error: " << strerror(first_error.load());

  // Another user writes and reads its own file all the while find and du
  // walk the tree, and once more afterwards.
  std::string own = MountPoint('C') + "/own";
  std::string use = "i=0; while [ $i -lt 100 ]; do printf %s $i > " + Quote(own) + " && test \"$(cat " + Quote(own) +
                    ")\" = $i || exit 1; i=$((i+1)); done";
  std::string out;
  std::string walk = "( runuser -u " + user.name() + " -- /bin/sh -c " + Quote(use) + " ) & user=$!; " +
                     "n=$(find " + Quote(tree) + " -type f | wc -l) && du -s " + Quote(tree) +
                     " >/dev/null && echo $n; wait $user || echo user failed";
  ASSERT_EQ(Sh(walk, &out), 0) << out;
  EXPECT_EQ(out, std::to_string(files) + "\n");
  EXPECT_EQ(user.Run(use, &out), 0) << out;
  std::string middle = tree + "/d0/f" + std::to_string(std::min<int64_t>(files - 1, kPerFolder / 2));
  EXPECT_EQ(user.Run("cat " + Quote(middle), &out), 0) << out;
  EXPECT_EQ(out, std::to_string(std::min<int64_t>(files - 1, kPerFolder / 2)));
  // Still the same daemon, still at its limit.
  EXPECT_EQ(DescriptorLimits(), "1024:1024\n");
}

}  // namespace
}  // namespace gvsystem
