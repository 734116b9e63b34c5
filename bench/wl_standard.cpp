// The standard allocator workloads, each written here from its published
// description, with its parameters as KEY=VALUE on the command line:
//   larson         threads replace random blocks of their set and pass the set
//                  on to a new thread (a server-like load)
//   xmalloc        producers allocate fixed-size blocks in batches that
//                  consumers release
//   generations    short-lived rounds freed at once, long-lived blocks, and
//                  survivors handed across thread generations
//   cache-scratch  blocks first allocated side by side by one thread, then
//                  released and reallocated by the threads that write them
//   cache-thrash   small blocks allocated and written by different threads
//   malloc-large   many large blocks held and replaced
//   rptest         a random linear mix of sizes, with releases passed to
//                  other threads
//   glibc-simple   allocate N blocks of one size, release them, repeat
//   glibc-thread   random replacement in a working set, sizes 1/x distributed
// Each worker records its own time and operation count; blocks carry marks
// that --check verifies before release.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wl_harness.h"

namespace wl {
namespace {

const param kEnd = {nullptr, 0, 0, 0, nullptr};

// A live block as the workloads remember it.
struct slot {
  unsigned char *p;
  size_t n;
  uint64_t tag;
};

void release(slot *s) {
  if (s->p == nullptr) return;
  if (g_opt.check) verify_mark(s->p, s->n, s->tag);
  WL_FREE(s->p);
  s->p = nullptr;
}

void release_all(slot *s, long n) {
  for (long k = 0; k < n; k++) release(&s[k]);
}

// The workloads with a size range refuse one that is empty.
void need_range(const char *workload) {
  if (param_value("max") < param_value("min")) {
    fprintf(stderr, "%s: max below min\n", workload);
    exit(1);
  }
}

void fill(slot *s, size_t n, uint64_t tag) {
  s->p = (unsigned char *)alloc_or_die(n);
  s->n = n;
  s->tag = tag;
  mark_block(s->p, n, tag);
}

// Blocks handed between threads through a shared slot carry their size and
// tag in their first 16 bytes (so only blocks of more than 16 bytes travel);
// the rest of the mark stays as it was written.
enum { CARRIED = 16 };

void carry(const slot &s) {
  uint64_t head[2] = {(uint64_t)s.n, s.tag};
  memcpy(s.p, head, sizeof head);
}

void release_carried(unsigned char *p) {
  if (p == nullptr) return;
  if (g_opt.check) {
    uint64_t head[2];
    memcpy(head, p, sizeof head);
    size_t n = (size_t)head[0];
    verify_pattern(p, CARRIED, n < 64 ? n : 64, head[1]);
    check_byte(p, n - 1, pat(head[1], n - 1));
  }
  WL_FREE(p);
}

// Frees whatever is left in a table of shared slots.
void drain(std::atomic<unsigned char *> *slots, long n) {
  for (long i = 0; i < n; i++) release_carried(slots[i].exchange(nullptr));
}

long at_least_one(long v) { return v > 0 ? v : 1; }

// ----------------------------------------------------------------- larson --
//
// Each of the thread slots owns a set of blocks, allocated up front by the
// main thread. A thread replaces random blocks of its set (release, then a
// new block of a uniform size in [min, max]) for its share of the
// operations, then starts the next thread of its slot, which takes the set
// over, and ends. So blocks are released by threads that did not allocate
// them, and outlive the threads that did.

const param kLarsonParams[] = {
    {"min", 8, 1, 1 << 24, "smallest block, bytes"},
    {"max", 1000, 1, 1 << 24, "largest block, bytes"},
    {"blocks", 1000, 1, 1 << 20, "blocks in each thread's set"},
    {"gens", 4, 1, 64, "threads each set passes through in turn"},
    kEnd};

struct larson_chain {
  slot *set;
  long blocks;
  int index;
  int gen;
  rng r;
  pthread_t tids[64];
};

size_t g_min, g_max;
long g_per_gen;
int g_gens;

void *larson_worker(void *arg) {
  larson_chain *c = (larson_chain *)arg;
  if (c->gen == 0) pthread_barrier_wait(&g_barrier);
  int gen = c->gen;
  rng r = c->r;
  uint64_t tag_base = ((uint64_t)gen << 48) | ((uint64_t)c->index << 32);
  uint64_t t0 = now_ns();
  for (long i = 0; i < g_per_gen; i++) {
    slot *s = &c->set[next(&r) % c->blocks];
    release(s);
    fill(s, uniform(&r, g_min, g_max), tag_base | (uint64_t)i);
  }
  g_times[gen * g_opt.threads + c->index] = run_time{now_ns() - t0, (uint64_t)g_per_gen};
  c->r = r;
  if (gen + 1 < g_gens) {
    c->gen = gen + 1;
    // The successor reads the chain only after this thread's last write to
    // it; its thread id is read by the main thread after joining this one.
    pthread_t next_tid;
    if (pthread_create(&next_tid, nullptr, larson_worker, c) != 0) die("pthread_create failed");
    c->tids[gen + 1] = next_tid;
  }
  return nullptr;
}

uint64_t run_larson(int t) {
  need_range("larson");
  g_min = (size_t)param_value("min");
  g_max = (size_t)param_value("max");
  g_gens = (int)param_value("gens");
  g_per_gen = at_least_one(g_opt.ops / g_gens);
  long blocks = param_value("blocks");
  larson_chain *chains = (larson_chain *)harness_map(sizeof(larson_chain) * (size_t)t);
  for (int i = 0; i < t; i++) {
    larson_chain *c = &chains[i];
    c->set = (slot *)harness_map(sizeof(slot) * (size_t)blocks);
    c->blocks = blocks;
    c->index = i;
    c->r = rng_for(g_opt.start, (uint64_t)i);
    for (long k = 0; k < blocks; k++)
      fill(&c->set[k], uniform(&c->r, g_min, g_max), ((uint64_t)0xFF << 48) | (uint64_t)k);
  }
  if (pthread_barrier_init(&g_barrier, nullptr, (unsigned)t) != 0) die("barrier failed");
  uint64_t t0 = now_ns();
  for (int i = 0; i < t; i++)
    if (pthread_create(&chains[i].tids[0], nullptr, larson_worker, &chains[i]) != 0)
      die("pthread_create failed");
  for (int i = 0; i < t; i++)
    for (int g = 0; g < g_gens; g++) pthread_join(chains[i].tids[g], nullptr);
  uint64_t wall = now_ns() - t0;
  pthread_barrier_destroy(&g_barrier);
  g_runs = t * g_gens;
  for (int i = 0; i < t; i++) release_all(chains[i].set, blocks);
  return wall;
}

// ---------------------------------------------------------------- xmalloc --
//
// Half of the threads (rounded down, at least one) produce: they allocate
// blocks of one size, write them, and push them in batches onto a shared
// queue of at most `queue` batches; the others consume: they pop batches and
// release every block. A producer counts its allocations, a consumer its
// releases. One thread alone fills a batch and releases it, in turn.

const param kXmallocParams[] = {
    {"size", 64, 1, 1 << 24, "block size, bytes"},
    {"batch", 256, 1, 1 << 16, "blocks per batch"},
    {"queue", 64, 1, 1 << 16, "batches waiting at most"},
    kEnd};

struct xm_batch {
  xm_batch *link;  // in the pool of empty batches
  long count;
  uint64_t tag0;  // tag of the first block; the others follow on
  unsigned char *items[1];
};

struct xm_shared {
  pthread_mutex_t lock;
  pthread_cond_t filled, emptied;
  xm_batch **ring;
  long cap, head, count;
  xm_batch *pool;
  int producers_left;
};

xm_shared g_xm;
size_t g_xm_size;
long g_xm_batch;
int g_producers;

xm_batch *xm_take_empty() {
  pthread_mutex_lock(&g_xm.lock);
  while (g_xm.pool == nullptr) pthread_cond_wait(&g_xm.emptied, &g_xm.lock);
  xm_batch *b = g_xm.pool;
  g_xm.pool = b->link;
  pthread_mutex_unlock(&g_xm.lock);
  return b;
}

void xm_fill(xm_batch *b, long count, uint64_t tag0) {
  b->count = count;
  b->tag0 = tag0;
  for (long j = 0; j < count; j++) {
    b->items[j] = (unsigned char *)alloc_or_die(g_xm_size);
    mark_block(b->items[j], g_xm_size, tag0 + (uint64_t)j);
  }
}

void xm_empty(xm_batch *b) {
  for (long j = 0; j < b->count; j++) {
    if (g_opt.check) verify_mark(b->items[j], g_xm_size, b->tag0 + (uint64_t)j);
    WL_FREE(b->items[j]);
  }
}

void *xm_producer(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_opt.ops;
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long done = 0; done < steps;) {
    long count = steps - done < g_xm_batch ? steps - done : g_xm_batch;
    xm_batch *b = xm_take_empty();
    xm_fill(b, count, ((uint64_t)id << 40) | (uint64_t)done);
    done += count;
    pthread_mutex_lock(&g_xm.lock);
    while (g_xm.count == g_xm.cap) pthread_cond_wait(&g_xm.emptied, &g_xm.lock);
    g_xm.ring[(g_xm.head + g_xm.count++) % g_xm.cap] = b;
    pthread_cond_signal(&g_xm.filled);
    pthread_mutex_unlock(&g_xm.lock);
  }
  g_times[id] = run_time{now_ns() - t0, (uint64_t)steps};
  pthread_mutex_lock(&g_xm.lock);
  if (--g_xm.producers_left == 0) pthread_cond_broadcast(&g_xm.filled);
  pthread_mutex_unlock(&g_xm.lock);
  return nullptr;
}

void *xm_consumer(void *arg) {
  intptr_t id = (intptr_t)arg;
  uint64_t freed = 0;
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (;;) {
    pthread_mutex_lock(&g_xm.lock);
    while (g_xm.count == 0 && g_xm.producers_left > 0)
      pthread_cond_wait(&g_xm.filled, &g_xm.lock);
    if (g_xm.count == 0) {
      pthread_mutex_unlock(&g_xm.lock);
      break;
    }
    xm_batch *b = g_xm.ring[g_xm.head];
    g_xm.head = (g_xm.head + 1) % g_xm.cap;
    g_xm.count--;
    pthread_mutex_unlock(&g_xm.lock);
    xm_empty(b);
    freed += (uint64_t)b->count;
    pthread_mutex_lock(&g_xm.lock);
    b->link = g_xm.pool;
    g_xm.pool = b;
    pthread_cond_broadcast(&g_xm.emptied);
    pthread_mutex_unlock(&g_xm.lock);
  }
  g_times[id] = run_time{now_ns() - t0, freed};
  return nullptr;
}

void *xm_worker(void *arg) {
  return ((intptr_t)arg < g_producers ? xm_producer : xm_consumer)(arg);
}

void *xm_alone(void *) {
  long steps = g_opt.ops;
  xm_batch *b = g_xm.pool;
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long done = 0; done < steps;) {
    long count = steps - done < g_xm_batch ? steps - done : g_xm_batch;
    xm_fill(b, count, (uint64_t)done);
    xm_empty(b);
    done += count;
  }
  g_times[0] = run_time{now_ns() - t0, 2 * (uint64_t)steps};
  return nullptr;
}

