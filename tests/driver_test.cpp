// The benchmark programs as processes: argument handling, refusals, output
// format. Every case runs against each program built from the driver.
#include <gtest/gtest.h>

#include <regex>

#include "process.h"

namespace {

const char *const kUsage = "usage: ./a.out <total_time> <threan_num>\n";

class Driver : public ::testing::TestWithParam<const char *> {
 protected:
  process_result run(std::vector<std::string> args) {
    // The program's path goes in front as argv[0]. The vector is a by-value copy, so the caller's
    // list stays as it was for later messages.
    args.insert(args.begin(), GetParam());
    return run_process(args);
  }
};

TEST_P(Driver, TooFewArgumentsPrintUsage) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"100"}}) {
    auto r = run(args);
    // An exit status keeps only its low 8 bits, so -1 also shows up as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.err.size(), 41u);
    EXPECT_EQ(r.out, "");
  }
}

TEST_P(Driver, NoWorkersPrintZero) {
  // Text that is no number must act like a count of 0, not as a usage error.
  for (const char *n : {"0", "-3", "abc"}) {
    auto r = run({"1000", n});
    EXPECT_EQ(r.status, 0) << n;
    EXPECT_EQ(r.out, "0.000000") << n;
    EXPECT_EQ(r.err, "") << n;
  }
}

TEST_P(Driver, PrintsMeanWithSixDecimalsAndNoNewline) {
  auto r = run({"8000", "16"});
  EXPECT_EQ(r.status, 0);
  // regex_match must cover the whole output, so a trailing newline or a minus sign fails.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+\\.[0-9]{6}"))) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_P(Driver, ExtraArgumentsAreIgnored) {
  auto r = run({"2000", "3", "extra", "more"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+\\.[0-9]{6}"))) << r.out;
}

TEST_P(Driver, ZeroStepsDivideByZero) {
  // Every worker does nothing and the divisor is 0: an infinity, or
  // not-a-number where a worker measured 0 microseconds.
  auto r = run({"0", "2"});
  EXPECT_EQ(r.status, 0);
  // The sign is optional because printf may show a not-a-number as "-nan".
  EXPECT_TRUE(std::regex_match(r.out, std::regex("-?(nan|inf)"))) << r.out;
}

TEST_P(Driver, RefusesWhatTheTablesCannotHold) {
  // 101 is one more than the count HundredWorkersAreAccepted runs with; the other two pair a huge
  // total of either sign with a small count.
  for (auto args : {std::vector<std::string>{"10", "101"},
                    std::vector<std::string>{"2000000000", "2"},
                    std::vector<std::string>{"-2000000000", "2"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 255) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "");
    // Must stop here on empty output: size() - 1 would wrap to npos, which find also returns, and
    // the next check would pass.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

TEST_P(Driver, HundredWorkersAreAccepted) {
  auto r = run({"100", "100"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, Driver,
                         ::testing::Values(SPAN_BENCH, BOOK_BENCH, MALLOC_BENCH),
                         [](const auto &info) {
                           std::string s = info.param;
                           // Test names allow only letters, digits and underscores, so the
                           // directories are cut off. Without a slash, npos + 1 is 0 and the whole
                           // string stays.
                           s = s.substr(s.rfind('/') + 1);
                           return s;
                         });

}  // namespace
