// Helpers shared by the span allocator's tests: access to the allocator's
// internal records, and small fixtures that move the page heap into the
// state a case needs.
#ifndef TESTS_SPAN_TEST_UTIL_H
#define TESTS_SPAN_TEST_UTIL_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <thread>
#include <vector>

#include "span_alloc/memmalloc.h"
#include "span_alloc/page_heap.h"
#include "span_alloc/small_pool.h"
#include "span_alloc/span_internal.h"
#include "span_alloc/span_os.h"
#include "span_alloc/thread_cache.h"

// Sanitizer runtimes keep their own mappings where the first reservation's
// hint points, so cases that depend on the heap's exact address skip there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPAN_FIXED_ADDRESSES 0
#else
#define SPAN_FIXED_ADDRESSES 1
#endif

namespace span_test {

using namespace span_alloc;

inline span *span_of(const void *p) { return span_extract_header(p); }
inline uintptr_t addr(const void *p) { return (uintptr_t)p; }

// Runs f under the page heap mutex.
template <class F>
void with_heap_lock(F f) {
  pthread_mutex_lock(&mpool.mutex);
  f();
  pthread_mutex_unlock(&mpool.mutex);
}

// Gives up what is left of the current reservation (and of the threads'
// runs carved from it), so the next span comes from the free lists or from
// growth; returns the old bump pointer, which restore_bump puts back (for
// cases that must not depend on growth).
inline char *abandon_bump() {
  char *old = nullptr;
  with_heap_lock([&] {
    old = mpool.cur;
    mpool.cur = mpool.end;
    heap_drop_runs();
  });
  return old;
}
inline void restore_bump(char *old) {
  with_heap_lock([&] { mpool.cur = old; });
}

inline bool on_list(const list_node *head, const list_node *node) {
  for (const list_node *n = head->next; n != head; n = n->next)
    if (n == node) return true;
  return false;
}

inline int list_length(const list_node *head) {
  int len = 0;
  for (const list_node *n = head->next; n != head; n = n->next) len++;
  return len;
}

// Runs f on a thread of its own and waits for it.
template <class F>
void in_thread(F f) {
  std::thread t(f);
  t.join();
}

// The pools from the front of free_s_pool_list to its back.
inline std::vector<small_pool *> pools() {
  std::vector<small_pool *> v;
  for (list_node *n = free_s_pool_list.next; n != &free_s_pool_list; n = n->next)
    v.push_back(pool_of_link(n));
  return v;
}

}  // namespace span_test

#endif
