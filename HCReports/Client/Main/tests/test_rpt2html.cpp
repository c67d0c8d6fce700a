// HTML copies of columnar and text reports, written from real report files
// in the report formatter's page layout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "ReportFiles.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"
#include "hc/OUTPUT.h"
#include "hc/Rpt2HTML.h"

namespace {

using reporttest::ReadAll;
using reporttest::WriteAll;
using hc::Rpt2HTML;

// The page number has to be the last character here, because PageStart replaces exactly that one.
// The expected HTML keeps this text up to the six spaces before "Page 1" and drops the rest, so a
// change here must be made in the HTML constants and literals too.
constexpr char kLine0[] = "Mon Dec 14 15:01:27 2026      Aged Files Report      Page 1";
constexpr char kDashes[] = "------------------------------------------------------------";
constexpr char kHead[] =
    "<HTML>\n<BODY>\n<TITLE>Gravonel Report</TITLE>\n<CENTER>\n"
    "<P><STRONG><EM>Gravonel Report</EM></STRONG></P>\n";
constexpr char kTail[] = "</CENTER>\n</BODY>\n</HTML>\n";
constexpr char kTextHead[] =
    "<HTML>\n<BODY>\n<TITLE>Gravonel Report</TITLE>\n<P>Gravonel Report</P>\n"
    "<TABLE BORDER=2>\n";
constexpr char kTextTail[] = "</TABLE>\n</BODY>\n</HTML>\n";
constexpr char kCell[] = "<TD BGCOLOR=#FFFFFF FGCOLOR=#000000>";
constexpr char kHeadingCell[] = "<TD BGCOLOR=#C8C8C8 FGCOLOR=#000000>";

// A page start as the formatter writes it: form feed, three margin lines,
// header line 0.
std::string PageStart(int page) {
  std::string line0 = kLine0;
  // Overwrites the final "1" with the page number, which may be longer: page 12 turns "Page 1"
  // into "Page 12".
  line0.replace(line0.size() - 1, 1, std::to_string(page));
  return "\f\r\n\r\n\r\n\r\n" + line0 + "\r\n";
}

// The Object line has no '|', so it counts as header text. The first line with a '|' starts the
// column headings, and the dashes end them. The two heading lines are stacked by column, so "Size"
// and "Kb" become one heading, while the blank second parts of Owner and Name add nothing.
std::string ColumnarPageHeader(int page) {
  return PageStart(page) + "      Object: C:\\data\r\n" + "   Size | Owner | Name\r\n" +
         "     Kb |       |\r\n" + kDashes + "\r\n";
}

// The text goes in as it is, so a caller must pass it already escaped and with the spaces around
// the separators, which the converter keeps in data cells.
std::string Cell(const std::string& text) { return kCell + text + "</TD>\n"; }

std::string Row(const std::string& a, const std::string& b, const std::string& c) {
  return "<TR>\n" + Cell(a) + Cell(b) + Cell(c) + "</TR>\n";
}

constexpr char kColumnarHeaderHtml[] =
    "<P><STRONG>Mon Dec 14 15:01:27 2026      Aged Files Report      \n"
    "      Object: C:\\data\n</STRONG></P>\n<HR>\n<TABLE BORDER=2>\n<TR>\n"
    "<TD BGCOLOR=#C8C8C8 FGCOLOR=#000000>Size\nKb</TD>\n"
    "<TD BGCOLOR=#C8C8C8 FGCOLOR=#000000>Owner</TD>\n"
    "<TD BGCOLOR=#C8C8C8 FGCOLOR=#000000>Name</TD>\n</TR>\n";

class Rpt2HTMLTest : public ::testing::Test {
 protected:
  // The error state is global to the process, so a code left by one test would be read by the
  // next. Resetting on both sides also keeps this fixture from disturbing other tests in the same
  // binary.
  void SetUp() override { hc::ErrorState::Reset(hc::GlobalErrorState()); }
  void TearDown() override { hc::ErrorState::Reset(hc::GlobalErrorState()); }
  std::filesystem::path Report() const { return dir_ / "aged.rpt"; }
  std::filesystem::path Html() const { return dir_ / "aged.html"; }
  const char* Convert(int32_t type) {
    // Gives null on success and an error message otherwise. The temporary path string lives until
    // the end of this statement, which covers the call.
    return converter_.GenerateHTML(Report().string().c_str(), type);
  }
  // Files in the folder besides the report (temporary files included).
  int OtherFiles() const {
    // The HTML copy is counted as well, so a successful conversion leaves 1 here, and a failed one
    // 0 unless an earlier HTML file was there. A higher number means that a temporary file was
    // left behind.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path() != Report()) ++n;
    }
    return n;
  }
  gvtest::TempDir dir_{"html"};
  Rpt2HTML converter_;
};

