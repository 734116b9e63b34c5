// The (16,8) code of checked storage without the allocator: its tables, check
// bytes, the repair of every one-, two- and three-bit damage, report order,
// and agreement of every bulk kernel with the byte-by-byte procedure.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "book_alloc/checked_code.h"
#include "checked_capture.h"

using namespace checked_storage;

namespace {

using bytes = std::vector<uint8_t>;

// One way of checking a region: the byte-by-byte reference, the dispatching
// check_data, and each kernel this processor runs, in place and with a copy.
struct check_path {
  std::string name;
  // Repairs data/check (n pairs); a path that copies also fills dst.
  std::function<void(uint8_t *dst, uint8_t *data, uint8_t *check, size_t n)> run;
  bool copies;
};

std::vector<check_path> check_paths() {
  std::vector<check_path> paths = {
      {"bytewise", [](uint8_t *, uint8_t *d, uint8_t *k, size_t n) {
         check_data_bytewise(d, k, static_cast<int32_t>(n)); }, false},
      {"check_data", [](uint8_t *, uint8_t *d, uint8_t *k, size_t n) {
         check_data(d, k, static_cast<int32_t>(n)); }, false},
  };
  for (int level = 0; level < kernel_levels; ++level) {
    const kernel *kn = kernel_at(level);
    if (kn == nullptr) continue;
    paths.push_back({std::string(kn->name) + ".check",
                     [kn](uint8_t *, uint8_t *d, uint8_t *k, size_t n) { kn->check(d, k, n); },
                     false});
    paths.push_back({std::string(kn->name) + ".check_copy",
                     [kn](uint8_t *dst, uint8_t *d, uint8_t *k, size_t n) {
                       kn->check_copy(dst, d, k, n);
                     },
                     true});
  }
  return paths;
}

// One way of storing check bytes; a path that copies moves src to dst first.
struct note_path {
  std::string name;
  std::function<void(uint8_t *dst, const uint8_t *src, uint8_t *check, size_t n)> run;
  bool copies;
};

std::vector<note_path> note_paths() {
  std::vector<note_path> paths = {
      {"bytewise", [](uint8_t *, const uint8_t *s, uint8_t *k, size_t n) {
         note_data_bytewise(s, k, static_cast<int32_t>(n)); }, false},
      {"note_data", [](uint8_t *, const uint8_t *s, uint8_t *k, size_t n) {
         note_data(s, k, static_cast<int32_t>(n)); }, false},
  };
  for (int level = 0; level < kernel_levels; ++level) {
    const kernel *kn = kernel_at(level);
    if (kn == nullptr) continue;
    paths.push_back({std::string(kn->name) + ".note",
                     [kn](uint8_t *, const uint8_t *s, uint8_t *k, size_t n) { kn->note(s, k, n); },
                     false});
    paths.push_back({std::string(kn->name) + ".copy_note",
                     [kn](uint8_t *dst, const uint8_t *s, uint8_t *k, size_t n) {
                       kn->copy_note(dst, s, k, n);
                     },
                     true});
  }
  return paths;
}

int bit_distance(uint8_t d0, uint8_t k0, uint8_t d1, uint8_t k1) {
  return __builtin_popcount(d0 ^ d1) + __builtin_popcount(k0 ^ k1);
}

// Bit position p of the pair as a mask over the word d * 256 + k.
uint16_t position_mask(int p) { return static_cast<uint16_t>(1u << (15 - p)); }

// Every codeword (all 256 data bytes) damaged by every pattern of exactly
// `flips` flipped positions, one pattern per pair.
struct flip_region {
  bytes clean_d, clean_k, d, k;
};

flip_region all_flips(int flips) {
  flip_region r;
  for (int v = 0; v < 256; ++v) {
    uint8_t d = static_cast<uint8_t>(v), k = check_byte_parity(d);
    for (unsigned mask = 0; mask < 0x10000; ++mask) {
      if (__builtin_popcount(mask) != flips) continue;
      r.clean_d.push_back(d);
      r.clean_k.push_back(k);
      r.d.push_back(static_cast<uint8_t>(d ^ (mask >> 8)));
      r.k.push_back(static_cast<uint8_t>(k ^ (mask & 0xff)));
    }
  }
  return r;
}

// Runs one check path on copies of r's damaged pairs.
struct path_result {
  std::string out;
  bytes d, k, copy;
};

path_result run_path(const check_path &path, const bytes &d, const bytes &k) {
  path_result res{"", d, k, bytes(d.size(), 0xa5)};
  res.out = capture_stdout([&] { path.run(res.copy.data(), res.d.data(), res.k.data(), d.size()); });
  return res;
}

TEST(CheckedCode, CheckBytesOfKnownData) {
  const struct { uint8_t d, k; } cases[] = {
      {0x00, 0x00}, {0xff, 0x00}, {0x61, 0x7b}, {0x62, 0x06}, {0x63, 0xd2}};
  bytes src, want;
  for (auto c : cases) {
    EXPECT_EQ(check_byte_parity(c.d), c.k) << int(c.d);
    EXPECT_EQ(check_byte(c.d), c.k) << int(c.d);
    src.push_back(c.d);
    want.push_back(c.k);
  }
  for (const note_path &path : note_paths()) {
    bytes dst(src.size(), 0), check(src.size(), 0x55);
    path.run(dst.data(), src.data(), check.data(), src.size());
    EXPECT_EQ(check, want) << path.name;
    if (path.copies) EXPECT_EQ(dst, src) << path.name;
  }
}

TEST(CheckedCode, NibbleTablesGiveTheGeneratorCode) {
  // The fast check byte (two nibble lookups) equals the parity definition for
  // every data byte, and the check byte is the XOR of H over set data bits.
  for (int v = 0; v < 256; ++v) {
    uint8_t d = static_cast<uint8_t>(v), x = 0;
    for (int p = 0; p < 8; ++p)
      if (d & (1 << (7 - p))) x ^= H[p];
    EXPECT_EQ(check_byte(d), check_byte_parity(d)) << v;
    EXPECT_EQ(x, check_byte_parity(d)) << v;
  }
}

TEST(CheckedCode, TablesHaveThePropertiesCorrectionNeeds) {
  std::set<uint8_t> singles;
  for (int p = 0; p < 16; ++p) {
    EXPECT_NE(H[p], 0) << p;
    singles.insert(H[p]);
    if (p >= 8) EXPECT_EQ(H[p], 1 << (15 - p)) << p;
  }
  EXPECT_EQ(singles.size(), 16u);

  std::set<uint8_t> doubles;
  for (int p = 0; p < 16; ++p)
    for (int q = p + 1; q < 16; ++q) {
      uint8_t s = H[p] ^ H[q];
      EXPECT_NE(s, 0) << p << "," << q;
      EXPECT_EQ(singles.count(s), 0u) << p << "," << q;
      doubles.insert(s);
    }
  EXPECT_EQ(doubles.size(), 120u);

  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(__builtin_popcount(G[j]), 4) << j;
    EXPECT_EQ(__builtin_popcount(H[j]), 4) << j;
  }
  // H[0..7] is G transposed: bit 7 - r of H[p] is bit 7 - p of G[r].
  for (int p = 0; p < 8; ++p)
    for (int r = 0; r < 8; ++r)
      EXPECT_EQ((H[p] >> (7 - r)) & 1, (G[r] >> (7 - p)) & 1) << p << "," << r;
}

