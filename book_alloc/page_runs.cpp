// Page runs of one thread: best-fit search over the span lists, splitting,
// re-listing of released spans, and (production profile) merging, the
// return of wholly free books and the purge of unused pages. See
// page_runs.h for the invariants.
#include "page_runs.h"

#include <string.h>

#include "book_internal.h"
#include "book_os.h"
#include "thread_cache.h"

namespace book_alloc {

namespace {

// Writes the continuation entries 1..n-1 after head h.
void write_continuations(span_header *h, uint64_t n) {
  for (uint64_t j = 1; j < n; j++) {
    h[j].mark = kMarkContinuation;
    h[j].count = static_cast<uint16_t>(j);
  }
}

unsigned entry_index(const span_header *h) {
  return static_cast<unsigned>((reinterpret_cast<uintptr_t>(h) >> 4) & (kPagesPerBook - 1));
}

free_note note_of(const span_header *h) {
  free_note n;
  memcpy(&n, h->unused, sizeof n);
  return n;
}
void set_note(span_header *h, free_note n) { memcpy(h->unused, &n, sizeof n); }

// Head and last entry of a free span of n pages at h (production profile).
// A span that ends on the book's last page keeps no last entry: no span
// starts after it to look back, and entry 511 lies on the page table's
// second system page, which a thread using a few pages of a book would
// otherwise fault in for that one write.
void write_free_ends(span_header *h, uint64_t n) {
  h->kind = kKindWhole;
  h->mark = kMarkFree;
  h->count = static_cast<uint16_t>(n);
  if (n > 1 && entry_index(h) + n < kPagesPerBook) {
    h[n - 1].mark = kMarkContinuation;
    h[n - 1].count = static_cast<uint16_t>(n - 1);
  }
}

// The remainder of t - n pages after the first n pages of free span h
// becomes a free span with h's note and is listed.
void split_rest(span_header *h, uint64_t n, uint64_t t, free_note note) {
  span_header *r = h + n;
  if constexpr (kFreeSpanEnds) {
    write_free_ends(r, t - n);
    set_note(r, note);
  } else {
    r->mark = kMarkFree;
    r->count = static_cast<uint16_t>(t - n);
    write_continuations(r, t - n);
  }
  link_span(page_of(r));
}

// Bytes of counted free spans (see page_runs.h) and of spans handed out,
// over all threads: changed with relaxed atomics by whoever holds the runs
// lock of the span's cache, read on slow paths only.
// Both sit on a line of their own, which every thread's span calls write.
struct alignas(64) run_totals {
  uint64_t idle;
  uint64_t used;
};
run_totals totals = {0, 0};
uint64_t &idle_total = totals.idle;
uint64_t &used_total = totals.used;

void idle_add(uint64_t pages) { __atomic_fetch_add(&idle_total, pages * kPageSize, __ATOMIC_RELAXED); }
void idle_sub(uint64_t pages) { __atomic_fetch_sub(&idle_total, pages * kPageSize, __ATOMIC_RELAXED); }
void used_add(uint64_t pages) {
  if constexpr (kBoundedIdle) __atomic_fetch_add(&used_total, pages * kPageSize, __ATOMIC_RELAXED);
}
void used_sub(uint64_t pages) {
  if constexpr (kBoundedIdle) __atomic_fetch_sub(&used_total, pages * kPageSize, __ATOMIC_RELAXED);
}

int64_t purge_delay() { return __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED); }
uint32_t now32() { return static_cast<uint32_t>(book_os.now_ms()); }

// Gives back the pages of free span h but its first system page; true (and
// the span clean) on success, false with the memory as it was.
size_t purge_span(span_header *h) {
  free_note note = note_of(h);
  if (!note.dirty) return 0;
  char *p = static_cast<char *>(page_of(h));
  size_t len = static_cast<size_t>(h->count) * kPageSize - kSystemPage;
  if (book_os.purge(p + kSystemPage, len) != 0) return 0;
  if (kBoundedIdle && note.counted) idle_sub(h->count);
  note.dirty = 0;
  note.counted = 0;
  set_note(h, note);
  return len;
}

// Purges the free spans of cache tc whose pages have been unused for delay
// ms (all of them with all); returns the bytes given back.
size_t purge_cache(thread_cache *tc, uint32_t now, int64_t delay, bool all) {
  size_t got = 0;
  for (block_node &head : tc->span_lists) {
    for (block_node *s = head.next; s != &head; s = s->next) {
      span_header *h = entry_of(s);
      free_note note = note_of(h);
      if (note.dirty && (all || static_cast<int64_t>(now - note.freed_ms) >= delay))
        got += purge_span(h);
    }
  }
  return got;
}

// Books in the pool: pages 1..511 go back (the pool links through page 0).
// Up to limit books whose pages are due are taken out of the pool under the
// lock (with wait false only if it is free at once), purged without it, so
// that no thread waits for a book meanwhile, and put back.
size_t purge_pool(uint32_t now, int64_t delay, bool all, int limit, bool wait) {
  if (wait)
    pthread_mutex_lock(&__book_lock);
  else if (pthread_mutex_trylock(&__book_lock) != 0)
    return 0;
  book *taken = nullptr;
  for (book **at = &__free_book_list; *at != nullptr && limit > 0;) {
    book *b = *at;
    free_note note = note_of(book_entry(b, 1));
    if (!note.dirty || (!all && static_cast<int64_t>(now - note.freed_ms) < delay)) {
      at = &b->link;
      continue;
    }
    *at = b->link;
    b->link = taken;
    taken = b;
    limit--;
  }
  pthread_mutex_unlock(&__book_lock);
  if (taken == nullptr) return 0;
  size_t got = 0;
  book *last = taken;
  for (book *b = taken; b != nullptr; b = b->link) {
    last = b;
    if (book_os.purge(b->pages[0], kFreshSpanPages * kPageSize) != 0) continue;
    span_header *h = book_entry(b, 1);
    free_note note = note_of(h);
    note.dirty = 0;
    set_note(h, note);
    got += kFreshSpanPages * kPageSize;
  }
  pthread_mutex_lock(&__book_lock);
  last->link = __free_book_list;
  __free_book_list = taken;
  pthread_mutex_unlock(&__book_lock);
  return got;
}

// Books purged from the pool by one tick.
constexpr int kPoolPurgeStep = 16;

// Bumped by pages_trim: a live thread that sees it changed purges all.
uint64_t trim_epoch = 0;
__thread uint64_t purge_next_ms BOOK_TLS = 0;
__thread uint64_t purge_epoch_seen BOOK_TLS = 0;

// One live cache's page runs in the live list. next/prev/listed change
// under live_lock; lock is 1 while the owner (depth > 0) or a purge works on
// tc's runs; ticked_ms is when the owner last purged its own.
struct runs_entry {
  runs_entry *next;
  runs_entry *prev;
  thread_cache *tc;
  int lock;
  int depth;
  int listed;
  uint64_t ticked_ms;
};
__thread runs_entry trun BOOK_TLS;
runs_entry live_runs = {&live_runs, &live_runs, nullptr, 0, 0, 0, 0};
pthread_mutex_t live_lock = PTHREAD_MUTEX_INITIALIZER;

bool try_lock_runs(runs_entry *r) {
  return __atomic_load_n(&r->lock, __ATOMIC_RELAXED) == 0 &&
         __atomic_exchange_n(&r->lock, 1, __ATOMIC_ACQUIRE) == 0;
}
// A purge holds another cache's lock for as long as its madvise calls take:
// after a short spin the waiter lets others run.
void lock_runs(runs_entry *r) {
  for (int spins = 0; !try_lock_runs(r);)
    if (++spins > 100) book_os.yield();
}
void unlock_runs(runs_entry *r) { __atomic_store_n(&r->lock, 0, __ATOMIC_RELEASE); }

// Removes book b from the calling thread's chain; false if it is not there.
bool chain_remove(book *b) {
  book *prev = nullptr;
  book **at = &tcache.book_list;
  while (*at != nullptr && *at != b) {
    prev = *at;
    at = &(*at)->link;
  }
  if (*at == nullptr) return false;
  *at = b->link;
  if (tcache.book_tail == b) tcache.book_tail = prev;
  return true;
}

// Book whose pages 1..511 have just fallen free (head h, not listed): it
// goes back to the pool if the thread keeps another wholly free book as its
// spare. True if it went.
bool give_book_back(span_header *h) {
  block_node *last = tcache.span_lists[kSpanLists - 1].prev;
  if (last == &tcache.span_lists[kSpanLists - 1] || entry_of(last)->count != kFreshSpanPages)
    return false;
  book *b = reinterpret_cast<book *>(book_base(reinterpret_cast<uintptr_t>(h)));
  if (!chain_remove(b)) return false;
  if (purge_delay() == 0) purge_span(h);
  pthread_mutex_lock(&__book_lock);
  b->link = __free_book_list;
  __free_book_list = b;
  pthread_mutex_unlock(&__book_lock);
  return true;
}

// The earlier of since and the time free span f fell free, if its pages
// may be resident.
uint32_t older_dirty(const span_header *f, uint32_t now, uint32_t since) {
  free_note note = note_of(f);
  return note.dirty && now - note.freed_ms > now - since ? note.freed_ms : since;
}

// Production release of span h (entries exact, handed out): merged with the
// free spans on either side, noted dirty now, then listed or given back
// with its book.
void release_run(span_header *h) {
  uint64_t n = h->count;
  used_sub(n);
  unsigned i = entry_index(h);
  // Heads that end up inside the merged span become continuations, so no
  // entry inside a free span still reads as the head of a span handed out.
  span_header *inner[2];
  int k = 0;
  // The merged span falls due when its oldest dirty part would have: a
  // release next to pages waiting out the delay does not restart their wait.
  uint32_t now = now32(), since = now;
  if (i + n < kPagesPerBook) {
    span_header *r = h + n;
    if (r->mark == kMarkFree) {
      since = older_dirty(r, now, since);
      unlink_span(static_cast<block_node *>(page_of(r)));
      n += r->count;
      inner[k++] = r;
    }
  }
  if (i > 1) {
    span_header *l = h - 1;
    if (l->mark == kMarkContinuation) l -= l->count;
    if (l->mark == kMarkFree) {
      since = older_dirty(l, now, since);
      unlink_span(static_cast<block_node *>(page_of(l)));
      n += l->count;
      inner[k++] = h;
      h = l;
    }
  }
  for (int j = 0; j < k; j++) {
    inner[j]->mark = kMarkContinuation;
    inner[j]->count = static_cast<uint16_t>(inner[j] - h);
  }
  write_free_ends(h, n);
  set_note(h, free_note{since, 1, 0, 1});
  if (kReturnBooks && n == kFreshSpanPages && give_book_back(h)) return;
  link_span(page_of(h));
  if (kPurgeFree && purge_delay() == 0) purge_span(h);
}

}  // namespace

