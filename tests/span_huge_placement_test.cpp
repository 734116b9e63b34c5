// Where the production profile puts new huge mappings: each apart from the
// others, 2 MiB aligned, in a region of its own above the heap's range, so
// the kernel keeps it in a mapping of its own; growth within the room after
// it stays where it is; a place already taken is passed over.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "span_test_util.h"

using namespace span_test;

namespace {

static_assert(PRODUCTION_PROFILE, "this program links the production profile");

constexpr size_t MiB = size_t{1} << 20;

// No freed mapping is kept, so every request maps anew.
const bool no_cache = (tune_large_cache_bytes = 0, true);

char *mapping_of(void *block) { return (char *)block - HUGE_PREFIX; }
size_t mapping_len(void *block) { return huge_mapping_len(block); }

bool page_mapped(const void *p) {
  unsigned char v;
  return mincore((void *)((uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1)), PAGE_SIZE, &v) == 0;
}

// The process's mapping (VMA) that holds addr, from /proc/self/maps.
struct vma {
  uintptr_t start = 0, end = 0;
};
vma vma_of(const void *addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t a, b;
    char dash;
    in >> std::hex >> a >> dash >> b;
    if ((uintptr_t)addr >= a && (uintptr_t)addr < b) return vma{a, b};
  }
  return vma{};
}

void fill(void *p, size_t n, unsigned char c) { memset(p, c, n); }
bool holds(const void *p, size_t n, unsigned char c) {
  for (size_t i = 0; i < n; i += 997)
    if (((const unsigned char *)p)[i] != c) return false;
  return ((const unsigned char *)p)[n - 1] == c;
}

class HugePlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(no_cache);
    if (HUGE_REGION_SIZE == 0) GTEST_SKIP() << "this build's heap leaves no room for the region";
  }
};

// Blocks of several sizes made one after another: each mapping starts on a
// 2 MiB boundary inside the region, is a mapping of its own in the kernel's
// list, and the page after it is free, whatever the sizes.
TEST_F(HugePlacement, FreshMappingsStandApartEachInAMappingOfItsOwn) {
  const size_t sizes[] = {MiB + MiB / 2, 3 * MiB, 2 * MiB - 4096, 5 * MiB + 1, 2 * MiB};
  std::vector<void *> v;
  for (size_t n : sizes) {
    void *p = mem_malloc(n);
    ASSERT_NE(p, nullptr) << n;
    ASSERT_EQ(span_of(p), nullptr) << "a huge block";
    fill(p, n, 0x5e);
    v.push_back(p);
  }
  for (void *p : v) {
    char *m = mapping_of(p);
    EXPECT_EQ((uintptr_t)m % HUGE_ALIGN, 0u);
    EXPECT_GE((uintptr_t)m, HUGE_REGION_START);
    EXPECT_LT((uintptr_t)m, HUGE_REGION_START + HUGE_REGION_SIZE);
    EXPECT_FALSE(page_mapped(m + mapping_len(p))) << "the page after it is free";
    vma k = vma_of(m);
    EXPECT_EQ(k.start, (uintptr_t)m) << "not merged with a neighbour";
    EXPECT_EQ(k.end, (uintptr_t)(m + mapping_len(p)));
  }
  for (size_t i = 0; i < v.size(); i++) {
    EXPECT_TRUE(holds(v[i], sizes[i], 0x5e)) << i;
    mem_free(v[i]);
  }
}

// A huge block grown within the room up to the next 2 MiB boundary (less
// the free page) keeps its address and bytes; beyond it, it may move, and
// still keeps its bytes; a refused remap leaves it as it was.
TEST_F(HugePlacement, GrowthWithinItsRoomStaysInPlace) {
  const size_t n = MiB + MiB / 10;  // above the large path
  char *p = (char *)mem_malloc(n);
  ASSERT_NE(p, nullptr);
  fill(p, n, 0x21);
  ASSERT_EQ((uintptr_t)mapping_of(p) % HUGE_ALIGN, 0u);
  // Bytes the block may grow to in place: once grown it has room, and such a
  // block lacks 16 bytes of whole pages.
  const size_t room = HUGE_ALIGN - PAGE_SIZE - 2 * HUGE_PREFIX;
  for (size_t want : {n + 4096, (size_t)(1.5 * MiB), room}) {
    EXPECT_EQ(span_try_resize(p, want), p) << want;
    EXPECT_GE(span_usable_size(p), want);
    EXPECT_TRUE(holds(p, n, 0x21)) << want;
  }
  fill(p, room, 0x22);
  os_test.remap_fail = 1;
  EXPECT_EQ(span_try_resize(p, room + PAGE_SIZE + 1), nullptr);
  os_test.remap_fail = 0;
  EXPECT_TRUE(holds(p, room, 0x22));
  char *q = (char *)span_try_resize(p, 3 * MiB);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(holds(q, room, 0x22));
  mem_free(q);
}

// When the next place is taken by a mapping that is not the allocator's,
// a new huge block lands elsewhere and the foreign mapping stays untouched.
TEST_F(HugePlacement, ATakenPlaceIsPassedOver) {
  char *a = (char *)mem_malloc(3 * MiB);
  ASSERT_NE(a, nullptr);
  // Take the region right after a's place, where the next ones would go.
  char *after = mapping_of(a) + 4 * MiB;
  const size_t taken = 64 * MiB;
  void *t = mmap(after, taken, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (t != after) GTEST_SKIP() << "that place is not free here";
  fill(t, taken, 0x77);
  std::vector<char *> v;
  for (int i = 0; i < 4; i++) {
    char *p = (char *)mem_malloc(3 * MiB);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p + 3 * MiB <= after || p >= after + taken) << "outside the foreign mapping";
    fill(p, 3 * MiB, (unsigned char)i);
    v.push_back(p);
  }
  EXPECT_TRUE(holds(t, taken, 0x77));
  for (size_t i = 0; i < v.size(); i++) {
    EXPECT_TRUE(holds(v[i], 3 * MiB, (unsigned char)i));
    mem_free(v[i]);
  }
  munmap(t, taken);
  mem_free(a);
}

}  // namespace
