// Coverage-guided fuzz target for one allocator, bound at build time like the
// stress program: ALLOC_HEADER, ALLOC_MALLOC, ALLOC_FREE, ALLOC_REALLOC,
// ALLOC_CALLOC2 (count, size) or ALLOC_CALLOC1 (one length), and
// ALLOC_USABLE(p), the usable bytes of a live block.
//
// The input is read as a sequence of operations on 64 block slots; each
// operation is an opcode byte followed by a slot byte and a size. A size is
// a selector byte and up to three more bytes: small and mid sizes, sizes up
// to 4 MiB, the borders of every path of both allocators, and sizes no
// memory can hold (SIZE_MAX, SIZE_MAX - 7, 2^63, counts whose product
// overflows). Kept true after every operation:
// - every live block holds its pattern over the size asked for, and its
//   usable size is at least that size;
// - no two live blocks overlap;
// - a zeroed block is zero; a reallocated block keeps the old contents up to
//   the smaller size; a failed reallocation leaves the old block as it was;
// - a size no memory can hold gives null;
// - with the allocator's system calls made to fail (an operation arms and
//   disarms that), allocations may give null but nothing above breaks, and
//   all works again once the calls succeed.
// All blocks are released at the end of each input, so inputs do not pile up.
#include ALLOC_HEADER

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#ifdef ALLOC_INTERNAL_HEADER
#include ALLOC_INTERNAL_HEADER
#endif
#ifdef ALLOC_EXTRA_HEADER
#include ALLOC_EXTRA_HEADER  // for ALLOC_FUZZ_INIT and ALLOC_TRIM
#endif

// Failing system calls, through the allocator's OS layer: after arm(n), n
// more calls that would get memory from the kernel succeed and the rest
// fail, until disarm().
#if defined(FUZZ_FAULTS_SPAN)
#include "span_os.h"
namespace {
// Purges (madvise) and resizes (mremap) fail for as long as mappings do.
void arm(long n) {
  __atomic_store_n(&span_alloc::os_test.map_fail_after, n, __ATOMIC_RELAXED);
  __atomic_store_n(&span_alloc::os_test.purge_fail, n >= 0, __ATOMIC_RELAXED);
  __atomic_store_n(&span_alloc::os_test.remap_fail, n >= 0, __ATOMIC_RELAXED);
}
void disarm() { arm(-1); }
constexpr bool kFaults = true;
}  // namespace
#elif defined(FUZZ_FAULTS_BOOK)
#include "book_os.h"
namespace {
long g_calls_left = -1;
bool take_call() {
  if (g_calls_left < 0) return true;
  if (g_calls_left == 0) return false;
  g_calls_left--;
  return true;
}
void *failing_sbrk(intptr_t inc) {
  if (inc > 0 && !take_call()) return (void *)-1;
  return book_alloc::book_os_system.sbrk(inc);
}
void *failing_map(size_t len) {
  return take_call() ? book_alloc::book_os_system.map(len) : nullptr;
}
// Purges (madvise) and resizes (mremap) fail for as long as growth does.
int failing_purge(void *p, size_t len) {
  return g_calls_left == 0 ? -1 : book_alloc::book_os_system.purge(p, len);
}
void *failing_remap(void *p, size_t old_len, size_t new_len, void *target) {
  return g_calls_left == 0 ? nullptr : book_alloc::book_os_system.remap(p, old_len, new_len, target);
}
void arm(long n) {
  g_calls_left = n;
  book_alloc::book_os.sbrk = failing_sbrk;
  book_alloc::book_os.map = failing_map;
  book_alloc::book_os.purge = failing_purge;
  book_alloc::book_os.remap = failing_remap;
}
void disarm() {
  g_calls_left = -1;
  book_alloc::book_os = book_alloc::book_os_system;
}
constexpr bool kFaults = true;
}  // namespace
#else
namespace {
void arm(long) {}
void disarm() {}
constexpr bool kFaults = false;
}  // namespace
#endif

