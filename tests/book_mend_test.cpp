// Soundness beyond the plain design: blocks outlive their threads, blocks
// released by other threads are never handed out twice, memory stays bounded
// under thread churn, failures of the data segment or of mappings give null,
// and a release may be a thread's first call.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include <sys/syscall.h>
#include <unistd.h>

#include "book_test_util.h"
#include "book_alloc/book_internal.h"
#include "process.h"

using namespace book_test;

namespace {

// Every block handed out and not yet released, to catch a block handed out
// twice or overlapping a live one.
struct live_blocks {
  std::mutex m;
  std::map<uintptr_t, uintptr_t> spans;  // start -> end
  std::atomic<int> faults{0};

  void add(void *p, size_t n) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p), e = a + (n ? n : 1);
    std::lock_guard<std::mutex> g(m);
    auto it = spans.lower_bound(a);
    if (it != spans.end() && it->first < e) faults++;
    if (it != spans.begin() && std::prev(it)->second > a) faults++;
    spans[a] = e;
  }
  void remove(void *p) {
    std::lock_guard<std::mutex> g(m);
    spans.erase(reinterpret_cast<uintptr_t>(p));
  }
};

struct block {
  void *p;
  size_t n;
  uint32_t tag;
};

size_t pick_size(std::mt19937 &rng) {
  unsigned r = rng() % 1000;
  if (r < 880) return rng() % 1024;
  if (r < 990) return 1024 + rng() % 30000;
  if (r < 998) return 262145 + rng() % 200000;
  return 1048577 + rng() % 100000;
}

block take(live_blocks &live, std::mt19937 &rng) {
  size_t n = pick_size(rng);
  block b{ysmalloc(n), n, static_cast<uint32_t>(rng())};
  if (b.p != nullptr) {
    live.add(b.p, n);
    fill(b.p, n, b.tag);
  }
  return b;
}

// Checks and releases a block; false if its contents changed.
bool give_back(live_blocks &live, const block &b) {
  if (b.p == nullptr) return true;
  bool ok = intact(b.p, b.n, b.tag);
  live.remove(b.p);
  ysfree(b.p);
  return ok;
}

// A worker: allocates steps blocks, releasing about half as it goes, and
// keeps the rest for its caller.
std::vector<block> work(live_blocks &live, unsigned start, int steps, std::atomic<int> &bad) {
  std::mt19937 rng(start);
  std::vector<block> kept;
  for (int i = 0; i < steps; i++) {
    kept.push_back(take(live, rng));
    if (rng() & 1) {
      size_t k = rng() % kept.size();
      if (!give_back(live, kept[k])) bad++;
      kept[k] = kept.back();
      kept.pop_back();
    }
  }
  std::string fault = check_cache();
  EXPECT_EQ(fault, "");
  if (!fault.empty()) bad++;
  return kept;
}

TEST(BookThreadExit, KeptBlocksSurviveNewThreadsAllocating) {
  live_blocks live;
  std::atomic<int> bad{0};
  std::vector<block> orphans;
  on_thread([&] { orphans = work(live, 1, 3000, bad); });
  for (int round = 0; round < 6; round++) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
      ts.emplace_back([&, round, t] {
        for (const block &b : work(live, 100 + round * 4 + t, 3000, bad))
          if (!give_back(live, b)) bad++;
      });
    for (auto &t : ts) t.join();
  }
  for (const block &b : orphans)
    if (!give_back(live, b)) bad++;
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(live.faults.load(), 0);
}

TEST(BookThreadExit, BlocksReleasedByOtherThreadsAreNeverHandedOutTwice) {
  // Owners hand their blocks to releasers and exit while the releasers'
  // bins and span lists still hold them; new owners adopt the exited caches
  // and allocate alongside the releasers.
  live_blocks live;
  std::atomic<int> bad{0};
  std::mutex mm;
  std::vector<block> handed;
  for (int round = 0; round < 4; round++) {
    std::vector<std::thread> owners;
    for (int t = 0; t < 3; t++)
      owners.emplace_back([&, round, t] {
        std::vector<block> mine = work(live, 1000 + round * 3 + t, 4000, bad);
        std::lock_guard<std::mutex> g(mm);
        handed.insert(handed.end(), mine.begin(), mine.end());
      });
    std::vector<block> todo;
    for (auto &t : owners) t.join();
    {
      std::lock_guard<std::mutex> g(mm);
      todo.swap(handed);
    }
    std::vector<std::thread> releasers;
    for (int t = 0; t < 3; t++)
      releasers.emplace_back([&, t, round] {
        for (size_t i = t; i < todo.size(); i += 3)
          if (!give_back(live, todo[i])) bad++;
        // Allocate from what the releases left in this thread's cache while
        // new owners allocate from the exited owners' caches.
        for (const block &b : work(live, 5000 + round * 3 + t, 3000, bad))
          if (!give_back(live, b)) bad++;
      });
    for (auto &t : releasers) t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(live.faults.load(), 0);
}

TEST(BookThreadExit, ChurnReusesWhatExitedThreadsLeft) {
  check_init();
  uintptr_t end = __end_addr.load();
  std::atomic<int> bad{0};
  live_blocks live;
  // 2000 short threads, four at a time, each keeping a few blocks alive
  // only until it exits.
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 4; lane++)
    lanes.emplace_back([&, lane] {
      for (int i = 0; i < 500; i++)
        on_thread([&] {
          for (const block &b : work(live, lane * 1000 + i, 40, bad))
            if (!give_back(live, b)) bad++;
        });
    });
  for (auto &t : lanes) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(live.faults.load(), 0);
  // At most one cache per thread that was alive at once.
  int stashed = 0;
  for (cache_stash *s = stash_list; s != nullptr; s = s->next) stashed++;
  EXPECT_LE(stashed, 8);
  EXPECT_LE(__end_addr.load() - end, 64 * MiB) << "books taken under churn";
}

