// A drop-in library in a C program that brings in the C++ runtime later,
// with C++ code it loads by dlopen: a request that fails in that code fails
// as C++ requires, whichever way the code asks (std::bad_alloc caught, its
// new-handler called first, null from the nothrow forms), and the process
// goes on. The library itself carries no C++ runtime, so it has to find the
// one loaded after it.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

process_result run_host() {
  return run_process({HOST_PROGRAM, PLUGIN_MODULE}, {"LD_PRELOAD=" FACE_LIBRARY_PATH});
}

TEST(FACE_SUITE, FailedRequestsInCodeLoadedLaterFailAsCxxRequires) {
  process_result r = run_host();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The case is the one meant: no C++ runtime before the dlopen.
  EXPECT_NE(r.out.find("runtime at start 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("plugin_catches_bad_alloc 1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("plugin_new_handler_calls 3\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("plugin_nothrow_gives_null 1\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
