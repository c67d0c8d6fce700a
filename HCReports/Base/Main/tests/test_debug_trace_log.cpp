// The trace log is switched when the library loads, so every case runs the
// small program hcbase_trace_child with its own environment in its own
// folder and reads back what it wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gvtest/TempDir.h"
#include "hc/DebugTraceLog.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 1997-11-05 21:10:58 UTC, the time the child's clock is pinned to.
constexpr const char kPinnedClock[] = "878764258";
// The child asks for "CLIMain.dtlog" and the log adds its opening time. The name is predictable
// only because RunChild pins both the clock and the zone.
constexpr const char kLogName[] = "CLIMain.dtlog.1997Nov05211058";

struct ChildResult {
  // Stays -1 if the fork fails or the child is ended by a signal, so neither can pass for an exit
  // code.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that does not exist reads as an empty text, so a test that must tell the two apart has to
// check for the file as well.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A non-empty GV_BUILD_BIN names the folder of the child program. Otherwise it is looked for
// beside the running test program, whatever the current directory is.
fs::path ChildProgram() {
  if (const char* bin = std::getenv("GV_BUILD_BIN"); bin && *bin) {
    return fs::path(bin) / "hcbase_trace_child";
  }
  return fs::read_symlink("/proc/self/exe").parent_path() / "hcbase_trace_child";
}

// Runs the child in `dir` with this process's environment minus the trace
// switches, plus `vars`, and the clock pinned.
ChildResult RunChild(const fs::path& dir, const std::map<std::string, std::string>& vars,
                     const std::vector<std::string>& args = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited values of these four are dropped. With two entries of one name, it would depend on
    // the child's lookup which of them counts, and a switch set for the test runner would turn on
    // logs in the cases that expect none.
    if (name == "TRACE_LOGGING" || name == "DEBUG_LOGGING" || name == "GRAVONEL_CLOCK" ||
        name == "TZ") {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back(std::string("GRAVONEL_CLOCK=") + kPinnedClock);
  env.push_back("TZ=UTC");
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);

  std::string program = ChildProgram().string();
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // execve wants arrays of pointers that end in a null pointer. They point into the strings of
  // argvText and env, so neither vector may change after this. All of it is built before the fork,
  // which leaves the child only system calls to make.
  std::vector<char*> argvPtrs;
  for (auto& a : argvText) argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  std::vector<char*> envPtrs;
  for (auto& e : env) envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);

  fs::path outPath = dir / "child.stdout";
  fs::path errPath = dir / "child.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The log's name is relative, so the change of directory is what puts the log into the test's
    // own folder. Exit code 126 means this preparation failed, and 127 below that the program
    // could not be started.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    execve(program.c_str(), argvPtrs.data(), envPtrs.data());
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be written a second time.
    _exit(127);
  }
  ChildResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return result;
}

std::vector<std::string> LogFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 tests for a prefix. Directory order is unspecified, so callers compare
    // the result with no name or a single one.
    if (name.rfind("CLIMain.dtlog", 0) == 0) names.push_back(name);
  }
  return names;
}

// The log's lines; the line numbers of the log code's own open and close
// lines are replaced by "#".
std::vector<std::string> LogLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  // The five characters before the colon are a padded line number, which shifts when the log's own
  // source changes. Cutting them off turns "  123: Opening..." into "#: Opening...". Lines from
  // child.cpp keep their numbers, which are fixed there.
  std::regex ownLine(R"(^[ 0-9]{5}: (Opening Debug/Trace Log File|Closing Debug/Trace log file)\.\.\.$)");
  while (std::getline(in, line)) {
    if (std::regex_match(line, ownLine)) line = "#" + line.substr(5);
    lines.push_back(line);
  }
  return lines;
}

// What the child's three traced functions write, three spaces for each level of nesting. Throws
// has its exit line although it leaves by an exception, because the trace object's destructor runs
// while the stack unwinds.
const std::vector<std::string> kTraceLines = {
    "Entering Child::Outer [child.cpp:10]",
    "   Entering Child::Inner [child.cpp:20]",
    "   Exiting Child::Inner [child.cpp]",
    "Exiting Child::Outer [child.cpp]",
    "Entering Child::Throws [child.cpp:30]",
    "Exiting Child::Throws [child.cpp]",
};

