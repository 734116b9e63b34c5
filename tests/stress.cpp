// Multi-threaded stress program for one allocator, bound at build time like
// the benchmark driver: STRESS_HEADER names the allocator's public header,
// STRESS_MALLOC, STRESS_FREE and STRESS_REALLOC its functions, and either
// STRESS_CALLOC2 (count, size) or STRESS_CALLOC1 (one length) its zeroed
// allocation. STRESS_NAME is the program's name in its messages.
//
// What it keeps true, and stops at the first breach of:
// - every live block carries a pattern derived from its address, its owner
//   and a per-thread counter; the whole block is checked before every
//   release and every reallocation (in sparse mode, -p sparse, its first and
//   last 512 bytes and every 4 KiB between), and a reallocated block must
//   still hold the old pattern up to the smaller of the two sizes;
// - a zeroed allocation is zero over the size asked for;
// - no two live blocks overlap: every block is entered in an interval
//   registry (sharded by 16 MiB region, a mutex per shard) before it is
//   handed on, and leaves it before it goes back to the allocator;
// - blocks pass between threads through shared slots (a slot is owned by
//   whoever holds its busy flag, which orders the block's contents between
//   threads), so most releases happen in a thread other than the allocating
//   one, and workers exit and are replaced while their blocks live on.
//
// On a breach it prints one line naming the block, the byte and the worker,
// and exits with status 1. A crash (signal) is reported before the process
// dies from it. On success it prints the operations done and peak memory.
#include STRESS_HEADER
#ifdef STRESS_EXTRA_HEADER
#include STRESS_EXTRA_HEADER  // for STRESS_SETUP and STRESS_TRIM
#endif

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifndef STRESS_NAME
#define STRESS_NAME "stress"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STRESS_SANITIZED 1
#endif
#endif