uint64_t run_xmalloc(int t) {
  g_xm_size = (size_t)param_value("size");
  g_xm_batch = param_value("batch");
  g_xm.cap = param_value("queue");
  g_producers = t == 1 ? 1 : t / 2;
  pthread_mutex_init(&g_xm.lock, nullptr);
  pthread_cond_init(&g_xm.filled, nullptr);
  pthread_cond_init(&g_xm.emptied, nullptr);
  g_xm.ring = (xm_batch **)harness_table(sizeof(xm_batch *) * (size_t)g_xm.cap);
  g_xm.producers_left = g_producers;
  // Every batch is in the queue, in the pool, or held by one thread.
  long batches = g_xm.cap + t;
  size_t bytes = sizeof(xm_batch) + sizeof(unsigned char *) * (size_t)g_xm_batch;
  unsigned char *pool = (unsigned char *)harness_table(bytes * (size_t)batches);
  for (long i = 0; i < batches; i++) {
    xm_batch *b = (xm_batch *)(pool + bytes * (size_t)i);
    b->link = g_xm.pool;
    g_xm.pool = b;
  }
  uint64_t t0 = now_ns();
  run_threads(t, t == 1 ? xm_alone : xm_worker);
  return now_ns() - t0;
}

// ------------------------------------------------------------ generations --
//
// `gens` generations of threads run one after another. A thread allocates in
// rounds of `batch` blocks (70 % of 8-128 bytes, 25 % up to 2 KiB, 5 % up to
// 32 KiB), writes each, then keeps `keep` % of the round in its ring of
// `live` long-lived blocks (releasing the block the ring pushes out), puts
// `move` % into random slots of a table shared by all threads and all
// generations (releasing what it finds there: a block of another thread,
// often of an earlier generation), and releases the rest at once. At its end
// it releases its ring; the shared table carries survivors on.

