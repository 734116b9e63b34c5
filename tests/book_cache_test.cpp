// Size classes, bins and deferred release.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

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
  std::vector<block_node *> bin = bin_blocks(0);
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
  std::vector<block_node *> bin = bin_blocks(6);
  std::vector<unsigned> list5 = span_counts(5);
  for (void *p : small) ysfree(p);
  ysfree(large);  // the 999th
  EXPECT_EQ(tcache.defer_num, 999);
  EXPECT_EQ(tcache.defer_list, large);
  EXPECT_EQ(bin_blocks(6), bin);
  EXPECT_EQ(span_counts(5), list5);
  ysfree(last);  // the 1000th
  EXPECT_EQ(tcache.defer_num, 0);
  EXPECT_EQ(tcache.defer_list, nullptr);
  // Each block went to the front of its bin, newest release first, so the
  // oldest release is handed out first.
  std::vector<block_node *> now = bin_blocks(6);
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

// The specified bins, modelled with a whole-span cut: a refill pushes every
// block of the new span in ascending order, the 1000th release drains the
// deferred blocks newest first to the front of their bins. The allocator
// cuts on demand; every address it hands out must be the model's.
TEST(BookBins, CutOnDemandHandsOutWhatAWholeCutWould) {
  struct model_bin {
    std::deque<char *> blocks;
  };
  const int classes[] = {0, 6, 40, 56, 85};
  std::map<int, model_bin> bins;
  std::vector<char *> deferred;  // oldest first
  std::vector<std::pair<char *, int>> live;
  std::mt19937 rng(11);
  for (int step = 0; step < 40000; step++) {
    if (live.empty() || rng() % 100 < 55) {
      int c = classes[rng() % 5];
      char *p = static_cast<char *>(ysmalloc(idx_to_size[c]));
      ASSERT_NE(p, nullptr);
      model_bin &b = bins[c];
      if (b.blocks.empty()) {
        // A fresh span: its blocks enter the front in ascending order.
        char *s = static_cast<char *>(page_of(get_span_header(p)));
        uint64_t k = idx_to_pages[c] * 8192 / idx_to_size[c];
        for (uint64_t j = 0; j < k; j++) b.blocks.push_front(s + j * idx_to_size[c]);
      }
      ASSERT_EQ(p, b.blocks.front()) << "step " << step << " class " << c;
      b.blocks.pop_front();
      live.push_back({p, c});
    } else {
      size_t k = rng() % live.size();
      auto [p, c] = live[k];
      live[k] = live.back();
      live.pop_back();
      ysfree(p);
      deferred.push_back(p);
      if (deferred.size() == 1000) {
        for (size_t i = deferred.size(); i-- > 0;)
          bins[get_span_header(deferred[i])->kind].blocks.push_front(deferred[i]);
        deferred.clear();
      }
    }
  }
}

// A span is cut on demand: blocks never handed out are never written, so a
// program that takes few blocks of a class touches few of its pages.
TEST(BookBins, BlocksNeverHandedOutAreNeverWritten) {
  use_fake_segment(0);
  // The data pages of the first books carry a pattern before any use.
  for (uintptr_t b = g_seg.base; b < g_seg.base + 24 * MiB; b += 4 * MiB)
    std::memset(reinterpret_cast<void *>(b + kPageSize), 0xab, 4 * MiB - kPageSize);
  struct probe { size_t size; int taken; } probes[] = {{16, 3}, {1000, 2}, {262144, 1}};
  for (const probe &pr : probes) {
    std::vector<char *> got;
    for (int i = 0; i < pr.taken; i++) got.push_back(static_cast<char *>(ysmalloc(pr.size)));
    ysfree(got.back());  // a released block carries a link
    span_header *h = get_span_header(got[0]);
    char *s = static_cast<char *>(page_of(h));
    uint64_t size = idx_to_size[h->kind];
    uint64_t k = h->count * kPageSize / size;
    for (uint64_t j = 0; j < k; j++) {
      char *blk = s + j * size;
      if (std::find(got.begin(), got.end(), blk) != got.end()) continue;
      bool untouched = true;
      // The first 16 bytes of the span held its link while it was a free
      // span of the page runs.
      for (uint64_t i = j == 0 ? 16 : 0; i < size; i += 8)
        untouched = untouched && blk[i] == static_cast<char>(0xab);
      ASSERT_TRUE(untouched) << pr.size << ": block " << j << " of " << k << " was written";
    }
  }
}

}  // namespace
