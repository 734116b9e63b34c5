// The span allocator's production profile: the page heap's policies where
// they differ from the specified profile (reuse and merging of free spans,
// memory given back, large and huge blocks kept and resized, the span map
// that grows with the heap, the paths of face-sized requests).
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "span_alloc/span_profile.h"
#include "span_test_util.h"

using namespace span_test;

namespace {

static_assert(PRODUCTION_PROFILE, "this program links the production profile");

// The page heap's own cases see every release: no thread keeps large spans,
// except in the case that is about just that.
const bool no_local_spans = (local_large_budget = 0, true);

constexpr size_t MiB = size_t{1} << 20;

// Size that asks for a large span of exactly `pages` pages.
size_t large_request(int pages) { return (size_t)(pages - 1) * PAGE_SIZE; }

// A large span of exactly `pages` pages, from the large path: mem_malloc
// gives requests of up to MEDIUM_LIMIT bytes blocks of medium classes.
void *large_alloc(int pages) {
  if (large_request(pages) > MEDIUM_LIMIT) return mem_malloc(large_request(pages));
  if (thread_state == 0) mem_free(mem_malloc(1));  // the heap and this thread set up
  return large_malloc(pages - 1);
}

// Page i of the large span whose block is p (also once p is freed).
char *at_page(void *p, size_t i) { return (char *)p - SPAN_HEADER_SIZE + i * PAGE_SIZE; }

// Pages of [p, p + len) that are resident; -1 when part of it is unmapped.
long resident_pages(const void *p, size_t len) {
  uintptr_t a = (uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1);
  size_t n = ((uintptr_t)p + len - a + PAGE_SIZE - 1) / PAGE_SIZE;
  std::vector<unsigned char> v(n);
  if (mincore((void *)a, n * PAGE_SIZE, v.data()) != 0) return -1;
  return std::count_if(v.begin(), v.end(), [](unsigned char c) { return c & 1; });
}

void fill(void *p, size_t n, unsigned char c) { memset(p, c, n); }

bool holds(const void *p, size_t n, unsigned char c) {
  const unsigned char *b = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++)
    if (b[i] != c) return false;
  return true;
}

// The heap's invariants hold (free spans merged and tagged, counts right).
void expect_heap_sound() {
  const char *why = span_debug_check();
  EXPECT_EQ(why, nullptr) << why;
}

// Three adjacent large spans carved in a row from the bump region of a heap
// with no free span.
struct Row {
  void *a, *b, *c;
};
Row carve_row() {
  Row r{large_alloc(2), large_alloc(3), large_alloc(4)};
  EXPECT_EQ(at_page(r.a, 2), (char *)span_of(r.b));
  EXPECT_EQ(at_page(r.b, 3), (char *)span_of(r.c));
  return r;
}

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

// A 1 MiB request freed and made again reuses its span: no new memory.
// A span of several pages is cut lazily: a refill carves only the blocks it
// takes, so the pages of blocks nobody has taken stay untouched (the third
// block of a 16-page span of 20,496-byte blocks starts in page 10; a refill
// of an empty cache takes two).
TEST(ProductionPaths, SpanPagesOfBlocksNobodyTookStayUntouched) {
  char *p = (char *)mem_malloc(20000);
  ASSERT_NE(p, nullptr);
  span *s = span_of(p);
  ASSERT_EQ(s->pages, 16);
  ASSERT_EQ(s->nblocks, 3);
  EXPECT_EQ(resident_pages((char *)s + 6 * PAGE_SIZE, 10 * PAGE_SIZE), 0);
  std::vector<char *> v;
  for (int i = 0; i < 3; i++) {
    v.push_back((char *)mem_malloc(20000));
    memset(v.back(), 7, 20000);
  }
  EXPECT_GT(resident_pages((char *)s + 10 * PAGE_SIZE, 6 * PAGE_SIZE), 0) << "taken and written";
  for (char *q : v) mem_free(q);
  mem_free(p);
  expect_heap_sound();
}

TEST(ProductionPaths, MegabyteLoopReusesOneSpan) {
  void *first = mem_malloc(MiB + 8);
  mem_free(first);
  char *cur = mpool.cur;
  for (int i = 0; i < 1000; i++) {
    void *p = mem_malloc(MiB + 8);
    ASSERT_EQ(p, first);
    mem_free(p);
  }
  EXPECT_EQ(mpool.cur, cur);
}

TEST(ProductionHeap, FreedSpanIsTakenBeforeTheBumpRegion) {
  void *p = large_alloc(8);
  mem_free(p);
  char *cur = mpool.cur;
  void *q = large_alloc(3);  // the front of the freed 8 pages
  void *r = large_alloc(5);  // the rest of them
  EXPECT_EQ(q, p);
  EXPECT_EQ((char *)span_of(r), at_page(p, 3));
  EXPECT_EQ(mpool.cur, cur) << "nothing carved from the bump region";
  expect_heap_sound();
  mem_free(q);
  mem_free(r);
  expect_heap_sound();
}

// Three adjacent spans freed in every order end as one free span of 9 pages,
// which the next 9-page request takes whole.
TEST(ProductionHeap, FreeNeighboursMergeInEveryOrder) {
  int order[3] = {0, 1, 2};
  do {
    Row r = carve_row();
    void *v[3] = {r.a, r.b, r.c};
    for (int i : order) {
      mem_free(v[i]);
      expect_heap_sound();
    }
    EXPECT_EQ(mpool.free_pages, 9u) << order[0] << order[1] << order[2];
    void *all = large_alloc(9);
    EXPECT_EQ(all, r.a);
    mem_free(all);
  } while (std::next_permutation(order, order + 3));
}

