// The workload program's harness, shared by the files that define workloads
// (wl_project.cpp, wl_standard.cpp, wl_burst.cpp) and the main program
// (workloads.cpp). Every file of the program is compiled with the same
// WL_HEADER / WL_ALLOC / WL_FREE / WL_REALLOC / WL_NAME, so the one source set
// binds to one allocator per build.
//
// Kept true: the timed loops call only the allocator, the workload's own rng
// and the writes the workload defines; all of the harness's own memory (slot
// tables, queues, results) comes from mmap, so every allocator is charged for
// its own blocks only, and every table a timed loop uses is written before
// the timing starts (harness_table), so no timed loop faults a harness page;
// no block is assumed to be aligned beyond one byte, so
// blocks are written bytewise or through memcpy; no workload calls realloc
// with size 0 or relies on what a zero-size request returns.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include WL_HEADER

namespace wl {

enum { MAX_THREADS = 256, MAX_RECORDS = MAX_THREADS * 64 };

struct options {
  const char *workload;
  int threads;
  long ops;        // per thread, as given or the workload's default
  uint64_t start;  // rng start value
  bool check;
};

extern options g_opt;
extern std::atomic<uint64_t> g_bad;  // pattern mismatches found by --check

// One timing record per worker run, on its own cache line.
struct alignas(64) run_time {
  uint64_t ns;
  uint64_t ops;
};
static_assert(sizeof(run_time) == 64, "one record per cache line");

// Filled by each workload: one record per worker run (g_runs of them, at most
// MAX_RECORDS), and the number of threads that really ran at once (g_used,
// preset to the requested count).
extern run_time *g_times;
extern int g_runs;
extern int g_used;

// A workload's named parameter: KEY=VALUE on the command line.
struct param {
  const char *key;
  long def, lo, hi;
  const char *what;
};

struct workload {
  const char *name;
  long default_ops;  // per thread
  const char *what;
  const param *params;  // terminated by a null key; may be null
  // Runs the workload on threads threads; returns the wall time of its
  // timed part in ns.
  uint64_t (*run)(int threads);
};

// The value of the running workload's parameter key (dies on an unknown key:
// a workload asks only for its own).
long param_value(const char *key);

// Appends " key=value" fields to the result line (printf format).
void add_field(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void die(const char *msg);
void *harness_map(size_t bytes);
// harness_map with every page written at once, by the calling thread: for a
// table the timed part uses whole. Mapped by a worker before the start
// barrier (or by the main thread before the workers start), the table is
// never faulted inside a timed loop, where the first read of a page would map
// the shared zero page and the first write then copy it and flush the TLBs
// of every running thread under a page-table lock that neighbouring tables
// of other threads share. Its pages count once in the peak, as they would
// anyway.
void *harness_table(size_t bytes);
uint64_t now_ns();
void pause_briefly(int *spins);
// Current resident set (VmRSS) or peak (VmHWM) in KiB, read without
// allocating.
long status_kib(const char *field);

// Runs fn(index) on n threads that start together behind g_barrier.
extern pthread_barrier_t g_barrier;
void run_threads(int n, void *(*fn)(void *));
// run_threads, timed: the wall time in ns.
uint64_t timed_threads(int n, void *(*fn)(void *));

// Per-thread generator (xorshift64*), started from the run's start value and
// an index through one splitmix64 step; never zero.
struct rng {
  uint64_t s;
};

inline rng rng_for(uint64_t start, uint64_t index) {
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

// Uniform in [lo, hi].
inline size_t uniform(rng *r, size_t lo, size_t hi) {
  uint64_t span = (uint64_t)(hi - lo) + 1;
  uint64_t wide = ((uint64_t)next(r) << 32) | next(r);
  return lo + (size_t)(wide % span);
}

// Log-uniform in [lo, hi]: density proportional to 1/size.
size_t log_uniform(rng *r, size_t lo, size_t hi);

// Pattern byte j of a block with tag t: depends on both, so an overlap of two
// live blocks or a bad copy shows up.
inline unsigned char pat(uint64_t tag, size_t j) {
  return (unsigned char)(tag * 131 + j * 31 + (j >> 8));
}

void check_byte(const unsigned char *p, size_t at, unsigned char want);
void fill_pattern(unsigned char *p, size_t from, size_t to, uint64_t tag);
void verify_pattern(const unsigned char *p, size_t from, size_t to, uint64_t tag);

// The usual mark of a small block: with --check its first bytes (up to 64)
// and its last byte hold the pattern; otherwise the tag's first bytes (up to
// 8) and the last byte are written.
void mark_block(unsigned char *p, size_t n, uint64_t tag);
void verify_mark(const unsigned char *p, size_t n, uint64_t tag);

inline void *alloc_or_die(size_t n) {
  void *p = WL_ALLOC(n);
  if (p == nullptr && n != 0) die("allocation failed");
  return p;
}

// The workload tables of each file, each ended by a null name.
extern const workload kProjectWorkloads[];
extern const workload kStandardWorkloads[];
extern const workload kBurstWorkloads[];

}  // namespace wl
