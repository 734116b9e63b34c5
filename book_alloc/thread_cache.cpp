// The thread cache: refill of classes from class spans (cut on demand), the
// deferred-release drain, frees that go home with their class spans' lists,
// and the cache's life cycle. A thread sets its cache up on its first call;
// at exit its whole cache is stashed under __book_lock, and the next thread
// to set up adopts a stashed cache instead of taking a new book; a call made
// after the exit borrows a stashed cache for its own length. See
// thread_cache.h for the invariants.
#include "thread_cache.h"

#include <string.h>

#include "book_os.h"

extern "C" const uint64_t idx_to_size[book_alloc::kClasses] = {BOOK_CLASS_SIZES};

namespace book_alloc {

__thread cache_side tside BOOK_TLS;
__thread cache_stash *thome BOOK_TLS = nullptr;
__thread int thread_ready BOOK_TLS = 0;
__thread int thread_gone BOOK_TLS = 0;
cache_stash *stash_list = nullptr;

namespace {

// Names the calling thread's home in the owner word of the book holding s,
// before any block of s is handed out. A book changes hands only through
// the pool, wholly free, so no release can read the word while it changes.
void set_owner(void *s) {
  cache_stash **w = owner_word(s);
  if (__atomic_load_n(w, __ATOMIC_RELAXED) != thome) __atomic_store_n(w, thome, __ATOMIC_RELAXED);
}

// Hands a class span whose blocks are all free back to the page runs; it
// stops being warm first (a hot span stops being hot as it stops being
// current, before it can be given back).
void retire_span(span_header *h) {
  if (reinterpret_cast<uintptr_t>(page_of(h)) == tside.warm.lo) tside.warm.len = 0;
  span_state *r = span_state_of(h);
  r->free = reinterpret_cast<block_node *>(tside.spare_states);
  tside.spare_states = r;
  h->kind = kKindWhole;
  big_free(h);
}

// A span joins its class's partial list at the end, and refills take the
// first: the span that gained its first free block longest ago has had the
// longest to gather more, so a refill seldom takes a span with only one or
// two free blocks, which the next few requests would use up. Links: next
// ends in null at the last span; prev of the first leads to the last, so
// the end is found without a word of its own per class.
void partial_push(int c, span_header *h) {
  span_header *first = tside.partial[c];
  span_next(h) = nullptr;
  if (first == nullptr) {
    span_prev(h) = h;
    tside.partial[c] = h;
    return;
  }
  span_header *last = span_prev(first);
  span_next(last) = h;
  span_prev(h) = last;
  span_prev(first) = h;
}

void partial_unlink(int c, span_header *h) {
  span_header *first = tside.partial[c];
  span_header *n = span_next(h), *p = span_prev(h);
  if (h == first) {
    tside.partial[c] = n;
    if (n != nullptr) span_prev(n) = p;  // p: the last
    return;
  }
  span_next(p) = n;
  if (n != nullptr)
    span_prev(n) = p;
  else
    span_prev(first) = p;  // h was the last
}

// Classes whose current span leaves them once all its blocks are back on its
// own list: their releases must reach that list, so they have no warm span.
bool leaves_when_idle(uint32_t c) { return kLeaveIdleCurrent && class_sizes[c] >= kPurgedBlock; }

bool retire_current_if_free(int c);

// Moves the free list of class c's current span h onto its (empty) ready
// list, and makes h the hot span: the class is in use. The hot span it
// replaces (current, or being replaced as current) becomes the warm one;
// one of a class that leaves when idle goes back instead once none of its
// blocks is in use, as its releases went to the ready list, where no event
// counts them.
void take_free(int c, span_header *h) {
  if (kLeaveIdleCurrent && tside.hot.len != 0 && tside.hot.c != static_cast<uint32_t>(c) &&
      leaves_when_idle(tside.hot.c))
    retire_current_if_free(static_cast<int>(tside.hot.c));
  class_slot *s = &tside.slots[c];
  s->ready = span_free(h);
  span_free(h) = nullptr;
  span_nfree(h) = 0;
  uintptr_t lo = reinterpret_cast<uintptr_t>(page_of(h));
  if (kWarmSpan && lo != tside.hot.lo && tside.hot.len != 0 && !leaves_when_idle(tside.hot.c))
    tside.warm = tside.hot;
  uint64_t size = class_sizes[c];
  tside.hot.lo = lo;
  tside.hot.len = static_cast<uint32_t>(span_blocks(c) * size);  // whole blocks only
  tside.hot.c = static_cast<uint32_t>(c);
  tside.hot.div = class_divs.entry[c];
  tside.hot.slot = static_cast<uint32_t>(c * sizeof(class_slot));
  tside.hot.mark = size > 16 ? 16 : 8;
}

// The event of class c's current span: never (0), or, for classes whose
// blocks are large and few, when every block is back on the span's own
// list (neither ready nor uncut: none in use), so it stops holding them.
uint16_t current_event(int c) {
  if (leaves_when_idle(c)) return static_cast<uint16_t>(span_blocks(c));
  return 0;
}

// Makes h (null, or a listed or fresh span of class c) the span class c
// hands out from, and the hot span. The span it replaces is used up, its
// free list taken over: it is full, so its next event is at 1.
void set_current(int c, span_header *h) {
  class_slot *s = &tside.slots[c];
  if (s->cur != nullptr) span_event(s->cur) = 1;
  s->cur = h;
  if (h == nullptr) {
    if (tside.hot.c == static_cast<uint32_t>(c)) tside.hot.len = 0;
    return;
  }
  take_free(c, h);
  span_event(h) = current_event(c);
}

bool cache_create();
__attribute__((noinline)) void sweep_due(uint64_t asked);

// True when the cache has a spare class-span record, after taking a page of
// its own books for more if it had none; false when no page can be had.
// Records are few (one per class span, of at least three pages), so their
// pages stay with the cache for good.
bool have_spare_state() {
  if (tside.spare_states != nullptr) return true;
  char *p = static_cast<char *>(big_malloc(1));
  if (p == nullptr) return false;
  set_owner(p);
  span_state *r = reinterpret_cast<span_state *>(p);
  constexpr uint64_t n = kPageSize / sizeof(span_state);
  for (uint64_t i = 0; i + 1 < n; i++) r[i].free = reinterpret_cast<block_node *>(&r[i + 1]);
  r[n - 1].free = nullptr;
  tside.spare_states = r;
  return true;
}

// On every slow path: honours a trim request another thread made since the
// last look; else looks at the clock every 64 slow paths and sweeps once a
// purge delay passed. The test is inline; what it leads to is not.
inline void sweep_tick() {
  if constexpr (!kReturnClassSpans) return;
  uint64_t asked = __atomic_load_n(&cache_trim_requests.count, __ATOMIC_RELAXED);
  if (__builtin_expect(asked == tside.trims_seen, 1) && __builtin_expect(tside.sweep_countdown-- != 0, 1))
    return;
  sweep_due(asked);
}

// Cuts the next block of class c's current span. A class that leaves when
// idle has its current span's event at the blocks cut so far, so that the
// release of the last of them in use is seen even while some are uncut.
void *cut_current(int c) {
  void *b = cut_block(c);
  if (leaves_when_idle(c))
    span_event(tside.slots[c].cur) = static_cast<uint16_t>(span_blocks(c) - tside.slots[c].left);
  return b;
}

// Gives every wholly free class span the cache keeps (up to
// kKeptEmptyClassPages, for classes it may use again) back to the page runs.
void shed_empty_class_spans() {
  for (int c = 0; c < kClasses; c++)
    for (span_header *h = tside.partial[c]; h != nullptr;) {
      span_header *next = span_next(h);
      if (span_nfree(h) == span_blocks(c)) {
        partial_unlink(c, h);
        retire_span(h);
      }
      h = next;
    }
  tside.empty_pages = 0;
}

// Before a request of n pages that would take a fresh book: the kept wholly
// free class spans go back first, so that other classes' needs are met from
// them instead of from more memory.
inline void shed_before_growth(uint64_t n) {
  if (kReturnClassSpans && tside.empty_pages != 0 && !runs_fit(n)) shed_empty_class_spans();
}

// Released blocks come before uncut ones, so that memory in use follows
// what is live: the current span's own free list, then what other threads
// sent home, then the next uncut block.
void *home_refill(int c) {
  class_slot *s = &tside.slots[c];
  if (thome == nullptr && !cache_create()) return nullptr;
  s->strays = 0;  // the ready list is empty
  sweep_tick();
  span_header *cur = s->cur;
  if (cur == nullptr || span_nfree(cur) == 0) {
    collect_remote();
    cur = s->cur;  // a current span all of whose blocks came back is no longer current
  }
  if (cur != nullptr && span_nfree(cur) != 0) take_free(c, cur);
  if (block_node *b = s->ready) {
    s->ready = b->next;
    return b;
  }
  if (s->left != 0) return cut_current(c);
  // The current span is used up: it stays unlisted until a release.
  if (span_header *h = tside.partial[c]) {
    partial_unlink(c, h);
    if (span_nfree(h) == span_blocks(c)) tside.empty_pages -= class_span_pages(c);
    set_current(c, h);
    block_node *b = s->ready;
    s->ready = b->next;
    return b;
  }
  shed_before_growth(class_span_pages(c));
  char *p = have_spare_state() ? static_cast<char *>(big_malloc(class_span_pages(c))) : nullptr;
  if (p == nullptr) {
    set_current(c, nullptr);
    return nullptr;
  }
  set_owner(p);
  span_header *h = entry_of(p);
  h->kind = static_cast<uint8_t>(c);
  span_state *r = tside.spare_states;
  tside.spare_states = reinterpret_cast<span_state *>(r->free);
  r->free = nullptr;
  r->nfree = 0;
  r->event = 0;
  span_state_of(h) = r;
  span_stray_round(h) = tside.stray_round - 1;  // no stray in this round yet
  set_current(c, h);
  s->low = p;
  s->left = static_cast<uint32_t>(span_blocks(c));
  return cut_current(c);
}

}  // namespace

void *small_refill(int c) {
  if constexpr (kFreesGoHome) return home_refill(c);
  class_slot *s = &tside.slots[c];
  if (s->left != 0) return cut_block(c);
  char *p = static_cast<char *>(big_malloc(class_span_pages(c)));
  if (p == nullptr) return nullptr;
  entry_of(p)->kind = static_cast<uint8_t>(c);
  // The span is the bin's tail, cut from its highest block down: the same
  // order as pushing every block in ascending address order.
  s->low = p;
  s->left = static_cast<uint32_t>(span_blocks(c));
  return cut_block(c);
}

void drain_defer() {
  void *b = tcache.defer_list;
  while (b != nullptr) {
    void *next = *static_cast<void **>(b);
    span_header *h = span_head_of(b);
    if (h->kind <= kMaxClassKind)
      push_block2bin(b, h->kind);
    else
      big_free(h);
    b = next;
  }
  tcache.defer_list = nullptr;
  tcache.defer_num = 0;
}

void release_whole(span_header *h) { big_free(h); }

void span_gained(span_header *h, uint32_t old, uint32_t n) {
  int c = h->kind;
  if (kLeaveIdleCurrent && h == tside.slots[c].cur) {
    // Every block of the current span cut so far is back (its event). With
    // blocks still uncut, which no partial span could hand out, the span
    // goes back to the page runs whole.
    if (tside.slots[c].left != 0) {
      retire_current_if_free(c);
      return;
    }
    // Else it leaves its class and is kept or given back as any wholly free
    // span.
    set_current(c, nullptr);
    old = 0;
  }
  if (old == 0) {
    partial_push(c, h);
    span_event(h) = static_cast<uint16_t>(span_blocks(c));
    if (n < span_blocks(c)) return;
  }
  span_event(h) = 0;  // wholly free: no event left
  tside.empty_pages += class_span_pages(c);
  if (kReturnClassSpans && tside.empty_pages > kKeptEmptyClassPages) {
    partial_unlink(c, h);
    tside.empty_pages -= class_span_pages(c);
    retire_span(h);
  }
}

void collect_remote() {
  outbox_flush();
  cache_stash *home = thome;
  if (home->remote.load(std::memory_order_relaxed) == nullptr) return;
  block_node *b = home->remote.exchange(nullptr, std::memory_order_acquire);
  while (b != nullptr) {
    uintptr_t w = reinterpret_cast<uintptr_t>(b->prev);
    uint32_t n = static_cast<uint32_t>(w >> kChainShift);
    block_node *next;
    if (w & kPacketBit) {
      // The addresses come from the packet; the blocks themselves are only
      // written, the packet's own block last, after its words are read.
      next = b->next;
      block_node **a = reinterpret_cast<block_node **>(b) + kPacketFirst;
      for (uint32_t i = 0; i < n; i++) home_release(a[i]);
      home_release(b);
      b = next;
      continue;
    }
    block_node *last = reinterpret_cast<block_node *>(w & (kPacketBit - 1));
    next = last->next;
    span_header *e = entry_of(b);
    span_header *h = e->mark != kMarkContinuation ? e : e - e->count;
    if (h->kind > kMaxClassKind) {
      big_free(h);
    } else {
      // The whole chain joins its span's free list at once.
      last->next = span_free(h);
      span_free(h) = b;
      uint32_t was = span_nfree(h);
      span_nfree(h) = static_cast<uint16_t>(was + n);
      uint32_t ev = span_event(h);
      if (ev != 0 && was < ev && was + n >= ev) span_gained(h, was, was + n);
    }
    b = next;
  }
}

__thread remote_outboxes tout BOOK_TLS;

namespace {

// Block b's second word as the head of a packet of n other blocks. Its low
// 47 bits stay as they were: the owner reads only the packet bit and the
// count, and a caller above may keep a released block's mark there (a
// 16-byte block has no other word for it).
inline block_node *packet_word(const block_node *b, uint64_t n) {
  uintptr_t kept = reinterpret_cast<uintptr_t>(b->prev) & (kPacketBit - 1);
  return reinterpret_cast<block_node *>(kPacketBit | (n << kChainShift) | kept);
}

// Sends box x home: a packet in its largest block holds what fits, and the
// rest follow as packets of no other blocks, all with one exchange. Out of
// line: the releases that only add to a box need no saved registers.
// True when every block of box x lies in the span of its first block.
bool box_one_span(const remote_outbox *x) {
  span_header *e = entry_of(x->blocks[0]);
  span_header *h = e->mark != kMarkContinuation ? e : e - e->count;
  uintptr_t lo = reinterpret_cast<uintptr_t>(page_of(h));
  uint64_t len = uint64_t{h->count} * kPageSize;
  for (uint32_t i = 1; i < x->count; i++)
    if (reinterpret_cast<uintptr_t>(x->blocks[i]) - lo >= len) return false;
  return true;
}

__attribute__((noinline)) void box_send(remote_outbox *x) {
  // Blocks of one span go as a chain, which the owner joins to the span's
  // free list without reading them. A 16-byte block keeps a caller's mark
  // in the word a chain's head overwrites, so those go as packets.
  if (x->count > 1 && x->largest_size > 16 && box_one_span(x)) {
    for (uint32_t i = 0; i + 1 < x->count; i++) x->blocks[i]->next = x->blocks[i + 1];
    push_chain(x->owner, x->blocks[0], x->blocks[x->count - 1], x->count);
    x->owner = nullptr;
    return;
  }
  block_node *pack = x->blocks[x->largest];
  uint64_t words = x->largest_size / sizeof(void *);
  uint64_t room = words > kPacketFirst ? words - kPacketFirst : 0;
  block_node **a = reinterpret_cast<block_node **>(pack) + kPacketFirst;
  uint32_t packed = 0;
  block_node *last = pack;
  for (uint32_t i = 0; i < x->count; i++) {
    block_node *b = x->blocks[i];
    if (b == pack) continue;
    if (packed < room) {
      a[packed++] = b;
      continue;
    }
    b->prev = packet_word(b, 0);
    last->next = b;
    last = b;
  }
  pack->prev = packet_word(pack, packed);
  push_entries(x->owner, pack, last);
  x->owner = nullptr;
}

}  // namespace

void outbox_flush() {
  for (remote_outbox &x : tout.box)
    if (x.owner != nullptr) box_send(&x);
}

namespace {

// The box of owner o. Home records often lie at the same page of their
// books, so the book bits count as much as the page bits.
uint32_t outbox_of(const cache_stash *o) {
  uint64_t a = reinterpret_cast<uintptr_t>(o) >> kPageShift;
  return static_cast<uint32_t>((a * 0x9e3779b97f4a7c15u) >> 61);
}
static_assert(kOutboxes == 8, "outbox_of gives 3 bits");

}  // namespace

namespace {

// Adds block b of size bytes to box x, which gathers for its owner, and
// sends the box home when it is full.
inline void box_add(remote_outbox *x, block_node *b, uint64_t size) {
  uint32_t n = x->count;
  if (size > x->largest_size) {
    x->largest_size = size;
    x->largest = n;
  }
  x->blocks[n] = b;
  x->count = n + 1;
  x->bytes += size;
  if (n + 1 == kOutboxBlocks || x->bytes >= kOutboxBytes / kOutboxes) box_send(x);
}

// remote_release_sized where o's box does not gather for o yet, or the
// block goes alone.
__attribute__((noinline)) void remote_release_start(cache_stash *o, block_node *b, uint64_t size) {
  // After the thread's destructor nothing would flush the boxes.
  if (size >= kOutboxGathered || thread_gone) {
    b->prev = packet_word(b, 0);
    push_entries(o, b, b);
    return;
  }
  if (!tout.armed) {
    tout.armed = 1;
    // A thread that only releases has no destructor of its own yet.
    if (!thread_ready && p_key_ready) pthread_setspecific(p_key, &tcache);
    cache_view_join();
  }
  remote_outbox *x = &tout.box[outbox_of(o)];
  if (x->owner != o) {
    if (x->owner != nullptr) box_send(x);
    x->owner = o;
    x->count = 0;
    x->bytes = 0;
    x->largest_size = 0;
  }
  box_add(x, b, size);
}

}  // namespace

// A box gathers for its owner only while the thread is armed and not gone
// (a gone thread's boxes were sent at its exit and stay empty), so a box
// that gathers for o already takes the block at once.
void remote_release_sized(cache_stash *o, void *p, uint64_t size) {
  block_node *b = static_cast<block_node *>(p);
  remote_outbox *x = &tout.box[outbox_of(o)];
  if (__builtin_expect(x->owner == o && size < kOutboxGathered, 1)) return box_add(x, b, size);
  remote_release_start(o, b, size);
}

void *large_malloc(uint64_t n) {
  if constexpr (!kFreesGoHome) return big_malloc(n);
  if (thome == nullptr && !cache_create()) return nullptr;
  sweep_tick();
  collect_remote();
  shed_before_growth(n);
  void *p = big_malloc(n);
  if (p != nullptr) set_owner(p);
  return p;
}

namespace {

// Gives the system pages wholly inside [lo, hi) back to the kernel; a
// failed purge leaves them as they were.
void purge_inside(uintptr_t lo, uintptr_t hi) {
  lo = (lo + kSystemPage - 1) & ~(kSystemPage - 1);
  hi &= ~(kSystemPage - 1);
  if (lo < hi) book_os.purge(reinterpret_cast<void *>(lo), hi - lo);
}

// The pages of free block b of size bytes past the one that holds its link.
void purge_free_block(void *b, uint64_t size) {
  uintptr_t a = reinterpret_cast<uintptr_t>(b);
  purge_inside(a + sizeof(block_node), a + size);
}

void purge_free_blocks(block_node *b, uint64_t size) {
  for (; b != nullptr; b = b->next) purge_free_block(b, size);
}

// A free block's second word (unused on a span's free list) tells the sweep
// how far it got: a sweep marks new blocks seen, purges those it saw the time
// before and stops at one purged already (releases enter at the front).
// Chain words left there are 16-byte aligned, so never these marks.
constexpr uintptr_t kSweepSeen = 1;
constexpr uintptr_t kSweepPurged = 3;

void sweep_list(block_node *b, uint64_t size) {
  for (; b != nullptr; b = b->next) {
    uintptr_t w = reinterpret_cast<uintptr_t>(b->prev);
    if (w == kSweepPurged) return;
    if (w == kSweepSeen) purge_free_block(b, size);
    b->prev = reinterpret_cast<block_node *>(w == kSweepSeen ? kSweepPurged : kSweepSeen);
  }
}

// True, with class c's current span back in the page runs, if none of its
// blocks is in use: its free list, ready list and uncut blocks hold them all,
// and the ready list holds no block of another span (of a warm span).
bool retire_current_if_free(int c) {
  class_slot *s = &tside.slots[c];
  span_header *h = s->cur;
  uintptr_t lo = reinterpret_cast<uintptr_t>(page_of(h));
  uint64_t len = span_blocks(c) * class_sizes[c];
  uint64_t free = s->left + span_nfree(h);
  for (block_node *b = s->ready; b != nullptr; b = b->next) {
    if (reinterpret_cast<uintptr_t>(b) - lo >= len) return false;
    free++;
  }
  if (free != span_blocks(c)) return false;
  s->cur = nullptr;
  set_current(c, nullptr);
  s->ready = nullptr;
  s->left = 0;
  retire_span(h);
  return true;
}

// Gives back the inside of free blocks of kPurgedBlock bytes or more that
// stayed free over a whole sweep period (the purge delay), on spans that
// still hold live blocks; a current span of those classes none of whose
// blocks is in use (some ready or uncut, so no release saw it fall free)
// leaves its class (their few blocks make counting them cheap). The strays
// of the smaller classes go home, so that their spans can be seen wholly
// free.
void ready_send_home(int c);
void strays_all_home() {
  for (uint32_t c = 0; c < kStrayClasses; c++)
    if (tside.slots[c].strays != 0) ready_send_home(static_cast<int>(c));
  tside.stray_round++;
  tside.stray_spans = 0;
}
void sweep_idle_blocks() {
  strays_all_home();
  for (int c = class_size_id(kPurgedBlock); c < kClasses; c++) {
    uint64_t size = class_sizes[c];
    for (span_header *h = tside.partial[c]; h != nullptr; h = span_next(h))
      sweep_list(span_free(h), size);
    if (span_header *h = tside.slots[c].cur) {
      if (kLeaveIdleCurrent && retire_current_if_free(c)) continue;
      sweep_list(span_free(h), size);
      sweep_list(tside.slots[c].ready, size);
    }
  }
}

void trim_own();

// A trim request not yet honoured (asked), or the 64th slow path since the
// last look at the clock.
void sweep_due(uint64_t asked) {
  if (asked != tside.trims_seen) {
    tside.trims_seen = asked;
    trim_own();
    return;
  }
  tside.sweep_countdown = 63;
  int64_t delay = __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED);
  if (delay < 0) return;
  uint64_t now = book_os.now_ms();
  if (now - tside.swept_ms < static_cast<uint64_t>(delay)) return;
  tside.swept_ms = now;
  sweep_idle_blocks();
  // The page side purges on span calls, which a thread served from its
  // class spans may not make for long: the due free spans of its own runs,
  // of idle threads' and of exited threads' stashed caches go back from
  // here too.
  if constexpr (kPurgeFree) {
    runs_enter();
    purge_tick();
    runs_leave();
  }
}

}  // namespace

