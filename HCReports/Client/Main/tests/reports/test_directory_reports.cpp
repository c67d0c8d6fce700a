// The directory usage ("DirUsage") and directory tree ("tree") reports on
// real folders read by the in-process NT server: a small fixture against
// golden files, every directory's figures against find, depth limits,
// directories shared by two roots, roots whose record ids coincide, odd
// names and unreadable folders, and a tree deeper than the tree text.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "DirsReportFixture.h"
#include "ListReportMachine.h"
#include "gvtest/TreeGen.h"
#include "hc/ReportFormatter.h"

namespace dirsreport {
namespace {


void OwnAll(const fs::path& top) {
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNoAccountUid, kNoAccountGid), 0);
  }
  ASSERT_EQ(::lchown(top.c_str(), kNoAccountUid, kNoAccountGid), 0);
}

// data: a.txt (1 byte: 1 Kb), b.bin (1,535: 1 Kb), empty/, sub/ with
// x (2,048: 2 Kb), y (empty: 0 Kb), z (5,000: 5 Kb) and deep/ with w
// (10,240: 10 Kb).
void SmallFixture(const fs::path& data) {
  MakeFile(data / "a.txt", 1);
  MakeFile(data / "b.bin", 1535);
  fs::create_directories(data / "empty");
  MakeFile(data / "sub" / "x", 2048);
  MakeFile(data / "sub" / "y", 0);
  MakeFile(data / "sub" / "z", 5000);
  MakeFile(data / "sub" / "deep" / "w", 10240);
  OwnAll(data);
}

// Expected DirUsage figures (entries, Kb, dirs) per directory path, from
// find's listing: every entry below a directory at every level.
std::map<std::string, std::tuple<uint64_t, uint64_t, uint64_t>> ExpectedUsage(
    const std::vector<FoundEntry>& found) {
  std::map<std::string, std::tuple<uint64_t, uint64_t, uint64_t>> m;
  m[EngineDir("")];
  for (const FoundEntry& e : found) {
    if (e.type == 'd') m[EngineDir(e.rel)];
  }
  for (const FoundEntry& e : found) {
    // Every ancestor folder of the entry, the object's folder included.
    std::string rel = e.rel;
    while (true) {
      size_t k = rel.rfind('/');
      std::string parent = k == std::string::npos ? "" : rel.substr(0, k);
      auto& [n, kb, dirs] = m[EngineDir(parent)];
      n += 1;
      kb += e.Kb();
      dirs += e.type == 'd' ? 1 : 0;
      if (k == std::string::npos) break;
      rel = parent;
    }
  }
  return m;
}

std::map<std::string, std::tuple<uint64_t, uint64_t, uint64_t>> CsvUsage(
    const std::vector<std::vector<std::string>>& rows, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::tuple<uint64_t, uint64_t, uint64_t>> m;
  for (const auto& r : rows) {
    // A fifth field is the mark of a short line.
    if (r.size() != 4 && !(r.size() == 5 && r[4].rfind('<', 0) == 0)) {
      ADD_FAILURE() << "row of " << r.size() << " fields";
      continue;
    }
    EXPECT_EQ(m.count(r[3]), 0u) << "listed twice: " << r[3];
    m[r[3]] = {std::stoull(r[0]), std::stoull(r[1]), std::stoull(r[2])};
    if (order != nullptr) order->push_back(r[3]);
  }
  return m;
}

TEST_F(DirsReportTest, SmallFixtureMatchesGoldensInTextAndCsv) {
  SmallFixture(data_);
  Enable(&form()->common.dir_usage.block, {4096, 16384});
  Enable(&form()->common.tree.block, {4096});
  ASSERT_EQ(Run(), "");
  CheckGolden("DirUsage.rpt", Report("DirUsage_Cdata.rpt"));
  CheckGolden("DirUsage.csv", Report("DirUsage_Cdata.csv"));
  CheckGolden("tree.rpt", Report("tree_Cdata.rpt"));
  CheckGolden("tree.csv", Report("tree_Cdata.csv"));
  EXPECT_TRUE(fs::exists(out_ / "DirUsage_Cdata.html"));
  EXPECT_FALSE(fs::exists(out_ / "tree_Cdata.html")) << "the tree report makes no HTML copy";

  // The figures the goldens hold, spelled out: a parent's line includes
  // its children's; the Kb rule rounds 1,535 bytes down and 1 byte up.
  auto usage = CsvUsage(CsvRows("DirUsage_Cdata.csv"));
  using T = std::tuple<uint64_t, uint64_t, uint64_t>;
  EXPECT_EQ(usage["C:\\data\\"], T(9, 19, 3));
  EXPECT_EQ(usage["C:\\data\\sub\\"], T(5, 17, 1));
  EXPECT_EQ(usage["C:\\data\\sub\\deep\\"], T(1, 10, 0));
  EXPECT_EQ(usage["C:\\data\\empty\\"], T(0, 0, 0));
  // Tree: the root's own entries (a.txt, b.bin, empty, sub: 4 entries,
  // 2 Kb) and its branch (9 entries, 19 Kb); names indented three columns
  // a level after "--"; the owner without an account as its uid.
  auto rows = CsvRows("tree_Cdata.csv");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "4");
  EXPECT_EQ(rows[0][1], "2");
  EXPECT_EQ(rows[0][2], "9");
  EXPECT_EQ(rows[0][3], "19");
  EXPECT_EQ(rows[0][4], "");
  EXPECT_EQ(rows[1][4], std::to_string(kNoAccountUid));
  EXPECT_EQ(rows[1][5].substr(0, 10), "   --empty");
  EXPECT_EQ(rows[2][5].substr(0, 8), "   --sub");
  EXPECT_EQ(rows[3][5].substr(0, 12), "      --deep");
  std::string tree = Report("tree_Cdata.rpt");
  EXPECT_NE(tree.find("       9-files       19-Kb        3-dirs"), std::string::npos) << tree;
}

