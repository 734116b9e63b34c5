// How books become resident. Specified profile: every book a thread takes is
// made resident in one call, before its first block is handed out.
// Production profile: a book's pages become resident as they are written,
// since a book made resident whole costs memory its thread may never use.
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
};
std::vector<range> g_populated;

void record_populate(void *addr, size_t len) {
  g_populated.push_back({reinterpret_cast<uintptr_t>(addr), len});
  book_os_system.populate(addr, len);
}

bool populated(const book *b) {
  uintptr_t a = reinterpret_cast<uintptr_t>(b);
  for (const range &r : g_populated)
    if (a >= r.addr && a + kBookSize <= r.addr + r.len) return true;
  return false;
}

// Pages of [addr, addr + len) resident now.
size_t resident_pages(const void *addr, size_t len) {
  std::vector<unsigned char> in(len / kSystemPage);
  if (mincore(const_cast<void *>(addr), len, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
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

TEST(BookPageBacking, ABookIsMadeResidentWhenTakenOnlyInTheSpecifiedProfile) {
  use_fake_segment(0);
  book_os.populate = record_populate;
  // The process's first thread takes a fresh book and writes one block.
  book *idle = nullptr;
  size_t idle_resident = 0;
  std::thread([&idle, &idle_resident] {
    void *p = ysmalloc(48);
    ASSERT_NE(p, nullptr);
    idle = tcache.book_list;
    idle_resident = resident_pages(idle, kBookSize);
  }).join();
  ASSERT_NE(idle, nullptr);
  std::vector<book *> first = fill_densely(6), second;
  std::thread([&second] { second = fill_densely(1); }).join();
  ASSERT_GE(first.size(), 6u);
  ASSERT_FALSE(second.empty());
#ifdef BOOK_PAGE_BACKING_SPECIFIED
  for (const std::vector<book *> *chain : {&first, &second})
    for (book *b : *chain) EXPECT_TRUE(populated(b)) << b;
  EXPECT_TRUE(populated(idle));
  EXPECT_EQ(idle_resident, kBookSize / kSystemPage);
#else
  EXPECT_TRUE(g_populated.empty()) << g_populated.size() << " ranges populated";
  // The page table, the block handed out, list nodes: a few pages.
  EXPECT_LT(idle_resident, size_t{8});
#endif
}

}  // namespace
