// Realloc of large blocks in the span drop-in library: a block that cannot
// grow in place past the size a shrunk mapping keeps moves into a mapping of
// its own, so later growth remaps it; its bytes survive every move, and a
// block shrunk far enough comes back into the heap.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

}  // namespace