TEST_F(Rpt2HTMLTest, ColumnarReportExactOutput) {
  // The underscore line ends the rows: it closes the table and is not printed itself, and the
  // total after it goes into a bold paragraph. The names carry '<', '>', an apostrophe, '&' and
  // double quotes, so each of these escapes is checked in a data cell.
  WriteAll(Report(), ColumnarPageHeader(1) + "     10 | alice | a<b>.txt\r\n" +
                         "      2 | o'hara & \"co\" | x.txt\r\n" + "__________________\r\n" +
                         "Total 12 Kb\r\n");
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  EXPECT_EQ(ReadAll(Html()),
            std::string(kHead) + kColumnarHeaderHtml + Row("     10 ", " alice ", " a&lt;b&gt;.txt") +
                Row("      2 ", " o&#39;hara &amp; &quot;co&quot; ", " x.txt") +
                "</TABLE>\n<P><STRONG>Total 12 Kb\n</STRONG></P>\n" + kTail);
  EXPECT_EQ(OtherFiles(), 1);
}

TEST_F(Rpt2HTMLTest, TextReportExactOutput) {
  // The header text is escaped like the body, the dashes line is dropped and the empty line gives
  // no row. The last line has no line end in the report, yet its row must end in a newline like
  // the others.
  WriteAll(Report(), PageStart(1) + "Object: <x>\r\n" + kDashes + "\r\n" +
                         "line one & two\r\n\r\nline three\r\nlast line without end");
  ASSERT_EQ(Convert(Rpt2HTML::kText), nullptr);
  std::string row = std::string("<TR>") + kCell;
  EXPECT_EQ(ReadAll(Html()),
            std::string(kTextHead) +
                "<P><STRONG>Mon Dec 14 15:01:27 2026      Aged Files Report      \n"
                "Object: &lt;x&gt;\n</STRONG></P>\n" +
                row + "line one &amp; two\n</TD></TR>\n" + row + "line three\n</TD></TR>\n" +
                row + "last line without end\n</TD></TR>\n" + kTextTail);
}

// Pages beyond the first have their headers skipped; the rows of all pages
// come out in order across the pager's 64 KiB pages.
TEST_F(Rpt2HTMLTest, ManyPagesAcrossPagerPages) {
  // With 61 rows to a page, 5,000 rows make 82 pages: row 61 opens page 2 and row 4,999 falls on
  // page 82. The expected text holds the header once, so a repeated header that slipped through as
  // a row would show up.
  const int kRows = 5000;
  std::string report;
  for (int i = 0; i < kRows; ++i) {
    if (i % 61 == 0) report += ColumnarPageHeader(i / 61 + 1);
    report += std::to_string(i) + " | owner" + std::to_string(i % 7) + " | file" +
              std::to_string(i) + ".dat\r\n";
  }
  report += "____________\r\nTotals\r\n";
  // Guards the point of the test: more than 131,072 bytes means that the report reaches into a
  // third 64 KiB page. If the rows were made shorter, this would fail rather than let the test
  // pass without crossing those borders.
  ASSERT_GT(report.size(), 2u * 65536u);
  WriteAll(Report(), report);
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  std::string expected = std::string(kHead) + kColumnarHeaderHtml;
  for (int i = 0; i < kRows; ++i) {
    expected += Row(std::to_string(i) + " ", " owner" + std::to_string(i % 7) + " ",
                    " file" + std::to_string(i) + ".dat");
  }
  expected += "</TABLE>\n<P><STRONG>Totals\n</STRONG></P>\n" + std::string(kTail);
  EXPECT_EQ(ReadAll(Html()), expected);
}

