// Internal entry points of the span allocator for other builds of the same
// code (a drop-in malloc) and for tests. span_bench calls none of them.
#ifndef SPAN_ALLOC_SPAN_INTERNAL_H
#define SPAN_ALLOC_SPAN_INTERNAL_H

#include <stddef.h>

#include "thread_cache.h"

namespace span_alloc {

// Around fork(): prepare takes every allocator lock in one fixed order (the
// set-up lock, every pool mutex from the front of the pool list, the header
// pool mutex, the page heap mutex), so no lock is held mid-change when the
// process is copied; parent releases them in reverse; child initialises them
// afresh, since the child's only thread holds them all.
void span_fork_prepare();
void span_fork_parent();
void span_fork_child();

// Gives every block in the calling thread's cache back to its span (and
// spans that become whole to the page heap). The cache stays usable.
void span_thread_exit();
// span_thread_exit for a thread that is ending: its cache, when it holds
// blocks, is stashed whole for the next thread to set up (CACHE_STASH_SLOTS)
// instead of given back; what is not stashed is given back.
void span_thread_stash();

// Usable bytes of a block by its kind: (cls + 1) * 16 for a small block,
// pages * 4096 - 72 for a large one, the stored size for a huge one; 0 for
// null.
size_t span_usable_size(const void *p);

// Walks the page heap's free lists and every pool's class lists under all
// locks and checks their invariants (page counts, span map entries, owner and
// class, nfree equal to the length of free_blocks and between 1 and
// nblocks). Null when all hold, else a description of the first violation.
const char *span_debug_check();

// 1 once the page heap, the header pool and at least one small pool exist.
int span_heap_ready();

// Fast paths for a face built into the same library, which knows the class
// of a small block from its own record of the request (class c of a request
// of n bytes, 1 <= n <= 4016, is small_class_of((n - 1) >> 4)). Both only touch the calling
// thread's cache and never look the block's span up:
// - span_cached_block(c): a free block of class c from the cache, or null
//   (then mem_malloc serves the request);
// - span_cache_block(block, c): caches the released block (the start of a
//   small block of class c that the caller owns); false, with nothing done,
//   when that takes the slow path (then mem_free(block)).
inline void *span_cached_block(size_t c) { return small_pop(c); }
inline bool span_cache_block(void *block, size_t c) { return small_push_class(c, block); }

}  // namespace span_alloc

#endif
