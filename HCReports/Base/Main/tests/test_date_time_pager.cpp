// DateTime texts in a zone with daylight saving, and FilePager over real
// files in both line-end styles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "EngineMachine.h"
#include "hc/DateTime.h"
#include "hc/FilePager.h"

namespace {

using enginetest::EngineMachine;
using hc::DateTime;
using hc::FilePager;

// Sets TZ for one test and puts the old value back.
class ZoneScope {
 public:
  // getenv returns a pointer into the environment, which setenv may overwrite, so the old text is
  // copied before TZ changes. tzset then makes the C library's time functions take up the new
  // zone.
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // A TZ that was unset is removed again and not set to an empty text, because the C library
  // treats an empty TZ differently from a missing one.
  ~ZoneScope() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The same zone serves both directions, so the number must come back to the second.
TEST(DateTime, WritesAndReadsBackInUtc) {
  ZoneScope zone("UTC");
  time_t t = 878764258;  // 1997-11-05 21:10:58
  char text[DateTime::kTextSize];
  ASSERT_EQ(DateTime::MakeDBFMTTime(text, &t), nullptr);
  EXPECT_STREQ(text, "971105211058");
  time_t back = 0;
  ASSERT_EQ(DateTime::MakeTimeFromDBFMT(text, &back), nullptr);
  EXPECT_EQ(back, t);
}

TEST(DateTime, TwoDigitYearsBelowSeventyAreThisCentury) {
  ZoneScope zone("UTC");
  struct Case {
    const char* text;
    time_t t;
  } cases[] = {
      {"691231235959", 3155759999},  // 2069-12-31 23:59:59, the last year read as 20yy
      {"700101000000", 0},           // 1970-01-01 00:00:00, the first read as 19yy
      {"991231235959", 946684799},   // 1999-12-31 23:59:59
  };
  for (const Case& c : cases) {
    // The start value 5 matters for the 1970 case: its right answer is 0, which a variable set to
    // 0 beforehand would show even if nothing had been stored.
    time_t back = 5;
    ASSERT_EQ(DateTime::MakeTimeFromDBFMT(c.text, &back), nullptr) << c.text;
    EXPECT_EQ(back, c.t) << c.text;
    char text[DateTime::kTextSize];
    ASSERT_EQ(DateTime::MakeDBFMTTime(text, &c.t), nullptr);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(DateTime, WinterAndSummerInAZoneWithDaylightSaving) {
  // A POSIX zone rule: the minus sign means east of Greenwich, so winter time is one hour ahead of
  // UTC. Summer time runs from the last Sunday in March to the last Sunday in October, ending at
  // 3:00 local time.
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    time_t t;
    const char* text;
  } cases[] = {
      {1705321800, "240115133000"},  // 2024-01-15 12:30:00 UTC, winter: +1
      {1721046600, "240715143000"},  // 2024-07-15 12:30:00 UTC, summer: +2
      {946684800, "000101010000"},   // 2000-01-01 00:00:00 UTC: read as 2000, not 1900
      {878764258, "971105221058"},
  };
  for (const Case& c : cases) {
    char text[DateTime::kTextSize];
    ASSERT_EQ(DateTime::MakeDBFMTTime(text, &c.t), nullptr);
    EXPECT_STREQ(text, c.text);
    time_t back = 0;
    // The text carries no mark for daylight saving, so the reader must work it out from the date:
    // 240715143000 has to lose two hours to give 12:30 UTC, and 240115133000 only one.
    ASSERT_EQ(DateTime::MakeTimeFromDBFMT(text, &back), nullptr);
    EXPECT_EQ(back, c.t) << c.text;
  }
}

TEST(DateTime, RefusesTextsThatAreNotTimes) {
  // In order: an empty text, one that is too short, a letter in the month, month 13, day 00 and
  // hour 25. Each must report -201 and leave the caller's variable at 5.
  for (const char* bad : {"", "9711", "97x105211058", "971305211058", "971100211058", "971105251058"}) {
    hc::ErrorState::Reset(hc::GlobalErrorState());
    time_t t = 5;
    EXPECT_NE(DateTime::MakeTimeFromDBFMT(bad, &t), nullptr) << bad;
    EXPECT_EQ(hc::GlobalErrorState()->GetErrorCode(), -201);
    EXPECT_EQ(t, 5);
  }
  // This test has no fixture to clear the process-wide error state, so the last refusal is cleared
  // here before other tests run.
  hc::ErrorState::Reset(hc::GlobalErrorState());
}

class Pager : public EngineMachine {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    enginetest::WriteBytes(tmp_ / name, bytes);
    return (tmp_ / name).string();
  }
  // An empty buffer marks the end in both modes. With discard 1 the reader skips blank lines
  // itself, and with discard 0 a blank line still holds its line end, as in "\r\n".
  std::vector<std::string> ReadAll(FilePager& p, int discard, uint32_t max = 1024) {
    std::vector<std::string> lines;
    std::vector<char> buf(max);
    // The bound ends the loop if a reader never reaches its end, so such a failure shows as a
    // wrong list and not as a hang.
    for (int guard = 0; guard < 100000; ++guard) {
      EXPECT_EQ(p.GetLine(buf.data(), max, discard), 0);
      if (buf[0] == '\0') break;
      lines.push_back(buf.data());
    }
    return lines;
  }
};

TEST_F(Pager, ThreeLinesBothStylesAndEmptyLines) {
  FilePager p;
  ASSERT_EQ(p.OpenFile(Write("crlf.txt", "one\r\ntwo\r\n\r\nthree\r\n").c_str()), 0);
  EXPECT_EQ(ReadAll(p, 1), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(p.IsEndOfFile(), 1);
  // After the end has been reached, rewinding lets the same open file be read again, this time
  // keeping line ends and blank lines.
  ASSERT_EQ(p.RewindFile(), 0);
  EXPECT_EQ(ReadAll(p, 0), (std::vector<std::string>{"one\r\n", "two\r\n", "\r\n", "three\r\n"}));

  // LF-only lines keep their last character; a last line without an end
  // comes whole.
  ASSERT_EQ(p.OpenFile(Write("lf.txt", "alpha\nbeta\n\ngamma").c_str()), 0);
  EXPECT_EQ(ReadAll(p, 1), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(p.IsEndOfFile(), 1);
  EXPECT_EQ(p.CloseFile(), 0);
  // A second close finds no open file and gives -410, the code GetLine also gives before any file
  // is opened.
  EXPECT_EQ(p.CloseFile(), -410);
}

TEST_F(Pager, TwoHundredKilobytesAcrossPages) {
  for (const char* end : {"\r\n", "\n"}) {
    std::string text;
    std::vector<std::string> want;
    for (int i = 0; text.size() < 200000; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      // Each line fills exactly 80 bytes with its end: 78 characters before CRLF or 79 before LF.
      // As 65,536 / 80 is 819.2, the first page edge falls inside a line. The changing fill letter
      // shows up a piece taken from the wrong line.
      line.resize(80 - std::string(end).size(), static_cast<char>('a' + i % 26));
      want.push_back(line);
      text += line + end;
    }
    FilePager p;
    ASSERT_EQ(p.OpenFile(Write("big.txt", text).c_str()), 0);
    EXPECT_EQ(ReadAll(p, 1), want) << "line end " << (end[0] == '\r' ? "CRLF" : "LF");
    EXPECT_EQ(p.IsEndOfFile(), 1);
  }
}

TEST_F(Pager, LineLongerThanAPage) {
  // 70,000 characters exceed the page of 65,536 bytes, so this line cannot be held in one page.
  std::string longLine(70000, 'x');
  FilePager p;
  ASSERT_EQ(p.OpenFile(Write("long.txt", "first\n" + longLine + "\nlast\n").c_str()), 0);
  std::vector<char> buf(80000);
  ASSERT_EQ(p.GetLine(buf.data(), 80000, 1), 0);
  EXPECT_STREQ(buf.data(), "first");
  ASSERT_EQ(p.GetLine(buf.data(), 80000, 1), 0);
  EXPECT_EQ(std::string(buf.data()), longLine);
  ASSERT_EQ(p.GetLine(buf.data(), 10, 1), 0);
  EXPECT_STREQ(buf.data(), "last");
  // A short buffer gets the line's beginning and the reader goes on after it.
  ASSERT_EQ(p.RewindFile(), 0);
  ASSERT_EQ(p.GetLine(buf.data(), 80000, 1), 0);
  ASSERT_EQ(p.GetLine(buf.data(), 100, 1), 0);
  // A buffer of 100 takes 99 characters and the terminating zero. The other 69,901 characters are
  // dropped, so the next call gives "last" and not the rest of this line.
  EXPECT_EQ(std::string(buf.data()), longLine.substr(0, 99));
  ASSERT_EQ(p.GetLine(buf.data(), 100, 1), 0);
  EXPECT_STREQ(buf.data(), "last");
}

TEST_F(Pager, UnGetLine) {
  FilePager p;
  ASSERT_EQ(p.OpenFile(Write("u.txt", "one\r\ntwo\r\nthree\r\n").c_str()), 0);
  char buf[64];
  ASSERT_EQ(p.UnGetLine(), 0);  // at the beginning: nothing happens
  ASSERT_EQ(p.GetLine(buf, sizeof buf, 1), 0);
  ASSERT_EQ(p.UnGetLine(), 0);
  ASSERT_EQ(p.GetLine(buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "one");
  ASSERT_EQ(p.GetLine(buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "two");
  // Stepping back undoes one read: after "one" and "two" it leads to "two", not to the start of
  // the file.
  ASSERT_EQ(p.UnGetLine(), 0);
  ASSERT_EQ(p.GetLine(buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "two");
}

TEST_F(Pager, UnGetLineAtAPageEdge) {
  // Lines of 100 bytes: the first page of 65,536 bytes is cut after its
  // last whole line, line 654; line 655 begins the second page.
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    std::string line = std::to_string(i);
    line.resize(98, '.');
    text += line + "\r\n";
  }
  FilePager p;
  ASSERT_EQ(p.OpenFile(Write("edge.txt", text).c_str()), 0);
  char buf[128];
  // stoi stops at the first dot, so "654..." gives 654. It throws on an empty text, which is why
  // the end of the file is read below without this helper.
  auto next = [&] {
    EXPECT_EQ(p.GetLine(buf, sizeof buf, 1), 0);
    return std::stoi(buf);
  };
  for (int i = 0; i < 655; ++i) ASSERT_EQ(next(), i);
  EXPECT_EQ(next(), 655);  // first line of the second page
  ASSERT_EQ(p.UnGetLine(), 0);
  EXPECT_EQ(next(), 655);
  // Back over the edge to the last line of the first page, then onwards.
  ASSERT_EQ(p.UnGetLine(), 0);
  ASSERT_EQ(p.UnGetLine(), 0);
  EXPECT_EQ(next(), 654);
  EXPECT_EQ(next(), 655);
  EXPECT_EQ(next(), 656);
  for (int i = 657; i < 1000; ++i) ASSERT_EQ(next(), i);
  EXPECT_EQ(p.GetLine(buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(p.IsEndOfFile(), 1);
}

TEST_F(Pager, OffsetsAndFailures) {
  FilePager p;
  char buf[64];
  EXPECT_EQ(p.GetLine(buf, sizeof buf, 1), -410);
  hc::ErrorState::Reset(hc::GlobalErrorState());
  EXPECT_EQ(p.OpenFile((tmp_ / "missing").string().c_str()), -405);
  hc::ErrorState::Reset(hc::GlobalErrorState());
  ASSERT_EQ(p.OpenFile(Write("o.txt", "abc\ndef\n").c_str()), 0);
  // A negative offset is refused with -301, yet the file stays open and the reads below go on with
  // it.
  EXPECT_EQ(p.SeekToOffset(-1), -301);
  hc::ErrorState::Reset(hc::GlobalErrorState());
  // The third argument is a byte offset here. In "abc\ndef\n" offset 4 is the "d", and offset 1
  // starts in the middle of a line and gives "bc". Offset 100 lies past the 8 bytes and counts as
  // the end of the file, not as an error.
  ASSERT_EQ(p.GetLine(buf, sizeof buf, 4, 1), 0);
  EXPECT_STREQ(buf, "def");
  ASSERT_EQ(p.GetLine(buf, sizeof buf, 1, 1), 0);
  EXPECT_STREQ(buf, "bc");
  ASSERT_EQ(p.GetLine(buf, sizeof buf, 100, 1), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(p.IsEndOfFile(), 1);
}

}  // namespace
