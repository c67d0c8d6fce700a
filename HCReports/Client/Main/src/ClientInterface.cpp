// The client interface: object and policy trees, the expansion of id lists
// into object entries, and the walk of every (policy, object) pair.
#include "hc/ClientInterface.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <new>
#include <string>

#include "hc/DebugTraceLog.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/PolicyEngine.h"
#include "hc/PolicyRecords.h"
#include "hc/Utf8Cut.h"
#include "hc/kstructure_mgr.h"

namespace hc {

namespace {

// What the last perform_policy left: its object list and the id list made
// from it. Library-wide; emptied by every interface's construction and
// destruction.
list_mgr* gpclLastObjects = nullptr;
// Shared, not owned alone: after a perform_policy run that reached perform, this points to the
// same list as that interface's _pclIdList. Code that frees one of the two therefore compares them
// first, or the list would be freed twice.
list_mgr* gpclLastIds = nullptr;

constexpr uint32_t kContainer = 0x20;
// Has an effect only together with kContainer. In expand_object, flags 0x20 expand the children
// one by one, 0x220 gives a single entry for the whole group, and 0x200 alone is treated as a
// plain object.
constexpr uint32_t kCombined = 0x200;

// Element destructor of lists of object names (new char[]).
void DeleteText(void** ppv) {
  if (ppv == nullptr || *ppv == nullptr) return;
  delete[] static_cast<char*>(*ppv);
  *ppv = nullptr;
}

// Element destructor of lists of id pairs.
void DeletePair(void** ppv) {
  if (ppv == nullptr || *ppv == nullptr) return;
  delete static_cast<IdPair*>(*ppv);
  *ppv = nullptr;
}

// For lists that own their elements: element deletion is switched on before the delete, so the
// list's element destructor runs. Lists whose elements belong to a tree are deleted directly
// instead. The caller's pointer becomes null, and a null list is accepted.
void DestroyList(list_mgr*& pclList) {
  if (pclList == nullptr) return;
  pclList->set_delete_element_data(1);
  delete pclList;
  pclList = nullptr;
}

// Frees the records of a tree that keeps its data (records of type T),
// then the tree.
template <typename T>
void DestroyTree(kstructure_mgr*& pclTree) {
  // T must be the type the records were created with, since the tree hands them out as void
  // pointers and the cast decides how they are deleted.
  if (pclTree == nullptr) return;
  list_mgr* pclAll = nullptr;
  if (pclTree->gettree(0, &pclAll) == nullptr && pclAll != nullptr) {
    // Null means success in these calls, so the loop runs while first and next report no error and
    // ends at the first error text, which is also how the end of a list shows. The other list
    // walks here follow the same pattern.
    for (const char* r = pclAll->first(); r == nullptr; r = pclAll->next()) {
      void* pv = nullptr;
      if (pclAll->current(&pv) == nullptr) delete static_cast<T*>(pv);
    }
  }
  // Plain delete, not DestroyList: the records it points to were freed in the loop above.
  delete pclAll;
  delete pclTree;
  pclTree = nullptr;
}

// Returns either an entry with its members list or null, so callers need a single test and never
// meet an entry without a list.
object_entry* NewEntry() {
  auto* p = new (std::nothrow) object_entry;
  if (p == nullptr) return nullptr;
  p->members = new (std::nothrow) list_mgr(1);
  if (p->members == nullptr) {
    delete p;
    return nullptr;
  }
  return p;
}

// Only a cast, with no check of what the record is. Records of the policy tree must not pass
// through it, which is why callers test the TreeKind first.
const KOBJ_BUFFER* AsObject(const void* pv) { return static_cast<const KOBJ_BUFFER*>(pv); }

// "\" ancestor names "\" own name "\", at most 1,023 characters.
void build_entry_name(uint32_t uiId, kstructure_mgr* pclTree, object_entry* pEntry,
                      TreeKind eKind) {
  // An ancestor whose name is missing or empty still adds its backslash. One unnamed ancestor
  // above an object SRV gives "\\SRV\": one backslash for the ancestor, then the backslash, name
  // and backslash of the object itself.
  std::string strName;
  list_mgr* pclPath = nullptr;
  if (pclTree->getpath(uiId, &pclPath) == nullptr && pclPath != nullptr) {
    void* pv = nullptr;
    uint32_t uiKey = 0;
    for (const char* e = pclPath->first(); e == nullptr; e = pclPath->next()) {
      if (pclPath->currentkey(&uiKey, &pv) != nullptr || pv == nullptr) break;
      // The path list carries ancestor ids as its data, not records, so a further find is needed
      // to reach the name.
      uint32_t uiAncestor = *static_cast<uint32_t*>(pv);
      strName += '\\';
      void* pvRecord = nullptr;
      if (eKind == TreeKind::kObjects && pclTree->find(uiAncestor, &pvRecord) == nullptr &&
          pvRecord != nullptr && AsObject(pvRecord)->KOBJ_T_NAME[0] != '\0')
        strName += AsObject(pvRecord)->KOBJ_T_NAME;
    }
  }
  delete pclPath;
  strName += '\\';
  void* pvRecord = nullptr;
  if (pclTree->find(uiId, &pvRecord) == nullptr && pvRecord != nullptr) {
    const char* pcOwn = eKind == TreeKind::kObjects
                            ? AsObject(pvRecord)->KOBJ_T_NAME
                            : static_cast<KPOLICY_BUFFER*>(pvRecord)->KPOL_HEADER.name;
    // The length is bounded because the name is a fixed field of the record; a name that fills it
    // without a terminator is not read past 65 bytes.
    strName.append(pcOwn, strnlen(pcOwn, 65));
  }
  strName += '\\';
  Utf8CopyCut(pEntry->name, sizeof pEntry->name, strName.c_str());
}

// Flattens a group: leaves at the levels it reaches below the container all go into the one
// members list, and nested containers add no entry of their own. Levels beyond the depth limit are
// left out without an error, which also ends the recursion if containers refer to each other.
const char* add_members(kstructure_mgr* pclTree, list_mgr* pclMembers, list_mgr* pclChildren,
                        object_entry* pEntry, int iDepth) {
  if (pclChildren == nullptr || iDepth > 256) return nullptr;
  // Walk by position, since a nested lookup may move the children's cursor.
  const int32_t n = list_mgr::count(pclChildren);
  for (int32_t i = 0; i < n; ++i) {
    if (pclChildren->first() != nullptr) return nullptr;
    for (int32_t j = 0; j < i; ++j) pclChildren->next();
    uint32_t uiId = 0;
    void* pv = nullptr;
    if (pclChildren->currentkey(&uiId, &pv) != nullptr || pv == nullptr) continue;
    const KOBJ_BUFFER* pChild = AsObject(pv);
    // The combined flag is not looked at here: once inside a combined group, a nested container is
    // dissolved into its leaves either way.
    if (pChild->KOBJ_R_DATA.KOBJ_B_FLAGS.IsFlagOn(kContainer)) {
      list_mgr* pclGrand = nullptr;
      // A nested group whose children cannot be fetched is passed over, and the rest of the group
      // is still collected.
      if (pclTree->getobjptr(uiId, &pclGrand) != nullptr) continue;
      const char* e = add_members(pclTree, pclMembers, pclGrand, pEntry, iDepth + 1);
      if (e != nullptr) return e;
    } else {
      const char* e = pclMembers->append_key(uiId, pv);
      if (e != nullptr) return e;
      // Overwritten at each leaf, so a group takes the class of the last leaf added. A group
      // without leaves gets no class here.
      pEntry->obj_class = object_class(pChild);
    }
  }
  return nullptr;
}

// Turns one id into entries of pclOut in one of three ways: a plain container recurses and adds
// nothing for itself, a combined container becomes one entry holding its leaves, and a leaf
// becomes one entry with itself as sole member. Policies take the leaf way, since their flags stay
// 0.
const char* expand_object(uint32_t uiId, kstructure_mgr* pclTree, list_mgr* pclOut,
                          TreeKind eKind, int iDepth) {
  void* pvRecord = nullptr;
  const char* e = pclTree->find(uiId, &pvRecord);
  if (e != nullptr) return e;
  uint32_t uiFlags = 0;
  if (eKind == TreeKind::kObjects && pvRecord != nullptr)
    uiFlags = AsObject(pvRecord)->KOBJ_R_DATA.KOBJ_B_FLAGS.Value();
  const bool bContainer = (uiFlags & kContainer) != 0;
  const bool bCombined = (uiFlags & kCombined) != 0;
  if (bContainer && !bCombined) {
    if (iDepth > 256) return nullptr;
    list_mgr* pclChildren = nullptr;
    // A container whose children cannot be fetched counts as empty rather than failing the
    // expansion.
    if (pclTree->getobjptr(uiId, &pclChildren) != nullptr || pclChildren == nullptr) return nullptr;
    // Copy the ids first: the recursion walks other children lists.
    const int32_t n = list_mgr::count(pclChildren);
    // At least one element is allocated, so an empty container still gets a valid array. The k < n
    // test below keeps the copy within it.
    std::unique_ptr<uint32_t[]> ids(new (std::nothrow) uint32_t[n > 0 ? n : 1]);
    if (!ids) return "GETOBJ: Insufficent Memory";
    int32_t k = 0;
    for (const char* r = pclChildren->first(); r == nullptr && k < n; r = pclChildren->next()) {
      void* pv = nullptr;
      pclChildren->currentkey(&ids[k++], &pv);
    }
    for (int32_t i = 0; i < k; ++i) {
      e = expand_object(ids[i], pclTree, pclOut, eKind, iDepth + 1);
      if (e != nullptr) return e;
    }
    return nullptr;
  }
  object_entry* pEntry = NewEntry();
  if (pEntry == nullptr) return "GETOBJ: Insufficent Memory";
  build_entry_name(uiId, pclTree, pEntry, eKind);
  pEntry->record_id = uiId;
  if (bContainer) {
    list_mgr* pclChildren = nullptr;
    e = pclTree->getobjptr(uiId, &pclChildren);
    if (e == nullptr) e = add_members(pclTree, pEntry->members, pclChildren, pEntry, 0);
    if (e != nullptr) {
      // The entry is not in pclOut yet, so nothing else would free it. Once append_key has
      // succeeded, the list's element destructor takes over.
      void* pv = pEntry;
      object_entry_deleter(&pv);
      return e;
    }
  } else {
    pEntry->obj_class = eKind == TreeKind::kObjects ? object_class(AsObject(pvRecord)) : 0;
    pEntry->members->append_key(uiId, pvRecord);
  }
  e = pclOut->append_key(uiId, pEntry);
  if (e != nullptr) {
    void* pv = pEntry;
    object_entry_deleter(&pv);
    return e;
  }
  return nullptr;
}

}  // namespace

// Element destructor for lists of entries. It frees the entry and its members list and never reads
// a record, so it also works after the tree's records are gone.
void object_entry_deleter(void** ppvEntry) {
  if (ppvEntry == nullptr || *ppvEntry == nullptr) return;
  auto* p = static_cast<object_entry*>(*ppvEntry);
  delete p->members;  // keeps its records: they belong to the tree
  p->members = nullptr;
  p->name[0] = '\0';
  p->record_id = 0;
  p->obj_class = 0;
  delete p;
  *ppvEntry = nullptr;
}

// The flags are tested in a fixed order and the first match wins: an object with both the VMS and
// the Windows NT flag gives 1. A result of 0 means no known class; walk_policy_list runs policies
// only for 4.
uint32_t object_class(const KOBJ_BUFFER* pObject) {
  if (pObject == nullptr) return 0;
  const KOBJ_FLAGS& f = pObject->KOBJ_R_DATA.KOBJ_B_FLAGS;
  if (f.IsFlagOn(kObjClassVms)) return 1;
  if (f.IsFlagOn(kObjClassUnix)) return 2;
  if (f.IsFlagOn(kObjClassWindowsNT)) return 4;
  return 0;
}

// Overwrites *ppclOut without freeing what it held, so callers must release an old list first. The
// new list is handed over even when an error is returned, possibly partly filled, and the caller
// has to destroy it in that case too.
const char* get_object_list(kstructure_mgr* pclTree, list_mgr* pclIds, list_mgr** ppclOut,
                            TreeKind eKind) {
  auto* pclOut = new (std::nothrow) list_mgr(0, object_entry_deleter);
  *ppclOut = pclOut;
  if (pclOut == nullptr) return "GETOBJ: Insufficent Memory";
  // No ids or no tree is not an error: the caller gets an empty list and must check the count
  // itself.
  if (pclIds == nullptr || list_mgr::count(pclIds) == 0 || pclTree == nullptr) return nullptr;
  for (const char* r = pclIds->first(); r == nullptr; r = pclIds->next()) {
    void* pv = nullptr;
    if (pclIds->current(&pv) != nullptr || pv == nullptr) break;
    const char* e = expand_object(static_cast<IdPair*>(pv)->record_id, pclTree, pclOut, eKind, 0);
    if (e != nullptr) return e;
  }
  return nullptr;
}

// A macro, so that __LINE__ is the line of the calling method. It needs a kFn in scope and works
// only inside a member function.
#define HC_THIS_LINE() \
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "   this: 0x%08p", static_cast<void*>(this))

