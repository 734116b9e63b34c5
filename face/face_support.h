// What both drop-in faces share beyond the standard functions: the process
// keys of the misuse checks and the one-line report that ends the process,
// the options read from one environment variable, the registry of live huge
// blocks, and the per-thread block counts the statistics fold on demand.
//
// A face defines, before it includes this file (at file scope; the
// definitions here go into the face's anonymous namespace):
//   FACE_LIBRARY            "libspanmalloc" or "libbookmalloc", for messages
//   FACE_OPTIONS_VARIABLE   the environment variable of its options
//   FACE_BUCKETS            entries of the per-thread block counts
//   face_raw_alloc(n), face_raw_free(p)   the allocator's own entry points,
//                           for the registry's table (never a face pointer)
// and, when its allocator's caches tell the small blocks in use themselves:
//   FACE_THREAD_VIEW        the type of what a thread's record keeps of them
//   face_view_join(v)       fills v in the calling thread, as it joins
//   face_view_fold(v, c)    adds to the counts *c what v tells (racy reads)
//   face_view_leave(v, c)   the same as the thread leaves, so that a later
//                           leave adds only what changed since
//   (or FACE_SMALL_FROM_CACHES, when the face reads them from the caches itself)
//
// Kept true:
// - the keys are fixed before the first block is handed out and never
//   change, so a block's keyed words stay valid for its whole life;
// - nothing here calls the system's malloc; parsing, reporting and printing
//   statistics use the stack and write(2) only;
// - every lock here is a leaf: none is held while another lock is taken or
//   the allocator is called (the registry's table grows outside its lock).
#ifndef FACE_FACE_SUPPORT_H
#define FACE_FACE_SUPPORT_H

#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

// ---- Check levels and keys --------------------------------------------------

constexpr int face_check_off = 0;     // no checks at all
constexpr int face_check_basic = 1;   // invalid pointers and double frees (default)
constexpr int face_check_strong = 2;  // also canaries behind blocks and freed memory filled

struct face_settings {
  int check;              // one of the levels above
  bool stats_at_exit;     // print the statistics when the library is unloaded
  bool count;             // count small blocks by class (stats_at_exit implies it)
  bool purge_set;         // purge_delay_ms was given
  int64_t purge_delay_ms;
  bool cache_set;         // large_cache was given
  size_t large_cache;
  uint64_t key;           // secret of the keyed words, from the kernel's random bytes
  uint64_t key2;
};
face_settings face_opt = {face_check_basic, false, false, false, 0, false, 0, 0, 0};

inline uint64_t face_mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ull;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44dull;
  return x ^ (x >> 33);
}

// A keyed word for address a: what no program writes by chance (the key is
// secret and the word depends on the address).
inline uint64_t face_keyed(const void *a, uint64_t key) {
  return (reinterpret_cast<uint64_t>(a) ^ key) * 0x9e3779b97f4a7c15ull;
}

// ---- Reports ----------------------------------------------------------------

// Appends s to buf (of cap bytes) at *len, truncating.
void face_put(char *buf, size_t cap, size_t *len, const char *s) {
  while (*s && *len + 1 < cap) buf[(*len)++] = *s++;
}

void face_put_hex(char *buf, size_t cap, size_t *len, uint64_t v) {
  char digits[19];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  face_put(buf, cap, len, "0x");
  while (n > 0 && *len + 1 < cap) buf[(*len)++] = digits[--n];
}

