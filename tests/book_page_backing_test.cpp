// What backs the books: the specified profile asks for large pages over every
// book as the segment grows, before anything is written in it (the first
// write decides the backing); the production profile never asks, since one
// write into a large page makes all 2 MiB of it resident and a thread that
// fills its books densely would gain nothing from the kernel but waits.
// Built once per profile (BOOK_PAGE_BACKING_LARGE says which).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "book_test_util.h"

using namespace book_test;

namespace {

struct advice {
  uintptr_t addr;
  size_t len;
  bool untouched;  // no page of the range resident when advised
};
std::vector<advice> g_advice;

bool range_untouched(void *addr, size_t len) {
  size_t pages = len / kSystemPage;
  std::vector<unsigned char> in(pages);
  if (mincore(addr, len, in.data()) != 0) return false;
  for (unsigned char c : in)
    if (c & 1) return false;
  return true;
}

void record_advice(void *addr, size_t len) {
  g_advice.push_back({reinterpret_cast<uintptr_t>(addr), len, range_untouched(addr, len)});
  book_os_system.advise_books(addr, len);
}

bool advised(uintptr_t a) {
  for (const advice &v : g_advice)
    if (a >= v.addr && a - v.addr < v.len) return true;
  return false;
}

// Fills n books with written 64-byte blocks from the calling thread, then
// from a second thread, and gives them all back.
void fill_densely(size_t books) {
  auto fill = [books] {
    std::vector<void *> v;
    for (size_t i = 0; i < books * (kBookSize / 64); i++) {
      void *p = ysmalloc(48);
      ASSERT_NE(p, nullptr);
      memset(p, 0x5a, 48);
      v.push_back(p);
    }
    for (void *p : v) ysfree(p);
  };
  fill();
  std::thread(fill).join();
}

TEST(BookPageBacking, LargePagesAskedForOnlyWhereTheProfileWantsThem) {
  use_fake_segment(0);
  book_os.advise_books = record_advice;
  fill_densely(3);
  uintptr_t start = __start_addr.load(), end = __end_addr.load();
  ASSERT_GE(end - start, 6 * kBookSize);
#ifdef BOOK_PAGE_BACKING_LARGE
  // Every book of the region, each advised whole before its first write.
  for (uintptr_t b = start; b < end; b += kBookSize) {
    EXPECT_TRUE(advised(b) && advised(b + kBookSize - 1)) << std::hex << b;
  }
  for (const advice &v : g_advice) {
    EXPECT_TRUE(v.untouched) << std::hex << v.addr;
    EXPECT_EQ(v.addr % kBookSize, 0u);
    EXPECT_EQ(v.len % kBookSize, 0u);
  }
#else
  EXPECT_TRUE(g_advice.empty()) << g_advice.size() << " ranges advised, the first at " << std::hex
                                << g_advice[0].addr;
#endif
}

}  // namespace
