// IdxNode: one B-tree node of an index file in memory: links, count, kind,
// sequence and the items (i32 number, then the key), kept as one packed array
// in the order of the stored node.
//
// Keys compare bytewise (unsigned, from the first byte) or, for an index made
// case-insensitive, as a text of at most key size - 4 bytes without regard to
// ASCII letter case (stopping at a zero byte or the text's width), then the
// last 4 bytes bytewise.
//
// Not safe across threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hc/IsamFormat.h"

namespace hc {

class IdxNode {
 public:
  // A node for keys of uiKeySize bytes. A key size of 0, or one that leaves
  // room for fewer than 3 items, makes a node that is not valid().
  IdxNode(uint32_t uiKeySize, bool bCaseInsensitive);

  bool valid() const { return _iCapacity >= 3; }

  // Loads the node from its 1,022 stored bytes; position -1.
  void load(const uint8_t* pNode);
  // Stores the node into 1,022 bytes with the sequence increased by one (the
  // node keeps the new sequence). Bytes after the items are zeroed.
  void store(uint8_t* pNode);
  // Checks what was loaded: count within capacity, a known kind, an interior
  // node not empty. Returns true when sound, else false and the reason.
  bool sound(std::string* pWhy) const;

  // Ordering of two keys (-1, 0, 1) with this node's rule, whole keys.
  int compare(const uint8_t* pA, const uint8_t* pB) const;
  // Search match: whole key when bUnique; else the text of a
  // case-insensitive key, or all bytes but the last 4. 0 when they match.
  int match(const uint8_t* pA, const uint8_t* pB, bool bUnique) const;

  // First position whose key is not below pKey; the count when none.
  int lower_bound(const uint8_t* pKey) const;
  // Positions on the first item not below pKey and gives its number; above
  // every item: an interior node positions on its last item and gives its
  // child, a leaf positions after its last item and gives -1. Empty: -1.
  int32_t search(const uint8_t* pKey);
  // Inserts in key order. 0; -2 when the node is full afterwards (split it);
  // -3 when an item with an equal key exists (nothing changed).
  int insert_item(int32_t iNumber, const uint8_t* pKey);
  // Removes the item at iPos. 0, or -4 outside the items.
  int delete_at(int iPos);
  // Position of the item whose number is iNumber, or -1.
  int find_number(int32_t iNumber) const;
  // Empties the node as the given kind, links -1.
  void reset(uint16_t usKind);
  // First half (count / 2 items, rounded down) and the rest, each with this
  // node's links, kind and sequence.
  void split_halves(IdxNode& rFirst, IdxNode& rSecond) const;

  int count() const { return _sCount; }
  int capacity() const { return _iCapacity; }
  uint16_t kind() const { return _usKind; }
  bool is_leaf() const { return _usKind == kIdxLeaf; }
  int32_t left() const { return _iLeft; }
  int32_t right() const { return _iRight; }
  void set_left(int32_t i) { _iLeft = i; }
  void set_right(int32_t i) { _iRight = i; }
  uint32_t sequence() const { return _uiSequence; }
  int position() const { return _iPosition; }
  void set_position(int i) { _iPosition = i; }
  uint32_t key_size() const { return _uiKeySize; }
  int32_t number(int i) const;
  const uint8_t* key(int i) const { return _vItems.data() + size_t(i) * _uiItemSize + 4; }
  const uint8_t* last_key() const { return key(_sCount - 1); }

 private:
  uint8_t* item(int i) { return _vItems.data() + size_t(i) * _uiItemSize; }

  uint32_t _uiKeySize;
  uint32_t _uiItemSize;
  int _iCapacity;
  bool _bCaseInsensitive;
  int _iPosition = -1;
  int32_t _iLeft = -1;
  int32_t _iRight = -1;
  int16_t _sCount = 0;
  uint16_t _usKind = kIdxLeaf;
  uint32_t _uiSequence = 0;
  std::vector<uint8_t> _vItems;  // capacity items of 4 + key size bytes
};

}  // namespace hc
