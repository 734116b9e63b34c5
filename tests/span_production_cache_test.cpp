// The span allocator's production profile on the small side: cache limits
// that grow within a budget, the flush of half a full list grouped by pool,
// releases that never wait for a busy pool (its return list), thread exit,
// and blocks passed between threads, with the counting equation
// nblocks = nfree + cached + in use checked over every span involved.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "span_test_util.h"

using namespace span_test;

namespace {

static_assert(PRODUCTION_PROFILE && BATCHED_RETURNS && CACHE_GROWS, "this program links the production profile");

int limit_of(int c) { return lcache.limits.of[c]; }

int class_most(int c) { return cache_most_limit(c); }

void expect_heap_sound() {
  const char *why = span_debug_check();
  EXPECT_EQ(why, nullptr) << why;
}

void *return_list(small_pool *pool) { return __atomic_load_n(&pool->returned.head, __ATOMIC_ACQUIRE); }

// Counts, per span, the blocks the calling thread caches and the blocks in
// `live`, and checks nblocks = nfree + both for every span that has any out.
void expect_counting_equation(const std::vector<char *> &live) {
  std::map<span *, int> out;
  for (char *p : live) out[span_of(p)]++;
  for (int c = 0; c < CLASS_SLOTS; c++) {
    ASSERT_EQ(list_length(&lcache.lists[c]), lcache.counts[c]) << c;
    ASSERT_LE(lcache.counts[c], limit_of(c)) << c;
    for (list_node *n = lcache.lists[c].next; n != &lcache.lists[c]; n = n->next) out[span_of(n)]++;
  }
  for (auto &[s, count] : out) ASSERT_EQ(s->nblocks, s->nfree + count) << "span " << s;
  for (small_pool *pool : pools())
    if (pool->ready) {
      EXPECT_LE(pool->returned.nspares, pool->returned.keep);
      EXPECT_LE(pool->returned.keep, POOL_SPARE_MOST);
      EXPECT_EQ(list_length(&pool->returned.spares), pool->returned.nspares);
    }
  expect_heap_sound();
}

// Once the calling thread has given its cache back, every pool's class lists
// are empty: each span whose blocks all came back left its pool for the page
// heap.
void expect_every_span_back() {
  span_cache_trim();
  for (small_pool *pool : pools()) {
    EXPECT_EQ(return_list(pool), nullptr);
    if (!pool->ready) continue;
    EXPECT_EQ(pool->returned.nspares, 0) << "trim gives the pools' spare spans back";
    EXPECT_TRUE(list_empty(&pool->returned.spares));
    for (int c = 0; c < CLASS_COUNT; c++) EXPECT_TRUE(list_empty(&pool->cls_lists[c])) << "class " << c;
  }
  expect_heap_sound();
}

// Each class in a thread of its own: the mosts of large classes add up past
// one thread's budget, and a thread's refills never take budget back.
TEST(ProductionCache, LimitsGrowToTheClassMostAndFlushKeepsHalf) {
  struct Case {
    size_t n;
    int c;
  } cases[] = {{64, 3}, {16, 0}, {1000, 64}, {4000, 250}};  // 1000 and 4000: blocks of 1040 and 4016
  for (const Case &k : cases) {
    ASSERT_EQ((int)small_class_of((k.n - 1) >> 4), k.c) << k.n;
    std::thread([&k] {
      int most = class_most(k.c);
      std::vector<char *> blocks;
      for (int i = 0; i < 3 * most; i++) {
        char *p = (char *)mem_malloc(k.n);
        ASSERT_NE(p, nullptr);
        memset(p, 0x33, k.n);
        blocks.push_back(p);
      }
      EXPECT_EQ(limit_of(k.c), most) << "refills grow the limit too";
      std::vector<char *> spare;  // empties the cache, so the count starts at 0
      while (lcache.counts[k.c] > 0) spare.push_back((char *)mem_malloc(k.n));
      for (int i = 0; i < most; i++) mem_free(blocks[i]);
      EXPECT_EQ(lcache.counts[k.c], most) << "up to the limit every release stays cached";
      mem_free(blocks[most]);
      EXPECT_EQ(lcache.counts[k.c], most / 2) << "one release past the limit sends back the older half";
      for (int i = most + 1; i < 3 * most; i++) {
        ASSERT_EQ((unsigned char)blocks[i][k.n - 1], 0x33);
        mem_free(blocks[i]);
      }
      EXPECT_LE(lcache.counts[k.c], most);
      EXPECT_GE(lcache.counts[k.c], most / 2);
      EXPECT_LE(lcache.limits.bytes, CACHE_THREAD_BUDGET);
      expect_counting_equation(spare);
      for (char *p : spare) mem_free(p);
    }).join();
  }
}

// Limits beyond each class's free share (its start at least) stay within the
// thread's budget however many classes grow.
TEST(ProductionCache, LimitsStayWithinTheThreadBudget) {
  // Every request size of the small path, so every class it has (a bucket
  // that shares a larger class's blocks is no class and keeps no limit).
  auto used = [](int c) { return c < 251 && (int)small_class_of((size_t)c) == c; };
  std::vector<char *> live;
  for (int c = 0; c < 251; c++) {
    size_t n = (size_t)(c + 1) * 16;
    int k = (int)small_class_of((size_t)c);
    for (int i = 0; i < 2 * class_most(k); i++) live.push_back((char *)mem_malloc(n));
  }
  for (char *p : live) mem_free(p);
  size_t sum = 0;
  for (int c = 0; c < CLASS_COUNT; c++) {
    EXPECT_GE(limit_of(c), used(c) ? cache_start_limit(c) : 0);
    EXPECT_LE(limit_of(c), used(c) ? cache_most_limit(c) : 0);
    sum += (size_t)limit_of(c) * (c + 1) * 16;
  }
  EXPECT_EQ(sum, lcache.limits.bytes);
  size_t shares = 0;
  for (int c = 0; c < 251; c++)
    if (used(c)) shares += (size_t)cache_free_limit(c) * (c + 1) * 16;
  EXPECT_LE(sum, CACHE_THREAD_BUDGET + shares);
  expect_counting_equation({});
}

// Once classes of large blocks have spent the thread's budget, a class of
// small blocks grows to its free share, enough for a round of its requests,
// and no further while they stay in use. Once they have had no refill or
// overflow for CACHE_IDLE_EPOCHS epochs of 16 refills, its overflow takes
// their limits back to exactly their free share (their blocks beyond it back
// to their spans), never a class still in use, and it grows to its most;
// unless more than CACHE_ACTIVE_MOST classes are in use.
TEST(ProductionCache, SmallClassesGrowToTheirFreeShareOnceTheBudgetIsSpent) {
  // Rounds of `count` blocks of n (0: twice its class's most).
  auto cycle = [](size_t n, int rounds, int count = 0) {
    std::vector<char *> blocks;
    for (int r = 0; r < rounds; r++) {
      char *first = (char *)mem_malloc(n);
      ASSERT_NE(first, nullptr);
      if (count == 0) count = 2 * class_most(span_of(first)->cls);
      blocks.push_back(first);
      for (int i = 1; i < count; i++) {
        char *p = (char *)mem_malloc(n);
        ASSERT_NE(p, nullptr);
        memset(p, 0x6b, n);
        blocks.push_back(p);
      }
      for (char *p : blocks) {
        if (p != first) ASSERT_EQ((unsigned char)p[n - 1], 0x6b);
        mem_free(p);
      }
      blocks.clear();
    }
  };
  // One refill of the class of n: it stays in use.
  auto touch = [](size_t n) {
    std::vector<char *> out{(char *)mem_malloc(n)};
    int k = span_of(out[0])->cls;
    while (lcache.counts[k] > 0) out.push_back((char *)mem_malloc(n));
    out.push_back((char *)mem_malloc(n));
    for (char *p : out) mem_free(p);
    return k;
  };
  const size_t n = 64;
  const int c = (int)small_class_of((n - 1) >> 4);
  ASSERT_LT(cache_free_limit(c), class_most(c));
  // Classes of large blocks spend the budget in a few refills each, so they
  // are still in use when the small class starts: the first, of the smallest
  // blocks (the lowest class, which a take-back looks at first), grows to
  // half the budget or more, so no budget freed later lets it grow further;
  // each next one grows as far as what is left lets it (one doubling a
  // refill), until less than the small class's first doubling past its
  // share is left.
  auto grow = [&](size_t m, size_t until) {
    int k = touch(m);
    for (int before = 0; before != limit_of(k) && (size_t)limit_of(k) * class_block_size(k) < until;) {
      before = limit_of(k);
      touch(m);
    }
  };
  std::vector<size_t> large;
  for (size_t m : {2000, 8000, 6000, 5000, 4000, 3000}) {
    if (lcache.limits.bytes + 2 * (size_t)cache_free_limit(c) * n > CACHE_THREAD_BUDGET) break;
    grow(m, large.empty() ? CACHE_THREAD_BUDGET / 2 : SIZE_MAX);
    large.push_back(m);
  }
  ASSERT_GT(lcache.limits.bytes + 2 * (size_t)cache_free_limit(c) * n, CACHE_THREAD_BUDGET)
      << "the budget is spent: it refuses the first doubling past the free share";
  std::map<int, int> held;  // class of each large size: its limit
  std::map<int, size_t> size_of;
  for (int r = 0; r < 4; r++) {
    for (size_t m : large) {
      int k = touch(m);
      if (r == 0) held[k] = limit_of(k), size_of[k] = m;
      EXPECT_EQ(limit_of(k), held[k]) << "a class in use keeps its limit";
    }
    // Twice the share: the releases overflow it, in fewer refills than the
    // idle span.
    cycle(n, 1, 2 * cache_free_limit(c));
    EXPECT_EQ(limit_of(c), cache_free_limit(c)) << "round " << r;
  }
  std::vector<int> beyond;  // classes holding budget past their free share, lowest first
  for (auto &[k, limit] : held)
    if (limit > cache_free_limit(k)) beyond.push_back(k);
  ASSERT_GE(beyond.size(), 2u);
  const int in_use = beyond[0];  // the first the take-back looks at
  // Many classes in use at once besides: the thread keeps every limit, however
  // long the large classes have been idle.
  std::set<int> busy;
  std::vector<size_t> busy_sizes;
  for (size_t m = 96; (int)busy.size() <= CACHE_ACTIVE_MOST; m += 16) {
    int k = (int)small_class_of((m - 1) >> 4);
    if (k != c && busy.insert(k).second) busy_sizes.push_back(m);
  }
  for (int r = 0; r < 6; r++) {
    for (size_t m : busy_sizes) touch(m);
    cycle(n, 1, 2 * cache_free_limit(c));
  }
  EXPECT_EQ(limit_of(c), cache_free_limit(c)) << "a thread working over many classes keeps their limits";
  for (auto &[k, limit] : held) EXPECT_EQ(limit_of(k), limit) << "class " << k;
  for (int r = 0; r < 12; r++) {  // rounds of twice its limit: in_use stays in use
    touch(size_of[in_use]);
    cycle(n, 1, 2 * limit_of(c));
  }
  EXPECT_EQ(limit_of(c), class_most(c)) << "idle classes' budget taken back";
  EXPECT_EQ(limit_of(in_use), held[in_use]) << "never from a class in use";
  int taken = 0;
  size_t sum = 0;
  for (int k = 0; k < CLASS_SLOTS; k++) sum += (size_t)limit_of(k) * class_block_size(k);
  EXPECT_EQ(sum, lcache.limits.bytes);
  for (int k : beyond)
    if (limit_of(k) != held[k]) {
      EXPECT_EQ(limit_of(k), cache_free_limit(k)) << "class " << k;
      taken++;
    }
  EXPECT_GT(taken, 0);
  expect_counting_equation({});
  expect_every_span_back();
}

// One flush may hold blocks of several pools: each goes back to its own.
// Blocks of a pool that is busy wait on its return list; the release does
// not wait, and the holder's unlock gives them back.
TEST(ProductionCache, FlushGroupsByPoolAndNeverWaitsForABusyPool) {
  mem_free(mem_malloc(1));  // set-up
  std::vector<small_pool *> v = pools();
  if (v.size() < 2) GTEST_SKIP() << "one pool only";
  // Blocks from the back pool (every other pool busy), then from the front.
  auto take_from = [&](small_pool *from, std::vector<char *> *out) {
    for (small_pool *p : v)
      if (p != from) pthread_mutex_lock(&p->mutex);
    in_thread([&] {
      for (int i = 0; i < 500; i++) out->push_back((char *)mem_malloc(48));
      cache_flush_all();  // the refills' leftovers go back to `from`
    });
    for (small_pool *p : v)
      if (p != from) pool_unlock(p);
  };
  std::vector<char *> back_blocks, front_blocks;
  take_from(v.back(), &back_blocks);
  take_from(v.front(), &front_blocks);
  for (char *p : back_blocks) ASSERT_EQ(span_of(p)->owner, v.back());
  for (char *p : front_blocks) ASSERT_EQ(span_of(p)->owner, v.front());
  // A thread releases them all, interleaved, while the back pool is busy.
  pthread_mutex_lock(&v.back()->mutex);
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    for (size_t i = 0; i < 500; i++) {
      mem_free(back_blocks[i]);
      mem_free(front_blocks[i]);
    }
    cache_flush_all();
    done = true;
  });
  for (int i = 0; i < 200 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "a release waited for a busy pool";
  EXPECT_NE(return_list(v.back()), nullptr);
  // The front pool's blocks went back at once: its spans of the class are
  // whole again and have left it.
  EXPECT_EQ(return_list(v.front()), nullptr);
  EXPECT_TRUE(list_empty(&v.front()->cls_lists[2]));
  pool_unlock(v.back());
  releaser.join();
  EXPECT_EQ(return_list(v.back()), nullptr);
  expect_every_span_back();
}

