// Internal entry points of the book allocator for code that builds on it
// inside this project (the preloadable build): fork handlers and the huge
// path. Not part of the public interface.
#ifndef BOOK_ALLOC_BOOK_INTERNAL_H
#define BOOK_ALLOC_BOOK_INTERNAL_H

#include <stddef.h>

#include "book_profile.h"  // the tunables

namespace book_alloc {

// Fork handlers: prepare takes __book_lock, so no growth or hand-over is
// half done across fork; the parent releases it; the child, whose only
// thread is the one that forked, makes it a fresh unlocked mutex.
void book_fork_prepare();
void book_fork_parent();
void book_fork_child();

// A block of len bytes (above the large limit) in a mapping of its own, or
// null; and its release.
void *huge_malloc(size_t len);
void huge_free(void *p);
// huge_malloc whose first len bytes are zero: a fresh mapping as it comes,
// a kept one (production profile) cleared.
void *huge_calloc(size_t len);
// Unmaps the kept huge mappings unused for a quarter of the purge delay
// (kHugeKeepShare; all of them with all); returns the bytes unmapped.
size_t huge_cache_expire(bool all);

// Gives back to the kernel every free page the allocator holds and every
// kept huge mapping, at once; returns the bytes given back (malloc_trim).
size_t book_trim();

// Block (the start of an allocator block) resized in place to hold at least
// n bytes, or, for a huge block, moved by mremap with its contents; returns
// the block's new start, or null when that cannot be done (block untouched;
// the caller then moves the data itself).
void *book_try_resize(void *block, size_t n);

}  // namespace book_alloc

#endif