trim_requests cache_trim_requests = {0};

namespace {
void trim_stashed();
}

void cache_trim() {
  if constexpr (!kReturnClassSpans) return;
  tside.trims_seen = __atomic_add_fetch(&cache_trim_requests.count, 1, __ATOMIC_RELAXED);
  trim_own();
  trim_stashed();
}

namespace {

// Moves the blocks of class c's ready list that are not of its current
// span (of a warm span, and strays) onto their spans' own lists, where a
// span all of whose blocks are back is seen wholly free.
void ready_send_home(int c) {
  class_slot *s = &tside.slots[c];
  s->strays = 0;
  uintptr_t lo = s->cur != nullptr ? reinterpret_cast<uintptr_t>(page_of(s->cur)) : 0;
  uint64_t len = s->cur != nullptr ? span_blocks(c) * class_sizes[c] : 0;
  block_node **link = &s->ready;
  while (block_node *b = *link) {
    if (reinterpret_cast<uintptr_t>(b) - lo < len) {
      link = &b->next;
      continue;
    }
    *link = b->next;
    home_release(b);
  }
}

}  // namespace

void strays_home(uint32_t c) { ready_send_home(static_cast<int>(c)); }

namespace {

void trim_own() {
  outbox_flush();
  if (thome == nullptr) return;
  collect_remote();
  tside.warm.len = 0;  // its releases go to its own list from now on
  for (int c = 0; c < kClasses; c++) {
    class_slot *s = &tside.slots[c];
    ready_send_home(c);
    uint64_t size = class_sizes[c];
    bool purge = size >= kPurgedBlock;
    if (span_header *h = s->cur) {
      // The uncut blocks were never written; whatever pages they hold from
      // before go back.
      if (s->left != 0) {
        uintptr_t lo = reinterpret_cast<uintptr_t>(s->low);
        purge_inside(lo, lo + s->left * size);
      }
      if (!retire_current_if_free(c) && purge) {
        purge_free_blocks(s->ready, size);
        purge_free_blocks(span_free(h), size);
      }
    }
    for (span_header *h = tside.partial[c]; h != nullptr;) {
      span_header *next = span_next(h);
      if (span_nfree(h) == span_blocks(c)) {
        partial_unlink(c, h);
        retire_span(h);
      } else if (purge) {
        purge_free_blocks(span_free(h), size);
      }
      h = next;
    }
  }
  tside.empty_pages = 0;
}

}  // namespace

