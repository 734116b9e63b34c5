// Every compile-time constant of the span allocator, the values derived from
// them, and the relations between them that the layers rely on.
#ifndef SPAN_ALLOC_SPAN_CONSTANTS_H
#define SPAN_ALLOC_SPAN_CONSTANTS_H

#include <stddef.h>
#include <stdint.h>

#include "span_profile.h"

namespace span_alloc {

// Page heap.
inline constexpr size_t PAGE_SIZE = 4096;
inline constexpr int PAGE_SHIFT = 12;
inline constexpr size_t RESERVATION_SIZE = 1073741824;  // 1 GiB per reservation
// AddressSanitizer keeps its own heap at 0x600000000000 and ThreadSanitizer
// its bookkeeping there, so in their builds the first reservation would land
// wherever the kernel puts it, with no room to grow above it, and the heap
// would stop at 1 GiB. Those builds start the heap where both sanitizers
// leave application memory free above it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPAN_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SPAN_SANITIZER_BUILD 1
#endif
#endif
#ifdef SPAN_SANITIZER_BUILD
inline constexpr uintptr_t FIRST_RESERVATION_HINT = 0x7e8000001000;
#else
inline constexpr uintptr_t FIRST_RESERVATION_HINT = 0x600000001000;
#endif
inline constexpr size_t SPAN_HEADER_SIZE = 72;          // room of the span record
inline constexpr int FREE_LIST_COUNT = 256;             // list i: spans of i + 1 pages
// One more list, index 256, keeps released 257-page spans so they are reused.
inline constexpr int FREE_LIST_SLOTS = FREE_LIST_COUNT + 1;
inline constexpr int MAX_RESERVATIONS = 1000;
inline constexpr size_t SPAN_MAP_ENTRIES = 262144000;   // pages of 1000 reservations
inline constexpr size_t HEAD_POOL_CHUNK = 81920;        // 20 pages
inline constexpr size_t HUGE_PREFIX = 8;                // size in front of a huge block
// Transparent huge pages are asked for only on pool reserves (specified
// profile), where one fault per 2 MiB under the pool's mutex keeps many
// threads moving (span_bench 8000 16: 3.1 against 3.7-4.5 us/step in small
// pages). Elsewhere pages are small: on this kind of machine (a virtual one
// whose host takes back free memory) the first write of a fresh huge page
// costs 0.03 to 0.3 s per 256 MiB depending on how long the memory lay
// free, so one run of the driver loop differed from the next by 10x, while
// small pages cost the same every time. Reservations are kept out of them
// whatever the kernel's default, so that the record of a large span nobody
// writes costs one page. The chunks of the bump region one-page spans are
// carved from are committed one populate call per DENSE_CHUNK where
// DENSE_CHUNK_POPULATE says (span_profile.h); so are pool reserves in small
// pages (pool_reserve_span).
inline constexpr bool RESERVATION_HUGE_PAGES = false;
inline constexpr bool POOL_RESERVE_HUGE_PAGES = true;
inline constexpr bool DENSE_CHUNK_HUGE_PAGES = false;
inline constexpr size_t DENSE_CHUNK = size_t{2} << 20;  // one huge page
inline constexpr bool POOL_RESERVE_POPULATE = !POOL_RESERVE_HUGE_PAGES;
static_assert(!(DENSE_CHUNK_HUGE_PAGES && DENSE_CHUNK_POPULATE), "a dense chunk is either a huge page or populated");
// Most one-page spans one heap_small_spans call takes under one lock.
inline constexpr int SMALL_SPAN_BATCH = 16;

// Production profile (span_profile.h).
inline constexpr int64_t PURGE_DELAY_MS = 250;           // default: free span kept resident
// Freed huge mappings kept (default) and how many: 128 MiB lets 15 threads
// that replace blocks of 1-4 MiB reuse them instead of unmapping and
// faulting in anew (32 -> 64 MiB: large 15 threads 65 -> 38 us/op; 64 ->
// 128 MiB, with mappings placed apart, 7 rounds in turn: large 15 85 -> 59,
// malloc-large 15 367 -> 292, peaks within noise, the burst the same). The
// idle bound (BOUNDED_IDLE) still holds them to a share of what is in use.
inline constexpr size_t HUGE_CACHE_BYTES = size_t{128} << 20;
inline constexpr int HUGE_CACHE_SLOTS = 128;
inline constexpr size_t IDLE_FLOOR = size_t{16} << 20;  // idle memory always allowed (BOUNDED_IDLE)
inline constexpr size_t IDLE_SHARE = 4;                 // idle memory allowed: in-use bytes / IDLE_SHARE
inline constexpr int64_t IDLE_LEAST_MS = 20;            // idle memory younger than this is never purged early
// Purges and unmaps one critical section of the page heap leaves for after
// its mutex, at most (beyond them they run in place).
inline constexpr int DEFER_SLOTS = 16;
static_assert(DEFER_SLOTS >= 1);
// Freed large spans a thread keeps for itself: at most LOCAL_LARGE_EACH of
// each page count below LOCAL_LARGE_PAGES, LOCAL_LARGE_BYTES in all.
inline constexpr int LOCAL_LARGE_PAGES = 17;
inline constexpr int LOCAL_LARGE_EACH = 64;
inline constexpr size_t LOCAL_LARGE_BYTES = size_t{4} << 20;
static_assert(LOCAL_LARGE_EACH <= UINT8_MAX, "kept counts are 8-bit");
// A thread's run of bump pages for its multi-page spans (THREAD_SPAN_RUNS):
// at least THREAD_RUN_BYTES, ending on a PAGE_TABLE_REACH boundary (the
// memory one page-table page maps, whose faults share one kernel lock), so
// the next run starts on one. Runs of ended threads wait in
// ORPHAN_RUN_SLOTS for new threads, their pages untouched.
inline constexpr size_t PAGE_TABLE_REACH = size_t{2} << 20;
inline constexpr size_t THREAD_RUN_BYTES = size_t{2} << 20;
inline constexpr int ORPHAN_RUN_SLOTS = 16;
// Spans of up to THREAD_RUN_SPAN_PAGES pages come from the runs: medium class
// spans and small large blocks, whose pages their threads write densely;
// longer ones would leave runs short.
inline constexpr int THREAD_RUN_SPAN_PAGES = 16;
static_assert((size_t)THREAD_RUN_SPAN_PAGES * PAGE_SIZE * 8 <= THREAD_RUN_BYTES);
static_assert((PAGE_TABLE_REACH & (PAGE_TABLE_REACH - 1)) == 0 && THREAD_RUN_BYTES % PAGE_SIZE == 0);
// Reservations are taken in steps of 64 MiB; one span map leaf covers one
// step (16384 pages, 128 KiB of entries) and is mapped with it.
inline constexpr size_t GROWTH_STEP = size_t{64} << 20;
inline constexpr int LEAF_SHIFT = 14;
inline constexpr size_t LEAF_PAGES = size_t{1} << LEAF_SHIFT;
// Free spans of more pages than the largest large span share one list.
inline constexpr int BIG_FREE_PAGES = 258;
// Words of the bitmap of non-empty free lists.
inline constexpr int FREE_MAP_WORDS = 5;

// Size classes and small pools.
inline constexpr size_t CLASS_STEP = 16;
// Medium classes (production, MEDIUM_CLASSES): class FIRST_MEDIUM_CLASS + i
// has blocks of MEDIUM_SIZES[i] bytes, cut from spans of MEDIUM_PAGES[i]
// pages; sizes step by a quarter of each power of two, so a request wastes
// at most a fifth to rounding, and each span's count of pages leaves at most
// 8 % of it uncut (11 % for the largest class, one block a span).
inline constexpr int MEDIUM_TABLE = 13;
inline constexpr int32_t MEDIUM_SIZES[MEDIUM_TABLE] = {4112,  5136,  6160,  7184,  8208,  10256, 12304,
                                                       14352, 16400, 20496, 24592, 28688, 32784};
inline constexpr int32_t MEDIUM_PAGES[MEDIUM_TABLE] = {15, 9, 14, 9, 15, 13, 13, 11, 13, 16, 13, 15, 9};
inline constexpr int MEDIUM_COUNT = MEDIUM_CLASSES ? MEDIUM_TABLE : 0;
inline constexpr int FIRST_MEDIUM_CLASS = 257;          // after the small classes' slots
inline constexpr int CLASS_SLOTS = FIRST_MEDIUM_CLASS + MEDIUM_COUNT;  // entries of every per-class array
// Emptied medium spans a pool keeps on each class list before it gives
// further ones back to the page heap: up to MEDIUM_KEEP_EMPTY, so rounds of
// many blocks freed at once find their spans again, but those beyond
// MEDIUM_KEEP_AGED only until the first of them has been kept for the purge
// delay, so a program done with its rounds does not keep them.
inline constexpr int MEDIUM_KEEP_EMPTY = 32;
inline constexpr int MEDIUM_KEEP_AGED = 2;
inline constexpr int CLASS_COUNT = 252;                 // classes 0..251 are indexable
inline constexpr size_t SMALL_TABLE_LIMIT = 4024;       // largest size the tables map
// Largest request served by the small path. Class 251 (4017..4024 bytes) has
// 4032-byte blocks, which do not fit in a one-page span, so those requests go
// to the large path instead.
inline constexpr size_t SMALL_LIMIT = 4016;
inline constexpr size_t LARGE_LIMIT = 1048576;          // above: huge blocks
// Largest request of the medium classes; the small limit where there are none.
inline constexpr size_t MEDIUM_LIMIT = MEDIUM_COUNT > 0 ? (size_t)MEDIUM_SIZES[MEDIUM_TABLE - 1] : SMALL_LIMIT;
inline constexpr size_t POOL_RESERVE = 33554432;        // 32 MiB per small pool
inline constexpr int POOL_RESERVE_PAGES = 8192;
// Most pools created, whatever the probe says (each costs a 4 KiB record at
// set-up and a step in every refill walk that finds the pools busy).
inline constexpr int32_t MAX_POOLS = 4096;

// Thread cache.
inline constexpr int BATCH = 15;                        // initial value of bn
inline constexpr int CACHE_LIMIT = 2 * BATCH;           // 30 blocks per class

// Processor count probe.
inline constexpr const char *PROBE_CMD = "cat /proc/cpuinfo | grep 'processor' | wc -l";
inline constexpr size_t CMD_BUF = 1024;

// The hint the first reservation asks for in this build. A build that may
// share a process with another copy of the allocator (the preloadable
// library, under a program that carries one) sets SPAN_FIRST_RESERVATION_HINT
// to start elsewhere, so neither copy's page heap stands in the other's way.
#ifdef SPAN_FIRST_RESERVATION_HINT
inline constexpr uintptr_t FIRST_HINT_IN_USE = SPAN_FIRST_RESERVATION_HINT;
#else
inline constexpr uintptr_t FIRST_HINT_IN_USE = FIRST_RESERVATION_HINT;
#endif
static_assert(FIRST_HINT_IN_USE % PAGE_SIZE == 0);

// The region huge mappings are placed in (PLACE_HUGE_MAPPINGS), each at a
// HUGE_ALIGN boundary: HUGE_REGION_SIZE bytes from 1 TiB above the end of
// the heap's largest range, so the heap can always grow. None (size 0) where
// the region would reach where position-independent programs and their
// data segments are loaded (0x550000000000 to 0x580000000000), whose growth
// it could stand in the way of, or would not end below 0x700000000000,
// under the kernel's own placements; and none in the sanitizer builds, whose
// runtimes keep their own ranges of application memory.
#ifdef SPAN_SANITIZER_BUILD
inline constexpr bool HUGE_REGION_ALLOWED = false;
#else
inline constexpr bool HUGE_REGION_ALLOWED = true;
#endif
inline constexpr size_t HUGE_ALIGN = size_t{2} << 20;
inline constexpr uintptr_t HEAP_RANGE_END = FIRST_HINT_IN_USE + (uintptr_t)MAX_RESERVATIONS * RESERVATION_SIZE;
inline constexpr uintptr_t HUGE_REGION_START = (HEAP_RANGE_END + (uintptr_t{1} << 40)) & ~(uintptr_t)(HUGE_ALIGN - 1);
inline constexpr size_t HUGE_REGION_WANTED = size_t{2} << 40;
constexpr bool huge_region_clear(uintptr_t start, size_t size) {
  uintptr_t end = start + size;
  bool below_programs = end <= uintptr_t{0x550000000000}, above_programs = start >= uintptr_t{0x580000000000};
  return (below_programs || above_programs) && end <= uintptr_t{0x700000000000};
}
inline constexpr size_t HUGE_REGION_SIZE =
    HUGE_REGION_ALLOWED && huge_region_clear(HUGE_REGION_START, HUGE_REGION_WANTED) ? HUGE_REGION_WANTED : 0;
static_assert(HUGE_REGION_SIZE == 0 || HUGE_REGION_START > HEAP_RANGE_END, "above the heap's range");
static_assert(HUGE_REGION_SIZE % HUGE_ALIGN == 0 && HUGE_ALIGN % PAGE_SIZE == 0);

// Derived values and their relations.
inline constexpr size_t PAGES_PER_RESERVATION = RESERVATION_SIZE / PAGE_SIZE;
inline constexpr size_t ONE_PAGE_DATA = PAGE_SIZE - SPAN_HEADER_SIZE;  // 4024
inline constexpr size_t LARGEST_LARGE_PAGES = ((LARGE_LIMIT + SPAN_HEADER_SIZE) >> PAGE_SHIFT) + 1;

// Largest request of the large path in this build: the specified limit, or
// in the production profile the largest request that (n + 72) >> 12 still
// gives a 257-page span (1,052,599 bytes), so that a face's request of 1 MiB
// plus its word stays on the large path.
inline constexpr size_t LARGE_PATH_LIMIT =
    WIDE_LARGE_PATH ? LARGEST_LARGE_PAGES * PAGE_SIZE - SPAN_HEADER_SIZE - 1 : LARGE_LIMIT;

// A huge block shrunk to at least this many bytes keeps its own mapping
// (cut down by mremap) instead of being copied into a span; a face's large
// block that must move to grow past it gets a mapping (LARGE_GROWS_TO_MAPPING).
// 256 KiB: buffers grown by realloc leave no old copies behind in the heap
// from there on, at the cost of a mapping each.
inline constexpr size_t HUGE_SHRINK_FLOOR = size_t{256} << 10;
static_assert(HUGE_SHRINK_FLOOR > SMALL_LIMIT && HUGE_SHRINK_FLOOR < LARGE_PATH_LIMIT);
// The span such a block leaves goes back to the kernel (GIVE_BACK_LEFT_SPANS)
// once the heap holds this much in dirty free pages besides it: below it the
// span stays to serve the next large request without page faults (one
// thread's realloc walk reuses it: 860 more faults per 500 steps when always
// given back; 2-8 threads leave them idle: 1.2-1.8 MiB of their peaks).
inline constexpr size_t LEFT_SPAN_IDLE_LEAST = size_t{512} << 10;
// The least a face's realloc shrink frees for the block to be resized in
// place (SHRINK_GIVES_BACK): smaller cuts are not worth the call.
inline constexpr size_t SHRINK_GIVE_BACK_LEAST = size_t{64} << 10;

// With HUGE_ROOM, mappings with room are a power of two less a page up to
// this length, and no longer than their blocks' pages beyond it, so the room
// never costs more than this in address space.
inline constexpr size_t HUGE_ROOM_MOST = size_t{256} << 20;
static_assert((HUGE_ROOM_MOST & (HUGE_ROOM_MOST - 1)) == 0 && HUGE_ROOM_MOST > HUGE_SHRINK_FLOOR);

// Each reservation of this build, and the span map leaves of the growing map.
inline constexpr size_t RESERVE_STEP = SMALL_GROWTH_STEPS ? GROWTH_STEP : RESERVATION_SIZE;
inline constexpr size_t MAP_LEAVES = SPAN_MAP_ENTRIES / LEAF_PAGES;

static_assert(((LARGE_PATH_LIMIT + SPAN_HEADER_SIZE) >> PAGE_SHIFT) + 1 == LARGEST_LARGE_PAGES);
static_assert(GROWTH_STEP == LEAF_PAGES * PAGE_SIZE, "one leaf per growth step");
// The growing map maps one leaf per reservation, so it needs reservations of
// exactly one leaf's pages.
static_assert(!GROWING_SPAN_MAP || SMALL_GROWTH_STEPS, "a growing map needs leaf-sized steps");
static_assert(RESERVATION_SIZE % GROWTH_STEP == 0 && SPAN_MAP_ENTRIES % LEAF_PAGES == 0);
// Whatever one carve takes (a pool reserve, a header chunk, a large span)
// fits in one step, so one growth always makes room for it.
static_assert(POOL_RESERVE + HEAD_POOL_CHUNK <= GROWTH_STEP);
static_assert(LARGEST_LARGE_PAGES * PAGE_SIZE <= GROWTH_STEP);
static_assert(BIG_FREE_PAGES == FREE_LIST_SLOTS + 1);
static_assert(FREE_MAP_WORDS * 64 >= FREE_LIST_SLOTS);
static_assert((size_t{1} << PAGE_SHIFT) == PAGE_SIZE);
static_assert(RESERVATION_SIZE % PAGE_SIZE == 0);
static_assert(FIRST_RESERVATION_HINT % PAGE_SIZE == 0);
static_assert(SPAN_MAP_ENTRIES == MAX_RESERVATIONS * PAGES_PER_RESERVATION);
static_assert(SPAN_MAP_ENTRIES <= INT32_MAX, "span map indexes are 32-bit signed");
static_assert(SPAN_HEADER_SIZE % CLASS_STEP == 8, "blocks sit 8 past a multiple of 16");
static_assert(HEAD_POOL_CHUNK == 20 * PAGE_SIZE);
static_assert(SMALL_TABLE_LIMIT == ONE_PAGE_DATA);
static_assert(SMALL_TABLE_LIMIT == 8 + CLASS_STEP * (CLASS_COUNT - 1));
static_assert(SMALL_LIMIT == (CLASS_COUNT - 1) * CLASS_STEP, "the top of class 250");
// The largest small class still fits one block behind a one-page span record.
static_assert(((SMALL_LIMIT - 1) / CLASS_STEP + 1) * CLASS_STEP <= ONE_PAGE_DATA);
static_assert(((SMALL_TABLE_LIMIT - 1) / CLASS_STEP + 1) * CLASS_STEP > ONE_PAGE_DATA);
// (n + 72) >> 12 is 0 just above the small limit: the large path raises it to
// 1, so a large span always has at least 2 pages and release never takes it for
// a small one.
static_assert(((SMALL_LIMIT + 1 + SPAN_HEADER_SIZE) >> PAGE_SHIFT) == 0);
static_assert(LARGEST_LARGE_PAGES == FREE_LIST_SLOTS, "257-page spans have their own list");
static_assert(POOL_RESERVE == POOL_RESERVE_PAGES * PAGE_SIZE);
static_assert(POOL_RESERVE + HEAD_POOL_CHUNK <= RESERVATION_SIZE);
static_assert(CACHE_LIMIT <= INT8_MAX, "cache counts are 8-bit");
static_assert(CLASS_COUNT <= FIRST_MEDIUM_CLASS && FIRST_MEDIUM_CLASS <= CLASS_SLOTS);
// Medium blocks sit 8 past a multiple of 16 like small ones, grow with the
// class, start above the small limit, fit their spans, and end within the
// large path (a large span is what a larger request gets).
constexpr bool medium_table_holds() {
  for (int i = 0; i < MEDIUM_TABLE; i++) {
    if (MEDIUM_SIZES[i] % CLASS_STEP != 0) return false;
    if (i > 0 && MEDIUM_SIZES[i] <= MEDIUM_SIZES[i - 1]) return false;
    if ((size_t)MEDIUM_PAGES[i] * PAGE_SIZE - SPAN_HEADER_SIZE < (size_t)MEDIUM_SIZES[i]) return false;
    if (MEDIUM_PAGES[i] < 2 || MEDIUM_PAGES[i] > 16) return false;
  }
  return (size_t)MEDIUM_SIZES[0] > ONE_PAGE_DATA;
}
static_assert(medium_table_holds());
static_assert(MEDIUM_LIMIT >= SMALL_LIMIT && MEDIUM_LIMIT < LARGE_PATH_LIMIT);
static_assert(MEDIUM_KEEP_AGED >= 0 && MEDIUM_KEEP_AGED <= MEDIUM_KEEP_EMPTY);
// Medium spans come from the page heap (no reserves), and the pools' count of
// empty ones lives beside their return lists.
static_assert(!(MEDIUM_CLASSES || MULTI_PAGE_SMALL) || (BATCHED_RETURNS && CACHE_GROWS && !POOL_RESERVES));

// Pages of the spans each class is cut from: 1 for a small class, or with
// MULTI_PAGE_SMALL, for a class of blocks of SMALL_SPAN_LEAST_BLOCK bytes or
// more that leave more than an eighth of a page uncut, the fewest of up to
// SMALL_SPAN_MOST_PAGES pages that bring the uncut share at least 3 points
// lower than the best before; a medium class's MEDIUM_PAGES. (Smaller classes,
// up to a 1 KiB request with a face's word, stay on one page: refilled from
// one pool per class, their many threads would wait on each other; from each
// thread's pool, a part-used span of several pages per pool and class costs
// more than their uncut tails.)
inline constexpr int SMALL_SPAN_MOST_PAGES = 8;
inline constexpr size_t SMALL_SPAN_LEAST_BLOCK = 1041;
struct class_page_table {
  int8_t of[CLASS_SLOTS];
};
constexpr double uncut_share(size_t block, int pages) {
  size_t room = (size_t)pages * PAGE_SIZE;
  return (double)(room - (room - SPAN_HEADER_SIZE) / block * block) / (double)room;
}
constexpr class_page_table make_class_pages() {
  class_page_table t{};
  for (int c = 0; c < CLASS_SLOTS; c++) t.of[c] = 1;
  for (int c = 0; MULTI_PAGE_SMALL && c < CLASS_COUNT - 1; c++) {
    size_t block = (size_t)(c + 1) * CLASS_STEP;
    double best = uncut_share(block, 1);
    if (block < SMALL_SPAN_LEAST_BLOCK || best <= 0.125) continue;
    for (int p = 2; p <= SMALL_SPAN_MOST_PAGES; p++) {
      if (uncut_share(block, p) < best - 0.03) {
        best = uncut_share(block, p);
        t.of[c] = (int8_t)p;
      }
    }
  }
  for (int i = 0; i < MEDIUM_COUNT; i++) t.of[FIRST_MEDIUM_CLASS + i] = (int8_t)MEDIUM_PAGES[i];
  return t;
}
inline constexpr class_page_table CLASS_PAGES = make_class_pages();

// The class of a small request by its 16-byte bucket ((n - 1) >> 4 for n of
// 1..SMALL_LIMIT bytes): the bucket itself, or with COARSE_CLASSES the
// smallest class of the coarse set that holds the bucket's largest request:
// blocks of 16..128 bytes in 16-byte steps, then 2^e * (1 + j / 4) + 16
// bytes (e >= 7, j = 0..3) below the small limit, then the top class.
struct small_class_table {
  uint8_t of[CLASS_COUNT];
};
constexpr bool coarse_size(size_t block) {
  if (block <= 128 || block == SMALL_LIMIT) return true;
  for (size_t base = 128; base < SMALL_LIMIT; base *= 2)
    for (size_t j = 0; j < 4; j++)
      if (block == base + base * j / 4 + 16) return true;
  return false;
}
constexpr small_class_table make_small_classes() {
  small_class_table t{};
  for (int b = 0; b < CLASS_COUNT - 1; b++) {
    int c = b;
    while (COARSE_CLASSES && !coarse_size((size_t)(c + 1) * CLASS_STEP)) c++;
    t.of[b] = (uint8_t)c;
  }
  t.of[CLASS_COUNT - 1] = (uint8_t)(CLASS_COUNT - 1);  // no small request: never read
  return t;
}
inline constexpr small_class_table SMALL_CLASS_OF = make_small_classes();
// Every bucket's class holds its requests, is its own class (so a block's
// class is the one its requests ask for), and never falls as buckets grow;
// the top bucket keeps the top class, and the specified build maps each
// bucket to itself.
constexpr bool small_classes_hold() {
  for (int b = 0; b < CLASS_COUNT - 1; b++) {
    int c = SMALL_CLASS_OF.of[b];
    if (c < b || SMALL_CLASS_OF.of[c] != c) return false;
    if (b > 0 && c < SMALL_CLASS_OF.of[b - 1]) return false;
    if (!COARSE_CLASSES && c != b) return false;
    if (COARSE_CLASSES && (size_t)(c + 1) * CLASS_STEP > (size_t)(b + 1) * CLASS_STEP * 5 / 4 + 16) return false;
  }
  return SMALL_CLASS_OF.of[(SMALL_LIMIT - 1) >> 4] == (SMALL_LIMIT - 1) >> 4;
}
static_assert(small_classes_hold());
static_assert(MULTI_PAGE_SMALL || CLASS_PAGES.of[CLASS_COUNT - 2] == 1);
static_assert(!MULTI_PAGE_SMALL || CLASS_PAGES.of[(2064 / CLASS_STEP) - 1] > 1, "2 KiB and its word: not one a page");

}  // namespace span_alloc

#endif
