// The hold-back of a threshold's repeats: which crossings act, which are
// counted, and when the counts are handed out, on the settable clock.
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PolicyTestKit.h"
#include "RepeatGate.h"
#include "gvpolicy/GVDriverMessage.h"
#include "nt/Clock.h"
#include "nt/Sid.h"

namespace {

using gvpolicy::RepeatGate;
using policytest::Message;
using std::chrono::seconds;

QUOTA_SERVER_MESSAGE Crossing(const std::string& path, uint8_t level) {
  return Message(eGVMsgThresholdExceeded, path, "\\f", 600, level);
}

// A crossing of the entry with record id id by the account user (an owner
// entry's owner is that account).
QUOTA_SERVER_MESSAGE CrossingBy(const std::string& path, uint32_t id, bool owner_entry, uint32_t user,
                                uint8_t level = 1) {
  QUOTA_SERVER_MESSAGE m = Crossing(path, level);
  m.flags = (id << QSM_RECORD_ID_SHIFT) | (owner_entry ? QSM_OWNER_ENTRY : 0);
  SID sid = GvUserSid(user);
  std::memcpy(m.user_sid, &sid, 8 + 4 * sid.SubAuthorityCount);
  if (owner_entry) std::memcpy(m.owner_sid, m.user_sid, sizeof m.owner_sid);
  return m;
}

GvTime At(int second) { return GvTime(seconds(1700000000 + second)); }

class RepeatGateTest : public ::testing::Test {
 protected:
  void TearDown() override { GvSetClock(std::nullopt); }
};

TEST_F(RepeatGateTest, TheFirstCrossingActsAndItsRepeatsWithinTheIntervalAreCounted) {
  struct Step {
    int second;
    const char* path;
    uint8_t level;
    bool acts;
  };
  // A 60 s interval from the crossing that acted.
  const Step steps[] = {
      {0, "\\fl", 1, true},    // first: acts
      {0, "\\fl", 1, false},   // at once again: held
      {0, "\\fl", 2, true},    // another threshold of the object: its own
      {1, "\\vic", 1, true},   // another object: its own
      {59, "\\fl", 1, false},  // the last second of the interval
      {60, "\\fl", 1, true},   // the interval has ended: acts again
      {61, "\\fl", 1, false},  // and starts an interval of its own
      {30, "\\fl", 2, false},
  };
  RepeatGate gate(seconds(60));
  for (const Step& step : steps) {
    GvSetClock(At(step.second));
    EXPECT_EQ(gate.Admit(Crossing(step.path, step.level), GvNow()), step.acts)
        << step.path << " " << int(step.level) << " at " << step.second;
  }
  // By second 60 the first interval of level 1 (one held) ended while it
  // was crossed: its count is handed out once, with the message that acted.
  GvSetClock(At(89));
  std::vector<RepeatGate::Held> held = gate.Expire(GvNow());
  ASSERT_EQ(held.size(), 2u);
  std::map<int, uint64_t> counts;
  for (const auto& h : held) counts[h.message.level] = h.count;
  EXPECT_EQ(counts[1], 2u) << "the repeats at 0 and 59";
  EXPECT_EQ(counts[2], 1u) << "the repeat at 30, its interval ended at 60";
  EXPECT_TRUE(gate.Expire(GvNow()).empty()) << "each count once";
  // Level 1's second interval (from 60) holds one, said when it ends.
  GvSetClock(At(119));
  EXPECT_TRUE(gate.Expire(GvNow()).empty());
  GvSetClock(At(120));
  held = gate.Expire(GvNow());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].count, 1u);
  EXPECT_EQ(held[0].message.level, 1);
  EXPECT_EQ(gate.Tracked(), 0u) << "ended intervals are forgotten";
  EXPECT_TRUE(gate.Admit(Crossing("\\fl", 1), GvNow()));
}

TEST_F(RepeatGateTest, AFloodActsOncePerIntervalAndEveryCrossingIsEitherActedOrCounted) {
  RepeatGate gate(seconds(60));
  uint64_t acted = 0, counted = 0;
  // 10,000 crossings of 5 thresholds over 30 minutes, a crossing every
  // 0.18 s: each threshold acts once a minute.
  for (int i = 0; i < 10000; ++i) {
    GvTime now = At(0) + std::chrono::milliseconds(180LL * i);
    if (gate.Admit(Crossing("\\fl", static_cast<uint8_t>(1 + i % 5)), now)) ++acted;
    for (const auto& h : gate.Expire(now)) counted += h.count;
  }
  for (const auto& h : gate.TakeAll()) counted += h.count;
  EXPECT_EQ(acted + counted, 10000u);
  EXPECT_EQ(acted, 5u * 30) << "once a minute per threshold";
}

