// One misuse of the allocation functions per run, for the drop-in libraries'
// checks: run as `dropin_misuse_program CASE` under LD_PRELOAD of a library
// (or under the system allocator, to compare). Before the misuse the
// program prints the address it is about to pass (before the first release,
// so that printing's own allocation cannot reuse the block), so the caller
// can look for it in the report; a misuse that is not caught ends with "survived" and
// status 0. Other modes print what a test reads back (statistics, options,
// resident memory).
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

extern "C" void *__libc_malloc(size_t);

namespace {

// The compiler must not see through the calls below and drop or fold them.
void *(*volatile do_malloc)(size_t) = malloc;
void (*volatile do_free)(void *) = free;
void *(*volatile do_realloc)(void *, size_t) = realloc;
size_t (*volatile do_usable)(void *) = malloc_usable_size;

char global_bytes[256];

void *target(void *p) {
  printf("target %p\n", p);
  fflush(stdout);
  return p;
}

constexpr size_t kSmall = 100, kMedium = 8000, kLarge = 100 * 1024, kHuge = 5 * 1024 * 1024;

void double_free(size_t n) {
  void *p = target(do_malloc(n));
  do_free(p);
  do_free(p);
}

// A second release after other releases and allocations of other sizes.
void double_free_later(size_t n) {
  void *p = target(do_malloc(n));
  void *q = do_malloc(n);
  do_free(p);
  void *r = do_malloc(n * 2 + 1);
  do_free(q);
  do_free(r);
  do_free(p);
}

void double_free_across_threads(size_t n) {
  void *p = target(do_malloc(n));
  std::thread([p] { do_free(p); }).join();
  std::thread([p] { do_free(p); }).join();
}

// A release in a thread that then exits (what it gathered for the block's
// owner goes home at its exit), then a second one by the owner.
void double_free_after_thread(size_t n) {
  void *p = target(do_malloc(n));
  std::thread([p] { do_free(p); }).join();
  do_free(p);
}

// Releases of many blocks of n bytes in a row, which move the caches'
// lists and send what a thread gathered for others home.
void churn(size_t n) {
  void *a[200];
  for (void *&p : a) p = do_malloc(n);
  for (void *p : a) do_free(p);
}

// A block of n bytes released twice, the two releases ordered as `way`
// says; "survived" when neither is stopped. Returns 2 for an unknown way.
int double_free_by(size_t n, const std::string &way) {
  void *p = nullptr;
  bool made_by_thread = way.rfind("owner-exited", 0) == 0;
  if (made_by_thread)
    std::thread([&p, n] { p = do_malloc(n); }).join();
  else
    p = do_malloc(n);
  memset(p, 1, n);
  // "old-": a block made long before its releases, with many blocks of its
  // size made after it, so that its span is no longer the one its class
  // hands out from.
  if (way.rfind("old-", 0) == 0) {
    static void *later[2000];
    size_t count = (size_t{256} << 10) / n + 2;
    for (size_t i = 0; i < count && i < 2000; i++) later[i] = do_malloc(n);
  }
  if (way == "at-once" || way == "owner-exited" || way == "old-at-once") {
    do_free(p);
    do_free(p);
  } else if (way == "old-after-thread") {
    std::thread([p] { do_free(p); }).join();
    do_free(p);
    // The block must not come back while the second release stands.
    static void *again[2000];
    for (void *&q : again) {
      q = do_malloc(n);
      if (q == p) {
        printf("handed out again\n");
        return 0;
      }
    }
  } else if (way == "after-others") {
    do_free(p);
    churn(n);
    churn(2 * n + 1);
    do_free(p);
  } else if (way == "two-threads" || way == "owner-exited-two-threads") {
    std::thread([p] { do_free(p); }).join();
    std::thread([p] { do_free(p); }).join();
  } else if (way == "thread-exited-then-owner") {
    std::thread([p] { do_free(p); }).join();
    churn(n);
    do_free(p);
  } else if (way == "thread-alive-then-owner") {
    // The first releaser still runs, holding what it gathered.
    std::atomic<int> stage{0};
    std::thread t([&] {
      do_free(p);
      stage = 1;
      while (stage.load() != 2) usleep(100);
    });
    while (stage.load() != 1) usleep(100);
    do_free(p);
    stage = 2;
    t.join();
  } else {
    fprintf(stderr, "unknown way %s\n", way.c_str());
    return 2;
  }
  churn(n);
  printf("survived\n");
  return 0;
}

void interior(size_t n, size_t at) {
  char *p = static_cast<char *>(do_malloc(n));
  memset(p, 0, n);
  do_free(target(p + at));
}

void overrun(size_t n) {
  char *p = static_cast<char *>(target(do_malloc(n)));
  memset(p, 'x', do_usable(p) + 8);
  do_free(p);
}

struct misuse {
  const char *name;
  void (*run)();
};

const misuse kCases[] = {
    {"double-free-small", [] { double_free(kSmall); }},
    {"double-free-16", [] { double_free(16); }},
    {"double-free-small-later", [] { double_free_later(kSmall); }},
    {"double-free-medium", [] { double_free(kMedium); }},
    {"double-free-medium-later", [] { double_free_later(kMedium); }},
    {"double-free-large", [] { double_free(kLarge); }},
    {"double-free-large-later", [] { double_free_later(kLarge); }},
    {"double-free-huge", [] { double_free(kHuge); }},
    {"double-free-huge-later", [] { double_free_later(kHuge); }},
    {"double-free-threads", [] { double_free_across_threads(kSmall); }},
    {"double-free-threads-medium", [] { double_free_across_threads(kMedium); }},
    {"double-free-threads-huge", [] { double_free_across_threads(kHuge); }},
    {"double-free-16-after-thread", [] { double_free_after_thread(16); }},
    {"double-free-small-after-thread", [] { double_free_after_thread(kSmall); }},
    {"double-delete", [] {
       int *p = static_cast<int *>(target(new int[10]));
       delete[] p;
       delete[] p;
     }},
    {"free-stack", [] {
       char buf[64];
       memset(buf, 0, sizeof buf);
       do_free(target(buf + 16));
     }},
    {"free-global", [] { do_free(target(global_bytes + 16)); }},
    {"free-foreign", [] { do_free(target(__libc_malloc(64))); }},
    {"free-interior-small", [] { interior(kSmall, 16); }},
    {"free-interior-small-8", [] { interior(kSmall, 8); }},
    {"free-interior-medium", [] { interior(kMedium, 16); }},
    {"free-interior-large", [] { interior(kLarge, 4096); }},
    {"free-interior-huge", [] { interior(kHuge, 4096); }},
    {"realloc-freed", [] {
       void *p = target(do_malloc(kSmall));
       do_free(p);
       do_realloc(p, 2 * kSmall);
     }},
    {"realloc-stack", [] {
       char buf[64];
       do_realloc(target(buf + 16), 200);
     }},
    {"realloc-interior", [] {
       char *p = static_cast<char *>(do_malloc(kSmall));
       memset(p, 0, kSmall);
       do_realloc(target(p + 32), 200);
     }},
    {"double-free-after-realloc-huge", [] {
       void *p = do_realloc(do_malloc(kHuge), 3 * kHuge);
       target(p);
       do_free(p);
       do_free(p);
     }},
    {"usable-freed-huge", [] {
       void *p = target(do_malloc(kHuge));
       do_free(p);
       do_usable(p);
     }},
    {"usable-stack", [] {
       char buf[64];
       do_usable(target(buf + 16));
     }},
    {"usable-interior", [] {
       char *p = static_cast<char *>(do_malloc(kLarge));
       memset(p, 0, kLarge);
       do_usable(target(p + 48));
     }},
    // Caught at the strong level only: a write of 8 bytes past the usable
    // size of the block the caller was given.
    {"overrun", [] { overrun(kSmall); }},
    {"overrun-medium", [] { overrun(kMedium); }},
    {"overrun-large", [] { overrun(kLarge); }},
    {"overrun-huge", [] { overrun(kHuge); }},
};

// Released memory at the strong level reads as the fill byte.
int freed_fill() {
  unsigned char *p = static_cast<unsigned char *>(do_malloc(400));
  memset(p, 1, 400);
  do_free(p);
  printf("byte %u\n", p[200]);
  return 0;
}

// Resident bytes before and after a 64 MiB huge block is released.
size_t resident() {
  FILE *f = fopen("/proc/self/statm", "r");
  long pages = 0, res = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
    fclose(f);
  }
  return static_cast<size_t>(res) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

int huge_release() {
  const size_t n = 64u << 20;
  char *p = static_cast<char *>(do_malloc(n));
  memset(p, 1, n);
  size_t before = resident();
  do_free(p);
  printf("dropped %zu\n", before > resident() ? before - resident() : 0);
  return 0;
}

// Live blocks of known sizes, then the library's report of them.
int stats() {
  for (int i = 0; i < 1000; i++) do_malloc(kSmall);
  for (int i = 0; i < 10; i++) do_malloc(kLarge);
  for (int i = 0; i < 3; i++) do_malloc(kHuge);
  malloc_stats();
  malloc_info(0, stdout);
  struct mallinfo2 m = mallinfo2();
  printf("mallinfo2 arena %zu uordblks %zu hblks %zu hblkhd %zu\n", m.arena, m.uordblks, m.hblks, m.hblkhd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "double-free") return double_free_by(strtoul(argv[2], nullptr, 10), argv[3]);
  if (argc != 2) {
    fprintf(stderr, "usage: %s CASE|list|freed-fill|huge-release|stats|options|double-free SIZE WAY\n", argv[0]);
    return 2;
  }
  std::string which = argv[1];
  if (which == "list") {
    for (const misuse &m : kCases) printf("%s\n", m.name);
    return 0;
  }
  if (which == "freed-fill") return freed_fill();
  if (which == "huge-release") return huge_release();
  if (which == "stats") return stats();
  if (which == "options") return malloc_info(0, stdout);
  for (const misuse &m : kCases)
    if (which == m.name) {
      m.run();
      printf("survived\n");
      return 0;
    }
  fprintf(stderr, "unknown case %s\n", argv[1]);
  return 2;
}
