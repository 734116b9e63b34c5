// Realloc of large blocks in the span drop-in library: a block that cannot
// grow in place past the size a shrunk mapping keeps moves into a mapping of
// its own, so later growth remaps it; its bytes survive every move, and a
// block shrunk far enough comes back into the heap, and the pages a block
// leaves behind go back to the kernel.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <malloc.h>
#include <string.h>
#include <sys/mman.h>

#include "spanmalloc.h"

namespace {

constexpr size_t kKiB = 1024;

struct spanmalloc_stats stats() {
  struct spanmalloc_stats st;
  EXPECT_EQ(spanmalloc_stats(&st), 0);
  return st;
}

void fill(unsigned char *p, size_t n, unsigned mark) {
  for (size_t i = 0; i < n; i += 509) p[i] = (unsigned char)(mark + i / 509);
  p[n - 1] = (unsigned char)mark;
}

void expect_filled(const unsigned char *p, size_t n, unsigned mark) {
  for (size_t i = 0; i < n; i += 509) ASSERT_EQ(p[i], (unsigned char)(mark + i / 509)) << i;
}

TEST(DropinSpanRealloc, LargeBlocksGrowIntoMappingsAndComeBack) {
  struct spanmalloc_stats before = stats();
  // Each block has a live neighbour behind it, so none grows in place.
  struct Case {
    size_t from, to;
    bool mapped;
  } cases[] = {{300 * kKiB, 700 * kKiB, true}, {100 * kKiB, 1000 * kKiB, true}, {64 * kKiB, 200 * kKiB, false}};
  for (const Case &k : cases) {
    auto *p = (unsigned char *)malloc(k.from);
    void *fence = malloc(k.from);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(fence, nullptr);
    fill(p, k.from, 7);
    auto *q = (unsigned char *)realloc(p, k.to);
    ASSERT_NE(q, nullptr);
    expect_filled(q, k.from - 1, 7);
    struct spanmalloc_stats grown = stats();
    EXPECT_EQ(grown.huge_blocks - before.huge_blocks, k.mapped ? 1u : 0u) << k.from << " -> " << k.to;
    // Growth of a mapping keeps the bytes; a shrink below the kept size
    // brings the block back into the heap.
    fill(q, k.to, 9);
    auto *r = (unsigned char *)realloc(q, 3 * k.to);
    ASSERT_NE(r, nullptr);
    expect_filled(r, k.to - 1, 9);
    auto *s = (unsigned char *)realloc(r, 40 * kKiB);
    ASSERT_NE(s, nullptr);
    expect_filled(s, 40 * kKiB - 1, 9);
    EXPECT_EQ(stats().huge_blocks, before.huge_blocks) << "back in the heap";
    free(s);
    free(fence);
  }
  struct spanmalloc_stats after = stats();
  EXPECT_EQ(after.huge_blocks, before.huge_blocks);
  EXPECT_EQ(after.blocks, before.blocks);
}

// Whole pages of [p, p + n) that are resident (an unmapped page is not).
size_t resident_pages(const void *p, size_t n) {
  const size_t page = 4096;
  uintptr_t lo = ((uintptr_t)p + page - 1) & ~(uintptr_t)(page - 1), hi = ((uintptr_t)p + n) & ~(uintptr_t)(page - 1);
  size_t in = 0;
  for (uintptr_t a = lo; a < hi; a += page) {
    unsigned char v = 0;
    if (mincore((void *)a, page, &v) == 0) in += v & 1;
  }
  return in;
}

// A block that moves into a mapping to grow, while the heap holds free
// resident pages to serve the next request, leaves no resident copy behind:
// the span it held goes back to the kernel at once, whatever its size, with
// the free neighbour it merges with, while the moved bytes and the live
// neighbour's stay.
TEST(DropinSpanRealloc, BlockThatGrowsIntoAMappingLeavesItsPagesToTheKernel) {
  for (size_t from : {260 * kKiB, 500 * kKiB, 1000 * kKiB}) {
    // Freed first: 1 MiB of resident free pages, which the left span merges with.
    void *left = malloc(1024 * kKiB);
    auto *p = (unsigned char *)malloc(from);
    auto *fence = (unsigned char *)malloc(64 * kKiB);  // no growth in place
    ASSERT_NE(left, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(fence, nullptr);
    memset(left, 1, 1024 * kKiB);
    free(left);
    fill(p, from, 3);
    memset(fence, 5, 64 * kKiB);
    ASSERT_GT(resident_pages(p, from), from / 4096 - 2);
    auto *q = (unsigned char *)realloc(p, 3 * from);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q, p) << from;
    expect_filled(q, from - 1, 3);
    // The span's first page keeps its record; the rest is given back.
    EXPECT_EQ(resident_pages(p + 4096, from - 4096), 0u) << from;
    for (size_t i = 0; i < 64 * kKiB; i += 4096) ASSERT_EQ(fence[i], 5);
    free(q);
    free(fence);
  }
}

// A large or huge block that realloc shrinks by a quarter or more (and at
// least 64 KiB) keeps its place and its bytes but no longer its pages
// beyond the new size: a buffer walked down step by step does not stay
// resident at up to twice its size. Smaller cuts, and a cut the allocator
// refuses (a mapping kept down to 256 KiB, asked for less), keep the block
// as it was.
TEST(DropinSpanRealloc, ShrinkByAQuarterGivesTheTailBackInPlace) {
  struct Case {
    size_t from, to;
    bool grown;  // grown by realloc from half its size past a live neighbour
    bool cut;
  } cases[] = {
      {300 * kKiB, 200 * kKiB, true, false},     // a mapping refuses the cut (first: no cached mapping)
      {3072 * kKiB, 2100 * kKiB, false, true},   // a mapping of its own
      {3072 * kKiB, 2100 * kKiB, true, true},    // a mapping with room
      {900 * kKiB, 600 * kKiB, false, true},     // a large span
      {3072 * kKiB, 2800 * kKiB, false, false},  // less than a quarter
      {200 * kKiB, 140 * kKiB, false, false},    // less than 64 KiB
  };
  malloc_trim(0);  // no cached mapping serves the first case
  for (const Case &k : cases) {
    auto *p = (unsigned char *)malloc(k.grown ? k.from / 2 : k.from);
    void *fence = malloc(64 * kKiB);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(fence, nullptr);
    if (k.grown) {
      fill(p, k.from / 2, 10);
      p = (unsigned char *)realloc(p, k.from);
      ASSERT_NE(p, nullptr);
      expect_filled(p, k.from / 2 - 1, 10);
    }
    fill(p, k.from, 11);
    size_t before = malloc_usable_size(p);
    ASSERT_LT(before, k.from + 8 * kKiB) << k.from;
    auto *q = (unsigned char *)realloc(p, k.to);
    ASSERT_EQ(q, p) << k.from << " -> " << k.to;
    expect_filled(q, k.to - 1, 11);
    size_t after = malloc_usable_size(q);
    if (k.cut) {
      EXPECT_GE(after, k.to) << k.from << " -> " << k.to;
      EXPECT_LT(after, k.to + 8 * kKiB) << k.from << " -> " << k.to;
      if (k.from > 1024 * kKiB)  // a mapping's tail goes back to the kernel
        EXPECT_EQ(resident_pages(q + after, before - after), 0u) << k.from << " -> " << k.to;
    } else {
      EXPECT_EQ(after, before) << k.from << " -> " << k.to;
    }
    free(q);
    free(fence);
  }
  struct spanmalloc_stats st = stats();
  EXPECT_EQ(st.huge_blocks, 0u);
}

}  // namespace
