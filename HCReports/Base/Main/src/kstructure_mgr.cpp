/*
 * Keeps records in a tree addressed by 32-bit ids. An index maps each id to its node; a node holds
 * its data, its parent's id and, once it has had children, a list of their ids and data pointers.
 * add() and the delete calls keep index, lists and parent ids in step, and the other calls walk
 * them. Calls that return text give null for success and a message for failure. Index, lists and
 * nodes share data pointers, so FreeNode() alone frees data. Cycles can arise while loop checks
 * are off, so the walks guard against them.
 */
#include "hc/kstructure_mgr.h"

#include <cstring>
#include <new>
#include <vector>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"

namespace hc {
namespace {

// Callers get these pointers as results; they are static text and must not be freed.
constexpr const char kNoMemory[] = "KSTRUCT_MGR:Insufficent Memory";
constexpr const char kParentIsChild[] = "KSTRUCT_MGR:Parent = Child";
constexpr const char kAncestorIsChild[] = "KSTRUCT_MGR:Ancestor = Child";
constexpr const char kNoChildren[] = "KSTRUCT: Object has no children";
constexpr const char kPathNoMemory[] = "KSTRUCT: Insufficent Memory";

}  // namespace

kstructure_node::~kstructure_node() {
  // Deletes the list of children, not the child nodes, which the index still holds.
  delete children;
  children = nullptr;
  parent_id = 0;
}

// An iKeepData of 0 sets _cDeleteData to 1, so the manager frees the data; any other value leaves
// the data to the caller. pfDestructor is stored in the index, where FreeNode() fetches it. Loop
// checks start switched off.
kstructure_mgr::kstructure_mgr(int iKeepData, list_element_destructor pfDestructor)
    : _uiRootId(0), _uiFileSystemType(0), _uiServerClass(0), _pvObjectRecord(nullptr),
      _cDeleteData(iKeepData == 0 ? 1 : 0), _cCheckLoops(0), _pclPathList(nullptr),
      _pclCurrentChildren(nullptr), _pclIndex(new tree23(iKeepData, pfDestructor)),
      _pclCurrentNode(nullptr) {
  std::memset(_pcPath, 0, sizeof _pcPath);
  // Data is freed by the manager only, never by the index.
  _pclIndex->_cDeleteData = 0;
}

kstructure_mgr::~kstructure_mgr() {
  _pclIndex->_cDeleteData = 0;
  // Every node is in the index, whether it hangs under the root, under
  // another top level or in a cut cycle: each is freed once from there, and
  // the index goes whole, rather than taking the nodes out of it one by one.
  std::vector<kstructure_node*> all;
  all.reserve(_pclIndex->count());
  _pclIndex->walk(
      [](uint32_t, void* pvData, void* pvAll) {
        static_cast<std::vector<kstructure_node*>*>(pvAll)->push_back(
            static_cast<kstructure_node*>(pvData));
      },
      &all);
  // Freed only after the walk has ended, so the walk never meets a freed node. FreeNode() still
  // asks the index for the element destructor, so the index must be deleted after this loop.
  for (kstructure_node* pclNode : all) FreeNode(pclNode);
  delete _pclPathList;
  delete _pclIndex;
}

// Made on first use and owned by the manager; null when it cannot be allocated. The arena member
// outlives the body of the manager's destructor, so element destructors can still reach elements
// in it. Such elements must not come to the plain operator delete in FreeNode(): they need a
// destructor set or data that the manager keeps.
block_arena* kstructure_mgr::element_arena() {
  if (_pclArena == nullptr) _pclArena.reset(new (std::nothrow) block_arena);
  return _pclArena.get();
}

void kstructure_mgr::set_element_destructor(list_element_destructor pfDestructor) {
  _pclIndex->set_element_destructor(pfDestructor);
}

void kstructure_mgr::deallocate(void** ppvInstance) {
  static constexpr char kFn[] = "kstructure_mgr::deallocate";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  // A null instance is an error here as well, not only a null address.
  if (ppvInstance == nullptr || *ppvInstance == nullptr) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                      "prvAllocatedInstance is NULL; pointer invalid");
    return;
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "   prvAllocatedInstance: %p", *ppvInstance);
  delete static_cast<kstructure_mgr*>(*ppvInstance);
  *ppvInstance = nullptr;
}

// Frees a node's data (when the manager owns data) and the node.
void kstructure_mgr::FreeNode(kstructure_node* pclNode) {
  if (pclNode == nullptr) return;
  if (_cDeleteData && pclNode->data != nullptr) {
    list_element_destructor pf = _pclIndex->element_destructor();
    if (pf != nullptr) {
      // The destructor gets the address of the data pointer, not the pointer itself. Without a
      // destructor the memory is released raw, so it must come from operator new and no C++
      // destructor runs on it.
      pf(&pclNode->data);
    } else {
      ::operator delete(pclNode->data);
    }
  }
  // Forgets the position left by find(), which would otherwise point at the freed node and its
  // list.
  if (_pclCurrentNode == pclNode) {
    _pclCurrentNode = nullptr;
    _pclCurrentChildren = nullptr;
  }
  delete pclNode;
}