TEST_F(DirsReportTest, DepthLimitsStopTheWalk) {
  SmallFixture(data_);
  struct Case {
    uint32_t limit;
    std::vector<std::string> dirusage;
  } cases[] = {
      {1, {"C:\\data\\"}},
      {2, {"C:\\data\\", "C:\\data\\empty\\", "C:\\data\\sub\\"}},
      {0, {"C:\\data\\", "C:\\data\\empty\\", "C:\\data\\sub\\", "C:\\data\\sub\\deep\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    fs::remove_all(out_);
    fs::create_directories(out_);
    policy_ = std::make_unique<hc::KPOLICY_BUFFER>();
    std::memset(static_cast<void*>(policy_.get()), 0, sizeof(hc::KPOLICY_BUFFER));
    Enable(&form()->common.dir_usage.block, {4096});
    Enable(&form()->common.tree.block, {4096});
    form()->common.dir_usage.parameter = c.limit;
    form()->common.tree.parameter = c.limit;
    ASSERT_EQ(Run(), "");
    std::vector<std::string> order;
    auto usage = CsvUsage(CsvRows("DirUsage_Cdata.csv"), &order);
    EXPECT_EQ(order, c.dirusage);
    // A limited walk still counts everything below the directories it
    // lists.
    EXPECT_EQ(std::get<0>(usage["C:\\data\\"]), 9u);
    EXPECT_EQ(CsvRows("tree_Cdata.csv").size(), c.dirusage.size());
  }
}

TEST_F(DirsReportTest, EveryDirectoryOfAGeneratedTreeEqualsFind) {
  gvtest::TreeShape shape;
  shape.seed = 15;
  shape.dirs = 60;
  shape.files = 900;
  shape.max_depth = 6;
  shape.sparse_share = 0.02;
  shape.write_content = false;
  shape.now = kNow;
  shape.uids = {0, kNoAccountUid};
  shape.gids = {0, kNoAccountGid};
  gvtest::make_tree(data_, shape);
  std::vector<FoundEntry> found = FindListing(data_);
  ASSERT_GT(found.size(), 900u);
  Enable(&form()->common.dir_usage.block, {4096});
  Enable(&form()->common.tree.block, {4096});
  ASSERT_EQ(Run(), "");

  auto expected = ExpectedUsage(found);
  auto actual = CsvUsage(CsvRows("DirUsage_Cdata.csv"));
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [path, figures] : expected) {
    auto it = actual.find(path);
    ASSERT_NE(it, actual.end()) << "not listed: " << path;
    EXPECT_EQ(it->second, figures) << path;
  }
  // The tree report lists each directory once, and its branch figures are
  // the same sums.
  auto rows = CsvRows("tree_Cdata.csv");
  EXPECT_EQ(rows.size(), expected.size());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0][2], std::to_string(std::get<0>(expected[EngineDir("")])));
  EXPECT_EQ(rows[0][3], std::to_string(std::get<1>(expected[EngineDir("")])));
  uint64_t ullBig = 0;
  for (const FoundEntry& e : found) ullBig = std::max(ullBig, e.size);
  EXPECT_GT(ullBig, 4ull << 30) << "the tree holds a file past 4 GiB, counted whole";
}

