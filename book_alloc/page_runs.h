// Page runs: each thread's free spans in nine lists by length, best-fit
// hand-out with splitting, and the return of spans; in the production
// profile also the merging of free neighbours, the return of wholly free
// books to the pool and the purge of pages left unused (book_profile.h).
//
// Invariants (per thread cache, no lock):
// - A free span of n pages is in span list floor(log2(n)) and in no other
//   list; its node is in the first 16 bytes of its first page; its head
//   entry has mark != 0 and count n.
// - Each list is ascending by count from the head's next; among equal
//   lengths the span linked most recently comes first, except a fresh
//   book's 511-page span, which is appended at the end of list 8. A request
//   takes the front of the shortest fitting span (production profile: of a
//   fitting span handed out before, if one is near; book_profile.h).
// - Every span handed out by big_malloc has a head with kind 255, mark 7 and
//   count n, and continuation entries holding their exact distance to it.
//   Specified profile: after a split the remainder's entries are exact too,
//   and spans never merge.
// - Production profile: a free span's head has mark 5 (a span handed out
//   never has), and its last entry holds its distance to the head, so the
//   neighbours of a released span are found from its own head: the span
//   after it starts count entries on, the one before it ends on the entry
//   just before. A span ending on page 511 has no span after it to look
//   back, and its last entry is left as it was. Its other entries mean
//   nothing, but none reads as the head of a span handed out. No two free
//   spans of one book are neighbours (a released span merges with both), so
//   a book is wholly free exactly when one free span covers pages 1..511.
// - Production profile: bytes 4..15 of a free span's head are its free note
//   (when it fell free, whether its pages may be resident, whether any was
//   ever handed out: a never-used book's note reads all zero); a purge gives
//   back every page of the span but its first system page, which holds the
//   node.
// - Production profile: the page runs of every live thread's cache are
//   listed (live_lock); whoever reads or changes a cache's span lists or its
//   free spans' heads holds that cache's runs lock: its owner on its span
//   calls (big_malloc, big_free, span_resize, trans_book), a purge of another
//   thread's runs for the purge's length. Locks nest live_lock, then a runs
//   lock, then __book_lock; a thread that holds its own runs lock only tries
//   the others.
// - Production profile: idle_total holds the bytes of every listed free span
//   whose note says counted (set as a dirty span is listed, cleared as it is
//   unlinked or purged); spans of books fresh from the pool are not counted
//   until they are listed again.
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
// Makes the span of head h free again: a span handed out whole, or, in the
// production profile, a class span none of whose blocks is in use or listed
// anywhere. Production profile: only the thread whose chain holds the book
// (or whoever holds that cache) may call it; the span merges with its free
// neighbours, and a book that falls wholly free may go back to the pool.
void big_free(span_header *h);
// True when the calling thread's span lists hold a free span of at least n
// pages (1..511), so big_malloc(n) takes no book from the pool. Reads the
// thread's own lists, which only the thread itself relinks.
bool runs_fit(uint64_t n);

// Production profile: span handed out whole at head h (of the calling
// thread's books) resized in place to pages (1..511) pages, shrinking into
// a free tail or growing over the free span after it; false, with nothing
// changed, when the span after it is not free or too short.
bool span_resize(span_header *h, uint64_t pages);

// Free note of a free span's head (production profile).
struct free_note {
  uint32_t freed_ms;  // low 32 bits of book_os.now_ms() when it fell free
  uint8_t dirty;      // nonzero: its pages may be resident
  uint8_t counted;    // nonzero: its pages are in the idle total (listed, dirty)
  uint8_t used;       // nonzero: some of its pages were handed out since their
                      // book was first set up (zero: a book's untouched pages)
};
static_assert(sizeof(free_note) <= sizeof(span_header::unused), "a note fits bytes 4..15");

// Production profile: gives back to the kernel the pages of free spans of
// the calling thread (and of books in the pool) that have been free for the
// purge delay; the slow paths call it. Cheap when nothing is due.
void purge_tick();
// Gives back every free page: every live thread's, every stashed cache's
// and the pool's. Returns the bytes given back.
size_t pages_trim();

// Production profile: bytes of listed free spans that may be resident, over
// all threads (their last noted state), and bytes of spans handed out.
uint64_t idle_run_bytes();
uint64_t used_run_bytes();
// Bytes of the mappings of huge blocks handed out (kept by the huge blocks).
uint64_t huge_live_bytes();

// Production profile: the calling thread holds its own runs lock between
// runs_enter and runs_leave (nested calls count), so no other thread purges
// its free spans meanwhile.
void runs_enter();
void runs_leave();
// The calling thread's cache (tcache) joins the live list, or leaves it
// (waiting for a purge of it to end); both idempotent.
void runs_register();
void runs_unregister();
// In a child after fork: the list holds only the calling thread's runs, and
// no lock is held.
void runs_fork_child();

}  // namespace book_alloc

#endif