// The by-class entries for a face: a thread not set up (its limits are 0)
// is sent to the slow path, which sets it up; then they use the cache.
TEST(ProductionCache, ByClassEntriesSendAThreadNotSetUpToTheSlowPath) {
  char *p = (char *)mem_malloc(100);
  in_thread([p] {
    EXPECT_FALSE(span_cache_block(p, 6));
    mem_free(p);  // sets the thread up; p, of a class it never used, goes back to its span
    EXPECT_EQ(span_cached_block(6), nullptr);
    char *q = (char *)mem_malloc(100);  // a refill
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(span_cache_block(q, 6));
    EXPECT_EQ(span_cached_block(6), q);
    EXPECT_TRUE(span_cache_block(q, 6));
    span_thread_exit();
  });
  expect_heap_sound();
}

// Threads set up one after another start their refills at different pools.
TEST(ProductionCache, ThreadsRefillFromTheirOwnPools) {
  mem_free(mem_malloc(1));  // set-up
  size_t n = pools().size();
  if (n < 2) GTEST_SKIP() << "one pool only";
  std::set<small_pool *> owners;
  for (size_t t = 0; t < n; t++) in_thread([&] { owners.insert(span_of(mem_malloc(64))->owner); });
  EXPECT_EQ(owners.size(), n) << "each thread's first refill from its own pool";
}

