// A realloc the system cannot serve, in a process served by one drop-in
// library (linked ahead of the C library; FACE_SUITE names it). Under an
// address-space limit just above what the process has mapped, a block of
// each path (class blocks, blocks handed out whole, blocks that realloc
// moved into mappings of their own, huge blocks with room) asked to grow far
// beyond the limit must give null with ENOMEM and stay the caller's: its
// bytes as they were, its usable size the same, the bytes in use unchanged,
// and once the limit is lifted the same growth works and carries its bytes.
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

// The compiler must not see through the calls and fold or drop them.
void *(*volatile do_malloc)(size_t) = malloc;
void *(*volatile do_realloc)(void *, size_t) = realloc;
void (*volatile do_free)(void *) = free;

// The process's mapped bytes (VmSize), read without allocating.
size_t vm_bytes() {
  char buf[4096];
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  size_t kib = 0;
  while (fgets(buf, sizeof buf, f) != nullptr)
    if (strncmp(buf, "VmSize:", 7) == 0) kib = strtoull(buf + 7, nullptr, 10);
  fclose(f);
  return kib << 10;
}

void fill(char *p, size_t n, uint8_t k) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(k + i * 7 + (i >> 10));
}
size_t bad_bytes(const char *p, size_t n, uint8_t k) {
  size_t bad = 0;
  for (size_t i = 0; i < n; i++) bad += p[i] != static_cast<char>(k + i * 7 + (i >> 10));
  return bad;
}

struct growth {
  const char *name;
  size_t first;  // the block's size as made
  size_t then;   // its size after a realloc that succeeds (0: none)
};

// Each path the block can be on before the growth: class blocks below and
// above the mapping floors, blocks handed out whole, a block realloc moved
// into a mapping of its own, huge blocks, and one grown by a remap (with
// room behind it).
const growth kGrowths[] = {
    {"small_class", 100, 0},        {"class", 5000, 0},
    {"below_map_floor", 40000, 0},  {"above_map_floor", 70000, 0},
    {"whole_span", 300000, 0},      {"moved_to_mapping", 5000, 200000},
    {"huge", 3000000, 0},           {"huge_with_room", 3000000, 5000000},
};

class FACE_SUITE : public testing::TestWithParam<growth> {};

TEST_P(FACE_SUITE, RefusedGrowthGivesNullAndKeepsTheBlock) {
  const growth g = GetParam();
  char *p = static_cast<char *>(do_malloc(g.first));
  ASSERT_NE(p, nullptr);
  size_t n = g.first;
  if (g.then != 0) {
    fill(p, n, 1);
    p = static_cast<char *>(do_realloc(p, g.then));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(bad_bytes(p, n, 1), 0u);
    n = g.then;
  }
  fill(p, n, 9);
  size_t usable = malloc_usable_size(p);
  size_t in_use = mallinfo2().uordblks;

  // Nothing below allocates until the limit is lifted.
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = vm_bytes() + (size_t{32} << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
  const size_t asks[] = {size_t{256} << 20, size_t{1} << 30};
  void *got[2];
  int err[2];
  for (int i = 0; i < 2; i++) {
    errno = 0;
    got[i] = do_realloc(p, asks[i]);
    err[i] = errno;
    if (got[i] != nullptr) p = static_cast<char *>(got[i]);
  }
  size_t bad = bad_bytes(p, n, 9);
  size_t usable_after = malloc_usable_size(p);
  size_t in_use_after = mallinfo2().uordblks;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &was), 0);

  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(got[i], nullptr) << asks[i] << " bytes served under the limit";
    EXPECT_EQ(err[i], ENOMEM) << asks[i];
  }
  EXPECT_EQ(bad, 0u) << "bytes of the kept block changed";
  EXPECT_EQ(usable_after, usable);
  EXPECT_EQ(in_use_after, in_use) << "a refused growth changed the bytes in use";

  // Allowed again, the growth works and carries the bytes.
  char *q = static_cast<char *>(do_realloc(p, asks[0]));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(bad_bytes(q, n, 9), 0u);
  q[asks[0] - 1] = 1;
  do_free(q);
}

// The names start with "Dropin", as every drop-in case's, so that the suite
// run under a preloaded library leaves them out.
INSTANTIATE_TEST_SUITE_P(DropinPaths, FACE_SUITE, testing::ValuesIn(kGrowths),
                         [](const testing::TestParamInfo<growth> &i) { return std::string(i.param.name); });

}  // namespace
