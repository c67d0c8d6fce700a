// Chart data files: the ARRAY layout for every chart kind, series, labels,
// buckets, titles and the failures of writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ReportFiles.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"
#include "hc/list_mgr.h"
#include "hc/report_plot.h"

namespace {

using reporttest::ReadAll;
using reporttest::WriteAll;
using hc::report_plot;

// The date and time fill the first 24 characters. The title search starts after them, so this line
// yields "Aged Files Report" once the blanks and the page number are cut away.
constexpr char kHeaderLine0[] = "Mon Dec 14 15:01:27 2026      Aged Files Report      Page 1";

// A final newline adds no empty element, because getline stops at the end of the text. The line
// counts checked below are therefore the newline-terminated lines of the chart file.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

class ReportPlotTest : public ::testing::Test {
 protected:
  // The error state is global to the process, so it is reset here to keep a failure in one test
  // from reaching the next.
  void SetUp() override { hc::ErrorState::Reset(hc::GlobalErrorState()); }
  std::string Report() const { return (dir_ / "aged.rpt").string(); }
  // The suffix is appended to the whole report name and does not replace the extension. Tests pass
  // Report() to write() and look for the result here.
  std::filesystem::path ChartFile() const { return dir_ / "aged.rptXRT"; }
  // GoogleTest builds a new fixture for each test, so checks that a chart file does not exist are
  // not disturbed by an earlier test's output.
  gvtest::TempDir dir_{"plot"};
};

// The expected text starts after the Y maximum line. The four title lines and that maximum are put
// in front of it by the test loop.
struct KindCase {
  int32_t kind;
  const char* expected;
};

// Maximum 3, six points: four are kept and the last two fold into the
// fourth (or are dropped, or go into buckets).
TEST_F(ReportPlotTest, EveryKindBeyondTheMaximumGivesItsFile) {
  // The points beyond the third have y values 40, 50 and 5. Sum gives 95, average 95 / 3 =
  // 31.666666, minimum 5 and maximum 50, all under the label Other. Drop keeps the fourth point as
  // it came, with 40 and its own label d. For buckets, x 3 to 6 land in the last one: 30 + 40 + 50
  // + 5 = 125.
  const KindCase cases[] = {
      {report_plot::kKindSum,
       "#0.000000\n#a^b^c^Other\n#-----------------------------------------\nARRAY 1 4\n"
       "#X-values\n1.000000 2.000000 3.000000 4.000000\n"
       "#Y-values 1\n10.000000 20.000000 30.000000 95.000000\n"},
      {report_plot::kKindAverage,
       "#0.000000\n#a^b^c^Other\n#-----------------------------------------\nARRAY 1 4\n"
       "#X-values\n1.000000 2.000000 3.000000 4.000000\n"
       "#Y-values 1\n10.000000 20.000000 30.000000 31.666666\n"},
      {report_plot::kKindMinimum,
       "#0.000000\n#a^b^c^Other\n#-----------------------------------------\nARRAY 1 4\n"
       "#X-values\n1.000000 2.000000 3.000000 4.000000\n"
       "#Y-values 1\n10.000000 20.000000 30.000000 5.000000\n"},
      {report_plot::kKindMaximum,
       "#0.000000\n#a^b^c^Other\n#-----------------------------------------\nARRAY 1 4\n"
       "#X-values\n1.000000 2.000000 3.000000 4.000000\n"
       "#Y-values 1\n10.000000 20.000000 30.000000 50.000000\n"},
      {report_plot::kKindDrop,
       "#0.000000\n#a^b^c^d\n#-----------------------------------------\nARRAY 1 4\n"
       "#X-values\n1.000000 2.000000 3.000000 4.000000\n"
       "#Y-values 1\n10.000000 20.000000 30.000000 40.000000\n"},
      // Range 1-6 in three buckets of width 1: 1, 2, and 3 and over.
      {report_plot::kKindBuckets,
       "#0.000000\n#< 1.00^< 2.00^Over 3.00\n#-----------------------------------------\n"
       "ARRAY 1 3\n#X-values\n0.000000 1.000000 2.000000\n"
       "#Y-values 1\n10.000000 20.000000 125.000000\n"},
  };
  const float ys[] = {10, 20, 30, 40, 50, 5};
  const char* labels[] = {"a", "b", "c", "d", "e", "f"};
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each kind needs its own plot, filled after set_kind, because points are folded while they
    // are added and not when the file is written.
    report_plot plot(3);
    // Titles must be set before the points, since set_titles discards the series. The blanks
    // around the second and third title check that both ends are trimmed.
    plot.set_titles(kHeaderLine0, "Object: C:\\data   ", "  Days", "Kb");
    ASSERT_EQ(plot.set_kind(c.kind), 0);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(plot.add_point(i + 1.0f, ys[i], labels[i]), nullptr);
    ASSERT_EQ(plot.write(Report().c_str()), nullptr);
    std::string text = ReadAll(ChartFile());
    std::string head = "#Aged Files Report\n#Object: C:\\data\n#Days\n#Kb\n";
    // The Y maximum is raised to the largest y value.
    std::vector<std::string> lines = Lines(c.expected);
    // The last expected line is the row of Y values, so its largest number is the maximum the file
    // must show. It is taken after folding: the minimum kind gives 30, although a point of 50 was
    // added.
    std::istringstream values(lines.back());
    double max = 0;
    for (double v; values >> v;) max = std::max(max, v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "#%f\n", max);
    EXPECT_EQ(text, head + buf + c.expected);
  }
}

