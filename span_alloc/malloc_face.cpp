// The standard C and C++ allocation functions (malloc and its family,
// operator new and delete) on top of the span allocator, built only into the
// preloadable library libspanmalloc.so.
//
// Layout kept by this face: every pointer it hands out has, in the 8 bytes
// right in front of it, the distance back to the start of the allocator's
// block that holds it. Those 8 bytes lie inside that block, so the word
// belongs to the face and no caller ever writes it. A plain request of n bytes
// takes a block of n + 8 bytes; the allocator's blocks start 8 bytes past a
// 16-byte boundary, so the caller's bytes start on the boundary, and the word
// holds 8. An aligned request takes a block with room to move the pointer up
// to its boundary, and the word holds however far it moved. Release, resize
// and usable size read the word and so take every pointer the face gave out.
//
// Process and thread set-up: a library constructor creates the thread-exit
// key and registers the fork hooks before the program's own code runs; the
// allocator sets itself up on first use as usual. A thread's first call arms
// the key, whose destructor gives the thread's cached blocks back to their
// spans when the thread exits. Nothing here calls the system's malloc.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "memmalloc.h"
#include "span_constants.h"
#include "span_internal.h"

#define FACE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t face_word = 8;     // the distance word in front of a pointer
constexpr size_t face_align = 16;   // alignment of every plain result
// Requests above this many bytes are each served by a fresh anonymous mapping
// (the allocator's huge path), which the kernel hands out zero-filled.
constexpr size_t face_fresh_above = span_alloc::LARGE_LIMIT;

pthread_key_t face_exit_key;
bool face_key_ready;  // written once by the constructor, before any thread starts

// 0: the calling thread has not armed the exit key; 1 and up: armed, and the
// number of times the destructor has run for it plus one.
__attribute__((tls_model("initial-exec"))) __thread int face_thread_armed;

void face_thread_exit(void *) {
  span_alloc::span_thread_exit();
  // Destructors of other keys may still release blocks into this thread's
  // cache during the same round: staying armed makes the next round give
  // those back too, as long as the thread library runs more rounds.
  if (face_thread_armed < PTHREAD_DESTRUCTOR_ITERATIONS) {
    face_thread_armed++;
    pthread_setspecific(face_exit_key, &face_thread_armed);
  }
}

__attribute__((noinline)) void face_arm_slow() {
  if (!face_key_ready) return;  // before the constructor: try again later
  face_thread_armed = 1;        // first, so an allocation inside the call below passes
  pthread_setspecific(face_exit_key, &face_thread_armed);
}

inline void face_arm() {
  if (__builtin_expect(face_thread_armed == 0, 0)) face_arm_slow();
}

inline uint64_t face_distance(void *q) { return static_cast<uint64_t *>(q)[-1]; }

inline void *face_block(void *q) { return static_cast<char *>(q) - face_distance(q); }

inline void *face_fail() {
  errno = ENOMEM;
  return nullptr;
}

void *face_malloc(size_t n) {
  if (n > SIZE_MAX - face_word) return face_fail();
  face_arm();
  void *p = mem_malloc(n + face_word);
  if (!p) return face_fail();
  *static_cast<uint64_t *>(p) = face_word;
  return static_cast<char *>(p) + face_word;
}

// align: a power of two.
void *face_aligned(size_t align, size_t n) {
  if (align <= face_align) return face_malloc(n);
  // The block starts on at least an 8-byte boundary, so the first boundary of
  // `align` at least 8 bytes into it lies at most `align` bytes in.
  if (n > SIZE_MAX - align) return face_fail();
  face_arm();
  char *p = static_cast<char *>(mem_malloc(n + align));
  if (!p) return face_fail();
  uintptr_t q = (reinterpret_cast<uintptr_t>(p) + face_word + align - 1) & ~(uintptr_t)(align - 1);
  reinterpret_cast<uint64_t *>(q)[-1] = q - reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<void *>(q);
}

size_t face_usable(void *q) {
  uint64_t d = face_distance(q);
  return span_alloc::span_usable_size(static_cast<char *>(q) - d) - d;
}

void face_free(void *q) {
  if (!q) return;
  face_arm();
  mem_free(face_block(q));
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
  if (pthread_key_create(&face_exit_key, face_thread_exit) == 0) face_key_ready = true;
  pthread_atfork(span_alloc::span_fork_prepare, span_alloc::span_fork_parent,
                 span_alloc::span_fork_child);
  // Set the allocator up now, in the thread that loads the library, so that
  // its process-wide set-up never runs from inside a system call's allocation.
  face_free(face_malloc(1));
}

}  // namespace

FACE_EXPORT void *malloc(size_t n) { return face_malloc(n); }

FACE_EXPORT void free(void *q) { face_free(q); }

FACE_EXPORT void *calloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return face_fail();
  void *q = face_malloc(n);
  if (q && n + face_word <= face_fresh_above) memset(q, 0, n);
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