Main_ClientInterface::Main_ClientInterface() {
  gpclLastObjects = nullptr;
  gpclLastIds = nullptr;
  _pclObjectTree = new (std::nothrow) kstructure_mgr(1);
  if (_pclObjectTree == nullptr) std::printf("CLIENAPI:: Objecttree Insufficent Memory\n");
  _pclPolicyTree = new (std::nothrow) kstructure_mgr(1);
  if (_pclPolicyTree == nullptr) std::printf("CLIENAPI:: Policytree Insufficent Memory\n");
  _pclObjectMgr = new (std::nothrow) object_mgr;
  if (_pclObjectMgr == nullptr) std::printf("CLIENAPI:: Object_engine Insufficent Memory\n");
  _pclServers = new (std::nothrow) Server_Communication_interface;
  if (_pclServers == nullptr) std::printf("CLIENAPI:: Server Insufficent Memory\n");
}

Main_ClientInterface::~Main_ClientInterface() {
  // Object records were made with new KOBJ_BUFFER, policy records with new
  // KPOLICY_BUFFER: both trivially destructible images.
  DestroyTree<KOBJ_BUFFER>(_pclObjectTree);
  DestroyTree<KPOLICY_BUFFER>(_pclPolicyTree);
  delete _pclObjectMgr;
  _pclObjectMgr = nullptr;
  delete _pclServers;
  _pclServers = nullptr;
  delete _pclEngine;
  _pclEngine = nullptr;
  // The members of these entries still point to records freed with the object tree above. The
  // order works because object_entry_deleter does not touch the records.
  DestroyList(_pclExpanded);
  // Drops the shared pointer before the list is freed, so that the test below does not free the
  // same list again.
  if (gpclLastIds == _pclIdList) gpclLastIds = nullptr;
  DestroyList(_pclIdList);
  if (gpclLastIds != nullptr) DestroyList(gpclLastIds);
  gpclLastIds = nullptr;
  DestroyList(gpclLastObjects);
  gpclLastObjects = nullptr;
}

