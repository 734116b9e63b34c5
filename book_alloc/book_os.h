// The book allocator's only door to the kernel: growth of the data segment
// for books (with a hint to back them by large pages) and private anonymous
// mappings for huge blocks. Every call goes
// through the record book_os, whose entries a test may replace to make a call
// fail or to move the program break behind the allocator's back.
#ifndef BOOK_ALLOC_BOOK_OS_H
#define BOOK_ALLOC_BOOK_OS_H

#include <stddef.h>
#include <stdint.h>

namespace book_alloc {

// Entries follow the system calls' contracts: sbrk returns the old break or
// (void *)-1; map returns a read-write private anonymous mapping of len bytes
// or null (never MAP_FAILED); unmap returns 0 or -1.
struct book_os_ops {
  void *(*sbrk)(intptr_t increment);
  void *(*map)(size_t len);
  int (*unmap)(void *addr, size_t len);
  // Asks for the books' memory to be backed by large pages where the system
  // offers them; only a hint, its failure is ignored.
  void (*advise_books)(void *addr, size_t len);
};

// The calls in use; the defaults are the real system calls.
extern book_os_ops book_os;
// The real system calls, so a test's replacement can delegate to them.
extern const book_os_ops book_os_system;

}  // namespace book_alloc

#endif