const param kGenerationsParams[] = {
    {"gens", 4, 1, 64, "thread generations, one after another"},
    {"batch", 1000, 1, 1 << 20, "blocks allocated per round"},
    {"keep", 10, 0, 100, "percent of a round kept long"},
    {"live", 2000, 1, 1 << 22, "long-lived blocks each thread keeps"},
    {"move", 2, 0, 100, "percent of a round put into the shared table"},
    {"transfer", 1000, 1, 1 << 22, "slots of the shared table"},
    kEnd};

struct gen_thread {
  slot *round;
  slot *ring;
};

gen_thread *g_gen_threads;
std::atomic<unsigned char *> *g_transfer;
int g_gen;

size_t generations_size(rng *r) {
  uint32_t pick = next(r) % 100;
  if (pick < 70) return uniform(r, 8, 128);
  if (pick < 95) return uniform(r, 129, 2048);
  return uniform(r, 2049, 32768);
}

void *generations_worker(void *arg) {
  intptr_t id = (intptr_t)arg;
  int gen = g_gen;
  long steps = at_least_one(g_opt.ops / g_gens);
  long batch = param_value("batch"), live = param_value("live"), transfer = param_value("transfer");
  uint32_t keep = (uint32_t)param_value("keep"), move = (uint32_t)param_value("move");
  gen_thread *me = &g_gen_threads[id];
  rng r = rng_for(g_opt.start, (uint64_t)(gen * MAX_THREADS + id));
  uint64_t tag_base = ((uint64_t)gen << 48) | ((uint64_t)id << 32);
  long ring_at = 0;
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long done = 0; done < steps;) {
    long m = steps - done < batch ? steps - done : batch;
    for (long j = 0; j < m; j++)
      fill(&me->round[j], generations_size(&r), tag_base | (uint64_t)(done + j));
    for (long j = 0; j < m; j++) {
      slot *s = &me->round[j];
      uint32_t u = next(&r) % 100;
      if (u < keep) {
        slot *home = &me->ring[ring_at];
        ring_at = (ring_at + 1) % live;
        release(home);
        *home = *s;
        s->p = nullptr;
      } else if (u < keep + move && s->n > CARRIED) {
        carry(*s);
        release_carried(g_transfer[next(&r) % transfer].exchange(s->p));
        s->p = nullptr;
      }
    }
    for (long j = 0; j < m; j++) release(&me->round[j]);
    done += m;
  }
  release_all(me->ring, live);
  g_times[gen * g_opt.threads + id] = run_time{now_ns() - t0, (uint64_t)steps};
  return nullptr;
}

