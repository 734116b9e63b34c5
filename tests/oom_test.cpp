// Out-of-memory and absurd sizes for one allocator, bound at build time like
// the stress program: ALLOC_HEADER, ALLOC_MALLOC, ALLOC_FREE, ALLOC_REALLOC,
// and ALLOC_CALLOC2 (count, size) or ALLOC_CALLOC1 (one length); LARGE_SIZE
// is a request on the allocator's large path. With OOM_CHECKED the suite also
// covers safe_malloc of checked storage.
//
// What is shown, each case in a process of its own:
// - a size that no memory can hold (SIZE_MAX, SIZE_MAX - 7, 2^63, a count
//   and size whose product overflows) gives null, and a reallocation to it
//   gives null and leaves the old block whole and still the caller's;
// - under a low address-space limit (RLIMIT_AS) every allocation function on
//   every path comes to return null, the process goes on, blocks taken
//   before stay intact, releasing everything works, and once the limit is
//   lifted allocation works again.
#include ALLOC_HEADER

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>

#include <barrier>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#ifdef OOM_CHECKED
#include "checked_storage.h"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OOM_SANITIZED 1
#endif

// Suite names carry the allocator's name (ALLOC_TAG), so that the cases of
// the two builds of this file stay apart in the test list.
#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)
#define NAMED(s) CAT(ALLOC_TAG, s)

namespace {

constexpr size_t kSmall = 2000;
constexpr size_t kLarge = LARGE_SIZE;
constexpr size_t kHuge = 4u << 20;

void *zeroed(size_t n) {
#ifdef ALLOC_CALLOC2
  return ALLOC_CALLOC2(1, n);
#else
  return ALLOC_CALLOC1(n);
#endif
}

unsigned char pattern(const void *base, size_t i) {
  return (unsigned char)(((uintptr_t)base >> 4) * 31 + i * 7 + 1);
}

// Writes the pattern over all of [p, p + n) or, for long blocks, over the
// first and last 4 KiB, which is where a wrong size or a shared page shows.
void fill(void *p, size_t n) {
  unsigned char *c = (unsigned char *)p;
  for (size_t i = 0; i < n; i++) {
    if (i == 4096 && n > 8192) i = n - 4096;
    c[i] = pattern(p, i);
  }
}

// Checks what fill wrote, against the pattern of the block's original
// address (which a reallocation carries to a new one).
bool intact(const void *p, size_t n, const void *orig) {
  const unsigned char *c = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++) {
    if (i == 4096 && n > 8192) i = n - 4096;
    if (c[i] != pattern(orig, i)) return false;
  }
  return true;
}

struct held {
  void *p;
  size_t n;
};

// Blocks on each path, taken before any limit.
std::vector<held> take_one_per_path() {
  std::vector<held> v;
  for (size_t n : {(size_t)24, kSmall, kLarge, kHuge}) {
    void *p = ALLOC_MALLOC(n);
    EXPECT_NE(p, nullptr) << n;
    if (!p) continue;
    fill(p, n);
    v.push_back({p, n});
  }
  return v;
}

// --- absurd sizes ---------------------------------------------------------

const size_t kAbsurd[] = {SIZE_MAX,     SIZE_MAX - 1,      SIZE_MAX - 4,
                          SIZE_MAX - 7, SIZE_MAX - 8,      SIZE_MAX - 4095,
                          SIZE_MAX / 2, (size_t)1 << 63,   ((size_t)1 << 63) + 1,
                          (size_t)1 << 62, (size_t)1 << 48};

TEST(NAMED(AbsurdSize), AllocationGivesNull) {
  for (size_t n : kAbsurd) {
    EXPECT_EQ(ALLOC_MALLOC(n), nullptr) << n;
    EXPECT_EQ(zeroed(n), nullptr) << n;
  }
  // The allocator still works afterwards.
  void *p = ALLOC_MALLOC(100);
  ASSERT_NE(p, nullptr);
  ALLOC_FREE(p);
}

