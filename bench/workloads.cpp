// Workload program: one source bound at build time to one allocator, like the
// driver. WL_HEADER names the allocator's public header, WL_ALLOC, WL_FREE and
// WL_REALLOC its functions, WL_NAME the name printed in the result line.
//
// Usage: <program> WORKLOAD THREADS [OPS] [--start N] [--check]
//        <program> --list | --where
// Each run prints one line of key=value fields:
//   workload=churn allocator=span threads=4 ops=400000 ns_per_op=85.31
//   peak_rss_kib=10232 wall_ms=12.40
// ns_per_op is the mean over the worker threads of each one's own time per
// operation (as the driver does), so a flat line against threads means
// perfect scaling. peak_rss_kib is the peak resident set of this program's
// own address space (VmHWM; getrusage's figure would carry over the peak of
// the process image that started it).
//
// The process-wide set-up of the allocator runs before any timing, through
// one allocation and release in the main thread (the span allocator's runs a
// shell pipeline); each worker's own set-up happens inside its timed loop.
//
// Kept true: the timed loops call only the allocator, the workload's own rng
// and the writes the workload defines; all of the harness's own memory (slot
// tables, queues, results) comes from mmap, so every allocator is charged for
// its own blocks only; no block is assumed to be aligned beyond one byte (the
// span allocator hands out 8-byte aligned blocks, the book allocator 4-byte
// aligned huge blocks), so blocks are written bytewise or through memcpy; no
// workload calls realloc with size 0 or relies on what a zero-size request
// returns, because the allocators differ there.
//
// --check fills blocks with patterns derived from their identity and verifies
// them before release and at the end; a mismatch is reported on standard error
// and the program exits with status 3. It is meant for tests, not timings.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include WL_HEADER

namespace {

// ---------------------------------------------------------------- harness --

enum { MAX_THREADS = 256 };

struct options {
  const char *workload;
  int threads;
  long ops;        // per thread; 0 means the workload's default
  uint64_t start;  // rng start value
  bool check;
};

options g_opt;
std::atomic<uint64_t> g_bad{0};  // pattern mismatches found by --check

// One timing record per worker run, on its own cache line.
struct alignas(64) run_time {
  uint64_t ns;
  uint64_t ops;
};
static_assert(sizeof(run_time) == 64, "one record per cache line");

// Runtime failures end the program with status 1 (bad usage: status 2).
void die(const char *msg) {
  fprintf(stderr, "%s\n", msg);
  exit(1);
}

// Harness memory comes straight from the kernel so that it is the same for
// every allocator and never mixes with the blocks under test.
void *harness_map(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("harness mmap failed");
  return p;
}

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Per-thread generator (xorshift64*), started from the run's start value and
// the thread's index through one splitmix64 step; never zero.
struct rng {
  uint64_t s;
};

rng rng_for(uint64_t start, uint64_t index) {
  uint64_t z = start + 0x9E3779B97F4A7C15ull * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return rng{z ? z : 1};
}

inline uint32_t next(rng *r) {
  uint64_t x = r->s;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  r->s = x;
  return (uint32_t)((x * 0x2545F4914F6CDD1Dull) >> 32);
}

void check_byte(const unsigned char *p, size_t at, unsigned char want) {
  if (p[at] != want) {
    if (g_bad.fetch_add(1) < 5)
      fprintf(stderr, "block content changed: %p+%zu holds %u, expected %u\n",
              (const void *)p, at, p[at], want);
  }
}

// Pattern byte j of a block with tag t: depends on both, so an overlap of two
// live blocks or a bad copy shows up.
inline unsigned char pat(uint64_t tag, size_t j) {
  return (unsigned char)(tag * 131 + j * 31 + (j >> 8));
}

void fill_pattern(unsigned char *p, size_t from, size_t to, uint64_t tag) {
  for (size_t j = from; j < to; j++) p[j] = pat(tag, j);
}

void verify_pattern(const unsigned char *p, size_t from, size_t to, uint64_t tag) {
  for (size_t j = from; j < to; j++) {
    if (p[j] != pat(tag, j)) {
      check_byte(p, j, pat(tag, j));
      return;
    }
  }
}

void *alloc_or_die(size_t n) {
  void *p = WL_ALLOC(n);
  if (p == nullptr && n != 0) die("allocation failed");
  return p;
}

// Runs fn(index) on n threads that start together behind a barrier.
pthread_barrier_t g_barrier;

void run_threads(int n, void *(*fn)(void *)) {
  pthread_t tids[MAX_THREADS];
  if (pthread_barrier_init(&g_barrier, nullptr, (unsigned)n) != 0)
    die("pthread_barrier_init failed");
  for (intptr_t i = 0; i < n; i++)
    if (pthread_create(&tids[i], nullptr, fn, (void *)i) != 0)
      die("pthread_create failed");
  for (int i = 0; i < n; i++) pthread_join(tids[i], nullptr);
  pthread_barrier_destroy(&g_barrier);
}

run_time *g_times;  // one per worker run
int g_runs;         // records used in g_times

// ------------------------------------------- driver, local-rng and touch --
//
// The driver's step loop: a size below 1024, an allocation, and on an even
// second draw the release of that block. Blocks not released stay allocated
// to the end, as in the driver.

long g_steps;
void **g_kept;  // --check in touch: each thread's kept blocks, g_steps apart

void *wl_driver(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_steps;
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long i = 0; i < steps; i++) {
    void *p = WL_ALLOC((size_t)(rand() % 1024));
    if ((rand() & 1) == 0) WL_FREE(p);
  }
  g_times[id] = run_time{now_ns() - t0, (uint64_t)steps};
  return nullptr;
}

