// The lines ordinary accounts cause in GVServer.log, on a pinned clock: lines
// alike of one account within a minute are said once with a count, all
// ordinary accounts' lines together take a bounded share of the log, and a
// day of them cannot push the log's history out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Server.h"
#include "gvsvc/Log.h"
#include "gvtest/TempDir.h"
#include "nt/Clock.h"

namespace {

class RequestLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "GVServer.log";
    log_ = std::make_unique<gvsvc::Log>(path_.c_str(), gvsvc::kLogNameAsGiven, 1024, 1048576, 1, 0);
    ASSERT_EQ(log_->GetErrorCode(), 0);
    gvsrv::SetRequestLog(log_.get());
    // A time of this test's own: the bounds' intervals of any test before
    // have ended (or lie ahead) by then.
    now_ = GvTime(std::chrono::seconds(2000000000 + (::getpid() % 1000) * 1000000LL));
    GvSetClock(now_);
  }
  void TearDown() override {
    gvsrv::SetRequestLog(nullptr);
    GvSetClock(std::nullopt);
  }

  void Advance(int seconds) {
    now_ += std::chrono::seconds(seconds);
    GvSetClock(now_);
  }

  // The lines of the log (and of the file before it, first).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const std::filesystem::path& file : {std::filesystem::path(path_.string() + ".1"), path_}) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  int Count(const std::string& what) const {
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(what) != std::string::npos ? 1 : 0;
    return n;
  }

  gvtest::TempDir dir_{"request-lines"};
  std::filesystem::path path_;
  std::unique_ptr<gvsvc::Log> log_;
  GvTime now_;
};

// One account's clients refused past its share, 500 times within a minute:
// one line, and once the minute is over the same line with the count of the
// others; another account's refusals are its own. A refusal in the next
// minute is said again.
TEST_F(RequestLinesTest, AnAccountsSessionRefusalsInAMinuteAreSaidOnceWithACount) {
  const std::string flooder = "S-1-22-1-4001", other = "S-1-22-1-4002";
  const std::string refused = "Session refused: account " + flooder + " is past its share of the sessions (16 an account)";
  for (int i = 0; i < 500; ++i) gvsrv::RefusedOverShare(flooder);
  for (int i = 0; i < 3; ++i) gvsrv::RefusedOverShare(other);
  Advance(59);
  gvsrv::RefusedOverShare(flooder);
  gvsrv::SayHeldBackLines(false);
  EXPECT_EQ(Count("account " + flooder), 1);
  EXPECT_EQ(Count("account " + other), 1);

  Advance(1);
  gvsrv::SayHeldBackLines(false);
  EXPECT_EQ(Count(refused + " (and 500 more times in 60 seconds)"), 1);
  EXPECT_EQ(Count("account " + other + " is past its share of the sessions (16 an account) (and 2 more times in 60 "
                  "seconds)"),
            1);
  EXPECT_EQ(Count("account " + flooder), 2);
  EXPECT_EQ(Count("held back"), 0) << "no line was held back: the refusals counted are said";

  Advance(1);
  gvsrv::RefusedOverShare(flooder);
  gvsrv::RefusedOverShare(flooder);
  EXPECT_EQ(Count("account " + flooder), 3);
}

// Two hundred accounts with 50 lines of their own each, all within their
// own bound: together they take at most their share of the log, the rest
// counted and said once when the hour is over; an administrator's lines
// are written whatever the others took.
TEST_F(RequestLinesTest, OrdinaryAccountsLinesTogetherTakeAtMostTheirShareOfTheLog) {
  constexpr int kAccounts = 200, kEach = 50;
  for (int a = 0; a < kAccounts; ++a) {
    const std::string account = "S-1-22-1-" + std::to_string(5000 + a);
    for (int i = 0; i < kEach; ++i)
      gvsrv::LogAccountLine(account, false, "GVGet__3, ObjectName: C:\\home\\%d\\folder%d", a, i);
  }
  for (int i = 0; i < 10; ++i) gvsrv::LogAccountLine("S-1-5-18", true, "Administrator's line %d", i);
  size_t bytes = 0;
  int written = 0;
  for (const std::string& line : Lines()) {
    if (line.find("GVGet__3, ObjectName: C:\\home\\") == std::string::npos) continue;
    ++written;
    bytes += line.size() + 1;
  }
  EXPECT_GT(written, 0);
  EXPECT_LE(bytes, gvsrv::kOrdinaryLogBytesPerInterval);
  EXPECT_EQ(Count("Administrator's line"), 10);
  EXPECT_EQ(Count("held back"), 0);

  Advance(static_cast<int>(gvsrv::kOrdinaryLogIntervalSeconds));
  gvsrv::SayHeldBackLines(false);
  EXPECT_EQ(Count(std::to_string(kAccounts * kEach - written) + " more lines of ordinary accounts were held back"), 1);
}

// Nine accounts write all their bound lets them, lines each different, every
// hour for a day: the line the log held before them is still in it.
TEST_F(RequestLinesTest, ADayOfOrdinaryAccountsLinesLeavesTheLogsHistory) {
  gvsrv::LogAccountLine("S-1-5-18", true, "The line before the day");
  for (int hour = 0; hour < 24; ++hour) {
    for (int a = 0; a < 9; ++a) {
      const std::string account = "S-1-22-1-" + std::to_string(6000 + a);
      for (unsigned i = 0; i <= gvsrv::kAccountLinesPerInterval; ++i)
        gvsrv::LogAccountLine(account, false, "GVGet__3, ObjectName: C:\\shared\\%s\\hour %d, name %u",
                              account.c_str(), hour, i);
    }
    Advance(3600);
  }
  gvsrv::SayHeldBackLines(true);
  EXPECT_EQ(Count("The line before the day"), 1);
  EXPECT_GT(Count("more lines of ordinary accounts were held back"), 0);
}

}  // namespace