TEST_F(ReportPlotTest, MaximumOutsideOneToSixtyFourAllowsSixtyFour) {
  for (int32_t max : {0, -5, 65, 1000}) EXPECT_EQ(report_plot(max).maximum_points(), 64);
  EXPECT_EQ(report_plot(1).maximum_points(), 1);
  EXPECT_EQ(report_plot(64).maximum_points(), 64);
  report_plot plot(3);
  EXPECT_EQ(plot.kind(), report_plot::kKindDrop);
  // A kind outside the range is refused with -1 and leaves the current kind in place, which the
  // last check confirms.
  EXPECT_EQ(plot.set_kind(6), -1);
  EXPECT_EQ(plot.set_kind(-1), -1);
  EXPECT_EQ(plot.kind(), report_plot::kKindDrop);
}

TEST_F(ReportPlotTest, FivePointsWithMaximumThreeSumIntoOther) {
  report_plot plot(3);
  plot.set_kind(report_plot::kKindSum);
  for (int i = 1; i <= 5; ++i) plot.add_point(static_cast<float>(i), i * 1.5f, "p");
  hc::list_mgr* points = plot.series(0);
  ASSERT_NE(points, nullptr);
  // The count is already 4 before any write: three points of their own plus the one that collects
  // the rest.
  ASSERT_EQ(points->count(), 4);
  void* pv = nullptr;
  // The list is read through its cursor: last() moves it, then current() hands out the element as
  // an untyped pointer. A null return means success.
  ASSERT_EQ(points->last(), nullptr);
  ASSERT_EQ(points->current(&pv), nullptr);
  auto* last = static_cast<hc::report_plot_point*>(pv);
  EXPECT_STREQ(last->label, "Other");
  // Points four and five are folded together: 6.0 + 7.5 = 13.5.
  EXPECT_FLOAT_EQ(last->y, 4 * 1.5f + 5 * 1.5f);
}

TEST_F(ReportPlotTest, TwoSeriesOfThreePoints) {
  report_plot plot(10);
  plot.set_titles(kHeaderLine0, "T2", "X", "Y");
  for (int i = 1; i <= 3; ++i) plot.add_point(static_cast<float>(i), i * 10.0f, "s1");
  ASSERT_EQ(plot.new_series(), nullptr);
  for (int i = 1; i <= 3; ++i) plot.add_point(static_cast<float>(i), i * 100.0f, "s2");
  EXPECT_EQ(plot.series_count(), 2);
  ASSERT_EQ(plot.write(Report().c_str()), nullptr);
  // The X values and labels are written once, from the first series, so s2 does not appear. The Y
  // maximum of 300 covers both series.
  EXPECT_EQ(ReadAll(ChartFile()),
            "#Aged Files Report\n#T2\n#X\n#Y\n#300.000000\n#0.000000\n#s1^s1^s1\n"
            "#-----------------------------------------\nARRAY 2 3\n#X-values\n"
            "1.000000 2.000000 3.000000\n#Y-values 1\n10.000000 20.000000 30.000000\n"
            "#Y-values 2\n100.000000 200.000000 300.000000\n");
}

