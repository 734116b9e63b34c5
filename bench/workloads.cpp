// Workload program: one source set bound at build time to one allocator, like
// the driver. WL_HEADER names the allocator's public header, WL_ALLOC,
// WL_FREE and WL_REALLOC its functions, WL_NAME the name printed in the
// result line. Bound to plain malloc and linked with no allocator, the same
// program measures whatever LD_PRELOAD puts under it.
//
// Usage: <program> WORKLOAD THREADS [OPS] [KEY=VALUE ...] [--start N] [--check]
//        <program> --list | --where
// Each run prints one line of key=value fields:
//   workload=churn allocator=span threads=4 ops=400000 ns_per_op=85.31
//   peak_rss_kib=10232 wall_ms=12.40
// and some workloads add their own fields after wall_ms. ns_per_op is the
// mean over the worker runs of each one's own time per operation (as the
// driver does), so a flat line against threads means perfect scaling.
// peak_rss_kib is the peak resident set of this program's own address space
// (VmHWM; getrusage's figure would carry over the peak of the process image
// that started it). KEY=VALUE sets one of the workload's parameters (the
// usage text lists them with their defaults).
//
// The process-wide set-up of the allocator runs before any timing, through
// one allocation and release in the main thread (the span allocator's runs a
// shell pipeline); each worker's own set-up happens inside its timed loop.
//
// --check fills blocks with patterns derived from their identity and verifies
// them before release and at the end; a mismatch is reported on standard error
// and the program exits with status 3. It is meant for tests, not timings.
#include <dlfcn.h>
#include <fcntl.h>
#include <math.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "wl_harness.h"

