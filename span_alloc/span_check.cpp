// Invariant check over the whole page heap and every small pool, for tests
// and debugging; it takes all allocator locks while it walks.
#include "page_heap.h"
#include "small_pool.h"
#include "span_internal.h"
#include "span_profile.h"

namespace span_alloc {

// Walks the page heap's free lists, then the class lists of the small pools, and reports the first
// broken rule as a constant string, or null when the tests pass. Each helper hands its string
// straight up to span_debug_check, which skips the pools once the page heap has failed. With
// MERGE_FREE_SPANS, page totals gathered span by span during the free list walk are compared
// afterwards with the heap's own counters. The lists and counters must stand still meanwhile, so
// the locks are held from the first test to the last.
static bool maps_to(span *s) {
  for (int i = 0; i < s->pages; i++)
    if (span_extract_header((char *)s + (size_t)i * PAGE_SIZE) != s) return false;
  return true;
}

// The raw span map entry of a page inside the heap, tag included.
static span *raw_entry(const char *page) {
  // A page without a map slot reads as null, which carries no tag and so counts as not free.
  span **slot = span_map_slot((size_t)span_index(mpool.base, page));
  return slot == nullptr ? nullptr : *slot;
}

// Production free span: both end entries tagged, free neighbours merged
// (neither adjacent span is free), dirty exactly when on the dirty list.
static const char *check_merged_free_span(span *s, size_t *dirty_pages, size_t *free_pages) {
  char *first = (char *)s;
  char *last = first + (size_t)(s->pages - 1) * PAGE_SIZE;
  span *tagged = (span *)((uintptr_t)s | FREE_TAG);
  if (raw_entry(first) != tagged || raw_entry(last) != tagged) return "free span's ends are not tagged to it";
  if (first > mpool.base && ((uintptr_t)raw_entry(first - PAGE_SIZE) & FREE_TAG))
    return "free span has a free left neighbour";
  char *after = last + PAGE_SIZE;
  if (after < mpool.end && ((uintptr_t)raw_entry(after) & FREE_TAG)) return "free span has a free right neighbour";
  // On a free span nfree counts no blocks: it is the dirty mark, 1 while the span is on the dirty
  // list.
  if (s->nfree != 0 && s->nfree != 1) return "free span's dirty mark is not 0 or 1";
  if (s->nfree) *dirty_pages += (size_t)s->pages;
  *free_pages += (size_t)s->pages;
  return nullptr;
}

static const char *check_free_list(list_node *head, int pages, size_t *dirty, size_t *all) {
  for (list_node *n = head->next; n != head; n = n->next) {
    span *s = span_of_link(n);
    // pages = 0 stands for the shared big list, whose spans must have at least 258 pages.
    if (pages > 0 ? s->pages != pages : s->pages <= FREE_LIST_SLOTS) return "free span on the wrong list";
    if (s->cursor != (char *)s + SPAN_HEADER_SIZE) return "free span's cursor moved";
    if (!MERGE_FREE_SPANS) {
      if (!maps_to(s)) return "free span's pages do not map to it";
    } else {
      const char *why = check_merged_free_span(s, dirty, all);
      if (why != nullptr) return why;
    }
  }
  return nullptr;
}

static const char *check_free_lists() {
  size_t dirty = 0, all = 0;
  for (int i = 0; i < FREE_LIST_SLOTS; i++) {
    const char *why = check_free_list(&mpool.free_lists[i], i + 1, &dirty, &all);
    if (why != nullptr) return why;
    // List 256 (257-page spans) is bit 0 of word 4; a bit must be set exactly when its list has a
    // span.
    bool bit = (mpool.free_map[i >> 6] >> (i & 63)) & 1;
    if (MERGE_FREE_SPANS && bit == (bool)list_empty(&mpool.free_lists[i])) return "free list bitmap is wrong";
  }
  if (!MERGE_FREE_SPANS) return nullptr;
  const char *why = check_free_list(&mpool.big_free, 0, &dirty, &all);
  if (why != nullptr) return why;
  size_t listed = 0;
  for (list_node *n = mpool.dirty.next; n != &mpool.dirty; n = n->next) {
    // The dirty list runs through free_blocks because link already holds the span on its size
    // list.
    span *s = (span *)((char *)n - offsetof(span, free_blocks));
    if (s->nfree != 1) return "clean span on the dirty list";
    listed += (size_t)s->pages;
  }
  if (listed != dirty || dirty != mpool.dirty_pages) return "dirty page count is wrong";
  if (all != mpool.free_pages) return "free page count is wrong";
  size_t cached = 0;
  for (const huge_slot &h : mpool.huge_cache)
    if (h.map != nullptr) cached += h.len;
  if (cached != mpool.huge_cached) return "huge cache count is wrong";
  return nullptr;
}

// A span on a pool's class list: owned by the pool, cut for that class, and
// its free block list holds exactly nfree distinct blocks of its own.
static const char *check_class_span(small_pool *pool, int c, span *s) {
  if (s->owner != pool || s->cls != c || s->pages != class_pages(c)) return "class span has wrong owner, class or size";
  if (!maps_to(s)) return "class span's page does not map to it";
  if (s->nfree < 1 || s->nfree > s->nblocks) return "class span's nfree out of 1..nblocks";
  size_t size = class_block_size(c);
  char *first = (char *)s + SPAN_HEADER_SIZE;
  int len = 0;
  for (list_node *b = s->free_blocks.next; b != &s->free_blocks; b = b->next) {
    char *p = (char *)b;
    // Tested before b->next is read, so a stray pointer is reported instead of followed.
    if (p < first || p >= s->cursor || (size_t)(p - first) % size != 0) return "free block outside its span";
    // A list that loops back on itself never reaches its head; this bound ends the walk.
    if (++len > s->nblocks) return "free block list longer than nblocks";
  }
  // Example: a 15-page span of 4112-byte blocks holds 14; with 5 carved and 2 of those listed, 9
  // are uncut and nfree must be 11.
  if (len + span_uncut(s) != s->nfree) return "nfree differs from the free block list and the uncut rest";
  return nullptr;
}

static const char *check_pools() {
  for (list_node *n = free_s_pool_list.next; n != &free_s_pool_list; n = n->next) {
    small_pool *pool = pool_of_link(n);
    // Records start zero-filled, so before s_pool_init the list heads hold null and cannot be
    // walked.
    if (!pool->ready) continue;
    for (int c = 0; c < CLASS_SLOTS; c++) {
      list_node *head = &pool->cls_lists[c];
      // Slots 251 to 256 serve no requests: a 4032-byte block of class 251 exceeds the 4024 bytes
      // behind a span record.
      if (c >= CLASS_COUNT - 1 && c < FIRST_MEDIUM_CLASS && !list_empty(head)) return "unused class list not empty";
      int whole = 0;
      for (list_node *l = head->next; l != head; l = l->next) {
        const char *why = check_class_span(pool, c, span_of_link(l));
        if (why != nullptr) return why;
        whole += span_of_link(l)->nfree == span_of_link(l)->nblocks;
      }
      // multi_page_class must come first: empty_counts is null where returns are not batched, and
      // classes of several pages exist only where they are.
      if (multi_page_class(c) && whole != empty_counts(pool->returned)[c])
        return "count of whole spans of several pages is wrong";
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