// Every Y block holds as many values as the ARRAY line announces: a shorter
// series is filled with zeros, a longer one is cut.
TEST_F(ReportPlotTest, SeriesOfOtherLengthsKeepTheAnnouncedCount) {
  report_plot plot(10);
  plot.set_titles("", "", "", "");
  // 1000 lies above every value added, so the file must keep it and not lower it to the data.
  plot.set_y_maximum(1000);
  plot.add_point(1, 1, nullptr);
  plot.add_point(2, 2, nullptr);
  plot.new_series();
  plot.add_point(1, 5, nullptr);
  plot.new_series();
  plot.add_point(1, 7, nullptr);
  plot.add_point(2, 8, nullptr);
  plot.add_point(3, 9, nullptr);
  ASSERT_EQ(plot.write(Report().c_str()), nullptr);
  std::vector<std::string> lines = Lines(ReadAll(ChartFile()));
  // There are eleven lines up to and including the X values, then a heading and a row for each of
  // the three series: 11 + 3 * 2 = 17.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[4], "#1000.000000");
  // Two points without labels still leave their separator, so label positions keep matching the
  // points.
  EXPECT_EQ(lines[6], "#^");
  EXPECT_EQ(lines[8], "ARRAY 3 2");
  EXPECT_EQ(lines[10], "1.000000 2.000000");
  EXPECT_EQ(lines[12], "1.000000 2.000000");
  // The first series sets the count of 2. This one has a single point and gets a zero, and the
  // next one loses its third value, 9.
  EXPECT_EQ(lines[14], "5.000000 0.000000");
  EXPECT_EQ(lines[16], "7.000000 8.000000");
}

TEST_F(ReportPlotTest, TwentySeriesAtMostAndEmptySeriesStayCurrent) {
  report_plot plot(2);
  EXPECT_EQ(plot.new_series(), nullptr);  // nothing added yet: stays on series 0
  // Each round fills one series. The second new_series call must not use up another slot,
  // otherwise the limit would be reached before twenty series held data.
  for (int s = 0; s < report_plot::kMaxSeries; ++s) {
    ASSERT_EQ(plot.add_point(1, static_cast<float>(s), "x"), nullptr);
    if (s + 1 < report_plot::kMaxSeries) {
      ASSERT_EQ(plot.new_series(), nullptr);
      ASSERT_EQ(plot.new_series(), nullptr);  // the new series is still empty
    }
  }
  // All twenty series now hold a point, so another one is refused with an error and the count
  // stays as it was.
  EXPECT_NE(plot.new_series(), nullptr);
  EXPECT_EQ(plot.series_count(), report_plot::kMaxSeries);
  ASSERT_EQ(plot.write(Report().c_str()), nullptr);
  std::string text = ReadAll(ChartFile());
  EXPECT_NE(text.find("ARRAY 20 1\n"), std::string::npos);
  EXPECT_NE(text.find("#Y-values 20\n19.000000\n"), std::string::npos);
}

// 64 label texts are handed out; the points after them get empty labels.
TEST_F(ReportPlotTest, LabelsRunOutAtSixtyFour) {
  report_plot plot(64);
  for (int i = 0; i < 70; ++i) plot.add_point(static_cast<float>(i), 1, ("L" + std::to_string(i)).c_str());
  // 64 points are kept as they are, and the 65th takes the place for the rest. Under the default
  // drop kind the remaining five are discarded.
  ASSERT_EQ(plot.series(0)->count(), 65);
  ASSERT_EQ(plot.write(Report().c_str()), nullptr);
  std::string expected = "#";
  // The trailing separator is expected: the 65th point has an empty label, which follows the last
  // "^".
  for (int i = 0; i < 64; ++i) expected += "L" + std::to_string(i) + "^";
  EXPECT_EQ(Lines(ReadAll(ChartFile()))[6], expected);

  // Across series too: the second series gets what the first left.
  report_plot two(40);
  // These 40 points use 40 of the 64 label texts, leaving 24. In the second series the first point
  // still gets its label and the last one does not.
  for (int i = 0; i < 40; ++i) two.add_point(static_cast<float>(i), 1, "a");
  two.new_series();
  for (int i = 0; i < 40; ++i) two.add_point(static_cast<float>(i), 1, "b");
  void* pv = nullptr;
  hc::list_mgr* second = two.series(1);
  second->last();
  second->current(&pv);
  EXPECT_STREQ(static_cast<hc::report_plot_point*>(pv)->label, "");
  second->first();
  second->current(&pv);
  EXPECT_STREQ(static_cast<hc::report_plot_point*>(pv)->label, "b");
}

