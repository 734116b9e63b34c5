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

namespace {

uint64_t page_round(uint64_t n) { return (n + kSystemPage - 1) & ~(kSystemPage - 1); }

void store_prefix(char *m, uint64_t total) {
  int32_t n = static_cast<int32_t>(total);
  memcpy(m, &n, sizeof n);
}

// Released huge mappings kept for reuse (production profile), oldest first.
// A kept mapping's length is a multiple of the system page; a block that
// reuses it stores that length as its prefix, so a huge block's mapping is
// always its prefix rounded up to the system page. Guarded by huge_lock.
// A tail is the range a live huge block gave back from its end as realloc
// shrank it (its pages already out of memory): new requests take a tail only
// when no other kept range serves, so that the block grows back over it
// without a call into the kernel.
struct huge_slot {
  char *base;
  uint64_t len;
  uint32_t freed_ms;
  bool tail;
};
// Held for a few dozen instructions at a time: waiters spin before they sleep.
pthread_mutex_t huge_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
huge_slot huge_slots[kHugeCacheSlots];
int huge_count = 0;
uint64_t huge_bytes = 0;
// The fewest bytes kept since decay_ms: that much went unused all along.
uint64_t huge_low = 0;
uint32_t huge_decay_ms = 0;

// huge_bytes changes under the lock; it is read without it to tell whether
// a cut mapping's rest fits.
void bytes_add(uint64_t d) {
  uint64_t b = huge_bytes + d;
  __atomic_store_n(&huge_bytes, b, __ATOMIC_RELAXED);
  if (b < huge_low) huge_low = b;
}

void slot_remove(int i) {
  bytes_add(0 - huge_slots[i].len);
  for (int j = i + 1; j < huge_count; j++) huge_slots[j - 1] = huge_slots[j];
  // Read without the lock to skip an empty cache.
  __atomic_store_n(&huge_count, huge_count - 1, __ATOMIC_RELAXED);
}

// Mapping [m, m + old_len) resized to new_len bytes (multiples of the
// system page) with its contents: in place when the address space allows,
// else, growing, moved where the kernel finds room, in the same call. The
// book region is mapped (the data segment, or the face's reserved range),
// and the kernel moves no mapping onto another, so a moved one lies outside
// it. Returns its new start, or null with the mapping as it was.
char *remap_mapping(char *m, uint64_t old_len, uint64_t new_len) {
  if (new_len == old_len) return m;
  return static_cast<char *>(book_os.remap(m, old_len, new_len, new_len < old_len ? nullptr : kRemapAnywhere));
}

void huge_cache_put(char *m, uint64_t len, bool tail = false);

// A kept mapping for a request of need bytes, taken out of the cache; null
// if none. The shortest kept one of need bytes or more serves; when what it
// holds beyond need could serve a huge request of its own, that rest stays
// kept as a mapping of its own (the cache holds address ranges, which the
// kernel unmaps or remaps piecewise). Failing that, the longest shorter one
// is grown, so that its pages already in memory serve again. A tail serves
// only when no other kept range fits, and is never grown (see huge_slot).
// *len: the length of what is returned.
char *huge_cache_take(uint64_t need, uint64_t *len) {
  if (__atomic_load_n(&huge_count, __ATOMIC_RELAXED) == 0) return nullptr;
  pthread_mutex_lock(&huge_lock);
  // fit[1]: the shortest tail that fits, taken only when no other range
  // fits, from its far end, so its block can still grow over the rest.
  int fit[2] = {-1, -1}, shorter = -1;
  for (int i = 0; i < huge_count; i++) {
    const huge_slot &s = huge_slots[i];
    int &f = fit[s.tail ? 1 : 0];
    if (s.len >= need) {
      if (f < 0 || s.len < huge_slots[f].len) f = i;
    } else if (!s.tail && (shorter < 0 || s.len > huge_slots[shorter].len)) {
      shorter = i;
    }
  }
  int pick = fit[0] >= 0 ? fit[0] : fit[1] >= 0 ? fit[1] : shorter;
  if (pick < 0) {
    pthread_mutex_unlock(&huge_lock);
    return nullptr;
  }
  char *m = huge_slots[pick].base;
  uint64_t l = huge_slots[pick].len;
  if (l >= need + kHugeSplitRest) {
    huge_slot &s = huge_slots[pick];
    if (s.tail) {
      m += l - need;
    } else {
      s.base = m + need;
    }
    s.len = l - need;
    bytes_add(0 - need);
    pthread_mutex_unlock(&huge_lock);
    *len = need;
    return m;
  }
  slot_remove(pick);
  pthread_mutex_unlock(&huge_lock);
  if (l < need) {
    char *grown = remap_mapping(m, l, need);
    if (grown == nullptr) {
      huge_cache_put(m, l);  // as it was
      return nullptr;
    }
    m = grown;
    l = need;
  }
  *len = l;
  return m;
}

// Moves out of the cache (oldest first) the mappings unused for a
// kHugeKeepShare-th of the purge delay, and as many more as make room for
// extra bytes in one more slot;
// returns how many went into out. Lock held.
int huge_cache_evict(uint64_t extra, bool all, huge_slot *out) {
  uint64_t cap = __atomic_load_n(&tune_large_cache_bytes, __ATOMIC_RELAXED);
  int64_t delay = __atomic_load_n(&tune_purge_delay_ms, __ATOMIC_RELAXED);
  uint32_t now = static_cast<uint32_t>(book_os.now_ms());
  // Production profile: bytes the cache held unused over a whole period go,
  // so that what it keeps follows what the program takes back.
  uint64_t unused = 0;
  bool decayed = kHugeCacheDecay && delay >= 0 &&
                 static_cast<int64_t>(now - huge_decay_ms) >= delay / kHugeKeepShare;
  if (decayed) {
    unused = huge_low;
    huge_decay_ms = now;
  }
  int n = 0;
  while (huge_count > 0) {
    bool old = delay >= 0 &&
               static_cast<int64_t>(now - huge_slots[0].freed_ms) >= delay / kHugeKeepShare;
    bool room = extra == 0 || (huge_bytes + extra <= cap && huge_count < kHugeCacheSlots);
    if (!all && !old && room && unused == 0) break;
    unused = unused > huge_slots[0].len ? unused - huge_slots[0].len : 0;
    out[n++] = huge_slots[0];
    slot_remove(0);
  }
  if (decayed) huge_low = huge_bytes;
  return n;
}

uint64_t unmap_all(const huge_slot *v, int n) {
  uint64_t got = 0;
  for (int i = 0; i < n; i++)
    if (book_os.unmap(v[i].base, v[i].len) == 0) got += v[i].len;
  return got;
}

// Keeps released mapping [m, m + len) for reuse, or unmaps it; tail: given
// back by a live block that shrank (see huge_slot).
void huge_cache_put(char *m, uint64_t len, bool tail) {
  uint64_t cap = __atomic_load_n(&tune_large_cache_bytes, __ATOMIC_RELAXED);
  if (len > cap || len > kHugeCacheMaxBlock) {
    book_os.unmap(m, len);
    return;
  }
  huge_slot victims[kHugeCacheSlots];
  pthread_mutex_lock(&huge_lock);
  // A kept range that ends where this one starts, or starts where it ends,
  // joins it, so that pieces split off apart come together again.
  for (int i = 0; i < huge_count; i++) {
    huge_slot s = huge_slots[i];
    if (s.len + len > kHugeCacheMaxBlock || s.len + len > cap) continue;
    if (s.base + s.len != m && m + len != s.base) continue;
    slot_remove(i);
    if (s.base < m) {
      m = s.base;  // the joined range starts where s did, and is a tail if s was
      tail = s.tail;
    }
    len += s.len;
    i = -1;  // the neighbour on the other side, if kept, joins too
  }
  int n = huge_cache_evict(len, false, victims);
  huge_slots[huge_count] = huge_slot{m, len, static_cast<uint32_t>(book_os.now_ms()), tail};
  __atomic_store_n(&huge_count, huge_count + 1, __ATOMIC_RELAXED);
  bytes_add(len);
  pthread_mutex_unlock(&huge_lock);
  unmap_all(victims, n);
}

// A fresh mapping of need bytes (a multiple of the system page) cut from the
// front of a kHugeMapChunk mapping whose rest is kept, untouched and so out
// of memory, for the next requests: the kernel serialises changes of the
// address space with page faults, so fewer mappings mean shorter waits.
// Null when the rest would not fit in the cache as it is, or no mapping.
char *huge_map_cut(uint64_t need) {
  uint64_t cap = __atomic_load_n(&tune_large_cache_bytes, __ATOMIC_RELAXED);
  uint64_t rest = kHugeMapChunk - need;
  if (need + kHugeSplitRest > kHugeMapChunk ||
      __atomic_load_n(&huge_bytes, __ATOMIC_RELAXED) + rest > cap ||
      __atomic_load_n(&huge_count, __ATOMIC_RELAXED) >= kHugeCacheSlots)
    return nullptr;
  char *m = static_cast<char *>(book_os.map(kHugeMapChunk));
  if (m == nullptr) return nullptr;
  if (in_book_region(m + kHugePrefix) || in_book_region(m + kHugeMapChunk - 1)) {
    book_os.unmap(m, kHugeMapChunk);
    return nullptr;
  }
  huge_cache_put(m + need, rest);
  return m;
}

// A huge block of len bytes; *fresh tells whether it is a new mapping (all
// zero) or a kept one (old contents).
void *huge_get(size_t len, bool *fresh) {
  *fresh = true;
  bool narrow = len <= kHugeNarrowMax;
  uint64_t prefix = narrow ? kHugePrefix : kHugeWidePrefix;
  if (len > SIZE_MAX - prefix) return nullptr;
  uint64_t total = len + prefix;
  if (kHugeCache && narrow) {
    uint64_t got = 0;
    char *m = huge_cache_take(page_round(total), &got);
    if (m != nullptr) {
      *fresh = false;
      store_prefix(m, got);
      return m + prefix;
    }
  }
  if (kHugeCache && narrow) {
    if (char *m = huge_map_cut(page_round(total))) {
      store_prefix(m, total);
      return m + prefix;
    }
  }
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
    store_prefix(m, total);
  } else {
    int32_t mark = kWidePrefixMark;
    memcpy(m, &total, sizeof total);
    memcpy(p - 4, &mark, sizeof mark);
  }
  return p;
}

}  // namespace

