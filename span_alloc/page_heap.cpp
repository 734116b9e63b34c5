// The page heap, the header pool and huge blocks (see page_heap.h for the
// invariants). Failed mappings are reported as null to the callers; nothing
// here ends the process except a mutex that cannot be initialised. A purge or
// resize that the kernel refuses leaves the memory as it was.
//
// The specified profile keeps the listed behaviour exactly (bump first, exact
// lists, no merging, nothing given back). The production profile
// (span_profile.h) reuses free spans first, merges free neighbours, gives
// free pages back after a delay, keeps freed huge mappings in a bounded
// cache and resizes blocks in place; its purges and unmaps run after the
// page heap mutex is released.
#include "page_heap.h"

#include <string.h>

#include "memmalloc.h"
#include "small_pool.h"
#include "span_os.h"
#include "span_profile.h"

namespace span_alloc {

master_pool mpool;
header_pool head_pool;

int64_t tune_purge_delay_ms = PURGE_DELAY_MS;
size_t tune_large_cache_bytes = HUGE_CACHE_BYTES;

static char *round_up_page(char *p) {
  return (char *)(((uintptr_t)p + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1));
}

static size_t round_up_len(size_t n) { return (n + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

// A reservation is left out of transparent huge pages, whatever the
// kernel's default, so that a record written into an otherwise untouched
// span commits one page, not 2 MiB; the chunks filled densely ask for them
// (prepare_dense_chunk).
static void advise_reservation(char *p, size_t len) {
  if (RESERVATION_HUGE_PAGES)
    page_prefer_huge(p, len);
  else
    page_no_huge(p, len);
}

void m_pool_init() {
  os_mutex_init(&mpool.mutex);
  for (int i = 0; i < FREE_LIST_SLOTS; i++) list_init(&mpool.free_lists[i]);
  list_init(&mpool.big_free);
  list_init(&mpool.dirty);
  mpool_grow();  // the first reservation; on failure base stays null
}

// The growing map's leaf for the step that starts at `step`, mapped and
// published before end moves past it; true when it is there.
static bool map_leaf_for(char *base, char *step) {
  if constexpr (!GROWING_SPAN_MAP) {
    return true;
  } else {
    size_t i = (size_t)(step - base) / GROWTH_STEP;
    if (mpool.map_leaves[i] != nullptr) return true;
    span **leaf = (span **)page_alloc(nullptr, LEAF_PAGES * sizeof(span *));
    if (leaf == nullptr) return false;
    __atomic_store_n(&mpool.map_leaves[i], leaf, __ATOMIC_RELEASE);
    return true;
  }
}

// Caller holds the page heap mutex (or runs in set-up). With no heap yet this
// is the first reservation, at the fixed hint; afterwards each reservation
// must land exactly at the old end, and they cover at most 1000 GiB. In the
// production profile a reservation is one growth step and extends the bump
// region in place; in the specified one the rest of the previous reservation
// is abandoned.
bool mpool_grow() {
  char *base = mpool.base;
  if (base == nullptr) {
    char *p = (char *)page_alloc((void *)FIRST_HINT_IN_USE, RESERVE_STEP);
    if (p == nullptr) return false;
    if (!map_leaf_for(p, p)) {
      page_free(p, RESERVE_STEP);
      return false;
    }
    advise_reservation(p, RESERVE_STEP);
    mpool.cur = round_up_page(p);
    __atomic_store_n(&mpool.end, p + RESERVE_STEP, __ATOMIC_RELEASE);
    __atomic_store_n(&mpool.base, mpool.cur, __ATOMIC_RELEASE);
    return true;
  }
  char *old_end = mpool.end;
  if ((size_t)(old_end - base) >= MAX_RESERVATIONS * RESERVATION_SIZE) return false;
  char *p = (char *)page_alloc_at(old_end, RESERVE_STEP);
  if (p == nullptr) return false;
  if (!map_leaf_for(base, p)) {
    page_free(p, RESERVE_STEP);
    return false;
  }
  advise_reservation(p, RESERVE_STEP);
  if (!SMALL_GROWTH_STEPS) mpool.cur = p;
  __atomic_store_n(&mpool.end, old_end + RESERVE_STEP, __ATOMIC_RELEASE);
  return true;
}

void span_init(span *s, int k) {
  s->pages = k + 1;
  s->cursor = (char *)s + SPAN_HEADER_SIZE;
  s->cls = -1;
  list_init(&s->free_blocks);
  list_init(&s->link);
}

// Page heap mutex held; s is off every list.
span *span_split(span *s, int k) {
  int rest = s->pages - (k + 1);
  if (rest <= 0) return s;
  span_init(s, k);
  span *rem = (span *)((char *)s + (size_t)(k + 1) * PAGE_SIZE);
  span_init(rem, rest - 1);
  span_map_set(rem, (char *)rem, (size_t)rest);
  list_add(&rem->link, &mpool.free_lists[rest - 1]);
  return s;
}

// Pages of a dense chunk to commit, for a caller that does so once it has
// let go of the page heap mutex; from is null when there are none.
struct commit_range {
  char *from;
  char *to;
};

// One-page spans are cut into blocks whose links fill the page: where they
// are carved from the bump region, the 2 MiB chunk they fall in is taken to
// be dense, and is either asked to be a huge page or committed from that
// page to its end in one populate call (into *later when the caller gives
// one, else at once). Large spans, of which only the record is written, do
// neither.
static void prepare_dense_chunk(char *page, commit_range *later) {
  if (page < mpool.dense_end) return;
  char *chunk = (char *)((uintptr_t)page & ~(uintptr_t)(DENSE_CHUNK - 1));
  char *end = chunk + DENSE_CHUNK < mpool.end ? chunk + DENSE_CHUNK : mpool.end;
  mpool.dense_end = end;
  if (DENSE_CHUNK_HUGE_PAGES) {
    page_prefer_huge(chunk, (size_t)(end - chunk));
  } else if (DENSE_CHUNK_POPULATE) {
    if (later != nullptr)
      *later = commit_range{page, end};
    else
      page_populate(page, (size_t)(end - page));
  }
}

// A span of k + 1 pages carved from the bump region, its span map entries
// set; its record is written only with `init` (and a dense chunk committed
// at once only then). A span carved without it is one nobody else can
// reach: its entries are untagged, so a neighbour's release does not read
// it, and it is on no list.
static span *carve_from_bump(int k, bool init = true, commit_range *later = nullptr) {
  size_t need = (size_t)(k + 1) * PAGE_SIZE;
  if (mpool.cur == nullptr || (size_t)(mpool.end - mpool.cur) < need) return nullptr;
  span *s = (span *)mpool.cur;
  if (k == 0) prepare_dense_chunk(mpool.cur, init ? nullptr : later);
  mpool.cur += need;
  if (init) span_init(s, k);
  span_map_set(s, (char *)s, (size_t)(k + 1));
  return s;
}

// ---- Free spans of the production profile (page heap mutex held) ----

static span *tag(span *s) { return (span *)((uintptr_t)s | FREE_TAG); }
static bool is_tagged(span *e) { return ((uintptr_t)e & FREE_TAG) != 0; }
static span *untag(span *e) { return (span *)((uintptr_t)e & ~FREE_TAG); }

static char *page_after(span *s) { return (char *)s + (size_t)s->pages * PAGE_SIZE; }

// The raw span map entry of a page, or null for a page outside the heap.
static span *entry_at(const char *page) {
  if (page < mpool.base || page >= mpool.end) return nullptr;
  span **slot = span_map_slot((size_t)span_index(mpool.base, page));
  return slot == nullptr ? nullptr : __atomic_load_n(slot, __ATOMIC_RELAXED);
}

static void entry_put(const char *page, span *v) {
  __atomic_store_n(span_map_slot((size_t)span_index(mpool.base, page)), v, __ATOMIC_RELAXED);
}

static list_node *free_list_of(int pages) {
  return pages <= FREE_LIST_SLOTS ? &mpool.free_lists[pages - 1] : &mpool.big_free;
}

static span *span_of_dirty(list_node *n) { return (span *)((char *)n - offsetof(span, free_blocks)); }
static span *span_of_free(list_node *n) { return (span *)((char *)n - offsetof(span, link)); }

static int64_t dirty_since(const span *s) { return (int64_t)(uintptr_t)s->owner; }

// Counters that are also read without the lock (to skip it when there is
// nothing to find); written under it.
static void count_free(long pages) {
  __atomic_store_n(&mpool.free_pages, mpool.free_pages + pages, __ATOMIC_RELAXED);
}
static void count_huge(long bytes) {
  __atomic_store_n(&mpool.huge_cached, mpool.huge_cached + bytes, __ATOMIC_RELAXED);
}
// Bytes of huge blocks handed out and not yet freed (production profile);
// kept without the lock, read only to bound idle memory.
static size_t huge_live;
static void count_huge_live(long bytes) { __atomic_add_fetch(&huge_live, (size_t)bytes, __ATOMIC_RELAXED); }

// The calling thread's run of bump pages for its multi-page spans, runs of
// ended threads, and the bytes of both not yet carved (THREAD_SPAN_RUNS;
// page heap mutex held).
static __thread __attribute__((tls_model("initial-exec"))) bump_chunk trun;
static bump_chunk orphan_runs[ORPHAN_RUN_SLOTS];
static size_t run_spare;  // bytes of runs, own and orphaned, not yet carved

// s (pages set, off every list) becomes a listed free span, dirty (its pages
// may be resident, since `since`) or clean.
static void free_span_insert(span *s, bool dirty, int64_t since) {
  int pages = s->pages;
  s->cls = -1;
  s->cursor = (char *)s + SPAN_HEADER_SIZE;
  entry_put((char *)s, tag(s));
  entry_put(page_after(s) - PAGE_SIZE, tag(s));
  list_add(&s->link, free_list_of(pages));
  if (pages <= FREE_LIST_SLOTS) mpool.free_map[(pages - 1) >> 6] |= uint64_t{1} << ((pages - 1) & 63);
  s->nfree = dirty ? 1 : 0;
  if (dirty) {
    list_add(&s->free_blocks, &mpool.dirty);
    s->owner = (small_pool *)(uintptr_t)since;
    mpool.dirty_pages += (size_t)pages;
  } else {
    list_init(&s->free_blocks);
  }
  count_free(pages);
}

// Takes a listed free span off its lists; its tagged entries stay until the
// caller rewrites them.
static void free_span_remove(span *s) {
  int pages = s->pages;
  list_del(&s->link);
  if (pages <= FREE_LIST_SLOTS && list_empty(&mpool.free_lists[pages - 1]))
    mpool.free_map[(pages - 1) >> 6] &= ~(uint64_t{1} << ((pages - 1) & 63));
  if (s->nfree) {
    list_del(&s->free_blocks);
    mpool.dirty_pages -= (size_t)pages;
  }
  count_free(-(long)pages);
}

// The first non-empty exact list of index k or more; -1 when there is none.
static int first_free_list(int k) {
  int w = k >> 6;
  uint64_t bits = mpool.free_map[w] & (~uint64_t{0} << (k & 63));
  while (true) {
    if (bits != 0) return w * 64 + __builtin_ctzll(bits);
    if (++w == FREE_MAP_WORDS) return -1;
    bits = mpool.free_map[w];
  }
}

// A free span of k + 1 pages, split from the smallest free span that holds
// it (the front of its list: the one freed last, whose pages are likeliest
// to be resident); null when no free span is big enough.
static span *take_free_span(int k) {
  int want = k + 1;
  span *s = nullptr;
  int i = k < FREE_LIST_SLOTS ? first_free_list(k) : -1;  // longer ones lie on big_free only
  if (i >= 0) {
    s = span_of_free(mpool.free_lists[i].next);
  } else {
    for (list_node *n = mpool.big_free.next; n != &mpool.big_free; n = n->next) {
      span *c = span_of_free(n);
      if (c->pages >= want && (s == nullptr || c->pages < s->pages)) s = c;
    }
    if (s == nullptr) return nullptr;
  }
  free_span_remove(s);
  if (s->pages > want) {
    span *rest = (span *)((char *)s + (size_t)want * PAGE_SIZE);
    rest->pages = s->pages - want;
    free_span_insert(rest, s->nfree != 0, dirty_since(s));
  }
  span_init(s, k);
  span_map_set(s, (char *)s, (size_t)want);
  return s;
}

// s (pages set) was in use and becomes free, merged with a free span on
// either side. The entries that end up inside the merged span lose their
// tags; the merged span is returned.
// The merged span is dirty since the earliest of its dirty parts, so that a
// region next to busy spans is still given back once it has been free for
// the delay, however often its neighbours come and go.
static span *release_span_as(span *s, bool dirty, int64_t since) {
  auto absorb = [&](span *n) {
    if (n->nfree) {
      since = dirty && since < dirty_since(n) ? since : dirty_since(n);
      dirty = true;
    }
    free_span_remove(n);
  };
  if ((char *)s > mpool.base) {
    span *e = entry_at((char *)s - PAGE_SIZE);
    if (is_tagged(e)) {
      span *left = untag(e);
      absorb(left);
      entry_put((char *)s - PAGE_SIZE, nullptr);
      entry_put((char *)s, nullptr);
      left->pages += s->pages;
      s = left;
    }
  }
  char *after = page_after(s);
  span *e = entry_at(after);
  if (is_tagged(e)) {
    span *right = untag(e);
    absorb(right);
    entry_put(after, nullptr);
    entry_put(after - PAGE_SIZE, nullptr);
    s->pages += right->pages;
  }
  free_span_insert(s, dirty, since);
  return s;
}

static span *release_span(span *s) { return release_span_as(s, true, os_now_ms()); }

// ---- Work left for after the page heap mutex (production) ----
//
// A purge (madvise) or an unmap can keep the kernel long: it waits for the
// process's mapping lock, which other threads' page faults and mappings
// hold. Inside the page heap mutex that wait would hold up every thread
// that needs the heap. So a thread that took the mutex through heap_lock
// leaves both for after its unlock (up to DEFER_SLOTS of each, the rest in
// place):
// - a span to purge is taken off the free lists with its end entries
//   untagged, so that no neighbour merges with it and nobody takes it (to
//   the heap it is a span in use); it is purged once the mutex is released,
//   then freed again under the mutex, clean (or dirty when the kernel
//   refused);
// - a huge mapping to unmap is unmapped after the mutex.
// Callers that take the mutex themselves (the pools, trim, set-up) leave
// nothing for later: their purges run in place.
struct heap_deferred {
  bool on;  // set while a thread holds the mutex through heap_lock
  int npurge;
  int nunmap;
  span *purge[DEFER_SLOTS];
  huge_slot unmap[DEFER_SLOTS];
};
static heap_deferred deferred;  // guarded by the mutex

// Takes the dirty free span s (of several pages) off the free lists for a
// purge after the unlock; false when there is no room left for it.
static bool defer_purge(span *s) {
  if (!deferred.on || deferred.npurge == DEFER_SLOTS || s->pages < 2) return false;
  free_span_remove(s);
  entry_put((char *)s, s);
  entry_put(page_after(s) - PAGE_SIZE, s);
  deferred.purge[deferred.npurge++] = s;
  return true;
}

static void unmap_later(char *map, size_t len) {
  if (deferred.on && deferred.nunmap < DEFER_SLOTS)
    deferred.unmap[deferred.nunmap++] = huge_slot{map, len, 0};
  else
    page_free(map, len);
}

static void heap_lock() {
  pthread_mutex_lock(&mpool.mutex);
  deferred.on = PURGE_FREE_SPANS;
}

static bool heap_trylock() {
  if (pthread_mutex_trylock(&mpool.mutex) != 0) return false;
  deferred.on = PURGE_FREE_SPANS;
  return true;
}

// The work a critical section left (in d): unmaps, then purges, then the
// purged spans freed again under the mutex (merged, so a span freed next to
// one meanwhile joins it now).
static __attribute__((noinline)) void heap_finish_deferred(const heap_deferred &d) {
  for (int i = 0; i < d.nunmap; i++) page_free(d.unmap[i].map, d.unmap[i].len);
  if (d.npurge == 0) return;
  bool purged[DEFER_SLOTS];
  for (int i = 0; i < d.npurge; i++)
    purged[i] = page_purge((char *)d.purge[i] + PAGE_SIZE, (size_t)(d.purge[i]->pages - 1) * PAGE_SIZE);
  pthread_mutex_lock(&mpool.mutex);
  int64_t now = os_now_ms();
  for (int i = 0; i < d.npurge; i++) release_span_as(d.purge[i], !purged[i], now);
  pthread_mutex_unlock(&mpool.mutex);
}

static void heap_unlock() {
  deferred.on = false;
  if (__builtin_expect(deferred.npurge + deferred.nunmap == 0, 1)) {
    pthread_mutex_unlock(&mpool.mutex);
    return;
  }
  heap_deferred d = deferred;
  deferred.npurge = deferred.nunmap = 0;
  pthread_mutex_unlock(&mpool.mutex);
  heap_finish_deferred(d);
}

// Gives back the pages of a dirty free span behind its first one (which
// holds the record); false when the kernel refused, and then the span stays
// dirty, as if just freed, so it is not retried at once.
static bool purge_span(span *s) {
  if (defer_purge(s)) return true;
  size_t len = (size_t)(s->pages - 1) * PAGE_SIZE;
  list_del(&s->free_blocks);
  if (len > 0 && !page_purge((char *)s + PAGE_SIZE, len)) {
    list_add(&s->free_blocks, &mpool.dirty);
    s->owner = (small_pool *)(uintptr_t)os_now_ms();
    return false;
  }
  list_init(&s->free_blocks);
  s->nfree = 0;
  mpool.dirty_pages -= (size_t)s->pages;
  return true;
}

// Cached huge mappings idle for at least `age` ms are unmapped; the bytes.
static size_t huge_cache_drop(int64_t now, int64_t age) {
  size_t given = 0;
  for (huge_slot &h : mpool.huge_cache) {
    if (h.map != nullptr && now - h.since >= age) {
      unmap_later(h.map, h.len);
      count_huge(-(long)h.len);
      given += h.len;
      h.map = nullptr;
    }
  }
  return given;
}

// Page heap mutex held. Every cached huge mapping unmapped at once, not
// after the mutex: a caller whose mapping the kernel refused needs the
// address space for its retry now. True when there was any.
static bool huge_cache_unmap_now() {
  if constexpr (!RETRY_AFTER_RELEASE) {
    return false;
  } else {
    bool any = mpool.huge_cached > 0 || deferred.nunmap > 0;
    for (int i = 0; i < deferred.nunmap; i++) page_free(deferred.unmap[i].map, deferred.unmap[i].len);
    deferred.nunmap = 0;
    for (huge_slot &h : mpool.huge_cache) {
      if (h.map == nullptr) continue;
      page_free(h.map, h.len);
      count_huge(-(long)h.len);
      h.map = nullptr;
    }
    return any;
  }
}

// Page heap mutex held. The heap grown by a step; a refused growth is tried
// once more after the cached huge mappings are given back (RETRY_AFTER_RELEASE).
static bool heap_grow() { return mpool_grow() || (huge_cache_unmap_now() && mpool_grow()); }

// Page heap mutex held. Holds idle memory (dirty free pages and cached huge
// mappings) to a share of what is in use, so that memory freed in bulk does
// not stay resident for the whole delay: beyond the bound the spans listed
// longest ago are purged, then the oldest huge mappings unmapped, as long as
// they have been idle for IDLE_LEAST_MS (memory reused at once, as the large
// workloads' is, stays). A purge the kernel refuses leaves its span dirty;
// each span is tried once per call.
static void heap_bound_idle() {
  if constexpr (BOUNDED_IDLE) {
    size_t idle = mpool.dirty_pages * PAGE_SIZE + mpool.huge_cached;
    if (idle <= IDLE_FLOOR) return;
    size_t carved = (size_t)(mpool.cur - mpool.base) - run_spare, free_bytes = mpool.free_pages * PAGE_SIZE;
    size_t used = (carved > free_bytes ? carved - free_bytes : 0) + __atomic_load_n(&huge_live, __ATOMIC_RELAXED);
    size_t cap = used / IDLE_SHARE > IDLE_FLOOR ? used / IDLE_SHARE : IDLE_FLOOR;
    if (idle <= cap) return;
    int64_t now = os_now_ms();
    for (size_t left = mpool.dirty_pages; idle > cap && left > 0 && !list_empty(&mpool.dirty);) {
      span *s = span_of_dirty(mpool.dirty.prev);
      if (now - dirty_since(s) < IDLE_LEAST_MS) break;
      size_t pages = (size_t)s->pages;
      left = pages < left ? left - pages : 0;
      if (purge_span(s)) idle -= pages * PAGE_SIZE;
    }
    while (idle > cap && mpool.huge_cached > 0) {
      huge_slot *oldest = nullptr;
      for (huge_slot &h : mpool.huge_cache)
        if (h.map != nullptr && (oldest == nullptr || h.since < oldest->since)) oldest = &h;
      if (now - oldest->since < IDLE_LEAST_MS) break;
      unmap_later(oldest->map, oldest->len);
      count_huge(-(long)oldest->len);
      idle -= oldest->len;
      oldest->map = nullptr;
    }
  }
}

// Gives back what has been free for at least the delay: dirty spans (the
// list is newest first by when each span was listed, but a merged span
// carries the time of its oldest part, so all of it is walked), and idle
// cached huge mappings. The clock is read only when there is something to
// give, and the lists are walked at most four times per delay.
static void heap_decay() {
  if constexpr (PURGE_FREE_SPANS) {
    int64_t delay = __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED);
    if (delay < 0 || (list_empty(&mpool.dirty) && mpool.huge_cached == 0)) return;
    heap_bound_idle();
    int64_t now = os_now_ms();
    if (now - mpool.last_purge < delay / 4) return;
    mpool.last_purge = now;
    for (list_node *n = mpool.dirty.prev; n != &mpool.dirty;) {
      span *s = span_of_dirty(n);
      n = n->prev;  // purge_span moves s off this place
      if (now - dirty_since(s) >= delay) purge_span(s);
    }
    huge_cache_drop(now, delay);
  }
}

void heap_tick() {
  if constexpr (PURGE_FREE_SPANS) {
    if (__atomic_load_n(&mpool.free_pages, __ATOMIC_RELAXED) == 0) return;
    if (!heap_trylock()) return;
    heap_decay();
    heap_unlock();
  }
}

// Moved on by every trim; threads that keep large spans compare it with the
// value they saw when they started keeping them.
static unsigned trim_epoch;

size_t heap_trim() {
  if constexpr (!PURGE_FREE_SPANS) {
    return 0;
  } else {
    size_t given = 0;
    __atomic_add_fetch(&trim_epoch, 1, __ATOMIC_RELAXED);  // other threads' kept spans
    heap_thread_flush();
    pthread_mutex_lock(&mpool.mutex);
    // A span whose purge fails goes to the front; stop once every span that
    // was dirty at the start has been tried.
    for (size_t left = mpool.dirty_pages; left > 0 && !list_empty(&mpool.dirty);) {
      span *s = span_of_dirty(mpool.dirty.prev);
      size_t pages = (size_t)s->pages;
      left = pages < left ? left - pages : 0;
      if (purge_span(s)) given += (pages - 1) * PAGE_SIZE;
    }
    given += huge_cache_drop(0, INT64_MIN);
    pthread_mutex_unlock(&mpool.mutex);
    return given;
  }
}

// ---- Spans for the clients ----

// Page heap mutex held. A span of k + 1 pages (0 <= k <= 256). Specified:
// from the bump region while it holds the request, else the first fitting
// free list (the 257-page list last), else from a new reservation.
// Production: a free span first, then the bump region, then growth. Null
// when growth fails.
// With `fresh` set, a span carved from untouched bump memory comes back
// without its record (*fresh true), and a dense chunk it opens is left in
// *later, for the caller to commit and write once it has let go of the
// mutex: those are the page faults that zero the pages (a huge page in a
// dense chunk), and other threads need not wait for them.
static span *get_span(int k, bool *fresh, commit_range *later) {
  span *s;
  bool init = fresh == nullptr;
  if constexpr (REUSE_BEFORE_BUMP) {
    s = take_free_span(k);
    if (s != nullptr) return s;
    s = carve_from_bump(k, init, later);
  } else {
    s = carve_from_bump(k, init, later);
    if (s == nullptr) {
      for (int i = k; i < FREE_LIST_SLOTS; i++) {
        list_node *head = &mpool.free_lists[i];
        if (!list_empty(head)) {
          list_node *n = head->next;
          list_del(n);
          return span_split(span_of_free(n), k);
        }
      }
    }
  }
  if (s == nullptr) {
    if (!heap_grow()) return nullptr;
    s = carve_from_bump(k, init, later);
  }
  if (s != nullptr && fresh != nullptr) *fresh = true;
  return s;
}

span *span_get_from_mpool(int k) { return get_span(k, nullptr, nullptr); }

// ---- A thread's run of bump pages (production: THREAD_SPAN_RUNS) ----
//
// Guarded by the page heap mutex, as the bump region it comes from; only
// its thread carves from it. Its pages not yet carved have no span map
// entries, so no neighbour's release merges with them and no other thread
// reaches them. A run too short for a request gives its rest to the free
// lists, clean; an ending thread's run waits, untouched, for a new thread.
// (trun, orphan_runs and run_spare are declared with the counters above.)

// Page heap mutex held. The uncarved rest of run r, if any, becomes a clean
// free span (merged with free neighbours); r is closed.
static void run_give_rest(bump_chunk *r) {
  if (r->cur != nullptr && r->cur < r->end) {
    span *s = (span *)r->cur;
    run_spare -= (size_t)(r->end - r->cur);
    s->pages = (int)((size_t)(r->end - r->cur) / PAGE_SIZE);
    release_span_as(s, false, 0);
  }
  *r = bump_chunk{nullptr, nullptr};
}

// Page heap mutex held. The calling thread's run stops being its own: it
// waits for another thread in a free orphan slot, or goes to the free lists.
static void run_orphan() {
  if (trun.cur == nullptr) return;
  for (bump_chunk &o : orphan_runs) {
    if (o.cur == nullptr && trun.cur < trun.end) {
      o = trun;
      trun = bump_chunk{nullptr, nullptr};
      return;
    }
  }
  run_give_rest(&trun);
}

// Page heap mutex held; the calling thread has no run. Gives it one that
// holds at least `need` bytes: an orphan that does, else fresh bump pages
// up to a page-table boundary at least THREAD_RUN_BYTES on. False when the
// heap cannot grow.
static bool run_open(size_t need) {
  for (bump_chunk &o : orphan_runs) {
    if (o.cur != nullptr && (size_t)(o.end - o.cur) >= need) {
      trun = o;
      o = bump_chunk{nullptr, nullptr};
      return true;
    }
  }
  if (mpool.cur == nullptr || (size_t)(mpool.end - mpool.cur) < need) {
    if (!heap_grow() || (size_t)(mpool.end - mpool.cur) < need) return false;
  }
  size_t want = need > THREAD_RUN_BYTES ? need : THREAD_RUN_BYTES;
  char *to = (char *)(((uintptr_t)mpool.cur + want + PAGE_TABLE_REACH - 1) & ~(uintptr_t)(PAGE_TABLE_REACH - 1));
  if (to > mpool.end) to = mpool.end;
  trun = bump_chunk{mpool.cur, to};
  run_spare += (size_t)(to - mpool.cur);
  mpool.cur = to;
  return true;
}

void heap_drop_runs() {
  for (bump_chunk &o : orphan_runs) {
    run_spare -= (size_t)(o.end - o.cur);
    o = bump_chunk{nullptr, nullptr};
  }
  run_spare -= (size_t)(trun.end - trun.cur);
  trun = bump_chunk{nullptr, nullptr};
}

// Page heap mutex held. A span of k + 1 pages carved from the calling
// thread's run, its span map entries set, its record not written; null when
// the heap cannot grow.
static span *carve_from_run(int k) {
  size_t need = (size_t)(k + 1) * PAGE_SIZE;
  if (trun.cur == nullptr || (size_t)(trun.end - trun.cur) < need) {
    run_give_rest(&trun);
    if (!run_open(need)) return nullptr;
  }
  span *s = (span *)trun.cur;
  trun.cur += need;
  run_spare -= need;
  span_map_set(s, (char *)s, (size_t)(k + 1));
  return s;
}

// The span of k + 1 pages for a caller that holds no page heap lock: taken
// under the mutex (with a decay step), its record written after it. A
// multi-page span that no free span serves comes from the thread's run.
static span *span_unlocked(int k) {
  bool fresh = false;
  heap_lock();
  span *s;
  if (THREAD_SPAN_RUNS && k < THREAD_RUN_SPAN_PAGES) {
    s = take_free_span(k);
    if (s == nullptr) fresh = (s = carve_from_run(k)) != nullptr;
  } else {
    s = get_span(k, &fresh, nullptr);
  }
  heap_decay();
  heap_unlock();
  if (fresh) span_init(s, k);
  return s;
}

// Page heap mutex held. The next page of the pool's chunk as a one-page
// span without its record, its span map entry set; the chunk's pages not yet
// carved have no entries, so a neighbour's release never merges with them.
// A used-up chunk is refilled from the bump region (growing the heap);
// null when it cannot be.
static span *carve_from_chunk(bump_chunk *own) {
  if (own->cur == nullptr || own->cur >= own->end) {
    if (mpool.cur == nullptr || (size_t)(mpool.end - mpool.cur) < PAGE_SIZE) {
      if (!heap_grow() || (size_t)(mpool.end - mpool.cur) < PAGE_SIZE) return nullptr;
    }
    // The chunk ends on a page-table boundary, so the next one (a pool's or
    // a thread's run) starts on one and no two share a page table.
    char *to = (char *)(((uintptr_t)mpool.cur + POOL_CHUNK_PAGES * PAGE_SIZE + PAGE_TABLE_REACH - 1) &
                        ~(uintptr_t)(PAGE_TABLE_REACH - 1));
    if (to > mpool.end) to = mpool.end;
    own->cur = mpool.cur;
    own->end = to;
    mpool.cur = to;
  }
  span *s = (span *)own->cur;
  own->cur += PAGE_SIZE;
  span_map_set(s, (char *)s, 1);
  return s;
}

int heap_small_spans(span **out, int n, bump_chunk *own) {
  bool fresh[SMALL_SPAN_BATCH] = {};
  commit_range later[SMALL_SPAN_BATCH] = {};  // the chunk each span opens, if any
  if (n > SMALL_SPAN_BATCH) n = SMALL_SPAN_BATCH;
  int got = 0;
  heap_lock();
  // A pool's first fetch carves one fresh span only: a process that makes a
  // few small blocks (most programs a shell starts) then writes the records
  // of no spans it does not use, each a page fault at its start.
  bool first_fetch = POOL_CHUNK_PAGES > 0 && own != nullptr && own->cur == nullptr;
  for (; got < n; got++) {
    if (POOL_CHUNK_PAGES > 0 && own != nullptr) {
      out[got] = REUSE_BEFORE_BUMP ? take_free_span(0) : nullptr;
      if (out[got] == nullptr) {
        if (first_fetch && got > 0) break;
        out[got] = carve_from_chunk(own), fresh[got] = true;
      }
    } else {
      out[got] = get_span(0, &fresh[got], &later[got]);
    }
    if (out[got] == nullptr) break;
  }
  heap_unlock();
  // Fresh spans carved in a row from a pool's chunk are committed by one
  // call per row, instead of a page fault each as their records are written
  // below (their pages are all written at once either way).
  for (int i = 0, j; own != nullptr && i < got; i = j) {
    for (j = i + 1; j < got && fresh[i] && fresh[j] && (char *)out[j] == (char *)out[j - 1] + PAGE_SIZE;) j++;
    if (j - i > 1) page_populate(out[i], (size_t)(j - i) * PAGE_SIZE);
  }
  for (int i = 0; i < got; i++) {
    if (later[i].from != nullptr) page_populate(later[i].from, (size_t)(later[i].to - later[i].from));
    if (fresh[i]) span_init(out[i], 0);
  }
  return got;
}

span *heap_reuse_span(int k) {
  if constexpr (!REUSE_BEFORE_BUMP) {
    return nullptr;
  } else {
    if (__atomic_load_n(&mpool.free_pages, __ATOMIC_RELAXED) == 0) return nullptr;
    heap_lock();
    span *s = take_free_span(k);
    heap_unlock();
    return s;
  }
}

// ---- Large spans a thread keeps (production) ----
//
// A stack per page count, linked through the spans' link.next. To the page
// heap a kept span is still in use: its span map entries point to it, it is
// on no list, and only its thread touches it.
//
// Kept spans are not left idle for ever while their thread lives: a thread
// gives all of them back on its next large request or release once the
// oldest has been kept for the purge delay, or once a trim has happened
// since it started keeping them (trim_epoch, which every heap_trim moves
// on); spans given back for a trim are purged at once.
struct local_large {
  span *top[LOCAL_LARGE_PAGES];
  uint8_t count[LOCAL_LARGE_PAGES];
  size_t bytes;
  int64_t since;   // when the thread last went from keeping nothing to keeping a span
  unsigned epoch;  // trim_epoch at that moment
};
static __thread __attribute__((tls_model("initial-exec"))) local_large lspans;
size_t local_large_budget = LOCAL_LARGE_BYTES;

static bool local_large_put(span *s) {
  int pages = s->pages;
  size_t bytes = (size_t)pages * PAGE_SIZE;
  if (pages >= LOCAL_LARGE_PAGES || lspans.count[pages] >= LOCAL_LARGE_EACH ||
      lspans.bytes + bytes > local_large_budget)
    return false;
  if (lspans.bytes == 0) {
    lspans.since = os_now_ms();
    lspans.epoch = __atomic_load_n(&trim_epoch, __ATOMIC_RELAXED);
  }
  s->link.next = (list_node *)lspans.top[pages];
  lspans.top[pages] = s;
  lspans.count[pages]++;
  lspans.bytes += bytes;
  return true;
}

static span *local_large_take(int pages) {
  span *s = lspans.top[pages];
  if (s == nullptr) return nullptr;
  lspans.top[pages] = (span *)s->link.next;
  lspans.count[pages]--;
  lspans.bytes -= (size_t)pages * PAGE_SIZE;
  list_init(&s->link);
  return s;
}

// Page heap mutex held. The thread's kept spans go back, merged; with
// `purge` each merged span is given back to the kernel at once.
static void local_large_flush_locked(bool purge) {
  for (int pages = 2; pages < LOCAL_LARGE_PAGES; pages++) {
    while (span *s = local_large_take(pages)) {
      span *merged = release_span(s);
      if (purge && merged->nfree) purge_span(merged);
    }
  }
}

void heap_thread_flush() {
  if constexpr (LOCAL_LARGE_SPANS) {
    if (lspans.bytes == 0 && trun.cur == nullptr) return;
    heap_lock();
    local_large_flush_locked(false);
    run_orphan();
    heap_decay();
    heap_unlock();
  }
}

// Gives the kept spans back when a trim happened since the thread started
// keeping them (purged at once), or when they have been kept for the delay.
static void local_large_age() {
  if (lspans.bytes == 0) return;
  bool trimmed = __atomic_load_n(&trim_epoch, __ATOMIC_RELAXED) != lspans.epoch;
  if (!trimmed) {
    int64_t delay = __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED);
    if (delay < 0 || os_now_ms() - lspans.since < delay) return;
  }
  heap_lock();
  local_large_flush_locked(trimmed);
  heap_decay();
  heap_unlock();
}

void *large_malloc(int k) {
  if constexpr (LOCAL_LARGE_SPANS) {
    local_large_age();
    if (k + 1 < LOCAL_LARGE_PAGES) {
      span *s = local_large_take(k + 1);
      if (s != nullptr) return s->cursor;
    }
  }
  span *s = span_unlocked(k);
  return s == nullptr ? nullptr : s->cursor;
}

// The span whose next release gives its pages back (GIVE_BACK_LEFT_SPANS).
static __thread __attribute__((tls_model("initial-exec"))) span *give_back_next;

void heap_give_back_on_release(const void *block) {
  if constexpr (GIVE_BACK_LEFT_SPANS && MERGE_FREE_SPANS && PURGE_FREE_SPANS) give_back_next = span_extract_header(block);
}

void large_block_free(span *s, void *) {
  bool give_back = false;
  if constexpr (GIVE_BACK_LEFT_SPANS && MERGE_FREE_SPANS && PURGE_FREE_SPANS) {
    give_back = s == give_back_next;
    give_back_next = nullptr;
  }
  if constexpr (LOCAL_LARGE_SPANS) {
    local_large_age();
    if (!give_back && local_large_put(s)) return;
  }
  heap_lock();
  if constexpr (MERGE_FREE_SPANS) {
    // Dirty free pages already there serve the next large request; with
    // fewer, the span stays resident for it.
    give_back = give_back && mpool.dirty_pages * PAGE_SIZE >= LEFT_SPAN_IDLE_LEAST;
    span *merged = release_span(s);
    if (give_back && merged->nfree != 0) purge_span(merged);
    heap_decay();
  } else {
    list_add(&s->link, &mpool.free_lists[s->pages - 1]);
  }
  heap_unlock();
}

// A pool's medium span comes from the spans the calling thread keeps, when
// it keeps one of that size, without the lock; an emptied one is kept there
// while the thread's budget allows (then it may serve a large request of its
// size too, as a large span it is).
span *heap_span_for_pool(int k) {
  if constexpr (LOCAL_LARGE_SPANS) {
    local_large_age();
    if (k + 1 < LOCAL_LARGE_PAGES) {
      span *s = local_large_take(k + 1);
      if (s != nullptr) return s;
    }
  }
  return span_unlocked(k);
}

void heap_take_small_spans(span **spans, int n) {
  int left = 0;
  for (int i = 0; i < n; i++) {
    span *s = spans[i];
    if (LOCAL_LARGE_SPANS && s->pages > 1) {
      span_init(s, s->pages - 1);  // a large span's record, its entries kept
      if (local_large_put(s)) continue;
    }
    spans[left++] = s;
  }
  if (left == 0) return;
  heap_lock();
  if constexpr (MERGE_FREE_SPANS) {
    // One clock read and one decay step for the whole batch: the spans
    // were freed together, and the mutex is held for less.
    int64_t now = os_now_ms();
    for (int i = 0; i < left; i++) release_span_as(spans[i], true, now);
    heap_decay();
  } else {
    for (int i = 0; i < left; i++) heap_take_small_span_locked(spans[i]);
  }
  heap_unlock();
}

void heap_take_small_span_locked(span *s) {
  if constexpr (MERGE_FREE_SPANS) {
    release_span(s);
    heap_decay();
  } else {
    list_add(&s->link, &mpool.free_lists[s->pages - 1]);
    list_init(&s->free_blocks);
    s->cursor = (char *)s + SPAN_HEADER_SIZE;
  }
}

void heap_take_small_span(span *s) {
  heap_lock();
  heap_take_small_span_locked(s);
  heap_unlock();
}

// ---- Huge blocks ----
//
// Specified: a mapping of n + 8 bytes whose first 8 bytes hold n. Production:
// a mapping of whole pages whose first 8 bytes hold its length less 8 (the
// block's usable size), so that a cached mapping serves any request it
// holds. With HUGE_ROOM, a block that realloc grew by a remap has room: its
// size word is 16 bytes short of whole pages (8 short means no room), and
// its mapping is longer than its pages, a power of two less one page
// (huge_room), so that a placed mapping still leaves its last page free.

// The length of the mapping with room for want bytes (whole pages, the
// prefixes included); huge_room(huge_room(w)) is huge_room(w).
static size_t huge_room(size_t want) {
  if (want >= HUGE_ROOM_MOST) return want;
  size_t r = 2 * PAGE_SIZE;
  while (r - PAGE_SIZE < want) r <<= 1;
  return r - PAGE_SIZE;
}

static constexpr size_t ROOM_PREFIX = 2 * HUGE_PREFIX;  // what a size word with room lacks of whole pages
static bool has_room(size_t size) { return HUGE_ROOM && (size + ROOM_PREFIX) % PAGE_SIZE == 0; }

// The length of the mapping that starts at p, by its size word.
static size_t huge_len(const char *p) {
  size_t size = *(const size_t *)p;
  return has_room(size) ? huge_room(size + ROOM_PREFIX) : size + HUGE_PREFIX;
}

size_t huge_mapping_len(const void *block) { return huge_len((const char *)block - HUGE_PREFIX); }

// Where a new huge mapping is asked for (PLACE_HUGE_MAPPINGS): the next
// place in a region of their own above the heap's range, 2 MiB aligned, with
// at least a page left free after it, so that no two huge mappings touch.
// The kernel then keeps each in a mapping (VMA) of its own with page tables
// of its own: mapping, remapping or unmapping one block locks that block
// alone, and the page faults of threads filling other blocks go on. (Huge
// mappings the kernel places side by side merge into one, and every change
// to any of them held up the faults in all of them: malloc-large 15 threads,
// 5 runs in turn, 294 -> 187 us/op, context switches halved.) The free
// room up to the next boundary also lets a remap grow the block where it
// stands. A place taken meanwhile is only a hint the kernel passes over.
// The region wraps round; a build whose heap sits too high for it (the
// sanitizers') asks for no place.
static void *huge_place(size_t len) {
  if constexpr (!PLACE_HUGE_MAPPINGS || HUGE_REGION_SIZE == 0) {
    return nullptr;
  } else {
    static uintptr_t next;  // offset into the region
    if (len >= HUGE_REGION_SIZE / 2) return nullptr;
    size_t step = (len + PAGE_SIZE + HUGE_ALIGN - 1) & ~(HUGE_ALIGN - 1);
    uintptr_t at = __atomic_fetch_add(&next, step, __ATOMIC_RELAXED) % HUGE_REGION_SIZE;
    if (at + step > HUGE_REGION_SIZE) at = 0;
    return (void *)(HUGE_REGION_START + at);
  }
}

// The smallest cached mapping that holds len bytes and is at most four times
// as long, taken whole (cutting it down would cost the kernel more than the
// pages it keeps; measured, four times faults fewer pages than twice, for
// the same peak). Failing that, the longest cached mapping shorter than len,
// grown to len by mremap outside the lock: its resident pages serve the
// front of the block, so only the rest is faulted in; a refused mremap
// puts it back (not tried unless may_grow). Null when there is none. *len
// becomes the mapping's length.
static char *huge_cache_take(size_t *len_io, bool may_grow = true) {
  size_t len = *len_io;
  if (__atomic_load_n(&mpool.huge_cached, __ATOMIC_RELAXED) == 0) return nullptr;
  heap_lock();
  huge_slot *best = nullptr, *shorter = nullptr;
  for (huge_slot &h : mpool.huge_cache) {
    if (h.map == nullptr) continue;
    if (h.len >= len && (best == nullptr || h.len < best->len)) best = &h;
    if (h.len < len && (shorter == nullptr || h.len > shorter->len)) shorter = &h;
  }
  if (best != nullptr && best->len / 4 > len) best = nullptr;
  bool grow = may_grow && best == nullptr && shorter != nullptr;
  if (grow) best = shorter;
  char *p = nullptr;
  size_t have = 0;
  if (best != nullptr) {
    p = best->map;
    have = best->len;
    best->map = nullptr;
    count_huge(-(long)best->len);
  }
  heap_unlock();
  if (grow) {
    char *q = (char *)page_remap(p, have, len, true);
    if (q == nullptr) {  // back as it was
      count_huge_live((long)have);
      huge_block_free(p + HUGE_PREFIX);
    }
    return q;
  }
  if (p != nullptr) *len_io = have;
  return p;
}

// A cached mapping p of len bytes taken for a block of n bytes gets its size
// word; its length. Taken whole it is all usable, unless it is the room of
// this request: then the block is what was asked for, with that room. A
// longer room (left by a block realloc grew) is first cut down to it, so
// that a block grown large once does not hand all its pages to a request of
// a fraction of its size.
static size_t huge_reuse(char *p, size_t n, size_t len) {
  size_t with_room = round_up_len(n + ROOM_PREFIX), room = huge_room(with_room);
  if (HUGE_ROOM && len > room && len < HUGE_ROOM_MOST && huge_room(len) == len &&
      page_remap(p, len, room, false) != nullptr)
    len = room;
  if (HUGE_ROOM && room == len)
    *(size_t *)p = with_room - ROOM_PREFIX;
  else
    *(size_t *)p = len - HUGE_PREFIX;
  return len;
}

// RETRY_AFTER_RELEASE: a new mapping of len bytes once the kernel refused
// one, tried again after every cached huge mapping is unmapped; null when
// there was none to unmap or the retry fails too.
static char *huge_map_again(size_t len) {
  heap_lock();
  bool any = huge_cache_unmap_now();
  heap_unlock();
  return any ? (char *)page_alloc(huge_place(len), len) : nullptr;
}

// RETRY_AFTER_RELEASE: a huge request of n bytes that got no mapping, served
// as a span of the heap (a large span of more than 257 pages: released,
// resized and looked up as any large span is); null when the heap has no
// free run that long and cannot grow.
static char *huge_from_heap(size_t n) {
  size_t pages = (n + SPAN_HEADER_SIZE + PAGE_SIZE - 1) / PAGE_SIZE;
  if (pages > (size_t)INT32_MAX) return nullptr;
  span *s = span_unlocked((int)(pages - 1));
  return s == nullptr ? nullptr : s->cursor;
}

// Null when n + 8 does not fit in 64 bits or the mapping fails. *in_heap:
// the block is a span of the heap's (RETRY_AFTER_RELEASE), not a mapping.
static char *huge_map(size_t n, bool *reused, bool *in_heap) {
  *reused = *in_heap = false;
  if (n > SIZE_MAX - HUGE_PREFIX - PAGE_SIZE) return nullptr;
  if constexpr (CACHE_HUGE_MAPPINGS) {
    size_t len = round_up_len(n + HUGE_PREFIX);
    char *p = huge_cache_take(&len);
    *reused = p != nullptr;
    if (p == nullptr) p = (char *)page_alloc(huge_place(len), len);
    if (RETRY_AFTER_RELEASE && p == nullptr) p = huge_map_again(len);
    if (RETRY_AFTER_RELEASE && p == nullptr) {
      char *b = huge_from_heap(n);
      *in_heap = b != nullptr;
      return b;
    }
    if (p == nullptr) return nullptr;
    if (*reused)
      len = huge_reuse(p, n, len);
    else
      *(size_t *)p = len - HUGE_PREFIX;
    count_huge_live((long)len);
    return p + HUGE_PREFIX;
  } else {
    char *p = (char *)page_alloc(nullptr, n + HUGE_PREFIX);
    if (p == nullptr) return nullptr;
    *(size_t *)p = n;
    return p + HUGE_PREFIX;
  }
}

void *huge_malloc(size_t n) {
  bool reused, in_heap;
  return huge_map(n, &reused, &in_heap);
}

void *huge_calloc(size_t n) {
  bool reused, in_heap;
  char *b = huge_map(n, &reused, &in_heap);
  if (in_heap) {  // a span of the heap's, whose pages may hold old bytes
    span *s = (span *)(b - SPAN_HEADER_SIZE);
    size_t rest = (size_t)(s->pages - 1) * PAGE_SIZE;
    memset(b, 0, PAGE_SIZE - SPAN_HEADER_SIZE);
    if (!page_purge((char *)s + PAGE_SIZE, rest)) memset((char *)s + PAGE_SIZE, 0, rest);
  } else if (b != nullptr && reused) {
    char *p = b - HUGE_PREFIX;
    size_t size = *(size_t *)p;
    if (page_purge(p, huge_len(p)))
      *(size_t *)p = size;
    else
      memset(b, 0, size);
  }
  return b;
}

void huge_block_free(void *block) {
  char *p = (char *)block - HUGE_PREFIX;
  size_t len = huge_len(p);
  if constexpr (CACHE_HUGE_MAPPINGS) {
    count_huge_live(-(long)len);
    size_t cap = __atomic_load_n(&tune_large_cache_bytes, __ATOMIC_RELAXED);
    if (len <= cap) {
      // Make room (the oldest go first), then keep the mapping; what is
      // evicted is unmapped after the lock is released.
      huge_slot out[HUGE_CACHE_SLOTS];
      int nout = 0;
      heap_lock();
      huge_slot *slot = nullptr;
      while (true) {
        huge_slot *oldest = nullptr;
        slot = nullptr;
        for (huge_slot &h : mpool.huge_cache) {
          if (h.map == nullptr)
            slot = &h;
          else if (oldest == nullptr || h.since < oldest->since)
            oldest = &h;
        }
        if (slot != nullptr && mpool.huge_cached + len <= cap) break;
        out[nout++] = *oldest;  // oldest is set: an empty cache has room
        count_huge(-(long)oldest->len);
        oldest->map = nullptr;
      }
      slot->map = p;
      slot->len = len;
      slot->since = os_now_ms();
      count_huge((long)len);
      heap_decay();
      heap_unlock();
      for (int i = 0; i < nout; i++) page_free(out[i].map, out[i].len);
      return;
    }
  }
  page_free(p, len);
}

// ---- Resizing in place (production) ----

// A large span of `pages` pages resized to `want` pages where it stands: a
// shrink gives the tail back; growth takes the front of a free span right
// behind it, or bump pages when it ends at the bump pointer.
static bool large_resize(span *s, int want) {
  int pages = s->pages;
  if (want == pages) return true;
  bool done = true;
  heap_lock();
  if (want < pages) {
    span *tail = (span *)((char *)s + (size_t)want * PAGE_SIZE);
    tail->pages = pages - want;
    s->pages = want;
    release_span(tail);
  } else {
    int extra = want - pages;
    char *after = page_after(s);
    span *e = entry_at(after);
    if (is_tagged(e) && untag(e)->pages >= extra) {
      span *right = untag(e);
      free_span_remove(right);
      if (right->pages > extra) {
        span *rest = (span *)(after + (size_t)extra * PAGE_SIZE);
        rest->pages = right->pages - extra;
        free_span_insert(rest, right->nfree != 0, dirty_since(right));
      }
    } else if (after == mpool.cur && (size_t)(mpool.end - mpool.cur) >= (size_t)extra * PAGE_SIZE) {
      mpool.cur += (size_t)extra * PAGE_SIZE;
    } else if (after == trun.cur && (size_t)(trun.end - trun.cur) >= (size_t)extra * PAGE_SIZE) {
      trun.cur += (size_t)extra * PAGE_SIZE;  // the calling thread's own run
      run_spare -= (size_t)extra * PAGE_SIZE;
    } else {
      done = false;
    }
    if (done) {
      span_map_set(s, after, (size_t)extra);
      s->pages = want;
    }
  }
  heap_decay();
  heap_unlock();
  return done;
}

// A huge block resized by mremap: shrunk in place (a refusal keeps it as it
// was, which still holds n), grown in place or moved by the kernel. Down to
// HUGE_SHRINK_FLOOR it keeps its mapping, below the large path's limit too:
// a copy into a span would cost more than the cut, and the freed mapping
// would only sit in the cache.
// With HUGE_ROOM a block that grows gets room (huge_room); within its room
// a resize changes the size word alone (a shrink gives the pages behind the
// block back by madvise; refused, they stay as they are), and a mapping
// that changes length is cut or grown to the room of the new size.
static void *huge_resize_with_room(char *p, size_t n, size_t len) {
  size_t size = *(size_t *)p;
  size_t have = round_up_len(size + HUGE_PREFIX);  // the block's pages
  size_t want = round_up_len(n + ROOM_PREFIX), room = huge_room(want);
  if (room <= len) {  // a block with room: only those shrink here
    // A shrink to half the room keeps it (SHRINK_GIVES_BACK): the block's
    // size becomes the least that still names this room, and its pages
    // behind what is asked for go back by madvise. The mapping is cut only
    // once the block needs a quarter of it, so a buffer that realloc walks
    // down calls mremap (the mapping lock held for writing) once per two
    // halvings instead of once per halving.
    if (SHRINK_GIVES_BACK && room < len && len < HUGE_ROOM_MOST && 2 * (room + PAGE_SIZE) == len + PAGE_SIZE) {
      if (want < have) page_purge(p + want, have - want);
      *(size_t *)p = (len + PAGE_SIZE) / 2 - ROOM_PREFIX;
      return p + HUGE_PREFIX;
    }
    if (room < len) {
      if (page_remap(p, len, room, false) == nullptr) return p + HUGE_PREFIX;  // as it was, which holds n
      count_huge_live(-(long)(len - room));
      if (have > room) have = room;
    }
    if (want < have) page_purge(p + want, have - want);
    *(size_t *)p = want - ROOM_PREFIX;
    return p + HUGE_PREFIX;
  }
  // A cached mapping that holds the new room takes the bytes instead: its
  // pages are resident already, where a remap would fault in fresh ones
  // (and hold the mapping lock for writing); the old mapping is cached.
  size_t got = room;
  if (char *c = CACHE_HUGE_MAPPINGS ? huge_cache_take(&got, false) : nullptr) {
    got = huge_reuse(c, n, got);
    memcpy(c + HUGE_PREFIX, p + HUGE_PREFIX, size);
    count_huge_live((long)got);
    huge_block_free(p + HUGE_PREFIX);
    return c + HUGE_PREFIX;
  }
  char *q = (char *)page_remap(p, len, room, true);
  if (q == nullptr) return nullptr;
  *(size_t *)q = want - ROOM_PREFIX;
  count_huge_live((long)(room - len));
  return q + HUGE_PREFIX;
}

static void *huge_resize(char *block, size_t n) {
  if (n < HUGE_SHRINK_FLOOR || n > SIZE_MAX - ROOM_PREFIX - PAGE_SIZE) return nullptr;
  char *p = block - HUGE_PREFIX;
  size_t len = huge_len(p);
  if (HUGE_ROOM && (has_room(*(size_t *)p) || round_up_len(n + HUGE_PREFIX) > len))
    return huge_resize_with_room(p, n, len);
  size_t want = round_up_len(n + HUGE_PREFIX);
  if (want <= len) {
    if (want < len && page_remap(p, len, want, false) != nullptr) {
      *(size_t *)p = want - HUGE_PREFIX;
      count_huge_live(-(long)(len - want));
    }
    return block;
  }
  char *q = (char *)page_remap(p, len, want, true);
  if (q == nullptr) return nullptr;
  *(size_t *)q = want - HUGE_PREFIX;
  count_huge_live((long)(want - len));
  return q + HUGE_PREFIX;
}

void *span_try_resize(void *block, size_t n) {
  if constexpr (!RESIZE_IN_PLACE) {
    return nullptr;
  } else {
    if (block == nullptr || n == 0) return nullptr;
    span *s = span_extract_header(block);
    if (s == nullptr) return huge_resize((char *)block, n);
    if (s->cls >= 0) return n <= class_block_size(s->cls) ? block : nullptr;
    if (n <= SMALL_LIMIT || n > LARGE_PATH_LIMIT) return nullptr;
    int k = (int)((n + SPAN_HEADER_SIZE) >> PAGE_SHIFT);
    return large_resize(s, k == 0 ? 2 : k + 1) ? block : nullptr;
  }
}

// ---- Header pool ----

void m_head_pool_init() {
  os_mutex_init(&head_pool.mutex);
  pthread_mutex_lock(&mpool.mutex);
  if (mpool.base != nullptr) {
    head_pool.start = mpool.cur;
    head_pool_grow();
  }
  pthread_mutex_unlock(&mpool.mutex);
}

// Page heap mutex held. The rest of the previous chunk is abandoned.
bool head_pool_grow() {
  if (mpool.cur == nullptr || (size_t)(mpool.end - mpool.cur) < HEAD_POOL_CHUNK) {
    if (!mpool_grow()) return false;
  }
  head_pool.cur = mpool.cur;
  head_pool.end = head_pool.cur + HEAD_POOL_CHUNK;
  mpool.cur += HEAD_POOL_CHUNK;
  // Set-up writes a pool record into nearly every page of the chunk at once:
  // one call commits them, instead of a page fault each at process start.
  page_populate(head_pool.cur, HEAD_POOL_CHUNK);
  return true;
}

}  // namespace span_alloc

extern "C" int32_t cal_span_index(void *base, void *addr) {
  return span_alloc::span_index((const char *)base, (const char *)addr);
}

namespace span_alloc {

// Set-up only. The header pool mutex is taken before the page heap mutex,
// which head_pool_grow needs for mpool.cur; nothing takes them the other way.
void *s_pool_head_get() {
  pthread_mutex_lock(&head_pool.mutex);
  void *p = nullptr;
  bool room = head_pool.cur != nullptr && (size_t)(head_pool.end - head_pool.cur) >= sizeof(small_pool);
  if (!room) {
    pthread_mutex_lock(&mpool.mutex);
    room = head_pool_grow();
    pthread_mutex_unlock(&mpool.mutex);
  }
  if (room) {
    p = head_pool.cur;
    head_pool.cur += sizeof(small_pool);
  }
  pthread_mutex_unlock(&head_pool.mutex);
  return p;
}

}  // namespace span_alloc
