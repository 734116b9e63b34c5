// The standard C and C++ allocation functions (malloc and its family,
// operator new and delete) on top of the book allocator, built only into the
// preloadable library libbookmalloc.so.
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

#define FACE_EXPORT extern "C" __attribute__((visibility("default")))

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

inline bool is_power_of_two(size_t a) { return a != 0 && (a & (a - 1)) == 0; }

size_t face_page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The smallest power of two not below a, or 0 when there is none.
size_t round_to_power_of_two(size_t a) {
  size_t p = 1;
  while (p < a) {
    if (p > SIZE_MAX / 2) return 0;
    p <<= 1;
  }
  return p;
}

// glibc's rules: a null block is a plain allocation, a zero size releases the
// block and gives null. A block keeps its place while the new size fits and
// uses at least half of it; otherwise the contents move to a new block, and
// when none can be had the old block stays as it was.
void *face_realloc(void *q, size_t n) {
  if (!q) return face_malloc(n);
  if (n == 0) {
    face_free(q);
    return nullptr;
  }
  size_t have = face_usable(q);
  if (n <= have && n >= have / 2) return q;
  void *r = face_malloc(n);
  if (!r) return nullptr;
  memcpy(r, q, n < have ? n : have);
  face_free(q);
  return r;
}

void *face_new(size_t n) {
  for (;;) {
    if (void *q = face_malloc(n)) return q;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void *face_new_aligned(size_t n, std::align_val_t al) {
  size_t align = round_to_power_of_two(static_cast<size_t>(al));
  if (align == 0) throw std::bad_alloc();
  for (;;) {
    if (void *q = face_aligned(align, n)) return q;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

__attribute__((constructor)) void face_init() {
  pthread_atfork(book_alloc::book_fork_prepare, book_alloc::book_fork_parent,
                 book_alloc::book_fork_child);
  // Set the allocator up now, in the thread that loads the library: its
  // thread-exit key is then created before the program creates any, and its
  // process-wide set-up never runs from inside a system call's allocation.
  face_free(face_malloc(1));
}

}  // namespace

FACE_EXPORT void *malloc(size_t n) { return face_malloc(n); }

FACE_EXPORT void free(void *q) { face_free(q); }

FACE_EXPORT void *calloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return face_fail();
  void *q = face_malloc(n);
  if (q && n <= face_large_limit) memset(q, 0, n);  // huge blocks are fresh mappings
  return q;
}

FACE_EXPORT size_t malloc_usable_size(void *q) { return q ? face_usable(q) : 0; }

FACE_EXPORT void *realloc(void *q, size_t n) { return face_realloc(q, n); }

FACE_EXPORT void *reallocarray(void *q, size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return face_fail();
  return face_realloc(q, n);
}

FACE_EXPORT int posix_memalign(void **out, size_t align, size_t n) {
  if (!is_power_of_two(align) || align < sizeof(void *)) return EINVAL;
  int saved = errno;  // this function reports through its result alone
  void *q = face_aligned(align, n);
  errno = saved;
  if (!q) return ENOMEM;
  *out = q;
  return 0;
}

// Only powers of two are valid alignments here (as in current glibc).
FACE_EXPORT void *aligned_alloc(size_t align, size_t n) {
  if (!is_power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return face_aligned(align, n);
}

// glibc's rules: small alignments give a plain block, others are rounded up
// to a power of two, and one with no power of two above it is refused.
FACE_EXPORT void *memalign(size_t align, size_t n) {
  if (align <= face_align) return face_malloc(n);
  size_t a = round_to_power_of_two(align);
  if (a == 0) {
    errno = EINVAL;
    return nullptr;
  }
  return face_aligned(a, n);
}

FACE_EXPORT void *valloc(size_t n) { return face_aligned(face_page(), n); }

FACE_EXPORT void *pvalloc(size_t n) {
  size_t page = face_page();
  if (n > SIZE_MAX - (page - 1)) return face_fail();
  size_t rounded = (n + page - 1) & ~(page - 1);
  return face_aligned(page, rounded ? rounded : page);
}

// The C++ operators. The nothrow forms and the sized and array deletes go
// through the plain operators, so a program that replaces only those keeps
// the pairing of allocation and release.
void *operator new(size_t n) { return face_new(n); }
void *operator new[](size_t n) { return face_new(n); }
void *operator new(size_t n, std::align_val_t al) { return face_new_aligned(n, al); }
void *operator new[](size_t n, std::align_val_t al) { return face_new_aligned(n, al); }

void *operator new(size_t n, const std::nothrow_t &) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new(size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
  try {
    return ::operator new(n, al);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
  try {
    return ::operator new[](n, al);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void *q) noexcept { face_free(q); }
void operator delete[](void *q) noexcept { ::operator delete(q); }
void operator delete(void *q, size_t) noexcept { ::operator delete(q); }
void operator delete[](void *q, size_t) noexcept { ::operator delete[](q); }
void operator delete(void *q, const std::nothrow_t &) noexcept { ::operator delete(q); }
void operator delete[](void *q, const std::nothrow_t &) noexcept { ::operator delete[](q); }
void operator delete(void *q, std::align_val_t) noexcept { face_free(q); }
void operator delete[](void *q, std::align_val_t al) noexcept { ::operator delete(q, al); }
void operator delete(void *q, size_t, std::align_val_t al) noexcept { ::operator delete(q, al); }
void operator delete[](void *q, size_t, std::align_val_t al) noexcept { ::operator delete[](q, al); }
void operator delete(void *q, std::align_val_t al, const std::nothrow_t &) noexcept {
  ::operator delete(q, al);
}
void operator delete[](void *q, std::align_val_t al, const std::nothrow_t &) noexcept {
  ::operator delete[](q, al);
}
