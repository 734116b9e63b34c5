// System calls of the span allocator: mmap/munmap/madvise/mremap, the
// monotonic clock, popen/pclose and pthread_mutex_init, the fallible ones
// behind a test switch that can make them fail.
#include "span_os.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "span_profile.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace span_alloc {

os_switches os_test = {-1, 0, 0, 0, 0, 0};

// True when the mapping switch says this call fails. The count is shared by
// every thread, so it is changed atomically.
static bool map_should_fail() {
  long left = __atomic_load_n(&os_test.map_fail_after, __ATOMIC_RELAXED);
  while (left >= 0) {
    if (left == 0) return true;
    if (__atomic_compare_exchange_n(&os_test.map_fail_after, &left, left - 1, false,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return false;
  }
  return false;
}

void *page_alloc(void *hint, size_t len) {
  if (map_should_fail()) return nullptr;
  void *p = mmap(hint, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void *page_alloc_at(void *addr, size_t len) {
  if (map_should_fail()) return nullptr;
  void *p = mmap(addr, len, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (p != addr) {  // a kernel that does not know the flag took it as a hint
    munmap(p, len);
    return nullptr;
  }
  return p;
}

void page_free(void *p, size_t len) { munmap(p, len); }

void page_prefer_huge(void *p, size_t len) { madvise(p, len, MADV_HUGEPAGE); }

void page_no_huge(void *p, size_t len) { madvise(p, len, MADV_NOHUGEPAGE); }

void page_populate(void *p, size_t len) {
  if (__atomic_load_n(&os_test.populate_fail, __ATOMIC_RELAXED)) return;
  madvise(p, len, MADV_POPULATE_WRITE);
}

bool page_purge(void *p, size_t len) {
  if (__atomic_load_n(&os_test.purge_fail, __ATOMIC_RELAXED)) return false;
  return madvise(p, len, MADV_DONTNEED) == 0;
}

// ThreadSanitizer does not see mremap: its shadow state of a range that a
// resize moves away from or onto stays as it was, and later accesses there
// are reported as races that are none. Under it every resize is refused, so
// the allocator takes its copying path, which loses nothing.
#if defined(__SANITIZE_THREAD__)
#define SPAN_OS_NO_REMAP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SPAN_OS_NO_REMAP 1
#endif
#endif
void *page_remap(void *p, size_t old_len, size_t new_len, bool may_move) {
  if (__atomic_load_n(&os_test.remap_fail, __ATOMIC_RELAXED)) return nullptr;
#ifdef SPAN_OS_NO_REMAP
  return nullptr;
#endif
  void *q = mremap(p, old_len, new_len, may_move ? MREMAP_MAYMOVE : 0);
  return q == MAP_FAILED ? nullptr : q;
}

int64_t os_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

FILE *os_pipe_open(const char *cmd) {
  if (os_test.pipe_fail) return nullptr;
  return popen(cmd, "r");
}

void os_pipe_close(FILE *f) { pclose(f); }

// The allocator's critical sections are short, so with ADAPTIVE_MUTEXES a
// thread that finds a mutex held spins a little before it sleeps, rather
// than paying a sleep and a wake-up for a wait of a few hundred cycles.
void os_mutex_init(pthread_mutex_t *m) {
  pthread_mutexattr_t attr;
  bool made = !os_test.mutex_fail && pthread_mutexattr_init(&attr) == 0;
  if (made) {
    if (ADAPTIVE_MUTEXES) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    made = pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
  }
  if (!made) {
    fwrite("fatal error:pthread_mutex_init failed\n", 1, 38, stderr);
    _exit(-1);
  }
}

}  // namespace span_alloc