uint64_t run_generations(int t) {
  g_gens = (int)param_value("gens");
  long batch = param_value("batch"), live = param_value("live"), transfer = param_value("transfer");
  g_gen_threads = (gen_thread *)harness_map(sizeof(gen_thread) * (size_t)t);
  for (int i = 0; i < t; i++) {
    g_gen_threads[i].round = (slot *)harness_table(sizeof(slot) * (size_t)batch);
    g_gen_threads[i].ring = (slot *)harness_table(sizeof(slot) * (size_t)live);
  }
  g_transfer = (std::atomic<unsigned char *> *)harness_table(sizeof(void *) * (size_t)transfer);
  uint64_t t0 = now_ns();
  for (g_gen = 0; g_gen < g_gens; g_gen++) run_threads(t, generations_worker);
  uint64_t wall = now_ns() - t0;
  g_runs = t * g_gens;
  drain(g_transfer, transfer);
  return wall;
}

// --------------------------------------------- cache-scratch, cache-thrash --
//
// Each operation allocates a block of `size` bytes, writes every byte of it
// `writes` times, and releases it. In cache-thrash each thread starts on its
// own; an allocator that hands small blocks of different threads out of one
// cache line makes their writes fight over it. In cache-scratch the main
// thread first allocates one block per thread, side by side, and each thread
// starts by releasing its own: an allocator that hands that block back to
// the same thread keeps the threads sharing the line.