TEST_F(DirsReportTest, ADirectoryTwoRootsShareIsListedOnceAndCoincidingIdsAreNotConfused) {
  // Two members whose trees number their entries alike (both from 1): a
  // and b each hold the same shape, so their record ids coincide.
  for (const char* top : {"a", "b"}) {
    MakeFile(data_ / top / "one" / "f1", 3000);
    MakeFile(data_ / top / "two" / "f2", 1024);
  }
  // A third member inside the first: its directories are the first's.
  entry_ = std::make_unique<hc::testentry::TestEntry>(
      8, std::vector<std::pair<std::string, std::string>>{
             {"", "C:\\data\\a\\*.*"}, {"", "C:\\data\\b\\*.*"}, {"", "C:\\data\\a\\one\\*.*"}});
  std::snprintf(entry_->entry.name, sizeof entry_->entry.name, "%s", "C:\\data\\*.*");
  Enable(&form()->common.dir_usage.block, {4096});
  ASSERT_EQ(Run(), "");
  std::vector<std::string> order;
  auto usage = CsvUsage(CsvRows("DirUsage_Cdata.csv"), &order);
  // The third member's root is a\one, listed already with the first.
  EXPECT_EQ(order, (std::vector<std::string>{"C:\\data\\a\\", "C:\\data\\a\\one\\",
                                             "C:\\data\\a\\two\\", "C:\\data\\b\\",
                                             "C:\\data\\b\\one\\", "C:\\data\\b\\two\\"}));
  using T = std::tuple<uint64_t, uint64_t, uint64_t>;
  EXPECT_EQ(usage["C:\\data\\b\\"], T(4, 4, 2));
  EXPECT_EQ(usage["C:\\data\\b\\one\\"], T(1, 3, 0));
}

TEST_F(DirsReportTest, OddNamesAndUnreadableFoldersCompleteAndCountWhatIsListed) {
  gvtest::TreeShape shape;
  shape.seed = 7;
  shape.dirs = 12;
  shape.files = 120;
  shape.odd_names = true;
  shape.unreadable_dirs = 2;
  shape.now = kNow;
  shape.uids = {0, kNoAccountUid};
  gvtest::make_tree(data_, shape);
  Enable(&form()->common.dir_usage.block, {4096, 16384});
  Enable(&form()->common.tree.block, {4096});
  ASSERT_EQ(Run(), "");
  // The server lists the folder as find does (root reads even a mode-000
  // folder); a name a report line cannot hold is shown cleaned.
  auto expected = ExpectedUsage(FindListing(data_));
  auto actual = CsvUsage(CsvRows("DirUsage_Cdata.csv"));
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [path, figures] : expected) {
    auto it = actual.find(hc::clean_name(path.c_str()));
    ASSERT_NE(it, actual.end()) << "not listed: " << hc::clean_name(path.c_str());
    EXPECT_EQ(it->second, figures) << path;
  }
  // Every text line keeps its columns: no name adds a "|" or breaks a line.
  for (const std::string& l : Lines(Report("DirUsage_Cdata.rpt"))) {
    if (l.find(" | ") == std::string::npos) continue;
    EXPECT_EQ(std::count(l.begin(), l.end(), '|'), 3) << l;
  }
  for (const std::string& l : Lines(Report("tree_Cdata.rpt"))) {
    if (l.find(" | ") == std::string::npos) continue;
    EXPECT_EQ(std::count(l.begin(), l.end(), '|'), 5) << l;
  }
}

TEST_F(DirsReportTest, ATreeDeeperThanTheTreeTextEndsTheTreeReportAloneWithItsText) {
  // 345 folders one inside the other: level 342 is past the tree text's
  // 1,024 columns.
  fs::path p = data_;
  for (int i = 0; i < 345; ++i) p /= "d";
  fs::create_directories(p);
  MakeFile(p / "leaf", 2048);
  Enable(&form()->common.dir_usage.block, {4096});
  Enable(&form()->common.tree.block, {4096});
  Enable(&form()->common.user_usage, {4096});
  // The tree report's failure is remembered; the report after it runs.
  EXPECT_EQ(Run(), "Invalid level, too big");
  auto rows = CsvRows("DirUsage_Cdata.csv");
  ASSERT_EQ(rows.size(), 346u);
  EXPECT_EQ(rows[0][0], "346");
  EXPECT_EQ(rows[0][1], "2");
  EXPECT_EQ(rows.back()[0], "1");
  // The tree report kept the 342 lines of levels 0 to 341.
  EXPECT_EQ(CsvRows("tree_Cdata.csv").size(), 342u);
  std::string tree = Report("tree_Cdata.rpt");
  for (const std::string& l : Lines(tree)) EXPECT_LE(l.size(), 1200u);
  EXPECT_TRUE(fs::exists(out_ / "UserUsage_Cdata.csv"));
}