// Lines longer than the 2,048-character line buffer come out whole, and a
// line that fills the buffer exactly is not joined with the next one.
TEST_F(Rpt2HTMLTest, LongLinesComeOutWhole) {
  std::string longName(5000, 'n');
  // A 2,048-character buffer holds 2,047 characters and the terminator. The prefix "1 | o | "
  // takes 8, so 2,039 letters fill it exactly, with the line end still unread.
  std::string exact = "1 | o | " + std::string(2047 - 8, 'e');
  ASSERT_EQ(exact.size(), 2047u);
  // One letter fewer, so that 2,046 characters and the carriage return together make 2,047. Here
  // the buffer is full with only the line feed left over, and the carriage return must still be
  // removed from the cell.
  std::string exactWithCr = "2 | o | " + std::string(2046 - 8, 'c');
  // The short row at the end shows whether the line after a full buffer still starts a row of its
  // own.
  WriteAll(Report(), ColumnarPageHeader(1) + "0 | o | " + longName + "\r\n" + exact + "\r\n" +
                         exactWithCr + "\r\n" + "3 | o | short\r\n");
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  EXPECT_EQ(ReadAll(Html()), std::string(kHead) + kColumnarHeaderHtml +
                                 Row("0 ", " o ", " " + longName) +
                                 Row("1 ", " o ", " " + std::string(2047 - 8, 'e')) +
                                 Row("2 ", " o ", " " + std::string(2046 - 8, 'c')) +
                                 Row("3 ", " o ", " short") + "</TABLE>\n" + kTail);
}

TEST_F(Rpt2HTMLTest, UserHeaderIsSkippedAndHeaderLinesStopAtTen) {
  std::string report = "\f\r\n\r\n\r\n\r\n==========\r\nsecret user header\r\n==========\r\n" +
                       std::string(kLine0) + "\r\n";
  for (int i = 1; i <= 11; ++i) report += "header " + std::to_string(i) + "\r\n";
  report += "a | b\r\n" + std::string(kDashes) + "\r\nx | y\r\n";
  WriteAll(Report(), report);
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  std::string html = ReadAll(Html());
  EXPECT_EQ(html.find("secret"), std::string::npos);
  EXPECT_NE(html.find("header 9\n</STRONG>"), std::string::npos);
  EXPECT_EQ(html.find("header 10"), std::string::npos);
}

TEST_F(Rpt2HTMLTest, HeadingsAreBoundedInCountAndLength) {
  // Builds 17 headings, h0 to h16, of which the first 15 are kept, so h14 is the last one to
  // appear.
  std::string wide;
  for (int i = 0; i < 17; ++i) wide += (i ? "|h" : "h") + std::to_string(i);
  std::string longHeading;
  for (int i = 0; i < 60; ++i) longHeading += "\xC3\xA9";  // 120 bytes
  // The long second line has no '|', but it follows a heading line and so still belongs to the
  // headings, where it is added to the first column. "h0" and the newline take 3 of the 80 bytes.
  // The 77 left hold 38 two-byte characters, or 76 bytes, and a 39th would be cut in half.
  WriteAll(Report(), PageStart(1) + wide + "\r\n" + longHeading + "\r\n" + kDashes + "\r\n");
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  std::string html = ReadAll(Html());
  EXPECT_NE(html.find(std::string(kHeadingCell) + "h14</TD>"), std::string::npos);
  EXPECT_EQ(html.find("h15"), std::string::npos);
  // "h0", a newline and as many whole two-byte characters as fit in 80 bytes.
  EXPECT_NE(html.find(std::string(kHeadingCell) + "h0\n" + longHeading.substr(0, 76) + "</TD>"),
            std::string::npos);
}

TEST_F(Rpt2HTMLTest, ReportWithoutFooterGetsItsTableClosed) {
  WriteAll(Report(), ColumnarPageHeader(1) + "1 | a | b\r\n");
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  EXPECT_EQ(ReadAll(Html()), std::string(kHead) + kColumnarHeaderHtml + Row("1 ", " a ", " b") +
                                 "</TABLE>\n" + kTail);
}