namespace {

// Bytes of the mappings of huge blocks handed out (production profile),
// kept with relaxed atomics: what the bound on idle pages counts as in use
// beside the spans.
uint64_t huge_live = 0;
uint64_t huge_held(void *p);
void live_add(uint64_t d) {
  if constexpr (kBoundedIdle) __atomic_fetch_add(&huge_live, d, __ATOMIC_RELAXED);
}

}  // namespace

uint64_t huge_live_bytes() { return __atomic_load_n(&huge_live, __ATOMIC_RELAXED); }

void *huge_malloc(size_t len) {
  bool fresh;
  void *p = huge_get(len, &fresh);
  if (p != nullptr) live_add(huge_held(p));
  return p;
}

void *huge_calloc(size_t len) {
  bool fresh;
  void *p = huge_get(len, &fresh);
  if (p != nullptr && !fresh) memset(p, 0, len);
  if (p != nullptr) live_add(huge_held(p));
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

// Page-rounded length of the mapping of huge block p.
uint64_t huge_held(void *p) {
  uint64_t total;
  huge_mapping(p, &total);
  return page_round(total);
}

uint64_t huge_usable(void *p) {
  uint64_t total;
  char *m = huge_mapping(p, &total);
  return total - static_cast<uint64_t>(static_cast<char *>(p) - m);
}

// Takes out of the cache the kept range that starts at end, if it holds at
// least want bytes: up to grab bytes of it (the whole range when less than
// a system page would stay), the rest staying kept. A kept range is address
// space this allocator has mapped, so the block before it grows over it
// without a call into the kernel, and whatever of it is still in memory
// serves again. Returns the bytes taken (0: none).
uint64_t huge_cache_claim(char *end, uint64_t want, uint64_t grab) {
  if (__atomic_load_n(&huge_count, __ATOMIC_RELAXED) == 0) return 0;
  uint64_t got = 0;
  pthread_mutex_lock(&huge_lock);
  for (int i = 0; i < huge_count; i++) {
    huge_slot &s = huge_slots[i];
    if (s.base != end || s.len < want) continue;
    got = s.len < grab + kSystemPage ? s.len : grab;  // page multiples: got <= grab
    if (got == s.len) {
      slot_remove(i);
    } else {
      s.base += got;
      s.len -= got;
      bytes_add(0 - got);
    }
    break;
  }
  pthread_mutex_unlock(&huge_lock);
  return got;
}

// Huge block p (narrow prefix) resized to n bytes: over the kept range right
// after it (production profile), else by mremap, in place when the address
// space allows, else moved where the kernel finds room; a shrink (production
// profile) gives back the pages past the new length and keeps their range.
// Null, with p as it was, when that cannot be done, or when n is below the
// huge blocks' floor (the caller then moves the block).
void *huge_resize(void *p, size_t n) {
  uint64_t total;
  char *m = huge_mapping(p, &total);
  if (static_cast<char *>(p) - m != static_cast<ptrdiff_t>(kHugePrefix)) return nullptr;
  uint64_t floor = kReallocMapFloor != 0 ? kReallocMapFloor : kLargeMax + 1;
  if (n < floor || n > kHugeNarrowMax) return nullptr;
  uint64_t want = n + kHugePrefix;
  uint64_t have = page_round(total);
  uint64_t room = page_round(want), prefix = want;
  // Room already there serves as it is, unless most of it would go unused;
  // the prefix then grows to the whole mapping (at most what it can hold,
  // which still rounds up to the mapping), so the usable size covers n.
  if (room <= have && room > have / 2) {
    if (total < want) store_prefix(m, have < INT32_MAX ? have : INT32_MAX);
    return p;
  }
  // A block growing in steps is likely to grow again: it gets address space
  // ahead of the new length, whose pages stay out of memory until written.
  uint64_t ahead = page_round(room + room / kHugeGrowAhead);
  if (room > have && room - have <= have / kHugeGrowAhead && ahead <= kHugeCacheMaxBlock) {
    room = ahead;
    prefix = ahead;
  }
  uint64_t need = page_round(want);
  if (kHugeCache && need > have && need <= kHugeCacheMaxBlock) {
    // At most what the prefix holds (a kept range's length is a multiple of
    // the system page, so what is taken never exceeds grab).
    uint64_t top = room < kHugeCacheMaxBlock ? room : kHugeCacheMaxBlock;
    if (uint64_t claimed = huge_cache_claim(m + have, need - have, top - have)) {
      store_prefix(m, have + claimed);
      return p;
    }
  }
  // A shrink keeps the range it gives back as a tail, which the block grows
  // back over without a call into the kernel: resizing a mapping holds the
  // address space's lock for writing, which every other thread's mapping
  // calls and many of its page faults then wait for.
  if (kHugeCache && room < have && book_os.purge(m + room, have - room) == 0) {
    store_prefix(m, prefix);
    huge_cache_put(m + room, have - room, true);
    return p;
  }
  m = remap_mapping(m, have, room);
  if (m == nullptr) return nullptr;
  store_prefix(m, prefix);
  return m + kHugePrefix;
}

}  // namespace