// Producers allocate and fill blocks that consumers check and release; no
// address is handed out twice while live, and once every thread has ended
// (and this one has flushed) every span is back in the page heap.
TEST(ProductionCache, BlocksFreedByOtherThreadsComeBack) {
  constexpr int producers = 3, consumers = 3, per_producer = 40000;
  std::mutex m;
  std::set<char *> live;
  bool twice = false, damaged = false;
  std::vector<char *> queue;
  std::atomic<int> producing{producers};
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; t++)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < per_producer; i++) {
        size_t n = i % 7 == 0 ? 1 + rng() % 3000 : 64;
        char *p = (char *)mem_malloc(n);
        memset(p, (int)((uintptr_t)p >> 4), n < 64 ? n : 64);
        std::lock_guard<std::mutex> g(m);
        if (!live.insert(p).second) twice = true;
        queue.push_back(p);
      }
      span_thread_exit();
      producing--;
    });
  for (int t = 0; t < consumers; t++)
    threads.emplace_back([&] {
      for (;;) {
        char *p = nullptr;
        {
          std::lock_guard<std::mutex> g(m);
          if (!queue.empty()) {
            p = queue.back();
            queue.pop_back();
            live.erase(p);
          } else if (producing == 0) {
            break;
          }
        }
        if (p == nullptr) continue;
        if (p[0] != (char)((uintptr_t)p >> 4)) damaged = true;
        mem_free(p);
      }
      span_thread_exit();
    });
  for (std::thread &t : threads) t.join();
  EXPECT_FALSE(twice) << "a live block was handed out again";
  EXPECT_FALSE(damaged);
  expect_every_span_back();
}

// A thread's exit gives back every class it cached, in batches; blocks of
// its spans released later by others, some onto a busy pool's return list,
// are not lost.
TEST(ProductionCache, ThreadExitGivesEveryClassBack) {
  std::vector<char *> kept;
  in_thread([&] {
    std::vector<char *> freed;
    for (int c = 0; c < 251; c += 5)
      for (int i = 0; i < 300; i++) {
        char *p = (char *)mem_malloc((size_t)(c + 1) * 16);
        (i % 3 == 0 ? kept : freed).push_back(p);
      }
    for (char *p : freed) mem_free(p);
    span_thread_exit();
    mem_free(large_malloc(5));  // a 6-page span the thread keeps
    size_t free_before = __atomic_load_n(&mpool.free_pages, __ATOMIC_RELAXED);
    span_thread_exit();
    EXPECT_EQ(__atomic_load_n(&mpool.free_pages, __ATOMIC_RELAXED), free_before + 6)
        << "the thread's kept large span goes back to the heap";
    for (int c = 0; c < CLASS_SLOTS; c++) {
      EXPECT_EQ(lcache.counts[c], 0);
      EXPECT_TRUE(list_empty(&lcache.lists[c]));
      EXPECT_EQ(limit_of(c), 0);
    }
    EXPECT_EQ(lcache.limits.bytes, 0u);
    expect_counting_equation(kept);
  });
  std::vector<small_pool *> v = pools();
  for (small_pool *p : v) pthread_mutex_lock(&p->mutex);
  in_thread([&] {
    for (char *p : kept) mem_free(p);
    span_thread_exit();
  });
  for (small_pool *p : v) pool_unlock(p);
  expect_every_span_back();
}

// Threads that end without any call of their own give their caches back
// (the allocator's exit key), so nothing stays cached by a dead thread.
TEST(ProductionCache, EndedThreadsLeaveNothingCached) {
  for (int t = 0; t < 50; t++)
    in_thread([t] {
      std::vector<void *> v;
      for (int i = 0; i < 300; i++) v.push_back(mem_malloc(1 + (size_t)(i * 7 + t) % 2000));
      v.push_back(mem_malloc(5 * PAGE_SIZE));  // a large span the thread keeps once freed
      for (void *p : v) mem_free(p);
    });
  expect_every_span_back();
}

// Random sizes and lifetimes in one thread, through growth and flushes.
TEST(ProductionCache, CountingEquationHoldsThroughAMixedRun) {
  std::mt19937 rng(777);
  std::vector<char *> live;
  for (int step = 0; step < 60000; step++) {
    if (live.empty() || rng() % 5 < 3) {
      size_t n = rng() % 4 == 0 ? 1 + rng() % 4016 : 1 + rng() % 128;
      live.push_back((char *)mem_malloc(n));
    } else {
      size_t i = rng() % live.size();
      mem_free(live[i]);
      live[i] = live.back();
      live.pop_back();
    }
  }
  std::vector<char *> small;
  for (char *p : live)
    if (span_of(p)->cls >= 0) small.push_back(p);  // blocks of a class, whatever its pages
  expect_counting_equation(small);
  for (char *p : live) mem_free(p);
  expect_every_span_back();
}

}  // namespace

