// Page heap: lists, span layout of large and huge blocks, splitting and the
// span map on both sides of a split, free-list reuse, growth placement and
// its limits, and failing mappings.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>

#include "span_test_util.h"

using namespace span_test;

namespace {

constexpr size_t GiB = size_t{1} << 30;

// Size that asks for a large span of exactly `pages` pages.
size_t large_request(int pages) { return (size_t)(pages - 1) * PAGE_SIZE; }

TEST(SpanList, AddDeleteEmpty) {
  list_node head, a, b;
  list_init(&head);
  EXPECT_TRUE(list_empty(&head));
  list_add(&a, &head);
  list_add(&b, &head);  // front: b, then a
  EXPECT_FALSE(list_empty(&head));
  EXPECT_EQ(head.next, &b);
  EXPECT_EQ(b.next, &a);
  EXPECT_EQ(a.next, &head);
  EXPECT_EQ(head.prev, &a);
  list_del(&b);
  EXPECT_EQ(head.next, &a);
  EXPECT_EQ(a.prev, &head);
  EXPECT_EQ(b.prev, &head);  // the deleted entry keeps its pointers
  EXPECT_EQ(b.next, &a);
  list_del(&a);
  EXPECT_TRUE(list_empty(&head));
}

TEST(PageHeap, LargeBlocksSit72BytesIntoSpansOfTheRightPageCount) {
  struct {
    size_t n;
    int pages;
  } cases[] = {{4017, 2}, {4024, 2}, {4025, 2}, {8119, 2}, {8120, 3}, {8121, 3},
               {12216, 4}, {1048503, 256}, {1048504, 257}, {1048576, 257}};
  for (auto c : cases) {
    char *p = (char *)mem_malloc(c.n);
    ASSERT_NE(p, nullptr) << c.n;
    span *s = span_of(p);
    EXPECT_EQ((char *)s, p - 72) << c.n;
    EXPECT_EQ(addr(s) % PAGE_SIZE, 0u) << c.n;
    EXPECT_EQ(s->pages, c.pages) << c.n;
    EXPECT_EQ(s->cls, -1) << c.n;
    EXPECT_EQ(span_of((char *)s + (size_t)c.pages * PAGE_SIZE - 1), s) << c.n;
    EXPECT_EQ(span_usable_size(p), (size_t)c.pages * PAGE_SIZE - 72) << c.n;
    memset(p, 0x5a, c.n);  // every byte asked for is usable
  }
  EXPECT_EQ(span_debug_check(), nullptr);
}

// Start and length of the mapping that contains p, from /proc/self/maps.
std::pair<uintptr_t, size_t> mapping_of(const void *p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t lo, hi;
    char dash;
    std::istringstream in(line);
    in >> std::hex >> lo >> dash >> hi;
    if (addr(p) >= lo && addr(p) < hi) return {lo, hi - lo};
  }
  return {0, 0};
}

