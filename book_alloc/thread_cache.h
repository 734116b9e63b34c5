// Size classes, the per-thread bins, deferred release, frees that go home,
// and the life cycle of a thread's cache (set-up, hand-over at exit,
// adoption by a new thread, borrowing by a thread that has already exited).
//
// Invariants, both profiles:
// - A class span is cut on demand, from its highest block down: the blocks of
//   the span a class is cutting that were never handed out are neither linked
//   nor written; slot.left counts them (the next is low + (left-1) * size).
// - Blocks of class c are idx_to_size[c] bytes, 16-byte aligned, with their
//   node in their first 16 bytes while they are free.
// - A stash record holds the whole cache of one exited thread (chain, span
//   lists, bins, deferred list, class slots) exactly as that thread left it,
//   with its list heads relinked into the record; it lies in a one-page span
//   handed out from that cache's own books. Stash records are listed under
//   __book_lock and each is taken by at most one thread at a time.
// - A thread whose cache has been stashed (thread_gone) owns no cache: every
//   later call it makes takes a stashed cache for that one call and stashes
//   it again before returning, so nothing is left behind in the dead thread.
//
// Specified profile (bins):
// - A block of a class span is in exactly one place: handed out, on one
//   thread's defer_list, in one thread's bin of its class (the bin of the
//   thread that released it, whichever thread's book holds it), or not yet
//   cut. The uncut blocks of the span a class is cutting are the tail of
//   that class's bin: a bin hands out its linked blocks first, then the tail.
//   A class span stays with its class for good.
//
// Production profile (frees go home):
// - Every book a cache has handed a block from carries the cache's home
//   record in its owner word; the home record lives in a page of the cache's
//   own books for the cache's whole life, so it outlives threads.
// - A block of a class span is in exactly one place: handed out, on its
//   owner's remote list, on its class slot's ready list, on its span's own
//   free list, or not yet cut (current span only). Only the owning cache
//   touches a span's free list and count.
// - Releases of the hot span (the current span made current last) and of
//   the warm span (the hot span before it, kWarmSpan) go to their class's
//   ready list; all others to their span's free list, the current spans'
//   too, which the slow path takes over before it looks further. A block on
//   a ready list is not counted in its span's free count, so a span with a
//   ready block never looks wholly free.
// - A class's ready list holds blocks of its current span and of at most
//   one other span of the class: a span becomes warm only while it is
//   current or just replaced (when its class's ready list is empty), so
//   between two refills of a class with an empty ready list only the span
//   replaced at the first of them can be warm and not current. Besides
//   those, the ready list of a class below kPurgedBlock bytes may hold
//   strays: blocks of the cache's other spans of the class that the drop-in
//   face released there (ready_stray), so that the next request reuses them
//   while their lines are still near. slot.strays counts those put there
//   since the ready list was last empty at a refill or sent its blocks home
//   (it does not fall as they are handed out), so fewer than kReadyStrays
//   are ever there: the kReadyStrays-th sends home every block the list
//   holds of neither its current span nor a warm span, and so does a
//   sweep (once a purge delay), so that their spans can be seen wholly
//   free. Over all classes, strays lie in at most kStraySpans spans: those
//   that took one in the cache's current stray round (their head entries
//   name the round), which ends as all strays go home at a sweep or the
//   thread's exit; once that many are named, releases of other spans go to
//   their spans' own lists.
// - A class span that is not current is fully cut; it is on its class's
//   partial list exactly when its free list is not empty, and a refill takes
//   the listed span that has been listed longest. A span whose blocks
//   are all on its own free list is wholly free; up to kKeptEmptyClassPages
//   pages of those stay listed per cache, the rest go back to the page runs.
//   A current span is never listed; its event is 0, or, for classes of
//   kPurgedBlock bytes or more (kLeaveIdleCurrent), all of its blocks: once
//   they are all back on its own list it stops being current.
#ifndef BOOK_ALLOC_THREAD_CACHE_H
#define BOOK_ALLOC_THREAD_CACHE_H

#include <stdint.h>

#include <atomic>

#include "book_profile.h"
#include "books.h"
#include "page_runs.h"