// Requests above the small path up to MEDIUM_LIMIT get blocks of medium
// classes: the smallest class that holds the request, cut from a span of the
// class's pages owned by a pool, 8 bytes past a 16-byte boundary; one byte
// more than the last class is a large span again.
TEST(ProductionMedium, RequestsGetTheSmallestClassThatHoldsThem) {
  struct Case {
    size_t n;
    int i;  // index into MEDIUM_SIZES, -1: a large span
  } cases[] = {{4017, 0},  {4104, 0},  {4112, 0},   {4113, 1},        {8200, 4},
               {8208, 4},  {8209, 5},  {16392, 8},  {32776, 12},      {MEDIUM_LIMIT, 12},
               {MEDIUM_LIMIT + 1, -1}, {65536, -1}};
  for (const Case &k : cases) {
    char *p = (char *)mem_malloc(k.n);
    ASSERT_NE(p, nullptr) << k.n;
    EXPECT_EQ((uintptr_t)p % 16, 8u) << k.n;
    span *s = span_of(p);
    memset(p, 0x5a, k.n);
    if (k.i < 0) {
      EXPECT_EQ(s->cls, -1) << k.n;
      EXPECT_GE(span_usable_size(p), k.n);
    } else {
      EXPECT_EQ(s->cls, FIRST_MEDIUM_CLASS + k.i) << k.n;
      EXPECT_EQ(s->pages, MEDIUM_PAGES[k.i]) << k.n;
      EXPECT_NE(s->owner, nullptr) << k.n;
      EXPECT_EQ(span_usable_size(p), (size_t)MEDIUM_SIZES[k.i]) << k.n;
      EXPECT_EQ(span_of(p + k.n - 1), s) << "the whole block lies in its span";
      EXPECT_EQ(mem_realloc(p, (size_t)MEDIUM_SIZES[k.i]), p) << "grown within its block in place";
    }
    mem_free(p);
  }
  expect_heap_sound();
}

// Medium blocks of one class fill a span before the next is cut, keep their
// bytes while their neighbours come and go (across threads too), and once
// all are back and the cache trimmed every medium span has left its pool for
// the page heap.
TEST(ProductionMedium, BlocksShareSpansAndAllComeBack) {
  for (int i = 0; i < MEDIUM_TABLE; i++) {
    const size_t n = (size_t)MEDIUM_SIZES[i];
    std::vector<char *> v;
    for (int j = 0; j < 3 * (int)((MEDIUM_PAGES[i] * PAGE_SIZE - SPAN_HEADER_SIZE) / n) + 5; j++) {
      char *p = (char *)mem_malloc(n - 8);
      ASSERT_NE(p, nullptr);
      memset(p, (int)(j & 0xff), n - 8);
      v.push_back(p);
    }
    std::set<span *> spans;
    for (char *p : v) spans.insert(span_of(p));
    EXPECT_LE(spans.size(), v.size() / (size_t)span_of(v[0])->nblocks + 2) << "spans are filled, class " << i;
    expect_counting_equation(v);
    auto intact = [&](size_t j) {
      for (size_t b = 0; b < n - 8; b++)
        if ((unsigned char)v[j][b] != (unsigned char)(j & 0xff)) return false;
      return true;
    };
    const size_t half = v.size() / 2;
    in_thread([&] {  // the back half released by another thread
      for (size_t j = half; j < v.size(); j++) {
        ASSERT_TRUE(intact(j)) << j;
        mem_free(v[j]);
      }
    });
    for (size_t j = 0; j < half; j++) {
      ASSERT_TRUE(intact(j)) << j;
      mem_free(v[j]);
    }
  }
  expect_every_span_back();
  for (small_pool *pool : pools()) {
    if (!pool->ready) continue;
    for (int i = 0; i < MEDIUM_TABLE; i++) {
      EXPECT_TRUE(list_empty(&pool->cls_lists[FIRST_MEDIUM_CLASS + i])) << "medium class " << i;
      EXPECT_EQ(pool->returned.empties[FIRST_MEDIUM_CLASS + i], 0);
    }
  }
}

// A trim gives back the whole pages inside the free blocks of part-used
// medium spans, behind each block's link; the blocks in use keep their bytes
// and the freed ones serve again.
TEST(ProductionMedium, TrimGivesBackThePagesInsideFreeBlocks) {
  constexpr int i = 9;  // 20,496-byte blocks, three to a span
  const size_t n = (size_t)MEDIUM_SIZES[i];
  auto resident = [](uintptr_t from, uintptr_t to) {
    std::vector<unsigned char> v((to - from) / PAGE_SIZE);
    EXPECT_EQ(mincore((void *)from, to - from, v.data()), 0);
    int pages = 0;
    for (unsigned char c : v) pages += c & 1;
    return pages;
  };
  auto inner = [&](char *b, uintptr_t *from, uintptr_t *to) {
    *from = ((uintptr_t)b + 16 + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
    *to = ((uintptr_t)b + n) & ~(uintptr_t)(PAGE_SIZE - 1);
  };
  std::vector<char *> v;
  for (int j = 0; j < 48; j++) {
    char *p = (char *)mem_malloc(n);
    ASSERT_NE(p, nullptr);
    memset(p, j + 1, n);
    v.push_back(p);
  }
  ASSERT_EQ(span_of(v[0])->cls, FIRST_MEDIUM_CLASS + i);
  ASSERT_GE(span_of(v[0])->nblocks, 3);
  for (size_t j = 1; j < v.size(); j += 2) mem_free(v[j]);  // every span stays part-used
  for (size_t j = 1; j < v.size(); j += 2) {
    uintptr_t from, to;
    inner(v[j], &from, &to);
    ASSERT_GT(resident(from, to), 0) << "freed, not yet given back";
  }
  span_trim();
  expect_heap_sound();
  for (size_t j = 0; j < v.size(); j++) {
    uintptr_t from, to;
    inner(v[j], &from, &to);
    if (j % 2) {
      EXPECT_EQ(resident(from, to), 0) << j;
    } else {
      for (size_t b = 0; b < n; b++) ASSERT_EQ((unsigned char)v[j][b], (unsigned char)(j + 1)) << j;
    }
  }
  std::vector<char *> again;
  for (size_t j = 1; j < v.size(); j += 2) {
    char *p = (char *)mem_malloc(n);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5a, n);
    again.push_back(p);
  }
  for (char *p : again) {
    for (size_t b = 0; b < n; b++) ASSERT_EQ((unsigned char)p[b], 0x5a);
    mem_free(p);
  }
  for (size_t j = 0; j < v.size(); j += 2) mem_free(v[j]);
  expect_every_span_back();
}

