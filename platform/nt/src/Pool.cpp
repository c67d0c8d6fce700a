/*
 * Implements tagged pool allocation, lookaside lists that cache blocks of one size, and a switch
 * that makes a chosen allocation fail. A pool block carries a header with its state, tag and size
 * just before the address handed out. Lookaside calls serve from their list first and fall back to
 * the pool or to the list's own functions. Both routes pass the same failure counter, and a
 * per-thread depth keeps a lookaside request from being counted twice.
 */
#include "nt/Pool.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "nt/Debug.h"

namespace {

constexpr ULONG kLiveMagic = 0x4C4F4F50;  // "POOL"
constexpr ULONG kFreedMagic = 0x45455246;  // "FREE"

struct alignas(16) BlockHeader {
  ULONG magic;
  ULONG tag;
  SIZE_T size;
};
static_assert(sizeof(BlockHeader) == 16);

// Goes up and down with real pool blocks only, so a block parked on a lookaside list still counts
// as outstanding.
std::atomic<LONG> gOutstanding{0};

// Fault injection state; armed is read without the lock on every allocation.
struct FailState {
  std::mutex mutex;
  ULONG remaining = 0;  // counted allocations until the failing one; 0 = off
  bool scoped = false;
  std::thread::id owner;
};
std::atomic<bool> gArmed{false};

FailState& Fail() {
  static auto* state = new FailState;  // never destroyed
  return *state;
}

// Inside a lookaside allocation the pool call it makes is not counted again.
thread_local int tInLookaside = 0;

// Counts one allocation; true when this is the one that must fail.
bool CountAllocation() {
  // Keeps the normal case free of the mutex. The counter is looked at again under the lock, since
  // another thread may have used it up in between.
  if (!gArmed.load(std::memory_order_acquire)) return false;
  FailState& state = Fail();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.remaining == 0) return false;
  // With a scoped failure, allocations of other threads neither fail nor move the counter.
  if (state.scoped && state.owner != std::this_thread::get_id()) return false;
  // With remaining at 3, two allocations go through (3 to 2, 2 to 1) and the third reaches 0 and
  // fails. Disarming then makes it a single failure.
  if (--state.remaining > 0) return false;
  gArmed.store(false, std::memory_order_release);
  return true;
}

PVOID RawAllocate(SIZE_T size, ULONG tag) {
  // The limit of 2^40 bytes also keeps the sum with the header size from wrapping round to a small
  // allocation.
  if (size > (SIZE_T(1) << 40)) return nullptr;
  void* memory = ::operator new(sizeof(BlockHeader) + size, std::align_val_t(16), std::nothrow);
  if (!memory) return nullptr;
  auto* header = new (memory) BlockHeader{kLiveMagic, tag, size};
  gOutstanding.fetch_add(1);
  return header + 1;
}

BlockHeader* LiveHeader(PVOID block) {
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kLiveMagic) {
    DbgPrint("nt: ExFreePool(%p): not a live pool block\n", block);
    GvAssertFailed("live pool block", __FILE__, __LINE__);
  }
  return header;
}

void InitLookaside(GV_LOOKASIDE* list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                   POOL_TYPE type, SIZE_T size, ULONG tag, USHORT depth) {
  list->FreeList.Next = nullptr;
  KeInitializeSpinLock(&list->Lock);
  // A depth of 0 selects the default of 4 kept blocks.
  list->Depth = depth ? depth : 4;
  list->FreeCount = 0;
  list->Type = type;
  list->Tag = tag;
  // A kept block holds the list link in its own first bytes, so it must be at least that large:
  // where pointers take 8 bytes, a size of 4 becomes 8.
  list->Size = size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : size;
  list->Allocate = allocate;
  list->Free = free;
  list->TotalAllocates = 0;
  list->TotalFrees = 0;
}

PVOID AllocateFromLookaside(GV_LOOKASIDE* list) {
  // Counted before the list is tried, so a request served from a kept block can be made to fail
  // too, whatever the list happens to hold.
  if (CountAllocation()) return nullptr;
  KIRQL irql = KfAcquireSpinLock(&list->Lock);
  PVOID block = PopEntryList(&list->FreeList);
  if (block) --list->FreeCount;
  ++list->TotalAllocates;
  KfReleaseSpinLock(&list->Lock, irql);
  if (block) return block;
  // Tells ExAllocatePoolWithTag that this request is already counted, also when the list's own
  // function calls it. The spin lock has been released by now, so that function does not run under
  // it.
  ++tInLookaside;
  block = list->Allocate ? list->Allocate(list->Type, list->Size, list->Tag)
                         : ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
  --tInLookaside;
  return block;
}

