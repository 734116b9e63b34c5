// The book allocator's production profile (book_alloc_production): memory
// given back (runs merge, books return, pages purged), huge mappings kept and
// resized, and the system calls behind them failing.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "book_alloc/book_internal.h"
#include "book_test_util.h"

using namespace book_test;

namespace {

char *page_n(void *s, uint64_t n) { return static_cast<char *>(s) + n * kPageSize; }

// A span of `pages` pages that another thread took, filled with `fill` and
// released before it exited: it waits in that thread's stashed cache.
char *span_left_by_exited_thread(uint64_t pages, int fill) {
  char *left = nullptr;
  on_thread([&] {
    check_init();
    left = static_cast<char *>(big_malloc(pages));
    memset(left, fill, pages * kPageSize);
    big_free(entry_of(left));
  });
  return left;
}

// Pages of [p, p + len) the kernel holds resident.
size_t resident_pages(const void *p, size_t len) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~(kSystemPage - 1);
  size_t n = (reinterpret_cast<uintptr_t>(p) + len - a + kSystemPage - 1) / kSystemPage;
  std::vector<unsigned char> v(n);
  if (mincore(reinterpret_cast<void *>(a), n * kSystemPage, v.data()) != 0) return SIZE_MAX;
  size_t r = 0;
  for (unsigned char c : v) r += c & 1;
  return r;
}

size_t resident_bytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  unsigned long size = 0, res = 0;
  if (f == nullptr || fscanf(f, "%lu %lu", &size, &res) != 2) res = 0;
  if (f) fclose(f);
  return res * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A clock the test moves, and purges recorded (and made to fail on demand).
uint64_t g_now = 100000;
uint64_t fake_now() { return g_now; }

// The huge cache's cases: the clock in the test's hand, a purge delay long
// enough to stay out of the way, cache_bytes kept, every mapping recorded.
void watch_huge_cache(size_t cache_bytes) {
  book_os.now_ms = fake_now;
  tune_purge_delay_ms = 1000;
  tune_large_cache_bytes = cache_bytes;
  use_recording_maps();
}
struct purge_record {
  std::vector<std::pair<void *, size_t>> calls;
  bool fail = false;
};
purge_record g_purges;
int record_purge(void *p, size_t len) {
  g_purges.calls.push_back({p, len});
  if (g_purges.fail) return -1;
  return book_os_system.purge(p, len);
}

// A thread whose every free span is handed out and held, so that each
// request after set-up carves a book of its own, from page 1 on.
struct BookRuns : ::testing::Test {
  std::vector<void *> held;
  void SetUp() override {
    tune_purge_delay_ms = 1000;
    book_os.now_ms = fake_now;
    book_os.purge = record_purge;
    check_init();
    for (block_node &head : tcache.span_lists)
      while (!list_is_empty(&head)) held.push_back(big_malloc(entry_of(head.next)->count));
  }
  static book *book_of(void *p) {
    return reinterpret_cast<book *>(book_base(reinterpret_cast<uintptr_t>(p)));
  }
  static bool chain_intact() {
    book *last = nullptr;
    for (book *b = tcache.book_list; b != nullptr; b = b->link) last = b;
    return last == tcache.book_tail;
  }
};

TEST_F(BookRuns, ReleasedSpansMergeWithFreeNeighboursOnBothSides) {
  char *a = static_cast<char *>(big_malloc(5));
  char *b = static_cast<char *>(big_malloc(6));
  char *c = static_cast<char *>(big_malloc(7));
  char *g = static_cast<char *>(big_malloc(1));
  ASSERT_EQ(b, page_n(a, 5));
  ASSERT_EQ(c, page_n(a, 11));
  ASSERT_EQ(g, page_n(a, 18));
  ASSERT_EQ(entry_of(a), book_entry(book_of(a), 1));
  big_free(entry_of(b));
  EXPECT_EQ(span_counts(2), std::vector<unsigned>{6});
  big_free(entry_of(a));  // the span after it is free
  EXPECT_EQ(span_counts(2), std::vector<unsigned>{});
  EXPECT_EQ(span_counts(3), std::vector<unsigned>{11});
  EXPECT_EQ(entry_of(b)->mark, kMarkContinuation);  // no longer a head
  big_free(entry_of(c));  // the span before it is free
  EXPECT_EQ(span_counts(4), std::vector<unsigned>{18});
  span_header *h = entry_of(a);
  EXPECT_EQ(h->mark, kMarkFree);
  EXPECT_EQ(h[17].mark, kMarkContinuation);
  EXPECT_EQ(h[17].count, 17);
  EXPECT_EQ(check_cache(), "");
  // Free on both sides: the whole book is one span again, and as the
  // thread's only wholly free book it stays as its spare.
  big_free(entry_of(g));
  EXPECT_EQ(span_counts(4), std::vector<unsigned>{});
  EXPECT_EQ(span_counts(8), std::vector<unsigned>{511});
  EXPECT_TRUE(chain_holds(book_of(a)));
  EXPECT_EQ(check_cache(), "");
  // The merged span serves a request across the former boundaries.
  EXPECT_EQ(big_malloc(30), a);
  for (uint64_t k = 0; k < 30; k++) EXPECT_EQ(get_span_header(page_n(a, k)), entry_of(a));
}

