#include "hc/tree23.h"

#include <new>

#include "hc/ErrorState.h"

namespace hc {

// A leaf holds one pair; an inner node two or three children (four for a
// moment while it is being split, one while it is being mended).
struct tree23_node {
  bool leaf = false;
  uint32_t key = 0;       // leaf: its key
  void* data = nullptr;   // leaf: its data
  int n = 0;              // inner: number of children
  tree23_node* child[4] = {};
  uint32_t low[4] = {};   // inner: smallest key of each child's subtree
};

namespace {

// Returned as they are (constants outlive every caller), never through the
// thread's last error text, which a look-up that finds nothing must not
// replace.
constexpr const char kKeyNotFound[] = "TREE23:Key Not Found";
constexpr const char kDuplicateKey[] = "Duplicate Key";
constexpr const char kTreeEmpty[] = "Tree is empty";
constexpr const char kNoMemory[] = "TREE23:Insufficent Memory";

// A tree of 2^32 keys is at most 32 levels deep; a split per level plus a
// new root is all one insertion can need.
constexpr int kMaxSpareNodes = 34;

uint32_t Smallest(const tree23_node* pclNode) {
  return pclNode->leaf ? pclNode->key : pclNode->low[0];
}

// The last child whose smallest key is not above uiKey; the first when none.
int ChildIndex(const tree23_node* pclNode, uint32_t uiKey) {
  int i = pclNode->n - 1;
  while (i > 0 && pclNode->low[i] > uiKey) --i;
  return i;
}

void InsertChild(tree23_node* pclParent, int iPos, tree23_node* pclChild) {
  for (int j = pclParent->n; j > iPos; --j) {
    pclParent->child[j] = pclParent->child[j - 1];
    pclParent->low[j] = pclParent->low[j - 1];
  }
  pclParent->child[iPos] = pclChild;
  pclParent->low[iPos] = Smallest(pclChild);
  ++pclParent->n;
}

void RemoveChild(tree23_node* pclParent, int iPos) {
  for (int j = iPos; j + 1 < pclParent->n; ++j) {
    pclParent->child[j] = pclParent->child[j + 1];
    pclParent->low[j] = pclParent->low[j + 1];
  }
  --pclParent->n;
  pclParent->child[pclParent->n] = nullptr;
}

// Inner nodes an insertion may need, taken before the tree is touched so
// that a failed allocation leaves the tree as it was. The ones an insertion
// does not use go back to the tree's stash for the next one: most
// insertions split nothing, and allocating and freeing a node per level on
// every insertion cost more than the insertion itself.
class SparePool {
 public:
  explicit SparePool(tree23_node** ppclStash) : _ppclStash(ppclStash) {
    while (*_ppclStash != nullptr && _iCount < kMaxSpareNodes) {
      tree23_node* pclNode = *_ppclStash;
      *_ppclStash = pclNode->child[0];
      pclNode->child[0] = nullptr;
      _apclNodes[_iCount++] = pclNode;
    }
  }
  bool Fill(int iNeeded) {
    for (; _iCount < iNeeded; ++_iCount) {
      _apclNodes[_iCount] = new (std::nothrow) tree23_node;
      if (_apclNodes[_iCount] == nullptr) return false;
    }
    return true;
  }
  // A fresh node: no children, as a new one.
  tree23_node* Take() { return _apclNodes[--_iCount]; }
  ~SparePool() {
    for (int i = 0; i < _iCount; ++i) {
      _apclNodes[i]->child[0] = *_ppclStash;
      *_ppclStash = _apclNodes[i];
    }
  }

