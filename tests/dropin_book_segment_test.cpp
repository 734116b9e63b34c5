// The book library's data segment when the system will not make more of its
// reserved range read-write. The library's face and the production allocator
// are linked into this program, so its malloc is theirs and the test can
// replace the commit call the segment grows by (book_os). A refused growth
// must give null with ENOMEM and leave everything as it was: blocks already
// handed out keep their contents, the segment does not move, freed memory
// serves new requests, and growth goes on once the system allows it again.
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "book_os.h"
#include "bookmalloc.h"

namespace {

using book_alloc::book_os;
using book_alloc::book_os_system;

// Commits of more than this many bytes are refused (SIZE_MAX: none).
size_t g_commit_most = SIZE_MAX;
int g_commits = 0;
int g_refused = 0;

int limited_commit(void *addr, size_t len) {
  g_commits++;
  if (len > g_commit_most) {
    g_refused++;
    return -1;
  }
  return book_os_system.commit(addr, len);
}

constexpr size_t kBlock = size_t{1} << 20;  // the largest span of a book
constexpr int kMostBlocks = 2600;           // 2.5 GiB: past two commit steps

size_t heap_bytes() {
  struct bookmalloc_stats s;
  EXPECT_EQ(bookmalloc_stats(&s), 0);
  return s.heap;
}

// Each block's first and last words name it, so that a block handed out
// twice or moved shows.
void stamp(void *p, size_t n, uint64_t k) {
  uint64_t v = reinterpret_cast<uintptr_t>(p) ^ k;
  memcpy(p, &v, 8);
  memcpy(static_cast<char *>(p) + n - 8, &v, 8);
}
bool stamped(const void *p, size_t n, uint64_t k) {
  uint64_t v = reinterpret_cast<uintptr_t>(p) ^ k, a, b;
  memcpy(&a, p, 8);
  memcpy(&b, static_cast<const char *>(p) + n - 8, 8);
  return a == v && b == v;
}

class DropinBookSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The face's reserved segment, not the program break, is in use.
    ASSERT_NE(book_os.sbrk, book_os_system.sbrk);
    book_os.commit = limited_commit;
  }
  void TearDown() override {
    book_os.commit = book_os_system.commit;
    for (int i = 0; i < n_; i++) free(held_[i]);
  }
  // Takes 1 MiB blocks until one is refused or kMostBlocks are held; the
  // number taken.
  int take_all() {
    errno = 0;
    while (n_ < kMostBlocks) {
      void *p = malloc(kBlock);
      if (p == nullptr) break;
      stamp(p, kBlock, 0x5e6);
      held_[n_++] = p;
    }
    return n_;
  }
  void expect_all_intact() {
    for (int i = 0; i < n_; i++) {
      ASSERT_TRUE(stamped(held_[i], kBlock, 0x5e6)) << "block " << i;
      ASSERT_GE(malloc_usable_size(held_[i]), kBlock);
    }
  }
  void *held_[kMostBlocks];
  int n_ = 0;
};

TEST_F(DropinBookSegment, RefusedGrowthGivesNullAndLosesNothing) {
  g_commit_most = 0;
  int taken = take_all();
  ASSERT_LT(taken, kMostBlocks) << "the segment never needed more of its range";
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_GT(g_refused, 0);
  expect_all_intact();
  size_t heap = heap_bytes();

  // Requests of every path that needs growth fail the same way and leave
  // their argument as it was; the segment does not move.
  void *small = malloc(100);
  ASSERT_NE(small, nullptr);  // from a span of a book the thread holds
  memset(small, 0x77, 100);
  // A block realloc grows that far moves into a mapping of its own, which
  // needs no growth of the segment.
  void *moved = realloc(small, kBlock);
  ASSERT_NE(moved, nullptr);
  for (int i = 0; i < 100; i++) ASSERT_EQ(static_cast<unsigned char *>(moved)[i], 0x77);
  free(moved);
  errno = 0;
  EXPECT_EQ(calloc(1, kBlock), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  void *aligned = nullptr;
  EXPECT_EQ(posix_memalign(&aligned, 4096, kBlock), ENOMEM);
  EXPECT_EQ(heap_bytes(), heap);
  expect_all_intact();

  // Freed blocks serve requests again without growth.
  for (int i = 0; i < n_; i++) free(held_[i]);
  n_ = 0;
  EXPECT_GE(take_all(), taken);
  expect_all_intact();
  EXPECT_EQ(heap_bytes(), heap);

  // Allowed again, the segment grows on from where it stood.
  book_os.commit = book_os_system.commit;
  EXPECT_EQ(take_all(), kMostBlocks);
  expect_all_intact();
  EXPECT_GT(heap_bytes(), heap);
}

// Where the system refuses to make a whole step read-write at once (strict
// commit accounting), the segment grows by what each growth needs.
TEST_F(DropinBookSegment, RefusedStepGrowsByWhatIsNeeded) {
  g_commit_most = size_t{256} << 20;
  EXPECT_EQ(take_all(), kMostBlocks);
  EXPECT_GT(g_refused, 0);
  EXPECT_GT(g_commits, g_refused);
  expect_all_intact();
}

}  // namespace
