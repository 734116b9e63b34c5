// Fixtures for the book allocator's tests: a stand-in data segment that the
// tests control (its break, its failures, other code growing it), a
// recording mapping hook, and walks over the allocator's lists.
#ifndef TESTS_BOOK_TEST_UTIL_H
#define TESTS_BOOK_TEST_UTIL_H

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "book_alloc/book_os.h"
#include "book_alloc/books.h"
#include "book_alloc/page_runs.h"
#include "book_alloc/thread_cache.h"
#include "book_alloc/ysmalloc.h"
#include "book_alloc/ysmalloc.h"

namespace book_test {

using namespace book_alloc;
constexpr uintptr_t MiB = 1u << 20;

// A data segment of its own: 1 GiB of reserved address space whose start is
// 4 MiB aligned, with a break that starts `offset` bytes above that start.
// Growth fails once `fail_after` more calls succeeded (negative: never);
// `foreign_on_grow` bytes are taken by "other code" right before each growth
// that follows a look at the break, as if another thread grew the segment in
// between.
struct fake_segment {
  uintptr_t base = 0;
  uintptr_t brk = 0;
  uintptr_t limit = 0;
  int fail_after = -1;
  uintptr_t foreign_on_grow = 0;
};
inline fake_segment g_seg;

inline void *fake_sbrk(intptr_t incr) {
  if (g_seg.fail_after == 0) return reinterpret_cast<void *>(-1);
  if (incr == 0) return reinterpret_cast<void *>(g_seg.brk);
  if (g_seg.fail_after > 0) g_seg.fail_after--;
  g_seg.brk += g_seg.foreign_on_grow;
  if (g_seg.brk + static_cast<uintptr_t>(incr) > g_seg.limit)
    return reinterpret_cast<void *>(-1);
  uintptr_t old = g_seg.brk;
  g_seg.brk += static_cast<uintptr_t>(incr);
  return reinterpret_cast<void *>(old);
}

// Installs the stand-in segment; call before the allocator's first use.
inline void use_fake_segment(uintptr_t offset) {
  const size_t reserve = size_t{1} << 30;
  void *m = mmap(nullptr, reserve + 4 * MiB, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  uintptr_t a = (reinterpret_cast<uintptr_t>(m) + 4 * MiB - 1) & ~(4 * MiB - 1);
  g_seg.base = a;
  g_seg.brk = a + offset;
  g_seg.limit = a + reserve;
  book_os.sbrk = fake_sbrk;
}

// Mapping hook that can fail and records every mapping and unmapping.
struct map_record {
  std::vector<std::pair<void *, size_t>> maps, unmaps;
  bool fail = false;
};
inline map_record g_maps;
inline void *record_map(size_t len) {
  if (g_maps.fail) return nullptr;
  void *p = book_os_system.map(len);
  if (p != nullptr) g_maps.maps.push_back({p, len});
  return p;
}
inline int record_unmap(void *p, size_t len) {
  g_maps.unmaps.push_back({p, len});
  return book_os_system.unmap(p, len);
}
inline void use_recording_maps() {
  book_os.map = record_map;
  book_os.unmap = record_unmap;
}

inline std::vector<book *> pool_books() {
  std::vector<book *> v;
  for (book *b = __free_book_list; b != nullptr; b = b->link) v.push_back(b);
  return v;
}
inline std::vector<book *> chain_books() {
  std::vector<book *> v;
  for (book *b = tcache.book_list; b != nullptr; b = b->link) v.push_back(b);
  return v;
}
inline std::vector<block_node *> list_nodes(block_node *head) {
  std::vector<block_node *> v;
  for (block_node *n = head->next; n != head; n = n->next) v.push_back(n);
  return v;
}
// Bin c as it hands out: its linked blocks, then the uncut tail of the span
// the class is cutting, highest block first.
inline std::vector<block_node *> bin_blocks(int c) {
  std::vector<block_node *> v = list_nodes(&tcache.bins[c]);
  const class_slot &s = tside.slots[c];
  for (uint32_t j = s.left; j-- > 0;)
    v.push_back(reinterpret_cast<block_node *>(s.low + j * idx_to_size[c]));
  return v;
}
// Page counts of span list i, front to back.
inline std::vector<unsigned> span_counts(int i) {
  std::vector<unsigned> v;
  for (block_node *n : list_nodes(&tcache.span_lists[i])) v.push_back(entry_of(n)->count);
  return v;
}

// Checks the calling thread's lists: links agree both ways; every free span
// is listed by its length, in ascending order, with a head entry; every
// binned block lies on a block boundary of a span of its class. Returns an
// empty string or what is wrong.
inline std::string check_cache() {
  const size_t limit = size_t{1} << 24;  // a longer walk is a cycle
  for (int i = 0; i < kSpanLists; i++) {
    block_node *head = &tcache.span_lists[i];
    unsigned last = 0;
    size_t n = 0;
    for (block_node *q = head->next; q != head; q = q->next) {
      if (++n > limit || q->next->prev != q) return "span list " + std::to_string(i) + " links";
      span_header *h = entry_of(q);
      if (h->mark == 0 || page_of(h) != q) return "free span without head entry";
      if (span_list_of(h->count) != i || h->count < last) return "span list order";
      last = h->count;
    }
  }
  for (int c = 0; c < kClasses; c++) {
    block_node *head = &tcache.bins[c];
    size_t n = 0;
    for (block_node *b = head->next; b != head; b = b->next) {
      if (++n > limit || b->next->prev != b) return "bin " + std::to_string(c) + " links";
      span_header *h = get_span_header(b);
      uintptr_t off = reinterpret_cast<uintptr_t>(b) - reinterpret_cast<uintptr_t>(page_of(h));
      if (h->kind != c || off % idx_to_size[c] != 0 ||
          off + idx_to_size[c] > h->count * kPageSize)
        return "block in bin " + std::to_string(c) + " not of its class";
    }
  }
  int deferred = 0;
  for (void *p = tcache.defer_list; p != nullptr; p = *static_cast<void **>(p))
    if (++deferred > kDeferDrain) return "deferred list too long";
  if (deferred != tcache.defer_num) return "defer_num";
  return "";
}

// Runs f on a new thread and waits for it to end (its cache handed over).
inline void on_thread(const std::function<void()> &f) { std::thread(f).join(); }

// Fills and checks a block with a pattern derived from its address and a tag.
inline void fill(void *p, size_t n, uint32_t tag) {
  auto *w = static_cast<uint8_t *>(p);
  for (size_t i = 0; i < n; i++) w[i] = static_cast<uint8_t>((reinterpret_cast<uintptr_t>(p) >> 4) + i * 7 + tag);
}
inline bool intact(const void *p, size_t n, uint32_t tag) {
  auto *w = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (w[i] != static_cast<uint8_t>((reinterpret_cast<uintptr_t>(p) >> 4) + i * 7 + tag)) return false;
  return true;
}

// One stress thread's work: it holds `slots` blocks (at most 16); each round
// releases one at random, its pattern checked first, and takes a block of
// size_of(r) bytes for a random r in its place, then calls after_round(round).
// It runs at least min_rounds rounds, and on until stop is set, then releases
// what it holds. Blocks found spoilt are added to spoilt, rounds to done.
struct replacement_counts {
  std::atomic<long> spoilt{0}, done{0};
};
template <class SizeOf, class AfterRound>
void replace_blocks(uint32_t first, int slots, int min_rounds, const std::atomic<bool> &stop,
                    replacement_counts &counts, SizeOf size_of, AfterRound after_round) {
  uint32_t x = first;  // this thread's own generator state
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  struct held {
    void *p;
    size_t n;
    uint32_t tag;
  } v[16] = {};
  auto release = [&](held &h) {
    counts.spoilt += !intact(h.p, h.n, h.tag);
    ysfree(h.p);
  };
  for (int round = 0; round < min_rounds || !stop.load(std::memory_order_relaxed); round++) {
    held &h = v[next() % static_cast<uint32_t>(slots)];
    if (h.p != nullptr) release(h);
    uint32_t r = next();
    h.n = size_of(r);
    h.tag = r >> 8;
    h.p = ysmalloc(h.n);
    fill(h.p, h.n, h.tag);
    counts.done++;
    after_round(round);
  }
  for (held &h : v)
    if (h.p != nullptr) release(h);
}

}  // namespace book_test

#endif
