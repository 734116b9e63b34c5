// The span allocator's production profile: the page heap's policies where
// they differ from the specified profile (reuse and merging of free spans,
// memory given back, large and huge blocks kept and resized, the span map
// that grows with the heap, the paths of face-sized requests).
#include <gtest/gtest.h>

#include "span_test_util.h"

using namespace span_test;

namespace {

static_assert(PRODUCTION_PROFILE, "this program links the production profile");

// A face adds an 8-byte word to every request, so its 1 MiB requests arrive
// as 1 MiB + 8 (and aligned ones a little more): they must still get spans,
// and only what a 257-page span cannot hold goes to its own mapping.
TEST(ProductionPaths, FaceSizedMegabyteStaysOnLargePath) {
  struct Case {
    size_t n;
    int pages;  // 0: a huge block
  } cases[] = {
      {1048576, 257}, {1048576 + 8, 257}, {1048576 + 64, 257},
      {257 * PAGE_SIZE - SPAN_HEADER_SIZE - 1, 257}, {257 * PAGE_SIZE - SPAN_HEADER_SIZE, 0},
  };
  for (const Case &c : cases) {
    void *p = mem_malloc(c.n);
    ASSERT_NE(p, nullptr);
    span *s = span_of(p);
    if (c.pages == 0) {
      EXPECT_EQ(s, nullptr) << c.n;
    } else {
      ASSERT_NE(s, nullptr) << c.n;
      EXPECT_EQ(s->pages, c.pages) << c.n;
      EXPECT_GE(span_usable_size(p), c.n);
    }
    memset(p, 0x5a, c.n);
    mem_free(p);
  }
}

}  // namespace
