// Size classes, bins and deferred release.
#include <gtest/gtest.h>

#include "book_test_util.h"

using namespace book_test;

namespace {

TEST(BookSizeClass, KnownSizes) {
  struct { uint64_t size; int cls; uint64_t block; } cases[] = {
      {0, 0, 16},       {1, 0, 16},        {16, 0, 16},       {17, 1, 32},
      {128, 7, 128},    {129, 8, 144},     {1024, 31, 1024},  {1025, 32, 1152},
      {1537, 36, 1792}, {1664, 36, 1792},  {1792, 36, 1792},  {3329, 43, 4096},
      {3584, 43, 4096}, {3840, 43, 4096},  {65537, 62, 73728}, {262144, 85, 262144},
  };
  for (auto &c : cases) {
    EXPECT_EQ(class_size_id(c.size), c.cls) << c.size;
    EXPECT_EQ(idx_to_size[c.cls], c.block) << c.size;
  }
}

TEST(BookSizeClass, EverySizeGetsTheSmallestClassThatFits) {
  for (uint64_t s = 0; s <= 262144; s++) {
    int c = class_size_id(s);
    ASSERT_TRUE(c >= 0 && c < 86) << s;
    ASSERT_GE(idx_to_size[c], s) << s;
    if (c > 0) ASSERT_LT(idx_to_size[c - 1], s) << s;
  }
}

TEST(BookSizeClass, TablesAreConsistent) {
  for (int c = 0; c < 86; c++) {
    EXPECT_EQ(idx_to_size[c] % 16, 0u) << c;
    if (c > 0) EXPECT_GT(idx_to_size[c], idx_to_size[c - 1]) << c;
    uint64_t blocks = idx_to_pages[c] * 8192 / idx_to_size[c];
    EXPECT_GE(blocks, 2u) << c;
    if (c >= 57) EXPECT_EQ(blocks, 2u) << c;
  }
  struct { int cls; uint64_t blocks; } per_span[] = {{0, 2048}, {31, 32}, {40, 17}, {56, 4}};
  for (auto &p : per_span)
    EXPECT_EQ(idx_to_pages[p.cls] * 8192 / idx_to_size[p.cls], p.blocks) << p.cls;
}

TEST(BookBins, CutHandsOutTheHighestBlockFirst) {
  char *a = static_cast<char *>(ysmalloc(16));
  span_header *h = get_span_header(a);
  char *span = static_cast<char *>(page_of(h));
  EXPECT_EQ(h->kind, 0);
  EXPECT_EQ(h->count, 4);
  EXPECT_EQ(a, span + 2047 * 16);
  EXPECT_EQ(ysmalloc(16), a - 16);
  // The rest of the span is in bin 0, descending.
  std::vector<block_node *> bin = list_nodes(&tcache.bins[0]);
  ASSERT_EQ(bin.size(), 2046u);
  for (size_t i = 0; i < bin.size(); i++)
    ASSERT_EQ(reinterpret_cast<char *>(bin[i]), a - 16 * (i + 2)) << i;
  // A class with bytes left after its last block: 17 blocks of 2816 bytes in
  // 6 pages.
  char *b = static_cast<char *>(ysmalloc(2800));
  EXPECT_EQ(get_span_header(b)->count, 6);
  EXPECT_EQ(b, static_cast<char *>(page_of(get_span_header(b))) + 16 * 2816);
}

TEST(BookDeferredRelease, ThousandthReleaseDrainsNewestFirst) {
  std::vector<void *> small;
  for (int i = 0; i < 998; i++) small.push_back(ysmalloc(100));
  void *large = ysmalloc(300000);
  void *last = ysmalloc(100);
  std::vector<block_node *> bin = list_nodes(&tcache.bins[6]);
  std::vector<unsigned> list5 = span_counts(5);
  for (void *p : small) ysfree(p);
  ysfree(large);  // the 999th
  EXPECT_EQ(tcache.defer_num, 999);
  EXPECT_EQ(tcache.defer_list, large);
  EXPECT_EQ(list_nodes(&tcache.bins[6]), bin);
  EXPECT_EQ(span_counts(5), list5);
  ysfree(last);  // the 1000th
  EXPECT_EQ(tcache.defer_num, 0);
  EXPECT_EQ(tcache.defer_list, nullptr);
  // Each block went to the front of its bin, newest release first, so the
  // oldest release is handed out first.
  std::vector<block_node *> now = list_nodes(&tcache.bins[6]);
  ASSERT_EQ(now.size(), bin.size() + 999);
  EXPECT_EQ(now[0], small[0]);
  EXPECT_EQ(now[997], small[997]);
  EXPECT_EQ(now[998], last);
  EXPECT_EQ(ysmalloc(100), small[0]);
  // The large block is a free 37-page span again.
  std::vector<block_node *> l5 = list_nodes(&tcache.span_lists[5]);
  EXPECT_NE(std::find(l5.begin(), l5.end(), large), l5.end());
  EXPECT_EQ(get_span_header(large)->count, 37);
}

}  // namespace