TEST_F(Rpt2HTMLTest, EmptyColumnarReportGivesTheFrameOnly) {
  // A columnar report may be empty and still gives a valid page without a table. An empty text
  // report is an error instead, as FailuresLeaveNoHtml checks.
  WriteAll(Report(), "");
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  EXPECT_EQ(ReadAll(Html()), std::string(kHead) + kTail);
}

// A report that ends inside its header ends the conversion there instead of
// reading on for the marker that never comes.
TEST_F(Rpt2HTMLTest, ReportsEndingInsideTheHeader) {
  // There is no dashes line, so the end of the file has to finish the headings: the cells read so
  // far are written, and the table is opened and closed around them.
  WriteAll(Report(), PageStart(1) + "a | b\r\n");
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  EXPECT_EQ(ReadAll(Html()),
            std::string(kHead) +
                "<P><STRONG>Mon Dec 14 15:01:27 2026      Aged Files Report      \n</STRONG></P>\n"
                "<HR>\n<TABLE BORDER=2>\n<TR>\n" + kHeadingCell + "a</TD>\n" + kHeadingCell +
                "b</TD>\n</TR>\n</TABLE>\n" + kTail);
  WriteAll(Report(), PageStart(1) + "Object: x\r\n");
  ASSERT_EQ(Convert(Rpt2HTML::kText), nullptr);
  EXPECT_EQ(ReadAll(Html()),
            std::string(kTextHead) +
                "<P><STRONG>Mon Dec 14 15:01:27 2026      Aged Files Report      \nObject: x\n"
                "</STRONG></P>\n" + kTextTail);
  // A later page cut before its dashes line.
  WriteAll(Report(), ColumnarPageHeader(1) + "1 | a | b\r\n" + PageStart(2) + "Object\r\n");
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  EXPECT_EQ(ReadAll(Html()), std::string(kHead) + kColumnarHeaderHtml + Row("1 ", " a ", " b") +
                                 "</TABLE>\n" + kTail);
}

// The message only has to occur somewhere in the returned text, while the code must match exactly.
// The type is a plain integer so that a value outside the known report types can be tried.
struct FailureCase {
  const char* name;
  std::string report;
  int32_t type;
  int32_t code;
  const char* message;
};

// Every failure is an error and leaves neither an HTML file nor a
// temporary one; an HTML file of an earlier run stays as it was.
TEST_F(Rpt2HTMLTest, FailuresLeaveNoHtml) {
  // In the first case row 1 is good and row 2 fails, so HTML has already been produced when the
  // error comes and must be thrown away. Rows and columns in the message count from 1.
  const FailureCase cases[] = {
      {"extra column", ColumnarPageHeader(1) + "1 | a | b\r\n1 | a | b | d\r\n", Rpt2HTML::kColumnar,
       -50,
       "parse error occurred while attempting to parse column #4 on record row 2; only 3 columns "
       "were encountered while parsing column headings"},
      {"no form feed", "Summary\r\nline\r\n", Rpt2HTML::kText, -50,
       "report parse error: incorrect format (missing leading FormFeed)"},
      {"empty text report", "", Rpt2HTML::kText, -50,
       "report parse error: incorrect format (missing leading FormFeed)"},
      {"unknown type", "x\r\n", 7, -201, "unknown report type 7"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole loop, so without this reset a case could pass on the code left
    // by the one before it.
    hc::ErrorState::Reset(hc::GlobalErrorState());
    WriteAll(Report(), c.report);
    WriteAll(Html(), "earlier");
    const char* result = Convert(c.type);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(std::string(result).find(c.message), std::string::npos) << result;
    EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), c.code);
    EXPECT_EQ(ReadAll(Html()), "earlier");
    EXPECT_EQ(OtherFiles(), 1);
    std::filesystem::remove(Html());
  }
}

