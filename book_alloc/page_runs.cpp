// Page runs of one thread: best-fit search over the span lists, splitting,
// and re-listing of released spans. See page_runs.h for the invariants.
#include "page_runs.h"

namespace book_alloc {

namespace {

// Writes the continuation entries 1..n-1 after head h.
void write_continuations(span_header *h, uint64_t n) {
  for (uint64_t j = 1; j < n; j++) {
    h[j].mark = kMarkContinuation;
    h[j].count = static_cast<uint16_t>(j);
  }
}

}  // namespace

void link_span(void *p) {
  uint64_t n = entry_of(p)->count;
  block_node *head = &tcache.span_lists[span_list_of(n)];
  block_node *q = head->next;
  while (q != head && n > entry_of(q)->count) q = q->next;
  // Before the first span at least as long, or at the end (q == head).
  list_insert_before(static_cast<block_node *>(p), q);
}

void unlink_span(block_node *p) { list_remove(p); }

void *big_malloc(uint64_t n) {
  if (n == 0 || n > kFreshSpanPages) return nullptr;
  for (;;) {
    for (int i = span_list_of(n); i < kSpanLists; i++) {
      block_node *head = &tcache.span_lists[i];
      for (block_node *s = head->next; s != head; s = s->next) {
        span_header *h = entry_of(s);
        uint64_t t = h->count;
        if (t < n) continue;
        unlink_span(s);
        h->kind = kKindWhole;
        h->mark = kMarkHandedOut;
        h->count = static_cast<uint16_t>(n);
        write_continuations(h, n);
        if (t > n) {
          span_header *r = h + n;
          r->mark = kMarkFree;
          r->count = static_cast<uint16_t>(t - n);
          write_continuations(r, t - n);
          link_span(page_of(r));
        }
        return s;
      }
    }
    if (trans_book(1) == 0) return nullptr;
  }
}

void big_free(span_header *h) {
  write_continuations(h, h->count);
  link_span(page_of(h));
}

}  // namespace book_alloc
