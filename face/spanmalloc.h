/* Statistics of libspanmalloc.so, the span allocator as the process's
 * malloc. Link with -lspanmalloc (or preload the library and look the
 * function up with dlsym). A block is in use from its allocation to its
 * release. Large and huge blocks are counted as they come and go; small
 * blocks by each thread cache's tally of the blocks it took from spans and
 * sent back (kept on slow paths, so the fast paths count nothing), less
 * what the live caches hold at the call. Other threads' figures are read
 * without stopping them: exact when the process is quiet, off by what is in
 * flight otherwise. With the option count=1 every small block is counted as
 * it goes instead (all calls then take the slow paths). Free held covers the
 * heap's bytes in no live block (thread caches, free spans, records).
 * Resident is the process's, from /proc/self/statm.
 */
#ifndef SPANMALLOC_H
#define SPANMALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of by_class: 251 small classes, then large blocks, then huge blocks. */
#define SPANMALLOC_CLASSES 253

struct spanmalloc_class_stats {
  size_t block_size; /* usable bytes of one block (0 for the large and huge rows) */
  size_t blocks;     /* live blocks */
  size_t bytes;      /* their usable bytes */
};

struct spanmalloc_stats {
  size_t in_use;      /* usable bytes of every live block */
  size_t blocks;      /* live blocks */
  size_t heap;        /* bytes of the allocator's own heap taken so far */
  size_t free_held;   /* heap bytes in no live block: free and cached blocks,
                         free spans, records */
  size_t huge;        /* usable bytes of live huge blocks (mappings of their own) */
  size_t huge_blocks; /* live huge blocks */
  size_t mapped;      /* heap + huge */
  size_t resident;    /* resident bytes of the whole process */
  int small_counted;  /* 1: small blocks are counted (always, in this
                         library); 0 would mean their rows read 0 and
                         in_use covers large and huge blocks only */
  size_t rows;        /* rows of by_class filled (SPANMALLOC_CLASSES) */
  struct spanmalloc_class_stats by_class[SPANMALLOC_CLASSES];
};

/* Fills *out; returns 0, or -1 when out is null. */
int spanmalloc_stats(struct spanmalloc_stats *out);

#ifdef __cplusplus
}
#endif

#endif