TEST_F(Rpt2HTMLTest, MissingOrUnreadableReportIsAnError) {
  // No report has been written yet. The codes tell the stages apart: -405 when the report cannot
  // be opened, -406 when it opens but reading fails.
  const char* result = Convert(Rpt2HTML::kColumnar);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -405);
  EXPECT_EQ(OtherFiles(), 0);

  // A folder in the report's place opens but cannot be read.
  hc::ErrorState::Reset(hc::GlobalErrorState());
  std::filesystem::create_directory(Report());
  result = Convert(Rpt2HTML::kText);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -406);
  EXPECT_FALSE(std::filesystem::exists(Html()));
  std::filesystem::remove(Report());

  // Root may open a file whatever its mode bits say, so the check would fail there for a reason
  // that has nothing to do with the converter.
  if (geteuid() != 0) {
    hc::ErrorState::Reset(hc::GlobalErrorState());
    WriteAll(Report(), ColumnarPageHeader(1));
    chmod(Report().c_str(), 0);
    EXPECT_NE(Convert(Rpt2HTML::kColumnar), nullptr);
    EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -405);
    EXPECT_FALSE(std::filesystem::exists(Html()));
  }
}

// The report's owner may change its folder: a link put at the report's
// name (to a file only root may read) is not read into the HTML copy, and a
// FIFO there does not hold the conversion.
TEST_F(Rpt2HTMLTest, ALinkOrAFifoAtTheReportsNameIsNotRead) {
  gvtest::TempDir other{"secret"};
  // The link's target is a well-formed columnar report that the test user can read. If the link
  // were followed, the conversion would succeed, so the error can only come from refusing the
  // link.
  WriteAll(other.path() / "secret", ColumnarPageHeader(1) + "  1 | root | secret-contents\r\n");
  std::filesystem::create_symlink(other.path() / "secret", Report());
  EXPECT_NE(Convert(Rpt2HTML::kColumnar), nullptr);
  EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -405);
  EXPECT_FALSE(std::filesystem::exists(Html()));
  // Removes the link and not its target. The name must be free, since mkfifo fails on an existing
  // one.
  std::filesystem::remove(Report());

  hc::ErrorState::Reset(hc::GlobalErrorState());
  // The FIFO has no writer, so an ordinary blocking open for reading would wait forever. A
  // regression here shows up as a hanging test rather than a failed check.
  ASSERT_EQ(::mkfifo(Report().c_str(), 0600), 0);
  EXPECT_NE(Convert(Rpt2HTML::kText), nullptr);
  EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -405);
  EXPECT_FALSE(std::filesystem::exists(Html()));
}

TEST_F(Rpt2HTMLTest, HtmlFolderThatRefusesFilesIsAnError) {
  WriteAll(Report(), ColumnarPageHeader(1));
  std::filesystem::create_directory(dir_ / "sub");
  WriteAll(dir_ / "sub" / "r.rpt", ColumnarPageHeader(1));
  // An HTML name that is a folder cannot be replaced.
  std::filesystem::create_directory(dir_ / "sub" / "r.html");
  const char* result = converter_.GenerateHTML((dir_ / "sub" / "r.rpt").string().c_str(), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -407);
  int files = 0;
  // The folder named r.html is not a regular file and adds nothing, so the count of 1 is the
  // report itself. A leftover temporary file would make it 2.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "sub")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(Rpt2HTMLTest, ReportNamedHtmlIsNotOverwritten) {
  // The HTML name is the report's name with its extension changed to .html. For r.html that is the
  // same file, so a conversion would replace its own source, and it is refused before anything is
  // written.
  std::filesystem::path report = dir_ / "r.html";
  WriteAll(report, ColumnarPageHeader(1));
  const char* result = converter_.GenerateHTML(report.string().c_str(), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -201);
  EXPECT_EQ(ReadAll(report), ColumnarPageHeader(1));
}

TEST_F(Rpt2HTMLTest, NullConverterAndNullName) {
  // This form takes the converter as a pointer, so a null one can be reported as an error, with
  // code -101. A null report name has its own code, -100.
  const char* result = Rpt2HTML::GenerateHTML(nullptr, Report().string().c_str(), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_NE(std::string(result).find(hc::kNullObjectMessage), std::string::npos) << result;
  EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -101);
  hc::ErrorState::Reset(hc::GlobalErrorState());
  EXPECT_NE(converter_.GenerateHTML(nullptr, 0), nullptr);
  EXPECT_EQ(hc::ErrorState::GetErrorCode(hc::GlobalErrorState()), -100);
}

