#include "hc/block_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

// GCC says AddressSanitizer is on with __SANITIZE_ADDRESS__, clang with
// __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define GV_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GV_ARENA_ASAN 1
#endif
#endif

#if defined(GV_ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#define GV_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define GV_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define GV_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define GV_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace hc {

namespace {

size_t PageSize() {
  static const size_t szPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return szPage;
}

size_t RoundUp(size_t sz, size_t szTo) { return (sz + szTo - 1) / szTo * szTo; }

// Blocks that arenas gave back, kept for the next arena of the process: a
// report run after another one reuses pages already faulted in instead of
// touching fresh ones, as it would reuse memory the heap keeps. At most
// kCachedBlocks are kept; the rest go back to the kernel.
constexpr size_t kCachedBlocks = 32;
std::mutex g_clCacheLock;
std::vector<char*> g_vCachedBlocks;

char* TakeCachedBlock() {
  std::lock_guard<std::mutex> clLock(g_clCacheLock);
  if (g_vCachedBlocks.empty()) return nullptr;
  char* pc = g_vCachedBlocks.back();
  g_vCachedBlocks.pop_back();
  return pc;
}

bool CacheBlock(char* pc) {
  std::lock_guard<std::mutex> clLock(g_clCacheLock);
  if (g_vCachedBlocks.size() >= kCachedBlocks) return false;
  try {
    g_vCachedBlocks.push_back(pc);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

block_arena::~block_arena() {
  for (const range& r : _vRanges) {
    GV_ARENA_UNPOISON(r.begin, r.length);
    if (r.shared && CacheBlock(r.begin)) continue;
    ::munmap(r.begin, r.length);
  }
}

size_t block_arena::cached_blocks() {
  std::lock_guard<std::mutex> clLock(g_clCacheLock);
  return g_vCachedBlocks.size();
}

char* block_arena::Map(size_t szLength, bool bAligned) {
  try {
    _vRanges.reserve(_vRanges.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  char* pc = bAligned ? TakeCachedBlock() : nullptr;
  if (pc != nullptr) {
    InsertRange(range{pc, szLength, true});
    GV_ARENA_POISON(pc, szLength);
    return pc;
  }
  // An aligned block is cut out of a mapping one block larger, so a huge
  // page can back it whole.
  size_t szMap = bAligned ? szLength + kBlockSize : szLength;
  void* pv = ::mmap(nullptr, szMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pv == MAP_FAILED) return nullptr;
  pc = static_cast<char*>(pv);
  if (bAligned) {
    auto u = reinterpret_cast<uintptr_t>(pc);
    char* pcAligned = pc + (RoundUp(u, kBlockSize) - u);
    if (pcAligned > pc) ::munmap(pc, static_cast<size_t>(pcAligned - pc));
    char* pcTail = pcAligned + szLength;
    size_t szTail = static_cast<size_t>(pc + szMap - pcTail);
    if (szTail > 0) ::munmap(pcTail, szTail);
    pc = pcAligned;
#ifdef MADV_HUGEPAGE
    ::madvise(pc, szLength, MADV_HUGEPAGE);  // a hint: without it pages come one by one
#endif
  }
  InsertRange(range{pc, szLength, bAligned});
  GV_ARENA_POISON(pc, szLength);
  return pc;
}

void block_arena::InsertRange(const range& r) {
  // Kept in address order, so owns() finds a range by binary search.
  auto it = std::upper_bound(_vRanges.begin(), _vRanges.end(), r.begin,
                             [](const char* pcAt, const range& rAt) { return pcAt < rAt.begin; });
  _vRanges.insert(it, r);
}

void* block_arena::allocate(size_t szBytes) {
  if (szBytes > SIZE_MAX - kBlockSize) return nullptr;
  size_t sz = RoundUp(szBytes == 0 ? kAlignment : szBytes, kAlignment);
  if (sz > kBlockSize / 4) {
    char* pc = Map(RoundUp(sz, PageSize()), false);
    if (pc == nullptr) return nullptr;
    GV_ARENA_UNPOISON(pc, szBytes);
    _szUsed += sz;
    return pc;
  }
  if (static_cast<size_t>(_pcEnd - _pcNext) < sz) {
    char* pc = Map(kBlockSize, true);
    if (pc == nullptr) return nullptr;
    _pcNext = pc;
    _pcEnd = pc + kBlockSize;
  }
  char* pc = _pcNext;
  _pcNext += sz;
  _szUsed += sz;
  GV_ARENA_UNPOISON(pc, szBytes);
  return pc;
}

bool block_arena::owns(const void* pv) const {
  const char* pc = static_cast<const char*>(pv);
  auto it = std::upper_bound(_vRanges.begin(), _vRanges.end(), pc,
                             [](const char* pcAt, const range& r) { return pcAt < r.begin; });
  if (it == _vRanges.begin()) return false;
  --it;
  if (pc >= it->begin + it->length) return false;
  // Only what was handed out: the unused tail of the current block is not.
  return !(it->begin + it->length == _pcEnd && pc >= _pcNext);
}

}  // namespace hc