#ifdef ALLOC_CALLOC2
TEST(NAMED(AbsurdSize), ZeroedCountTimesSizeOverflowGivesNull) {
  const struct {
    size_t count, size;
  } cases[] = {{SIZE_MAX, 2},
               {2, SIZE_MAX},
               {(size_t)1 << 32, (size_t)1 << 32},
               {(size_t)1 << 63, 2},
               {3, SIZE_MAX / 2},
               {SIZE_MAX / 16 + 1, 16},
               {16, SIZE_MAX / 16 + 1},
               {SIZE_MAX, SIZE_MAX},
               {65536, (SIZE_MAX >> 16) + 1}};
  for (auto c : cases) EXPECT_EQ(ALLOC_CALLOC2(c.count, c.size), nullptr) << c.count << " x " << c.size;
  // Products that do fit are served and zeroed.
  unsigned char *p = (unsigned char *)ALLOC_CALLOC2((size_t)1 << 10, 3);
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < 3072; i++) ASSERT_EQ(p[i], 0) << i;
  ALLOC_FREE(p);
}
#endif

TEST(NAMED(AbsurdSize), ReallocationGivesNullAndKeepsTheBlock) {
  for (held b : take_one_per_path()) {
    for (size_t n : kAbsurd) {
      EXPECT_EQ(ALLOC_REALLOC(b.p, n), nullptr) << b.n << " -> " << n;
      ASSERT_TRUE(intact(b.p, b.n, b.p)) << b.n << " -> " << n;
    }
    // Still the caller's: it can be moved and released.
    void *q = ALLOC_REALLOC(b.p, b.n + 1);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(intact(q, b.n, b.p)) << b.n;
    ALLOC_FREE(q);
  }
}

// Sizes that some address space may still hold: either null, or a block
// that is usable to its last byte.
TEST(NAMED(AbsurdSize), HugeButPossibleSizesWorkOrGiveNull) {
  for (size_t n : {(size_t)2147483643, (size_t)2147483644, (size_t)2147483648,
                   ((size_t)1 << 32) + 1, (size_t)1 << 36}) {
    unsigned char *p = (unsigned char *)ALLOC_MALLOC(n);
    if (!p) continue;
    p[0] = 1;
    p[n - 1] = 2;
    EXPECT_EQ(p[0] + p[n - 1], 3);
    ALLOC_FREE(p);
  }
}

#ifdef OOM_CHECKED
TEST(NAMED(AbsurdSize), CheckedRegionGivesNull) {
  // Twice these lengths does not fit in 64 bits, or exceeds a region's limit.
  for (size_t n : {SIZE_MAX, SIZE_MAX / 2 + 1, SIZE_MAX / 2, (size_t)1 << 63, (size_t)1 << 62,
                   (size_t)2147483648, SIZE_MAX - 7})
    EXPECT_EQ(safe_malloc(n), nullptr) << n;
  void *p = safe_malloc(100);
  ASSERT_NE(p, nullptr);
  ALLOC_FREE(p);
}
#endif

// --- memory exhaustion ----------------------------------------------------

size_t vm_size() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

void limit_address_space(size_t bytes) {
  struct rlimit r;
  getrlimit(RLIMIT_AS, &r);
  r.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
}

void lift_limit() {
  struct rlimit r;
  getrlimit(RLIMIT_AS, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_AS, &r);
}

enum fn { MALLOC, CALLOC, REALLOC, CHECKED };
const char *const kFnName[] = {"malloc", "calloc", "realloc", "checked"};

struct oom_case {
  fn f;
  size_t size;
  const char *path;
};

std::string case_name(const testing::TestParamInfo<oom_case> &i) {
  return std::string(kFnName[i.param.f]) + "_" + i.param.path;
}

void PrintTo(const oom_case &c, std::ostream *os) { *os << kFnName[c.f] << " of " << c.size; }