// Returns null when the id is found, so a non-null result in the callers means that it is absent.
const char* kstructure_mgr::FindNode(uint32_t uiId, kstructure_node** ppclNode) {
  void* pv = nullptr;
  const char* rc = _pclIndex->find(uiId, &pv);
  *ppclNode = static_cast<kstructure_node*>(pv);
  return rc;
}

// Climbs from uiFrom, which counts as part of the chain, until it meets uiId, the root or an id
// that is not in the index. With 3 nodes at most 4 ids are looked at, enough for any chain without
// a cycle.
bool kstructure_mgr::is_on_parent_chain(uint32_t uiId, uint32_t uiFrom) {
  uint32_t uiAt = uiFrom;
  // A chain longer than the number of nodes has a cycle of its own.
  for (uint32_t steps = 0; steps <= _pclIndex->count(); ++steps) {
    if (uiAt == uiId) return true;
    if (uiAt == _uiRootId) return false;
    kstructure_node* pclNode = nullptr;
    if (FindNode(uiAt, &pclNode) != nullptr) return false;
    uiAt = pclNode->parent_id;
  }
  return false;
}

bool kstructure_mgr::find_loop_in_parents(uint32_t uiId) {
  kstructure_node* pclNode = nullptr;
  if (FindNode(uiId, &pclNode) != nullptr) return false;
  // Starts at the parent, as the node itself would match at once. The root is excepted because
  // chains normally end there.
  return is_on_parent_chain(uiId, pclNode->parent_id) && uiId != _uiRootId;
}

// Hangs uiChild under uiParent, making the nodes that do not exist yet. An unknown parent becomes
// a node without data: after add(5, 9, d), a later add(1, 5, e) finds node 5 and gives it its data
// and parent. So children may be added before their parents.
const char* kstructure_mgr::add(uint32_t uiParent, uint32_t uiChild, void* pvData) {
  if (_cCheckLoops) {
    if (uiParent == uiChild) return kParentIsChild;
    // The new parent's own chain must not pass through the child.
    if (is_on_parent_chain(uiChild, uiParent)) return kAncestorIsChild;
  }
  kstructure_node* pclChild = nullptr;
  bool bNewChild = false;
  if (FindNode(uiChild, &pclChild) != nullptr) {
    pclChild = new (std::nothrow) kstructure_node;
    if (pclChild == nullptr) return kNoMemory;
    bNewChild = true;
  }
  kstructure_node* pclParent = nullptr;
  bool bNewParent = false;
  if (uiParent != uiChild && FindNode(uiParent, &pclParent) != nullptr) {
    pclParent = new (std::nothrow) kstructure_node;
    if (pclParent == nullptr) {
      if (bNewChild) delete pclChild;
      return kNoMemory;
    }
    bNewParent = true;
  } else if (uiParent == uiChild) {
    // With loop checks off an id may be its own parent; one node then plays both parts.
    pclParent = pclChild;
  }
  if (pclParent->children == nullptr) {
    pclParent->children = new (std::nothrow) list_mgr(1, nullptr);
    if (pclParent->children == nullptr) {
      if (bNewParent) delete pclParent;
      if (bNewChild) delete pclChild;
      return kNoMemory;
    }
  }
  // Index the new nodes first, so that a failure there leaves nothing half
  // linked.
  const char* rc = nullptr;
  if (bNewChild && (rc = _pclIndex->add(uiChild, pclChild)) != nullptr) {
    if (bNewParent) delete pclParent;
    delete pclChild;
    return rc;
  }
  if (bNewParent && (rc = _pclIndex->add(uiParent, pclParent)) != nullptr) {
    if (bNewChild) {
      _pclIndex->del(uiChild);
      delete pclChild;
    }
    delete pclParent;
    return rc;
  }
  // A child that hangs elsewhere leaves its old parent's list.
  if (!bNewChild) {
    kstructure_node* pclOld = nullptr;
    // find() leaves the old list positioned on the child, and remove() takes out that entry. This
    // also runs when the parent is unchanged: the child then moves to the end of the list instead
    // of appearing twice.
    if (FindNode(pclChild->parent_id, &pclOld) == nullptr && pclOld->children != nullptr) {
      void* pvIgnored = nullptr;
      if (pclOld->children->find(uiChild, &pvIgnored) == nullptr) pclOld->children->remove();
    }
  }
  // The entry carries the data pointer too, so getobj() and gettree1() can copy it without going
  // back to the index.
  rc = pclParent->children->append_key(uiChild, pvData);
  if (rc != nullptr) return rc;
  pclChild->data = pvData;
  pclChild->parent_id = uiParent;
  return nullptr;
}

