// Slow paths of the thread cache: set-up, refill from the small pools, the
// return of blocks to their spans (and of whole spans to the page heap), and
// in the batched profile the flush of half a full list grouped by pool, the
// pools' atomic return lists and the growth of cache limits.
//
// Kept true, batched returns: a pool's return list is empty whenever no
// thread holds the pool's mutex and none is between its push and its
// following trylock. A pusher pushes, fences, then tries the mutex; a holder
// drains, unlocks, fences, then looks at the list and tries the mutex again
// if it is not empty. Of the two, at least one sees the other's write, so a
// push is always drained by the pusher or by a holder.
#include "thread_cache.h"

#include <pthread.h>

#include "span_internal.h"
#include "span_os.h"

namespace span_alloc {

SPAN_TLS local_cache lcache;
SPAN_TLS int32_t thread_state;
const int32_t bn = BATCH;

static_assert(CACHE_GROWS == BATCHED_RETURNS, "a growing limit starts at 0 and relies on the batched overflow");

// Most blocks one flush step gathers (its arrays live on the stack).
constexpr int FLUSH_STEP = 256;

// The pool a thread's refill walk starts at (pools by thread), else null.
static SPAN_TLS list_node *home_pool;
static uint32_t homes_dealt;
// The number dealt to the calling thread as it set up (pools by thread): it
// picks the shard of a class home the thread waits for when all are busy.
static SPAN_TLS uint32_t home_number;

static void stash_adopt();

// Growing cache: when each medium class was last refilled (ms).
static SPAN_TLS int64_t medium_refilled_ms[MEDIUM_COUNT > 0 ? MEDIUM_COUNT : 1];

// Runs once the pools exist.
void thread_init() {
  for (int c = 0; c < CLASS_SLOTS; c++) {
    list_init(&lcache.lists[c]);
    lcache.counts[c] = 0;
  }
  if constexpr (CACHE_GROWS) lcache.limits = cache_limits{};
  if constexpr (POOLS_BY_THREAD) {
    home_number = __atomic_fetch_add(&homes_dealt, 1, __ATOMIC_RELAXED);
    uint32_t i = home_number % (uint32_t)s_pool_num_s;
    list_node *n = free_s_pool_list.next;
    while (i-- > 0) n = n->next;
    home_pool = n;
  }
  stash_adopt();
}

static inline size_t class_bytes(int c) { return class_block_size(c); }

int cache_start_limit(int c) {
  size_t n = CACHE_START_BYTES / class_bytes(c);
  if (n > (size_t)CACHE_START_LIMIT) n = CACHE_START_LIMIT;
  if (n < (size_t)CACHE_START_MIN) n = CACHE_START_MIN;
  return (int)n;
}

int cache_most_limit(int c) {
  size_t most = CACHE_CLASS_BYTES / class_bytes(c);
  if (most > (size_t)CACHE_MAX_LIMIT) most = CACHE_MAX_LIMIT;
  size_t start = (size_t)cache_start_limit(c);
  return (int)(most < start ? start : most);
}

int cache_free_limit(int c) {
  size_t n = CACHE_FREE_BYTES / class_bytes(c);
  size_t start = (size_t)cache_start_limit(c), most = (size_t)cache_most_limit(c);
  return (int)(n < start ? start : n > most ? most : n);
}

static void flush_back(int c, int n);

int cache_release_limit(int c) {
  int n = CACHE_RELEASE_STARTS * cache_start_limit(c), share = cache_free_limit(c);
  return n < share ? n : share;
}

// Growing cache, class c a medium one: true when its last refill was more
// than the purge delay / CACHE_COLD_SHARE ago (never while purges by age are
// off); a refill notes its time. Other classes are never cold.
static bool medium_cold(int c, bool refill) {
  if (!CACHE_GROWS || c < FIRST_MEDIUM_CLASS) return false;
  int64_t delay = __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED);
  int64_t now = os_now_ms(), *last = &medium_refilled_ms[c - FIRST_MEDIUM_CLASS];
  bool cold = delay >= 0 && now - *last > delay / CACHE_COLD_SHARE;
  if (refill) *last = now;
  return cold;
}

// The epoch a class's mark records (refill_marks' low bits).
static inline uint8_t cache_epoch() { return (uint8_t)((*refill_ticks(lcache.limits) >> 4) & 0x7f); }

