// The book allocator's production profile (book_alloc_production): memory
// given back (runs merge, books return, pages purged), huge mappings kept and
// resized, and the system calls behind them failing.
#include <gtest/gtest.h>

#include "book_alloc/book_internal.h"
#include "book_test_util.h"

using namespace book_test;

namespace {

TEST(BookProductionProfile, EveryPathKeepsItsContents) {
  ASSERT_TRUE(kProductionProfile);
  const size_t sizes[] = {1, 16, 1000, 262144, 262145, 1048576, 1048577, 5u << 20};
  std::vector<void *> blocks;
  for (size_t n : sizes) {
    void *p = ysmalloc(n);
    ASSERT_NE(p, nullptr) << n;
    fill(p, n, 3);
    blocks.push_back(p);
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    EXPECT_TRUE(intact(blocks[i], sizes[i], 3)) << sizes[i];
    ysfree(blocks[i]);
  }
}

}  // namespace