// Also makes the node the current one. For an unknown id the data pointer is set to null and the
// current node stays as it was.
const char* kstructure_mgr::find(uint32_t uiId, void** ppvData) {
  kstructure_node* pclNode = nullptr;
  const char* rc = FindNode(uiId, &pclNode);
  if (ppvData != nullptr) *ppvData = rc == nullptr ? pclNode->data : nullptr;
  if (rc != nullptr) return rc;
  _pclCurrentNode = pclNode;
  _pclCurrentChildren = pclNode->children;
  return nullptr;
}

// Lists the ancestors of uiId without uiId itself or the root. With 1 as root and the chain 1, 2,
// 3, 4, getpath(4) collects 3 and then 2, and stops because the parent of 2 is the root. The root
// and its direct children give an empty list. The caller owns the list; on failure it is deleted
// and the pointer is null.
const char* kstructure_mgr::getpath(uint32_t uiId, list_mgr** ppclList) {
  list_mgr* pclList = new (std::nothrow) list_mgr(0, nullptr);
  *ppclList = pclList;
  if (pclList == nullptr) return kNoMemory;
  if (uiId == _uiRootId) return nullptr;
  kstructure_node* pclNode = nullptr;
  const char* rc = FindNode(uiId, &pclNode);
  for (uint32_t steps = 0; rc == nullptr && pclNode->parent_id != _uiRootId; ++steps) {
    // More steps than nodes means that the chain never reaches the root.
    if (steps > _pclIndex->count()) {
      rc = kAncestorIsChild;
      break;
    }
    uint32_t* puiParent = new (std::nothrow) uint32_t(pclNode->parent_id);
    if (puiParent == nullptr) {
      rc = kNoMemory;
      break;
    }
    pclList->first();
    rc = pclList->insert(puiParent);
    if (rc != nullptr) {
      // The list did not take the id over, so it is freed here.
      delete puiParent;
      break;
    }
    rc = FindNode(pclNode->parent_id, &pclNode);
  }
  if (rc != nullptr) {
    delete pclList;
    *ppclList = nullptr;
  }
  return rc;
}

// Appends the direct children to the caller's list, or to a new one if the pointer is null. A new
// list stays with the caller even when an error is returned, as for a node without children.
const char* kstructure_mgr::getobj(uint32_t uiId, list_mgr** ppclList) {
  kstructure_node* pclNode = nullptr;
  const char* rc = FindNode(uiId, &pclNode);
  if (rc != nullptr) return rc;
  if (*ppclList == nullptr) {
    *ppclList = new (std::nothrow) list_mgr(1, nullptr);
    if (*ppclList == nullptr) return kNoMemory;
  }
  list_mgr* pclChildren = pclNode->children;
  for (rc = list_mgr::first(pclChildren); rc == nullptr; rc = pclChildren->next()) {
    uint32_t uiKey = 0;
    void* pvData = nullptr;
    pclChildren->currentkey(&uiKey, &pvData);
    const char* rcAppend = (*ppclList)->append_key(uiKey, pvData);
    if (rcAppend != nullptr) return rcAppend;
  }
  // Walking off the end is the normal way out; an absent or emptied list is
  // its own answer.
  if (pclChildren != nullptr && pclChildren->count() > 0) return nullptr;
  return rc;
}

// Hands out the node's own list, not a copy: the caller must not delete it, and it ends with the
// node. Any failure leaves the pointer null.
const char* kstructure_mgr::getobjptr(uint32_t uiId, list_mgr** ppclList) {
  *ppclList = nullptr;
  kstructure_node* pclNode = nullptr;
  const char* rc = FindNode(uiId, &pclNode);
  if (rc != nullptr) return rc;
  if (pclNode->children == nullptr || pclNode->children->count() < 1) {
    return kNoChildren;
  }
  *ppclList = pclNode->children;
  return nullptr;
}

// Appends everything below uiId, each child followed at once by its own subtree: if 1 has children
// 2 and 3, and 2 has child 4, the result is 2, 4, 3. _pclPathList holds the ids between the start
// and the current node for gettree1() and exists only during this call.
const char* kstructure_mgr::gettree(uint32_t uiId, list_mgr** ppclList) {
  if (*ppclList == nullptr) {
    *ppclList = new (std::nothrow) list_mgr(1, nullptr);
    if (*ppclList == nullptr) return kNoMemory;
  }
  _pclPathList = new (std::nothrow) list_mgr(1, nullptr);
  if (_pclPathList == nullptr) return kPathNoMemory;
  const char* rc = gettree1(uiId, *ppclList);
  delete _pclPathList;
  _pclPathList = nullptr;
  return rc;
}

