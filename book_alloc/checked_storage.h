// Public interface of checked storage: data kept with one check byte per data
// byte in a block of the book allocator, corrected on read.
#ifndef BOOK_ALLOC_CHECKED_STORAGE_H
#define BOOK_ALLOC_CHECKED_STORAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *safe_malloc(size_t n);
void *safe_write(void *dst, const void *src, size_t n);
void safe_read(void *dst, void *src, size_t n);
void log_error(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
