// The standard C and C++ allocation functions (malloc and its family,
// operator new and delete) on top of the book allocator, built only into the
// preloadable library libbookmalloc.so. This file holds the primitives; the
// exported functions over them are in face/malloc_exports.h.
//
// Layout kept by this face:
// - A pointer inside the book region is always the start of one of the
//   allocator's blocks, handed out as it is: class blocks are 16-byte aligned
//   and whole spans 8192-byte aligned. An aligned request of up to a page is
//   served by a block whose class size is a multiple of the alignment, so
//   that block's start is aligned too.
// - A pointer outside the book region lies in a huge block (a mapping of its
//   own), which starts 4 bytes past a page boundary (16 for lengths beyond
//   the 4-byte prefix). The face moves the
//   pointer up to a 16-byte boundary, or to the requested alignment, and keeps
//   the distance back to the block's start in the 8 bytes in front of it,
//   inside the block, where no caller writes.
// So two comparisons tell, for any pointer the face gave out, which block
// holds it; release, resize and usable size take every such pointer.
//
// Process set-up: the first allocation reserves the range the book region
// grows in (see face_segment below); a library constructor registers the fork
// hooks and sets the allocator up before the program's own code runs. Threads
// are set up and ended by the allocator itself. Nothing here calls the
// system's malloc.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "book_internal.h"
#include "book_os.h"
#include "books.h"
#include "thread_cache.h"
#include "ysmalloc.h"

namespace {

constexpr size_t face_word = 8;     // the distance word in front of a huge pointer
constexpr size_t face_align = 16;   // alignment of every plain result
constexpr size_t face_book_page = book_alloc::kPageSize;
constexpr size_t face_small_limit = book_alloc::kSmallMax;  // the largest class block
constexpr size_t face_large_limit = book_alloc::kLargeMax;  // above: a huge block, a fresh mapping
// Room a huge request takes beyond the caller's bytes: the word, and the step
// from a 4-byte boundary up to a 16-byte one.
constexpr size_t face_huge_room = 32;

inline bool face_in_books(const void *q) { return book_alloc::in_book_region(q); }

// The library's data segment. The book allocator grows its region with sbrk
// and needs each growth to continue the region; in a real process the program
// break stops as soon as any mapping lies above it (language runtimes place
// their heaps there), and every allocation would fail from then on. So the
// library reserves one range of address space at its first allocation and
// hands it to the book allocator as its segment: the "break" moves up inside
// the range, committing memory as it goes, and no other mapping can ever land
// in it. All growth happens under __book_lock, so the break needs no lock of
// its own. Without any reservation (an address-space limit below 1 GiB) the
// real program break is used.
constexpr size_t face_segment_size = size_t{64} << 30;
constexpr size_t face_segment_least = size_t{1} << 30;
struct face_segment_state {
  char *brk;        // the emulated break
  char *committed;  // end of the read-write part, page-aligned
  char *end;        // end of the reserved range
};
face_segment_state face_segment;
pthread_once_t face_segment_once = PTHREAD_ONCE_INIT;
bool face_segment_set_up;  // read on every allocation, written once

void *face_segment_sbrk(intptr_t increment) {
  void *const failed = reinterpret_cast<void *>(-1);
  char *old = face_segment.brk;
  if (increment < 0 || static_cast<size_t>(increment) > static_cast<size_t>(face_segment.end - old)) {
    errno = ENOMEM;
    return failed;
  }
  char *want = old + increment;
  if (want > face_segment.committed) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t top = (reinterpret_cast<uintptr_t>(want) + page - 1) & ~(uintptr_t)(page - 1);
    char *to = reinterpret_cast<char *>(top);
    if (mprotect(face_segment.committed, to - face_segment.committed, PROT_READ | PROT_WRITE) != 0)
      return failed;
    face_segment.committed = to;
  }
  face_segment.brk = want;
  return old;
}

