// The book allocator's production profile: free pages that may be resident,
// over all threads, are held to a share of what is in use by giving back
// those unused longest, never pages freed moments ago.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "book_alloc/book_internal.h"
#include "book_test_util.h"

using namespace book_test;

namespace {

uint64_t g_now = 100000;
uint64_t fake_now() { return g_now; }
bool g_refuse = false;
int refusing_purge(void *p, size_t len) { return g_refuse ? -1 : book_os_system.purge(p, len); }
std::atomic<long> g_purge_calls{0};
int counting_purge(void *p, size_t len) {
  g_purge_calls++;
  return book_os_system.purge(p, len);
}

size_t resident_pages(const void *p, size_t len) {
  size_t n = len / kSystemPage;
  std::vector<unsigned char> v(n);
  if (mincore(const_cast<void *>(p), len, v.data()) != 0) return SIZE_MAX;
  size_t r = 0;
  for (unsigned char c : v) r += c & 1;
  return r;
}

uint64_t idle_bound() {
  uint64_t b = (used_run_bytes() + huge_live_bytes()) / kIdleShare;
  return b > kIdleFloor ? b : kIdleFloor;
}

constexpr uint64_t kSpan = 400;  // pages: a book's worth less a guard
constexpr int kSpans = 8;        // 25 MiB in all: above the floor

// kSpans spans of kSpan pages, each at the start of a book of its own with
// the rest of the book in use after it, so that none merges when freed;
// filled with their index.
struct spread {
  char *span[kSpans];
  char *guard[kSpans];
};
spread take_spread() {
  spread s;
  for (int i = 0; i < kSpans; i++) {
    s.span[i] = static_cast<char *>(big_malloc(kSpan));
    s.guard[i] = static_cast<char *>(big_malloc(kFreshSpanPages - kSpan));
    EXPECT_EQ(s.guard[i], s.span[i] + kSpan * kPageSize);
    memset(s.span[i], 0x40 + i, kSpan * kPageSize);
    memset(s.guard[i], 0x7e, kPageSize);
  }
  return s;
}

// A thread whose free spans are all handed out first, so each of its
// requests carves from fresh books.
void hold_every_free_span() {
  check_init();
  for (block_node &head : tcache.span_lists)
    while (!list_is_empty(&head)) big_malloc(entry_of(head.next)->count);
}

// Whose spans go over the bound: the thread's own (0) or those of another
// live thread that makes no call meanwhile (1).
struct BookIdleBound : ::testing::TestWithParam<int> {};

TEST_P(BookIdleBound, FreePagesAboveTheBoundGoBackOldestFirst) {
  bool other = GetParam() == 1;
  tune_purge_delay_ms = 1000;
  book_os.now_ms = fake_now;
  book_os.purge = refusing_purge;
  hold_every_free_span();
  std::barrier<> sync(2);
  spread s;
  uint64_t idle_before = 0;
  auto release = [&] {
    idle_before = idle_run_bytes();
    // Half the spans fall free long before the rest; purges are refused on
    // the way, so every page stays and the count is exact.
    g_refuse = true;
    for (int i = 0; i < kSpans; i++) {
      if (i == kSpans / 2) g_now += 600;
      big_free(entry_of(s.span[i]));
    }
    g_refuse = false;
  };
  // The spread taken again: each span serves again, and none of them counts
  // as idle any more.
  auto take_back = [&] {
    std::vector<char *> got, had(s.span, s.span + kSpans);
    for (int i = 0; i < kSpans; i++) got.push_back(static_cast<char *>(big_malloc(kSpan)));
    std::sort(got.begin(), got.end());
    std::sort(had.begin(), had.end());
    EXPECT_EQ(got, had);
    EXPECT_EQ(check_cache(), "");
    EXPECT_EQ(idle_run_bytes(), idle_before);
  };
  std::thread t;
  if (other) {
    t = std::thread([&] {
      hold_every_free_span();
      s = take_spread();
      release();
      sync.arrive_and_wait();  // the other thread's slow path runs
      sync.arrive_and_wait();
      take_back();
    });
    sync.arrive_and_wait();
  } else {
    s = take_spread();
    release();
  }
  ASSERT_LT(idle_bound(), (kSpans - 2) * kSpan * kPageSize);
  EXPECT_EQ(idle_run_bytes() - idle_before, kSpans * kSpan * kPageSize);
  // The old half is due for the bound, the young half (freed under
  // kIdleMinAgeMs ago) is not: only old spans go, and only as many as bring
  // the total within the bound; the rest and the spans in use stay whole.
  g_now += kIdleMinAgeMs - 1;
  purge_tick();
  int purged = 0;
  for (int i = 0; i < kSpans; i++) {
    size_t r = resident_pages(s.span[i], kSpan * kPageSize);
    if (r == 1) {
      purged++;
      EXPECT_LT(i, kSpans / 2);
      EXPECT_EQ(s.span[i][kSystemPage], 0);  // given back past its node
    } else {
      EXPECT_EQ(r, kSpan * kPageSize / kSystemPage) << i;
      for (size_t j = kSystemPage; j < kSpan * kPageSize; j += 997) ASSERT_EQ(s.span[i][j], 0x40 + i) << i;
    }
    for (size_t j = 0; j < kPageSize; j++) ASSERT_EQ(s.guard[i][j], 0x7e) << i;
  }
  EXPECT_GE(purged, 1);
  EXPECT_LE(idle_run_bytes(), idle_bound());
  EXPECT_GT(idle_run_bytes() + kSpan * kPageSize, idle_bound());
  if (other) {
    sync.arrive_and_wait();
    t.join();
  } else {
    take_back();
  }
}
INSTANTIATE_TEST_SUITE_P(OwnOrOther, BookIdleBound, ::testing::Values(0, 1));

// Huge blocks count as in use while handed out, at their mappings' lengths,
// through growth and shrinking in place.
TEST(BookIdleBoundHuge, HugeBlocksCountAsInUse) {
  check_init();
  uint64_t before = huge_live_bytes();
  char *p = static_cast<char *>(ysmalloc(3 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_GE(huge_live_bytes() - before, uint64_t{3} << 20);
  EXPECT_LT(huge_live_bytes() - before, (uint64_t{3} << 20) + 2 * kSystemPage);
  p = static_cast<char *>(ysrealloc(p, 9 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_GE(huge_live_bytes() - before, uint64_t{9} << 20);
  p = static_cast<char *>(ysrealloc(p, 2 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_GE(huge_live_bytes() - before, uint64_t{2} << 20);
  EXPECT_LT(huge_live_bytes() - before, uint64_t{9} << 20);
  ysfree(p);
  EXPECT_EQ(huge_live_bytes(), before);
}

// Threads replace large blocks at random and now and then pause, so their
// free spans age while the others' slow paths purge them over the bound:
// no purge reaches a block in use, so every block keeps its pattern.
TEST(BookIdleBoundStress, PurgesOverTheBoundNeverReachABlockInUse) {
  tune_purge_delay_ms = 1000;
  book_os.purge = counting_purge;
  std::atomic<bool> stop{false};
  replacement_counts counts;
  auto work = [&](uint32_t first) {
    replace_blocks(
        first, 16, 60, stop, counts, [](uint32_t r) -> size_t { return 60000 + r % 1000000; },
        [](int round) {
          if (round % 40 == 39) usleep(25000);
        });
  };
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < 3; i++) threads.emplace_back(work, 91 + i);
  usleep(400000);
  stop = true;
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counts.spoilt.load(), 0);
  EXPECT_GE(counts.done.load(), 180);
  // Nothing was free for the whole delay: every purge was the bound's.
  EXPECT_GT(g_purge_calls.load(), 0);
}

}  // namespace
