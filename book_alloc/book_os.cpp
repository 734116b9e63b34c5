// System calls of the book allocator, reached only through book_os.
#include "book_os.h"

#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace book_alloc {

namespace {

void *os_sbrk(intptr_t increment) { return ::sbrk(increment); }

void *os_map(size_t len) {
  void *p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int os_unmap(void *addr, size_t len) { return ::munmap(addr, len); }

void os_populate(void *addr, size_t len) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it
#endif
  ::madvise(addr, len, MADV_POPULATE_WRITE);
}

void os_no_huge(void *addr, size_t len) { ::madvise(addr, len, MADV_NOHUGEPAGE); }

int os_purge(void *addr, size_t len) { return ::madvise(addr, len, MADV_DONTNEED); }

// ThreadSanitizer does not see mremap: its shadow state of a range that a
// resize moves away from or onto stays as it was, and later accesses there
// are reported as races that are none. Under it every resize is refused, so
// the allocator takes its copying path, which loses nothing.
#if defined(__SANITIZE_THREAD__)
#define BOOK_OS_NO_REMAP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BOOK_OS_NO_REMAP 1
#endif
#endif
void *os_remap(void *addr, size_t old_len, size_t new_len, void *target) {
#ifdef BOOK_OS_NO_REMAP
  return nullptr;
#endif
  void *p = target == nullptr          ? ::mremap(addr, old_len, new_len, 0)
            : target == kRemapAnywhere ? ::mremap(addr, old_len, new_len, MREMAP_MAYMOVE)
                                       : ::mremap(addr, old_len, new_len, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  return p == MAP_FAILED ? nullptr : p;
}

uint64_t os_now_ms() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

void os_yield() { ::sched_yield(); }

void *os_reserve(size_t len) {
  void *p = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int os_commit(void *addr, size_t len) { return ::mprotect(addr, len, PROT_READ | PROT_WRITE); }

}  // namespace

const book_os_ops book_os_system = {os_sbrk,  os_map,   os_unmap,  os_populate, os_no_huge, os_purge,
                                    os_remap, os_now_ms, os_yield,    os_reserve, os_commit};
book_os_ops book_os = {os_sbrk,  os_map,   os_unmap,  os_populate, os_no_huge, os_purge,
                       os_remap, os_now_ms, os_yield,    os_reserve, os_commit};

}  // namespace book_alloc
