// tree23: a 2-3 search tree keyed by u32 that maps a key to a data pointer.
// Pairs live in leaves, all at the same depth; every inner node has two or
// three children and keeps the smallest key of each child's subtree. Look-up,
// insertion and removal cost one descent.
//
// Results follow the engine's text convention: null for success, else a
// constant message, valid for good; the thread's static error text
// (SetStaticMessage) is left alone.
//
// Not safe across threads: one thread at a time uses a tree.
#pragma once

#include <cstdint>

namespace hc {

// Frees one element; receives the address of the field that holds the
// element's pointer, never the pointer itself.
using Tree23ElementDestructor = void (*)(void** ppvData);

struct tree23_node;

class tree23 {
 public:
  // An empty tree. With iKeepData 0 the tree frees a leaf's data when the
  // leaf goes (with the element destructor when one is set, else operator
  // delete); otherwise data is never freed here.
  explicit tree23(int iKeepData = 0, Tree23ElementDestructor pfDestructor = nullptr);
  // deltree.
  ~tree23();

  tree23(const tree23&) = delete;
  tree23& operator=(const tree23&) = delete;

  void set_element_destructor(Tree23ElementDestructor pfDestructor) { _pfDestructor = pfDestructor; }
  Tree23ElementDestructor element_destructor() const { return _pfDestructor; }

  // Inserts (uiKey, pvData). "Duplicate Key" when the key is present (the
  // tree is unchanged).
  const char* add(uint32_t uiKey, void* pvData);
  // Gives the data of uiKey in *ppvData (null when missing). "TREE23:Key Not
  // Found" when the key is missing or its data is null.
  const char* find(uint32_t uiKey, void** ppvData) const;
  // Removes the pair of uiKey, freeing its data as the constructor says. A
  // missing key changes nothing and is no failure. "Tree is empty" on an
  // empty tree.
  const char* del(uint32_t uiKey);
  // Frees every node (and the data when delete data is set); the tree is
  // empty afterwards.
  void deltree();

  // Calls pfVisit(key, data, pvContext) for every pair in ascending key
  // order. The callback must not change the tree.
  void walk(void (*pfVisit)(uint32_t uiKey, void* pvData, void* pvContext),
            void* pvContext) const;

  // Checks the tree's shape: equal leaf depth, two or three children per
  // inner node, keys ascending, each kept smallest key right. Returns null
  // when sound, else a static description of the first fault found.
  const char* check_invariants() const;

  // Number of pairs held.
  uint32_t count() const { return _uiCount; }

  // When set (iKeepData 0), leaves free their data when they go.
  uint8_t _cDeleteData;

 private:
  void FreeLeaf(tree23_node* pclLeaf);
  void FreeSubtree(tree23_node* pclNode);

  tree23_node* _pclRoot;
  Tree23ElementDestructor _pfDestructor;
  uint32_t _uiCount;
  // Fresh inner nodes an earlier insertion took and did not use, chained
  // through their first child; deltree frees them.
  tree23_node* _pclSpare;
};

}  // namespace hc
