// Checked storage on the book allocator: regions in small, whole-span and
// huge blocks, where their check bytes lie, repair through safe_read, partial
// reads, empty and oversized lengths, and regions used by several threads.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <thread>
#include <vector>

#include "book_alloc/checked_code.h"
#include "book_alloc/checked_storage.h"
#include "book_alloc/ysmalloc.h"
#include "checked_capture.h"

using namespace checked_storage;

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t n, uint64_t start) {
  std::mt19937_64 rng(start);
  bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

uint8_t *check_bytes_of(void *block) {
  return static_cast<uint8_t *>(block) + ys_block_size(block) / 2;
}

// Flips bit positions of pair i of the region at block (0..7 data bits from
// the top, 8..15 check bits from the top).
void damage(void *block, size_t i, std::initializer_list<int> positions) {
  uint8_t *d = static_cast<uint8_t *>(block) + i;
  uint8_t *k = check_bytes_of(block) + i;
  for (int p : positions) {
    if (p < 8)
      *d ^= static_cast<uint8_t>(1u << (7 - p));
    else
      *k ^= static_cast<uint8_t>(1u << (15 - p));
  }
}

// Small classes, the largest class, whole spans, and huge blocks (a request
// above 1 MiB, so n above 512 KiB).
const size_t kLengths[] = {1, 7, 100, 4096, 131072, 131073, 300000, 524288, 524289, 700000};

TEST(CheckedStorage, RegionsRoundTripAndRepairInEveryKindOfBlock) {
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    void *p = safe_malloc(n);
    ASSERT_NE(p, nullptr);
    size_t cap = ys_block_size(p) / 2;
    EXPECT_GE(cap, n);
    bytes src = random_bytes(n, n);
    EXPECT_EQ(safe_write(p, src.data(), n), p);

    // The check byte of data byte i is at half the block's usable size.
    const uint8_t *data = static_cast<const uint8_t *>(p);
    const uint8_t *check = check_bytes_of(p);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(data[i], src[i]) << i;
      ASSERT_EQ(check[i], check_byte_parity(src[i])) << i;
    }

    bytes dst(n, 0xee);
    EXPECT_EQ(capture_stdout([&] { safe_read(dst.data(), p, n); }), "");
    EXPECT_EQ(dst, src);

    // One data bit at the start, two check bits in the middle, a data and a
    // check bit at the end.
    std::vector<int> codes = {3};
    damage(p, 0, {2});
    if (n > 2) {
      damage(p, n / 2, {9, 14});
      codes.push_back(4);
    }
    if (n > 1) {
      damage(p, n - 1, {0, 15});
      codes.push_back(4);
    }
    std::fill(dst.begin(), dst.end(), 0xee);
    EXPECT_EQ(capture_stdout([&] { safe_read(dst.data(), p, n); }), report_lines(codes));
    EXPECT_EQ(dst, src);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(data[i], src[i]) << i;
      ASSERT_EQ(check[i], check_byte_parity(src[i])) << i;
    }
    EXPECT_EQ(capture_stdout([&] { safe_read(dst.data(), p, n); }), "");
    ysfree(p);
  }
}

// A read of fewer bytes than were written finds the same check bytes, and a
// write of fewer bytes than the block holds leaves them where reads look.
TEST(CheckedStorage, PartialReadsAndWritesAgreeOnTheCheckBytes) {
  for (size_t n : {size_t(1000), size_t(600000)}) {
    SCOPED_TRACE(n);
    void *p = safe_malloc(n);
    ASSERT_NE(p, nullptr);
    bytes src = random_bytes(n, 3);
    safe_write(p, src.data(), n);
    damage(p, 10, {4});
    damage(p, n - 100, {1, 8});

    size_t part = n / 2;
    bytes dst(n, 0xee);
    EXPECT_EQ(capture_stdout([&] { safe_read(dst.data(), p, part); }), "error:3\n");
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + part, dst.begin()));
    EXPECT_TRUE(std::all_of(dst.begin() + part, dst.end(), [](uint8_t b) { return b == 0xee; }));
    EXPECT_EQ(capture_stdout([&] { safe_read(dst.data(), p, n); }), "error:4\n");
    EXPECT_EQ(dst, src);

    // Rewrite only a prefix with other bytes; a read of that prefix is clean.
    bytes other = random_bytes(part, 4);
    safe_write(p, other.data(), part);
    bytes back(part);
    EXPECT_EQ(capture_stdout([&] { safe_read(back.data(), p, part); }), "");
    EXPECT_EQ(back, other);
    ysfree(p);
  }
}