const param kCacheParams[] = {
    {"size", 8, 1, 1 << 16, "block size, bytes"},
    {"writes", 1000, 1, 1 << 24, "writes of every byte per block"},
    kEnd};

unsigned char **g_scratch;  // cache-scratch: the main thread's block per thread

void *cache_worker(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_opt.ops;
  size_t size = (size_t)param_value("size");
  long writes = param_value("writes");
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  if (g_scratch != nullptr) WL_FREE(g_scratch[id]);
  for (long i = 0; i < steps; i++) {
    volatile unsigned char *p = (unsigned char *)alloc_or_die(size);
    for (long w = 0; w < writes; w++)
      for (size_t j = 0; j < size; j++) p[j] = (unsigned char)(p[j] + 1);
    WL_FREE((void *)p);
  }
  g_times[id] = run_time{now_ns() - t0, (uint64_t)steps};
  return nullptr;
}

uint64_t run_cache_thrash(int t) {
  g_scratch = nullptr;
  return timed_threads(t, cache_worker);
}

uint64_t run_cache_scratch(int t) {
  g_scratch = (unsigned char **)harness_map(sizeof(unsigned char *) * (size_t)t);
  for (int i = 0; i < t; i++) g_scratch[i] = (unsigned char *)alloc_or_die((size_t)param_value("size"));
  return timed_threads(t, cache_worker);
}

// ----------------------------------------------------------- malloc-large --
//
// Each thread keeps `slots` blocks of a uniform size in [min, max] and
// replaces a random one per operation, writing one byte every `stride` bytes
// of the new block (and its last byte), so that resident memory is what the
// blocks cost.

const param kMallocLargeParams[] = {
    {"min", 64 << 10, 1, 1L << 32, "smallest block, bytes"},
    {"max", 2 << 20, 1, 1L << 32, "largest block, bytes"},
    {"slots", 20, 1, 1 << 16, "blocks each thread holds"},
    {"stride", 4096, 1, 1L << 32, "bytes between written bytes"},
    kEnd};

void large_mark(const slot &s, size_t stride) {
  for (size_t j = 0; j < s.n; j += stride) s.p[j] = pat(s.tag, j);
  s.p[s.n - 1] = pat(s.tag, s.n - 1);
}

void large_release(slot *s, size_t stride) {
  if (s->p == nullptr) return;
  if (g_opt.check) {
    for (size_t j = 0; j < s->n; j += stride) check_byte(s->p, j, pat(s->tag, j));
    check_byte(s->p, s->n - 1, pat(s->tag, s->n - 1));
  }
  WL_FREE(s->p);
  s->p = nullptr;
}

void *malloc_large_worker(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_opt.ops, slots = param_value("slots");
  size_t lo = (size_t)param_value("min"), hi = (size_t)param_value("max"), stride = (size_t)param_value("stride");
  slot *held = (slot *)harness_table(sizeof(slot) * (size_t)slots);
  rng r = rng_for(g_opt.start, (uint64_t)id);
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long i = 0; i < steps; i++) {
    slot *s = &held[next(&r) % slots];
    large_release(s, stride);
    s->n = uniform(&r, lo, hi);
    s->p = (unsigned char *)alloc_or_die(s->n);
    s->tag = ((uint64_t)id << 40) | (uint64_t)i;
    large_mark(*s, stride);
  }
  uint64_t ns = now_ns() - t0;
  for (long k = 0; k < slots; k++) large_release(&held[k], stride);
  g_times[id] = run_time{ns, (uint64_t)steps};
  return nullptr;
}