// Pages some request had before, still resident or purged since, serve a
// request ahead of a shorter span of a book's pages no request has had yet;
// those serve only when no used span fits.
TEST_F(BookRuns, RequestsTakeUsedPagesBeforeAnUntouchedTail) {
  char *a = static_cast<char *>(big_malloc(300));
  ASSERT_EQ(big_malloc(1), page_n(a, 300));  // keeps the tail apart
  big_free(entry_of(a));
  ASSERT_EQ(span_counts(7), std::vector<unsigned>{210});  // pages 302..511, untouched
  for (bool purged : {false, true}) {
    if (purged) pages_trim();
    char *p = static_cast<char *>(big_malloc(100));
    EXPECT_EQ(p, a) << purged;
    EXPECT_EQ(span_counts(7), (std::vector<unsigned>{200, 210})) << purged;
    big_free(entry_of(p));
  }
  EXPECT_EQ(big_malloc(300), a);
  EXPECT_EQ(big_malloc(205), page_n(a, 301));
  EXPECT_EQ(check_cache(), "");
}

TEST_F(BookRuns, ClassSpanWithEveryBlockFreeComesBackToTheRuns) {
  char *s = static_cast<char *>(big_malloc(4));
  char *g = static_cast<char *>(big_malloc(2));
  entry_of(s)->kind = 6;  // cut for a class, every block back
  big_free(entry_of(g));
  big_free(entry_of(s));
  EXPECT_EQ(span_counts(8), std::vector<unsigned>{511});
  EXPECT_EQ(check_cache(), "");
}

TEST_F(BookRuns, WhollyFreeBookGoesToThePoolBeyondOneSpare) {
  char *x = static_cast<char *>(big_malloc(511));
  char *y = static_cast<char *>(big_malloc(511));
  ASSERT_NE(book_of(x), book_of(y));
  // The owner word belongs to the thread cache: a book keeps it on its way.
  uint64_t word = 0x1234567890abcdefu;
  memcpy(reinterpret_cast<char *>(book_of(y)) + 8, &word, 8);
  big_free(entry_of(x));
  EXPECT_TRUE(chain_holds(book_of(x)));
  big_free(entry_of(y));
  EXPECT_FALSE(chain_holds(book_of(y)));
  EXPECT_TRUE(chain_intact());
  ASSERT_FALSE(pool_books().empty());
  EXPECT_EQ(pool_books().front(), book_of(y));
  EXPECT_EQ(span_counts(8), std::vector<unsigned>{511});
  // The spare serves first, then the book comes back from the pool whole.
  EXPECT_EQ(big_malloc(511), x);
  void *again = big_malloc(300);
  EXPECT_EQ(again, y);
  EXPECT_TRUE(chain_holds(book_of(y)));
  EXPECT_TRUE(chain_intact());
  uint64_t kept;
  memcpy(&kept, reinterpret_cast<char *>(book_of(y)) + 8, 8);
  EXPECT_EQ(kept, word);
  EXPECT_EQ(span_counts(7), std::vector<unsigned>{211});
}

TEST_F(BookRuns, AChainCanLoseItsTailBook) {
  char *x = static_cast<char *>(big_malloc(511));
  char *y = static_cast<char *>(big_malloc(511));
  // Make x's book the oldest of the chain (books taken later go in front).
  book *bx = book_of(x);
  ASSERT_EQ(tcache.book_list, book_of(y));
  ASSERT_EQ(book_of(y)->link, bx);
  book_of(y)->link = bx->link;
  tcache.book_tail->link = bx;
  bx->link = nullptr;
  book *before = tcache.book_tail;
  tcache.book_tail = bx;
  big_free(entry_of(y));  // the spare
  big_free(entry_of(x));  // beyond the spare: the tail goes back
  EXPECT_FALSE(chain_holds(bx));
  EXPECT_EQ(tcache.book_tail, before);
  EXPECT_TRUE(chain_intact());
  EXPECT_EQ(pool_books().front(), bx);
}

TEST_F(BookRuns, UnusedPagesGoBackAfterTheDelayKeepingTheNode) {
  char *s = static_cast<char *>(big_malloc(64));
  char *g = static_cast<char *>(big_malloc(1));
  memset(s, 0x5a, 64 * kPageSize);
  ASSERT_EQ(resident_pages(s, 64 * kPageSize), 64 * kPageSize / kSystemPage);
  big_free(entry_of(s));
  g_purges.calls.clear();
  g_now += 500;
  purge_tick();
  EXPECT_TRUE(g_purges.calls.empty());
  EXPECT_EQ(resident_pages(s, 64 * kPageSize), 64 * kPageSize / kSystemPage);
  g_now += 600;
  purge_tick();
  ASSERT_EQ(g_purges.calls.size(), 1u);
  EXPECT_EQ(g_purges.calls[0].first, s + kSystemPage);
  EXPECT_EQ(g_purges.calls[0].second, 64 * kPageSize - kSystemPage);
  EXPECT_EQ(resident_pages(s, 64 * kPageSize), 1u);
  EXPECT_EQ(check_cache(), "");
  // A purged span is not purged again until it is used and freed again.
  g_purges.calls.clear();
  g_now += 5000;
  purge_tick();
  EXPECT_TRUE(g_purges.calls.empty());
  EXPECT_EQ(big_malloc(64), s);
  (void)g;
}