void link_span(void *p) {
  uint64_t n = entry_of(p)->count;
  block_node *head = &tcache.span_lists[span_list_of(n)];
  block_node *q = head->next;
  while (q != head && n > entry_of(q)->count) q = q->next;
  // Before the first span at least as long, or at the end (q == head).
  list_insert_before(static_cast<block_node *>(p), q);
  if constexpr (kBoundedIdle) {
    span_header *h = entry_of(p);
    free_note note = note_of(h);
    note.counted = note.dirty;
    set_note(h, note);
    if (note.counted) idle_add(n);
  }
}

void unlink_span(block_node *p) {
  list_remove(p);
  if constexpr (kBoundedIdle) {
    span_header *h = entry_of(p);
    free_note note = note_of(h);
    if (!note.counted) return;
    idle_sub(h->count);
    note.counted = 0;
    set_note(h, note);
  }
}

uint64_t idle_run_bytes() { return __atomic_load_n(&idle_total, __ATOMIC_RELAXED); }
uint64_t used_run_bytes() { return __atomic_load_n(&used_total, __ATOMIC_RELAXED); }

namespace {

// The free span a request of n pages is served from, or null when none is
// long enough. The lists ascend by length, so the first fit met is the
// shortest (best fit). Production profile (kUsedFirst): the first fit that
// was handed out before (resident, or purged since) among the first
// kUsedFitLooks fits serves instead, so pages no request has had yet, such
// as a book's untouched tail, are faulted in only when no used span serves;
// failing that, the best fit.
block_node *runs_fit_span(uint64_t n) {
  block_node *best = nullptr;
  int looks = kUsedFitLooks;
  for (int i = span_list_of(n); i < kSpanLists; i++) {
    block_node *head = &tcache.span_lists[i];
    // When the last span is too short, so is every other, and the walk is
    // skipped.
    if (list_is_empty(head) || entry_of(head->prev)->count < n) continue;
    for (block_node *s = head->next; s != head; s = s->next) {
      span_header *h = entry_of(s);
      if (h->count < n) continue;
      if (!kUsedFirst || note_of(h).used) return s;
      if (best == nullptr) best = s;
      if (--looks == 0) return best;
    }
  }
  return best;
}

void *runs_take(uint64_t n) {
  if constexpr (kPurgeFree) purge_tick();
  for (;;) {
    if (block_node *s = runs_fit_span(n)) {
      span_header *h = entry_of(s);
      uint64_t t = h->count;
      unlink_span(s);
      free_note note = note_of(h);
      h->kind = kKindWhole;
      h->mark = kMarkHandedOut;
      h->count = static_cast<uint16_t>(n);
      write_continuations(h, n);
      if (t > n) split_rest(h, n, t, note);
      used_add(n);
      return s;
    }
    if (trans_book(1) == 0) return nullptr;
  }
}

bool runs_resize(span_header *h, uint64_t pages) {
  uint64_t n = h->count;
  if (pages == n) return true;
  if (pages < n) {
    // The tail becomes a span handed out of its own, then is released.
    h->count = static_cast<uint16_t>(pages);
    span_header *t = h + pages;
    t->kind = kKindWhole;
    t->mark = kMarkHandedOut;
    t->count = static_cast<uint16_t>(n - pages);
    write_continuations(t, n - pages);
    release_run(t);
    return true;
  }
  if (entry_index(h) + n >= kPagesPerBook) return false;
  span_header *r = h + n;
  uint64_t t = r->count;
  if (r->mark != kMarkFree || n + t < pages) return false;
  free_note note = note_of(r);
  unlink_span(static_cast<block_node *>(page_of(r)));
  h->count = static_cast<uint16_t>(pages);
  for (uint64_t j = n; j < pages; j++) {
    h[j].mark = kMarkContinuation;
    h[j].count = static_cast<uint16_t>(j);
  }
  if (n + t > pages) split_rest(h, pages, n + t, note);
  used_add(pages - n);
  return true;
}

}  // namespace