// Growing cache, no lock held: the limits beyond their free share of the
// classes other than c that had no refill or overflow for CACHE_IDLE_EPOCHS
// epochs go back to that share (their blocks beyond it to their spans), until
// `need` bytes of the budget are free. A look walks every class, so there is
// at most one per CACHE_IDLE_EPOCHS epochs of the thread's refills. True when
// they are.
static bool reclaim_idle_limits(int c, size_t need) {
  if constexpr (CACHE_GROWS) {
    int16_t *of = limit_slots(lcache.limits);
    uint8_t *marks = refill_marks(lcache.limits);
    uint16_t *scanned = scanned_ticks(lcache.limits);
    if ((uint16_t)(*refill_ticks(lcache.limits) - *scanned) < 16 * CACHE_IDLE_EPOCHS) return false;
    *scanned = *refill_ticks(lcache.limits);
    uint8_t now = cache_epoch();
    // A thread working over many classes at once keeps every limit: its
    // classes fall idle by this count between rounds of their own.
    int active = 0;
    for (int k = 0; k < CLASS_SLOTS; k++)
      active += of[k] != 0 && ((now - marks[k]) & 0x7f) < CACHE_IDLE_EPOCHS;
    if (active > CACHE_ACTIVE_MOST) return false;
    size_t freed = 0;
    for (int k = 0; k < CLASS_SLOTS && freed < need; k++) {
      // A limit of at most CACHE_FREE_BYTES is within its share: no division.
      if (k == c || (size_t)of[k] * class_bytes(k) <= CACHE_FREE_BYTES ||
          ((now - marks[k]) & 0x7f) < CACHE_IDLE_EPOCHS)
        continue;
      int share = cache_free_limit(k);
      if (of[k] <= share) continue;
      freed += (size_t)(of[k] - share) * class_bytes(k);
      of[k] = (int16_t)share;
      if (lcache.counts[k] > share) {
        int n = lcache.counts[k] - share;
        flush_back(k, n);
        ltally.moved[k] -= (uint32_t)n;
      }
    }
    *limit_bytes(lcache.limits) -= freed;
    return freed >= need;
  } else {
    (void)c;
    (void)need;
    return false;
  }
}

// Growing cache: doubles class c's limit (or gives it its start) up to the
// class's most, as long as the thread's limits stay within its budget; a
// limit up to the class's free limit (the start at least) is always
// granted, and no more for a `cold` class. With `reclaim` (no lock held), the
// budget may first be taken back from idle classes (reclaim_idle_limits).
// Returns the limit now in force.
static int grow_limit(int c, bool reclaim = false, bool cold = false) {
  if constexpr (CACHE_GROWS) {
    int16_t *of = limit_slots(lcache.limits);
    size_t *bytes = limit_bytes(lcache.limits);
    int cur = of[c];
    int most = cache_most_limit(c);
    int want = cur == 0 ? cache_start_limit(c) : cur * 2;
    if (want > most) want = most;
    if (want <= cur) return cur;
    size_t add = (size_t)(want - cur) * class_bytes(c);
    if (cold && want > cache_free_limit(c)) return cur;
    if (want > cache_free_limit(c) && *bytes + add > CACHE_THREAD_BUDGET &&
        !(reclaim && reclaim_idle_limits(c, *bytes + add - CACHE_THREAD_BUDGET)))
      return cur;
    of[c] = (int16_t)want;
    *bytes += add;
    return want;
  } else {
    (void)c;
    (void)reclaim;
    (void)cold;
    return 2 * bn;
  }
}

// Whole spans taken out of a pool under its lock (emptied spans of several
// pages, spare one-page spans beyond the pool's keep), given back to the page
// heap together under one page heap lock, after the pool's mutex is released
// where the caller can: they are on no list then, and no block of them is
// out, so nothing else reaches them.
struct emptied_spans {
  span *of[FLUSH_STEP];
  int n;
};

static void emptied_to_heap(emptied_spans *out) {
  heap_take_small_spans(out->of, out->n);
  out->n = 0;
}

// Pool mutex held: the `count` oldest of the pool's spare spans (the back of
// the list) go back to the page heap: into `out` when there is one, else at
// once under one lock.
static void spares_to_heap(small_pool *pool, int32_t count, emptied_spans *out) {
  if constexpr (POOL_SPARE_SPANS > 0) {
    list_node *spares = spare_list(pool->returned);
    int32_t *n = spare_count(pool->returned);
    if (count > *n) count = *n;
    if (count == 0) return;
    if (out != nullptr) {
      for (int32_t i = 0; i < count; i++) {
        list_node *l = spares->prev;
        list_del(l);
        if (out->n == FLUSH_STEP) emptied_to_heap(out);
        out->of[out->n++] = span_of_link(l);
      }
      *n -= count;
      return;
    }
    pthread_mutex_lock(&mpool.mutex);
    for (int32_t i = 0; i < count; i++) {
      list_node *l = spares->prev;
      list_del(l);
      heap_take_small_span_locked(span_of_link(l));
    }
    pthread_mutex_unlock(&mpool.mutex);
    *n -= count;
  } else {
    (void)pool;
    (void)count;
    (void)out;
  }
}