TEST_F(BookRuns, FailedPurgeKeepsThePagesAndIsTriedAgain) {
  char *s = static_cast<char *>(big_malloc(8));
  char *g = static_cast<char *>(big_malloc(1));
  big_free(entry_of(s));
  memset(s + kSystemPage, 0x77, 8 * kPageSize - kSystemPage);
  g_purges.fail = true;
  g_now += 2000;
  purge_tick();
  EXPECT_EQ(g_purges.calls.size(), 1u);
  for (size_t i = kSystemPage; i < 8 * kPageSize; i++) ASSERT_EQ(static_cast<uint8_t>(s[i]), 0x77);
  g_purges.fail = false;
  g_now += 2000;
  purge_tick();
  EXPECT_EQ(g_purges.calls.size(), 2u);
  EXPECT_EQ(resident_pages(s, 8 * kPageSize), 1u);
  (void)g;
}

TEST_F(BookRuns, TrimGivesBackEveryFreePageAndKeptMappingAtOnce) {
  tune_purge_delay_ms = 1000000;
  tune_large_cache_bytes = 64 << 20;
  use_recording_maps();
  char *s = static_cast<char *>(big_malloc(300));
  memset(s, 1, 300 * kPageSize);
  char *huge = static_cast<char *>(ysmalloc(3 << 20));
  memset(huge, 2, 3 << 20);
  // A thread that frees its memory and exits leaves it in a stashed cache.
  char *other = span_left_by_exited_thread(200, 3);
  big_free(entry_of(s));
  ysfree(huge);
  EXPECT_TRUE(g_maps.unmaps.empty());  // kept for reuse
  size_t got = book_trim();
  EXPECT_GE(got, 300 * kPageSize - kSystemPage + (3 << 20) + 200 * kPageSize - kSystemPage);
  EXPECT_LE(resident_pages(s, 300 * kPageSize), 1u);
  // The exited thread's cache record may sit in the first page.
  EXPECT_LE(resident_pages(other, 200 * kPageSize), 4u);
  ASSERT_EQ(g_maps.unmaps.size(), 1u);
  EXPECT_EQ(g_maps.unmaps[0].first, huge - kHugePrefix);
}

// The free spans of a live thread that makes no call go back at once on
// another thread's trim (0), or once due on another thread's slow path (1);
// its spans in use keep their contents, and it takes its freed span again.
struct BookSharedRuns : BookRuns, ::testing::WithParamInterface<int> {};
TEST_P(BookSharedRuns, OtherLiveThreadsFreeSpansGoBackWithoutTheirCalls) {
  bool by_trim = GetParam() == 0;
  if (by_trim) tune_purge_delay_ms = 1000000;
  std::barrier<> sync(2);
  char *freed = nullptr, *kept = nullptr, *again = nullptr;
  size_t before = 0;
  std::thread other([&] {
    check_init();
    freed = static_cast<char *>(big_malloc(100));
    kept = static_cast<char *>(big_malloc(50));
    memset(freed, 0x31, 100 * kPageSize);
    memset(kept, 0x42, 50 * kPageSize);
    big_free(entry_of(freed));
    before = resident_pages(freed, 100 * kPageSize);
    sync.arrive_and_wait();  // the other thread purges
    sync.arrive_and_wait();
    again = static_cast<char *>(big_malloc(100));
    memset(again, 0x53, 100 * kPageSize);
    EXPECT_EQ(check_cache(), "");
  });
  sync.arrive_and_wait();
  g_purges.calls.clear();
  if (by_trim) {
    book_trim();
  } else {
    g_now += 1500;  // past the delay since the other thread's last call
    big_free(entry_of(big_malloc(1)));
  }
  EXPECT_EQ(before, 100 * kPageSize / kSystemPage);
  EXPECT_EQ(resident_pages(freed, 100 * kPageSize), 1u);
  EXPECT_EQ(std::count(g_purges.calls.begin(), g_purges.calls.end(),
                       std::make_pair(static_cast<void *>(freed + kSystemPage),
                                      100 * kPageSize - kSystemPage)),
            1);
  for (size_t i = 0; i < 50 * kPageSize; i++) ASSERT_EQ(static_cast<uint8_t>(kept[i]), 0x42) << i;
  sync.arrive_and_wait();
  other.join();
  EXPECT_EQ(again, freed);
}
INSTANTIATE_TEST_SUITE_P(TrimOrIdle, BookSharedRuns, ::testing::Values(0, 1));

// An exited thread's free spans wait in its stashed cache: once due, any
// other thread's slow path gives their pages back.
TEST_F(BookRuns, AnExitedThreadsFreeSpansGoBackOnceDue) {
  char *freed = span_left_by_exited_thread(100, 0x31);
  EXPECT_EQ(resident_pages(freed, 100 * kPageSize), 100 * kPageSize / kSystemPage);
  g_now += 500;  // not due yet
  big_free(entry_of(big_malloc(1)));
  EXPECT_EQ(resident_pages(freed, 100 * kPageSize), 100 * kPageSize / kSystemPage);
  g_now += 1000;
  big_free(entry_of(big_malloc(1)));
  EXPECT_EQ(resident_pages(freed, 100 * kPageSize), 1u);
  // The next thread adopts the cache and takes the span again.
  char *again = nullptr;
  on_thread([&] {
    check_init();
    again = static_cast<char *>(big_malloc(100));
    memset(again, 0x53, 100 * kPageSize);
    EXPECT_EQ(check_cache(), "");
  });
  EXPECT_EQ(again, freed);
}