void huge_free(void *p) {
  uint64_t total;
  char *m = huge_mapping(p, &total);
  live_add(0 - page_round(total));
  if constexpr (kHugeCache) {
    huge_cache_put(m, page_round(total));
    return;
  }
  book_os.unmap(m, total);
}

size_t huge_cache_expire(bool all) {
  if (!kHugeCache || __atomic_load_n(&huge_count, __ATOMIC_RELAXED) == 0) return 0;
  huge_slot victims[kHugeCacheSlots];
  pthread_mutex_lock(&huge_lock);
  int n = huge_cache_evict(0, all, victims);
  pthread_mutex_unlock(&huge_lock);
  return unmap_all(victims, n);
}

size_t book_trim() {
  cache_trim();
  size_t got = pages_trim();
  got += huge_cache_expire(true);
  return got;
}

void *book_try_resize(void *block, size_t n) {
  if (!kResizeInPlace || block == nullptr) return nullptr;
  if (!in_book_region(block)) {
    uint64_t before = huge_held(block);
    void *q = huge_resize(block, n);
    if (q != nullptr) live_add(huge_held(q) - before);
    return q;
  }
  span_header *h = span_head_of(block);
  if (h->kind <= kMaxClassKind) return n <= class_sizes[h->kind] ? block : nullptr;
  // Spans stay spans: smaller requests move to a class block, larger ones
  // to a huge block. Only the thread that holds the book changes its runs.
  if (n <= kSmallMax || n > kLargeMax) return nullptr;
  // With frees going home a book's owner word names its cache's home.
  bool mine = kFreesGoHome
                  ? thome != nullptr && book_owner(block) == thome
                  : chain_holds(reinterpret_cast<book *>(book_base(reinterpret_cast<uintptr_t>(block))));
  if (!mine) return nullptr;
  return span_resize(h, (n + kPageSize - 1) >> kPageShift) ? block : nullptr;
}