TEST(PageHeap, HugeBlocksCarryTheirSizeAndOwnAMappingOfNPlus8) {
  for (size_t n : {size_t{1048577}, size_t{3 << 20}, size_t{5000000}}) {
    char *p = (char *)mem_malloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(span_of(p), nullptr);
    EXPECT_EQ(addr(p) % PAGE_SIZE, 8u);
    EXPECT_EQ(*(size_t *)(p - 8), n);
    EXPECT_EQ(span_usable_size(p), n);
    auto m = mapping_of(p);
    EXPECT_EQ(m.first, addr(p - 8));
    // Neighbouring anonymous mappings may merge with it, so only a lower bound.
    EXPECT_GE(m.second, (n + 8 + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE);
    memset(p, 0x33, n);
    mem_free(p);
    unsigned char vec;
    for (size_t off = 0; off < n + 8; off += PAGE_SIZE) {
      errno = 0;
      EXPECT_EQ(mincore(p - 8 + off, 1, &vec), -1) << off;
      EXPECT_EQ(errno, ENOMEM) << off;
    }
  }
}

TEST(PageHeap, SplitRemapsTheRemainderAndListsAreReusedOnlyWhenTheBumpRunsShort) {
  char *ten = (char *)mem_malloc(large_request(10));
  mem_free(ten);
  char *three = (char *)mem_malloc(large_request(3));
  EXPECT_NE(three, ten) << "a free span is taken while the bump region holds the request";
  mem_free(three);
  abandon_bump();
  // Exact size first: the 3-page span comes back unchanged.
  EXPECT_EQ(mem_malloc(large_request(3)), three);
  EXPECT_EQ(span_of(three)->pages, 3);
  // Next the 10-page span is split: front 3 pages, remainder of 7 listed.
  char *front = (char *)mem_malloc(large_request(3));
  ASSERT_EQ(front, ten);
  span *s = span_of(front);
  span *rest = (span *)((char *)s + 3 * PAGE_SIZE);
  EXPECT_EQ(s->pages, 3);
  EXPECT_EQ(rest->pages, 7);
  EXPECT_EQ(rest->cls, -1);
  EXPECT_EQ(mpool.free_lists[6].next, &rest->link);
  EXPECT_EQ(span_of((char *)rest - 1), s);
  EXPECT_EQ(span_of((char *)rest), rest);
  EXPECT_EQ(span_of((char *)rest + 7 * PAGE_SIZE - 1), rest);
  EXPECT_EQ(span_debug_check(), nullptr);
  EXPECT_EQ(mem_malloc(large_request(7)), (char *)rest + 72);
}

TEST(PageHeap, Released257PageSpanIsReused) {
  char *p = (char *)mem_malloc(1048576);
  mem_free(p);
  EXPECT_EQ(mpool.free_lists[256].next, &span_of(p)->link);
  EXPECT_NE(mem_malloc(1048576), p);  // the bump region still holds one
  abandon_bump();
  EXPECT_EQ(mem_malloc(1048504), p);
  mem_free(p);
  abandon_bump();
  // With nothing smaller listed, a smaller request is cut from it.
  EXPECT_EQ(mem_malloc(large_request(10)), p);
  span *rest = (span *)(p - 72 + 10 * PAGE_SIZE);
  EXPECT_EQ(rest->pages, 247);
  EXPECT_EQ(mpool.free_lists[246].next, &rest->link);
  EXPECT_EQ(span_debug_check(), nullptr);
}

TEST(PageHeap, RangeRunsFromBaseThroughEndAndGrowsAtTheOldEnd) {
  if (!SPAN_FIXED_ADDRESSES) GTEST_SKIP() << "needs the heap at its own address with room above it";
  mem_free(mem_malloc(1));
  char *base = mpool.base, *old_end = mpool.end;
  EXPECT_EQ(addr(base), 0x600000001000u);
  EXPECT_EQ(old_end - base, (ptrdiff_t)GiB);
  EXPECT_EQ(span_extract_header(base - 1), nullptr);
  EXPECT_EQ(span_extract_header(old_end), nullptr);  // a lookup: nothing covers it yet
  abandon_bump();
  char *p = (char *)mem_malloc(5000);
  EXPECT_EQ(p, old_end + 72);
  EXPECT_EQ(mpool.end, old_end + GiB);
  EXPECT_EQ(span_extract_header(old_end), span_of(p));
  EXPECT_EQ(span_extract_header(mpool.end + 1), nullptr);
}

TEST(PageHeap, GrowthThatCannotLandAtTheOldEndGivesNull) {
  if (!SPAN_FIXED_ADDRESSES) GTEST_SKIP() << "needs the heap at its own address with room above it";
  void *q = mem_malloc(100);
  char *old_end = mpool.end;
  void *blocker = mmap(old_end, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, old_end);
  abandon_bump();
  EXPECT_EQ(mem_malloc(5000), nullptr);
  EXPECT_EQ(mpool.end, old_end);
  EXPECT_EQ(mapping_of(old_end + PAGE_SIZE).second, 0u) << "a misplaced reservation was kept";
  mem_free(q);
  EXPECT_EQ(mem_malloc(100), q);  // small blocks still come from the pool
  munmap(blocker, PAGE_SIZE);
  EXPECT_EQ(mem_malloc(5000), old_end + 72);
}

TEST(PageHeap, NoGrowthBeyondTheSpanMapsThousandReservations) {
  if (!SPAN_FIXED_ADDRESSES) GTEST_SKIP() << "needs the heap at its own address with room above it";
  mem_free(mem_malloc(1));
  // Pretend 999 reservations exist: the next one is the last the map covers.
  with_heap_lock([] { mpool.end = mpool.cur = mpool.base + 999 * GiB; });
  char *p = (char *)mem_malloc(1048576);
  ASSERT_EQ(p, mpool.base + 999 * GiB + 72);
  EXPECT_EQ(mpool.end, mpool.base + 1000 * GiB);
  char *top = (char *)mem_malloc(1048576);  // anywhere in the last reservation
  memset(top, 1, 1048576);
  EXPECT_EQ(span_of(top)->pages, 257);
  abandon_bump();
  EXPECT_EQ(mem_malloc(5000), nullptr);
  EXPECT_EQ(span_extract_header(mpool.end), nullptr);  // one past the map
}

TEST(PageHeap, FirstReservationFailureGivesNullThenRetries) {
  os_test.map_fail_after = 0;
  for (size_t n : {size_t{100}, size_t{5000}, size_t{2 << 20}}) EXPECT_EQ(mem_malloc(n), nullptr) << n;
  EXPECT_EQ(span_heap_ready(), 0);
  os_test.map_fail_after = -1;
  char *p = (char *)mem_malloc(100);
  ASSERT_NE(p, nullptr);
  if (SPAN_FIXED_ADDRESSES) EXPECT_EQ(addr(mpool.base), 0x600000001000u);
  memset(p, 1, 100);
  mem_free(p);
  EXPECT_NE(mem_malloc(5000), nullptr);
}

TEST(PageHeap, FailedMappingsAfterSetUpGiveNullAndKeepOldBlocks) {
  char *small = (char *)mem_malloc(100);
  memset(small, 0x42, 100);
  os_test.map_fail_after = 0;
  EXPECT_EQ(mem_malloc(2 << 20), nullptr);          // huge
  EXPECT_EQ(mem_calloc(1, 2 << 20), nullptr);
  EXPECT_EQ(mem_realloc(small, 2 << 20), nullptr);  // old block untouched
  for (int i = 0; i < 100; i++) ASSERT_EQ(small[i], 0x42);
  char *bump = abandon_bump();
  EXPECT_EQ(mem_malloc(5000), nullptr);             // growth
  EXPECT_EQ(mem_realloc(small, 5000), nullptr);
  for (int i = 0; i < 100; i++) ASSERT_EQ(small[i], 0x42);
  os_test.map_fail_after = -1;
  restore_bump(bump);
  char *big = (char *)mem_realloc(small, 5000);
  ASSERT_NE(big, nullptr);
  for (int i = 0; i < 100; i++) ASSERT_EQ(big[i], 0x42);
}

// A pool whose set-up cannot map stays not ready and passes the refill on to
// a pool that has its reserve; once mappings work again the next refill that
// locks it sets it up.
TEST(PageHeap, PoolSetUpThatCannotMapStaysNotReady) {
  mem_free(mem_malloc(5000));  // set-up done; only the first pool has its reserve
  small_pool *front = pools().front();
  bool lazy = !front->ready;
  char *bump = abandon_bump();
  os_test.map_fail_after = 0;
  void *p = mem_malloc(100);  // the front pool is the first one a refill locks
  if (lazy) {
    ASSERT_NE(p, nullptr) << "the first pool still has its reserve";
    EXPECT_NE(span_of(p)->owner, front);
    EXPECT_FALSE(front->ready);
  }
  os_test.map_fail_after = -1;
  restore_bump(bump);
  in_thread([&] {
    void *q = mem_malloc(100);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(front->ready);
    EXPECT_EQ(span_of(q)->owner, front);
  });
}

TEST(PageHeap, HeaderPoolThatCannotGrowEndsPoolCreation) {
  m_pool_init();
  m_head_pool_init();
  abandon_bump();
  os_test.map_fail_after = 0;
  s_pool_num_s = 40;
  s_pool_list_init();
  size_t per_chunk = HEAD_POOL_CHUNK / sizeof(small_pool);
  EXPECT_EQ(s_pool_num_s, (int32_t)per_chunk);
  auto v = pools();
  EXPECT_EQ(v.size(), per_chunk);
  EXPECT_FALSE(v.back()->ready);  // its reserve could not be had either
}

TEST(PageHeap, SizesWhoseArithmeticOverflowGiveNull) {
  for (size_t n : {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 8, size_t{1} << 63}) EXPECT_EQ(mem_malloc(n), nullptr) << n;
}

}  // namespace
