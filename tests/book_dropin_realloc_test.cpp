// Realloc of buffers in the book drop-in library: a block that must move to
// grow to the mapping floor (64 KiB) or more moves into a mapping of its own
// with room ahead, so its next growth does not move it; it keeps that mapping
// while realloc shrinks it down to the floor, its pages past the new length
// given back at once; below the floor it comes back into the books. Its
// bytes survive every step, and the statistics count it where it is.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "bookmalloc.h"

namespace {

constexpr size_t kKiB = 1024;

size_t huge_blocks() {
  struct bookmalloc_stats st;
  EXPECT_EQ(bookmalloc_stats(&st), 0);
  return st.huge_blocks;
}

// Byte i of a buffer that carries mark: one in every 512 bytes, and the last.
inline unsigned char mark_byte(unsigned mark, size_t i) { return (unsigned char)(mark * 31 + (i >> 9)); }
void fill(unsigned char *p, size_t n, unsigned mark) {
  for (size_t i = 0; i < n; i += 512) p[i] = mark_byte(mark, i);
}
// Marked bytes among the first n that no longer hold their mark.
size_t damage(const unsigned char *p, size_t n, unsigned mark) {
  size_t bad = 0;
  for (size_t i = 0; i < n; i += 512) bad += p[i] != mark_byte(mark, i);
  return bad;
}

// System pages wholly inside [p, p + n) that are resident, by one mincore.
size_t resident_pages(const void *p, size_t n) {
  const uintptr_t page = 4096;
  uintptr_t lo = ((uintptr_t)p + page - 1) & ~(page - 1), hi = ((uintptr_t)p + n) & ~(page - 1);
  if (hi <= lo) return 0;
  std::vector<unsigned char> v((hi - lo) / page);
  if (mincore((void *)lo, hi - lo, v.data()) != 0) return SIZE_MAX;
  size_t in = 0;
  for (unsigned char c : v) in += c & 1;
  return in;
}

TEST(DropinBookRealloc, BuffersLiveInMappingsFromTheFloorUp) {
  size_t before = huge_blocks();
  // Each block has a live neighbour behind it, so no span grows in place.
  struct Case {
    size_t from, to;
    bool mapped;
  } cases[] = {
      {8 * kKiB, 40 * kKiB, false},     // stays below the floor: a class block
      {20 * kKiB, 64 * kKiB, true},     // a class block that reaches the floor
      {100 * kKiB, 200 * kKiB, true},   // a class block past it
      {300 * kKiB, 700 * kKiB, true},   // a span handed out whole
      {2048 * kKiB, 3072 * kKiB, true}, // a huge block stays one
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.from << " -> " << k.to);
    auto *p = (unsigned char *)malloc(k.from);
    void *fence = malloc(k.from);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(fence, nullptr);
    fill(p, k.from, 7);
    size_t huge_before = huge_blocks();
    auto *q = (unsigned char *)realloc(p, k.to);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(damage(q, k.from, 7), 0u);
    EXPECT_EQ(huge_blocks() - huge_before, k.mapped && k.from <= kKiB * kKiB ? 1u : 0u);
    fill(q, k.to, 9);
    if (k.mapped) {
      // Room ahead: growth by half again keeps the address.
      auto *g = (unsigned char *)realloc(q, k.to + k.to / 2);
      ASSERT_EQ(g, q);
      // Shrunk to the floor, it keeps its address and gives back its pages
      // past the new length.
      auto *s = (unsigned char *)realloc(q, 64 * kKiB);
      EXPECT_EQ(s, q);
      EXPECT_EQ(damage(s, 64 * kKiB, 9), 0u);
      EXPECT_EQ(resident_pages(s + 72 * kKiB, k.to + k.to / 2 - 72 * kKiB), 0u);
      EXPECT_GE(malloc_usable_size(s), 64 * kKiB);
      fill(s, 64 * kKiB, 11);
      q = s;
    }
    // Well below the floor it comes back into the books.
    auto *b = (unsigned char *)realloc(q, 20 * kKiB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(damage(b, 20 * kKiB, k.mapped ? 11 : 9), 0u);
    EXPECT_EQ(huge_blocks(), huge_before - (k.from > kKiB * kKiB ? 1 : 0));
    free(b);
    free(fence);
  }
  EXPECT_EQ(huge_blocks(), before);
}

}  // namespace