// A small class whose blocks would leave much of one page uncut (2 KiB and a
// face's word: one block a page) is cut from spans of several pages; such
// classes and the medium ones are refilled from a few pools per class
// (CLASS_HOME_SHARDS) whatever the threads, while a one-page class is
// refilled from each thread's home pool.
TEST(ProductionMedium, ClassesOfSeveralPagesHaveOnePoolEach) {
  struct Case {
    size_t n;
    bool several;
  } cases[] = {{2056, true}, {1400, true}, {4104, true}, {20000, true}, {64, false}, {1032, false}, {3900, false}};
  for (const Case &k : cases) {
    char *mine = (char *)mem_malloc(k.n);
    char *theirs = nullptr;
    in_thread([&] { theirs = (char *)mem_malloc(k.n); });
    // Threads enough to use every shard twice over.
    std::vector<char *> more(2 * CLASS_HOME_SHARDS);
    for (char *&p : more) in_thread([&] { p = (char *)mem_malloc(k.n); });
    span *s = span_of(mine), *t = span_of(theirs);
    ASSERT_GE(s->cls, 0) << k.n;
    EXPECT_EQ(s->pages, class_pages(s->cls)) << k.n;
    EXPECT_EQ(s->pages > 1, k.several) << k.n;
    std::set<small_pool *> owners{s->owner, t->owner};
    for (char *p : more) owners.insert(span_of(p)->owner);
    for (char *p : more) mem_free(p);
    if (k.several) {
      EXPECT_LE(owners.size(), (size_t)CLASS_HOME_SHARDS) << k.n << ": a few pools for the class";
      EXPECT_GT((size_t)s->nblocks * class_block_size(s->cls), (size_t)s->pages * PAGE_SIZE * 7 / 8)
          << k.n << ": at most an eighth of the span uncut";
    } else if (s_pool_num_s > 1) {
      EXPECT_NE(s->owner, t->owner) << k.n << ": each thread's home pool";
    }
    memset(mine, 1, k.n);
    memset(theirs, 2, k.n);
    mem_free(theirs);
    mem_free(mine);
  }
  expect_every_span_back();
}

// With every new mapping failing and the bump region spent, a medium request
// that no cached block or free span can serve gives null and leaves the
// blocks already out as they were; once mappings work again it is served.
TEST(ProductionMedium, RequestThatCannotGetASpanGivesNullAndKeepsOtherBlocks) {
  char *held = (char *)mem_malloc(6000);
  ASSERT_NE(held, nullptr);
  memset(held, 0x6c, 6000);
  span_trim();  // nothing cached, nothing free to reuse
  char *old = abandon_bump();
  os_test.map_fail_after = 0;
  EXPECT_EQ(mem_malloc(20000), nullptr) << "no span for a fresh class";
  os_test.map_fail_after = -1;
  restore_bump(old);
  char *p = (char *)mem_malloc(20000);
  ASSERT_NE(p, nullptr);
  memset(p, 1, 20000);
  for (int i = 0; i < 6000; i++) ASSERT_EQ(held[i], 0x6c);
  mem_free(p);
  mem_free(held);
  expect_heap_sound();
}

// Small requests share a few classes, four to each doubling above 128
// bytes: each request of 1..SMALL_LIMIT bytes gets a block of its bucket's
// class that holds it and wastes at most a quarter and 16 bytes, and the
// blocks of one class come from spans of that class, so a release caches
// each block on the list its requests take from.
TEST(ProductionCache, RequestsShareFewClassesThatHoldThem) {
  std::set<int> classes;
  std::vector<char *> held;
  for (size_t n = 1; n <= SMALL_LIMIT; n++) {
    char *p = (char *)mem_malloc(n);
    ASSERT_NE(p, nullptr) << n;
    span *s = span_of(p);
    int c = (int)small_class_of((n - 1) >> 4);
    ASSERT_EQ(s->cls, c) << n;
    size_t room = class_block_size(c);
    ASSERT_GE(room, n);
    ASSERT_LE(room, n + n / 4 + 16) << n;
    ASSERT_EQ(span_usable_size(p), room) << n;
    memset(p, (int)(n & 0xff), n);
    classes.insert(c);
    held.push_back(p);
  }
  EXPECT_LE(classes.size(), 29u) << "8 classes to 128 bytes, 4 a doubling to 4 KiB, the top one";
  for (size_t n = 1; n <= SMALL_LIMIT; n++) {
    char *p = held[n - 1];
    for (size_t i = 0; i < n; i++) ASSERT_EQ((unsigned char)p[i], (unsigned char)(n & 0xff)) << n;
  }
  for (char *p : held) mem_free(p);
  expect_counting_equation({});
  expect_every_span_back();
}

// A thread that only releases blocks of a class (made by another thread)
// keeps no more of them than the class's release limit (a few times its
// start, within its free share), which its overflows grow to: the rest go
// back to their spans in batches, where the thread that allocates finds
// them again. A thread that also allocates the class grows its limit past
// it.
TEST(ProductionCache, AThreadThatOnlyReleasesKeepsItsReleaseLimit) {
  const size_t n = 64;
  const int c = (int)small_class_of((n - 1) >> 4);
  ASSERT_GT(cache_release_limit(c), cache_start_limit(c));
  ASSERT_LT(cache_release_limit(c), class_most(c));
  std::vector<char *> blocks;
  for (int i = 0; i < 4 * class_most(c); i++) {
    blocks.push_back((char *)mem_malloc(n));
    memset(blocks.back(), 0x5a, n);
  }
  int most_kept = 0, limit = 0, grown = 0;
  in_thread([&] {
    for (char *p : blocks) {
      for (size_t i = 0; i < n; i++) ASSERT_EQ((unsigned char)p[i], 0x5a);
      mem_free(p);
      if (lcache.counts[c] > most_kept) most_kept = lcache.counts[c];
    }
    limit = limit_of(c);
    // Allocating and releasing in turns, the same thread's limit grows.
    std::vector<char *> mine;
    for (int round = 0; round < 8; round++) {
      for (int i = 0; i < 4 * cache_release_limit(c); i++) mine.push_back((char *)mem_malloc(n));
      for (char *p : mine) mem_free(p);
      mine.clear();
    }
    grown = limit_of(c);
    cache_flush_all();
  });
  EXPECT_EQ(limit, cache_release_limit(c));
  EXPECT_LE(most_kept, cache_release_limit(c));
  EXPECT_GT(most_kept, cache_release_limit(c) / 2) << "the limit grew as the thread released";
  EXPECT_GT(grown, cache_release_limit(c));
  expect_counting_equation({});
  expect_every_span_back();
}

