// The page heap: 1 GiB reservations carved into spans of whole 4096-byte
// pages, 257 free lists of released spans by exact page count, the span map
// from every page to its span, the header pool for small-pool records, and
// huge blocks that bypass the heap with mappings of their own.
//
// Kept true:
// - base through end is one contiguous run of reservations (each new one is
//   placed exactly at the old end, or growth fails), so span map entry k is
//   the page k * 4096 bytes after base;
// - every page of a span in use has its span map entry set to that span;
// - specified profile: entries are never cleared, and spans are never merged,
//   only split;
// - production profile (span_profile.h): a free span's first and last
//   entries point to it, tagged, and no other entry is tagged; free
//   neighbours are merged, so no two free spans are adjacent; free spans are
//   taken before the bump region; pages that a pool's chunk or a thread's
//   run took from the bump region and did not carve yet have no entries, so
//   only their owner reaches them.
#ifndef SPAN_ALLOC_PAGE_HEAP_H
#define SPAN_ALLOC_PAGE_HEAP_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "span_constants.h"
#include "span_list.h"
#include "span_profile.h"

namespace span_alloc {

struct small_pool;

// The record in the first 72 bytes of every span.
//
// States and owners:
// - small span (pages = 1, cls >= 0; production: or a medium class's pages
//   and cls >= FIRST_MEDIUM_CLASS): owned by `owner`; `free_blocks`,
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
//
// With GROWING_SPAN_MAP the map has two levels instead: map_leaves[i] covers
// the LEAF_PAGES pages of the i-th growth step from base and is mapped (and
// published with release) before end moves past that step.
//
// Production profile, all under the mutex: free spans of more than 257 pages
// are on big_free; free_map has a bit set for every non-empty free list;
// dirty lists, newest first, the free spans whose pages may still be
// resident (through their free_blocks node); huge_cache holds freed huge
// mappings. Free span records reuse fields that have no meaning while free:
// nfree is 1 while the span is dirty, owner holds the time it became dirty.
// The span map entries of a free span's first and last page are tagged
// (FREE_TAG set); its other entries are never tagged. Those two tagged
// entries are how a released span finds its free neighbours. A free span
// being given back to the kernel after the mutex (page_heap.cpp) is on no
// list and its end entries are untagged, as for a span in use, until it is
// freed again under the mutex.
struct huge_slot {
  char *map;   // start of the mapping; null for an empty slot
  size_t len;  // bytes mapped
  int64_t since;
};
struct master_pool {
  pthread_mutex_t mutex;
  char *base;
  char *cur;
  char *end;
  list_node free_lists[FREE_LIST_SLOTS];
  span *span_map[GROWING_SPAN_MAP ? 1 : SPAN_MAP_ENTRIES];
  span **map_leaves[GROWING_SPAN_MAP ? MAP_LEAVES : 1];
  list_node big_free;
  list_node dirty;
  uint64_t free_map[FREE_MAP_WORDS];
  size_t free_pages;   // pages in free spans; also read without the lock
  size_t dirty_pages;
  int64_t last_purge;
  char *dense_end;  // end of the last chunk prepared for one-page spans
  huge_slot huge_cache[HUGE_CACHE_SLOTS];
  size_t huge_cached;  // bytes in huge_cache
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

// Low bit of the span map entries at both ends of a free span (production).
inline constexpr uintptr_t FREE_TAG = 1;

// Where entry k lives: null for a page of a growth step with no leaf yet.
inline span **span_map_slot(size_t k) {
  if constexpr (GROWING_SPAN_MAP) {
    span **leaf = __atomic_load_n(&mpool.map_leaves[k >> LEAF_SHIFT], __ATOMIC_ACQUIRE);
    return leaf == nullptr ? nullptr : leaf + (k & (LEAF_PAGES - 1));
  } else {
    return &mpool.span_map[k];
  }
}

inline void span_map_set(span *s, const char *page, size_t npages) {
  size_t k = (size_t)span_index(heap_base(), page);
  for (size_t i = 0; i < npages; i++) __atomic_store_n(span_map_slot(k + i), s, __ATOMIC_RELAXED);
}

// The span covering addr, or null when addr lies outside base through end
// (taken for a huge block). The range includes end itself; the one slot past
// the span map (end of the 1000th reservation) reads as null, and so does
// end in the growing map, whose leaf for it is not mapped yet. A page of a
// free span may read tagged or stale: only blocks in use are looked up.
inline span *span_extract_header(const void *addr) {
  const char *a = (const char *)addr;
  char *base = heap_base();
  if (a < base || a > heap_end()) return nullptr;
  size_t k = (size_t)span_index(base, a);
  if (k >= SPAN_MAP_ENTRIES) return nullptr;
  span **slot = span_map_slot(k);
  return slot == nullptr ? nullptr : __atomic_load_n(slot, __ATOMIC_RELAXED);
}

void m_pool_init();
bool mpool_grow();
void span_init(span *s, int k);
span *span_split(span *s, int k);
span *span_get_from_mpool(int k);
void *large_malloc(int k);
void large_block_free(span *s, void *block);
// The calling thread's next release of the large span that holds block
// (GIVE_BACK_LEFT_SPANS) gives its pages back to the kernel at once instead
// of keeping them resident; a release of any other span clears the mark.
void heap_give_back_on_release(const void *block);
void *huge_malloc(size_t n);
void huge_block_free(void *block);
// The length of the mapping that holds a huge block (the allocator's block,
// not a face's pointer): its usable size and prefix, or more for a block
// with room (HUGE_ROOM, page_heap.cpp).
size_t huge_mapping_len(const void *block);

// A small span whose blocks have all come back (the caller holds the owner
// pool's mutex and has taken s->link off the pool's class list) goes back to
// the page heap: on the one-page free list, its free_blocks emptied and its
// cursor at s + 72; in the production profile it also merges with free
// neighbours. The _locked form is for a caller that holds the page heap
// mutex (for a batch of spans).
void heap_take_small_span(span *s);
void heap_take_small_span_locked(span *s);
// heap_take_small_span for n spans under one lock.
void heap_take_small_spans(span **spans, int n);

// Fresh bump pages a pool cuts its one-page spans from (production): a run
// of POOL_CHUNK_PAGES pages taken from the bump region at once, carved a
// page at a time under the page heap mutex. Each pool faults its pages in
// within runs of its own, so threads do not queue on the kernel's lock of
// one page table, as they would carving side by side.
struct bump_chunk {
  char *cur;
  char *end;
};

// Up to n (at most SMALL_SPAN_BATCH) one-page spans taken as
// span_get_from_mpool(0) takes them, under one lock, except that with `own`
// fresh ones come from that chunk (refilled from the bump region when it is
// used up) once no free span is left; the records of those carved from
// untouched memory are written after the lock is released, so the page
// faults they take hold up no other thread. The count taken: fewer when the
// heap cannot grow.
int heap_small_spans(span **out, int n, bump_chunk *own = nullptr);
static_assert(POOL_SPARE_FETCH <= SMALL_SPAN_BATCH, "a pool's spare fetch fits one batch");

// Page heap mutex held. The calling thread's run of bump pages for its
// spans and the runs ended threads left (THREAD_SPAN_RUNS) are dropped, their
// pages never carved: for a caller that spends the bump region on purpose
// (tests of growth), so that the next fresh span needs growth.
void heap_drop_runs();

// A span of k + 1 pages for a pool to cut (a medium class's), taken as a
// large request would take it; null when the heap cannot grow.
span *heap_span_for_pool(int k);

// Production profile: a free span of k + 1 pages from the free lists, or
// null at once (without the lock) when the heap has no free span at all; for
// a pool that would rather reuse a free page than carve its untouched
// reserve. Its span map entries point to it, its record is fresh.
span *heap_reuse_span(int k);

// Production profile: gives the large spans the calling thread keeps for
// itself back to the page heap (at thread exit, and from span_trim). The
// budget of spans a thread may keep (LOCAL_LARGE_BYTES; 0 keeps none).
void heap_thread_flush();
extern size_t local_large_budget;

// Production profile: lets the page heap give back free spans whose delay
// has passed, for slow paths outside the page heap (a refill); cheap when
// there is nothing to do, and it never waits for the page heap mutex.
void heap_tick();

// A huge block of n bytes whose bytes read as zero: a fresh mapping, or in
// the production profile a cached one whose pages were given back first.
void *huge_calloc(size_t n);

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
