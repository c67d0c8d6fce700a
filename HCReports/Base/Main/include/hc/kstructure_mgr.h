// kstructure_mgr: a forest of records identified by u32 ids and hung under
// parent ids (the engine's object and policy trees, the console's
// configuration tree). Each node keeps a caller's data pointer and the
// ordered list of its children; a tree23 maps ids to nodes.
//
// Results follow the engine's text convention: null for success, else the
// constant message of the failing step (this class's, tree23's or
// list_mgr's), valid for good; no operation touches the thread's static
// error text (SetStaticMessage), so a caller's text held across these calls
// stays as it was.
//
// Not safe across threads: one thread at a time uses a manager.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "hc/block_arena.h"
#include "hc/list_mgr.h"
#include "hc/tree23.h"

namespace hc {

// One node of the index: the children list (key = child id, data = the
// child's data; the list keeps its elements), the data, the parent id.
struct kstructure_node {
  kstructure_node() = default;
  // Frees the children list (never the children's data).
  ~kstructure_node();
  kstructure_node(const kstructure_node&) = delete;
  kstructure_node& operator=(const kstructure_node&) = delete;

  list_mgr* children = nullptr;
  void* data = nullptr;
  uint32_t parent_id = 0;
};

class kstructure_mgr {
 public:
  static constexpr int kPathSize = 1024;

  // An empty forest with root id 0. With iKeepData 0 the manager frees a
  // node's data when it deletes the node (pfDestructor, else operator
  // delete); otherwise data stays the caller's.
  explicit kstructure_mgr(int iKeepData = 0, list_element_destructor pfDestructor = nullptr);
  // Deletes the tree under the root id and every node left in the index
  // (their data too when delete data is set).
  ~kstructure_mgr();

  kstructure_mgr(const kstructure_mgr&) = delete;
  kstructure_mgr& operator=(const kstructure_mgr&) = delete;

  void set_element_destructor(list_element_destructor pfDestructor);
  // An element destructor for lists and trees whose elements are managers:
  // destroys and frees *ppvInstance. A null pointer records code -100.
  static void deallocate(void** ppvInstance);

  // Hangs uiChild (with pvData) under uiParent. A child that already hangs
  // elsewhere is moved: it leaves its old parent's children list. With loop
  // checking on, "KSTRUCT_MGR:Parent = Child" or "KSTRUCT_MGR:Ancestor =
  // Child" refuse a change that would make a cycle.
  const char* add(uint32_t uiParent, uint32_t uiChild, void* pvData);
  // The data of uiId in *ppvData; the node becomes current.
  const char* find(uint32_t uiId, void** ppvData);
  // A new list (owned by the caller, owning its u32 elements) of the
  // ancestors of uiId below the root, the upper one first. On failure
  // *ppclList is null.
  const char* getpath(uint32_t uiId, list_mgr** ppclList);
  // Appends copies of uiId's children (key id, data) to *ppclList, making
  // a list that keeps its elements when *ppclList is null (the caller owns
  // it).
  const char* getobj(uint32_t uiId, list_mgr** ppclList);
  // The node's own children list (owned by the manager), or null with
  // "KSTRUCT: Object has no children".
  const char* getobjptr(uint32_t uiId, list_mgr** ppclList);
  // Appends every descendant of uiId in depth-first pre-order to
  // *ppclList (made when null, as getobj). Cycles are cut.
  const char* gettree(uint32_t uiId, list_mgr** ppclList);
  // Removes one node; its children stay in the index.
  const char* del(uint32_t uiId);
  // Removes a node and its whole subtree. Cycles are cut.
  const char* deltree(uint32_t uiId);
  // An arena for the tree's elements, made on first use (null when that
  // fails) and kept until the manager is destroyed, after every element's
  // destructor has run. An element destructor that finds its element here
  // runs the element's destructor and frees nothing (see owns_element).
  block_arena* element_arena();
  // Whether pv lies in this manager's element arena.
  bool owns_element(const void* pv) const { return _pclArena != nullptr && _pclArena->owns(pv); }

  // True when walking up from uiId's parent reaches uiId again.
  bool find_loop_in_parents(uint32_t uiId);
  // True when uiId lies on the parent chain that starts at uiFrom
  // (uiFrom included).
  bool is_on_parent_chain(uint32_t uiId, uint32_t uiFrom);

  uint32_t _uiRootId;
  char _pcPath[kPathSize];
  uint32_t _uiFileSystemType;
  uint32_t _uiServerClass;
  void* _pvObjectRecord;   // set by the object manager
  uint8_t _cDeleteData;
  uint8_t _cCheckLoops;

 private:
  const char* gettree1(uint32_t uiId, list_mgr* pclOut);
  const char* deltree1(uint32_t uiId);
  const char* FindNode(uint32_t uiId, kstructure_node** ppclNode);
  void FreeNode(kstructure_node* pclNode);

  list_mgr* _pclPathList;
  list_mgr* _pclCurrentChildren;
  tree23* _pclIndex;
  kstructure_node* _pclCurrentNode;
  std::unordered_set<uint32_t> _clDeletePath;
  // Declared last: destroyed after the destructor has freed the elements.
  std::unique_ptr<block_arena> _pclArena;
};

}  // namespace hc