// Takes the largest range it can get, from 64 GiB down to 1 GiB, since a
// process may run under an address-space limit.
void face_segment_reserve() {
  for (size_t size = face_segment_size; size >= face_segment_least; size /= 2) {
    void *r = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) continue;
    face_segment.brk = face_segment.committed = static_cast<char *>(r);
    face_segment.end = face_segment.brk + size;
    book_alloc::book_os.sbrk = face_segment_sbrk;
    break;
  }
  __atomic_store_n(&face_segment_set_up, true, __ATOMIC_RELEASE);
}

// Before anything can reach the book allocator's set-up; releases need no
// such step, since they follow an allocation.
inline void face_segment_ready() {
  if (__builtin_expect(!__atomic_load_n(&face_segment_set_up, __ATOMIC_ACQUIRE), 0))
    pthread_once(&face_segment_once, face_segment_reserve);
}

inline void *face_fail() {
  errno = ENOMEM;
  return nullptr;
}

// A huge block (a mapping of its own, outside the book region, whatever its
// length) of at least n bytes for the caller, at a boundary of align (a power
// of two, at least 16). The block starts on at least a 4-byte boundary.
void *face_huge(size_t align, size_t n) {
  size_t room = align > face_huge_room ? align + face_word : face_huge_room;
  if (n > SIZE_MAX - room) return face_fail();
  char *p = static_cast<char *>(book_alloc::huge_malloc(n + room));
  if (!p) return face_fail();
  uintptr_t q = (reinterpret_cast<uintptr_t>(p) + face_word + align - 1) & ~(uintptr_t)(align - 1);
  reinterpret_cast<uint64_t *>(q)[-1] = q - reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<void *>(q);
}

void *face_malloc(size_t n) {
  face_segment_ready();
  if (n <= face_large_limit) {
    void *p = ysmalloc(n ? n : 1);
    return p ? p : face_fail();
  }
  return face_huge(face_align, n);
}

// align: a power of two.
void *face_aligned(size_t align, size_t n) {
  if (align <= face_align) return face_malloc(n);
  face_segment_ready();
  if (align <= face_book_page) {
    size_t want = n ? n : 1;
    if (want <= face_small_limit) {
      // Spans start on a page boundary and their blocks follow each other at
      // the class size, so a class whose size is a multiple of the alignment
      // has every block aligned. Sizes of powers of two are classes, so the
      // walk always ends.
      int c = book_alloc::class_size_id(want);
      while (book_alloc::class_sizes[c] % align != 0) c++;
      want = book_alloc::class_sizes[c];
    }
    if (want <= face_large_limit) {
      // Whole spans start on a page boundary.
      void *p = ysmalloc(want);
      if (!p) return face_fail();
      if ((reinterpret_cast<uintptr_t>(p) & (align - 1)) == 0) return p;
      ysfree(p);  // not reached while the layouts above hold
    }
  }
  return face_huge(align, n);
}

inline void *face_block(void *q) {
  return face_in_books(q) ? q : static_cast<char *>(q) - static_cast<uint64_t *>(q)[-1];
}

size_t face_usable(void *q) {
  if (face_in_books(q)) return ys_block_size(q);
  uint64_t d = static_cast<uint64_t *>(q)[-1];
  return ys_block_size(static_cast<char *>(q) - d) - d;
}

void face_free(void *q) {
  if (q) ysfree(face_block(q));
}

inline bool face_calloc_clears(size_t n) { return n <= face_large_limit; }

__attribute__((constructor)) void face_init() {
  pthread_atfork(book_alloc::book_fork_prepare, book_alloc::book_fork_parent,
                 book_alloc::book_fork_child);
  // Set the allocator up now, in the thread that loads the library: its
  // thread-exit key is then created before the program creates any, and its
  // process-wide set-up never runs from inside a system call's allocation.
  face_free(face_malloc(1));
}

}  // namespace

#include "malloc_exports.h"
