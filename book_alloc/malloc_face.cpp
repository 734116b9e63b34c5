// The standard C and C++ allocation functions (malloc and its family,
// operator new and delete) on top of the book allocator, built only into the
// preloadable library libbookmalloc.so. This file holds the primitives; the
// exported functions over them are in face/malloc_exports.h, the checks'
// keys, options, huge registry and counts in face/face_support.h.
//
// Layout kept by this face:
// - A pointer inside the book region is always the start of one of the
//   allocator's blocks, handed out as it is: class blocks are 16-byte aligned
//   and whole spans 8192-byte aligned. An aligned request of up to a page is
//   served by a block whose class size is a multiple of the alignment, so
//   that block's start is aligned too.
// - A pointer outside the book region lies in a huge block (a mapping of its
//   own), which starts 4 bytes past a page boundary (16 for lengths beyond
//   the 4-byte prefix). The face moves the
//   pointer up to a 16-byte boundary, or to the requested alignment, and keeps
//   the distance back to the block's start in the 8 bytes in front of it,
//   inside the block, where no caller writes.
// So two comparisons tell, for any pointer the face gave out, which block
// holds it; release, resize and usable size take every such pointer.
//
// Checks (on by default): a pointer inside the book region must be the start
// of a block of a span handed out (its page-table head entry says handed
// out, with a class whose block grid the pointer sits on, or whole with the
// pointer at its start); a released block carries a keyed mark in its third
// word (its second, for 16-byte blocks), where the allocator's free-list
// node does not reach, written on release and cleared on every hand-out, so
// a second release of it is seen. A release checks the grid against the
// thread's hot or warm span, or else the page table, whichever holds the
// pointer first; the allocator's own release then goes on from what that
// check read. A pointer outside the
// region must be a live huge block in the registry. At the strong level every block also carries a
// keyed canary in its last 8 bytes, which the caller does not get, and a
// released block is filled. A misuse ends the process with one line naming
// the function and the pointer.
//
// Process set-up: the first allocation reserves the range the book region
// grows in (see face_segment below) and reads the options and keys; a library
// constructor registers the fork hooks and sets the allocator up before the
// program's own code runs. Threads are set up and ended by the allocator
// itself; the face's own thread-exit key hands a thread's counts (large
// and huge blocks; small ones too with the count option) to the process.
// Statistics read the small blocks in use from the allocator's records when
// asked. Nothing here calls the system's malloc.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <new>

#include "book_internal.h"
#include "book_os.h"
#include "book_profile.h"
#include "bookmalloc.h"
#include "books.h"
#include "thread_cache.h"
#include "ysmalloc.h"

// Entry points and tunables of the production profile, weak so that the face
// builds and runs (without them) where a build of the allocator lacks them.
namespace book_alloc {
extern int64_t tune_purge_delay_ms __attribute__((weak, visibility("hidden")));
extern size_t tune_large_cache_bytes __attribute__((weak, visibility("hidden")));
size_t book_trim() __attribute__((weak, visibility("hidden")));
void *book_try_resize(void *block, size_t n) __attribute__((weak, visibility("hidden")));
void *huge_calloc(size_t len) __attribute__((weak, visibility("hidden")));
}  // namespace book_alloc

namespace {

constexpr int face_whole_bucket = book_alloc::kClasses;  // spans handed out whole
constexpr int face_huge_row = face_whole_bucket + 1;
static_assert(face_huge_row + 1 == BOOKMALLOC_CLASSES, "one row per bucket");

void *face_raw_alloc(size_t n) { return ysmalloc(n); }
void face_raw_free(void *p) { ysfree(p); }

}  // namespace

#define FACE_LIBRARY "libbookmalloc"
#define FACE_OPTIONS_VARIABLE "BOOKMALLOC_OPTIONS"
#define FACE_BUCKETS (face_whole_bucket + 1)
#define FACE_SMALL_FROM_CACHES 1  // face_small_in_use: the stats option counts nothing
#include "face_support.h"

