// Size-class tables, the processor count probe, small-pool creation and
// set-up, and the cutting of a one-page span into blocks of one class.
#include "small_pool.h"

#include <stdio.h>
#include <string.h>

#include "memmalloc.h"
#include "span_os.h"

namespace span_alloc {

int32_t s_cls_size[CLASS_SLOTS];
int32_t s_sizemap[CLASS_SLOTS];
list_node free_s_pool_list;
int32_t s_pool_num_s;

void maps_init() {
  int k = 0;
  for (size_t s = 8; s <= SMALL_TABLE_LIMIT; s += CLASS_STEP) s_cls_size[k++] = (int32_t)s;
  int j = 0;
  for (size_t s = 8; s <= SMALL_TABLE_LIMIT; s += CLASS_STEP) {
    if ((int32_t)s > s_cls_size[j]) j++;
    s_sizemap[(s - 1) >> 4] = j;
  }
}

// Pool mutex held (or set-up). Takes the pool's 32 MiB reserve from the page
// heap's bump region; false, with the pool unchanged, when the heap cannot
// grow for it. Without reserves the pool only gets its empty class lists and
// takes every span from the page heap.
bool s_pool_init(small_pool *pool) {
  if constexpr (!POOL_RESERVES) {
    pool->cur = pool->end = nullptr;
    pool->pages = 0;
    for (int c = 0; c < CLASS_SLOTS; c++) list_init(&pool->cls_lists[c]);
    if (list_node *spares = spare_list(pool->returned)) list_init(spares);
    if (int32_t *keep = spare_keep(pool->returned)) *keep = POOL_SPARE_SPANS;
    pool->ready = 1;
    return true;
  }
  pthread_mutex_lock(&mpool.mutex);
  if (mpool.cur == nullptr || (size_t)(mpool.end - mpool.cur) < POOL_RESERVE) {
    if (!mpool_grow()) {
      pthread_mutex_unlock(&mpool.mutex);
      return false;
    }
  }
  pool->cur = mpool.cur;
  pool->end = pool->cur + POOL_RESERVE;
  // One-page spans are carved from the reserve densely, so huge pages pay.
  if (POOL_RESERVE_HUGE_PAGES) page_prefer_huge(pool->cur, POOL_RESERVE);
  mpool.cur += POOL_RESERVE;
  pthread_mutex_unlock(&mpool.mutex);
  pool->pages = POOL_RESERVE_PAGES;
  for (int c = 0; c < CLASS_SLOTS; c++) list_init(&pool->cls_lists[c]);
  pool->ready = 1;
  return true;
}

// Set-up only. Creates s_pool_num_s pools, at least 1 and at most MAX_POOLS
// (fewer if the header pool cannot grow), the first one set up at once, and
// leaves in s_pool_num_s the number created: the refill walk tries every one.
void s_pool_list_init() {
  list_init(&free_s_pool_list);
  int32_t want = s_pool_num_s < 1 ? 1 : s_pool_num_s > MAX_POOLS ? MAX_POOLS : s_pool_num_s;
  int32_t made = 0;
  for (int32_t i = 1; i <= want; i++) {
    small_pool *pool = (small_pool *)s_pool_head_get();
    if (pool == nullptr) break;
    if (i == 1)
      s_pool_init(pool);  // on failure it stays ready = 0 and is set up on first use
    else
      pool->ready = 0;
    os_mutex_init(&pool->mutex);
    list_add(&pool->link, &free_s_pool_list);
    made++;
  }
  s_pool_num_s = made;
}

// Pool mutex held. The next one-page span of the pool's reserve, its record
// written and its only span map entry set (no other span ever covers that
// page); null when the reserve is used up. With POOL_RESERVE_POPULATE the
// span that starts the reserve or one of its DENSE_CHUNK-aligned chunks
// commits the rest of that chunk in one call: its spans are cut densely, so
// all of it is written soon, and one call costs less than a fault per page.
span *pool_reserve_span(small_pool *pool) {
  if (pool->cur == nullptr || (size_t)(pool->end - pool->cur) < PAGE_SIZE) return nullptr;
  char *page = pool->cur;
  if (POOL_RESERVE_POPULATE &&
      (page == pool->end - POOL_RESERVE || ((uintptr_t)page & (DENSE_CHUNK - 1)) == 0)) {
    char *to = (char *)(((uintptr_t)page + DENSE_CHUNK) & ~(uintptr_t)(DENSE_CHUNK - 1));
    page_populate(page, (size_t)((to < pool->end ? to : pool->end) - page));
  }
  span *s = (span *)page;
  pool->cur += PAGE_SIZE;
  span_init(s, 0);
  span_map_set(s, page, 1);
  return s;
}

// Owner pool's mutex held; cursor is at span + 72. The span's pages are the
// class's: one page is cut at once, several lazily (span_uncut).
void span_cut_block(span *s, int c) {
  size_t size = class_block_size(c);
  int n = (int)(((size_t)s->pages * PAGE_SIZE - SPAN_HEADER_SIZE) / size);
  s->nblocks = n;
  s->nfree = n;
  s->cls = c;
  if (multi_page_class(c)) return;  // cut lazily (span_uncut)
  for (int i = 0; i < n; i++) {
    list_add((list_node *)s->cursor, &s->free_blocks);
    s->cursor += size;
  }
}

}  // namespace span_alloc

extern "C" void exeCMD(const char *cmd, char *out) {
  using namespace span_alloc;
  out[0] = '\0';
  char command[CMD_BUF];
  memset(command, 0, sizeof command);
  strncpy(command, cmd, CMD_BUF - 1);
  FILE *f = os_pipe_open(command);
  if (f != nullptr) {
    char line[CMD_BUF];
    if (fgets(line, (int)sizeof line, f) != nullptr) strcpy(out, line);
    os_pipe_close(f);
  } else {
    printf("popen %s error\n", command);
  }
  size_t len = strlen(out);
  if (len > 0) out[len - 1] = '\0';
}
