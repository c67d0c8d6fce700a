// kstructure_mgr scenarios: building, walking, moving and deleting trees.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "hc/ErrorState.h"
#include "hc/kstructure_mgr.h"

namespace {

using hc::kstructure_mgr;
using hc::list_mgr;

// The loop runs while the return is null, so a null list, for which first() returns a text, gives
// an empty vector. The walk leaves the list with no current node.
std::vector<uint32_t> Keys(list_mgr* list) {
  std::vector<uint32_t> keys;
  for (const char* rc = list_mgr::first(list); rc == nullptr; rc = list->next()) {
    uint32_t k = 0;
    void* d = nullptr;
    list->currentkey(&k, &d);
    keys.push_back(k);
  }
  return keys;
}

// Elements are read as uint32_t though Data() makes them as int; the two agree for the small
// positive numbers used here. Each node must hold an element, since the pointer is read without a
// check.
std::vector<uint32_t> Values(list_mgr* list) {
  std::vector<uint32_t> values;
  for (const char* rc = list_mgr::first(list); rc == nullptr; rc = list->next()) {
    void* d = nullptr;
    list->current(&d);
    values.push_back(*static_cast<uint32_t*>(d));
  }
  return values;
}

// A manager built with 0 as its first argument takes over this int and frees it; one built with 1
// leaves its elements to the caller.
int* Data(int v) { return new int(v); }

// 0 -> 1 -> {2 -> {4, 5}, 3}; 0 -> 6
void Build(kstructure_mgr& m) {
  // A failed ASSERT returns from Build only, so the calling test would go on with a partial tree.
  // Each id equals its data, which lets a test compare either.
  ASSERT_EQ(m.add(0, 1, Data(1)), nullptr);
  ASSERT_EQ(m.add(1, 2, Data(2)), nullptr);
  ASSERT_EQ(m.add(1, 3, Data(3)), nullptr);
  ASSERT_EQ(m.add(2, 4, Data(4)), nullptr);
  ASSERT_EQ(m.add(2, 5, Data(5)), nullptr);
  ASSERT_EQ(m.add(0, 6, Data(6)), nullptr);
}

TEST(KStructureMgr, ParentNeverAddedBecomesANodeWithoutData) {
  kstructure_mgr m(0, nullptr);
  ASSERT_EQ(m.add(1, 5, Data(5)), nullptr);
  void* d = nullptr;
  // Adding 5 under the unknown id 1 made node 1 as well, so find succeeds and gives a null element
  // instead of failing.
  ASSERT_EQ(m.find(1, &d), nullptr);  // a node without data
  EXPECT_EQ(d, nullptr);
  list_mgr* list = nullptr;
  ASSERT_EQ(m.getobj(1, &list), nullptr);
  EXPECT_EQ(Keys(list), std::vector<uint32_t>{5});
  delete list;
  ASSERT_EQ(m.find(5, &d), nullptr);
  EXPECT_EQ(*static_cast<int*>(d), 5);
}

TEST(KStructureMgr, Paths) {
  kstructure_mgr m(0, nullptr);
  Build(m);
  list_mgr* path = nullptr;
  ASSERT_EQ(m.getpath(4, &path), nullptr);
  // The path runs from the top down and holds the ancestors only: 4 hangs under 2, 2 under 1, and
  // neither 4 itself nor the root id 0 is listed.
  EXPECT_EQ(Values(path), (std::vector<uint32_t>{1, 2}));
  delete path;
  ASSERT_EQ(m.getpath(0, &path), nullptr);
  EXPECT_EQ(path->count(), 0);
  delete path;
  // path still holds the address of the list just deleted, so the null check below proves that a
  // failing call writes the out parameter too.
  EXPECT_STREQ(m.getpath(99, &path), "TREE23:Key Not Found");
  EXPECT_EQ(path, nullptr);
}

TEST(KStructureMgr, TreeIsDepthFirstPreOrder) {
  kstructure_mgr m(0, nullptr);
  Build(m);
  list_mgr* all = nullptr;
  ASSERT_EQ(m.gettree(0, &all), nullptr);
  // Node 1 comes first, then 2 with its children 4 and 5, then 3, and 6 last. The starting id 0 is
  // not part of the result.
  EXPECT_EQ(Keys(all), (std::vector<uint32_t>{1, 2, 4, 5, 3, 6}));
  delete all;
  list_mgr* kids = nullptr;
  EXPECT_STREQ(m.getobjptr(4, &kids), "KSTRUCT: Object has no children");
  EXPECT_EQ(kids, nullptr);
  // This list belongs to the tree and is not deleted here, unlike the lists from gettree, getobj
  // and getpath, which the caller must delete.
  ASSERT_EQ(m.getobjptr(2, &kids), nullptr);
  EXPECT_EQ(Keys(kids), (std::vector<uint32_t>{4, 5}));
  list_mgr* none = nullptr;
  EXPECT_STREQ(m.getobj(4, &none), "LIST_MGR: Null List");
  delete none;
}

int g_freed = 0;
// Gets the address of the element pointer, so it can clear it after freeing. The cast is needed
// because deleting through a void pointer is undefined.
void CountFree(void** pp) {
  ++g_freed;
  delete static_cast<int*>(*pp);
  *pp = nullptr;
}

TEST(KStructureMgr, DeltreeRemovesTheSubtreeAndFreesEachDataOnce) {
  g_freed = 0;
  {
    kstructure_mgr m(0, CountFree);
    Build(m);
    ASSERT_EQ(m.deltree(1), nullptr);
    // Node 1 goes together with 2, 3, 4 and 5, which makes five calls; 6 hangs under 0 and stays
    // until the manager is destroyed.
    EXPECT_EQ(g_freed, 5);
    void* d = nullptr;
    for (uint32_t id : {1u, 2u, 3u, 4u, 5u}) EXPECT_STREQ(m.find(id, &d), "TREE23:Key Not Found");
    list_mgr* top = nullptr;
    ASSERT_EQ(m.getobj(0, &top), nullptr);
    EXPECT_EQ(Keys(top), std::vector<uint32_t>{6});
    delete top;
  }
  EXPECT_EQ(g_freed, 6);  // the rest at destruction
}

TEST(KStructureMgr, DelKeepsChildrenInTheIndex) {
  kstructure_mgr m(0, nullptr);
  Build(m);
  // Only node 2 is removed. Its child 4 can still be found by id, although a walk from 1 now meets
  // just 3.
  ASSERT_EQ(m.del(2), nullptr);
  void* d = nullptr;
  EXPECT_EQ(m.find(4, &d), nullptr);
  list_mgr* kids = nullptr;
  ASSERT_EQ(m.getobj(1, &kids), nullptr);
  EXPECT_EQ(Keys(kids), std::vector<uint32_t>{3});
  delete kids;
}

TEST(KStructureMgr, ReAddingAChildMovesIt) {
  // The 1 keeps the manager from freeing elements, which are locals here and are shared by several
  // nodes.
  kstructure_mgr m(1, nullptr);
  int a = 1, b = 2;
  ASSERT_EQ(m.add(0, 10, &a), nullptr);
  ASSERT_EQ(m.add(0, 20, &b), nullptr);
  ASSERT_EQ(m.add(10, 30, &a), nullptr);
  ASSERT_EQ(m.add(20, 30, &b), nullptr);  // moves 30 from 10 to 20
  list_mgr* all = nullptr;
  ASSERT_EQ(m.gettree(0, &all), nullptr);
  EXPECT_EQ(Keys(all), (std::vector<uint32_t>{10, 20, 30}));
  delete all;
  list_mgr* kids = nullptr;
  // A node whose last child has moved away answers like a leaf that never had one.
  EXPECT_STREQ(m.getobjptr(10, &kids), "KSTRUCT: Object has no children");
  ASSERT_EQ(m.add(20, 30, &b), nullptr);  // again under the same parent: still once
  ASSERT_EQ(m.getobjptr(20, &kids), nullptr);
  EXPECT_EQ(Keys(kids), std::vector<uint32_t>{30});
  // Deleting the old parent's subtree leaves the moved child alone.
  ASSERT_EQ(m.deltree(10), nullptr);
  void* d = nullptr;
  EXPECT_EQ(m.find(30, &d), nullptr);
}

TEST(KStructureMgr, CyclesAreCutNotFollowed) {
  g_freed = 0;
  {
    kstructure_mgr m(0, CountFree);
    int* first = Data(1);
    ASSERT_EQ(m.add(0, 1, first), nullptr);
    ASSERT_EQ(m.add(1, 2, Data(2)), nullptr);
    ASSERT_EQ(m.add(2, 3, Data(3)), nullptr);
    ASSERT_EQ(m.add(3, 1, Data(11)), nullptr);  // 1 now hangs under 3: a cycle
    delete first;  // replaced data stays the caller's
    list_mgr* all = nullptr;
    ASSERT_EQ(m.gettree(1, &all), nullptr);
    // The walk lists 2, then 3, then 1 as the child of 3, and stops there because 1 is where it
    // began.
    EXPECT_EQ(Keys(all), (std::vector<uint32_t>{2, 3, 1}));
    delete all;
    list_mgr* path = nullptr;
    // Going up from 3 leads to 2, to 1 and back to 3, so the call must notice the repeat and fail
    // instead of looping.
    EXPECT_STREQ(m.getpath(3, &path), "KSTRUCT_MGR:Ancestor = Child");
    EXPECT_TRUE(m.find_loop_in_parents(2));
    ASSERT_EQ(m.deltree(2), nullptr);
    // The three are 2, 3 and the second element of node 1. The first one was deleted by the test
    // itself and never reaches CountFree.
    EXPECT_EQ(g_freed, 3);
    void* d = nullptr;
    for (uint32_t id : {1u, 2u, 3u}) EXPECT_STREQ(m.find(id, &d), "TREE23:Key Not Found");
  }
}

TEST(KStructureMgr, LoopCheckRefusesCycles) {
  kstructure_mgr m(1, nullptr);
  // Without this flag add() accepts a cycle, as the previous test relies on.
  m._cCheckLoops = 1;
  int x = 0;
  ASSERT_EQ(m.add(0, 1, &x), nullptr);
  ASSERT_EQ(m.add(1, 2, &x), nullptr);
  EXPECT_STREQ(m.add(2, 2, &x), "KSTRUCT_MGR:Parent = Child");
  // Node 2 already hangs under 1, so putting 1 under 2 would close a loop.
  EXPECT_STREQ(m.add(2, 1, &x), "KSTRUCT_MGR:Ancestor = Child");
  EXPECT_FALSE(m.find_loop_in_parents(2));
  ASSERT_EQ(m.add(1, 3, &x), nullptr);
}

// A tree's failure texts are constants of their own: a later failure does
// not change an earlier one, and asking a leaf for its children, refusing a
// loop or missing an id leaves the thread's last error text (an error a
// caller is passing up while it walks the tree) as it was.
TEST(KStructureMgr, FailureTextsStayAndLeaveTheLastErrorTextAlone) {
  kstructure_mgr m(1, nullptr);
  m._cCheckLoops = 1;
  int x = 0;
  ASSERT_EQ(m.add(0, 1, &x), nullptr);
  ASSERT_EQ(m.add(1, 2, &x), nullptr);
  // The returned pointer is kept and read again at the end, so text written over it by a tree
  // failure would show.
  const char* error = hc::SetStaticMessage("Error: Writing File C:\\out\\a.rpt.");
  list_mgr* children = nullptr;
  const char* leaf = m.getobjptr(2, &children);
  EXPECT_STREQ(leaf, "KSTRUCT: Object has no children");
  EXPECT_STREQ(m.add(2, 2, &x), "KSTRUCT_MGR:Parent = Child");
  EXPECT_STREQ(m.add(2, 1, &x), "KSTRUCT_MGR:Ancestor = Child");
  EXPECT_NE(m.find(99, nullptr), nullptr);
  EXPECT_STREQ(leaf, "KSTRUCT: Object has no children");
  EXPECT_STREQ(error, "Error: Writing File C:\\out\\a.rpt.");
}

TEST(KStructureMgr, ManagersAsElements) {
  list_mgr list(0, kstructure_mgr::deallocate);
  auto* inner = new kstructure_mgr(0, nullptr);
  ASSERT_EQ(inner->add(0, 1, Data(1)), nullptr);
  ASSERT_EQ(list.append(inner), nullptr);
  list.delete_all();  // frees the manager and its data
}

}  // namespace