void book_fork_prepare() {
  pthread_mutex_lock(&__book_lock);
  pthread_mutex_lock(&huge_lock);
}
void book_fork_parent() {
  pthread_mutex_unlock(&huge_lock);
  pthread_mutex_unlock(&__book_lock);
}
void book_fork_child() {
  pthread_mutex_init(&huge_lock, nullptr);
  pthread_mutex_init(&__book_lock, nullptr);
  runs_fork_child();
}

}  // namespace book_alloc

using namespace book_alloc;

namespace {

inline void *ys_alloc(size_t len) {
  // 1..kSmallMax in one comparison; 0 wraps to the largest value.
  if (__builtin_expect(len - 1 < kSmallMax, 1)) return small_malloc(len);
  if (len == 0) return nullptr;
  if (len <= kLargeMax) return large_malloc((len >> kPageShift) + 1);
  return huge_malloc(len);
}

// p is not null.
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

// A release outside the books: null or a huge block. Kept out of line so
// that the paths of book releases need no saved registers.
__attribute__((noinline)) void ysfree_outside(void *p) {
  if (p != nullptr) huge_free(p);
}

__attribute__((noinline)) void *ysmalloc_slow(size_t len) {
  if (__builtin_expect(thread_ready == 0, 0)) return ysmalloc_unready(len);
  return ys_alloc(len);
}

}  // namespace

