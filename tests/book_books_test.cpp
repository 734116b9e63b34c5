// Books and the book pool: set-up, growth, the chain of a thread, its
// hand-over at exit, alignment when other code moves the break, and the
// page-table lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include "book_test_util.h"

using namespace book_test;

namespace {

void set_up_process() { pthread_once(&global_once, global_init); }

TEST(BookPool, SetUpPutsFourBooksHighestFirstAboveTheBreak) {
  // The first book starts on the first boundary strictly above the break:
  // a full book of padding when the break is already aligned.
  for (uintptr_t offset : {uintptr_t{0}, uintptr_t{1}, uintptr_t{12345}, 4 * MiB - 16}) {
    SCOPED_TRACE(offset);
    pid_t pid = fork();
    if (pid == 0) {
      use_fake_segment(offset);
      set_up_process();
      uintptr_t start = __start_addr.load();
      bool ok = start == g_seg.base + 4 * MiB && __end_addr.load() == start + 16 * MiB;
      std::vector<book *> pool = pool_books();
      ok = ok && pool.size() == 4;
      for (size_t i = 0; ok && i < 4; i++)
        ok = reinterpret_cast<uintptr_t>(pool[i]) == start + (3 - i) * 4 * MiB;
      // The first thread takes the highest book; three stay.
      check_init();
      ok = ok && chain_books() == std::vector<book *>{pool[0]} && tcache.book_tail == pool[0] &&
           pool_books() == std::vector<book *>(pool.begin() + 1, pool.end());
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

TEST(BookPool, GrowthTakesThreeBooksAndKeepsTheTail) {
  use_fake_segment(0);
  check_init();
  book *first = tcache.book_tail;
  ASSERT_EQ(chain_books().size(), 1u);
  for (int i = 0; i < 3; i++) ASSERT_EQ(trans_book(1), 1);
  ASSERT_TRUE(pool_books().empty());
  uintptr_t brk = g_seg.brk, end = __end_addr.load();
  ASSERT_EQ(trans_book(1), 1);
  EXPECT_EQ(g_seg.brk - brk, 12 * MiB);
  EXPECT_EQ(__end_addr.load(), end + 12 * MiB);
  std::vector<book *> chain = chain_books();
  ASSERT_EQ(chain.size(), 5u);
  // The newest book is the lowest of the three new ones; two stay, highest first.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(chain[0]), end + 8 * MiB);
  EXPECT_EQ(pool_books(), (std::vector<book *>{reinterpret_cast<book *>(end + 4 * MiB),
                                               reinterpret_cast<book *>(end)}));
  EXPECT_EQ(tcache.book_tail, first);
  EXPECT_EQ(chain.back(), first);
  EXPECT_EQ(first->link, nullptr);
  // Each new book's fresh span went to the end of list 8.
  EXPECT_EQ(span_counts(8), std::vector<unsigned>(5, 511));
}

TEST(BookPool, OtherCodeMovingTheBreakNeverMisalignsABook) {
  // Real data segment: glibc's own heap and direct sbrk calls move the break
  // between growths; the stand-in segment also moves it between the look at
  // the break and the growth itself.
  for (int variant = 0; variant < 2; variant++) {
    SCOPED_TRACE(variant);
    pid_t pid = fork();
    if (pid == 0) {
      if (variant == 1) use_fake_segment(0);
      check_init();
      bool ok = true;
      std::vector<book *> seen;
      for (int round = 0; round < 6 && ok; round++) {
        uintptr_t before;
        if (variant == 0) {
          before = reinterpret_cast<uintptr_t>(sbrk(0));
          ok = sbrk(12345 + round * 777) != reinterpret_cast<void *>(-1);
          static void *volatile kept;
          kept = malloc(100000);  // glibc's heap grows too
          before = reinterpret_cast<uintptr_t>(sbrk(0));
        } else {
          g_seg.foreign_on_grow = 12345 + round * 777;
          before = g_seg.brk;
        }
        while (ok && __free_book_list != nullptr) ok = trans_book(1) == 1;
        ok = ok && trans_book(1) == 1;
        // The books of this growth lie above everything that was there before.
        for (book *b : pool_books()) ok = ok && reinterpret_cast<uintptr_t>(b) >= before;
        ok = ok && reinterpret_cast<uintptr_t>(tcache.book_list) >= before;
      }
      for (book *b : chain_books()) {
        uintptr_t a = reinterpret_cast<uintptr_t>(b);
        ok = ok && (a & (4 * MiB - 1)) == 0 && a >= __start_addr.load() &&
             a + 4 * MiB <= __end_addr.load();
        // Every book can be carved whole.
        ok = ok && entry_of(b->pages[0])->count == 511;
        std::memset(b->pages[0], 0x5a, 511 * kPageSize);
      }
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

TEST(BookPool, ExitedChainIsStashedAndAdoptedNotReturned) {
  use_fake_segment(0);
  check_init();  // the main thread's book: pool holds three
  struct seen_cache {
    std::vector<book *> chain;
    book *tail;
    std::vector<unsigned> list0, list8;
    void *defer;
  } a{}, b{};
  on_thread([&] {
    check_init();
    trans_book(1);
    ysfree(ysmalloc(100));  // a 4-page class span and one deferred block
    a = {chain_books(), tcache.book_tail, span_counts(0), span_counts(8), tcache.defer_list};
  });
  ASSERT_EQ(a.chain.size(), 2u);
  EXPECT_EQ(a.list8, (std::vector<unsigned>{507, 511}));
  std::vector<book *> pool = pool_books();
  EXPECT_EQ(pool.size(), 1u);  // the exited thread's books did not go back
  ASSERT_NE(stash_list, nullptr);
  on_thread([&] {
    check_init();
    b = {chain_books(), tcache.book_tail, span_counts(0), span_counts(8), tcache.defer_list};
  });
  EXPECT_EQ(b.chain, a.chain);
  EXPECT_EQ(b.tail, a.tail);
  EXPECT_EQ(b.defer, a.defer);
  // The stash record took one page of the cache's own spans and came back
  // as a free one-page span.
  EXPECT_EQ(b.list8, (std::vector<unsigned>{506, 511}));
  EXPECT_EQ(b.list0, std::vector<unsigned>{1});
  EXPECT_EQ(pool_books(), pool);
  // The adopter stashed the cache again when it ended.
  EXPECT_NE(stash_list, nullptr);
  EXPECT_EQ(stash_list->next, nullptr);
}

TEST(BookSpanHeader, HeadAndContinuationPagesFindTheHead) {
  check_init();
  char *s = static_cast<char *>(big_malloc(10));
  char *t = static_cast<char *>(big_malloc(1));
  ASSERT_NE(s, nullptr);
  span_header *h = entry_of(s);
  for (int k = 0; k < 10; k++)
    for (uintptr_t off : {uintptr_t{0}, uintptr_t{100}, kPageSize - 1})
      EXPECT_EQ(get_span_header(s + k * kPageSize + off), h) << k << " " << off;
  EXPECT_EQ(h->count, 10);
  EXPECT_EQ(h->kind, 255);
  EXPECT_EQ(get_span_header(t), entry_of(t));
  EXPECT_EQ(page_of(h), s);
  EXPECT_EQ(get_span_header(nullptr), nullptr);
  EXPECT_EQ(get_span_header(reinterpret_cast<void *>(8191)), nullptr);
}

}  // namespace
