// The processor count probe and pool creation: exeCMD's output handling,
// the pool list for a chosen count, a pipe that cannot open, and a mutex
// that cannot be initialised.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "span_test_util.h"

using namespace span_test;

namespace {

// The last character goes whatever it is: "abc" without a newline becomes "ab". The buffer starts
// as "junk" so that a command with no output must still leave an empty string.
TEST(Probe, ExeCmdKeepsTheFirstLineLessItsLastCharacter) {
  struct {
    const char *cmd, *out;
  } cases[] = {{"echo 16", "16"},   {"printf 'one\\ntwo\\n'", "one"}, {"printf abc", "ab"},
               {"true", ""},        {"echo", ""}};
  for (auto c : cases) {
    char out[1024] = "junk";
    exeCMD(c.cmd, out);
    EXPECT_STREQ(out, c.out) << c.cmd;
  }
}

TEST(Probe, PoolListForAChosenCount) {
  // No request has run the set-up here, so both pools are initialised by hand before
  // s_pool_list_init is called directly.
  m_pool_init();
  m_head_pool_init();
  struct {
    int32_t count, made;
  } cases[] = {{16, 16}, {1, 1}, {0, 1}, {-3, 1}, {5000, 4096}};
  // Counts below 1 are raised to 1 and counts above 4096 are cut to 4096, with s_pool_num_s
  // rewritten to match.
  for (auto c : cases) {
    s_pool_num_s = c.count;
    s_pool_list_init();
    EXPECT_EQ(s_pool_num_s, c.made) << c.count;
    std::vector<small_pool *> v = pools();
    ASSERT_EQ((int32_t)v.size(), c.made) << c.count;
    // New pools go to the front of the list, so the back one was made first. Only that one has a
    // reserve already: 8192 pages of 4096 bytes, or 33554432.
    small_pool *first = v.back();
    EXPECT_EQ(first->ready, 1);
    EXPECT_EQ(first->pages, 8192);
    EXPECT_EQ(first->end - first->cur, 33554432);
    for (int k = 0; k < 257; k++) ASSERT_TRUE(list_empty(&first->cls_lists[k]));
    for (size_t i = 0; i + 1 < v.size(); i++) {
      EXPECT_EQ(v[i]->ready, 0) << i;
      EXPECT_GT(addr(v[i]), addr(v[i + 1])) << "records are taken in creation order";
    }
  }
}

TEST(Probe, FirstPoolReserveFollowsTheHeaderChunk) {
  mem_free(mem_malloc(1));
  EXPECT_EQ(head_pool.start, mpool.base);
  // 81920 bytes are 20 pages, which the header chunk takes from the start of the region.
  EXPECT_EQ(pools().back()->cur, mpool.base + 81920);
}

TEST(Probe, CountsTheProcessorLines) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  int lines = 0;
  while (std::getline(cpuinfo, line))
    if (line.find("processor") != std::string::npos) lines++;
  mem_free(mem_malloc(1));
  EXPECT_EQ(s_pool_num_s, lines);
  EXPECT_EQ((int)pools().size(), lines);
}

TEST(Probe, PipeThatCannotOpenPrintsTheErrorAndLeavesOnePool) {
  char path[] = "/tmp/span_probe_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text buffered earlier must go out before descriptor 1 is switched to the file, and the second
  // flush must come before it is switched back, or the comparison with the exact message fails.
  fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  os_test.pipe_fail = 1;
  void *p = mem_malloc(100);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  close(fd);
  unlink(path);
  EXPECT_EQ(out, "popen cat /proc/cpuinfo | grep 'processor' | wc -l error\n");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(s_pool_num_s, 1);
  EXPECT_EQ(pools().size(), 1u);
  mem_free(p);
}

TEST(ProbeDeathTest, MutexThatCannotBeInitialisedEndsTheProcess) {
  // The statement runs in a child process, so mutex_fail stays unset in this one. The pattern is
  // matched against the child's stderr.
  EXPECT_EXIT(
      {
        os_test.mutex_fail = 1;
        mem_malloc(1);
      },
      testing::ExitedWithCode(255), "^fatal error:pthread_mutex_init failed\n$");
}

}  // namespace