namespace {

constexpr size_t kMiB = 1u << 20;
constexpr size_t kMaxBlock = 4 * kMiB;  // largest size asked for

// --- random numbers -------------------------------------------------------

struct rng {
  uint64_t s;
};

uint64_t next(rng &r) {  // splitmix64: every start value gives a full stream
  uint64_t z = (r.s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t below(rng &r, uint64_t n) { return next(r) % n; }

size_t log_uniform(rng &r, size_t lo, size_t hi) {
  // A size between lo and hi whose logarithm is uniform: every power of two
  // in the range is hit about as often, so all classes get exercised.
  int lo_bit = 63 - __builtin_clzll(lo), hi_bit = 63 - __builtin_clzll(hi);
  int bit = lo_bit + (int)below(r, (uint64_t)(hi_bit - lo_bit + 1));
  size_t base = (size_t)1 << bit;
  size_t v = base + (size_t)below(r, base);
  return std::clamp(v, lo, hi);
}

// Sizes at the borders of both allocators' paths and classes.
const size_t kEdges[] = {
    1,       15,      16,      17,      255,     256,     257,     1023,
    1024,    1025,    4016,    4017,    4024,    4025,    4096,    4097,
    8120,    8192,    8193,    262143,  262144,  262145,  524288,  1048503,
    1048504, 1048576, 1048577, 1048585, 2 * kMiB};

// Mostly small, some large, rarely huge.
size_t g_max_size = kMaxBlock;  // -z: sizes above it are folded below it

size_t pick_size_any(rng &r) {
  uint64_t k = below(r, 1000);
  if (k < 650) return 1 + (size_t)below(r, 1024);
  if (k < 850) return 1025 + (size_t)below(r, 8192 - 1024);
  if (k < 960) return log_uniform(r, 8193, 262144);
  if (k < 992) return log_uniform(r, 262145, 1048576);
  if (k < 998) return kEdges[below(r, sizeof kEdges / sizeof kEdges[0])];
  return 1048577 + (size_t)below(r, kMaxBlock - 1048577);
}

size_t pick_size(rng &r) {
  size_t n = pick_size_any(r);
  return n <= g_max_size ? n : 1 + n % g_max_size;
}

// --- the pattern ----------------------------------------------------------

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return x;
}

// Word k of a block with tag t; byte i of the block is byte i % 8 of word
// i / 8. Blocks need not be 8-aligned, so words go through memcpy.
inline uint64_t pattern_word(uint64_t tag, size_t k) {
  return (tag ^ (k * 0x9E3779B97F4A7C15ull)) + k;
}

// Sparse mode (for ThreadSanitizer, whose shadow memory makes every byte
// touched costly) keeps the pattern in the first and last 64 words of a
// block and in every 512th word between; the full mode in every byte.
bool g_sparse = false;

inline bool in_pattern(size_t k, size_t fill_words) {
  return !g_sparse || k < 64 || k + 64 >= fill_words || k % 512 == 0;
}

inline size_t next_word(size_t k, size_t fill_words) {
  k++;
  if (!g_sparse || k < 64 || k + 64 >= fill_words) return k;
  return std::min((k + 511) & ~(size_t)511, fill_words - 64);
}

void fill(void *p, size_t n, uint64_t tag) {
  unsigned char *b = (unsigned char *)p;
  size_t words = n / 8, fw = (n + 7) / 8;
  for (size_t k = 0; k < words; k = next_word(k, fw)) {
    uint64_t w = pattern_word(tag, k);
    memcpy(b + 8 * k, &w, 8);
  }
  uint64_t w = pattern_word(tag, words);
  memcpy(b + 8 * words, &w, n % 8);
}

// Offset of the first byte of [p, p + n) that differs from the pattern that
// fill(p, filled, tag) wrote (n <= filled), or n when all agree.
size_t first_bad(const void *p, size_t n, uint64_t tag, size_t filled) {
  const unsigned char *b = (const unsigned char *)p;
  size_t words = n / 8, fw = (filled + 7) / 8;
  for (size_t k = 0; k < words; k = next_word(k, fw)) {
    uint64_t w = pattern_word(tag, k), got;
    memcpy(&got, b + 8 * k, 8);
    if (got != w) {
      for (size_t i = 0; i < 8; i++)
        if (((got >> (8 * i)) & 0xff) != ((w >> (8 * i)) & 0xff)) return 8 * k + i;
    }
  }
  if (!in_pattern(words, fw)) return n;
  uint64_t w = pattern_word(tag, words);
  for (size_t i = 0; i < n % 8; i++)
    if (b[8 * words + i] != ((w >> (8 * i)) & 0xff)) return 8 * words + i;
  return n;
}

size_t first_bad(const void *p, size_t n, uint64_t tag) { return first_bad(p, n, tag, n); }

// Offset of the first nonzero byte, or n.
size_t first_nonzero(const void *p, size_t n) {
  static const unsigned char zeros[4096] = {};
  const unsigned char *c = (const unsigned char *)p;
  for (size_t at = 0; at < n; at += sizeof zeros) {
    size_t m = std::min(n - at, sizeof zeros);
    if (memcmp(c + at, zeros, m) != 0)
      for (size_t i = at;; i++)
        if (c[i]) return i;
  }
  return n;
}

unsigned char pattern_byte(uint64_t tag, size_t i) {
  return (unsigned char)(pattern_word(tag, i / 8) >> (8 * (i % 8)));
}

// --- reporting ------------------------------------------------------------

std::mutex g_report_lock;

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fail(const char *fmt, ...) {
  std::lock_guard<std::mutex> g(g_report_lock);
  fprintf(stderr, "%s: ", STRESS_NAME);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
  _exit(1);
}

extern "C" void on_crash(int sig) {
  char msg[96];
  int len = snprintf(msg, sizeof msg, "%s: crash: signal %d (%s)\n", STRESS_NAME, sig,
                     sig == SIGSEGV ? "segmentation fault"
                     : sig == SIGBUS ? "bus error"
                     : sig == SIGABRT ? "abort"
                     : sig == SIGILL ? "illegal instruction"
                                     : "arithmetic fault");
  if (len > 0) (void)!write(2, msg, (size_t)len);
  signal(sig, SIG_DFL);
  raise(sig);
}

// --- blocks ---------------------------------------------------------------

enum origin : uint8_t { FROM_MALLOC, FROM_CALLOC, FROM_REALLOC };
const char *const kOrigin[] = {"allocation", "zeroed allocation", "reallocation"};

struct block {
  void *p = nullptr;
  size_t n = 0;
  uint64_t tag = 0;
  int owner = -1;  // serial of the worker that allocated (or last moved) it
  origin how = FROM_MALLOC;
};

void check_block(const block &b, int me, const char *before) {
  size_t bad = first_bad(b.p, b.n, b.tag);
  if (bad == b.n) return;
  const unsigned char *c = (const unsigned char *)b.p;
  fail("corrupted byte at %p: offset %zu of block %p (%zu bytes, %s by worker %d), "
       "expected 0x%02x found 0x%02x, seen by worker %d before %s",
       (void *)(c + bad), bad, b.p, b.n, kOrigin[b.how], b.owner, pattern_byte(b.tag, bad),
       c[bad], me, before);
}

// --- the interval registry ------------------------------------------------

constexpr int kShardShift = 24;  // 16 MiB regions; a block touches at most two
constexpr int kShards = 256;

struct live_entry {
  uintptr_t end;
  int owner;
};

struct shard {
  std::mutex lock;
  std::map<uintptr_t, live_entry> live;  // start -> [start, end)
};

shard g_shards[kShards];

void shards_of(uintptr_t a, size_t n, int &s0, int &s1) {
  s0 = (int)((a >> kShardShift) % kShards);
  s1 = (int)(((a + n - 1) >> kShardShift) % kShards);
  if (s1 < s0) std::swap(s0, s1);
}

void registry_check_insert(shard &s, uintptr_t a, uintptr_t e, int me, const char *what) {
  auto it = s.live.upper_bound(a);
  if (it != s.live.end() && it->first < e)
    fail("overlap: %s [%p, %p) by worker %d overlaps live block [%p, %p) of worker %d", what,
         (void *)a, (void *)e, me, (void *)it->first, (void *)it->second.end, it->second.owner);
  if (it != s.live.begin()) {
    auto prev = std::prev(it);
    if (prev->second.end > a)
      fail("overlap: %s [%p, %p) by worker %d overlaps live block [%p, %p) of worker %d", what,
           (void *)a, (void *)e, me, (void *)prev->first, (void *)prev->second.end,
           prev->second.owner);
  }
}

void registry_add(const block &b, int me) {
  uintptr_t a = (uintptr_t)b.p, e = a + b.n;
  int s0, s1;
  shards_of(a, b.n, s0, s1);
  std::unique_lock<std::mutex> l0(g_shards[s0].lock);
  std::unique_lock<std::mutex> l1;
  if (s1 != s0) l1 = std::unique_lock<std::mutex>(g_shards[s1].lock);
  registry_check_insert(g_shards[s0], a, e, me, kOrigin[b.how]);
  if (s1 != s0) registry_check_insert(g_shards[s1], a, e, me, kOrigin[b.how]);
  g_shards[s0].live.emplace(a, live_entry{e, me});
  if (s1 != s0) g_shards[s1].live.emplace(a, live_entry{e, me});
}

void registry_remove(const block &b) {
  uintptr_t a = (uintptr_t)b.p;
  int s0, s1;
  shards_of(a, b.n, s0, s1);
  for (int s : {s0, s1}) {
    std::lock_guard<std::mutex> g(g_shards[s].lock);
    g_shards[s].live.erase(a);
    if (s1 == s0) break;
  }
}

// --- shared state ---------------------------------------------------------

struct options {
  int threads = 4;
  double seconds = 0;
  uint64_t ops = 0;
  uint64_t start = 1;
  int slots = 4096;
  bool sparse = false;
  size_t max_size = kMaxBlock;
  const char *inject = nullptr;  // "corrupt", "overlap" or "crash": proves the checks fire
};

struct alignas(64) slot {
  std::atomic<int> busy{0};
  block b;
};

struct alignas(64) counters {
  std::atomic<uint64_t> ops{0}, mallocs{0}, callocs{0}, reallocs{0}, frees{0}, cross{0};
};

options g_opt;
std::unique_ptr<slot[]> g_slots;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_injected{false};
counters g_count;
std::atomic<uint64_t> g_live{0}, g_peak{0};

void live_add(size_t n) {
  uint64_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  uint64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void live_sub(size_t n) { g_live.fetch_sub(n, std::memory_order_relaxed); }

// --- one worker -----------------------------------------------------------

struct worker_state {
  int serial;
  rng r;
  uint64_t counter = 0;
  uint64_t mallocs = 0, callocs = 0, reallocs = 0, frees = 0, cross = 0;
};

uint64_t new_tag(worker_state &w, const void *p) {
  return mix((uintptr_t)p ^ ((uint64_t)w.serial << 44) ^ (++w.counter * 0xD6E8FEB86659FD93ull));
}

void *zeroed(size_t n, rng &r) {
#ifdef STRESS_CALLOC2
  // Spread the length over count and size in several ways.
  size_t unit = (n % 16 == 0 && below(r, 2)) ? 16 : (n % 3 == 0 ? 3 : 1);
  return below(r, 2) ? STRESS_CALLOC2(n / unit, unit) : STRESS_CALLOC2(unit, n / unit);
#else
  (void)r;
  return STRESS_CALLOC1(n);
#endif
}

// Allocates into b (empty) with a plain or zeroed allocation.
void do_alloc(worker_state &w, block &b) {
  size_t n = pick_size(w.r);
  bool z = below(w.r, 4) == 0;
  void *p = z ? zeroed(n, w.r) : STRESS_MALLOC(n);
  if (!p) fail("%s of %zu bytes returned null", z ? "zeroed allocation" : "allocation", n);
  b.p = p;
  b.n = n;
  b.owner = w.serial;
  b.how = z ? FROM_CALLOC : FROM_MALLOC;
  b.tag = new_tag(w, p);
  registry_add(b, w.serial);  // first, so that a block inside another is named as such
  if (z) {
    size_t i = first_nonzero(p, n);
    if (i != n)
      fail("zeroed allocation of %zu bytes at %p: byte %zu is 0x%02x", n, p, i,
           ((unsigned char *)p)[i]);
  }
  fill(p, n, b.tag);
  live_add(n);
  (z ? w.callocs : w.mallocs)++;
}

void do_free(worker_state &w, block &b) {
  check_block(b, w.serial, "release");
  if (b.owner != w.serial) w.cross++;
  registry_remove(b);
  live_sub(b.n);
  STRESS_FREE(b.p);
  b = block{};
  w.frees++;
}

void do_realloc(worker_state &w, block &b) {
  check_block(b, w.serial, "reallocation");
  size_t n = below(w.r, 4) == 0 ? b.n / 2 + 1 : pick_size(w.r);
  if (below(w.r, 8) == 0) n = b.n + 1 + (size_t)below(w.r, 64);  // just past its end
  n = std::min(n, g_max_size);
  if (b.owner != w.serial) w.cross++;
  registry_remove(b);
  void *q = STRESS_REALLOC(b.p, n);
  if (!q) fail("reallocation of %p (%zu bytes) to %zu bytes returned null", b.p, b.n, n);
  block old = b;
  size_t keep = std::min(old.n, n);
  b.p = q;
  b.n = n;
  b.how = FROM_REALLOC;
  b.owner = w.serial;
  registry_add(b, w.serial);
  size_t bad = first_bad(q, keep, old.tag, old.n);
  if (bad != keep)
    fail("reallocation of %p (%zu bytes, worker %d) to %p (%zu bytes) lost byte %zu: "
         "expected 0x%02x found 0x%02x",
         old.p, old.n, old.owner, q, n, bad, pattern_byte(old.tag, bad),
         ((unsigned char *)q)[bad]);
  b.tag = new_tag(w, q);
  fill(q, n, b.tag);
  live_sub(old.n);
  live_add(n);
  w.reallocs++;
}

// One operation on a block the worker holds: fill an empty holder, or
// release, move or just check a full one.
void operate(worker_state &w, block &b) {
  if (!b.p) {
    do_alloc(w, b);
    return;
  }
  uint64_t k = below(w.r, 100);
  if (k < 45)
    do_free(w, b);
  else if (k < 80)
    do_realloc(w, b);
  else
    check_block(b, w.serial, "a check");
}

void flush_counts(worker_state &w, uint64_t ops) {
  g_count.ops.fetch_add(ops, std::memory_order_relaxed);
  g_count.mallocs.fetch_add(w.mallocs, std::memory_order_relaxed);
  g_count.callocs.fetch_add(w.callocs, std::memory_order_relaxed);
  g_count.reallocs.fetch_add(w.reallocs, std::memory_order_relaxed);
  g_count.frees.fetch_add(w.frees, std::memory_order_relaxed);
  g_count.cross.fetch_add(w.cross, std::memory_order_relaxed);
  w.mallocs = w.callocs = w.reallocs = w.frees = w.cross = 0;
}

constexpr int kLocalBlocks = 16;

void injected_overlap(worker_state &w) {
  // An allocator that handed out a block inside a live one: the registry
  // must refuse the second block.
  block a;
  do_alloc(w, a);
  block fake = a;
  fake.p = (char *)a.p + a.n / 2;
  registry_add(fake, w.serial);
}

void work(worker_state w, uint64_t budget, double life, std::atomic<bool> *done) {
  auto born = std::chrono::steady_clock::now();
  block local[kLocalBlocks];  // blocks that stay in this thread
  // An injected fault is made once, by the first worker to reach 100 operations.
  bool corrupt = g_opt.inject && !strcmp(g_opt.inject, "corrupt");
  bool overlap = g_opt.inject && !strcmp(g_opt.inject, "overlap");
  bool crash = g_opt.inject && !strcmp(g_opt.inject, "crash");
  uint64_t done_ops = 0, unflushed = 0;
  while (done_ops < budget && !g_stop.load(std::memory_order_relaxed)) {
    if (overlap && done_ops == 100 && !g_injected.exchange(true)) injected_overlap(w);
    if (crash && done_ops == 100 && !g_injected.exchange(true)) raise(SIGSEGV);
    if (below(w.r, 8) == 0) {
      operate(w, local[below(w.r, kLocalBlocks)]);
    } else {
      slot &s = g_slots[below(w.r, (uint64_t)g_opt.slots)];
      if (s.busy.exchange(1, std::memory_order_acquire)) continue;  // held by another
      operate(w, s.b);
      if (corrupt && done_ops >= 100 && s.b.p) {
        corrupt = false;
        if (!g_injected.exchange(true))
          ((unsigned char *)s.b.p)[s.b.n / 2] ^= 0x10;  // a stray write into a live block
      }
      s.busy.store(0, std::memory_order_release);
    }
    done_ops++;
    if (++unflushed == 256) {
      flush_counts(w, unflushed);
      unflushed = 0;
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - born).count() > life)
        break;
    }
  }
  for (block &b : local)
    if (b.p) do_free(w, b);
  flush_counts(w, unflushed);
  done->store(true, std::memory_order_release);
}

// --- the supervisor -------------------------------------------------------

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: %s [-t threads] [-s seconds] [-n operations] [-r start] [-k slots]\n"
          "          [-p full|sparse] [-z max-size]\n"
          "  runs until the seconds or the operations are used up (default: 2 seconds);\n"
          "  -r: start value of the random streams; -k: shared slots (4096);\n"
          "  -p sparse: pattern in the ends of each block and every 4 KiB only;\n"
          "  -z: largest size asked for (4 MiB)\n",
          STRESS_NAME);
  exit(2);
}

