// Public interface of the book allocator: requests sorted into the small
// (classes), large (spans handed out whole) and huge (own mapping) paths, and
// releases told apart by address. Huge blocks carry their mapping length in a
// prefix just before the block: 4 bytes (len + 4) for every length up to
// 2147483643, else a 16-byte header whose last 4 bytes are -1 and whose first
// 8 hold the mapping length. No huge block lies inside the book region.
#include <string.h>

#include "book_internal.h"
#include "book_os.h"
#include "page_runs.h"
#include "thread_cache.h"
#include "ysmalloc.h"

namespace book_alloc {

void *huge_malloc(size_t len) {
  bool narrow = len <= kHugeNarrowMax;
  uint64_t prefix = narrow ? kHugePrefix : kHugeWidePrefix;
  if (len > SIZE_MAX - prefix) return nullptr;
  uint64_t total = len + prefix;
  char *m = static_cast<char *>(book_os.map(total));
  if (m == nullptr) return nullptr;
  char *p = m + prefix;
  // Releases take anything inside the book region for a book block; a
  // mapping there could not be released, so it is refused. (The kernel
  // places mappings away from the data segment, and the segment cannot grow
  // over an existing mapping, so this does not happen in practice.)
  if (in_book_region(p)) {
    book_os.unmap(m, total);
    return nullptr;
  }
  if (narrow) {
    int32_t n = static_cast<int32_t>(total);
    memcpy(m, &n, sizeof n);
  } else {
    int32_t mark = kWidePrefixMark;
    memcpy(m, &total, sizeof total);
    memcpy(p - 4, &mark, sizeof mark);
  }
  return p;
}

namespace {

// Base and length of the mapping of huge block p.
char *huge_mapping(void *p, uint64_t *total) {
  char *q = static_cast<char *>(p);
  int32_t n;
  memcpy(&n, q - 4, sizeof n);
  if (n == kWidePrefixMark) {
    char *m = q - kHugeWidePrefix;
    memcpy(total, m, sizeof *total);
    return m;
  }
  *total = static_cast<uint64_t>(static_cast<int64_t>(n));
  return q - kHugePrefix;
}

uint64_t huge_usable(void *p) {
  uint64_t total;
  char *m = huge_mapping(p, &total);
  return total - static_cast<uint64_t>(static_cast<char *>(p) - m);
}

}  // namespace

void huge_free(void *p) {
  uint64_t total;
  char *m = huge_mapping(p, &total);
  book_os.unmap(m, total);
}

size_t book_trim() {
  cache_trim();
  return 0;
}

void *book_try_resize(void *block, size_t n) {
  (void)block;
  (void)n;
  return nullptr;
}

void book_fork_prepare() { pthread_mutex_lock(&__book_lock); }
void book_fork_parent() { pthread_mutex_unlock(&__book_lock); }
void book_fork_child() { pthread_mutex_init(&__book_lock, nullptr); }

}  // namespace book_alloc

using namespace book_alloc;

namespace {

inline void *ys_alloc(size_t len) {
  if (len == 0) return nullptr;
  if (__builtin_expect(len <= kSmallMax, 1)) return small_malloc(len);
  if (len <= kLargeMax) return large_malloc((len >> kPageShift) + 1);
  return huge_malloc(len);
}

inline void ys_release(void *p) {
  if (__builtin_expect(!in_book_region(p), 0)) {
    huge_free(p);
    return;
  }
  if constexpr (kFreesGoHome)
    release_home(p);
  else
    defer_release(p);
}

// First call of a thread, or a call after its cache was stashed at exit.
__attribute__((noinline)) void *ysmalloc_unready(size_t len) {
  if (cache_borrow()) {
    void *p = ys_alloc(len);
    cache_give_back();
    return p;
  }
  pthread_once(&thread_once, thread_init);
  return ys_alloc(len);
}

__attribute__((noinline)) void ysfree_unready(void *p) {
  if (cache_borrow()) {
    ys_release(p);
    cache_give_back();
    return;
  }
  pthread_once(&thread_once, thread_init);
  ys_release(p);
}

}  // namespace

extern "C" void *ysmalloc(size_t len) {
  if (__builtin_expect(thread_ready == 0, 0)) return ysmalloc_unready(len);
  return ys_alloc(len);
}

// With frees going home a release needs no cache of the caller's own: a
// block of another cache, or any block released by a thread without a
// cache, goes onto its owner's remote list.
extern "C" void ysfree(void *p) {
  if (p == nullptr) return;
  if (!kFreesGoHome && __builtin_expect(thread_ready == 0, 0)) {
    ysfree_unready(p);
    return;
  }
  ys_release(p);
}

extern "C" void *yscalloc(size_t len) {
  void *p = ysmalloc(len);
  if (p != nullptr) memset(p, 0, len);
  return p;
}

namespace {

// Moves block p of old usable size old to a new block of len bytes. A failed
// allocation leaves p as it was and gives null; len 0 gives null and
// releases p.
void *realloc_move(void *p, size_t len, uint64_t old) {
  void *q = ysmalloc(len);
  if (q == nullptr && len != 0) return nullptr;
  if (q != nullptr) memcpy(q, p, len < old ? len : old);
  ysfree(p);
  return q;
}

}  // namespace

extern "C" void *ysrealloc(void *p, size_t len) {
  if (p == nullptr) return ysmalloc(len);
  check_init();
  if (!in_book_region(p)) return realloc_move(p, len, huge_usable(p));
  span_header *h = span_head_of(p);
  int k = h->kind;
  if (k <= kMaxClassKind) {
    if (len <= kSmallMax && class_size_id(len) < k) return p;
    return realloc_move(p, len, class_sizes[k]);
  }
  uint64_t n = (static_cast<uint64_t>(len) >> kPageShift) + 1;
  if (n < h->count) return p;
  return realloc_move(p, len, static_cast<uint64_t>(h->count) * kPageSize);
}

extern "C" size_t ys_block_size(const void *p) {
  if (p == nullptr) return 0;
  if (!in_book_region(p)) return huge_usable(const_cast<void *>(p));
  const span_header *h = span_head_of(p);
  if (h->kind <= kMaxClassKind) return class_sizes[h->kind];
  return static_cast<size_t>(h->count) * kPageSize;
}