// All 16 single and all 120 double flips of every codeword are repaired:
// data, check or both bytes restored, one report each.
TEST(CheckedCode, OneAndTwoFlipsAreRepaired) {
  const struct { int flips, patterns, code; } cases[] = {{1, 16, 3}, {2, 120, 4}};
  for (auto c : cases) {
    flip_region r = all_flips(c.flips);
    ASSERT_EQ(r.d.size(), 256u * c.patterns);
    std::string want = report_lines(std::vector<int>(r.d.size(), c.code));
    for (const check_path &path : check_paths()) {
      path_result res = run_path(path, r.d, r.k);
      EXPECT_TRUE(res.out == want) << path.name << " flips " << c.flips;
      EXPECT_EQ(res.d, r.clean_d) << path.name << " flips " << c.flips;
      EXPECT_EQ(res.k, r.clean_k) << path.name << " flips " << c.flips;
      if (path.copies) EXPECT_EQ(res.copy, r.clean_d) << path.name;
    }
  }
}

// Of the 560 three-bit patterns of a codeword, 320 are beyond repair and stay
// as stored; 240 lie two flips from another codeword, which they become.
TEST(CheckedCode, ThreeFlipsAreLeftOrTakenForAnotherCodeword) {
  flip_region r = all_flips(3);
  ASSERT_EQ(r.d.size(), 256u * 560);
  for (const check_path &path : check_paths()) {
    path_result res = run_path(path, r.d, r.k);
    std::vector<int> codes;
    std::vector<int> left(256, 0), moved(256, 0);
    for (size_t i = 0; i < r.d.size(); ++i) {
      if (res.d[i] == r.d[i] && res.k[i] == r.k[i]) {
        codes.push_back(5);
        ++left[r.clean_d[i]];
        continue;
      }
      codes.push_back(4);
      ++moved[r.clean_d[i]];
      EXPECT_EQ(check_byte_parity(res.d[i]), res.k[i]) << path.name << " pair " << i;
      EXPECT_EQ(bit_distance(res.d[i], res.k[i], r.d[i], r.k[i]), 2) << path.name << " pair " << i;
      EXPECT_EQ(bit_distance(res.d[i], res.k[i], r.clean_d[i], r.clean_k[i]), 5)
          << path.name << " pair " << i;
    }
    for (int v = 0; v < 256; ++v) {
      EXPECT_EQ(left[v], 320) << path.name << " codeword " << v;
      EXPECT_EQ(moved[v], 240) << path.name << " codeword " << v;
    }
    EXPECT_TRUE(res.out == report_lines(codes)) << path.name;
    if (path.copies) EXPECT_EQ(res.copy, res.d) << path.name;
  }
}

