// The production profile's thread-cache side (book_alloc_production): blocks
// released by other threads go home to the cache whose books hold them,
// also after that cache's thread has exited; class spans whose blocks are
// all free go back to the page runs; no block is ever handed out twice
// while blocks travel between threads that come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include <sys/mman.h>

#include "book_alloc/book_internal.h"
#include "book_test_util.h"

using namespace book_test;

namespace {

uintptr_t region_bytes() { return __end_addr.load() - __start_addr.load(); }

std::vector<void *> allocate(size_t n, size_t count, uint32_t tag) {
  std::vector<void *> v;
  for (size_t i = 0; i < count; i++) {
    void *p = ysmalloc(n);
    EXPECT_NE(p, nullptr);
    fill(p, n, tag);
    v.push_back(p);
  }
  return v;
}

// Checks every block's pattern and releases it; the number spoilt.
int release(const std::vector<void *> &v, size_t n, uint32_t tag) {
  int bad = 0;
  for (void *p : v) {
    bad += !intact(p, n, tag);
    ysfree(p);
  }
  return bad;
}

TEST(BookFreesGoHome, OtherThreadsReleasesAreReusedByTheOwner) {
  ASSERT_TRUE(kFreesGoHome);
  const size_t sizes[] = {16, 100, 1000, 5000, 70000, 300000};
  for (size_t n : sizes) {
    const size_t count = std::max<size_t>(8, (4u << 20) / n);
    std::vector<void *> first = allocate(n, count, 1);
    uintptr_t grown = 0;
    for (int round = 0; round < 12; round++) {
      std::vector<void *> v = round == 0 ? first : allocate(n, count, 1);
      if (round == 1) {
        // Most of what came home is handed out again.
        std::set<void *> before(first.begin(), first.end());
        size_t again = 0;
        for (void *p : v) again += before.count(p);
        EXPECT_GE(again, count / 2) << n;
        grown = region_bytes();
      }
      int bad = 0;
      std::thread([&] { bad = release(v, n, 1); }).join();
      EXPECT_EQ(bad, 0) << n;
    }
    // Without the way home each round would take new books.
    EXPECT_EQ(region_bytes(), grown) << n;
  }
}

TEST(BookFreesGoHome, ProducerConsumerStaysBoundedByWhatIsLive) {
  check_init();
  uintptr_t start = region_bytes();
  constexpr size_t kRing = 4096;
  std::vector<std::atomic<void *>> ring(kRing);
  std::vector<size_t> sizes(kRing);
  std::atomic<size_t> head{0}, tail{0};
  const size_t total = 600000;
  std::atomic<int> bad{0};
  std::thread producer([&] {
    std::mt19937 rng(7);
    for (size_t i = 0; i < total; i++) {
      while (head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire) == kRing)
        std::this_thread::yield();
      size_t n = 1 + rng() % 1024;
      void *p = ysmalloc(n);
      fill(p, n < 64 ? n : 64, static_cast<uint32_t>(i));
      size_t slot = head.load(std::memory_order_relaxed) % kRing;
      sizes[slot] = n;
      ring[slot].store(p, std::memory_order_relaxed);
      head.fetch_add(1, std::memory_order_release);
    }
  });
  std::thread consumer([&] {
    for (size_t i = 0; i < total; i++) {
      while (tail.load(std::memory_order_acquire) == head.load(std::memory_order_acquire))
        std::this_thread::yield();
      size_t slot = i % kRing;
      void *p = ring[slot].load(std::memory_order_relaxed);
      size_t n = sizes[slot];
      if (!intact(p, n < 64 ? n : 64, static_cast<uint32_t>(i))) bad++;
      ysfree(p);
      tail.fetch_add(1, std::memory_order_release);
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(bad.load(), 0);
  // At most 4096 blocks of up to 1 KiB are live at once; 300 MiB went
  // through. Kept away from home they would need about 75 books.
  EXPECT_LE(region_bytes() - start, 24 * MiB);
}

TEST(BookFreesGoHome, ReleasesToAnExitedThreadReachItsAdopter) {
  check_init();
  std::vector<void *> blocks;
  on_thread([&] { blocks = allocate(200, 20000, 2); });
  uintptr_t grown = region_bytes();
  int bad = 0;
  on_thread([&] { bad = release(blocks, 200, 2); });
  EXPECT_EQ(bad, 0);
  // The next thread adopts the exited cache and gets its blocks back.
  std::set<void *> before(blocks.begin(), blocks.end());
  size_t again = 0;
  on_thread([&] {
    for (void *p : allocate(200, 20000, 3)) again += before.count(p);
  });
  EXPECT_GE(again, 19000u);
  EXPECT_EQ(region_bytes(), grown);
}

// Releases into another cache's span travel in chains; none is left behind
// in a releasing thread that ends, or that only releases and never allocates.
TEST(BookFreesGoHome, EveryGatheredReleaseArrives) {
  check_init();
  struct shape {
    size_t size;
    int count;
  } shapes[] = {{1000, 10}, {100, 300}, {16, 300}, {16, 3000}, {40000, 3}};
  for (const shape &sh : shapes) {
    std::vector<void *> v = allocate(sh.size, sh.count, 8);
    span_header *h = get_span_header(v.back());
    std::map<span_header *, int> sent;
    for (void *p : v) sent[get_span_header(p)]++;
    std::map<span_header *, int> before;
    for (auto &[s, n] : sent) before[s] = span_nfree(s);
    int bad = 0;
    std::thread([&] { bad = release(v, sh.size, 8); }).join();
    EXPECT_EQ(bad, 0);
    collect_remote();
    // Each span's free list grew by exactly what was released into it; but
    // a current span of large blocks, some never cut, whose cut blocks all
    // came back went back to the page runs whole.
    for (auto &[s, n] : sent) {
      if (s->kind == kKindWhole) {
        EXPECT_EQ(s->mark, kMarkFree) << sh.size;
        EXPECT_GE(sh.size, kPurgedBlock);
        continue;
      }
      EXPECT_EQ(span_nfree(s) - before[s], n) << sh.size;
    }
    EXPECT_EQ(h->kind, sh.size < kPurgedBlock ? class_size_id(sh.size) : kKindWhole);
  }
}

TEST(BookClassSpans, WhollyFreeSpansServeOtherClasses) {
  check_init();
  struct phase {
    size_t n;
    bool remote;
  } phases[] = {{1024, false}, {2048, false}, {512, true}, {4096, true}, {144, false}};
  const size_t bytes = 48 * MiB;
  uintptr_t after_first = 0;
  for (const phase &ph : phases) {
    std::vector<void *> v = allocate(ph.n, bytes / ph.n, 4);
    if (after_first == 0) after_first = region_bytes();
    int bad = 0;
    if (ph.remote)
      std::thread([&] { bad = release(v, ph.n, 4); }).join();
    else
      bad = release(v, ph.n, 4);
    EXPECT_EQ(bad, 0);
    // Remote releases come home at the owner's next slow path.
    if (ph.remote) ysfree(ysmalloc(ph.n + 1));
  }
  // Every class reused the spans the one before gave back; a class span that
  // never returned would leave each phase's 48 MiB behind.
  EXPECT_LE(region_bytes() - after_first, 16 * MiB);
}

// The wholly free class spans a cache keeps for classes it may use again go
// back to the page runs before it takes another book, so that other
// classes' spans come from them first.
TEST(BookClassSpans, KeptEmptySpansGoBackBeforeAnotherBook) {
  check_init();
  const int c = class_size_id(48);
  const size_t k = span_blocks(c);
  const size_t spans = kKeptEmptyClassPages / class_span_pages(c);
  std::vector<void *> v = allocate(48, spans * k + 1, 14);
  // All but the current span's block; the warm span's releases go to the
  // ready list, so the others fall wholly free and are kept.
  std::set<span_header *> emptied;
  for (size_t i = 0; i + 1 < v.size(); i++) emptied.insert(get_span_header(v[i]));
  EXPECT_EQ(release(std::vector<void *>(v.begin(), v.end() - 1), 48, 14), 0);
  ASSERT_GT(tside.empty_pages, 0u);
  const size_t books = chain_books().size();
  std::vector<void *> big;
  while (chain_books().size() == books && big.size() < 100000) big.push_back(ysmalloc(2048));
  ASSERT_GT(chain_books().size(), books);
  size_t kept = 0;
  for (span_header *h : emptied) kept += h->kind == c && span_nfree(h) == k;
  EXPECT_EQ(kept, 0u);
  for (void *p : big) ysfree(p);
  ysfree(v.back());
}

TEST(BookClassSpans, TrimGivesBackEveryWhollyFreeSpan) {
  check_init();
  std::vector<void *> v = allocate(100, 3000, 5);
  span_header *h = get_span_header(v[0]);
  EXPECT_EQ(release(v, 100, 5), 0);
  EXPECT_EQ(h->kind, 6);
  book_trim();
  // Every span of the class, the current one too, went back to the runs.
  EXPECT_GT(h->kind, kMaxClassKind);
  for (int i = 0; i < kSpanLists; i++)
    for (block_node *n : list_nodes(&tcache.span_lists[i]))
      EXPECT_TRUE(entry_of(n)->mark != 0);
  void *p = ysmalloc(100);
  ASSERT_NE(p, nullptr);
  ysfree(p);
}

// The span that was hot before the hot one (warm) takes its releases onto
// its class's ready list, whose blocks come back first; once it is given
// back it takes none: a block of whatever span its pages serve next must
// reach that span, not the old class's ready list.
TEST(BookClassSpans, TheWarmSpanTakesReleasesUntilItIsGivenBack) {
  check_init();
  // Wholly free spans of 16-byte blocks up to what a cache keeps, so that
  // the next wholly free span goes back to the page runs at once.
  const int c16 = class_size_id(16);
  std::vector<void *> keep16 = allocate(16, (kKeptEmptyClassPages / class_span_pages(c16) + 2) * span_blocks(c16), 1);
  const int c = class_size_id(48);
  const size_t k = span_blocks(c);
  std::vector<void *> x = allocate(48, k, 2);  // span X, cut whole
  void *in_y = ysmalloc(48);                    // span Y: hot; X warm
  span_header *hx = get_span_header(x[0]);
  ASSERT_NE(get_span_header(in_y), hx);
  ASSERT_EQ(tside.warm.len, k * 48);
  EXPECT_EQ(release(keep16, 16, 1), 0);
  ASSERT_EQ(tside.empty_pages, kKeptEmptyClassPages);

  // X's releases by this thread come back first, from the ready list.
  std::vector<void *> half(x.begin(), x.begin() + k / 2);
  EXPECT_EQ(release(half, 48, 2), 0);
  std::set<void *> released(half.begin(), half.end());
  for (size_t i = 0; i < half.size(); i++) {
    x[i] = ysmalloc(48);
    EXPECT_EQ(released.count(x[i]), 1u) << i;
    fill(x[i], 48, 2);
  }
  EXPECT_EQ(hx->kind, c);

  // Released by another thread, X's blocks reach its own list at this
  // thread's next slow path: wholly free, it goes back, and stops being warm.
  int bad = 0;
  std::thread([&] { bad = release(x, 48, 2); }).join();
  EXPECT_EQ(bad, 0);
  // A large block's slow path, which makes no span hot.
  uintptr_t x_lo = reinterpret_cast<uintptr_t>(page_of(hx));
  void *large = ysmalloc(300000);
  fill(large, 300000, 3);
  EXPECT_NE(hx->kind, c);
  EXPECT_TRUE(tside.warm.len == 0 || tside.warm.lo != x_lo);

  // X's pages serve other blocks now (the large one, spans of 1024-byte
  // blocks); none of them, released, comes back as a 48-byte block.
  std::vector<void *> big;
  for (size_t i = 0; i < 2 * k; i++) {
    void *p = ysmalloc(1024);
    fill(p, 1024, 3);
    big.push_back(p);
  }
  EXPECT_TRUE(intact(large, 300000, 3));
  ysfree(large);
  for (size_t i = 0; i < big.size(); i += 2) ysfree(big[i]);
  std::vector<void *> more = allocate(48, 2 * k, 4);
  for (void *p : more) EXPECT_EQ(get_span_header(p)->kind, c) << p;
  EXPECT_EQ(release(more, 48, 4), 0);
  for (size_t i = 1; i < big.size(); i += 2) {
    EXPECT_TRUE(intact(big[i], 1024, 3)) << i;
    ysfree(big[i]);
  }
  ysfree(in_y);
}

// Spans with free blocks are taken in the order they gained their first
// one, so that a refill finds the span that had longest to gather more; the
// order holds as the list empties and fills again.
TEST(BookClassSpans, RefillsTakeTheSpanListedLongestFirst) {
  check_init();
  const size_t n = 1024;
  const size_t k = span_blocks(class_size_id(n));
  // Spans 0..3 cut whole, span 4 current (hot), span 3 warm.
  std::vector<void *> v = allocate(n, 4 * k + 1, 7);
  span_header *spans[5];
  for (size_t s = 0; s < 5; s++) spans[s] = get_span_header(v[s * k]);
  for (size_t s = 0; s < 4; s++)
    for (size_t i = 1; i < k; i++) ASSERT_EQ(get_span_header(v[s * k + i]), spans[s]);
  ASSERT_NE(spans[4], spans[3]);
  // Two blocks each of spans 1, 0, 2, in that order.
  const size_t order[] = {1, 0, 2};
  std::map<span_header *, std::set<void *>> freed;
  for (size_t s : order)
    for (size_t i = 0; i < 2; i++) {
      void *p = v[s * k + i];
      EXPECT_TRUE(intact(p, n, 7));
      ysfree(p);
      freed[spans[s]].insert(p);
      v[s * k + i] = nullptr;
    }
  // The current span's uncut blocks come first.
  std::vector<void *> rest = allocate(n, k - 1, 8);
  for (void *p : rest) EXPECT_EQ(get_span_header(p), spans[4]);
  auto take = [&](size_t s) {
    for (size_t i = 0; i < 2; i++) {
      void *p = ysmalloc(n);
      EXPECT_EQ(freed[spans[s]].count(p), 1u) << "span " << s << " block " << i;
      fill(p, n, 8);
      rest.push_back(p);
    }
  };
  for (size_t s : order) take(s);
  // The list emptied (span 2 is hot now, span 0 warm: their releases go to
  // the ready list); span 3 joins it alone, then span 1 after it.
  for (size_t s : {size_t{3}, size_t{1}}) {
    freed[spans[s]].clear();
    for (size_t i = 2; i < 4; i++) {
      void *p = v[s * k + i];
      ysfree(p);
      freed[spans[s]].insert(p);
      v[s * k + i] = nullptr;
    }
  }
  take(3);
  take(1);
  EXPECT_EQ(release(rest, n, 8), 0);
  for (void *p : v)
    if (p != nullptr) EXPECT_TRUE(intact(p, n, 7));
  for (void *p : v) ysfree(p);
}

// Spans that fall wholly free leave the partial list at once when the cache
// keeps all the empty spans it may, from the middle and from the end; the
// rest keep their order and the list takes new spans at its end.
TEST(BookClassSpans, SpansLeavingThePartialListKeepTheOthersInOrder) {
  check_init();
  const int c16 = class_size_id(16);
  std::vector<void *> keep16 =
      allocate(16, (kKeptEmptyClassPages / class_span_pages(c16) + 2) * span_blocks(c16), 1);
  const size_t n = 1024;
  const int c = class_size_id(n);
  const size_t k = span_blocks(c);
  // Spans 0..5 cut whole, span 6 current, span 5 warm.
  std::vector<void *> v = allocate(n, 6 * k + 1, 7);
  span_header *spans[7];
  for (size_t s = 0; s < 7; s++) spans[s] = get_span_header(v[s * k]);
  EXPECT_EQ(release(keep16, 16, 1), 0);
  ASSERT_EQ(tside.empty_pages, kKeptEmptyClassPages);
  std::map<span_header *, std::set<void *>> freed;
  auto free_blocks = [&](size_t s, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      void *p = v[s * k + i];
      EXPECT_TRUE(intact(p, n, 7));
      ysfree(p);
      freed[spans[s]].insert(p);
      v[s * k + i] = nullptr;
    }
  };
  free_blocks(0, 0, 2);
  free_blocks(1, 0, 2);
  free_blocks(2, 0, 2);
  free_blocks(1, 2, k);  // wholly free in the middle: back to the page runs
  EXPECT_NE(spans[1]->kind, c);
  free_blocks(3, 0, 2);
  free_blocks(3, 2, k);  // wholly free at the end
  EXPECT_NE(spans[3]->kind, c);
  free_blocks(4, 0, 2);
  std::vector<void *> rest = allocate(n, k - 1, 8);  // the current span's uncut blocks
  for (size_t s : {size_t{0}, size_t{2}, size_t{4}})
    for (size_t i = 0; i < 2; i++) {
      void *p = ysmalloc(n);
      EXPECT_EQ(freed[spans[s]].count(p), 1u) << "span " << s << " block " << i;
      fill(p, n, 8);
      rest.push_back(p);
    }
  EXPECT_EQ(release(rest, n, 8), 0);
  for (void *p : v)
    if (p != nullptr) {
      EXPECT_TRUE(intact(p, n, 7));
      ysfree(p);
    }
}

// Trim gives the kernel what free blocks of large classes hold beyond their
// link, even while their spans still hold live blocks.
TEST(BookClassSpans, TrimPurgesTheInsideOfLargeFreeBlocks) {
  check_init();
  const size_t n = 60000;  // 64 KiB blocks, two to a span
  std::vector<void *> v = allocate(n, 40, 6);
  for (size_t i = 1; i < v.size(); i += 2) {
    ASSERT_TRUE(intact(v[i], n, 6));
    ysfree(v[i]);
  }
  book_trim();
  const size_t sys = 4096;
  for (size_t i = 0; i < v.size(); i++) {
    if (i % 2 == 0) {
      EXPECT_TRUE(intact(v[i], n, 6)) << i;  // live blocks keep their contents
      continue;
    }
    // Every system page after the first of the free block is gone.
    uintptr_t lo = (reinterpret_cast<uintptr_t>(v[i]) + sys) & ~(sys - 1);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(v[i]) + idx_to_size[class_size_id(n)]) & ~(sys - 1);
    std::vector<unsigned char> res((hi - lo) / sys);
    ASSERT_EQ(mincore(reinterpret_cast<void *>(lo), hi - lo, res.data()), 0);
    size_t resident = 0;
    for (unsigned char r : res) resident += r & 1;
    EXPECT_EQ(resident, 0u) << i;
  }
  // The purged blocks are handed out again as usual.
  std::vector<void *> again = allocate(n, 20, 7);
  EXPECT_EQ(release(again, n, 7), 0);
}

// Resident system pages of the free blocks v[1], v[3], ... past their first.
size_t resident_inside(const std::vector<void *> &v, size_t n) {
  const size_t sys = 4096;
  size_t resident = 0;
  for (size_t i = 1; i < v.size(); i += 2) {
    uintptr_t lo = (reinterpret_cast<uintptr_t>(v[i]) + sys) & ~(sys - 1);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(v[i]) + idx_to_size[class_size_id(n)]) & ~(sys - 1);
    std::vector<unsigned char> res((hi - lo) / sys);
    EXPECT_EQ(mincore(reinterpret_cast<void *>(lo), hi - lo, res.data()), 0);
    for (unsigned char r : res) resident += r & 1;
  }
  return resident;
}

