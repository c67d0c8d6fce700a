/*
 * Tests the log file writer: the form of its lines, the limits on entry and file size, the change
 * to a new file, and what happens when opening or writing fails. A log is built from a path, a
 * name option, the entry length, the maximum file size and two switches, for time stamps and for
 * the source location. Tests then write entries and compare the file on disk, with the older
 * generation under the same name plus ".1". Tests that compare time stamps pin the clock first.
 * Several open two logs on one file, because size and position belong to the file and not to one
 * log object.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "SupportFixture.h"
#include "gvsvc/Log.h"

using gvsvc::Log;

namespace {

// The stamp the pinned clock gives, including the tab that parts it from the text. It matches only
// after PinClock has been called.
constexpr char kStamp[] = "1997 Oct 03 Fri 18:14:23\t";

// Grows a file behind the log's back, creating it if need be. The size is thus known only from the
// file itself, which is what the rotation tests need.
void AppendBytes(const std::filesystem::path& path, size_t count) {
  FILE* f = std::fopen(path.c_str(), "ab");
  std::string bytes(count, 'z');
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

// Line ends and periods at the end of the text are dropped and one period and one newline added,
// so "Done...\r\n" becomes "Done." and empty text becomes a lone period. The location appears only
// when the switch is on and both file and function are given. Each row has its own file, so the
// whole content can be compared.
TEST_F(SupportTest, LineFormat) {
  PinClock();
  struct Row {
    const char* what;
    int time_stamps;
    int location;
    const char* file;
    const char* function;
    const char* text;
    std::string expected;
  };
  const Row rows[] = {
      {"plain", 1, 1, nullptr, nullptr, "GVServer Started.", std::string(kStamp) + "GVServer Started.\n"},
      {"line end and period", 1, 1, nullptr, nullptr, "Saved.\n", std::string(kStamp) + "Saved.\n"},
      {"CR LF and periods", 1, 1, nullptr, nullptr, "Done...\r\n", std::string(kStamp) + "Done.\n"},
      {"empty", 1, 1, nullptr, nullptr, "", std::string(kStamp) + ".\n"},
      {"location", 1, 1, "Main.cpp", "Main", "started", std::string(kStamp) + "[Main:Main.cpp:12] started.\n"},
      {"location without function", 1, 1, "Main.cpp", nullptr, "x", std::string(kStamp) + "x.\n"},
      {"location switched off", 1, 0, "Main.cpp", "Main", "x", std::string(kStamp) + "x.\n"},
      {"no stamp", 0, 1, "Main.cpp", "Main", "y", "[Main:Main.cpp:12] y.\n"},
      {"period inside kept", 0, 0, nullptr, nullptr, "a.b", "a.b.\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    auto path = Tmp("format" + std::to_string(n++) + ".log");
    Log log(path.c_str(), 0, 1024, 1000000, row.time_stamps, row.location);
    ASSERT_EQ(log.GetErrorCode(), 0) << row.what;
    ASSERT_EQ(log.LogEntry(row.file, 12, row.function, "%s", row.text), 0) << row.what;
    EXPECT_EQ(ReadFile(path), row.expected) << row.what;
  }
}

// The location switch is on here, but this form of the call passes no file or function, so there
// is nothing to print.
TEST_F(SupportTest, ShortFormHasNoLocation) {
  auto path = Tmp("short.log");
  Log log(path.c_str(), 0, 1024, 1000000, 0, 1);
  log.LogEntry("count %d", 3);
  EXPECT_EQ(ReadFile(path), "count 3.\n");
}

TEST_F(SupportTest, AFullLogKeepsItsOlderHalfAndBeginsANewFile) {
  PinClock();
  struct Row {
    size_t size_before;
    bool rotated;
  };
  // The size is tested before the entry is written and must exceed the maximum. At 100 of 100
  // bytes "next." is still appended, making 106 with its newline; at 101 the entry starts a new
  // file.
  const Row rows[] = {{99, false}, {100, false}, {101, true}};
  int n = 0;
  for (const Row& row : rows) {
    auto path = Tmp("full" + std::to_string(n++) + ".log");
    Log log(path.c_str(), 0, 512, 100, 0, 0);
    AppendBytes(path, row.size_before);
    ::chmod(path.c_str(), 0640);
    ASSERT_EQ(log.LogEntry("Main.cpp", 1, "Main", "next"), 0);
    std::string text = ReadFile(path);
    if (row.rotated) {
      // The full file is set aside whole; the entry begins a new file of
      // the same mode, and the log keeps its settings.
      EXPECT_EQ(ReadFile(path.string() + ".1"), std::string(row.size_before, 'z'));
      EXPECT_EQ(text, "next.\n") << row.size_before;
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    } else {
      EXPECT_EQ(text, std::string(row.size_before, 'z') + "next.\n") << row.size_before;
      EXPECT_FALSE(std::filesystem::exists(path.string() + ".1"));
    }
    EXPECT_EQ(log.GetMaxLogSize(), 100);
    EXPECT_EQ(log.GetEntryLength(), 512);
    EXPECT_EQ(log.GetErrorCode(), 0);
  }
}

// However many lines a log takes, its two files hold the newest of them,
// in order and none missing, and never much more than twice the maximum.
// A log's lines name clients' folders: a log file and its older
// generation are closed to other accounts when the log opens, whatever mode
// they had; a new file is made so. A log on another kind of file keeps its
// mode.
TEST_F(SupportTest, ALogAndItsOlderGenerationAreClosedToOtherAccounts) {
  struct Row {
    const char* what;
    mode_t before;  // 0: no file there yet
    mode_t after;
  };
  // Only the bits for other accounts are removed: 0666 becomes 0660 and 0644 becomes 0640. A
  // stricter mode such as 0600 is not widened.
  const Row rows[] = {{"new", 0, 0640}, {"open to all", 0666, 0660}, {"readable by all", 0644, 0640},
                      {"private", 0600, 0600}};
  int n = 0;
  for (const Row& row : rows) {
    auto path = Tmp("closed" + std::to_string(n++) + ".log");
    const std::string older = path.string() + ".1";
    if (row.before != 0) {
      AppendBytes(path, 3);
      AppendBytes(older, 3);
      ASSERT_EQ(::chmod(path.c_str(), row.before), 0);
      ASSERT_EQ(::chmod(older.c_str(), row.before), 0);
    }
    Log log(path.c_str(), 0, 1024, 1000000, 0, 0);
    ASSERT_EQ(log.GetErrorCode(), 0) << row.what;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << row.what;
    EXPECT_EQ(st.st_mode & 0777, row.after) << row.what;
    if (row.before != 0) {
      ASSERT_EQ(::stat(older.c_str(), &st), 0) << row.what;
      EXPECT_EQ(st.st_mode & 0777, row.after) << row.what;
    }
  }
  auto fifo = Tmp("open.pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // The mode given to mkfifo is reduced by the umask, so it is set again to make 0666 certain.
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  // The reading end is opened first and without blocking, since opening a pipe for writing waits,
  // or fails, while nobody reads.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    Log log(fifo.c_str(), 0, 1024, 1000000, 0, 0);
    struct stat st;
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  ::close(reader);
}

TEST_F(SupportTest, ALogRotatedOverAndOverHoldsItsNewestLinesInOrder) {
  PinClock();
  auto path = Tmp("busy.log");
  constexpr int kMax = 1000;
  Log log(path.c_str(), 0, 1024, kMax, 0, 0);
  constexpr int kLines = 5000;
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(log.LogEntry("line %05d", i), 0);
  std::string older = ReadFile(path.string() + ".1");
  std::string newer = ReadFile(path);
  EXPECT_LE(older.size() + newer.size(), 2u * kMax + 12);
  EXPECT_GT(older.size(), static_cast<size_t>(kMax));
  auto lines = Lines(older + newer);
  ASSERT_FALSE(lines.empty());
  // Skips "line " and reads the number; stoi stops at the period. The numbers must then run on
  // without a gap across the border between the two files and end at the last line written.
  int first = std::stoi(lines.front().substr(5));
  for (size_t k = 0; k < lines.size(); ++k) {
    char want[32];
    std::snprintf(want, sizeof want, "line %05d.", first + static_cast<int>(k));
    ASSERT_EQ(lines[k], want) << k;
  }
  EXPECT_EQ(first + static_cast<int>(lines.size()), kLines);
}

// A full log whose older file cannot be replaced (a folder holds its name)
// says so and is emptied in place, so it stays bounded and goes on.
TEST_F(SupportTest, AFullLogThatCannotBeSetAsideIsEmptiedAndSaysWhy) {
  PinClock();
  auto path = Tmp("stuck.log");
  // A file cannot be renamed onto a folder, so setting the log aside is bound to fail.
  std::filesystem::create_directories(path.string() + ".1/inside");
  Log log(path.c_str(), 0, 1024, 20, 0, 0);
  // With its period and newline this entry makes 32 bytes, past the maximum of 20, so the next one
  // triggers the rotation.
  ASSERT_EQ(log.LogEntry("filler that passes the maximum"), 0);
  ASSERT_EQ(log.LogEntry("next"), 0);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(path);
  EXPECT_EQ(lines[0].rfind("Log::RotateLog- Error: renaming file '", 0), 0u) << lines[0];
  // Only the last six characters are compared, the tab and "next."; what stands before the tab is
  // left open.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "\tnext.") << lines[1];
  EXPECT_EQ(log.GetErrorCode(), 0);
}

// The limit applies to the text before the period is added: 1024 characters pass and give a line
// of 1025. One more is refused, and the log then takes no further entries. In place of the refused
// text the file gets a line naming both sizes.
TEST_F(SupportTest, EntryLength) {
  auto path = Tmp("length.log");
  Log log(path.c_str(), 0, 1024, 1000000, 0, 0);
  std::string exact(1024, 'e');
  EXPECT_EQ(log.LogEntry("%s", exact.c_str()), 0);
  std::string over(1025, 'o');
  EXPECT_EQ(log.LogEntry("%s", over.c_str()), -1);
  EXPECT_EQ(log.GetErrorCode(), -106);
  EXPECT_EQ(log.GetErrorSeverity(), 4);
  EXPECT_EQ(log.LogEntry("after"), -1);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], exact + ".");
  EXPECT_NE(lines[1].find("1025"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("1024"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("oooo"), std::string::npos);
}

// Each log appends to the shared file, so the lines stand in the order of the calls, and each
// keeps its own switches: only the error log prints a location.
TEST_F(SupportTest, TwoLogsOnOneFileInterleave) {
  PinClock();
  auto path = Tmp("GVServer.log");
  Log error_log(path.c_str(), 0, 1024, 1000000, 1, 1);
  Log request_log(path.c_str(), 0, 1024, 1048576, 1, 0);
  request_log.LogEntry("GVServer Started.");
  error_log.LogError("Main.cpp", 5, "Main", 0, "no pipe");
  request_log.LogEntry("GVGet, ObjectName: C:\\x");
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(kStamp) + "GVServer Started.");
  EXPECT_EQ(lines[1], std::string(kStamp) + "[Main:Main.cpp:5] Error:no pipe.");
  EXPECT_EQ(lines[2], std::string(kStamp) + "GVGet, ObjectName: C:\\x.");
}

// Two threads share one log and a third writes through another log on the same file, so lines must
// stay whole both within one object and between two. The 600 lines of 307 bytes make 184,200, far
// below the maximum, so no rotation disturbs the count.
TEST_F(SupportTest, ConcurrentWritersKeepWholeLines) {
  auto path = Tmp("busy.log");
  Log a(path.c_str(), 0, 1024, 1000000, 0, 0);
  Log b(path.c_str(), 0, 1024, 1000000, 0, 0);
  std::string pad(300, 'p');
  auto writer = [&](Log* log, char who) {
    for (int i = 0; i < 200; ++i) log->LogEntry("%c%03d %s", who, i, pad.c_str());
  };
  std::thread t1(writer, &a, 'A');
  std::thread t2(writer, &b, 'B');
  std::thread t3(writer, &a, 'C');
  t1.join();
  t2.join();
  t3.join();
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 600u);
  std::set<std::string> seen;
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 4 + 1 + pad.size() + 1) << line.substr(0, 40);
    EXPECT_EQ(line.substr(5), pad + ".");
    // The first four characters, such as "A007", are unique to an entry, so 600 different ones
    // mean that none was lost or written twice.
    seen.insert(line.substr(0, 4));
  }
  EXPECT_EQ(seen.size(), 600u);
}

// A rotation by one Log is followed by the other at its next entry: both
// write the new file, and the older one holds what came before.
TEST_F(SupportTest, ARotationByOneLogIsFollowedByTheOther) {
  PinClock();
  auto path = Tmp("shared.log");
  Log small(path.c_str(), 0, 1024, 50, 0, 0);
  Log other(path.c_str(), 0, 1024, 1000000, 0, 0);
  // Five lines of 15 bytes make 75, past the 50 of the small log but far from the limit of the
  // other. The small log thus rotates a file it has not written to, while the other still has the
  // old one open.
  for (int i = 0; i < 5; ++i) other.LogEntry("filler line %d", i);
  small.LogEntry("first after rotation");
  other.LogEntry("second");
  EXPECT_EQ(ReadFile(path), "first after rotation.\nsecond.\n");
  EXPECT_EQ(Lines(ReadFile(path.string() + ".1")).size(), 5u);
}

// The log keeps its file: renamed away, it is still sized through the open
// file, and once that file is full the log begins a new one at its path.
TEST_F(SupportTest, ALogRenamedAwayKeepsItsFileUntilFull) {
  PinClock();
  auto path = Tmp("moved.log");
  auto moved = Tmp("moved-away.log");
  Log log(path.c_str(), 0, 1024, 40, 0, 0);
  log.LogEntry("one line that is long enough");
  // One line takes 30 bytes, so after the first the file is below 40 and the second follows it to
  // its new name. At 60 bytes the third entry begins a new file at the original path.
  std::filesystem::rename(path, moved);
  log.LogEntry("two line that is long enough");
  log.LogEntry("three");
  EXPECT_EQ(log.GetErrorCode(), 0);
  EXPECT_EQ(ReadFile(moved), "one line that is long enough.\ntwo line that is long enough.\n");
  EXPECT_EQ(ReadFile(path), "three.\n");
}

// A log kept on a pipe is no file that grows: it is never set aside.
TEST_F(SupportTest, ALogOnAPipeIsNeverRotated) {
  auto fifo = Tmp("pipe.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Log log(fifo.c_str(), 0, 1024, 1000000, 0, 0);
  ASSERT_EQ(log.GetErrorCode(), 0);
  log.SetMaxLogSize(-1);  // every entry finds the file past the maximum
  EXPECT_EQ(log.LogEntry("first"), 0);
  EXPECT_EQ(log.LogEntry("second"), 0);
  EXPECT_EQ(log.GetErrorCode(), 0);
  char buf[4096];
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<size_t>(n));
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"first.", "second."})) << text;
  EXPECT_FALSE(std::filesystem::exists(fifo.string() + ".1"));
}

// A second open is no error: it returns 0, leaves a notice in the open log and changes nothing
// else checked here. A second close does return -1, as does an entry after closing.
TEST_F(SupportTest, OpeningTwiceAndClosing) {
  auto path = Tmp("twice.log");
  Log log(path.c_str(), 0, 1024, 1000000, 0, 1);
  EXPECT_EQ(log.OpenLog(path.c_str(), 0, 1024, 1000000, 0, 1), 0);
  EXPECT_NE(ReadFile(path).find("[Log::OpenLog:"), std::string::npos);
  EXPECT_NE(ReadFile(path).find("] log stream already open.\n"), std::string::npos);
  EXPECT_EQ(log.CloseLog(), 0);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.GetLogPath(), nullptr);
  EXPECT_EQ(log.CloseLog(), -1);
  EXPECT_EQ(log.LogEntry("closed"), -1);
}

// Missing folders are not created. After the failed open the writing calls return -1, so a caller
// may go on using the object without testing it first.
TEST_F(SupportTest, OpenFailureStopsTheLog) {
  auto path = Tmp("no/such/folder/x.log");
  Log log(path.c_str(), 0, 1024, 1000000, 1, 1);
  EXPECT_EQ(log.GetErrorCode(), -405);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.LogEntry("lost"), -1);
  EXPECT_EQ(log.LogError("a", 1, "f", 0, "lost"), -1);
  EXPECT_EQ(log.TruncateLog(), -1);
}

TEST_F(SupportTest, TimeStampedName) {
  PinClock();
  auto path = Tmp("trace.log");
  Log log(path.c_str(), gvsvc::kLogNameTimeStamped, 1024, 1000000, 0, 0);
  ASSERT_EQ(log.GetErrorCode(), 0);
  // The stamp in the name is the pinned time without spaces or colons, and GetLogPath returns the
  // name with it, not the one passed in.
  EXPECT_EQ(std::string(log.GetLogPath()), path.string() + ".1997Oct03181423");
  log.LogEntry("x");
  EXPECT_EQ(ReadFile(path.string() + ".1997Oct03181423"), "x.\n");
}

TEST_F(SupportTest, ErrorLines) {
  auto path = Tmp("errors.log");
  Log log(path.c_str(), 0, 64, 1000000, 0, 1);
  // The flag 1 makes LogError add errno and its text, so errno has to be set right before the
  // call.
  errno = 10054;
  EXPECT_EQ(log.LogError("Pipe.cpp", 9, "Read", 1, "reading pipe"), 0);
  errno = 2;
  EXPECT_EQ(log.LogError(nullptr, 0, nullptr, 1, "opening"), 0);
  // Longer than an entry but within the error buffer: cut to the entry.
  std::string long_text(100, 'l');
  EXPECT_EQ(log.LogError(nullptr, 0, nullptr, 0, "%s", long_text.c_str()), 0);
  EXPECT_EQ(log.GetErrorCode(), 0);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[Read:Pipe.cpp:9] Error:reading pipe:10054 Connection reset by peer.");
  EXPECT_EQ(lines[1], "Error:opening:2 Errno Not Translated.");
  // "Error:" takes 6 of the 64 characters, which leaves 58 for the text; the period comes on top.
  // Unlike LogEntry, LogError cuts here and still returns 0.
  EXPECT_EQ(lines[2], "Error:" + std::string(58, 'l') + ".");
}

TEST_F(SupportTest, ErrorTextBeyondTheErrorBuffer) {
  auto path = Tmp("errors.log");
  Log log(path.c_str(), 0, 64, 1000000, 0, 0);
  std::string huge(400, 'h');
  EXPECT_EQ(log.LogError(nullptr, 0, nullptr, 0, "%s", huge.c_str()), -1);
  EXPECT_EQ(log.GetErrorCode(), -1);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("320"), std::string::npos) << lines[0];
  // 406 is the length of the whole error text, "Error:" and the 400 characters. At this length it
  // is no longer cut but refused, and the call returns -1.
  EXPECT_NE(lines[0].find("406"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("406"), std::string::npos) << lines[1];
}

// An error line that rotates a full log is written whole into the new file.
TEST_F(SupportTest, ErrorLineThatRotatesTheLogKeepsItsText) {
  auto path = Tmp("refill.log");
  Log log(path.c_str(), 0, 200, 10, 0, 0);
  ASSERT_EQ(log.LogEntry("filler that passes the maximum"), 0);
  EXPECT_EQ(log.LogError(nullptr, 0, nullptr, 0, "pipe %s broke", "GVServerNamedPipe"), 0);
  EXPECT_EQ(log.GetErrorCode(), 0);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  // One line in the file shows that the filler was moved away, and the name in the text shows that
  // the arguments survived the rotation.
  EXPECT_NE(lines[0].find("Error:pipe GVServerNamedPipe broke."), std::string::npos) << lines[0];
}