namespace book_alloc {

// Block sizes of the 86 classes, shared by idx_to_size and the table
// builder below.
#define BOOK_CLASS_SIZES                                                      \
  16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256,   \
      288, 320, 352, 384, 416, 448, 480, 512, 576, 640, 704, 768, 832, 896,   \
      960, 1024, 1152, 1280, 1408, 1536, 1792, 2048, 2304, 2560, 2816, 3072,  \
      3328, 4096, 4608, 5120, 6144, 6656, 8192, 9216, 10240, 12288, 13312,    \
      16384, 20480, 24576, 26624, 32768, 40960, 49152, 57344, 65536, 73728,   \
      81920, 90112, 98304, 106496, 114688, 122880, 131072, 139264, 147456,    \
      155648, 163840, 172032, 180224, 188416, 196608, 204800, 212992, 221184, \
      229376, 237568, 245760, 253952, 262144

inline constexpr uint64_t class_sizes[kClasses] = {BOOK_CLASS_SIZES};

// Pages of the spans each class is cut from.
inline constexpr uint64_t idx_to_pages[kClasses] = {
    4, 4, 4,  4, 4, 4,  4, 4,  4, 4,  4, 4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,
    4, 4, 4,  4, 4, 4,  4, 4,  4, 4,  4, 4,  4,  4,  4,  4,  4,  4,  6,  4,  6,  4,
    6, 4, 6,  10, 4, 10, 8, 6, 10, 4, 10, 6, 14, 8, 10, 12, 14, 16, 18, 20, 22, 24,
    26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64};

// Rounding step of a request size: 16 up to 255, then an eighth of the
// largest power of two not above the size, at most 8192.
constexpr uint64_t class_align(uint64_t s) {
  if (s <= 127) return 16;
  uint64_t a = (uint64_t{1} << (63 - __builtin_clzll(s))) / 8;
  return a > 8192 ? 8192 : a;
}
constexpr uint64_t class_round(uint64_t s) {
  uint64_t a = class_align(s);
  return (s + a - 1) & ~(a - 1);
}
constexpr uint64_t class_index(uint64_t r) {
  return r <= 1024 ? (r + 7) >> 3 : (r + 15487) >> 7;
}

struct idx2_table {
  int8_t entry[kIdx2Entries];
  int reached;  // indices some size 0..262144 reaches
};

// Entry i is the smallest class whose blocks hold the rounded size of index
// i, for every index a size reaches; every other entry is 0.
constexpr idx2_table build_idx2() {
  idx2_table t{};
  int c = 0;
  for (uint64_t i = 0; i < kIdx2Entries; i++) {
    uint64_t r = i <= 128 ? 8 * i : (i - 120) * 128;
    // A rounded size is a fixed point of the rounding.
    if (class_round(r) != r || class_index(r) != i) continue;
    while (class_sizes[c] < r) c++;
    t.entry[i] = static_cast<int8_t>(c);
    t.reached++;
  }
  return t;
}

inline constexpr idx2_table idx2 = build_idx2();
static_assert(idx2.reached == 105, "105 indices are reached");
static_assert(class_index(class_round(kSmallMax)) == kIdx2Entries - 1,
              "the largest small size reaches the last entry");
static_assert(class_sizes[kClasses - 1] == kSmallMax, "the last class is 256 KiB");

// Sizes up to 1024 share one class per 16-byte step (every class size is a
// multiple of 16), so a direct table serves them; the same answers as idx2.
struct small_class_table {
  int8_t entry[1024 / 16 + 1];
};
constexpr small_class_table build_small_classes() {
  small_class_table t{};
  for (int i = 0; i <= 1024 / 16; i++) t.entry[i] = idx2.entry[class_index(class_round(16 * i))];
  return t;
}
inline constexpr small_class_table small_classes = build_small_classes();

// Production: byte offset of the slot of each 16-byte step of sizes up to
// 1024 within cache_side::slots; step 0 (size 0) leads to the spare slot.
struct small_slot_table {
  uint16_t offset[1024 / 16 + 1];
};
constexpr small_slot_table build_small_slots() {
  small_slot_table t{};
  t.offset[0] = kClasses * 32;
  for (int i = 1; i <= 1024 / 16; i++) t.offset[i] = static_cast<uint16_t>(small_classes.entry[i] * 32);
  return t;
}
inline constexpr small_slot_table small_slots = build_small_slots();

inline int class_size_id(uint64_t s) {
  if (s <= 1024) return small_classes.entry[(s + 15) >> 4];
  return idx2.entry[class_index(class_round(s))];
}

// Pages of the spans class c is cut from, and blocks per such span.
constexpr uint64_t class_span_pages(int c) { return idx_to_pages[c]; }
struct class_block_table {
  uint16_t entry[kClasses];
};
constexpr class_block_table build_class_blocks() {
  class_block_table t{};
  for (int c = 0; c < kClasses; c++)
    t.entry[c] = static_cast<uint16_t>(class_span_pages(c) * kPageSize / class_sizes[c]);
  return t;
}
inline constexpr class_block_table class_blocks = build_class_blocks();
// Production: the divisor of each class for ready_span::div.
struct class_div_table {
  uint64_t entry[kClasses];
};
constexpr class_div_table build_class_divs() {
  class_div_table t{};
  for (int c = 0; c < kClasses; c++) t.entry[c] = UINT64_MAX / class_sizes[c] + 1;
  return t;
}
inline constexpr class_div_table class_divs = build_class_divs();
inline uint32_t span_blocks(int c) { return class_blocks.entry[c]; }
constexpr bool blocks_fit_counts() {
  for (int c = 0; c < kClasses; c++) {
    uint64_t k = class_span_pages(c) * kPageSize / class_sizes[c];
    if (k < 2 || k > UINT16_MAX || class_span_pages(c) < 3 || class_span_pages(c) > 128) return false;
  }
  return true;
}
static_assert(blocks_fit_counts(),
              "every class span holds 2..65535 blocks, has two continuation "
              "entries and is no longer than a large block");

// One class of a thread's cache.
// - low/left (both profiles): the span the class is cutting; its blocks below
//   low + left * size are not cut yet, the next cut is the highest of them.
// - ready/cur (production): ready lists free blocks of cur, the span the
//   class hands out from, singly linked (and of the hot and warm spans, and
//   strays).
// - strays (production): strays put onto ready since it was last empty at
//   a refill or sent its blocks home.
struct class_slot {
  block_node *ready;
  span_header *cur;
  char *low;
  uint32_t left;
  uint32_t strays;
};
static_assert(sizeof(class_slot) == 32, "a slot is found by a shift");

// A span whose releases go onto its class's ready list: its whole blocks
// [lo, lo + len), its class c, and what a release's checks need of the
// class (so that the fast path reads them beside lo): the byte offset of
// c's slot in cache_side::slots, the byte offset of the word a released
// block's mark lives in (past the free-list node: 16, or 8 for 16-byte
// blocks), and div, for which an offset below 2^32 is a multiple of the
// block size exactly when offset * div (mod 2^64) is below div.
struct ready_span {
  uintptr_t lo;
  uint32_t len;
  uint32_t c;
  uint64_t div;
  uint32_t slot;
  uint32_t mark;
};

struct cache_stash;
struct span_state;

// The thread's side of its cache beside tcache: moved with it at exit.
// - slots[kClasses] (production) is a spare slot that stays empty: the
//   size-0 step of the direct table leads there, to the slow path.
// - hot (production): the whole blocks of hot.c's cur, whose releases go
//   straight to its ready list (hot.len 0: none).
// - warm (kWarmSpan): the same for the span that was hot before (warm.len 0:
//   none); it stays this cache's span of warm.c while named here (a span
//   given back stops being warm first).
struct cache_side {
  class_slot slots[kClasses + 1];
  ready_span hot;
  ready_span warm;
  // Production: each class's other spans with free blocks, linked through
  // their continuation entries in the order they gained their first free
  // block; pages of the wholly free ones among them.
  span_header *partial[kClasses];
  uint64_t empty_pages;
  // Production: slow paths left before the next look at the clock, and when
  // free blocks of kPurgedBlock bytes or more were last swept (see
  // sweep_idle_blocks).
  uint32_t sweep_countdown;
  uint64_t swept_ms;
  // Production: the last trim request (cache_trim_requests) this cache
  // honoured.
  uint64_t trims_seen;
  // Production: the cache's spare class-span records (span_state), linked
  // through their free words; they lie in one-page spans of its own books.
  span_state *spare_states;
  // Production: the round of strays (never 0), which ends when all of them
  // go home; the spans that took a stray in this round.
  uint32_t stray_round;
  uint32_t stray_spans;
};

// One cache's record: the stash entry of an exited thread's cache, and in the
// production profile the cache's home for its whole life (the owner word of
// its books, and the list other threads release its blocks onto).
struct cache_stash {
  cache_stash *next;                 // stash list, under __book_lock
  std::atomic<block_node *> remote;  // released by other threads, newest first
  thread_cache cache;                // the cache while stashed
  cache_side side;
};
static_assert(sizeof(cache_stash) <= kPageSize, "a stash record fits one page");

// Stashed caches, newest first; guarded by __book_lock.
extern cache_stash *stash_list;

extern __thread cache_side tside BOOK_TLS;
// The calling thread's home record (production), null while it has none.
extern __thread cache_stash *thome BOOK_TLS;
// Set once the calling thread's cache is set up, cleared when it is stashed
// at the thread's exit (thread_gone is set then).
extern __thread int thread_ready BOOK_TLS;
extern __thread int thread_gone BOOK_TLS;

// Class-span state (production), in a record of the owning cache's own
// memory, so that the page-table lines other threads read to release a
// block stay unwritten while the span serves its class: only the head
// entry's bytes 8..15 change, once, to point to the record, when the span is
// cut for its class (and they stay so until it goes back to the page runs,
// which gives the record back first).
// - free/nfree: the blocks on the span's own free list, and their number;
// - event: the free count at which the span next needs attention: 1 while
//   it is full (it joins its class's partial list), then all its blocks (it
//   is wholly free), then never (0), as while it is current; the current
//   span of a class that leaves when idle has the blocks cut from it so far;
// - next/prev: its links in its class's partial list.
// A record not in use is on its cache's list of spare records
// (cache_side::spare_states), linked through free.
struct span_state {
  block_node *free;
  uint16_t nfree;
  uint16_t event;
  uint32_t unused;
  span_header *next;
  span_header *prev;
};
static_assert(sizeof(span_state) == 32, "two records to a cache line");
typedef span_state *entry_state __attribute__((may_alias));
inline span_state *&span_state_of(span_header *h) {
  return *reinterpret_cast<entry_state *>(reinterpret_cast<char *>(h) + 8);
}
inline uint16_t &span_nfree(span_header *h) { return span_state_of(h)->nfree; }
inline uint16_t &span_event(span_header *h) { return span_state_of(h)->event; }
inline block_node *&span_free(span_header *h) { return span_state_of(h)->free; }
inline span_header *&span_next(span_header *h) { return span_state_of(h)->next; }
inline span_header *&span_prev(span_header *h) { return span_state_of(h)->prev; }
typedef uint16_t entry_u16 __attribute__((may_alias));
// Production: bytes 4..7 of a class span's head entry (a free span's note
// there is written when it falls free) name the cache's stray round in
// which a stray of the span last went onto a ready list; written once per
// round, so the line remote releasers read stays almost unwritten.
typedef uint32_t entry_u32 __attribute__((may_alias));
inline uint32_t &span_stray_round(span_header *h) {
  return *reinterpret_cast<entry_u32 *>(reinterpret_cast<char *>(h) + 4);
}

// Owner word of the book holding p: bytes 8..15 of its entry 0.
inline cache_stash **owner_word(const void *p) {
  return reinterpret_cast<cache_stash **>(book_base(reinterpret_cast<uintptr_t>(p)) + 8);
}
inline cache_stash *book_owner(const void *p) {
  return __atomic_load_n(owner_word(p), __ATOMIC_RELAXED);
}

// --- Specified profile: bins and deferred release ---

inline int check_block(int c) {
  return !list_is_empty(&tcache.bins[c]) || tside.slots[c].left != 0;
}
inline void unlink_block(block_node *b) { list_remove(b); }
// Cuts the next block of the span class c is cutting (slot.left > 0).
inline void *cut_block(int c) {
  class_slot *s = &tside.slots[c];
  return s->low + --s->left * class_sizes[c];
}
inline void *pop_block(int c) {
  block_node *b = tcache.bins[c].next;
  if (b == &tcache.bins[c]) return cut_block(c);
  unlink_block(b);
  return b;
}
inline void push_block2bin(void *b, int c) {
  list_push_front(&tcache.bins[c], static_cast<block_node *>(b));
}

// Serves class c when nothing is ready: the next uncut block, or a fresh
// span; null when no span can be had.
void *small_refill(int c);

// Production: the ready list of small sizes (up to 1024) by the direct
// table; a thread without a cache has every slot empty.
inline class_slot *small_slot(uint64_t len) {
  return reinterpret_cast<class_slot *>(reinterpret_cast<char *>(tside.slots) +
                                        small_slots.offset[(len + 15) >> 4]);
}

// Production: a release of a block of the hot or the warm span, or false.
inline bool hot_release(void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  uint32_t c = tside.hot.c;
  if (__builtin_expect(a - tside.hot.lo >= tside.hot.len, 0)) {
    if (a - tside.warm.lo >= tside.warm.len) return false;
    c = tside.warm.c;
  }
  class_slot *s = &tside.slots[c];
  block_node *b = static_cast<block_node *>(p);
  b->next = s->ready;
  s->ready = b;
  return true;
}

inline void *small_malloc(uint64_t len) {
  int c = class_size_id(len);
  if constexpr (kFreesGoHome) {
    class_slot *s = &tside.slots[c];
    block_node *b = s->ready;
    if (__builtin_expect(b != nullptr, 1)) {
      s->ready = b->next;
      return b;
    }
  } else {
    block_node *head = &tcache.bins[c];
    block_node *b = head->next;
    if (__builtin_expect(b != head, 1)) {
      unlink_block(b);
      return b;
    }
    // The bin's uncut tail.
    if (__builtin_expect(tside.slots[c].left != 0, 1)) return cut_block(c);
  }
  return small_refill(c);
}

void thread_init();
inline void check_init() {
  if (__builtin_expect(thread_ready != 0, 1)) return;
  pthread_once(&thread_once, thread_init);
}

// Moves every deferred block to its bin (class blocks) or span list (spans
// handed out whole), newest first.
void drain_defer();

inline void defer_release(void *p) {
  *static_cast<void **>(p) = tcache.defer_list;
  tcache.defer_list = p;
  if (__builtin_expect(++tcache.defer_num < kDeferDrain, 1)) return;
  drain_defer();
}

// --- Production profile: frees go home ---

// A class span's free count went from old to n across its next event
// (1, or all of its blocks).
void span_gained(span_header *h, uint32_t old, uint32_t n);

// A span handed out whole goes back to the page runs: out of line, so that
// the release paths of class blocks need no saved registers.
__attribute__((noinline)) void release_whole(span_header *h);

// Release of block p of the calling thread's own cache, h the head entry of
// its class span.
inline void home_release_head(span_header *h, void *p) {
  block_node *b = static_cast<block_node *>(p);
  b->next = span_free(h);
  span_free(h) = b;
  uint32_t n = ++span_nfree(h);
  if (__builtin_expect(n == span_event(h), 0)) span_gained(h, n - 1, n);
}

// Classes whose blocks may be strays: those below kPurgedBlock bytes, whose
// spans count no event while current (a class that leaves when idle needs
// every release of its current span on the span's own list).
constexpr uint32_t kStrayClasses = [] {
  uint32_t c = 0;
  while (c < kClasses && class_sizes[c] < kPurgedBlock) c++;
  return c;
}();
static_assert(kStrayClasses > 0 && kStrayClasses < kClasses, "the small classes take strays");

// Class c's ready list sends every block of neither its current span nor a
// warm span home (strays among them); out of line.
__attribute__((noinline)) void strays_home(uint32_t c);

// Release of class block p (of class c < kStrayClasses, in the span whose
// head entry is h) of the calling thread's own cache onto its class's ready
// list, as a stray. The first stray of a span in a round counts the span;
// once kStraySpans spans are counted, the blocks of other spans go to their
// spans' own lists until the round ends (when all strays go home), so that
// however long the thread then stays idle its strays keep at most
// kStraySpans spans from being seen wholly free.
inline void ready_stray(uint32_t c, void *p, span_header *h) {
  uint32_t &round = span_stray_round(h);
  if (__builtin_expect(round != tside.stray_round, 0)) {
    if (tside.stray_spans >= kStraySpans) return home_release_head(h, p);
    round = tside.stray_round;
    tside.stray_spans++;
  }
  class_slot *s = &tside.slots[c];
  block_node *b = static_cast<block_node *>(p);
  b->next = s->ready;
  s->ready = b;
  if (__builtin_expect(++s->strays >= kReadyStrays, 0)) strays_home(c);
}

// Release of a block of the calling thread's own cache.
inline void home_release(void *p) {
  span_header *e = entry_of(p);  // never null: p lies in a book
  span_header *h = e->mark != kMarkContinuation ? e : e - e->count;
  if (__builtin_expect(h->kind <= kMaxClassKind, 1)) {
    home_release_head(h, p);
    return;
  }
  release_whole(h);
}

// A remote list holds two kinds of entry, told apart by the second word of
// the entry's first block:
// - a chain of blocks of one span: that word holds the chain's last block
//   and its length (bits 48 and up, above every user address); within the
//   chain blocks link through next, and the last block's next leads to the
//   next entry;
// - a packet (bit kPacketBit set, the number of other blocks in bits 48 and
//   up): the first block's next leads to the next entry, and its words from
//   kPacketFirst on hold the addresses of the other blocks, so that the
//   owner takes them back without reading them. Words 2..3 stay as the
//   releaser left them, as in a chain: a caller above may keep its mark of
//   a released block there.
constexpr uint64_t kChainShift = 48;
constexpr uintptr_t kPacketBit = uintptr_t{1} << 47;
constexpr uint64_t kPacketFirst = 4;
// Puts the entries first..last (linked through next) onto o's remote list.
inline void push_entries(cache_stash *o, block_node *first, block_node *last) {
  block_node *old = o->remote.load(std::memory_order_relaxed);
  do {
    last->next = old;
  } while (!o->remote.compare_exchange_weak(old, first, std::memory_order_release,
                                            std::memory_order_relaxed));
}
inline void push_chain(cache_stash *o, block_node *first, block_node *last, uint64_t n) {
  first->prev = reinterpret_cast<block_node *>(reinterpret_cast<uintptr_t>(last) | (n << kChainShift));
  push_entries(o, first, last);
}

// Production: class blocks the calling thread released into other caches,
// gathered by owner in kOutboxes boxes (a box per owner at a time, chosen by
// the home record's page), each of up to kOutboxBlocks blocks and
// kOutboxBytes / kOutboxes bytes. A full box goes onto its owner's remote
// list as one chain when its blocks all lie in one span and are larger than
// 16 bytes, else as a packet in its largest block (blocks that do not fit
// follow as packets of no other blocks); every box is sent on the thread's
// slow paths and at its exit. Blocks of kOutboxBytes / 16 bytes or more go
// home one by one.
constexpr int kOutboxes = 8;
constexpr uint32_t kOutboxBlocks = 16;
constexpr uint64_t kOutboxGathered = kOutboxBytes / 16;
static_assert(kOutboxGathered < kOutboxBytes / kOutboxes, "a box takes more than one block");
struct remote_outbox {
  cache_stash *owner;  // null when empty
  uint32_t count;
  uint32_t largest;    // index in blocks of the largest block
  uint64_t bytes;
  uint64_t largest_size;
  block_node *blocks[kOutboxBlocks];
};
struct remote_outboxes {
  remote_outbox box[kOutboxes];
  int armed;  // the thread-exit destructor runs for this thread
};
extern __thread remote_outboxes tout BOOK_TLS;
void outbox_flush();

// Release of a block of another cache (o, its home), of size bytes (a class
// block's size, or kOutboxBytes for a span handed out whole); out of line,
// as above.
__attribute__((noinline)) void remote_release_sized(cache_stash *o, void *p, uint64_t size);

// The same for a block whose size its span's head entry tells.
inline void remote_release(cache_stash *o, void *p) {
  span_header *e = entry_of(p);
  span_header *h = e->mark != kMarkContinuation ? e : e - e->count;
  remote_release_sized(o, p, h->kind <= kMaxClassKind ? class_sizes[h->kind] : kOutboxBytes);
}

// True if p lies inside a book: in [__start_addr, __end_addr), so that a
// null p, and any p before the first growth, is outside.
inline bool inside_books(const void *p) {
  uintptr_t end = __end_addr.load(std::memory_order_acquire);
  uintptr_t start = __start_addr.load(std::memory_order_relaxed);
  return reinterpret_cast<uintptr_t>(p) - start < end - start;
}

// Release of any block of the book region.
inline void release_home(void *p) {
  cache_stash *o = book_owner(p);
  if (__builtin_expect(o == thome, 1)) {
    home_release(p);
    return;
  }
  remote_release(o, p);
}

// Release of a block known to lie inside a book (not null), for a caller
// that has tested the region already.
inline void release_in_books(void *p) {
  if constexpr (kFreesGoHome) {
    if (!hot_release(p)) release_home(p);
  } else {
    ysfree(p);
  }
}

// Takes back every block other threads released to the calling thread's
// cache.
void collect_remote();

// A span of n pages for a large block, its book marked as the cache's;
// collects remote releases first (production).
void *large_malloc(uint64_t n);

// --- Production: the caches the statistics see ---

// A live thread that has a cache, or has gathered releases for other
// caches, has its node listed under cache_views_lock (a leaf lock: nothing
// else is taken while it is held); a stashed cache is seen through
// stash_list instead. The node names the thread's own records, which the
// statistics read without the owner's help: those reads race with the
// owner's calls and are exact only while it makes none, which statistics
// may accept. A node joins only where the thread's exit destructor will run
// (it leaves there, before its storage ends).
struct cache_view {
  cache_view *next;  // links: under cache_views_lock, written by neighbours too
  cache_view *prev;
  int listed;        // read and written by the node's own thread only
  thread_cache *cache;
  cache_side *side;
  remote_outboxes *out;
  cache_stash **home;
};
inline pthread_mutex_t cache_views_lock = PTHREAD_MUTEX_INITIALIZER;
inline cache_view cache_views = {&cache_views, &cache_views, 1, nullptr, nullptr, nullptr, nullptr};
inline thread_local cache_view tview BOOK_TLS;

// The calling thread's node joins the list, once.
inline void cache_view_join() {
  if constexpr (!kFreesGoHome) return;
  cache_view *v = &tview;
  if (v->listed || !p_key_ready) return;
  v->listed = 1;
  v->cache = &tcache;
  v->side = &tside;
  v->out = &tout;
  v->home = &thome;
  pthread_mutex_lock(&cache_views_lock);
  v->prev = &cache_views;
  v->next = cache_views.next;
  v->next->prev = v;
  cache_views.next = v;
  pthread_mutex_unlock(&cache_views_lock);
}

// At the thread's exit, before its cache moves to the stash.
inline void cache_view_leave() {
  if constexpr (!kFreesGoHome) return;
  cache_view *v = &tview;
  if (!v->listed) return;
  v->listed = 0;
  pthread_mutex_lock(&cache_views_lock);
  v->next->prev = v->prev;
  v->prev->next = v->next;
  v->next = v->prev = nullptr;
  pthread_mutex_unlock(&cache_views_lock);
}

// In a child after fork, only the forking thread lives on: the other nodes
// lie in the static TLS of threads that are gone, which the child's new
// threads may be given afresh (zeroed), so the list keeps the calling
// thread's node alone. The caches those nodes named are left as they are
// (their memory stays out of use in the child).
inline void cache_views_fork_child() {
  if constexpr (!kFreesGoHome) return;
  pthread_mutex_init(&cache_views_lock, nullptr);
  cache_views.next = cache_views.prev = &cache_views;
  cache_view *v = &tview;
  if (!v->listed) return;
  v->prev = &cache_views;
  v->next = &cache_views;
  cache_views.next = cache_views.prev = v;
}

// --- Life cycle ---

// For a thread whose cache is already stashed (thread_gone): takes a cache
// for one call and returns true; cache_give_back then stashes it again.
// False (and nothing to give back) for any other thread.
bool cache_borrow();
void cache_give_back();

// Gives back what the calling thread's cache holds without use (production:
// remote releases taken back, wholly free class spans returned, and the
// system pages wholly inside free blocks of kPurgedBlock bytes or more, and
// inside uncut blocks, given back to the kernel); book_trim calls it first.
// It also asks every other live thread's cache to do the same on its next
// slow path (a cache belongs to its thread alone, so that is the soonest it
// can), and does it at once for every stashed cache of an exited thread,
// borrowing each in turn.
void cache_trim();
// Requests made by cache_trim so far, on a cache line of its own: every
// slow path of every thread reads it.
struct alignas(64) trim_requests {
  uint64_t count;
};
extern trim_requests cache_trim_requests;

}  // namespace book_alloc

#endif