bool runs_fit(uint64_t n) {
  for (int i = span_list_of(n); i < kSpanLists; i++) {
    const block_node *head = &tcache.span_lists[i];
    if (!list_is_empty(head) && entry_of(head->prev)->count >= n) return true;
  }
  return false;
}

void *big_malloc(uint64_t n) {
  if (n == 0 || n > kFreshSpanPages) return nullptr;
  runs_enter();
  void *p = runs_take(n);
  runs_leave();
  return p;
}

void big_free(span_header *h) {
  if constexpr (kMergeRuns) {
    runs_enter();
    release_run(h);
    if constexpr (kPurgeFree) purge_tick();
    runs_leave();
    return;
  }
  write_continuations(h, h->count);
  link_span(page_of(h));
}

bool span_resize(span_header *h, uint64_t pages) {
  if (!kResizeInPlace || pages == 0 || pages > kFreshSpanPages) return false;
  runs_enter();
  bool done = runs_resize(h, pages);
  runs_leave();
  return done;
}

void runs_enter() {
  if constexpr (!kSharedRuns) return;
  if (trun.depth++ == 0) lock_runs(&trun);
}

void runs_leave() {
  if constexpr (!kSharedRuns) return;
  if (--trun.depth == 0) unlock_runs(&trun);
}

