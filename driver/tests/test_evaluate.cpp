// Allocation evaluation: refusals before growth, charging, latched marks and
// their messages, re-arming on decrease, saving each changed node once.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gvfilter/QuotaMessage.h"

#include "Evaluate.h"
#include "TableFixture.h"

namespace gvfilter_test {
namespace {

// Runs the allocation evaluator on hand-built quota entries and checks statuses, usage, marks,
// messages and saved nodes. A test adds entries to one object, gathers them into a QFCB with
// ListOf, then asks about growth through PreExtend or charges it through Change; both hold the
// global mutex around the evaluator. Messages and saves collect in the shared sent_messages and
// saved_nodes, so a test that checks in several steps has to empty them in between.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class EvaluateTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    vol_ = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
    obj_ = Object(vol_, u"\\data");
  }

  // Returns the node and the index within it, which E() turns back into the entry. Percentages
  // fill the slots from 0, and slot k is reported as level k + 1; a slot of 0 stands for no
  // threshold, so {50, 80, 0, 0, 90} can only report levels 1, 2 and 5.
  std::pair<FILE_QUOTA*, uint32_t> Entry(int64_t perm, int64_t overdraft, int64_t used, uint16_t flags = 0,
                                         std::initializer_list<uint8_t> percents = {}) {
    auto at = AddEntry(obj_, perm, overdraft, flags, nullptr, used);
    size_t k = 0;
    for (uint8_t p : percents) at.first->entries[at.second].thresh_percent[k++] = p;
    return at;
  }

  static QUOTA_ENTRY& E(std::pair<FILE_QUOTA*, uint32_t> at) { return at.first->entries[at.second]; }

  // Message (type, level) pairs sent so far, then forgotten.
  static std::vector<std::pair<uint16_t, uint8_t>> TakeMessages() {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (const SentMessage& m : sent_messages) out.emplace_back(m.type, m.level);
    sent_messages.clear();
    return out;
  }

  NTSTATUS PreExtend(QFCB* q, int64_t amount) {
    acquire_global_mutex();
    NTSTATUS s = evaluate_pre_extend(q, amount);
    release_global_mutex();
    return s;
  }

  void Change(QFCB* q, int64_t amount) {
    acquire_global_mutex();
    evaluate_allocation_change(q, amount);
    release_global_mutex();
  }

  DEVICE_OBJECT* vol_ = nullptr;
  FILE_QUOTA* obj_ = nullptr;
};

using Msgs = std::vector<std::pair<uint16_t, uint8_t>>;

