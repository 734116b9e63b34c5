// Which policies this build of the book allocator runs. One source serves two
// profiles, chosen at build time:
// - the specified profile (book_bench, the book_alloc library and the tests
//   that pin its behaviour): frees stay with the releasing thread, class spans
//   never return, nothing given back to the kernel but huge blocks;
// - the production profile (BOOK_PROFILE_PRODUCTION: libbookmalloc.so and the
//   book_alloc_production static library), with the policies a general
//   malloc needs.
// Every point where the two differ reads one of the constants below, so this
// file is the whole list of what differs; no other file tests the macro.
#ifndef BOOK_ALLOC_BOOK_PROFILE_H
#define BOOK_ALLOC_BOOK_PROFILE_H

#include <stddef.h>
#include <stdint.h>

namespace book_alloc {

#ifdef BOOK_PROFILE_PRODUCTION
inline constexpr bool kProductionProfile = true;
#else
inline constexpr bool kProductionProfile = false;
#endif

// Page side: page runs, books and huge blocks.
// - A released span merges with its free neighbours, and class spans whose
//   blocks are all free come back to the page runs (specified profile: spans never merge,
//   class spans never return).
inline constexpr bool kMergeRuns = kProductionProfile;
// - Only the head and the last entry of a free span are kept exact, so a
//   split writes the pages taken and two entries of the rest (specified profile: every
//   entry of the remainder rewritten).
inline constexpr bool kFreeSpanEnds = kProductionProfile;
// - A book that falls wholly free goes back to the pool, beyond one spare
//   per thread (specified profile: books leave a thread only at its exit).
inline constexpr bool kReturnBooks = kProductionProfile;
// - Free pages left unused for tune_purge_delay_ms go back to the kernel
//   (madvise), checked on slow paths; book_trim gives all back at once
//   (specified profile: nothing but huge blocks is given back).
inline constexpr bool kPurgeFree = kProductionProfile;
// - Every live thread's page runs are listed with a lock their owner holds on
//   its span calls, so book_trim purges the free spans of all of them at once
//   and a slow path purges the due ones of a thread idle for the purge delay
//   and of exited threads' stashed caches (specified profile: no list, no lock).
inline constexpr bool kSharedRuns = kProductionProfile;
static_assert(!kSharedRuns || kPurgeFree, "runs are shared to be purged");
// - Released huge mappings are kept, up to tune_large_cache_bytes, and
//   reused (specified profile: unmapped at once).
inline constexpr bool kHugeCache = kProductionProfile;
// - The kept bytes that stayed unused over a whole period (a kHugeKeepShare-th
//   of the purge delay) are unmapped, oldest first, so the cache shrinks to
//   what the program takes back between its releases (specified profile: no cache).
inline constexpr bool kHugeCacheDecay = kProductionProfile;
// - Free pages that may be resident in all threads' page runs are counted;
//   a slow path that finds them above max(kIdleFloor, a kIdleShare-th of the
//   pages handed out) gives back those free for kIdleMinAgeMs or more, its own
//   thread's first, then other threads' (specified profile: no bound).
inline constexpr bool kBoundedIdle = kProductionProfile;
static_assert(!kBoundedIdle || kSharedRuns, "the bound reaches other threads' runs");
// - A request for pages is served from a free span handed out before, the
//   shortest such among the first kUsedFitLooks that fit, ahead of the
//   shortest fitting one, so pages no request has had (a book's untouched
//   tail) are faulted in only when no used span serves (specified profile:
//   the shortest fitting span).
inline constexpr bool kUsedFirst = kProductionProfile;
static_assert(!kUsedFirst || kMergeRuns, "the free note that tells used spans apart is the merging profile's");
// - book_try_resize grows and shrinks huge blocks by mremap (growing over a
//   kept range right after one first) and spans handed out whole in place
//   (specified profile: ysrealloc always moves when it grows).
inline constexpr bool kResizeInPlace = kProductionProfile;
// - A block that realloc must move to grow to kReallocMapFloor bytes or more
//   moves into a mapping of its own (a huge block, with room ahead as a huge
//   block's growth gets), and a huge block keeps its mapping while realloc
//   shrinks it down to that floor, the pages past its new length given back
//   at once (specified profile: a block moves to the path of its new length,
//   huge blocks being those above kLargeMax). Such a buffer's memory then
//   follows its length, and growth remaps instead of copying.
inline constexpr uint64_t kReallocMapFloor = kProductionProfile ? 65536 : 0;
static_assert(kReallocMapFloor == 0 || kResizeInPlace, "the floor is a resize rule");
// - A book's pages become resident as they are first written (specified
//   profile: all at once, in one call, when a thread takes the book, which
//   spares book_bench's threads a page fault per page). Neither profile asks
//   for large pages: a large page's first write makes 2 MiB resident whatever
//   the program uses, and where the kernel hands whole free 2 MiB blocks back
//   to a virtual machine's host, it waits for the host to back them again.
inline constexpr bool kPopulateBooks = !kProductionProfile;
// - An empty pool grows the data segment by at least this many books at once,
//   so that threads wait less often on the growth, which the kernel
//   serialises with page faults (specified profile: three times the books asked for).
inline constexpr int kPoolGrowthBooks = kProductionProfile ? 16 : 0;
// - Books the segment grows by into an empty pool stay unwritten there, a
//   range handed out from the top down after the linked books, until a
//   thread takes one (specified profile: each is linked into
//   __free_book_list as the segment grows, a write to its first page).
inline constexpr bool kFreshBooksUnlinked = kProductionProfile;

// Thread-cache side: releases, class spans, the cache's home.
// - A release goes to the block's own cache: a block of the caller's own
//   books at once to its span (class blocks) or to the page runs (spans
//   handed out whole), any other onto its owning cache's remote list, which
//   that cache takes back on its slow paths; class blocks are handed out span
//   by span, the hottest span's releases first. Each cache has a home record
//   from its set-up on, named in its books' owner words (specified profile: every release
//   deferred onto the releasing thread's list and drained into its bins every
//   1000 releases; a record only when a thread exits).
inline constexpr bool kFreesGoHome = kProductionProfile;
// - A class span whose blocks are all free goes back to the page runs once
//   the cache keeps more than kKeptEmptyClassPages pages of such spans, and
//   every kept one before the cache would take another book or at a trim,
//   the stashed caches of exited threads too (specified profile: a class
//   span stays with its class for good).
inline constexpr bool kReturnClassSpans = kProductionProfile;
inline constexpr uint64_t kKeptEmptyClassPages = 128;
// - The span a class of kPurgedBlock bytes or more hands out from stops
//   being current once every block cut from it is released (or it stops
//   being hot with only free blocks), and is kept (within
//   kKeptEmptyClassPages) or given back like any wholly free class span, at
//   once if some of its blocks were never cut (specified profile: a class
//   span stays with its class).
inline constexpr bool kLeaveIdleCurrent = kProductionProfile;
// - Releases of the span that was hot before the hot one (the warm span)
//   go onto its class's ready list too, so a class's ready list holds blocks
//   of its current span and of at most one other (specified profile: no
//   hot span, every release deferred as above).
inline constexpr bool kWarmSpan = kProductionProfile;
static_assert(!kWarmSpan || kFreesGoHome, "only a cache whose frees go home has a hot span");
// - In the drop-in face (which only the production library carries), a
//   release of the cache's own small block outside its hot and warm spans
//   goes onto its class's ready list as a stray, at most kReadyStrays per
//   class and in at most kStraySpans spans per round (book_constants.h),
//   all sent home at each sweep and at thread exit (specified profile: no
//   face; every release deferred as above).
// Bytes of class blocks a thread gathers, over all owners, before they go
// onto their owners' remote lists (frees that go home only).
inline constexpr uint64_t kOutboxBytes = 65536;
// - The pages inside free class blocks of at least kPurgedBlock bytes go
//   back to the kernel once they stay free over a purge delay (swept on the
//   owner's slow paths), and at once by book_trim (specified profile: nothing given
//   back).
inline constexpr uint64_t kPurgedBlock = 16384;
static_assert(!kLeaveIdleCurrent || kReturnClassSpans, "a span that leaves its class goes back like any");
static_assert(!kReturnClassSpans || kFreesGoHome,
              "only a cache whose blocks come home knows when a span is free");

// Tunables of the page side, set by the face's options before or during use
// and read on slow paths only (relaxed loads); production profile only.
// Milliseconds a free page stays unused before it goes back to the kernel
// (0: at once; negative: never, except through book_trim).
extern int64_t tune_purge_delay_ms;
// Bytes of released huge mappings kept for reuse (0: none kept).
extern size_t tune_large_cache_bytes;

}  // namespace book_alloc

#endif
