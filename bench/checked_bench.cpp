// Throughput of checked storage on clean 1 MiB regions, beside memcpy of the
// same length in the same run: safe_write and safe_read through the public
// interface (the kernel chosen for this processor), then each kernel alone.
// Bytes per second count the data bytes of the region.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "checked_code.h"
#include "checked_storage.h"
#include "ysmalloc.h"

namespace {

constexpr size_t region_bytes = size_t(1) << 20;

// One region written once, a source and a destination of the same length.
struct fixture {
  uint8_t *region;
  std::vector<uint8_t> src, dst;
};

fixture &shared_fixture() {
  static fixture f = [] {
    fixture x{static_cast<uint8_t *>(safe_malloc(region_bytes)),
              std::vector<uint8_t>(region_bytes), std::vector<uint8_t>(region_bytes)};
    uint32_t v = 12345;
    for (auto &b : x.src) b = static_cast<uint8_t>((v = v * 1103515245u + 12345u) >> 24);
    safe_write(x.region, x.src.data(), region_bytes);
    return x;
  }();
  return f;
}

void finish(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * region_bytes);
}

void bm_memcpy(benchmark::State &state) {
  fixture &f = shared_fixture();
  for (auto _ : state) {
    memcpy(f.dst.data(), f.src.data(), region_bytes);
    benchmark::ClobberMemory();
  }
  finish(state);
}

void bm_safe_write(benchmark::State &state) {
  fixture &f = shared_fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(safe_write(f.region, f.src.data(), region_bytes));
    benchmark::ClobberMemory();
  }
  finish(state);
}

void bm_safe_read(benchmark::State &state) {
  fixture &f = shared_fixture();
  for (auto _ : state) {
    safe_read(f.dst.data(), f.region, region_bytes);
    benchmark::ClobberMemory();
  }
  finish(state);
}

// The kernels on their own, at the region's own data and check bytes: run(k,
// fixture, check bytes) is one pass of the kernel chosen by the argument.
template <class Run>
void bm_kernel(benchmark::State &state, Run run) {
  const checked_storage::kernel *k = checked_storage::kernel_at(static_cast<int>(state.range(0)));
  if (k == nullptr) {
    state.SkipWithError("this processor lacks the instructions");
    return;
  }
  state.SetLabel(k->name);
  fixture &f = shared_fixture();
  uint8_t *check = f.region + ys_block_size(f.region) / 2;
  for (auto _ : state) {
    run(k, f, check);
    benchmark::ClobberMemory();
  }
  finish(state);
}

void bm_kernel_write(benchmark::State &state) {
  bm_kernel(state, [](const checked_storage::kernel *k, fixture &f, uint8_t *check) {
    k->copy_note(f.region, f.src.data(), check, region_bytes);
  });
}

void bm_kernel_read(benchmark::State &state) {
  bm_kernel(state, [](const checked_storage::kernel *k, fixture &f, uint8_t *check) {
    k->check_copy(f.dst.data(), f.region, check, region_bytes);
  });
}

BENCHMARK(bm_memcpy);
BENCHMARK(bm_safe_write);
BENCHMARK(bm_safe_read);
BENCHMARK(bm_kernel_write)->DenseRange(0, checked_storage::kernel_levels - 1);
BENCHMARK(bm_kernel_read)->DenseRange(0, checked_storage::kernel_levels - 1);

}  // namespace

BENCHMARK_MAIN();
