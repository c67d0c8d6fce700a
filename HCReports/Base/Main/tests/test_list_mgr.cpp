/*
 * Exercises hc::list_mgr, a linked list with keys and a current position, through moving, editing,
 * sharing and freeing. A null return means success and a text means failure, so a walk runs until
 * first() or next() returns a text. The table tests set a position, make one change and compare
 * count, current element and order, walking both ways to check both link directions. The current
 * element has to be read before the walk, because a walk ends with no current node. A list built
 * with 0 frees its elements, one built with 1 leaves them to the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hc/ErrorState.h"
#include "hc/list_mgr.h"

namespace {

using hc::list_mgr;

// Elements are plain ints owned by the test unless a case says otherwise.
int gValues[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// Index and value are the same, so V(2) points at the number 2 and tests may compare pointers or
// values. The index must be 0 to 7.
void* V(int i) { return &gValues[i]; }

// The list's elements from first to last, walked the way callers walk it;
// leaves the position at no node.
std::vector<int> Walk(list_mgr& list) {
  std::vector<int> out;
  for (const char* rc = list.first(); rc == nullptr; rc = list.next()) {
    void* data = nullptr;
    EXPECT_EQ(list.current(&data), nullptr);
    out.push_back(*static_cast<int*>(data));
  }
  return out;
}

// The same walked backwards, which checks the previous links.
std::vector<int> WalkBack(list_mgr& list) {
  std::vector<int> out;
  for (const char* rc = list.last(); rc == nullptr; rc = list.prev()) {
    void* data = nullptr;
    list.current(&data);
    // Putting each element in front turns the backward walk into first-to-last order, so it can be
    // compared with the same expected vector as Walk.
    out.insert(out.begin(), *static_cast<int*>(data));
  }
  return out;
}

// The current element, or -1 with no current node.
int Current(list_mgr& list) {
  void* data = nullptr;
  // The -1 is unambiguous because the elements read through here are not negative.
  if (list.current(&data) != nullptr) return -1;
  return *static_cast<int*>(data);
}

// After remove() the previous node is current, or the new first node when the first was removed.
// With {1, 2, 3} and 2 removed, 1 is current and next() gives 3. With 1 removed, 2 is already
// current, so a loop that calls next() after each remove() would pass over it.
TEST(ListMgrTest, RemoveMovesPosition) {
  struct Row {
    const char* name;
    std::vector<int> values;
    int remove_index;  // node made current before remove
    std::vector<int> after;
    int current_after;  // -1: no current node
    int after_next;     // current after a following next(); -1: none
  } rows[] = {
      {"only", {1}, 0, {}, -1, -1},
      {"first_of_three", {1, 2, 3}, 0, {2, 3}, 2, 3},  // next skips the new first
      {"middle", {1, 2, 3}, 1, {1, 3}, 1, 3},
      {"last", {1, 2, 3}, 2, {1, 2}, 2, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    list_mgr list(1, nullptr);
    for (int v : row.values) list.append(V(v));
    list.first();
    for (int i = 0; i < row.remove_index; ++i) list.next();
    EXPECT_EQ(list.remove(), nullptr);
    EXPECT_EQ(list.count(), static_cast<int32_t>(row.after.size()));
    EXPECT_EQ(Current(list), row.current_after);
    list.next();
    // In the last row 2 is current after the removal and next() runs off the end, hence -1.
    EXPECT_EQ(Current(list), row.after_next);
    EXPECT_EQ(Walk(list), row.after);
    EXPECT_EQ(WalkBack(list), row.after);
  }
}

TEST(ListMgrTest, RemoveWithoutPosition) {
  list_mgr list(1, nullptr);
  // This text has no LIST_MGR prefix, unlike the failure texts of the other methods. It is the
  // same for an empty list and for a position past the end.
  EXPECT_STREQ(list.remove(), "Invalid List Position");
  list.append(V(1));
  list.next();  // off the end
  EXPECT_STREQ(list.remove(), "Invalid List Position");
  EXPECT_EQ(list.count(), 1);
}

TEST(ListMgrTest, AppendKeepsPosition) {
  list_mgr list(1, nullptr);
  EXPECT_EQ(list.append(V(1)), nullptr);
  EXPECT_EQ(Current(list), 1);  // empty list: the new node is current
  list.append(V(2));
  // Appending to a list that has a position does not move it, so a caller can add nodes during a
  // walk.
  EXPECT_EQ(Current(list), 1);
  EXPECT_EQ(list.append_key(7, V(3)), nullptr);
  EXPECT_EQ(Current(list), 1);
  uint32_t key = 99;
  void* data = nullptr;
  list.last();
  EXPECT_EQ(list.currentkey(&key, &data), nullptr);
  EXPECT_EQ(key, 7u);
  EXPECT_EQ(data, V(3));
  list.first();
  list.currentkey(&key, &data);
  // A node added by plain append carries key 0.
  EXPECT_EQ(key, 0u);
}

// The new node goes before the current one and becomes current itself, unlike with append. Without
// a current node it goes to the end: {1, 2} with no position becomes {1, 2, 5}.
TEST(ListMgrTest, InsertPlacesBeforeCurrent) {
  struct Row {
    const char* name;
    std::vector<int> values;
    int current_index;  // -1: no current node
    std::vector<int> after;
  } rows[] = {
      {"empty", {}, -1, {5}},
      {"no_current_appends", {1, 2}, -1, {1, 2, 5}},
      {"first_current", {1, 2}, 0, {5, 1, 2}},
      {"middle_current", {1, 2, 3}, 1, {1, 5, 2, 3}},
      {"last_current", {1, 2, 3}, 2, {1, 2, 5, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    list_mgr list(1, nullptr);
    for (int v : row.values) list.append(V(v));
    if (row.current_index < 0) {
      // Stepping past the last node is how these tests reach a list with no position. On an empty
      // list both calls fail and there is no position either.
      list.last();
      list.next();
    } else {
      list.first();
      for (int i = 0; i < row.current_index; ++i) list.next();
    }
    EXPECT_EQ(list.insert(V(5)), nullptr);
    EXPECT_EQ(Current(list), 5);
    EXPECT_EQ(list.count(), static_cast<int32_t>(row.after.size()));
    EXPECT_EQ(Walk(list), row.after);
    EXPECT_EQ(WalkBack(list), row.after);
  }
}

TEST(ListMgrTest, MovingAndFailureTexts) {
  list_mgr list(1, nullptr);
  EXPECT_STREQ(list.first(), "LIST_MGR: Empty List");
  EXPECT_STREQ(list.last(), "LIST_MGR: Empty List");
  // With no current node next() and prev() answer as if the walk had just ended, so a loop stops
  // on an empty list too.
  EXPECT_STREQ(list.next(), "LIST_MGR: End of List");
  EXPECT_STREQ(list.prev(), "LIST_MGR: Start of List");
  void* data = nullptr;
  EXPECT_STREQ(list.current(&data), "LIST_MGR: Invalid List Position");
  uint32_t key = 0;
  EXPECT_STREQ(list.currentkey(&key, &data), "LIST_MGR: Invalid List Position");
  EXPECT_STREQ(list.find(1, &data), "LIST_MGR: Key not Found");

  list.append(V(1));
  list.append(V(2));
  list.last();
  EXPECT_STREQ(list.next(), "LIST_MGR: End of List");
  // The failed next() above dropped the position instead of staying on the last node, so first()
  // or last() must come before further use.
  EXPECT_STREQ(list.current(&data), "LIST_MGR: Invalid List Position");
  list.first();
  EXPECT_STREQ(list.prev(), "LIST_MGR: Start of List");
  EXPECT_EQ(Current(list), -1);
}

TEST(ListMgrTest, FindGivesFirstMatch) {
  list_mgr list(1, nullptr);
  list.append_key(4, V(1));
  list.append_key(9, V(2));
  list.append_key(9, V(3));
  void* data = nullptr;
  EXPECT_EQ(list.find(9, &data), nullptr);
  EXPECT_EQ(data, V(2));
  // A hit also moves the position to the node found, here the first of the two with key 9.
  EXPECT_EQ(Current(list), 2);
  data = nullptr;
  EXPECT_STREQ(list.find(5, &data), "LIST_MGR: Key not Found");
  EXPECT_EQ(data, nullptr);
  // A miss drops the position, although node 2 was current before the call. Callers that need
  // their place must find it again.
  EXPECT_EQ(Current(list), -1);
}

// Destructor calls: each with the address of that node's own data field.
std::vector<void**> gFields;
// Values in the order they were freed. Both vectors are global, so a test clears what it is going
// to check.
std::vector<int> gFreed;

// The value is recorded before the delete, since it cannot be read afterwards. The field must not
// hold null, because it is read through.
void RecordingDestructor(void** field) {
  gFields.push_back(field);
  gFreed.push_back(**reinterpret_cast<int**>(field));
  delete *reinterpret_cast<int**>(field);
  *field = nullptr;
}

TEST(ListMgrTest, OwnedElementsFreedThroughDestructor) {
  gFields.clear();
  gFreed.clear();
  {
    list_mgr list(0, RecordingDestructor);
    for (int i = 1; i <= 4; ++i) list.append(new int(i));
    // RecordingDestructor would read through the null pointer, so this also proves that the list
    // does not call it for such a node.
    list.append(nullptr);  // no element: nothing to free
    list.first();
    list.next();
    EXPECT_EQ(list.remove(), nullptr);
    // remove() frees the element at once instead of waiting for the list to go.
    EXPECT_EQ(gFreed, std::vector<int>{2});
    list.delete_all();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(Current(list), -1);
    // delete_all() goes from first to last: 1, 3 and 4 follow the 2 that was removed earlier.
    EXPECT_EQ(gFreed, (std::vector<int>{2, 1, 3, 4}));
    list.append(new int(8));
  }  // the destructor of the list frees the rest
  EXPECT_EQ(gFreed, (std::vector<int>{2, 1, 3, 4, 8}));
  // The first four calls came from four live nodes: four different fields.
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) EXPECT_NE(gFields[i], gFields[j]);
  }
}

TEST(ListMgrTest, OwnedElementsWithoutDestructorUseOperatorDelete) {
  list_mgr list(0, nullptr);
  // Raw memory is used because a list without a destructor function knows no element type and can
  // only release the storage.
  list.append(::operator new(16));
  list.append(::operator new(32));
  list.first();
  list.remove();
  // The rest goes with the list; the leak checker would report a miss.
}

TEST(ListMgrTest, KeptElementsAreNeverFreed) {
  gFreed.clear();
  int a = 1, b = 2;
  {
    // The 1 wins over the destructor given with it. The elements are locals, so freeing one
    // through remove(), delete_all() or the end of the list would be an error.
    list_mgr list(1, RecordingDestructor);
    list.append(&a);
    list.append(&b);
    list.first();
    list.remove();
    list.delete_all();
    list.append(&a);
  }
  EXPECT_TRUE(gFreed.empty());
}

// set_current puts another key and element in the current node: a sort
// that permutes an owning list's elements this way frees none of them while
// it works, and each exactly once when the list goes.
TEST(ListMgrTest, SetCurrentReplacesKeyAndElementWithoutFreeing) {
  gFreed.clear();
  {
    list_mgr list(0, RecordingDestructor);
    int* a = new int(1);
    int* b = new int(2);
    int* c = new int(3);
    list.append_key(10, a);
    list.append_key(20, b);
    list.append_key(30, c);
    list.first();
    // For a moment the first and third nodes both hold c and no node holds a. Freeing on
    // replacement, or stopping here, would break the rule of one owner for each element.
    EXPECT_EQ(list.set_current(30, c), nullptr);
    list.next();
    list.next();
    EXPECT_EQ(list.set_current(10, a), nullptr);
    EXPECT_TRUE(gFreed.empty());
    EXPECT_EQ(Walk(list), (std::vector<int>{3, 2, 1}));
    EXPECT_STREQ(list.set_current(5, b), "LIST_MGR: Invalid List Position");  // the walk left no position
    uint32_t key = 0;
    void* data = nullptr;
    list.first();
    list.currentkey(&key, &data);
    EXPECT_EQ(key, 30u);
    list.last();
    list.currentkey(&key, &data);
    EXPECT_EQ(key, 10u);
    EXPECT_EQ(list.count(), 3);
  }
  EXPECT_EQ(gFreed, (std::vector<int>{3, 2, 1}));
}

TEST(ListMgrTest, SetElementDestructor) {
  gFreed.clear();
  list_mgr list(0, nullptr);
  // The function may be set after construction, as long as it is in place before the list frees an
  // element.
  list.set_element_destructor(RecordingDestructor);
  list.append(new int(6));
  list.delete_all();
  EXPECT_EQ(gFreed, std::vector<int>{6});
}

// The nodes of the other list are added at the end and that list is left empty. An existing
// position stays; without one the first moved node becomes current, so {1, 2} with no position and
// {3, 4} gives 3.
TEST(ListMgrTest, MoveAll) {
  struct Row {
    const char* name;
    std::vector<int> mine;
    int my_current;  // index, -1 for none
    std::vector<int> other;
    std::vector<int> after;
    int current_after;
  } rows[] = {
      {"from_empty", {1, 2}, 0, {}, {1, 2}, 1},
      {"into_empty", {}, -1, {3, 4}, {3, 4}, 3},
      {"keeps_current", {1, 2}, 1, {3, 4}, {1, 2, 3, 4}, 2},
      {"no_current_takes_moved_first", {1, 2}, -1, {3, 4}, {1, 2, 3, 4}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both lists keep their elements, so the shared ints are not freed whichever list ends up
    // holding the nodes.
    list_mgr mine(1, nullptr), other(1, nullptr);
    for (int v : row.mine) mine.append(V(v));
    for (int v : row.other) other.append(V(v));
    if (row.my_current < 0) {
      mine.last();
      mine.next();
    } else {
      mine.first();
      for (int i = 0; i < row.my_current; ++i) mine.next();
    }
    EXPECT_EQ(mine.move_all(&other), nullptr);
    EXPECT_EQ(Current(mine), row.current_after);
    EXPECT_EQ(mine.count(), static_cast<int32_t>(row.after.size()));
    EXPECT_EQ(other.count(), 0);
    EXPECT_STREQ(other.first(), "LIST_MGR: Empty List");
    EXPECT_EQ(Walk(mine), row.after);
    EXPECT_EQ(WalkBack(mine), row.after);
  }
}

// Source and target share the same ends here, so joining them and then emptying the source would
// lose the nodes. The call has to leave such a list as it is.
TEST(ListMgrTest, MoveAllIntoItselfChangesNothing) {
  list_mgr list(1, nullptr);
  list.append(V(1));
  list.append(V(2));
  EXPECT_EQ(list.move_all(&list), nullptr);
  EXPECT_EQ(Walk(list), (std::vector<int>{1, 2}));
  EXPECT_EQ(list.count(), 2);
}

TEST(ListMgrTest, NullList) {
  list_mgr* none = nullptr;
  void* data = nullptr;
  uint32_t key = 0;
  hc::list_key_function_table table{nullptr, nullptr};
  // The static forms take the list as an argument and can therefore answer for a null one. The
  // table has no function and the last call has no source, yet the text is about the list, so the
  // list is checked first.
  const char* results[] = {
      list_mgr::insert(none, V(1)),
      list_mgr::append(none, V(1)),
      list_mgr::append_key(none, 1, V(1)),
      list_mgr::remove(none),
      list_mgr::current(none, &data),
      list_mgr::currentkey(none, &key, &data),
      list_mgr::next(none),
      list_mgr::prev(none),
      list_mgr::first(none),
      list_mgr::last(none),
      list_mgr::find(none, 1, &data),
      list_mgr::sort(none, 0, 4, 0),
      list_mgr::sort_order(none, 0, 4, 0, 1),
      list_mgr::sort_func(none, &table, 4, 0, 0),
      list_mgr::move_all(none, nullptr),
  };
  for (const char* rc : results) EXPECT_STREQ(rc, "LIST_MGR: Null List");
  EXPECT_EQ(data, nullptr);
  // A count has no room for a failure text, so a null list counts as 0.
  EXPECT_EQ(list_mgr::count(none), 0);
  list_mgr::delete_all(none);

  list_mgr list(1, nullptr);
  EXPECT_STREQ(list.move_all(nullptr), "LIST_MGR: Null List");

  hc::ErrorState* err = hc::GlobalErrorState();
  // Clears earlier errors, so the code, severity and text read below come from the next call
  // alone.
  err->Reset();
  list_mgr::set_element_destructor(none, RecordingDestructor);
  EXPECT_EQ(err->GetErrorCode(), -101);
  EXPECT_EQ(err->GetSeverity(), 4);
  EXPECT_STREQ(err->GetErrorMessage(),
               "Severe Error: this is NULL; object not instantiated or object instance invalid.");
  EXPECT_STREQ(hc::ErrorState::GetFunction(err), "list_mgr::set_element_destructor");
  // The error state outlives this test, so it is cleared again for the tests that follow.
  err->Reset();
}

TEST(ListMgrTest, StaticFormsWorkOnAList) {
  list_mgr list(1, nullptr);
  EXPECT_EQ(list_mgr::append(&list, V(1)), nullptr);
  EXPECT_EQ(list_mgr::append_key(&list, 3, V(2)), nullptr);
  EXPECT_EQ(list_mgr::count(&list), 2);
  void* data = nullptr;
  EXPECT_EQ(list_mgr::find(&list, 3, &data), nullptr);
  EXPECT_EQ(data, V(2));
}

// A list's texts are constants of their own: a later failure of the list
// does not change an earlier one, and walking a list to its end leaves the
// thread's last error text (an error a caller is passing up) as it was.
TEST(ListMgrTest, FailureTextsStayAndLeaveTheLastErrorTextAlone) {
  list_mgr list(1, nullptr);
  const char* rc = list.first();
  list.append(V(1));
  list.first();  // succeeds
  EXPECT_STREQ(rc, "LIST_MGR: Empty List");
  EXPECT_STREQ(list.next(), "LIST_MGR: End of List");
  EXPECT_STREQ(rc, "LIST_MGR: Empty List");
  const char* error = hc::SetStaticMessage("Error: Writing File C:\\out\\a.rpt.");
  // The body is empty on purpose: the walk only has to reach the end and produce its failure text.
  for (const char* p = list.first(); p == nullptr; p = list.next()) {
  }
  EXPECT_NE(list.find(99, nullptr), nullptr);
  EXPECT_STREQ(error, "Error: Writing File C:\\out\\a.rpt.");
}

}  // namespace