// The first block a thread releases of a class it has not used goes back to
// its span, not to the thread's next request: blocks made side by side by
// one thread and handed to several do not keep those threads writing to one
// cache line. The thread's own blocks after that are cached as usual.
TEST(ProductionCache, AFirstReleaseOfAnUnusedClassGoesBackToItsSpan) {
  const size_t n = 16;
  const int c = (int)small_class_of((n - 1) >> 4);
  char *handed[4];
  for (char *&p : handed) {
    p = (char *)mem_malloc(n);
    memset(p, 0x21, n);
  }
  for (char *given : handed) {
    in_thread([&] {
      mem_free(given);
      EXPECT_EQ(lcache.counts[c], 0) << "the block is back on its span";
      EXPECT_EQ(limit_of(c), cache_start_limit(c));
      char *mine = (char *)mem_malloc(n);
      ASSERT_NE(mine, nullptr);
      EXPECT_GE((uintptr_t)mine - (uintptr_t)given, 64u) << "not the handed block nor its line";
      EXPECT_GE((uintptr_t)given - (uintptr_t)mine, 64u);
      memset(mine, 0x42, n);
      mem_free(mine);
      EXPECT_EQ(lcache.counts[c] >= 1, true) << "the thread's own block stays cached";
      cache_flush_all();
    });
  }
  // A block that was its span's last one out: the span goes back to the
  // page heap as the block does, and the release is still counted for the
  // block's class.
  for (size_t big : {size_t{2056}, size_t{20000}}) {
    char *p = (char *)mem_malloc(big);
    ASSERT_NE(p, nullptr);
    int k = span_of(p)->cls;
    cache_flush_all();  // the span's other blocks leave this thread's cache
    in_thread([&] {
      mem_free(p);
      EXPECT_EQ(lcache.counts[k], 0) << big;
      EXPECT_EQ(ltally.moved[k], UINT32_MAX) << big << ": one block of the class released, none taken";
    });
  }
  expect_counting_equation({});
  expect_every_span_back();
}

// Spare one-page spans: a pool whose spares fill while the page heap's mutex
// is busy keeps more of them (doubling its keep, up to POOL_SPARE_MOST)
// instead of waiting for that mutex; once the mutex is free again its
// give-backs bring the keep down, and a trim gives every spare back and
// starts the keep afresh.
TEST(ProductionCache, SparesGrowWhileThePageHeapIsBusyAndShrinkAfter) {
  constexpr size_t n = 64;
  constexpr int first = POOL_SPARE_MOST - POOL_SPARE_SPANS;  // below a full keep
  // Whole spans of one pool for both phases: the busy one and the one after.
  std::vector<char *> blocks{(char *)mem_malloc(n)};
  ASSERT_NE(blocks[0], nullptr);
  memset(blocks[0], 0, n);
  const int total = (first + POOL_SPARE_MOST + 64) * span_of(blocks[0])->nblocks;
  for (int i = 1; i < total; i++) {
    char *p = (char *)mem_malloc(n);
    ASSERT_NE(p, nullptr);
    memset(p, (int)(i & 0xff), n);
    blocks.push_back(p);
  }
  cache_flush_all();  // refill leftovers back, so whole spans are all ours
  std::map<span *, std::vector<size_t>> by_span;
  for (size_t i = 0; i < blocks.size(); i++) by_span[span_of(blocks[i])].push_back(i);
  std::vector<std::vector<size_t> *> whole;
  small_pool *pool = nullptr;
  for (auto &[s, v] : by_span)
    if ((int)v.size() == s->nblocks && (pool == nullptr || s->owner == pool)) {
      pool = s->owner;
      whole.push_back(&v);
    }
  ASSERT_GE((int)whole.size(), first + POOL_SPARE_MOST);
  auto release = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; k++)
      for (size_t i : *whole[k]) {
        for (size_t b = 0; b < n; b++) ASSERT_EQ((unsigned char)blocks[i][b], (unsigned char)(i & 0xff));
        mem_free(blocks[i]);
        blocks[i] = nullptr;
      }
    cache_flush_all();
  };
  ASSERT_EQ(pool->returned.keep, POOL_SPARE_SPANS);
  pthread_mutex_lock(&mpool.mutex);
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    release(0, first);
    done = true;
  });
  // Bounded: a release stuck behind the page heap shows as not done.
  for (int i = 0; i < 3000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "a release waited for the busy page heap";
  int busy_keep = pool->returned.keep;
  EXPECT_GT(busy_keep, POOL_SPARE_SPANS);
  EXPECT_GE(pool->returned.nspares, first) << "every emptied span stayed a spare";
  EXPECT_LE(pool->returned.nspares, busy_keep);
  pthread_mutex_unlock(&mpool.mutex);
  releaser.join();
  release(first, whole.size());
  EXPECT_LT(pool->returned.keep, busy_keep);
  EXPECT_LE(pool->returned.nspares, pool->returned.keep);
  for (char *p : blocks)
    if (p != nullptr) mem_free(p);
  expect_every_span_back();
  EXPECT_EQ(pool->returned.keep, POOL_SPARE_SPANS);
}

