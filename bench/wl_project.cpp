// The project's own seven workloads: the driver's loop and two variants of
// it, producer/consumer pairs, a server-like churn, realloc walks and large
// blocks. Each keeps the shape the suite has always measured, so results stay
// comparable from run to run of the suite.
#include <stdlib.h>
#include <string.h>

#include "wl_harness.h"

namespace wl {
namespace {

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

void churn_write(unsigned char *p, size_t n, uint64_t tag) { mark_block(p, n, tag); }

void churn_verify(const churn_slot &s) {
  if (g_opt.check) verify_mark(s.p, s.n, s.tag);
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

// --------------------------------------------------------------- running --

uint64_t run_driver(int t) {
  g_steps = g_opt.ops;
  srand((unsigned)g_opt.start);
  return timed_threads(t, wl_driver);
}

uint64_t run_local_rng(int t) {
  g_steps = g_opt.ops;
  return timed_threads(t, wl_local_rng);
}

uint64_t run_touch(int t) {
  g_steps = g_opt.ops;
  if (g_opt.check) g_kept = (void **)harness_map(sizeof(void *) * (size_t)(t * g_steps));
  uint64_t t0 = now_ns();
  run_threads(t, wl_touch);
  uint64_t wall = now_ns() - t0;
  if (g_opt.check) verify_touch(t);
  return wall;
}

uint64_t run_cross(int t) {
  g_steps = g_opt.ops;
  int pairs = t / 2 > 0 ? t / 2 : 1;
  g_queues = (spsc_queue *)harness_table(sizeof(spsc_queue) * (size_t)pairs);
  uint64_t t0 = now_ns();
  if (t == 1) {
    run_threads(1, wl_cross_alone);
  } else {
    g_used = g_runs = 2 * pairs;
    run_threads(2 * pairs, wl_cross_pair);
  }
  return now_ns() - t0;
}

uint64_t run_churn(int t) {
  g_steps = g_opt.ops < (long)CHURN_ROUNDS ? (long)CHURN_ROUNDS : g_opt.ops;
  g_arrays = (churn_array **)harness_map(sizeof(churn_array *) * (size_t)t);
  for (int a = 0; a < t; a++) g_arrays[a] = (churn_array *)harness_table(sizeof(churn_array));
  g_exchange.store((churn_array *)harness_table(sizeof(churn_array)));
  uint64_t t0 = now_ns();
  for (g_round = 0; g_round < CHURN_ROUNDS; g_round++) run_threads(t, wl_churn);
  uint64_t wall = now_ns() - t0;
  g_runs = t * CHURN_ROUNDS;
  churn_release_all(t);
  return wall;
}

uint64_t run_realloc(int t) {
  g_steps = g_opt.ops;
  return timed_threads(t, wl_realloc);
}

uint64_t run_large(int t) {
  g_steps = g_opt.ops;
  return timed_threads(t, wl_large);
}

}  // namespace

const workload kProjectWorkloads[] = {
    {"driver", 50000, "the driver's step loop, shared rand()", nullptr, run_driver},
    {"local-rng", 50000, "the driver's loop with a per-thread generator", nullptr,
     run_local_rng},
    {"touch", 50000, "local-rng with every block written once", nullptr, run_touch},
    {"cross-thread", 100000, "producers allocate, consumers release (pairs)", nullptr,
     run_cross},
    {"churn", 200000, "live arrays, random replacement, hand-offs, new threads", nullptr,
     run_churn},
    {"realloc", 2000, "buffers grown and shrunk across all size paths", nullptr, run_realloc},
    {"large", 2000, "blocks of 4 KiB to 4 MiB, one byte per page written", nullptr, run_large},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

}  // namespace wl