void *wl_local_rng(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_steps;
  rng r = rng_for(g_opt.start, (uint64_t)id);
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long i = 0; i < steps; i++) {
    void *p = WL_ALLOC((size_t)(next(&r) % 1024));
    if ((next(&r) & 1) == 0) WL_FREE(p);
  }
  g_times[id] = run_time{now_ns() - t0, (uint64_t)steps};
  return nullptr;
}

void *wl_touch(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_steps;
  bool check = g_opt.check;
  void **kept = check ? g_kept + id * steps : nullptr;
  rng r = rng_for(g_opt.start, (uint64_t)id);
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long i = 0; i < steps; i++) {
    size_t n = next(&r) % 1024;
    void *p = WL_ALLOC(n);
    if (p != nullptr) {
      if (check)
        fill_pattern((unsigned char *)p, 0, n, ((uint64_t)id << 32) | (uint64_t)i);
      else
        memset(p, (int)(unsigned char)i, n);
    }
    if ((next(&r) & 1) == 0) {
      WL_FREE(p);
    } else if (check) {
      kept[i] = p;
    }
  }
  g_times[id] = run_time{now_ns() - t0, (uint64_t)steps};
  return nullptr;
}

// Replays each thread's draws to learn the sizes of its kept blocks and
// checks that every one still holds its pattern.
void verify_touch(int threads) {
  for (int id = 0; id < threads; id++) {
    rng r = rng_for(g_opt.start, (uint64_t)id);
    void **kept = g_kept + (long)id * g_steps;
    for (long i = 0; i < g_steps; i++) {
      size_t n = next(&r) % 1024;
      bool released = (next(&r) & 1) == 0;
      if (released || kept[i] == nullptr) continue;
      verify_pattern((const unsigned char *)kept[i], 0, n,
                     ((uint64_t)id << 32) | (uint64_t)i);
    }
  }
}

// ----------------------------------------------------------- cross-thread --
//
// Producer k allocates, writes and pushes blocks into bounded queue k;
// consumer k reads and releases them, so every block is released by a thread
// that did not allocate it. With one thread, the thread fills its queue and
// then empties it, so nothing crosses.

enum { QUEUE_CAP = 1024 };  // power of two

struct queue_item {
  unsigned char *p;
  uint32_t n;
  uint32_t tag;
};

// Single producer, single consumer. head is written by the consumer only,
// tail by the producer only; an item is published by the release store of
// tail and taken back for reuse by the release store of head.
struct alignas(64) spsc_queue {
  alignas(64) std::atomic<uint64_t> head;
  alignas(64) std::atomic<uint64_t> tail;
  alignas(64) queue_item items[QUEUE_CAP];
};

spsc_queue *g_queues;

void pause_briefly(int *spins) {
  if (++*spins < 64) {
    __builtin_ia32_pause();
  } else {
    *spins = 0;
    sched_yield();
  }
}

inline void produce_one(rng *r, uint64_t tag, queue_item *it) {
  size_t n = 1 + next(r) % 1024;
  unsigned char *p = (unsigned char *)alloc_or_die(n);
  if (g_opt.check) {
    fill_pattern(p, 0, n, tag);
  } else {
    p[0] = (unsigned char)tag;
    p[n - 1] = (unsigned char)tag;
  }
  *it = queue_item{p, (uint32_t)n, (uint32_t)tag};
}