namespace {

constexpr int kSlots = 64;
#ifdef ALLOC_ZERO_ALLOWED
constexpr bool kZeroGivesNull = false;  // the system allocator may serve 0 bytes
#else
constexpr bool kZeroGivesNull = true;
#endif
constexpr size_t kLimit = 4u << 20;  // sizes up to this must be served
constexpr size_t kZeroedLimit = 64u << 20;

struct block {
  unsigned char *p;
  size_t n;
  uint8_t tag;
};

block g_slots[kSlots];
bool g_armed = false;  // system calls may fail: serviceable sizes may give null
std::map<uintptr_t, uintptr_t> g_live;  // start -> end of every live block

[[noreturn]] void die(const char *what, const void *p, size_t n, size_t extra) {
  fprintf(stderr, "fuzz_alloc: %s (block %p, size %zu, %zu)\n", what, p, n, extra);
  abort();
}

struct reader {
  const uint8_t *d;
  size_t left;
};

uint8_t byte(reader &r) {
  if (!r.left) return 0;
  r.left--;
  return *r.d++;
}

const size_t kEdges[] = {1,       8,       15,      16,      17,      127,     128,
                         129,     1024,    1025,    4016,    4017,    4024,    4025,
                         4096,    4097,    8120,    8121,    8192,    65536,   65537,
                         262143,  262144,  262145,  524288,  1048503, 1048504, 1048576,
                         1048577, 1048580, 1048585, 2097152, kLimit};

const size_t kAbsurd[] = {SIZE_MAX,         SIZE_MAX - 1,          SIZE_MAX - 3,
                          SIZE_MAX - 7,     SIZE_MAX - 8,          SIZE_MAX - 4095,
                          SIZE_MAX / 2,     SIZE_MAX / 2 + 1,      (size_t)1 << 63,
                          (size_t)1 << 62,  (size_t)1 << 48,       ((size_t)1 << 63) + 4096};

// Sizes in no known memory: must give null.
bool absurd(size_t n) { return n >= ((size_t)1 << 47); }

size_t read_size(reader &r) {
  uint8_t s = byte(r);
  switch (s >> 5) {
    case 0:
    case 1:
    case 2:
      return 1 + byte(r) + (size_t)(s & 31) * 256;  // 1 .. 8192
    case 3:
      return byte(r) | (size_t)byte(r) << 8;  // 0 .. 65535
    case 4:
      return (byte(r) | (size_t)byte(r) << 8 | (size_t)byte(r) << 16) % (kLimit + 1);
    case 5:
      return kEdges[byte(r) % (sizeof kEdges / sizeof kEdges[0])] + (s & 3) - 1;
    case 6:
      return kAbsurd[byte(r) % (sizeof kAbsurd / sizeof kAbsurd[0])];
    default:
      return 0;
  }
}

// Byte i of a block with tag t is g_template[t + i]: random bytes, so that a
// shifted or misplaced copy never matches, and whole blocks are written and
// compared at memory speed.
unsigned char g_template[kLimit + 256];

void make_template() {
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (unsigned char &c : g_template) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = (unsigned char)(x >> 24);
  }
}

void fill(block &b) { memcpy(b.p, g_template + b.tag, b.n); }

void verify(const block &b, size_t upto, uint8_t tag) {
  if (memcmp(b.p, g_template + tag, upto) == 0) return;
  for (size_t i = 0; i < upto; i++)
    if (b.p[i] != g_template[tag + i]) die("corrupted byte", b.p, b.n, i);
}

void enter(const block &b) {
  if (b.n == 0) return;
  uintptr_t a = (uintptr_t)b.p, e = a + b.n;
  auto it = g_live.upper_bound(a);
  if (it != g_live.end() && it->first < e) die("overlapping blocks", b.p, b.n, it->first);
  if (it != g_live.begin() && std::prev(it)->second > a)
    die("overlapping blocks", b.p, b.n, std::prev(it)->first);
  g_live.emplace(a, e);
}

void leave(const block &b) {
  if (b.n) g_live.erase((uintptr_t)b.p);
}

// A fresh block of n bytes has arrived in slot s (which is empty).
void take(int s, void *p, size_t n, uint8_t tag) {
  block &b = g_slots[s];
  b = {(unsigned char *)p, n, tag};
  if (ALLOC_USABLE(p) < n) die("usable size below the size asked for", p, n, ALLOC_USABLE(p));
  enter(b);
  fill(b);
}

void release(int s) {
  block &b = g_slots[s];
  if (!b.p) return;
  verify(b, b.n, b.tag);
  leave(b);
  ALLOC_FREE(b.p);
  b = {nullptr, 0, 0};
}

// A request that may be served or refused, not kept: if served, the block
// must be usable to its last byte.
void try_big(void *p, size_t n) {
  if (!p) return;
  unsigned char *c = (unsigned char *)p;
  c[0] = 1;
  c[n - 1] = 2;
  ALLOC_FREE(p);
}

void *zeroed(size_t count, size_t size) {
#ifdef ALLOC_CALLOC2
  return ALLOC_CALLOC2(count, size);
#else
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) n = SIZE_MAX;
  return ALLOC_CALLOC1(n);
#endif
}