uint64_t run_malloc_large(int t) {
  need_range("malloc-large");
  return timed_threads(t, malloc_large_worker);
}

// ----------------------------------------------------------------- rptest --
//
// Each thread keeps `live` slots. Per round it first releases what other
// threads passed to it, then replaces `batch` random slots: the old block is
// released, or with `cross` % chance passed to a random other thread (through
// a random slot of that thread's inbox; whatever sat in that slot is
// released here); the new block has a uniform size in [min, max].

const param kRptestParams[] = {
    {"min", 8, 1, 1 << 24, "smallest block, bytes"},
    {"max", 16000, 1, 1 << 24, "largest block, bytes"},
    {"live", 1000, 1, 1 << 22, "blocks each thread keeps"},
    {"batch", 100, 1, 1 << 22, "replacements per round"},
    {"cross", 10, 0, 100, "percent of releases passed to another thread"},
    kEnd};

enum { INBOX = 256 };

std::atomic<unsigned char *> *g_inboxes;  // INBOX slots per thread

void *rptest_worker(void *arg) {
  intptr_t id = (intptr_t)arg;
  int t = g_opt.threads;
  long steps = g_opt.ops, live = param_value("live"), batch = param_value("batch");
  size_t lo = (size_t)param_value("min"), hi = (size_t)param_value("max");
  uint32_t cross = t > 1 ? (uint32_t)param_value("cross") : 0;
  slot *mine = (slot *)harness_table(sizeof(slot) * (size_t)live);
  rng r = rng_for(g_opt.start, (uint64_t)id);
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long done = 0; done < steps;) {
    drain(g_inboxes + id * INBOX, INBOX);
    long m = steps - done < batch ? steps - done : batch;
    for (long j = 0; j < m; j++) {
      slot *s = &mine[next(&r) % live];
      if (s->p != nullptr && s->n > CARRIED && next(&r) % 100 < cross) {
        long to = (id + 1 + (long)(next(&r) % (uint32_t)(t - 1))) % t;
        carry(*s);
        release_carried(g_inboxes[to * INBOX + next(&r) % INBOX].exchange(s->p));
        s->p = nullptr;
      }
      release(s);
      fill(s, uniform(&r, lo, hi), ((uint64_t)id << 40) | (uint64_t)(done + j));
    }
    done += m;
  }
  uint64_t ns = now_ns() - t0;
  release_all(mine, live);
  g_times[id] = run_time{ns, (uint64_t)steps};
  return nullptr;
}

uint64_t run_rptest(int t) {
  need_range("rptest");
  g_inboxes = (std::atomic<unsigned char *> *)harness_table(sizeof(void *) * INBOX * (size_t)t);
  uint64_t t0 = now_ns();
  run_threads(t, rptest_worker);
  uint64_t wall = now_ns() - t0;
  drain(g_inboxes, (long)INBOX * t);
  return wall;
}

// ----------------------------------------------------------- glibc-simple --
//
// Each thread allocates `count` blocks of `size` bytes and then releases them
// all, again and again; with size 0 and count 0 it goes through every pair of
// the sizes 16, 256, 1024, 4096 and the counts 25, 100, 400, 1600, an equal
// share of its operations each. One operation is one allocation and its
// release. The blocks are not written (unless --check marks them).

const param kSimpleParams[] = {
    {"size", 0, 0, 1 << 24, "block size, bytes (0: 16, 256, 1024, 4096 in turn)"},
    {"count", 0, 0, 1 << 16, "blocks held at once (0: 25, 100, 400, 1600 in turn)"},
    kEnd};