// A thread keeps a few freed large spans for itself and takes them back with
// no lock; past its budget releases go to the page heap; a flush gives the
// kept ones back, merged.
TEST(ProductionHeap, ThreadKeepsAFewLargeSpans) {
  local_large_budget = LOCAL_LARGE_BYTES;
  std::vector<void *> v;
  for (int i = 0; i < LOCAL_LARGE_EACH + 2; i++) v.push_back(large_alloc(4));
  for (void *p : v) mem_free(p);
  EXPECT_EQ(mpool.free_pages, 2u * 4) << "the ones past the limit went to the heap";
  pthread_mutex_lock(&mpool.mutex);  // taken back without the lock
  for (int i = LOCAL_LARGE_EACH - 1; i >= 0; i--) EXPECT_EQ(large_alloc(4), v[i]);
  pthread_mutex_unlock(&mpool.mutex);
  for (int i = 0; i < LOCAL_LARGE_EACH; i++) mem_free(v[i]);
  heap_thread_flush();
  EXPECT_EQ(mpool.free_pages, (size_t)(LOCAL_LARGE_EACH + 2) * 4);
  expect_heap_sound();
  // A span of more pages than are kept goes back to the heap (here into the
  // free span it was cut from).
  mem_free(large_alloc(LOCAL_LARGE_PAGES));
  EXPECT_EQ(mpool.free_pages, (size_t)(LOCAL_LARGE_EACH + 2) * 4);
  local_large_budget = 0;
}

// Kept spans age out: once the oldest has been kept for the purge delay, the
// thread's next large request gives them all back to the heap.
TEST(ProductionHeap, KeptSpansGoBackAfterTheDelay) {
  local_large_budget = LOCAL_LARGE_BYTES;
  tune_purge_delay_ms = 100;
  void *p = large_alloc(8);
  mem_free(p);
  const size_t before = mpool.free_pages;
  mem_free(large_alloc(3));  // fresh: still kept
  EXPECT_EQ(mpool.free_pages, before);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  void *q = large_alloc(3);
  EXPECT_EQ(mpool.free_pages, before + 8 + 3 - 3) << "both kept spans went back, one was cut";
  mem_free(q);
  expect_heap_sound();
  local_large_budget = 0;
}

// A trim reaches the spans another thread keeps: that thread gives them back
// on its next large request or release, and their pages go to the kernel at
// once, whatever the delay.
TEST(ProductionHeap, TrimReachesSpansAnotherThreadKeeps) {
  local_large_budget = LOCAL_LARGE_BYTES;
  tune_purge_delay_ms = -1;  // nothing goes back on its own
  constexpr int kSpans = 4, kPages = 8;
  void *v[kSpans];
  std::atomic<int> step{0};
  std::thread keeper([&] {
    for (void *&p : v) {
      p = large_alloc(kPages);
      fill(p, large_request(kPages), 5);
    }
    for (void *p : v) mem_free(p);
    step = 1;
    while (step != 2) std::this_thread::yield();
    mem_free(large_alloc(3));  // its next slow path
    step = 3;
    while (step != 4) std::this_thread::yield();
  });
  while (step != 1) std::this_thread::yield();
  for (void *p : v) EXPECT_EQ(resident_pages(at_page(p, 1), (kPages - 1) * PAGE_SIZE), kPages - 1);
  span_trim();  // also the spare pages the keeper's set-up left in its pool
  const size_t before = mpool.free_pages;
  span_trim();
  EXPECT_EQ(mpool.free_pages, before) << "still kept until the thread looks";
  step = 2;
  while (step != 3) std::this_thread::yield();
  EXPECT_EQ(mpool.free_pages, before + kSpans * kPages - 3);
  EXPECT_EQ(mpool.dirty_pages, 0u);
  long resident = 0;
  for (void *p : v) resident += resident_pages(at_page(p, 1), (kPages - 1) * PAGE_SIZE);
  EXPECT_LE(resident, 1) << "at most the record of what the 3-page cut left free";
  expect_heap_sound();
  step = 4;
  keeper.join();
  local_large_budget = 0;
}

// A small span that comes back whole merges with free neighbours too.
TEST(ProductionHeap, SmallSpanBackWholeMerges) {
  void *a = large_alloc(2);
  span *s = span_of(large_alloc(1));  // a one-page span between two in use
  ASSERT_EQ((char *)s, at_page(a, 2));
  void *c = large_alloc(2);
  ASSERT_EQ((char *)span_of(c), (char *)s + PAGE_SIZE);
  mem_free(a);
  mem_free(c);
  s->cls = 3;  // as a pool leaves it
  heap_take_small_span(s);
  expect_heap_sound();
  EXPECT_EQ(mpool.free_pages, 5u);
  EXPECT_EQ(large_alloc(5), a);
}

// Free pages go back to the kernel once they have been free for the delay;
// the span's first page keeps its record.
TEST(ProductionPurge, FreePagesGoBackAfterTheDelay) {
  const size_t n = large_request(64);
  tune_purge_delay_ms = 0;
  void *p = mem_malloc(n);
  fill(p, n, 1);
  mem_free(p);
  EXPECT_EQ(resident_pages(at_page(p, 1), 63 * PAGE_SIZE), 0) << "delay 0: at once";

  tune_purge_delay_ms = 300;
  p = mem_malloc(n);
  fill(p, n, 2);
  mem_free(p);
  EXPECT_EQ(resident_pages(at_page(p, 1), 63 * PAGE_SIZE), 63) << "kept through the delay";
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  heap_tick();  // what a slow path does
  EXPECT_EQ(resident_pages(at_page(p, 1), 63 * PAGE_SIZE), 0);
  expect_heap_sound();
}

// A span that keeps merging with newly freed neighbours is still given back
// once its oldest part has been free for the delay.
TEST(ProductionPurge, MergedSpanKeepsTheTimeOfItsOldestPart) {
  tune_purge_delay_ms = 300;
  Row r = carve_row();
  fill(r.a, large_request(2), 1);
  fill(r.b, large_request(3), 2);
  mem_free(r.a);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  mem_free(r.b);  // merges with a
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  heap_tick();
  EXPECT_EQ(resident_pages(at_page(r.a, 1), 4 * PAGE_SIZE), 0) << "a was free for 400 ms";
  expect_heap_sound();
  mem_free(r.c);
}