TEST(DebugTraceLogTest, OffUnlessSwitchIsExactlyOne) {
  // The value "11" starts with a 1 and "yes" could be read as on, so a comparison of the first
  // character or a loose test for truth would fail here.
  const std::vector<std::map<std::string, std::string>> offCases = {
      {},
      {{"TRACE_LOGGING", "0"}},
      {{"TRACE_LOGGING", "yes"}, {"DEBUG_LOGGING", "11"}},
      {{"DEBUG_LOGGING", ""}},
  };
  for (const auto& vars : offCases) {
    gvtest::TempDir dir("trace");
    ChildResult r = RunChild(dir.path(), vars);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(LogFiles(dir.path()).empty());
  }
}

TEST(DebugTraceLogTest, TraceOnlyWritesMatchedPairs) {
  gvtest::TempDir dir("trace");
  ChildResult r = RunChild(dir.path(), {{"TRACE_LOGGING", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(LogFiles(dir.path()), std::vector<std::string>{kLogName});
  // The whole file is compared: with tracing alone, the log has no opening and closing lines,
  // which appear only when debug lines are on.
  EXPECT_EQ(LogLines(dir.path() / kLogName), kTraceLines);
}

// Without traces there is no indentation: the line from Inner starts in the same column as the one
// from Outer, with its number padded to five characters.
TEST(DebugTraceLogTest, DebugOnlyWritesNumberedLines) {
  gvtest::TempDir dir("trace");
  ChildResult r = RunChild(dir.path(), {{"DEBUG_LOGGING", "1"}}, {"long-debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> expected = {
      "#: Opening Debug/Trace Log File...",
      "   11: outer x",
      "   21: inner 2",
      "   40: " + std::string(1024, 'L'),  // cut at 1,024 characters
      "#: Closing Debug/Trace log file...",
  };
  EXPECT_EQ(LogLines(dir.path() / kLogName), expected);
}

TEST(DebugTraceLogTest, BothSwitchesIndentDebugLinesInsideTraces) {
  gvtest::TempDir dir("trace");
  ChildResult r = RunChild(dir.path(), {{"TRACE_LOGGING", "1"}, {"DEBUG_LOGGING", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> expected = {
      "#: Opening Debug/Trace Log File...",
      "Entering Child::Outer [child.cpp:10]",
      "      11: outer x",
      "   Entering Child::Inner [child.cpp:20]",
      "         21: inner 2",
      "   Exiting Child::Inner [child.cpp]",
      "Exiting Child::Outer [child.cpp]",
      "Entering Child::Throws [child.cpp:30]",
      "Exiting Child::Throws [child.cpp]",
      "#: Closing Debug/Trace log file...",
  };
  EXPECT_EQ(LogLines(dir.path() / kLogName), expected);
}

TEST(DebugTraceLogTest, ExtraExitsReachMinimumIndent) {
  gvtest::TempDir dir("trace");
  ChildResult r = RunChild(dir.path(), {{"TRACE_LOGGING", "1"}}, {"extra-exits"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> expected = kTraceLines;
  // The child's balanced pairs have brought the indent back to zero before two stray exits follow.
  // Both are still written, and the warning stands once, between them.
  expected.push_back("Exiting Child::Stray [child.cpp]");
  expected.push_back(
      "Reached Minimum Indent for Trace Log File;Mismatched pairs of enter and exit traces "
      "(More trace exits than trace enters)");
  expected.push_back("Exiting Child::Stray [child.cpp]");
  EXPECT_EQ(LogLines(dir.path() / kLogName), expected);
}

// Whatever stands at the log's name is left alone: a link is not followed,
// a file is not truncated; the log is refused and the program goes on.
TEST(DebugTraceLogTest, ExistingNameIsRefusedAndNotFollowed) {
  enum Kind { kLinkToFile, kDanglingLink, kRegularFile };
  // Each kind would show a different slip: writing through the first link would change "keep",
  // opening through the dangling one would create the victim, and truncating the plain file would
  // lose "earlier log".
  for (Kind kind : {kLinkToFile, kDanglingLink, kRegularFile}) {
    SCOPED_TRACE(kind);
    gvtest::TempDir dir("trace");
    fs::path name = dir.path() / kLogName;
    fs::path victim = dir.path() / "victim";
    if (kind == kLinkToFile) {
      std::ofstream(victim) << "keep";
      fs::create_symlink(victim, name);
    } else if (kind == kDanglingLink) {
      fs::create_symlink(victim, name);
    } else {
      std::ofstream(name) << "earlier log";
    }
    ChildResult r = RunChild(dir.path(), {{"TRACE_LOGGING", "1"}, {"DEBUG_LOGGING", "1"}},
                             {"service"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_NE(r.err.find("Error Opening Debug/Trace Log Stream..."), std::string::npos) << r.err;
    if (kind == kRegularFile) {
      EXPECT_EQ(ReadFile(name), "earlier log");
    } else {
      // is_symlink looks at the link itself, so it also holds for the dangling one and shows that
      // the link was not replaced by a file.
      EXPECT_TRUE(fs::is_symlink(name));
      if (kind == kLinkToFile) {
        EXPECT_EQ(ReadFile(victim), "keep");
      } else {
        EXPECT_FALSE(fs::exists(victim));
      }
    }
  }
}

// With errors echoed, a log that could not be opened says so for each line.
TEST(DebugTraceLogTest, EchoedErrorsWhenLogIsNotOpen) {
  gvtest::TempDir dir("trace");
  // A directory cannot be opened for writing, so the log fails to open while tracing stays
  // switched on.
  fs::create_directory(dir.path() / kLogName);  // the name is taken
  ChildResult r = RunChild(dir.path(), {{"TRACE_LOGGING", "1"}}, {"echo"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  std::regex notOpen(R"(DebugTraceLog::LogDebug \[[^\]]*:[0-9]+\]\nCannot log because Debug/Trace log file is not open\.\n)");
  auto begin = std::sregex_iterator(r.err.begin(), r.err.end(), notOpen);
  // Outer, Inner and Throws each try an entry and an exit line, 3 * 2 = 6. The child's own debug
  // calls add none because DEBUG_LOGGING is not set, even though the message names LogDebug.
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 6) << r.err;  // three pairs
}

TEST(DebugTraceLogTest, NullLogIsReported) {
  gvtest::TempDir dir("trace");
  ChildResult r = RunChild(dir.path(), {{"DEBUG_LOGGING", "1"}}, {"null-log"});
  EXPECT_EQ(r.exit_code, 0);
  // With debug lines on, a null log makes LogDebug return -1 and IsOpen return 0, and each call
  // reports itself once, hence two lines below. With the switch off, the same LogDebug call
  // returns 0, as the last test checks.
  EXPECT_EQ(r.out, "null log: -1 0\ndone\n");
  std::regex nullLine(R"(Error: \[[^\]]*:[0-9]+\] DebugTraceLog::(LogDebug|IsOpen): Instantiation of class DebugTraceLog is invalid \(NULL\)\n)");
  auto begin = std::sregex_iterator(r.err.begin(), r.err.end(), nullLine);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << r.err;
}

TEST(DebugTraceLogTest, ServiceLogIsPrivate) {
  gvtest::TempDir dir("trace");
  ChildResult r = RunChild(dir.path(), {{"TRACE_LOGGING", "1"}}, {"service"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  // lstat does not follow links, so a link to some private file would not pass as the log.
  ASSERT_EQ(lstat((dir.path() / kLogName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// In this test program neither switch was set when the library loaded (the
// test runner does not set them), so nothing logs and nothing fails.
TEST(DebugTraceLogTest, OffInProcessDoesNothing) {
  // The switches were read at load time, so changing the environment here would have no effect;
  // the test can only be skipped.
  if (hc::DebugTraceLog::TraceOn() || hc::DebugTraceLog::DebugOn()) {
    GTEST_SKIP() << "TRACE_LOGGING or DEBUG_LOGGING is set for the test program";
  }
  EXPECT_EQ(hc::GlobalTraceLog(), nullptr);
  {
    hc::DebugTraceLog scope("t.cpp", 1, "T::f");
    EXPECT_EQ(scope.LogTrace("t.cpp", 2, "T::f", 0), 0);
  }
  EXPECT_EQ(hc::DebugTraceLog::LogDebug(nullptr, "t.cpp", 3, "T::f", "x"), 0);
  // Even an object made with the owner's file name opens nothing while both switches are off, and
  // it does not become the global log.
  hc::DebugTraceLog owner("CLIMain.dtlog", 3, 1, 0);
  EXPECT_EQ(owner.IsOpen(), 0);
  EXPECT_EQ(hc::GlobalTraceLog(), nullptr);
}

}  // namespace