// With frees going home the fast path needs no test of the thread's set-up:
// a thread without a cache has no ready block, and the slow path sets up.
extern "C" void *ysmalloc(size_t len) {
  if constexpr (kFreesGoHome) {
    if (__builtin_expect(len <= 1024, 1)) {
      class_slot *s = small_slot(len);
      block_node *b = s->ready;
      if (__builtin_expect(b != nullptr, 1)) {
        s->ready = b->next;
        return b;
      }
    }
    return ysmalloc_slow(len);
  }
  if (__builtin_expect(thread_ready == 0, 0)) return ysmalloc_unready(len);
  return ys_alloc(len);
}

// With frees going home a release needs no cache of the caller's own: a
// block of another cache, or any block released by a thread without a
// cache, goes onto its owner's remote list.
extern "C" void ysfree(void *p) {
  if constexpr (kFreesGoHome) {
    if (hot_release(p)) return;
    // Null lies below the book region, so the region test comes first.
    if (__builtin_expect(inside_books(p), 1)) {
      release_home(p);
      return;
    }
    ysfree_outside(p);
    return;
  }
  if (p == nullptr) return;
  if (__builtin_expect(thread_ready == 0, 0)) {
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

// Book block p of old usable bytes moved to grow to len bytes: past
// kReallocMapFloor into a huge block with room ahead (production profile),
// else as realloc_move does.
void *realloc_grow(void *p, size_t len, uint64_t old) {
  if (kReallocMapFloor == 0 || len < kReallocMapFloor || len <= old) return realloc_move(p, len, old);
  size_t room = len <= kHugeNarrowMax / 2 ? len + len / kHugeGrowAhead : len;
  void *q = huge_malloc(room);
  if (q == nullptr) return realloc_move(p, len, old);
  memcpy(q, p, old);
  ysfree(p);
  return q;
}

}  // namespace

extern "C" void *ysrealloc(void *p, size_t len) {
  if (p == nullptr) return ysmalloc(len);
  check_init();
  if (!in_book_region(p)) {
    if (kResizeInPlace && len != 0) {
      if (void *q = book_try_resize(p, len)) return q;
    }
    return realloc_move(p, len, huge_usable(p));
  }
  span_header *h = span_head_of(p);
  int k = h->kind;
  if (kResizeInPlace && k > kMaxClassKind && len != 0) {
    if (void *q = book_try_resize(p, len)) return q;
  }
  if (k <= kMaxClassKind) {
    if (len <= kSmallMax && class_size_id(len) < k) return p;
    return realloc_grow(p, len, class_sizes[k]);
  }
  uint64_t n = (static_cast<uint64_t>(len) >> kPageShift) + 1;
  if (n < h->count) return p;
  return realloc_grow(p, len, static_cast<uint64_t>(h->count) * kPageSize);
}

extern "C" size_t ys_block_size(const void *p) {
  if (p == nullptr) return 0;
  if (!in_book_region(p)) return huge_usable(const_cast<void *>(p));
  const span_header *h = span_head_of(p);
  if (h->kind <= kMaxClassKind) return class_sizes[h->kind];
  return static_cast<size_t>(h->count) * kPageSize;
}
