// The public interface: size paths and block layouts, class table, mem_calloc,
// every mem_realloc case, data_block_init and the block utilities.
#include <gtest/gtest.h>

#include <vector>

#include "span_test_util.h"

using namespace span_test;

namespace {

// The zero-size calls must not trigger set-up, so the two readiness checks hold only if nothing
// earlier in the process has allocated.
TEST(Interface, ZeroSizeAndNullAreNoOps) {
  EXPECT_EQ(mem_malloc(0), nullptr);
  EXPECT_EQ(span_heap_ready(), 0) << "a zero-size request must not set anything up";
  mem_free(nullptr);
  EXPECT_EQ(mem_calloc(0, 5), nullptr);
  EXPECT_EQ(mem_calloc(5, 0), nullptr);
  EXPECT_EQ(span_heap_ready(), 0);
}

// The order a fresh span's blocks are handed out: each refill takes up to 15
// blocks from the front of the span's list (highest address first) and pushes
// them on the thread's list, so a batch comes out in rising address order,
// and each batch sits below the one before.
std::vector<int> handout_order(int nblocks) {
  // For 20 blocks the first batch is 5 to 19 and the second 0 to 4, since each batch is the top of
  // what is left, listed upwards.
  std::vector<int> order;
  int left = nblocks;
  while (left > 0) {
    int m = left < 15 ? left : 15;
    for (int i = left - m; i < left; i++) order.push_back(i);
    left -= m;
  }
  return order;
}

TEST(Interface, SmallBlocksComeInTheOrderOfCuttingAndRefill) {
  for (int c : {0, 6, 63, 125, 250}) {
    size_t size = (size_t)(c + 1) * 16;
    // A one-page span has 4096 - 72 = 4024 bytes for blocks: class 0 gets 251 blocks, class 6 (112
    // bytes) 35, and classes 125 and 250 just one.
    int nblocks = (int)(4024 / size);
    std::vector<int> order = handout_order(nblocks);
    span *s = nullptr;
    for (int i = 0; i < nblocks; i++) {
      // The sizes run from size - 15 to size, which all give (n - 1) >> 4 == c, so the mix must
      // still drain a single span.
      size_t n = size - (size_t)(i % 16);  // any size of the class
      char *p = (char *)mem_malloc(n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(addr(p) % 16, 8u);
      if (i == 0) s = span_of(p);
      ASSERT_EQ(span_of(p), s) << "class " << c << " block " << i;
      // The 72-byte offset on a page-aligned span, plus a multiple of 16, is what puts each block
      // 8 past a 16-byte boundary. In class 6 the first block out has index 20, at s + 72 + 20 *
      // 112 = s + 2312.
      EXPECT_EQ(p, (char *)s + 72 + (size_t)order[i] * size) << "class " << c << " block " << i;
    }
    EXPECT_EQ(addr(s) % PAGE_SIZE, 0u);
    EXPECT_EQ(s->pages, 1);
    EXPECT_EQ(s->cls, c);
    EXPECT_EQ(s->nblocks, nblocks);
    EXPECT_NE(span_of(mem_malloc(size)), s) << "a drained span gives no more blocks";
  }
}

TEST(Interface, ClassTables) {
  // The first non-zero request sets the heap up, and the tables are read only after that.
  mem_free(mem_malloc(1));
  for (int k = 0; k < 252; k++) {
    EXPECT_EQ(s_cls_size[k], 8 + 16 * k);
    EXPECT_EQ(s_sizemap[k], k);
  }
  // The OR is 0 only when both entries are 0, so the slots past class 251 must be unused in both
  // tables.
  for (int k = 252; k < 257; k++) EXPECT_EQ(s_cls_size[k] | s_sizemap[k], 0);
  // The formula rounds up to 16-byte steps: 16 gives class 0, 17 gives class 1 and 4024 gives 251.
  for (size_t n = 1; n <= 4024; n++) ASSERT_EQ(size_cls(n), (int32_t)((n - 1) >> 4)) << n;
}

// Every size up to a few pages and around each path boundary: the block has
// room for every byte asked, sits 8 past a multiple of 16, comes from the
// right path, and does not overlap the block allocated just before it.
TEST(Interface, EveryRequestedByteIsUsable) {
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 12400; n++) sizes.push_back(n);
  for (size_t n = 1048500; n <= 1048580; n++) sizes.push_back(n);
  char *prev = nullptr;
  size_t prev_n = 0;
  for (size_t n : sizes) {
    char *p = (char *)mem_malloc(n);
    ASSERT_NE(p, nullptr) << n;
    ASSERT_EQ(addr(p) % 16, 8u) << n;
    ASSERT_GE(span_usable_size(p), n) << n;
    span *s = span_of(p);
    // 4016 is 251 * 16, the top of class 250. Larger requests get a span of their own with cls -1,
    // and above 1048576 bytes span_of finds no span at all.
    if (n <= 4016) {
      ASSERT_TRUE(s && s->pages == 1 && s->cls == (int)((n - 1) >> 4)) << n;
    } else if (n <= 1048576) {
      ASSERT_TRUE(s && s->pages >= 2 && s->cls == -1) << n;
    } else {
      ASSERT_EQ(s, nullptr) << n;
    }
    // The new block is filled before the previous one is checked, so an overlap shows up as a
    // wrong byte there. Neighbouring sizes in the list differ in their low byte, so the two fills
    // can't be mistaken for each other.
    memset(p, (int)(n & 0xff), n);
    if (prev != nullptr) {
      for (size_t i = 0; i < prev_n; i++) ASSERT_EQ((unsigned char)prev[i], prev_n & 0xff) << n;
      mem_free(prev);
    }
    prev = p;
    prev_n = n;
  }
  mem_free(prev);
  EXPECT_EQ(span_debug_check(), nullptr);
}

// size_cls maps 4017 to 4024 to class 251, and one such block would just fit a page after the
// header, yet these requests must get two pages: 2 * 4096 - 72 = 8120 usable bytes.
TEST(Interface, Class251RequestsGoToTheLargePath) {
  for (size_t n = 4017; n <= 4024; n++) {
    char *a = (char *)mem_malloc(n), *b = (char *)mem_malloc(n);
    ASSERT_TRUE(a && b) << n;
    EXPECT_EQ(span_of(a)->pages, 2) << n;
    EXPECT_EQ(span_usable_size(a), 8120u);
    memset(a, 1, n);
    memset(b, 2, n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(a[i], 1);
    mem_free(a);
    mem_free(b);
  }
  EXPECT_EQ(span_debug_check(), nullptr);
}

TEST(Interface, CallocZeroesAndRefusesOverflow) {
  char *dirty = (char *)mem_malloc(32);
  memset(dirty, 0xff, 32);
  mem_free(dirty);
  // 3 * 8 = 24 bytes falls in the same 32-byte class as the dirty block, so the thread's most
  // recently freed block comes back with 0xff in it and the zeroes must be written by mem_calloc.
  char *p = (char *)mem_calloc(3, 8);
  ASSERT_EQ(p, dirty);  // the same block, reused from the cache
  EXPECT_EQ(span_usable_size(p), 32u);
  for (int i = 0; i < 24; i++) EXPECT_EQ(p[i], 0) << i;
  char *big = (char *)mem_malloc(20000);
  memset(big, 0xff, 20000);
  mem_free(big);
  abandon_bump();
  char *q = (char *)mem_calloc(4, 5000);
  ASSERT_EQ(q, big);
  for (int i = 0; i < 20000; i++) ASSERT_EQ(q[i], 0) << i;
  // 3 MiB is past the 1048576 limit of the span path; one byte in each 4096 is sampled.
  char *h = (char *)mem_calloc(3, 1 << 20);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 3 << 20; i += 4096) ASSERT_EQ(h[i], 0);
  struct {
    size_t count, size;
  } over[] = {{SIZE_MAX, 2}, {size_t{1} << 32, size_t{1} << 32}, {size_t{1} << 63, 2}, {1, SIZE_MAX}, {1, SIZE_MAX - 7}};
  for (auto o : over) EXPECT_EQ(mem_calloc(o.count, o.size), nullptr) << o.count << " x " << o.size;
}

TEST(Interface, ReallocStaysOnlyWithinItsOwnKind) {
  // A span's usable size is its whole pages less 72: 10000 bytes take 3 pages, giving 12216, so
  // 12216 stays and 12217 moves to 4 pages (16312). Shrinking 10000 to 5000 stays, but 4096 or
  // less moves. Above 1048576 the usable size is the size asked for, and it is unchanged by a
  // shrink in place.
  struct {
    size_t from, to;
    bool stays;
    size_t usable_after;
  } cases[] = {
      {100, 112, true, 112},          {100, 50, true, 112},          {100, 113, false, 128},
      {4016, 4096, false, 8120},      {4000, 5000, false, 8120},     {10000, 5000, true, 12216},
      {10000, 12216, true, 12216},    {10000, 12217, false, 16312},  {10000, 100, false, 112},
      {10000, 4096, false, 8120},     {5000, 1048576, false, 1052600}, {1048576, 1048577, false, 1048577},
      {2 << 20, 1536 << 10, true, 2 << 20}, {2 << 20, 1048576, false, 1052600},
      {2 << 20, 3 << 20, false, 3 << 20},
  };
  for (auto c : cases) {
    char *p = (char *)mem_malloc(c.from);
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < c.from; i++) p[i] = (char)(i * 7);
    char *q = (char *)mem_realloc(p, c.to);
    ASSERT_NE(q, nullptr) << c.from << " -> " << c.to;
    EXPECT_EQ(q == p, c.stays) << c.from << " -> " << c.to;
    EXPECT_EQ(span_usable_size(q), c.usable_after) << c.from << " -> " << c.to;
    size_t kept = c.from < c.to ? c.from : c.to;
    for (size_t i = 0; i < kept; i++) ASSERT_EQ(q[i], (char)(i * 7)) << c.from << " -> " << c.to;
    // Writing all c.to bytes checks that the block really has the room, also where it grew without
    // moving.
    memset(q, 0, c.to);
    mem_free(q);
  }
}

