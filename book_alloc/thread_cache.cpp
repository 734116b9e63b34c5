// The thread cache: refill of bins from class spans, the deferred-release
// drain, and the cache's life cycle. A thread sets its cache up on its first
// call; at exit its whole cache is stashed under __book_lock, and the next
// thread to set up adopts a stashed cache instead of taking a new book. See
// thread_cache.h for the invariants.
#include "thread_cache.h"

#include "page_runs.h"

extern "C" const uint64_t idx_to_size[book_alloc::kClasses] = {BOOK_CLASS_SIZES};

namespace book_alloc {

__thread int thread_ready BOOK_TLS = 0;
cache_stash *stash_list = nullptr;

void *small_refill(int c) {
  uint64_t pages = idx_to_pages[c];
  uint64_t size = class_sizes[c];
  char *s = static_cast<char *>(big_malloc(pages));
  if (s == nullptr) return nullptr;
  entry_of(s)->kind = static_cast<uint8_t>(c);
  // The same list as pushing the blocks in ascending address order: the
  // highest block first, the lowest last. The bin was empty.
  uint64_t k = pages * kPageSize / size;
  block_node *head = &tcache.bins[c];
  block_node *prev = head;  // the block above, toward the front
  for (uint64_t j = k; j-- > 0;) {
    block_node *b = reinterpret_cast<block_node *>(s + j * size);
    b->prev = prev;
    prev->next = b;
    prev = b;
  }
  prev->next = head;
  head->prev = prev;
  return pop_block(c);
}

void drain_defer() {
  void *b = tcache.defer_list;
  while (b != nullptr) {
    void *next = *static_cast<void **>(b);
    span_header *h = span_head_of(b);
    if (h->kind <= kMaxClassKind)
      push_block2bin(b, h->kind);
    else
      big_free(h);
    b = next;
  }
  tcache.defer_list = nullptr;
  tcache.defer_num = 0;
}

namespace {

void cache_make_empty(thread_cache *tc) {
  for (block_node &h : tc->bins) list_make_empty(&h);
  for (block_node &h : tc->span_lists) list_make_empty(&h);
  tc->defer_list = nullptr;
  tc->defer_num = 0;
  tc->book_list = nullptr;
  tc->book_tail = nullptr;
}

bool cache_is_empty(const thread_cache *tc) {
  if (tc->book_list != nullptr || tc->defer_list != nullptr) return false;
  for (const block_node &h : tc->bins)
    if (!list_is_empty(&h)) return false;
  for (const block_node &h : tc->span_lists)
    if (!list_is_empty(&h)) return false;
  return true;
}

// Moves the whole content of from into to (whose heads may hold anything);
// from is left empty.
void cache_move(thread_cache *to, thread_cache *from) {
  for (int c = 0; c < kClasses; c++) list_move(&to->bins[c], &from->bins[c]);
  for (int i = 0; i < kSpanLists; i++)
    list_move(&to->span_lists[i], &from->span_lists[i]);
  to->defer_list = from->defer_list;
  to->defer_num = from->defer_num;
  to->book_list = from->book_list;
  to->book_tail = from->book_tail;
  from->defer_list = nullptr;
  from->defer_num = 0;
  from->book_list = nullptr;
  from->book_tail = nullptr;
}

// Takes the newest stashed cache as the calling thread's (whose cache is
// empty); false if there is none.
bool cache_adopt() {
  pthread_mutex_lock(&__book_lock);
  cache_stash *r = stash_list;
  if (r != nullptr) stash_list = r->next;
  pthread_mutex_unlock(&__book_lock);
  if (r == nullptr) return false;
  cache_move(&tcache, &r->cache);
  // The record's page was handed out whole from these very books.
  big_free(entry_of(r));
  return true;
}

}  // namespace

void thread_init() {
  pthread_once(&global_once, global_init);
  if (p_key_ready) pthread_setspecific(p_key, &tcache);
  cache_make_empty(&tcache);
  // Only a thread that finds no stashed cache takes a never-used book.
  if (!cache_adopt()) trans_book(1);
  thread_ready = 1;
}

void tcache_destroy(void *) {
  if (cache_is_empty(&tcache)) return;
  // The record takes one page of the cache's own memory, so the stash needs
  // nothing else and a cache holds at most one record.
  cache_stash *r = static_cast<cache_stash *>(big_malloc(1));
  if (r == nullptr) {
    // No page for the record: the cache is abandoned as it is. Its memory is
    // lost but no block of it can be handed out twice.
    cache_make_empty(&tcache);
    return;
  }
  r->next = nullptr;
  cache_move(&r->cache, &tcache);
  pthread_mutex_lock(&__book_lock);
  r->next = stash_list;
  stash_list = r;
  pthread_mutex_unlock(&__book_lock);
  // Later destructors of this thread may still allocate or release; asking
  // to be called again hands over whatever they leave.
  pthread_setspecific(p_key, &tcache);
}

}  // namespace book_alloc
