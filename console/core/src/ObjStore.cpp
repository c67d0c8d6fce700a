// The object store of a Configure window.
#include "console/ObjStore.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

// Zeroing the whole field first guarantees a terminator after the at most size - 1 bytes copied,
// and leaves no remains of a longer old text. Null text empties the field; size must be at least
// 1.
void CopyBounded(char* field, size_t size, const char* text) {
  memset(field, 0, size);
  if (text) memcpy(field, text, strnlen(text, size - 1));
}

// Frees every node of a list of (id, node) pairs.
void FreeNodes(hc::list_mgr* list) {
  // The list itself stays the caller's to delete. Each node's destructor also frees the record it
  // holds.
  if (!list) return;
  int count = list->count();
  list->first();
  for (int i = 0; i < count; ++i, list->next()) {
    void* data = nullptr;
    // The list and tree calls return null for success and an error text otherwise, so a node is
    // deleted only when it was really read.
    if (list->current(&data) == nullptr) delete static_cast<ObjNode*>(data);
  }
}

}  // namespace

ObjNode::~ObjNode() { delete record_; }

void ObjNode::SetComputer(const char* computer) { CopyBounded(computer_, sizeof computer_, computer); }

void ObjNode::SetObject(const char* object) { CopyBounded(object_, sizeof object_, object); }

void ObjNode::SetRecord(gv::GravonelBaseDbRec* record) {
  // Setting the record already held must not free it, hence the comparison before the delete.
  if (record_ != record) delete record_;
  record_ = record;
}

// Ownership passes to the caller, and the node's destructor then has nothing to free.
gv::GravonelBaseDbRec* ObjNode::TakeRecord() {
  gv::GravonelBaseDbRec* record = record_;
  record_ = nullptr;
  return record;
}

ObjStore::~ObjStore() { Free(); }

const char* ObjStore::CreateRoot() {
  // An existing tree counts as success, so calling this again does not replace it.
  if (tree_) return nullptr;
  // The nothrow form covers only the allocation of the object itself; its constructor can still
  // throw, which is caught here.
  try {
    tree_ = new (std::nothrow) hc::kstructure_mgr(1, nullptr);
  } catch (const std::bad_alloc&) {
    tree_ = nullptr;
  }
  if (!tree_) return kNoMemory;
  tree_->_uiRootId = 0;
  tree_->_cCheckLoops = 0;
  CopyBounded(tree_->_pcPath, sizeof tree_->_pcPath, "Gravonel Objects");
  auto* root = new (std::nothrow) ObjNode();
  if (!root) return kNoMemory;
  root->SetId(nextId_);
  root->SetParentId(0);
  root->SetKind(eRootNode);
  if (const char* rc = tree_->add(0, root->GetId(), root)) {
    delete root;
    return rc;
  }
  ++nextId_;
  return nullptr;
}

// Builds computer, object and entry levels from the records. On success the entry nodes own the
// records; on failure every record still belongs to the caller. The list object is not deleted in
// either case.
const char* ObjStore::AddComputer(const char* computer, hc::list_mgr* records) {
  if (!tree_ || !Find(kRootId)) return kNoNode;
  int count = records ? records->count() : 0;
  // Room to remember every node made, so a failure can take them back
  // without allocating.
  std::vector<ObjNode*> made;
  try {
    // One computer node plus at most one object and one entry per record: three records need room
    // for 7. With names A, a, B only 6 are used, as the first two share an object node.
    made.reserve(1 + 2 * static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }

  auto* node = new (std::nothrow) ObjNode();
  if (!node) return kNoMemory;
  node->SetId(nextId_++);
  node->SetParentId(kRootId);
  node->SetKind(eComputerNode);
  node->SetComputer(computer);
  if (const char* rc = tree_->add(kRootId, node->GetId(), node)) {
    delete node;
    return rc;
  }
  const uint32_t computerId = node->GetId();
  made.push_back(node);
  if (count == 0) return nullptr;

  const char* rc = nullptr;
  ObjNode* object = nullptr;
  records->first();
  for (int i = 0; i < count && !rc; ++i, records->next()) {
    void* data = nullptr;
    if (records->current(&data) != nullptr || !data) continue;
    auto* record = static_cast<gv::GravonelBaseDbRec*>(data);
    // The texts must be terminated before the name is compared and copied below.
    record->TerminateTexts();
    const char* name = record->GetMappedName();
    // Only the latest object node is compared, ignoring case, so records of one name must be
    // adjacent in the list to share a node. The order A, B, A gives three object nodes.
    if (!object || strncasecmp(name, object->GetObject(), gv::GravonelBaseDbRec::kMappedNameSize) != 0) {
      object = new (std::nothrow) ObjNode();
      if (!object) {
        rc = kNoMemory;
        break;
      }
      object->SetId(nextId_++);
      object->SetParentId(computerId);
      object->SetKind(eObjectNode);
      object->SetComputer(computer);
      object->SetObject(name);
      if ((rc = tree_->add(computerId, object->GetId(), object)) != nullptr) {
        delete object;
        break;
      }
      made.push_back(object);
    }
    auto* entry = new (std::nothrow) ObjNode();
    if (!entry) {
      rc = kNoMemory;
      break;
    }
    entry->SetId(nextId_++);
    entry->SetParentId(object->GetId());
    entry->SetKind(record->IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner) ? eDefaultEntryNode
                                                                               : eOwnerEntryNode);
    entry->SetComputer(computer);
    entry->SetObject(name);
    entry->SetRecord(record);
    if ((rc = tree_->add(object->GetId(), entry->GetId(), entry)) != nullptr) {
      // The entry already holds the record, so it must let go before it is deleted, or the
      // caller's record would be freed with it. This entry is not yet in made, so the clean-up
      // below would miss it.
      entry->TakeRecord();
      delete entry;
      break;
    }
    made.push_back(entry);
  }
  if (!rc) return nullptr;

  // Take back everything made for this computer; the records stay the
  // caller's.
  for (ObjNode* n : made) n->TakeRecord();
  // The subtree is removed by its id before the nodes are deleted, so the tree does not keep
  // entries for freed nodes.
  tree_->deltree(computerId);
  for (ObjNode* n : made) delete n;
  return rc;
}

