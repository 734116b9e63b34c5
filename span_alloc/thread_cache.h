// The per-thread cache of free small blocks and the small-object path. A
// thread allocates from and releases into its own lists without a lock; an
// empty list is refilled with up to bn blocks from one small pool, and a list
// that already holds 2 * bn blocks sends a released block back to its span.
//
// Kept true: lists[c] holds exactly counts[c] blocks of class c, linked
// through their first 16 bytes; counts[c] <= 2 * bn. Cached blocks count as
// taken out of their spans (they are not in any span's nfree).
#ifndef SPAN_ALLOC_THREAD_CACHE_H
#define SPAN_ALLOC_THREAD_CACHE_H

#include <stdint.h>

#include "page_heap.h"
#include "small_pool.h"
#include "span_constants.h"
#include "span_list.h"

#define SPAN_TLS __thread __attribute__((tls_model("initial-exec")))

namespace span_alloc {

// Thread-local; all zero when a thread starts, linked by thread_init.
struct local_cache {
  list_node lists[CLASS_SLOTS];
  int8_t counts[CLASS_SLOTS];
};
static_assert(sizeof(local_cache) == 4376, "thread cache layout");

extern SPAN_TLS local_cache lcache;
extern SPAN_TLS int32_t thread_state;  // 1 once this thread's cache is set up
extern const int32_t bn;               // refill batch; the cache limit is 2 * bn

void thread_init();
bool small_refill(int c);
void block_get_from_spool(small_pool *pool, int c);
void small_block_return(span *s, void *block);

// Calling thread set up. Null only when no pool can give a block (the heap
// cannot grow).
inline void *small_malloc(int c) {
  list_node *head = &lcache.lists[c];
  if (list_empty(head) && !small_refill(c)) return nullptr;
  list_node *n = head->next;
  list_del(n);
  lcache.counts[c]--;
  return n;
}

// Calling thread set up; s is the one-page span that holds block.
inline void small_block_free(span *s, void *block) {
  int c = s->cls;
  if (lcache.counts[c] < 2 * bn) {
    list_add((list_node *)block, &lcache.lists[c]);
    lcache.counts[c]++;
    return;
  }
  small_block_return(s, block);
}

}  // namespace span_alloc

#endif