// Takes over both arguments on success and on failure; the caller must not use or free them
// afterwards. The policy lives in _pclPolicyTree until the next call or the destructor, the name
// list in gpclLastObjects.
const char* Main_ClientInterface::perform_policy(KPOLICY_BUFFER* pPolicy, list_mgr* pclObjects) {
  static const char kFn[] = "Main_ClientInterface::perform_policy";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  HC_THIS_LINE();
  _pclPolicyIdList = nullptr;
  if (pPolicy == nullptr || pclObjects == nullptr) {
    delete pPolicy;
    DestroyList(pclObjects);
    return "LIST_MGR: Null List";
  }
  const char* e = pclObjects->first();
  void* pvName = nullptr;
  if (e == nullptr) e = pclObjects->current(&pvName);
  if (e != nullptr) {
    delete pPolicy;
    DestroyList(pclObjects);
    return e;
  }
  // Copied as text, because the list that holds the previous name may be destroyed before the
  // comparison below.
  std::string strPrevious;
  if (gpclLastObjects != nullptr && gpclLastObjects->first() == nullptr) {
    void* pv = nullptr;
    if (gpclLastObjects->current(&pv) == nullptr && pv != nullptr) strPrevious = static_cast<char*>(pv);
  }
  DestroyTree<KPOLICY_BUFFER>(_pclPolicyTree);
  _pclPolicyTree = new (std::nothrow) kstructure_mgr(1);
  if (_pclPolicyTree == nullptr) {
    delete pPolicy;
    DestroyList(pclObjects);
    return "Insufficent Memory";
  }
  const std::string strFirst = pvName != nullptr ? static_cast<char*>(pvName) : "";
  // A caller may pass the list that is already remembered, which must then survive. From here on
  // the global owns the names, so later error returns free only the policy.
  if (gpclLastObjects != pclObjects) DestroyList(gpclLastObjects);
  gpclLastObjects = pclObjects;
  // The first name alone decides: if it equals the previous one, the old id list is used again,
  // and perform can then keep its expanded entries.
  if (strFirst != strPrevious || gpclLastIds == nullptr) {
    // When the old list is also gpclLastIds, it is left alive until after perform. The new list
    // thus has a different address, which is how perform sees that it must expand again.
    if (gpclLastIds != _pclIdList) DestroyList(_pclIdList);
    _pclIdList = nullptr;
    e = get_id_list(_pclObjectTree, &_pclIdList, kObjectRecordSize, pclObjects);
    if (e != nullptr) {
      delete pPolicy;
      return e;
    }
  } else {
    _pclIdList = gpclLastIds;
  }
  // Ownership of the policy changes here. On failure it is freed by hand; after success the tree
  // frees it, so the returns below leave it alone.
  e = _pclPolicyTree->add(0, 1, pPolicy);
  if (e != nullptr) {
    delete pPolicy;
    return e;
  }
  _pclPolicyIdList = new (std::nothrow) list_mgr(0, DeletePair);
  auto* pPair = new (std::nothrow) IdPair{0, 1};
  if (_pclPolicyIdList == nullptr || pPair == nullptr) {
    delete pPair;
    DestroyList(_pclPolicyIdList);
    return "Insufficent Memory";
  }
  _pclPolicyIdList->append_key(1, pPair);
  e = perform();
  DestroyList(_pclPolicyIdList);
  // The previous id list can go only now, after perform has compared the two pointers.
  if (gpclLastIds != _pclIdList) DestroyList(gpclLastIds);
  gpclLastIds = _pclIdList;
  return e;
}