// Pool mutex held; the pool keeps as many spares as it may. While the page
// heap's mutex is busy and the keep below POOL_SPARE_MOST, the keep doubles
// and nothing goes back; else the keep halves (not below POOL_SPARE_SPANS)
// and the oldest spares go back until half the new keep are left.
static void spares_full(small_pool *pool, emptied_spans *out) {
  if constexpr (POOL_SPARE_SPANS > 0) {
    int32_t *keep = spare_keep(pool->returned);
    if (*keep < POOL_SPARE_MOST) {
      if (pthread_mutex_trylock(&mpool.mutex) != 0) {
        *keep = *keep * 2 < POOL_SPARE_MOST ? *keep * 2 : POOL_SPARE_MOST;
        return;
      }
      pthread_mutex_unlock(&mpool.mutex);
    }
    *keep = *keep / 2 > POOL_SPARE_SPANS ? *keep / 2 : POOL_SPARE_SPANS;
    spares_to_heap(pool, *spare_count(pool->returned) - *keep / 2, out);
  } else {
    (void)pool;
    (void)out;
  }
}

// Pool mutex held: the whole spans of several pages beyond the first `keep`
// on each of the pool's class lists go back to the page heap, through `out`
// when there is one.
static void empties_to_heap(small_pool *pool, int keep, emptied_spans *out) {
  for (int c = 0; c < CLASS_SLOTS; c++) {
    if (!multi_page_class(c) || empty_counts(pool->returned)[c] <= keep) continue;
    list_node *cl = &pool->cls_lists[c];
    int kept = 0;
    for (list_node *l = cl->next; l != cl;) {
      span *s = span_of_link(l);
      l = l->next;
      if (s->nfree != s->nblocks || kept++ < keep) continue;
      list_del(&s->link);
      empty_counts(pool->returned)[c]--;
      if (out == nullptr) {
        heap_take_small_span(s);
        continue;
      }
      if (out->n == FLUSH_STEP) emptied_to_heap(out);
      out->of[out->n++] = s;
    }
  }
}

// Pool mutex held, a class list of the pool keeps more than
// MEDIUM_KEEP_AGED whole spans: the first such time is noted; once the purge
// delay has passed since then, every class list's whole spans beyond
// MEDIUM_KEEP_AGED go back to the page heap (through `out` when there is
// one), where they age as free spans do.
static void empties_age(small_pool *pool, emptied_spans *out) {
  if constexpr (BATCHED_RETURNS) {
    int64_t *since = empties_since(pool->returned);
    int64_t delay = __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED);
    if (delay < 0) return;
    int64_t now = os_now_ms();
    if (*since == 0) {
      *since = now > 0 ? now : 1;
      return;
    }
    if (now - *since < delay) return;
    *since = 0;
    empties_to_heap(pool, MEDIUM_KEEP_AGED, out);
  } else {
    (void)pool;
    (void)out;
  }
}

// Pool mutex held. The span's blocks are all back. A span of several pages
// stays on its class list while the pool keeps fewer than MEDIUM_KEEP_EMPTY
// such spans of its class (those beyond MEDIUM_KEEP_AGED age, empties_age);
// else it goes to the page heap, through `out` when there is one.
// A one-page span leaves its class list for the pool's spares (which, once
// full, give their older half back to the page heap), or straight for the
// page heap where pools keep no spares.
static void span_back_to_heap(small_pool *pool, span *s, emptied_spans *out) {
  if (multi_page_class(s->cls)) {
    int16_t *empty = &empty_counts(pool->returned)[s->cls];
    if (*empty < MEDIUM_KEEP_EMPTY) {
      if (++*empty > MEDIUM_KEEP_AGED) empties_age(pool, out);
      return;
    }
    list_del(&s->link);
    if (out == nullptr) {
      heap_take_small_span(s);
      return;
    }
    if (out->n == FLUSH_STEP) emptied_to_heap(out);
    out->of[out->n++] = s;
    return;
  }
  list_del(&s->link);
  if constexpr (POOL_SPARE_SPANS > 0) {
    int32_t *n = spare_count(pool->returned);
    if (*n >= *spare_keep(pool->returned)) spares_full(pool, out);
    list_init(&s->free_blocks);
    s->cursor = (char *)s + SPAN_HEADER_SIZE;
    list_add(&s->link, spare_list(pool->returned));
    ++*n;
    return;
  }
  heap_take_small_span(s);
}