TEST_F(DirsReportTest, ADirectoryWhosePathDoesNotFitIsNamedNeverCut) {
  // Five folders of 250-character names: the fifth's path passes the
  // 1,023 characters an engine path holds.
  fs::path p = data_;
  std::vector<std::string> names;
  for (char c : std::string("abcde")) {
    names.push_back(std::string(250, c));
    p /= names.back();
  }
  MakeFile(p / "f", 4096);
  Enable(&form()->common.dir_usage.block, {4096});
  ASSERT_EQ(Run(), "");
  auto rows = CsvRows("DirUsage_Cdata.csv");
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i][3].rfind("C:\\data\\", 0), 0u) << i;
  EXPECT_EQ(rows[5][3], "<path too long>\\...\\" + names[4]);
  EXPECT_EQ(rows[5][0], "1");
  EXPECT_EQ(rows[5][1], "4");
  EXPECT_EQ(rows[4][0], "2");
}

// A folder the server cannot read is marked, never shown as an empty
// folder: its own line says its contents are not counted, every folder
// above it says how many folders below could not be read, and a closing
// line counts them; every other figure is whole.
TEST_F(DirsReportTest, AFolderTheServerCannotReadIsMarkedAndItsParentsSayTheyAreShort) {
  gvtest::TreeShape shape;
  shape.seed = 21;
  shape.dirs = 16;
  shape.files = 150;
  shape.unreadable_dirs = 2;
  shape.now = kNow;
  gvtest::Tree tree = gvtest::make_tree(data_, shape);
  Enable(&form()->common.dir_usage.block, {4096});
  Enable(&form()->common.tree.block, {4096});
  {
    // Without root's right to read any folder, a mode-000 folder is closed
    // to the walk.
    listreport::NoDacOverride guard;
    ASSERT_TRUE(guard.ok());
    ASSERT_EQ(Run(), "");
  }
  // What the walk can list: every entry whose folder is readable.
  std::map<std::string, bool> closed;
  for (const gvtest::TreeEntry& e : tree.entries) {
    if (e.is_dir) closed[e.rel] = e.unreadable;
  }
  std::vector<FoundEntry> listed;
  std::vector<std::string> unreadListed;  // closed folders the walk reaches
  for (const gvtest::TreeEntry& e : tree.entries) {
    size_t k = e.rel.rfind('/');
    if (k != std::string::npos && closed[e.rel.substr(0, k)]) continue;
    listed.push_back({e.rel, e.is_dir ? 'd' : 'f', e.size, "", ""});
    if (e.is_dir && e.unreadable) unreadListed.push_back(e.rel);
  }
  ASSERT_LT(listed.size(), tree.entries.size());
  ASSERT_FALSE(unreadListed.empty());
  // The mark each folder's line must carry ("" for whole figures).
  std::map<std::string, std::string> marks;
  for (const FoundEntry& e : listed) {
    if (e.type == 'd') marks[EngineDir(e.rel)];
  }
  marks[EngineDir("")];
  for (auto& [dir, mark] : marks) {
    size_t below = 0;
    bool self = false;
    for (const std::string& u : unreadListed) {
      self |= EngineDir(u) == dir;
      below += EngineDir(u) != dir && EngineDir(u).rfind(dir, 0) == 0;
    }
    if (self) {
      mark = "<not readable: its contents are not counted>";
    } else if (below > 0) {
      mark = "<short: " + std::to_string(below) + " folder" + (below == 1 ? "" : "s") + " below not readable>";
    }
  }
  auto expected = ExpectedUsage(listed);
  auto rows = CsvRows("DirUsage_Cdata.csv");
  auto actual = CsvUsage(rows);
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [path, figures] : expected) {
    auto it = actual.find(path);
    ASSERT_NE(it, actual.end()) << "not listed: " << path;
    EXPECT_EQ(it->second, figures) << path;
  }
  for (const auto& r : rows) {
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r.size() > 4 ? r[4] : "", marks[r[3]]) << r[3];
  }
  const std::string text = Report("DirUsage_Cdata.rpt");
  for (const auto& [dir, mark] : marks) {
    if (mark.empty()) continue;
    EXPECT_NE(text.find(dir + "  " + mark), std::string::npos) << dir << " " << mark;
  }
  const std::string note = std::to_string(unreadListed.size()) + " folder" + (unreadListed.size() == 1 ? "" : "s") +
                           " could not be read";
  EXPECT_NE(text.find(note), std::string::npos) << text;

  // The tree report: the same marks beside the names, the same note after
  // its totals.
  auto treeRows = CsvRows("tree_Cdata.csv");
  EXPECT_EQ(treeRows.size(), expected.size());
  size_t marked = 0;
  for (const auto& r : treeRows) {
    ASSERT_GE(r.size(), 6u);
    if (r.size() > 6) {
      ++marked;
      EXPECT_NE(r[5].find(r[6]), std::string::npos) << r[5];
    }
  }
  size_t wantMarked = 0;
  for (const auto& [dir, mark] : marks) wantMarked += !mark.empty();
  EXPECT_EQ(marked, wantMarked);
  EXPECT_NE(Report("tree_Cdata.rpt").find(note), std::string::npos);
}

}  // namespace
}  // namespace dirsreport
