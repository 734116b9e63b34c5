// Every compile-time constant of the book allocator: book and page geometry,
// the growth steps of the book pool, the size thresholds of the three
// allocation paths, the class count and the deferred-release batch. Relations
// between them are pinned below so that a change that breaks one fails to
// build.
#ifndef BOOK_ALLOC_BOOK_CONSTANTS_H
#define BOOK_ALLOC_BOOK_CONSTANTS_H

#include <stddef.h>
#include <stdint.h>

namespace book_alloc {

// Geometry of a book: 4 MiB on a 4 MiB boundary, 512 pages of 8 KiB, page 0
// holding the 512-entry page table.
constexpr uint64_t kBookShift = 22;
constexpr uint64_t kBookSize = uint64_t{1} << kBookShift;  // 4194304
constexpr uint64_t kPageShift = 13;
constexpr uint64_t kPageSize = uint64_t{1} << kPageShift;  // 8192
constexpr uint64_t kPagesPerBook = kBookSize / kPageSize;  // 512
constexpr uint64_t kEntrySize = 16;
constexpr uint64_t kFreshSpanPages = kPagesPerBook - 1;  // pages 1..511

// Growth of the book pool: four books at process set-up, three times the
// request (always one book) at every later growth.
constexpr int kInitialBooks = 4;
constexpr int kGrowthFactor = 3;

// Span lists: a free span of n pages lives in list floor(log2(n)).
constexpr int kSpanLists = 9;

// Head-entry values.
constexpr uint8_t kKindWhole = 255;  // span handed out whole as one block
constexpr uint8_t kMaxClassKind = 85;
constexpr uint8_t kMarkContinuation = 0;
constexpr uint8_t kMarkFree = 5;  // head of a fresh book's span or remainder
constexpr uint8_t kMarkHandedOut = 7;

// Size classes and the size-to-class table.
constexpr int kClasses = 86;
constexpr int kIdx2Entries = 2169;

// Thresholds of the three allocation paths.
constexpr uint64_t kSmallMax = 262144;   // 256 KiB: size classes
constexpr uint64_t kLargeMax = 1048576;  // 1 MiB: spans handed out whole

// Deferred release: every 1000th release drains the thread's list.
constexpr int kDeferDrain = 1000;

// Huge blocks: a 4-byte length prefix (len + 4, signed 32 bits). Lengths
// whose mapping does not fit that prefix get a 16-byte header whose last 4
// bytes hold kWidePrefixMark and whose first 8 the mapping length.
constexpr uint64_t kHugePrefix = 4;
constexpr uint64_t kHugeNarrowMax = 2147483643;  // len + 4 == INT32_MAX
constexpr uint64_t kHugeWidePrefix = 16;
constexpr int32_t kWidePrefixMark = -1;

// Memory given back (production profile): the kernel's page, the unit of
// madvise and of mappings; the first system page of a free span keeps the
// span's list node and is never purged.
constexpr uint64_t kSystemPage = 4096;
// Released huge mappings kept for reuse: at most this many, each at most
// kHugeCacheMaxBlock bytes (so its length fits the 4-byte prefix); of a
// longer kept mapping a request takes what it needs when the rest, at least
// kHugeSplitRest bytes, could serve a huge request of its own.
constexpr int kHugeCacheSlots = 64;
constexpr uint64_t kHugeCacheMaxBlock = uint64_t{1} << 30;
constexpr uint64_t kHugeSplitRest = kLargeMax + kSystemPage;
// A request that no kept mapping serves maps this much and keeps the rest.
constexpr uint64_t kHugeMapChunk = uint64_t{16} << 20;
// A huge block that grows by at most 1/kHugeGrowAhead of its mapping gets
// 1/kHugeGrowAhead of the new length again ahead of it (1: the mapping
// doubles at most, and the new length gets as much again).
constexpr uint64_t kHugeGrowAhead = 1;
// A kept mapping unused for this share of the purge delay is unmapped: one
// that serves again does so within moments, and the rest is memory held.
constexpr int64_t kHugeKeepShare = 4;
// Free pages that may be resident, over all threads, are held to at most
// max(kIdleFloor, a kIdleShare-th of the pages handed out) by giving back
// those unused for kIdleMinAgeMs or more: pages that serve again within
// moments stay, the rest is memory held for nothing. A fifth: a program
// that frees most of a large peak and goes on using what stays holds about
// 1.45 times that resident, and a quarter left it near 1.55.
constexpr uint64_t kIdleFloor = uint64_t{16} << 20;
constexpr uint64_t kIdleShare = 5;
constexpr int64_t kIdleMinAgeMs = 20;
// A request for pages looks at no more than this many fitting free spans
// for one handed out before (production profile), so a thread with many
// untouched spans does not walk them all.
constexpr int kUsedFitLooks = 64;

// Strays a class's ready list takes before they go home to their spans
// (the production profile's drop-in face: releases of the cache's own small
// blocks outside its hot and warm spans): enough that requests soon after
// releases reuse the blocks while they are near and that sending them home
// (a walk of the ready list) is seldom, few enough that the spans they keep
// from looking wholly free stay few.
constexpr uint32_t kReadyStrays = 1024;
// Spans a thread's strays (over all classes) may keep from looking wholly
// free: once kStraySpans spans have taken a stray since all last went home
// (a sweep), releases of other spans go to their own lists, so an idle
// thread keeps at most that many spans resident for its strays (class spans
// below 16 KiB are 4 to 10 pages: 2 to 5 MiB).
constexpr uint32_t kStraySpans = 64;

static_assert(kPagesPerBook * kEntrySize == kPageSize,
              "the page table fills page 0 exactly");
static_assert(kFreshSpanPages < (1u << 16), "a span length fits count");
static_assert((kLargeMax >> kPageShift) + 1 <= kFreshSpanPages,
              "the largest large request fits in a fresh book");
static_assert((kSmallMax >> kPageShift) * 2 <= kFreshSpanPages,
              "the largest class span fits in a fresh book");
static_assert(kHugeNarrowMax + kHugePrefix == INT32_MAX,
              "the narrow prefix holds every narrow mapping length");
static_assert(kPageSize % kSystemPage == 0 && kPageSize > kSystemPage,
              "a purged page keeps its first system page, the rest goes");
static_assert(kHugeCacheMaxBlock <= kHugeNarrowMax + kHugePrefix,
              "a kept mapping's length fits the narrow prefix");
static_assert(kHugeSplitRest >= kLargeMax + 1 + kHugePrefix && kHugeSplitRest % kSystemPage == 0,
              "a rest split off a kept mapping can hold the smallest huge block");
static_assert(kHugeMapChunk <= kHugeCacheMaxBlock && kHugeMapChunk % kSystemPage == 0,
              "the rest of a cut mapping can be kept");
static_assert(kIdleFloor >= kBookSize && kIdleShare >= 1 && kIdleMinAgeMs >= 1,
              "the bound leaves a book's worth idle, and the youngest pages alone");
static_assert(kUsedFitLooks >= 1, "the shortest fit is always looked at");
static_assert(kReadyStrays >= 1, "a stray goes home at the latest with the kReadyStrays-th");
static_assert(kStraySpans >= 2, "a round of strays spans more than the span of its first");
static_assert(kLargeMax + kHugePrefix < kHugeNarrowMax,
              "every huge block above the large limit can use the prefix");

}  // namespace book_alloc

#endif
