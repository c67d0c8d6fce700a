// tree23 against std::map, with the shape checked after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "hc/tree23.h"

namespace {

using hc::tree23;

// The +8 keeps key 0 from giving a null pointer, which find reports as a missing key: key 0 gives
// 8, key 5000 gives 40008. The tags point at nothing, so only a tree that leaves its data alone
// may hold them.
void* Tag(uint32_t k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k) * 8 + 8); }

TEST(Tree23, RandomInsertsAndDeletesMatchAMap) {
  tree23 t(1, nullptr);
  std::map<uint32_t, void*> ref;
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<uint32_t> key(0, 5000);
  for (int i = 0; i < 100000; ++i) {
    uint32_t k = key(rng);
    // About two steps in three add. With only 5001 possible keys, duplicates and deletes of absent
    // keys both come up often.
    if (rng() % 3 != 0) {
      const char* rc = t.add(k, Tag(k));
      if (ref.count(k)) {
        ASSERT_STREQ(rc, "Duplicate Key");
      } else {
        ASSERT_EQ(rc, nullptr);
        ref[k] = Tag(k);
      }
    } else if (ref.empty()) {
      ASSERT_STREQ(t.del(k), "Tree is empty");
    } else {
      // Deleting an absent key from a tree that is not empty also returns null, and the erase is
      // then a no-op on the map, so both sides stay equal.
      ASSERT_EQ(t.del(k), nullptr);
      ref.erase(k);
    }
    // The shape is checked at every 97th step and at each of the last 999, while the count is
    // compared at every step.
    if (i % 97 == 0 || i > 99000) { ASSERT_EQ(t.check_invariants(), nullptr) << "step " << i; }
    ASSERT_EQ(t.count(), ref.size());
  }
  for (uint32_t k = 0; k <= 5000; ++k) {
    void* data = nullptr;
    if (ref.count(k)) {
      ASSERT_EQ(t.find(k, &data), nullptr);
      ASSERT_EQ(data, ref[k]);
    } else {
      ASSERT_STREQ(t.find(k, &data), "TREE23:Key Not Found");
      ASSERT_EQ(data, nullptr);
    }
  }
  std::vector<uint32_t> walked;
  // The callback is a plain function without captures, so the vector travels through ctx.
  // Comparing with the map's keys also proves ascending order.
  t.walk([](uint32_t k, void*, void* ctx) { static_cast<std::vector<uint32_t>*>(ctx)->push_back(k); },
         &walked);
  std::vector<uint32_t> keys;
  for (auto& [k, v] : ref) keys.push_back(k);
  EXPECT_EQ(walked, keys);
}

TEST(Tree23, OrdersOfInsertionAndDeletion) {
  std::vector<uint32_t> asc(1000);
  std::iota(asc.begin(), asc.end(), 1u);
  std::vector<uint32_t> desc(asc.rbegin(), asc.rend());
  std::vector<uint32_t> shuffled = asc;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const auto* ins : {&asc, &desc, &shuffled}) {
    for (const auto* del : {&asc, &desc, &shuffled}) {
      if (ins == del) continue;
      tree23 t(1, nullptr);
      for (uint32_t k : *ins) ASSERT_EQ(t.add(k, Tag(k)), nullptr);
      ASSERT_EQ(t.check_invariants(), nullptr);
      EXPECT_STREQ(t.add((*ins)[500], Tag(1)), "Duplicate Key");
      for (size_t i = 0; i < del->size(); ++i) {
        ASSERT_EQ(t.del((*del)[i]), nullptr);
        if (i % 50 == 0) {
          ASSERT_EQ(t.check_invariants(), nullptr);
          // Entries after i in the deletion order are still in the tree, so a sample of them, 37
          // apart, must be found.
          for (size_t j = i + 1; j < del->size(); j += 37) {
            void* d = nullptr;
            ASSERT_EQ(t.find((*del)[j], &d), nullptr);
          }
        }
      }
      EXPECT_EQ(t.count(), 0u);
    }
  }
}

TEST(Tree23, SmallTreesAndNullData) {
  tree23 t(1, nullptr);
  // Starts non-null so that the check below shows a failed find clears it.
  void* d = Tag(9);
  EXPECT_STREQ(t.find(1, &d), "TREE23:Key Not Found");
  EXPECT_EQ(d, nullptr);
  EXPECT_STREQ(t.del(1), "Tree is empty");
  ASSERT_EQ(t.add(4, Tag(4)), nullptr);
  EXPECT_STREQ(t.add(4, Tag(5)), "Duplicate Key");
  EXPECT_EQ(t.del(5), nullptr);  // a missing key in a one-leaf tree changes nothing
  EXPECT_EQ(t.find(4, &d), nullptr);
  EXPECT_EQ(d, Tag(4));
  ASSERT_EQ(t.add(6, nullptr), nullptr);
  // A null value makes find report the key as missing, yet the entry exists: deleting it below is
  // what empties the tree.
  EXPECT_STREQ(t.find(6, &d), "TREE23:Key Not Found");
  EXPECT_EQ(t.del(4), nullptr);
  EXPECT_EQ(t.del(6), nullptr);
  EXPECT_EQ(t.count(), 0u);
  EXPECT_STREQ(t.del(6), "Tree is empty");
}

int g_destroyed = 0;
void CountingDestructor(void** ppv) {
  ++g_destroyed;
  delete static_cast<int*>(*ppv);
  *ppv = nullptr;
}

TEST(Tree23, FreesDataWhenItOwnsIt) {
  g_destroyed = 0;
  {
    tree23 t(0, CountingDestructor);
    for (uint32_t k = 0; k < 50; ++k) ASSERT_EQ(t.add(k, new int(static_cast<int>(k))), nullptr);
    ASSERT_EQ(t.del(10), nullptr);
    EXPECT_EQ(g_destroyed, 1);
  }
  // One call came from del and 49 from the tree's destructor at the end of the scope.
  EXPECT_EQ(g_destroyed, 50);
  {
    tree23 t(0, nullptr);  // operator delete
    for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(t.add(k, new int(1)), nullptr);
    t.deltree();
    EXPECT_EQ(t.count(), 0u);
  }
}

}  // namespace