// Emptied spans of a class of several pages: a pool keeps up to
// MEDIUM_KEEP_EMPTY of them on the class list (further ones go to the page
// heap at once); those beyond MEDIUM_KEEP_AGED stay only until the first of
// them has been kept for the purge delay, and never go by age when purges
// by age are off. The pool looks at their age when another span empties, and
// on refills from it (a refill right after a flush is always one that looks).
TEST(ProductionMedium, EmptiedSpansBeyondTheAgedKeepGoBackAfterThePurgeDelay) {
  struct Case {
    int64_t delay_ms;  // in force once the spans are kept
    bool by_refill;    // the look comes from a refill, not from an emptied span
    bool aged;         // the spans beyond MEDIUM_KEEP_AGED go back
  };
  const Case cases[] = {{20, false, true},     {20, true, true},     {-1, false, false},
                        {-1, true, false},     {60000, false, false}, {60000, true, false}};
  for (const Case &k : cases) {
    std::thread([&] {
      tune_purge_delay_ms = 60000;
      const size_t n = 8000;
      std::vector<char *> v{(char *)mem_malloc(n)};
      ASSERT_NE(v[0], nullptr);
      span *first = span_of(v[0]);
      const int c = first->cls;
      small_pool *pool = first->owner;
      ASSERT_TRUE(multi_page_class(c));
      while ((int)v.size() < (MEDIUM_KEEP_EMPTY + 8) * first->nblocks) v.push_back((char *)mem_malloc(n));
      for (size_t i = 0; i < v.size(); i++) {
        ASSERT_NE(v[i], nullptr);
        ASSERT_EQ(span_of(v[i])->owner, pool) << "one class home serves one thread";
        memset(v[i], (int)(i & 0xff), n);
      }
      for (size_t i = 0; i < v.size(); i++) {
        for (size_t b = 0; b < n; b += 97) ASSERT_EQ((unsigned char)v[i][b], (unsigned char)(i & 0xff));
        mem_free(v[i]);
      }
      cache_flush_all();
      auto whole = [&] {
        int count = 0;
        for (list_node *l = pool->cls_lists[c].next; l != &pool->cls_lists[c]; l = l->next)
          count += span_of_link(l)->nfree == span_of_link(l)->nblocks;
        EXPECT_EQ(count, pool->returned.empties[c]);
        return count;
      };
      EXPECT_EQ(whole(), MEDIUM_KEEP_EMPTY) << "kept, the rest to the page heap";
      // One block taken and given back empties a kept span once more; a
      // block kept out is a refill that leaves a kept span part-used.
      std::vector<char *> out;
      auto look = [&] {
        char *p = (char *)mem_malloc(n);
        ASSERT_NE(p, nullptr);
        memset(p, 0x3c, n);
        if (k.by_refill)
          out.push_back(p);
        else
          mem_free(p);
        cache_flush_all();
      };
      // Taken by the refills' blocks, when they look: at most one kept span each.
      const int taken = k.by_refill ? 2 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      look();
      EXPECT_GE(whole(), MEDIUM_KEEP_EMPTY - taken / 2) << "nothing goes back before the delay";
      tune_purge_delay_ms = k.delay_ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      look();
      if (k.aged)
        EXPECT_LE(whole(), MEDIUM_KEEP_AGED) << "delay " << k.delay_ms;
      else
        EXPECT_GE(whole(), MEDIUM_KEEP_EMPTY - taken) << "delay " << k.delay_ms;
      expect_counting_equation(out);
      for (char *p : out) {
        for (size_t b = 0; b < n; b += 97) ASSERT_EQ((unsigned char)p[b], 0x3c);
        mem_free(p);
      }
      cache_flush_all();
    }).join();
  }
  expect_every_span_back();
}

// A medium class whose last refill was more than the purge delay /
// CACHE_COLD_SHARE ago is cold: an overflow then takes its limit back to its
// free share (its blocks beyond half of that to their spans) and a refill
// does not grow it past that share; refills close together grow it as
// before. With purges by age off, or a delay long enough, nothing is cold.
TEST(ProductionMedium, AClassRefilledRarelyKeepsItsLimitAtItsFreeShare) {
  struct Case {
    int64_t delay_ms;
    bool cold;  // a pause of `pause` makes the class cold
  };
  const auto pause = std::chrono::milliseconds(70);
  const Case cases[] = {{240, true}, {-1, false}, {60000, false}};
  for (const Case &k : cases) {
    std::thread([&] {
      tune_purge_delay_ms = k.delay_ms;
      const size_t n = 8000;
      std::vector<char *> held;
      auto take = [&](int count) {
        for (int i = 0; i < count; i++) {
          char *p = (char *)mem_malloc(n);
          ASSERT_NE(p, nullptr);
          memset(p, (int)(held.size() & 0xff), n);
          held.push_back(p);
        }
      };
      auto give = [&] {
        for (size_t i = 0; i < held.size(); i++) {
          for (size_t b = 0; b < n; b += 101) ASSERT_EQ((unsigned char)held[i][b], (unsigned char)(i & 0xff));
          mem_free(held[i]);
        }
        held.clear();
      };
      take(1);
      const int c = span_of(held[0])->cls, share = cache_free_limit(c);
      ASSERT_GE(c, FIRST_MEDIUM_CLASS);
      ASSERT_LT(4 * share, class_most(c));
      // Refills close together grow the limit past the share (to the most).
      take(2 * class_most(c));
      const int grown = limit_of(c);
      ASSERT_GT(grown, 2 * share);
      // Held across a pause, then released without a refill: the overflow
      // finds the class cold.
      std::this_thread::sleep_for(pause);
      give();
      if (k.cold) {
        EXPECT_EQ(limit_of(c), share) << "delay " << k.delay_ms;
      } else {
        EXPECT_EQ(limit_of(c), grown) << "delay " << k.delay_ms;
      }
      EXPECT_LE(lcache.counts[c], limit_of(c));
      // Refills a pause apart, each finding the cache empty: a cold class
      // stays at its share; otherwise each doubles the limit (to its most).
      cache_flush_all();
      tune_purge_delay_ms = k.delay_ms;
      for (int r = 0; r < 3; r++) {
        std::this_thread::sleep_for(pause);
        int before = limit_of(c);
        while (lcache.counts[c] > 0) take(1);
        take(1);
        if (k.cold)
          EXPECT_LE(limit_of(c), share) << "refill " << r;
        else
          EXPECT_EQ(limit_of(c), before == 0 ? cache_start_limit(c) : std::min(2 * before, class_most(c)))
              << "refill " << r;
      }
      expect_counting_equation(held);
      give();
      cache_flush_all();
    }).join();
  }
  tune_purge_delay_ms = PURGE_DELAY_MS;
  expect_every_span_back();
}