// A trim in one thread reaches the caches of the other live threads on
// their next slow path: their wholly free spans go back and their large
// free blocks are purged.
TEST(BookClassSpans, TrimReachesOtherThreadsOnTheirNextSlowPath) {
  tune_purge_delay_ms = -1;  // nothing purged by age
  const size_t n = 60000;
  std::vector<void *> v;
  std::vector<void *> small;
  std::barrier<> sync(2);
  size_t before = 0, after = 0, trimmed_at_once = 0;
  span_header *empty_span = nullptr;
  int empty_kind = -1, kind_after = -1;
  std::thread other([&] {
    v = allocate(n, 40, 11);
    for (size_t i = 1; i < v.size(); i += 2) ysfree(v[i]);
    // A wholly free span of 48-byte blocks that is not current.
    small = allocate(48, 2 * span_blocks(class_size_id(48)), 12);
    empty_span = get_span_header(small.front());
    empty_kind = empty_span->kind;
    for (size_t i = 0; i < span_blocks(class_size_id(48)); i++) ysfree(small[i]);
    before = resident_inside(v, n);
    sync.arrive_and_wait();  // the trim
    sync.arrive_and_wait();
    trimmed_at_once = resident_inside(v, n);
    void *p = ysmalloc(5000);  // the first of its class: a slow path
    after = resident_inside(v, n);
    kind_after = empty_span->kind;
    ysfree(p);
    for (size_t i = 0; i < v.size(); i += 2) EXPECT_TRUE(intact(v[i], n, 11)) << i;
    for (size_t i = span_blocks(class_size_id(48)); i < small.size(); i++) EXPECT_TRUE(intact(small[i], 48, 12));
  });
  sync.arrive_and_wait();
  book_trim();
  sync.arrive_and_wait();
  other.join();
  EXPECT_GT(before, 0u);
  EXPECT_EQ(trimmed_at_once, before);  // the other cache is its thread's alone
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(empty_kind, class_size_id(48));
  EXPECT_NE(kind_after, empty_kind);  // the span went back to the page runs
}

