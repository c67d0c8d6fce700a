// What a failed system test shows of a program's log: a sanitizer report
// whole, wherever it stands in the log.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "MachineFixture.h"
#include "gvtest/TempDir.h"

namespace {

// n numbered lines "<prefix> <i>".
std::string Lines(const std::string& prefix, int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += prefix + " " + std::to_string(i) + "\n";
  return text;
}

TEST(LogExcerpt, ReachesBackToTheFirstSanitizerReportAndKeepsTheTail) {
  const std::string ubsan =
      "std_thread.h:210:13: runtime error: member access within address 0x6030 which does not point to an object\n"
      "0x6030: note: object has invalid vptr\n" +
      Lines("==7==WARNING: Can't create a socket pair to start external symbolizer (errno: 24)\n    #", 30) +
      "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior std_thread.h:210:13 in\n";
  const std::string asan = "=================================================================\n"
                           "==8==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n" +
                           Lines("    #", 50) + "SUMMARY: AddressSanitizer: heap-use-after-free\n";
  struct Case {
    const char* what;
    std::string log;
    size_t tail;
    std::string expected;
  };
  const Case cases[] = {
      {"a report followed by more than the tail", Lines("boot", 5) + ubsan + Lines("after", 60), 40,
       ubsan + Lines("after", 60)},
      {"an address report", Lines("boot", 100) + asan, 40, asan.substr(asan.find("==8==ERROR"))},
      {"no report: the tail", Lines("line", 100), 3, "line 98\nline 99\nline 100\n"},
      {"no report and no tail", Lines("line", 100), 0, ""},
      {"a short log", Lines("line", 2), 40, Lines("line", 2)},
      {"a report past 1,000 lines: its head and the end",
       "==9==ERROR: LeakSanitizer: detected memory leaks\n" + Lines("leak", 1500), 40,
       "==9==ERROR: LeakSanitizer: detected memory leaks\n" + Lines("leak", 499) +
           "[... 501 lines left out ...]\n" + Lines("leak", 1500).substr(Lines("leak", 1000).size())},
  };
  gvtest::TempDir dir("logexcerpt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.str() + "/log";
    std::ofstream(path, std::ios::trunc) << c.log;
    EXPECT_EQ(gvsystem::LogExcerpt(path, c.tail), c.expected);
  }
  EXPECT_EQ(gvsystem::LogExcerpt(dir.str() + "/missing", 40), "");
}

}  // namespace
