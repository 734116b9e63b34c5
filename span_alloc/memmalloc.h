// Public interface of the span allocator. Every function may be called from
// any thread at any time; the allocator sets itself up on first use.
#ifndef SPAN_ALLOC_MEMMALLOC_H
#define SPAN_ALLOC_MEMMALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *mem_malloc(size_t n);
void mem_free(void *p);
void *mem_calloc(size_t count, size_t size);
void *mem_realloc(void *p, size_t n);
void data_block_init(void *p);
int MEM_Write(void *dst, const void *src, size_t n);
void *MEM_Read(void *p);

// Page index of addr in the page heap that starts at base.
int32_t cal_span_index(void *base, void *addr);
// Runs a shell command and leaves the first line of its output, less its last
// character, in out (which must hold that line).
void exeCMD(const char *cmd, char *out);

#ifdef __cplusplus
}
#endif

#endif