// One converter serves several reports in turn.
TEST_F(Rpt2HTMLTest, ConverterIsReusable) {
  // The first run stops in the middle of a table, at column 4 of row 2. Rows, headings or output
  // kept from it would change the second result, which must equal that of a new converter.
  WriteAll(Report(), ColumnarPageHeader(1) + "1 | a | b\r\n1 | a | b | c | d\r\n");
  EXPECT_NE(Convert(Rpt2HTML::kColumnar), nullptr);
  hc::ErrorState::Reset(hc::GlobalErrorState());
  WriteAll(Report(), ColumnarPageHeader(1) + "1 | a | b\r\n");
  ASSERT_EQ(Convert(Rpt2HTML::kColumnar), nullptr);
  EXPECT_EQ(ReadAll(Html()), std::string(kHead) + kColumnarHeaderHtml + Row("1 ", " a ", " b") +
                                 "</TABLE>\n" + kTail);
}

// A disk that fills up while the HTML file is written (the file-size limit
// stands in for it) gives an error and no HTML file.
TEST_F(Rpt2HTMLTest, ShortWriteFailsAndLeavesNoHtml) {
  std::string report = ColumnarPageHeader(1);
  // The rows alone take 2,200 bytes, so the report itself is over the 1,000-byte limit and has to
  // be written before the limit applies. Its HTML is longer still, so the write is bound to run
  // into the limit.
  for (int i = 0; i < 200; ++i) report += "1 | a | b\r\n";
  WriteAll(Report(), report);
  EXPECT_TRUE(reporttest::RunWithFileSizeLimit(1000, [this] {
    Rpt2HTML converter;
    const char* result = converter.GenerateHTML(Report().string().c_str(), 0);
    return result != nullptr && hc::ErrorState::GetErrorCode(hc::GlobalErrorState()) == -407 &&
           OtherFiles() == 0;
  }));
}

// ---------------------------------------------------------------------------
// The copy made from the lines as a report writes them (BeginStream, the
// converter tapping the report's OUTPUT) is the copy made from the finished
// file, byte for byte, and fails alike: both are checked on the same report.

namespace stream {

// What one conversion left behind, in a form that can be compared field by field. The html flag
// tells a missing copy from an empty one, as content is empty in both cases.
struct Outcome {
  bool ok = false;
  std::string message;
  int32_t code = 0;
  bool html = false;
  std::string content;
  int others = 0;  // files beside the report and the copy (temporary ones)
};

class StreamedCopyTest : public Rpt2HTMLTest {
 protected:
  // Takes down the message, the code and the files first, then deletes the copy and resets the
  // error state, so that the next conversion of the same report starts clean. The report stays,
  // because FromFile still has to read it.
  Outcome Look(const char* result) {
    Outcome o;
    o.ok = result == nullptr;
    o.message = result != nullptr ? result : "";
    o.code = hc::ErrorState::GetErrorCode(hc::GlobalErrorState());
    o.html = std::filesystem::exists(Html());
    o.content = o.html ? ReadAll(Html()) : "";
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path() != Report() && e.path() != Html()) ++o.others;
    }
    std::filesystem::remove(Html());
    hc::ErrorState::Reset(hc::GlobalErrorState());
    return o;
  }
  // Writes the texts as report lines through an OUTPUT that the stream
  // taps, and gives what the streamed copy came to.
  Outcome Streamed(const std::vector<std::string>& texts, int32_t type) {
    // The order matters: the report is opened, the stream begun and the tap handed over before the
    // first line, so that the tap sees them all. The OUTPUT owns the tap while writing, and it is
    // taken back after the close so that EndStream can finish the copy.
    hc::OUTPUT out;
    EXPECT_EQ(out.open_file(Report().string().c_str()), nullptr);
    auto tap = std::make_unique<Rpt2HTML>();
    EXPECT_EQ(tap->BeginStream(Report().string().c_str(), type), nullptr);
    out.set_line_tap(std::move(tap));
    for (const std::string& t : texts) EXPECT_EQ(out.write_line(t.c_str()), 0);
    EXPECT_EQ(out.close_file(), 0);
    std::unique_ptr<hc::OUTPUT::LineTap> back = out.take_line_tap();
    auto* copy = dynamic_cast<Rpt2HTML*>(back.get());
    // The cast gives null both for a missing tap and for one of another type. An ASSERT macro
    // cannot be used here, since it returns without a value and this function gives an Outcome.
    if (copy == nullptr) {
      ADD_FAILURE() << "the tap is gone";
      return Outcome{};
    }
    return Look(copy->EndStream());
  }
  Outcome FromFile(int32_t type) {
    Rpt2HTML converter;
    return Look(converter.GenerateHTML(Report().string().c_str(), type));
  }
  // True when the copy was made (both ways).
  bool ExpectSame(const std::vector<std::string>& texts, int32_t type) {
    // The streamed run must come first, because it writes the report that FromFile then converts.
    Outcome s = Streamed(texts, type);
    Outcome f = FromFile(type);
    EXPECT_EQ(s.ok, f.ok);
    EXPECT_EQ(s.message, f.message);
    EXPECT_EQ(s.code, f.code);
    EXPECT_EQ(s.html, f.html);
    EXPECT_EQ(s.content, f.content);
    EXPECT_EQ(s.others, 0);
    EXPECT_EQ(f.others, 0);
    return s.ok && f.ok && s.html;
  }
};