// Trim gives back every free page at once, whatever the delay; a purge the
// kernel refuses leaves the span free, dirty and whole, to be given back
// later.
TEST(ProductionPurge, TrimGivesBackAllAndSurvivesARefusal) {
  tune_purge_delay_ms = -1;  // never on its own
  void *v[4];
  for (void *&p : v) {
    p = large_alloc(32);
    fill(p, large_request(32), 3);
    mem_free(large_alloc(2));  // keeps the spans apart
  }
  for (void *p : v) mem_free(p);
  for (void *p : v) EXPECT_EQ(resident_pages(at_page(p, 1), 31 * PAGE_SIZE), 31);

  os_test.purge_fail = 1;
  EXPECT_EQ(span_trim(), 0u);
  expect_heap_sound();
  EXPECT_GE(mpool.dirty_pages, 4u * 32);
  for (void *p : v) EXPECT_EQ(resident_pages(at_page(p, 1), 31 * PAGE_SIZE), 31);

  os_test.purge_fail = 0;
  EXPECT_GE(span_trim(), 4 * 31 * PAGE_SIZE);
  for (void *p : v) EXPECT_EQ(resident_pages(at_page(p, 1), 31 * PAGE_SIZE), 0);
  EXPECT_EQ(mpool.dirty_pages, 0u);
  expect_heap_sound();
  void *q = large_alloc(32);
  ASSERT_NE(q, nullptr);
  fill(q, large_request(32), 4);
  mem_free(q);
}

// Memory freed in bulk does not wait for the delay: idle pages (dirty free
// spans) are held to IDLE_SHARE of what is in use or IDLE_FLOOR, whichever
// is more, by giving back the spans freed longest ago; spans younger than
// IDLE_LEAST_MS stay. A refused purge keeps every page as it was.
TEST(ProductionPurge, IdleMemoryIsHeldToAShareOfWhatIsInUse) {
  tune_purge_delay_ms = 60000;  // the delay never passes here
  constexpr int N = 48, PAGES = 128;
  const size_t n = large_request(PAGES);
  void *live[N], *gone[N];
  for (int i = 0; i < N; i++) {  // interleaved, so freed spans never merge
    live[i] = large_alloc(PAGES);
    gone[i] = large_alloc(PAGES);
    ASSERT_NE(live[i], nullptr);
    ASSERT_NE(gone[i], nullptr);
    fill(live[i], n, (unsigned char)(i + 1));
    fill(gone[i], n, 0xee);
  }
  auto idle_resident = [&](int freed) {
    long pages = 0;
    for (int i = 0; i < freed; i++) pages += resident_pages(at_page(gone[i], 1), (PAGES - 1) * PAGE_SIZE);
    return (size_t)pages * PAGE_SIZE;
  };
  const size_t bound = std::max(IDLE_FLOOR, (size_t)N * PAGES * PAGE_SIZE / IDLE_SHARE);
  ASSERT_LT(bound, (size_t)N * (PAGES - 1) * PAGE_SIZE) << "the case frees more than the bound";

  os_test.purge_fail = 1;  // refused: everything stays, nothing is lost
  for (int i = 0; i < N / 2; i++) mem_free(gone[i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_LEAST_MS + 15));
  mem_free(gone[N / 2]);
  EXPECT_EQ(idle_resident(N / 2 + 1), (size_t)(N / 2 + 1) * (PAGES - 1) * PAGE_SIZE);
  EXPECT_EQ(mpool.dirty_pages, (size_t)(N / 2 + 1) * PAGES);
  expect_heap_sound();

  os_test.purge_fail = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_LEAST_MS + 15));
  for (int i = N / 2 + 1; i < N; i++) mem_free(gone[i]);
  EXPECT_LE(idle_resident(N), bound);
  EXPECT_LE(mpool.dirty_pages * PAGE_SIZE, bound);
  EXPECT_EQ(resident_pages(at_page(gone[0], 1), (PAGES - 1) * PAGE_SIZE), 0) << "freed first, given back first";
  EXPECT_EQ(resident_pages(at_page(gone[N - 1], 1), (PAGES - 1) * PAGE_SIZE), PAGES - 1) << "just freed: kept";
  expect_heap_sound();
  for (int i = 0; i < N; i++) {
    EXPECT_TRUE(holds(live[i], n, (unsigned char)(i + 1))) << i;
    mem_free(live[i]);
  }
  void *again = large_alloc(PAGES);  // a purged span serves again
  ASSERT_NE(again, nullptr);
  fill(again, n, 5);
  mem_free(again);
  expect_heap_sound();
}

// A freed huge mapping serves the next request it holds, even when no new
// mapping can be had; calloc of a reused mapping reads zero, also when the
// purge that clears it is refused.
TEST(ProductionHuge, FreedMappingIsReused) {
  const size_t n = 3 * MiB;
  char *p = (char *)mem_malloc(n);
  fill(p, n, 7);
  mem_free(p);
  os_test.map_fail_after = 0;  // every new mapping fails from here
  char *q = (char *)mem_malloc(n - 100000);
  EXPECT_EQ(q, p);
  ASSERT_NE(q, nullptr);
  mem_free(q);
  for (int refuse = 0; refuse < 2; refuse++) {
    os_test.purge_fail = refuse;
    char *z = (char *)mem_calloc(1, n - 100000);  // what the cached mapping holds now
    ASSERT_EQ(z, p) << refuse;
    EXPECT_TRUE(holds(z, n - 100000, 0)) << refuse;
    fill(z, n - 100000, 8);
    mem_free(z);
  }
  os_test.purge_fail = 0;
  // A request longer than every cached mapping grows one by mremap.
  char *g = (char *)mem_malloc(4 * n);
  ASSERT_NE(g, nullptr) << "the cached mapping grown, no new one";
  EXPECT_GE(span_usable_size(g), 4 * n);
  fill(g, 4 * n, 9);
  EXPECT_EQ(mpool.huge_cached, 0u);
  mem_free(g);
  // Refused, with no new mapping and no room in the heap either, the request
  // fails; the cached mapping was given up for the retry, and nothing else
  // changed.
  os_test.remap_fail = 1;
  char *bump = abandon_bump();
  ASSERT_GT(mpool.huge_cached, 0u);
  EXPECT_EQ(mem_malloc(mpool.huge_cached + MiB), nullptr);
  EXPECT_EQ(mpool.huge_cached, 0u);
  restore_bump(bump);
  expect_heap_sound();
  os_test.remap_fail = 0;
  os_test.map_fail_after = -1;
}

