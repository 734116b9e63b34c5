// Bulk kernels of checked storage: they compute check bytes, and verify clean
// pairs, many bytes at a time, and choose at run time the widest form this
// processor runs (AVX2 with GFNI, AVX2, SSSE3, or a portable form).
//
// Invariants kept here:
// - Every kernel computes the same linear map as check_byte_parity; only the
//   grouping differs (16 bytes per generic vector, 16 or 32 bytes per pshufb
//   nibble lookup, 32 bytes per Galois-field affine step).
// - A group of pairs is either clean as a whole, and then only copied, or it
//   is handed to mend_group, which repairs its damaged pairs one by one in
//   ascending order through mend_pair. The copy of a group is taken after its
//   repair, so the copy holds repaired bytes, as the byte-by-byte order
//   (check the whole region, then copy it) would give.
#include <string.h>

#include "checked_code.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace checked_storage {

namespace {

// Sixteen bytes as one value of the compiler's generic vectors: plain C++
// operators on it become whatever vector instructions the target has.
typedef uint8_t bytes16 __attribute__((vector_size(16)));

inline bytes16 load16(const uint8_t *p) {
  bytes16 v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline void store16(uint8_t *p, bytes16 v) { memcpy(p, &v, sizeof v); }

inline bool any_set(bytes16 v) {
  uint64_t w[2];
  memcpy(w, &v, sizeof w);
  return (w[0] | w[1]) != 0;
}

// Check bytes of sixteen data bytes: for each data bit b, the bytes that
// have it set take that bit's column H[7 - b].
inline bytes16 check_vector(bytes16 d) {
  bytes16 c = {};
#pragma GCC unroll 8
  for (int b = 0; b < 8; ++b) {
    const uint8_t bit = static_cast<uint8_t>(1u << b);
    c ^= reinterpret_cast<bytes16>((d & bit) == bit) & H[7 - b];
  }
  return c;
}

// Repairs, in ascending order, every damaged pair among n pairs.
__attribute__((noinline, cold)) void mend_group(uint8_t *data, uint8_t *check, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    uint8_t s = static_cast<uint8_t>(check[j] ^ check_byte(data[j]));
    if (s != 0) mend_pair(&data[j], &check[j], s);
  }
}

// Pairs to handle before p + result lies on a 64-byte line (at most len).
inline size_t lead_in(const void *p, size_t len) {
  size_t n = (0 - reinterpret_cast<uintptr_t>(p)) & 63;
  return n < len ? n : len;
}

template <bool copy>
void portable_note(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len) {
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    bytes16 d0 = load16(src + i), d1 = load16(src + i + 16);
    if (copy) {
      store16(dst + i, d0);
      store16(dst + i + 16, d1);
    }
    store16(check + i, check_vector(d0));
    store16(check + i + 16, check_vector(d1));
  }
  for (; i < len; ++i) {
    uint8_t d = src[i];
    if (copy) dst[i] = d;
    check[i] = check_byte(d);
  }
}

template <bool copy>
void portable_check(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len) {
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    bytes16 d0 = load16(data + i), d1 = load16(data + i + 16);
    bytes16 diff = (check_vector(d0) ^ load16(check + i)) |
                   (check_vector(d1) ^ load16(check + i + 16));
    if (__builtin_expect(any_set(diff), 0)) {
      mend_group(data + i, check + i, 32);
      d0 = load16(data + i);
      d1 = load16(data + i + 16);
    }
    if (copy) {
      store16(dst + i, d0);
      store16(dst + i + 16, d1);
    }
  }
  if (i < len) {
    mend_group(data + i, check + i, len - i);
    if (copy) memcpy(dst + i, data + i, len - i);
  }
}

void portable_note_only(const uint8_t *data, uint8_t *check, size_t len) {
  portable_note<false>(nullptr, data, check, len);
}
void portable_copy_note(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len) {
  portable_note<true>(dst, src, check, len);
}
void portable_check_only(uint8_t *data, uint8_t *check, size_t len) {
  portable_check<false>(nullptr, data, check, len);
}
void portable_check_copy(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len) {
  portable_check<true>(dst, data, check, len);
}

const kernel portable_kernel = {"portable", portable_note_only, portable_copy_note,
                                portable_check_only, portable_check_copy};

#if defined(__x86_64__)

// ---- SSSE3: 16 bytes per lookup, 32 per step ----

#define CHECKED_SSSE3 __attribute__((target("ssse3")))

struct ssse3_tables {
  __m128i lo, hi, nibble;
};

CHECKED_SSSE3 inline ssse3_tables ssse3_load_tables() {
  return {_mm_load_si128(reinterpret_cast<const __m128i *>(check_lo.v)),
          _mm_load_si128(reinterpret_cast<const __m128i *>(check_hi.v)),
          _mm_set1_epi8(0x0f)};
}

