// The standard C and C++ allocation functions (malloc and its family,
// operator new and delete) on top of the span allocator, built only into the
// preloadable library libspanmalloc.so. This file holds the primitives; the
// exported functions over them are in face/malloc_exports.h.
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

inline bool face_calloc_clears(size_t n) { return n + face_word <= face_fresh_above; }

__attribute__((constructor)) void face_init() {
  if (pthread_key_create(&face_exit_key, face_thread_exit) == 0) face_key_ready = true;
  pthread_atfork(span_alloc::span_fork_prepare, span_alloc::span_fork_parent,
                 span_alloc::span_fork_child);
  // Set the allocator up now, in the thread that loads the library, so that
  // its process-wide set-up never runs from inside a system call's allocation.
  face_free(face_malloc(1));
}

}  // namespace

#include "malloc_exports.h"
