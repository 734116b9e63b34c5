// Which policies this build of the span allocator runs. One source serves two
// profiles, chosen at build time:
// - the specified profile (span_bench, the span_alloc library and the tests
//   that pin its behaviour): bump before reuse, the cache limits as given,
//   nothing given back to the kernel but huge blocks;
// - the production profile (SPAN_PROFILE_PRODUCTION: libspanmalloc.so and the
//   span_alloc_production static library), with the policies a general
//   malloc needs.
// Every point where the two differ reads one of the constants below, so this
// file is the whole list of what differs; no other file tests the macro.
#ifndef SPAN_ALLOC_SPAN_PROFILE_H
#define SPAN_ALLOC_SPAN_PROFILE_H

#include <stddef.h>
#include <stdint.h>

namespace span_alloc {

#ifdef SPAN_PROFILE_PRODUCTION
inline constexpr bool PRODUCTION_PROFILE = true;
#else
inline constexpr bool PRODUCTION_PROFILE = false;
#endif

// --- Page heap, large and huge blocks ---
// Free spans are taken before untouched bump memory (specified: bump first).
inline constexpr bool REUSE_BEFORE_BUMP = PRODUCTION_PROFILE;
// A freed span merges with free neighbours, found through the span map, and
// with the bump region behind it (specified: spans are never merged).
inline constexpr bool MERGE_FREE_SPANS = PRODUCTION_PROFILE;
// Free spans left unused for tune_purge_delay_ms go back to the kernel
// (madvise), checked on slow paths; span_trim gives back all free memory
// (specified: nothing given back but huge blocks).
inline constexpr bool PURGE_FREE_SPANS = PRODUCTION_PROFILE;
// Freed huge mappings are kept, up to tune_large_cache_bytes, for reuse by
// new huge blocks and by huge blocks that realloc grows past their mapping,
// whose bytes move into resident pages instead of fresh ones (specified:
// unmapped on release).
inline constexpr bool CACHE_HUGE_MAPPINGS = PRODUCTION_PROFILE;
// mem_realloc resizes large spans in place and huge blocks by mremap before
// it moves data (specified: a block moves unless it already fits).
inline constexpr bool RESIZE_IN_PLACE = PRODUCTION_PROFILE;
// A face's realloc of a large block that cannot grow in place to at least
// HUGE_SHRINK_FLOOR bytes moves it into a mapping of its own, which later
// growth remaps (specified: no face).
inline constexpr bool LARGE_GROWS_TO_MAPPING = PRODUCTION_PROFILE;
// The large span such a block leaves goes back to the kernel at once when
// the heap already holds LEFT_SPAN_IDLE_LEAST of dirty free pages (its bytes
// were just copied out, and realloc walks of several threads seldom come
// back to it before the purge delay), instead of staying resident as a free
// span (specified: no face).
inline constexpr bool GIVE_BACK_LEFT_SPANS = PRODUCTION_PROFILE;
// A face's realloc that shrinks a large or huge block by a quarter and at
// least SHRINK_GIVE_BACK_LEAST bytes resizes it in place, so its tail goes
// back (a huge block's pages to the kernel) and a buffer walked down step by
// step does not stay resident at up to twice its size; a huge block shrunk
// to half its room keeps the room (madvise, no mremap) until it needs a
// quarter of it (specified: no face, no room).
inline constexpr bool SHRINK_GIVES_BACK = PRODUCTION_PROFILE;
// The span map has two levels, its leaves mapped with each reservation, so
// it costs address space in proportion to the heap (specified: one static
// map for 1000 reservations).
inline constexpr bool GROWING_SPAN_MAP = PRODUCTION_PROFILE;
// Reservations are taken in steps of GROWTH_STEP bytes (span_constants.h),
// each extending the bump region in place (specified: 1 GiB each, the rest
// of the previous one abandoned).
inline constexpr bool SMALL_GROWTH_STEPS = PRODUCTION_PROFILE;
// The large path covers whole 257-page spans (1,052,600 bytes), so a face
// request of 1 MiB plus its word stays off the huge path (specified:
// 1,048,576 bytes).
inline constexpr bool WIDE_LARGE_PATH = PRODUCTION_PROFILE;
// A new huge mapping is asked for apart from the others, 2 MiB aligned in a
// region of its own (HUGE_REGION_START, span_constants.h), so the kernel
// keeps it in a mapping and page tables of its own (specified: no hint).
inline constexpr bool PLACE_HUGE_MAPPINGS = PRODUCTION_PROFILE;
// A huge mapping or a heap growth that the kernel refuses is tried once more
// after the cached huge mappings are unmapped, and a huge request that still
// gets no mapping is served from the heap's free memory as a span (under an
// address-space limit, memory freed from small blocks serves large ones)
// (specified: null at once).
inline constexpr bool RETRY_AFTER_RELEASE = PRODUCTION_PROFILE;
// A huge block that realloc grows by a remap gets a mapping with room, as
// long as the power of two (less a page) that holds it, up to HUGE_ROOM_MOST
// (span_constants.h), while its usable size stays what was asked for in
// whole pages: later growth within the room takes no system call, so a
// block grown step by step calls mremap (which holds the process's mapping
// lock for writing) once per doubling, and a shrink within the room gives
// the pages behind the block back by madvise (specified: no resize).
inline constexpr bool HUGE_ROOM = PRODUCTION_PROFILE;

// --- Thread cache and small pools ---
// Cache limits per class grow on overflow and underflow from CACHE_START_BYTES
// of blocks (CACHE_START_MIN to CACHE_START_LIMIT blocks) up to
// CACHE_CLASS_BYTES (at most CACHE_MAX_LIMIT blocks), within
// CACHE_THREAD_BUDGET bytes of limits per thread beyond each class's
// CACHE_FREE_BYTES (an overflow grows a limit only after a refill of the
// class since the last one, and a thread's first release of a class it has
// not used goes back to its span); refills move up to half a limit from
// several spans of the class (specified: refill 15 from one span, limit 30,
// counts 8-bit).
inline constexpr bool CACHE_GROWS = PRODUCTION_PROFILE;
// A release beyond the limit sends the older half of the list back, grouped
// by owner pool, one lock per pool per batch; a pool that is busy takes the
// group on its atomic return list, drained by whoever holds its mutex
// (specified: each release beyond the limit goes back alone under its
// pool's mutex).
inline constexpr bool BATCHED_RETURNS = PRODUCTION_PROFILE;
// Pools take their one-page spans from the page heap's reuse-first path
// instead of a 32 MiB reserve of their own (specified: a reserve per pool).
inline constexpr bool POOL_RESERVES = !PRODUCTION_PROFILE;
// Without reserves a pool keeps up to POOL_SPARE_SPANS uncut one-page spans:
// it takes POOL_SPARE_FETCH at a time under one page heap lock, and keeps a
// span that comes back whole instead of handing it to the page heap at once;
// full spares give their older half back under one lock (span_trim gives
// them all back).
inline constexpr int POOL_SPARE_SPANS = POOL_RESERVES ? 0 : 16;
inline constexpr int POOL_SPARE_FETCH = 8;
// A pool whose spares are full while the page heap's mutex is busy doubles
// the spares it keeps instead of giving any back, up to POOL_SPARE_MOST, and
// fetches half its keep at a time; each give-back that finds the mutex free
// halves the keep again, down to POOL_SPARE_SPANS. So threads that cycle
// through many one-page spans at once stop queueing on the page heap, and a
// program that does not keeps the small bound.
inline constexpr int POOL_SPARE_MOST = POOL_SPARE_SPANS * 64;
// Without reserves a pool cuts its fresh one-page spans from a run of
// POOL_CHUNK_PAGES bump pages of its own (heap_small_spans), once no free
// span is left, so threads fault their pages in under different page-table
// locks, and a row of fresh spans taken at once is committed by one call
// (specified: from its reserve, or the shared bump region after it).
inline constexpr size_t POOL_CHUNK_PAGES = POOL_RESERVES ? 0 : 512;
static_assert(POOL_SPARE_SPANS == 0 || (POOL_SPARE_FETCH >= 1 && POOL_SPARE_FETCH <= POOL_SPARE_SPANS));
static_assert(POOL_SPARE_MOST >= POOL_SPARE_SPANS && POOL_SPARE_MOST <= INT16_MAX);
// A thread's exit gives its cache back (small blocks to their spans, kept
// large spans to the page heap) through a thread-exit key the allocator arms
// when it sets the thread up (specified: an ending thread's cached blocks
// stay out of their spans for good).
inline constexpr bool EXIT_FLUSH = PRODUCTION_PROFILE;
// Instead, a thread ending under the drop-in face (span_thread_stash) leaves
// its cache whole, limits and all, in one of CACHE_STASH_SLOTS slots, and
// the next thread to set up takes it over instead of starting empty; a
// stash nobody takes within tune_purge_delay_ms goes back to its spans on a
// refill's slow path, and a trim gives every stash back (specified: none).
inline constexpr int CACHE_STASH_SLOTS = EXIT_FLUSH ? 16 : 0;
// A thread's refills try the pools from its own home pool on (homes dealt
// round robin as threads set up), and wait for that one when all are busy,
// so threads spread over the pools and give blocks back to different ones
// (specified: every walk starts at, and waits for, the front pool).
inline constexpr bool POOLS_BY_THREAD = PRODUCTION_PROFILE;
inline constexpr size_t CACHE_START_BYTES = 4096;
inline constexpr int CACHE_START_MIN = 4;
inline constexpr int CACHE_START_LIMIT = 32;
inline constexpr int CACHE_MAX_LIMIT = 2048;
// A class the thread only releases (no refill of it since its last overflow)
// still grows its limit on overflow, up to CACHE_RELEASE_STARTS times its
// start and within its free share, so a thread that frees what others
// allocate gives blocks back to their spans many at a time, one pool lock
// for each batch (specified: no growth).
inline constexpr int CACHE_RELEASE_STARTS = 4;
// A class's most: 2 MiB of blocks, so rounds of several hundred blocks of
// 1-4 KiB stay cached; a thread's budget covers one such class (specified:
// no growth).
inline constexpr size_t CACHE_CLASS_BYTES = 2048 * 1024;
inline constexpr size_t CACHE_THREAD_BUDGET = 2048 * 1024;
// A limit grows up to CACHE_FREE_BYTES of blocks whatever the budget, so the
// few large blocks of classes of several pages, whose start limits alone
// take most of the budget, leave small classes room for a round of requests
// (specified: no growth); a thread's limits stay within the budget plus one
// such share per class it uses.
inline constexpr size_t CACHE_FREE_BYTES = 32 * 1024;
static_assert(CACHE_FREE_BYTES >= CACHE_START_BYTES && CACHE_FREE_BYTES <= CACHE_CLASS_BYTES);
// An overflow whose growth the budget refuses first takes the limits of the
// classes that had no refill or overflow for CACHE_IDLE_EPOCHS epochs of 16
// refills back to their free share (their blocks beyond it to their spans),
// so a thread that moves on from one size to the next takes its budget
// along (specified: no growth).
inline constexpr int CACHE_IDLE_EPOCHS = 4;
// None is taken back while more than CACHE_ACTIVE_MOST classes had a refill
// or overflow in those epochs: a thread working over many sizes at once
// keeps its limits.
inline constexpr int CACHE_ACTIVE_MOST = 8;
static_assert(CACHE_IDLE_EPOCHS >= 1 && CACHE_IDLE_EPOCHS < 64 && CACHE_ACTIVE_MOST >= 1);
// A medium class refilled or overflowing more than the purge delay /
// CACHE_COLD_SHARE after its last refill keeps its limit at its free share
// (never with purges by age off): at that rate a refill costs the thread
// little, and the blocks a larger limit keeps stay resident and keep their
// spans from emptying (specified: no growth).
inline constexpr int64_t CACHE_COLD_SHARE = 8;
static_assert(CACHE_COLD_SHARE >= 1);
static_assert(CACHE_MAX_LIMIT <= INT16_MAX, "production cache counts are 16-bit");
static_assert(CACHE_START_MIN >= 2 && CACHE_START_MIN <= CACHE_START_LIMIT && CACHE_START_LIMIT <= CACHE_MAX_LIMIT);

// Each thread keeps a few freed large spans of fewer than LOCAL_LARGE_PAGES pages
// (LOCAL_LARGE_BYTES in all) and reuses them without the page heap's lock
// (specified: every large release goes to the page heap's free lists).
inline constexpr bool LOCAL_LARGE_SPANS = PRODUCTION_PROFILE;
// A thread carves the fresh multi-page spans it needs (large blocks, medium
// class spans), once no free span fits, from a run of bump pages of its own
// that ends on a page-table boundary (THREAD_RUN_BYTES, span_constants.h),
// so threads fault their pages in under page-table locks of their own; the
// pools' chunks end on such a boundary too (specified: every span from the
// one shared bump pointer).
inline constexpr bool THREAD_SPAN_RUNS = PRODUCTION_PROFILE;

// Requests above SMALL_LIMIT up to MEDIUM_LIMIT (span_constants.h) get blocks
// of medium classes, cut from spans of several pages and cached per thread
// like small blocks (specified: each gets a large span of its own).
inline constexpr bool MEDIUM_CLASSES = PRODUCTION_PROFILE;
// Small classes of blocks above 1040 bytes that leave more than an eighth of
// one page uncut are cut from spans of up to 8 pages (span_constants.h,
// CLASS_PAGES), which leave less (specified: every small span is one page).
inline constexpr bool MULTI_PAGE_SMALL = PRODUCTION_PROFILE;
// Small requests above 128 bytes share classes four to each doubling, each
// a power-of-two step plus 16 bytes (144, 176, 208, 240, 272, 336, ...,
// 3600, then 4016; SMALL_CLASS_OF in span_constants.h), so a request of a
// round size and its word wastes little, and fewer classes each hold more
// blocks: fewer part-used spans and cached lists sit idle (specified: one
// class per 16 bytes).
inline constexpr bool COARSE_CLASSES = PRODUCTION_PROFILE;
// A class of several pages is refilled from home pools of its own (classes
// dealt round the pools), so it has a few sets of part-used spans, not one
// per pool (specified: every class is refilled from the front pool on; home
// pools: from the thread's own).
inline constexpr bool CLASS_HOME_POOLS = PRODUCTION_PROFILE;
// Each such class has CLASS_HOME_SHARDS home pools (fewer when there are
// fewer pools): a refill takes the first whose mutex is free, from the
// first, so a thread alone keeps to one set and threads that meet do not
// all queue on one mutex per class (specified: no class homes).
inline constexpr int CLASS_HOME_SHARDS = CLASS_HOME_POOLS ? 4 : 1;
static_assert(CLASS_HOME_SHARDS >= 1);

// The allocator's mutexes spin a little before they sleep (adaptive), which
// the production workloads gain from (specified: default mutexes, faster for
// span_bench, whose threads outnumber the processors).
inline constexpr bool ADAPTIVE_MUTEXES = PRODUCTION_PROFILE;

// Idle memory (dirty free span pages and cached huge mappings) is held to
// IDLE_SHARE of the memory in use or IDLE_FLOOR bytes, whichever is more:
// beyond it the oldest dirty spans, then the oldest huge mappings, idle for
// at least IDLE_LEAST_MS, go back before the delay (specified: nothing given
// back but huge blocks).
inline constexpr bool BOUNDED_IDLE = PRODUCTION_PROFILE;

// A trim also gives back the whole pages inside free blocks of part-used
// spans of several pages, behind each block's link (specified: no trim).
inline constexpr bool TRIM_FREE_BLOCK_PAGES = PRODUCTION_PROFILE;

// The 2 MiB chunks of the bump region where one-page spans are carved fault
// in page by page as spans are cut: threads that carve the same chunk would
// wait on one populate call, and a small program would commit a whole chunk
// (specified: each chunk committed by one populate call as its first span is
// carved, faster for span_bench's single thread).
inline constexpr bool DENSE_CHUNK_POPULATE = !PRODUCTION_PROFILE;

// Set by the face's options; read on slow paths only (production profile).
// Milliseconds a free span stays resident before it is given back (0: at
// once, negative: never until span_trim).
extern int64_t tune_purge_delay_ms;
// Most bytes of freed huge mappings kept for reuse.
extern size_t tune_large_cache_bytes;

}  // namespace span_alloc

#endif