namespace {

void side_make_empty(cache_side *s) { memset(static_cast<void *>(s), 0, sizeof *s); }

void cache_make_empty(thread_cache *tc) {
  for (block_node &h : tc->bins) list_make_empty(&h);
  for (block_node &h : tc->span_lists) list_make_empty(&h);
  tc->defer_list = nullptr;
  tc->defer_num = 0;
  tc->book_list = nullptr;
  tc->book_tail = nullptr;
}

bool cache_is_empty(const thread_cache *tc) {
  if (tc->book_list != nullptr || tc->defer_list != nullptr) return false;
  for (const block_node &h : tc->bins)
    if (!list_is_empty(&h)) return false;
  for (const block_node &h : tc->span_lists)
    if (!list_is_empty(&h)) return false;
  return true;
}

// Moves the whole content of from into to (whose heads may hold anything);
// from is left empty.
void cache_move(thread_cache *to, thread_cache *from) {
  for (int c = 0; c < kClasses; c++) list_move(&to->bins[c], &from->bins[c]);
  for (int i = 0; i < kSpanLists; i++)
    list_move(&to->span_lists[i], &from->span_lists[i]);
  to->defer_list = from->defer_list;
  to->defer_num = from->defer_num;
  to->book_list = from->book_list;
  to->book_tail = from->book_tail;
  from->defer_list = nullptr;
  from->defer_num = 0;
  from->book_list = nullptr;
  from->book_tail = nullptr;
}

// The class slots hold no list heads, so they move as they are.
void side_move(cache_side *to, cache_side *from) {
  memcpy(static_cast<void *>(to), from, sizeof *to);
  side_make_empty(from);
}

// Does for every stashed cache what trim_own does for the calling thread's:
// takes back what other threads released to it (also after its thread
// exited), gives back its wholly free class spans and the inside of its
// large free blocks, so that the page side can purge them; no thread of its
// own is left to do it. The records leave the stash list under __book_lock,
// as for an adoption, and the calling thread lends its storage: its own
// cache waits in its home record meanwhile, its runs out of the live list,
// so no other thread's purge reaches whatever the storage holds. Caches
// stashed meanwhile stay ahead of them.
void trim_stashed() {
  // A live thread without a home (its set-up found no memory for one) may
  // still hold a book in its storage, which has nowhere to wait.
  if (thome == nullptr && thread_ready) return;
  pthread_mutex_lock(&__book_lock);
  cache_stash *taken = stash_list;
  stash_list = nullptr;
  pthread_mutex_unlock(&__book_lock);
  if (taken == nullptr) return;
  cache_stash *own = thome;
  bool listed = thread_ready != 0;  // a live cache's runs are listed
  runs_unregister();
  if (own != nullptr) {
    cache_move(&own->cache, &tcache);
    side_move(&own->side, &tside);
  }
  for (cache_stash *r = taken; r != nullptr; r = r->next) {
    cache_move(&tcache, &r->cache);
    side_move(&tside, &r->side);
    thome = r;
    trim_own();
    cache_move(&r->cache, &tcache);
    side_move(&r->side, &tside);
  }
  thome = own;
  if (own != nullptr) {
    cache_move(&tcache, &own->cache);
    side_move(&tside, &own->side);
  }
  if (listed) runs_register();
  pthread_mutex_lock(&__book_lock);
  cache_stash **end = &stash_list;
  while (*end != nullptr) end = &(*end)->next;
  *end = taken;
  pthread_mutex_unlock(&__book_lock);
}

// A new cache for the calling thread (whose cache is empty): its first book
// and, with frees going home, its home record in a page of that book.
bool cache_create() {
  if (tcache.book_list == nullptr && trans_book(1) == 0) return false;
  if constexpr (!kFreesGoHome) return true;
  cache_stash *r = static_cast<cache_stash *>(big_malloc(1));
  if (r == nullptr) return false;
  r->next = nullptr;
  r->remote.store(nullptr, std::memory_order_relaxed);
  thome = r;
  set_owner(r);
  return true;
}

// Takes the newest stashed cache as the calling thread's (whose cache is
// empty); false if there is none.
bool cache_adopt() {
  pthread_mutex_lock(&__book_lock);
  cache_stash *r = stash_list;
  if (r != nullptr) stash_list = r->next;
  pthread_mutex_unlock(&__book_lock);
  if (r == nullptr) return false;
  cache_move(&tcache, &r->cache);
  side_move(&tside, &r->side);
  if constexpr (kFreesGoHome) {
    // The record stays the cache's home: its books name it.
    r->next = nullptr;
    thome = r;
  } else {
    // The record's page was handed out whole from these very books.
    big_free(entry_of(r));
  }
  return true;
}

// Puts the calling thread's cache on the stash; the thread is left with an
// empty cache and no home.
void cache_stash_own() {
  // No purge by another thread reaches the runs once they move.
  runs_unregister();
  cache_stash *r = thome;
  if constexpr (!kFreesGoHome) {
    if (cache_is_empty(&tcache)) return;
    // The record takes one page of the cache's own memory, so the stash
    // needs nothing else and a cache holds at most one record.
    r = static_cast<cache_stash *>(big_malloc(1));
  }
  if (r == nullptr) {
    // No record: the cache is abandoned as it is. Its memory is lost but no
    // block of it can be handed out twice.
    cache_make_empty(&tcache);
    side_make_empty(&tside);
    return;
  }
  cache_move(&r->cache, &tcache);
  side_move(&r->side, &tside);
  thome = nullptr;
  pthread_mutex_lock(&__book_lock);
  r->next = stash_list;
  stash_list = r;
  pthread_mutex_unlock(&__book_lock);
}

}  // namespace

void thread_init() {
  pthread_once(&global_once, global_init);
  if (p_key_ready) pthread_setspecific(p_key, &tcache);
  cache_make_empty(&tcache);
  side_make_empty(&tside);
  thome = nullptr;
  // Only a thread that finds no stashed cache takes a never-used book.
  if (!cache_adopt()) cache_create();
  runs_register();
  cache_view_join();
  thread_ready = 1;
}

void tcache_destroy(void *) {
  cache_view_leave();
  outbox_flush();
  // What others released to this cache so far joins its spans, and so do
  // its strays, so that wholly free ones go back to the page runs before
  // the cache waits in the stash, where only a trim or an adoption reaches
  // it.
  if (kFreesGoHome && thome != nullptr) {
    collect_remote();
    strays_all_home();
  }
  cache_stash_own();
  // Calls made after this point (later destructors, the C library's own
  // clean-up) borrow a stashed cache each: the key is not armed again.
  thread_ready = 0;
  thread_gone = 1;
}

bool cache_borrow() {
  if (!thread_gone) return false;
  if (!cache_adopt()) cache_create();
  return true;
}

void cache_give_back() { cache_stash_own(); }

}  // namespace book_alloc
