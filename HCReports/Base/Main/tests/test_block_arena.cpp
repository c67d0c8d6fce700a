// block_arena: records carved from shared blocks, large requests mapped on
// their own, blocks given back to a bounded cache for the next arenas.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "gvtest/Sanitizer.h"
#include "hc/block_arena.h"

namespace {

using hc::block_arena;

// Whether the page holding pv is mapped in this process.
bool Mapped(const void* pv) {
  const size_t szPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto u = reinterpret_cast<uintptr_t>(pv) / szPage * szPage;
  return ::msync(reinterpret_cast<void*>(u), szPage, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(BlockArena, SizesAreRoundedToTheAlignmentAndRecordsDoNotOverlap) {
  struct Case {
    size_t bytes;
    size_t used;  // what the request adds to bytes_used
  };
  const Case kCases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {240, 240}, {257, 264}, {4095, 4096}};
  block_arena a;
  std::vector<std::pair<char*, size_t>> records;
  size_t szUsed = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    auto* pc = static_cast<char*>(a.allocate(c.bytes));
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pc) % block_arena::kAlignment, 0u);
    szUsed += c.used;
    EXPECT_EQ(a.bytes_used(), szUsed);
    std::memset(pc, static_cast<int>(c.bytes & 0xFF), c.bytes);
    records.emplace_back(pc, c.bytes);
  }
  // Every record keeps what was written into it: none overlaps another.
  for (const auto& [pc, n] : records) {
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<unsigned char>(pc[i]), n & 0xFF);
  }
  EXPECT_EQ(a.mappings(), 1u);
}

TEST(BlockArena, SmallRecordsShareBlocksAndANewBlockStartsWhenOneIsFull) {
  block_arena a;
  const size_t szRecord = 264;  // a header with a short name
  const size_t szPerBlock = block_arena::kBlockSize / szRecord;
  std::set<char*> blocks;
  for (size_t i = 0; i < 2 * szPerBlock + 1; ++i) {
    auto* pc = static_cast<char*>(a.allocate(szRecord));
    ASSERT_NE(pc, nullptr);
    auto u = reinterpret_cast<uintptr_t>(pc);
    blocks.insert(reinterpret_cast<char*>(u / block_arena::kBlockSize * block_arena::kBlockSize));
    // The first record of a block starts it: blocks are aligned to their size.
    if (i % szPerBlock == 0) EXPECT_EQ(u % block_arena::kBlockSize, 0u) << i;
    std::memset(pc, 0x5A, szRecord);
  }
  EXPECT_EQ(a.mappings(), 3u);
  EXPECT_EQ(blocks.size(), 3u);
  EXPECT_EQ(a.bytes_used(), (2 * szPerBlock + 1) * szRecord);
}

TEST(BlockArena, LargeRequestsGetMappingsOfTheirOwnAndLeaveTheBlockInUse) {
  block_arena a;
  auto* pcSmall = static_cast<char*>(a.allocate(100));
  ASSERT_NE(pcSmall, nullptr);
  const size_t kLarge[] = {block_arena::kBlockSize / 4 + 1, block_arena::kBlockSize, 3 * block_arena::kBlockSize + 5};
  size_t szMappings = a.mappings();
  for (size_t sz : kLarge) {
    SCOPED_TRACE(sz);
    auto* pc = static_cast<char*>(a.allocate(sz));
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(a.mappings(), ++szMappings);
    pc[0] = 1;
    pc[sz - 1] = 2;
    EXPECT_TRUE(a.owns(pc));
    EXPECT_TRUE(a.owns(pc + sz - 1));
  }
  // The next small record comes from the block the first one did.
  auto* pcNext = static_cast<char*>(a.allocate(100));
  EXPECT_EQ(pcNext, pcSmall + 104);
  EXPECT_EQ(a.mappings(), szMappings);
  // A request no mapping can hold is refused, not wrapped.
  EXPECT_EQ(a.allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(a.allocate(SIZE_MAX - block_arena::kBlockSize / 2), nullptr);
}

TEST(BlockArena, OwnsOnlyWhatItHandedOut) {
  block_arena a;
  int iOnStack = 0;
  std::vector<int> vOnHeap(4);
  EXPECT_FALSE(a.owns(&iOnStack));
  auto* pc = static_cast<char*>(a.allocate(24));
  ASSERT_NE(pc, nullptr);
  EXPECT_TRUE(a.owns(pc));
  EXPECT_TRUE(a.owns(pc + 23));
  EXPECT_FALSE(a.owns(pc + 24));  // the unused rest of the block
  EXPECT_FALSE(a.owns(pc - 1));
  EXPECT_FALSE(a.owns(&iOnStack));
  EXPECT_FALSE(a.owns(vOnHeap.data()));
  EXPECT_FALSE(a.owns(nullptr));
  block_arena b;
  EXPECT_FALSE(b.owns(pc));
}

TEST(BlockArena, AGivenBackBlockServesTheNextArenaStillFaultedIn) {
  char* pcFirst = nullptr;
  {
    block_arena a;
    pcFirst = static_cast<char*>(a.allocate(40));
    ASSERT_NE(pcFirst, nullptr);
    std::memset(pcFirst, 'a', 40);
  }
  EXPECT_GE(block_arena::cached_blocks(), 1u);
  EXPECT_TRUE(Mapped(pcFirst));
  block_arena b;
  size_t szCached = block_arena::cached_blocks();
  auto* pc = static_cast<char*>(b.allocate(40));
  EXPECT_EQ(pc, pcFirst);  // the last block given back is the first taken
  EXPECT_EQ(block_arena::cached_blocks(), szCached - 1);
  EXPECT_TRUE(b.owns(pc));
  EXPECT_FALSE(b.owns(pc + 40));
}

TEST(BlockArena, TeardownKeepsAtMost32BlocksAndUnmapsTheRestAndLargeRequests) {
  constexpr size_t kBlocks = 40;
  std::vector<char*> blocks;
  char* pcLarge = nullptr;
  {
    block_arena a;
    // Four quarter-block records fill a block; only their first bytes are
    // touched.
    for (size_t i = 0; i < 4 * kBlocks; ++i) {
      auto* pc = static_cast<char*>(a.allocate(block_arena::kBlockSize / 4));
      ASSERT_NE(pc, nullptr);
      pc[0] = 'x';
      if (i % 4 == 0) blocks.push_back(pc);
    }
    pcLarge = static_cast<char*>(a.allocate(block_arena::kBlockSize + 1));
    ASSERT_NE(pcLarge, nullptr);
    pcLarge[0] = 'y';
    EXPECT_EQ(a.mappings(), kBlocks + 1);
    EXPECT_EQ(block_arena::cached_blocks(), 0u);  // the arena took every cached block
  }
  EXPECT_EQ(block_arena::cached_blocks(), 32u);
  size_t szMapped = 0;
  for (char* pc : blocks) szMapped += Mapped(pc) ? 1 : 0;
  EXPECT_EQ(szMapped, 32u);
  EXPECT_FALSE(Mapped(pcLarge));
}

#if GVTEST_ASAN
TEST(BlockArenaDeathTest, ReadingPastARecordIsReported) {
  block_arena a;
  auto* pc = static_cast<volatile char*>(a.allocate(13));
  ASSERT_NE(pc, nullptr);
  pc[12] = 1;
  EXPECT_DEATH(pc[13] = 1, "use-after-poison");
}
#endif

}  // namespace