// Turns names into object records under id 1 and appends an id pair for each record made. The list
// in *ppclOut is created with the first pair, so a null result there means that no name led to a
// record.
const char* Main_ClientInterface::get_id_list(kstructure_mgr* pclTree, list_mgr** ppclOut,
                                              uint32_t uiRecordSize, list_mgr* pclNames) {
  static const char kFn[] = "Main_ClientInterface::get_id_list";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  HC_THIS_LINE();
  if (pclNames == nullptr) return "LIST_MGR: Null List";
  if (pclTree == nullptr) return "Insufficent Memory";
  for (const char* r = pclNames->first(); r == nullptr; r = pclNames->next()) {
    void* pv = nullptr;
    const char* e = pclNames->current(&pv);
    if (e != nullptr) return e;
    // The size serves as a selector for the kind of record, not as a length. With a size other
    // than kObjectRecordSize the loop reads the names but makes nothing.
    if (uiRecordSize != kObjectRecordSize || pv == nullptr) continue;
    const char* pcName = static_cast<const char*>(pv);
    auto* pObject = new (std::nothrow) KOBJ_BUFFER;
    if (pObject == nullptr) continue;  // skipped; the caller's error text stays as it was
    pObject->Clear();
    Utf8CopyCut(pObject->KOBJ_T_NAME, 65, pcName);
    Utf8CopyCut(pObject->KOBJ_R_DATA.KOBJ_T_DEVICE, 65, pcName);
    Utf8CopyCut(pObject->KOBJ_R_DATA.KOBJ_T_ENTRY, 255, pcName);
    // Makes object_class report 4 for the record, the one class whose policies walk_policy_list
    // runs.
    pObject->KOBJ_R_DATA.KOBJ_B_FLAGS.TurnFlagOn(kObjClassWindowsNT);
    pObject->KOBJ_L_OID = 1;
    pObject->KOBJ_L_PARENT_ID = 0;
    // Every name gets record id 1: a record already there is replaced, and
    // freed here, since the tree keeps its data.
    void* pvOld = nullptr;
    if (pclTree->find(1, &pvOld) == nullptr && pvOld != nullptr) delete static_cast<KOBJ_BUFFER*>(pvOld);
    e = pclTree->add(0, 1, pObject);
    if (e != nullptr) {
      delete pObject;
      return e;
    }
    if (*ppclOut == nullptr) {
      *ppclOut = new (std::nothrow) list_mgr(0, DeletePair);
      if (*ppclOut == nullptr) return "Insufficent Memory";
    }
    auto* pPair = new (std::nothrow) IdPair{0, 1};
    if (pPair == nullptr) return "Insufficent Memory";
    (*ppclOut)->append_key(1, pPair);
  }
  return nullptr;
}