void ReleaseBlock(GV_LOOKASIDE* list, PVOID block) {
  if (list->Free)
    list->Free(block);
  else
    ExFreePool(block);
}

// Keeps the block while there is room. With a depth of 4 and four blocks kept, a fifth goes back
// through ReleaseBlock.
void FreeToLookaside(GV_LOOKASIDE* list, PVOID block) {
  if (!block) return;
  KIRQL irql = KfAcquireSpinLock(&list->Lock);
  ++list->TotalFrees;
  if (list->FreeCount < list->Depth) {
    PushEntryList(&list->FreeList, static_cast<SINGLE_LIST_ENTRY*>(block));
    ++list->FreeCount;
    // Null marks the block as kept; otherwise it is released after the spin lock is dropped.
    block = nullptr;
  }
  KfReleaseSpinLock(&list->Lock, irql);
  if (block) ReleaseBlock(list, block);
}

// Detaches the whole chain under the lock and frees it outside, so the list is already empty while
// the free function runs.
void DeleteLookaside(GV_LOOKASIDE* list) {
  KIRQL irql = KfAcquireSpinLock(&list->Lock);
  SINGLE_LIST_ENTRY* kept = list->FreeList.Next;
  list->FreeList.Next = nullptr;
  list->FreeCount = 0;
  KfReleaseSpinLock(&list->Lock, irql);
  while (kept) {
    // The link lies inside the block, so it must be read before the block is released.
    SINGLE_LIST_ENTRY* next = kept->Next;
    ReleaseBlock(list, kept);
    kept = next;
  }
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T size, ULONG tag) {
  if (tInLookaside == 0 && CountAllocation()) return nullptr;
  return RawAllocate(size, tag);
}

PVOID ExAllocatePool(POOL_TYPE pool_type, SIZE_T size) {
  return ExAllocatePoolWithTag(pool_type, size, 0x656E6F4E);  // "None"
}

void ExFreePool(PVOID block) {
  if (!block) return;
  BlockHeader* header = LiveHeader(block);
  header->magic = kFreedMagic;
  gOutstanding.fetch_sub(1);
  ::operator delete(header, std::align_val_t(16));
}

// Unlike ExFreePool, this also requires the tag given at allocation; the header is checked before
// its tag is read.
void ExFreePoolWithTag(PVOID block, ULONG tag) {
  if (!block) return;
  BlockHeader* header = LiveHeader(block);
  if (header->tag != tag) {
    DbgPrint("nt: ExFreePoolWithTag(%p): tag 0x%08X, block has 0x%08X\n", block, tag, header->tag);
    GvAssertFailed("pool tag", __FILE__, __LINE__);
  }
  ExFreePool(block);
}

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth) {
  InitLookaside(&list->L, allocate, free, NonPagedPool, size, tag, depth);
}

void ExInitializePagedLookasideList(PAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate,
                                    PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                    USHORT depth) {
  InitLookaside(&list->L, allocate, free, PagedPool, size, tag, depth);
}

PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
  return AllocateFromLookaside(&list->L);
}

PVOID ExAllocateFromPagedLookasideList(PAGED_LOOKASIDE_LIST* list) {
  return AllocateFromLookaside(&list->L);
}

void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID block) {
  FreeToLookaside(&list->L, block);
}

void ExFreeToPagedLookasideList(PAGED_LOOKASIDE_LIST* list, PVOID block) {
  FreeToLookaside(&list->L, block);
}

void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) { DeleteLookaside(&list->L); }

void ExDeletePagedLookasideList(PAGED_LOOKASIDE_LIST* list) { DeleteLookaside(&list->L); }

// Arms the failure of the n-th counted allocation from now, replacing any earlier setting; 0 turns
// it off. The calling thread is recorded as owner, which matters only when this_thread_only is
// set.
void GvPoolFailNth(ULONG n, bool this_thread_only) {
  FailState& state = Fail();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.remaining = n;
  state.scoped = this_thread_only;
  state.owner = std::this_thread::get_id();
  // Stored last and with release order, after the state it announces is complete.
  gArmed.store(n > 0, std::memory_order_release);
}

void GvPoolFailReset() { GvPoolFailNth(0); }

LONG GvPoolOutstanding() { return gOutstanding.load(); }