CHECKED_SSSE3 inline __m128i ssse3_check(const ssse3_tables &t, __m128i d) {
  __m128i lo = _mm_and_si128(d, t.nibble);
  __m128i hi = _mm_and_si128(_mm_srli_epi16(d, 4), t.nibble);
  return _mm_xor_si128(_mm_shuffle_epi8(t.lo, lo), _mm_shuffle_epi8(t.hi, hi));
}

template <bool copy>
CHECKED_SSSE3 void ssse3_note(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len) {
  const ssse3_tables t = ssse3_load_tables();
  size_t i = lead_in(check, len);
  portable_note<copy>(dst, src, check, i);
  for (; i + 32 <= len; i += 32) {
    __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
    __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
    if (copy) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), d0);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), d1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(check + i), ssse3_check(t, d0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(check + i + 16), ssse3_check(t, d1));
  }
  portable_note<copy>(dst + (copy ? i : 0), src + i, check + i, len - i);
}

template <bool copy>
CHECKED_SSSE3 void ssse3_check_data(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len) {
  const ssse3_tables t = ssse3_load_tables();
  const __m128i zero = _mm_setzero_si128();
  size_t i = lead_in(data, len);
  portable_check<copy>(dst, data, check, i);
  for (; i + 32 <= len; i += 32) {
    __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
    __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + 16));
    __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(check + i));
    __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(check + i + 16));
    __m128i diff = _mm_or_si128(_mm_xor_si128(ssse3_check(t, d0), k0),
                                _mm_xor_si128(ssse3_check(t, d1), k1));
    if (__builtin_expect(_mm_movemask_epi8(_mm_cmpeq_epi8(diff, zero)) != 0xffff, 0)) {
      mend_group(data + i, check + i, 32);
      d0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
      d1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + 16));
    }
    if (copy) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), d0);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), d1);
    }
  }
  portable_check<copy>(dst + (copy ? i : 0), data + i, check + i, len - i);
}

void ssse3_note_only(const uint8_t *data, uint8_t *check, size_t len) {
  ssse3_note<false>(nullptr, data, check, len);
}
void ssse3_copy_note(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len) {
  ssse3_note<true>(dst, src, check, len);
}
void ssse3_check_only(uint8_t *data, uint8_t *check, size_t len) {
  ssse3_check_data<false>(nullptr, data, check, len);
}
void ssse3_check_copy(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len) {
  ssse3_check_data<true>(dst, data, check, len);
}

const kernel ssse3_kernel = {"ssse3", ssse3_note_only, ssse3_copy_note, ssse3_check_only,
                             ssse3_check_copy};

// ---- AVX2: 32 bytes per lookup, 64 per step ----

#define CHECKED_AVX2 __attribute__((target("avx2")))

struct avx2_tables {
  __m256i lo, hi, nibble;
};

CHECKED_AVX2 inline avx2_tables avx2_load_tables() {
  return {_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(check_lo.v))),
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(check_hi.v))),
          _mm256_set1_epi8(0x0f)};
}

CHECKED_AVX2 inline __m256i avx2_check(const avx2_tables &t, __m256i d) {
  __m256i lo = _mm256_and_si256(d, t.nibble);
  __m256i hi = _mm256_and_si256(_mm256_srli_epi16(d, 4), t.nibble);
  return _mm256_xor_si256(_mm256_shuffle_epi8(t.lo, lo), _mm256_shuffle_epi8(t.hi, hi));
}

template <bool copy>
CHECKED_AVX2 void avx2_note(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len) {
  const avx2_tables t = avx2_load_tables();
  size_t i = lead_in(check, len);
  portable_note<copy>(dst, src, check, i);
  for (; i + 64 <= len; i += 64) {
    __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
    __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 32));
    if (copy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), d0);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), d1);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(check + i), avx2_check(t, d0));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(check + i + 32), avx2_check(t, d1));
  }
  portable_note<copy>(dst + (copy ? i : 0), src + i, check + i, len - i);
}

template <bool copy>
CHECKED_AVX2 void avx2_check_data(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len) {
  const avx2_tables t = avx2_load_tables();
  size_t i = lead_in(data, len);
  portable_check<copy>(dst, data, check, i);
  for (; i + 64 <= len; i += 64) {
    __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
    __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 32));
    __m256i k0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(check + i));
    __m256i k1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(check + i + 32));
    __m256i diff = _mm256_or_si256(_mm256_xor_si256(avx2_check(t, d0), k0),
                                   _mm256_xor_si256(avx2_check(t, d1), k1));
    if (__builtin_expect(!_mm256_testz_si256(diff, diff), 0)) {
      mend_group(data + i, check + i, 64);
      d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
      d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 32));
    }
    if (copy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), d0);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), d1);
    }
  }
  portable_check<copy>(dst + (copy ? i : 0), data + i, check + i, len - i);
}