inline void consume_one(const queue_item &it, volatile unsigned *sink) {
  if (g_opt.check)
    verify_pattern(it.p, 0, it.n, it.tag);
  else
    *sink = *sink + it.p[0] + it.p[it.n - 1];
  WL_FREE(it.p);
}

void *wl_producer(void *arg) {
  intptr_t k = (intptr_t)arg / 2;
  spsc_queue *q = &g_queues[k];
  long steps = g_steps;
  rng r = rng_for(g_opt.start, (uint64_t)k);
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  uint64_t tail = 0;
  for (long i = 0; i < steps; i++) {
    int spins = 0;
    while (tail - q->head.load(std::memory_order_acquire) == QUEUE_CAP)
      pause_briefly(&spins);
    produce_one(&r, (uint64_t)i * 7 + (uint64_t)k, &q->items[tail % QUEUE_CAP]);
    q->tail.store(++tail, std::memory_order_release);
  }
  g_times[(intptr_t)arg] = run_time{now_ns() - t0, (uint64_t)steps};
  return nullptr;
}

void *wl_consumer(void *arg) {
  intptr_t k = (intptr_t)arg / 2;
  spsc_queue *q = &g_queues[k];
  long steps = g_steps;
  volatile unsigned sink = 0;
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  uint64_t head = 0;
  for (long i = 0; i < steps; i++) {
    int spins = 0;
    while (q->tail.load(std::memory_order_acquire) == head) pause_briefly(&spins);
    consume_one(q->items[head % QUEUE_CAP], &sink);
    q->head.store(++head, std::memory_order_release);
  }
  g_times[(intptr_t)arg] = run_time{now_ns() - t0, (uint64_t)steps};
  return nullptr;
}

// Threads 2k and 2k+1 are producer and consumer of pair k.
void *wl_cross_pair(void *arg) {
  return ((intptr_t)arg % 2 == 0 ? wl_producer : wl_consumer)(arg);
}

void *wl_cross_alone(void *) {
  spsc_queue *q = &g_queues[0];
  long steps = g_steps;
  volatile unsigned sink = 0;
  rng r = rng_for(g_opt.start, 0);
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long done = 0; done < steps;) {
    long batch = steps - done < (long)QUEUE_CAP ? steps - done : (long)QUEUE_CAP;
    for (long i = 0; i < batch; i++)
      produce_one(&r, (uint64_t)(done + i) * 7, &q->items[i]);
    for (long i = 0; i < batch; i++) consume_one(q->items[i], &sink);
    done += batch;
  }
  g_times[0] = run_time{now_ns() - t0, 2 * (uint64_t)steps};
  return nullptr;
}

// ------------------------------------------------------------------ churn --
//
// A server-like load. Each thread works on an array of live blocks and
// replaces a random slot per operation (release the old block, allocate a new
// one of a mostly small size, write it). Every CHURN_HANDOFF operations it
// swaps its array for the one waiting in the exchange slot, so blocks are
// released by threads that did not allocate them. The run has CHURN_ROUNDS
// rounds; each round starts fresh threads, which take over the arrays the
// previous round's threads left, so blocks outlive the threads that
// allocated them.

enum { CHURN_SLOTS = 1024, CHURN_HANDOFF = 512, CHURN_ROUNDS = 4 };

struct churn_slot {
  unsigned char *p;
  uint32_t n;
  uint32_t unused;
  uint64_t tag;
};

struct churn_array {
  churn_slot slots[CHURN_SLOTS];
};

churn_array **g_arrays;  // the array each thread index resumes with
std::atomic<churn_array *> g_exchange;  // never null while workers run
int g_round;

size_t churn_size(rng *r) {
  uint32_t pick = next(r) % 100;
  if (pick < 80) return 16 + next(r) % 240;
  if (pick < 95) return 256 + next(r) % 3840;
  return 4096 + next(r) % 28672;
}

void churn_write(unsigned char *p, size_t n, uint64_t tag) {
  if (g_opt.check) {
    fill_pattern(p, 0, n < 64 ? n : 64, tag);
    p[n - 1] = pat(tag, n - 1);
  } else {
    memcpy(p, &tag, sizeof tag);  // sizes start at 16
    p[n - 1] = (unsigned char)tag;
  }
}

