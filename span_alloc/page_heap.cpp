// The page heap, the header pool and huge blocks (see page_heap.h for the
// invariants). Failed mappings are reported as null to the callers; nothing
// here ends the process except a mutex that cannot be initialised.
#include "page_heap.h"

#include "memmalloc.h"
#include "small_pool.h"
#include "span_profile.h"
#include "span_os.h"

namespace span_alloc {

master_pool mpool;
header_pool head_pool;

int64_t tune_purge_delay_ms = PURGE_DELAY_MS;
size_t tune_large_cache_bytes = HUGE_CACHE_BYTES;

static char *round_up_page(char *p) {
  return (char *)(((uintptr_t)p + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1));
}

void m_pool_init() {
  os_mutex_init(&mpool.mutex);
  for (int i = 0; i < FREE_LIST_SLOTS; i++) list_init(&mpool.free_lists[i]);
  mpool_grow();  // the first reservation; on failure base stays null
}

// Caller holds the page heap mutex (or runs in set-up). With no heap yet this
// is the first reservation, at the fixed hint; afterwards each reservation
// must land exactly at the old end, and there are at most 1000 of them.
bool mpool_grow() {
  char *base = mpool.base;
  if (base == nullptr) {
    char *p = (char *)page_alloc((void *)FIRST_HINT_IN_USE, RESERVATION_SIZE);
    if (p == nullptr) return false;
    if (RESERVATION_HUGE_PAGES) page_prefer_huge(p, RESERVATION_SIZE);
    mpool.cur = round_up_page(p);
    __atomic_store_n(&mpool.end, p + RESERVATION_SIZE, __ATOMIC_RELEASE);
    __atomic_store_n(&mpool.base, mpool.cur, __ATOMIC_RELEASE);
    return true;
  }
  char *old_end = mpool.end;
  if ((size_t)(old_end - base) >= MAX_RESERVATIONS * RESERVATION_SIZE) return false;
  char *p = (char *)page_alloc_at(old_end, RESERVATION_SIZE);
  if (p == nullptr) return false;
  if (RESERVATION_HUGE_PAGES) page_prefer_huge(p, RESERVATION_SIZE);
  // What was left between the old cur and the old end is abandoned.
  mpool.cur = p;
  __atomic_store_n(&mpool.end, old_end + RESERVATION_SIZE, __ATOMIC_RELEASE);
  return true;
}

void span_init(span *s, int k) {
  s->pages = k + 1;
  s->cursor = (char *)s + SPAN_HEADER_SIZE;
  s->cls = -1;
  list_init(&s->free_blocks);
  list_init(&s->link);
}

// Page heap mutex held; s is off every list.
span *span_split(span *s, int k) {
  int rest = s->pages - (k + 1);
  if (rest <= 0) return s;
  span_init(s, k);
  span *rem = (span *)((char *)s + (size_t)(k + 1) * PAGE_SIZE);
  span_init(rem, rest - 1);
  span_map_set(rem, (char *)rem, (size_t)rest);
  list_add(&rem->link, &mpool.free_lists[rest - 1]);
  return s;
}

static span *carve_from_bump(int k) {
  size_t need = (size_t)(k + 1) * PAGE_SIZE;
  if (mpool.cur == nullptr || (size_t)(mpool.end - mpool.cur) < need) return nullptr;
  span *s = (span *)mpool.cur;
  mpool.cur += need;
  span_init(s, k);
  span_map_set(s, (char *)s, (size_t)(k + 1));
  return s;
}

// Page heap mutex held. A span of k + 1 pages (0 <= k <= 256): from the bump
// region while it holds the request, else the first fitting free list (the
// 257-page list last), else from a new reservation; null when growth fails.
span *span_get_from_mpool(int k) {
  span *s = carve_from_bump(k);
  if (s != nullptr) return s;
  for (int i = k; i < FREE_LIST_SLOTS; i++) {
    list_node *head = &mpool.free_lists[i];
    if (!list_empty(head)) {
      list_node *n = head->next;
      list_del(n);
      s = (span *)((char *)n - offsetof(span, link));
      return span_split(s, k);
    }
  }
  if (!mpool_grow()) return nullptr;
  return carve_from_bump(k);
}

void *large_malloc(int k) {
  pthread_mutex_lock(&mpool.mutex);
  span *s = span_get_from_mpool(k);
  pthread_mutex_unlock(&mpool.mutex);
  return s == nullptr ? nullptr : s->cursor;
}

void large_block_free(span *s, void *) {
  pthread_mutex_lock(&mpool.mutex);
  list_add(&s->link, &mpool.free_lists[s->pages - 1]);
  pthread_mutex_unlock(&mpool.mutex);
}

// Null when n + 8 does not fit in 64 bits or the mapping fails.
void *huge_malloc(size_t n) {
  if (n > SIZE_MAX - HUGE_PREFIX) return nullptr;
  char *p = (char *)page_alloc(nullptr, n + HUGE_PREFIX);
  if (p == nullptr) return nullptr;
  *(size_t *)p = n;
  return p + HUGE_PREFIX;
}

void huge_block_free(void *block) {
  char *p = (char *)block - HUGE_PREFIX;
  page_free(p, *(size_t *)p + HUGE_PREFIX);
}

void m_head_pool_init() {
  os_mutex_init(&head_pool.mutex);
  pthread_mutex_lock(&mpool.mutex);
  if (mpool.base != nullptr) {
    head_pool.start = mpool.cur;
    head_pool_grow();
  }
  pthread_mutex_unlock(&mpool.mutex);
}

// Page heap mutex held. The rest of the previous chunk is abandoned.
bool head_pool_grow() {
  if (mpool.cur == nullptr || (size_t)(mpool.end - mpool.cur) < HEAD_POOL_CHUNK) {
    if (!mpool_grow()) return false;
  }
  head_pool.cur = mpool.cur;
  head_pool.end = head_pool.cur + HEAD_POOL_CHUNK;
  mpool.cur += HEAD_POOL_CHUNK;
  return true;
}

}  // namespace span_alloc

extern "C" int32_t cal_span_index(void *base, void *addr) {
  return span_alloc::span_index((const char *)base, (const char *)addr);
}

namespace span_alloc {

// Set-up only. The header pool mutex is taken before the page heap mutex,
// which head_pool_grow needs for mpool.cur; nothing takes them the other way.
void *s_pool_head_get() {
  pthread_mutex_lock(&head_pool.mutex);
  void *p = nullptr;
  bool room = head_pool.cur != nullptr && (size_t)(head_pool.end - head_pool.cur) >= sizeof(small_pool);
  if (!room) {
    pthread_mutex_lock(&mpool.mutex);
    room = head_pool_grow();
    pthread_mutex_unlock(&mpool.mutex);
  }
  if (room) {
    p = head_pool.cur;
    head_pool.cur += sizeof(small_pool);
  }
  pthread_mutex_unlock(&head_pool.mutex);
  return p;
}

}  // namespace span_alloc

namespace span_alloc {

size_t heap_trim() { return 0; }

void *span_try_resize(void *, size_t) { return nullptr; }

}  // namespace span_alloc
