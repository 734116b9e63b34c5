// Invariant check over the whole page heap and every small pool, for tests
// and debugging; it takes all allocator locks while it walks.
#include "page_heap.h"
#include "small_pool.h"
#include "span_internal.h"

namespace span_alloc {

static bool maps_to(span *s) {
  for (int i = 0; i < s->pages; i++)
    if (span_extract_header((char *)s + (size_t)i * PAGE_SIZE) != s) return false;
  return true;
}

static const char *check_free_lists() {
  for (int i = 0; i < FREE_LIST_SLOTS; i++) {
    list_node *head = &mpool.free_lists[i];
    for (list_node *n = head->next; n != head; n = n->next) {
      span *s = span_of_link(n);
      if (s->pages != i + 1) return "free span on the wrong list";
      if (!maps_to(s)) return "free span's pages do not map to it";
      if (s->cursor != (char *)s + SPAN_HEADER_SIZE) return "free span's cursor moved";
    }
  }
  return nullptr;
}

// A span on a pool's class list: owned by the pool, cut for that class, and
// its free block list holds exactly nfree distinct blocks of its own.
static const char *check_class_span(small_pool *pool, int c, span *s) {
  if (s->owner != pool || s->cls != c || s->pages != 1) return "class span has wrong owner, class or size";
  if (!maps_to(s)) return "class span's page does not map to it";
  if (s->nfree < 1 || s->nfree > s->nblocks) return "class span's nfree out of 1..nblocks";
  size_t size = (size_t)(c + 1) * CLASS_STEP;
  char *first = (char *)s + SPAN_HEADER_SIZE;
  int len = 0;
  for (list_node *b = s->free_blocks.next; b != &s->free_blocks; b = b->next) {
    char *p = (char *)b;
    if (p < first || p >= s->cursor || (size_t)(p - first) % size != 0) return "free block outside its span";
    if (++len > s->nblocks) return "free block list longer than nblocks";
  }
  if (len != s->nfree) return "nfree differs from the free block list";
  return nullptr;
}

static const char *check_pools() {
  for (list_node *n = free_s_pool_list.next; n != &free_s_pool_list; n = n->next) {
    small_pool *pool = pool_of_link(n);
    if (!pool->ready) continue;
    for (int c = 0; c < CLASS_SLOTS; c++) {
      list_node *head = &pool->cls_lists[c];
      if (c >= CLASS_COUNT - 1 && !list_empty(head)) return "unused class list not empty";
      for (list_node *l = head->next; l != head; l = l->next) {
        const char *why = check_class_span(pool, c, span_of_link(l));
        if (why != nullptr) return why;
      }
    }
  }
  return nullptr;
}

const char *span_debug_check() {
  if (!span_heap_ready()) return nullptr;
  span_fork_prepare();
  const char *why = check_free_lists();
  if (why == nullptr) why = check_pools();
  span_fork_parent();
  return why;
}

}  // namespace span_alloc
