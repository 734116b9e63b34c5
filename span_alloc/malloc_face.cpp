// The standard C and C++ allocation functions (malloc and its family,
// operator new and delete) on top of the span allocator, built only into the
// preloadable library libspanmalloc.so. This file holds the primitives; the
// exported functions over them are in face/malloc_exports.h, the checks'
// keys, options, huge registry and counts in face/face_support.h.
//
// Layout kept by this face: every pointer q it hands out has, in the 8 bytes
// right in front of it, its word: bits 63..32 the process's tag (secret,
// from the kernel's random bytes, with bit 63 set), bits 31..20 the block's
// bucket (its size class, or the large or huge
// bucket), bits 19..0 the distance back to the start of the allocator's block
// that holds q (0: the distance is in the 8 bytes before the word, for
// alignments of 1 MiB and more). The word lies inside that block, so it
// belongs to the face and no caller writes it. A plain request of n bytes
// takes a block of n + 8 bytes; the allocator's blocks start 8 bytes past a
// 16-byte boundary, so the caller's bytes start on the boundary, and the
// distance is 8. An aligned request takes a block with room to move the
// pointer up to its boundary. At the strong check level every block also
// carries a keyed canary in its last 8 usable bytes, which the caller does
// not get.
//
// Checks (on by default): a pointer inside the heap's range must carry its
// word with the right tag, and a released block's word never passes again:
// a small block released into the thread's cache has its free-list link over
// the word (an address, whose bit 63 is clear), and every other release
// writes 0 over it. A pointer outside the heap's range must be a live huge
// block in the registry. Anything else ends the process with one line naming
// the function and the pointer.
//
// Fast paths (a small block from or into the thread's cache) read one
// record, face_fast, and no thread-local state but the cache: a thread's
// cache is empty, and refuses blocks, until the thread's first slow path has
// armed its exit key, and the options are read before any block is handed
// out. The release's range test, tag test and class come from three
// compares; at check=0 the record's range and tag let everything through,
// and at the strong level (or when counting every block) its keys let
// nothing through, so the fast paths test no option.
//
// Process and thread set-up: the options and keys are read at the first
// call of the process, which also creates the thread-exit key (or the
// library constructor does, if it comes first); the constructor registers
// the fork hooks before the program's own code runs; the allocator
// sets itself up on first use as usual. A thread's first slow path arms the
// key, whose destructor stashes the thread's cache for the next thread to
// set up (or gives its blocks back to their spans) and gives its counts to
// the process when the thread exits. Nothing here calls the
// system's malloc.
//
// Statistics count small blocks without touching the fast paths: each
// thread's cache tallies the blocks it took from spans and sent back
// (cache_tally, on slow paths), and a query folds, over the registry of
// threads, the tally less what each cache holds now (face_view_*). The reads
// of other threads' caches are not synchronised: figures are exact when the
// process is quiet, and off by what is in flight otherwise. The option
// count=1 instead counts every small block as it is handed out and
// released, on the slow paths, which it then takes for every call.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <new>

#include "memmalloc.h"
#include "page_heap.h"
#include "small_pool.h"
#include "span_constants.h"
#include "span_internal.h"
#include "span_profile.h"
#include "spanmalloc.h"

// Entry points and tunables of the production profile, weak so that the face
// builds and runs (without them) where a build of the allocator lacks them.
namespace span_alloc {
extern int64_t tune_purge_delay_ms __attribute__((weak, visibility("hidden")));
extern size_t tune_large_cache_bytes __attribute__((weak, visibility("hidden")));
size_t span_trim() __attribute__((weak, visibility("hidden")));
void *span_try_resize(void *block, size_t n) __attribute__((weak, visibility("hidden")));
}  // namespace span_alloc

