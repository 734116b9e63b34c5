// Public operations of checked storage: regions of data bytes with one check
// byte each, kept in one block of the book allocator.
//
// Invariants kept here:
// - A region lives in a block p of usable size u (ys_block_size): data byte i
//   at p + i and its check byte at p + u / 2 + i, for i below u / 2, the
//   region's capacity. Writer and reader find the same place from the block
//   alone, whatever length each is given, and both stay inside the block.
// - Lengths are cut to the capacity, and the work is done in pieces of at
//   most INT32_MAX pairs, so no count overflows.
#include "checked_storage.h"

#include <stdio.h>
#include <string.h>

#include "checked_code.h"
#include "ysmalloc.h"

namespace checked_storage {

namespace {

// Pairs handed to one kernel call: the count the region operations keep in
// a 32-bit signed integer.
constexpr size_t piece_pairs = max_region_length;

// Data bytes that the block at p holds beside their check bytes.
inline size_t region_capacity(const void *p) { return ys_block_size(p) / 2; }

}  // namespace

void write_pieces(const kernel *k, uint8_t *dst, const uint8_t *src, uint8_t *check, size_t n,
                  size_t piece) {
  for (size_t done = 0; done < n;) {
    size_t m = n - done < piece ? n - done : piece;
    k->copy_note(dst + done, src + done, check + done, m);
    done += m;
  }
}

void read_pieces(const kernel *k, uint8_t *dst, uint8_t *data, uint8_t *check, size_t n,
                 size_t piece) {
  for (size_t done = 0; done < n;) {
    size_t m = n - done < piece ? n - done : piece;
    k->check_copy(dst + done, data + done, check + done, m);
    done += m;
  }
}

}  // namespace checked_storage

using namespace checked_storage;

extern "C" void *safe_malloc(size_t n) {
  if (n > max_region_length) return nullptr;
  return ysmalloc(2 * n);
}

extern "C" void *safe_write(void *dst, const void *src, size_t n) {
  if (n == 0) return dst;
  uint8_t *data = static_cast<uint8_t *>(dst);
  size_t cap = region_capacity(dst);
  if (n > cap) n = cap;
  write_pieces(kernel_best(), data, static_cast<const uint8_t *>(src), data + cap, n, piece_pairs);
  return dst;
}

extern "C" void safe_read(void *dst, void *src, size_t n) {
  if (n == 0) return;
  uint8_t *data = static_cast<uint8_t *>(src);
  size_t cap = region_capacity(src);
  if (n > cap) n = cap;
  read_pieces(kernel_best(), static_cast<uint8_t *>(dst), data, data + cap, n, piece_pairs);
}

extern "C" void log_error(int32_t code) { printf("error:%d\n", code); }
