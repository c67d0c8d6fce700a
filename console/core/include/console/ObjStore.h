// The object store of a Configure window: one tree of nodes (the root, the
// connected computers, their quota objects and each object's quota
// entries), built from the records that GVCli enumerations return. Every
// node is addressed by a numeric id; views keep ids, never node pointers,
// and look nodes up with ObjStore::Find each time. The parent and child
// links are kept by an hc::kstructure_mgr; lists handed out are
// hc::list_mgr lists (key = node id, data = node) that keep their elements.
// Used on the user-interface thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gv/GravonelBaseDbRec.h"
#include "hc/kstructure_mgr.h"
#include "hc/list_mgr.h"

// The kinds of node, one bit each.
enum eObjNodeKind : uint32_t {
  eRootNode = 2,           // the tree root "Objects", parent id 0
  eComputerNode = 4,       // a computer, under the root
  eObjectNode = 8,         // a quota object, under its computer
  eDefaultEntryNode = 16,  // the object's general entry (eNoFileOwner set)
  eOwnerEntryNode = 32,    // the entry of one owner
};

// One node. The creator fills it and hands it to the store, which owns it
// from then on; the node owns its record.
class ObjNode {
 public:
  static constexpr size_t kComputerSize = 16;  // 15 characters and a zero
  static constexpr size_t kObjectSize = 260;

  ObjNode() = default;
  // Frees the record the node holds.
  ~ObjNode();
  ObjNode(const ObjNode&) = delete;
  ObjNode& operator=(const ObjNode&) = delete;

  void SetId(uint32_t id) { id_ = id; }
  uint32_t GetId() const { return id_; }
  void SetParentId(uint32_t id) { parentId_ = id; }
  uint32_t GetParentId() const { return parentId_; }
  void SetKind(uint32_t kind) { kind_ = kind; }
  uint32_t GetKind() const { return kind_; }
  // Copies the name, cut to 15 characters; null empties it.
  void SetComputer(const char* computer);
  const char* GetComputer() const { return computer_; }
  // Copies the name, cut to 259 characters; null empties it.
  void SetObject(const char* object);
  const char* GetObject() const { return object_; }
  // Takes over record; a record held before is freed.
  void SetRecord(gv::GravonelBaseDbRec* record);
  gv::GravonelBaseDbRec* GetRecord() const { return record_; }
  // Hands the record back to the caller; the node then holds none.
  gv::GravonelBaseDbRec* TakeRecord();
  void SetTreeItem(uint32_t item) { treeItem_ = item; }
  uint32_t GetTreeItem() const { return treeItem_; }

 private:
  uint32_t id_ = 0;
  uint32_t parentId_ = 0;
  uint32_t kind_ = 0;
  char computer_[kComputerSize] = {};
  char object_[kObjectSize] = {};
  gv::GravonelBaseDbRec* record_ = nullptr;
  uint32_t treeItem_ = 0;
};

// Results that are texts are null for success, else an error text: one of
// the store's texts below or a text of the tree manager.
class ObjStore {
 public:
  static constexpr const char kNoMemory[] = "Error: Insufficient memory";
  static constexpr const char kNoNode[] = "Error: Unable to find the node data";
  static constexpr uint32_t kRootId = 1;

  ObjStore() = default;
  // Frees whatever ObjStore::Free has not freed yet.
  ~ObjStore();
  ObjStore(const ObjStore&) = delete;
  ObjStore& operator=(const ObjStore&) = delete;

  // Makes the tree manager and the root node (id 1, kind eRootNode). A
  // second call changes nothing.
  const char* CreateRoot();

  // Adds a computer node under the root and, below it, the records of the
  // list (gv::GravonelBaseDbRec pointers in the server's enumeration order):
  // one object node for each run of records with the same mapped name
  // (compared ignoring case), and under it one entry node per record
  // (eDefaultEntryNode for a general entry, else eOwnerEntryNode). Every
  // record's texts are closed within their fields first. On success the
  // nodes own the records (the caller deletes the list without them). On
  // failure nothing is left behind: the computer and every node made for it
  // are removed again and every record stays the caller's, in its list, to
  // be freed once by the caller.
  const char* AddComputer(const char* computer, hc::list_mgr* records);

  // The node whose children the views show (id 0 of GetChildren).
  void SetCurrent(uint32_t id) { currentId_ = id; }
  uint32_t GetCurrent() const { return currentId_; }

  // Appends (child id, child node) for each child of id (0: the current
  // id), in the order they were added. With *list null a new list that
  // keeps its elements is made and handed out; the caller deletes it (the
  // nodes stay the store's). A node without children gives the tree
  // manager's text and an empty list.
  const char* GetChildren(hc::list_mgr** list, uint32_t id);

  // The node of id, or null.
  ObjNode* Find(uint32_t id);

  // Removes a node: a root, computer or object node with everything below
  // it, an entry node alone; each freed with its record. kNoNode for an id
  // that no node has; another kind value does nothing.
  const char* Delete(uint32_t id);

  // Adds a node the caller has filled (kind, names, record) under parentId.
  // Under an object node, a child holding the same owner (ignoring case; the
  // general entries' empty owners match) takes over the new node's record
  // and the new node is freed: that child's id is returned. Otherwise the
  // node gets the next id and is added; its id is returned. 0 on failure
  // (no such parent, or the tree manager failed): the node is still the
  // caller's.
  uint32_t AddNode(uint32_t parentId, ObjNode* node);

  // Frees every node with its record, then the tree manager.
  void Free();

  // The id the next node will take.
  uint32_t NextId() const { return nextId_; }

 private:
  hc::kstructure_mgr* tree_ = nullptr;
  uint32_t nextId_ = 1;
  uint32_t currentId_ = 0;
};