TEST_F(EvaluateTest, PreExtendRefusesOnlyBeyondLimitPlusOverdraft) {
  // The limit is inclusive: 1050 + 50 equals 1000 + 100 and passes, while 51 more makes 1101 and
  // is refused. In the large cases, kMax - 10 + kMax would wrap to -12 in 64 bits and slip under
  // the limit, so the refusal expected there proves the sum is not wrapped.
  struct Case {
    int64_t perm, overdraft, used, amount;
    uint16_t flags;
    NTSTATUS expected;
    size_t messages;
  } cases[] = {
      {1000, 100, 1050, 50, 0, STATUS_SUCCESS, 0},
      {1000, 100, 1050, 51, 0, STATUS_QUOTA_EXCEEDED, 1},
      {1000, 100, 1050, 51, QE_DISK_FULL, STATUS_DISK_FULL, 1},
      {1000, 100, 1050, 51, QE_ADVISORY, STATUS_SUCCESS, 0},
      {1000, 100, 1050, 51, QE_DISABLED, STATUS_SUCCESS, 0},
      // Sums beyond the 64-bit range are compared exactly.
      {kMax, kMax, kMax, kMax, 0, STATUS_SUCCESS, 0},
      {kMax, 0, kMax - 10, kMax, 0, STATUS_QUOTA_EXCEEDED, 1},
      {kMin, kMin, 0, 1, 0, STATUS_QUOTA_EXCEEDED, 1},
      {kMax, 1, kMax, 1, 0, STATUS_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    auto at = Entry(c.perm, c.overdraft, c.used, c.flags);
    // Entries of earlier cases stay on the object, but this list holds only the current one, so
    // they cannot affect the result.
    QFCB* q = ListOf({at});
    EXPECT_EQ(PreExtend(q, c.amount), c.expected) << c.perm << " " << c.overdraft << " " << c.used << " +" << c.amount;
    Msgs msgs = TakeMessages();
    EXPECT_EQ(msgs.size(), c.messages);
    if (!msgs.empty()) {
      EXPECT_EQ(msgs[0], (std::pair<uint16_t, uint8_t>{eGVMsgWriteRefused, 0}));
    }
    EXPECT_EQ(int64_t{E(at).used_quota}, c.used);  // nothing charged
  }
}

TEST_F(EvaluateTest, EveryRefusingEntryReportsAndDiskFullWins) {
  auto a = Entry(100, 0, 100);
  auto b = Entry(100, 0, 100, QE_DISK_FULL);
  auto c = Entry(1000, 0, 0);
  QFCB* q = ListOf({a, b, c});
  // Usage would be 101 against 100 for the first two entries. The walk must not stop at the first
  // refusal, since the second entry still has to report and its disk-full status replaces the
  // plain quota one.
  EXPECT_EQ(PreExtend(q, 1), STATUS_DISK_FULL);
  ASSERT_EQ(sent_messages.size(), 2u);
  EXPECT_EQ(sent_messages[0].index, a.second);
  EXPECT_EQ(sent_messages[1].index, b.second);
}

TEST_F(EvaluateTest, CompleteIoRefusesOnlyFilesListedWhileOver) {
  auto at = Entry(100, 0, 50, QE_COMPLETE_IO);
  QFCB* opened_before = ListOf({at});
  E(at).used_quota = 200;  // went over afterwards
  QFCB* opened_after = ListOf({at});
  // Both files see the same entry, now at 200 against a limit of 100. Only the usage at the time
  // ListOf ran differs: 50 for the first file, 200 for the second.
  EXPECT_EQ(PreExtend(opened_before, 10), STATUS_SUCCESS);
  EXPECT_EQ(PreExtend(opened_after, 10), STATUS_QUOTA_EXCEEDED);
}

TEST_F(EvaluateTest, ThresholdsCrossAndReArm) {
  auto at = Entry(1000, 0, 400, 0, {50, 80, 0, 0, 90});
  QFCB* q = ListOf({at});
  // The levels are 500, 800 and 900, so a single step to 950 crosses all three, and they are
  // reported in ascending order.
  Change(q, 550);  // 400 -> 950
  EXPECT_EQ(TakeMessages(), (Msgs{{eGVMsgThresholdExceeded, 1}, {eGVMsgThresholdExceeded, 2}, {eGVMsgThresholdExceeded, 5}}));
  EXPECT_EQ(int64_t{E(at).high_water_mark}, 950);
  Change(q, -150);  // 950 -> 800: marks 5 and 2 clear, 1 stays
  EXPECT_TRUE(TakeMessages().empty());
  // A mark clears once usage is no longer above its level, so exactly 800 already re-arms level 2
  // and the next rise to 850 reports it again.
  EXPECT_EQ(E(at).flags & (QE_THRESHOLD_1 | QE_THRESHOLD_2 | QE_THRESHOLD_5), QE_THRESHOLD_1);
  Change(q, 50);  // 800 -> 850
  EXPECT_EQ(TakeMessages(), (Msgs{{eGVMsgThresholdExceeded, 2}}));
  EXPECT_EQ(int64_t{E(at).high_water_mark}, 950);
}

TEST_F(EvaluateTest, ThresholdLevelTruncatesBeforeMultiplying) {
  auto at = Entry(1050, 0, 0, 0, {50});
  QFCB* q = ListOf({at});
  // 1050 / 100 gives 10, and 10 * 50 gives 500; multiplying first would give 525.
  Change(q, 500);  // level is 500, not 525: 500 is not above it
  EXPECT_TRUE(TakeMessages().empty());
  Change(q, 1);
  EXPECT_EQ(TakeMessages(), (Msgs{{eGVMsgThresholdExceeded, 1}}));
}

TEST_F(EvaluateTest, OneGrowthSendsThresholdLimitOverdraftInOrderWithNewUsage) {
  auto at = Entry(1000, 100, 0, 0, {10});
  QFCB* q = ListOf({at});
  // 2000 is above the threshold level of 100, the limit of 1000 and the 1100 that includes the
  // overdraft, so one charge sends all three messages.
  Change(q, 2000);
  ASSERT_EQ(sent_messages.size(), 3u);
  EXPECT_EQ(TakeMessages(), (Msgs{{eGVMsgThresholdExceeded, 1}, {eGVMsgPermQuotaExceeded, 0}, {eGVMsgOverDraftExceeded, 0}}));
  EXPECT_EQ(E(at).flags & QE_MARKS, QE_THRESHOLD_1 | QE_LIMIT_REACHED | QE_OVERDRAFT_EXCEEDED);
  Change(q, 10);  // latched: nothing again
  EXPECT_TRUE(TakeMessages().empty());
  Change(q, -1000);  // 1010: overdraft re-armed, limit still reached
  EXPECT_EQ(E(at).flags & QE_MARKS, QE_THRESHOLD_1 | QE_LIMIT_REACHED);
}

TEST_F(EvaluateTest, MessageCarriesUsageAfterTheChange) {
  auto at = Entry(100, 50, 90);
  QFCB* q = ListOf({at});
  Change(q, 20);
  // 110 is over the limit of 100 but within the 150 that includes the overdraft, hence a single
  // message.
  ASSERT_EQ(sent_messages.size(), 1u);
  EXPECT_EQ(sent_messages[0].used_quota, 110);
}

TEST_F(EvaluateTest, DecreaseStopsAtZeroAndKeepsHighWaterMark) {
  struct Case {
    int64_t used, amount, expected;
  } cases[] = {{100, -300, 0}, {100, kMin, 0}, {100, -40, 60}};
  for (const Case& c : cases) {
    auto at = Entry(1000, 0, c.used);
    E(at).high_water_mark = 700;
    QFCB* q = ListOf({at});
    Change(q, c.amount);
    EXPECT_EQ(int64_t{E(at).used_quota}, c.expected);
    EXPECT_EQ(int64_t{E(at).high_water_mark}, 700);
    EXPECT_EQ(q->quota_list->flags & QL_CHANGED, QL_CHANGED);
  }
}

TEST_F(EvaluateTest, IncreaseSaturatesInsteadOfWrapping) {
  auto at = Entry(kMax, 0, kMax - 5);
  QFCB* q = ListOf({at});
  Change(q, kMax);
  EXPECT_EQ(int64_t{E(at).used_quota}, kMax);
  EXPECT_EQ(int64_t{E(at).high_water_mark}, kMax);
  EXPECT_TRUE(TakeMessages().empty());  // kMax is not above kMax
  // kMax / 100 * 255 does not fit in 64 bits. Wrapped, it would come out positive and below kMax,
  // and a false threshold message would follow.
  auto big = Entry(kMax, 0, 0, 0, {255});
  QFCB* q2 = ListOf({big});
  Change(q2, kMax);  // the threshold level lies beyond the range: not crossed
  EXPECT_EQ(TakeMessages(), Msgs{});
}

TEST_F(EvaluateTest, ZeroIncreaseAfterLowerLimitSendsDueMessagesWithoutMarkingChanged) {
  auto at = Entry(1000, 0, 600, 0, {50});
  QFCB* q = ListOf({at});
  // 600 is already above the threshold level of 500, yet a zero amount sends nothing by this
  // route.
  Change(q, 0);
  EXPECT_TRUE(TakeMessages().empty());
  E(at).perm_quota = 500;
  acquire_global_mutex();
  // Calling the increase directly does evaluate a zero amount. With the limit now 500, usage of
  // 600 is above the threshold level of 250, the limit and the limit plus a zero overdraft.
  evaluate_allocation_increase(q, 0);
  release_global_mutex();
  EXPECT_EQ(TakeMessages(), (Msgs{{eGVMsgThresholdExceeded, 1}, {eGVMsgPermQuotaExceeded, 0}, {eGVMsgOverDraftExceeded, 0}}));
  EXPECT_EQ(q->quota_list->flags & QL_CHANGED, 0u);
  EXPECT_EQ(int64_t{E(at).used_quota}, 600);
}

TEST_F(EvaluateTest, DisabledEntriesAreNotCharged) {
  auto live = Entry(1000, 0, 0);
  auto gone = Entry(1000, 0, 0, QE_DISABLED);
  QFCB* q = ListOf({live, gone});
  Change(q, 10);
  EXPECT_EQ(int64_t{E(live).used_quota}, 10);
  EXPECT_EQ(int64_t{E(gone).used_quota}, 0);
}

TEST_F(EvaluateTest, ModifiedNodesAreSavedOncePerNode) {
  // 13 entries: indexes 0-11 in the first node, the 13th in a continuation.
  std::vector<std::pair<FILE_QUOTA*, uint32_t>> at;
  for (int i = 0; i < 13; ++i) at.push_back(Entry(1000, 0, 0));
  // Entries 0 and 5 share the first node, so three changed list items must lead to only two saves.
  QFCB* q = ListOf({at[0], at[5], at[12]});
  Change(q, 10);
  // Runs after Change has released the global mutex; the wrapper's lock does not cover saving.
  write_modified_quotas(q);
  ASSERT_EQ(saved_nodes.size(), 2u);
  EXPECT_NE(saved_nodes[0], saved_nodes[1]);
  EXPECT_TRUE((saved_nodes[0] == obj_ && saved_nodes[1] == obj_->next) ||
              (saved_nodes[1] == obj_ && saved_nodes[0] == obj_->next));
  for (QUOTA_LIST* l = q->quota_list; l; l = l->next) EXPECT_EQ(l->flags & QL_CHANGED, 0u);
  saved_nodes.clear();
  write_modified_quotas(q);  // nothing changed since
  EXPECT_TRUE(saved_nodes.empty());
}

// Saving asks for no memory of its own: with the pool failing, every
// changed node is still saved, once, and left unmarked.
TEST_F(EvaluateTest, ChangedNodesAreSavedWhileThePoolIsShort) {
  std::vector<std::pair<FILE_QUOTA*, uint32_t>> at;
  for (int i = 0; i < 13; ++i) at.push_back(Entry(1000, 0, 0));
  // The continuation's entry sits between two of the first node, so comparing neighbouring list
  // items would not be enough to avoid a second save.
  QFCB* q = ListOf({at[0], at[12], at[5]});
  Change(q, 10);
  for (ULONG n : {1u, 2u}) {
    SCOPED_TRACE(n);
    saved_nodes.clear();
    // The previous round cleared the marks, so they are set again by hand; otherwise the second
    // round would have nothing to save.
    for (QUOTA_LIST* l = q->quota_list; l; l = l->next) l->flags |= QL_CHANGED;
    GvPoolFailNth(n);
    write_modified_quotas(q);
    GvPoolFailReset();
    ASSERT_EQ(saved_nodes.size(), 2u);
    EXPECT_EQ(saved_nodes[0], obj_);
    EXPECT_EQ(saved_nodes[1], obj_->next);
    for (QUOTA_LIST* l = q->quota_list; l; l = l->next) EXPECT_EQ(l->flags & QL_CHANGED, 0u);
  }
}

}  // namespace
}  // namespace gvfilter_test