const char* Main_ClientInterface::perform() {
  static const char kFn[] = "Main_ClientInterface::perform";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  HC_THIS_LINE();
  // An unchanged id list pointer means the entries from the last run still apply. Otherwise the
  // old ones are freed first, because get_object_list overwrites the pointer.
  if (_pclIdList != gpclLastIds || _pclExpanded == nullptr) {
    DestroyList(_pclExpanded);
    const char* e = get_object_list(_pclObjectTree, _pclIdList, &_pclExpanded, TreeKind::kObjects);
    if (e != nullptr) return e;
  }
  if (_pclExpanded == nullptr) return "LIST_MGR: Null List";
  const int32_t n = list_mgr::count(_pclExpanded);
  if (n == 0) return _pclExpanded->first();
  for (int32_t i = 0; i < n; ++i) {
    // The position is sought again from the start for each entry, so it does not matter where the
    // calls below leave the list's cursor. For i = 2 that is first, next, next.
    _pclExpanded->first();
    for (int32_t j = 0; j < i; ++j) _pclExpanded->next();
    void* pv = nullptr;
    const char* e = _pclExpanded->current(&pv);
    if (e != nullptr) return e;
    // Borrowed from _pclExpanded and read by walk_policy_list, so it has to be set before that
    // call.
    _pclCurrentEntry = static_cast<object_entry*>(pv);
    e = walk_policy_list(_pclPolicyIdList);
    if (e != nullptr) return e;
  }
  return nullptr;
}

