// Checked storage under injected faults. Regions of random length and
// contents are written, then 1 to 3 bits are flipped in random pairs (a data
// byte and its check byte), and the read must give exactly the reports that
// the code's distance predicts, computed here by brute force over all 256
// codewords rather than by the reader's syndrome search:
// - 1 flipped bit: report 3, the pair restored;
// - 2 flipped bits: report 4, the pair restored;
// - 3 flipped bits: report 4 and the pair changed into the one codeword
//   within distance 2, or report 5 and the pair left as stored when no
//   codeword lies that close.
// Reports come in ascending byte order, one per damaged pair. The read and
// the write touch nothing in the block beyond the region's data and check
// bytes, and nothing outside the block: under AddressSanitizer the rest of
// the block and its surroundings are poisoned for the length of each call.
//
// A region lives in a block p of usable size u: data byte i at p + i, its
// check byte at p + u / 2 + i.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "checked_capture.h"
#include "checked_storage.h"
#include "ysmalloc.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

struct region {
  unsigned char *p;
  size_t n;    // data bytes written
  size_t cap;  // u / 2
  size_t u;
};

// Poisons everything around the region's data and check bytes: 256 bytes
// before the block, the block's unused middle and end, 256 bytes after it.
struct fence {
  region r;
  explicit fence(region x) : r(x) {
    POISON(r.p - 256, 256);
    POISON(r.p + r.n, r.cap - r.n);
    POISON(r.p + r.cap + r.n, r.u - r.cap - r.n);
    POISON(r.p + r.u, 256);
  }
  ~fence() {
    UNPOISON(r.p - 256, 256);
    UNPOISON(r.p + r.n, r.cap - r.n);
    UNPOISON(r.p + r.cap + r.n, r.u - r.cap - r.n);
    UNPOISON(r.p + r.u, 256);
  }
};

region make_region(size_t n) {
  unsigned char *p = (unsigned char *)safe_malloc(n);
  EXPECT_NE(p, nullptr);
  size_t u = ys_block_size(p);
  EXPECT_GE(u / 2, n);
  return {p, n, u / 2, u};
}

const unsigned char kCanary = 0xA5;

void write_region(region &r, const unsigned char *src) {
  memset(r.p, kCanary, r.u);
  fence f(r);
  EXPECT_EQ(safe_write(r.p, src, r.n), r.p);
}

// The codeword of every data byte, as the writer stores it.
struct codebook {
  unsigned char check[256];
};

const codebook &code() {
  static codebook c = [] {
    codebook b;
    unsigned char all[256];
    for (int i = 0; i < 256; i++) all[i] = (unsigned char)i;
    region r = make_region(256);
    write_region(r, all);
    memcpy(b.check, r.p + r.cap, 256);
    ysfree(r.p);
    return b;
  }();
  return c;
}

int distance(unsigned d1, unsigned k1, unsigned d2, unsigned k2) {
  return __builtin_popcount(((d1 << 8) | k1) ^ ((d2 << 8) | k2));
}

// Flips bit position pos (0..15; 0..7 data bits from the most significant,
// 8..15 check bits likewise) of a pair.
void flip(unsigned char &d, unsigned char &k, int pos) {
  if (pos < 8)
    d ^= (unsigned char)(0x80 >> pos);
  else
    k ^= (unsigned char)(0x80 >> (pos - 8));
}

struct expectation {
  int report;  // 0: clean
  unsigned char d, k;  // the pair after the read
};

// What the read must do with a stored pair, from the nearest codewords.
expectation expect_pair(unsigned char d, unsigned char k) {
  const codebook &c = code();
  int best = 17, ties = 0, arg = -1;
  for (int x = 0; x < 256; x++) {
    int dist = distance(d, k, (unsigned)x, c.check[x]);
    if (dist < best) best = dist, ties = 1, arg = x;
    else if (dist == best) ties++;
  }
  if (best == 0) return {0, d, k};
  if (best <= 2) {
    EXPECT_EQ(ties, 1) << "two codewords within distance 2";
    return {best == 1 ? 3 : 4, (unsigned char)arg, c.check[arg]};
  }
  return {5, d, k};
}

std::string reports_of(const std::vector<int> &codes) {
  std::string s;
  for (int c : codes) s += "error:" + std::to_string(c) + "\n";
  return s;
}

TEST(CheckedCode, MinimumDistanceIsFive) {
  const codebook &c = code();
  int min = 16;
  for (int a = 0; a < 256; a++)
    for (int b = a + 1; b < 256; b++) min = std::min(min, distance(a, c.check[a], b, c.check[b]));
  EXPECT_EQ(min, 5);
}

