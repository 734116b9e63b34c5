// Several threads allocate, reallocate and release blocks of every path with
// random sizes, pass blocks to each other through shared slots, and check a
// pattern in every block before it is released. Bounded by a time budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "span_test_util.h"

using namespace span_test;

namespace {

// Whoever holds the pointer to an item, a worker's live list or a shared slot, owns both the
// record and its block. n and tag travel with it, so any thread can check the pattern.
struct item {
  unsigned char *p;
  size_t n;
  unsigned tag;
};

void fill(const item &it) {
  // Only the low 8 bits are kept: tag 250 gives 250, 25, 56 for the first three bytes.
  for (size_t i = 0; i < it.n; i++) it.p[i] = (unsigned char)(it.tag + i * 31);
}

bool intact(const item &it, size_t upto) {
  for (size_t i = 0; i < upto; i++)
    if (it.p[i] != (unsigned char)(it.tag + i * 31)) return false;
  return true;
}

size_t random_size(std::mt19937_64 &rng) {
  unsigned r = rng() % 100;
  if (r < 85) return 1 + rng() % 4016;                      // small
  // Rolls 85 to 94 give 4017 to 64016 bytes; 95 and 96 reach up to 1048576, just below the huge
  // range.
  if (r < 97) return 4017 + rng() % (r < 95 ? 60000 : 1044560);  // large, mostly a few pages
  return 1048577 + rng() % (2 << 20);                       // huge
}

constexpr int kThreads = 4;
constexpr int kSlots = 64;
std::atomic<item *> slots[kSlots];

TEST(SpanStress, ThreadsShareBlocksOfEveryPath) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::atomic<bool> failed{false};
  std::atomic<long> ops{0};
  auto worker = [&](int id) {
    std::mt19937_64 rng(1000 + id);
    std::vector<item *> live;
    auto release = [&](item *it) {
      if (!intact(*it, it->n)) failed = true;
      mem_free(it->p);
      delete it;
    };
    long n = 0;
    // The clock is read only when n is a multiple of 256, which keeps its cost out of most rounds.
    while (!failed && (n & 255 || std::chrono::steady_clock::now() < deadline)) {
      n++;
      unsigned op = rng() % 10;
      if (op < 4 || live.empty()) {
        item *it = new item{nullptr, random_size(rng), (unsigned)rng()};
        bool zeroed = op == 0;
        it->p = (unsigned char *)(zeroed ? mem_calloc(1, it->n) : mem_malloc(it->n));
        // The item is not in live yet, so the cleanup after the loop would miss it.
        if (it->p == nullptr) { failed = true; delete it; break; }
        if (zeroed)
          for (size_t i = 0; i < it->n; i += 61)
            if (it->p[i] != 0) failed = true;
        fill(*it);
        live.push_back(it);
        if (live.size() > 600) {
          release(live.front());
          live.front() = live.back();
          live.pop_back();
        }
      } else if (op < 7) {
        size_t i = rng() % live.size();
        release(live[i]);
        live[i] = live.back();
        live.pop_back();
      } else if (op < 8) {
        item *it = live[rng() % live.size()];
        size_t m = random_size(rng);
        if (!intact(*it, it->n)) failed = true;
        unsigned char *q = (unsigned char *)mem_realloc(it->p, m);
        // p and n still describe the old block here, so the item stays in live and is checked and
        // released after the loop.
        if (q == nullptr) { failed = true; break; }
        it->p = q;
        // Only the smaller of the two sizes must survive: 5000 to 300 bytes checks 300. n has to
        // change after this, as it still holds the old size.
        if (!intact(*it, it->n < m ? it->n : m)) failed = true;
        it->n = m;
        fill(*it);
      } else {
        size_t i = rng() % live.size();
        // The exchange hands over ownership in one step, and its default ordering makes the filled
        // bytes visible to the taker. An empty slot returns null, so live shrinks by one.
        item *theirs = slots[rng() % kSlots].exchange(live[i]);
        if (theirs != nullptr) {
          live[i] = theirs;
        } else {
          live[i] = live.back();
          live.pop_back();
        }
      }
    }
    for (item *it : live) release(it);
    // Follows this thread's last release, because the final list checks count on empty caches.
    span_thread_exit();
    ops += n;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) threads.emplace_back(worker, i);
  for (auto &t : threads) t.join();
  for (auto &s : slots) {
    item *it = s.exchange(nullptr);
    if (it == nullptr) continue;
    EXPECT_TRUE(intact(*it, it->n));
    mem_free(it->p);
    delete it;
  }
  span_thread_exit();
  EXPECT_FALSE(failed);
  EXPECT_GT(ops.load(), 1000);
  EXPECT_EQ(span_debug_check(), nullptr);
  // Every block is back and every cache empty, so every span is whole again
  // and has left its pool for the page heap.
  for (small_pool *pool : pools()) {
    if (!pool->ready) continue;
    for (int c = 0; c < 257; c++) EXPECT_TRUE(list_empty(&pool->cls_lists[c])) << c;
  }
}

}  // namespace