// Resident system pages among those blocks v of n bytes lie on.
size_t resident_pages_of(const std::vector<void *> &v, size_t n) {
  const uintptr_t sys = 4096;
  std::set<uintptr_t> pages;
  for (void *p : v) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (uintptr_t q = a & ~(sys - 1); q < a + n; q += sys) pages.insert(q);
  }
  size_t resident = 0;
  for (uintptr_t q : pages) {
    unsigned char r = 0;
    EXPECT_EQ(mincore(reinterpret_cast<void *>(q), sys, &r), 0);
    resident += r & 1;
  }
  return resident;
}

// Blocks one thread made and another released, with both threads gone, are
// given back by a trim: whether they were released after their owner
// exited (they wait on the stashed cache's remote list) or before (they
// came home as the owner exited).
TEST(BookClassSpans, TrimGivesBackWhatCachesOfExitedThreadsHold) {
  tune_purge_delay_ms = -1;  // nothing purged by age
  struct shape {
    size_t n;
    int count;
    bool owner_first;  // the owner exits before the releases
  } shapes[] = {{1000, 8000, true}, {10000, 800, true}, {100000, 80, true}, {10000, 800, false}};
  for (const shape &sh : shapes) {
    SCOPED_TRACE(sh.n);
    SCOPED_TRACE(sh.owner_first);
    std::vector<void *> v;
    std::barrier<> sync(2);
    std::thread owner([&] {
      v = allocate(sh.n, sh.count, 13);
      if (sh.owner_first) return;
      sync.arrive_and_wait();  // made
      sync.arrive_and_wait();  // released
    });
    if (sh.owner_first)
      owner.join();
    else
      sync.arrive_and_wait();
    size_t made = resident_pages_of(v, sh.n);
    int bad = 0;
    std::thread([&] { bad = release(v, sh.n, 13); }).join();
    if (!sh.owner_first) {
      sync.arrive_and_wait();
      owner.join();
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GE(made, sh.count * sh.n / 4096);
    book_trim();
    // A free span keeps the system page that holds its link.
    EXPECT_LE(resident_pages_of(v, sh.n), made / 4);
  }
}

// Free blocks of large classes that stay free over a purge period give
// their pages back on the owner's own slow paths, without a trim.
TEST(BookClassSpans, IdleLargeFreeBlocksAreSweptWithoutATrim) {
  tune_purge_delay_ms = 0;  // every look at the clock sweeps
  const size_t n = 60000;
  std::vector<void *> v = allocate(n, 40, 9);
  for (size_t i = 1; i < v.size(); i += 2) ysfree(v[i]);
  // Slow paths of an unrelated class: every fresh 16-byte block is one.
  std::vector<void *> small = allocate(16, 1000, 10);
  EXPECT_EQ(resident_inside(v, n), 0u);
  for (size_t i = 0; i < v.size(); i += 2) EXPECT_TRUE(intact(v[i], n, 9)) << i;
  EXPECT_EQ(release(small, 16, 10), 0);
}

// The span a class of large blocks hands out from leaves the class once
// none of its blocks is in use: at once when the last of them comes back to
// its own list, or at the next sweep when some wait on the ready list or
// were never cut, so no class holds a span of idle blocks.
TEST(BookClassSpans, AnIdleCurrentSpanOfLargeBlocksLeavesItsClass) {
  check_init();
  const size_t n = 20000;  // 20 KiB blocks, four to a span
  const int c = class_size_id(n);
  std::vector<void *> v = allocate(n, span_blocks(c), 1);
  span_header *h = get_span_header(v[0]);
  for (void *p : v) ASSERT_EQ(get_span_header(p), h);
  ASSERT_EQ(tside.slots[c].cur, h);
  void *other = ysmalloc(100);  // another class's span is now the hot one
  EXPECT_EQ(release(v, n, 1), 0);
  EXPECT_EQ(tside.slots[c].cur, nullptr);
  // Kept wholly free: the class takes it again before any other span.
  void *again = ysmalloc(n);
  EXPECT_EQ(get_span_header(again), h);
  ysfree(other);

  // Current again and hot: its blocks come back to the ready list, where
  // no release counts them.
  ysfree(again);
  ysfree(ysmalloc(n));
  span_header *cur = tside.slots[c].cur;
  ASSERT_NE(cur, nullptr);
  tune_purge_delay_ms = 0;  // every look at the clock sweeps
  std::vector<void *> small = allocate(16, 1000, 2);  // slow paths of another class
  EXPECT_EQ(tside.slots[c].cur, nullptr);
  EXPECT_EQ(span_head_of(page_of(cur))->mark, kMarkFree);  // back in the page runs
  EXPECT_EQ(release(small, 16, 2), 0);
  std::vector<void *> more = allocate(n, 8, 3);
  EXPECT_EQ(release(more, n, 3), 0);
}

// A span of large blocks of which only some were ever cut leaves its class
// as soon as the last cut block is free, however that block comes back:
// released by its own thread onto the span's list, by another thread, or
// onto the ready list while the span is hot, before another class's span
// becomes the hot one. No sweep runs meanwhile; the class then cuts a fresh
// span.
struct BookIdleCut : ::testing::TestWithParam<int> {};

TEST_P(BookIdleCut, ASpanWithUncutBlocksLeavesOnceItsCutOnesAreFree) {
  check_init();
  tune_purge_delay_ms = 1 << 30;  // no sweep
  const size_t n = 40000;         // two to a span
  const int c = class_size_id(n);
  ASSERT_EQ(span_blocks(c), 2u);
  std::vector<void *> v = allocate(n, 1, 4);
  span_header *h = get_span_header(v[0]);
  ASSERT_EQ(tside.slots[c].cur, h);
  ASSERT_EQ(tside.slots[c].left, 1u);
  void *small = nullptr;
  switch (GetParam()) {
    case 0:  // its own thread, onto the span's list
      small = ysmalloc(100);
      EXPECT_EQ(release(v, n, 4), 0);
      break;
    case 1:  // another thread, home through the remote list
      small = ysmalloc(100);
      on_thread([&] { EXPECT_EQ(release(v, n, 4), 0); });
      ysfree(ysmalloc(100));
      ysfree(small);
      small = ysmalloc(5000);  // slow paths collect what came home
      break;
    case 2:  // onto the ready list while hot, then another class is hot
      EXPECT_EQ(release(v, n, 4), 0);
      EXPECT_EQ(tside.slots[c].cur, h);
      small = ysmalloc(100);
      break;
  }
  EXPECT_EQ(tside.slots[c].cur, nullptr);
  // Back in the page runs, whole (or already serving another class there).
  EXPECT_TRUE(h->mark == kMarkFree || h->kind != c);
  std::vector<void *> more = allocate(n, 3, 6);
  EXPECT_NE(tside.slots[c].cur, nullptr);
  EXPECT_EQ(release(more, n, 6), 0);
  ysfree(small);
}

INSTANTIATE_TEST_SUITE_P(OwnRemoteOrReady, BookIdleCut, ::testing::Values(0, 1, 2));

// Every live block, so that a block handed out twice shows at once.
struct live_set {
  std::mutex m;
  std::unordered_set<void *> blocks;
  std::atomic<int> twice{0};
  void add(void *p) {
    std::lock_guard<std::mutex> g(m);
    if (!blocks.insert(p).second) twice++;
  }
  void drop(void *p) {
    std::lock_guard<std::mutex> g(m);
    blocks.erase(p);
  }
};

struct item {
  void *p;
  size_t n;
  uint32_t tag;
};

TEST(BookFreesGoHome, ChurnWithRemoteReleasesNeverHandsOutABlockTwice) {
  live_set live;
  std::mutex pm;
  std::vector<item> passed;  // blocks waiting for another thread to release
  std::atomic<int> bad{0};
  auto worker = [&](unsigned first) {
    std::mt19937 rng(first);
    std::vector<item> mine;
    for (int i = 0; i < 3000; i++) {
      unsigned r = rng() % 100;
      size_t n = r < 85 ? 1 + rng() % 1024 : r < 97 ? 1025 + rng() % 40000 : 262145 + rng() % 300000;
      item it{ysmalloc(n), n, static_cast<uint32_t>(rng())};
      if (it.p == nullptr) {
        bad++;
        continue;
      }
      live.add(it.p);
      fill(it.p, std::min<size_t>(n, 256), it.tag);
      mine.push_back(it);
      if (rng() % 2 == 0) {
        size_t k = rng() % mine.size();
        item x = mine[k];
        mine[k] = mine.back();
        mine.pop_back();
        if (!intact(x.p, std::min<size_t>(x.n, 256), x.tag)) bad++;
        live.drop(x.p);
        ysfree(x.p);
      }
      if (rng() % 8 == 0) {
        // Release some of what other threads passed on.
        std::vector<item> take;
        {
          std::lock_guard<std::mutex> g(pm);
          for (int j = 0; j < 16 && !passed.empty(); j++) {
            take.push_back(passed.back());
            passed.pop_back();
          }
        }
        for (const item &x : take) {
          if (!intact(x.p, std::min<size_t>(x.n, 256), x.tag)) bad++;
          live.drop(x.p);
          ysfree(x.p);
        }
      }
    }
    // Most of what is left goes to other threads; the rest stays live past
    // this thread's exit.
    std::lock_guard<std::mutex> g(pm);
    passed.insert(passed.end(), mine.begin(), mine.end());
  };
  for (int round = 0; round < 8; round++) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) ts.emplace_back(worker, 100 * round + t);
    for (auto &t : ts) t.join();
  }
  for (const item &x : passed) {
    if (!intact(x.p, std::min<size_t>(x.n, 256), x.tag)) bad++;
    live.drop(x.p);
    ysfree(x.p);
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(live.twice.load(), 0);
}