// Every data byte with every pattern of 1, 2 and 3 flipped bits (16 + 120 +
// 560 patterns), one pattern per pair of one region.
TEST(CheckedFaults, EveryPatternOfUpToThreeFlipsOnEveryByte) {
  std::vector<std::vector<int>> patterns;
  for (int a = 0; a < 16; a++) {
    patterns.push_back({a});
    for (int b = a + 1; b < 16; b++) {
      patterns.push_back({a, b});
      for (int c = b + 1; c < 16; c++) patterns.push_back({a, b, c});
    }
  }
  ASSERT_EQ(patterns.size(), 696u);
  int threes_corrected = 0, threes_refused = 0;
  for (int d = 0; d < 256; d++) {
    std::vector<unsigned char> src(patterns.size(), (unsigned char)d);
    region r = make_region(src.size());
    write_region(r, src.data());
    std::vector<int> want;
    std::vector<expectation> after;
    for (size_t i = 0; i < patterns.size(); i++) {
      unsigned char &dd = r.p[i], &kk = r.p[r.cap + i];
      for (int pos : patterns[i]) flip(dd, kk, pos);
      expectation e = expect_pair(dd, kk);
      if (patterns[i].size() < 3) {
        ASSERT_EQ(e.report, (int)patterns[i].size() + 2);
        ASSERT_EQ(e.d, d);
      } else {
        (e.report == 4 ? threes_corrected : threes_refused)++;
        ASSERT_NE(e.d * 256 + e.k, d * 256 + code().check[d]) << "3 flips taken for 0, 1 or 2";
      }
      want.push_back(e.report);
      after.push_back(e);
    }
    std::vector<unsigned char> out(src.size());
    std::string got = capture_stdout([&] {
      fence f(r);
      safe_read(out.data(), r.p, r.n);
    });
    ASSERT_EQ(got, reports_of(want)) << "data byte " << d;
    for (size_t i = 0; i < patterns.size(); i++) {
      ASSERT_EQ(r.p[i], after[i].d) << d << " pattern " << i;
      ASSERT_EQ(r.p[r.cap + i], after[i].k) << d << " pattern " << i;
      ASSERT_EQ(out[i], after[i].d) << d << " pattern " << i;
    }
    ysfree(r.p);
  }
  // The split the code's distance gives: 240 and 320 of 560 per data byte.
  EXPECT_EQ(threes_corrected, 240 * 256);
  EXPECT_EQ(threes_refused, 320 * 256);
}

// Random regions with random damage in random pairs; reads of the whole
// region, of a prefix, and of more than the block holds.
TEST(CheckedFaults, RandomRegionsGiveThePredictedReports) {
  std::mt19937_64 rng(20261221);
  const size_t lengths[] = {1, 2, 7, 8, 63, 64, 100, 128, 129, 1000, 2048, 4096, 20000, 131072};
  for (int trial = 0; trial < 400; trial++) {
    size_t n = trial < 14 ? lengths[trial] : 1 + rng() % (trial % 10 == 0 ? 200000 : 3000);
    std::vector<unsigned char> src(n);
    for (auto &b : src) b = (unsigned char)rng();
    region r = make_region(n);
    ASSERT_NE(r.p, nullptr);
    write_region(r, src.data());
    for (size_t i = 0; i < n; i++) ASSERT_EQ(r.p[r.cap + i], code().check[src[i]]) << i;

    // Damage: up to 12 distinct pairs, 1 to 3 distinct bits each.
    size_t pairs = std::min<size_t>(n, rng() % 13);
    std::vector<size_t> where;
    while (where.size() < pairs) {
      size_t i = rng() % n;
      if (std::find(where.begin(), where.end(), i) == where.end()) where.push_back(i);
    }
    std::sort(where.begin(), where.end());
    std::vector<int> want;
    std::vector<expectation> after;
    for (size_t i : where) {
      int flips = 1 + (int)(rng() % 3);
      std::vector<int> pos;
      while ((int)pos.size() < flips) {
        int q = (int)(rng() % 16);
        if (std::find(pos.begin(), pos.end(), q) == pos.end()) pos.push_back(q);
      }
      for (int q : pos) flip(r.p[i], r.p[r.cap + i], q);
      expectation e = expect_pair(r.p[i], r.p[r.cap + i]);
      if (flips < 3) ASSERT_EQ(e.report, flips + 2);
      want.push_back(e.report);
      after.push_back(e);
    }

    // Read a prefix first: only the damage inside it is reported and mended.
    size_t m = 1 + rng() % n;
    std::vector<int> want_prefix;
    for (size_t j = 0; j < where.size() && where[j] < m; j++) want_prefix.push_back(want[j]);
    std::vector<unsigned char> out(n + 64, 0);
    std::string got = capture_stdout([&] {
      fence f(r);
      safe_read(out.data(), r.p, m);
    });
    ASSERT_EQ(got, reports_of(want_prefix)) << "trial " << trial << " prefix " << m << " of " << n;

    // Pairs left as stored (report 5) are reported again on every read.
    std::vector<int> again;
    for (size_t j = 0; j < where.size(); j++) {
      if (where[j] < m) {
        if (after[j].report == 5) again.push_back(5);
      } else {
        again.push_back(want[j]);
      }
    }
    got = capture_stdout([&] {
      fence f(r);
      safe_read(out.data(), r.p, n);
    });
    ASSERT_EQ(got, reports_of(again)) << "trial " << trial << " length " << n;

    // The copy and the stored region hold the predicted bytes; the bytes of
    // the block around data and check bytes are untouched.
    size_t j = 0;
    for (size_t i = 0; i < n; i++) {
      unsigned char d = src[i], k = code().check[src[i]];
      if (j < where.size() && where[j] == i) {
        d = after[j].d;
        k = after[j].k;
        j++;
      }
      ASSERT_EQ(out[i], d) << "trial " << trial << " byte " << i;
      ASSERT_EQ(r.p[i], d) << "trial " << trial << " byte " << i;
      ASSERT_EQ(r.p[r.cap + i], k) << "trial " << trial << " byte " << i;
    }
    for (size_t i = n; i < r.cap; i++) ASSERT_EQ(r.p[i], kCanary) << "trial " << trial;
    for (size_t i = r.cap + n; i < r.u; i++) ASSERT_EQ(r.p[i], kCanary) << "trial " << trial;
    for (size_t i = n; i < out.size(); i++) ASSERT_EQ(out[i], 0) << "read wrote past its length";
    ysfree(r.p);
  }
}

}  // namespace