// The cache holds at most its bound; trim unmaps all of it.
TEST(ProductionHuge, CacheStaysWithinItsBound) {
  tune_large_cache_bytes = 8 * MiB;
  char *v[10];
  for (char *&p : v) {
    p = (char *)mem_malloc(3 * MiB);
    fill(p, 3 * MiB, 9);
  }
  char *big = (char *)mem_malloc(9 * MiB);
  mem_free(big);
  EXPECT_EQ(resident_pages(big, PAGE_SIZE), -1) << "above the bound: unmapped at once";
  for (char *p : v) mem_free(p);
  EXPECT_LE(mpool.huge_cached, 8 * MiB);
  EXPECT_GT(mpool.huge_cached, 0u);
  expect_heap_sound();
  EXPECT_GE(span_trim(), 6 * MiB);
  EXPECT_EQ(mpool.huge_cached, 0u);
  for (char *p : v) EXPECT_EQ(resident_pages(p, PAGE_SIZE), -1);
}

// Freed huge mappings count as idle memory too: beyond the bound the oldest
// are unmapped, also when the cache itself would hold more; the youngest stay.
TEST(ProductionHuge, IdleMappingsAreHeldToAShareOfWhatIsInUse) {
  tune_large_cache_bytes = 64 * MiB;
  constexpr int N = 10, OLD = 6;  // the last N - OLD, all young, fit in IDLE_FLOOR
  static_assert((N - OLD) * 3 * MiB < IDLE_FLOOR && N * 3 * MiB > IDLE_FLOOR);
  char *v[N];
  for (char *&p : v) {
    p = (char *)mem_malloc(3 * MiB);
    ASSERT_NE(p, nullptr);
    fill(p, 3 * MiB, 6);
  }
  for (int i = 0; i < OLD; i++) mem_free(v[i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_LEAST_MS + 15));
  for (int i = OLD; i < N; i++) mem_free(v[i]);
  EXPECT_LE(mpool.huge_cached, IDLE_FLOOR) << "nothing else is in use";
  int unmapped = 0;  // those freed the same clock tick are equally old
  for (int i = 0; i < OLD; i++) unmapped += resident_pages(v[i], PAGE_SIZE) == -1;
  EXPECT_GE(unmapped, OLD - 1) << "the old ones go first";
  EXPECT_GT(resident_pages(v[N - 1], 3 * MiB), 0) << "just freed: kept";
  expect_heap_sound();
  char *q = (char *)mem_malloc(3 * MiB);
  ASSERT_NE(q, nullptr);
  fill(q, 3 * MiB, 7);
  mem_free(q);
}

