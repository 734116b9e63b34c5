// What backs the books. Specified profile: the books of a growth made for a
// thread that already owns books ask for large pages, before anything is
// written in them (the first write decides the backing), and every book a
// thread takes is made resident in one call. Production profile: neither,
// since one write into a large page makes all 2 MiB of it resident and a
// book made resident whole costs memory its thread may never use.
// Built once per profile (BOOK_PAGE_BACKING_SPECIFIED says which).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "book_test_util.h"

using namespace book_test;

namespace {

struct range {
  uintptr_t addr;
  size_t len;
  bool untouched;  // no page of it resident when the call came
};
std::vector<range> g_advised, g_populated;

bool range_untouched(void *addr, size_t len) {
  std::vector<unsigned char> in(len / kSystemPage);
  if (mincore(addr, len, in.data()) != 0) return false;
  for (unsigned char c : in)
    if (c & 1) return false;
  return true;
}

void record_advice(void *addr, size_t len) {
  g_advised.push_back({reinterpret_cast<uintptr_t>(addr), len, range_untouched(addr, len)});
  book_os_system.advise_books(addr, len);
}

void record_populate(void *addr, size_t len) {
  g_populated.push_back({reinterpret_cast<uintptr_t>(addr), len, false});
  book_os_system.populate(addr, len);
}

bool covers(const std::vector<range> &rs, uintptr_t a, size_t len) {
  for (const range &r : rs)
    if (a >= r.addr && a + len <= r.addr + r.len) return true;
  return false;
}

// Fills the given number of books with written 48-byte blocks from the
// calling thread and gives them all back; returns the thread's chain,
// oldest book first.
std::vector<book *> fill_densely(size_t books) {
  std::vector<void *> v;
  for (size_t i = 0; i < books * (kBookSize / 48); i++) {
    void *p = ysmalloc(48);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) break;
    memset(p, 0x5a, 48);
    v.push_back(p);
  }
  std::vector<book *> chain;
  for (book *b = tcache.book_list; b != nullptr; b = b->link) chain.insert(chain.begin(), b);
  for (void *p : v) ysfree(p);
  return chain;
}

TEST(BookPageBacking, LargePagesAndPopulationWhereTheProfileWantsThem) {
  use_fake_segment(0);
  book_os.advise_books = record_advice;
  book_os.populate = record_populate;
  std::vector<book *> first = fill_densely(6), second;
  std::thread([&second] { second = fill_densely(1); }).join();
  ASSERT_GE(first.size(), 6u);
  ASSERT_FALSE(second.empty());
#ifdef BOOK_PAGE_BACKING_SPECIFIED
  // The four books of the set-up were grown before any thread owned one;
  // the thread's fifth book on came from growths it made for more.
  uintptr_t start = __start_addr.load();
  for (book *b : first) {
    uintptr_t a = reinterpret_cast<uintptr_t>(b);
    EXPECT_EQ(covers(g_advised, a, kBookSize), a >= start + 4 * kBookSize) << std::hex << a;
  }
  for (const range &r : g_advised) {
    EXPECT_TRUE(r.untouched) << std::hex << r.addr;
    EXPECT_EQ(r.addr % kBookSize, 0u);
    EXPECT_EQ(r.len % kBookSize, 0u);
  }
  // Every book a thread took, whole.
  for (const std::vector<book *> *chain : {&first, &second})
    for (book *b : *chain)
      EXPECT_TRUE(covers(g_populated, reinterpret_cast<uintptr_t>(b), kBookSize)) << b;
#else
  EXPECT_TRUE(g_advised.empty()) << g_advised.size() << " ranges advised";
  EXPECT_TRUE(g_populated.empty()) << g_populated.size() << " ranges populated";
#endif
}

}  // namespace
