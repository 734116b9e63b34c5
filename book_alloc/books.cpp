// Books and the book pool: growth of the data segment, hand-over of free
// books to threads, and the page-table lookup. See books.h for the invariants.
#include "books.h"

#include "book_os.h"
#include "page_runs.h"

namespace book_alloc {

pthread_mutex_t __book_lock = PTHREAD_MUTEX_INITIALIZER;
book *__free_book_list = nullptr;
uintptr_t fresh_lo = 0;
uintptr_t fresh_hi = 0;
std::atomic<uintptr_t> __start_addr{0};
std::atomic<uintptr_t> __end_addr{0};
pthread_once_t global_once = PTHREAD_ONCE_INIT;
pthread_key_t p_key;
bool p_key_ready = false;

// 100 ms: after a burst (4 threads, 1 GiB live, 90 % freed) resident memory
// one second on is 1.52 x what stays live, against 1.68 x at 250 ms, for 10 %
// more page faults and the same time per replacement.
int64_t tune_purge_delay_ms = 100;
size_t tune_large_cache_bytes = size_t{64} << 20;

__thread thread_cache tcache BOOK_TLS;
__thread pthread_once_t thread_once BOOK_TLS = PTHREAD_ONCE_INIT;

namespace {

void *const kSbrkFailed = reinterpret_cast<void *>(-1);

// The next book the pool hands out: the first linked one, else the highest
// fresh one; null when the pool is empty. Lock held.
book *pool_pop() {
  if (book *b = __free_book_list) {
    __free_book_list = b->link;
    return b;
  }
  if (fresh_hi == fresh_lo) return nullptr;
  fresh_hi -= kBookSize;
  return reinterpret_cast<book *>(fresh_hi);
}

uintptr_t align_up_book(uintptr_t a) {
  return (a + kBookSize - 1) & ~(kBookSize - 1);
}

// Extends the data segment so that it holds count whole books; returns how
// many aligned books the new memory holds (count, or one fewer if other code
// moved the break between the look and the growth), their base in *first,
// or 0 if the segment cannot grow. With above_break the first book starts
// strictly above the current break (a full book of padding when the break
// is already aligned), otherwise on the first boundary at or above it.
// Lock held.
int grow_segment(int count, bool above_break, uintptr_t *first) {
  void *now = book_os.sbrk(0);
  if (now == kSbrkFailed) return 0;
  uintptr_t brk = reinterpret_cast<uintptr_t>(now);
  uintptr_t base = above_break ? ((brk >> kBookShift) + 1) << kBookShift
                               : align_up_book(brk);
  uintptr_t need = base - brk + static_cast<uintptr_t>(count) * kBookSize;
  if (need < base - brk || need > static_cast<uintptr_t>(INTPTR_MAX)) return 0;
  void *got = book_os.sbrk(static_cast<intptr_t>(need));
  if (got == kSbrkFailed) return 0;
  uintptr_t lo = reinterpret_cast<uintptr_t>(got);
  uintptr_t hi = lo + need;
  // Books stay in small pages on any host: a large page's first write can
  // wait long on the kernel or the host (book_profile.h), and a large page
  // would make a book's untouched pages resident.
  book_os.no_huge(got, need);
  // Someone grew the segment between the two calls: the memory is still
  // ours, but the books start at the first boundary inside it.
  if (lo != brk) base = align_up_book(lo);
  if (base >= hi) return 0;
  *first = base;
  return static_cast<int>((hi - base) / kBookSize);
}

// Pushes n consecutive books from base onto the pool in ascending order, so
// the highest ends up first, and widens the book region over them. Into an
// empty pool (kFreshBooksUnlinked) they go as the fresh range instead, which
// pool_pop hands out in that same order without writing them before.
void pool_take(uintptr_t base, int n) {
  uintptr_t end = base + static_cast<uintptr_t>(n) * kBookSize;
  if (kFreshBooksUnlinked && __free_book_list == nullptr && fresh_lo == fresh_hi) {
    fresh_lo = base;
    fresh_hi = end;
  } else {
    for (int i = 0; i < n; i++) {
      book *b = reinterpret_cast<book *>(base + static_cast<uintptr_t>(i) * kBookSize);
      b->link = __free_book_list;
      __free_book_list = b;
    }
  }
  if (__start_addr.load(std::memory_order_relaxed) == 0)
    __start_addr.store(base, std::memory_order_relaxed);
  if (end > __end_addr.load(std::memory_order_relaxed))
    __end_addr.store(end, std::memory_order_release);
}

}  // namespace

void global_init() {
  // __book_lock is initialised statically (default attributes), so the fork
  // handlers may take it even before this runs.
  p_key_ready = pthread_key_create(&p_key, tcache_destroy) == 0;
  pthread_mutex_lock(&__book_lock);
  __free_book_list = nullptr;
  fresh_lo = fresh_hi = 0;
  uintptr_t base = 0;
  int n = grow_segment(kInitialBooks, true, &base);
  if (n > 0) pool_take(base, n);
  pthread_mutex_unlock(&__book_lock);
}

int add_book(int count) {
  uintptr_t base = 0;
  int n = grow_segment(count, false, &base);
  if (n > 0) pool_take(base, n);
  return n;
}

int get_book(int count) {
  pthread_mutex_lock(&__book_lock);
  int grow = count * kGrowthFactor;
  if (grow < kPoolGrowthBooks) grow = kPoolGrowthBooks;
  while (__free_book_list == nullptr && fresh_lo == fresh_hi) {
    if (add_book(grow) == 0) break;
  }
  int moved = 0;
  while (moved < count) {
    book *b = pool_pop();
    if (b == nullptr) break;
    b->link = tcache.book_list;
    tcache.book_list = b;
    moved++;
  }
  pthread_mutex_unlock(&__book_lock);
  return moved;
}

void book_init(book *b) {
  span_header *e = book_entry(b, 1);
  e->kind = kKindWhole;
  e->mark = kMarkFree;
  e->count = static_cast<uint16_t>(kFreshSpanPages);
  // The free note in entry 1 stays: a book back from a thread keeps whether
  // its pages may still be resident. A free span ending on the book's last
  // page has no last entry to keep (page_runs.h), so entry 511, on the page
  // table's second system page, is not written.
}

int trans_book(int count) {
  // The new spans join the span lists, which a purge of this cache by
  // another thread reads.
  runs_enter();
  int n = get_book(count);
  book *b = tcache.book_list;
  block_node *head = &tcache.span_lists[kSpanLists - 1];
  for (int i = 0; i < n; i++) {
    if (kPopulateBooks) book_os.populate(b, kBookSize);
    book_init(b);
    book *next = b->link;
    list_insert_before(reinterpret_cast<block_node *>(b->pages[0]), head);
    b = next;
  }
  // The first book of a chain is its tail for as long as the chain lives.
  if (n > 0 && tcache.book_tail == nullptr) {
    book *t = tcache.book_list;
    while (t->link != nullptr) t = t->link;
    tcache.book_tail = t;
  }
  runs_leave();
  return n;
}

bool chain_holds(const book *b) {
  for (const book *c = tcache.book_list; c != nullptr; c = c->link)
    if (c == b) return true;
  return false;
}

}  // namespace book_alloc

extern "C" span_header *get_span_header(void *p) {
  return book_alloc::span_head_of(p);
}