// Memory freed from small blocks serves a huge request when no mapping can
// be had: the request becomes a span of the heap's, released, resized and
// cleared as a large span is; only a request longer than every free run
// still gives null.
TEST(ProductionHuge, FreedSmallBlocksServeAHugeRequestWhenNoMappingCanBeHad) {
  constexpr int N = 4000;
  constexpr size_t small = 3000, n = 3 * MiB;
  std::vector<void *> v(N);
  for (void *&p : v) {
    p = mem_malloc(small);
    ASSERT_NE(p, nullptr);
    fill(p, small, 0x5a);
  }
  for (void *p : v) mem_free(p);
  span_trim();  // the emptied spans back to the page heap, merged
  os_test.map_fail_after = 0;  // every new mapping fails from here
  enum { MALLOC, CALLOC, REALLOC };
  for (int way : {MALLOC, CALLOC, REALLOC, MALLOC}) {
    char *p = nullptr;
    if (way == MALLOC) p = (char *)mem_malloc(n);
    if (way == CALLOC) p = (char *)mem_calloc(1, n);
    if (way == REALLOC) {
      char *q = (char *)mem_malloc(small);
      ASSERT_NE(q, nullptr);
      fill(q, small, 0x77);
      p = (char *)mem_realloc(q, n);
      ASSERT_NE(p, nullptr) << "no room: the old block stays";
      EXPECT_TRUE(holds(p, small, 0x77)) << "moved with its bytes";
    }
    ASSERT_NE(p, nullptr) << way;
    ASSERT_NE(span_of(p), nullptr) << "a span of the heap's, not a mapping";
    EXPECT_GE(span_usable_size(p), n);
    if (way == CALLOC) EXPECT_TRUE(holds(p, n, 0)) << "over the bytes the last block left";
    fill(p, n, (unsigned char)(0xe0 + way));
    EXPECT_TRUE(holds(p, n, (unsigned char)(0xe0 + way)));
    mem_free(p);
    expect_heap_sound();
  }
  EXPECT_EQ(mem_malloc(64 * MiB), nullptr) << "longer than the heap's free memory";
  os_test.map_fail_after = -1;
  expect_heap_sound();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
size_t vm_size() {
  FILE *f = fopen("/proc/self/statm", "r");
  size_t pages = 0;
  if (f != nullptr) {
    if (fscanf(f, "%zu", &pages) != 1) pages = 0;
    fclose(f);
  }
  return pages * (size_t)sysconf(_SC_PAGESIZE);
}

// Under an address-space limit, a mapping or heap growth the kernel refuses
// is tried again after the cached huge mappings are unmapped: a huge block
// gets a mapping of its own, a large span a new growth step.
TEST(ProductionHuge, CachedMappingsMakeRoomUnderAnAddressSpaceLimit) {
  tune_purge_delay_ms = -1;
  mem_free(mem_malloc(1));  // set up before the limit
  struct Case {
    const char *what;
    size_t request;
    size_t headroom;
    bool in_heap;
  };
  const Case cases[] = {
      {"huge mapping", 12 * MiB, 4 * MiB, false},
      {"heap growth", large_request(200), GROWTH_STEP - 4 * MiB, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char *v[3];
    for (char *&p : v) {
      p = (char *)mem_malloc(5 * MiB);  // 15 MiB in all: below the idle floor
      ASSERT_NE(p, nullptr);
      fill(p, 5 * MiB, 1);
    }
    for (char *p : v) mem_free(p);
    ASSERT_GE(mpool.huge_cached, 15 * MiB);
    char *bump = abandon_bump();  // a large span must grow the heap
    struct rlimit old, lim;
    getrlimit(RLIMIT_AS, &old);
    lim = old;
    lim.rlim_cur = vm_size() + c.headroom;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
    char *p = (char *)mem_malloc(c.request);
    setrlimit(RLIMIT_AS, &old);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(span_of(p) != nullptr, c.in_heap);
    EXPECT_EQ(mpool.huge_cached, 0u) << "all unmapped for the retry";
    fill(p, c.request, 2);
    EXPECT_TRUE(holds(p, c.request, 2));
    mem_free(p);
    restore_bump(bump);
    expect_heap_sound();
  }
}
#endif

// A large span grows into a free span behind it and shrinks in place; its
// bytes stay; where the neighbour is in use it cannot grow, and realloc
// moves it.
TEST(ProductionResize, LargeSpanGrowsAndShrinksInPlace) {
  Row r = carve_row();  // 2, 3 and 4 pages
  fill(r.a, large_request(2), 5);
  mem_free(r.b);
  EXPECT_EQ(span_try_resize(r.a, large_request(4)), r.a);
  EXPECT_EQ(span_of(r.a)->pages, 4);
  EXPECT_EQ(span_of(at_page(r.a, 3)), span_of(r.a));
  EXPECT_EQ(mpool.free_pages, 1u) << "one page of the freed span is left";
  expect_heap_sound();
  EXPECT_EQ(span_try_resize(r.a, large_request(5)), r.a) << "and then that one too";
  EXPECT_EQ(span_of(at_page(r.a, 4)), span_of(r.a));
  EXPECT_EQ(mpool.free_pages, 0u);
  EXPECT_EQ(span_try_resize(r.a, large_request(6)), nullptr) << "neighbour in use";
  expect_heap_sound();

  EXPECT_EQ(mem_realloc(r.a, large_request(2)), r.a);
  EXPECT_EQ(span_of(r.a)->pages, 2);
  EXPECT_TRUE(holds(r.a, large_request(2), 5));
  EXPECT_EQ(mpool.free_pages, 3u) << "the tail is free";
  expect_heap_sound();

  void *m = mem_realloc(r.a, large_request(9));  // must move: c is in the way
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m, r.a);
  EXPECT_TRUE(holds(m, large_request(2), 5));
  mem_free(m);
  mem_free(r.c);
  expect_heap_sound();
}

// The span carved last grows into the fresh pages behind it: a short one
// into the rest of its thread's run, a longer one into the bump region; the
// next fresh span of its size starts behind the grown one.
TEST(ProductionResize, LastSpanGrowsIntoFreshPages) {
  large_alloc(2);  // the heap and this thread's run set up
  ASSERT_EQ(mpool.free_pages, 0u);
  struct Case {
    int pages, grown;
  } cases[] = {{2, 12}, {THREAD_RUN_SPAN_PAGES + 1, 200}};
  for (Case c : cases) {
    void *p = large_alloc(c.pages);
    if (c.pages > THREAD_RUN_SPAN_PAGES) EXPECT_EQ(mpool.cur, at_page(p, c.pages));
    EXPECT_EQ(span_try_resize(p, large_request(c.grown)), p) << c.pages;
    fill(p, large_request(c.grown), 6);
    void *next = large_alloc(c.pages);
    EXPECT_EQ((char *)span_of(next), at_page(p, c.grown)) << c.pages << ": the grown span's pages are its own";
    fill(next, large_request(c.pages), 7);
    EXPECT_TRUE(holds(p, large_request(c.grown), 6)) << c.pages;
    mem_free(next);
    mem_free(p);
  }
  expect_heap_sound();
}

// Fresh one-page spans a pool takes in a row from its chunk are committed by
// one call, not by a page fault each as their records are written; with the
// kernel refusing that call they fault in as before and serve all the same.
TEST(ProductionHeap, FreshSpansInARowAreCommittedAtOnce) {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_PAGE_FAULTS;
  attr.disabled = 1;
  int fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);  // this thread's faults
  if (fd < 0) GTEST_SKIP() << "no page-fault counter here";
  auto faults_of = [fd](auto f) {
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    f();
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    long long n = -1;
    EXPECT_EQ(read(fd, &n, sizeof n), (ssize_t)sizeof n);
    return n;
  };
  constexpr int kRow = 8;
  mem_free(mem_malloc(1));  // the heap and this thread set up
  ASSERT_EQ(mpool.free_pages, 0u);
  bump_chunk own{};
  span *first, *out[2][kRow];
  ASSERT_EQ(heap_small_spans(&first, 1, &own), 1);  // a chunk's first fetch takes one
  int got[2];
  long long faults[2];
  for (int refused = 0; refused < 2; refused++) {
    os_test.populate_fail = refused;
    faults[refused] = faults_of([&] { got[refused] = heap_small_spans(out[refused], kRow, &own); });
    os_test.populate_fail = 0;
    ASSERT_EQ(got[refused], kRow);
    for (int i = 0; i < kRow; i++) {
      EXPECT_EQ((char *)out[refused][i], (char *)first + (size_t)(1 + refused * kRow + i) * PAGE_SIZE);
      EXPECT_EQ(out[refused][i]->cursor, (char *)out[refused][i] + SPAN_HEADER_SIZE);
      EXPECT_EQ(span_of(out[refused][i]), out[refused][i]);
    }
  }
  EXPECT_LT(faults[0], kRow / 2) << "a row of " << kRow << " fresh spans (a sanitizer may add its own)";
  EXPECT_GE(faults[1], kRow) << "the counter sees the faults a refused commit leaves";
  first->cls = 3;  // back as a pool gives them
  heap_take_small_span(first);
  for (auto &row : out)
    for (span *s : row) {
      s->cls = 3;
      heap_take_small_span(s);
    }
  expect_heap_sound();
  EXPECT_EQ(mpool.free_pages, (size_t)(1 + 2 * kRow));
  close(fd);
}

