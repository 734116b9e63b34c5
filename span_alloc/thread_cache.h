// The per-thread cache of free small blocks and the small-object path. A
// thread allocates from and releases into its own lists without a lock; an
// empty list is refilled from one small pool, and a list at its limit sends
// released blocks back to their spans.
//
// Kept true: lists[c] holds exactly counts[c] blocks of class c, linked
// through their first 16 bytes; counts[c] <= the class's limit (2 * bn, or in
// a growing cache limits.of[c], which is 0 until the class first overflows or
// refills). Cached blocks count as taken out of their spans (they are not in
// any span's nfree), and so do blocks on a pool's return list.
#ifndef SPAN_ALLOC_THREAD_CACHE_H
#define SPAN_ALLOC_THREAD_CACHE_H

#include <stdint.h>

#include <type_traits>

#include "page_heap.h"
#include "small_pool.h"
#include "span_constants.h"
#include "span_list.h"
#include "span_profile.h"

#define SPAN_TLS __thread __attribute__((tls_model("initial-exec")))

namespace span_alloc {

using cache_count = std::conditional_t<CACHE_GROWS, int16_t, int8_t>;

// A growing cache's limits: of[c] blocks for class c (0: not yet set), and
// the bytes those limits add up to, kept within CACHE_THREAD_BUDGET.
// refilled[c] has REFILLED_MARK set once class c was refilled since its
// last overflow: only then does an overflow grow the limit, so a thread that
// only releases a class (blocks made by others) keeps no more of it than the
// start. Its low 7 bits hold the epoch (ticks / 16, modulo 128) of the
// class's last refill or overflow; ticks counts the thread's refills, and
// scanned is ticks at the last look for idle classes' limits.
struct grown_limits {
  int16_t of[CLASS_SLOTS];
  uint8_t refilled[CLASS_SLOTS];
  uint16_t ticks;
  uint16_t scanned;
  size_t bytes;
};
inline constexpr uint8_t REFILLED_MARK = 0x80;
struct fixed_limits {};
using cache_limits = std::conditional_t<CACHE_GROWS, grown_limits, fixed_limits>;
// Access that compiles in both profiles (null where the limits are fixed).
inline int16_t *limit_slots(grown_limits &l) { return l.of; }
inline int16_t *limit_slots(fixed_limits &) { return nullptr; }
inline uint8_t *refill_marks(grown_limits &l) { return l.refilled; }
inline uint8_t *refill_marks(fixed_limits &) { return nullptr; }
inline size_t *limit_bytes(grown_limits &l) { return &l.bytes; }
inline size_t *limit_bytes(fixed_limits &) { return nullptr; }
inline uint16_t *refill_ticks(grown_limits &l) { return &l.ticks; }
inline uint16_t *refill_ticks(fixed_limits &) { return nullptr; }
inline uint16_t *scanned_ticks(grown_limits &l) { return &l.scanned; }
inline uint16_t *scanned_ticks(fixed_limits &) { return nullptr; }

// Thread-local; all zero when a thread starts, linked by thread_init.
struct local_cache {
  list_node lists[CLASS_SLOTS];
  cache_count counts[CLASS_SLOTS];
  [[no_unique_address]] cache_limits limits;
};
static_assert(CACHE_GROWS || sizeof(local_cache) == 4376, "thread cache layout");

extern SPAN_TLS local_cache lcache;

// Blocks of each class moved from spans into the calling thread's cache less
// blocks sent back from it (or released straight) to spans, wrapping. Kept on
// the slow paths only (refills, overflows, flushes), so the blocks a thread's
// cache let out are moved[c] - counts[c], and the sum of that over all
// threads is the number of blocks of class c in use. Read by other threads
// for statistics without synchronisation (exact once the process is quiet).
struct cache_tally {
  uint32_t moved[CLASS_SLOTS];
};
extern SPAN_TLS cache_tally ltally;
extern SPAN_TLS int32_t thread_state;  // 1 once this thread's cache is set up
extern const int32_t bn;               // refill batch; the fixed cache limit is 2 * bn

void thread_init();
bool small_refill(int c);
void block_get_from_spool(small_pool *pool, int c);
void small_block_return(span *s, void *block);
void cache_overflow(int c);

// Gives every block of the calling thread's cache back to its span, in
// batches by pool, and the large spans the thread keeps back to the page
// heap; the cache stays usable (limits start again).
void cache_flush_all();
// cache_flush_all, then every stashed cache of ended threads and every pool's
// return list given back: what the small side can give back at once.
void span_cache_trim();
// cache_flush_all for an ending thread: its cache goes whole into a stash
// slot for the next thread to set up, when one is free (CACHE_STASH_SLOTS).
void cache_stash_all();
// Stash slots that hold a cache nobody has taken over yet.
int stashed_caches();
// Pool mutex held: the blocks on the pool's return list go back to their
// spans. Then unlocks, and drains again for returns that raced the unlock.
void pool_unlock(small_pool *pool);

// Growing cache: the limit class c starts at (CACHE_START_BYTES of blocks,
// between CACHE_START_MIN and CACHE_START_LIMIT blocks) and the most it grows
// to (CACHE_CLASS_BYTES, at most CACHE_MAX_LIMIT blocks, never below the
// start).
int cache_start_limit(int c);
int cache_most_limit(int c);
// The most class c's limit grows to while the thread's budget is spent
// (CACHE_FREE_BYTES of blocks, between its start and its most).
int cache_free_limit(int c);
// The most class c's limit grows to while the thread only releases blocks
// of it (CACHE_RELEASE_STARTS times its start, at most its free limit).
int cache_release_limit(int c);

inline int cache_limit(int c) {
  if constexpr (CACHE_GROWS)
    return limit_slots(lcache.limits)[c];
  else
    return 2 * bn;
}

// The class of a small request from its 16-byte bucket ((n - 1) >> 4 for n
// of 1..SMALL_LIMIT bytes): the bucket itself unless classes are coarse.
inline size_t small_class_of(size_t bucket) {
  if constexpr (COARSE_CLASSES)
    return SMALL_CLASS_OF.of[bucket];
  else
    return bucket;
}

// Adds step (1 or -1) to a count of the calling thread's cache in one
// instruction on memory where the compiler would load, add and store: the
// fast paths test the count first and need no copy of it afterwards.
inline void count_step(cache_count *n, int step) {
#if defined(__x86_64__) || defined(__i386__)
  // The suffix is spelled out by the count's width: not every compiler
  // takes the operand-size modifier on a memory operand.
  static_assert(sizeof(cache_count) == 1 || sizeof(cache_count) == 2, "a count is one or two bytes");
  if constexpr (sizeof(cache_count) == 1) {
    if (step > 0)
      __asm__("incb %0" : "+m"(*n) : : "cc");
    else
      __asm__("decb %0" : "+m"(*n) : : "cc");
  } else {
    if (step > 0)
      __asm__("incw %0" : "+m"(*n) : : "cc");
    else
      __asm__("decw %0" : "+m"(*n) : : "cc");
  }
#else
  *n = (cache_count)(*n + step);
#endif
}

// The front block of the calling thread's list for c, or null when the list
// is empty or the thread's cache is not set up (its counts are all 0 then).
// The calling thread's cache, its address worked out once: the empty asm
// hides where the pointer came from, so the compiler keeps it in a register
// instead of reading the thread pointer again after every store.
inline local_cache *my_cache() {
  local_cache *lc = &lcache;
  __asm__("" : "+r"(lc));
  return lc;
}

inline void *small_pop(size_t c) {
  local_cache *lc = my_cache();
  if (__builtin_expect(lc->counts[c] == 0, 0)) return nullptr;
  list_node *head = &lc->lists[c];
  list_node *n = head->next;
  list_node *next = n->next;
  head->next = next;
  next->prev = head;
  count_step(&lc->counts[c], -1);
  return n;
}

// Caches a released small block of class c (of the small span s) when the
// calling thread's list for the class is below the limit; false (nothing
// done) when it is not, or when the thread's cache is not set up (a growing
// limit is 0 until then).
inline bool small_push_class(size_t c, void *block) {
  if constexpr (!CACHE_GROWS)
    if (__builtin_expect(thread_state == 0, 0)) return false;
  local_cache *lc = my_cache();
  int limit;
  if constexpr (CACHE_GROWS)
    limit = limit_slots(lc->limits)[c];
  else
    limit = 2 * bn;
  if (__builtin_expect(lc->counts[c] >= limit, 0)) return false;
  list_add((list_node *)block, &lc->lists[c]);
  count_step(&lc->counts[c], 1);
  return true;
}

inline bool small_push(span *s, void *block) { return small_push_class((uint32_t)s->cls, block); }

// Calling thread set up. Null only when no pool can give a block (the heap
// cannot grow).
inline void *small_malloc(int c) {
  void *b = small_pop(c);
  if (b != nullptr) return b;
  int before = lcache.counts[c];
  bool got = small_refill(c);
  ltally.moved[c] += (uint32_t)(lcache.counts[c] - before);
  return got ? small_pop(c) : nullptr;
}

// Calling thread set up; s is the one-page span that holds block.
inline void small_block_free(span *s, void *block) {
  if (small_push(s, block)) return;
  if constexpr (BATCHED_RETURNS) {
    // The class is read once: the overflow may send this very block back,
    // and its span, once whole, to the page heap, which reuses the record.
    int c = s->cls;
    list_add((list_node *)block, &lcache.lists[c]);
    int before = ++lcache.counts[c];
    cache_overflow(c);
    ltally.moved[c] -= (uint32_t)(before - lcache.counts[c]);
  } else {
    ltally.moved[s->cls]--;
    small_block_return(s, block);
  }
}

// Runs flush, which gives blocks of the calling thread's cache back to their
// spans (and takes none), keeping the tally.
template <class F>
inline void tallied_flush(F flush) {
  cache_count before[CLASS_SLOTS];
  for (int c = 0; c < CLASS_SLOTS; c++) before[c] = lcache.counts[c];
  flush();
  for (int c = 0; c < CLASS_SLOTS; c++) ltally.moved[c] -= (uint32_t)(before[c] - lcache.counts[c]);
}

}  // namespace span_alloc

#endif
