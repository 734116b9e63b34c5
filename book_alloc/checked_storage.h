// Public interface of checked storage: data kept with one check byte per data
// byte in a block of the book allocator, corrected on read.
//
// Contract:
// - safe_malloc(n) returns a block of the book allocator with room for n data
//   bytes and their check bytes (a request of 2 * n bytes), or null: for n 0,
//   for n above 2,147,483,647, and when the allocator has no block. Release
//   it with ysfree.
// - safe_write and safe_read take that block's start, as safe_malloc returned
//   it; never an address inside the block. The block's capacity is half its
//   usable size u (ys_block_size); the check byte of data byte i lies at
//   block + u / 2 + i, so a read of fewer bytes than were written finds it.
// - safe_write(dst, src, n) copies n bytes from src into the block at dst and
//   stores their check bytes; it returns dst. safe_read(dst, src, n) repairs
//   the first n pairs of the block at src in place, printing "error:3\n" or
//   "error:4\n" for each pair with one or two flipped bits, and "error:5\n"
//   for each pair beyond repair (left as stored), in ascending order, then
//   copies the n data bytes to dst. A length above the capacity is cut to the
//   capacity. The other buffer must not overlap the block.
// - Nothing is shared: several threads may use different regions at once;
//   users of one region serialise their calls, since a read writes repairs.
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
// Prints "error:<code>\n" on standard output.
void log_error(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