namespace {

constexpr size_t face_word = 8;     // the distance word in front of a huge pointer
constexpr size_t face_align = 16;   // alignment of every plain result
constexpr size_t face_book_page = book_alloc::kPageSize;
constexpr size_t face_small_limit = book_alloc::kSmallMax;  // the largest class block
constexpr size_t face_large_limit = book_alloc::kLargeMax;  // above: a huge block, a fresh mapping
// Room a huge request takes beyond the caller's bytes: the word, and the step
// from a 4-byte boundary up to a 16-byte one.
constexpr size_t face_huge_room_min = 32;

inline bool face_in_books(const void *q) { return book_alloc::in_book_region(q); }

// The library's data segment. The book allocator grows its region with sbrk
// and needs each growth to continue the region; in a real process the program
// break stops as soon as any mapping lies above it (language runtimes place
// their heaps there), and every allocation would fail from then on. So the
// library reserves one range of address space at its first allocation and
// hands it to the book allocator as its segment: the "break" moves up inside
// the range, committing memory as it goes, and no other mapping can ever land
// in it. All growth happens under __book_lock, so the break needs no lock of
// its own. Without any reservation (an address-space limit below 1 GiB) the
// real program break is used. The range is reserved and made read-write
// through book_os, like every other system call of the allocator; a refused
// commit leaves the break where it was.
constexpr size_t face_segment_size = size_t{64} << 30;
constexpr size_t face_segment_least = size_t{1} << 30;
constexpr size_t face_commit_step = size_t{1} << 30;  // made read-write at once
struct face_segment_state {
  char *brk;        // the emulated break
  char *committed;  // end of the read-write part, page-aligned
  char *end;        // end of the reserved range
};
face_segment_state face_segment;
pthread_once_t face_segment_once = PTHREAD_ONCE_INIT;
bool face_segment_set_up;  // read on every allocation, written once

void *face_segment_sbrk(intptr_t increment) {
  void *const failed = reinterpret_cast<void *>(-1);
  char *old = face_segment.brk;
  if (increment < 0 || static_cast<size_t>(increment) > static_cast<size_t>(face_segment.end - old)) {
    errno = ENOMEM;
    return failed;
  }
  char *want = old + increment;
  if (want > face_segment.committed) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t top = (reinterpret_cast<uintptr_t>(want) + page - 1) & ~(uintptr_t)(page - 1);
    char *to = reinterpret_cast<char *>(top);
    // Made read-write a step at a time, not growth by growth: each change
    // takes the process's mapping lock for writing and stalls every thread
    // that faults meanwhile, and pages nobody touched cost nothing. Where
    // the system refuses the step (strict commit accounting), only what the
    // growth needs.
    char *step = static_cast<size_t>(face_segment.end - face_segment.committed) > face_commit_step
                     ? face_segment.committed + face_commit_step
                     : face_segment.end;
    if (step > to && book_alloc::book_os.commit(face_segment.committed, step - face_segment.committed) == 0) {
      to = step;
    } else if (book_alloc::book_os.commit(face_segment.committed, to - face_segment.committed) != 0) {
      errno = ENOMEM;
      return failed;
    }
    face_segment.committed = to;
  }
  face_segment.brk = want;
  return old;
}

// Reads the options and keys and hands the tunables on, before the first
// block is handed out.
// Which fast paths serve, fixed by face_settle before the first block is
// handed out (0 until then: every call takes the slow path). The fast paths
// count nothing, so the count option and the strong level's canaries keep to
// the slow paths.
constexpr int face_fast_none = 0;       // strong level or counting: slow paths only
constexpr int face_fast_checked = 1;    // the default checks
constexpr int face_fast_unchecked = 2;  // checks off
int face_fast = face_fast_none;

// The slot of each 16-byte step of sizes up to 1024 that malloc's fast path
// takes blocks from: the thread's slot of the class while the fast paths
// serve, the spare slot (always empty, so the slow path serves) until then
// and for good when they do not.
struct face_slot_table {
  uint16_t offset[1024 / 16 + 1];
};
constexpr face_slot_table face_spare_slots() {
  face_slot_table t{};
  for (uint16_t &o : t.offset) o = book_alloc::small_slots.offset[0];
  return t;
}
face_slot_table face_slots = face_spare_slots();

// The key of released blocks' marks (face_mark), fixed by face_settle. Its
// bit 47 is set and the bits above clear, so the mark of any block
// (addresses lie below 2^47) reads as a remote list's packet word for a
// packet of no other blocks, whose low 47 bits the allocator keeps: a
// 16-byte block, whose mark shares the word with that packet word, keeps its
// mark on its way home and on its span's free list after.
uint64_t face_mark_key;

void face_settle() {
  face_read_settings();
  face_mark_key = (face_opt.key & (book_alloc::kPacketBit - 1)) | book_alloc::kPacketBit;
  if (!face_opt.count && face_opt.check != face_check_strong)
    face_fast = face_opt.check == face_check_off ? face_fast_unchecked : face_fast_checked;
  if (face_fast != face_fast_none)
    for (int i = 0; i <= 1024 / 16; i++)
      __atomic_store_n(&face_slots.offset[i], book_alloc::small_slots.offset[i], __ATOMIC_RELAXED);
  if (face_opt.purge_set && &book_alloc::tune_purge_delay_ms)
    __atomic_store_n(&book_alloc::tune_purge_delay_ms, face_opt.purge_delay_ms, __ATOMIC_RELAXED);
  if (face_opt.cache_set && &book_alloc::tune_large_cache_bytes)
    __atomic_store_n(&book_alloc::tune_large_cache_bytes, face_opt.large_cache, __ATOMIC_RELAXED);
}

// Takes the largest range it can get, from 64 GiB down to 1 GiB, since a
// process may run under an address-space limit.
void face_segment_reserve() {
  for (size_t size = face_segment_size; size >= face_segment_least; size /= 2) {
    void *r = book_alloc::book_os.reserve(size);
    if (r == nullptr) continue;
    face_segment.brk = face_segment.committed = static_cast<char *>(r);
    face_segment.end = face_segment.brk + size;
    book_alloc::book_os.sbrk = face_segment_sbrk;
    break;
  }
  face_settle();
  __atomic_store_n(&face_segment_set_up, true, __ATOMIC_RELEASE);
}

// Before anything can reach the book allocator's set-up; releases need no
// such step, since they follow an allocation.
inline void face_segment_ready() {
  if (__builtin_expect(!__atomic_load_n(&face_segment_set_up, __ATOMIC_ACQUIRE), 0))
    pthread_once(&face_segment_once, face_segment_reserve);
}

inline void *face_fail() {
  errno = ENOMEM;
  return nullptr;
}

// ---- Threads: the face's exit key hands a thread's counts to the process.