// Pool mutex held. An uncut one-page span from the pool's spares, which are
// refilled from the page heap POOL_SPARE_FETCH at a time, or half the keep
// (at most SMALL_SPAN_BATCH) when that is more; null when the page heap has
// no page.
static span *spare_or_heap_span(small_pool *pool) {
  if constexpr (POOL_SPARE_SPANS > 0) {
    list_node *spares = spare_list(pool->returned);
    int32_t *n = spare_count(pool->returned);
    if (list_empty(spares)) {
      span *got[SMALL_SPAN_BATCH];
      int want = *spare_keep(pool->returned) / 2;
      want = want < POOL_SPARE_FETCH ? POOL_SPARE_FETCH : want > SMALL_SPAN_BATCH ? SMALL_SPAN_BATCH : want;
      int m = heap_small_spans(got, want, pool_chunk(pool->returned));
      for (int i = 0; i < m; i++) list_add(&got[i]->link, spares);
      *n += m;
      if (list_empty(spares)) return nullptr;
    }
    list_node *l = spares->next;
    list_del(l);
    --*n;
    return span_of_link(l);
  } else {
    (void)pool;
    span *s;
    return heap_small_spans(&s, 1) == 1 ? s : nullptr;
  }
}

// Owner pool's mutex held. The block goes back on its own span. A span that
// gets its first free block back rejoins the owner's class list; one whose
// blocks are all back leaves the pool for the page heap.
static inline void block_to_span_locked(small_pool *pool, span *s, void *block, emptied_spans *out) {
  list_add((list_node *)block, &s->free_blocks);
  s->nfree++;
  if (s->nfree == 1) list_add(&s->link, &pool->cls_lists[s->cls]);
  if (s->nfree == s->nblocks) span_back_to_heap(pool, s, out);
}

// Pool mutex held: gives back a chain of blocks linked through their first
// word (null-terminated), each with its span in its second word, all of spans
// the pool owns; spans that leave the pool go into `out`.
static void chain_to_spans_locked(small_pool *pool, void *chain, emptied_spans *out) {
  while (chain != nullptr) {
    void *next = *(void **)chain;
    block_to_span_locked(pool, ((span **)chain)[1], chain, out);
    chain = next;
  }
}

// Pool mutex held: empties the pool's return list into the spans.
static inline void drain_returns_locked(small_pool *pool, emptied_spans *out) {
  if constexpr (BATCHED_RETURNS) {
    if (__atomic_load_n(return_head(pool->returned), __ATOMIC_RELAXED) == nullptr) return;
    chain_to_spans_locked(pool, __atomic_exchange_n(return_head(pool->returned), nullptr, __ATOMIC_ACQUIRE),
                          out);
  } else {
    (void)pool;
    (void)out;
  }
}

// pool_unlock, with the spans that leave the pool meanwhile put into `out`
// for the caller to give back once the mutex is released.
static void pool_release(small_pool *pool, emptied_spans *out) {
  if constexpr (BATCHED_RETURNS) {
    for (;;) {
      drain_returns_locked(pool, out);
      pthread_mutex_unlock(&pool->mutex);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      if (__atomic_load_n(return_head(pool->returned), __ATOMIC_RELAXED) == nullptr) return;
      if (pthread_mutex_trylock(&pool->mutex) != 0) return;  // the holder drains it
    }
  } else {
    (void)out;
    pthread_mutex_unlock(&pool->mutex);
  }
}

void pool_unlock(small_pool *pool) {
  emptied_spans out;
  out.n = 0;
  pool_release(pool, &out);
  emptied_to_heap(&out);
}

