// Public interface of the book allocator. Every function may be called from
// any thread at any time; a thread sets itself up on its first call.
#ifndef BOOK_ALLOC_YSMALLOC_H
#define BOOK_ALLOC_YSMALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *ysmalloc(size_t len);
void ysfree(void *p);
void *yscalloc(size_t len);
void *ysrealloc(void *p, size_t len);

// One page-table entry of a book; see the book layer for its invariants.
struct span_header {
  uint8_t kind;
  uint8_t mark;
  uint16_t count;
  uint8_t unused[12];
};

// Head entry of the span that holds p, for p inside the book region.
struct span_header *get_span_header(void *p);
// Block size in bytes of each of the 86 size classes.
extern const uint64_t idx_to_size[86];
// Usable bytes of a live block handed out by ysmalloc (any path).
size_t ys_block_size(const void *p);

#ifdef __cplusplus
}
#endif

#endif
