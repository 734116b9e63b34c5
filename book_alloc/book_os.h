// The book allocator's only door to the kernel: growth of the data segment
// for books (kept in small pages), books made resident at once, private anonymous mappings for
// huge blocks (made, resized and released), pages given back to the kernel,
// the face's reserved segment (reserved, then committed piece by piece),
// and the coarse clock the purge of unused pages runs on. Every call goes
// through the record book_os, whose entries a test may replace to make a
// call fail, to move the program break behind the allocator's back, or to
// set the time.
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
  // Makes [addr, addr + len) resident and writable now, in one call, instead
  // of one page fault per page at first write; only a hint.
  void (*populate)(void *addr, size_t len);
  // Keeps [addr, addr + len) in small pages whatever the kernel's default
  // for transparent huge pages; only a hint.
  void (*no_huge)(void *addr, size_t len);
  // Gives the pages of [addr, addr + len) back to the kernel; they read as
  // zero when next touched. Returns 0, or -1 with the memory as it was.
  int (*purge)(void *addr, size_t len);
  // Resizes the mapping [addr, addr + old_len) to new_len bytes, keeping its
  // contents: in place when target is null; in place if the address space
  // allows, else moved wherever the kernel finds room, when target is
  // kRemapAnywhere; else moved onto target (a mapping of new_len bytes that
  // the caller made and that the move replaces). Returns the mapping's new
  // address, or null with every mapping as it was.
  void *(*remap)(void *addr, size_t old_len, size_t new_len, void *target);
  // Milliseconds of a monotonic clock (coarse: a few ms of resolution).
  uint64_t (*now_ms)();
  // Lets other threads run: a thread waiting for another to finish with its
  // page runs calls it between looks.
  void (*yield)();
  // Address space of len bytes that no access may touch and that holds no
  // memory until committed, or null (the face's segment reserves its range
  // so; a private anonymous mapping without swap reservation).
  void *(*reserve)(size_t len);
  // Makes [addr, addr + len) of a reserved range readable and writable.
  // Returns 0, or -1 with the range as it was.
  int (*commit)(void *addr, size_t len);
};

// The resize target that lets the kernel place a mapping that cannot grow
// in place: one call, where a fresh target would take two more.
inline void *const kRemapAnywhere = reinterpret_cast<void *>(uintptr_t{1});

// The calls in use; the defaults are the real system calls.
extern book_os_ops book_os;
// The real system calls, so a test's replacement can delegate to them.
extern const book_os_ops book_os_system;

}  // namespace book_alloc

#endif
