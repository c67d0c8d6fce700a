// Kernel pool memory and lookaside lists. Pool blocks come from the heap
// with a small header (tag and size); a lookaside list keeps up to `depth`
// freed blocks of one size for reuse. For tests, the pool can be told to
// fail the n-th allocation from now: every ExAllocatePool* call and every
// ExAllocateFrom*LookasideList call counts as one allocation (a lookaside
// allocation that falls through to the pool still counts once), whether or
// not it is served from a free list. Counting is process-wide unless scoped
// to one thread. Safe across threads.
#pragma once

#include "nt/SpinLock.h"
#include "nt/Types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolMustSucceed = 2, NonPagedPoolCacheAligned = 4 };

// A block of at least size bytes (contents undefined), 16-byte aligned, or null when
// memory runs out or an injected failure hits. The caller owns it and frees
// it with ExFreePool.
PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T size, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE pool_type, SIZE_T size);

// Frees a pool block (null is ignored). A pointer that is not a live pool
// block, or a tag that does not match, is reported on the debug output and
// aborts.
void ExFreePool(PVOID block);
void ExFreePoolWithTag(PVOID block, ULONG tag);

using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE pool_type, SIZE_T size, ULONG tag);
using PFREE_FUNCTION = void (*)(PVOID block);

// A lookaside list: fixed-size blocks with a free list of at most Depth.
// Plain memory; set up with ExInitialize*LookasideList, torn down with
// ExDelete*LookasideList, which frees the blocks it keeps.
struct GV_LOOKASIDE {
  SINGLE_LIST_ENTRY FreeList;
  KSPIN_LOCK Lock;
  USHORT Depth;      // most free blocks kept
  USHORT FreeCount;  // free blocks kept now
  POOL_TYPE Type;
  ULONG Tag;
  SIZE_T Size;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  ULONG TotalAllocates;
  ULONG TotalFrees;
};
struct NPAGED_LOOKASIDE_LIST {
  GV_LOOKASIDE L;
};
struct PAGED_LOOKASIDE_LIST {
  GV_LOOKASIDE L;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;
using PPAGED_LOOKASIDE_LIST = PAGED_LOOKASIDE_LIST*;

// Sets up a list of blocks of size bytes. allocate / free may be null (the
// pool is used). flags are ignored; depth 0 keeps 4.
void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
void ExInitializePagedLookasideList(PAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                    PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                    USHORT depth);

// A block of the list's size (contents undefined), or null when memory runs
// out or an injected failure hits. Return it with ExFreeTo*LookasideList.
PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
PVOID ExAllocateFromPagedLookasideList(PAGED_LOOKASIDE_LIST* list);

// Keeps the block for reuse, or frees it when the list is full.
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID block);
void ExFreeToPagedLookasideList(PAGED_LOOKASIDE_LIST* list, PVOID block);

// Frees every kept block. The list must be set up again before new use.
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
void ExDeletePagedLookasideList(PAGED_LOOKASIDE_LIST* list);

// Fault injection. GvPoolFailNth(n) makes the n-th counted allocation from
// now fail (n = 1: the next one) and no other; n = 0 turns it off. With
// this_thread_only, only the calling thread's allocations count and fail.
void GvPoolFailNth(ULONG n, bool this_thread_only = false);
void GvPoolFailReset();

// Pool blocks allocated and not yet freed (blocks a lookaside list keeps
// count as allocated until the list is deleted).
LONG GvPoolOutstanding();
