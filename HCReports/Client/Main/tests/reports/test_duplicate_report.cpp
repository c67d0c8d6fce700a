// The duplicate file report: runs of equal names and sizes listed with the
// name on the first line of each run, wasted Kb for every copy but one, the
// second owner filter on all but a run's last member; on a generated tree
// the listed files equal a name-and-size sort | uniq -D.
//
// Goldens live in tests/golden/duplicate_report; GV_UPDATE_GOLDEN=1
// rewrites them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ListReportMachine.h"

namespace hc {
namespace {

namespace fs = std::filesystem;
using listreport::ListReportTest;
using listreport::Lines;
using reporttest::ReadAll;

void CheckGolden(const std::string& name, const std::string& actual) {
  listreport::CheckGolden("duplicate_report", name, actual);
}

class DuplicateReportTest : public ListReportTest {
 public:
  // A file of `size` bytes (a hole) at rel below C:\data, owned by uid.
  void File(const std::string& rel, uint64_t size, uid_t uid = 0) {
    fs::path p = data_ / rel;
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    ASSERT_EQ(::chown(p.c_str(), uid, 0), 0);
  }
  std::string RunDuplicates(const char* pcSecondFilter = "") {
    return Run([pcSecondFilter](KPOL_NTREPORT_BUFFER& f) {
      Enable(f.common.duplicates.block, {4096});
      std::snprintf(f.common.duplicates.block.second_filter_text, 80, "%s", pcSecondFilter);
    });
  }
};

// Runs grouped by size, then name; the name on each run's first line; every
// copy but one wasted; a run at the very end listed whole; equal names of
// other sizes and single files left out.
TEST_F(DuplicateReportTest, RunsAreListedWithTheirNameOnceAndTheirWaste) {
  File("d1/a.txt", 5000);
  File("d2/a.txt", 5000);
  File("d3/a.txt", 5000);
  File("d1/b.txt", 5000);
  File("d2/b.txt", 5000);
  File("d1/c.txt", 6000);
  File("d2/c.txt", 5000);
  File("d1/single.txt", 100);
  File("d1/tiny", 10);
  File("d3/tiny", 10);
  fs::create_directories(data_ / "d2" / "tiny");  // a directory is not a copy
  ASSERT_EQ(RunDuplicates(), "");
  std::string text = ReadAll(Output("duplicates", ".rpt"));
  std::string csv = ReadAll(Output("duplicates", ".csv"));
  CheckGolden("runs.rpt", text);
  CheckGolden("runs.csv", csv);
  std::vector<std::string> body;
  for (const std::string& l : Lines(text))
    if (l.find("| C:\\data\\") != std::string::npos) body.push_back(l);
  ASSERT_EQ(body.size(), 7u);
  auto nameOf = [](const std::string& l) {
    std::string n = l.substr(l.find('|', l.find('|') + 1) + 2, 32);
    return n.substr(0, n.find_last_not_of(' ') + 1);
  };
  std::vector<std::string> names;
  for (const std::string& l : body) names.push_back(nameOf(l));
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "", "", "b.txt", "", "tiny", ""}));
  EXPECT_EQ(Lines(text).back(), "GRAND TOTALS: 7-files 27-Kb 16-wasted");
  // The comma-delimited copy names the file on every line.
  auto rows = CsvRows("duplicates");
  ASSERT_EQ(rows.size(), 7u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][2], i < 3 ? "a.txt" : i < 5 ? "b.txt" : "tiny");
}

TEST_F(DuplicateReportTest, ASingleFileOrNoCopyWritesNothing) {
  File("d1/only.txt", 5000);
  File("d2/other.txt", 5000);
  ASSERT_EQ(RunDuplicates(), "");
  fs::path p = Output("duplicates", ".rpt");
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(fs::file_size(p), 0u);
  EXPECT_TRUE(CsvRows("duplicates").empty());
}

// The second filter decides whether a file counts as a copy of the next
// one; a run's last member is listed whatever its owner.
TEST_F(DuplicateReportTest, TheOwnerFilterSkipsCopiesButNeverARunsLastMember) {
  // d1 is walked before d2: root's x.txt comes first, then the unmapped one.
  File("d1/x.txt", 3000, 0);
  File("d2/x.txt", 3000, 4000000);
  // Here the unmapped owner's copy comes first and fails the filter.
  File("d1/y.txt", 2000, 4000000);
  File("d2/y.txt", 2000, 0);
  ASSERT_EQ(RunDuplicates("SYSTEM"), "");
  auto rows = CsvRows("duplicates");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][2], "x.txt");
  EXPECT_EQ(rows[0][1], "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(rows[1][2], "x.txt");
  EXPECT_EQ(rows[1][1], "<User Id Could Not Be Mapped>");
  EXPECT_EQ(Lines(ReadAll(Output("duplicates", ".rpt"))).back(), "GRAND TOTALS: 2-files 6-Kb 3-wasted");
}

// On a generated tree the listed files are exactly what a name-and-size
// sort | uniq -D finds, sizes over 4 GiB included.
TEST_F(DuplicateReportTest, ListedFilesEqualSortUniqOfNamesAndSizes) {
  gvtest::TreeShape s;
  s.seed = 17;
  s.files = 500;
  s.dirs = 30;
  s.duplicate_share = 0.2;
  s.sparse_share = 0.02;
  s.zero_share = 0.05;
  s.extensions = {"txt", "log", "c", ""};
  s.max_size = 4096;  // small sizes: equal sizes of different names happen
  s.uids = {0, 4000000};
  Make(s);
  ASSERT_EQ(RunDuplicates(), "");
  std::string out = listreport::Shell("cd '" + data_.string() + "' && find . -type f -printf '%f/%s\\n' | sort | uniq -D");
  std::multiset<std::string> want;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) want.insert(l);
  ASSERT_GT(want.size(), 20u);
  std::multiset<std::string> got;
  uint64_t wasted = 0, kb = 0;
  auto rows = CsvRows("duplicates");
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    std::string dir = r[3].substr(std::strlen("C:\\data\\"));
    for (char& c : dir)
      if (c == '\\') c = '/';
    uint64_t size = fs::file_size(data_ / dir / r[2]);
    got.insert(r[2] + "/" + std::to_string(size));
    kb += std::stoull(r[0]);
    if (i + 1 < rows.size() && rows[i + 1][2] == r[2] && rows[i + 1][0] == r[0]) wasted += std::stoull(r[0]);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Lines(ReadAll(Output("duplicates", ".rpt"))).back(),
            "GRAND TOTALS: " + std::to_string(rows.size()) + "-files " + std::to_string(kb) + "-Kb " +
                std::to_string(wasted) + "-wasted");
}

}  // namespace
}  // namespace hc