bool parse_u64(const char *s, uint64_t &v) {
  char *end;
  errno = 0;
  unsigned long long x = strtoull(s, &end, 0);
  if (errno || end == s || *end || *s == '-') return false;
  v = x;
  return true;
}

options parse(int argc, char **argv) {
  options o;
  int c;
  uint64_t v;
  while ((c = getopt(argc, argv, "t:s:n:r:k:x:p:z:")) != -1) {
    switch (c) {
      case 't':
        if (!parse_u64(optarg, v) || v < 1 || v > 256) usage();
        o.threads = (int)v;
        break;
      case 's': {
        char *end;
        o.seconds = strtod(optarg, &end);
        if (end == optarg || *end || !(o.seconds > 0) || o.seconds > 86400) usage();
        break;
      }
      case 'n':
        if (!parse_u64(optarg, v) || v < 1) usage();
        o.ops = v;
        break;
      case 'r':
        if (!parse_u64(optarg, v)) usage();
        o.start = v;
        break;
      case 'k':
        if (!parse_u64(optarg, v) || v < 1 || v > (1u << 20)) usage();
        o.slots = (int)v;
        break;
      case 'z':
        if (!parse_u64(optarg, v) || v < 1 || v > kMaxBlock) usage();
        o.max_size = (size_t)v;
        break;
      case 'p':
        if (strcmp(optarg, "full") && strcmp(optarg, "sparse")) usage();
        o.sparse = !strcmp(optarg, "sparse");
        break;
      case 'x':
        if (strcmp(optarg, "corrupt") && strcmp(optarg, "overlap") && strcmp(optarg, "crash"))
          usage();
        o.inject = optarg;
        break;
      default:
        usage();
    }
  }
  if (optind != argc) usage();
  if (o.seconds == 0 && o.ops == 0) o.seconds = 2;
  return o;
}

