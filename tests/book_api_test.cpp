// The public functions: the three size paths, huge-block prefixes, release,
// zeroed allocation and every reallocation case.
#include <gtest/gtest.h>

#include "book_test_util.h"

using namespace book_test;

namespace {

// Reads the four bytes just below a block. For a narrow huge block they hold the mapped size,
// prefix included; for a wide one they hold -1.
int32_t prefix_of(void *p) {
  int32_t n;
  std::memcpy(&n, static_cast<char *>(p) - 4, 4);
  return n;
}

TEST(BookSizePaths, EachLengthTakesItsPath) {
  use_recording_maps();
  EXPECT_EQ(ysmalloc(0), nullptr);
  EXPECT_EQ(thread_ready, 1);  // set up even for a zero length
  struct { size_t len; int kind; unsigned pages; } book_cases[] = {
      {1, 0, 4}, {262144, 85, 64}, {262145, 255, 33}, {524288, 255, 65}, {1048576, 255, 129},
  };
  // Above 262144 bytes the page count is len / 8192 + 1, so an exact multiple still gets a spare
  // page: 524288 is 64 pages and takes 65. A class block reports its span's pages instead, which
  // is why 262144 shows 64.
  for (auto &c : book_cases) {
    void *p = ysmalloc(c.len);
    ASSERT_NE(p, nullptr) << c.len;
    span_header *h = get_span_header(p);
    EXPECT_EQ(h->kind, c.kind) << c.len;
    EXPECT_EQ(h->count, c.pages) << c.len;
    size_t usable = c.kind == 255 ? c.pages * 8192 : idx_to_size[c.kind];
    EXPECT_EQ(ys_block_size(p), usable) << c.len;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (c.kind == 255 ? 8192 : 16), 0u) << c.len;
    std::memset(p, 0xee, c.len);
  }
  EXPECT_TRUE(g_maps.maps.empty());
  void *h = ysmalloc(1048577);
  ASSERT_NE(h, nullptr);
  // 1048577 + 4: the prefix stores the whole mapping's size, so the usable size is the stored
  // value less 4.
  EXPECT_EQ(prefix_of(h), 1048581);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4096, 4u);
  EXPECT_EQ(ys_block_size(h), 1048577u);
  std::memset(h, 0xee, 1048577);
  ysfree(h);  // unmapped at once, whole
  ASSERT_EQ(g_maps.unmaps.size(), 1u);
  EXPECT_EQ(g_maps.unmaps[0], std::make_pair(static_cast<void *>(static_cast<char *>(h) - 4),
                                             size_t{1048581}));
  ysfree(nullptr);
  // Neither the huge block nor null may enter the deferred list, since its count decides when the
  // list drains.
  EXPECT_EQ(tcache.defer_num, 0);
}

TEST(BookSizePaths, HugeLengthsBeyondTheNarrowPrefix) {
  use_recording_maps();
  // The largest narrow block keeps the 4-byte prefix; one more byte takes
  // the wide header; lengths whose mapping size overflows give null.
  struct { size_t len; size_t mapped; size_t offset; } cases[] = {
      {2147483643u, 2147483647u, 4}, {2147483644u, 2147483660u, 16}, {size_t{1} << 32, (size_t{1} << 32) + 16, 16}};
  for (auto &c : cases) {
    g_maps.maps.clear();
    g_maps.unmaps.clear();
    char *p = static_cast<char *>(ysmalloc(c.len));
    ASSERT_NE(p, nullptr) << c.len;
    ASSERT_EQ(g_maps.maps.size(), 1u);
    EXPECT_EQ(g_maps.maps[0].second, c.mapped) << c.len;
    EXPECT_EQ(p - static_cast<char *>(g_maps.maps[0].first), static_cast<ptrdiff_t>(c.offset));
    EXPECT_EQ(ys_block_size(p), c.len);
    if (c.offset == 4) EXPECT_EQ(prefix_of(p), INT32_MAX);
    // No narrow size is negative, so -1 in the same four bytes tells the two headers apart.
    if (c.offset == 16) EXPECT_EQ(prefix_of(p), -1);
    p[0] = 1;
    // Touching only the two ends shows that the mapping covers the full length without filling
    // gigabytes of memory.
    p[c.len - 1] = 2;
    ysfree(p);
    ASSERT_EQ(g_maps.unmaps.size(), 1u);
    EXPECT_EQ(g_maps.unmaps[0], g_maps.maps[0]) << c.len;
  }
  g_maps.maps.clear();
  // SIZE_MAX - 15 is the smallest length that wraps to 0 when the 16-byte header is added.
  for (size_t len : {SIZE_MAX, SIZE_MAX - 3, SIZE_MAX - 15, size_t{1} << 63})
    EXPECT_EQ(ysmalloc(len), nullptr) << len;
  EXPECT_TRUE(g_maps.maps.empty() || g_maps.maps.size() == 1);  // 2^63 may be tried
}

TEST(BookCalloc, ZeroesReusedMemory) {
  EXPECT_EQ(yscalloc(0), nullptr);
  for (size_t len : {size_t{100}, size_t{300000}}) {
    std::vector<void *> dirty;
    // Released blocks stay deferred until the 1000th release, so with fewer rounds yscalloc could
    // not get a dirty block back and the zero check would prove nothing.
    for (int i = 0; i < 1000; i++) {
      void *p = ysmalloc(len);
      std::memset(p, 0xab, len);
      dirty.push_back(p);
    }
    for (void *p : dirty) ysfree(p);  // the 1000th drains them back
    unsigned char *z = static_cast<unsigned char *>(yscalloc(len));
    ASSERT_NE(std::find(dirty.begin(), dirty.end(), z), dirty.end()) << len;
    for (size_t i = 0; i < len; i++) ASSERT_EQ(z[i], 0) << len << " " << i;
  }
  unsigned char *h = static_cast<unsigned char *>(yscalloc(2000000));
  for (size_t i = 0; i < 2000000; i += 4096) ASSERT_EQ(h[i], 0);
}

TEST(BookRealloc, KeepsOnlyForAStrictlySmallerClassOrPageCount) {
  use_recording_maps();
  EXPECT_NE(ysrealloc(nullptr, 100), nullptr);
  struct { size_t from; size_t to; bool same; } cases[] = {
      {176, 100, true},      {176, 176, false},     {176, 200, false},
      {176, 300000, false},  {176, 0, true},        {100, 16, true},
      {300000, 0, true},     {300000, 100, true},   {300000, 294911, true},
      {300000, 300000, false}, {300000, 2000000, false},
      {2000000, 2000000, false}, {2000000, 100, false}, {2000000, 3000000, false},
  };
  // A block stays put only if the new length needs a strictly lower class or fewer pages. 300000
  // takes 37 pages: 294911 needs 36 and stays, while 300000 needs 37 again and moves. Huge blocks
  // move even when shrinking.
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    void *p = ysmalloc(c.from);
    // The usable size, not the requested one: 300000 gives 37 * 8192 = 303104 bytes, and growing
    // must carry all of them over.
    size_t old = ys_block_size(p);
    fill(p, old, 3);
    g_maps.unmaps.clear();
    void *q = ysrealloc(p, c.to);
    if (c.same) {
      EXPECT_EQ(q, p);
      EXPECT_TRUE(intact(p, old, 3));
      continue;
    }
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_GE(ys_block_size(q), c.to);
    size_t kept = std::min(old, c.to);
    auto *a = static_cast<unsigned char *>(q);
    bool same_bytes = true;
    for (size_t i = 0; i < kept; i++) {
      // The pattern depends on the block's address, so the copy is compared with bytes worked out
      // from the old pointer, not from q.
      uint8_t want = static_cast<uint8_t>((reinterpret_cast<uintptr_t>(p) >> 4) + i * 7 + 3);
      if (a[i] != want) { same_bytes = false; break; }
    }
    EXPECT_TRUE(same_bytes);
    // The old block was released: deferred in a book, unmapped if huge.
    if (c.from > 1048576)
      EXPECT_EQ(g_maps.unmaps.size(), 1u);
    else
      EXPECT_EQ(tcache.defer_list, p);
  }
  // A class-0 block reallocated to 0 is released and gives null.
  void *z = ysmalloc(16);
  // Lengths 0 and 16 are both class 0, which is not strictly lower, so the rule that kept 176 -> 0
  // in place does not apply.
  EXPECT_EQ(ysrealloc(z, 0), nullptr);
  EXPECT_EQ(tcache.defer_list, z);
}

}  // namespace
