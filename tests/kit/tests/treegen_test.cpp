// The tree generator makes what it lists, and the same seed makes the same list.
#include <gtest/gtest.h>

#include <set>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gvtest/TempDir.h"
#include "gvtest/TreeGen.h"

namespace {

// Turns on each trait the test checks in one tree. The shares must leave at least one sparse file,
// duplicate and future time among 200 files, since the test wants each count above zero. `now` is
// fixed, so the times do not hang on the clock.
gvtest::TreeShape full_spec() {
  gvtest::TreeShape s;
  s.seed = 42;
  s.dirs = 12;
  s.files = 200;
  s.sparse_share = 0.05;
  s.future_share = 0.05;
  s.atime_before_mtime_share = 0.05;
  s.now = 1'780'000'000;
  s.duplicate_share = 0.2;
  s.odd_names = true;
  s.unreadable_dirs = 1;
  // Only root may give files to other ids, so the ACL count below is checked under the same
  // condition.
  if (::geteuid() == 0) {
    s.uids = {0, 1000, 4000000};
    s.gids = {0, 100, 4000000};
    s.acl_share = 0.2;
  }
  return s;
}

TEST(TreeGen, MakesWhatItListsAndRepeatsForOneSeed) {
  gvtest::TempDir a("tg"), b("tg");
  gvtest::TreeShape s = full_spec();
  gvtest::Tree ta = gvtest::make_tree(a.path() / "r", s);
  gvtest::Tree tb = gvtest::make_tree(b.path() / "r", s);
  // Fatal, because the loop indexes both lists with one counter.
  ASSERT_EQ(ta.entries.size(), tb.entries.size());
  EXPECT_EQ(ta.file_count(), s.files);
  // Unreadable folders come on top of the ordinary ones: 12 + 1 = 13.
  EXPECT_EQ(ta.dir_count(), s.dirs + s.unreadable_dirs);

  std::set<int> bytes;
  std::size_t sparse = 0, dups = 0, acls = 0, future = 0;
  for (std::size_t i = 0; i < ta.entries.size(); ++i) {
    const auto& e = ta.entries[i];
    EXPECT_EQ(e.rel, tb.entries[i].rel);
    EXPECT_EQ(e.size, tb.entries[i].size);
    EXPECT_EQ(e.mtime.tv_sec, tb.entries[i].mtime.tv_sec);
    struct stat st {};
    ASSERT_EQ(::lstat((ta.root / e.rel).c_str(), &st), 0) << e.rel;
    EXPECT_EQ(S_ISDIR(st.st_mode), e.is_dir) << e.rel;
    EXPECT_EQ(st.st_mtim.tv_sec, e.mtime.tv_sec) << e.rel;
    EXPECT_EQ(st.st_atim.tv_sec, e.atime.tv_sec) << e.rel;
    EXPECT_EQ(st.st_uid, e.uid) << e.rel;
    EXPECT_EQ(st.st_gid, e.gid) << e.rel;
    if (!e.is_dir) {
      EXPECT_EQ(std::uint64_t(st.st_size), e.size) << e.rel;
    }
    if (e.sparse) {
      ++sparse;
      EXPECT_GT(e.size, 4ull << 30);
      // st_blocks counts 512-byte units; a 5 GiB file may hold about 5.3 MB at most.
      EXPECT_LT(std::uint64_t(st.st_blocks) * 512, e.size / 1000);
    }
    if (e.duplicate_of >= 0) {
      ++dups;
      const auto& o = ta.entries[std::size_t(e.duplicate_of)];
      // Same name but another relative path, so a duplicate lies in another folder.
      EXPECT_EQ(o.name(), e.name());
      EXPECT_EQ(o.size, e.size);
      EXPECT_NE(o.rel, e.rel);
    }
    if (e.has_acl) {
      ++acls;
      EXPECT_EQ(acl_extended_file((ta.root / e.rel).c_str()), 1) << e.rel;
    }
    if (e.mtime.tv_sec > s.now) ++future;
    // Unsigned, so bytes above 127 stay positive and match the 1 to 255 loop below.
    for (unsigned char c : e.name()) bytes.insert(c);
  }
  EXPECT_GT(sparse, 0u);
  EXPECT_GT(dups, 0u);
  EXPECT_GT(future, 0u);
  if (::geteuid() == 0) {
    EXPECT_GT(acls, 0u);
  }
  // A file name cannot hold NUL or '/', which leaves 254 values to find.
  for (int c = 1; c < 256; ++c)
    if (c != '/') {
      EXPECT_TRUE(bytes.count(c)) << "byte " << c;
    }
  gvtest::make_removable(ta);
  gvtest::make_removable(tb);
}

}  // namespace