void *simple_worker(void *arg) {
  intptr_t id = (intptr_t)arg;
  static const long kSizes[] = {16, 256, 1024, 4096};
  static const long kCounts[] = {25, 100, 400, 1600};
  long size = param_value("size"), count = param_value("count");
  const long *sizes = size ? &size : kSizes, *counts = count ? &count : kCounts;
  int nsizes = size ? 1 : 4, ncounts = count ? 1 : 4;
  long most = count ? count : 1600;
  unsigned char **held = (unsigned char **)harness_table(sizeof(unsigned char *) * (size_t)most);
  long share = at_least_one(g_opt.ops / (nsizes * ncounts));
  uint64_t ops = 0;
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (int a = 0; a < nsizes; a++) {
    for (int b = 0; b < ncounts; b++) {
      size_t n = (size_t)sizes[a];
      long c = counts[b];
      for (long rounds = at_least_one(share / c); rounds > 0; rounds--) {
        for (long j = 0; j < c; j++) {
          held[j] = (unsigned char *)alloc_or_die(n);
          if (g_opt.check) mark_block(held[j], n, (uint64_t)j);
        }
        for (long j = 0; j < c; j++) {
          if (g_opt.check) verify_mark(held[j], n, (uint64_t)j);
          WL_FREE(held[j]);
        }
        ops += (uint64_t)c;
      }
    }
  }
  g_times[id] = run_time{now_ns() - t0, ops};
  return nullptr;
}

uint64_t run_simple(int t) {
  return timed_threads(t, simple_worker);
}

// ----------------------------------------------------------- glibc-thread --
//
// Each thread keeps a working set of `slots` blocks and replaces a random
// one per operation by a block of a size between min and max drawn with
// density proportional to 1/size; each new block gets its mark written.

const param kThreadParams[] = {
    {"slots", 1024, 1, 1 << 22, "blocks in each thread's working set"},
    {"min", 4, 1, 1 << 24, "smallest block, bytes"},
    {"max", 32768, 1, 1 << 24, "largest block, bytes"},
    kEnd};

void *thread_worker(void *arg) {
  intptr_t id = (intptr_t)arg;
  long steps = g_opt.ops, slots = param_value("slots");
  size_t lo = (size_t)param_value("min"), hi = (size_t)param_value("max");
  slot *set = (slot *)harness_table(sizeof(slot) * (size_t)slots);
  rng r = rng_for(g_opt.start, (uint64_t)id);
  pthread_barrier_wait(&g_barrier);
  uint64_t t0 = now_ns();
  for (long i = 0; i < steps; i++) {
    slot *s = &set[next(&r) % slots];
    release(s);
    fill(s, log_uniform(&r, lo, hi), ((uint64_t)id << 40) | (uint64_t)i);
  }
  uint64_t ns = now_ns() - t0;
  release_all(set, slots);
  g_times[id] = run_time{ns, (uint64_t)steps};
  return nullptr;
}

uint64_t run_thread(int t) {
  need_range("glibc-thread");
  return timed_threads(t, thread_worker);
}

}  // namespace

const workload kStandardWorkloads[] = {
    {"larson", 200000, "server-like: random replacement, sets passed to new threads",
     kLarsonParams, run_larson},
    {"xmalloc", 200000, "producers allocate blocks that consumers release", kXmallocParams,
     run_xmalloc},
    {"generations", 100000, "rounds freed at once, long-lived blocks, survivors across "
     "thread generations", kGenerationsParams, run_generations},
    {"cache-scratch", 1000, "blocks first allocated side by side, then written by each thread",
     kCacheParams, run_cache_scratch},
    {"cache-thrash", 1000, "small blocks allocated and written by different threads",
     kCacheParams, run_cache_thrash},
    {"malloc-large", 2000, "large blocks held and replaced", kMallocLargeParams,
     run_malloc_large},
    {"rptest", 200000, "random linear mix of sizes, releases passed to other threads",
     kRptestParams, run_rptest},
    {"glibc-simple", 200000, "allocate N blocks of one size, release them all, repeat",
     kSimpleParams, run_simple},
    {"glibc-thread", 200000, "working set replaced at random, sizes 1/x distributed",
     kThreadParams, run_thread},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

}  // namespace wl
