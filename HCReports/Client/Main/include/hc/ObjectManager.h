// object_mgr: the engine's access to the objects of servers. Runs one kind
// of request for every member of an object entry through SRVCOM::Get,
// gathers the results into lists or file-header trees, and keeps the results
// of most request kinds for the current entry, so the reports of one run ask
// a server once.
//
// Results are null for success or an error text (the static error text).
// Lists and trees handed back stay owned by the manager unless a function
// says otherwise.
//
// Not safe across threads: one manager per client interface, used on the
// engine's thread.
#pragma once

#include <cstdint>

#include "hc/ObjectRecords.h"
#include "hc/list_mgr.h"

namespace hc {

class kstructure_mgr;
class Server_Communication_interface;
class NT_ClientFileHeader;

// An object with its member object records (one KOBJ_BUFFER per member,
// each with its key), as the object-list expansion builds it.
struct object_entry {
  char name[1024] = {};
  uint32_t record_id = 0;
  uint32_t obj_class = 0;
  list_mgr* members = nullptr;  // owned by whoever built the entry
};

// The results of one node: the member record whose request made them (not
// owned) and the result list (owned).
struct OBJLISTSTRUCT {
  OBJLISTSTRUCT(KOBJ_BUFFER* pObject, list_mgr* pList) : pclObject(pObject), pclList(pList) {}
  // Makes the list free its elements and destroys it.
  ~OBJLISTSTRUCT();
  OBJLISTSTRUCT(const OBJLISTSTRUCT&) = delete;
  OBJLISTSTRUCT& operator=(const OBJLISTSTRUCT&) = delete;
  // Element destructor of lists of OBJLISTSTRUCT.
  static void Deallocate(void** ppv);

  KOBJ_BUFFER* pclObject;
  list_mgr* pclList;
};

// One name-cache entry (3,072 bytes): id, name, node.
struct NameCacheEntry {
  char id[1024];
  char name[1024];
  char node[1024];
};
static_assert(sizeof(NameCacheEntry) == 3072);

inline constexpr char kAnyNode[] = "<NONE>";

class object_mgr {
 public:
  static constexpr int kSlots = 15;

  object_mgr();
  ~object_mgr();
  object_mgr(const object_mgr&) = delete;
  object_mgr& operator=(const object_mgr&) = delete;

  // The central request function: runs uiCode for pEntry's members and puts
  // the result list (for request 4 the list of trees) in *ppvResult.
  const char* get(Server_Communication_interface* pCache, object_entry* pEntry, uint32_t uiCode,
                  void** ppvResult, const char* pcData, int32_t iDataLength);
  // One request for one member, into a new container (a tree for 4, 5 and
  // 35, else a list that keeps its elements) given to the caller.
  const char* scanobj(Server_Communication_interface* pCache, KOBJ_BUFFER* pObject,
                      uint32_t uiCode, void** ppvResult, const char* pcData, int32_t iDataLength);
  const char* get_kstructure(Server_Communication_interface* pCache, object_entry* pEntry,
                             uint32_t uiCode, list_mgr* pclList, const char* pcData,
                             int32_t iDataLength);
  const char* kstruct_to_list(Server_Communication_interface* pCache, object_entry* pEntry,
                              uint32_t uiCode, list_mgr* pclList, const char* pcData,
                              int32_t iDataLength);
  const char* get_list(Server_Communication_interface* pCache, object_entry* pEntry,
                       uint32_t uiCode, list_mgr* pclList, const char* pcData,
                       int32_t iDataLength);
  const char* get_list_of_lists(Server_Communication_interface* pCache, object_entry* pEntry,
                                uint32_t uiCode, list_mgr* pclList, const char* pcData,
                                int32_t iDataLength);

  // The name of a client file header of class uiClass (1 OpenVMS, 4 NT);
  // null for other classes or a null header.
  static const char* getfilename(const void* pvHeader, uint32_t uiClass);
  // Server-side paths of uiId in pclTree into *ppcText (a new 1,024-byte
  // buffer when it holds none, freed by the caller with delete[]). A path
  // that would not fit 1,023 characters is refused, never cut.
  const char* getpath(uint32_t uiId, kstructure_mgr* pclTree, char** ppcText);
  const char* getdirpath(uint32_t uiId, kstructure_mgr* pclTree, char** ppcText);

  static const char* GetFirstObjectInList(object_entry* pEntry, KOBJ_BUFFER** ppObject);

  // Whether the file headers of requests 4 and 5 must carry the access-list
  // mark (the default). Without it the server reads no access lists; kept
  // trees made without marks are made again when marks are wanted.
  void SetAccessListMarks(bool bWanted) { _bAccessListMarks = bWanted; }
  bool AccessListMarks() const { return _bAccessListMarks; }

  list_mgr* Slot(int i) const { return (i >= 0 && i < kSlots) ? _apclSlots[i] : nullptr; }
  uint32_t CurrentRecordId() const { return _uiCurrentId; }
  // Counts the times the kept results were dropped: trees and headers handed
  // out before stay valid while it stays the same.
  uint32_t Generation() const { return _uiGeneration; }

 private:
  void ClearSlots();
  const char* NameCache(Server_Communication_interface* pCache, object_entry* pEntry,
                        uint32_t uiCode, int iSlot, void** ppvResult, const char* pcData,
                        int32_t iDataLength);
  const char* ReverseLookup(Server_Communication_interface* pCache, object_entry* pEntry,
                            void** ppvResult, const char* pcData, int32_t iDataLength);
  const char* PerNode(Server_Communication_interface* pCache, object_entry* pEntry,
                      uint32_t uiCode, int iSlot, void** ppvResult, const char* pcData,
                      int32_t iDataLength);
  const char* BuildPath(uint32_t uiId, kstructure_mgr* pclTree, char** ppcText, bool bDir);

  list_mgr* _apclSlots[kSlots] = {};
  uint32_t _uiCurrentClass = 0;
  char _acCurrentName[1024] = {};
  uint32_t _uiCurrentId = 0;
  bool _bHaveCurrent = false;
  uint32_t _uiGeneration = 0;
  bool _bAccessListMarks = true;
  bool _bTreesHaveMarks = true;  // what the kept trees (slots 0 and 1) were made with
};

}  // namespace hc