void runs_register() {
  if constexpr (!kSharedRuns) return;
  // Without the exit destructor nothing would take the entry out of the
  // list before the thread's storage goes.
  if (trun.listed || !p_key_ready) return;
  trun.tc = &tcache;
  __atomic_store_n(&trun.ticked_ms, book_os.now_ms(), __ATOMIC_RELAXED);
  pthread_mutex_lock(&live_lock);
  trun.next = live_runs.next;
  trun.prev = &live_runs;
  live_runs.next->prev = &trun;
  live_runs.next = &trun;
  trun.listed = 1;
  pthread_mutex_unlock(&live_lock);
}

void runs_unregister() {
  if constexpr (!kSharedRuns) return;
  if (!trun.listed) return;
  pthread_mutex_lock(&live_lock);
  trun.prev->next = trun.next;
  trun.next->prev = trun.prev;
  trun.listed = 0;
  pthread_mutex_unlock(&live_lock);
}

void runs_fork_child() {
  if constexpr (!kSharedRuns) return;
  pthread_mutex_init(&live_lock, nullptr);
  live_runs.next = live_runs.prev = &live_runs;
  trun.lock = 0;
  if (trun.listed) {
    trun.next = trun.prev = &live_runs;
    live_runs.next = live_runs.prev = &trun;
  }
}

