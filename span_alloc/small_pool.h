// Size classes and small pools. A request of n bytes (1..4016 on the small
// path) has class (n - 1) >> 4 and gets a block of (class + 1) * 16 bytes cut
// from a one-page span. Spans are cut by small pools: shared records, each
// with its own mutex, its own 32 MiB page reserve and one list per class of
// the spans that still have free blocks of their own.
#ifndef SPAN_ALLOC_SMALL_POOL_H
#define SPAN_ALLOC_SMALL_POOL_H

#include <pthread.h>
#include <stdint.h>

#include <type_traits>

#include "page_heap.h"
#include "span_constants.h"
#include "span_list.h"
#include "span_profile.h"

namespace span_alloc {

// One small pool; records come zero-filled from the header pool and are
// never freed.
// - mutex guards cur, end, cls_lists, ready, and the spans the pool owns
//   (their free_blocks, nfree, link).
// - cls_lists[c] holds exactly the spans owned here with cls = c and
//   nfree > 0, linked through span.link.
// - ready = 0: created (mutex set up, linked into free_s_pool_list) but no
//   reserve and no lists yet; s_pool_init makes it 1 under the mutex.
// - link is on free_s_pool_list from creation on; that list is written only
//   during set-up and read without a lock afterwards.
// - returned (batched returns only): a stack of blocks of spans this pool
//   owns, pushed without the mutex by releases that found it busy, linked
//   through their first word, their span in the second (every block holds
//   16 bytes); only a holder of the mutex takes it, all at
//   once, and gives its blocks back to their spans before it unlocks.
// Lock order: a pool mutex may be held when the page heap mutex is taken,
// never the reverse.
// - spares (batched returns only): up to keep (POOL_SPARE_SPANS to
//   POOL_SPARE_MOST) uncut one-page spans the pool owns (cursor at span + 72,
//   free_blocks empty), linked through span.link; guarded by the mutex, as
//   keep is.
// - chunk (batched returns only): the bump pages the pool cuts its fresh
//   one-page spans from (page_heap.h, bump_chunk); guarded by the page heap
//   mutex, not the pool's.
// - empties (classes of several pages only): empties[c] counts the spans
//   on cls_lists[c] whose blocks are all free (fresh or emptied); at most
//   MEDIUM_KEEP_EMPTY of them stay once emptied. empties_since is the time
//   (os_now_ms, at least 1) a class list first kept more than
//   MEDIUM_KEEP_AGED of them since the pool last gave its extra ones back,
//   else 0; guarded by the mutex.
struct pool_returns {
  void *head;
  list_node spares;
  int32_t nspares;
  int32_t keep;
  int64_t empties_since;
  int16_t empties[CLASS_SLOTS];
  bump_chunk chunk;  // guarded by the page heap mutex (heap_small_spans)
};
struct no_returns {};
using pool_return_list = std::conditional_t<BATCHED_RETURNS, pool_returns, no_returns>;

struct small_pool {
  char *cur;
  char *end;
  pthread_mutex_t mutex;
  list_node cls_lists[CLASS_SLOTS];
  list_node link;
  int32_t pages;
  uint8_t ready;
  [[no_unique_address]] pool_return_list returned;
};
// The head of a pool's return list; null where returns are not batched.
inline void **return_head(pool_returns &r) { return &r.head; }
inline void **return_head(no_returns &) { return nullptr; }
inline list_node *spare_list(pool_returns &r) { return &r.spares; }
inline list_node *spare_list(no_returns &) { return nullptr; }
inline int32_t *spare_count(pool_returns &r) { return &r.nspares; }
inline int32_t *spare_count(no_returns &) { return nullptr; }
inline int32_t *spare_keep(pool_returns &r) { return &r.keep; }
inline int32_t *spare_keep(no_returns &) { return nullptr; }
inline int16_t *empty_counts(pool_returns &r) { return r.empties; }
inline int16_t *empty_counts(no_returns &) { return nullptr; }
inline int64_t *empties_since(pool_returns &r) { return &r.empties_since; }
inline int64_t *empties_since(no_returns &) { return nullptr; }
inline bump_chunk *pool_chunk(pool_returns &r) { return &r.chunk; }
inline bump_chunk *pool_chunk(no_returns &) { return nullptr; }
static_assert(BATCHED_RETURNS || sizeof(small_pool) == 4192, "small-pool record layout");

extern int32_t s_cls_size[CLASS_SLOTS];
extern int32_t s_sizemap[CLASS_SLOTS];
extern list_node free_s_pool_list;
extern int32_t s_pool_num_s;

inline small_pool *pool_of_link(list_node *n) {
  return (small_pool *)((char *)n - offsetof(small_pool, link));
}
inline span *span_of_link(list_node *n) { return (span *)((char *)n - offsetof(span, link)); }

void maps_init();
inline int32_t size_cls(size_t n) { return s_sizemap[(n - 1) >> 4]; }

// Bytes of a block of class c, small or medium.
inline size_t class_block_size(int c) {
  if (MEDIUM_COUNT > 0 && c >= FIRST_MEDIUM_CLASS) return (size_t)MEDIUM_SIZES[c - FIRST_MEDIUM_CLASS];
  return (size_t)(c + 1) * CLASS_STEP;
}
// Pages of the spans class c is cut from.
inline int class_pages(int c) { return CLASS_PAGES.of[c]; }
// A class cut from spans of several pages (taken from and given back to the
// page heap, never kept as one-page spares).
inline bool multi_page_class(int c) { return (MEDIUM_CLASSES || MULTI_PAGE_SMALL) && class_pages(c) > 1; }
// A span of several pages is cut lazily: its blocks from cursor to the end
// of its last block have never been handed out and are on no list, and count
// in nfree (so nfree = listed free blocks + uncut ones); they are carved
// from cursor as they are taken, so pages nobody uses are never written.
inline int span_uncut(const span *s) {
  if (!multi_page_class(s->cls)) return 0;
  size_t size = class_block_size(s->cls);
  const char *end = (const char *)s + SPAN_HEADER_SIZE + (size_t)s->nblocks * size;
  return (int)((size_t)(end - s->cursor) / size);
}
// The medium class of a request of SMALL_LIMIT < n <= MEDIUM_LIMIT bytes: the
// smallest that holds it.
inline int32_t medium_cls(size_t n) {
  int i = 0;
  while (i < MEDIUM_COUNT - 1 && (size_t)MEDIUM_SIZES[i] < n) i++;
  return FIRST_MEDIUM_CLASS + i;
}
bool s_pool_init(small_pool *pool);
void s_pool_list_init();
void span_cut_block(span *s, int c);
span *pool_reserve_span(small_pool *pool);

}  // namespace span_alloc

#endif
