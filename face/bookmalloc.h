/* Statistics of libbookmalloc.so, the book allocator as the process's
 * malloc. Link with -lbookmalloc (or preload the library and look the
 * function up with dlsym). Large and huge blocks are counted by the threads
 * that hand them out and release them, and a call folds those counts. Small
 * blocks are not counted as they come and go (the fast paths count
 * nothing): a call reads them from the allocator's own records, those of
 * threads still running included, so the figures are exact while no other
 * thread allocates or releases and approximate while they do; with the
 * option count=1 every small block is counted as it goes instead. Free held
 * covers the heap's bytes in no live block (thread caches, free spans,
 * records).
 * Resident is the process's, from /proc/self/statm.
 */
#ifndef BOOKMALLOC_H
#define BOOKMALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of by_class: 86 classes, then spans handed out whole, then huge blocks. */
#define BOOKMALLOC_CLASSES 88

struct bookmalloc_class_stats {
  size_t block_size; /* usable bytes of one block (0 for the large and huge rows) */
  size_t blocks;     /* live blocks */
  size_t bytes;      /* their usable bytes */
};

struct bookmalloc_stats {
  size_t in_use;      /* usable bytes of every live block */
  size_t blocks;      /* live blocks */
  size_t heap;        /* bytes of the allocator's own heap taken so far */
  size_t free_held;   /* heap bytes in no live block: free and cached blocks,
                         free spans, records */
  size_t huge;        /* usable bytes of live huge blocks (mappings of their own) */
  size_t huge_blocks; /* live huge blocks */
  size_t mapped;      /* heap + huge */
  size_t resident;    /* resident bytes of the whole process */
  int small_counted;  /* 1: small blocks are in the rows and in_use (always,
                         since they are read from the allocator's records) */
  size_t rows;        /* rows of by_class filled (BOOKMALLOC_CLASSES) */
  struct bookmalloc_class_stats by_class[BOOKMALLOC_CLASSES];
};

/* Fills *out; returns 0, or -1 when out is null. */
int bookmalloc_stats(struct bookmalloc_stats *out);

#ifdef __cplusplus
}
#endif

#endif
