#include "hc/block_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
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

}  // namespace

block_arena::~block_arena() {
  for (const range& r : _vRanges) {
    GV_ARENA_UNPOISON(r.begin, r.length);
    ::munmap(r.begin, r.length);
  }
}

char* block_arena::Map(size_t szLength, bool bAligned) {
  try {
    _vRanges.reserve(_vRanges.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // An aligned block is cut out of a mapping one block larger, so a huge
  // page can back it whole.
  size_t szMap = bAligned ? szLength + kBlockSize : szLength;
  void* pv = ::mmap(nullptr, szMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pv == MAP_FAILED) return nullptr;
  char* pc = static_cast<char*>(pv);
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
  // Kept in address order, so owns() finds a range by binary search.
  auto it = std::upper_bound(_vRanges.begin(), _vRanges.end(), pc,
                             [](const char* pcAt, const range& r) { return pcAt < r.begin; });
  _vRanges.insert(it, range{pc, szLength});
  GV_ARENA_POISON(pc, szLength);
  return pc;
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