namespace {

// Purges the due free spans of live caches whose owners have not purged
// their own for a whole delay (threads that stopped calling); the caller
// holds its own runs lock, so it only tries the others'.
void purge_idle_runs(uint64_t now, int64_t delay) {
  if (pthread_mutex_trylock(&live_lock) != 0) return;
  for (runs_entry *r = live_runs.next; r != &live_runs; r = r->next) {
    if (r == &trun) continue;
    uint64_t ticked = __atomic_load_n(&r->ticked_ms, __ATOMIC_RELAXED);
    if (now - ticked < static_cast<uint64_t>(delay) || !try_lock_runs(r)) continue;
    purge_cache(r->tc, static_cast<uint32_t>(now), delay, false);
    unlock_runs(r);
  }
  pthread_mutex_unlock(&live_lock);
}

// Purges the due free spans of the stashed caches of exited threads, which
// no slow path of their own reaches until a thread adopts them; a caller
// holding its own runs lock only tries the pool's lock.
void purge_stashed(uint32_t now, int64_t delay) {
  if (pthread_mutex_trylock(&__book_lock) != 0) return;
  for (cache_stash *r = stash_list; r != nullptr; r = r->next) purge_cache(&r->cache, now, delay, false);
  pthread_mutex_unlock(&__book_lock);
}

// True when the idle total is above max(kIdleFloor, a kIdleShare-th of the
// bytes in use: spans and huge blocks handed out).
bool idle_over() {
  uint64_t bound = (used_run_bytes() + huge_live_bytes()) / kIdleShare;
  if (bound < kIdleFloor) bound = kIdleFloor;
  return idle_run_bytes() > bound;
}

// Purges the free spans of cache tc free for at least age ms until the idle
// total is within its bound; true when it is. The caller holds tc's runs
// lock.
bool purge_over(thread_cache *tc, uint32_t now, int64_t age) {
  for (block_node &head : tc->span_lists) {
    for (block_node *s = head.next; s != &head; s = s->next) {
      span_header *h = entry_of(s);
      free_note note = note_of(h);
      if (!note.dirty || static_cast<int64_t>(now - note.freed_ms) < age) continue;
      if (purge_span(h) != 0 && !idle_over()) return true;
    }
  }
  return !idle_over();
}

// The idle total is over its bound: gives back free spans, those free longer
// first (half the purge delay, then kIdleMinAgeMs), the caller's own before
// other live threads' and then stashed caches'. The caller holds its own
// runs lock, so it only tries the others' and the pool's lock.
void bound_idle(uint32_t now, int64_t delay) {
  int64_t ages[2] = {delay / 2, kIdleMinAgeMs};
  for (int64_t age : ages) {
    if (age < kIdleMinAgeMs) age = kIdleMinAgeMs;
    if (purge_over(&tcache, now, age)) return;
    if (pthread_mutex_trylock(&live_lock) != 0) continue;
    bool done = false;
    for (runs_entry *r = live_runs.next; r != &live_runs && !done; r = r->next) {
      if (r == &trun || !try_lock_runs(r)) continue;
      done = purge_over(r->tc, now, age);
      unlock_runs(r);
    }
    pthread_mutex_unlock(&live_lock);
    if (done) return;
  }
  if (pthread_mutex_trylock(&__book_lock) != 0) return;
  for (cache_stash *r = stash_list; r != nullptr; r = r->next)
    if (purge_over(&r->cache, now, kIdleMinAgeMs)) break;
  pthread_mutex_unlock(&__book_lock);
}

// When this thread may next look at the bound: at most once a millisecond.
__thread uint64_t bound_next_ms BOOK_TLS = 0;

}  // namespace