// Gives a chain (first .. last, linked through the first word) of blocks of
// pool's spans back: at once when the mutex is free, else onto the pool's
// return list without waiting (batched returns); the fixed profile waits.
// Spans that leave the pool go into `out`.
static void chain_to_pool(small_pool *pool, void *first, void *last, emptied_spans *out) {
  if constexpr (BATCHED_RETURNS) {
    if (pthread_mutex_trylock(&pool->mutex) == 0) {
      *(void **)last = nullptr;
      chain_to_spans_locked(pool, first, out);
      pool_release(pool, out);
      return;
    }
    void *old = __atomic_load_n(return_head(pool->returned), __ATOMIC_RELAXED);
    do {
      *(void **)last = old;
    } while (!__atomic_compare_exchange_n(return_head(pool->returned), &old, first, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (pthread_mutex_trylock(&pool->mutex) == 0) pool_release(pool, out);
  } else {
    pthread_mutex_lock(&pool->mutex);
    *(void **)last = nullptr;
    chain_to_spans_locked(pool, first, out);
    pool_release(pool, out);
  }
}

// Gives n blocks (of any spans) back, one chain and one lock per owner pool.
// The arrays are scratch: they are reordered. Spans that leave their pools go
// into `out`.
static void blocks_to_pools(void **blocks, small_pool **owners, int n, emptied_spans *out) {
  while (n > 0) {
    small_pool *pool = owners[0];
    void *first = nullptr, *last = nullptr;
    int keep = 0;
    for (int i = 0; i < n; i++) {
      if (owners[i] != pool) {
        blocks[keep] = blocks[i];
        owners[keep] = owners[i];
        keep++;
        continue;
      }
      if (last == nullptr)
        first = blocks[i];
      else
        *(void **)last = blocks[i];
      last = blocks[i];
    }
    chain_to_pool(pool, first, last, out);
    n = keep;
  }
}

// Sends the n oldest blocks (the back) of cache lc's list for c back to
// their spans, in steps of at most FLUSH_STEP.
static void flush_back_of(local_cache *lc, int c, int n) {
  list_node *head = &lc->lists[c];
  void *blocks[FLUSH_STEP];
  small_pool *owners[FLUSH_STEP];
  emptied_spans out;
  out.n = 0;
  while (n > 0) {
    int k = n < FLUSH_STEP ? n : FLUSH_STEP;
    for (int i = 0; i < k; i++) {
      list_node *b = head->prev;
      list_del(b);
      span *home = span_extract_header(b);
      ((span **)b)[1] = home;  // read back when the block reaches its span
      blocks[i] = b;
      owners[i] = home->owner;
    }
    lc->counts[c] = (cache_count)(lc->counts[c] - k);
    blocks_to_pools(blocks, owners, k, &out);
    emptied_to_heap(&out);
    n -= k;
  }
}

// The same for the calling thread's cache.
static void flush_back(int c, int n) { flush_back_of(&lcache, c, n); }

// A class's limit grows on overflow past CACHE_RELEASE_STARTS times its
// start only when the thread also took blocks of it since the last one (a
// refill): the blocks a thread only releases go back to their spans, where
// the threads that allocate them find them, in batches of up to that limit,
// instead of filling this cache up to its budget.
// The first block a thread releases of a class it has not used yet (its
// limit is 0) was made by another thread, beside blocks other threads still
// use: it goes back to its span rather than to this thread's next request
// of the class, so threads do not write to one cache line.
// A cold medium class (medium_cold) first gives back its limit beyond its
// free share.
void cache_overflow(int c) {
  int limit = cache_limit(c);
  if constexpr (CACHE_GROWS) {
    uint8_t *refilled = refill_marks(lcache.limits);
    bool unused = limit == 0;
    bool was_refilled = (refilled[c] & REFILLED_MARK) != 0;
    refilled[c] = cache_epoch();
    bool cold = medium_cold(c, false);
    if (cold && limit > cache_free_limit(c)) {
      int share = cache_free_limit(c);
      *limit_bytes(lcache.limits) -= (size_t)(limit - share) * class_bytes(c);
      limit_slots(lcache.limits)[c] = (int16_t)share;
      limit = share;
    }
    if (unused || was_refilled || limit < cache_release_limit(c)) limit = grow_limit(c, !unused, cold);
    if (unused) {
      flush_back(c, lcache.counts[c]);
      return;
    }
  }
  if (lcache.counts[c] <= limit) return;  // the growth made room
  flush_back(c, lcache.counts[c] - limit / 2);
}

// The kept large spans go back last: spans that the blocks' return empties
// may join them first (heap_take_small_spans), and a thread that ends must
// keep none.
void cache_flush_all() {
  if (thread_state != 0) {
    for (int c = 0; c < CLASS_SLOTS; c++)
      if (lcache.counts[c] > 0) flush_back(c, lcache.counts[c]);
    if constexpr (CACHE_GROWS) lcache.limits = cache_limits{};
  }
  heap_thread_flush();
}

// ---- Stashed caches of ended threads (CACHE_STASH_SLOTS) ----
//
// A slot is empty, busy (one thread moves a cache in or out of it) or full.
// A thread takes a slot with a compare-and-swap to busy and leaves it with a
// release store, so whoever takes it next sees the cache moved in whole.
// Blocks in a stash count as taken out of their spans, as cached blocks do,
// and in no thread's tally: the ended thread's flush took them off its own,
// and an adopter adds them to its own.
enum : int32_t { STASH_EMPTY, STASH_BUSY, STASH_FULL };
struct stashed_cache {
  int32_t state;
  int64_t since;  // when the cache was stashed (ms)
  local_cache cache;
};
static stashed_cache stash[CACHE_STASH_SLOTS > 0 ? CACHE_STASH_SLOTS : 1];
static int32_t stash_full;  // slots full: a hint, read without order
static SPAN_TLS bool cache_stashed;  // this thread has stashed its cache
static SPAN_TLS uint32_t stash_looks;

// Moves every list, count and limit of `from` into `to`, whose lists are
// empty (or not set up); `from` is left empty with its limits at 0.
static void cache_move(local_cache *to, local_cache *from) {
  for (int c = 0; c < CLASS_SLOTS; c++) {
    list_node *h = &to->lists[c];
    to->counts[c] = from->counts[c];
    if (from->counts[c] == 0) {
      list_init(h);
      continue;
    }
    list_node *f = &from->lists[c];
    h->next = f->next;
    h->prev = f->prev;
    h->next->prev = h;
    h->prev->next = h;
    list_init(f);
    from->counts[c] = 0;
  }
  to->limits = from->limits;
  from->limits = cache_limits{};
}

static bool stash_take(int i, int32_t from) {
  int32_t want = from;
  if (__atomic_load_n(&stash[i].state, __ATOMIC_RELAXED) != from) return false;
  return __atomic_compare_exchange_n(&stash[i].state, &want, STASH_BUSY, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

static void stash_leave(int i, int32_t to) {
  __atomic_store_n(&stash[i].state, to, __ATOMIC_RELEASE);
  __atomic_add_fetch(&stash_full, to == STASH_FULL ? 1 : -1, __ATOMIC_RELAXED);
}

// Slot i taken (busy): its blocks go back to their spans and it is left empty.
static void stash_flush(int i) {
  local_cache *lc = &stash[i].cache;
  for (int c = 0; c < CLASS_SLOTS; c++)
    if (lc->counts[c] > 0) flush_back_of(lc, c, lc->counts[c]);
  stash_leave(i, STASH_EMPTY);
}

// The calling thread's cache into a free slot, once per thread, when it holds
// blocks and free spans are not given back at once; false when it stays.
static bool stash_cache() {
  if constexpr (CACHE_STASH_SLOTS > 0) {
    if (thread_state == 0 || cache_stashed || __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED) == 0)
      return false;
    bool any = false;
    for (int c = 0; c < CLASS_SLOTS && !any; c++) any = lcache.counts[c] > 0;
    if (!any) return false;
    for (int i = 0; i < CACHE_STASH_SLOTS; i++) {
      if (!stash_take(i, STASH_EMPTY)) continue;
      cache_move(&stash[i].cache, &lcache);
      __atomic_store_n(&stash[i].since, os_now_ms(), __ATOMIC_RELAXED);
      stash_leave(i, STASH_FULL);
      cache_stashed = true;
      return true;
    }
  }
  return false;
}

// thread_init: the calling thread, its cache fresh and empty, takes over a
// stashed one, with its limits, and counts its blocks as moved in.
static void stash_adopt() {
  if constexpr (CACHE_STASH_SLOTS > 0) {
    if (__atomic_load_n(&stash_full, __ATOMIC_RELAXED) <= 0) return;
    for (int i = 0; i < CACHE_STASH_SLOTS; i++) {
      if (!stash_take(i, STASH_FULL)) continue;
      cache_move(&lcache, &stash[i].cache);
      stash_leave(i, STASH_EMPTY);
      for (int c = 0; c < CLASS_SLOTS; c++) ltally.moved[c] += (uint32_t)lcache.counts[c];
      return;
    }
  }
}

// A refill's slow path, every 64th of the calling thread while some slot is
// full: stashes nobody adopted within the purge delay go back to their
// spans, so memory of ended threads is not kept for good.
static void stash_age() {
  if constexpr (CACHE_STASH_SLOTS > 0) {
    if (__atomic_load_n(&stash_full, __ATOMIC_RELAXED) <= 0 || (++stash_looks & 63) != 0) return;
    int64_t delay = __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED);
    if (delay < 0) return;
    int64_t now = os_now_ms();
    for (int i = 0; i < CACHE_STASH_SLOTS; i++) {
      if (__atomic_load_n(&stash[i].state, __ATOMIC_ACQUIRE) != STASH_FULL ||
          now - __atomic_load_n(&stash[i].since, __ATOMIC_RELAXED) < delay)
        continue;
      if (stash_take(i, STASH_FULL)) stash_flush(i);
    }
  }
}

void cache_stash_all() {
  stash_cache();
  cache_flush_all();
}

void span_thread_stash() { tallied_flush(cache_stash_all); }

int stashed_caches() { return __atomic_load_n(&stash_full, __ATOMIC_RELAXED); }

// Pool mutex held (trim). In the part-used spans of classes of several
// pages, the whole pages inside each free block behind its first 16 bytes
// (the list link) go back to the kernel: they read as zero when the block is
// taken again, which no caller relies on otherwise. A refused purge leaves
// the pages as they were.
static void free_block_pages_purge(small_pool *pool) {
  if constexpr (TRIM_FREE_BLOCK_PAGES) {
    for (int c = 0; c < CLASS_SLOTS; c++) {
      if (!multi_page_class(c) || class_block_size(c) < PAGE_SIZE) continue;
      size_t size = class_block_size(c);
      list_node *cl = &pool->cls_lists[c];
      for (list_node *l = cl->next; l != cl; l = l->next) {
        span *s = span_of_link(l);
        for (list_node *b = s->free_blocks.next; b != &s->free_blocks; b = b->next) {
          uintptr_t from = ((uintptr_t)b + sizeof(list_node) + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
          uintptr_t to = ((uintptr_t)b + size) & ~(uintptr_t)(PAGE_SIZE - 1);
          if (from < to) page_purge((void *)from, to - from);
        }
      }
    }
  }
}

void span_cache_trim() {
  cache_flush_all();
  for (int i = 0; i < CACHE_STASH_SLOTS; i++)
    if (stash_take(i, STASH_FULL)) stash_flush(i);
  if constexpr (BATCHED_RETURNS) {
    if (!span_heap_ready()) return;
    for (list_node *n = free_s_pool_list.next; n != &free_s_pool_list; n = n->next) {
      small_pool *pool = pool_of_link(n);
      // The pool's whole spans go to the page heap once its mutex is
      // released, so the page heap's purges hold up no refill of the pool.
      pthread_mutex_lock(&pool->mutex);
      emptied_spans out;
      out.n = 0;
      drain_returns_locked(pool, &out);
      if (pool->ready) {
        spares_to_heap(pool, *spare_count(pool->returned), &out);
        *spare_keep(pool->returned) = POOL_SPARE_SPANS;
        empties_to_heap(pool, 0, &out);
        *empties_since(pool->returned) = 0;
        free_block_pages_purge(pool);
      }
      pool_release(pool, &out);
      emptied_to_heap(&out);
    }
  }
}

// Pool mutex held. A span of class c's pages, owned by pool and on its class
// list, cut into blocks; null when neither the reserve nor the page heap has
// the pages.
static span *pool_fresh_span(small_pool *pool, int c) {
  span *s;
  if (multi_page_class(c)) {
    s = heap_span_for_pool(class_pages(c) - 1);
    if (s == nullptr) return nullptr;
    ++empty_counts(pool->returned)[c];
  } else if ((s = pool_reserve_span(pool)) != nullptr) {
    // the next span of the pool's reserve (specified profile)
  } else {
    s = spare_or_heap_span(pool);
    if (s == nullptr) return nullptr;
  }
  s->owner = pool;
  list_add(&s->link, &pool->cls_lists[c]);
  span_cut_block(s, c);
  return s;
}

// Moves the run first..last (in order, the front of s's free blocks) to the
// front of list in one splice, keeping its order, so the blocks that came
// back to s last are handed out first.
static void splice_front(span *s, list_node *first, list_node *last, list_node *list) {
  list_node *rest = last->next;
  s->free_blocks.next = rest;
  rest->prev = &s->free_blocks;
  last->next = list->next;
  list->next->prev = last;
  list->next = first;
  first->prev = list;
}

// Moves m of s's free blocks to the front of list: its listed ones first (the
// first of them, in their order), then blocks carved from its uncut rest;
// takes s off its class list once it has none.
static void take_run(span *s, list_node *list, int m) {
  int listed = s->nfree - span_uncut(s);
  int from_list = m < listed ? m : listed;
  if (from_list > 0) {
    list_node *first = s->free_blocks.next, *last;
    if (from_list == listed) {
      last = s->free_blocks.prev;
    } else {
      last = first;
      for (int i = 1; i < from_list; i++) last = last->next;
    }
    splice_front(s, first, last, list);
  }
  size_t size = class_block_size(s->cls);
  for (int i = from_list; i < m; i++) {
    list_add((list_node *)s->cursor, list);
    s->cursor += size;
  }
  s->nfree -= m;
  if (s->nfree == 0) list_del(&s->link);
}

// Moves m blocks from the front of s's free blocks to the front of list, one
// by one, so the last one moved is the first handed out.
static void take_blocks(span *s, list_node *list, int m) {
  for (int i = 0; i < m; i++) {
    list_node *b = s->free_blocks.next;
    list_del(b);
    list_add(b, list);
  }
  s->nfree -= m;
  if (s->nfree == 0) list_del(&s->link);
}

void block_get_from_spool(small_pool *pool, int c) {
  list_node *cl = &pool->cls_lists[c];
  list_node *head = &lcache.lists[c];
  if constexpr (CACHE_GROWS) {
    // Up to half the (grown) limit, from as many spans of the class as it
    // takes; a fresh span is cut only while nothing has been moved yet.
    ++*refill_ticks(lcache.limits);
    refill_marks(lcache.limits)[c] = (uint8_t)(REFILLED_MARK | cache_epoch());
    int limit = grow_limit(c, false, medium_cold(c, true));
    int want = limit / 2 - lcache.counts[c];
    if (want < 1) want = 1;
    int got = 0;
    while (got < want) {
      if (list_empty(cl) && (got > 0 || pool_fresh_span(pool, c) == nullptr)) break;
      span *s = span_of_link(cl->next);
      if (multi_page_class(c) && s->nfree == s->nblocks) empty_counts(pool->returned)[c]--;
      int m = s->nfree < want - got ? s->nfree : want - got;
      // A span's listed blocks that fit within the limit are all taken: one
      // splice, without a walk to the m-th under the pool's mutex.
      int listed = s->nfree - span_uncut(s);
      if (m < listed && lcache.counts[c] + got + listed <= limit) m = listed;
      take_run(s, head, m);
      got += m;
    }
    lcache.counts[c] = (cache_count)(lcache.counts[c] + got);
  } else {
    if (list_empty(cl) && pool_fresh_span(pool, c) == nullptr) return;
    span *s = span_of_link(cl->next);
    int m = s->nfree < bn ? s->nfree : bn;
    take_blocks(s, head, m);
    lcache.counts[c] = (cache_count)(lcache.counts[c] + m);
  }
}

// Pool mutex held. A pool that is not set up yet is set up first; returns
// waiting on the pool go back to their spans before the refill takes from
// them. True when the calling thread's list for c now holds a block.
// Spans that leave the pool go into `out`.
static bool refill_locked(small_pool *pool, int c, emptied_spans *out) {
  if (pool->ready || s_pool_init(pool)) {
    drain_returns_locked(pool, out);
    // Kept whole spans age on the pool's refills too (one in 16 of the
    // thread's), so a pool whose spans stopped coming back lets them go.
    if constexpr (BATCHED_RETURNS)
      if (*empties_since(pool->returned) != 0 && (*refill_ticks(lcache.limits) & 15) == 0)
        empties_age(pool, out);
    block_get_from_spool(pool, c);
  }
  return !list_empty(&lcache.lists[c]);
}

// Pool mutex held: refill_locked, then the mutex released and the spans
// that left the pool meanwhile given to the page heap.
static bool refill_unlock(small_pool *pool, int c) {
  emptied_spans out;
  out.n = 0;
  bool got = refill_locked(pool, c, &out);
  pool_release(pool, &out);
  emptied_to_heap(&out);
  return got;
}

// The pools a class of several pages is refilled from: its shards, the
// (c + k * pools / shards)-th for k below the shard count (shards never
// outnumber pools), found once per class and shard and kept (every thread
// finds the same ones). Each shard keeps its own part-used spans of the
// class, so the shard count bounds how many sets of them there are.
static small_pool *class_home[CLASS_SLOTS][CLASS_HOME_SHARDS];

static int class_home_shards() {
  return s_pool_num_s < CLASS_HOME_SHARDS ? (int)s_pool_num_s : CLASS_HOME_SHARDS;
}

static small_pool *class_home_pool(int c, int k) {
  small_pool *pool = __atomic_load_n(&class_home[c][k], __ATOMIC_RELAXED);
  if (pool != nullptr) return pool;
  list_node *n = free_s_pool_list.next;
  int32_t at = (int32_t)((c + (int64_t)k * s_pool_num_s / class_home_shards()) % s_pool_num_s);
  for (int32_t i = at; i > 0; i--) n = n->next;
  pool = pool_of_link(n);
  __atomic_store_n(&class_home[c][k], pool, __ATOMIC_RELAXED);
  return pool;
}

// A class of several pages: the first shard of the class home whose mutex
// is free, tried from the first, so a thread that meets no other keeps to
// one set of part-used spans; when all are busy it waits for the shard its
// number gives, so waiters spread over them.
static bool class_home_refill(int c) {
  int shards = class_home_shards();
  for (int k = 0; k < shards; k++) {
    small_pool *pool = class_home_pool(c, k);
    if (pthread_mutex_trylock(&pool->mutex) == 0) {
      bool got = refill_unlock(pool, c);
      if (got) return true;
    }
  }
  small_pool *pool = class_home_pool(c, (int)(home_number % (uint32_t)shards));
  pthread_mutex_lock(&pool->mutex);
  return refill_unlock(pool, c);
}

// A pool that cannot give a block (its set-up needs memory the heap cannot
// get, or its reserve and the page heap are spent) does not end the walk:
// another pool may still hold reserve.
// The walk starts at the front pool, or at the thread's home pool, and goes
// round the list once.
bool small_refill(int c) {
  stash_age();
  if (CLASS_HOME_POOLS && multi_page_class(c)) return class_home_refill(c);
  list_node *plist = &free_s_pool_list;
  list_node *first = POOLS_BY_THREAD && home_pool != nullptr ? home_pool : plist->next;
  list_node *n = first;
  for (int32_t tried = 0; tried < s_pool_num_s; tried++, n = n->next) {
    if (n == plist) n = n->next;  // past the head, on to the front
    small_pool *pool = pool_of_link(n);
    if (pthread_mutex_trylock(&pool->mutex) == 0) {
      bool got = refill_unlock(pool, c);
      if (got) return true;
    }
  }
  small_pool *wait = pool_of_link(first);
  pthread_mutex_lock(&wait->mutex);
  return refill_unlock(wait, c);
}

void small_block_return(span *s, void *block) {
  small_pool *pool = s->owner;
  pthread_mutex_lock(&pool->mutex);
  block_to_span_locked(pool, s, block, nullptr);
  pool_unlock(pool);
}

}  // namespace span_alloc
