// block_arena: memory for many small records that all go at once. Records
// are carved one after the other from blocks of 2 MiB, asked of the kernel
// as transparent huge pages where it grants them, so filling the arena takes
// one page fault per block rather than one per 4 KiB page, and nothing is
// freed record by record: the blocks go back when the arena is destroyed,
// to a cache of at most 32 blocks (64 MiB) that the process's next arenas
// take from first, the rest to the kernel.
//
// A record's destructor, when it has one, is the owner's to run before the
// arena goes. Requests larger than a quarter of a block get a mapping of
// their own, freed with the arena too.
//
// Not safe across threads: one thread at a time uses an arena (the cache
// of given-back blocks is shared and locked).
#pragma once

#include <cstddef>
#include <vector>

namespace hc {

class block_arena {
 public:
  static constexpr size_t kBlockSize = size_t{2} << 20;
  static constexpr size_t kAlignment = 8;

  block_arena() = default;
  // Unmaps every block; records still in it must not be used afterwards.
  ~block_arena();
  block_arena(const block_arena&) = delete;
  block_arena& operator=(const block_arena&) = delete;

  // szBytes of memory aligned to kAlignment, valid until the arena is
  // destroyed; its contents are not initialised. Null when the kernel
  // gives no memory (nothing is recorded). A request for 0 bytes is served
  // as one of kAlignment bytes.
  void* allocate(size_t szBytes);

  // Whether pv points into memory this arena handed out.
  bool owns(const void* pv) const;

  // Mappings the arena holds (shared blocks and large requests) and the
  // bytes handed out, alignment padding included.
  size_t mappings() const { return _vRanges.size(); }
  size_t bytes_used() const { return _szUsed; }
  // Blocks given back and kept for the next arenas of the process.
  static size_t cached_blocks();

 private:
  struct range {
    char* begin;
    size_t length;
    bool shared;  // a block of kBlockSize records share, not a large request
  };

  void InsertRange(const range& r);

  // Maps szLength bytes (a multiple of the page size), aligned to the block
  // size when bAligned; records the mapping. Null on failure.
  char* Map(size_t szLength, bool bAligned);

  std::vector<range> _vRanges;  // every mapping, by address
  char* _pcNext = nullptr;      // next free byte of the current block
  char* _pcEnd = nullptr;       // end of the current block
  size_t _szUsed = 0;
};

}  // namespace hc