// The same without any span call: a thread served by its class spans gives
// them back on its slow paths once they are due.
TEST_F(BookRuns, AnExitedThreadsFreeSpansGoBackOnClassSlowPathsAlone) {
  char *freed = span_left_by_exited_thread(100, 0x31);
  // Blocks of more spans than the ready list holds, so every round takes
  // its class's slow path again and again.
  std::vector<char *> v(2048);
  auto round = [&v](int fill) {
    for (char *&p : v) {
      p = static_cast<char *>(ysmalloc(200));
      memset(p, fill, 200);
    }
    for (char *p : v) {
      EXPECT_EQ(p[199], static_cast<char>(fill));
      ysfree(p);
    }
  };
  round(1);  // the class's spans are cut: no span call from here on
  g_now += 1500;
  for (int i = 0; i < 20; i++) round(i);
  EXPECT_EQ(resident_pages(freed, 100 * kPageSize), 1u);
  EXPECT_EQ(check_cache(), "");
}

// Threads hand out and release spans (and class blocks) while one more
// thread trims over and over and every slow path purges the others' runs
// (delay 0): no purge may reach a span in use, so every block keeps its
// pattern to its release.
TEST(BookSharedRunsStress, PurgesOfOtherThreadsRunsNeverReachASpanInUse) {
  tune_purge_delay_ms = 0;
  std::atomic<bool> stop{false};
  replacement_counts counts;
  // At least 30 rounds each, however slow the build (sanitizers).
  auto work = [&](uint32_t first) {
    replace_blocks(
        first, 12, 30, stop, counts,
        [](uint32_t r) -> size_t { return r % 4 == 0 ? 20000 + r % 200000 : 270000 + r % 700000; },
        [](int) {});
  };
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < 3; i++) threads.emplace_back(work, 77 + i);
  std::atomic<bool> workers_done{false};
  std::thread trimmer([&] {
    while (!workers_done.load(std::memory_order_relaxed)) book_trim();
  });
  usleep(300000);
  stop = true;
  for (std::thread &t : threads) t.join();
  workers_done = true;
  trimmer.join();
  EXPECT_EQ(counts.spoilt.load(), 0);
  EXPECT_GE(counts.done.load(), 90);
}

TEST(BookHugeCache, ReleasedMappingIsReusedWithinItsBounds) {
  watch_huge_cache(8 << 20);
  char *a = static_cast<char *>(ysmalloc(3 << 20));
  fill(a, 3 << 20, 1);
  ysfree(a);
  size_t maps = g_maps.maps.size();
  // The same length, or one that needs at least half of it: reused.
  char *b = static_cast<char *>(ysmalloc((3 << 20) - 100));
  EXPECT_EQ(b, a);
  EXPECT_EQ(g_maps.maps.size(), maps);
  EXPECT_GE(ys_block_size(b), (3u << 20) - 100);
  ysfree(b);
  char *z = static_cast<char *>(huge_calloc(2 << 20));
  EXPECT_EQ(z, a);
  for (size_t i = 0; i < (2u << 20); i++) ASSERT_EQ(z[i], 0);
  ysfree(z);
  // Much shorter: its front serves, and the rest, long enough for a huge
  // block of its own, stays kept; the pieces join again when released.
  size_t front = (1100000 + kHugePrefix + kSystemPage - 1) & ~(kSystemPage - 1);
  char *c = static_cast<char *>(ysmalloc(1100000));
  EXPECT_EQ(c, a);
  EXPECT_EQ(ys_block_size(c), front - kHugePrefix);
  char *c2 = static_cast<char *>(ysmalloc(1100000));
  EXPECT_EQ(c2, c + front);
  EXPECT_EQ(g_maps.maps.size(), maps);
  fill(c2, 1100000, 3);
  ysfree(c2);
  ysfree(c);
  EXPECT_TRUE(g_maps.unmaps.empty());
  char *whole = static_cast<char *>(ysmalloc(3 << 20));
  EXPECT_EQ(whole, a);
  EXPECT_EQ(g_maps.maps.size(), maps);
  ysfree(whole);
  // Longer than any kept one: the longest shorter one grows (in place or
  // moved), its pages serving again with what they held.
  char *d = static_cast<char *>(ysmalloc(3 << 20));
  EXPECT_EQ(d, a);
  fill(d, 3 << 20, 6);
  ysfree(d);
  char *e0 = static_cast<char *>(ysmalloc(5 << 20));
  ASSERT_NE(e0, nullptr);
  EXPECT_LE(g_maps.maps.size(), maps + 2);  // at most the target of a move
  EXPECT_GE(ys_block_size(e0), 5u << 20);
  for (size_t i = 0; i < (3u << 20); i++)
    ASSERT_EQ(static_cast<uint8_t>(e0[i]),
              static_cast<uint8_t>((reinterpret_cast<uintptr_t>(d) >> 4) + i * 7 + 6));
  ysfree(e0);
  // Beyond the byte bound the oldest kept mappings go.
  char *e = static_cast<char *>(ysmalloc(3 << 20));
  char *f = static_cast<char *>(ysmalloc(3 << 20));
  char *g = static_cast<char *>(ysmalloc(3 << 20));
  ysfree(e);
  ysfree(f);
  ysfree(g);
  size_t kept = huge_cache_expire(true);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 8u << 20);
  // Unused for a quarter of the purge delay: unmapped on the next slow path.
  ysfree(ysmalloc(3 << 20));
  g_now += 200;
  EXPECT_EQ(huge_cache_expire(false), 0u);
  g_now += 100;
  EXPECT_GT(huge_cache_expire(false), 0u);
  EXPECT_EQ(huge_cache_expire(true), 0u);
}