void op_alloc(int s, size_t count, size_t size, bool z, uint8_t tag) {
  size_t n;
  bool over = __builtin_mul_overflow(count, size, &n);
  // A zeroed block of gigabytes that the system can map would be written
  // whole by an allocator that clears it; such sizes are left out.
  if (z && !over && n > kZeroedLimit && !absurd(n)) return;
  void *p = z ? zeroed(count, size) : ALLOC_MALLOC(size);
  if (!z) n = size, over = false;
  if (over || absurd(n)) {
    if (p) die("a size no memory can hold was served", p, n, count);
    return;
  }
  if (n == 0) {
    if (p && kZeroGivesNull) die("a zero size was served", p, n, count);
    ALLOC_FREE(p);
    return;
  }
  if (n > kLimit) {
    try_big(p, n);
    return;
  }
  if (!p) {
    if (g_armed) return;
    die("a serviceable size gave null", p, n, count);
  }
  if (z)
    for (size_t i = 0; i < n; i++)
      if (((unsigned char *)p)[i]) die("zeroed block not zero", p, n, i);
  release(s);
  take(s, p, n, tag);
}

void op_realloc(int s, size_t n, uint8_t tag) {
  block &b = g_slots[s];
  if (!b.p) {
    void *p = ALLOC_REALLOC(nullptr, n);
    if (absurd(n) || (n == 0 && kZeroGivesNull)) {
      if (p) die("reallocation of null to no size or an absurd size was served", p, n, 0);
      return;
    }
    if (n == 0) return ALLOC_FREE(p);
    if (n > kLimit) return try_big(p, n);
    if (!p) {
      if (g_armed) return;
      die("reallocation of null gave null", p, n, 0);
    }
    take(s, p, n, tag);
    return;
  }
  // Releasing through a reallocation to 0 differs between allocators; the
  // release operation covers it.
  if (n == 0) return;
  verify(b, b.n, b.tag);
  block old = b;
  leave(b);
  void *q = ALLOC_REALLOC(b.p, n);
  if (!q) {
    if (!absurd(n) && n <= kLimit && !g_armed)
      die("reallocation to a serviceable size gave null", b.p, n, 0);
    enter(b);
    verify(b, b.n, b.tag);  // a failed reallocation leaves the block alone
    return;
  }
  if (absurd(n)) die("reallocation to an absurd size was served", q, n, 0);
  size_t keep = old.n < n ? old.n : n;
  block moved = {(unsigned char *)q, n, old.tag};
  verify(moved, keep, old.tag);
  if (n > kLimit) {  // served; give it straight back
    g_slots[s] = {nullptr, 0, 0};
    try_big(q, n);
    return;
  }
  g_slots[s] = {nullptr, 0, 0};
  take(s, q, n, tag);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
#ifdef ALLOC_FUZZ_INIT
  ALLOC_FUZZ_INIT;
#endif
  make_template();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader r{data, size};
  uint8_t tag = 1;
  while (r.left) {
    uint8_t op = byte(r);
    int s = byte(r) % kSlots;
    tag = (uint8_t)(tag * 5 + 3);
    switch (op % 8) {
      case 0:
        op_alloc(s, 1, read_size(r), false, tag);
        break;
      case 1:
        op_alloc(s, 1, read_size(r), true, tag);
        break;
      case 2: {  // a count and a size; their product may overflow
        size_t count = (op & 0x80) ? read_size(r) : 1 + byte(r);
        op_alloc(s, count, read_size(r), true, tag);
        break;
      }
      case 3:
      case 4:
        op_realloc(s, read_size(r), tag);
        break;
      case 5:
        release(s);
        break;
      case 6:
        if (kFaults && (op & 0x80)) {  // from here on, system calls fail (or no more)
          g_armed = !g_armed;
          if (g_armed)
            arm(s % 4);
          else
            disarm();
        } else if (g_slots[s].p) {
          verify(g_slots[s], g_slots[s].n, g_slots[s].tag);
        }
        break;
      default:
#ifdef ALLOC_CLEAR
        if (g_slots[s].p) {  // clears the usable bytes: zero within, nothing beyond
          block &b = g_slots[s];
          verify(b, b.n, b.tag);
          ALLOC_CLEAR(b.p);
          for (size_t i = 0; i < b.n; i++)
            if (b.p[i]) die("cleared block not zero", b.p, b.n, i);
          b.tag = tag;
          fill(b);
        }
#endif
#ifdef ALLOC_TRIM
        if (op & 0x40) ALLOC_TRIM;  // everything free goes back; live blocks stay
#endif
        ALLOC_FREE(nullptr);
        if (kZeroGivesNull && ALLOC_MALLOC(0)) die("a zero size was served", nullptr, 0, 0);
        break;
    }
  }
  disarm();
  g_armed = false;
  for (int s = 0; s < kSlots; s++) release(s);
  if (!g_live.empty()) die("registry not empty", nullptr, g_live.size(), 0);
  return 0;
}
