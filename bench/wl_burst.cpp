// The burst workload: how much memory an allocator keeps after a peak.
//
// The threads build `live` MiB of live blocks together (sizes from
// min to max, density proportional to 1/size, every byte written), then
// release `free` % of those bytes in a random order, `remote` % of the
// released blocks by the next thread rather than by their own, and then go
// on for `ms` milliseconds replacing random live blocks by new ones (every
// byte written; a new block whose size would take what is live above what
// stayed, or more than 5 % below it, gets the size that keeps it there), so
// that what is live stays where it was. The result
// line adds what is live and what is resident after that time, and again at
// once after malloc_trim(0) where the allocator under test provides it (the
// function found must live in the same object as the allocation function;
// otherwise trim=none), both taken while every thread is still alive; and
// what is resident once the threads have ended. The timed operations are the
// replacements.
#include <dlfcn.h>
#include <string.h>

#include <cmath>

#include "wl_harness.h"

namespace wl {
namespace {

const param kBurstParams[] = {
    {"live", 1024, 1, 1 << 20, "MiB built up by all threads together"},
    {"min", 16, 1, 1L << 32, "smallest block, bytes"},
    {"max", 2 << 20, 1, 1L << 32, "largest block, bytes"},
    {"free", 90, 0, 100, "percent of the bytes released after the build"},
    {"remote", 33, 0, 100, "percent of the released blocks released by another thread"},
    {"ms", 1000, 0, 3600000, "milliseconds of replacements after the release"},
    {nullptr, 0, 0, 0, nullptr}};

struct block {
  unsigned char *p;
  size_t n;
  uint64_t tag;
};

struct burst_thread {
  block *blocks;  // built blocks; after the release, the live ones first
  long count;     // blocks in use in blocks
  long cap;
  size_t live_bytes;
  block *handoff;  // released blocks this thread leaves to the next one
  long handed;
};

burst_thread *g_burst;
size_t g_lo, g_hi;
std::atomic<long> g_rss_built{-1}, g_rss_freed{-1}, g_rss_used{-1}, g_rss_trimmed{-1};

void write_block(const block &b) {
  if (g_opt.check)
    fill_pattern(b.p, 0, b.n, b.tag);
  else
    memset(b.p, (int)(b.tag & 0xff) | 1, b.n);
}

void release_block(const block &b) {
  if (g_opt.check) verify_pattern(b.p, 0, b.n, b.tag);
  WL_FREE(b.p);
}

block new_block(size_t n, uint64_t tag) {
  block b{(unsigned char *)alloc_or_die(n), n, tag};
  write_block(b);
  return b;
}

typedef int (*trim_fn)(size_t);

// malloc_trim of the allocator under test, or null: the one the dynamic
// linker finds counts only when it lives where the allocation function does.
trim_fn allocator_trim() {
  void *trim = dlsym(RTLD_DEFAULT, "malloc_trim");
  Dl_info a, b;
  if (trim == nullptr || dladdr(trim, &a) == 0 || dladdr((void *)&WL_ALLOC, &b) == 0)
    return nullptr;
  if (a.dli_fname == nullptr || b.dli_fname == nullptr || strcmp(a.dli_fname, b.dli_fname) != 0)
    return nullptr;
  return (trim_fn)trim;
}

void *burst_worker(void *arg) {
  intptr_t id = (intptr_t)arg;
  int t = g_opt.threads;
  burst_thread *me = &g_burst[id];
  size_t share = ((size_t)param_value("live") << 20) / (size_t)t;
  uint32_t remote = t > 1 ? (uint32_t)param_value("remote") : 0;
  uint64_t deadline_ns = (uint64_t)param_value("ms") * 1000000u;
  rng r = rng_for(g_opt.start, (uint64_t)id);
  uint64_t tag = (uint64_t)id << 40;

  // Build.
  pthread_barrier_wait(&g_barrier);
  size_t built = 0;
  while (built < share && me->count < me->cap) {
    size_t n = log_uniform(&r, g_lo, g_hi);
    if (n > share - built) n = share - built;
    if (n < g_lo) break;
    me->blocks[me->count++] = new_block(n, tag++);
    built += n;
  }
  pthread_barrier_wait(&g_barrier);
  if (id == 0) g_rss_built.store(status_kib("VmRSS:"));

  // Release in a random order until the share is released; some blocks go
  // to the next thread, which releases them after everyone's own releases.
  for (long i = me->count - 1; i > 0; i--) {
    long j = (long)(next(&r) % (uint32_t)(i + 1));
    block tmp = me->blocks[i];
    me->blocks[i] = me->blocks[j];
    me->blocks[j] = tmp;
  }
  // A block that would take the released bytes past the share stays.
  size_t to_free = (size_t)((double)built * (double)param_value("free") / 100.0);
  size_t freed = 0;
  long kept = 0;
  for (long k = 0; k < me->count; k++) {
    block b = me->blocks[k];
    if (freed + b.n > to_free) {
      me->blocks[kept++] = b;
      continue;
    }
    freed += b.n;
    if (next(&r) % 100 < remote)
      me->handoff[me->handed++] = b;
    else
      release_block(b);
  }
  me->count = kept;
  me->live_bytes = built - freed;
  pthread_barrier_wait(&g_barrier);
  burst_thread *prev = &g_burst[(id + t - 1) % t];
  for (long k = 0; k < prev->handed; k++) release_block(prev->handoff[k]);
  pthread_barrier_wait(&g_barrier);
  if (id == 0) g_rss_freed.store(status_kib("VmRSS:"));

  // Use goes on: replace random live blocks for the set time, keeping what
  // is live between 95 % and 100 % of what stayed.
  size_t target = me->live_bytes;
  uint64_t ops = 0, cap = (uint64_t)g_opt.ops;
  uint64_t t0 = now_ns();
  while (me->count > 0 && ops < cap) {
    if ((ops & 15) == 0 && now_ns() - t0 >= deadline_ns) break;
    block *b = &me->blocks[next(&r) % (uint32_t)me->count];
    size_t n = log_uniform(&r, g_lo, g_hi);
    size_t rest = me->live_bytes - b->n;
    if (rest + n > target || rest + n < target - target / 20) {
      size_t fit = target > rest ? target - rest : 0;
      n = fit < g_lo ? g_lo : fit > g_hi ? g_hi : fit;
    }
    release_block(*b);
    *b = new_block(n, tag++);
    me->live_bytes = rest + n;
    ops++;
  }
  g_times[id] = run_time{now_ns() - t0, ops};

  // Measured while every thread is still alive (an allocator may give a
  // thread's memory back when it ends), then once more after malloc_trim(0).
  pthread_barrier_wait(&g_barrier);
  if (id == 0) {
    g_rss_used.store(status_kib("VmRSS:"));
    if (trim_fn trim = allocator_trim()) {
      trim(0);
      g_rss_trimmed.store(status_kib("VmRSS:"));
    }
  }
  pthread_barrier_wait(&g_barrier);
  return nullptr;
}

uint64_t run_burst(int t) {
  g_lo = (size_t)param_value("min");
  g_hi = (size_t)param_value("max");
  if (g_hi < g_lo) die("burst: max below min");
  size_t share = ((size_t)param_value("live") << 20) / (size_t)t;
  // Blocks a thread may need: twice the share over the mean size, and room.
  double mean = g_hi > g_lo ? (double)(g_hi - g_lo) / std::log((double)g_hi / (double)g_lo)
                            : (double)g_lo;
  long cap = (long)(2.0 * (double)share / mean) + 4096;
  g_burst = (burst_thread *)harness_map(sizeof(burst_thread) * (size_t)t);
  for (int i = 0; i < t; i++) {
    g_burst[i].blocks = (block *)harness_map(sizeof(block) * (size_t)cap);
    g_burst[i].handoff = (block *)harness_map(sizeof(block) * (size_t)cap);
    g_burst[i].cap = cap;
  }
  uint64_t t0 = now_ns();
  run_threads(t, burst_worker);
  uint64_t wall = now_ns() - t0;

  size_t live = 0;
  for (int i = 0; i < t; i++) live += g_burst[i].live_bytes;
  long live_kib = (long)(live >> 10) > 0 ? (long)(live >> 10) : 1;
  long rss = g_rss_used.load(), trimmed = g_rss_trimmed.load();
  add_field("built_rss_kib=%ld freed_rss_kib=%ld live_kib=%ld rss_kib=%ld rss_per_live=%.3f",
            g_rss_built.load(), g_rss_freed.load(), live_kib, rss, (double)rss / live_kib);
  if (trimmed >= 0)
    add_field("trim_rss_kib=%ld trim_per_live=%.3f", trimmed, (double)trimmed / live_kib);
  else
    add_field("trim=none");
  add_field("ended_rss_kib=%ld", status_kib("VmRSS:"));
  for (int i = 0; i < t; i++)
    for (long k = 0; k < g_burst[i].count; k++) release_block(g_burst[i].blocks[k]);
  return wall;
}

}  // namespace

const workload kBurstWorkloads[] = {
    {"burst", 1000000000, "a peak of live blocks, 90 % released, use goes on; memory after",
     kBurstParams, run_burst},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

}  // namespace wl