// Threads alive at once carve their fresh multi-page spans from runs of
// their own, under page tables of their own (2 MiB each), so their page
// faults do not wait for each other on one page table's lock; an ended
// thread leaves its run to the next thread, so threads that come and go do
// not use up the heap's address space.
TEST(ProductionHeap, ThreadsCarveFreshSpansFromRunsOfTheirOwn) {
  constexpr int kAtOnce = 4, kInTurn = 40, kPages = 8;
  large_alloc(2);  // the heap and this thread's run set up
  ASSERT_EQ(mpool.free_pages, 0u);
  void *first[kAtOnce], *second[kAtOnce];
  std::atomic<int> arrived{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kAtOnce; i++) {
    ts.emplace_back([&, i] {
      first[i] = large_alloc(kPages);
      fill(first[i], large_request(kPages), (unsigned char)(0x10 + i));
      arrived++;
      while (arrived < kAtOnce) std::this_thread::yield();  // all runs open at once
      second[i] = large_alloc(kPages);
      fill(second[i], large_request(kPages), (unsigned char)(0x20 + i));
    });
  }
  for (std::thread &t : ts) t.join();
  auto table = [](const void *p) { return (uintptr_t)p / PAGE_TABLE_REACH; };
  for (int i = 0; i < kAtOnce; i++) {
    EXPECT_EQ((char *)span_of(second[i]), at_page(first[i], kPages)) << i << ": one run";
    for (int j = 0; j < i; j++)
      for (const void *a : {(const void *)first[i], (const void *)at_page(second[i], kPages - 1)})
        for (const void *b : {(const void *)first[j], (const void *)at_page(second[j], kPages - 1)})
          EXPECT_NE(table(a), table(b)) << i << " and " << j << " share a page table";
  }
  char *cur = mpool.cur;  // (a new thread's pool may still open a chunk beyond it)
  std::vector<void *> held;
  for (int i = 0; i < kInTurn; i++) {
    in_thread([&] {
      void *p = large_alloc(kPages);
      fill(p, large_request(kPages), (unsigned char)i);
      held.push_back(p);
    });
  }
  for (void *p : held) EXPECT_LT((char *)p, cur) << "threads in turn carve from the runs of the ended ones";
  for (int i = 0; i < kAtOnce; i++) {
    EXPECT_TRUE(holds(first[i], large_request(kPages), (unsigned char)(0x10 + i))) << i;
    EXPECT_TRUE(holds(second[i], large_request(kPages), (unsigned char)(0x20 + i))) << i;
    mem_free(first[i]);
    mem_free(second[i]);
  }
  for (int i = 0; i < kInTurn; i++) {
    EXPECT_TRUE(holds(held[i], large_request(kPages), (unsigned char)i)) << i;
    mem_free(held[i]);
  }
  expect_heap_sound();
}

// A huge block grows by mremap and keeps its bytes; a refused mremap leaves
// it as it was: growth gives null (realloc then moves it, and keeps it when
// no memory is left), a shrink keeps the block whole.
TEST(ProductionResize, HugeBlockResizedByRemap) {
  const size_t n = 2 * MiB;
  char *p = (char *)mem_malloc(n);
  fill(p, n, 0x11);
  char *q = (char *)span_try_resize(p, 8 * n);
  ASSERT_NE(q, nullptr);
  EXPECT_GE(span_usable_size(q), 8 * n);
  EXPECT_TRUE(holds(q, n, 0x11));
  EXPECT_EQ(span_try_resize(q, 3 * MiB), q);
  EXPECT_LT(span_usable_size(q), 4 * MiB);

  os_test.remap_fail = 1;
  size_t have = span_usable_size(q);
  EXPECT_EQ(span_try_resize(q, 20 * MiB), nullptr);
  // A quarter of the room or less needs a shorter mapping (half keeps it).
  EXPECT_EQ(span_try_resize(q, MiB / 2), q) << "a shorter mapping refused: kept whole";
  EXPECT_EQ(span_usable_size(q), have);
  EXPECT_TRUE(holds(q, n, 0x11)) << "a refused remap loses nothing";
  os_test.map_fail_after = 0;
  char *bump = abandon_bump();  // and no room in the heap either
  EXPECT_EQ(mem_realloc(q, 20 * MiB), nullptr);
  EXPECT_TRUE(holds(q, n, 0x11)) << "the old block is kept";
  restore_bump(bump);
  os_test.map_fail_after = -1;
  char *m = (char *)mem_realloc(q, 20 * MiB);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(holds(m, n, 0x11));
  os_test.remap_fail = 0;
  mem_free(m);
}

