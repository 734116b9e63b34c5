// Page heap behaviour that holds in both profiles of the span allocator (this
// program is built once against each): memory the caller never touches stays
// out of the resident set, and a failed mutex set-up ends the process without
// running its exit handlers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "span_test_util.h"

using namespace span_test;

namespace {

size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * (size_t)sysconf(_SC_PAGESIZE);
}

// Only the span record of each large block is written, so of 100,000 blocks
// of 100 KiB (9.8 GB) about one page each may become resident; huge pages
// behind the records would make all of it resident.
TEST(HeapResidency, UntouchedLargeBlocksStayNonResident) {
  constexpr size_t count = 100000, size = 100 * 1024;
  size_t before = resident_bytes();
  std::vector<void *> v(count);
  for (void *&p : v) {
    p = mem_malloc(size);
    ASSERT_NE(p, nullptr);
  }
  size_t grown = resident_bytes() - before;
  EXPECT_LT(grown, count * size / 10) << "resident: " << (grown >> 20) << " MiB";
  for (void *p : v) mem_free(p);
}

// The exit handler would write to standard error, which must hold the fatal
// message alone.
TEST(HeapDeathTest, FailedMutexSetUpRunsNoExitHandler) {
  EXPECT_EXIT(
      {
        atexit([] { fputs("exit handler ran\n", stderr); });
        os_test.mutex_fail = 1;
        mem_malloc(1);
      },
      testing::ExitedWithCode(255), "^fatal error:pthread_mutex_init failed\n$");
}

}  // namespace
