// The span allocator's only contact with the system: mappings (and advice on
// them, purges and resizes), the clock of the purge delay, the shell pipe of
// the processor count probe, and mutex set-up. Each call can be made to
// fail on purpose by the test switches in os_test, so the layers above can be
// shown to give null (or to end the process where that is the rule) instead
// of crashing.
#ifndef SPAN_ALLOC_SPAN_OS_H
#define SPAN_ALLOC_SPAN_OS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace span_alloc {

// Test switches; all off (zero / -1) in a normal run. Set them before the
// calls they are meant to affect.
struct os_switches {
  long map_fail_after;  // -1: never fail; n >= 0: n more mappings succeed, then all fail
  int pipe_fail;        // nonzero: os_pipe_open fails
  int mutex_fail;       // nonzero: os_mutex_init fails
  int purge_fail;       // nonzero: page_purge fails (the pages stay as they were)
  int remap_fail;       // nonzero: page_remap fails (the mapping stays as it was)
  int populate_fail;    // nonzero: page_populate commits nothing (pages fault in on first touch)
};
extern os_switches os_test;

// A private, anonymous, read-write mapping of len bytes near hint (a request,
// not a demand); null on failure.
void *page_alloc(void *hint, size_t len);
// A mapping of len bytes exactly at addr, never replacing anything that is
// mapped there already; null when that place cannot be had.
void *page_alloc_at(void *addr, size_t len);
void page_free(void *p, size_t len);
// Advises the kernel to back the mapping with huge pages (no effect where
// transparent huge pages are off).
void page_prefer_huge(void *p, size_t len);

// Asks the kernel to leave huge pages out of the mapping, whatever its
// default (memory the allocator touches sparsely).
void page_no_huge(void *p, size_t len);
// Commits the pages of [p, p + len) as written (their contents stay as they
// are, zero for untouched ones) in one call instead of a fault per page; a
// kernel that refuses leaves them to fault in on first touch, so the result
// is not reported.
void page_populate(void *p, size_t len);
// Gives the pages of [p, p + len) back to the kernel; they read as zero when
// touched again. False, with the pages untouched, on failure.
bool page_purge(void *p, size_t len);
// The mapping at p of old_len bytes resized to new_len (moved elsewhere only
// when may_move); null, with the mapping as it was, on failure.
void *page_remap(void *p, size_t old_len, size_t new_len, bool may_move);
// A monotonic clock in milliseconds, cheap enough for slow paths.
int64_t os_now_ms();

// Reading end of a pipe from a shell command, or null.
FILE *os_pipe_open(const char *cmd);
void os_pipe_close(FILE *f);

// Initialises a default mutex; a failure ends the process at once (_exit, so
// no exit handler runs inside a half-set-up allocator) with the fatal message
// and status -1.
void os_mutex_init(pthread_mutex_t *m);

}  // namespace span_alloc

#endif