TEST_F(ReportPlotTest, LabelsAndTitlesAreCutAndCannotBreakTheLayout) {
  report_plot plot(5);
  std::string longUtf8;
  for (int i = 0; i < 200; ++i) longUtf8 += "\xC3\xA9";  // 400 bytes of two-byte characters
  std::string hugeTitle(3000, 'T');
  // The 24 leading blanks stand in for the date, so the title begins at the 25th character. The
  // newline must turn into a blank, or the text after it would become a data line of its own.
  plot.set_titles(std::string(24, ' ').append("Title\nARRAY 9 9").c_str(), hugeTitle.c_str(),
                  "x\r\ny", nullptr);
  EXPECT_EQ(std::string(plot.second_title()).size(), 1023u);
  // "^" separates labels in the file, so inside a label it becomes a blank, as the newline does.
  // Otherwise one label would read as two.
  plot.add_point(1, 1, "a^b\nARRAY 5 5");
  plot.add_point(2, 2, longUtf8.c_str());
  ASSERT_EQ(plot.write(Report().c_str()), nullptr);
  std::vector<std::string> lines = Lines(ReadAll(ChartFile()));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "#Title ARRAY 9 9");
  EXPECT_EQ(lines[2], "#x  y");
  EXPECT_EQ(lines[3], "#");
  // The second label is cut to 254 bytes, which is 127 whole two-byte characters. A cut at 255
  // would split a character and leave invalid UTF-8.
  EXPECT_EQ(lines[6], "#a b ARRAY 5 5^" + longUtf8.substr(0, 254));
  EXPECT_EQ(lines[8], "ARRAY 1 2");
}

TEST_F(ReportPlotTest, TitleFromTheTwentyFifthCharacterCutAtPage) {
  // The cases cover a line that ends exactly where the title would start, one shorter than the
  // date, a title with no page number, and a page number with no title.
  struct Case {
    const char* line0;
    const char* title;
  } cases[] = {
      {kHeaderLine0, "Aged Files Report"},
      {"Mon Dec 14 15:01:27 2026", ""},
      {"short", ""},
      {"Mon Dec 14 15:01:27 2026 Summary", "Summary"},
      {"Mon Dec 14 15:01:27 2026    Page 3", ""},
  };
  for (const Case& c : cases) {
    report_plot plot(4);
    plot.set_titles(c.line0, "", "", "");
    EXPECT_STREQ(plot.title(), c.title) << c.line0;
  }
}

