// Public face of the span allocator: lazy set-up, the three allocation paths
// (small from the thread cache, large spans from the page heap, huge blocks
// in their own mappings), release by span map lookup, zeroed allocation,
// reallocation and the block utilities; also the internal hooks declared in
// span_internal.h.
//
// Kept true: a thread's thread_state is 1 only after the heap was seen ready
// (acquire), so everything set-up wrote is visible to it; a failed mapping
// anywhere yields null and leaves existing blocks untouched.
#include "memmalloc.h"

#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "page_heap.h"
#include "small_pool.h"
#include "span_internal.h"
#include "span_os.h"
#include "thread_cache.h"

namespace span_alloc {

static pthread_once_t init_once = PTHREAD_ONCE_INIT;
// Guards the set-up steps that may have to be retried (the first reservation
// can fail) and pools_made; taken first of all allocator locks.
static pthread_mutex_t setup_mutex = PTHREAD_MUTEX_INITIALIZER;
static int32_t pools_wanted;
static int32_t pools_made;
static int heap_ready;

static int32_t probe_cpu_count() {
#ifdef SPAN_CPU_COUNT_SYSCONF
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > MAX_POOLS ? MAX_POOLS : (int32_t)n;
#else
  char out[CMD_BUF];
  exeCMD(PROBE_CMD, out);
  return atoi(out);
#endif
}

// Setup mutex held. Completes whatever part of the heap set-up is missing:
// the first reservation, the header pool's first chunk, the pools.
static void finish_setup() {
  if (mpool.base == nullptr || head_pool.cur == nullptr) {
    pthread_mutex_lock(&mpool.mutex);
    if (mpool.base == nullptr) mpool_grow();
    if (mpool.base != nullptr && head_pool.cur == nullptr) {
      head_pool.start = mpool.cur;
      head_pool_grow();
    }
    pthread_mutex_unlock(&mpool.mutex);
  }
  if (pools_made == 0 && head_pool.cur != nullptr) {
    s_pool_num_s = pools_wanted;
    s_pool_list_init();
    pools_made = s_pool_num_s;
  }
  if (pools_made > 0) __atomic_store_n(&heap_ready, 1, __ATOMIC_RELEASE);
}

static void global_init() {
  pthread_mutex_lock(&setup_mutex);
  s_pool_num_s = probe_cpu_count();
  pools_wanted = s_pool_num_s;
  m_pool_init();
  m_head_pool_init();
  if (head_pool.cur != nullptr) {
    s_pool_list_init();
    pools_made = s_pool_num_s;
  }
  maps_init();
  if (pools_made > 0) __atomic_store_n(&heap_ready, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&setup_mutex);
}

int span_heap_ready() { return __atomic_load_n(&heap_ready, __ATOMIC_ACQUIRE); }

// Thread exit (EXIT_FLUSH): a key whose destructor gives the thread's cache
// back. It re-arms itself while the thread library runs destructor rounds,
// since destructors of other keys may still release blocks into the cache.
static pthread_once_t exit_key_once = PTHREAD_ONCE_INIT;
static pthread_key_t exit_key;
static bool exit_key_ready;  // written once, inside exit_key_once
static SPAN_TLS int exit_rounds;

static void thread_exit_flush(void *) {
  span_thread_exit();
  if (exit_rounds < PTHREAD_DESTRUCTOR_ITERATIONS) {
    exit_rounds++;
    pthread_setspecific(exit_key, &exit_rounds);
  }
}

static void exit_key_init() { exit_key_ready = pthread_key_create(&exit_key, thread_exit_flush) == 0; }

static __attribute__((noinline)) bool check_init_slow() {
  pthread_once(&init_once, global_init);
  if (!span_heap_ready()) {
    pthread_mutex_lock(&setup_mutex);
    finish_setup();
    pthread_mutex_unlock(&setup_mutex);
    if (!span_heap_ready()) return false;
  }
  thread_init();
  thread_state = 1;  // first: pthread_setspecific below may allocate
  if constexpr (EXIT_FLUSH) {
    pthread_once(&exit_key_once, exit_key_init);
    if (exit_key_ready) {
      exit_rounds = 1;
      pthread_setspecific(exit_key, &exit_rounds);
    }
  }
  return true;
}

// True when the process and the calling thread are set up.
static inline bool check_init() { return thread_state != 0 || check_init_slow(); }

static inline size_t huge_size(const void *p) { return *((const size_t *)p - 1); }

static inline size_t block_size(const span *s, const void *p) {
  if (s == nullptr) return huge_size(p);
  if (s->cls >= 0) return class_block_size(s->cls);
  return (size_t)s->pages * PAGE_SIZE - SPAN_HEADER_SIZE;
}

size_t span_usable_size(const void *p) {
  if (p == nullptr) return 0;
  return block_size(span_extract_header(p), p);
}

SPAN_TLS cache_tally ltally;

void span_thread_exit() { tallied_flush(cache_flush_all); }

// Lock order: setup mutex, pools from the front of free_s_pool_list, header
// pool, page heap. Every path that nests locks follows it (pool before page
// heap; header pool before page heap; set-up before all).
// Every pool is locked, whichever threads allocated: a thread that never
// set up its cache still walks the pools under their mutexes in a trim.
// (The drop-in face skips these hooks in a process that never had a second
// thread.)
static bool fork_locks_pools;  // written by span_fork_prepare under the setup mutex

void span_fork_prepare() {
  pthread_mutex_lock(&setup_mutex);
  fork_locks_pools = pools_made > 0;
  if (fork_locks_pools)
    for (list_node *n = free_s_pool_list.next; n != &free_s_pool_list; n = n->next)
      pthread_mutex_lock(&pool_of_link(n)->mutex);
  pthread_mutex_lock(&head_pool.mutex);
  pthread_mutex_lock(&mpool.mutex);
}

void span_fork_parent() {
  pthread_mutex_unlock(&mpool.mutex);
  pthread_mutex_unlock(&head_pool.mutex);
  if (fork_locks_pools)
    for (list_node *n = free_s_pool_list.prev; n != &free_s_pool_list; n = n->prev)
      pool_unlock(pool_of_link(n));  // and blocks returned to it meanwhile
  pthread_mutex_unlock(&setup_mutex);
}

void span_fork_child() {
  os_mutex_init(&mpool.mutex);
  os_mutex_init(&head_pool.mutex);
  if (fork_locks_pools)
    for (list_node *n = free_s_pool_list.next; n != &free_s_pool_list; n = n->next)
      os_mutex_init(&pool_of_link(n)->mutex);
  os_mutex_init(&setup_mutex);
}

size_t span_trim() {
  size_t given = 0;
  tallied_flush(span_cache_trim);  // the calling thread's cache and the pools' returns first
  given += heap_trim();
  return given;
}

}  // namespace span_alloc