namespace {

// Elements in the tree's arena: the destructor runs for each, and the
// memory goes with the tree.
struct ArenaElement {
  static int destroyed;
  ~ArenaElement() { ++destroyed; }
  int value = 0;
};
int ArenaElement::destroyed = 0;

TEST(KstructureArena, MadeOnceOwnedByTheTreeAndGoneAfterTheElementsDestructors) {
  ArenaElement::destroyed = 0;
  {
    // Runs the destructor but does not delete: the memory was taken from the arena, which releases
    // it as a whole.
    kstructure_mgr m(0, [](void** ppv) {
      static_cast<ArenaElement*>(*ppv)->~ArenaElement();
      *ppv = nullptr;
    });
    EXPECT_FALSE(m.owns_element(&m));
    hc::block_arena* a = m.element_arena();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(m.element_arena(), a);
    for (uint32_t i = 1; i <= 100; ++i) {
      auto* e = new (a->allocate(sizeof(ArenaElement))) ArenaElement;
      e->value = static_cast<int>(i);
      // Element 1 goes under the root and the other 99 under element 1.
      ASSERT_EQ(m.add(i == 1 ? 0 : 1, i, e), nullptr);
      EXPECT_TRUE(m.owns_element(e));
    }
    // A node deleted before the tree runs its element's destructor then.
    ASSERT_EQ(m.del(50), nullptr);
    EXPECT_EQ(ArenaElement::destroyed, 1);
    int iOther = 0;
    EXPECT_FALSE(m.owns_element(&iOther));
  }
  // The 99 remaining elements are destroyed with the tree and number 50 is not destroyed again,
  // which gives 100.
  EXPECT_EQ(ArenaElement::destroyed, 100);
}

}  // namespace
