// Purges that the page heap runs after its mutex (production profile): a
// span being given back is out of every list while the kernel works on it,
// then comes back free, merged with neighbours freed meanwhile, clean when
// the purge worked and dirty when it was refused. No block and no free page
// may be lost or handed out twice on the way.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "span_test_util.h"

using namespace span_test;

namespace {

static_assert(PRODUCTION_PROFILE, "this program links the production profile");

// Every release reaches the page heap (no thread keeps large spans), and
// every free span is given back at once.
const bool setup = (local_large_budget = 0, tune_purge_delay_ms = 0, true);

size_t request(int pages) { return (size_t)(pages - 1) * PAGE_SIZE; }

void *large_of(int pages) {
  if (thread_state == 0) mem_free(mem_malloc(1));
  return large_malloc(pages - 1);
}

char *page_of(void *block, size_t i) { return (char *)block - SPAN_HEADER_SIZE + i * PAGE_SIZE; }

long resident(const void *p, size_t pages) {
  std::vector<unsigned char> v(pages);
  if (mincore((void *)p, pages * PAGE_SIZE, v.data()) != 0) return -1;
  long n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

void expect_sound() {
  const char *why = span_debug_check();
  EXPECT_EQ(why, nullptr) << why;
}

struct Refusal {
  const char *name;
  int purge_fail;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << "purges " << (r.purge_fail ? "refused" : "working"); }
class DeferredPurge : public ::testing::TestWithParam<Refusal> {};

// Three neighbours freed one by one: each is purged after the mutex, then
// joins the free span beside it. Worked: the merged span is clean and its
// pages (but the first) are gone. Refused: it is dirty, whole and resident.
TEST_P(DeferredPurge, FreedNeighboursComeBackMerged) {
  ASSERT_TRUE(setup);
  void *a = large_of(2), *b = large_of(3), *c = large_of(4);
  ASSERT_EQ(page_of(a, 2), (char *)span_of(b));
  ASSERT_EQ(page_of(b, 3), (char *)span_of(c));
  for (void *p : {a, b, c}) memset(p, 0x3c, request(span_of(p)->pages));
  const size_t free_before = mpool.free_pages;
  os_test.purge_fail = GetParam().purge_fail;
  for (void *p : {b, a, c}) {
    mem_free(p);
    expect_sound();
  }
  EXPECT_EQ(mpool.free_pages, free_before + 9) << "every page back";
  if (GetParam().purge_fail) {
    EXPECT_GE(mpool.dirty_pages, 9u);
    EXPECT_EQ(resident(page_of(a, 1), 8), 8) << "a refused purge keeps the pages";
  } else {
    EXPECT_EQ(mpool.dirty_pages, 0u);
    EXPECT_EQ(resident(page_of(a, 1), 8), 0);
  }
  os_test.purge_fail = 0;
  EXPECT_EQ(large_of(9), a) << "one free span of 9 pages";
  expect_sound();
}

// Threads replace large spans of random sizes side by side while every
// release purges what is free, so spans are given back beside neighbours
// other threads are freeing and taking: each block keeps its pattern until
// its release, and the heap stays sound.
TEST_P(DeferredPurge, ThreadsReplacingSpansBesidePurgesKeepTheirBytes) {
  ASSERT_TRUE(setup);
  os_test.purge_fail = GetParam().purge_fail;
  constexpr int kThreads = 4, kSlots = 12;
  // Refused purges leave every free span dirty, to be tried again on each
  // release: fewer rounds show the same.
  const int kRounds = GetParam().purge_fail ? 150 : 1000;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(7 + t);
      struct held {
        unsigned char *p = nullptr;
        size_t n = 0;
        unsigned char mark = 0;
      } slots[kSlots];
      auto check_and_free = [&](held &h) {
        if (h.p == nullptr) return;
        for (size_t i = 0; i < h.n; i += 512)
          if (h.p[i] != h.mark) bad++;
        if (h.p[h.n - 1] != h.mark) bad++;
        mem_free(h.p);
        h.p = nullptr;
      };
      for (int r = 0; r < kRounds; r++) {
        held &h = slots[rng() % kSlots];
        check_and_free(h);
        h.n = request(10 + (int)(rng() % 40));  // above the medium classes
        h.p = (unsigned char *)mem_malloc(h.n);
        if (h.p == nullptr) {
          bad++;
          continue;
        }
        h.mark = (unsigned char)(r * kThreads + t);
        memset(h.p, h.mark, h.n);
      }
      for (held &h : slots) check_and_free(h);
    });
  }
  for (std::thread &th : ts) th.join();
  os_test.purge_fail = 0;
  EXPECT_EQ(bad.load(), 0);
  expect_sound();
  if (!GetParam().purge_fail) {
    mem_free(large_of(2));  // one more release: whatever is still dirty goes
    EXPECT_EQ(mpool.dirty_pages, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Purges, DeferredPurge,
                         ::testing::Values(Refusal{"Works", 0}, Refusal{"Refused", 1}),
                         [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

}  // namespace
