// Folders that carry quotas, moved by an ordinary user with mv on a booted
// machine (the measure's real bounds: no scan gate listed): every quota
// stays with its folder, at the folder's new path, refusing at its own
// limit, with usage equal to the allocation on disk; a move that cannot be
// made in one step is refused without mv copying anything; and the text mv
// prints for each refusal says what happened.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "FilterMachine.h"

namespace gvsystem {
namespace {

constexpr int64_t kMiB = 1 << 20;

class QuotaFolderMoveTest : public FilterMachineTest {
 protected:
  std::string OnMount(const std::string& path) const { return MountPoint('C') + "/" + path; }

  static std::string Dos(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "C:\\" + path;
  }

  // A quota of `limit` set by root on the folder (a path below C:), made
  // when missing; no count, so its usage is what is charged from now on.
  void SetQuota(const std::string& path, int64_t limit) {
    ASSERT_EQ(AddQuota(Dos(path), limit, 0), ERROR_SUCCESS) << path;
  }

  // Root makes the folder and hands it, with every folder above it below
  // C: and all below it, to the user.
  void GiveFolder(const std::string& path) {
    std::filesystem::create_directories(OnMount(path));
    const std::string top = path.substr(0, path.find('/'));
    ASSERT_EQ(Sh("chown -R " + user_.name() + " " + Quote(OnMount(top))), 0) << path;
  }

  // The user's folders `top`/from and `top`/to that a row moves between.
  std::pair<std::string, std::string> Sides(const std::string& top) {
    std::pair<std::string, std::string> sides{top + "/from", top + "/to"};
    GiveFolder(sides.first);
    GiveFolder(sides.second);
    return sides;
  }

  // The user writes `files` files of 3,000 bytes into the folder.
  void UserFills(const std::string& path, int files) {
    std::string out;
    ASSERT_EQ(user_.Run("mkdir -p " + Quote(OnMount(path)) + " && cd " + Quote(OnMount(path)) +
                            " && i=0; while [ $i -lt " + std::to_string(files) +
                            " ]; do head -c 3000 /dev/zero > f$i || exit 1; i=$((i+1)); done 2>&1",
                        &out),
              0)
        << out;
  }

  int UserMoves(const std::string& from, const std::string& to, std::string* out) {
    return user_.Run("mv " + Quote(OnMount(from)) + " " + Quote(OnMount(to)) + " 2>&1", out);
  }