class NAMED(Exhaustion) : public testing::TestWithParam<oom_case> {};

// Headroom over what the process has mapped when the limit is set: enough
// for the test's own bookkeeping, little enough to run out soon.
constexpr size_t kHeadroom = 64u << 20;
constexpr size_t kMaxCalls = 4u << 20;

TEST_P(NAMED(Exhaustion), EveryPathComesToNullAndTheProcessGoesOn) {
#ifdef OOM_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory fills the address space that the limit is about";
#else
  const oom_case c = GetParam();
  std::vector<held> kept = take_one_per_path();
  ASSERT_EQ(kept.size(), 4u);
  std::vector<held> got;
  got.reserve(kMaxCalls);
  // Nothing below allocates through the system allocator until the limit is
  // lifted: only plain loops and flags.
  limit_address_space(vm_size() + kHeadroom);
  size_t calls = 0;
  bool reached_null = false, lost_old = false;
  for (; calls < kMaxCalls; calls++) {
    void *p = nullptr;
    if (c.f == REALLOC) {
      void *q = ALLOC_MALLOC(16);
      if (!q) {
        reached_null = true;  // even the smallest block is gone
        break;
      }
      fill(q, 16);
      p = ALLOC_REALLOC(q, c.size);
      if (!p) {
        lost_old = !intact(q, 16, q);
        ALLOC_FREE(q);
        reached_null = true;
        break;
      }
      if (!intact(p, 16, q)) lost_old = true;
    } else if (c.f == CALLOC) {
      p = zeroed(c.size);
#ifdef OOM_CHECKED
    } else if (c.f == CHECKED) {
      p = safe_malloc(c.size / 2);
#endif
    } else {
      p = ALLOC_MALLOC(c.size);
    }
    if (!p) {
      reached_null = true;
      break;
    }
    fill(p, c.size);
    got.push_back({p, c.size});
  }
  size_t bad_got = 0;
  for (held b : got)
    if (!intact(b.p, b.n, b.p)) bad_got++;
  bool kept_ok = true;
  for (held b : kept) kept_ok = kept_ok && intact(b.p, b.n, b.p);
  for (held b : got) ALLOC_FREE(b.p);
  // A huge block can be had again under the limit, now that others are gone.
  void *again = c.size == kHuge ? ALLOC_MALLOC(kHuge) : nullptr;
  if (again) ALLOC_FREE(again);
  lift_limit();

  EXPECT_TRUE(reached_null) << calls << " calls never ran out";
  EXPECT_FALSE(lost_old) << "a failed reallocation damaged its block";
  EXPECT_EQ(bad_got, 0u) << "of " << got.size() << " blocks taken under the limit";
  EXPECT_TRUE(kept_ok) << "blocks held before the limit were damaged";
  if (c.size == kHuge) EXPECT_NE(again, nullptr) << "released mappings were not given back";
  for (held b : kept) {
    EXPECT_TRUE(intact(b.p, b.n, b.p));
    ALLOC_FREE(b.p);
  }
  for (size_t n : {(size_t)24, kSmall, kLarge, kHuge}) {
    void *p = ALLOC_MALLOC(n);
    EXPECT_NE(p, nullptr) << "no block of " << n << " bytes once the limit was lifted";
    if (p) {
      fill(p, n);
      EXPECT_TRUE(intact(p, n, p));
      ALLOC_FREE(p);
    }
  }
#endif
}

const oom_case kCases[] = {
    {MALLOC, kSmall, "small"},   {MALLOC, kLarge, "large"},   {MALLOC, kHuge, "huge"},
    {CALLOC, kSmall, "small"},   {CALLOC, kLarge, "large"},   {CALLOC, kHuge, "huge"},
    {REALLOC, kSmall, "small"},  {REALLOC, kLarge, "large"},  {REALLOC, kHuge, "huge"},
#ifdef OOM_CHECKED
    {CHECKED, kSmall, "small"},  {CHECKED, kLarge, "large"},  {CHECKED, kHuge, "huge"},
#endif
};