void purge_tick() {
  int64_t delay = purge_delay();
  uint64_t epoch = __atomic_load_n(&trim_epoch, __ATOMIC_RELAXED);
  bool all = epoch != purge_epoch_seen;
  if (delay < 0 && !all) return;
  uint64_t now = book_os.now_ms();
  if (kBoundedIdle && !all && delay > kIdleMinAgeMs && now >= bound_next_ms && idle_over()) {
    bound_next_ms = now + 1;
    bound_idle(static_cast<uint32_t>(now), delay);
  }
  if (!all && now < purge_next_ms) return;
  purge_epoch_seen = epoch;
  // Spans are looked at again after a quarter of the delay, so a page is
  // given back at most a quarter late.
  purge_next_ms = now + static_cast<uint64_t>(delay > 4 ? delay / 4 : 1);
  uint32_t t = static_cast<uint32_t>(now);
  purge_cache(&tcache, t, delay, all);
  if (kSharedRuns && delay >= 0) {
    __atomic_store_n(&trun.ticked_ms, now, __ATOMIC_RELAXED);
    purge_idle_runs(now, delay);
    purge_stashed(t, delay);
  }
  purge_pool(t, delay, all, kPoolPurgeStep, false);
  if (delay >= 0) huge_cache_expire(false);
}

size_t pages_trim() {
  if (!kPurgeFree) return 0;
  __atomic_fetch_add(&trim_epoch, 1, __ATOMIC_RELAXED);
  uint32_t t = now32();
  size_t got = 0;
  if constexpr (kSharedRuns) {
    // Every listed cache, the caller's own among them.
    pthread_mutex_lock(&live_lock);
    for (runs_entry *r = live_runs.next; r != &live_runs; r = r->next) {
      lock_runs(r);
      got += purge_cache(r->tc, t, 0, true);
      unlock_runs(r);
    }
    pthread_mutex_unlock(&live_lock);
    if (thread_ready && !trun.listed) {
      runs_enter();
      got += purge_cache(&tcache, t, 0, true);
      runs_leave();
    }
  } else if (thread_ready) {
    got += purge_cache(&tcache, t, 0, true);
  }
  pthread_mutex_lock(&__book_lock);
  for (cache_stash *r = stash_list; r != nullptr; r = r->next)
    got += purge_cache(&r->cache, t, 0, true);
  pthread_mutex_unlock(&__book_lock);
  return got + purge_pool(t, 0, true, INT32_MAX, true);
}

}  // namespace book_alloc
