// On-disk layout of the ISAM files and the result codes of the ISAM library.
//
// A data file and an index file share one layout: a 1,024-byte header whose
// first 8 bytes are IsamFileHeader, then numbered slots of one fixed size.
// Each slot starts with IsamSlotHeader; a live slot carries the record after
// its status word, a free slot carries the next free slot after it. An index
// file keeps one IsamIndexDescriptor per index from offset 8 and one B-tree
// node (IsamNodeHeader and its items) in each slot. All integers are stored
// little-endian (the host order); keys inside nodes are byte strings.
//
// Plain data; safe across threads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace hc {

static_assert(std::endian::native == std::endian::little,
              "ISAM files store host-order integers as little-endian");

#pragma pack(push, 1)

// Bytes 0-7 of every ISAM file.
struct IsamFileHeader {
  uint32_t uiSlotSize;  // record size + 4
  int32_t iFreeHead;    // first free slot, or -(N + 1): no free slot, next append is N
};
static_assert(sizeof(IsamFileHeader) == 8);
static_assert(offsetof(IsamFileHeader, uiSlotSize) == 0);
static_assert(offsetof(IsamFileHeader, iFreeHead) == 4);

// First 8 bytes of a slot. iNextFree is meaningful only in a free slot; in a
// live slot those bytes are the record's first four.
struct IsamSlotHeader {
  uint32_t uiStatus;  // kIsamSlotLive or kIsamSlotFree
  int32_t iNextFree;  // the head value this slot displaced when it was freed
};
static_assert(sizeof(IsamSlotHeader) == 8);
static_assert(offsetof(IsamSlotHeader, uiStatus) == 0);
static_assert(offsetof(IsamSlotHeader, iNextFree) == 4);

// Descriptor of index k, at offset 8 + 16k of an index file.
struct IsamIndexDescriptor {
  uint32_t uiRoot;          // root node
  uint32_t uiFirstLeaf;     // leftmost leaf
  uint32_t uiSplitCount;    // increased by every node split
  uint32_t uiRemovalCount;  // increased every time a node becomes empty
};
static_assert(sizeof(IsamIndexDescriptor) == 16);
static_assert(offsetof(IsamIndexDescriptor, uiRoot) == 0);
static_assert(offsetof(IsamIndexDescriptor, uiFirstLeaf) == 4);
static_assert(offsetof(IsamIndexDescriptor, uiSplitCount) == 8);
static_assert(offsetof(IsamIndexDescriptor, uiRemovalCount) == 12);

// Start of a B-tree node (the record bytes of an index-file slot). The items
// follow: i32 number (record in a leaf, child node in an interior node), then
// the key.
struct IsamNodeHeader {
  int32_t iLeft;         // left sibling, -1 = none
  int32_t iRight;        // right sibling, -1 = none
  int16_t sCount;        // item count
  uint16_t usKind;       // kIdxLeaf or kIdxInterior
  uint32_t uiSequence;   // increased by one on every write of the node
};
static_assert(sizeof(IsamNodeHeader) == 16);
static_assert(offsetof(IsamNodeHeader, iLeft) == 0);
static_assert(offsetof(IsamNodeHeader, iRight) == 4);
static_assert(offsetof(IsamNodeHeader, sCount) == 8);
static_assert(offsetof(IsamNodeHeader, usKind) == 10);
static_assert(offsetof(IsamNodeHeader, uiSequence) == 12);

#pragma pack(pop)

inline constexpr uint32_t kIsamHeaderSize = 1024;
inline constexpr uint32_t kIsamSlotLive = 0;
inline constexpr uint32_t kIsamSlotFree = 1;
// Bytes covered by the table lock; no file grows beyond it.
inline constexpr uint32_t kIsamTableLockLength = 2000000000u;

inline constexpr uint32_t kIdxNodeSize = 1022;
inline constexpr uint32_t kIdxSlotSize = kIdxNodeSize + 4;
inline constexpr uint16_t kIdxLeaf = 0xFFFF;
inline constexpr uint16_t kIdxInterior = 0;
inline constexpr uint32_t kIdxDescriptorBase = 8;
inline constexpr int kIsamMaxIndexes = 30;
// Deepest tree a search follows; deeper means a damaged index.
inline constexpr int kIdxMaxDepth = 32;

// Offset of slot n in a file of the given slot size.
inline constexpr uint64_t IsamSlotOffset(int32_t iSlot, uint32_t uiSlotSize) {
  return uint64_t{kIsamHeaderSize} + uint64_t(uint32_t(iSlot)) * uiSlotSize;
}

// Items a node of the given key size holds.
inline constexpr int IdxCapacity(uint32_t uiKeySize) {
  return int((kIdxNodeSize - sizeof(IsamNodeHeader)) / (uiKeySize + 4));
}

// Result codes shared by FileMgr, IdxMgr and ISAMMgr. Every failure below
// kIsamNotFound is also recorded in the engine's GlobalErrorState().
inline constexpr int kIsamOk = 0;
inline constexpr int kIsamNotFound = -1;  // no match, end of data, nothing current
inline constexpr int kIsamError = -2;     // I/O, lock or damaged file; see the error record
inline constexpr int kIsamDuplicate = -3; // an index refused an equal key
inline constexpr int kIsamFreeSlot = -5;  // FileMgr::read of a slot that holds no record

}  // namespace hc
