// Size classes, the per-thread bins, deferred release and the life cycle of a
// thread's cache (set-up, hand-over at exit, adoption by a new thread).
//
// Invariants:
// - A block of a class span is in exactly one place: handed out, on one
//   thread's defer_list, or in one thread's bin of its class (the bin of the
//   thread that released it, whichever thread's book holds it). A class span
//   stays with its class for good.
// - Blocks of bin c are idx_to_size[c] bytes, 16-byte aligned, with their
//   node in their first 16 bytes.
// - A stash record holds the whole cache of one exited thread (chain, span
//   lists, bins, deferred list) exactly as that thread left it, with its list
//   heads relinked into the record; it lies in a one-page span handed out from
//   that cache's own books. Stash records are listed under __book_lock and
//   each is adopted by at most one new thread, which returns the record's
//   page to the adopted span lists.
#ifndef BOOK_ALLOC_THREAD_CACHE_H
#define BOOK_ALLOC_THREAD_CACHE_H

#include <stdint.h>

#include "books.h"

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

inline int class_size_id(uint64_t s) {
  return idx2.entry[class_index(class_round(s))];
}

inline int check_block(int c) { return !list_is_empty(&tcache.bins[c]); }
inline void unlink_block(block_node *b) { list_remove(b); }
inline void *pop_block(int c) {
  block_node *b = tcache.bins[c].next;
  unlink_block(b);
  return b;
}
inline void push_block2bin(void *b, int c) {
  list_push_front(&tcache.bins[c], static_cast<block_node *>(b));
}

// Refills bin c from a fresh span and returns its first block, or null when
// no span can be had.
void *small_refill(int c);

inline void *small_malloc(uint64_t len) {
  int c = class_size_id(len);
  if (__builtin_expect(check_block(c), 1)) return pop_block(c);
  return small_refill(c);
}

// Set once the calling thread's cache is set up; checked before falling back
// on the thread's once-control.
extern __thread int thread_ready BOOK_TLS;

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

// One exited thread's cache, waiting for a new thread to adopt it.
struct cache_stash {
  cache_stash *next;
  thread_cache cache;
};
static_assert(sizeof(cache_stash) <= kPageSize, "a stash record fits one page");

// Stashed caches, newest first; guarded by __book_lock.
extern cache_stash *stash_list;

}  // namespace book_alloc

#endif