// Damage in several pairs of one region, next to the edges of the kernels'
// groups (16, 32, 64 bytes) and in the tail: one report per damaged pair, in
// ascending order, clean pairs in between untouched.
TEST(CheckedCode, SeveralDamagedPairsReportInAscendingOrder) {
  const size_t n = 203;
  bytes d(n), k(n);
  for (size_t i = 0; i < n; ++i) {
    d[i] = static_cast<uint8_t>(i * 37 + 11);
    k[i] = check_byte_parity(d[i]);
  }
  const struct { size_t at; std::vector<int> positions; int code; bool repaired; } damage[] = {
      {0, {3}, 3, true},          // one data bit
      {5, {12}, 3, true},         // one check bit
      {15, {0, 15}, 4, true},     // data and check bit
      {16, {8, 9}, 4, true},      // two check bits
      {31, {0, 1, 2}, 5, false},  // beyond repair
      {32, {6, 7}, 4, true},      // two data bits
      {63, {0, 1, 3}, 4, false},  // taken for another codeword
      {64, {1}, 3, true},
      {127, {0, 1, 2}, 5, false},
      {128, {4, 11}, 4, true},
      {192, {9}, 3, true},        // past the last whole group of 64
      {202, {2, 13}, 4, true},    // last pair
  };
  bytes bad_d = d, bad_k = k;
  std::vector<int> codes;
  for (const auto &e : damage) {
    uint16_t mask = 0;
    for (int p : e.positions) mask |= position_mask(p);
    bad_d[e.at] ^= static_cast<uint8_t>(mask >> 8);
    bad_k[e.at] ^= static_cast<uint8_t>(mask & 0xff);
    codes.push_back(e.code);
  }
  for (const check_path &path : check_paths()) {
    path_result res = run_path(path, bad_d, bad_k);
    EXPECT_EQ(res.out, report_lines(codes)) << path.name;
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
      if (next < std::size(damage) && damage[next].at == i) {
        const auto &e = damage[next++];
        if (e.repaired) {
          EXPECT_EQ(res.d[i], d[i]) << path.name << " pair " << i;
          EXPECT_EQ(res.k[i], k[i]) << path.name << " pair " << i;
        } else if (e.code == 5) {
          EXPECT_EQ(res.d[i], bad_d[i]) << path.name << " pair " << i;
          EXPECT_EQ(res.k[i], bad_k[i]) << path.name << " pair " << i;
        } else {
          EXPECT_EQ(check_byte_parity(res.d[i]), res.k[i]) << path.name << " pair " << i;
        }
        continue;
      }
      EXPECT_EQ(res.d[i], d[i]) << path.name << " pair " << i;
      EXPECT_EQ(res.k[i], k[i]) << path.name << " pair " << i;
    }
    if (path.copies) EXPECT_EQ(res.copy, res.d) << path.name;
  }
}

TEST(CheckedCode, CleanRegionGivesNoReportAndStaysAsStored) {
  std::mt19937 rng(7);
  bytes d(10007), k(d.size());
  for (auto &b : d) b = static_cast<uint8_t>(rng());
  note_data_bytewise(d.data(), k.data(), static_cast<int32_t>(d.size()));
  for (const check_path &path : check_paths()) {
    path_result res = run_path(path, d, k);
    EXPECT_EQ(res.out, "") << path.name;
    EXPECT_EQ(res.d, d) << path.name;
    EXPECT_EQ(res.k, k) << path.name;
    if (path.copies) EXPECT_EQ(res.copy, d) << path.name;
  }
}

