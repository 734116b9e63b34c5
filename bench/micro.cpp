// Micro-benchmarks of the allocators' fast paths, all in one run: an
// allocation and release pair at 16, 64, 256 and 1024 bytes, and a batch of
// 1000 allocations followed by their 1000 releases.
//
// Every allocator is measured through its own entry points, so that none of
// them stands in for another: glibc through __libc_malloc/__libc_free, the
// span and book allocators through their public functions (linked in: the
// specified profiles), and the peers and this tree's drop-in libraries (the
// production profiles, with their malloc face) through libraries opened with
// dlopen(RTLD_LOCAL | RTLD_DEEPBIND), so that none of them replaces the
// process's malloc: jemalloc's, libspanmalloc's and libbookmalloc's
// malloc/free looked up in their own libraries, tcmalloc's tc_malloc/tc_free
// and mimalloc's mi_malloc/mi_free. Before any timing each allocator proves that its entry
// points are the ones that ran (the object that holds the function, and a
// statistic or ownership test of that allocator's own); a peer that cannot be
// opened is skipped with one line; one that fails its proof fails the run.
//
// Usage: alloc_micro [--verify-only] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "book_alloc/ysmalloc.h"
#include "face/bookmalloc.h"
#include "face/spanmalloc.h"
#include "span_alloc/memmalloc.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