TEST_F(ReportPlotTest, SetTitlesDestroysTheSeries) {
  report_plot plot(4);
  plot.add_point(1, 1, "a");
  plot.set_titles(kHeaderLine0, "", "", "");
  EXPECT_EQ(plot.series_count(), 0);
  // Having nothing to draw is not an error: write returns null and creates no file.
  ASSERT_EQ(plot.write(Report().c_str()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(ChartFile()));
}

TEST_F(ReportPlotTest, NoPointsWritesNoFile) {
  report_plot plot(4);
  plot.set_titles(kHeaderLine0, "", "", "");
  EXPECT_EQ(plot.write(Report().c_str()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(ChartFile()));
  // The whole folder is checked, so a file left under some other name would be noticed too.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ReportPlotTest, BucketsOfZeroToHundredInFour) {
  report_plot plot(4);
  plot.set_kind(report_plot::kKindBuckets);
  // The width is 100 / 4 = 25 and a value on an edge belongs to the upper bucket: 0 and 10, 25 and
  // 49.9, 50 and 74, 75 and 100. The maximum, 100, must stay in the last bucket instead of opening
  // a fifth. With every y at 1, the sums equal the number of points.
  const float xs[] = {0, 10, 25, 49.9f, 50, 74, 75, 100};
  for (float x : xs) plot.add_point(x, 1, "ignored");
  ASSERT_EQ(plot.write(Report().c_str()), nullptr);
  std::vector<std::string> lines = Lines(ReadAll(ChartFile()));
  EXPECT_EQ(lines[6], "#< 0.00^< 25.00^< 50.00^Over 75.00");
  EXPECT_EQ(lines[8], "ARRAY 1 4");
  EXPECT_EQ(lines[10], "0.000000 1.000000 2.000000 3.000000");
  EXPECT_EQ(lines[12], "2.000000 2.000000 2.000000 2.000000");
}

// A range narrower than the number of buckets gives width 0: one bucket,
// no division by zero. Very large values stay defined.
TEST_F(ReportPlotTest, BucketEdgeRanges) {
  {
    report_plot plot(8);
    plot.set_kind(report_plot::kKindBuckets);
    // The range is 7 - 5 = 2 for eight buckets, so both points share the single bucket and their y
    // values add up to 5.
    plot.add_point(5, 2, nullptr);
    plot.add_point(7, 3, nullptr);
    ASSERT_EQ(plot.write(Report().c_str()), nullptr);
    std::vector<std::string> lines = Lines(ReadAll(ChartFile()));
    EXPECT_EQ(lines[6], "#Over 5.00");
    EXPECT_EQ(lines[8], "ARRAY 1 1");
    EXPECT_EQ(lines[12], "5.000000");
  }
  {
    report_plot plot(2);
    plot.set_kind(report_plot::kKindBuckets);
    // The range of 6.0e38 is larger than a float can hold. Split in two, its middle is 0, so the
    // negative point stands alone with 1 and the other two add up to 2 + 4 = 6.
    plot.add_point(-3.0e38f, 1, nullptr);
    plot.add_point(3.0e38f, 2, nullptr);
    plot.add_point(1.0e38f, 4, nullptr);
    ASSERT_EQ(plot.write(Report().c_str()), nullptr);
    std::vector<std::string> lines = Lines(ReadAll(ChartFile()));
    EXPECT_EQ(lines[8], "ARRAY 1 2");
    EXPECT_EQ(lines[12], "1.000000 6.000000");
  }
}

TEST_F(ReportPlotTest, NameIsCutAtSemicolonAndMissingNamesFail) {
  report_plot plot(4);
  plot.add_point(1, 1, "a");
  // The semicolon and what follows are not part of the file name, so the chart file must appear
  // under the plain report name.
  std::string name = Report() + ";2";
  ASSERT_EQ(plot.write(name.c_str()), nullptr);
  EXPECT_TRUE(std::filesystem::exists(ChartFile()));
  EXPECT_STREQ(plot.write(""), "REPPLOT: Missing chart file name");
  EXPECT_STREQ(plot.write(nullptr), "REPPLOT: Missing chart file name");
}

TEST_F(ReportPlotTest, FolderThatDoesNotExistGivesTheOpenFailure) {
  report_plot plot(4);
  plot.add_point(1, 1, "a");
  std::string name = (dir_ / "missing" / "aged.rpt").string();
  const char* result = plot.write(name.c_str());
  ASSERT_NE(result, nullptr);
  // rfind with position 0 tests whether the text starts with the prefix. What follows the prefix
  // is left open.
  EXPECT_EQ(std::string(result).rfind("REPPLOT:fopen - ", 0), 0u) << result;
  // This compares pointers, not text: result() must hand back the very message that write
  // returned.
  EXPECT_EQ(plot.result(), result);
}

// The chart file lies beside the report, in a folder its user may write:
// a link at its name is refused, and the file it points at is left as it
// was (the engine runs as root).
TEST_F(ReportPlotTest, LinkAtTheChartFileNameIsRefusedNotWrittenThrough) {
  const std::filesystem::path victim = dir_ / "root-only";
  std::ofstream(victim) << "root's data";
  std::filesystem::create_symlink(victim, ChartFile());
  report_plot plot(4);
  plot.add_point(1, 1, "a");
  const char* result = plot.write(Report().c_str());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::string(result).rfind("REPPLOT:fopen - ", 0), 0u) << result;
  EXPECT_EQ(ReadAll(victim), "root's data");
  // The link itself must survive as well, so the failure path may not delete what it did not
  // create.
  EXPECT_TRUE(std::filesystem::is_symlink(ChartFile()));
}

// A file that cannot be written whole (the file-size limit stands in for a
// full disk) is an error and leaves no partial file.
TEST_F(ReportPlotTest, ShortWriteFailsAndRemovesThePartialFile) {
  // The limit is in bytes. The four title lines take 19 + 14 + 3 + 3 = 39, so the file opens
  // normally and the output passes the limit in the line after them. The lambda returns one bool
  // because ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(reporttest::RunWithFileSizeLimit(40, [this] {
    report_plot plot(64);
    plot.set_titles(kHeaderLine0, "Second title", "X", "Y");
    for (int i = 0; i < 50; ++i) plot.add_point(static_cast<float>(i), 1, "label");
    const char* result = plot.write(Report().c_str());
    return result != nullptr && std::string(result).rfind("REPPLOT:fwrite - ", 0) == 0 &&
           !std::filesystem::exists(ChartFile());
  }));
}

TEST(TrimBlanks, DropsBlanksAtBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"  a b  ", "a b"}, {"", ""}, {"   ", ""}, {"x", "x"}, {"\tx ", "\tx"}};
  for (const auto& c : cases) {
    // trim_blanks takes a writable buffer, so the literal is copied first. The copy must outlive
    // the comparison, which reads the returned pointer. A tab does not count as a blank, and text
    // made only of blanks becomes empty.
    std::string text = c.in;
    EXPECT_STREQ(hc::trim_blanks(text.data()), c.out) << c.in;
  }
  EXPECT_EQ(hc::trim_blanks(nullptr), nullptr);
}

}  // namespace
