// Internal entry points of the book allocator for code that builds on it
// inside this project (the preloadable build): fork handlers and the huge
// path. Not part of the public interface.
#ifndef BOOK_ALLOC_BOOK_INTERNAL_H
#define BOOK_ALLOC_BOOK_INTERNAL_H

#include <stddef.h>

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

}  // namespace book_alloc

#endif
