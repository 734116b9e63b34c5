// The span drop-in library's page heap under a real process: under limits of
// address space or data size the preloaded library starts and allocates
// close to what the system allocator gets, and 1 MiB requests stay off the
// path that maps each block.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct probe_result {
  long count = -1;
  int span = -1;  // 1 when the span library served malloc
};

// Runs the probe in `mode` under one resource limit, with the span library
// preloaded or not.
probe_result run_probe(const char *mode, int resource, rlim_t limit, bool preload) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (limit != RLIM_INFINITY) {
      struct rlimit rl = {limit, limit};
      if (setrlimit(resource, &rl) != 0) _exit(125);
    }
    if (preload)
      setenv("LD_PRELOAD", SPAN_LIBRARY, 1);
    else
      unsetenv("LD_PRELOAD");
    execl(PROBE, PROBE, mode, (char *)nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  probe_result r;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) sscanf(out.c_str(), "%ld %d", &r.count, &r.span);
  return r;
}

constexpr rlim_t GiB = rlim_t{1} << 30;

// A static span map or whole-GiB reservations would take most of these
// limits before the first block; the library must start (the loader maps
// it) and reach at least 80% of the system allocator's count of 2 MB blocks.
TEST(SpanDropinLimits, StartsAndAllocatesCloseToTheSystemAllocator) {
  struct Case {
    const char *name;
    int resource;
    rlim_t limit;
  } cases[] = {
      {"RLIMIT_DATA 1 GiB", RLIMIT_DATA, GiB},
      {"RLIMIT_DATA 3 GiB", RLIMIT_DATA, 3 * GiB},
      {"RLIMIT_AS 1 GiB", RLIMIT_AS, GiB},
      {"RLIMIT_AS 3 GiB", RLIMIT_AS, 3 * GiB},
  };
  for (const Case &c : cases) {
    probe_result sys = run_probe("blocks", c.resource, c.limit, false);
    probe_result span = run_probe("blocks", c.resource, c.limit, true);
    ASSERT_GT(sys.count, 100) << c.name;
    EXPECT_EQ(span.span, 1) << c.name << ": the library was not loaded or did not start";
    EXPECT_GE(span.count * 5, sys.count * 4) << c.name << ": " << span.count << " blocks against " << sys.count;
  }
}

// Under an address-space limit, memory that small blocks held and gave back
// serves 3 MiB blocks about as well as the system allocator's does.
TEST(SpanDropinLimits, FreedSmallBlocksServeLargeOnesUnderAnAddressSpaceLimit) {
  const rlim_t limit = 250u << 20;
  probe_result sys = run_probe("freed", RLIMIT_AS, limit, false);
  probe_result span = run_probe("freed", RLIMIT_AS, limit, true);
  ASSERT_GT(sys.count, 20) << "the probe under the system allocator";
  EXPECT_EQ(span.span, 1);
  EXPECT_GE(span.count * 5, sys.count * 4) << span.count << " blocks against " << sys.count;
}

// Forks from a process before and after it ever had a second thread leave
// children that work on every path, and the parent's blocks intact.
TEST(SpanDropinLimits, ForksBeforeAndAfterASecondThreadLeaveWorkingChildren) {
  probe_result r = run_probe("forks", RLIMIT_AS, RLIM_INFINITY, true);
  EXPECT_EQ(r.span, 1);
  EXPECT_EQ(r.count, 40);
}

TEST(SpanDropinLimits, MegabyteRequestsDoNotMapEachTime) {
  probe_result r = run_probe("megabyte", RLIMIT_AS, RLIM_INFINITY, true);
  ASSERT_EQ(r.span, 1);
  EXPECT_LT(r.count, 20) << "mappings made by 20,000 rounds";
}

}  // namespace
