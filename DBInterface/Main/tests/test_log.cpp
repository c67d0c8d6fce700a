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

constexpr char kStamp[] = "1997 Oct 03 Fri 18:14:23\t";

void AppendBytes(const std::filesystem::path& path, size_t count) {
  FILE* f = std::fopen(path.c_str(), "ab");
  std::string bytes(count, 'z');
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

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

TEST_F(SupportTest, ShortFormHasNoLocation) {
  auto path = Tmp("short.log");
  Log log(path.c_str(), 0, 1024, 1000000, 0, 1);
  log.LogEntry("count %d", 3);
  EXPECT_EQ(ReadFile(path), "count 3.\n");
}

TEST_F(SupportTest, TruncationAtTheMaximum) {
  PinClock();
  struct Row {
    size_t size_before;
    bool emptied;
  };
  const Row rows[] = {{99, false}, {100, false}, {101, true}};
  int n = 0;
  for (const Row& row : rows) {
    auto path = Tmp("trunc" + std::to_string(n++) + ".log");
    Log log(path.c_str(), 0, 512, 100, 0, 0);
    AppendBytes(path, row.size_before);
    ASSERT_EQ(log.LogEntry("Main.cpp", 1, "Main", "next"), 0);
    std::string text = ReadFile(path);
    if (row.emptied) {
      // Emptied first, then the log goes on with the default settings.
      EXPECT_EQ(text, std::string(kStamp) + "[Main:Main.cpp:1] next.\n") << row.size_before;
      EXPECT_EQ(log.GetEntryLength(), 1024);
      EXPECT_EQ(log.GetMaxLogSize(), 1000000);
      EXPECT_TRUE(log.TimeStampsOn());
      EXPECT_TRUE(log.SourceLocationOn());
    } else {
      EXPECT_EQ(text, std::string(row.size_before, 'z') + "next.\n") << row.size_before;
      EXPECT_EQ(log.GetMaxLogSize(), 100);
    }
    EXPECT_EQ(log.GetErrorCode(), 0);
  }
}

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
    seen.insert(line.substr(0, 4));
  }
  EXPECT_EQ(seen.size(), 600u);
}

// A truncation by one Log must not leave the other writing past the end.
TEST_F(SupportTest, TruncationByOneLogLeavesNoHoleForTheOther) {
  PinClock();
  auto path = Tmp("shared.log");
  Log small(path.c_str(), 0, 1024, 50, 0, 0);
  Log other(path.c_str(), 0, 1024, 1000000, 0, 0);
  for (int i = 0; i < 5; ++i) other.LogEntry("filler line %d", i);
  small.LogEntry("first after emptying");
  other.LogEntry("second");
  EXPECT_EQ(ReadFile(path), std::string(kStamp) + "first after emptying.\nsecond.\n");
}

// The log keeps its file: renamed or unreadable by path, it is still sized
// and emptied through the open file.
TEST_F(SupportTest, SizeAndTruncationGoThroughTheOpenFile) {
  PinClock();
  auto path = Tmp("moved.log");
  auto moved = Tmp("moved-away.log");
  Log log(path.c_str(), 0, 1024, 40, 0, 0);
  log.LogEntry("one line that is long enough");
  std::filesystem::rename(path, moved);
  log.LogEntry("two line that is long enough");
  log.LogEntry("three");
  EXPECT_EQ(log.GetErrorCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadFile(moved), std::string(kStamp) + "three.\n");
}

// A file that cannot be emptied (a pipe) is noted and the log goes on.
TEST_F(SupportTest, FailedTruncationDoesNotSilenceTheLog) {
  auto fifo = Tmp("pipe.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Log log(fifo.c_str(), 0, 1024, 1000000, 0, 0);
  ASSERT_EQ(log.GetErrorCode(), 0);
  log.SetMaxLogSize(-1);  // every entry wants the file emptied
  EXPECT_EQ(log.LogEntry("first"), 0);
  EXPECT_EQ(log.LogEntry("second"), 0);
  EXPECT_EQ(log.GetErrorCode(), 0);
  char buf[4096];
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<size_t>(n));
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0].rfind("Log::TruncateLog- Error: emptying file '", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "first.");
  EXPECT_EQ(lines[3], "second.");
}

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
  EXPECT_EQ(std::string(log.GetLogPath()), path.string() + ".1997Oct03181423");
  log.LogEntry("x");
  EXPECT_EQ(ReadFile(path.string() + ".1997Oct03181423"), "x.\n");
}

TEST_F(SupportTest, ErrorLines) {
  auto path = Tmp("errors.log");
  Log log(path.c_str(), 0, 64, 1000000, 0, 1);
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
  EXPECT_NE(lines[0].find("406"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("406"), std::string::npos) << lines[1];
}

// An error line that empties a full log whose entry length is not the
// default: the emptying makes the buffers again for the default length, and
// the error text being written must survive that.
TEST_F(SupportTest, ErrorLineThatEmptiesTheLogKeepsItsText) {
  auto path = Tmp("refill.log");
  Log log(path.c_str(), 0, 200, 10, 0, 0);
  ASSERT_EQ(log.LogEntry("filler that passes the maximum"), 0);
  EXPECT_EQ(log.LogError(nullptr, 0, nullptr, 0, "pipe %s broke", "GVServerNamedPipe"), 0);
  EXPECT_EQ(log.GetErrorCode(), 0);
  EXPECT_EQ(log.GetEntryLength(), 1024);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error:pipe GVServerNamedPipe broke."), std::string::npos) << lines[0];
}
