// Fresh pages of the span allocator (built once against each profile): a
// span carved from untouched memory gets its record written after the page
// heap's mutex is released, and dense chunks may be committed by a populate
// call the kernel can refuse. Many threads cutting fresh spans at once must
// still each get whole spans of their own, whether or not the populate
// works.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "span_test_util.h"

using namespace span_test;

namespace {

constexpr int kThreads = 8;
constexpr int kBlocks = 3000;

size_t size_of_step(int i) { return (size_t)(16 + (i * 37) % 1000); }

unsigned char pattern(int thread, int i, size_t b) { return (unsigned char)(thread * 31 + i * 7 + b); }

// Every pool's reserve is used up (specified profile), so small spans come
// from the page heap's bump region, the path with dense chunks.
void use_up_reserves() {
  for (small_pool *p : pools()) {
    pthread_mutex_lock(&p->mutex);
    p->cur = p->end;
    pthread_mutex_unlock(&p->mutex);
  }
}

class FreshPages : public testing::TestWithParam<int> {};

TEST_P(FreshPages, ThreadsCuttingAtOnceGetWholeSpansOfTheirOwn) {
  void *first = mem_malloc(64);  // sets the allocator up
  ASSERT_NE(first, nullptr);
  use_up_reserves();
  os_test.populate_fail = GetParam();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &bad] {
      std::vector<unsigned char *> mine(kBlocks);
      for (int i = 0; i < kBlocks; i++) {
        size_t n = size_of_step(i);
        unsigned char *p = (unsigned char *)mem_malloc(n);
        if (p == nullptr) {
          bad++;
          return;
        }
        span *s = span_of(p);
        char *lo = (char *)s + SPAN_HEADER_SIZE, *hi = (char *)s + (size_t)s->pages * PAGE_SIZE;
        if (s->cls < 0 || (char *)p < lo || (char *)p + n > hi) bad++;
        for (size_t b = 0; b < n; b++) p[b] = pattern(t, i, b);
        mine[i] = p;
      }
      for (int i = 0; i < kBlocks; i++) {
        for (size_t b = 0; b < size_of_step(i); b++)
          if (mine[i][b] != pattern(t, i, b)) {
            bad++;
            break;
          }
        mem_free(mine[i]);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(span_debug_check(), nullptr);
  mem_free(first);
}

INSTANTIATE_TEST_SUITE_P(Populate, FreshPages, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) { return i.param ? "Refused" : "Works"; });

}  // namespace
