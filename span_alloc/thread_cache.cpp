// Slow paths of the thread cache: set-up, refill from the small pools, and
// the return of a block to its span (and of a whole span to the page heap).
#include "thread_cache.h"

#include <pthread.h>

namespace span_alloc {

SPAN_TLS local_cache lcache;
SPAN_TLS int32_t thread_state;
const int32_t bn = BATCH;

void thread_init() {
  for (int c = 0; c < CLASS_SLOTS; c++) {
    list_init(&lcache.lists[c]);
    lcache.counts[c] = 0;
  }
}

// Pool mutex held. A one-page span for class c, owned by pool and on its
// class list, cut into blocks; null when neither the reserve nor the page
// heap has a page.
static span *pool_fresh_span(small_pool *pool, int c) {
  span *s;
  if (pool->cur != nullptr && (size_t)(pool->end - pool->cur) >= PAGE_SIZE) {
    s = (span *)pool->cur;
    pool->cur += PAGE_SIZE;
    span_init(s, 0);
    span_map_set(s, (char *)s, 1);  // this page is only ever covered by s
  } else {
    pthread_mutex_lock(&mpool.mutex);
    s = span_get_from_mpool(0);
    pthread_mutex_unlock(&mpool.mutex);
    if (s == nullptr) return nullptr;
  }
  s->owner = pool;
  list_add(&s->link, &pool->cls_lists[c]);
  span_cut_block(s, c);
  return s;
}

void block_get_from_spool(small_pool *pool, int c) {
  list_node *cl = &pool->cls_lists[c];
  if (list_empty(cl) && pool_fresh_span(pool, c) == nullptr) return;
  span *s = span_of_link(cl->next);
  int m = s->nfree < bn ? s->nfree : bn;
  list_node *head = &lcache.lists[c];
  for (int i = 0; i < m; i++) {
    list_node *b = s->free_blocks.next;
    list_del(b);
    list_add(b, head);
  }
  s->nfree -= m;
  lcache.counts[c] = (int8_t)(lcache.counts[c] + m);
  if (s->nfree == 0) list_del(&s->link);
}

// Pool mutex held. A pool that is not set up yet is set up first.
static void refill_locked(small_pool *pool, int c) {
  if (!pool->ready && !s_pool_init(pool)) return;
  block_get_from_spool(pool, c);
}

bool small_refill(int c) {
  list_node *plist = &free_s_pool_list;
  int32_t tried = 0;
  for (list_node *n = plist->next; n != plist && tried < s_pool_num_s; n = n->next, tried++) {
    small_pool *pool = pool_of_link(n);
    if (pthread_mutex_trylock(&pool->mutex) == 0) {
      refill_locked(pool, c);
      pthread_mutex_unlock(&pool->mutex);
      return !list_empty(&lcache.lists[c]);
    }
  }
  small_pool *front = pool_of_link(plist->next);
  pthread_mutex_lock(&front->mutex);
  refill_locked(front, c);
  pthread_mutex_unlock(&front->mutex);
  return !list_empty(&lcache.lists[c]);
}

// The block goes back on its own span under the owner's mutex. A span that
// gets its first free block back rejoins the owner's class list; one whose
// blocks are all back leaves the pool for the page heap's one-page list.
void small_block_return(span *s, void *block) {
  small_pool *pool = s->owner;
  int c = s->cls;
  pthread_mutex_lock(&pool->mutex);
  list_add((list_node *)block, &s->free_blocks);
  s->nfree++;
  if (s->nfree == 1) list_add(&s->link, &pool->cls_lists[c]);
  if (s->nfree == s->nblocks) {
    pthread_mutex_lock(&mpool.mutex);
    list_del(&s->link);
    list_add(&s->link, &mpool.free_lists[s->pages - 1]);
    list_init(&s->free_blocks);
    s->cursor = (char *)s + SPAN_HEADER_SIZE;
    pthread_mutex_unlock(&mpool.mutex);
  }
  pthread_mutex_unlock(&pool->mutex);
}

}  // namespace span_alloc