// A request no kept mapping serves maps a longer one and keeps its rest, so
// the next requests map nothing; a failing mapping gives null, and what is
// kept stays as it was.
TEST(BookHugeCache, AMissMapsAChunkWhoseRestServesTheNextRequests) {
  watch_huge_cache(64 << 20);
  char *a = static_cast<char *>(ysmalloc(3 << 20));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(g_maps.maps.size(), 1u);
  EXPECT_EQ(g_maps.maps[0].second, kHugeMapChunk);
  EXPECT_EQ(ys_block_size(a), 3u << 20);
  size_t front = ((3u << 20) + kHugePrefix + kSystemPage - 1) & ~(kSystemPage - 1);
  char *b = static_cast<char *>(huge_calloc(5 << 20));
  EXPECT_EQ(b, a + front);
  for (size_t i = 0; i < (5u << 20); i += 4096) ASSERT_EQ(b[i], 0);
  fill(a, 3 << 20, 1);
  fill(b, 5 << 20, 2);
  EXPECT_EQ(g_maps.maps.size(), 1u);
  // The rest is shorter than what is asked now: no mapping can be had, nor
  // can the rest move to where one could.
  g_maps.fail = true;
  book_os.remap = [](void *, size_t, size_t, void *) -> void * { return nullptr; };
  EXPECT_EQ(ysmalloc(12 << 20), nullptr);
  g_maps.fail = false;
  book_os.remap = book_os_system.remap;
  EXPECT_TRUE(intact(a, 3 << 20, 1));
  EXPECT_TRUE(intact(b, 5 << 20, 2));
  ysfree(a);
  ysfree(b);
  EXPECT_TRUE(g_maps.unmaps.empty());
  // Released, the pieces join: the whole chunk serves at once.
  char *c = static_cast<char *>(ysmalloc(kHugeMapChunk - kHugePrefix));
  EXPECT_EQ(c, a);
  EXPECT_EQ(g_maps.maps.size(), 1u);
  ysfree(c);
  EXPECT_EQ(huge_cache_expire(true), kHugeMapChunk);
}

// Kept mappings that each serve again within the period, but that the
// program never needed all at once, go: what stayed unused over a whole
// period (a quarter of the purge delay) is unmapped, oldest first, and what
// is taken back each time stays.
TEST(BookHugeCache, WhatStaysUnusedOverAPeriodIsUnmapped) {
  watch_huge_cache(256 << 20);
  // Longer than a chunk's cut, so each is a mapping of its own; the blocks
  // kept between them keep them from joining.
  const size_t n = kHugeMapChunk - (1 << 20);
  const int k = 6;
  char *blocks[2 * k];
  for (char *&b : blocks) {
    b = static_cast<char *>(ysmalloc(n));
    ASSERT_NE(b, nullptr);
  }
  for (int i = 0; i < k; i++) ysfree(blocks[2 * i]);
  // Every 50 ms each kept mapping serves once and comes back: never more
  // than one of them is out at a time.
  size_t maps = g_maps.maps.size();
  auto cycle = [&] {
    g_now += 50;
    for (int i = 0; i < k; i++) {
      char *p = static_cast<char *>(ysmalloc(n));
      p[0] = 1;
      ysfree(p);
    }
  };
  for (int step = 0; step < 9; step++) cycle();  // to 450 ms: two periods begun
  EXPECT_TRUE(g_maps.unmaps.empty());
  EXPECT_EQ(g_maps.maps.size(), maps);
  cycle();  // 500 ms: the second period saw five of six unused all along
  EXPECT_EQ(g_maps.unmaps.size(), static_cast<size_t>(k - 1));
  // The one kept serves every request, as one is out at a time.
  for (int step = 0; step < 12; step++) cycle();
  EXPECT_EQ(g_maps.maps.size(), maps);
  EXPECT_EQ(g_maps.unmaps.size(), static_cast<size_t>(k - 1));
  for (int i = 0; i < k; i++) ysfree(blocks[2 * i + 1]);
  huge_cache_expire(true);
}

TEST(BookHugeCache, MappingsAboveTheBoundAreNotKept) {
  tune_large_cache_bytes = 2 << 20;
  use_recording_maps();
  char *a = static_cast<char *>(ysmalloc(3 << 20));
  ysfree(a);
  ASSERT_EQ(g_maps.unmaps.size(), 1u);
  EXPECT_EQ(g_maps.unmaps[0].first, a - kHugePrefix);
}

// A remap hook that fails in place, or always.
int g_remap_mode = 0;  // 0: real, 1: in place fails, 2: every call fails
void *test_remap(void *p, size_t old_len, size_t new_len, void *target) {
  if (g_remap_mode == 2 || (g_remap_mode == 1 && target == nullptr)) return nullptr;
  return book_os_system.remap(p, old_len, new_len, target);
}

struct BookResize : ::testing::TestWithParam<int> {
  void SetUp() override {
    g_remap_mode = GetParam();
    book_os.remap = test_remap;
    check_init();
  }
};

