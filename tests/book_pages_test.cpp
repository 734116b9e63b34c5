// Page runs: ordered span lists, best fit with splitting, release of spans
// handed out whole, and what a fresh book adds.
#include <gtest/gtest.h>

#include "book_test_util.h"

using namespace book_test;

namespace {

char *page_n(void *s, uint64_t n) { return static_cast<char *>(s) + n * kPageSize; }

// A thread whose only free span is its first book's 511 pages.
struct BookSpanLists : ::testing::Test {
  void SetUp() override {
    check_init();
    ASSERT_EQ(span_counts(8), std::vector<unsigned>{511});
  }
};

TEST_F(BookSpanLists, LinkKeepsLengthOrderNewestFirstAmongEquals) {
  void *a = big_malloc(5), *b = big_malloc(6), *c = big_malloc(5), *d = big_malloc(7);
  // Adjacent spans come back separately, each with its former length.
  for (void *s : {d, a, b, c}) big_free(entry_of(s));
  std::vector<block_node *> want = {static_cast<block_node *>(c), static_cast<block_node *>(a),
                                    static_cast<block_node *>(b), static_cast<block_node *>(d)};
  EXPECT_EQ(list_nodes(&tcache.span_lists[2]), want);
  EXPECT_EQ(span_counts(2), (std::vector<unsigned>{5, 5, 6, 7}));
  // A released span's continuation entries point back to its head again.
  for (uint64_t k = 1; k < 7; k++) EXPECT_EQ(get_span_header(page_n(d, k)), entry_of(d));
}

TEST_F(BookSpanLists, BestFitTakesTheShortestAndSplitsTheRest) {
  void *a = big_malloc(7), *b = big_malloc(5), *c = big_malloc(6);
  void *guard = big_malloc(1);
  for (void *s : {a, b, c}) big_free(entry_of(s));
  // An exact fit takes the span whole and writes nothing outside it.
  span_header after = *entry_of(guard);
  EXPECT_EQ(big_malloc(6), c);
  EXPECT_EQ(std::memcmp(&after, entry_of(guard), sizeof after), 0);
  // 4 pages: the 5-page span is the shortest that fits; one page remains.
  EXPECT_EQ(big_malloc(4), b);
  span_header *h = entry_of(b);
  EXPECT_EQ(h->kind, 255);
  EXPECT_EQ(h->mark, 7);
  EXPECT_EQ(h->count, 4);
  span_header *r = entry_of(page_n(b, 4));
  EXPECT_EQ(r->mark, 5);
  EXPECT_EQ(r->count, 1);
  EXPECT_EQ(list_nodes(&tcache.span_lists[0]), std::vector<block_node *>{
                                                   reinterpret_cast<block_node *>(page_n(b, 4))});
  for (uint64_t k = 1; k < 4; k++) EXPECT_EQ(get_span_header(page_n(b, k)), h);
  // 33 pages: nothing in lists 5..7, so the first span of list 8 is split.
  unsigned big = span_counts(8).at(0);
  void *s = big_malloc(33);
  EXPECT_EQ(span_counts(8), std::vector<unsigned>{big - 33});
  for (uint64_t k = 0; k < 33; k++) EXPECT_EQ(get_span_header(page_n(s, k)), entry_of(s));
  EXPECT_EQ(get_span_header(page_n(s, 33 + 100)), entry_of(page_n(s, 33)));
}

TEST_F(BookSpanLists, FreshBookSpanGoesAfterEveryShorterSpanOfList8) {
  big_malloc(200);  // leaves 311 pages in list 8
  ASSERT_EQ(trans_book(1), 1);
  EXPECT_EQ(span_counts(8), (std::vector<unsigned>{311, 511}));
  EXPECT_EQ(tcache.span_lists[8].prev, reinterpret_cast<block_node *>(tcache.book_list->pages[0]));
}

TEST_F(BookSpanLists, FourPageSpansFillABookThenTakeANewOne) {
  book *first = tcache.book_list;
  for (uint64_t k = 0; k < 127; k++)
    ASSERT_EQ(big_malloc(4), page_n(first->pages[0], 4 * k)) << k;
  EXPECT_EQ(span_counts(1), std::vector<unsigned>{3});
  for (int i : {0, 2, 3, 4, 5, 6, 7, 8}) EXPECT_TRUE(span_counts(i).empty()) << i;
  EXPECT_EQ(chain_books().size(), 1u);
  void *s = big_malloc(4);
  ASSERT_EQ(chain_books().size(), 2u);
  EXPECT_EQ(s, tcache.book_list->pages[0]);
  EXPECT_EQ(span_counts(1), std::vector<unsigned>{3});
  EXPECT_EQ(span_counts(8), std::vector<unsigned>{507});
  EXPECT_EQ(tcache.book_tail, first);
}

}  // namespace