void avx2_note_only(const uint8_t *data, uint8_t *check, size_t len) {
  avx2_note<false>(nullptr, data, check, len);
}
void avx2_copy_note(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len) {
  avx2_note<true>(dst, src, check, len);
}
void avx2_check_only(uint8_t *data, uint8_t *check, size_t len) {
  avx2_check_data<false>(nullptr, data, check, len);
}
void avx2_check_copy(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len) {
  avx2_check_data<true>(dst, data, check, len);
}

const kernel avx2_kernel = {"avx2", avx2_note_only, avx2_copy_note, avx2_check_only,
                            avx2_check_copy};

// ---- AVX2 with GFNI: one affine instruction per 32 check bytes ----

// gf2p8affineqb sets bit i of each result byte to the parity of x AND byte
// 7 - i of the matrix word; bit i of a check byte is the parity of
// d AND G[7 - i], so byte k of the matrix word is G[k].
constexpr uint64_t generator_matrix() {
  uint64_t m = 0;
  for (int j = 0; j < 8; ++j) m |= uint64_t(G[j]) << (8 * j);
  return m;
}

#define CHECKED_GFNI __attribute__((target("avx2,gfni")))

CHECKED_GFNI inline __m256i gfni_check(__m256i matrix, __m256i d) {
  return _mm256_gf2p8affine_epi64_epi8(d, matrix, 0);
}

template <bool copy>
CHECKED_GFNI void gfni_note(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len) {
  const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(generator_matrix()));
  size_t i = lead_in(check, len);
  portable_note<copy>(dst, src, check, i);
  for (; i + 64 <= len; i += 64) {
    __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
    __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 32));
    if (copy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), d0);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), d1);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(check + i), gfni_check(matrix, d0));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(check + i + 32), gfni_check(matrix, d1));
  }
  portable_note<copy>(dst + (copy ? i : 0), src + i, check + i, len - i);
}

template <bool copy>
CHECKED_GFNI void gfni_check_data(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len) {
  const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(generator_matrix()));
  size_t i = lead_in(data, len);
  portable_check<copy>(dst, data, check, i);
  for (; i + 64 <= len; i += 64) {
    __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
    __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 32));
    __m256i k0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(check + i));
    __m256i k1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(check + i + 32));
    __m256i diff = _mm256_or_si256(_mm256_xor_si256(gfni_check(matrix, d0), k0),
                                   _mm256_xor_si256(gfni_check(matrix, d1), k1));
    if (__builtin_expect(!_mm256_testz_si256(diff, diff), 0)) {
      mend_group(data + i, check + i, 64);
      d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
      d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 32));
    }
    if (copy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), d0);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), d1);
    }
  }
  portable_check<copy>(dst + (copy ? i : 0), data + i, check + i, len - i);
}

void gfni_note_only(const uint8_t *data, uint8_t *check, size_t len) {
  gfni_note<false>(nullptr, data, check, len);
}
void gfni_copy_note(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t len) {
  gfni_note<true>(dst, src, check, len);
}
void gfni_check_only(uint8_t *data, uint8_t *check, size_t len) {
  gfni_check_data<false>(nullptr, data, check, len);
}
void gfni_check_copy(uint8_t *dst, uint8_t *data, uint8_t *check, size_t len) {
  gfni_check_data<true>(dst, data, check, len);
}

const kernel gfni_kernel = {"avx2+gfni", gfni_note_only, gfni_copy_note, gfni_check_only,
                            gfni_check_copy};

#endif  // __x86_64__

// The kernel in use, set on first need. Threads that race here all store the
// same pointer, so a relaxed store suffices.
const kernel *best_kernel = nullptr;

}  // namespace

const kernel *kernel_at(int level) {
  switch (level) {
    case kernel_portable:
      return &portable_kernel;
#if defined(__x86_64__)
    case kernel_ssse3:
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3") ? &ssse3_kernel : nullptr;
    case kernel_avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") ? &avx2_kernel : nullptr;
    case kernel_gfni:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni") ? &gfni_kernel
                                                                              : nullptr;
#endif
    default:
      return nullptr;
  }
}

const kernel *kernel_best() {
  const kernel *k = __atomic_load_n(&best_kernel, __ATOMIC_RELAXED);
  if (__builtin_expect(k == nullptr, 0)) {
    for (int level = kernel_levels - 1; k == nullptr; --level) k = kernel_at(level);
    __atomic_store_n(&best_kernel, k, __ATOMIC_RELAXED);
  }
  return k;
}

}  // namespace checked_storage