TEST_P(BookResize, HugeBlockGrowsAndShrinksKeepingItsContents) {
  size_t n = 2 << 20;
  char *p = static_cast<char *>(ysmalloc(n));
  fill(p, n, 9);
  char *q = static_cast<char *>(book_try_resize(p, 16 << 20));
  if (GetParam() == 2) {
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(ys_block_size(p), n);
    EXPECT_TRUE(intact(p, n, 9));
    return;
  }
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(in_book_region(q));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % kSystemPage, kHugePrefix);
  EXPECT_EQ(ys_block_size(q), 16u << 20);
  // Room already there serves without a remapping.
  EXPECT_EQ(book_try_resize(q, 12 << 20), q);
  EXPECT_EQ(ys_block_size(q), 16u << 20);
  // Growth by a small step takes room ahead for the next one.
  char *g = static_cast<char *>(book_try_resize(q, 17 << 20));
  ASSERT_NE(g, nullptr);
  EXPECT_GE(ys_block_size(g), (17u << 20) + (8u << 20));
  EXPECT_EQ(book_try_resize(g, 24 << 20), g);
  for (size_t i = 0; i < n; i++)
    ASSERT_EQ(static_cast<uint8_t>(g[i]),
              static_cast<uint8_t>((reinterpret_cast<uintptr_t>(p) >> 4) + i * 7 + 9));
  q = g;
  // The contents moved with the pages; the fill pattern follows the address.
  for (size_t i = 0; i < n; i++)
    ASSERT_EQ(static_cast<uint8_t>(q[i]),
              static_cast<uint8_t>((reinterpret_cast<uintptr_t>(p) >> 4) + i * 7 + 9));
  memset(q + n, 4, (16 << 20) - n);
  // A shrink gives pages back without resizing the mapping.
  char *r = static_cast<char *>(book_try_resize(q, 1500000));
  EXPECT_EQ(r, q);
  EXPECT_EQ(ys_block_size(r), 1500000u);
  EXPECT_EQ(book_try_resize(r, 1000), nullptr);  // small: the caller moves it
  ysfree(r);
}

// A shrink gives back the pages past the new length at once and keeps their
// range for the block, which grows back over it with no call into the
// kernel (every remap here fails in the last case) while other requests are
// served elsewhere; the contents up to the shorter length stay.
TEST_P(BookResize, AShrunkHugeBlockGivesItsPagesBackAndGrowsBackOverThem) {
  watch_huge_cache(64 << 20);
  size_t n = 8 << 20, short_n = 2 << 20;
  char *p = static_cast<char *>(ysmalloc(n));
  ASSERT_NE(p, nullptr);
  memset(p, 7, n);
  char *q = static_cast<char *>(book_try_resize(p, short_n));
  ASSERT_EQ(q, p);
  EXPECT_EQ(ys_block_size(q), short_n);
  size_t past = n - short_n - kSystemPage;
  EXPECT_EQ(resident_pages(q + short_n + kSystemPage, past), 0u);
  size_t bad = 0;
  for (size_t i = 0; i < short_n; i++) bad += q[i] != 7;
  EXPECT_EQ(bad, 0u);
  // A request that another kept range serves leaves the tail alone.
  size_t maps = g_maps.maps.size();
  char *other = static_cast<char *>(ysmalloc(3 << 20));
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other + (3 << 20) <= q || other >= q + n);
  char *g = static_cast<char *>(book_try_resize(q, n - (1 << 20)));
  ASSERT_EQ(g, q);
  EXPECT_GE(ys_block_size(g), n - (1 << 20));
  EXPECT_EQ(g_maps.maps.size(), maps);
  bad = 0;
  for (size_t i = 0; i < short_n; i++) bad += g[i] != 7;
  for (size_t i = short_n + kSystemPage; i < n - (1 << 20); i += kSystemPage) bad += g[i] != 0;
  EXPECT_EQ(bad, 0u);
  memset(g, 8, n - (1 << 20));
  ysfree(other);
  ysfree(g);
  huge_cache_expire(true);
}

TEST_P(BookResize, ReallocOfAHugeBlockFallsBackToMoving) {
  char *p = static_cast<char *>(ysmalloc(2 << 20));
  fill(p, 2 << 20, 5);
  char *q = static_cast<char *>(ysrealloc(p, 6 << 20));
  ASSERT_NE(q, nullptr);
  EXPECT_GE(ys_block_size(q), 6u << 20);
  for (size_t i = 0; i < (2u << 20); i++)
    ASSERT_EQ(static_cast<uint8_t>(q[i]),
              static_cast<uint8_t>((reinterpret_cast<uintptr_t>(p) >> 4) + i * 7 + 5));
  ysfree(q);
}