// Length 0 touches nothing, not even a damaged pair right at the start; the
// 32-bit operations also take a negative length as nothing to do.
TEST(CheckedCode, EmptyLengthsTouchNothing) {
  const bytes d = {0x61, 0x62}, k = {0x00, 0x00}, dst = {0xee, 0xee};
  for (const check_path &path : check_paths()) {
    bytes dd = d, kk = k, out = dst;
    EXPECT_EQ(capture_stdout([&] { path.run(out.data(), dd.data(), kk.data(), 0); }), "")
        << path.name;
    EXPECT_EQ(dd, d);
    EXPECT_EQ(kk, k);
    EXPECT_EQ(out, dst);
  }
  for (const note_path &path : note_paths()) {
    bytes kk = k, out = dst;
    path.run(out.data(), d.data(), kk.data(), 0);
    EXPECT_EQ(kk, k) << path.name;
    EXPECT_EQ(out, dst) << path.name;
  }
  bytes dd = d, kk = k;
  std::string out = capture_stdout([&] {
    note_data(dd.data(), kk.data(), -1);
    check_data(dd.data(), kk.data(), INT32_MIN);
    note_data_bytewise(dd.data(), kk.data(), -5);
    check_data_bytewise(dd.data(), kk.data(), -5);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(dd, d);
  EXPECT_EQ(kk, k);
}

// Every kernel, at every alignment and length (whole groups and tails), with
// sparse or dense damage of one to four flips per pair, gives the same check
// bytes, reports and bytes as the byte-by-byte procedure.
TEST(CheckedCode, KernelsMatchByteByByteOnRandomRegions) {
  std::mt19937_64 rng(20261221);
  const auto checks = check_paths();
  const auto notes = note_paths();
  for (int round = 0; round < 600; ++round) {
    size_t n = round < 400 ? rng() % 300 : rng() % 6000;
    size_t off = rng() % 64, koff = rng() % 64;
    bytes src(n + off);
    for (auto &b : src) b = static_cast<uint8_t>(rng());
    if (round % 7 == 0)
      for (auto &b : src) b = static_cast<uint8_t>(round & 1 ? 0xff : 0x00);
    const uint8_t *s = src.data() + off;

    bytes ref_k(n + koff, 0x5a);
    note_data_bytewise(s, ref_k.data() + koff, static_cast<int32_t>(n));
    for (const note_path &path : notes) {
      bytes dst(n + off, 0x11), k(n + koff, 0x5a);
      path.run(dst.data() + off, s, k.data() + koff, n);
      ASSERT_EQ(k, ref_k) << path.name << " n " << n;
      if (path.copies) ASSERT_TRUE(std::equal(s, s + n, dst.data() + off)) << path.name;
    }

    // Damage: none, a few pairs, or every pair.
    bytes bad_d(s, s + n), bad_k(ref_k.begin() + koff, ref_k.end());
    size_t hits = n == 0 ? 0 : (round % 5 == 0 ? n : rng() % 9);
    for (size_t h = 0; h < hits; ++h) {
      size_t i = round % 5 == 0 ? h : rng() % n;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        uint16_t mask = position_mask(static_cast<int>(rng() % 16));
        bad_d[i] ^= static_cast<uint8_t>(mask >> 8);
        bad_k[i] ^= static_cast<uint8_t>(mask & 0xff);
      }
    }
    path_result ref = run_path(checks[0], bad_d, bad_k);
    for (const check_path &path : checks) {
      bytes d(n + off), k(n + koff), dst(n + off, 0x22);
      std::copy(bad_d.begin(), bad_d.end(), d.begin() + off);
      std::copy(bad_k.begin(), bad_k.end(), k.begin() + koff);
      std::string out = capture_stdout(
          [&] { path.run(dst.data() + off, d.data() + off, k.data() + koff, n); });
      ASSERT_EQ(out, ref.out) << path.name << " round " << round;
      ASSERT_TRUE(std::equal(ref.d.begin(), ref.d.end(), d.begin() + off)) << path.name;
      ASSERT_TRUE(std::equal(ref.k.begin(), ref.k.end(), k.begin() + koff)) << path.name;
      if (path.copies)
        ASSERT_TRUE(std::equal(ref.d.begin(), ref.d.end(), dst.begin() + off)) << path.name;
    }
  }
}

TEST(CheckedCode, TheFastestKernelIsChosen) {
  const kernel *best = kernel_best();
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best, kernel_best());
  for (int level = kernel_levels - 1; level >= 0; --level)
    if (kernel_at(level) != nullptr) {
      EXPECT_EQ(best, kernel_at(level));
      break;
    }
  EXPECT_NE(kernel_at(kernel_portable), nullptr);
}

}  // namespace