// Runs the listed policies against _pclCurrentEntry. The policies are collected first and then run
// in order; the first error ends the walk, and through perform also the remaining objects.
const char* Main_ClientInterface::walk_policy_list(list_mgr* pclPolicyIds) {
  static const char kFn[] = "Main_ClientInterface::walk_policy_list";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  HC_THIS_LINE();
  list_mgr* pclPolicies = nullptr;
  // Policy records are always leaves: their bytes are never read as an
  // object's container flags, so a To list of any length cannot change the
  // expansion.
  const char* e = get_object_list(_pclPolicyTree, pclPolicyIds, &pclPolicies, TreeKind::kPolicies);
  if (e != nullptr) {
    DestroyList(pclPolicies);
    return e;
  }
  if (list_mgr::count(pclPolicies) == 0) {
    DestroyList(pclPolicies);
    return "LIST_MGR: Empty List";
  }
  // Holds pointers to records owned by _pclPolicyTree, so destroying pclPolicies does not affect
  // them.
  std::vector<KPOLICY_BUFFER*> vPolicies;
  for (const char* r = pclPolicies->first(); r == nullptr; r = pclPolicies->next()) {
    void* pv = nullptr;
    if (pclPolicies->current(&pv) != nullptr || pv == nullptr) continue;
    list_mgr* pclMembers = static_cast<object_entry*>(pv)->members;
    if (pclMembers == nullptr) continue;
    for (const char* m = pclMembers->first(); m == nullptr; m = pclMembers->next()) {
      void* pvPolicy = nullptr;
      if (pclMembers->current(&pvPolicy) == nullptr && pvPolicy != nullptr)
        vPolicies.push_back(static_cast<KPOLICY_BUFFER*>(pvPolicy));
    }
  }
  for (KPOLICY_BUFFER* pPolicy : vPolicies) {
    if (_pclCurrentEntry == nullptr) break;
    char acObjectName[68];
    Utf8CopyCut(acObjectName, sizeof acObjectName, _pclCurrentEntry->name);
    const uint32_t uiClass = _pclCurrentEntry->obj_class;
    if (uiClass == 1 || uiClass == 2) continue;
    if (uiClass != 4) continue;  // unsupported object type: skipped
    // Reached only for class 4. A type not listed here is an error that stops the whole run,
    // unlike an unsupported object class, which is just skipped.
    switch (pPolicy->KPOL_HEADER.type) {
      case 20: case 21: case 13: case 12: case 11: case 14: case 7: case 10: case 8: case 9:
        break;
      default:
        DestroyList(pclPolicies);
        return "Policy type does not match object type.";
    }
    // A fresh list per policy, so names left by one policy are not handled again with the next.
    // Its elements are freed with delete[] and must be allocated to match.
    auto* pclLinked = new (std::nothrow) list_mgr(0, DeleteText);
    if (pclLinked == nullptr) {
      DestroyList(pclPolicies);
      return "MainCLientInter:: Insufficent Memory";
    }
    // Created when first needed, then kept for later policies and runs until the destructor frees
    // it.
    if (_pclEngine == nullptr) {
      _pclEngine = new (std::nothrow) PolicyEngineNT;
      if (_pclEngine == nullptr) {
        DestroyList(pclLinked);
        DestroyList(pclPolicies);
        return "MainCLientInter:: Insufficent Memory";
      }
    }
    e = _pclEngine->manager(pPolicy, _pclServers, pclPolicyIds, _pclCurrentEntry, acObjectName,
                            _pclObjectMgr, pclLinked, _iEngineMode);
    // The result is dropped on purpose of flow: an error text from the linked names does not fail
    // a policy that itself succeeded.
    if (e == nullptr) ProcessLinkedPolicies(pclLinked);
    DestroyList(pclLinked);
    if (e != nullptr) {
      DestroyList(pclPolicies);
      return e;
    }
  }
  DestroyList(pclPolicies);
  return nullptr;
}

const char* Main_ClientInterface::ProcessLinkedPolicies(list_mgr* pclLinked) {
  static const char kFn[] = "Main_ClientInterface::ProcessLinkedPolicies";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  HC_THIS_LINE();
  if (pclLinked == nullptr) return "LIST_MGR: Null List";
  const char* e = pclLinked->first();
  if (e != nullptr) return e;
  // Names make object records only; linked policies are not looked up, so
  // none runs (nothing is walked for an absent list).
  list_mgr* pclOut = nullptr;
  e = get_id_list(_pclPolicyTree, &pclOut, kPolicyRecordSize, pclLinked);
  // With kPolicyRecordSize no pairs are made, so pclOut stays null and a successful pass over the
  // names still ends in this text.
  if (e == nullptr) e = pclOut == nullptr ? "LIST_MGR: Empty List" : nullptr;
  DestroyList(pclOut);
  return e;
}

}  // namespace hc