void churn_verify(const churn_slot &s) {
  if (!g_opt.check) return;
  verify_pattern(s.p, 0, s.n < 64 ? s.n : 64, s.tag);
  check_byte(s.p, s.n - 1, pat(s.tag, s.n - 1));
}

void *wl_churn(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_steps / CHURN_ROUNDS;
  int round = g_round;
  churn_array *mine = g_arrays[id];
  rng r = rng_for(g_opt.start, (uint64_t)(round * MAX_THREADS + id));
  uint64_t tag_base = ((uint64_t)round << 48) | ((uint64_t)id << 32);
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long i = 0; i < steps; i++) {
    churn_slot *s = &mine->slots[next(&r) % CHURN_SLOTS];
    if (s->p != nullptr) {
      churn_verify(*s);
      WL_FREE(s->p);
    }
    size_t n = churn_size(&r);
    s->p = (unsigned char *)alloc_or_die(n);
    s->n = (uint32_t)n;
    s->tag = tag_base | (uint64_t)i;
    churn_write(s->p, n, s->tag);
    if ((i + 1) % CHURN_HANDOFF == 0)
      mine = g_exchange.exchange(mine, std::memory_order_acq_rel);
  }
  uint64_t ns = now_ns() - t0;
  g_arrays[id] = mine;
  g_times[round * g_opt.threads + id] = run_time{ns, (uint64_t)steps};
  return nullptr;
}

void churn_release_all(int threads) {
  for (int a = 0; a <= threads; a++) {
    churn_array *arr = a < threads ? g_arrays[a] : g_exchange.load();
    for (churn_slot &s : arr->slots) {
      if (s.p == nullptr) continue;
      churn_verify(s);
      WL_FREE(s.p);
      s.p = nullptr;
    }
  }
}

// ---------------------------------------------------------------- realloc --
//
// Each thread keeps REALLOC_BUFFERS buffers and walks each one's size up by
// about a quarter per step to REALLOC_MAX, then down by about a fifth per
// step to REALLOC_MIN, and so on, so the walk crosses every size path of
// every allocator (small, page spans, own mappings). Each step writes the
// last byte and one byte per 4 KiB of the grown part.

enum : size_t {
  REALLOC_BUFFERS = 4,
  REALLOC_MIN = 8,
  REALLOC_MAX = 3u << 20,
};

struct realloc_buffer {
  unsigned char *p;
  size_t n;
  int up;
  uint64_t tag;
};

void realloc_write(realloc_buffer *b, size_t from, size_t to) {
  if (g_opt.check) {
    fill_pattern(b->p, from, to, b->tag);
    return;
  }
  for (size_t j = from; j < to; j += 4096) b->p[j] = (unsigned char)j;
  b->p[to - 1] = (unsigned char)to;
}

void *wl_realloc(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_steps;
  rng r = rng_for(g_opt.start, (uint64_t)id);
  realloc_buffer bufs[REALLOC_BUFFERS];
  for (size_t k = 0; k < REALLOC_BUFFERS; k++) {
    size_t n = (size_t)16 << (5 * k);  // 16 B, 512 B, 16 KiB, 512 KiB
    bufs[k] = realloc_buffer{(unsigned char *)alloc_or_die(n), n, (int)(k % 2 == 0),
                             (uint64_t)id * 16 + k};
    realloc_write(&bufs[k], 0, n);
  }
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long i = 0; i < steps; i++) {
    realloc_buffer *b = &bufs[next(&r) % REALLOC_BUFFERS];
    size_t n = b->n;
    if (b->up && n + n / 4 + 64 > REALLOC_MAX) b->up = 0;
    if (!b->up && n - n / 5 < REALLOC_MIN + 8) b->up = 1;
    size_t m = b->up ? n + n / 4 + 1 + next(&r) % 64 : n - n / 5 - next(&r) % 8u;
    unsigned char *q = (unsigned char *)WL_REALLOC(b->p, m);
    if (q == nullptr) die("reallocation failed");
    b->p = q;
    b->n = m;
    if (g_opt.check) verify_pattern(q, 0, m < n ? m : n, b->tag);
    if (m > n) realloc_write(b, n, m);
  }
  uint64_t ns = now_ns() - t0;
  for (realloc_buffer &b : bufs) {
    if (g_opt.check) verify_pattern(b.p, 0, b.n, b.tag);
    WL_FREE(b.p);
  }
  g_times[id] = run_time{ns, (uint64_t)steps};
  return nullptr;
}