namespace {

constexpr size_t face_word = 8;     // the word in front of a pointer
constexpr size_t face_align = 16;   // alignment of every plain result
constexpr int face_small_buckets = static_cast<int>((span_alloc::SMALL_LIMIT - 1) >> 4) + 1;
constexpr int face_large_bucket = face_small_buckets;
constexpr int face_huge_bucket = face_small_buckets + 1;
constexpr uint64_t face_distance_bits = 20;
constexpr uint64_t face_distance_mask = (uint64_t{1} << face_distance_bits) - 1;
static_assert(face_huge_bucket + 1 == SPANMALLOC_CLASSES, "one row per bucket");
// Medium blocks (production) carry their class in the word, as small ones
// do, and are counted in the large row.
constexpr uint64_t face_medium_first = span_alloc::FIRST_MEDIUM_CLASS;
constexpr uint64_t face_medium_count = span_alloc::MEDIUM_COUNT;
static_assert(face_medium_count == 0 || face_medium_first > static_cast<uint64_t>(face_huge_bucket));
static_assert(span_alloc::CLASS_SLOTS < 4096, "a class fits the word's bucket field");
inline bool face_is_medium(uint64_t bucket) { return bucket - face_medium_first < face_medium_count; }
// A medium class's blocks hold requests of face_medium_from..face_medium_to
// bytes with their word.
constexpr size_t face_medium_from = span_alloc::SMALL_LIMIT - face_word + 1;
constexpr size_t face_medium_to = span_alloc::MEDIUM_LIMIT - face_word;

// The medium class of a block of total bytes (SMALL_LIMIT < total <=
// MEDIUM_LIMIT) by the allocator's rule (span_alloc::medium_cls: the
// smallest class that holds it), from a table by KiB: the sizes lie at least
// 1 KiB apart, so a KiB holds the sizes of at most two classes. The table is
// built from MEDIUM_SIZES and checked against the rule for every total.
constexpr int face_medium_ref(size_t total) {
  int i = 0;
  while (i < span_alloc::MEDIUM_TABLE - 1 && static_cast<size_t>(span_alloc::MEDIUM_SIZES[i]) < total) i++;
  return i;
}
constexpr size_t face_medium_kibs = static_cast<size_t>(span_alloc::MEDIUM_SIZES[span_alloc::MEDIUM_TABLE - 1]) / 1024 + 1;
struct face_medium_table {
  uint8_t first[face_medium_kibs];  // the class of the smallest medium total in each KiB
};
constexpr face_medium_table face_make_medium_table() {
  face_medium_table t{};
  for (size_t k = 0; k < face_medium_kibs; k++) {
    size_t lowest = k * 1024 + 1 > span_alloc::SMALL_LIMIT ? k * 1024 + 1 : span_alloc::SMALL_LIMIT + 1;
    t.first[k] = static_cast<uint8_t>(face_medium_ref(lowest));
  }
  return t;
}
constexpr face_medium_table face_medium_by_kib = face_make_medium_table();
constexpr int face_medium_index(size_t total) {
  int i = face_medium_by_kib.first[(total - 1) >> 10];
  return static_cast<size_t>(span_alloc::MEDIUM_SIZES[i]) < total ? i + 1 : i;
}
constexpr bool face_medium_table_right() {
  for (size_t t = span_alloc::SMALL_LIMIT + 1; t <= static_cast<size_t>(span_alloc::MEDIUM_SIZES[span_alloc::MEDIUM_TABLE - 1]); t++)
    if (face_medium_index(t) != face_medium_ref(t)) return false;
  return true;
}
static_assert(face_medium_table_right(), "the KiB table picks the allocator's medium class");
inline size_t face_medium_class(size_t total) {
  return static_cast<size_t>(span_alloc::FIRST_MEDIUM_CLASS + face_medium_index(total));
}

void *face_raw_alloc(size_t n) { return mem_malloc(n); }
void face_raw_free(void *p) { mem_free(p); }

// What the statistics read of a thread's cache, through the face's registry
// of threads (face_support.h).
struct face_thread_view {
  const span_alloc::cache_count *counts;  // the thread's lcache.counts, or null
  uint32_t *moved;                        // its ltally.moved
};
struct face_counts;
void face_view_join(face_thread_view *v);
void face_view_fold(const face_thread_view *v, face_counts *out);
void face_view_leave(face_thread_view *v, face_counts *out);

}  // namespace

#define FACE_THREAD_VIEW face_thread_view
#define FACE_LIBRARY "libspanmalloc"
#define FACE_OPTIONS_VARIABLE "SPANMALLOC_OPTIONS"
#define FACE_BUCKETS (face_large_bucket + 1)
#include "face_support.h"