TEST(CheckedStorage, LengthZeroTouchesNothing) {
  void *p = safe_malloc(64);
  ASSERT_NE(p, nullptr);
  size_t size = ys_block_size(p);
  bytes garbage = random_bytes(size, 5);  // never written: every pair damaged
  memcpy(p, garbage.data(), size);
  bytes src(16, 0x61), dst(16, 0xee);
  std::string out = capture_stdout([&] {
    EXPECT_EQ(safe_write(p, src.data(), 0), p);
    safe_read(dst.data(), p, 0);
    EXPECT_EQ(safe_write(nullptr, src.data(), 0), nullptr);
    safe_read(dst.data(), nullptr, 0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(memcmp(p, garbage.data(), size), 0);
  EXPECT_EQ(dst, bytes(16, 0xee));
  ysfree(p);
}

TEST(CheckedStorage, LengthsWhoseBlockCannotBeCountedAreRefused) {
  const size_t refused[] = {0, size_t(INT32_MAX) + 1, size_t(1) << 32, SIZE_MAX / 2,
                            SIZE_MAX / 2 + 1, SIZE_MAX};
  for (size_t n : refused) EXPECT_EQ(safe_malloc(n), nullptr) << n;
}

// A length above the region's capacity is cut to it: nothing is written
// outside the block, and a read copies out no more than the block holds.
TEST(CheckedStorage, LengthsBeyondTheCapacityAreCut) {
  void *blocks[9];
  for (void *&b : blocks) {
    b = safe_malloc(5);
    ASSERT_NE(b, nullptr);
    memset(b, 0x3c, ys_block_size(b));
  }
  void *p = blocks[4];
  size_t size = ys_block_size(p), cap = size / 2;
  bytes src = random_bytes(4096, 6);
  EXPECT_EQ(safe_write(p, src.data(), src.size()), p);
  for (void *b : blocks) {
    if (b == p) continue;
    const uint8_t *q = static_cast<const uint8_t *>(b);
    EXPECT_TRUE(std::all_of(q, q + ys_block_size(b), [](uint8_t x) { return x == 0x3c; }));
  }
  bytes dst(src.size(), 0xee);
  EXPECT_EQ(capture_stdout([&] { safe_read(dst.data(), p, dst.size()); }), "");
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + cap, dst.begin()));
  EXPECT_TRUE(std::all_of(dst.begin() + cap, dst.end(), [](uint8_t b) { return b == 0xee; }));
  for (void *b : blocks) ysfree(b);
}

// The work is done in pieces of at most INT32_MAX pairs; any piece size gives
// the bytes and reports of one whole pass.
TEST(CheckedStorage, PiecesGiveTheResultOfOnePass) {
  const size_t n = 3000;
  bytes src = random_bytes(n, 8);
  const kernel *k = kernel_best();
  bytes whole_d(n), whole_k(n);
  k->copy_note(whole_d.data(), src.data(), whole_k.data(), n);
  bytes bad_k = whole_k;
  for (size_t i : {0, 63, 64, 999, 1000, 2999}) bad_k[i] ^= 0x11;  // two check bits
  bad_k[1500] ^= 0x07;                                             // three check bits
  bytes ref_d = whole_d, ref_k = bad_k, ref_dst(n);
  std::string ref_out = capture_stdout([&] { k->check_copy(ref_dst.data(), ref_d.data(), ref_k.data(), n); });
  ASSERT_NE(ref_out, "");
  for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(1000), size_t(5000)}) {
    SCOPED_TRACE(piece);
    bytes d(n), kk(n);
    write_pieces(k, d.data(), src.data(), kk.data(), n, piece);
    EXPECT_EQ(d, src);
    EXPECT_EQ(kk, whole_k);
    kk = bad_k;
    bytes dst(n);
    EXPECT_EQ(capture_stdout([&] { read_pieces(k, dst.data(), d.data(), kk.data(), n, piece); }),
              ref_out);
    EXPECT_EQ(d, ref_d);
    EXPECT_EQ(kk, ref_k);
    EXPECT_EQ(dst, ref_dst);
  }
}

// Threads write, read back and release regions of their own at once; every
// region reads back as written, without a report.
TEST(CheckedStorage, ThreadsUseRegionsOfTheirOwn) {
  std::vector<int> bad(4, 0);
  std::string out = capture_stdout([&bad] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t, &bad] {
        std::mt19937_64 rng(100 + t);
        for (int round = 0; round < 300; ++round) {
          size_t n = 1 + rng() % (round % 50 == 0 ? 600000 : 20000);
          void *p = safe_malloc(n);
          if (p == nullptr) {
            ++bad[t];
            continue;
          }
          bytes src(n);
          for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i * 131 + t + round);
          safe_write(p, src.data(), n);
          bytes dst(n);
          safe_read(dst.data(), p, n);
          if (dst != src) ++bad[t];
          ysfree(p);
        }
      });
    for (auto &th : threads) th.join();
  });
  EXPECT_EQ(out, "");
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace
