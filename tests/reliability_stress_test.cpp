// The stress programs as processes: that their checks fire on the faults
// they exist to find (a stray write into a live block, a block handed out
// inside another), that an operation budget ends a run, and that bad
// arguments are refused. Every case runs against each stress program,
// including the one on the system allocator, which shows the program itself
// sound.
#include <gtest/gtest.h>

#include <signal.h>

#include "process.h"

namespace {

class Stress : public ::testing::TestWithParam<const char *> {
 protected:
  process_result run(std::vector<std::string> args) {
    args.insert(args.begin(), GetParam());
    return run_process(args);
  }
};

TEST_P(Stress, OperationBudgetEndsTheRun) {
  auto r = run({"-t", "3", "-n", "20000", "-r", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(" 3 threads ("), std::string::npos) << r.out;
  // Counted in batches of 256 per worker, so at most that much over.
  auto at = r.out.find("), ");
  ASSERT_NE(at, std::string::npos) << r.out;
  unsigned long long ops = std::stoull(r.out.substr(at + 3));
  EXPECT_GE(ops, 20000u);
  EXPECT_LE(ops, 20000u + 3 * 256 + 3 * 20500);
  EXPECT_NE(r.out.find("peak live"), std::string::npos);
}

TEST_P(Stress, StrayWriteIntoALiveBlockIsReported) {
  auto r = run({"-t", "4", "-s", "20", "-r", "3", "-x", "corrupt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("corrupted byte at"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", seen by worker "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_P(Stress, BlockInsideALiveBlockIsReported) {
  auto r = run({"-t", "4", "-s", "20", "-r", "3", "-x", "overlap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("overlap: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_P(Stress, CrashIsReported) {
  auto r = run({"-t", "4", "-s", "20", "-r", "3", "-x", "crash"});
  EXPECT_NE(r.status, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer builds leave the report to the sanitizer.
  EXPECT_EQ(r.status, 128 + SIGSEGV);
  EXPECT_NE(r.err.find("crash: signal 11 (segmentation fault)"), std::string::npos) << r.err;
#endif
}

TEST_P(Stress, BadArgumentsAreRefused) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-t", "0"}, {"-t", "x"}, {"-s", "-1"}, {"-n", "0"}, {"-r", "-4"}, {"extra"}, {"-q"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << args[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Stress,
                         ::testing::Values(SPAN_STRESS, BOOK_STRESS, MALLOC_STRESS),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           std::string s = i.param;
                           s = s.substr(s.rfind('/') + 1);
                           return s.substr(0, s.find('_'));
                         });

}  // namespace