// One more macro level, so that NAMED is expanded before gtest pastes it.
#define INSTANTIATE(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)
INSTANTIATE(Paths, NAMED(Exhaustion), testing::ValuesIn(kCases), case_name);

// Threads run out together, on mixed paths: each comes to null, none
// crashes, no block is damaged, and every block can be released by a thread
// other than the one that took it.
TEST(NAMED(ThreadsExhaustion), AllRunOutTogetherAndReleaseEachOthersBlocks) {
#ifdef OOM_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory fills the address space that the limit is about";
#else
  constexpr int kThreads = 4;
  constexpr size_t kPerThread = 1u << 20;
  std::vector<std::vector<held>> got(kThreads);
  for (auto &g : got) g.reserve(kPerThread);
  bool reached_null[kThreads] = {}, bad[kThreads] = {};
  // Warm each path so that the limit falls on growth, not on set-up.
  for (held b : take_one_per_path()) ALLOC_FREE(b.p);
  auto taker = [&](int t) {
    const size_t sizes[] = {kSmall, 24, kLarge, kHuge, 300};
    for (size_t i = 0; i < kPerThread; i++) {
      size_t n = sizes[(i + (size_t)t) % 5];
      void *p = (i % 3 == 1) ? zeroed(n) : ALLOC_MALLOC(n);
      if (!p) {
        reached_null[t] = true;
        // Keep going a little: the other paths may still have room.
        if (i % 5 == 4) break;
        continue;
      }
      fill(p, n);
      got[t].push_back({p, n});
    }
  };
  // Each thread then checks and releases the blocks of the next one.
  auto releaser = [&](int t) {
    for (held b : got[(t + 1) % kThreads]) {
      if (!intact(b.p, b.n, b.p)) bad[t] = true;
      ALLOC_FREE(b.p);
    }
  };
  // The threads are started, stacks and all, before the limit is set, and
  // wait for it: no thread has to be created once memory runs out.
  std::barrier limited(kThreads + 1);
  std::barrier all_out(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      limited.arrive_and_wait();
      taker(t);
      all_out.arrive_and_wait();
      releaser(t);
    });
  limit_address_space(vm_size() + kHeadroom);
  limited.arrive_and_wait();
  for (auto &th : ts) th.join();
  lift_limit();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_TRUE(reached_null[t]) << "thread " << t << " never ran out";
    EXPECT_FALSE(bad[t]) << "blocks of thread " << (t + 1) % kThreads << " were damaged";
  }
  for (size_t n : {(size_t)24, kSmall, kLarge, kHuge}) {
    void *p = ALLOC_MALLOC(n);
    EXPECT_NE(p, nullptr) << "no block of " << n << " bytes once the limit was lifted";
    ALLOC_FREE(p);
  }
#endif
}

// The very first allocation of the process meets the limit: set-up cannot
// get its memory, every function gives null, and set-up succeeds later.
TEST(NAMED(FirstUse), SetUpWithoutMemoryGivesNullAndIsRetried) {
#ifdef OOM_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory fills the address space that the limit is about";
#else
  limit_address_space(vm_size() + (4u << 20));
  void *a = ALLOC_MALLOC(100), *b = zeroed(100), *c = ALLOC_REALLOC(nullptr, 100);
  void *d = ALLOC_MALLOC(kHuge);
  lift_limit();
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(d, nullptr);
  for (size_t n : {(size_t)24, kSmall, kLarge, kHuge}) {
    void *p = ALLOC_MALLOC(n);
    EXPECT_NE(p, nullptr) << n;
    if (p) {
      fill(p, n);
      EXPECT_TRUE(intact(p, n, p));
      ALLOC_FREE(p);
    }
  }
#endif
}

}  // namespace