// A huge block cut from the front of a chunk grows over the rest kept right
// after it, with no call into the kernel (every remap here fails): the kept
// rest shrinks by what the block took, and the pages the block had keep
// their contents. A growth beyond what is kept there falls to the remap.
TEST_P(BookResize, HugeBlockGrowsOverTheKeptRangeAfterIt) {
  watch_huge_cache(64 << 20);
  char *p = static_cast<char *>(ysmalloc(3 << 20));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(g_maps.maps.size(), 1u);
  char *chunk_end = p - kHugePrefix + kHugeMapChunk;
  fill(p, 3 << 20, 6);
  char *q = static_cast<char *>(book_try_resize(p, 4 << 20));
  ASSERT_EQ(q, p);
  size_t usable = ys_block_size(q);
  EXPECT_GE(usable, 4u << 20);
  EXPECT_LE(usable, kHugeMapChunk - kHugePrefix - kHugeSplitRest);
  EXPECT_TRUE(intact(p, 3 << 20, 6));
  memset(q + (3 << 20), 8, usable - (3 << 20));
  // The next block is cut from what stays kept, right after the grown one.
  char *b = static_cast<char *>(ysmalloc(2 << 20));
  EXPECT_EQ(b - kHugePrefix, q - kHugePrefix + ((usable + kHugePrefix + kSystemPage - 1) & ~(kSystemPage - 1)));
  EXPECT_LE(b + (2 << 20), chunk_end);
  EXPECT_EQ(g_maps.maps.size(), 1u);
  EXPECT_TRUE(g_maps.unmaps.empty());
  // b sits right after q now: only a remap can grow q further.
  char *r = static_cast<char *>(book_try_resize(q, usable + (1 << 20)));
  if (GetParam() == 2) {
    EXPECT_EQ(r, nullptr);
    r = q;
  } else {
    ASSERT_NE(r, nullptr);
    EXPECT_GE(ys_block_size(r), usable + (1 << 20));
  }
  EXPECT_TRUE(intact(r, 3 << 20, 6));
  for (size_t i = 3 << 20; i < usable; i += 4096) ASSERT_EQ(r[i], 8);
  ysfree(b);
  ysfree(r);
  huge_cache_expire(true);
}

INSTANTIATE_TEST_SUITE_P(RemapWorksFailsInPlaceOrFails, BookResize, ::testing::Values(0, 1, 2));

// A buffer that realloc walks up and down: once it must move to grow to
// kReallocMapFloor or more it lives in a mapping of its own (outside the
// book region), with room ahead, so the next growth does not move it; it
// stays there while it shrinks to the floor, and below it comes back into
// the books. Its contents survive every step.
TEST(BookReallocMapping, ABufferLivesInAMappingFromTheFloorUp) {
  check_init();
  struct step {
    size_t to;
    bool mapped;
    bool same;  // kept its address
  } steps[] = {
      {100, false, false},          {40000, false, false},
      {kReallocMapFloor, true, false}, {kReallocMapFloor * 2 - 64, true, true},
      {300000, true, false},        {500000, true, true},
      {3 << 20, true, false},       {200000, true, true},
      {kReallocMapFloor, true, true}, {kReallocMapFloor - 100, false, false},
      {5000, false, false},
  };
  char *p = static_cast<char *>(ysmalloc(16));
  ASSERT_NE(p, nullptr);
  size_t n = 16;
  fill(p, n, 3);
  const char *base = p;
  for (const step &s : steps) {
    SCOPED_TRACE(testing::Message() << n << " -> " << s.to);
    char *q = static_cast<char *>(ysrealloc(p, s.to));
    ASSERT_NE(q, nullptr);
    EXPECT_GE(ys_block_size(q), s.to);
    EXPECT_EQ(!in_book_region(q), s.mapped);
    if (s.same) EXPECT_EQ(q, p);
    size_t keep = n < s.to ? n : s.to, bad = 0;
    for (size_t i = 0; i < keep; i++)
      bad += static_cast<uint8_t>(q[i]) != static_cast<uint8_t>((reinterpret_cast<uintptr_t>(base) >> 4) + i * 7 + 3);
    EXPECT_EQ(bad, 0u);
    for (size_t i = keep; i < s.to; i++)
      q[i] = static_cast<char>((reinterpret_cast<uintptr_t>(base) >> 4) + i * 7 + 3);
    p = q;
    n = s.to;
  }
  ysfree(p);
}

TEST_F(BookRuns, WholeSpanGrowsAndShrinksInPlaceOverFreeNeighbours) {
  char *p = static_cast<char *>(ysmalloc(300000));
  ASSERT_EQ(entry_of(p), book_entry(book_of(p), 1));
  fill(p, 300000, 2);
  EXPECT_EQ(book_try_resize(p, 900000), p);
  EXPECT_EQ(entry_of(p)->count, (900000 + kPageSize - 1) / kPageSize);
  EXPECT_EQ(get_span_header(p + 899999), entry_of(p));
  EXPECT_TRUE(intact(p, 300000, 2));
  EXPECT_EQ(ys_block_size(p), entry_of(p)->count * kPageSize);
  EXPECT_EQ(check_cache(), "");
  EXPECT_EQ(book_try_resize(p, 270000), p);
  EXPECT_EQ(entry_of(p)->count, (270000 + kPageSize - 1) / kPageSize);
  EXPECT_EQ(span_counts(8), std::vector<unsigned>{511u - entry_of(p)->count});
  EXPECT_TRUE(intact(p, 270000, 2));
  // A neighbour in use stops growth; other threads never touch the runs.
  void *g = big_malloc(1);
  EXPECT_EQ(book_try_resize(p, 600000), nullptr);
  big_free(entry_of(g));
  void *from_other = p;
  on_thread([&] { from_other = book_try_resize(p, 600000); });
  EXPECT_EQ(from_other, nullptr);
  // Outside the large range the caller moves the block.
  EXPECT_EQ(book_try_resize(p, 1000), nullptr);
  EXPECT_EQ(book_try_resize(p, 2 << 20), nullptr);
  EXPECT_EQ(check_cache(), "");
}

