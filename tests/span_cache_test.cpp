// Thread cache and small-object path: the first refill of a class, the cache
// limit, a span's way back onto its class list and on to the page heap, the
// refill walk over the pools, release in other threads, thread exit and the
// fork hooks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "span_test_util.h"

using namespace span_test;

namespace {

TEST(ThreadCache, FirstRefillOfAClass) {
  struct {
    size_t n;
    int cls, nblocks, cached, nfree;
    bool listed;
  } cases[] = {{1, 0, 251, 14, 236, true},   {100, 6, 35, 14, 20, true},    {1024, 63, 3, 2, 0, false},
               {2016, 125, 1, 0, 0, false},  {4016, 250, 1, 0, 0, false}};
  for (auto c : cases) {
    char *p = (char *)mem_malloc(c.n);
    ASSERT_NE(p, nullptr);
    span *s = span_of(p);
    EXPECT_EQ(s->cls, c.cls);
    EXPECT_EQ(s->nblocks, c.nblocks) << c.n;
    EXPECT_EQ(lcache.counts[c.cls], c.cached) << c.n;
    EXPECT_EQ(s->nfree, c.nfree) << c.n;
    EXPECT_EQ(s->cursor, (char *)s + 72 + (size_t)c.nblocks * (c.cls + 1) * 16) << c.n;
    list_node *cl = &s->owner->cls_lists[c.cls];
    if (c.listed)
      EXPECT_EQ(cl->next, &s->link) << c.n;
    else
      EXPECT_TRUE(list_empty(cl)) << c.n;
  }
  EXPECT_EQ(span_debug_check(), nullptr);
}

TEST(ThreadCache, LimitOf30BlocksPerClass) {
  std::vector<char *> blocks;
  for (int i = 0; i < 45; i++) blocks.push_back((char *)mem_malloc(16));
  span *s = span_of(blocks[0]);
  for (char *b : blocks) ASSERT_EQ(span_of(b), s);
  EXPECT_EQ(lcache.counts[0], 0);
  EXPECT_EQ(s->nfree, 251 - 45);
  for (int i = 0; i < 30; i++) mem_free(blocks[i]);
  EXPECT_EQ(lcache.counts[0], 30);
  EXPECT_EQ(s->nfree, 251 - 45) << "at 29 a released block stays in the cache";
  mem_free(blocks[30]);
  EXPECT_EQ(lcache.counts[0], 30);
  EXPECT_EQ(s->nfree, 251 - 44) << "at 30 a released block goes back to its span";
  EXPECT_EQ(s->free_blocks.next, (list_node *)blocks[30]);
  EXPECT_EQ(mem_malloc(16), blocks[29]) << "the cache hands out its front block";
}

// Class 63 spans hold 3 blocks, so each refill drains a fresh span.
TEST(ThreadCache, SpanRejoinsItsClassListThenReturnsToThePageHeap) {
  std::vector<char *> blocks;
  for (int i = 0; i < 33; i++) blocks.push_back((char *)mem_malloc(1024));
  span *s = span_of(blocks[0]);
  small_pool *owner = s->owner;
  list_node *cl = &owner->cls_lists[63];
  EXPECT_EQ(s->nfree, 0);
  EXPECT_FALSE(on_list(cl, &s->link));
  for (int i = 3; i < 33; i++) mem_free(blocks[i]);  // fills the cache
  ASSERT_EQ(lcache.counts[63], 30);
  mem_free(blocks[0]);
  EXPECT_EQ(s->nfree, 1);
  EXPECT_EQ(cl->next, &s->link);
  mem_free(blocks[1]);
  EXPECT_EQ(s->nfree, 2);
  mem_free(blocks[2]);
  EXPECT_FALSE(on_list(cl, &s->link));
  EXPECT_EQ(mpool.free_lists[0].next, &s->link);
  EXPECT_TRUE(list_empty(&s->free_blocks));
  EXPECT_EQ(s->cursor, (char *)s + 72);
  EXPECT_EQ(span_debug_check(), nullptr);
}

TEST(ThreadCache, ReleaseInAThreadThatNeverAllocated) {
  char *p = (char *)mem_malloc(100);
  in_thread([p] {
    mem_free(p);
    EXPECT_EQ(thread_state, 1);
    EXPECT_EQ(lcache.counts[6], 1);
    EXPECT_EQ(mem_malloc(100), p) << "the releasing thread's next block of the class";
  });
  // A thread whose cache is full gives the block back to its span.
  std::vector<char *> blocks;
  for (int i = 0; i < 31; i++) blocks.push_back((char *)mem_malloc(100));
  in_thread([&] {
    for (int i = 0; i < 30; i++) mem_free(blocks[i]);
    span *s = span_of(blocks[30]);
    int before = s->nfree;
    mem_free(blocks[30]);
    EXPECT_EQ(s->nfree, before + 1);
    EXPECT_EQ(s->free_blocks.next, (list_node *)blocks[30]);
  });
  // Blocks of a thread that has ended.
  std::vector<char *> orphans;
  in_thread([&] {
    for (int i = 0; i < 40; i++) orphans.push_back((char *)mem_malloc(48));
  });
  for (char *b : orphans) mem_free(b);
  EXPECT_EQ(span_debug_check(), nullptr);
}

// Polls until flag is set or two seconds pass, so a walk that wrongly waits
// fails the case instead of hanging it.
bool wait_for(const std::atomic<bool> &flag) {
  for (int i = 0; i < 200 && !flag; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

TEST(ThreadCache, RefillWalkTriesEveryPoolThenWaitsForTheFront) {
  mem_free(mem_malloc(1));
  std::vector<small_pool *> v = pools();
  ASSERT_EQ((int)v.size(), s_pool_num_s);
  // Every pool but the back one is busy: the walk must reach the back one.
  for (size_t i = 0; i + 1 < v.size(); i++) pthread_mutex_lock(&v[i]->mutex);
  std::atomic<bool> done{false};
  small_pool *owner = nullptr;
  std::thread walker([&] {
    owner = span_of(mem_malloc(200))->owner;
    done = true;
  });
  bool walked = wait_for(done);
  for (size_t i = v.size() - 1; i-- > 0;) pthread_mutex_unlock(&v[i]->mutex);
  walker.join();
  EXPECT_TRUE(walked) << "the refill waited instead of trying every pool";
  EXPECT_EQ(owner, v.back());
  // Every pool busy: the refill waits for the front pool.
  for (small_pool *pool : v) pthread_mutex_lock(&pool->mutex);
  done = false;
  std::thread waiter([&] {
    owner = span_of(mem_malloc(300))->owner;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  for (size_t i = v.size(); i-- > 0;) pthread_mutex_unlock(&v[i]->mutex);
  waiter.join();
  EXPECT_EQ(owner, v.front());
}

// A pool whose lazy set-up cannot map its reserve does not end the walk:
// the refill goes on to a pool that is set up and still has reserve.
TEST(ThreadCache, RefillWalkGoesPastAPoolWhoseSetUpFails) {
  mem_free(mem_malloc(5000));  // set-up done; only the first pool has its reserve
  std::vector<small_pool *> v = pools();
  if (v.size() < 2) GTEST_SKIP() << "one pool only";
  ASSERT_FALSE(v.front()->ready);
  ASSERT_TRUE(v.back()->ready);
  char *bump = abandon_bump();
  os_test.map_fail_after = 0;
  char *p = nullptr;
  in_thread([&] { p = (char *)mem_malloc(100); });
  os_test.map_fail_after = -1;
  restore_bump(bump);
  ASSERT_NE(p, nullptr) << "the walk stopped at the pool that could not be set up";
  memset(p, 0x5a, 100);
  EXPECT_FALSE(v.front()->ready);
  EXPECT_TRUE(span_of(p)->owner->ready);
  mem_free(p);
  EXPECT_EQ(span_debug_check(), nullptr);
}

// The by-class entries for a face take and give blocks of the calling
// thread's cache exactly as mem_malloc and mem_free do, and decline where
// those would take the slow path.
TEST(ThreadCache, ByClassEntriesUseTheCacheOnly) {
  in_thread([] {
    EXPECT_FALSE(span_cache_block(nullptr, 6)) << "a thread not set up takes the slow path";
    EXPECT_EQ(span_cached_block(6), nullptr);
  });
  char *p = (char *)mem_malloc(100);
  int before = lcache.counts[6];
  ASSERT_TRUE(span_cache_block(p, 6));
  EXPECT_EQ(lcache.counts[6], before + 1);
  EXPECT_EQ(span_cached_block(6), p);
  EXPECT_EQ(lcache.counts[6], before);
  while (lcache.counts[6] > 0) ASSERT_NE(span_cached_block(6), nullptr);
  EXPECT_EQ(span_cached_block(6), nullptr) << "an empty list is left to mem_malloc";
  std::vector<char *> v;
  for (int i = 0; i < 40; i++) v.push_back((char *)mem_malloc(100));
  int room = 30 - lcache.counts[6], taken = 0;
  for (char *b : v) taken += span_cache_block(b, 6) ? 1 : (mem_free(b), 0);
  EXPECT_EQ(taken, room) << "a full list is left to mem_free";
  EXPECT_EQ(lcache.counts[6], 30);
  EXPECT_EQ(span_debug_check(), nullptr);
}

TEST(ThreadCache, ThreadExitGivesTheCacheBack) {
  in_thread([] {
    std::vector<char *> blocks;
    for (int i = 0; i < 45; i++) blocks.push_back((char *)mem_malloc(16));
    span *s = span_of(blocks[0]);
    for (char *b : blocks) mem_free(b);
    EXPECT_EQ(s->nfree, 251 - 30);
    span_thread_exit();
    EXPECT_EQ(lcache.counts[0], 0);
    EXPECT_TRUE(list_empty(&lcache.lists[0]));
    EXPECT_EQ(mpool.free_lists[0].next, &s->link) << "the whole span is back in the page heap";
    EXPECT_NE(mem_malloc(16), nullptr);
  });
  EXPECT_EQ(span_debug_check(), nullptr);
}

// nblocks = nfree + blocks in this thread's cache + blocks in use, for every
// span that has blocks out (the test is the only thread).
TEST(ThreadCache, CountingEquationHoldsThroughAMixedRun) {
  std::mt19937 rng(12345);
  std::vector<char *> live;
  for (int step = 0; step < 20000; step++) {
    if (live.empty() || rng() % 3 != 0) {
      live.push_back((char *)mem_malloc(1 + rng() % 1500));
    } else {
      size_t i = rng() % live.size();
      mem_free(live[i]);
      live[i] = live.back();
      live.pop_back();
    }
  }
  std::map<span *, int> out;
  for (char *p : live) out[span_of(p)]++;
  for (int c = 0; c < 252; c++) {
    ASSERT_EQ(list_length(&lcache.lists[c]), lcache.counts[c]);
    for (list_node *n = lcache.lists[c].next; n != &lcache.lists[c]; n = n->next) out[span_of(n)]++;
  }
  for (auto &[s, count] : out) ASSERT_EQ(s->nblocks, s->nfree + count);
  EXPECT_EQ(span_debug_check(), nullptr);
}

TEST(ThreadCache, ForkHooksLeaveBothProcessesWorking) {
  char *p = (char *)mem_malloc(100);
  span_fork_prepare();
  pid_t pid = fork();
  if (pid == 0) {
    span_fork_child();
    void *a = mem_malloc(100), *b = mem_malloc(5000), *c = mem_malloc(2 << 20);
    mem_free(p);
    mem_free(a);
    mem_free(b);
    mem_free(c);
    _exit(a && b && c && span_debug_check() == nullptr ? 0 : 1);
  }
  span_fork_parent();
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  mem_free(p);
  EXPECT_EQ(mem_malloc(100), p);
}

// Forks from a process with one thread and from one with several: the child
// can take every lock (the check walks every pool under its mutex; a mutex
// left held would stop it, and the alarm ends it) and allocate on every
// path, also when the fork meets another thread's first allocation.
TEST(ThreadCache, ForksFromOneThreadAndFromManyLeaveTheChildWorking) {
  auto fork_and_check = [](const char *when) {
    span_fork_prepare();
    pid_t pid = fork();
    if (pid == 0) {
      span_fork_child();
      alarm(10);
      bool ok = span_debug_check() == nullptr;
      for (size_t n : {16, 100, 3000, 5000, 100000, 2 << 20}) {
        char *a = (char *)mem_malloc(n);
        ok = ok && a != nullptr;
        if (a) memset(a, 0x6b, n);
        mem_free(a);
      }
      _exit(ok && span_debug_check() == nullptr ? 0 : 1);
    }
    span_fork_parent();
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid) << when;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << when << ": status " << st;
  };
  char *p = (char *)mem_malloc(100);
  fork_and_check("one thread");
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; t++)
    workers.emplace_back([&stop, t] {
      std::vector<char *> v;
      for (int i = 0; !stop.load(std::memory_order_relaxed); i++) {
        size_t n = (size_t)16 << ((i + t) % 12);
        char *q = (char *)mem_malloc(n);
        if (q == nullptr) continue;
        memset(q, 0x3c, n);
        v.push_back(q);
        if (v.size() > 64) {
          for (char *r : v) mem_free(r);
          v.clear();
        }
      }
      for (char *r : v) mem_free(r);
    });
  for (int i = 0; i < 8; i++) fork_and_check(i == 0 ? "threads starting" : "threads running");
  stop = true;
  for (std::thread &w : workers) w.join();
  mem_free(p);
}

}  // namespace
