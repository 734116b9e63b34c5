// Books, their page tables and the process-wide book pool.
//
// This layer owns the data segment: it grows it in 4 MiB books that start on
// 4 MiB boundaries, keeps the free books in __free_book_list and hands
// them to threads one at a time. It also defines the per-thread record
// tcache, whose lists the layers above fill, and the lookup get_span_header.
//
// Invariants:
// - Every book starts on a 4 MiB boundary and lies inside
//   [__start_addr, __end_addr). Growth always checks where the break really
//   is, so memory that other code took from the data segment between two
//   growths is never part of a book; the range may therefore hold foreign
//   memory between books, but never a huge mapping (ysmalloc checks that).
// - A book is in exactly one place: __free_book_list (or the pool's fresh
//   range, production profile), one live thread's chain, or one stashed
//   cache of an exited thread. Specified profile: a
//   book that has had an owner never returns to __free_book_list, so
//   book_init runs only on never-used books and no block of a book is ever
//   handed out twice. Production profile: a book also returns there once
//   its owner finds all of its pages free (no block of it in use or listed
//   anywhere), and book_init sets it up again for its next owner.
#ifndef BOOK_ALLOC_BOOKS_H
#define BOOK_ALLOC_BOOKS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "book_constants.h"
#include "book_list.h"
#include "book_profile.h"
#include "ysmalloc.h"

#define BOOK_TLS __attribute__((tls_model("initial-exec")))

namespace book_alloc {

static_assert(sizeof(span_header) == kEntrySize, "a page-table entry is 16 bytes");
static_assert(offsetof(span_header, kind) == 0 && offsetof(span_header, mark) == 1 &&
                  offsetof(span_header, count) == 2,
              "entry fields at offsets 0, 1, 2");

// One book. Page 0 is the page table: entry i (16 bytes at offset 16 * i)
// describes page i. Entry 0 describes no span; its first 8 bytes are the
// book's link word (next book of whichever book list holds it).
//
// span_header entries, for pages 1..511 (always covered by spans):
// - head entry of a span: mark != 0, count = length in pages (1..511);
//   kind 0..85 = the class the span was cut for, above 85 = handed out
//   whole; kind means nothing in the head of a free span.
// - continuation entry j pages after its head: mark 0, count j.
// A free span's head has been written with its current count before the span
// enters a span list; its continuation entries are exact from its first
// split on. Owner: the thread (live or stashed cache) whose chain holds the
// book; no lock.
struct book {
  book *link;
  uint8_t entry0_unused[8];
  span_header entries[kPagesPerBook - 1];  // entries 1..511
  uint8_t pages[kPagesPerBook - 1][kPageSize];  // pages 1..511
};
static_assert(sizeof(book) == kBookSize, "a book is 4 MiB");
static_assert(offsetof(book, entries) == kEntrySize, "entry 1 at byte 16");
static_assert(offsetof(book, pages) == kPageSize, "page 1 at byte 8192");

// Per-thread cache, fields in their fixed order. Owner: the thread whose
// thread-local storage holds it, without a lock; at thread exit its whole
// content moves to a stash record (see thread_cache.h) and the fields return
// to their empty state.
// - bins: one list per class of free blocks of that class (any thread's
//   books); a block is in at most one bin and then not on defer_list.
// - defer_list/defer_num: released book blocks not yet drained, newest
//   first through each block's first 8 bytes, oldest link null; defer_num
//   counts them and stays below 1000 between calls.
// - book_list..book_tail: the thread's chain, newest to oldest through link
//   words, book_tail's link null; both null while the thread owns no book.
//   book_tail never changes once set while the thread owns books.
// - span_lists: free spans by floor(log2(pages)), each list ascending by
//   count.
struct thread_cache {
  block_node bins[kClasses];
  void *defer_list;
  book *book_tail;
  int defer_num;
  block_node span_lists[kSpanLists];
  book *book_list;
};

// The pool. __book_lock guards __free_book_list, the stash of exited
// threads' caches, every growth of the data segment and every store to
// __start_addr and __end_addr. The two addresses are read without the lock:
// __end_addr only grows (release store, acquire load), __start_addr is
// stored once before the first store of __end_addr; both are 0 until the
// first growth succeeds.
extern pthread_mutex_t __book_lock;
extern book *__free_book_list;
// Production profile (kFreshBooksUnlinked): books of the pool no thread has
// had and nothing has written, [fresh_lo, fresh_hi), handed out from the top
// once __free_book_list is empty; empty (equal) otherwise. Lock held.
extern uintptr_t fresh_lo;
extern uintptr_t fresh_hi;
extern std::atomic<uintptr_t> __start_addr;
extern std::atomic<uintptr_t> __end_addr;
extern pthread_once_t global_once;
extern pthread_key_t p_key;
// False if p_key could not be created: exiting threads then keep their
// caches (never reused, never handed out twice).
extern bool p_key_ready;

extern __thread thread_cache tcache BOOK_TLS;
extern __thread pthread_once_t thread_once BOOK_TLS;

// Page-table arithmetic on unsigned 64-bit addresses.
inline uintptr_t book_base(uintptr_t p) { return p & ~(kBookSize - 1); }
inline span_header *entry_of(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<span_header *>(book_base(a) |
                                         (((a >> kPageShift) << 4) & 8176));
}
inline void *page_of(const span_header *e) {
  uintptr_t a = reinterpret_cast<uintptr_t>(e);
  return reinterpret_cast<void *>(book_base(a) | ((a << 9) & 4193792));
}
inline span_header *book_entry(book *b, unsigned i) {
  return reinterpret_cast<span_header *>(b) + i;
}

// Inline body of get_span_header, for the release paths.
inline span_header *span_head_of(const void *p) {
  span_header *e = entry_of(p);
  if (e == nullptr) return nullptr;
  if (e->mark != kMarkContinuation) return e;
  return e - e->count;
}

// True if p lies in the book region [__start_addr, __end_addr], both ends
// included; anything else handed out is a huge block.
inline bool in_book_region(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = __end_addr.load(std::memory_order_acquire);
  uintptr_t start = __start_addr.load(std::memory_order_relaxed);
  return a >= start && a <= end;
}

void global_init();
// Grows the data segment by count books into the pool; returns the number
// of books added (0 if the segment cannot grow). Lock held by the caller.
int add_book(int count);
// Moves up to count books from the pool to the front of the calling thread's
// chain; returns the number moved (0 only if the pool is empty and cannot
// grow).
int get_book(int count);
void book_init(book *b);
// get_book, then each new book's 511-page span at the end of span list 8;
// returns the number of books taken.
int trans_book(int count);
// True if book b is in the calling thread's chain (a walk of the chain).
bool chain_holds(const book *b);
// Destructor of p_key (defined with the thread cache's set-up).
void tcache_destroy(void *value);

}  // namespace book_alloc

#endif