// The formatter's page start as texts: form feed, three margin lines, line 0.
std::vector<std::string> Page(int page, const std::vector<std::string>& rest) {
  // sizeof counts the terminator, so taking off 2 leaves the text without its last digit, and the
  // page number is added in its place. The texts carry no line ends, as write_line is given them
  // line by line.
  std::vector<std::string> v = {"\f", "", "", "", std::string(kLine0).substr(0, sizeof kLine0 - 2) +
                                                       std::to_string(page)};
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST_F(StreamedCopyTest, TheStreamedCopyIsTheCopyOfTheFile) {
  const std::string dashes = kDashes;
  const std::string equals(60, '=');
  const std::vector<std::string> headings = {"Object: C:\\data", "   Size | Owner | Name", "     Kb |       |",
                                             dashes};
  std::vector<std::string> tenHeaders;
  for (int i = 0; i < 12; ++i) tenHeaders.push_back("header " + std::to_string(i));
  std::vector<std::string> footer = {std::string(60, '_')};
  for (int i = 0; i < 8; ++i) footer.push_back("total " + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    int32_t type;
  };
  // Several cases end at a different point of a page, where the stream learns of the end only from
  // EndStream. The texts with embedded line feeds matter most: "3 |\n4 | 5" is one text to the tap
  // but two lines in the finished file, so the tap has to split it just as reading the file would.
  const Case cases[] = {
      {"columnar, two pages and a footer",
       Join({Page(1, headings), {"1 | a & b | <c>", "2 | 'x' | \"y\""}, Page(2, headings), {"3 | d | e"}, footer}),
       Rpt2HTML::kColumnar},
      {"user header before the header", Join({{"\f", "", "", "", equals, "secret", equals}, Page(1, headings), {"1|2|3"}}),
       Rpt2HTML::kColumnar},
      {"user header after the form feed",
       Join({{"\f", "", "", "", equals, "hidden", "", equals}, {kLine0}, headings, {"1 | 2 | 3"}}), Rpt2HTML::kColumnar},
      {"twelve header lines", Join({Page(1, tenHeaders), {"a | b", dashes, "1 | 2"}}), Rpt2HTML::kColumnar},
      {"headings over the limit", Join({Page(1, {}), {"h0|h1|h2|h3|h4|h5|h6|h7|h8|h9|h10|h11|h12|h13|h14|h15|h16", dashes,
                                                      "1|2"}}),
       Rpt2HTML::kColumnar},
      {"extra column", Join({Page(1, headings), {"1 | a | b", "1 | a | b | d", "2 | e | f"}}), Rpt2HTML::kColumnar},
      {"ends in line 0", {"\f", "", "", "", kLine0}, Rpt2HTML::kColumnar},
      {"ends in the headings", Join({Page(1, {"Object: x", "a | b"})}), Rpt2HTML::kColumnar},
      {"ends in a later page's margin", Join({Page(1, headings), {"1 | a | b", "\f", ""}}), Rpt2HTML::kColumnar},
      {"ends in a later page's header", Join({Page(1, headings), {"1 | a | b"}, Page(2, {"Object"})}),
       Rpt2HTML::kColumnar},
      {"ends right after the form feed", {"\f"}, Rpt2HTML::kColumnar},
      {"nothing at all", {}, Rpt2HTML::kColumnar},
      {"rows before any page", {"1 | 2", "", "3"}, Rpt2HTML::kColumnar},
      {"texts with line feeds and carriage returns",
       Join({Page(1, {"Object: a\nb", "x | y\r", "-----\r\n-----"}), {"1 | 2\r\r", "3 |\n4 | 5", "\r", "6 | 7\r\n"}}),
       Rpt2HTML::kColumnar},
      {"lines longer than the buffer and a page",
       Join({Page(1, headings), {"1 | " + std::string(5000, 'n') + " | z", "2 | " + std::string(70000, 'm') + " | y"}}),
       Rpt2HTML::kColumnar},
      {"text report", Join({Page(1, {"Object: x", dashes, "Object Utilization:", "  12 Kb Used", "", "a <b> & c"})}),
       Rpt2HTML::kText},
      {"text report with a user header", Join({{"\f", "", "", "", equals, "words", equals}, Page(1, {dashes, "line"})}),
       Rpt2HTML::kText},
      {"text report ending in its header", Page(1, {"Object: x"}), Rpt2HTML::kText},
      {"text report without a form feed", {"Summary", "line"}, Rpt2HTML::kText},
      {"empty text report", {}, Rpt2HTML::kText},
      {"text report of empty lines first", {"", "", "\f", "", "", "", kLine0, dashes, "x"}, Rpt2HTML::kText},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (ExpectSame(c.texts, c.type)) ++made;
  }
  // All but the four that fail (extra column, no form feed twice, empty text).
  EXPECT_EQ(made, static_cast<int>(std::size(cases)) - 4);
}

// Reports put together at random from the lines that move the parse: the
// two copies agree on every one.
TEST_F(StreamedCopyTest, RandomReportsGiveTheSameCopyBothWays) {
  // The empty text is listed twice, so it is drawn twice as often as any other piece. Some pieces
  // only resemble a marker or carry text after one, such as "\fz" and "__________ tail", to check
  // that both ways judge them alike.
  const std::vector<std::string> pieces = {
      "\f", "", "", kLine0, kDashes, std::string(60, '='), std::string(60, '_'), "a | b | c", "1 | 2 | 3",
      "1 | 2 | 3 | 4", "x", "Object: <y>", "\r", "p\nq", "-----\r\n-----", "|", "||", "  Page 3  ", "\fz",
      "__________ tail", "========== mid", std::string(3000, 'w')};
  // The fixed seed, with plain remainders instead of a library distribution, gives the same
  // reports on every platform, so a failing round can be run again by its number.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> texts;
    // Gives 0 to 39 lines, so empty reports are tried as well.
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) texts.push_back(pieces[rng() % pieces.size()]);
    int32_t type = (rng() & 1) ? Rpt2HTML::kText : Rpt2HTML::kColumnar;
    SCOPED_TRACE("round " + std::to_string(round));
    // The result is not used, because many random reports are rightly refused. What counts is that
    // both ways refuse them with the same message and code.
    ExpectSame(texts, type);
    if (HasFailure()) break;
  }
}

// A stream that is never ended removes its unfinished copy; an HTML file of
// an earlier run stays as it was.
TEST_F(StreamedCopyTest, AnAbandonedStreamLeavesNothing) {
  WriteAll(Html(), "earlier");
  {
    hc::OUTPUT out;
    ASSERT_EQ(out.open_file(Report().string().c_str()), nullptr);
    auto tap = std::make_unique<Rpt2HTML>();
    ASSERT_EQ(tap->BeginStream(Report().string().c_str(), Rpt2HTML::kColumnar), nullptr);
    // The OUTPUT now owns the converter, so the end of this block destroys both without EndStream
    // having been called. The clean-up therefore has to happen in the destructor.
    out.set_line_tap(std::move(tap));
    EXPECT_EQ(out.write_line("\f"), 0);
  }
  EXPECT_EQ(ReadAll(Html()), "earlier");
  // The one other file is the earlier HTML copy, so the stream's temporary file is gone.
  EXPECT_EQ(OtherFiles(), 1);
}

}  // namespace stream

}  // namespace