TEST(BookFailures, SegmentThatCannotGrowGivesNull) {
  use_fake_segment(0);
  g_seg.fail_after = 0;
  EXPECT_EQ(ysmalloc(16), nullptr);
  EXPECT_EQ(ysmalloc(300000), nullptr);
  EXPECT_EQ(yscalloc(100), nullptr);
  char *h = static_cast<char *>(ysmalloc(2000000));  // mappings still work
  ASSERT_NE(h, nullptr);
  fill(h, 2000000, 9);
  EXPECT_EQ(ysrealloc(h, 100), nullptr);
  EXPECT_TRUE(intact(h, 2000000, 9));
  on_thread([] { EXPECT_EQ(ysmalloc(100), nullptr); });
  // Once the segment grows again, so does the allocator.
  g_seg.fail_after = -1;
  void *p = ysmalloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(__start_addr.load() <= reinterpret_cast<uintptr_t>(p) &&
              reinterpret_cast<uintptr_t>(p) < __end_addr.load());
  ysfree(h);
  EXPECT_EQ(ysrealloc(p, 2000000) != nullptr, true);
}

TEST(BookFailures, ExhaustedSegmentGivesNullAndKeepsBlocks) {
  use_fake_segment(0);
  char *small = static_cast<char *>(ysmalloc(500));
  fill(small, 500, 4);
  g_seg.fail_after = 0;  // the four books of the set-up are all there is
  std::vector<void *> large;
  for (void *p; (p = ysmalloc(300000)) != nullptr;) large.push_back(p);
  EXPECT_EQ(large.size(), 4u * 13);  // 13 spans of 37 pages per book
  EXPECT_EQ(ysrealloc(small, 300000), nullptr);
  EXPECT_TRUE(intact(small, 500, 4));
  // Small classes live on in the books' remainders until those run out too.
  size_t got = 0;
  for (void *p; (p = ysmalloc(8000)) != nullptr;) got++;
  EXPECT_GT(got, 0u);
  EXPECT_TRUE(intact(small, 500, 4));
  on_thread([] { EXPECT_EQ(ysmalloc(300000), nullptr); });
}

TEST(BookFailures, FailedMappingGivesNull) {
  use_recording_maps();
  char *small = static_cast<char *>(ysmalloc(100));
  fill(small, 100, 5);
  g_maps.fail = true;
  EXPECT_EQ(ysmalloc(2000000), nullptr);
  EXPECT_EQ(yscalloc(2000000), nullptr);
  EXPECT_EQ(ysrealloc(small, 2000000), nullptr);
  EXPECT_TRUE(intact(small, 100, 5));
  EXPECT_EQ(tcache.defer_list, nullptr);  // the old block was not released
}

TEST(BookFailures, MappingInsideTheBookRegionIsRefused) {
  check_init();
  static void *inside;
  static int unmapped;
  inside = reinterpret_cast<void *>(__end_addr.load() - 2 * kPageSize);
  book_os.map = [](size_t) { return inside; };
  book_os.unmap = [](void *p, size_t) { unmapped += p == inside; return 0; };
  EXPECT_EQ(ysmalloc(2000000), nullptr);
  EXPECT_EQ(unmapped, 1);
}

TEST(BookThreadSetUp, ReleaseCanBeAThreadsFirstCall) {
  void *p = ysmalloc(100);
  void *h = ysmalloc(2000000);
  on_thread([&] {
    ysfree(p);
    EXPECT_EQ(thread_ready, 1);
    EXPECT_EQ(tcache.defer_list, p);
    EXPECT_NE(tcache.book_list, nullptr);
  });
  on_thread([&] { ysfree(h); });
  on_thread([&] { ysfree(nullptr); });
}

TEST(BookBench, LinksOnlyTheSystemLibrary) {
#ifdef BOOK_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes bring the C++ library with them";
#endif
  process_result r = run_process({"/usr/bin/ldd", BOOK_BENCH});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  for (const char *lib : {"libstdc++", "libgcc_s", "libm.so"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
}

}  // namespace

namespace {

TEST(BookFork, HandlersLeaveThePoolUsableOnBothSides) {
  check_init();
  std::atomic<bool> stop{false};
  // Another thread keeps taking books while the process forks.
  std::thread t([&] {
    check_init();
    for (int n = 0; !stop && n < 64; n++) ASSERT_EQ(trans_book(1), 1);
  });
  for (int i = 0; i < 20; i++) {
    book_alloc::book_fork_prepare();
    pid_t pid = fork();
    if (pid == 0) {
      book_alloc::book_fork_child();
      bool ok = trans_book(1) == 1 && ysmalloc(100) != nullptr && ysmalloc(300000) != nullptr;
      // Straight to the kernel: a sanitizer's exit hooks would report the
      // parent's threads, which do not exist here.
      syscall(SYS_exit_group, ok ? 0 : 1);
    }
    book_alloc::book_fork_parent();
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  stop = true;
  t.join();
}

}  // namespace
