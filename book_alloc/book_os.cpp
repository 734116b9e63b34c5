// System calls of the book allocator, reached only through book_os.
#include "book_os.h"

#include <sys/mman.h>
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

void os_advise_books(void *addr, size_t len) {
#ifdef MADV_HUGEPAGE
  ::madvise(addr, len, MADV_HUGEPAGE);
#else
  (void)addr;
  (void)len;
#endif
}

}  // namespace

const book_os_ops book_os_system = {os_sbrk, os_map, os_unmap, os_advise_books};
book_os_ops book_os = {os_sbrk, os_map, os_unmap, os_advise_books};

}  // namespace book_alloc
