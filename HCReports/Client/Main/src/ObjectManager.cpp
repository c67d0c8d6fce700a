/*
 * Answers numbered requests about one combined object by asking its members through SRVCOM and
 * merging their replies, keeping many answers in slots for the current entry. Control enters at
 * get, which clears the slots when the entry changes, then serves a filled slot or calls the list,
 * pair or tree helpers, which reach the server through scanobj. Functions return an error text, or
 * null for success, and leave the payload in *ppvResult. Slots 0 and 1 belong together: the flat
 * list points at headers held by the trees, so it must be deleted first. The path functions turn a
 * file id and its tree into text.
 */
#include "hc/ObjectManager.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>

#include "hc/DebugTraceLog.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/kstructure_mgr.h"

namespace hc {
namespace {

constexpr char kNoMemory[] = "OBJMGR: Insufficent Memory";
constexpr char kNoMemoryCache[] = "OBJMGR:Insufficent Memory";
constexpr char kNoMemoryPair[] = "OBJLISTSTRUCT: Insufficent Memory";
// Width of one part of a name-cache block: the id lies at offset 0, the name at 1024 and the node
// filter at 2048.
constexpr size_t kField = 1024;

// Null, meaning success, passes through unchanged. BuildPath hands in the text of a temporary
// string and returns the result, so it relies on SetStaticMessage keeping the text.
const char* Text(const char* pc) { return pc == nullptr ? nullptr : SetStaticMessage(pc); }

// The slot of a cached request code; -1 for the others.
int CachedSlot(uint32_t uiCode) {
  // Each code has a slot of its own, clear of 0, 1, 3, 4, 10, 11 and 12, which get uses for its
  // other caches; a new code needs a slot outside both groups.
  switch (uiCode) {
    case 2: return 5;
    case 3: return 8;
    case 6: return 2;
    case 15: return 9;
    case 16: return 6;
    case 17: return 7;
    case 31: return 13;
    case 32: return 14;
    default: return -1;
  }
}

// Codes that neither read nor change the current entry's cache.
bool KeepsCurrent(uint32_t uiCode) {
  // For a code listed here, get leaves the slots alone even when another entry is passed. A
  // request that fills a slot must not be listed, or it would mix two entries in one cache.
  switch (uiCode) {
    case 12: case 14: case 20: case 21: case 22: case 23: case 25: case 30:
    case 34: case 35: case 36: case 37: case 38: case 39: case 42: case 47: case 49:
      return true;
    default:
      return false;
  }
}

// The member's node name, terminated within its field.
std::string NodeOf(const KOBJ_BUFFER* p) {
  const char* pc = p->KOBJ_R_DATA.KOBJ_T_NODE;
  return std::string(pc, strnlen(pc, sizeof p->KOBJ_R_DATA.KOBJ_T_NODE));
}

// Copies a text into a 1,024-byte cache field, cut and terminated.
void PutField(char* pcField, const char* pcText, size_t n) {
  // At most 1,023 bytes are copied, so a 2,000-byte text is cut and the last byte stays zero. The
  // zeroed rest lets later comparisons run past the end of a short text.
  if (n > kField - 1) n = kField - 1;
  std::memset(pcField, 0, kField);
  if (n > 0) std::memcpy(pcField, pcText, n);
}

// Walks a list's elements in order.
template <typename F>
void ForEach(list_mgr* pclList, F fn) {
  // Stops early when fn returns false. The count is taken once, so elements appended during the
  // walk are not visited. The position is the list's own cursor, so fn must not walk the same
  // list.
  if (pclList == nullptr) return;
  int32_t n = pclList->count();
  pclList->first();
  for (int32_t i = 0; i < n; ++i) {
    uint32_t uiKey = 0;
    void* pv = nullptr;
    pclList->currentkey(&uiKey, &pv);
    if (!fn(uiKey, pv)) return;
    pclList->next();
  }
}

// A name-cache request: the 3,072-byte block (an empty one when none is
// given), the compared length (at most one field) and the node filter.
struct CacheRequest {
  // Keeps a pointer into the caller's data, which must outlive the request and hold all 3,072
  // bytes whatever iDataLength says, as the filter is read at offset 2048.
  CacheRequest(const char* pcData, int32_t iDataLength) {
    static const char kEmpty[3 * kField] = {};
    pcBlock = pcData != nullptr ? pcData : kEmpty;
    // A negative length becomes 0 and 2,000 becomes 1,024. With 0 the comparison covers no bytes,
    // so the node filter alone decides a match.
    n = iDataLength < 0 ? 0 : static_cast<size_t>(iDataLength);
    if (n > kField) n = kField;
    sFilter = pcData == nullptr ? std::string(kAnyNode)
                                : std::string(pcBlock + 2 * kField,
                                              strnlen(pcBlock + 2 * kField, kField));
    bAny = sFilter == kAnyNode;
  }
  const char* pcBlock;
  size_t n;
  std::string sFilter;
  bool bAny;
};

// Makes the cache slot (a list that frees its entries) and the caller's
// result list (one that keeps its elements) when missing; false when memory
// ran out.
bool PrepareCache(list_mgr** ppclSlot, void** ppvResult, list_mgr** ppclCache,
                  list_mgr** ppclCaller) {
  // The constructor argument runs opposite to set_delete_element_data: list_mgr(0) frees its
  // elements, list_mgr(1) keeps them. If the second list cannot be made, the slot stays as a valid
  // empty cache.
  if (*ppclSlot == nullptr) *ppclSlot = new (std::nothrow) list_mgr(0);
  if (*ppclSlot == nullptr) return false;
  if (*ppvResult == nullptr) *ppvResult = new (std::nothrow) list_mgr(1);
  if (*ppvResult == nullptr) return false;
  *ppclCache = *ppclSlot;
  *ppclCaller = static_cast<list_mgr*>(*ppvResult);
  return true;
}

}  // namespace

// The inner list was made to keep its elements, so it is switched to deleting them before it goes.
// The member buffer in pclObject is not freed here.
OBJLISTSTRUCT::~OBJLISTSTRUCT() {
  if (pclList != nullptr) {
    pclList->set_delete_element_data(1);
    delete pclList;
  }
}

// Has the form list_mgr expects of an element destructor; get_list_of_lists installs it for lists
// of pairs.
void OBJLISTSTRUCT::Deallocate(void** ppv) {
  if (ppv == nullptr) return;
  delete static_cast<OBJLISTSTRUCT*>(*ppv);
  *ppv = nullptr;
}

object_mgr::object_mgr() { DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::object_mgr"); }

object_mgr::~object_mgr() {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::~object_mgr");
  ClearSlots();
}

// Drops the whole cache of the current entry. Lists that get returned from a slot are dead after
// this.
void object_mgr::ClearSlots() {
  // Counts the times the trees are dropped; get raises it too when it deletes slot 0 on its own.
  ++_uiGeneration;
  // The flat list (slot 1) holds the headers of the trees in slot 0: it goes
  // first, keeping its elements.
  delete _apclSlots[1];
  _apclSlots[1] = nullptr;
  for (auto& p : _apclSlots) {
    delete p;
    p = nullptr;
  }
}

// Asks one member one request and stores a new container in *ppvResult. The container stays there
// even when the request fails, so the caller has to dispose of it; only an early out-of-memory
// return leaves *ppvResult as it was, which is why callers start from null.
const char* object_mgr::scanobj(Server_Communication_interface* pCache, KOBJ_BUFFER* pObject,
                                uint32_t uiCode, void** ppvResult, const char* pcData,
                                int32_t iDataLength) {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::scanobj");
  if (ppvResult == nullptr) return kNoMemory;
  ResultContainer clContainer;
  // These three codes are answered with a file tree; the rest with a list that does not own its
  // elements.
  if (uiCode == 4 || uiCode == 5 || uiCode == 35) {
    auto* pTree = new (std::nothrow) kstructure_mgr(1);
    if (pTree == nullptr) return kNoMemory;
    *ppvResult = pTree;
    clContainer = ResultContainer::ForTree(pTree);
  } else {
    auto* pList = new (std::nothrow) list_mgr(1);
    if (pList == nullptr) return kNoMemory;
    *ppvResult = pList;
    clContainer = ResultContainer::ForList(pList);
  }
  SRVCOM clCom(pCache);
  return Text(clCom.Get(pObject, uiCode, &clContainer, pcData, iDataLength));
}

// Appends one tree per member under the member's key and stops at the first failure. The failed
// tree is deleted here, while those of earlier members stay in pclList for the caller to dispose
// of.
const char* object_mgr::get_kstructure(Server_Communication_interface* pCache,
                                       object_entry* pEntry, uint32_t uiCode, list_mgr* pclList,
                                       const char* pcData, int32_t iDataLength) {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::get_kstructure");
  if (pEntry == nullptr || pclList == nullptr) return kNoMemory;
  const char* pcResult = nullptr;
  ForEach(pEntry->members, [&](uint32_t uiKey, void* pv) {
    void* pvTree = nullptr;
    pcResult = scanobj(pCache, static_cast<KOBJ_BUFFER*>(pv), uiCode, &pvTree, pcData, iDataLength);
    auto* pTree = static_cast<kstructure_mgr*>(pvTree);
    if (pTree != nullptr) {
      // Points at the member's buffer inside the entry, so the entry must outlive the tree.
      pTree->_pvObjectRecord = pv;
      pTree->_cDeleteData = 1;
      if (pcResult != nullptr) {
        delete pTree;
        return false;
      }
      pclList->append_key(uiKey, pTree);
    }
    return pcResult == nullptr;
  });
  return pcResult;
}

// Flattens the trees of the members into pclList. Request 35 builds trees of its own and leaves
// the cached pair alone; the others use slot 0, filling it on first use.
const char* object_mgr::kstruct_to_list(Server_Communication_interface* pCache,
                                        object_entry* pEntry, uint32_t uiCode, list_mgr* pclList,
                                        const char* pcData, int32_t iDataLength) {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::kstruct_to_list");
  list_mgr* pclTrees = nullptr;
  if (uiCode == 35) {
    pclTrees = new (std::nothrow) list_mgr(0, kstructure_mgr::deallocate);
    if (pclTrees == nullptr) return kNoMemory;
    if (const char* pc = get_kstructure(pCache, pEntry, uiCode, pclTrees, pcData, iDataLength)) {
      delete pclTrees;
      return pc;
    }
  } else {
    if (_apclSlots[0] == nullptr) {
      _apclSlots[0] = new (std::nothrow) list_mgr(0, kstructure_mgr::deallocate);
      if (_apclSlots[0] == nullptr) return kNoMemory;
      // Requests 4 and 5 carry the walk options only when there is one.
      uint32_t uiOptions = htonl(kWalkNoAccessListMarks);
      // The options word is sent in network byte order, and only when marks are switched off;
      // otherwise the request carries no data. The caller's pcData is not used on this path.
      bool bOptions = !_bAccessListMarks;
      // Remembers how the trees were requested, so get can tell whether a later wish for marks
      // needs new ones.
      _bTreesHaveMarks = _bAccessListMarks;
      if (const char* pc = get_kstructure(pCache, pEntry, uiCode, _apclSlots[0],
                                          bOptions ? reinterpret_cast<const char*>(&uiOptions) : nullptr,
                                          bOptions ? static_cast<int32_t>(sizeof uiOptions) : 0)) {
        // Slot 0 may hold the trees of some members here; get deletes it on this return, so a
        // partial set is not served later.
        return pc;
      }
    }
    pclTrees = _apclSlots[0];
  }
  ForEach(pclTrees, [&](uint32_t, void* pv) {
    auto* pTree = static_cast<kstructure_mgr*>(pv);
    list_mgr* pclOne = nullptr;
    // A tree that yields no list from its root adds nothing, and the walk goes on with the next
    // one.
    if (pTree != nullptr && pTree->gettree(pTree->_uiRootId, &pclOne) == nullptr && pclOne) {
      pclList->move_all(pclOne);
    }
    delete pclOne;
    return true;
  });
  if (uiCode == 35) delete pclTrees;
  return nullptr;
}

// Joins the replies of the members into one list and stops at the first failure, so later members
// are not asked.
const char* object_mgr::get_list(Server_Communication_interface* pCache, object_entry* pEntry,
                                 uint32_t uiCode, list_mgr* pclList, const char* pcData,
                                 int32_t iDataLength) {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::get_list");
  if (pEntry == nullptr || pclList == nullptr) return kNoMemory;
  const char* pcResult = nullptr;
  ForEach(pEntry->members, [&](uint32_t, void* pv) {
    void* pvList = nullptr;
    pcResult = scanobj(pCache, static_cast<KOBJ_BUFFER*>(pv), uiCode, &pvList, pcData, iDataLength);
    auto* pTemp = static_cast<list_mgr*>(pvList);
    // What came before a failure is kept, so the caller's list owns it.
    if (pTemp != nullptr) pclList->move_all(pTemp);
    // move_all has emptied the temporary list, so this frees just the list object.
    delete pTemp;
    return pcResult == nullptr;
  });
  return pcResult;
}

// Collects one pair of member and reply per node. pclList may hold nothing but such pairs, since
// the search for a known node casts each element to one.
const char* object_mgr::get_list_of_lists(Server_Communication_interface* pCache,
                                          object_entry* pEntry, uint32_t uiCode,
                                          list_mgr* pclList, const char* pcData,
                                          int32_t iDataLength) {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::get_list_of_lists");
  if (pEntry == nullptr || pclList == nullptr) return kNoMemory;
  const char* pcResult = nullptr;
  ForEach(pEntry->members, [&](uint32_t uiKey, void* pv) {
    auto* pObject = static_cast<KOBJ_BUFFER*>(pv);
    void* pvList = nullptr;
    pcResult = scanobj(pCache, pObject, uiCode, &pvList, pcData, iDataLength);
    auto* pTemp = static_cast<list_mgr*>(pvList);
    if (pcResult != nullptr) {
      // Lists from scanobj keep their elements, so a reply that is thrown away must first be told
      // to delete them.
      if (pTemp != nullptr) pTemp->set_delete_element_data(1);
      delete pTemp;
      return false;
    }
    // Makes pclList the owner of its pairs and, through them, of the reply lists. This happens
    // once the first member has answered, before the first pair is appended.
    pclList->set_element_destructor(OBJLISTSTRUCT::Deallocate);
    pclList->set_delete_element_data(1);
    std::string sNode = NodeOf(pObject);
    bool bSeen = false;
    ForEach(pclList, [&](uint32_t, void* pvPair) {
      auto* pPair = static_cast<OBJLISTSTRUCT*>(pvPair);
      if (pPair != nullptr && NodeOf(pPair->pclObject) == sNode) bSeen = true;
      return !bSeen;
    });
    // The first member of a node wins; the reply of a second member on the same node is discarded.
    if (bSeen) {
      pTemp->set_delete_element_data(1);
      delete pTemp;
      return true;
    }
    auto* pPair = new (std::nothrow) OBJLISTSTRUCT(pObject, pTemp);
    if (pPair == nullptr) {
      pTemp->set_delete_element_data(1);
      delete pTemp;
      pcResult = kNoMemoryPair;
      return false;
    }
    // From here the pair owns the reply and pclList owns the pair.
    pclList->append_key(uiKey, pPair);
    return true;
  });
  return pcResult;
}

// Looks up names by id: first in the slot, then on the servers, caching what comes back. On a miss
// the list in *ppvResult is replaced by a new one, so a pointer to the former list is dead after
// the call.
const char* object_mgr::NameCache(Server_Communication_interface* pCache, object_entry* pEntry,
                                  uint32_t uiCode, int iSlot, void** ppvResult,
                                  const char* pcData, int32_t iDataLength) {
  CacheRequest q(pcData, iDataLength);
  const char* pcBlock = q.pcBlock;
  const size_t n = q.n;
  const std::string& sFilter = q.sFilter;
  const bool bAny = q.bAny;
  list_mgr* pclCache = nullptr;
  list_mgr* pclCaller = nullptr;
  if (!PrepareCache(&_apclSlots[iSlot], ppvResult, &pclCache, &pclCaller)) {
    return kNoMemoryCache;
  }

  bool bHit = false;
  ForEach(pclCache, [&](uint32_t, void* pv) {
    auto* e = static_cast<NameCacheEntry*>(pv);
    // Compares the first n bytes of the id, then the node unless the filter takes any. The walk
    // ends at the first match, so a hit adds a single name.
    if (std::memcmp(e->id, pcBlock, n) == 0 &&
        (bAny || sFilter == std::string(e->node, strnlen(e->node, kField)))) {
      // The text stays part of the cache entry: the caller must not free it, and it lasts no
      // longer than the slot.
      pclCaller->append(e->name);
      bHit = true;
    }
    return !bHit;
  });
  if (bHit) return nullptr;

  if (const char* pc = get_list_of_lists(pCache, pEntry, uiCode, pclCaller, pcData, iDataLength)) {
    return pc;
  }
  // Made to keep its elements, because the names it receives live inside cache entries.
  auto* pclNew = new (std::nothrow) list_mgr(1);
  if (pclNew == nullptr) return kNoMemoryCache;
  const char* pcResult = nullptr;
  ForEach(pclCaller, [&](uint32_t, void* pvPair) {
    auto* pPair = static_cast<OBJLISTSTRUCT*>(pvPair);
    if (pPair == nullptr) return true;
    std::string sNode = NodeOf(pPair->pclObject);
    ForEach(pPair->pclList, [&](uint32_t, void* pvName) {
      auto* e = new (std::nothrow) NameCacheEntry();
      if (e == nullptr) {
        pcResult = kNoMemoryCache;
        return false;
      }
      // Names of all answering nodes are cached, including those the filter keeps from the caller,
      // so a later request for the same id with another node can be served from the slot.
      PutField(e->id, pcBlock, n);
      const char* pcName = static_cast<const char*>(pvName);
      PutField(e->name, pcName ? pcName : "", pcName ? strnlen(pcName, kField) : 0);
      PutField(e->node, sNode.data(), sNode.size());
      pclCache->append(e);
      if (bAny || sFilter == sNode) pclNew->append(e->name);
      return true;
    });
    return pcResult == nullptr;
  });
  // Nothing matched, so an empty name is cached under the requested filter, and a repeat is
  // answered without asking the servers again. If this allocation fails, only that shortcut is
  // lost.
  if (pcResult == nullptr && pclNew->count() == 0) {
    auto* e = new (std::nothrow) NameCacheEntry();
    if (e != nullptr) {
      PutField(e->id, pcBlock, n);
      PutField(e->name, "", 0);
      PutField(e->node, sFilter.data(), sFilter.size());
      pclCache->append(e);
    }
  }
  // Frees the pairs and the server's replies with them; the entries hold copies, so nothing handed
  // out depends on these.
  delete pclCaller;
  *ppvResult = pclNew;
  return pcResult;
}

// The opposite direction of request 9, sharing slot 4 with it, so entries made by either serve
// both. The search is by name, and the caller receives whole cache entries rather than texts.
const char* object_mgr::ReverseLookup(Server_Communication_interface* pCache,
                                      object_entry* pEntry, void** ppvResult,
                                      const char* pcData, int32_t iDataLength) {
  CacheRequest q(pcData, iDataLength);
  const char* pcName = q.pcBlock + kField;
  const size_t n = q.n;
  const std::string& sFilter = q.sFilter;
  const bool bAny = q.bAny;
  list_mgr* pclCache = nullptr;
  list_mgr* pclCaller = nullptr;
  if (!PrepareCache(&_apclSlots[4], ppvResult, &pclCache, &pclCaller)) {
    return kNoMemoryCache;
  }
  bool bHit = false;
  ForEach(pclCache, [&](uint32_t, void* pv) {
    auto* e = static_cast<NameCacheEntry*>(pv);
    if (std::memcmp(e->name, pcName, n) == 0 &&
        (bAny || sFilter == std::string(e->node, strnlen(e->node, kField)))) {
      // The entry still belongs to slot 4; the caller's list merely points at it.
      pclCaller->append(e);
      bHit = true;
    }
    return !bHit;
  });
  if (bHit) return nullptr;

  if (const char* pc =
          get_list_of_lists(pCache, pEntry, 28, pclCaller, pcData ? pcName : nullptr, iDataLength)) {
    return pc;
  }
  auto* pclNew = new (std::nothrow) list_mgr(1);
  if (pclNew == nullptr) return kNoMemoryCache;
  // A reply 28 carries a u32; the id part of a class 3 or 4 entry (84 bytes)
  // takes those four bytes and zeros, never bytes past the element.
  ForEach(pclCaller, [&](uint32_t, void* pvPair) {
    auto* pPair = static_cast<OBJLISTSTRUCT*>(pvPair);
    if (pPair == nullptr) return true;
    std::string sNode = NodeOf(pPair->pclObject);
    ForEach(pPair->pclList, [&](uint32_t, void* pvId) {
      auto* e = new (std::nothrow) NameCacheEntry();
      // A null id or a failed allocation skips this one element and the walk continues; deleting a
      // null entry does nothing.
      if (e == nullptr || pvId == nullptr) {
        delete e;
        return true;
      }
      std::memset(e->id, 0, kField);
      std::memcpy(e->id, pvId, 4);
      PutField(e->name, pcName, n);
      PutField(e->node, sNode.data(), sNode.size());
      pclCache->append(e);
      if (bAny || sFilter == sNode) pclNew->append(e);
      return true;
    });
    return true;
  });
  delete pclCaller;
  *ppvResult = pclNew;
  return nullptr;
}

// Fetches the replies of all nodes once and then picks one node's list from the slot. The list in
// *ppvResult belongs to its pair, so the caller must not delete it. When no node fits, the call
// succeeds with null in *ppvResult.
const char* object_mgr::PerNode(Server_Communication_interface* pCache, object_entry* pEntry,
                                uint32_t uiCode, int iSlot, void** ppvResult,
                                const char* pcData, int32_t iDataLength) {
  *ppvResult = nullptr;
  std::string sFilter = kAnyNode;
  // Reads at offset 2048, so given data must be a full 3,072-byte block.
  if (pcData != nullptr) sFilter.assign(pcData + 2 * kField, strnlen(pcData + 2 * kField, kField));
  if (_apclSlots[iSlot] == nullptr) {
    _apclSlots[iSlot] = new (std::nothrow) list_mgr(1);
    if (_apclSlots[iSlot] == nullptr) return kNoMemory;
    if (const char* pc =
            get_list_of_lists(pCache, pEntry, uiCode, _apclSlots[iSlot], pcData, iDataLength)) {
      // A partly filled slot would pass for a complete one next time, so it is removed and the
      // next request tries again.
      delete _apclSlots[iSlot];
      _apclSlots[iSlot] = nullptr;
      return pc;
    }
  }
  ForEach(_apclSlots[iSlot], [&](uint32_t, void* pv) {
    auto* pPair = static_cast<OBJLISTSTRUCT*>(pv);
    // With the any-node filter the first pair is taken.
    if (pPair != nullptr && (sFilter == kAnyNode || NodeOf(pPair->pclObject) == sFilter)) {
      *ppvResult = pPair->pclList;
      return false;
    }
    return true;
  });
  return nullptr;
}

const char* object_mgr::get(Server_Communication_interface* pCache, object_entry* pEntry,
                            uint32_t uiCode, void** ppvResult, const char* pcData,
                            int32_t iDataLength) {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::get");
  if (pEntry == nullptr || ppvResult == nullptr) {
    return "OBJMGR: object entry or result is NULL; pointer invalid";
  }
  // The slots describe one entry only, so a request for another record id empties them before the
  // new entry becomes current.
  if (!KeepsCurrent(uiCode) && uiCode != 12 && pEntry->record_id != _uiCurrentId) {
    ClearSlots();
    _uiCurrentId = pEntry->record_id;
    _uiCurrentClass = pEntry->obj_class;
    // Leaves room for the NUL set below; _acCurrentName must be at least as large as the entry's
    // name field.
    size_t n = strnlen(pEntry->name, sizeof pEntry->name - 1);
    std::memcpy(_acCurrentName, pEntry->name, n);
    _acCurrentName[n] = '\0';
  }
  // Simple cached lists. A filled slot is returned as it is, without looking at pcData, and stays
  // the property of the slot.
  if (int iSlot = CachedSlot(uiCode); iSlot >= 0) {
    if (_apclSlots[iSlot] != nullptr) {
      *ppvResult = _apclSlots[iSlot];
      return nullptr;
    }
    auto* pList = new (std::nothrow) list_mgr(0);
    if (pList == nullptr) return kNoMemory;
    _apclSlots[iSlot] = pList;
    *ppvResult = pList;
    if (const char* pc = get_list(pCache, pEntry, uiCode, pList, pcData, iDataLength)) {
      delete pList;
      _apclSlots[iSlot] = nullptr;
      *ppvResult = nullptr;
      return pc;
    }
    return nullptr;
  }
  switch (uiCode) {
    case 4:
    case 5: {
      // Works in one direction only: trees that already have marks also serve requests that do not
      // want them.
      if (_apclSlots[1] != nullptr && _bAccessListMarks && !_bTreesHaveMarks) {
        // Trees made without access-list marks are made again with them.
        delete _apclSlots[1];
        _apclSlots[1] = nullptr;
        delete _apclSlots[0];
        _apclSlots[0] = nullptr;
        ++_uiGeneration;
      }
      // Both codes fetch with request 5, which fills slots 0 and 1 together, so 4 and 5 share a
      // single fetch.
      if (_apclSlots[1] == nullptr) {
        auto* pList = new (std::nothrow) list_mgr(1);
        if (pList == nullptr) return kNoMemory;
        // On failure the flat list goes before the trees it points into, and the slots end up
        // empty for a new attempt.
        if (const char* pc = kstruct_to_list(pCache, pEntry, 5, pList, pcData, iDataLength)) {
          delete pList;
          delete _apclSlots[0];
          _apclSlots[0] = nullptr;
          ++_uiGeneration;
          return pc;
        }
        _apclSlots[1] = pList;
      }
      // The empty list stays cached, so a repeat gives this message without another fetch.
      if (_apclSlots[1]->count() == 0) return "No files found for this object";
      *ppvResult = uiCode == 4 ? _apclSlots[0] : _apclSlots[1];
      return nullptr;
    }
    case 9:
      return NameCache(pCache, pEntry, uiCode, 4, ppvResult, pcData, iDataLength);
    case 10:
      return NameCache(pCache, pEntry, uiCode, 12, ppvResult, pcData, iDataLength);
    case 28:
      return ReverseLookup(pCache, pEntry, ppvResult, pcData, iDataLength);
    // Both codes use slot 3, so whichever comes first fills it and the other is served from the
    // same replies.
    case 11:
    case 48:
      return PerNode(pCache, pEntry, uiCode, 3, ppvResult, pcData, iDataLength);
    case 26:
      return PerNode(pCache, pEntry, uiCode, 10, ppvResult, pcData, iDataLength);
    // Fetched anew each time; the slot merely keeps the list alive until the next request 24 or a
    // clearing of the slots, so a pointer from an earlier call is dead afterwards.
    case 24: {
      if (_apclSlots[11] != nullptr) {
        _apclSlots[11]->set_delete_element_data(1);
        delete _apclSlots[11];
        _apclSlots[11] = nullptr;
      }
      auto* pList = new (std::nothrow) list_mgr(0);
      if (pList == nullptr) return kNoMemory;
      _apclSlots[11] = pList;
      *ppvResult = pList;
      return get_list(pCache, pEntry, uiCode, pList, pcData, iDataLength);
    }
    case 35: {
      auto* pList = new (std::nothrow) list_mgr(1);
      if (pList == nullptr) return kNoMemory;
      *ppvResult = pList;
      if (const char* pc = kstruct_to_list(pCache, pEntry, 35, pList, pcData, iDataLength)) {
        delete pList;
        *ppvResult = nullptr;
        return pc;
      }
      // The message comes with an empty list still in *ppvResult, which the caller has to delete.
      if (pList->count() == 0) return "No Hot File record found for this object";
      return nullptr;
    }
    // Not cached: the list is the caller's to delete, also after a failure, when it holds what
    // earlier members sent. For request 33 the list frees its elements; for the others it keeps
    // them.
    case 12: case 14: case 20: case 21: case 22: case 23: case 25: case 30: case 34:
    case 36: case 37: case 38: case 39: case 42: case 47: case 49: case 33: {
      auto* pList = new (std::nothrow) list_mgr(uiCode == 33 ? 0 : 1);
      if (pList == nullptr) return kNoMemory;
      *ppvResult = pList;
      return get_list(pCache, pEntry, uiCode, pList, pcData, iDataLength);
    }
    // An unknown code counts as success and leaves *ppvResult as it was.
    default:
      return nullptr;
  }
}

// The class decides what the header pointer is cast to, so it must be the class of the tree the
// header came from. The name still belongs to the header.
const char* object_mgr::getfilename(const void* pvHeader, uint32_t uiClass) {
  if (pvHeader == nullptr) return nullptr;
  if (uiClass == 1) return static_cast<const KOSK_CLIENTHDR_STRUCTURE*>(pvHeader)->file_name;
  if (uiClass == 4) return static_cast<const NT_ClientFileHeader*>(pvHeader)->GetFileName();
  return nullptr;
}

const char* object_mgr::getpath(uint32_t uiId, kstructure_mgr* pclTree, char** ppcText) {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::getpath");
  return BuildPath(uiId, pclTree, ppcText, false);
}

const char* object_mgr::getdirpath(uint32_t uiId, kstructure_mgr* pclTree, char** ppcText) {
  DebugTraceLog trace(__FILE__, __LINE__, "object_mgr::getdirpath");
  return BuildPath(uiId, pclTree, ppcText, true);
}

// Builds base path, ancestor names and, for bDir, the name of the id itself. A null *ppcText gets
// a new 1,024-byte array, which the caller frees with delete[]; a given buffer must be that large.
const char* object_mgr::BuildPath(uint32_t uiId, kstructure_mgr* pclTree, char** ppcText,
                                  bool bDir) {
  if (pclTree == nullptr || ppcText == nullptr) {
    return "OBJMGR: file tree or path is NULL; pointer invalid";
  }
  uint32_t uiClass = pclTree->_uiServerClass;
  // The bracket form is the default: ancestors "A.DIR;1" and "B.DIR;1" become "[A.B]", as the text
  // from ".DIR;" on is cut. Class 2 gives "/A/B/", class 3 "\A\B\" and class 4 "A\B\".
  const char* pcOpen = "[";
  const char* pcBetween = ".";
  const char* pcClose = "]";
  const char* pcCut = ".DIR;";
  if (uiClass == 2) {
    pcOpen = pcBetween = pcClose = "/";
    pcCut = nullptr;
  } else if (uiClass == 3) {
    pcOpen = pcBetween = pcClose = "\\";
    pcCut = nullptr;
  } else if (uiClass == 4) {
    pcOpen = "";
    pcBetween = pcClose = "\\";
    pcCut = nullptr;
  }
  // Checked before the buffer is allocated, so an unknown id leaves *ppcText untouched.
  if (bDir && uiId != pclTree->_uiRootId) {
    void* pvOwn = nullptr;
    if (pclTree->find(uiId, &pvOwn) != nullptr) return "OBJMGR: File id not found";
  }
  list_mgr* pclAncestors = nullptr;
  if (const char* pc = pclTree->getpath(uiId, &pclAncestors)) return Text(pc);
  if (*ppcText == nullptr) {
    *ppcText = new (std::nothrow) char[kField];
    if (*ppcText == nullptr) {
      delete pclAncestors;
      return kNoMemory;
    }
    (*ppcText)[0] = '\0';
  }
  std::string sWork;
  auto AppendName = [&](const void* pvHeader) {
    const char* pcName = getfilename(pvHeader, uiClass);
    if (pcName == nullptr) pcName = "";
    // An empty work text marks the first name, which gets the opening mark instead of the
    // separator.
    sWork += sWork.empty() ? pcOpen : pcBetween;
    std::string sName = pcName;
    if (pcCut != nullptr) {
      if (size_t at = sName.find(pcCut); at != std::string::npos) sName.resize(at);
    }
    sWork += sName;
  };
  int32_t iAncestors = pclAncestors ? pclAncestors->count() : 0;
  ForEach(pclAncestors, [&](uint32_t, void* pv) {
    void* pvHeader = nullptr;
    // The list holds ids, not headers; an ancestor the tree does not find is left out of the path.
    if (pv != nullptr && pclTree->find(*static_cast<uint32_t*>(pv), &pvHeader) == nullptr) {
      AppendName(pvHeader);
    }
    return true;
  });
  delete pclAncestors;
  // Without ancestors the bracket form starts at "[000000". Adding a directory SUB gives
  // "[000000.SUB]", which is shortened to "[SUB]" below; with no name added, "[000000]" stays.
  if (uiClass != 2 && uiClass != 3 && uiClass != 4 && iAncestors == 0) sWork += "[000000";
  if (bDir && uiId != pclTree->_uiRootId) {
    void* pvHeader = nullptr;
    if (pclTree->find(uiId, &pvHeader) != nullptr) return "OBJMGR: File id not found";
    AppendName(pvHeader);
  }
  // The root's own directory path gets no closing mark when no name was gathered, leaving the base
  // path as it is.
  if (!bDir || !sWork.empty()) sWork += pcClose;
  std::string sOut(pclTree->_pcPath, strnlen(pclTree->_pcPath, kstructure_mgr::kPathSize));
  // Keeps a doubled separator out of the joint: "/vol/" and "/a/" give "/vol/a/". The bracket form
  // never starts with its separator, so nothing is dropped there.
  if (!sWork.empty() && !sOut.empty() && sWork[0] == pcBetween[0] && sOut.back() == pcBetween[0]) {
    sOut.pop_back();
  }
  sOut += sWork;
  if (uiClass != 2 && uiClass != 3 && uiClass != 4) {
    if (size_t at = sOut.find("000000."); at != std::string::npos) sOut.erase(at, 7);
  }
  // A path that does not fit is refused whole: a cut path names another file.
  if (sOut.size() > kField - 1) {
    return Text(("OBJMGR: path of " + std::to_string(sOut.size()) +
                 " characters does not fit its 1,023-character buffer")
                    .c_str());
  }
  // At most 1,023 characters get here, so the text and its NUL fit the buffer.
  std::memcpy(*ppcText, sOut.c_str(), sOut.size() + 1);
  return nullptr;
}

// Moves the cursor of the member list to its start, so it must not be called from within a walk
// over the same members.
const char* object_mgr::GetFirstObjectInList(object_entry* pEntry, KOBJ_BUFFER** ppObject) {
  static const char kFn[] = "object_mgr::GetFirstObjectInList";
  if (pEntry == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrEmptyText, kSevError, 0,
                         "combined object is not allocates");
    return GlobalErrorState()->GetErrorMessage();
  }
  void* pv = nullptr;
  // A missing list and a failing first() both end up in pc, so current() is reached only with a
  // valid list.
  const char* pc = pEntry->members == nullptr ? "LIST_MGR: Null List" : pEntry->members->first();
  if (pc == nullptr) pc = pEntry->members->current(&pv);
  if (pc != nullptr || pv == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrEmptyText, kSevError, 0,
                         "can't obtain object record from combined object, %s",
                         pc ? pc : "empty list");
    return GlobalErrorState()->GetErrorMessage();
  }
  // ppObject may be null when only the check matters; the buffer stays with the entry.
  if (ppObject != nullptr) *ppObject = static_cast<KOBJ_BUFFER*>(pv);
  return nullptr;
}

}  // namespace hc
