// Page runs: each thread's free spans in nine lists by length, best-fit
// hand-out with splitting, and the return of spans handed out whole.
//
// Invariants (per thread cache, no lock):
// - A free span of n pages is in span list floor(log2(n)) and in no other
//   list; its node is in the first 16 bytes of its first page; its head
//   entry has mark != 0 and count n.
// - Each list is ascending by count from the head's next; among equal
//   lengths the span linked most recently comes first, except a fresh
//   book's 511-page span, which is appended at the end of list 8.
// - Every span handed out by big_malloc has a head with kind 255, mark 7 and
//   count n, and continuation entries holding their exact distance to it;
//   after a split the remainder's entries are exact too. Spans never merge.
#ifndef BOOK_ALLOC_PAGE_RUNS_H
#define BOOK_ALLOC_PAGE_RUNS_H

#include <stdint.h>

#include "books.h"

namespace book_alloc {

// Span list of a span length of n pages (n >= 1).
inline int span_list_of(uint64_t n) { return 63 - __builtin_clzll(n); }

void link_span(void *p);
void unlink_span(block_node *p);
// A span of exactly n pages (1..511), or null when no free span fits and no
// book can be had.
void *big_malloc(uint64_t n);
void big_free(span_header *h);

}  // namespace book_alloc

#endif