// ------------------------------------------------------------------ large --
//
// Each thread keeps LARGE_SLOTS blocks of 4 KiB to 4 MiB (log-uniform) and
// replaces a random one per operation, writing one byte per 4 KiB page of the
// new block, so that resident memory is what the blocks really cost.

enum { LARGE_SLOTS = 8 };

void large_write(unsigned char *p, size_t n, uint64_t tag) {
  for (size_t j = 0; j < n; j += 4096) p[j] = pat(tag, j);
  p[n - 1] = pat(tag, n - 1);
}

void large_verify(const unsigned char *p, size_t n, uint64_t tag) {
  if (!g_opt.check) return;
  for (size_t j = 0; j < n; j += 4096) check_byte(p, j, pat(tag, j));
  check_byte(p, n - 1, pat(tag, n - 1));
}

void *wl_large(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_steps;
  rng r = rng_for(g_opt.start, (uint64_t)id);
  unsigned char *blocks[LARGE_SLOTS] = {};
  size_t sizes[LARGE_SLOTS] = {};
  uint64_t tags[LARGE_SLOTS] = {};
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long i = 0; i < steps; i++) {
    uint32_t k = next(&r) % LARGE_SLOTS;
    if (blocks[k] != nullptr) {
      large_verify(blocks[k], sizes[k], tags[k]);
      WL_FREE(blocks[k]);
    }
    size_t base = (size_t)4096 << (next(&r) % 10);  // 4 KiB .. 2 MiB
    size_t n = base + next(&r) % (base + 1);         // .. 4 MiB
    blocks[k] = (unsigned char *)alloc_or_die(n);
    sizes[k] = n;
    tags[k] = (uint64_t)i * 64 + (uint64_t)id;
    large_write(blocks[k], n, tags[k]);
  }
  uint64_t ns = now_ns() - t0;
  for (int k = 0; k < LARGE_SLOTS; k++) {
    if (blocks[k] == nullptr) continue;
    large_verify(blocks[k], sizes[k], tags[k]);
    WL_FREE(blocks[k]);
  }
  g_times[id] = run_time{ns, (uint64_t)steps};
  return nullptr;
}

// ---------------------------------------------------------------- running --

struct workload {
  const char *name;
  long default_ops;  // per thread
  const char *what;
};

const workload kWorkloads[] = {
    {"driver", 50000, "the driver's step loop, shared rand()"},
    {"local-rng", 50000, "the driver's loop with a per-thread generator"},
    {"touch", 50000, "local-rng with every block written once"},
    {"cross-thread", 100000, "producers allocate, consumers release (pairs)"},
    {"churn", 200000, "live arrays, random replacement, hand-offs, new threads"},
    {"realloc", 2000, "buffers grown and shrunk across all size paths"},
    {"large", 2000, "blocks of 4 KiB to 4 MiB, one byte per page written"},
};

void usage() {
  fputs("usage: <program> WORKLOAD THREADS [OPS] [--start N] [--check]\n"
        "       <program> --list | --where\n"
        "workloads:\n", stderr);
  for (const workload &w : kWorkloads)
    fprintf(stderr, "  %-13s %s (default %ld ops per thread)\n", w.name, w.what,
            w.default_ops);
  exit(2);
}