void face_write_all(int fd, const char *s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// One line on standard error: "<library>: <fn>(): <what> <address><tail>".
void face_say(const char *fn, const char *what, const void *q, const char *tail) {
  char line[256];
  size_t len = 0;
  face_put(line, sizeof line, &len, FACE_LIBRARY ": ");
  face_put(line, sizeof line, &len, fn);
  face_put(line, sizeof line, &len, "(): ");
  face_put(line, sizeof line, &len, what);
  face_put(line, sizeof line, &len, " ");
  face_put_hex(line, sizeof line, &len, reinterpret_cast<uint64_t>(q));
  face_put(line, sizeof line, &len, tail);
  line[len++] = '\n';
  face_write_all(2, line, len);
}

// A misuse: the process ends here, with one line naming the function and
// the address: "<library>: <fn>(): <what> <address><tail>".
[[noreturn]] __attribute__((noinline, cold)) void face_misuse(const char *fn, const void *q,
                                                               const char *what, const char *tail) {
  face_say(fn, what, q, tail);
  abort();
}

[[noreturn]] __attribute__((noinline, cold)) void face_invalid(const char *fn, const void *q) {
  face_misuse(fn, q, "invalid pointer", " (no live block: never handed out, or released already)");
}

[[noreturn, maybe_unused]] __attribute__((noinline, cold)) void face_double_free(const char *fn, const void *q) {
  face_misuse(fn, q, "double free of", "");
}

[[noreturn]] __attribute__((noinline, cold)) void face_overrun(const char *fn, const void *q) {
  face_misuse(fn, q, "overrun behind the block at", " (canary damaged)");
}

// ---- Options ----------------------------------------------------------------

void face_warn(const char *what, const char *item, size_t n) {
  char line[256];
  size_t len = 0;
  face_put(line, sizeof line, &len, FACE_LIBRARY ": " FACE_OPTIONS_VARIABLE ": ");
  face_put(line, sizeof line, &len, what);
  face_put(line, sizeof line, &len, " '");
  for (size_t i = 0; i < n && len + 16 < sizeof line; i++) line[len++] = item[i];
  face_put(line, sizeof line, &len, "' ignored");
  line[len++] = '\n';
  face_write_all(2, line, len);
}

// A signed decimal number filling s[0..n), or false.
bool face_parse_int(const char *s, size_t n, int64_t *out) {
  size_t i = 0;
  bool neg = n > 0 && s[0] == '-';
  if (neg) i++;
  if (i == n) return false;
  uint64_t v = 0;
  for (; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v > (uint64_t{INT64_MAX} - (s[i] - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// A byte count with an optional k, m or g suffix (powers of 1024).
bool face_parse_bytes(const char *s, size_t n, size_t *out) {
  int shift = 0;
  if (n > 0) {
    char c = s[n - 1];
    if (c == 'k' || c == 'K') shift = 10;
    if (c == 'm' || c == 'M') shift = 20;
    if (c == 'g' || c == 'G') shift = 30;
    if (shift) n--;
  }
  int64_t v;
  if (!face_parse_int(s, n, &v) || v < 0) return false;
  if (static_cast<uint64_t>(v) > (SIZE_MAX >> shift)) return false;
  *out = static_cast<size_t>(v) << shift;
  return true;
}

bool face_is(const char *s, size_t n, const char *word) {
  return strlen(word) == n && memcmp(s, word, n) == 0;
}

// One "key=value" item of the option string.
void face_option(const char *item, size_t n) {
  const char *eq = static_cast<const char *>(memchr(item, '=', n));
  if (!eq) {
    face_warn("option without a value", item, n);
    return;
  }
  size_t kn = static_cast<size_t>(eq - item);
  const char *v = eq + 1;
  size_t vn = n - kn - 1;
  int64_t i;
  size_t bytes;
  if (face_is(item, kn, "check")) {
    if (face_parse_int(v, vn, &i) && i >= face_check_off && i <= face_check_strong)
      face_opt.check = static_cast<int>(i);
    else
      face_warn("bad value (check=0, 1 or 2)", item, n);
  } else if (face_is(item, kn, "stats")) {
    if (face_parse_int(v, vn, &i) && (i == 0 || i == 1)) {
      face_opt.stats_at_exit = i == 1;
#if !defined(FACE_THREAD_VIEW) && !defined(FACE_SMALL_FROM_CACHES)
      if (i == 1) face_opt.count = true;  // small blocks are counted only by option
#endif
    } else {
      face_warn("bad value (stats=0 or 1)", item, n);
    }
  } else if (face_is(item, kn, "count")) {
    if (face_parse_int(v, vn, &i) && (i == 0 || i == 1))
      face_opt.count = i == 1;
    else
      face_warn("bad value (count=0 or 1)", item, n);
  } else if (face_is(item, kn, "purge_delay_ms")) {
    if (face_parse_int(v, vn, &i)) {
      face_opt.purge_set = true;
      face_opt.purge_delay_ms = i;
    } else {
      face_warn("bad value (purge_delay_ms=milliseconds, -1: never)", item, n);
    }
  } else if (face_is(item, kn, "large_cache")) {
    if (face_parse_bytes(v, vn, &bytes)) {
      face_opt.cache_set = true;
      face_opt.large_cache = bytes;
    } else {
      face_warn("bad value (large_cache=bytes, k/m/g suffix)", item, n);
    }
  } else {
    face_warn("unknown option", item, n);
  }
}

// Reads the options and the keys, once, before the first block is handed
// out. getenv only reads the environment; nothing here allocates.
void face_read_settings() {
  if (const char *s = getenv(FACE_OPTIONS_VARIABLE)) {
    while (*s) {
      const char *end = strchr(s, ',');
      size_t n = end ? static_cast<size_t>(end - s) : strlen(s);
      if (n > 0) face_option(s, n);
      s += n;
      if (*s == ',') s++;
    }
  }
  uint64_t kernel_random[2] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull};
  if (const void *r = reinterpret_cast<const void *>(getauxval(AT_RANDOM))) memcpy(kernel_random, r, 16);
  face_opt.key = face_mix(kernel_random[0] ^ reinterpret_cast<uint64_t>(&face_opt));
  face_opt.key2 = face_mix(kernel_random[1] + face_opt.key);
}

// ---- Registry of live huge blocks -------------------------------------------
// Huge blocks lie outside the allocator's own range, where foreign pointers
// (stack, globals, other allocators' blocks) lie too, so they are told apart
// by this registry of the pointers the face handed out for them. Open
// addressing with linear probing; deletion shifts entries back, so there are
// no tombstones. The table starts in static storage and doubles through the
// allocator when half full.

struct face_huge_slot {
  uintptr_t key;  // the face's pointer; 0: empty
  size_t bytes;   // its usable bytes
};
constexpr size_t face_huge_first_slots = 512;
face_huge_slot face_huge_first[face_huge_first_slots];
struct face_huge_registry {
  pthread_mutex_t lock;
  face_huge_slot *slots;
  size_t mask;   // slot count - 1
  size_t count;  // live entries
  size_t bytes;  // their usable bytes
};
face_huge_registry face_huge_reg = {PTHREAD_MUTEX_INITIALIZER, face_huge_first,
                                face_huge_first_slots - 1, 0, 0};

inline size_t face_huge_home(uintptr_t key, size_t mask) {
  return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) & mask;
}

// Lock held: the slot holding key, or the empty slot where it would go.
size_t face_huge_find(uintptr_t key) {
  size_t i = face_huge_home(key, face_huge_reg.mask);
  while (face_huge_reg.slots[i].key != 0 && face_huge_reg.slots[i].key != key) i = (i + 1) & face_huge_reg.mask;
  return i;
}

// Lock held: empties slot i and moves later entries of its run back.
void face_huge_erase(size_t i) {
  face_huge_slot *s = face_huge_reg.slots;
  size_t mask = face_huge_reg.mask;
  size_t j = i;
  for (;;) {
    s[i].key = 0;
    for (;;) {
      j = (j + 1) & mask;
      if (s[j].key == 0) return;
      size_t home = face_huge_home(s[j].key, mask);
      // s[j] may move to i when its home does not lie cyclically in (i, j].
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    s[i] = s[j];
    i = j;
  }
}

// Adds pointer q of usable size bytes; false when the table cannot grow.
bool face_huge_add(const void *q, size_t bytes) {
  uintptr_t key = reinterpret_cast<uintptr_t>(q);
  pthread_mutex_lock(&face_huge_reg.lock);
  while ((face_huge_reg.count + 1) * 2 > face_huge_reg.mask + 1) {
    size_t slots = (face_huge_reg.mask + 1) * 2;
    pthread_mutex_unlock(&face_huge_reg.lock);
    auto *fresh = static_cast<face_huge_slot *>(face_raw_alloc(slots * sizeof(face_huge_slot)));
    if (!fresh) return false;
    memset(fresh, 0, slots * sizeof(face_huge_slot));
    pthread_mutex_lock(&face_huge_reg.lock);
    if (slots != (face_huge_reg.mask + 1) * 2) {  // another thread grew it meanwhile
      pthread_mutex_unlock(&face_huge_reg.lock);
      face_raw_free(fresh);
      pthread_mutex_lock(&face_huge_reg.lock);
      continue;
    }
    face_huge_slot *old = face_huge_reg.slots;
    size_t old_slots = face_huge_reg.mask + 1;
    face_huge_reg.slots = fresh;
    face_huge_reg.mask = slots - 1;
    for (size_t i = 0; i < old_slots; i++)
      if (old[i].key) fresh[face_huge_find(old[i].key)] = old[i];
    if (old != face_huge_first) {
      pthread_mutex_unlock(&face_huge_reg.lock);
      face_raw_free(old);
      pthread_mutex_lock(&face_huge_reg.lock);
    }
  }
  size_t i = face_huge_find(key);
  face_huge_reg.slots[i].key = key;
  face_huge_reg.slots[i].bytes = bytes;
  face_huge_reg.count++;
  face_huge_reg.bytes += bytes;
  pthread_mutex_unlock(&face_huge_reg.lock);
  return true;
}

// True when q is a live huge pointer of the face.
bool face_huge_known(const void *q) {
  uintptr_t key = reinterpret_cast<uintptr_t>(q);
  pthread_mutex_lock(&face_huge_reg.lock);
  bool known = face_huge_reg.slots[face_huge_find(key)].key == key;
  pthread_mutex_unlock(&face_huge_reg.lock);
  return key != 0 && known;
}

// Removes q; false when q was not there (never a huge pointer, or released).
bool face_huge_remove(const void *q) {
  uintptr_t key = reinterpret_cast<uintptr_t>(q);
  pthread_mutex_lock(&face_huge_reg.lock);
  size_t i = face_huge_find(key);
  bool known = key != 0 && face_huge_reg.slots[i].key == key;
  if (known) {
    face_huge_reg.count--;
    face_huge_reg.bytes -= face_huge_reg.slots[i].bytes;
    face_huge_erase(i);
  }
  pthread_mutex_unlock(&face_huge_reg.lock);
  return known;
}

// Puts back a pointer that face_huge_remove took out for a resize: q again,
// or the pointer the block now has. Never grows the table: the entry taken
// out left room, since adds keep it at most half full.
void face_huge_put(const void *q, size_t bytes) {
  pthread_mutex_lock(&face_huge_reg.lock);
  size_t i = face_huge_find(reinterpret_cast<uintptr_t>(q));
  face_huge_reg.slots[i].key = reinterpret_cast<uintptr_t>(q);
  face_huge_reg.slots[i].bytes = bytes;
  face_huge_reg.count++;
  face_huge_reg.bytes += bytes;
  pthread_mutex_unlock(&face_huge_reg.lock);
}

// ---- Per-thread block counts --------------------------------------------------
// Each thread counts the blocks it hands out and releases, by bucket (a size
// class, with the count option, or one bucket for large blocks with their
// bytes beside), in its own
// record without a lock or an atomic read-modify-write. Counts wrap: the sum
// over all records, taken modulo 2^32, is the true number of live blocks of
// a bucket (a block released by another thread is counted down there). The
// statistics fold the records of live threads, kept in a list, with the
// counts that exited threads left behind.

struct face_counts {
  uint64_t large_bytes;             // usable bytes of live large blocks, wrapping
  uint32_t blocks[FACE_BUCKETS];    // live blocks per bucket, wrapping
};

struct face_thread_record {
  face_thread_record *next;
  face_thread_record *prev;
  face_counts counts;
#ifdef FACE_THREAD_VIEW
  FACE_THREAD_VIEW view;
#endif
};

__attribute__((tls_model("initial-exec"))) __thread face_thread_record face_mine;

struct face_count_registry {
  pthread_mutex_t lock;
  face_thread_record head;  // circular list of live threads' records
  face_counts gone;         // what exited threads left behind
};
face_count_registry face_records = {PTHREAD_MUTEX_INITIALIZER, {}, {}};

// Large and huge blocks are always counted: their paths are slow anyway.
inline void face_count_block(int bucket, uint32_t delta) {
  uint32_t *c = &face_mine.counts.blocks[bucket];
  __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + delta, __ATOMIC_RELAXED);
}

// Small blocks only with the count option, so that by default the fast
// paths count nothing.
inline void face_count(int bucket, uint32_t delta) {
  if (__builtin_expect(face_opt.count, 0)) face_count_block(bucket, delta);
}

inline void face_count_large(uint64_t delta) {
  uint64_t *c = &face_mine.counts.large_bytes;
  __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + delta, __ATOMIC_RELAXED);
}

// The calling thread's record joins the list (its first call).
void face_records_join() {
  pthread_mutex_lock(&face_records.lock);
  if (!face_records.head.next) face_records.head.next = face_records.head.prev = &face_records.head;
  face_thread_record *r = &face_mine;
#ifdef FACE_THREAD_VIEW
  face_view_join(&r->view);
#endif
  r->next = face_records.head.next;
  r->prev = &face_records.head;
  r->next->prev = r;
  face_records.head.next = r;
  pthread_mutex_unlock(&face_records.lock);
}

void face_counts_add(face_counts *to, const face_counts *from) {
  to->large_bytes += __atomic_load_n(&from->large_bytes, __ATOMIC_RELAXED);
  for (int b = 0; b < FACE_BUCKETS; b++) to->blocks[b] += __atomic_load_n(&from->blocks[b], __ATOMIC_RELAXED);
}

// At thread exit: the record's counts move to what exited threads left, and
// the record leaves the list (its storage ends with the thread). Counting
// that happens later in the thread's teardown lands in the record again and
// moves with the next call.
void face_records_leave() {
  pthread_mutex_lock(&face_records.lock);
  face_thread_record *r = &face_mine;
  face_counts_add(&face_records.gone, &r->counts);
  memset(&r->counts, 0, sizeof r->counts);
#ifdef FACE_THREAD_VIEW
  face_view_leave(&r->view, &face_records.gone);
#endif
  if (r->next) {
    r->next->prev = r->prev;
    r->prev->next = r->next;
    r->next = r->prev = nullptr;
  }
  pthread_mutex_unlock(&face_records.lock);
}

void face_records_fold(face_counts *out) {
  memset(out, 0, sizeof *out);
  pthread_mutex_lock(&face_records.lock);
  face_counts_add(out, &face_records.gone);
  if (face_records.head.next)
    for (face_thread_record *r = face_records.head.next; r != &face_records.head; r = r->next) {
      face_counts_add(out, &r->counts);
#ifdef FACE_THREAD_VIEW
      face_view_fold(&r->view, out);
#endif
    }
  pthread_mutex_unlock(&face_records.lock);
}

// Around fork: both locks taken, so the child's copies are consistent; the
// child (one thread) makes them fresh. The parent's other threads do not
// exist in the child, but their blocks do: their records' counts move to what
// exited threads left, and the records leave the list, which keeps only the
// forking thread's. Their storage lies in those threads' static TLS, which
// the child's thread library may hand to new threads, zeroed, so a record
// left linked would break the list.
void face_records_fork_child() {
  face_thread_record *head = &face_records.head;
  if (!head->next) return;
  face_thread_record *mine = &face_mine;
  bool listed = false;
  for (face_thread_record *r = head->next; r != head; r = r->next) {
    if (r == mine) {
      listed = true;
      continue;
    }
    face_counts_add(&face_records.gone, &r->counts);
#ifdef FACE_THREAD_VIEW
    face_view_leave(&r->view, &face_records.gone);
#endif
  }
  head->next = head->prev = head;
  if (listed) {
    mine->next = mine->prev = head;
    head->next = head->prev = mine;
  }
}

void face_support_fork_prepare() {
  pthread_mutex_lock(&face_huge_reg.lock);
  pthread_mutex_lock(&face_records.lock);
}
void face_support_fork_parent() {
  pthread_mutex_unlock(&face_records.lock);
  pthread_mutex_unlock(&face_huge_reg.lock);
}
void face_support_fork_child() {
  face_records_fork_child();
  pthread_mutex_init(&face_records.lock, nullptr);
  pthread_mutex_init(&face_huge_reg.lock, nullptr);
}

// ---- Statistics ---------------------------------------------------------------

// Resident bytes of the process, from /proc/self/statm (no allocation).
size_t face_resident_bytes() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char *s = buf;
  while (*s && *s != ' ') s++;  // total size; resident is the second field
  uint64_t pages = 0;
  for (s++; *s >= '0' && *s <= '9'; s++) pages = pages * 10 + static_cast<uint64_t>(*s - '0');
  return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void face_huge_totals(size_t *count, size_t *bytes) {
  pthread_mutex_lock(&face_huge_reg.lock);
  *count = face_huge_reg.count;
  *bytes = face_huge_reg.bytes;
  pthread_mutex_unlock(&face_huge_reg.lock);
}

}  // namespace

#endif
