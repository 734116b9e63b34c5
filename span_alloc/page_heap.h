// The page heap: 1 GiB reservations carved into spans of whole 4096-byte
// pages, 257 free lists of released spans by exact page count, the span map
// from every page to its span, the header pool for small-pool records, and
// huge blocks that bypass the heap with mappings of their own.
//
// Kept true:
// - base through end is one contiguous run of reservations (each new one is
//   placed exactly at the old end, or growth fails), so span map entry k is
//   the page k * 4096 bytes after base;
// - every page ever carved into a span has its span map entry set to the
//   span that covers it now; entries are never cleared;
// - spans are never merged, only split.
#ifndef SPAN_ALLOC_PAGE_HEAP_H
#define SPAN_ALLOC_PAGE_HEAP_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "span_constants.h"
#include "span_list.h"

namespace span_alloc {

struct small_pool;

// The record in the first 72 bytes of every span.
//
// States and owners:
// - small span (pages = 1, cls >= 0): owned by `owner`; `free_blocks`,
//   `nfree` and `link` are guarded by the owner pool's mutex. `link` is on
//   owner->cls_lists[cls] exactly while 0 < nfree. Counting equation:
//   nblocks = nfree + blocks in thread caches + blocks in use.
// - large span (2..257 pages, cls = -1): owned by the caller of large_malloc;
//   `link` is in no list; cursor = span + 72 is the caller's block.
// - free span: `link` is on mpool.free_lists[pages - 1], guarded by the page
//   heap mutex. A span that came back from a pool keeps its old cls, nblocks,
//   nfree and owner, with free_blocks empty and cursor at span + 72.
// pages, cls and owner change only while no block of the span is out, so a
// thread that holds a block may read them without a lock.
struct span {
  int32_t pages;
  int32_t nblocks;
  int32_t nfree;
  char *cursor;
  list_node free_blocks;
  list_node link;
  int32_t cls;
  small_pool *owner;
};
static_assert(sizeof(span) == SPAN_HEADER_SIZE, "the span record is 72 bytes");
static_assert(alignof(span) == 8);

// The page heap (one instance, mpool, in zero-initialised static storage; the
// span map is committed by the kernel only where it is written).
// - mutex guards cur, end (writes), free_lists and span map writes made by
//   the page heap; span map entries of a pool's reserve are written under
//   that pool's mutex (no other span ever covers those pages).
// - base (set once, before any span exists), end (only grows) and span map
//   entries are also read without a lock, so they are accessed atomically:
//   stores with release (base, end) or relaxed (entries), loads relaxed. A
//   thread that holds a block obtained it after those stores (through the
//   lock or the hand-over that gave it the block), so coherence already
//   shows it the values that cover the block.
struct master_pool {
  pthread_mutex_t mutex;
  char *base;
  char *cur;
  char *end;
  list_node free_lists[FREE_LIST_SLOTS];
  span *span_map[SPAN_MAP_ENTRIES];
};
extern master_pool mpool;

// Bump allocator for small-pool records (one instance, head_pool). Chunks
// come from the page heap's bump region; mutex guards cur and end. Its
// memory is never given back, and it is used only during set-up.
struct header_pool {
  pthread_mutex_t mutex;
  char *start;
  char *cur;
  char *end;
};
extern header_pool head_pool;

inline char *heap_base() { return __atomic_load_n(&mpool.base, __ATOMIC_RELAXED); }
inline char *heap_end() { return __atomic_load_n(&mpool.end, __ATOMIC_RELAXED); }

inline int32_t span_index(const char *base, const char *addr) {
  return (int32_t)((intptr_t)(addr - base) / (intptr_t)PAGE_SIZE);
}

inline void span_map_set(span *s, const char *page, size_t npages) {
  int32_t k = span_index(heap_base(), page);
  for (size_t i = 0; i < npages; i++)
    __atomic_store_n(&mpool.span_map[k + i], s, __ATOMIC_RELAXED);
}

// The span covering addr, or null when addr lies outside base through end
// (taken for a huge block). The range includes end itself; the one slot past
// the span map (end of the 1000th reservation) reads as null.
inline span *span_extract_header(const void *addr) {
  const char *a = (const char *)addr;
  char *base = heap_base();
  if (a < base || a > heap_end()) return nullptr;
  int32_t k = span_index(base, a);
  if ((size_t)k >= SPAN_MAP_ENTRIES) return nullptr;
  return __atomic_load_n(&mpool.span_map[k], __ATOMIC_RELAXED);
}

void m_pool_init();
bool mpool_grow();
void span_init(span *s, int k);
span *span_split(span *s, int k);
span *span_get_from_mpool(int k);
void *large_malloc(int k);
void large_block_free(span *s, void *block);
void *huge_malloc(size_t n);
void huge_block_free(void *block);

// Gives every free span's memory back to the kernel at once (and the cached
// huge mappings); returns the bytes given back. Production profile only.
size_t heap_trim();

// The allocator's block (its start, not a face's pointer) resized to hold at
// least n bytes without moving its data elsewhere: a large span grown into a
// free neighbour or shrunk in place, a huge block grown or shrunk by mremap
// (the only case where the result differs from block). Null, with the block
// untouched, when that cannot be done and the caller must move the data.
void *span_try_resize(void *block, size_t n);

// Everything the allocator can give back at once: cached blocks of the
// calling thread returned to their spans, free spans and cached huge mappings
// given back to the kernel; the bytes given back.
size_t span_trim();

void m_head_pool_init();
bool head_pool_grow();
void *s_pool_head_get();

}  // namespace span_alloc

#endif