namespace wl {

options g_opt;
std::atomic<uint64_t> g_bad{0};
run_time *g_times;
int g_runs;
int g_used;
pthread_barrier_t g_barrier;

namespace {

enum { MAX_PARAMS = 16 };

const workload *g_workload;
long g_values[MAX_PARAMS];  // the running workload's parameters, in table order
char g_extra[1024];         // fields added by the workload
size_t g_extra_len;

const workload *const kTables[] = {kProjectWorkloads, kStandardWorkloads, kBurstWorkloads};

}  // namespace

void die(const char *msg) {
  fprintf(stderr, "%s\n", msg);
  exit(1);
}

// Harness memory comes straight from the kernel so that it is the same for
// every allocator and never mixes with the blocks under test.
void *harness_map(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("harness mmap failed");
  return p;
}

void *harness_table(size_t bytes) {
  volatile unsigned char *p = (unsigned char *)harness_map(bytes);
  long page = sysconf(_SC_PAGESIZE);
  for (size_t at = 0; at < bytes; at += (size_t)page) p[at] = 0;
  return (void *)p;
}

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void pause_briefly(int *spins) {
  if (++*spins < 64) {
    __builtin_ia32_pause();
  } else {
    *spins = 0;
    sched_yield();
  }
}

long status_kib(const char *field) {
  char buf[8192];
  int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char *at = strstr(buf, field);
  return at != nullptr ? strtol(at + strlen(field), nullptr, 10) : -1;
}

void run_threads(int n, void *(*fn)(void *)) {
  pthread_t tids[MAX_THREADS];
  if (pthread_barrier_init(&g_barrier, nullptr, (unsigned)n) != 0)
    die("pthread_barrier_init failed");
  for (intptr_t i = 0; i < n; i++)
    if (pthread_create(&tids[i], nullptr, fn, (void *)i) != 0) die("pthread_create failed");
  for (int i = 0; i < n; i++) pthread_join(tids[i], nullptr);
  pthread_barrier_destroy(&g_barrier);
}

uint64_t timed_threads(int n, void *(*fn)(void *)) {
  uint64_t t0 = now_ns();
  run_threads(n, fn);
  return now_ns() - t0;
}

size_t log_uniform(rng *r, size_t lo, size_t hi) {
  if (hi <= lo) return lo;
  double u = (double)next(r) / 4294967296.0;
  double v = (double)lo * exp(u * log((double)(hi + 1) / (double)lo));
  size_t n = (size_t)v;
  return n < lo ? lo : n > hi ? hi : n;
}

void check_byte(const unsigned char *p, size_t at, unsigned char want) {
  if (p[at] != want) {
    if (g_bad.fetch_add(1) < 5)
      fprintf(stderr, "block content changed: %p+%zu holds %u, expected %u\n", (const void *)p,
              at, p[at], want);
  }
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

void mark_block(unsigned char *p, size_t n, uint64_t tag) {
  if (n == 0) return;
  if (g_opt.check) {
    fill_pattern(p, 0, n < 64 ? n : 64, tag);
    p[n - 1] = pat(tag, n - 1);
  } else {
    memcpy(p, &tag, n < sizeof tag ? n : sizeof tag);
    p[n - 1] = (unsigned char)tag;
  }
}

void verify_mark(const unsigned char *p, size_t n, uint64_t tag) {
  if (n == 0) return;
  verify_pattern(p, 0, n < 64 ? n : 64, tag);
  check_byte(p, n - 1, pat(tag, n - 1));
}

long param_value(const char *key) {
  for (int i = 0; g_workload->params != nullptr && g_workload->params[i].key != nullptr; i++)
    if (strcmp(g_workload->params[i].key, key) == 0) return g_values[i];
  fprintf(stderr, "workload %s has no parameter %s\n", g_workload->name, key);
  exit(1);
}

void add_field(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_extra[g_extra_len++] = ' ';
  int n = vsnprintf(g_extra + g_extra_len, sizeof g_extra - g_extra_len, fmt, ap);
  va_end(ap);
  if (n > 0) g_extra_len += (size_t)n;
  if (g_extra_len >= sizeof g_extra - 1) die("result fields too long");
}

namespace {

[[noreturn]] void usage() {
  fputs("usage: <program> WORKLOAD THREADS [OPS] [KEY=VALUE ...] [--start N] [--check]\n"
        "       <program> --list | --where\n"
        "workloads (OPS: operations per thread; KEY=VALUE: parameters, default in brackets):\n",
        stderr);
  for (const workload *table : kTables) {
    for (const workload *w = table; w->name != nullptr; w++) {
      fprintf(stderr, "  %-14s %s (default %ld ops per thread)\n", w->name, w->what,
              w->default_ops);
      for (const param *p = w->params; p != nullptr && p->key != nullptr; p++)
        fprintf(stderr, "      %s=N  %s [%ld]\n", p->key, p->what, p->def);
    }
  }
  exit(2);
}

bool parse_number(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

const workload *find_workload(const char *name) {
  for (const workload *table : kTables)
    for (const workload *w = table; w->name != nullptr; w++)
      if (strcmp(w->name, name) == 0) return w;
  return nullptr;
}

// Sets the parameter KEY=VALUE of w; false when w has no such key or the
// value is out of its range.
bool set_param(const workload *w, const char *kv) {
  const char *eq = strchr(kv, '=');
  if (eq == nullptr || w->params == nullptr) return false;
  for (int i = 0; w->params[i].key != nullptr; i++) {
    const param &p = w->params[i];
    if (strlen(p.key) == (size_t)(eq - kv) && strncmp(p.key, kv, (size_t)(eq - kv)) == 0)
      return parse_number(eq + 1, p.lo, p.hi, &g_values[i]);
  }
  return false;
}

void print_where() {
  Dl_info info;
  void *fn = (void *)&WL_ALLOC;
  if (dladdr(fn, &info) == 0 || info.dli_fname == nullptr)
    die("dladdr found no object for the allocation function");
  printf("allocator=%s alloc_object=%s\n", WL_NAME, info.dli_fname);
}

}  // namespace
}  // namespace wl

int main(int argc, char **argv) {
  using namespace wl;
  const char *pos[3] = {};
  const char *kvs[MAX_PARAMS];
  int npos = 0, nkv = 0;
  g_opt.start = 1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--list") == 0) {
      for (const workload *table : kTables)
        for (const workload *w = table; w->name != nullptr; w++) printf("%s\n", w->name);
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
    } else if (npos >= 2 && strchr(argv[i], '=') != nullptr) {
      if (nkv == MAX_PARAMS) usage();
      kvs[nkv++] = argv[i];
    } else if (npos < 3 && nkv == 0) {
      pos[npos++] = argv[i];
    } else {
      usage();
    }
  }
  if (npos < 2) usage();
  const workload *w = find_workload(pos[0]);
  if (w == nullptr) usage();
  g_workload = w;
  for (int i = 0; w->params != nullptr && w->params[i].key != nullptr; i++) {
    if (i == MAX_PARAMS) die("too many parameters in a workload's table");
    g_values[i] = w->params[i].def;
  }
  for (int i = 0; i < nkv; i++)
    if (!set_param(w, kvs[i])) usage();
  long threads, ops = w->default_ops;
  if (!parse_number(pos[1], 1, MAX_THREADS, &threads)) usage();
  if (npos == 3 && !parse_number(pos[2], 1, 1000000000, &ops)) usage();
  g_opt.workload = w->name;
  g_opt.threads = (int)threads;
  g_opt.ops = ops;

  WL_FREE(alloc_or_die(64));  // process-wide set-up, outside the timing
  g_times = (run_time *)harness_map(sizeof(run_time) * MAX_RECORDS);
  g_runs = g_used = (int)threads;
  uint64_t wall = w->run((int)threads);

  // Mean over worker runs of each run's time per operation.
  double sum = 0;
  uint64_t total_ops = 0;
  int counted = 0;
  for (int i = 0; i < g_runs; i++) {
    if (g_times[i].ops > 0) {
      sum += (double)g_times[i].ns / (double)g_times[i].ops;
      counted++;
    }
    total_ops += g_times[i].ops;
  }
  g_extra[g_extra_len] = '\0';
  printf("workload=%s allocator=%s threads=%d ops=%llu ns_per_op=%.2f "
         "peak_rss_kib=%ld wall_ms=%.2f%s%s\n",
         w->name, WL_NAME, g_used, (unsigned long long)total_ops,
         counted > 0 ? sum / counted : 0.0, status_kib("VmHWM:"), (double)wall / 1e6, g_extra,
         g_opt.check ? (g_bad.load() ? " check=failed" : " check=ok") : "");
  if (g_bad.load() != 0) {
    fprintf(stderr, "%llu blocks changed while live\n", (unsigned long long)g_bad.load());
    return 3;
  }
  return 0;
}
