/*
 * Keeps one index node in memory as a packed array of items, each a 4-byte number followed by a
 * fixed-size key, in ascending key order. load copies a node image in, and sound then judges its
 * kind and count, which must hold before other methods index the array. Searches and inserts share
 * the order compare defines, and store writes a full node image back.
 */
#include "hc/IdxNode.h"

#include <cstring>

namespace hc {

namespace {

inline uint8_t Fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Compares the texts of two case-insensitive keys within uiWidth bytes.
int CompareNoCaseWidth(const uint8_t* pA, const uint8_t* pB, uint32_t uiWidth) {
  for (uint32_t i = 0; i < uiWidth; ++i) {
    uint8_t a = Fold(pA[i]), b = Fold(pB[i]);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
  return 0;
}

int CompareBytes(const uint8_t* pA, const uint8_t* pB, uint32_t uiLength) {
  int r = std::memcmp(pA, pB, uiLength);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

// A key size of 0 or above the node size gives capacity 0. Members initialise in declaration
// order, so _vItems needs _iCapacity and _uiItemSize declared ahead of it.
IdxNode::IdxNode(uint32_t uiKeySize, bool bCaseInsensitive)
    : _uiKeySize(uiKeySize),
      _uiItemSize(uiKeySize + 4),
      _iCapacity(uiKeySize == 0 || uiKeySize > kIdxNodeSize ? 0 : IdxCapacity(uiKeySize)),
      _bCaseInsensitive(bCaseInsensitive && uiKeySize > 4),
      _vItems(size_t(_iCapacity > 0 ? _iCapacity : 0) * _uiItemSize) {}

void IdxNode::load(const uint8_t* pNode) {
  IsamNodeHeader st;
  std::memcpy(&st, pNode, sizeof st);
  _iLeft = st.iLeft;
  _iRight = st.iRight;
  _sCount = st.sCount;
  _usKind = st.usKind;
  _uiSequence = st.uiSequence;
  _iPosition = -1;
  // A count out of range copies no items but stays in _sCount, where sound() can report it.
  int n = (_sCount >= 0 && _sCount <= _iCapacity) ? _sCount : 0;
  std::memcpy(_vItems.data(), pNode + sizeof st, size_t(n) * _uiItemSize);
}

void IdxNode::store(uint8_t* pNode) {
  ++_uiSequence;
  IsamNodeHeader st{_iLeft, _iRight, _sCount, _usKind, _uiSequence};
  std::memcpy(pNode, &st, sizeof st);
  size_t uiUsed = size_t(_sCount) * _uiItemSize;
  std::memcpy(pNode + sizeof st, _vItems.data(), uiUsed);
  std::memset(pNode + sizeof st + uiUsed, 0, kIdxNodeSize - sizeof st - uiUsed);
}

bool IdxNode::sound(std::string* pWhy) const {
  if (_usKind != kIdxLeaf && _usKind != kIdxInterior) {
    if (pWhy) *pWhy = "unknown node kind " + std::to_string(_usKind);
    return false;
  }
  // A full node is refused too: with capacity 10, counts 0 to 9 pass.
  if (_sCount < 0 || _sCount >= _iCapacity) {
    if (pWhy) *pWhy = "item count " + std::to_string(_sCount) + " outside 0.." + std::to_string(_iCapacity - 1);
    return false;
  }
  if (_usKind == kIdxInterior && _sCount == 0) {
    if (pWhy) *pWhy = "empty interior node";
    return false;
  }
  return true;
}

int IdxNode::compare(const uint8_t* pA, const uint8_t* pB) const {
  if (!_bCaseInsensitive) return CompareBytes(pA, pB, _uiKeySize);
  int r = CompareNoCaseWidth(pA, pB, _uiKeySize - 4);
  return r != 0 ? r : CompareBytes(pA + _uiKeySize - 4, pB + _uiKeySize - 4, 4);
}

// Without bUnique the last 4 bytes are left out, so a 69-byte key matches on 65; keys of 4 bytes
// or fewer are compared whole.
int IdxNode::match(const uint8_t* pA, const uint8_t* pB, bool bUnique) const {
  if (bUnique) return compare(pA, pB);
  if (_bCaseInsensitive) return CompareNoCaseWidth(pA, pB, _uiKeySize - 4);
  return CompareBytes(pA, pB, _uiKeySize > 4 ? _uiKeySize - 4 : _uiKeySize);
}

int IdxNode::lower_bound(const uint8_t* pKey) const {
  int iLow = 0, iHigh = _sCount;
  while (iLow < iHigh) {
    int iMid = (iLow + iHigh) / 2;
    if (compare(key(iMid), pKey) < 0)
      iLow = iMid + 1;
    else
      iHigh = iMid;
  }
  return iLow;
}

// Gives the number of the first item whose key is not below pKey, equal or not. For a pKey above
// every key, an interior node yields its last item and a leaf returns -1 with the position one
// past the end.
int32_t IdxNode::search(const uint8_t* pKey) {
  if (_sCount == 0) return -1;
  int p = lower_bound(pKey);
  if (p < _sCount) {
    _iPosition = p;
    return number(p);
  }
  if (!is_leaf()) {
    _iPosition = _sCount - 1;
    return number(_iPosition);
  }
  _iPosition = _sCount;
  return -1;
}

int IdxNode::insert_item(int32_t iNumber, const uint8_t* pKey) {
  if (_sCount >= _iCapacity) return -2;
  int p = lower_bound(pKey);
  if (p < _sCount && compare(key(p), pKey) == 0) return -3;
  std::memmove(item(p + 1), item(p), size_t(_sCount - p) * _uiItemSize);
  std::memcpy(item(p), &iNumber, 4);
  std::memcpy(item(p) + 4, pKey, _uiKeySize);
  ++_sCount;
  // Here -2 means the item was stored and filled the node, whereas the -2 above stored nothing.
  return _sCount == _iCapacity ? -2 : 0;
}

int IdxNode::delete_at(int iPos) {
  if (iPos < 0 || iPos >= _sCount) return -4;
  std::memmove(item(iPos), item(iPos + 1), size_t(_sCount - iPos - 1) * _uiItemSize);
  --_sCount;
  // Steps back so that advancing by one reaches the item that closed the gap: deleting at 3 with
  // the position at 3 leaves 2.
  if (iPos <= _iPosition) --_iPosition;
  return 0;
}

int IdxNode::find_number(int32_t iNumber) const {
  for (int i = 0; i < _sCount; ++i)
    if (number(i) == iNumber) return i;
  return -1;
}

void IdxNode::reset(uint16_t usKind) {
  _usKind = usKind;
  _sCount = 0;
  _iLeft = _iRight = -1;
  _iPosition = -1;
}

// Five items split into 2 and 3. Both halves keep this node's siblings and sequence, not links to
// each other. They must be other nodes with the same key size, since the items are copied raw.
void IdxNode::split_halves(IdxNode& rFirst, IdxNode& rSecond) const {
  int iFirst = _sCount / 2;
  for (IdxNode* p : {&rFirst, &rSecond}) {
    p->_iLeft = _iLeft;
    p->_iRight = _iRight;
    p->_usKind = _usKind;
    p->_uiSequence = _uiSequence;
    p->_iPosition = -1;
  }
  rFirst._sCount = int16_t(iFirst);
  std::memcpy(rFirst._vItems.data(), _vItems.data(), size_t(iFirst) * _uiItemSize);
  rSecond._sCount = int16_t(_sCount - iFirst);
  std::memcpy(rSecond._vItems.data(), _vItems.data() + size_t(iFirst) * _uiItemSize,
              size_t(_sCount - iFirst) * _uiItemSize);
}

int32_t IdxNode::number(int i) const {
  int32_t n;
  std::memcpy(&n, _vItems.data() + size_t(i) * _uiItemSize, 4);
  return n;
}

}  // namespace hc
