// Internal entry points of the span allocator for other builds of the same
// code (a drop-in malloc) and for tests. span_bench calls none of them.
#ifndef SPAN_ALLOC_SPAN_INTERNAL_H
#define SPAN_ALLOC_SPAN_INTERNAL_H

#include <stddef.h>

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

}  // namespace span_alloc

#endif