// A null *list is filled with a new list that the caller must delete, even when an error is
// returned afterwards. An id of 0 stands for currentId_.
const char* ObjStore::GetChildren(hc::list_mgr** list, uint32_t id) {
  if (!list) return kNoNode;
  if (!*list) {
    *list = new (std::nothrow) hc::list_mgr(1, nullptr);
    if (!*list) return kNoMemory;
  }
  if (!tree_) return kNoNode;
  if (id == 0) id = currentId_;
  return tree_->getobj(id, list);
}

ObjNode* ObjStore::Find(uint32_t id) {
  if (!tree_ || id == 0) return nullptr;
  void* data = nullptr;
  if (tree_->find(id, &data) != nullptr) return nullptr;
  return static_cast<ObjNode*>(data);
}

const char* ObjStore::Delete(uint32_t id) {
  ObjNode* node = Find(id);
  if (!node) return kNoNode;
  switch (node->GetKind()) {
    case eRootNode:
    case eComputerNode:
    case eObjectNode: {
      hc::list_mgr* below = nullptr;
      // The pointers below this node are collected first, because after deltree they could no
      // longer be found through the tree. The node itself is freed separately.
      if (const char* rc = tree_->gettree(id, &below)) {
        // Nothing is removed when the subtree cannot be collected.
        delete below;
        return rc;
      }
      FreeNodes(below);
      delete below;
      delete node;
      return tree_->deltree(id);
    }
    case eDefaultEntryNode:
    case eOwnerEntryNode: {
      if (const char* rc = tree_->del(id)) return rc;  // still in the tree: kept
      delete node;
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// Returns the id under which the data now lives, or 0 on failure, when the node stays the
// caller's. After success the caller must not use its pointer again, since a merge deletes the
// node.
uint32_t ObjStore::AddNode(uint32_t parentId, ObjNode* node) {
  if (!node) return 0;
  ObjNode* parent = Find(parentId);
  if (!parent) return 0;
  gv::GravonelBaseDbRec* record = node->GetRecord();
  if (record) record->TerminateTexts();
  if (parent->GetKind() == eObjectNode && record) {
    hc::list_mgr* children = nullptr;
    GetChildren(&children, parentId);
    if (children) {
      const char* owner = record->GetFileOwner();
      ObjNode* match = nullptr;
      int count = children->count();
      children->first();
      for (int i = 0; i < count && !match; ++i, children->next()) {
        void* data = nullptr;
        if (children->current(&data) != nullptr || !data) continue;
        auto* child = static_cast<ObjNode*>(data);
        gv::GravonelBaseDbRec* held = child->GetRecord();
        if (held && strncasecmp(held->GetFileOwner(), owner, gv::GravonelBaseDbRec::kFileOwnerSize) == 0)
          match = child;
      }
      delete children;
      if (match) {
        // An entry with the same owner, ignoring case, is updated in place: adding "ANN" beside
        // "Ann" frees the old record, moves the new one in and returns the existing node's id. No
        // new id is used.
        match->SetRecord(node->TakeRecord());
        delete node;
        return match->GetId();
      }
    }
  }
  uint32_t id = nextId_++;
  node->SetId(id);
  node->SetParentId(parentId);
  if (tree_->add(parentId, id, node) != nullptr) return 0;
  return id;
}

void ObjStore::Free() {
  if (!tree_) return;
  hc::list_mgr* all = nullptr;
  // Asking for the tree below 0 includes the root, which was added under parent 0. The nodes are
  // freed while the tree can still list them.
  if (tree_->gettree(0, &all) == nullptr) FreeNodes(all);
  delete all;
  delete tree_;
  // Makes a second call, such as the one from the destructor, do nothing.
  tree_ = nullptr;
}