using namespace span_alloc;

// Everything but a small request that the calling thread's cache holds: set-up,
// refills, the large and huge paths.
static __attribute__((noinline)) void *malloc_slow(size_t n) {
  if (n == 0 || !check_init()) return nullptr;
  if (n <= SMALL_LIMIT) return small_malloc(COARSE_CLASSES ? (int)small_class_of((n - 1) >> 4) : size_cls(n));
  if (n <= MEDIUM_LIMIT) return small_malloc(medium_cls(n));  // medium classes (production)
  if (n <= LARGE_PATH_LIMIT) {
    int k = (int)((n + SPAN_HEADER_SIZE) >> PAGE_SHIFT);
    return large_malloc(k == 0 ? 1 : k);  // 4017..4024 bytes: 2 pages
  }
  return huge_malloc(n);
}

// The fast path reads no set-up state: a thread's counts are 0 until its
// cache is set up, and the class of n is that of its bucket (n - 1) >> 4,
// which is what the class table holds.
extern "C" void *mem_malloc(size_t n) {
  if (__builtin_expect(n - 1 < SMALL_LIMIT, 1)) {
    void *b = small_pop(small_class_of((n - 1) >> 4));
    if (__builtin_expect(b != nullptr, 1)) return b;
  }
  return malloc_slow(n);
}

// A small release that the cache does not simply take (its thread not set
// up, or the class at its limit), and the large and huge paths.
static __attribute__((noinline)) void free_slow(span *s, void *p) {
  if (s == nullptr) {
    huge_block_free(p);
  } else if (s->cls >= 0) {  // a small or medium class's span
    // A thread may release blocks before it ever allocated.
    if (check_init()) small_block_free(s, p);
  } else {
    large_block_free(s, p);  // 2..257 pages; 257-page spans have their own list
  }
}

extern "C" void mem_free(void *p) {
  if (p == nullptr) return;
  span *s = span_extract_header(p);
  if (__builtin_expect(s != nullptr && s->pages == 1, 1) && small_push(s, p)) return;
  free_slow(s, p);
}

extern "C" void *mem_calloc(size_t count, size_t size) {
  size_t total;
  if (count == 0 || size == 0 || __builtin_mul_overflow(count, size, &total)) return nullptr;
  if (total <= LARGE_PATH_LIMIT) {
    void *p = mem_malloc(total);
    if (p != nullptr) memset(p, 0, total);
    return p;
  }
  // A huge block reads as zero already: a fresh mapping, or a cached one
  // whose pages the heap gave back first.
  return check_init() ? huge_calloc(total) : nullptr;
}

extern "C" void *mem_realloc(void *p, size_t n) {
  if (p == nullptr) return mem_malloc(n);
  if (n == 0) {
    mem_free(p);
    return nullptr;
  }
  if constexpr (RESIZE_IN_PLACE) {
    void *r = span_try_resize(p, n);
    if (r != nullptr) return r;
  }
  span *s = span_extract_header(p);
  size_t have = block_size(s, p);
  bool same_kind;
  if (s == nullptr)
    same_kind = n > LARGE_PATH_LIMIT;
  else if (s->cls >= 0)
    same_kind = n <= PAGE_SIZE;
  else
    same_kind = n > PAGE_SIZE && n <= LARGE_PATH_LIMIT;
  if (same_kind && have >= n) return p;
  void *q = mem_malloc(n);
  if (q == nullptr) return nullptr;  // p is untouched and still the caller's
  memcpy(q, p, n < have ? n : have);
  mem_free(p);
  return q;
}

// A huge block is cleared over its stored size.
extern "C" void data_block_init(void *p) {
  if (p == nullptr) return;
  memset(p, 0, block_size(span_extract_header(p), p));
}

extern "C" int MEM_Write(void *dst, const void *src, size_t n) {
  memcpy(dst, src, n);
  return 1;
}

extern "C" void *MEM_Read(void *p) { return p; }
