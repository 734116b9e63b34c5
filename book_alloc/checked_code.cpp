// Repair of single pairs and the byte-by-byte region operations of checked
// storage. The bulk kernels (checked_kernels.cpp) call mend_pair for every
// pair they find damaged, so all repairs and reports come from here.
#include "checked_code.h"

#include "checked_storage.h"

namespace checked_storage {

namespace {

// Flips bit position p of the pair (d, k).
inline void flip_position(uint8_t &d, uint8_t &k, int p) {
  if (p < 8)
    d = static_cast<uint8_t>(d ^ (1u << (7 - p)));
  else
    k = static_cast<uint8_t>(k ^ (1u << (15 - p)));
}

// Writes back whichever of the two bytes the flips changed.
inline void store_changed(uint8_t *dp, uint8_t *kp, uint8_t d, uint8_t k) {
  if (d != *dp) *dp = d;
  if (k != *kp) *kp = k;
}

}  // namespace

void mend_pair(uint8_t *dp, uint8_t *kp, uint8_t s) {
  uint8_t d = *dp, k = *kp;
  for (int p = 0; p < 16; ++p) {
    if (H[p] == s) {
      flip_position(d, k, p);
      store_changed(dp, kp, d, k);
      log_error(report_single);
      return;
    }
  }
  for (int p = 0; p < 16; ++p) {
    for (int q = p + 1; q < 16; ++q) {
      if ((H[p] ^ H[q]) == s) {
        flip_position(d, k, p);
        flip_position(d, k, q);
        store_changed(dp, kp, d, k);
        log_error(report_double);
        return;
      }
    }
  }
  log_error(report_beyond);
}

void note_data(const uint8_t *data, uint8_t *check, int32_t len) {
  if (len > 0) kernel_best()->note(data, check, static_cast<size_t>(len));
}

void check_data(uint8_t *data, uint8_t *check, int32_t len) {
  if (len > 0) kernel_best()->check(data, check, static_cast<size_t>(len));
}

void note_data_bytewise(const uint8_t *data, uint8_t *check, int32_t len) {
  for (int32_t i = 0; i < len; ++i) check[i] = check_byte_parity(data[i]);
}

void check_data_bytewise(uint8_t *data, uint8_t *check, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    uint8_t s = static_cast<uint8_t>(check[i] ^ check_byte_parity(data[i]));
    if (s != 0) mend_pair(&data[i], &check[i], s);
  }
}

}  // namespace checked_storage
