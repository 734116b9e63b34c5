// Resizing huge blocks keeps the contract of ysrealloc in every profile: the
// block it returns holds at least the length asked for (ys_block_size), and
// the old contents up to the smaller length, whether the block stayed, grew
// in place, moved or was kept within the room its mapping already has.
#include <gtest/gtest.h>
#include <string.h>

#include "book_alloc/ysmalloc.h"

// Built once per profile; the suite name tells the programs apart.
#ifndef HUGE_RESIZE_SUITE
#define HUGE_RESIZE_SUITE BookHugeResize
#endif

namespace {

unsigned char fill_of(size_t step) { return (unsigned char)(0x5a + step * 17); }

// Each row starts a block at `first` bytes and resizes it to every length of
// `steps` in turn: small steps inside one system page, steps that cross a
// page, growth by a little and by a lot, shrinks that stay within the room
// and that leave most of it unused.
struct resize_row {
  const char *what;
  size_t first;
  size_t steps[6];
};

const resize_row rows[] = {
    {"grows inside its last page", 1875098, {1875100, 1875104, 1875200, 1875900, 0, 0}},
    {"grows across pages in small steps", 1100000, {1100001, 1104097, 1108193, 1112289, 1116385, 0}},
    {"grows by a little then shrinks within its room", 2000000, {2000100, 2004096, 2000001, 1999999, 0, 0}},
    {"grows a lot, then shrinks to half and less", 1048577, {3000000, 1600000, 1100000, 1048600, 0, 0}},
    {"shrinks off the huge path and back", 1500000, {900000, 1400000, 1048577, 0, 0, 0}},
};

TEST(HUGE_RESIZE_SUITE, ResizedBlocksHoldWhatWasAskedAndKeepTheirContents) {
  for (const resize_row &r : rows) {
    SCOPED_TRACE(r.what);
    size_t have = r.first;
    unsigned char *p = (unsigned char *)ysmalloc(have);
    ASSERT_NE(p, nullptr);
    ASSERT_GE(ys_block_size(p), have);
    memset(p, fill_of(0), have);
    for (int i = 0; i < 6 && r.steps[i] != 0; i++) {
      size_t want = r.steps[i];
      SCOPED_TRACE(testing::Message() << have << " -> " << want << " bytes");
      unsigned char *q = (unsigned char *)ysrealloc(p, want);
      ASSERT_NE(q, nullptr);
      EXPECT_GE(ys_block_size(q), want);
      size_t keep = want < have ? want : have;
      unsigned char f = fill_of(i);
      size_t bad = 0;
      for (size_t j = 0; j < keep; j++) bad += q[j] != f;
      EXPECT_EQ(bad, 0u) << "bytes of the old contents changed";
      memset(q, fill_of(i + 1), want);
      p = q;
      have = want;
    }
    ysfree(p);
  }
}

}  // namespace