pthread_key_t face_exit_key;
bool face_key_ready;  // written once by the constructor, before any thread starts
// 0: the calling thread's record has not joined; then the number of times
// the destructor ran for it plus one.
__attribute__((tls_model("initial-exec"))) __thread int face_thread_armed;

void face_thread_exit(void *) {
  face_records_leave();
  if (face_thread_armed < PTHREAD_DESTRUCTOR_ITERATIONS) {
    face_thread_armed++;
    pthread_setspecific(face_exit_key, &face_thread_armed);
  }
}

__attribute__((noinline)) void face_arm_slow() {
  if (!face_key_ready) return;  // before the constructor: try again later
  face_thread_armed = 1;
  face_records_join();
  pthread_setspecific(face_exit_key, &face_thread_armed);
}

inline void face_arm() {
  if (__builtin_expect(face_thread_armed == 0, 0)) face_arm_slow();
}

// ---- Checks and marks.

// Bytes a block keeps behind the caller's: the canary at the strong level.
inline size_t face_tail() { return face_opt.check == face_check_strong ? 8 : 0; }

// The secret mixed with the address: no value a program stores by chance.
inline uint64_t face_mark(const void *q) { return reinterpret_cast<uint64_t>(q) ^ face_mark_key; }
inline uint64_t face_canary(const void *q) { return face_keyed(q, face_opt.key2) & ~uint64_t{1}; }

// The word of a released block that holds its mark: beyond the free-list
// node (16 bytes), or right after the 8-byte link for 16-byte blocks
// (block_size: the block's size, or any size that is above 16 exactly when
// the block's is).
inline uint64_t *face_mark_word(void *q, uint64_t block_size) {
  return static_cast<uint64_t *>(q) + (block_size > 16 ? 2 : 1);
}

// What a release checks of a block of each class, in one 16-byte row:
// - div: exact divisibility of a span offset by the class size without a
//   division: for off below 2^32 and div = floor((2^64 - 1) / size) + 1, off
//   is a multiple of size exactly when off * div (mod 2^64) is below div
//   (span offsets are below the 4 MiB of a book);
// - limit: the bytes of the span's whole blocks, which every block's offset
//   lies below (class spans have the same pages for good);
// - mark: the word of a released block that holds its mark (face_mark_word).
struct face_class_row {
  uint64_t div;
  uint32_t limit;
  uint32_t mark;
};
struct face_class_rows {
  face_class_row by_class[book_alloc::kClasses];
};
constexpr face_class_rows face_make_rows() {
  face_class_rows t{};
  for (int c = 0; c < book_alloc::kClasses; c++) {
    uint64_t size = book_alloc::class_sizes[c];
    t.by_class[c].div = UINT64_MAX / size + 1;
    t.by_class[c].limit = static_cast<uint32_t>(book_alloc::class_blocks.entry[c] * size);
    t.by_class[c].mark = size > 16 ? 2 : 1;
  }
  return t;
}
constexpr face_class_rows face_rows = face_make_rows();
static_assert(sizeof(face_class_row) == 16, "a row is found by a shift");
static_assert(book_alloc::kBookSize <= (uint64_t{1} << 32), "span offsets fit 32 bits");

inline bool face_on_grid(uint64_t off, int c) { return off * face_rows.by_class[c].div < face_rows.by_class[c].div; }

// What the page table says of a pointer inside the book region.
struct face_ptr {
  int bucket;          // class, or face_whole_bucket
  uint64_t size;       // the block's bytes
};

// The block that starts at q, read from its span's head entry; ends the
// process in fn when q starts no handed-out block.
inline face_ptr face_book_block(void *q, const char *fn) {
  using namespace book_alloc;
  uintptr_t a = reinterpret_cast<uintptr_t>(q);
  if (face_opt.check == face_check_off) {
    const span_header *h = span_head_of(q);
    if (h->kind <= kMaxClassKind) return {h->kind, class_sizes[h->kind]};
    return {face_whole_bucket, static_cast<uint64_t>(h->count) * kPageSize};
  }
  unsigned page = static_cast<unsigned>((a >> kPageShift) & (kPagesPerBook - 1));
  // Page 0 is the page table; the end of the region is no block.
  if ((a & 15) != 0 || page == 0 || a >= __end_addr.load(std::memory_order_relaxed)) face_invalid(fn, q);
  const span_header *e = entry_of(q);
  if (e->mark == kMarkContinuation) {
    if (e->count >= page) face_invalid(fn, q);
    e -= e->count;
  }
  if (e->mark != kMarkHandedOut) face_invalid(fn, q);
  uint64_t off = a - reinterpret_cast<uintptr_t>(page_of(e));
  uint64_t span_bytes = static_cast<uint64_t>(e->count) * kPageSize;
  if (e->kind <= kMaxClassKind) {
    uint64_t size = class_sizes[e->kind];
    if (!face_on_grid(off, e->kind) || off + size > span_bytes)
      face_invalid(fn, q);
    return {e->kind, size};
  }
  if (e->kind != kKindWhole || off != 0) face_invalid(fn, q);
  return {face_whole_bucket, span_bytes};
}

// ---- Huge blocks.

inline uint64_t face_huge_distance(void *q) { return static_cast<uint64_t *>(q)[-1]; }
inline char *face_huge_block(void *q) { return static_cast<char *>(q) - face_huge_distance(q); }
inline size_t face_huge_room(void *q) { return ys_block_size(face_huge_block(q)) - face_huge_distance(q); }

