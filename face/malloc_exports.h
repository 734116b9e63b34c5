// The standard C and C++ allocation functions (malloc and its family,
// operator new and delete, and glibc's malloc_trim, malloc_stats, mallinfo,
// mallinfo2 and malloc_info), written once over the primitives that each
// drop-in library's face defines before it includes this file, inside an
// anonymous namespace (face/face_support.h included first):
//
//   face_align              alignment of every plain result (16)
//   face_fail()             sets errno to ENOMEM and gives null
//   face_malloc(n)          a block of at least n bytes, face_align-aligned
//   face_aligned(align, n)  the same at a boundary of align (a power of two)
//   face_usable(q, fn)      the usable bytes behind a pointer the face gave out
//   face_free(q, fn)        releases such a pointer (null allowed)
//   face_try_resize(q, n)   q's block made to hold n bytes without copying,
//                           the pointer now holding it, or null (q untouched)
//   face_calloc(n)          face_malloc(n) whose n bytes read zero
//   face_trim()             gives back what the allocator can; bytes given
//   face_fill_stats(out)    fills the library's public statistics record
//                           (type face_public_stats): its rows (the last
//                           two large and huge) and heap, then calls
//                           face_stats_totals(out), defined here
//   face_tunables(&d, &c)   the purge delay and large-block cache in force
//
// face_usable, face_free and face_try_resize check the pointer (the check
// level of the options) and end the process, naming fn, when it is no live
// block of the face.
//
// The semantics are glibc's: errno is ENOMEM on failure, realloc(p, 0) frees
// and gives null, aligned_alloc takes powers of two only, memalign rounds up,
// and operator new calls the new-handler until it succeeds or throws.
#ifndef FACE_MALLOC_EXPORTS_H
#define FACE_MALLOC_EXPORTS_H

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <stdarg.h>

#include <new>

#define FACE_EXPORT extern "C" __attribute__((visibility("default")))
// The entry points of the fast paths start on a cache line, so how their
// code falls into the processor's fetch blocks does not change with the
// size of whatever the compiler placed before them.
#define FACE_HOT __attribute__((aligned(64)))

// The C++ runtime's part of the operators new (face/face_new_failure.cpp, the
// one file that names the runtime): the installed new-handler called (false
// when there is none), and std::bad_alloc thrown, or the process ended with
// one line naming library when no runtime is loaded. face_new_or_null is the
// face's side for the nothrow forms when no runtime is loaded: the request
// once, at a boundary of align (0: the plain alignment), or null.
bool face_call_new_handler();
[[noreturn]] void face_throw_bad_alloc(const char *library);
void *face_new_or_null(size_t n, size_t align);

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
// uses at least half of it, or when the allocator can resize it in place (or
// remap it); otherwise the contents move to a new block, and when none can be
// had the old block stays as it was.
// A face that defines FACE_SHRINK_GIVES_BACK (bytes, nonzero) has a shrink
// that frees at least that many bytes and a quarter of the block resized in
// place first, so that its tail goes back while the block keeps its place;
// when that cannot be done the block stays as it was.
void *face_realloc(void *q, size_t n) {
  if (!q) return face_malloc(n);
  if (n == 0) {
    face_free(q, "realloc");
    return nullptr;
  }
  size_t have = face_usable(q, "realloc");
  if (n <= have && n >= have / 2) {
#ifdef FACE_SHRINK_GIVES_BACK
    if (FACE_SHRINK_GIVES_BACK > 0 && have - n >= FACE_SHRINK_GIVES_BACK && have - n >= have / 4)
      if (void *r = face_try_resize(q, n)) return r;
#endif
    return q;
  }
  if (void *r = face_try_resize(q, n)) return r;
  void *r = face_malloc(n);
  if (!r) return nullptr;
  memcpy(r, q, n < have ? n : have);
  face_free(q, "realloc");
  return r;
}

// ---- Statistics, printed without allocating.

void face_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void face_line(const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n > 0) face_write_all(2, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// The totals of a statistics record whose rows and heap are filled: the
// huge row comes from the registry, the rest is sums.
void face_stats_totals(face_public_stats *out) {
  size_t huge_row = out->rows - 1;
  face_huge_totals(&out->by_class[huge_row].blocks, &out->by_class[huge_row].bytes);
  out->blocks = out->in_use = 0;
  for (size_t r = 0; r < out->rows; r++) {
    out->blocks += out->by_class[r].blocks;
    out->in_use += out->by_class[r].bytes;
  }
  out->huge = out->by_class[huge_row].bytes;
  out->huge_blocks = out->by_class[huge_row].blocks;
  size_t heap_in_use = out->in_use - out->huge;
  out->free_held = out->heap > heap_in_use ? out->heap - heap_in_use : 0;
  out->mapped = out->heap + out->huge;
  out->resident = face_resident_bytes();
}

void face_print_stats() {
  face_public_stats st;
  face_fill_stats(&st);
  face_line(FACE_LIBRARY ": in use %zu bytes in %zu blocks, heap %zu bytes (%zu free held), "
            "huge %zu bytes in %zu blocks, mapped %zu, resident %zu\n",
            st.in_use, st.blocks, st.heap, st.free_held, st.huge, st.huge_blocks, st.mapped, st.resident);
  if (!st.small_counted) face_line(FACE_LIBRARY ": small blocks not counted (option count=1)\n");
  face_line("%12s %12s %14s\n", "block size", "blocks", "bytes");
  for (size_t r = 0; r < st.rows; r++) {
    if (st.by_class[r].blocks == 0) continue;
    const char *kind = r + 2 == st.rows ? "large" : r + 1 == st.rows ? "huge" : nullptr;
    if (kind)
      face_line("%12s %12zu %14zu\n", kind, st.by_class[r].blocks, st.by_class[r].bytes);
    else
      face_line("%12zu %12zu %14zu\n", st.by_class[r].block_size, st.by_class[r].blocks, st.by_class[r].bytes);
  }
}

void face_print_stats_at_exit() {
  if (face_opt.stats_at_exit) face_print_stats();
}

void *face_new(size_t n) {
  for (;;) {
    if (void *q = face_malloc(n)) return q;
    if (!face_call_new_handler()) face_throw_bad_alloc(FACE_LIBRARY);
  }
}

void *face_new_aligned(size_t n, std::align_val_t al) {
  size_t align = round_to_power_of_two(static_cast<size_t>(al));
  if (align == 0) face_throw_bad_alloc(FACE_LIBRARY);
  for (;;) {
    if (void *q = face_aligned(align, n)) return q;
    if (!face_call_new_handler()) face_throw_bad_alloc(FACE_LIBRARY);
  }
}

}  // namespace

