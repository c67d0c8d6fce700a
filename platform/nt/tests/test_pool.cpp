/*
 * Checks which allocations an armed GvPoolFailNth turns into null, and how lookaside lists keep
 * and return blocks. A test arms the failure, allocates in a known order and looks at which result
 * is null. The armed failure outlives the call that set it, so the fixture resets it after each
 * test. Leak checks compare GvPoolOutstanding with a baseline taken in the same test, since other
 * blocks may already be live.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "nt/Pool.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// Clears any injected failure when a test ends, whatever its outcome.
class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override { GvPoolFailReset(); }
};

int gCustomAllocations = 0;

PVOID CustomAllocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
  ++gCustomAllocations;
  return ExAllocatePoolWithTag(type, size, tag);
}

}  // namespace

TEST_F(PoolTest, FailNthFailsExactlyThatAllocation) {
  // Pool and lookaside allocations count alike; a lookaside allocation served
  // from its free list counts too.
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 4);
  ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));  // one kept
  // The block kept on the free list is still outstanding here, so the baseline includes it.
  // Deleting the list gives that block back, which is why the test ends at baseline - 1.
  LONG baseline = GvPoolOutstanding();

  for (ULONG n = 1; n <= 6; ++n) {
    // Arming restarts the count, so each round numbers its allocations from 1. Odd ones come from
    // the pool and even ones from the list: with n=2 the list's first request fails although its
    // free list holds a block.
    GvPoolFailNth(n);
    std::vector<PVOID> pool_blocks, list_blocks;
    for (ULONG i = 1; i <= 6; ++i) {
      bool from_list = i % 2 == 0;
      PVOID block = from_list ? ExAllocateFromNPagedLookasideList(&list)
                              : ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
      EXPECT_EQ(block == nullptr, i == n) << "n=" << n << " allocation " << i;
      if (block) (from_list ? list_blocks : pool_blocks).push_back(block);
    }
    for (PVOID b : pool_blocks) ExFreePool(b);
    for (PVOID b : list_blocks) ExFreeToNPagedLookasideList(&list, b);
  }
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(GvPoolOutstanding(), baseline - 1);
}

TEST_F(PoolTest, FailThirdFromNowIgnoresEarlierAllocations) {
  PVOID before = ExAllocatePool(PagedPool, 8);  // before arming: not counted
  // Counting starts here: a is 1, b is 2 and c is 3, which fails. d shows that the failure happens
  // once.
  GvPoolFailNth(3);
  PVOID a = ExAllocatePool(PagedPool, 8);
  PVOID b = ExAllocatePool(PagedPool, 8);
  PVOID c = ExAllocatePool(PagedPool, 8);
  PVOID d = ExAllocatePool(PagedPool, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  for (PVOID p : {before, a, b, d}) ExFreePool(p);
  ExFreePool(nullptr);
}

TEST_F(PoolTest, LookasideFallingThroughToItsAllocatorCountsOnce) {
  gCustomAllocations = 0;
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, CustomAllocate, nullptr, 0, 100, kTag, 2);
  // If the pool call inside CustomAllocate counted as well, the first request would use up counts
  // 1 and 2 and come back null.
  GvPoolFailNth(2);
  PVOID first = ExAllocateFromNPagedLookasideList(&list);   // 1: custom + pool inside
  PVOID second = ExAllocateFromNPagedLookasideList(&list);  // 2: fails before the allocator
  PVOID third = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(gCustomAllocations, 2);
  ExFreeToNPagedLookasideList(&list, first);
  ExFreeToNPagedLookasideList(&list, third);
  ExDeleteNPagedLookasideList(&list);
}

TEST_F(PoolTest, LookasideKeepsAtMostDepthBlocks) {
  LONG baseline = GvPoolOutstanding();
  PAGED_LOOKASIDE_LIST list;
  ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, 528, kTag, 2);
  PVOID blocks[3];
  for (PVOID& b : blocks) b = ExAllocateFromPagedLookasideList(&list);
  EXPECT_EQ(GvPoolOutstanding(), baseline + 3);
  // The list keeps two of the three blocks, and deleting it below must return those two to reach
  // the baseline.
  for (PVOID b : blocks) ExFreeToPagedLookasideList(&list, b);
  EXPECT_EQ(GvPoolOutstanding(), baseline + 2);  // depth 2: the third went back
  PVOID again = ExAllocateFromPagedLookasideList(&list);
  EXPECT_EQ(GvPoolOutstanding(), baseline + 2);  // served from the free list
  ExFreeToPagedLookasideList(&list, again);
  ExDeletePagedLookasideList(&list);
  EXPECT_EQ(GvPoolOutstanding(), baseline);
}

TEST_F(PoolTest, ThreadScopedFailureIgnoresOtherThreads) {
  GvPoolFailNth(1, /*this_thread_only=*/true);
  PVOID other = nullptr;
  // Joining here makes the other thread allocate while the failure is still armed and before this
  // thread's own first allocation.
  std::thread([&] { other = ExAllocatePoolWithTag(NonPagedPool, 16, kTag); }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kTag), nullptr);
  PVOID after = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);  // only the first failed
  EXPECT_NE(after, nullptr);
  ExFreePool(other);
  ExFreePool(after);
}

TEST_F(PoolTest, TaggedFreeAndAlignment) {
  auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 1996, kTag));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  block[1995] = 1;
  ExFreePoolWithTag(block, kTag);
}