struct worker_slot {
  std::thread t;
  std::atomic<bool> done{false};
  bool running = false;
};

}  // namespace

int main(int argc, char **argv) {
  g_opt = parse(argc, argv);
#ifdef STRESS_SETUP
  STRESS_SETUP;  // an allocator's tunables, set before its first use
#endif
  g_sparse = g_opt.sparse;
  g_max_size = g_opt.max_size;
#ifndef STRESS_SANITIZED
  // Under a sanitizer its own report is the better message.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, on_crash);
#endif
  g_slots.reset(new slot[g_opt.slots]);
  rng master{g_opt.start};
  auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

  std::vector<std::unique_ptr<worker_slot>> workers;
  for (int i = 0; i < g_opt.threads; i++) workers.emplace_back(new worker_slot);
  int serials = 0;
  auto start_worker = [&](worker_slot &ws) {
    // Short lives, so that threads come and go many times a second however
    // slow the build: a few thousand operations or a few tenths of a second.
    uint64_t budget = 500 + below(master, 20000);
    double life = 0.05 + (double)below(master, 250) / 1000;
    worker_state w{serials++, rng{next(master)}};
    ws.done.store(false);
    ws.t = std::thread(work, w, budget, life, &ws.done);
    ws.running = true;
  };
  for (auto &ws : workers) start_worker(*ws);

#ifdef STRESS_TRIM
  unsigned ticks = 0;  // the allocator gives memory back while workers run
#endif
  while (true) {
#ifdef STRESS_TRIM
    if (++ticks % 64 == 0) STRESS_TRIM;
#endif
    bool out_of_time = g_opt.seconds > 0 && elapsed() >= g_opt.seconds;
    bool out_of_ops = g_opt.ops > 0 && g_count.ops.load() >= g_opt.ops;
    if (out_of_time || out_of_ops) break;
    for (auto &ws : workers) {
      if (ws->running && ws->done.load(std::memory_order_acquire)) {
        ws->t.join();
        ws->running = false;
        start_worker(*ws);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  g_stop.store(true);
  for (auto &ws : workers)
    if (ws->running) ws->t.join();
  double secs = elapsed();

  // The main thread releases what is left: blocks of workers long gone.
  worker_state last{-1, rng{next(master)}};
  for (int i = 0; i < g_opt.slots; i++)
    if (g_slots[i].b.p) do_free(last, g_slots[i].b);
  flush_counts(last, 0);
  if (g_live.load() != 0) fail("%llu bytes still counted live", (unsigned long long)g_live.load());

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  uint64_t frees = g_count.frees.load();
  printf("%s: %d threads (%d started in all), %llu operations in %.2f s "
         "(%llu allocations, %llu zeroed, %llu reallocations, %llu releases, "
         "%.0f%% of releases and reallocations by another thread); "
         "peak live %.1f MiB, peak resident %.1f MiB\n",
         STRESS_NAME, g_opt.threads, serials, (unsigned long long)g_count.ops.load(), secs,
         (unsigned long long)g_count.mallocs.load(), (unsigned long long)g_count.callocs.load(),
         (unsigned long long)g_count.reallocs.load(), (unsigned long long)frees,
         100.0 * (double)g_count.cross.load() /
             (double)std::max<uint64_t>(1, frees + g_count.reallocs.load()),
         (double)g_peak.load() / kMiB, (double)ru.ru_maxrss / 1024);
  return 0;
}
