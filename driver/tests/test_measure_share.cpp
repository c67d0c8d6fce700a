// Each account's measuring time: filled at a tenth of the time that passes
// up to a quarter of a second, spent by what a measure took, and one
// account's spending never touches another's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "MeasureShare.h"
#include "nt/Sid.h"

namespace gvfilter_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const uint8_t* Bytes(const SID& sid) { return reinterpret_cast<const uint8_t*>(&sid); }

TEST(MeasureShareTest, AnAccountMeasuresWhileItsTimeLastsAndAgainOnceItRefills) {
  const auto t0 = MeasureShare::Clock::time_point() + std::chrono::hours(1);
  const SID a = GvUserSid(5101), b = GvUserSid(5102);
  struct Step {
    const char* what;
    milliseconds at;     // after t0
    milliseconds spend;  // what a measure of `a` took then (0: none)
    bool a_may, b_may;   // after the spending
  } steps[] = {
      {"a fresh account", milliseconds(0), milliseconds(0), true, true},
      {"300 ms spent: 50 ms owed", milliseconds(0), milliseconds(300), false, true},
      {"500 ms later the debt is paid, nothing more", milliseconds(500), milliseconds(0), false, true},
      {"10 ms more give 1 ms", milliseconds(510), milliseconds(0), true, true},
      {"a measure of ten seconds owes only what a full allowance holds", milliseconds(510), milliseconds(10000),
       false, true},
      {"so 2.49 s later it still owes", milliseconds(3000), milliseconds(0), false, true},
      {"and 2.51 s later it measures again", milliseconds(3020), milliseconds(0), true, true},
      {"an hour idle fills no more than a quarter second", milliseconds(3600000), milliseconds(250), false, true},
  };
  MeasureShare share;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.spend.count() > 0) share.Spend(Bytes(a), s.spend, t0 + s.at);
    EXPECT_EQ(share.MayMeasure(Bytes(a), t0 + s.at), s.a_may);
    EXPECT_EQ(share.MayMeasure(Bytes(b), t0 + s.at), s.b_may);
  }
}

// The table is bounded: a new account takes the place of the account with
// most time left, never that of an account that owes.
TEST(MeasureShareTest, ANewAccountNeverFreesAnAccountThatOwes) {
  const auto t0 = MeasureShare::Clock::time_point() + std::chrono::hours(1);
  MeasureShare share;
  const uid_t idle = 6000;
  for (uid_t uid = idle + 1; uid < idle + MeasureShare::kAccounts; ++uid)
    share.Spend(Bytes(GvUserSid(uid)), seconds(1), t0);
  EXPECT_TRUE(share.MayMeasure(Bytes(GvUserSid(idle)), t0));  // the last place, its time whole
  for (uid_t uid = idle + MeasureShare::kAccounts; uid < idle + MeasureShare::kAccounts + 20; ++uid)
    EXPECT_TRUE(share.MayMeasure(Bytes(GvUserSid(uid)), t0)) << uid;
  for (uid_t uid = idle + 1; uid < idle + MeasureShare::kAccounts; ++uid)
    EXPECT_FALSE(share.MayMeasure(Bytes(GvUserSid(uid)), t0)) << uid;
}

}  // namespace
}  // namespace gvfilter_test