namespace {

using alloc_fn = void *(*)(size_t);
using free_fn = void (*)(void *);

struct allocator {
  std::string name;
  alloc_fn alloc;
  free_fn release;
  std::string object;  // where the allocation function lives
};

std::string object_of(void *fn) {
  Dl_info info;
  if (dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return "?";
  return info.dli_fname;
}

bool fail(const char *name, const std::string &why) {
  fprintf(stderr, "%s: not verified: %s\n", name, why.c_str());
  return false;
}

// ---- glibc: a 1 MiB block is served by glibc's own mapping path, which
// glibc's mallinfo2 counts in hblkhd. That mallinfo2 is looked up in libc
// itself: a preloaded allocator may define one of its own.
bool verify_glibc(allocator *a) {
  typedef struct mallinfo2 (*mallinfo2_fn)();
  void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  auto info = libc ? (mallinfo2_fn)dlsym(libc, "mallinfo2") : nullptr;
  if (info == nullptr) return fail("glibc", "no mallinfo2 in libc.so.6");
  size_t before = info().hblkhd;
  void *p = a->alloc(1 << 20);
  size_t during = info().hblkhd;
  a->release(p);
  if (during < before + (1 << 20))
    return fail("glibc", "mallinfo2 did not see the block");
  printf("glibc     %s: __libc_malloc(1 MiB) counted by glibc's mallinfo2\n",
         a->object.c_str());
  return true;
}

// ---- jemalloc: its per-thread counter thread.allocated grows.
bool verify_jemalloc(allocator *a, void *lib) {
  using mallctl_fn = int (*)(const char *, void *, size_t *, void *, size_t);
  auto mallctl = (mallctl_fn)dlsym(lib, "mallctl");
  if (mallctl == nullptr) return fail("jemalloc", "no mallctl");
  uint64_t before = 0, after = 0;
  size_t len = sizeof before;
  mallctl("thread.allocated", &before, &len, nullptr, 0);
  void *p = a->alloc(4096);
  len = sizeof after;
  mallctl("thread.allocated", &after, &len, nullptr, 0);
  a->release(p);
  if (after < before + 4096) return fail("jemalloc", "thread.allocated did not grow");
  if (a->object.find("jemalloc") == std::string::npos)
    return fail("jemalloc", "malloc found in " + a->object);
  printf("jemalloc  %s: malloc(4096) counted by jemalloc's thread.allocated\n",
         a->object.c_str());
  return true;
}

// ---- tcmalloc: its generic.current_allocated_bytes grows.
bool verify_tcmalloc(allocator *a, void *lib) {
  using prop_fn = int (*)(const char *, size_t *);
  auto prop = (prop_fn)dlsym(lib, "MallocExtension_GetNumericProperty");
  if (prop == nullptr) return fail("tcmalloc", "no MallocExtension_GetNumericProperty");
  size_t before = 0, after = 0;
  prop("generic.current_allocated_bytes", &before);
  void *p = a->alloc(1 << 20);
  prop("generic.current_allocated_bytes", &after);
  a->release(p);
  if (after < before + (1 << 20))
    return fail("tcmalloc", "current_allocated_bytes did not grow");
  if (a->object.find("tcmalloc") == std::string::npos)
    return fail("tcmalloc", "tc_malloc found in " + a->object);
  printf("tcmalloc  %s: tc_malloc(1 MiB) counted by tcmalloc's current_allocated_bytes\n",
         a->object.c_str());
  return true;
}

// ---- mimalloc: its blocks lie in its heap region, glibc's do not.
bool verify_mimalloc(allocator *a, void *lib) {
  using in_heap_fn = bool (*)(const void *);
  auto in_heap = (in_heap_fn)dlsym(lib, "mi_is_in_heap_region");
  if (in_heap == nullptr) return fail("mimalloc", "no mi_is_in_heap_region");
  void *p = a->alloc(64);
  void *g = __libc_malloc(64);
  bool ok = in_heap(p) && !in_heap(g);
  __libc_free(g);
  a->release(p);
  if (!ok) return fail("mimalloc", "mi_is_in_heap_region does not tell its blocks");
  printf("mimalloc  %s: mi_malloc(64) in mimalloc's heap region, glibc's block not\n",
         a->object.c_str());
  return true;
}

// ---- the drop-in libraries (the production profiles, face included): their
// own statistics count a 1 MiB block (large and huge blocks are always
// counted).
template <class stats>
bool verify_dropin(allocator *a, void *lib, const char *stats_sym) {
  using stats_fn = int (*)(stats *);
  auto get = (stats_fn)dlsym(lib, stats_sym);
  if (get == nullptr) return fail(a->name.c_str(), std::string("no ") + stats_sym);
  static stats before, during;
  get(&before);
  void *p = a->alloc(1 << 20);
  get(&during);
  a->release(p);
  if (during.in_use < before.in_use + (1 << 20))
    return fail(a->name.c_str(), std::string(stats_sym) + " did not count the block");
  printf("%-9s %s: malloc(1 MiB) counted by %s\n", a->name.c_str(), a->object.c_str(),
         stats_sym);
  return true;
}

bool verify_spanmalloc(allocator *a, void *lib) {
  return verify_dropin<struct spanmalloc_stats>(a, lib, "spanmalloc_stats");
}

bool verify_bookmalloc(allocator *a, void *lib) {
  return verify_dropin<struct bookmalloc_stats>(a, lib, "bookmalloc_stats");
}

// ---- span and book: linked into this program.
bool verify_linked(allocator *a, const char *self) {
  void *p = a->alloc(64);
  memset(p, 0x5a, 64);
  a->release(p);
  if (a->object != self) return fail(a->name.c_str(), "found in " + a->object);
  printf("%-9s %s: linked into this program\n", a->name.c_str(), a->object.c_str());
  return true;
}

struct peer {
  const char *name;
  const char *path;  // library file found at build time, or empty
  const char *alloc_sym;
  const char *free_sym;
  bool (*verify)(allocator *, void *);
};

#ifndef MICRO_JEMALLOC
#define MICRO_JEMALLOC ""
#endif
#ifndef MICRO_TCMALLOC
#define MICRO_TCMALLOC ""
#endif
#ifndef MICRO_MIMALLOC
#define MICRO_MIMALLOC ""
#endif
#ifndef MICRO_SPANMALLOC
#define MICRO_SPANMALLOC ""
#endif
#ifndef MICRO_BOOKMALLOC
#define MICRO_BOOKMALLOC ""
#endif

const peer kPeers[] = {
    {"jemalloc", MICRO_JEMALLOC, "malloc", "free", verify_jemalloc},
    {"tcmalloc", MICRO_TCMALLOC, "tc_malloc", "tc_free", verify_tcmalloc},
    {"mimalloc", MICRO_MIMALLOC, "mi_malloc", "mi_free", verify_mimalloc},
    {"spanmalloc", MICRO_SPANMALLOC, "malloc", "free", verify_spanmalloc},
    {"bookmalloc", MICRO_BOOKMALLOC, "malloc", "free", verify_bookmalloc},
};

// Collects and proves every allocator; false when one fails its proof.
bool gather(std::vector<allocator> *out) {
  bool ok = true;
  std::string self = object_of((void *)&gather);
  allocator glibc{"glibc", __libc_malloc, __libc_free, object_of((void *)&__libc_malloc)};
  ok &= verify_glibc(&glibc);
  out->push_back(glibc);
  for (allocator a : {allocator{"span", mem_malloc, mem_free, ""},
                      allocator{"book", ysmalloc, ysfree, ""}}) {
    a.object = object_of((void *)a.alloc);
    ok &= verify_linked(&a, self.c_str());
    out->push_back(a);
  }
  for (const peer &p : kPeers) {
    if (p.path[0] == '\0') {
      printf("%-9s skipped: not found at build time\n", p.name);
      continue;
    }
    void *lib = dlopen(p.path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (lib == nullptr) {
      printf("%-9s skipped: %s\n", p.name, dlerror());
      continue;
    }
    allocator a{p.name, (alloc_fn)dlsym(lib, p.alloc_sym), (free_fn)dlsym(lib, p.free_sym), ""};
    if (a.alloc == nullptr || a.release == nullptr) {
      ok &= fail(p.name, std::string("missing ") + p.alloc_sym + "/" + p.free_sym);
      continue;
    }
    a.object = object_of((void *)a.alloc);
    ok &= p.verify(&a, lib);
    out->push_back(a);
  }
  return ok;
}

// One block of the same size stays live around the loop, as in a program
// that already holds memory: otherwise an allocator that retires a page when
// its last block goes (mimalloc) would pay for that on every release here.
void bm_pair(benchmark::State &state, allocator a, size_t n) {
  void *held = a.alloc(n);
  for (auto _ : state) {
    void *p = a.alloc(n);
    benchmark::DoNotOptimize(p);
    a.release(p);
  }
  a.release(held);
  state.SetItemsProcessed(state.iterations());
}

enum { BATCH = 1000 };

void bm_batch(benchmark::State &state, allocator a, size_t n) {
  void *blocks[BATCH];
  void *held = a.alloc(n);
  for (auto _ : state) {
    for (int i = 0; i < BATCH; i++) blocks[i] = a.alloc(n);
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < BATCH; i++) a.release(blocks[i]);
  }
  a.release(held);
  state.SetItemsProcessed(state.iterations() * BATCH);
}

}  // namespace

// The peers keep their thread state in initial-exec TLS, which a library
// opened with dlopen must find room for in the static TLS block; glibc leaves
// only a little for that unless told at start-up. So the program starts
// itself once more with a larger reserve.
void reserve_static_tls(char **argv) {
  const char *key = "glibc.rtld.optional_static_tls=";
  const char *have = getenv("GLIBC_TUNABLES");
  if (have != nullptr && strstr(have, key) != nullptr) return;
  std::string want = std::string(key) + "65536";
  if (have != nullptr && have[0] != '\0') want = std::string(have) + ":" + want;
  setenv("GLIBC_TUNABLES", want.c_str(), 1);
  execv("/proc/self/exe", argv);
  // Without the reserve a peer may fail to open; it is then skipped.
}

int main(int argc, char **argv) {
  reserve_static_tls(argv);
  bool verify_only = false;
  std::vector<char *> args;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--verify-only") == 0)
      verify_only = true;
    else
      args.push_back(argv[i]);
  }
  std::vector<allocator> all;
  bool ok = gather(&all);
  fflush(stdout);
  if (!ok) return 1;
  if (verify_only) return 0;

  for (const allocator &a : all) {
    for (size_t n : {16, 64, 256, 1024})
      benchmark::RegisterBenchmark(("pair/" + a.name + "/" + std::to_string(n)).c_str(),
                                   bm_pair, a, n);
    benchmark::RegisterBenchmark(("batch1000/" + a.name + "/64").c_str(), bm_batch, a,
                                 (size_t)64);
  }
  int n = (int)args.size();
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
