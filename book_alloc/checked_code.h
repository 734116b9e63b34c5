// The (16,8) code of checked storage: its two tables, the check byte of a
// data byte, the repair of one damaged pair, and the bulk kernels that check
// and write many pairs at a time.
//
// Invariants kept here:
// - A data byte d and its check byte k form the word d * 256 + k; bit
//   position p (0..15) is bit 15 - p of that word.
// - The check byte is a linear function of d over GF(2): check_byte(d) is the
//   XOR of H[p] over the set data positions p, which is the same as the XOR of
//   one entry of check_lo (low nibble) and one of check_hi (high nibble).
//   Every bulk kernel computes exactly this function, only more bytes at once.
// - Pairs are independent: a kernel may scan many pairs together, but every
//   damaged pair is repaired by mend_pair, one at a time and in ascending
//   order, so the report lines and the bytes left behind are those of the
//   byte-by-byte procedure.
#ifndef BOOK_ALLOC_CHECKED_CODE_H
#define BOOK_ALLOC_CHECKED_CODE_H

#include <stddef.h>
#include <stdint.h>

namespace checked_storage {

// Generator table: bit 7 - j of the check byte of d is the parity of
// d AND G[j].
inline constexpr uint8_t G[8] = {0x2b, 0x95, 0xca, 0x65, 0xb2, 0x59, 0xac, 0x56};

// Syndrome table: H[p] is the syndrome that a flip of position p alone gives.
inline constexpr uint8_t H[16] = {0x6a, 0x35, 0x9a, 0x4d, 0xa6, 0x53, 0xa9, 0xd4,
                                  0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// Report codes written through log_error.
inline constexpr int32_t report_single = 3;
inline constexpr int32_t report_double = 4;
inline constexpr int32_t report_beyond = 5;

// Longest region: its data bytes are counted in a 32-bit signed integer.
inline constexpr size_t max_region_length = INT32_MAX;

// The check byte of a data byte from G, one parity step per check bit: the
// reference computation.
constexpr uint8_t check_byte_parity(uint8_t d) {
  uint8_t c = 0;
  for (int j = 0; j < 8; ++j)
    c = static_cast<uint8_t>((c << 1) | (__builtin_popcount(d & G[j]) & 1));
  return c;
}

// Nibble tables: entry x is the check byte of x (check_lo) and of x << 4
// (check_hi), built from H by linearity (data bit b is position 7 - b).
struct nibble_table {
  uint8_t v[16];
};
constexpr nibble_table make_nibble_table(int shift) {
  nibble_table t{};
  for (int x = 0; x < 16; ++x)
    for (int b = 0; b < 4; ++b)
      if (x & (1 << b)) t.v[x] ^= H[7 - (b + shift)];
  return t;
}
alignas(16) inline constexpr nibble_table check_lo = make_nibble_table(0);
alignas(16) inline constexpr nibble_table check_hi = make_nibble_table(4);

// The nibble tables give the generator's check byte for every data byte.
constexpr bool nibble_tables_match_generator() {
  for (int d = 0; d < 256; ++d)
    if ((check_lo.v[d & 15] ^ check_hi.v[d >> 4]) != check_byte_parity(static_cast<uint8_t>(d)))
      return false;
  return true;
}
static_assert(nibble_tables_match_generator());

inline uint8_t check_byte(uint8_t d) {
  return check_lo.v[d & 15] ^ check_hi.v[d >> 4];
}

// Repairs one pair whose syndrome s (stored check XOR recomputed check) is
// not zero: one flip (report 3), else two flips in the order p < q (report
// 4), else nothing (report 5). Only bytes that change are written back.
void mend_pair(uint8_t *d, uint8_t *k, uint8_t s);

// The internal operations on a region: data bytes at data, their check bytes
// at check, len pairs (nothing for len <= 0). note_data stores check bytes;
// check_data checks and repairs in place, reporting each damaged pair.
void note_data(const uint8_t *data, uint8_t *check, int32_t len);
void check_data(uint8_t *data, uint8_t *check, int32_t len);

// The same two operations one byte at a time with check_byte_parity: the
// reference that every kernel must match.
void note_data_bytewise(const uint8_t *data, uint8_t *check, int32_t len);
void check_data_bytewise(uint8_t *data, uint8_t *check, int32_t len);

// One implementation of the bulk work. copy_note copies len bytes from src to
// dst, then stores the check bytes of dst's bytes at check. check_copy
// repairs the pairs at data/check, then copies the repaired data bytes to
// dst. The note and check entries do the same without the copy. Buffers of
// one call do not overlap.
struct kernel {
  const char *name;
  void (*note)(const uint8_t *data, uint8_t *check, size_t len);
  void (*copy_note)(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len);
  void (*check)(uint8_t *data, uint8_t *check, size_t len);
  void (*check_copy)(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len);
};

enum kernel_level {
  kernel_portable = 0,
  kernel_ssse3 = 1,
  kernel_avx2 = 2,
  kernel_gfni = 3,  // AVX2 with the Galois-field affine instruction
  kernel_levels = 4
};

// The bulk work of safe_write and safe_read on n pairs, handed to kernel k in
// pieces of at most `piece` pairs, in ascending order.
void write_pieces(const kernel *k, uint8_t *dst, const uint8_t *src, uint8_t *check, size_t n,
                  size_t piece);
void read_pieces(const kernel *k, uint8_t *dst, uint8_t *data, uint8_t *check, size_t n,
                 size_t piece);

// The kernel of a level, or null when this processor lacks the instructions.
const kernel *kernel_at(int level);
// The fastest kernel this processor runs, chosen once.
const kernel *kernel_best();

}  // namespace checked_storage

#endif
