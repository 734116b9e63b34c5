// span_bench as a built program: it needs the system library only.
#include <gtest/gtest.h>

#include "process.h"

TEST(SpanProgram, LinksOnlyTheSystemLibrary) {
  process_result r = run_process({"/usr/bin/ldd", SPAN_BENCH});
  ASSERT_EQ(r.status, 0) << r.err;
  if (r.out.find("libasan") != std::string::npos || r.out.find("libtsan") != std::string::npos)
    GTEST_SKIP() << "a sanitizer build links its runtime";
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  for (const char *lib : {"libstdc++", "libgcc_s", "libm.so"}) EXPECT_EQ(r.out.find(lib), std::string::npos) << r.out;
}