// A huge block that realloc grew by a remap has room behind it, up to a
// power of two less a page: later growth within the room takes no remap
// (none is allowed here) and keeps the address and bytes, while the usable
// size follows the requests; a shrink within the room gives the pages behind
// the block back; growth beyond the room needs a remap, and refused, leaves
// the block as it was. A block malloc gave has no room.
TEST(ProductionResize, HugeBlockGrowsWithinItsRoomWithoutARemap) {
  const size_t first = MiB + MiB / 10, n = first + first / 4;
  char *p = (char *)mem_malloc(first);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(huge_mapping_len(p), span_usable_size(p) + HUGE_PREFIX) << "no room";
  fill(p, first, 0x31);
  p = (char *)mem_realloc(p, n);
  ASSERT_NE(p, nullptr);
  const size_t room = huge_mapping_len(p);
  EXPECT_EQ(room, 2 * MiB - PAGE_SIZE);
  EXPECT_TRUE(holds(p, first, 0x31));
  fill(p, n, 0x31);
  os_test.remap_fail = 1;
  size_t at = n;
  for (size_t want = n + n / 4; want <= room - 2 * HUGE_PREFIX; want += want / 4) {
    ASSERT_EQ(mem_realloc(p, want), p) << want;
    EXPECT_GE(span_usable_size(p), want);
    EXPECT_LT(span_usable_size(p), want + PAGE_SIZE) << "the block is what was asked for";
    EXPECT_TRUE(holds(p, at, 0x31)) << want;
    fill(p + at, want - at, 0x31);
    at = want;
  }
  const size_t whole = room - 2 * HUGE_PREFIX;  // a block with room lacks 16 bytes of whole pages
  EXPECT_EQ(mem_realloc(p, whole), p) << "up to the whole room";
  fill(p, whole, 0x32);
  EXPECT_EQ(mem_realloc(p, room / 2 + PAGE_SIZE), p);
  EXPECT_EQ(huge_mapping_len(p), room);
  EXPECT_EQ(resident_pages(p + room / 2 + 2 * PAGE_SIZE, room / 2 - 3 * PAGE_SIZE), 0) << "given back";
  EXPECT_TRUE(holds(p, room / 2 + PAGE_SIZE, 0x32));
  EXPECT_EQ(span_try_resize(p, room), nullptr) << "beyond the room, with the remap refused";
  EXPECT_TRUE(holds(p, room / 2 + PAGE_SIZE, 0x32));
  os_test.remap_fail = 0;
  char *q = (char *)mem_realloc(p, room);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(huge_mapping_len(q), 4 * MiB - PAGE_SIZE);
  EXPECT_TRUE(holds(q, room / 2 + PAGE_SIZE, 0x32));
  mem_free(q);
}

// A huge block shrunk to half its room keeps the room, with no remap (none
// is allowed here): its pages behind the new size go back to the kernel,
// and it grows back within the room. Only a shrink to a quarter of the room
// cuts the mapping.
TEST(ProductionResize, HugeBlockShrunkToHalfItsRoomKeepsItWithoutARemap) {
  char *p = (char *)mem_malloc(MiB + MiB / 10);
  ASSERT_NE(p, nullptr);
  p = (char *)mem_realloc(p, 3 * MiB);
  ASSERT_NE(p, nullptr);
  const size_t room = huge_mapping_len(p);
  ASSERT_EQ(room, 4 * MiB - PAGE_SIZE);
  fill(p, 3 * MiB, 0x51);
  os_test.remap_fail = 1;
  const size_t half = 3 * MiB / 2;
  EXPECT_EQ(mem_realloc(p, half), p);
  EXPECT_EQ(huge_mapping_len(p), room);
  EXPECT_GE(span_usable_size(p), half);
  EXPECT_EQ(resident_pages(p + half + PAGE_SIZE, 3 * MiB - half - PAGE_SIZE), 0) << "given back";
  EXPECT_TRUE(holds(p, half, 0x51));
  EXPECT_EQ(mem_realloc(p, 3 * MiB), p) << "grown back within the room";
  EXPECT_TRUE(holds(p, half, 0x51));
  fill(p, 3 * MiB, 0x52);
  os_test.remap_fail = 0;
  EXPECT_EQ(mem_realloc(p, 900 * 1024), p);
  EXPECT_EQ(huge_mapping_len(p), MiB - PAGE_SIZE) << "cut at a quarter";
  EXPECT_TRUE(holds(p, 900 * 1024, 0x52));
  mem_free(p);
}

// A huge block that must grow past its mapping takes a cached mapping that
// holds the new size instead of a remap (none is allowed here): its bytes
// move over, and its old mapping is cached in turn.
TEST(ProductionResize, HugeBlockGrowingPastItsMappingTakesACachedOne) {
  char *c = (char *)mem_malloc(8 * MiB);
  ASSERT_NE(c, nullptr);
  fill(c, 8 * MiB, 0x41);
  mem_free(c);
  const size_t cached = mpool.huge_cached;
  ASSERT_GE(cached, 8 * MiB);
  const size_t n = MiB + MiB / 10;
  char *p = (char *)mem_malloc(n);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p, c) << "too short to be served by the cached mapping";
  fill(p, n, 0x42);
  const size_t old_len = huge_mapping_len(p);
  os_test.remap_fail = 1;
  char *q = (char *)span_try_resize(p, 3 * MiB);
  os_test.remap_fail = 0;
  ASSERT_EQ(q, c);
  EXPECT_GE(span_usable_size(q), 3 * MiB);
  EXPECT_TRUE(holds(q, n, 0x42));
  EXPECT_EQ(mpool.huge_cached, old_len) << "the old mapping cached, the other one taken";
  fill(q, 3 * MiB, 0x43);
  mem_free(q);
  expect_heap_sound();
}