void *face_new_or_null(size_t n, size_t align) {
  if (align == 0) return face_malloc(n);
  align = round_to_power_of_two(align);
  return align ? face_aligned(align, n) : nullptr;
}

FACE_EXPORT FACE_HOT void *malloc(size_t n) { return face_malloc(n); }

FACE_EXPORT FACE_HOT void free(void *q) { face_free(q, "free"); }

FACE_EXPORT void *calloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return face_fail();
  return face_calloc(n);
}

FACE_EXPORT size_t malloc_usable_size(void *q) { return q ? face_usable(q, "malloc_usable_size") : 0; }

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

// glibc's extensions: malloc_trim gives back all it can and says whether
// anything went; the statistics describe this allocator's heap.
FACE_EXPORT int malloc_trim(size_t) { return face_trim() > 0 ? 1 : 0; }

FACE_EXPORT void malloc_stats() { face_print_stats(); }

FACE_EXPORT struct mallinfo2 mallinfo2() {
  face_public_stats st;
  face_fill_stats(&st);
  struct mallinfo2 m;
  memset(&m, 0, sizeof m);
  m.arena = st.heap;
  m.hblks = st.huge_blocks;
  m.hblkhd = st.huge;
  m.uordblks = st.in_use - st.huge;
  m.fordblks = st.free_held;
  return m;
}

// The int fields of the old interface, as glibc fills them (truncated).
FACE_EXPORT struct mallinfo mallinfo() {
  struct mallinfo2 w = mallinfo2();
  struct mallinfo m;
  memset(&m, 0, sizeof m);
  m.arena = static_cast<int>(w.arena);
  m.hblks = static_cast<int>(w.hblks);
  m.hblkhd = static_cast<int>(w.hblkhd);
  m.uordblks = static_cast<int>(w.uordblks);
  m.fordblks = static_cast<int>(w.fordblks);
  return m;
}

// An XML document in the spirit of glibc's: the totals, then one element per
// row with live blocks. Options other than 0 are refused, as glibc does.
FACE_EXPORT int malloc_info(int options, FILE *fp) {
  if (options != 0 || !fp) {
    errno = EINVAL;
    return -1;
  }
  face_public_stats st;
  face_fill_stats(&st);
  fprintf(fp, "<malloc version=\"1\" library=\"%s\">\n", FACE_LIBRARY);
  fprintf(fp, "<total in_use=\"%zu\" blocks=\"%zu\" heap=\"%zu\" free_held=\"%zu\" huge=\"%zu\" "
              "huge_blocks=\"%zu\" mapped=\"%zu\" resident=\"%zu\"/>\n",
          st.in_use, st.blocks, st.heap, st.free_held, st.huge, st.huge_blocks, st.mapped, st.resident);
  int64_t delay;
  size_t cache;
  fprintf(fp, "<options check=\"%d\" stats=\"%d\" count=\"%d\"", face_opt.check, face_opt.stats_at_exit ? 1 : 0,
          face_opt.count ? 1 : 0);
  if (face_tunables(&delay, &cache))
    fprintf(fp, " purge_delay_ms=\"%lld\" large_cache=\"%zu\"", static_cast<long long>(delay), cache);
  fputs("/>\n", fp);
  for (size_t r = 0; r < st.rows; r++) {
    if (st.by_class[r].blocks == 0) continue;
    const char *kind = r + 2 == st.rows ? "large" : r + 1 == st.rows ? "huge" : "class";
    fprintf(fp, "<%s size=\"%zu\" blocks=\"%zu\" bytes=\"%zu\"/>\n", kind, st.by_class[r].block_size,
            st.by_class[r].blocks, st.by_class[r].bytes);
  }
  fputs("</malloc>\n", fp);
  return 0;
}

// The C++ operators (the nothrow forms are in face/face_new_failure.cpp).
// The sized and array deletes go through the plain operators, so a program
// that replaces only those keeps the pairing of allocation and release.
FACE_HOT void *operator new(size_t n) { return face_new(n); }
void *operator new[](size_t n) { return face_new(n); }
void *operator new(size_t n, std::align_val_t al) { return face_new_aligned(n, al); }
void *operator new[](size_t n, std::align_val_t al) { return face_new_aligned(n, al); }

FACE_HOT void operator delete(void *q) noexcept { face_free(q, "operator delete"); }
void operator delete[](void *q) noexcept { ::operator delete(q); }
FACE_HOT void operator delete(void *q, size_t) noexcept { ::operator delete(q); }
void operator delete[](void *q, size_t) noexcept { ::operator delete[](q); }
void operator delete(void *q, const std::nothrow_t &) noexcept { ::operator delete(q); }
void operator delete[](void *q, const std::nothrow_t &) noexcept { ::operator delete[](q); }
void operator delete(void *q, std::align_val_t) noexcept { face_free(q, "operator delete"); }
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