// Trims run while threads come and go, each releasing blocks that threads
// before it made (their caches stashed, adopted, or trimmed meanwhile by the
// trimmer, which borrows them): every block keeps its pattern and none is
// handed out twice.
TEST(BookFreesGoHome, TrimsWhileCachesAreStashedAndAdoptedHandNothingOutTwice) {
  live_set live;
  std::mutex pm;
  std::vector<item> passed;
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::thread trimmer([&] {
    std::vector<item> held;
    std::mt19937 rng(5);
    while (!stop.load()) {
      // The trimmer has a cache of its own, lent out during each trim.
      size_t n = 1 + rng() % 3000;
      item it{ysmalloc(n), n, static_cast<uint32_t>(rng())};
      live.add(it.p);
      fill(it.p, std::min<size_t>(n, 256), it.tag);
      held.push_back(it);
      book_trim();
      if (held.size() > 64) {
        item x = held.front();
        held.erase(held.begin());
        bad += !intact(x.p, std::min<size_t>(x.n, 256), x.tag);
        live.drop(x.p);
        ysfree(x.p);
      }
    }
    for (const item &x : held) {
      bad += !intact(x.p, std::min<size_t>(x.n, 256), x.tag);
      live.drop(x.p);
      ysfree(x.p);
    }
  });
  auto worker = [&](unsigned first) {
    std::mt19937 rng(first);
    std::vector<item> take, mine;
    {
      std::lock_guard<std::mutex> g(pm);
      take.swap(passed);
    }
    for (int i = 0; i < 1500; i++) {
      size_t n = rng() % 10 == 0 ? 1025 + rng() % 60000 : 1 + rng() % 1024;
      item it{ysmalloc(n), n, static_cast<uint32_t>(rng())};
      live.add(it.p);
      fill(it.p, std::min<size_t>(n, 256), it.tag);
      mine.push_back(it);
      if (!take.empty() && rng() % 2 == 0) {
        item x = take.back();
        take.pop_back();
        bad += !intact(x.p, std::min<size_t>(x.n, 256), x.tag);
        live.drop(x.p);
        ysfree(x.p);
      }
    }
    std::lock_guard<std::mutex> g(pm);
    passed.insert(passed.end(), take.begin(), take.end());
    passed.insert(passed.end(), mine.begin(), mine.end());
  };
  for (int round = 0; round < 10; round++) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++) ts.emplace_back(worker, 10 * round + t);
    for (auto &t : ts) t.join();
  }
  stop = true;
  trimmer.join();
  for (const item &x : passed) {
    bad += !intact(x.p, std::min<size_t>(x.n, 256), x.tag);
    live.drop(x.p);
    ysfree(x.p);
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(live.twice.load(), 0);
}