// A huge block shrunk below the large path's limit keeps its mapping and
// bytes, down to HUGE_SHRINK_FLOOR; below that realloc moves it into a span,
// and its mapping is cached, to be grown for a later huge request.
TEST(ProductionResize, HugeBlockShrinksInPlaceToItsFloor) {
  const size_t n = 2 * MiB;
  char *p = (char *)mem_malloc(n);
  fill(p, n, 0x22);
  EXPECT_EQ(span_try_resize(p, LARGE_PATH_LIMIT / 2), p);
  EXPECT_LT(span_usable_size(p), LARGE_PATH_LIMIT / 2 + PAGE_SIZE);
  EXPECT_TRUE(holds(p, LARGE_PATH_LIMIT / 2, 0x22));
  EXPECT_EQ(span_try_resize(p, HUGE_SHRINK_FLOOR), p);
  EXPECT_EQ(span_try_resize(p, HUGE_SHRINK_FLOOR - 1), nullptr);
  p = (char *)span_try_resize(p, n);  // grows again by mremap (it may move)
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(span_of(p), nullptr);
  char *q = (char *)mem_realloc(p, HUGE_SHRINK_FLOOR);
  const size_t kept = huge_mapping_len(q);
  EXPECT_GE(kept, HUGE_SHRINK_FLOOR + PAGE_SIZE);
  EXPECT_LT(kept, 2 * (HUGE_SHRINK_FLOOR + PAGE_SIZE));
  q = (char *)mem_realloc(q, HUGE_SHRINK_FLOOR / 2);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(span_of(q), nullptr) << "a span now";
  EXPECT_TRUE(holds(q, HUGE_SHRINK_FLOOR / 2, 0x22));
  EXPECT_EQ(mpool.huge_cached, kept);
  os_test.map_fail_after = 0;
  char *g = (char *)mem_malloc(3 * MiB);
  os_test.map_fail_after = -1;
  ASSERT_NE(g, nullptr) << "served by the cached mapping, grown";
  EXPECT_EQ(mpool.huge_cached, 0u);
  mem_free(g);
  mem_free(q);
  expect_heap_sound();
}

// A thread that never allocated can still be inside a pool: a trim walks
// every pool under its mutex. A fork from the one thread that did allocate
// must then still take the pools' mutexes, or a child may inherit one held
// and stop at its next trim or release there (the alarm ends such a child).
TEST(ProductionFork, ForkWhileAThreadThatNeverAllocatedTrimsLeavesWorkingChildren) {
  char *p = (char *)mem_malloc(100);
  ASSERT_NE(p, nullptr);
  std::atomic<bool> stop{false};
  std::thread trimmer([&stop] {
    while (!stop.load(std::memory_order_relaxed)) span_trim();
  });
  int bad = 0;
  for (int k = 0; k < 60; k++) {
    span_fork_prepare();
    pid_t pid = fork();
    if (pid == 0) {
      span_fork_child();
      alarm(5);
      span_trim();
      for (size_t n : {16, 100, 3000, 5000, 100000}) {
        char *a = (char *)mem_malloc(n);
        if (a == nullptr) _exit(2);
        memset(a, 0x2d, n);
        mem_free(a);
      }
      mem_free(p);
      span_trim();
      _exit(span_debug_check() == nullptr ? 0 : 1);
    }
    span_fork_parent();
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    bad += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  stop = true;
  trimmer.join();
  EXPECT_EQ(bad, 0) << "children that hung or failed, of 60";
  mem_free(p);
}

// The heap grows in steps, each with its own span map leaf: blocks across
// many steps look up to their spans, and all of them merge back into free
// spans when released.
TEST(ProductionMap, HeapGrowsAcrossStepsAndLooksUp) {
  char *start_end = mpool.end;
  std::vector<void *> v;
  for (int i = 0; i < 300; i++) {
    void *p = large_alloc(257);
    ASSERT_NE(p, nullptr);
    *(char *)p = 1;
    v.push_back(p);
  }
  EXPECT_GE((size_t)(mpool.end - start_end), 4 * GROWTH_STEP);
  EXPECT_LE((size_t)(mpool.end - mpool.base), 6 * GROWTH_STEP) << "grown by what was used";
  for (void *p : v) {
    span *s = span_of(p);
    ASSERT_EQ((char *)s + SPAN_HEADER_SIZE, p);
    EXPECT_EQ(span_of(at_page(p, 256)), s);
  }
  for (void *p : v) mem_free(p);
  expect_heap_sound();
  EXPECT_EQ(span_of(mpool.end), nullptr) << "end has no leaf yet";
}

// Growth keeps its rules in steps: each step lands exactly at the old end or
// not at all, and the heap stops at 1000 GiB from its base.
TEST(ProductionMap, GrowthLandsAtTheOldEndOrNotAtAll) {
  if (!SPAN_FIXED_ADDRESSES) GTEST_SKIP() << "needs the heap at its own address with room above it";
  void *q = large_alloc(2);
  char *old_end = mpool.end;
  void *blocker = mmap(old_end, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, old_end);
  abandon_bump();
  EXPECT_EQ(large_alloc(3), nullptr);
  EXPECT_EQ(mpool.end, old_end);
  mem_free(q);
  EXPECT_EQ(large_alloc(2), q) << "free spans still serve";
  munmap(blocker, PAGE_SIZE);
  EXPECT_EQ(large_alloc(3), old_end + SPAN_HEADER_SIZE);
  EXPECT_EQ(mpool.end, old_end + GROWTH_STEP);
}

TEST(ProductionMap, NoGrowthBeyondAThousandGiB) {
  if (!SPAN_FIXED_ADDRESSES) GTEST_SKIP() << "needs the heap at its own address with room above it";
  constexpr size_t GiB = size_t{1} << 30;
  mem_free(mem_malloc(1));
  // Pretend the heap has grown to one step short of its range.
  char *last = mpool.base + 1000 * GiB - GROWTH_STEP;
  with_heap_lock([&] { mpool.end = mpool.cur = last; });
  char *p = (char *)large_alloc(257);
  ASSERT_EQ(p, last + SPAN_HEADER_SIZE);
  EXPECT_EQ(mpool.end, mpool.base + 1000 * GiB);
  memset(p, 1, large_request(257));
  EXPECT_EQ(span_of(p + large_request(257) - 1), span_of(p));
  abandon_bump();
  EXPECT_EQ(large_alloc(257), nullptr);
  EXPECT_EQ(span_extract_header(mpool.end), nullptr);
}

}  // namespace
