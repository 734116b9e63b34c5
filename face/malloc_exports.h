// The standard C and C++ allocation functions (malloc and its family,
// operator new and delete), written once over the primitives that each
// drop-in library's face defines before it includes this file, inside an
// anonymous namespace:
//
//   face_align              alignment of every plain result (16)
//   face_fail()             sets errno to ENOMEM and gives null
//   face_malloc(n)          a block of at least n bytes, face_align-aligned
//   face_aligned(align, n)  the same at a boundary of align (a power of two)
//   face_usable(q)          the usable bytes behind a pointer the face gave out
//   face_free(q)            releases such a pointer (null allowed)
//   face_calloc_clears(n)   false where a block of n bytes is a fresh mapping,
//                           which the kernel hands out zero-filled
//
// The semantics are glibc's: errno is ENOMEM on failure, realloc(p, 0) frees
// and gives null, aligned_alloc takes powers of two only, memalign rounds up,
// and operator new calls the new-handler until it succeeds or throws.
#ifndef FACE_MALLOC_EXPORTS_H
#define FACE_MALLOC_EXPORTS_H

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <new>

#define FACE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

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

}  // namespace

FACE_EXPORT void *malloc(size_t n) { return face_malloc(n); }

FACE_EXPORT void free(void *q) { face_free(q); }

FACE_EXPORT void *calloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return face_fail();
  void *q = face_malloc(n);
  if (q && face_calloc_clears(n)) memset(q, 0, n);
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

#endif