// A huge block (a mapping of its own, outside the book region, whatever its
// length) of at least n bytes for the caller, at a boundary of align (a power
// of two, at least 16), zero-filled when zero. The block starts on at least
// a 4-byte boundary.
void *face_huge(size_t align, size_t n, bool zero) {
  size_t room = align > face_huge_room_min ? align + face_word : face_huge_room_min;
  room += face_tail();
  if (n > SIZE_MAX - room) return face_fail();
  char *p;
  if (!zero)
    p = static_cast<char *>(book_alloc::huge_malloc(n + room));
  else if (&book_alloc::huge_calloc)
    p = static_cast<char *>(book_alloc::huge_calloc(n + room));
  else if ((p = static_cast<char *>(book_alloc::huge_malloc(n + room))) && book_alloc::kHugeCache)
    memset(p, 0, n + room);  // a kept mapping holds old contents
  if (!p) return face_fail();
  uintptr_t q = (reinterpret_cast<uintptr_t>(p) + face_word + align - 1) & ~(uintptr_t)(align - 1);
  reinterpret_cast<uint64_t *>(q)[-1] = q - reinterpret_cast<uintptr_t>(p);
  void *r = reinterpret_cast<void *>(q);
  size_t usable = face_huge_room(r) - face_tail();
  if (!face_huge_add(r, usable)) {
    book_alloc::huge_free(p);
    return face_fail();
  }
  if (face_tail()) *reinterpret_cast<uint64_t *>(static_cast<char *>(r) + usable) = face_canary(r);
  return r;
}

// ---- Blocks of the book region.

// Counts a block of the book region as handed out (its bytes the caller's,
// without the canary) and clears its mark (or, at the strong level, writes
// its canary, over the mark of a 16-byte block).
inline void *face_hand_out(void *p, int bucket, uint64_t size) {
  if (bucket == face_whole_bucket) {
    face_count_block(bucket, 1);
    face_count_large(size - face_tail());
  } else {
    face_count(bucket, 1);
  }
  *face_mark_word(p, size) = 0;
  if (__builtin_expect(face_tail() != 0, 0))
    *reinterpret_cast<uint64_t *>(static_cast<char *>(p) + size - 8) = face_canary(p);
  return p;
}

// A block of the book region of at least want bytes (want <= large limit).
inline void *face_book_malloc(size_t want) {
  void *p = ysmalloc(want);
  if (!p) return face_fail();
  if (__builtin_expect(want <= face_small_limit, 1)) {
    int c = book_alloc::class_size_id(want);
    return face_hand_out(p, c, book_alloc::class_sizes[c]);
  }
  return face_hand_out(p, face_whole_bucket, ys_block_size(p));
}

__attribute__((noinline)) void *face_malloc_slow(size_t n) {
  face_segment_ready();
  face_arm();
  size_t want = (n ? n : 1) + face_tail();
  if (want <= face_large_limit) return face_book_malloc(want);
  return face_huge(face_align, n, false);
}

// The fast path: a block of the thread's ready list of the class (sizes up
// to 1024; size 0, and every size while the fast paths do not serve, lead
// to a slot that stays empty), its mark cleared. A thread whose ready list
// holds a block has been through the slow path, which set the process up.
__attribute__((always_inline)) inline void *face_malloc(size_t n) {
  using namespace book_alloc;
  if (__builtin_expect(n <= 1024, 1)) {
    uint16_t offset = __atomic_load_n(&face_slots.offset[(n + 15) >> 4], __ATOMIC_RELAXED);
    class_slot *s = reinterpret_cast<class_slot *>(reinterpret_cast<char *>(tside.slots) + offset);
    block_node *b = s->ready;
    if (__builtin_expect(b != nullptr, 1)) {
      s->ready = b->next;
      *face_mark_word(b, n) = 0;  // n > 16 exactly when the block is larger than 16 bytes
      return b;
    }
  } else if (n <= face_small_limit && face_fast != face_fast_none) {
    // The larger classes through the class table (the fast paths serve
    // only once face_settle has run, and then no block carries a canary).
    class_slot *s = &tside.slots[class_size_id(n)];
    block_node *b = s->ready;
    if (__builtin_expect(b != nullptr, 1)) {
      s->ready = b->next;
      *face_mark_word(b, n) = 0;
      return b;
    }
  }
  return face_malloc_slow(n);
}

// A block of n bytes that read zero. A huge block is cleared by the
// allocator, which knows whether its mapping is fresh.
void *face_calloc(size_t n) {
  face_segment_ready();
  face_arm();
  size_t want = (n ? n : 1) + face_tail();
  if (want > face_large_limit) return face_huge(face_align, n, true);
  void *p = face_book_malloc(want);
  if (p) memset(p, 0, n);
  return p;
}

inline void face_free(void *q, const char *fn);

