// The usage-by-user ("UserUsage") and usage-by-account ("account_usage")
// reports on real folders read by the in-process NT server: per owner and
// per group figures against find -printf aggregates, owners and groups
// without an account, the order, the entry limit with its totals, an owner
// in two objects of one entry, sizes past 4 GiB, and a small fixture
// against golden files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <tuple>

#include "DirsReportFixture.h"
#include "gvtest/TreeGen.h"
#include "hc/ReportFormatter.h"

namespace dirsreport {
namespace {

// Kb, files, largest Kb, dirs.
using Figures = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

std::map<std::string, Figures> Aggregate(const std::vector<FoundEntry>& found, bool byGroup) {
  std::map<std::string, Figures> m;
  for (const FoundEntry& e : found) {
    auto& [kb, files, largest, dirs] = m[byGroup ? e.group : e.user];
    kb += e.Kb();
    files += 1;
    largest = std::max(largest, e.Kb());
    dirs += e.type == 'd' ? 1 : 0;
  }
  return m;
}

// The report's rows by account name (the server's "HOST\name" cut to the
// name), in the order written.
std::map<std::string, Figures> Rows(const std::vector<std::vector<std::string>>& rows,
                                    std::vector<std::string>* order) {
  std::map<std::string, Figures> m;
  for (const auto& r : rows) {
    if (r.size() != 5) {
      ADD_FAILURE() << "row of " << r.size() << " fields";
      continue;
    }
    std::string name = Account(r[4]);
    EXPECT_EQ(m.count(name), 0u) << "listed twice: " << r[4];
    m[name] = {std::stoull(r[0]), std::stoull(r[1]), std::stoull(r[2]), std::stoull(r[3])};
    if (order != nullptr) order->push_back(name);
  }
  return m;
}


class UsageReportTest : public DirsReportTest {
 protected:
  // A generated tree with owners and groups with and without accounts and
  // a few sparse files past 4 GiB.
  void Generate() {
    gvtest::TreeShape shape;
    shape.seed = 1512;
    shape.dirs = 40;
    shape.files = 700;
    shape.max_depth = 5;
    shape.sparse_share = 0.01;
    shape.write_content = false;
    shape.now = kNow;
    shape.uids = {0, 1, 65534, kNoAccountUid, kNoAccountUid + 1};
    shape.gids = {0, 100, 65534, kNoAccountGid};
    gvtest::make_tree(data_, shape);
  }
};

TEST_F(UsageReportTest, PerOwnerAndPerGroupFiguresEqualFindAggregates) {
  Generate();
  std::vector<FoundEntry> found = FindListing(data_);
  ASSERT_GT(found.size(), 700u);
  Enable(&form()->common.user_usage, {4096, 16384});
  Enable(&form()->account_usage, {4096});
  ASSERT_EQ(Run(), "");

  for (bool byGroup : {false, true}) {
    SCOPED_TRACE(byGroup ? "account_usage" : "UserUsage");
    std::vector<std::string> order;
    auto actual = Rows(CsvRows(byGroup ? "account_usage_Cdata.csv" : "UserUsage_Cdata.csv"), &order);
    auto expected = Aggregate(found, byGroup);
    // uid 0 is the system's own account and gid 0 the administrators
    // group: their names are the system's, so they are found by figures.
    for (const auto& [name, f] : expected) {
      auto it = actual.find(name);
      if (it == actual.end() && name == "root") {
        std::vector<std::string> others;
        for (const auto& [n, g] : actual)
          if (expected.count(n) == 0) others.push_back(n);
        ASSERT_EQ(others.size(), 1u) << "root's line";
        std::cout << "  root is listed as " << others[0] << "\n";
        EXPECT_EQ(actual[others[0]], f);
        continue;
      }
      ASSERT_NE(it, actual.end()) << "not listed: " << name;
      EXPECT_EQ(it->second, f) << name;
    }
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_EQ(actual.count(std::to_string(byGroup ? kNoAccountGid : kNoAccountUid)), 1u)
        << "an id without an account is listed as its number";
    // The largest total first, equal totals by name.
    for (size_t i = 1; i < order.size(); ++i) {
      const Figures& a = actual[order[i - 1]];
      const Figures& b = actual[order[i]];
      EXPECT_TRUE(std::get<0>(a) > std::get<0>(b) ||
                  (std::get<0>(a) == std::get<0>(b) && order[i - 1] < order[i]))
          << order[i - 1] << " before " << order[i];
    }
  }
  // Every Kb past 4 GiB is counted: the report's total equals find's.
  uint64_t ullKb = 0;
  for (const FoundEntry& e : found) ullKb += e.Kb();
  ASSERT_GT(ullKb, 4ull << 20);
  std::string text = Report("UserUsage_Cdata.rpt");
  EXPECT_NE(text.find(std::to_string(ullKb) + "-File Size Kb  " + std::to_string(found.size()) + "-Files  "),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(out_ / "UserUsage_Cdata.html"));
}

TEST_F(UsageReportTest, TheEntryLimitListsTheLargestAndTheTotalsCoverThem) {
  // Eight owners with 1..8 files of 10 Kb each.
  for (uid_t u = 0; u < 8; ++u) {
    for (uid_t i = 0; i <= u; ++i) {
      MakeFile(data_ / ("u" + std::to_string(u)) / ("f" + std::to_string(i)), 10240,
               kNoAccountUid + 10 + u, kNoAccountGid);
    }
  }
  ASSERT_EQ(::lchown((data_ / "u0").c_str(), kNoAccountUid + 10, kNoAccountGid), 0);
  for (uid_t u = 1; u < 8; ++u) {
    ASSERT_EQ(::lchown((data_ / ("u" + std::to_string(u))).c_str(), kNoAccountUid + 10 + u, kNoAccountGid), 0);
  }
  form()->common.user_usage.entry_limit = 5;
  Enable(&form()->common.user_usage, {4096});
  ASSERT_EQ(Run(), "");
  std::vector<std::string> order;
  auto rows = Rows(CsvRows("UserUsage_Cdata.csv"), &order);
  ASSERT_EQ(order.size(), 5u);
  for (uid_t k = 0; k < 5; ++k) {
    uid_t u = 7 - k;
    EXPECT_EQ(order[k], std::to_string(kNoAccountUid + 10 + u));
    // Its files and its folder: a directory counts as a file and a
    // directory and adds no Kb.
    EXPECT_EQ(rows[order[k]], Figures(10 * (u + 1), u + 2, 10, 1));
  }
  std::string text = Report("UserUsage_Cdata.rpt");
  EXPECT_NE(text.find("This report contains the first 5 entries"), std::string::npos);
  // 8+7+6+5+4 files of 10 Kb, their five folders.
  EXPECT_NE(text.find("300-File Size Kb  35-Files  10-Largest File  5-Dirs  "), std::string::npos) << text;
}

TEST_F(UsageReportTest, AnOwnerInTwoObjectsOfOneEntryGetsOneLine) {
  MakeFile(data_ / "a" / "f1", 4096, kNoAccountUid, kNoAccountGid);
  MakeFile(data_ / "a" / "f2", 2048, kNoAccountUid + 1, kNoAccountGid);
  MakeFile(data_ / "b" / "f3", 1024, kNoAccountUid, kNoAccountGid + 1);
  MakeFile(data_ / "b" / "f4", 1024, kNoAccountUid + 1, kNoAccountGid + 1);
  entry_ = std::make_unique<hc::testentry::TestEntry>(
      9, std::vector<std::pair<std::string, std::string>>{{"", "C:\\data\\a\\*.*"}, {"", "C:\\data\\b\\*.*"}});
  std::snprintf(entry_->entry.name, sizeof entry_->entry.name, "%s", "C:\\data\\*.*");
  Enable(&form()->common.user_usage, {4096});
  Enable(&form()->account_usage, {4096});
  ASSERT_EQ(Run(), "");
  std::vector<std::string> order;
  auto users = Rows(CsvRows("UserUsage_Cdata.csv"), &order);
  EXPECT_EQ(order, (std::vector<std::string>{std::to_string(kNoAccountUid), std::to_string(kNoAccountUid + 1)}));
  EXPECT_EQ(users[std::to_string(kNoAccountUid)], Figures(5, 2, 4, 0));
  EXPECT_EQ(users[std::to_string(kNoAccountUid + 1)], Figures(3, 2, 2, 0));
  order.clear();
  auto groups = Rows(CsvRows("account_usage_Cdata.csv"), &order);
  EXPECT_EQ(order, (std::vector<std::string>{std::to_string(kNoAccountGid), std::to_string(kNoAccountGid + 1)}));
  EXPECT_EQ(groups[std::to_string(kNoAccountGid)], Figures(6, 2, 4, 0));
}

TEST_F(UsageReportTest, SmallFixtureMatchesGoldens) {
  MakeFile(data_ / "big.iso", 6ull << 30, kNoAccountUid, kNoAccountGid);
  MakeFile(data_ / "a.txt", 1535, kNoAccountUid + 1, kNoAccountGid);
  MakeFile(data_ / "s" / "b.txt", 1536, kNoAccountUid + 1, kNoAccountGid + 1);
  MakeFile(data_ / "s" / "c.txt", 0, kNoAccountUid + 2, kNoAccountGid + 1);
  ASSERT_EQ(::lchown((data_ / "s").c_str(), kNoAccountUid + 2, kNoAccountGid + 1), 0);
  Enable(&form()->common.user_usage, {4096, 8192});
  Enable(&form()->account_usage, {4096});
  ASSERT_EQ(Run(), "");
  CheckGolden("UserUsage.rpt", Report("UserUsage_Cdata.rpt"));
  CheckGolden("UserUsage.csv", Report("UserUsage_Cdata.csv"));
  CheckGolden("account_usage.rpt", Report("account_usage_Cdata.rpt"));
  CheckGolden("account_usage.csv", Report("account_usage_Cdata.csv"));
  // The 6 GiB file is counted whole (6,291,456 Kb), never as zero-length.
  std::string text = Report("UserUsage_Cdata.rpt");
  EXPECT_NE(text.find("   6291456 |        1 |  6291456 |        0 | 54321"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(out_ / "UserUsage_Cdata.rptXRT")) << "chart data";
}

TEST_F(UsageReportTest, AnObjectWithoutFilesEndsTheRunWithTheServersText) {
  Enable(&form()->common.user_usage, {4096});
  Enable(&form()->account_usage, {4096});
  // An empty folder: the usage-by-user failure is remembered, the
  // usage-by-account failure ends the run; neither leaves a report.
  EXPECT_EQ(Run(), "No files found for this object");
  EXPECT_FALSE(fs::exists(out_ / "UserUsage_Cdata.rpt"));
  EXPECT_FALSE(fs::exists(out_ / "account_usage_Cdata.rpt"));
}

}  // namespace
}  // namespace dirsreport