namespace {

pthread_key_t face_exit_key;
bool face_key_ready;  // written once, inside face_key_once
pthread_once_t face_key_once = PTHREAD_ONCE_INIT;
pthread_once_t face_settings_once = PTHREAD_ONCE_INIT;

// What the fast paths read, set once the options are read; before, every
// call takes a slow path. The fast paths read it without synchronisation:
// the fields are words, each written whole, and a thread reads them before
// it ever got a block only on its way to the slow path. Whichever of low and
// reach a thread sees first, no other address passes the range test than
// the heap's (or, at check=0, every one): low starts in the hole above user
// space, so with the first reach it leaves out every user address, and the
// first low comes with a reach of 0 or more.
struct alignas(64) face_fast_record {
  size_t malloc_below;   // requests of fewer bytes may take the fast path (0: none)
  uint64_t word;         // a fast block's word less its class: the tag, distance 8
  uint64_t release_key;  // xored into a word by the fast release: word, or (when
                         // the fast paths are off) word with bit 63 flipped
  uintptr_t low;         // the fast release reads the word of q when q - low < reach
  uintptr_t reach;       // (the heap's range, refreshed on slow paths as it grows)
};
face_fast_record face_fast = {0, 0, 0, uintptr_t{1} << 63, 0};

// 0: the calling thread has not armed the exit key; 1 and up: armed, and the
// number of times the destructor has run for it plus one.
__attribute__((tls_model("initial-exec"))) __thread int face_thread_armed;

void face_thread_exit(void *) {
  span_alloc::span_thread_stash();
  face_records_leave();
  // Destructors of other keys may still release blocks into this thread's
  // cache during the same round: staying armed makes the next round give
  // those back too, as long as the thread library runs more rounds.
  if (face_thread_armed < PTHREAD_DESTRUCTOR_ITERATIONS) {
    face_thread_armed++;
    pthread_setspecific(face_exit_key, &face_thread_armed);
  }
}

void face_settle() {
  face_read_settings();
  bool checked = face_opt.check != face_check_off;
  bool fast = face_opt.check != face_check_strong && !face_opt.count;
  uint64_t tag = checked ? ((face_opt.key >> 32) | 0x80000000u) << 32 : 0;
  face_fast.word = tag | face_word;
  face_fast.release_key = fast ? face_fast.word : face_fast.word ^ (uint64_t{1} << 63);
  if (!checked) {
    // Every pointer but null and the top and bottom 16 bytes of the address
    // space passes the range test.
    __atomic_store_n(&face_fast.low, uintptr_t{16}, __ATOMIC_RELAXED);
    __atomic_store_n(&face_fast.reach, static_cast<uintptr_t>(-32), __ATOMIC_RELAXED);
  }
  __atomic_store_n(&face_fast.malloc_below, fast ? span_alloc::SMALL_LIMIT - face_word + 1 : 0, __ATOMIC_RELAXED);
  if (face_opt.purge_set && &span_alloc::tune_purge_delay_ms)
    span_alloc::tune_purge_delay_ms = face_opt.purge_delay_ms;
  if (face_opt.cache_set && &span_alloc::tune_large_cache_bytes)
    span_alloc::tune_large_cache_bytes = face_opt.large_cache;
}

// The exit key is made by the first call of the process (or the
// constructor, whichever comes first), before the allocator's own set-up
// makes its thread-exit key: keys' destructors run in the order the keys were
// made, so a thread's cache is stashed (face_thread_exit) before the
// allocator's key would give it back. Programs whose libraries allocate
// before this library's constructor runs (the C++ runtime does) would
// otherwise get the reverse order.
void face_key_create() {
  if (pthread_key_create(&face_exit_key, face_thread_exit) == 0) face_key_ready = true;
}

__attribute__((noinline)) void face_arm_slow() {
  pthread_once(&face_settings_once, face_settle);
  pthread_once(&face_key_once, face_key_create);
  if (!face_key_ready) return;  // no key to be had: try again later
  face_thread_armed = 1;        // first, so an allocation inside the calls below passes
  face_records_join();
  pthread_setspecific(face_exit_key, &face_thread_armed);
}

inline void face_arm() {
  if (__builtin_expect(face_thread_armed == 0, 0)) face_arm_slow();
}

inline void *face_fail() {
  errno = ENOMEM;
  return nullptr;
}

// Bytes a block carries behind the caller's: the canary at the strong level.
inline size_t face_tail() { return face_opt.check == face_check_strong ? 8 : 0; }

// The tag bits of every word (0 at check=0).
inline uint64_t face_tag_bits() { return face_fast.word & ~uint64_t{0xffffffff}; }
inline bool face_tag_ok(uint64_t w) { return (w >> 32) == (face_fast.word >> 32); }

inline uint64_t *face_word_of(void *q) { return static_cast<uint64_t *>(q) - 1; }

inline uint64_t face_canary(const void *q) { return face_keyed(q, face_opt.key2); }

// True when q lies where a block of the heap may start (the word in front of
// it readable); outside lie huge blocks and foreign memory.
inline bool face_in_heap(const void *q) {
  uintptr_t base = reinterpret_cast<uintptr_t>(span_alloc::heap_base());
  uintptr_t off = reinterpret_cast<uintptr_t>(q) - base;
  return off >= span_alloc::SPAN_HEADER_SIZE + face_word &&
         off <= reinterpret_cast<uintptr_t>(span_alloc::heap_end()) - base;
}

// What a pointer's word says.
struct face_ptr {
  char *block;  // start of the allocator's block
  uint64_t d;   // distance from it to the pointer
  int bucket;
};

inline face_ptr face_read(void *q) {
  uint64_t w = *face_word_of(q);
  uint64_t d = w & face_distance_mask;
  if (__builtin_expect(d == 0, 0)) d = static_cast<uint64_t *>(q)[-2];
  return {static_cast<char *>(q) - d, d, static_cast<int>((w >> face_distance_bits) & 0xfff)};
}

// Checks q (at every level but off) and reads its word; ends the process in
// fn when q is no live block of this face.
inline face_ptr face_checked(void *q, const char *fn) {
  if (face_opt.check == face_check_off) return face_read(q);
  if (__builtin_expect(face_in_heap(q), 1)) {
    uint64_t w = *face_word_of(q);
    if (__builtin_expect(!face_tag_ok(w), 0)) face_invalid(fn, q);
    face_ptr f = face_read(q);
    if ((f.bucket > face_large_bucket && !face_is_medium(f.bucket)) || f.d < face_word) face_invalid(fn, q);
    return f;
  }
  if (!face_huge_known(q)) face_invalid(fn, q);
  return face_read(q);
}

// The fast release's range grows with the heap (a stale one only sends
// blocks of the newest part of the heap down the slow path). At check=0 it
// is fixed.
void face_fast_refresh() {
  if (face_opt.check == face_check_off) return;
  uintptr_t base = reinterpret_cast<uintptr_t>(span_alloc::heap_base());
  if (base == 0) return;
  uintptr_t low = base + span_alloc::SPAN_HEADER_SIZE + face_word;
  uintptr_t reach = reinterpret_cast<uintptr_t>(span_alloc::heap_end()) - low + 1;
  if (reach <= __atomic_load_n(&face_fast.reach, __ATOMIC_RELAXED)) return;
  __atomic_store_n(&face_fast.low, low, __ATOMIC_RELAXED);  // always the same value
  __atomic_store_n(&face_fast.reach, reach, __ATOMIC_RELAXED);
}

// Usable bytes from q to the end of its block, canary included.
inline size_t face_room(const face_ptr &f) {
  if (f.bucket < face_large_bucket || face_is_medium(f.bucket))  // a class block: its size is its class's
    return span_alloc::class_block_size(f.bucket) - f.d;
  return span_alloc::span_usable_size(f.block) - f.d;
}

// Writes q's word and canary, counts the block (or registers a huge one);
// false when a huge block cannot be registered.
bool face_hand_out(char *block, char *q, size_t total) {
  uint64_t d = static_cast<uint64_t>(q - block);
  int bucket;
  size_t room = 0;
  if (total <= span_alloc::SMALL_LIMIT) {
    bucket = static_cast<int>(span_alloc::small_class_of((total - 1) >> 4));
    room = span_alloc::class_block_size(bucket) - d;
    face_count(bucket, 1);
  } else if (total <= span_alloc::MEDIUM_LIMIT) {
    bucket = static_cast<int>(face_medium_class(total));
    room = span_alloc::class_block_size(bucket) - d;
    if (face_opt.count) {  // else the caches' tallies count it
      face_count_block(face_large_bucket, 1);
      face_count_large(room - face_tail());
    }
  } else {
    bucket = face_in_heap(q) ? face_large_bucket : face_huge_bucket;
  }
  uint64_t dfield = d;
  if (d > face_distance_mask) {
    static_cast<uint64_t *>(static_cast<void *>(q))[-2] = d;
    dfield = 0;
  }
  *face_word_of(q) = face_tag_bits() | (static_cast<uint64_t>(bucket) << face_distance_bits) | dfield;
  if (room == 0 && (bucket >= face_large_bucket || face_tail())) room = span_alloc::span_usable_size(block) - d;
  if (bucket == face_large_bucket) {
    face_count_block(bucket, 1);
    face_count_large(room - face_tail());
  } else if (bucket == face_huge_bucket && !face_huge_add(q, room - face_tail())) {
    return false;
  }
  if (face_tail()) *reinterpret_cast<uint64_t *>(q + room - 8) = face_canary(q);
  return true;
}

// A block of class c from the thread's cache with its word written (the
// fast paths' word: distance 8), or null.
__attribute__((always_inline)) inline void *face_cached(size_t c) {
  char *p = static_cast<char *>(span_alloc::span_cached_block(c));
  if (!p) return nullptr;
  *reinterpret_cast<uint64_t *>(p) = face_fast.word | (c << face_distance_bits);
  return p + face_word;
}

// The fast release's tests: q lies in the heap's range, so its word can be
// read; xored with the key, the word of a block the fast paths handed out
// is its class shifted by the distance bits, which a rotation brings down.
// Anything else (another tag, bucket or distance, a poisoned key) comes out
// as no class below the huge bucket's or among the medium classes.
__attribute__((always_inline)) inline bool face_fast_readable(const void *q) {
  return reinterpret_cast<uintptr_t>(q) - face_fast.low < face_fast.reach;
}
__attribute__((always_inline)) inline uint64_t face_fast_class(void *q) {
  uint64_t x = *face_word_of(q) ^ face_fast.release_key;
  return (x >> face_distance_bits) | (x << (64 - face_distance_bits));
}

__attribute__((noinline)) void *face_malloc_slow(size_t n) {
  face_arm();  // first: the options say how many bytes a block carries
  // A medium block from the thread's cache, as the fast path takes a small
  // one (when the fast paths are on).
  if (face_medium_count > 0 && n - face_medium_from <= face_medium_to - face_medium_from &&
      face_fast.malloc_below != 0) {
    if (void *q = face_cached(face_medium_class(n + face_word))) return q;
  }
  size_t extra = face_word + face_tail();
  if (n > SIZE_MAX - extra) return face_fail();
  size_t total = n + extra;
  char *p = static_cast<char *>(mem_malloc(total));
  if (!p) return face_fail();
  face_fast_refresh();
  if (!face_hand_out(p, p + face_word, total)) {
    mem_free(p);
    return face_fail();
  }
  return p + face_word;
}

// The fast path: a small block from the thread's cache (which is empty until
// the thread's first slow path), without a canary. The request's class with
// its word is the allocator's class of the block.
__attribute__((always_inline)) inline void *face_malloc(size_t n) {
  if (__builtin_expect(n < face_fast.malloc_below, 1)) {
    if (void *q = face_cached(span_alloc::small_class_of((n + face_word - 1) >> 4))) return q;
  }
  return face_malloc_slow(n);
}

// A block of n bytes that read zero: the allocator clears what it does not
// know to be zero (a reused huge mapping, by giving its pages back).
void *face_calloc(size_t n) {
  if (n < face_fast.malloc_below) {  // a small block, as malloc gives it, cleared
    void *q = face_malloc(n);
    if (q) memset(q, 0, n);
    return q;
  }
  face_arm();
  size_t extra = face_word + face_tail();
  if (n > SIZE_MAX - extra) return face_fail();
  size_t total = n + extra;
  char *p = static_cast<char *>(mem_calloc(1, total));
  if (!p) return face_fail();
  face_fast_refresh();
  if (!face_hand_out(p, p + face_word, total)) {
    mem_free(p);
    return face_fail();
  }
  return p + face_word;
}

// align: a power of two.
void *face_aligned(size_t align, size_t n) {
  if (align <= face_align) return face_malloc(n);
  // The block starts on at least an 8-byte boundary, so the first boundary of
  // `align` at least 8 bytes into it lies at most `align` bytes in; a
  // distance of 1 MiB or more needs 8 more bytes in front of the word, which
  // such an alignment leaves.
  face_arm();
  size_t extra = align + face_tail();
  if (n > SIZE_MAX - extra) return face_fail();
  size_t total = n + extra;
  char *p = static_cast<char *>(mem_malloc(total));
  if (!p) return face_fail();
  face_fast_refresh();
  uintptr_t q = (reinterpret_cast<uintptr_t>(p) + face_word + align - 1) & ~(uintptr_t)(align - 1);
  if (!face_hand_out(p, reinterpret_cast<char *>(q), total)) {
    mem_free(p);
    return face_fail();
  }
  return reinterpret_cast<void *>(q);
}

size_t face_usable(void *q, const char *fn) {
  face_ptr f = face_checked(q, fn);
  return face_room(f) - face_tail();
}

// The strong level's checks of a block on its release.
__attribute__((noinline)) void face_strong_release(void *q, const face_ptr &f, const char *fn) {
  size_t room = face_room(f);
  if (*reinterpret_cast<uint64_t *>(static_cast<char *>(q) + room - 8) != face_canary(q))
    face_overrun(fn, q);
  if (f.bucket != face_huge_bucket) memset(q, 0xdf, room);
}

__attribute__((noinline)) void face_free_slow(void *q, const char *fn) {
  if (!q) return;
  // A medium block into the thread's cache, with the fast path's test.
  if (face_medium_count > 0 && face_fast_readable(q)) {
    uint64_t c = face_fast_class(q);
    if (face_is_medium(c) && span_alloc::span_cache_block(static_cast<char *>(q) - face_word, c)) return;
  }
  face_arm();
  face_fast_refresh();
  face_ptr f;
  if (face_in_heap(q)) {
    uint64_t w = *face_word_of(q);
    if (!face_tag_ok(w) && face_opt.check != face_check_off) face_invalid(fn, q);
    f = face_read(q);
    if (((f.bucket > face_large_bucket && !face_is_medium(f.bucket)) || f.d < face_word) &&
        face_opt.check != face_check_off)
      face_invalid(fn, q);
    if (f.bucket == face_large_bucket || (face_is_medium(f.bucket) && face_opt.count)) {
      face_count_large(-(face_room(f) - face_tail()));
      face_count_block(face_large_bucket, static_cast<uint32_t>(-1));
    } else if (!face_is_medium(f.bucket)) {
      face_count(f.bucket, static_cast<uint32_t>(-1));
    }
  } else {
    if (!face_huge_remove(q) && face_opt.check != face_check_off) face_invalid(fn, q);
    f = face_read(q);
  }
  if (face_tail() != 0) face_strong_release(q, f, fn);
  *face_word_of(q) = 0;  // a released block's word never passes again
  mem_free(f.block);
}

// The fast path: a small block at distance 8 without a canary, into the
// thread's cache (which refuses blocks until the thread's first slow path).
// One compare of the class takes the tag, the distance and the bucket
// together. The cache's link then lies over the word.
__attribute__((always_inline)) inline void face_free(void *q, const char *fn) {
  if (__builtin_expect(face_fast_readable(q), 1)) {
    uint64_t c = face_fast_class(q);
    if (__builtin_expect(c < static_cast<uint64_t>(face_large_bucket), 1) &&
        __builtin_expect(span_alloc::span_cache_block(static_cast<char *>(q) - face_word, c), 1))
      return;
  }
  face_free_slow(q, fn);
}

// A large block that cannot grow in place to n bytes, where n reaches the
// size a shrunk mapping keeps (HUGE_SHRINK_FLOOR): its bytes (before of them)
// move into a mapping of its own, which later growth remaps instead of
// copying, and no old copy stays behind in the heap: the span it leaves goes
// back to the kernel (GIVE_BACK_LEFT_SPANS); null, with q untouched, when the
// mapping cannot be had.
void *face_grow_into_mapping(void *q, size_t before, size_t n) {
  size_t total = n + face_word + face_tail();
  char *p = static_cast<char *>(span_alloc::huge_malloc(total));
  if (!p) return nullptr;
  if (!face_hand_out(p, p + face_word, total)) {
    mem_free(p);
    return nullptr;
  }
  memcpy(p + face_word, q, before);
  span_alloc::heap_give_back_on_release(q);
  face_free(q, "realloc");
  return p + face_word;
}

// The block of q resized in place (or a huge one by remapping) to give at
// least n bytes; the pointer that now holds it, or null (q untouched). A huge
// block leaves the registry before the resize: a remapping frees its old
// address at once, where another thread's new huge block may land and be
// registered before this call returns. With LARGE_GROWS_TO_MAPPING a large
// block that must move past HUGE_SHRINK_FLOOR moves into a mapping.
void *face_try_resize(void *q, size_t n) {
  if (!&span_alloc::span_try_resize) return nullptr;
  face_ptr f = face_checked(q, "realloc");
  if (f.bucket != face_large_bucket && f.bucket != face_huge_bucket) return nullptr;
  size_t tail = face_tail();
  if (n > SIZE_MAX - f.d - tail) return nullptr;
  size_t before = face_room(f) - tail;
  bool huge = f.bucket == face_huge_bucket;
  if (huge && !face_huge_remove(q)) face_invalid("realloc", q);  // released meanwhile
  char *nb = static_cast<char *>(span_alloc::span_try_resize(f.block, n + f.d + tail));
  if (!nb) {
    if (huge) {
      face_huge_put(q, before);
      return nullptr;
    }
    if (span_alloc::LARGE_GROWS_TO_MAPPING && n > before && n + face_word + tail >= span_alloc::HUGE_SHRINK_FLOOR)
      return face_grow_into_mapping(q, before, n);
    return nullptr;
  }
  char *r = nb + f.d;
  size_t after = span_alloc::span_usable_size(nb) - f.d - tail;
  if (huge) {
    uint64_t dfield = f.d > face_distance_mask ? 0 : f.d;
    *face_word_of(r) = face_tag_bits() | (static_cast<uint64_t>(f.bucket) << face_distance_bits) | dfield;
    face_huge_put(r, after);
  } else {
    face_count_large(after - before);
  }
  if (tail) *reinterpret_cast<uint64_t *>(r + after) = face_canary(r);
  return r;
}

// The tunables in force, for malloc_info; false when this build has none.
bool face_tunables(int64_t *purge_delay_ms, size_t *large_cache) {
  if (!&span_alloc::tune_purge_delay_ms || !&span_alloc::tune_large_cache_bytes) return false;
  *purge_delay_ms = __atomic_load_n(&span_alloc::tune_purge_delay_ms, __ATOMIC_RELAXED);
  *large_cache = __atomic_load_n(&span_alloc::tune_large_cache_bytes, __ATOMIC_RELAXED);
  return true;
}

size_t face_trim() {
  if (!&span_alloc::span_trim) return 0;
  return span_alloc::span_trim();
}

typedef struct spanmalloc_stats face_public_stats;
void face_stats_totals(face_public_stats *out);

// A folded, wrapping count of live blocks. Read while other threads run, a
// row can come out a little below 0 (a block counted out by one thread
// before another's count of it in was read): 0 then.
inline size_t face_live(uint32_t folded) {
  return static_cast<int32_t>(folded) < 0 ? 0 : static_cast<size_t>(folded);
}

// Fills the rows from the folded counts and the heap's size; the totals
// follow from them.
void face_fill_stats(face_public_stats *out) {
  memset(out, 0, sizeof *out);
  face_counts c;
  face_records_fold(&c);
  out->rows = SPANMALLOC_CLASSES;
  out->small_counted = 1;  // by every block with count=1, else by the caches' tallies
  for (int b = 0; b < face_small_buckets; b++) {
    // The class of a request of 16 * b + 1 .. 16 * (b + 1) bytes with its word.
    size_t size = span_alloc::span_heap_ready()
                      ? static_cast<size_t>(span_alloc::size_cls(16 * static_cast<size_t>(b) + 1) + 1) *
                            span_alloc::CLASS_STEP
                      : 16 * static_cast<size_t>(b + 1);
    // A bucket whose requests get a larger class's blocks is no class: its
    // row stays empty, with no block size.
    if (span_alloc::small_class_of(static_cast<size_t>(b)) != static_cast<size_t>(b)) {
      out->by_class[b].block_size = 0;
      continue;
    }
    out->by_class[b].block_size = size - face_word - face_tail();
    out->by_class[b].blocks = face_live(c.blocks[b]);
    out->by_class[b].bytes = out->by_class[b].blocks * (size - face_word - face_tail());
  }
  out->by_class[face_large_bucket].blocks = face_live(c.blocks[face_large_bucket]);
  out->by_class[face_large_bucket].bytes =
      static_cast<int64_t>(c.large_bytes) < 0 ? 0 : static_cast<size_t>(c.large_bytes);
  if (char *base = span_alloc::heap_base())
    out->heap = static_cast<size_t>(__atomic_load_n(&span_alloc::mpool.cur, __ATOMIC_RELAXED) - base);
  face_stats_totals(out);
}

void face_view_join(face_thread_view *v) {
  v->counts = span_alloc::lcache.counts;
  v->moved = span_alloc::ltally.moved;
}

// What the thread's cache let out of class c.
inline uint32_t face_view_out(const face_thread_view *v, size_t c) {
  return __atomic_load_n(&v->moved[c], __ATOMIC_RELAXED) -
         static_cast<uint32_t>(__atomic_load_n(&v->counts[c], __ATOMIC_RELAXED));
}

// Adds to out what the thread's cache let out of each small class, and of
// the medium classes to the large row (unless every block is counted).
void face_view_fold(const face_thread_view *v, face_counts *out) {
  if (!v->counts || face_opt.count) return;
  for (int b = 0; b < face_small_buckets; b++) out->blocks[b] += face_view_out(v, static_cast<size_t>(b));
  for (size_t c = face_medium_first; c < face_medium_first + face_medium_count; c++) {
    uint32_t k = face_view_out(v, c);
    out->blocks[face_large_bucket] += k;
    out->large_bytes += static_cast<uint64_t>(static_cast<int32_t>(k)) *
                        (span_alloc::class_block_size(static_cast<int>(c)) - face_word - face_tail());
  }
}

// The thread is leaving (its cache given back): what it let out goes to
// out, and its tally starts again from what its cache still holds, so a
// later round of its teardown adds only what changed meanwhile.
void face_view_leave(face_thread_view *v, face_counts *out) {
  face_view_fold(v, out);
  if (!v->counts) return;
  for (int c = 0; c < span_alloc::CLASS_SLOTS; c++) v->moved[c] = static_cast<uint32_t>(v->counts[c]);
}

// A fork from a process that never had a second thread takes no lock: no
// other thread can hold one. Every lock taken and released around the fork
// writes a page the fork has just shared (the library's data, pool records),
// which then costs a page copy in the child and a fault in the parent; a
// shell forks for every command it runs. The flag is written before the
// fork, so neither side writes it after.
bool face_fork_alone;

void face_fork_prepare() {
  face_fork_alone = __libc_single_threaded != 0;
  if (face_fork_alone) return;
  face_support_fork_prepare();
  span_alloc::span_fork_prepare();
}
void face_fork_parent() {
  if (face_fork_alone) return;
  span_alloc::span_fork_parent();
  face_support_fork_parent();
}
void face_fork_child() {
  if (face_fork_alone) return;
  span_alloc::span_fork_child();
  face_support_fork_child();
}

void face_print_stats_at_exit();

__attribute__((constructor)) void face_init() {
  pthread_once(&face_key_once, face_key_create);
  pthread_atfork(face_fork_prepare, face_fork_parent, face_fork_child);
  // Set the allocator up now, in the thread that loads the library, so that
  // its process-wide set-up never runs from inside a system call's allocation.
  face_free(face_malloc(1), "free");
}

__attribute__((destructor)) void face_fini() { face_print_stats_at_exit(); }

}  // namespace

// realloc's shrinks by a quarter or more give the tail back in place.
#define FACE_SHRINK_GIVES_BACK (span_alloc::SHRINK_GIVES_BACK ? span_alloc::SHRINK_GIVE_BACK_LEAST : 0)
#include "malloc_exports.h"

FACE_EXPORT int spanmalloc_stats(struct spanmalloc_stats *out) {
  if (!out) return -1;
  face_fill_stats(out);
  return 0;
}