// One thread releases the blocks of more caches than it keeps boxes for:
// first half of each cache's blocks one cache after another, so that boxes
// fill and go home as packets (with 16-byte blocks only there is no room in
// a packet, so chains of one), then the rest interleaved, so that boxes
// change owner, and what is left goes home at the thread's exit. Every owner
// then takes back exactly what was released into each of its spans, and
// hands each block out once.
TEST(BookFreesGoHome, ReleasesGatheredForManyOwnersArriveExactly) {
  struct shape {
    std::vector<size_t> sizes;
    int count;  // blocks per owner
  } shapes[] = {{{16}, 200}, {{16, 48, 1000}, 150}, {{2000, 16, 16, 16}, 64}, {{3000}, 40}};
  const int owners = 2 * kOutboxes + 3;
  for (const shape &sh : shapes) {
    std::vector<std::vector<item>> blocks(owners);
    std::barrier<> sync(owners + 1);
    std::atomic<int> bad{0}, twice{0};
    std::vector<std::thread> ts;
    for (int o = 0; o < owners; o++)
      ts.emplace_back([&, o] {
        std::map<span_header *, int> sent, before;
        for (int i = 0; i < sh.count; i++) {
          size_t n = sh.sizes[i % sh.sizes.size()];
          item it{ysmalloc(n), n, static_cast<uint32_t>(o * 1000 + i)};
          fill(it.p, n, it.tag);
          blocks[o].push_back(it);
          sent[get_span_header(it.p)]++;
        }
        for (auto &[s, k] : sent) before[s] = span_nfree(s);
        sync.arrive_and_wait();  // the releaser runs
        sync.arrive_and_wait();
        collect_remote();
        for (auto &[s, k] : sent)
          if (span_nfree(s) - before[s] != k) bad++;
        // Each block comes back once.
        std::set<void *> again;
        for (int i = 0; i < sh.count; i++) {
          void *p = ysmalloc(blocks[o][i].n);
          twice += !again.insert(p).second;
        }
        for (void *p : again) ysfree(p);
      });
    sync.arrive_and_wait();
    std::thread([&] {
      auto release_one = [&](const item &it) {
        bad += !intact(it.p, it.n, it.tag);
        ysfree(it.p);
      };
      int half = sh.count / 2;
      for (int o = 0; o < owners; o++)
        for (int i = 0; i < half; i++) release_one(blocks[o][i]);
      for (int i = half; i < sh.count; i++)
        for (int o = 0; o < owners; o++) release_one(blocks[o][i]);
    }).join();
    sync.arrive_and_wait();
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0) << sh.sizes[0];
    EXPECT_EQ(twice.load(), 0) << sh.sizes[0];
  }
}

}  // namespace
