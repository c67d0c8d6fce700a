// Lines alike of one account within its interval: written once, the rest
// counted and said once when the interval has ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SupportFixture.h"
#include "gvsvc/AlikeLines.h"

namespace {

using Repeats = std::vector<gvsvc::AlikeLines::Repeated>;

TEST_F(SupportTest, LinesAlikeOfAnAccountAreCountedAndSaidOnceWhenItsIntervalEnds) {
  PinClock();
  GvTime now = GvNow();
  auto advance = [&](int seconds) {
    now += std::chrono::seconds(seconds);
    GvSetClock(now);
  };
  gvsvc::AlikeLines lines(std::chrono::seconds(60));
  Repeats ended;
  const std::string a = "S-1-22-1-1001", b = "S-1-22-1-1002";
  // Nothing written yet: nothing is alike.
  EXPECT_FALSE(lines.Repeat(a, "refused", &ended));
  lines.Written(a, "refused");
  lines.Written(a, "gone");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines.Repeat(a, "refused", &ended));
  EXPECT_TRUE(lines.Repeat(a, "gone", &ended));
  EXPECT_FALSE(lines.Repeat(a, "another text", &ended));
  EXPECT_FALSE(lines.Repeat(b, "refused", &ended)) << "another account's lines are its own";
  lines.Written(b, "refused");
  EXPECT_TRUE(lines.Repeat(b, "refused", &ended));
  advance(59);
  EXPECT_TRUE(lines.Repeat(a, "refused", &ended));
  EXPECT_EQ(lines.TakeRepeats(), Repeats{});
  EXPECT_TRUE(ended.empty());

  // Past the interval: the account's next line brings its counts, once, in
  // the order its lines were written, and is no repeat itself.
  advance(1);
  EXPECT_FALSE(lines.Repeat(a, "refused", &ended));
  EXPECT_EQ(ended, (Repeats{{a, "refused", 5}, {a, "gone", 1}}));
  ended.clear();
  EXPECT_FALSE(lines.Repeat(a, "refused", &ended));
  EXPECT_TRUE(ended.empty());
  // The other account's are handed out when asked for, once.
  EXPECT_EQ(lines.TakeRepeats(), (Repeats{{b, "refused", 1}}));
  EXPECT_EQ(lines.TakeRepeats(), Repeats{});
  // All: the counts of intervals still running too, once.
  lines.Written(a, "refused");
  EXPECT_TRUE(lines.Repeat(a, "refused", &ended));
  EXPECT_EQ(lines.TakeRepeats(true), (Repeats{{a, "refused", 1}}));
  EXPECT_EQ(lines.TakeRepeats(true), Repeats{});
}

}  // namespace