// align: a power of two.
void *face_aligned(size_t align, size_t n) {
  if (align <= face_align) return face_malloc(n);
  face_segment_ready();
  face_arm();
  if (align <= face_book_page) {
    size_t want = (n ? n : 1) + face_tail();
    if (want <= face_small_limit) {
      // Spans start on a page boundary and their blocks follow each other at
      // the class size, so a class whose size is a multiple of the alignment
      // has every block aligned. Sizes of powers of two are classes, so the
      // walk always ends.
      int c = book_alloc::class_size_id(want);
      while (book_alloc::class_sizes[c] % align != 0) c++;
      want = book_alloc::class_sizes[c];
    }
    if (want <= face_large_limit) {
      // Whole spans start on a page boundary.
      void *p = face_book_malloc(want);
      if (!p) return nullptr;
      if ((reinterpret_cast<uintptr_t>(p) & (align - 1)) == 0) return p;
      face_free(p, "free");  // not reached while the layouts above hold
    }
  }
  return face_huge(align, n, false);
}

// A released block's mark refuses it here too: realloc keeps a block in
// place when the new size fits, which would hand a released block back live.
// For these calls it is no live block, as for the other libraries' checks.
size_t face_usable(void *q, const char *fn) {
  if (face_in_books(q)) {
    face_ptr f = face_book_block(q, fn);
    if (face_opt.check != face_check_off && *face_mark_word(q, f.size) == face_mark(q)) face_invalid(fn, q);
    return f.size - face_tail();
  }
  if (face_opt.check != face_check_off && !face_huge_known(q)) face_invalid(fn, q);
  return face_huge_room(q) - face_tail();
}

// The strong level's checks of a block on its release: its canary, then the
// block filled (beyond the allocator's node and the mark).
__attribute__((noinline)) void face_strong_release(void *q, uint64_t size, bool book_block, const char *fn) {
  if (*reinterpret_cast<uint64_t *>(static_cast<char *>(q) + size - 8) != face_canary(q))
    face_overrun(fn, q);
  if (book_block && size > 24) memset(static_cast<char *>(q) + 24, 0xdf, size - 24);
}

__attribute__((noinline)) void face_free_slow(void *q, const char *fn) {
  if (!q) return;
  face_arm();
  if (face_in_books(q)) {
    face_ptr f = face_book_block(q, fn);
    uint64_t *mark = face_mark_word(q, f.size);
    if (*mark == face_mark(q) && face_opt.check != face_check_off) face_double_free(fn, q);
    if (face_tail() != 0) face_strong_release(q, f.size, true, fn);
    *mark = face_mark(q);
    if (f.bucket == face_whole_bucket) {
      face_count_block(f.bucket, static_cast<uint32_t>(-1));
      face_count_large(face_tail() - f.size);
    } else {
      face_count(f.bucket, static_cast<uint32_t>(-1));
    }
    ysfree(q);
    return;
  }
  if (!face_huge_remove(q) && face_opt.check != face_check_off) face_invalid(fn, q);
  if (face_tail() != 0) face_strong_release(q, face_huge_room(q), false, fn);
  ysfree(face_huge_block(q));
}