TEST(Interface, ReallocNullZeroAndMovedBlocksAreReleased) {
  char *p = (char *)mem_realloc(nullptr, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(span_usable_size(p), 112u);
  EXPECT_EQ(mem_realloc(p, 0), nullptr);
  // This call also takes p back into use, which the mem_realloc below depends on; the check at the
  // end of the move does the same for the writes that follow it.
  EXPECT_EQ(mem_malloc(100), p) << "realloc to 0 releases the block";
  char *q = (char *)mem_realloc(p, 113);
  ASSERT_NE(q, p);
  EXPECT_EQ(mem_malloc(100), p) << "a moved block's old place is released";
  memset(p, 0x77, 112);
  // A failed mem_realloc must leave the old block allocated and unchanged, so p keeps its pattern
  // and is still ours to free.
  for (size_t n : {SIZE_MAX, SIZE_MAX - 7, size_t{1} << 63}) {
    EXPECT_EQ(mem_realloc(p, n), nullptr) << n;
    for (int i = 0; i < 112; i++) ASSERT_EQ(p[i], 0x77);
  }
  mem_free(p);
  mem_free(q);
}

TEST(Interface, DataBlockInitClearsTheUsableBytes) {
  char *a = (char *)mem_malloc(20), *b = (char *)mem_malloc(20);
  ASSERT_EQ(b, a + 32);  // neighbours in one batch
  // The fill covers both 32-byte blocks on purpose: a must be cleared past its 20 requested bytes,
  // and the clearing must stop exactly where b begins.
  memset(a, 0xff, 64);
  data_block_init(a);
  for (int i = 0; i < 32; i++) EXPECT_EQ(a[i], 0) << i;
  for (int i = 0; i < 32; i++) EXPECT_EQ((unsigned char)b[i], 0xff) << i;
  for (size_t n : {size_t{5000}, size_t{2 << 20}}) {
    char *p = (char *)mem_malloc(n);
    size_t usable = span_usable_size(p);
    // 5000 + 72 bytes need two pages, hence 8120; the 2 MiB block has no span and its usable size
    // equals the request.
    EXPECT_EQ(usable, n == 5000 ? 8120u : n);
    memset(p, 0xff, usable);
    data_block_init(p);
    for (size_t i = 0; i < usable; i++) ASSERT_EQ(p[i], 0) << n << " at " << i;
  }
  data_block_init(nullptr);
}

TEST(Interface, BlockUtilities) {
  char src[40], *dst = (char *)mem_malloc(40);
  for (int i = 0; i < 40; i++) src[i] = (char)i;
  EXPECT_EQ(MEM_Write(dst, src, 40), 1);
  EXPECT_EQ(memcmp(dst, src, 40), 0);
  EXPECT_EQ(MEM_Read(dst), dst);
  EXPECT_EQ(MEM_Read(nullptr), nullptr);
  auto at = [](uintptr_t a) { return (void *)a; };
  // A page-aligned number that is never dereferenced: cal_span_index may only do arithmetic on its
  // arguments.
  const uintptr_t b = 0x600000001000;
  EXPECT_EQ(cal_span_index(at(b), at(b + 4095)), 0);
  EXPECT_EQ(cal_span_index(at(b), at(b + 4096 * 7 + 1)), 7);
  // -4097 / 4096 is -1 in C++ division, whereas an arithmetic shift right by 12 would give -2.
  EXPECT_EQ(cal_span_index(at(b + 4097), at(b)), -1);
  EXPECT_EQ(cal_span_index(at(b + 4095), at(b)), 0);  // rounds toward zero
  EXPECT_EQ(cal_span_index(at(b + 8192), at(b)), -2);
}

}  // namespace