TEST_F(RepeatGateTest, AClockSetBackEndsTheIntervalAndZeroHoldsNothing) {
  RepeatGate gate(seconds(60));
  EXPECT_TRUE(gate.Admit(Crossing("\\fl", 1), At(100)));
  EXPECT_FALSE(gate.Admit(Crossing("\\fl", 1), At(100)));
  EXPECT_TRUE(gate.Admit(Crossing("\\fl", 1), At(40))) << "never an interval longer than its setting";
  RepeatGate off(seconds(0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(off.Admit(Crossing("\\fl", 1), At(0)));
  EXPECT_TRUE(off.TakeAll().empty());
}

TEST_F(RepeatGateTest, PastItsBoundTheGateHoldsNothingBackForNewEntries) {
  RepeatGate gate(seconds(60), 2);
  EXPECT_TRUE(gate.Admit(Crossing("\\a", 1), At(0)));
  EXPECT_TRUE(gate.Admit(Crossing("\\b", 1), At(0)));
  EXPECT_TRUE(gate.Admit(Crossing("\\c", 1), At(0)));
  EXPECT_TRUE(gate.Admit(Crossing("\\c", 1), At(0))) << "not remembered: acts";
  EXPECT_FALSE(gate.Admit(Crossing("\\a", 1), At(0)));
  EXPECT_EQ(gate.Tracked(), 2u);
}

// What a crossing is keyed by: the entry's record id and level, whatever
// path the folder has now; a general entry's crossings per acting user, an
// owner entry's whoever acted; an entry without an id yet by its path.
TEST_F(RepeatGateTest, ACrossingIsKeyedByItsEntrysRecordIdAndAGeneralEntrysUser) {
  auto crossing = [](auto... args) { return CrossingBy(args...); };
  struct Step {
    const char* what;
    QUOTA_SERVER_MESSAGE message;
    bool acts;
  } steps[] = {
      {"record 7 at r0", crossing("\\r0", 7, false, 1000), true},
      {"record 7 renamed to r1, same user", crossing("\\r1", 7, false, 1000), false},
      {"record 7 renamed to r2, same user", crossing("\\r2", 7, false, 1000), false},
      {"record 7, another user", crossing("\\r2", 7, false, 1001), true},
      {"record 7, that user again", crossing("\\r3", 7, false, 1001), false},
      {"record 7, another level", crossing("\\r3", 7, false, 1000, 2), true},
      {"record 8 at record 7's first name", crossing("\\r0", 8, false, 1000), true},
      {"an owner entry, its owner", crossing("\\o", 9, true, 1000), true},
      {"an owner entry, renamed", crossing("\\o2", 9, true, 1000), false},
      {"no id yet at r9", crossing("\\r9", 0, false, 1000), true},
      {"no id yet at r9 again", crossing("\\r9", 0, false, 1000), false},
      {"no id yet, renamed", crossing("\\r10", 0, false, 1000), true},
  };
  RepeatGate gate(seconds(60));
  for (const Step& step : steps) EXPECT_EQ(gate.Admit(step.message, At(0)), step.acts) << step.what;
}

// A general entry's crossing has the quota's part (once per entry and
// level within the interval, whoever crossed) and the acting user's part
// (once per user): a second user's crossing tells that user and runs
// nothing of the quota's again. An owner entry's crossing is one part.
TEST_F(RepeatGateTest, AGeneralEntrysQuotaActsOncePerLevelAndEachUserIsToldOnce) {
  auto crossing = [](uint32_t id, bool owner_entry, uint32_t user, uint8_t level = 1) {
    return CrossingBy("\\shared", id, owner_entry, user, level);
  };
  struct Step {
    const char* what;
    QUOTA_SERVER_MESSAGE message;
    int second;
    bool entry;  // the quota's own actions
    bool user;   // the acting user's
  } steps[] = {
      {"user 1 crosses", crossing(7, false, 1000), 0, true, true},
      {"user 2 crosses", crossing(7, false, 1001), 5, false, true},
      {"user 1 again", crossing(7, false, 1000), 10, false, false},
      {"user 2 again", crossing(7, false, 1001), 20, false, false},
      {"user 2, another level", crossing(7, false, 1001, 2), 20, true, true},
      {"user 2 once the quota's interval ended, not its own", crossing(7, false, 1001), 61, true, false},
      {"user 1 once its own interval ended", crossing(7, false, 1000), 62, false, true},
      {"an owner entry, its owner", crossing(9, true, 1000), 62, true, true},
      {"that owner entry, another user's write", crossing(9, true, 1001), 63, false, false},
  };
  RepeatGate gate(seconds(60));
  for (const Step& step : steps) {
    RepeatGate::Parts parts = gate.AdmitParts(step.message, At(step.second));
    EXPECT_EQ(parts.entry, step.entry) << step.what;
    EXPECT_EQ(parts.user, step.user) << step.what;
  }
  // Only crossings of which nothing acted were held back: one per user of
  // the general entry, one of the owner entry.
  uint64_t held = 0;
  for (const RepeatGate::Held& h : gate.TakeAll()) held += h.count;
  EXPECT_EQ(held, 3u);
}

// Renames of one object (by its record id, else its old path) are said
// once an interval; the count comes out with the last rename held back.
TEST_F(RepeatGateTest, AnObjectsRenamesAreSaidOnceAnIntervalAndTheLastIsKept) {
  RepeatGate gate(seconds(60));
  auto rename = [](const std::string& from, const std::string& to, uint32_t id) {
    QUOTA_SERVER_MESSAGE m = policytest::RenameMessage(from, to);
    m.flags = id << QSM_RECORD_ID_SHIFT;
    return m;
  };
  int said = 0;
  for (int i = 0; i < 100; ++i)
    if (gate.Admit(rename("\\r" + std::to_string(i), "\\r" + std::to_string(i + 1), 5), At(i % 50))) ++said;
  EXPECT_EQ(said, 1);
  EXPECT_TRUE(gate.Admit(rename("\\x", "\\y", 6), At(1))) << "another object's renames are its own";
  EXPECT_TRUE(gate.Admit(Crossing("\\r100", 1), At(1))) << "renames and crossings are apart";
  std::vector<RepeatGate::Held> held = gate.Expire(At(60));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].count, 99u);
  gvpolicy::GVDriverMessage last;
  last.CopyFrom(&held[0].last);
  EXPECT_STREQ(last.GetObjectPath(), "\\r100");
}

}  // namespace