// Asks for the cache line of p in a state that can be written (a hint:
// it never faults, and does nothing where the processor lacks it).
inline void face_prefetch_write(const void *p) {
#if defined(__x86_64__)
  __asm__("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

// A class span's head entry read as one word: kind in the low byte, mark in
// the high one. A span handed out to a class reads kMarkHandedOut << 8 plus
// its class, so one unsigned compare tests both.
inline uint16_t face_head_tag(const span_header *h) {
  return *reinterpret_cast<const book_alloc::entry_u16 *>(h);
}
constexpr unsigned face_class_tag_base = unsigned{book_alloc::kMarkHandedOut} << 8;
static_assert(book_alloc::kMaxClassKind + 1 == book_alloc::kClasses, "classes are the kinds from 0");

// The checks of a release of q at offset off of a span of class c: on the
// class's grid, within the span's whole blocks, and not released already
// (then marked released); false, with nothing written, when q fails them.
__attribute__((always_inline)) inline bool face_check_class_block(void *q, uint64_t off, unsigned c) {
  const face_class_row &row = face_rows.by_class[c];
  uint64_t *mark = static_cast<uint64_t *>(q) + row.mark;
  uint64_t m = face_mark(q);
  // (A pointer off the 16-byte grid is off every class's grid.)
  if (off * row.div >= row.div || off >= row.limit || *mark == m) return false;
  *mark = m;
  return true;
}

// A release outside the hot and warm spans: a class block of the book
// region without a canary, checked as face_book_block does (unless the
// checks are off) with one read of its span's head entry, which the release
// to the block's owner then uses; everything else (null too: it lies below
// the region) goes to the slow path.
__attribute__((noinline)) void face_free_pages(void *q, const char *fn) {
  using namespace book_alloc;
  int level = face_fast;
  uintptr_t a = reinterpret_cast<uintptr_t>(q);
  if (__builtin_expect(level != face_fast_none && inside_books(q), 1)) {
    // The mark is read and then written: asking for its line to write at
    // once spares a second transfer, and the page-table reads overlap it
    // (another thread's block is often in another core's cache).
    if (level == face_fast_checked) face_prefetch_write(static_cast<char *>(q) + 16);
    unsigned page = static_cast<unsigned>((a >> kPageShift) & (kPagesPerBook - 1));
    span_header *e = entry_of(q);
    // Without a branch: whether an entry continues a span follows no pattern.
    unsigned back = e->count & (0u - static_cast<unsigned>(e->mark == kMarkContinuation));
    span_header *h = e - back;
    unsigned c = static_cast<unsigned>(face_head_tag(h)) - face_class_tag_base;
    // Page 0 is the page table.
    if (__builtin_expect(back < page && c < static_cast<unsigned>(kClasses), 1)) {
      // The span starts back pages below q's page.
      uint64_t off = (uint64_t{back} << kPageShift) + (a & (kPageSize - 1));
      cache_stash *o = book_owner(q);
      // Each way its own copy of the checks, so that the class is kept only
      // where the release to another cache needs it.
      if (__builtin_expect(o == thome, 1)) {
        if (level == face_fast_checked && !face_check_class_block(q, off, c)) return face_free_slow(q, fn);
        // A small block stays at hand for the next request of its class.
        if (__builtin_expect(c < kStrayClasses, 1)) return ready_stray(c, q, h);
        return home_release_head(h, q);
      }
      if (level == face_fast_checked && !face_check_class_block(q, off, c)) return face_free_slow(q, fn);
      return remote_release_sized(o, q, class_sizes[c]);
    }
  }
  face_free_slow(q, fn);
}

// A release of block q at offset d of span r, whose releases go onto its
// class's ready list, its place on the class grid and its mark checked;
// false, with nothing done, when it fails them or the fast paths do not
// serve.
__attribute__((always_inline)) inline bool face_free_ready(void *q, uintptr_t d, const book_alloc::ready_span &r) {
  using namespace book_alloc;
  int level = face_fast;
  block_node *b = static_cast<block_node *>(q);
  if (__builtin_expect(level == face_fast_checked, 1)) {
    uint64_t div = r.div;
    uint64_t *mark = reinterpret_cast<uint64_t *>(static_cast<char *>(q) + r.mark);
    uint64_t m = face_mark(q);
    if (__builtin_expect(d * div >= div || *mark == m, 0)) return false;
    *mark = m;
  } else if (level != face_fast_unchecked) {
    return false;
  }
  class_slot *s = reinterpret_cast<class_slot *>(reinterpret_cast<char *>(tside.slots) + r.slot);
  b->next = s->ready;
  s->ready = b;
  return true;
}

// The fast path: a block of the thread's hot span (the span of hot.c it
// hands out from, whose whole blocks lie in [hot.lo, hot.lo + hot.len)), or
// of its warm span, onto its class's ready list. Null lies outside both.
__attribute__((always_inline)) inline void face_free(void *q, const char *fn) {
  using namespace book_alloc;
  uintptr_t a = reinterpret_cast<uintptr_t>(q);
  uintptr_t d = a - tside.hot.lo;
  if (__builtin_expect(d < tside.hot.len, 1)) {
    if (__builtin_expect(face_free_ready(q, d, tside.hot), 1)) return;
  } else if (uintptr_t w = a - tside.warm.lo; w < tside.warm.len) {
    if (__builtin_expect(face_free_ready(q, w, tside.warm), 1)) return;
  }
  face_free_pages(q, fn);
}

// The smallest length realloc keeps a huge block at, and from which a book
// block that must move to grow goes into a mapping (book_profile.h).
constexpr size_t face_map_floor =
    book_alloc::kReallocMapFloor != 0 ? book_alloc::kReallocMapFloor : face_large_limit + 1;

// Book block q, of before bytes for the caller, that cannot grow in place
// to n bytes: past the floor its bytes move into a huge block with room
// ahead, which later growth remaps instead of copying; null, with q
// untouched, below the floor or when no mapping can be had.
void *face_grow_into_mapping(void *q, size_t before, size_t n) {
  if (book_alloc::kReallocMapFloor == 0 || n <= before || n + face_word + face_tail() < face_map_floor)
    return nullptr;
  size_t ahead = n + n / book_alloc::kHugeGrowAhead;
  void *r = face_huge(face_align, ahead > n ? ahead : n, false);
  if (!r) return nullptr;
  memcpy(r, q, before);
  face_free(q, "realloc");
  return r;
}

// q's block made to hold n bytes without copying: a whole span grown or
// shrunk in place, a huge block remapped (or shrunk, its pages given back)
// down to the floor, a book block moved into a mapping as above; the pointer
// now holding it, or null.
void *face_try_resize(void *q, size_t n) {
  if (!&book_alloc::book_try_resize) return nullptr;
  size_t tail = face_tail();
  if (n > SIZE_MAX - 64 - tail) return nullptr;
  if (face_in_books(q)) {
    face_ptr f = face_book_block(q, "realloc");
    if (f.bucket == face_whole_bucket && n + tail > face_small_limit && n + tail <= face_large_limit &&
        book_alloc::book_try_resize(q, n + tail)) {
      uint64_t size = ys_block_size(q);
      face_count_large(size - f.size);
      if (tail) *reinterpret_cast<uint64_t *>(static_cast<char *>(q) + size - 8) = face_canary(q);
      return q;
    }
    return face_grow_into_mapping(q, f.size - tail, n);
  }
  if (n + face_word + tail < face_map_floor) return nullptr;  // below the floor: the caller moves it
  // Out of the registry before the resize: a remapping frees the old address
  // at once, where another thread's new huge block may land and be
  // registered before this call returns.
  size_t before = face_huge_room(q) - tail;
  if (!face_huge_remove(q)) {
    if (face_opt.check != face_check_off) face_invalid("realloc", q);
    return nullptr;
  }
  uint64_t d = face_huge_distance(q);
  char *nb = static_cast<char *>(book_alloc::book_try_resize(face_huge_block(q), n + d + tail));
  if (!nb) {
    face_huge_put(q, before);
    return nullptr;
  }
  char *r = nb + d;
  size_t usable = ys_block_size(nb) - d - tail;
  face_huge_put(r, usable);
  if (tail) *reinterpret_cast<uint64_t *>(r + usable) = face_canary(r);
  return r;
}

// The tunables in force, for malloc_info; false when this build has none.
bool face_tunables(int64_t *purge_delay_ms, size_t *large_cache) {
  if (!&book_alloc::tune_purge_delay_ms || !&book_alloc::tune_large_cache_bytes) return false;
  *purge_delay_ms = __atomic_load_n(&book_alloc::tune_purge_delay_ms, __ATOMIC_RELAXED);
  *large_cache = __atomic_load_n(&book_alloc::tune_large_cache_bytes, __ATOMIC_RELAXED);
  return true;
}

size_t face_trim() {
  if (!&book_alloc::book_trim) return 0;
  return book_alloc::book_trim();
}

typedef struct bookmalloc_stats face_public_stats;
void face_stats_totals(face_public_stats *out);

// ---- Small blocks in use, from the allocator's own state.
// Nothing counts small blocks on their way in and out. A block of a class
// span is, at any time, handed out, on its span's free list (counted in the
// span's head entry), on its cache's ready list, not cut yet, or on its way
// home (in a releasing thread's outbox or on its owner's remote list). So
// the blocks in use are the blocks of every class span in the books of every
// cache (live threads' through the view list, exited threads' through the
// stash) less all of those. Other threads' records are read as they are,
// while their owners may change them: each pointer is checked to lie in the
// book region before it is followed and every walk is bounded, so a read
// can be wrong but never fault; with no call running elsewhere the figures
// are exact.

template <class T>
inline T face_peek(const T *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

struct face_tally {
  uintptr_t start, end;          // the book region
  uint64_t steps;                // bound of any one list walk
  int64_t blocks[book_alloc::kClasses];
};

inline bool face_tally_holds(const face_tally *t, const void *p, uintptr_t align) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= t->start && a < t->end && (a & (align - 1)) == 0;
}

// The class of the class block at p, or -1.
int face_tally_class(const face_tally *t, const void *p) {
  using namespace book_alloc;
  if (!face_tally_holds(t, p, 16)) return -1;
  const span_header *e = entry_of(p);
  if (face_peek(&e->mark) == kMarkContinuation) {
    unsigned back = face_peek(&e->count);
    unsigned page = static_cast<unsigned>((reinterpret_cast<uintptr_t>(p) >> kPageShift) & (kPagesPerBook - 1));
    if (back >= page) return -1;
    e -= back;
  }
  int c = face_peek(&e->kind);
  return face_peek(&e->mark) == kMarkHandedOut && c <= kMaxClassKind ? c : -1;
}

inline void face_tally_less(face_tally *t, const void *p, int64_t n) {
  int c = face_tally_class(t, p);
  if (c >= 0) t->blocks[c] -= n;
}

// The blocks of the class spans in a cache's books, less those on their
// spans' free lists.
void face_tally_books(face_tally *t, book_alloc::book *b) {
  using namespace book_alloc;
  for (uint64_t k = 0; k < t->steps && face_tally_holds(t, b, kBookSize); k++) {
    for (unsigned i = 1; i < kPagesPerBook;) {
      span_header *h = book_entry(b, i);
      unsigned n = face_peek(&h->count);
      int c = face_peek(&h->kind);
      // The span's record, named in its head, lies in the cache's books.
      span_state *r = face_peek(&span_state_of(h));
      if (face_peek(&h->mark) == kMarkHandedOut && c <= kMaxClassKind && face_tally_holds(t, r, sizeof *r))
        t->blocks[c] += static_cast<int64_t>(span_blocks(c)) - face_peek(&r->nfree);
      i += n != 0 ? n : 1;
    }
    b = face_peek(&b->link);
  }
}

// A cache's spans, less its uncut and ready blocks.
void face_tally_cache(face_tally *t, book_alloc::thread_cache *tc, book_alloc::cache_side *sd) {
  using namespace book_alloc;
  face_tally_books(t, face_peek(&tc->book_list));
  for (int c = 0; c < kClasses; c++) {
    class_slot *s = &sd->slots[c];
    t->blocks[c] -= face_peek(&s->left);
    block_node *b = face_peek(&s->ready);
    // A ready list holds blocks of two spans at most (the current and the
    // warm one), and strays.
    for (uint32_t k = 0; k < 2 * span_blocks(c) + kReadyStrays && face_tally_holds(t, b, 16); k++) {
      t->blocks[c]--;
      b = face_peek(&b->next);
    }
  }
}

// Blocks on their way to the cache of home record r: its remote list.
void face_tally_remote(face_tally *t, book_alloc::cache_stash *r) {
  using namespace book_alloc;
  if (!face_tally_holds(t, r, 16)) return;
  block_node *b = r->remote.load(std::memory_order_relaxed);
  for (uint64_t k = 0; k < t->steps && face_tally_holds(t, b, 16); k++) {
    uintptr_t w = reinterpret_cast<uintptr_t>(face_peek(&b->prev));
    uint64_t n = w >> kChainShift;
    if (w & kPacketBit) {
      block_node **a = reinterpret_cast<block_node **>(b) + kPacketFirst;
      for (uint64_t i = 0; i < n && i < kOutboxBlocks; i++) face_tally_less(t, face_peek(&a[i]), 1);
      face_tally_less(t, b, 1);
      b = face_peek(&b->next);
      continue;
    }
    block_node *last = reinterpret_cast<block_node *>(w & (kPacketBit - 1));
    face_tally_less(t, b, static_cast<int64_t>(n));  // a chain: blocks of one span
    if (!face_tally_holds(t, last, 16)) return;
    b = face_peek(&last->next);
  }
}

// Blocks a live thread gathered for other caches.
void face_tally_outboxes(face_tally *t, book_alloc::remote_outboxes *out) {
  using namespace book_alloc;
  for (remote_outbox &x : out->box) {
    if (face_peek(&x.owner) == nullptr) continue;
    uint32_t n = face_peek(&x.count);
    for (uint32_t i = 0; i < n && i < kOutboxBlocks; i++) face_tally_less(t, face_peek(&x.blocks[i]), 1);
  }
}

// Class blocks in use, by class.
void face_small_in_use(uint64_t *blocks) {
  using namespace book_alloc;
  face_tally t;
  memset(&t, 0, sizeof t);
  t.start = __start_addr.load(std::memory_order_relaxed);
  t.end = __end_addr.load(std::memory_order_acquire);
  t.steps = (t.end - t.start) / 16 + 1;
  pthread_mutex_lock(&cache_views_lock);
  for (cache_view *v = cache_views.next; v != &cache_views; v = v->next) {
    face_tally_cache(&t, v->cache, v->side);
    face_tally_remote(&t, face_peek(v->home));
    face_tally_outboxes(&t, v->out);
  }
  pthread_mutex_unlock(&cache_views_lock);
  pthread_mutex_lock(&__book_lock);
  for (cache_stash *r = stash_list; r != nullptr; r = r->next) {
    face_tally_cache(&t, &r->cache, &r->side);
    face_tally_remote(&t, r);
  }
  pthread_mutex_unlock(&__book_lock);
  for (int c = 0; c < kClasses; c++) blocks[c] = t.blocks[c] > 0 ? static_cast<uint64_t>(t.blocks[c]) : 0;
}

// Fills the rows (small blocks from the allocator's state, or from the
// per-operation counts with the count option; large blocks from the face's
// counts) and the heap's size; the totals follow from them.
void face_fill_stats(face_public_stats *out) {
  memset(out, 0, sizeof *out);
  face_counts c;
  face_records_fold(&c);
  uint64_t small[book_alloc::kClasses];
  if (!face_opt.count) face_small_in_use(small);
  out->rows = BOOKMALLOC_CLASSES;
  out->small_counted = 1;
  for (int b = 0; b < book_alloc::kClasses; b++) {
    uint64_t n = face_opt.count ? c.blocks[b] : small[b];
    size_t usable = book_alloc::class_sizes[b] - face_tail();  // what malloc_usable_size says
    out->by_class[b].block_size = usable;
    out->by_class[b].blocks = n;
    out->by_class[b].bytes = static_cast<size_t>(n) * usable;
  }
  out->by_class[face_whole_bucket].blocks = c.blocks[face_whole_bucket];
  out->by_class[face_whole_bucket].bytes = c.large_bytes;
  uintptr_t start = book_alloc::__start_addr.load(std::memory_order_relaxed);
  uintptr_t end = book_alloc::__end_addr.load(std::memory_order_acquire);
  out->heap = static_cast<size_t>(end - start);
  face_stats_totals(out);
}

// A fork from a process that never had a second thread takes no lock and
// remakes nothing: no other thread can hold a lock or own a record. Every
// lock taken and released around the fork writes a page the fork has just
// shared (the library's data and bss, the thread's storage), which costs a
// page copy in the parent and in the child; a shell forks for every command
// it runs. The flag is written before the fork, so neither side writes it
// after.
bool face_fork_alone;

// The view list's lock first: the statistics take it alone, as the
// allocator's paths do.
void face_fork_prepare() {
  face_fork_alone = __libc_single_threaded != 0;
  if (face_fork_alone) return;
  face_support_fork_prepare();
  pthread_mutex_lock(&book_alloc::cache_views_lock);
  book_alloc::book_fork_prepare();
}
void face_fork_parent() {
  if (face_fork_alone) return;
  book_alloc::book_fork_parent();
  pthread_mutex_unlock(&book_alloc::cache_views_lock);
  face_support_fork_parent();
}
void face_fork_child() {
  if (face_fork_alone) return;
  book_alloc::book_fork_child();
  book_alloc::cache_views_fork_child();
  face_support_fork_child();
}

void face_print_stats_at_exit();

__attribute__((constructor)) void face_init() {
  if (pthread_key_create(&face_exit_key, face_thread_exit) == 0) face_key_ready = true;
  pthread_atfork(face_fork_prepare, face_fork_parent, face_fork_child);
  // Set the allocator up now, in the thread that loads the library: its
  // thread-exit key is then created before the program creates any, and its
  // process-wide set-up never runs from inside a system call's allocation.
  face_free(face_malloc(1), "free");
}

__attribute__((destructor)) void face_fini() { face_print_stats_at_exit(); }

}  // namespace

#include "malloc_exports.h"

FACE_EXPORT int bookmalloc_stats(struct bookmalloc_stats *out) {
  if (!out) return -1;
  face_fill_stats(out);
  return 0;
}
