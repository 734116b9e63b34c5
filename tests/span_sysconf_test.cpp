// With SPAN_CPU_COUNT_SYSCONF the pool count comes from sysconf and the
// shell pipeline is never started.
#include <gtest/gtest.h>
#include <unistd.h>

#include "span_test_util.h"

using namespace span_test;

TEST(SpanSysconf, PoolCountFromSysconfWithoutAPipe) {
  os_test.pipe_fail = 1;  // would print the popen error line if a pipe were tried
  testing::internal::CaptureStdout();
  void *p = mem_malloc(100);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(s_pool_num_s, (int32_t)sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ((long)pools().size(), sysconf(_SC_NPROCESSORS_ONLN));
  mem_free(p);
}