bool parse_number(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Runs the selected workload; returns the wall time of the timed part in ns.
// Sets the number of threads really used through *used.
uint64_t run_workload(const char *name, int threads, int *used) {
  int t = threads;
  g_times = (run_time *)harness_map(sizeof(run_time) * MAX_THREADS * CHURN_ROUNDS);
  g_runs = t;
  *used = t;
  uint64_t t0 = now_ns();
  if (strcmp(name, "driver") == 0) {
    srand((unsigned)g_opt.start);
    run_threads(t, wl_driver);
  } else if (strcmp(name, "local-rng") == 0) {
    run_threads(t, wl_local_rng);
  } else if (strcmp(name, "touch") == 0) {
    if (g_opt.check) g_kept = (void **)harness_map(sizeof(void *) * (size_t)(t * g_steps));
    run_threads(t, wl_touch);
    if (g_opt.check) verify_touch(t);
  } else if (strcmp(name, "cross-thread") == 0) {
    int pairs = t / 2 > 0 ? t / 2 : 1;
    g_queues = (spsc_queue *)harness_map(sizeof(spsc_queue) * (size_t)pairs);
    if (t == 1) {
      run_threads(1, wl_cross_alone);
    } else {
      *used = g_runs = 2 * pairs;
      run_threads(2 * pairs, wl_cross_pair);
    }
  } else if (strcmp(name, "churn") == 0) {
    g_arrays = (churn_array **)harness_map(sizeof(churn_array *) * (size_t)t);
    for (int a = 0; a < t; a++)
      g_arrays[a] = (churn_array *)harness_map(sizeof(churn_array));
    g_exchange.store((churn_array *)harness_map(sizeof(churn_array)));
    for (g_round = 0; g_round < CHURN_ROUNDS; g_round++) run_threads(t, wl_churn);
    g_runs = t * CHURN_ROUNDS;
  } else if (strcmp(name, "realloc") == 0) {
    run_threads(t, wl_realloc);
  } else if (strcmp(name, "large") == 0) {
    run_threads(t, wl_large);
  } else {
    usage();
  }
  uint64_t wall = now_ns() - t0;
  if (strcmp(name, "churn") == 0) churn_release_all(t);
  return wall;
}

// Peak resident set in KiB from /proc/self/status, read without allocating.
long peak_rss_kib() {
  char buf[8192];
  int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char *at = strstr(buf, "VmHWM:");
  return at != nullptr ? strtol(at + 6, nullptr, 10) : -1;
}

void print_where() {
  Dl_info info;
  void *fn = (void *)&WL_ALLOC;
  if (dladdr(fn, &info) == 0 || info.dli_fname == nullptr)
    die("dladdr found no object for the allocation function");
  printf("allocator=%s alloc_object=%s\n", WL_NAME, info.dli_fname);
}

}  // namespace

int main(int argc, char **argv) {
  const char *pos[3] = {};
  int npos = 0;
  g_opt.start = 1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--list") == 0) {
      for (const workload &w : kWorkloads) printf("%s\n", w.name);
      return 0;
    } else if (strcmp(argv[i], "--where") == 0) {
      print_where();
      return 0;
    } else if (strcmp(argv[i], "--check") == 0) {
      g_opt.check = true;
    } else if (strcmp(argv[i], "--start") == 0 && i + 1 < argc) {
      long v;
      if (!parse_number(argv[++i], 0, 0x7fffffff, &v)) usage();
      g_opt.start = (uint64_t)v;
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      usage();
    } else if (npos < 3) {
      pos[npos++] = argv[i];
    } else {
      usage();
    }
  }
  if (npos < 2) usage();
  const workload *w = nullptr;
  for (const workload &c : kWorkloads)
    if (strcmp(c.name, pos[0]) == 0) w = &c;
  if (w == nullptr) usage();
  long threads, ops = w->default_ops;
  if (!parse_number(pos[1], 1, MAX_THREADS, &threads)) usage();
  if (npos == 3 && !parse_number(pos[2], 1, 1000000000, &ops)) usage();
  if (strcmp(w->name, "churn") == 0 && ops < CHURN_ROUNDS) ops = CHURN_ROUNDS;
  g_opt.workload = w->name;
  g_opt.threads = (int)threads;
  g_opt.ops = ops;
  g_steps = ops;

  WL_FREE(alloc_or_die(64));  // process-wide set-up, outside the timing
  int used = 0;
  uint64_t wall = run_workload(w->name, (int)threads, &used);

  // Mean over worker runs of each run's time per operation.
  double sum = 0;
  uint64_t total_ops = 0;
  for (int i = 0; i < g_runs; i++) {
    if (g_times[i].ops > 0) sum += (double)g_times[i].ns / (double)g_times[i].ops;
    total_ops += g_times[i].ops;
  }
  printf("workload=%s allocator=%s threads=%d ops=%llu ns_per_op=%.2f "
         "peak_rss_kib=%ld wall_ms=%.2f%s\n",
         w->name, WL_NAME, used, (unsigned long long)total_ops,
         g_runs > 0 ? sum / g_runs : 0.0, peak_rss_kib(), (double)wall / 1e6,
         g_opt.check ? (g_bad.load() ? " check=failed" : " check=ok") : "");
  if (g_bad.load() != 0) {
    fprintf(stderr, "%llu blocks changed while live\n",
            (unsigned long long)g_bad.load());
    return 3;
  }
  return 0;
}
