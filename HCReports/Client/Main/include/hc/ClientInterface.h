// Main_ClientInterface: runs policy records against file-system objects. It
// keeps an object tree and a policy tree, turns the caller's object names
// into object records, expands objects and policies into the leaves a policy
// applies to, and hands every (policy, object) pair to the policy engine.
//
// Results are null for success or an error text (the static error text).
// Not safe across threads and not reentrant: the last-run record is
// library-wide; one caller at a time.
#pragma once

#include <cstdint>

#include "hc/ObjectManager.h"
#include "hc/list_mgr.h"

namespace hc {

class kstructure_mgr;
class Server_Communication_interface;
class PolicyEngineNT;
struct KPOLICY_BUFFER;

// Element of the id lists: the parent id and the record id of a tree record.
struct IdPair {
  uint32_t parent_id;
  uint32_t record_id;
};

// Element destructor of expanded lists: destroys the entry (and its members
// list, which never owns its records) and frees it.
void object_entry_deleter(void** ppvEntry);

// What a tree holds: object records are tested for their container flags;
// policy records are always leaves, whatever bytes lie where an object's
// flags would be.
enum class TreeKind { kObjects, kPolicies };

// Expands the pairs of pclIds (may be null) from pclTree into a new list of
// object entries (*ppclOut, owning its entries). Null, or the error text.
const char* get_object_list(kstructure_mgr* pclTree, list_mgr* pclIds, list_mgr** ppclOut,
                            TreeKind eKind = TreeKind::kObjects);

// The class of an object record: 1 OpenVMS, 2 Unix, 4 Windows NT/95, else 0.
uint32_t object_class(const KOBJ_BUFFER* pObject);

class Main_ClientInterface {
 public:
  static constexpr uint32_t kObjectRecordSize = 860;
  static constexpr uint32_t kPolicyRecordSize = 72695;

  Main_ClientInterface();
  ~Main_ClientInterface();
  Main_ClientInterface(const Main_ClientInterface&) = delete;
  Main_ClientInterface& operator=(const Main_ClientInterface&) = delete;

  // Runs pPolicy on the objects named in pclObjects (a list of texts).
  // Takes over both: the policy into the policy tree, the list into the
  // last-run record.
  const char* perform_policy(KPOLICY_BUFFER* pPolicy, list_mgr* pclObjects);
  // Runs the policy id list on every entry of the expanded object list.
  const char* perform();
  // Runs each policy of pclPolicyIds on the current object entry.
  const char* walk_policy_list(list_mgr* pclPolicyIds);
  // Runs the linked policies a policy run collected (none can be found:
  // names make object records only).
  const char* ProcessLinkedPolicies(list_mgr* pclLinked);
  // Makes records from names: object records for uiRecordSize 860, nothing
  // for any other size. *ppclOut gets a new id list on the first record.
  const char* get_id_list(kstructure_mgr* pclTree, list_mgr** ppclOut, uint32_t uiRecordSize,
                          list_mgr* pclNames);

  object_entry* CurrentEntry() const { return _pclCurrentEntry; }
  list_mgr* ExpandedObjects() const { return _pclExpanded; }
  kstructure_mgr* ObjectTree() const { return _pclObjectTree; }
  Server_Communication_interface* Servers() const { return _pclServers; }
  object_mgr* ObjectManager() const { return _pclObjectMgr; }

 private:
  Server_Communication_interface* _pclServers = nullptr;
  kstructure_mgr* _pclPolicyTree = nullptr;
  kstructure_mgr* _pclObjectTree = nullptr;
  list_mgr* _pclIdList = nullptr;
  list_mgr* _pclPolicyIdList = nullptr;
  list_mgr* _pclExpanded = nullptr;
  object_entry* _pclCurrentEntry = nullptr;
  object_mgr* _pclObjectMgr = nullptr;
  PolicyEngineNT* _pclEngine = nullptr;
  int32_t _iEngineMode = 2;
};

}  // namespace hc