// A refill of a class of several pages whose first home pool is busy takes
// the next of the class's home pools instead of waiting; its span is owned
// by one of the class's shards.
TEST(ProductionMedium, RefillPassesABusyClassHomeForAFreeShard) {
  constexpr size_t n = 20000;
  mem_free(mem_malloc(n));  // set-up
  std::vector<small_pool *> v = pools();
  int shards = (int)v.size() < CLASS_HOME_SHARDS ? (int)v.size() : CLASS_HOME_SHARDS;
  if (shards < 2) GTEST_SKIP() << "one pool only";
  int c = medium_cls(n);
  auto shard = [&](int k) { return v[(size_t)((c + (int64_t)k * (int64_t)v.size() / shards) % (int64_t)v.size())]; };
  pthread_mutex_lock(&shard(0)->mutex);
  std::atomic<bool> done{false};
  char *got = nullptr;
  std::thread t([&] {
    got = (char *)mem_malloc(n);
    if (got != nullptr) memset(got, 0x4d, n);
    done = true;
  });
  for (int i = 0; i < 200 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "the refill waited for the busy first shard";
  pool_unlock(shard(0));
  t.join();
  ASSERT_NE(got, nullptr);
  small_pool *owner = span_of(got)->owner;
  EXPECT_NE(owner, shard(0));
  bool of_the_class = false;
  for (int k = 1; k < shards; k++) of_the_class |= owner == shard(k);
  EXPECT_TRUE(of_the_class) << "a pool outside the class's shards";
  for (size_t b = 0; b < n; b++) ASSERT_EQ((unsigned char)got[b], 0x4d);
  mem_free(got);
  expect_every_span_back();
}

// A thread that ends under the drop-in face leaves its cache whole, and the
// next thread to set up takes it over: the same blocks of every class, the
// same limits, counted in its own tally. A thread already set up takes over
// nothing.
TEST(ProductionCache, AnEndedThreadsCacheIsTakenOverWhole) {
  mem_free(mem_malloc(1));  // this thread is set up before anything is stashed
  const size_t sizes[] = {16, 64, 200, 1000, 3000, 6000, 20000};
  std::map<int, std::set<char *>> stashed;
  std::vector<int> limits(CLASS_SLOTS);
  in_thread([&] {
    std::vector<char *> v;
    for (size_t n : sizes)
      for (int i = 0; i < 40; i++) v.push_back((char *)mem_malloc(n));
    for (char *p : v) mem_free(p);
    for (int c = 0; c < CLASS_SLOTS; c++) {
      for (list_node *n = lcache.lists[c].next; n != &lcache.lists[c]; n = n->next) stashed[c].insert((char *)n);
      limits[(size_t)c] = limit_of(c);
    }
    span_thread_stash();
    for (int c = 0; c < CLASS_SLOTS; c++) ASSERT_EQ(lcache.counts[c], 0) << c;
    EXPECT_EQ(stashed_caches(), 1);
  });
  ASSERT_GE(stashed.size(), 5u);
  mem_free(mem_malloc(64));
  EXPECT_EQ(stashed_caches(), 1) << "a thread already set up took the stash over";
  in_thread([&] {
    char *first = (char *)mem_malloc(sizes[0]);  // sets the thread up
    EXPECT_EQ(stashed_caches(), 0);
    int c0 = span_of(first)->cls;
    EXPECT_EQ(stashed[c0].count(first), 1u) << "the first block comes from the stash";
    stashed[c0].erase(first);
    for (int c = 0; c < CLASS_SLOTS; c++) {
      std::set<char *> got;
      for (list_node *n = lcache.lists[c].next; n != &lcache.lists[c]; n = n->next) got.insert((char *)n);
      EXPECT_EQ(got, stashed[c]) << "class " << c;
      EXPECT_EQ(limit_of(c), limits[(size_t)c]) << "class " << c;
      EXPECT_EQ(ltally.moved[c] - (uint32_t)lcache.counts[c], c == c0 ? 1u : 0u) << "class " << c;
    }
    expect_counting_equation({first});
    mem_free(first);
  });
  expect_every_span_back();
}

// A stash that no thread takes over goes back to its spans on a trim, and on
// a refill's slow path once it has waited the purge delay.
TEST(ProductionCache, StashesNobodyTakesOverGoBack) {
  struct Case {
    const char *name;
    bool trim;
  } cases[] = {{"trim", true}, {"delay", false}};
  mem_free(mem_malloc(1));
  for (const Case &k : cases) {
    in_thread([&] {
      std::vector<char *> v;
      for (int i = 0; i < 300; i++) v.push_back((char *)mem_malloc(48 + (size_t)(i % 7) * 100));
      for (char *p : v) mem_free(p);
      span_thread_stash();
    });
    ASSERT_EQ(stashed_caches(), 1) << k.name;
    if (k.trim) {
      span_cache_trim();
    } else {
      int64_t delay = tune_purge_delay_ms;
      std::vector<char *> v;
      for (int i = 0; i < 4000; i++) v.push_back((char *)mem_malloc(16));
      EXPECT_EQ(stashed_caches(), 1) << "given back before the delay";
      tune_purge_delay_ms = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (int i = 0; i < 300000 && stashed_caches() > 0; i++) v.push_back((char *)mem_malloc(16));
      tune_purge_delay_ms = delay;
      for (char *p : v) mem_free(p);
    }
    EXPECT_EQ(stashed_caches(), 0) << k.name;
    expect_heap_sound();
  }
  expect_every_span_back();
}

// Threads end (stashing their caches) while others set up (taking them
// over), all at once: every block stays with one owner, its pattern intact
// until its release, and every span comes back at the end.
TEST(ProductionCache, ThreadsEndingWhileOthersStartHandEachCacheToOne) {
  mem_free(mem_malloc(1));
  std::mutex m;
  std::vector<std::pair<char *, size_t>> survivors;
  std::atomic<int> damaged{0};
  auto fill = [](char *p, size_t n) { memset(p, (int)(((uintptr_t)p >> 4) & 0xff), n); };
  auto intact = [](const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (p[i] != (char)(((uintptr_t)p >> 4) & 0xff)) return false;
    return true;
  };
  auto worker = [&](int start) {
    std::mt19937 rng((unsigned)start);
    std::vector<std::pair<char *, size_t>> held;
    for (int step = 0; step < 3000; step++) {
      if (held.size() < 64 && rng() % 3 != 0) {
        size_t n = 1 + rng() % (rng() % 8 == 0 ? 20000 : 500);
        char *p = (char *)mem_malloc(n);
        fill(p, n);
        held.push_back({p, n});
      } else if (!held.empty()) {
        size_t i = rng() % held.size();
        if (!intact(held[i].first, held[i].second)) damaged++;
        mem_free(held[i].first);
        held[i] = held.back();
        held.pop_back();
      }
    }
    {
      std::lock_guard<std::mutex> g(m);
      for (size_t i = 0; i < held.size(); i += 4) survivors.push_back(held[i]);
    }
    for (size_t i = 0; i < held.size(); i++)
      if (i % 4 != 0) mem_free(held[i].first);
    span_thread_stash();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; t++) {
    threads.emplace_back(worker, t);
    if (t >= 3) {  // keep about four running, each ending as a new one starts
      threads[(size_t)t - 3].join();
    }
  }
  for (size_t t = threads.size() - 3; t < threads.size(); t++) threads[t].join();
  EXPECT_EQ(damaged.load(), 0) << "a block was handed out to two owners";
  for (auto &[p, n] : survivors) {
    EXPECT_TRUE(intact(p, n)) << "a survivor was overwritten";
    mem_free(p);
  }
  expect_every_span_back();
}
