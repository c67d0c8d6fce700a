// The usage percentage and the bar colour of a quota entry.
#include <gtest/gtest.h>

#include <cstdint>

#include "console/ThresholdColor.h"

namespace {

// Thresholds fill t from the front and the slots left over stay 0, so {80} is stored as 80, 0, 0,
// 0, 0. A list may hold at most five values, the size of t.
gv::GravonelBaseDbRec Entry(uint64_t used, uint64_t quota, std::initializer_list<uint8_t> thresholds) {
  gv::GravonelBaseDbRec r;
  r.Clear();
  r.SetUsedQuota(used);
  r.SetPermQuota(quota);
  uint8_t t[5] = {};
  int i = 0;
  for (uint8_t v : thresholds) t[i++] = v;
  r.SetThreshPercent1(t[0]);
  r.SetThreshPercent2(t[1]);
  r.SetThreshPercent3(t[2]);
  r.SetThreshPercent4(t[3]);
  r.SetThreshPercent5(t[4]);
  return r;
}

// A quota of 0 must give 0 instead of a division by zero, and 150 used of 100 is held at 100.
TEST(UsedPercentTest, ZeroQuotaCapAndNoWrap) {
  EXPECT_EQ(console::UsedPercent(Entry(500, 0, {})), 0u);
  EXPECT_EQ(console::UsedPercent(Entry(150, 100, {})), 100u);
  EXPECT_EQ(console::UsedPercent(Entry(85, 100, {})), 85u);
  // used * 100 past 2^64: 60 % of a huge quota stays 60.
  EXPECT_EQ(console::UsedPercent(Entry(6000000000000000000ull, 10000000000000000000ull, {})), 60u);
}

// The bar's caption says the whole percentage, past 100 too, and never
// wraps.
TEST(PercentCaptionTest, TruePercentageUncapped) {
  // The last case takes the percentage itself past 64 bits: 18e18 * 100 / 1 is 1.8e21, so the
  // caption is expected to stop at the largest 64-bit value.
  struct Case {
    uint64_t used, quota;
    const char* caption;
  } cases[] = {
      {117, 100, "117 %"},
      {100, 100, "100 %"},
      {85, 100, "85 %"},
      {500, 0, "0 %"},
      {6000000000000000000ull, 10000000000000000000ull, "60 %"},
      {18000000000000000000ull, 1, "18446744073709551615 %"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(console::PercentCaption(Entry(c.used, c.quota, {})), c.caption) << c.used << " of " << c.quota;
}

// In the fourth threshold case the order is mixed: sorted down, 90 is not reached by 85 but 80 is,
// and as second highest it gives orange. With {80} alone, 85 reaches the highest threshold and is
// red, while 70 misses it, meets the 0 and falls to the fixed rule, where 60 or more is orange.
TEST(ThresholdColorTest, WalkFromTheHighestThreshold) {
  struct Case {
    std::initializer_list<uint8_t> thresholds;
    unsigned percent;
    uint32_t color;
  } cases[] = {
      {{90, 80, 70, 60, 50}, 85, console::kColorOrange},  // second threshold
      {{90, 80, 70, 60, 50}, 95, console::kColorRed},
      {{90, 80, 70, 60, 50}, 55, console::kColorGreen},  // fifth
      {{90, 80, 70, 60, 50}, 40, console::kColorGreen},  // none reached, below 60
      {{50, 60, 90, 70, 80}, 85, console::kColorOrange},  // taken in falling order
      {{80}, 70, console::kColorOrange},                  // 0 ends the walk: 60/90 rule
      {{80}, 85, console::kColorRed},
      {{}, 0, console::kColorGreen},
      {{}, 60, console::kColorOrange},
      {{}, 90, console::kColorRed},
      {{}, 89, console::kColorOrange},
  };
  for (const Case& c : cases) {
    // Used and quota are both 0 because the percentage is passed in directly.
    gv::GravonelBaseDbRec r = Entry(0, 0, c.thresholds);
    EXPECT_EQ(console::ThresholdColor(r, c.percent), c.color) << "p=" << c.percent;
  }
}

}  // namespace