const char* kstructure_mgr::gettree1(uint32_t uiId, list_mgr* pclOut) {
  void* pvIgnored = nullptr;
  // An id already on the path ends the descent without an error. If 2 and 3 are each other's
  // child, gettree(2) lists 3 and 2, then stops.
  if (_pclPathList->find(uiId, &pvIgnored) == nullptr) return nullptr;  // a cycle
  kstructure_node* pclNode = nullptr;
  const char* rc = FindNode(uiId, &pclNode);
  if (rc != nullptr) return rc;
  rc = _pclPathList->append_key(uiId, nullptr);
  if (rc != nullptr) return rc;
  list_mgr* pclChildren = pclNode->children;
  for (const char* rcWalk = list_mgr::first(pclChildren); rcWalk == nullptr && rc == nullptr;
       rcWalk = pclChildren->next()) {
    uint32_t uiKey = 0;
    void* pvData = nullptr;
    pclChildren->currentkey(&uiKey, &pvData);
    rc = pclOut->append_key(uiKey, pvData);
    // The walk below moves other lists only; this one's position stays.
    if (rc == nullptr) rc = gettree1(uiKey, pclOut);
  }
  // Deeper calls have removed their own ids, so the last entry is this one; last() is needed
  // because find() may have moved the position.
  _pclPathList->last();
  _pclPathList->remove();
  return rc;
}

// Removes this one node. Its children stay in the index, with a parent id that is no longer there;
// deltree() takes them along.
const char* kstructure_mgr::del(uint32_t uiId) {
  kstructure_node* pclNode = nullptr;
  const char* rc = FindNode(uiId, &pclNode);
  if (rc != nullptr) return rc;
  if (uiId != _uiRootId) {
    // A parent that is gone already (its subtree was cut out of a cycle)
    // has no list to leave.
    kstructure_node* pclParent = nullptr;
    if (FindNode(pclNode->parent_id, &pclParent) == nullptr && pclParent->children != nullptr) {
      void* pvIgnored = nullptr;
      rc = pclParent->children->find(uiId, &pvIgnored);
      if (rc != nullptr) return rc;
      rc = pclParent->children->remove();
      if (rc != nullptr) return rc;
    }
  }
  // The parent's entry has to be gone by now, since it holds the same data pointer that is freed
  // here.
  FreeNode(pclNode);
  _pclIndex->del(uiId);
  return nullptr;
}

const char* kstructure_mgr::deltree(uint32_t uiId) {
  _clDeletePath.clear();
  const char* rc = deltree1(uiId);
  // deltree1() removes only what lies below uiId; del() then takes out the node and its entry in
  // the parent's list.
  if (rc == nullptr) rc = del(uiId);
  return rc;
}

const char* kstructure_mgr::deltree1(uint32_t uiId) {
  kstructure_node* pclNode = nullptr;
  const char* rc = FindNode(uiId, &pclNode);
  if (rc != nullptr) return rc;
  list_mgr* pclChildren = pclNode->children;
  // The list is detached while it is emptied, so the node never points at a list that is about to
  // be deleted.
  pclNode->children = nullptr;
  if (pclChildren == nullptr) return nullptr;
  if (_pclCurrentChildren == pclChildren) _pclCurrentChildren = nullptr;
  _clDeletePath.insert(uiId);
  while (rc == nullptr && pclChildren->count() > 0) {
    pclChildren->first();
    uint32_t uiChild = 0;
    void* pvData = nullptr;
    pclChildren->currentkey(&uiChild, &pvData);
    // A child that is also an ancestor on this walk (a cycle) is deleted by
    // its own, outer step.
    bool bOnPath = _clDeletePath.count(uiChild) != 0;
    // Example: 2 and 3 are each other's child. deltree(2) descends to 3, whose child 2 is on the
    // path, so only that entry is dropped. Then 3 is freed, and the closing del(2) finds no parent
    // 3 and frees 2.
    if (!bOnPath) rc = deltree1(uiChild);
    if (rc != nullptr) break;
    // The recursion did not move this list, so its position is still on the child. The entry goes
    // before the node and its data are freed.
    pclChildren->remove();
    kstructure_node* pclChild = nullptr;
    if (!bOnPath && FindNode(uiChild, &pclChild) == nullptr) {
      FreeNode(pclChild);
      _pclIndex->del(uiChild);
    }
  }
  _clDeletePath.erase(uiId);
  if (rc != nullptr) {
    // Give the node back what is left of its list, so nothing is lost.
    pclNode->children = pclChildren;
    return rc;
  }
  delete pclChildren;
  return nullptr;
}

}  // namespace hc