// Blocks never written stay off the resident set: neither the books nor
// their page tables pull in large pages for a thread that does not fill
// them densely.
TEST(BookResidency, UntouchedBlocksStayNonResident) {
  const size_t n = 100000, len = 100 << 10;
  check_init();
  size_t before = resident_bytes();
  std::vector<void *> v;
  v.reserve(n);
  for (size_t i = 0; i < n; i++) {
    void *p = ysmalloc(len);
    ASSERT_NE(p, nullptr);
    v.push_back(p);
    // Stop early rather than fill the machine when the fault is back.
    if (i % 1000 == 0) ASSERT_LT(resident_bytes(), before + (size_t{1} << 30)) << i;
  }
  // Less than one system page per block: the page tables and the list
  // nodes the splits leave at the start of each free remainder.
  EXPECT_LT(resident_bytes(), before + n * kSystemPage);
}

// Books the segment grew by cost nothing until a thread takes one: the pool
// hands them out from the highest down, as linking them would, and none of
// them is written before (each used to be linked through its first page,
// a page and a page table per book at every growth).
TEST(BookResidency, PoolBooksStayUnwrittenUntilAThreadTakesThem) {
  check_init();
  pthread_mutex_lock(&__book_lock);
  ASSERT_EQ(__free_book_list, nullptr);
  ASSERT_LT(fresh_lo, fresh_hi);
  pthread_mutex_unlock(&__book_lock);
  std::vector<book *> taken;
  uintptr_t grown_to = 0;
  // Through the set-up's books and one growth of the pool after them.
  while (taken.size() < 2 * static_cast<size_t>(kPoolGrowthBooks)) {
    pthread_mutex_lock(&__book_lock);
    uintptr_t lo = fresh_lo, hi = fresh_hi;
    pthread_mutex_unlock(&__book_lock);
    for (uintptr_t b = lo; b < hi; b += kBookSize)
      ASSERT_EQ(resident_pages(reinterpret_cast<void *>(b), kPageSize), 0u);
    ASSERT_EQ(trans_book(1), 1);
    book *b = tcache.book_list;
    if (hi > lo) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b), hi - kBookSize);
    } else {
      // The pool was empty: the growth's highest book comes first.
      grown_to = __end_addr.load();
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b), grown_to - kBookSize);
    }
    EXPECT_GT(resident_pages(b, kPageSize), 0u);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), b), 0);
    taken.push_back(b);
  }
  EXPECT_NE(grown_to, 0u);
  EXPECT_EQ(check_cache(), "");
}

// A thread that uses a few pages of its book touches only the page table's
// first system page (entries 0..255): the free span that ends on page 511
// keeps no last entry there. Spans at the book's end still merge and serve.
TEST(BookResidency, AFewSpansTouchOnlyThePageTablesFirstSystemPage) {
  check_init();
  book *b = tcache.book_list;
  ASSERT_NE(b, nullptr);
  const char *second = reinterpret_cast<const char *>(b) + kSystemPage;
  EXPECT_EQ(resident_pages(second, kSystemPage), 0u);
  std::vector<char *> v;
  for (uint64_t n = 1; n <= 8; n++) v.push_back(static_cast<char *>(big_malloc(n)));
  for (char *p : v) big_free(entry_of(p));
  for (int i = 0; i < 64; i++) ysfree(ysmalloc(100));
  EXPECT_EQ(resident_pages(second, kSystemPage), 0u);
  ASSERT_EQ(span_counts(8).size(), 1u);
  uint64_t left = span_counts(8)[0];
  char *front = static_cast<char *>(big_malloc(left - 10));
  char *tail = static_cast<char *>(big_malloc(10));
  ASSERT_EQ(tail, page_n(front, left - 10));
  ASSERT_EQ(book_base(reinterpret_cast<uintptr_t>(tail + 10 * kPageSize - 1)), reinterpret_cast<uintptr_t>(b));
  big_free(entry_of(tail));
  big_free(entry_of(front));
  EXPECT_EQ(span_counts(8), std::vector<unsigned>{static_cast<unsigned>(left)});
  EXPECT_EQ(big_malloc(left), front);
  EXPECT_EQ(check_cache(), "");
}

#ifdef BOOKMALLOC_SO
// VmRSS in KiB of a short program run with env set (e.g. a preload).
long rss_of_program(const char *preload) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    if (preload)
      setenv("LD_PRELOAD", preload, 1);
    else
      unsetenv("LD_PRELOAD");
    execl("/bin/grep", "grep", "VmRSS", "/proc/self/status", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fd[1]);
  char buf[256] = {};
  ssize_t got = read(fd[0], buf, sizeof buf - 1);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long kb = -1;
  if (got > 0) sscanf(buf, "VmRSS: %ld", &kb);
  return kb;
}

TEST(BookResidency, APreloadedProgramStartsSmall) {
  long plain = rss_of_program(nullptr);
  long preloaded = rss_of_program(BOOKMALLOC_SO);
  ASSERT_GT(plain, 0);
  ASSERT_GT(preloaded, 0);
  EXPECT_LT(preloaded - plain, 2048) << plain << " KiB without, " << preloaded << " KiB with";
}
#endif

}  // namespace