 private:
  tree23_node** _ppclStash;
  tree23_node* _apclNodes[kMaxSpareNodes] = {};
  int _iCount = 0;
};

// Moves the last two of four children into a new node and returns it.
tree23_node* Split(tree23_node* pclNode, SparePool* pclPool) {
  tree23_node* pclSibling = pclPool->Take();
  pclSibling->child[0] = pclNode->child[2];
  pclSibling->low[0] = pclNode->low[2];
  pclSibling->child[1] = pclNode->child[3];
  pclSibling->low[1] = pclNode->low[3];
  pclSibling->n = 2;
  pclNode->child[2] = pclNode->child[3] = nullptr;
  pclNode->n = 2;
  return pclSibling;
}

// Inserts below an inner node. Returns false for a duplicate key; a node
// split off this one is given in *ppclSplit.
bool InsertBelow(tree23_node* pclNode, tree23_node* pclLeaf, SparePool* pclPool,
                 tree23_node** ppclSplit) {
  *ppclSplit = nullptr;
  const uint32_t uiKey = pclLeaf->key;
  if (pclNode->child[0]->leaf) {
    int iPos = 0;
    for (; iPos < pclNode->n; ++iPos) {
      if (pclNode->child[iPos]->key == uiKey) return false;
      if (pclNode->child[iPos]->key > uiKey) break;
    }
    for (int j = iPos; j < pclNode->n; ++j) {
      if (pclNode->child[j]->key == uiKey) return false;
    }
    InsertChild(pclNode, iPos, pclLeaf);
  } else {
    int i = ChildIndex(pclNode, uiKey);
    tree23_node* pclChildSplit = nullptr;
    if (!InsertBelow(pclNode->child[i], pclLeaf, pclPool, &pclChildSplit)) return false;
    pclNode->low[i] = Smallest(pclNode->child[i]);
    if (pclChildSplit != nullptr) InsertChild(pclNode, i + 1, pclChildSplit);
  }
  if (pclNode->n == 4) *ppclSplit = Split(pclNode, pclPool);
  return true;
}

// Child iPos of pclParent was left with a single child: borrow from a
// neighbour with three, else merge into a neighbour.
void Mend(tree23_node* pclParent, int iPos) {
  tree23_node* pclChild = pclParent->child[iPos];
  tree23_node* pclLeft = iPos > 0 ? pclParent->child[iPos - 1] : nullptr;
  tree23_node* pclRight = iPos + 1 < pclParent->n ? pclParent->child[iPos + 1] : nullptr;
  if (pclLeft != nullptr && pclLeft->n == 3) {
    InsertChild(pclChild, 0, pclLeft->child[2]);
    RemoveChild(pclLeft, 2);
    pclParent->low[iPos] = Smallest(pclChild);
  } else if (pclRight != nullptr && pclRight->n == 3) {
    InsertChild(pclChild, 1, pclRight->child[0]);
    RemoveChild(pclRight, 0);
    pclParent->low[iPos] = Smallest(pclChild);
    pclParent->low[iPos + 1] = Smallest(pclRight);
  } else if (pclLeft != nullptr) {
    InsertChild(pclLeft, pclLeft->n, pclChild->child[0]);
    delete pclChild;
    RemoveChild(pclParent, iPos);
  } else {
    InsertChild(pclRight, 0, pclChild->child[0]);
    delete pclChild;
    RemoveChild(pclParent, iPos);
    pclParent->low[iPos] = Smallest(pclRight);
  }
}

// Checks one subtree; returns its depth, or -1 after setting *ppcFault.
int CheckNode(const tree23_node* pclNode, uint32_t* puiMin, uint32_t* puiMax,
              uint32_t* puiLeaves, const char** ppcFault) {
  if (pclNode->leaf) {
    *puiMin = *puiMax = pclNode->key;
    ++*puiLeaves;
    return 0;
  }
  if (pclNode->n < 2 || pclNode->n > 3) {
    *ppcFault = "inner node without two or three children";
    return -1;
  }
  int iDepth = -1;
  uint32_t uiPrevMax = 0;
  for (int i = 0; i < pclNode->n; ++i) {
    uint32_t uiMin = 0, uiMax = 0;
    int d = CheckNode(pclNode->child[i], &uiMin, &uiMax, puiLeaves, ppcFault);
    if (d < 0) return -1;
    if (i == 0) {
      iDepth = d;
      *puiMin = uiMin;
    } else if (d != iDepth) {
      *ppcFault = "leaves at different depths";
      return -1;
    } else if (uiMin <= uiPrevMax) {
      *ppcFault = "keys out of order";
      return -1;
    }
    if (pclNode->low[i] != uiMin) {
      *ppcFault = "kept smallest key differs from the subtree's";
      return -1;
    }
    uiPrevMax = uiMax;
  }
  *puiMax = uiPrevMax;
  return iDepth + 1;
}

void WalkNode(const tree23_node* pclNode,
              void (*pfVisit)(uint32_t, void*, void*), void* pvContext) {
  if (pclNode->leaf) {
    pfVisit(pclNode->key, pclNode->data, pvContext);
    return;
  }
  for (int i = 0; i < pclNode->n; ++i) WalkNode(pclNode->child[i], pfVisit, pvContext);
}

}  // namespace

tree23::tree23(int iKeepData, Tree23ElementDestructor pfDestructor)
    : _cDeleteData(iKeepData == 0 ? 1 : 0), _pclRoot(nullptr), _pfDestructor(pfDestructor),
      _uiCount(0), _pclSpare(nullptr) {}

tree23::~tree23() { deltree(); }

void tree23::FreeLeaf(tree23_node* pclLeaf) {
  if (_cDeleteData && pclLeaf->data != nullptr) {
    if (_pfDestructor != nullptr) {
      _pfDestructor(&pclLeaf->data);
    } else {
      ::operator delete(pclLeaf->data);
    }
  }
  delete pclLeaf;
  --_uiCount;
}

void tree23::FreeSubtree(tree23_node* pclNode) {
  if (pclNode->leaf) {
    FreeLeaf(pclNode);
    return;
  }
  for (int i = 0; i < pclNode->n; ++i) FreeSubtree(pclNode->child[i]);
  delete pclNode;
}

const char* tree23::add(uint32_t uiKey, void* pvData) {
  int iDepth = 0;
  for (const tree23_node* p = _pclRoot; p != nullptr && !p->leaf; p = p->child[0]) ++iDepth;
  SparePool clPool(&_pclSpare);
  tree23_node* pclLeaf = new (std::nothrow) tree23_node;
  if (pclLeaf == nullptr || !clPool.Fill(iDepth + 1)) {
    delete pclLeaf;
    return kNoMemory;
  }
  pclLeaf->leaf = true;
  pclLeaf->key = uiKey;
  pclLeaf->data = pvData;

  if (_pclRoot == nullptr) {
    _pclRoot = pclLeaf;
  } else if (_pclRoot->leaf) {
    if (_pclRoot->key == uiKey) {
      delete pclLeaf;
      return kDuplicateKey;
    }
    tree23_node* pclNewRoot = clPool.Take();
    InsertChild(pclNewRoot, 0, _pclRoot);
    InsertChild(pclNewRoot, _pclRoot->key < uiKey ? 1 : 0, pclLeaf);
    _pclRoot = pclNewRoot;
  } else {
    tree23_node* pclSplit = nullptr;
    if (!InsertBelow(_pclRoot, pclLeaf, &clPool, &pclSplit)) {
      delete pclLeaf;
      return kDuplicateKey;
    }
    if (pclSplit != nullptr) {
      tree23_node* pclNewRoot = clPool.Take();
      InsertChild(pclNewRoot, 0, _pclRoot);
      InsertChild(pclNewRoot, 1, pclSplit);
      _pclRoot = pclNewRoot;
    }
  }
  ++_uiCount;
  return nullptr;
}

const char* tree23::find(uint32_t uiKey, void** ppvData) const {
  if (ppvData != nullptr) *ppvData = nullptr;
  const tree23_node* pclNode = _pclRoot;
  if (pclNode == nullptr) return kKeyNotFound;
  while (!pclNode->leaf) pclNode = pclNode->child[ChildIndex(pclNode, uiKey)];
  if (pclNode->key != uiKey || pclNode->data == nullptr) return kKeyNotFound;
  if (ppvData != nullptr) *ppvData = pclNode->data;
  return nullptr;
}

const char* tree23::del(uint32_t uiKey) {
  if (_pclRoot == nullptr) return kTreeEmpty;
  if (_pclRoot->leaf) {
    if (_pclRoot->key == uiKey) {
      FreeLeaf(_pclRoot);
      _pclRoot = nullptr;
    }
    return nullptr;
  }
  // Walk down remembering the way, remove the leaf, then mend upwards.
  tree23_node* apclPath[kMaxSpareNodes];
  int aiIndex[kMaxSpareNodes];
  int iDepth = 0;
  tree23_node* pclNode = _pclRoot;
  while (!pclNode->child[0]->leaf) {
    apclPath[iDepth] = pclNode;
    aiIndex[iDepth] = ChildIndex(pclNode, uiKey);
    pclNode = pclNode->child[aiIndex[iDepth]];
    ++iDepth;
  }
  int iLeaf = 0;
  while (iLeaf < pclNode->n && pclNode->child[iLeaf]->key != uiKey) ++iLeaf;
  if (iLeaf == pclNode->n) return nullptr;
  FreeLeaf(pclNode->child[iLeaf]);
  RemoveChild(pclNode, iLeaf);

  for (int level = iDepth - 1; level >= 0; --level) {
    tree23_node* pclParent = apclPath[level];
    int iPos = aiIndex[level];
    if (pclParent->child[iPos]->n == 1) {
      Mend(pclParent, iPos);
    } else {
      pclParent->low[iPos] = Smallest(pclParent->child[iPos]);
    }
  }
  if (_pclRoot->n == 1) {
    tree23_node* pclOld = _pclRoot;
    _pclRoot = pclOld->child[0];
    delete pclOld;
  }
  return nullptr;
}

void tree23::deltree() {
  if (_pclRoot != nullptr) FreeSubtree(_pclRoot);
  _pclRoot = nullptr;
  _uiCount = 0;
  while (_pclSpare != nullptr) {
    tree23_node* pclNext = _pclSpare->child[0];
    delete _pclSpare;
    _pclSpare = pclNext;
  }
}

void tree23::walk(void (*pfVisit)(uint32_t, void*, void*), void* pvContext) const {
  if (_pclRoot != nullptr && pfVisit != nullptr) WalkNode(_pclRoot, pfVisit, pvContext);
}

const char* tree23::check_invariants() const {
  if (_pclRoot == nullptr) return _uiCount == 0 ? nullptr : "empty tree with a count";
  uint32_t uiMin = 0, uiMax = 0, uiLeaves = 0;
  const char* pcFault = nullptr;
  if (CheckNode(_pclRoot, &uiMin, &uiMax, &uiLeaves, &pcFault) < 0) return pcFault;
  if (uiLeaves != _uiCount) return "leaf count differs from the pair count";
  return nullptr;
}

}  // namespace hc