  gvtest::TestUser user_;
};

enum class Mover { kTen, kHundred, kHolder };
enum class Way { kIntoAQuota, kIntoNone, kOutOfOne, kBetweenTwo };

// The user's folder m is moved from the folder `from` to the folder `to`,
// each with a quota of 64 MiB or none; m is a quota folder of 10 or 100
// names, or a folder holding a quota folder of 10 names. Afterwards the
// quota is at its folder's new path and none at the old, usage on every
// quota is what is on disk, and the moved quota refuses a write past its
// own limit of 1 MiB.
TEST_F(QuotaFolderMoveTest, EveryQuotaFollowsItsFolderThroughAUsersMovesAndRefusesAtItsOwnLimit) {
  ASSERT_TRUE(user_.ok());
  struct Row {
    const char* what;
    Mover mover;
    Way way;
  };
  std::vector<Row> rows;
  const std::pair<Mover, const char*> movers[] = {
      {Mover::kTen, "a 10-name quota folder"},
      {Mover::kHundred, "a 100-name quota folder"},
      {Mover::kHolder, "a folder holding a quota folder"}};
  const std::pair<Way, const char*> ways[] = {{Way::kIntoAQuota, "into a folder with a quota"},
                                              {Way::kIntoNone, "into a folder without one"},
                                              {Way::kOutOfOne, "out of a folder with a quota"},
                                              {Way::kBetweenTwo, "from one quota into another"}};
  std::vector<std::string> names;
  for (const auto& [mover, mover_text] : movers)
    for (const auto& [way, way_text] : ways) names.push_back(std::string(mover_text) + ", " + way_text);
  size_t at = 0;
  for (const auto& [mover, mover_text] : movers)
    for (const auto& [way, way_text] : ways) rows.push_back(Row{names[at++].c_str(), mover, way});

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto [from, to] = Sides("r" + std::to_string(n++));
    const bool from_quota = row.way == Way::kOutOfOne || row.way == Way::kBetweenTwo;
    const bool to_quota = row.way == Way::kIntoAQuota || row.way == Way::kBetweenTwo;
    if (from_quota) SetQuota(from, 64 * kMiB);
    if (to_quota) SetQuota(to, 64 * kMiB);
    UserFills(from, 3);  // beside the moved folder
    UserFills(to, 2);
    // The quota folder, relative to the moved folder m.
    const std::string inner = row.mover == Mover::kHolder ? "/m/in" : "/m";
    GiveFolder(from + inner);
    SetQuota(from + inner, 1 * kMiB);
    UserFills(from + inner, row.mover == Mover::kHundred ? 100 : 10);
    if (row.mover == Mover::kHolder) UserFills(from + "/m", 4);
    ASSERT_EQ(Usage(Dos(from + inner)), OnDisk(from + inner));

    std::string out;
    EXPECT_EQ(UserMoves(from + "/m", to + "/m", &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::filesystem::exists(Backing('C') + "/" + from + "/m"));
    const std::string moved = to + inner;
    EXPECT_EQ(Usage(Dos(from + inner)), -1) << "a quota is left at the old path";
    EXPECT_EQ(Usage(Dos(moved)), OnDisk(moved)) << "the quota is not at its folder's new path";
    if (from_quota) EXPECT_EQ(Usage(Dos(from)), OnDisk(from));
    if (to_quota) EXPECT_EQ(Usage(Dos(to)), OnDisk(to));

    // The moved quota refuses at its own limit.
    EXPECT_NE(user_.Run("dd if=/dev/zero of=" + Quote(OnMount(moved) + "/over") + " bs=1M count=2 2>&1", &out), 0);
    EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
    EXPECT_EQ(Usage(Dos(moved)), OnDisk(moved));
    EXPECT_LE(Usage(Dos(moved)), 1 * kMiB);
    if (to_quota) EXPECT_EQ(Usage(Dos(to)), OnDisk(to));
  }
}

// A move a quota folder cannot make: a folder holding a quota folder of
// more names than a move counts inside its rename, going into a quota
// (refused as busy), and a quota folder whose usage the destination has no
// room for (refused for the quota). mv says so and copies nothing; every
// quota stays where it was, with usage equal to the disk.
TEST_F(QuotaFolderMoveTest, AMoveThatCannotBeMadeInOneStepIsRefusedAndMvCopiesNothing) {
  ASSERT_TRUE(user_.ok());
  struct Row {
    const char* what;
    const char* inner;  // the quota folder below the moved folder m
    int names;
    int64_t room;       // the destination's limit
    const char* said;   // what mv says after the names
  } rows[] = {
      {"a folder holding a 100-name quota folder, into a quota", "/m/in", 100, 64 * kMiB,
       "Device or resource busy"},
      {"a 100-name quota folder, into a quota without room", "/m", 100, 64 * 1024, "Disk quota exceeded"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto [from, to] = Sides("x" + std::to_string(n++));
    SetQuota(to, row.room);
    GiveFolder(from + row.inner);
    SetQuota(from + row.inner, 1 * kMiB);
    UserFills(from + row.inner, row.names);
    UserFills(from + "/m", 2);
    const int64_t before = Usage(Dos(from + row.inner));
    ASSERT_EQ(before, OnDisk(from + row.inner));

    std::string out;
    EXPECT_NE(UserMoves(from + "/m", to + "/m", &out), 0) << out;
    EXPECT_NE(out.find(row.said), std::string::npos) << out;
    EXPECT_EQ(out.find("Invalid cross-device link"), std::string::npos) << out;
    // Nothing was copied, nothing moved.
    EXPECT_FALSE(std::filesystem::exists(Backing('C') + "/" + to + "/m"));
    EXPECT_TRUE(std::filesystem::exists(Backing('C') + "/" + from + row.inner + "/f0"));
    EXPECT_EQ(Usage(Dos(from + row.inner)), before);
    EXPECT_EQ(Usage(Dos(to)), OnDisk(to));
    EXPECT_EQ(Usage(Dos(to + row.inner)), -1);
  }
}

// Renames refused because a quota's path would no longer fit its records:
// past the policy record's object name (the volume's device name, 28
// characters, and at most 71 of path), past the quota file's 259
// characters, and a parent's rename that would push a quota below it past
// the record's bound. mv prints what happened, never that a folder would
// move into itself; the folders and quotas stay.
TEST_F(QuotaFolderMoveTest, ARenamePastAQuotasPathBoundIsRefusedAsANameTooLong) {
  ASSERT_TRUE(user_.ok());
  const std::string deep = "d/" + std::string(200, 'n');  // a quota past the record's bound
  struct Row {
    const char* what;
    std::string renamed;  // the folder renamed (below C:)
    std::string quota;    // the quota's folder
    std::string target;   // the new name of the renamed folder
  } rows[] = {
      {"the record's bound", "r1", "r1", std::string(72, 'a')},
      {"the 259-character bound", deep, deep, "d/" + std::string(255, 'b')},
      {"a parent pushing a nested quota past the record's bound", "p3", "p3/q/nested", std::string(65, 'c')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GiveFolder(row.quota);
    SetQuota(row.quota, 1 * kMiB);
    std::string out;
    EXPECT_NE(UserMoves(row.renamed, row.target, &out), 0) << out;
    const std::string said = "mv: cannot move '" + OnMount(row.renamed) + "' to '" + OnMount(row.target) +
                             "': File name too long\n";
    EXPECT_EQ(out, said);
    EXPECT_TRUE(std::filesystem::is_directory(Backing('C') + "/" + row.quota));
    EXPECT_FALSE(std::filesystem::exists(Backing('C') + "/" + row.target));
    EXPECT_EQ(Usage(Dos(row.quota)), 0) << "the quota is not at its folder";
  }
}

}  // namespace
}  // namespace gvsystem
