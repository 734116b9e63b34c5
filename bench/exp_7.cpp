// Benchmark driver shared by every benchmark program. It starts the workers,
// times each one's step loop by the wall clock and prints the mean time per
// step in microseconds. The allocator is bound at build time: BENCH_HEADER
// names its public header, BENCH_ALLOC and BENCH_FREE its two functions.
//
// Kept true: the timed loop holds only the two rand() draws, the allocation
// and the conditional release; no signed arithmetic can overflow (worker and
// step counts are checked before any thread starts, times are clamped); a slot
// whose thread did not start is never joined.
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include BENCH_HEADER

enum { MAX_WORKERS = 100 };

int g_total_times = 8000;
int g_tdnum = 16;
int g_threadid[MAX_WORKERS];
int g_threadtime[MAX_WORKERS];

static void *twork(void *arg) {
  struct timeval start, end;
  gettimeofday(&start, nullptr);
  for (int i = 0; i < g_total_times; i++) {
    void *p = BENCH_ALLOC((size_t)(rand() % 1024));
    if ((rand() & 1) == 0) BENCH_FREE(p);
  }
  gettimeofday(&end, nullptr);
  // Microseconds in 64 bits, then clamped into the 32-bit table entry.
  int64_t us = ((int64_t)end.tv_sec - (int64_t)start.tv_sec) * 1000000 +
               ((int64_t)end.tv_usec - (int64_t)start.tv_usec);
  if (us > INT_MAX) us = INT_MAX;
  if (us < INT_MIN) us = INT_MIN;
  g_threadtime[*(int *)arg] = (int)us;
  return nullptr;
}

static void refuse(const char *msg) {
  fputs(msg, stderr);
  exit(-1);
}

int main(int argc, char **argv) {
  srand((unsigned)time(nullptr));
  if (argc <= 2) {
    fwrite("usage: ./a.out <total_time> <threan_num>\n", 1, 41, stderr);
    exit(-1);
  }
  g_total_times = atoi(argv[1]);
  g_tdnum = atoi(argv[2]);

  // The tables hold 100 workers and the divisor is a 32-bit step total.
  if (g_tdnum > MAX_WORKERS) refuse("thread count above 100 refused\n");
  int64_t total = (int64_t)g_tdnum * (int64_t)g_total_times;
  if (g_tdnum > 0 && (total > INT_MAX || total < INT_MIN))
    refuse("total step count outside 32 bits refused\n");

  pthread_t tids[MAX_WORKERS];
  bool started[MAX_WORKERS] = {};
  for (int i = 0; i < g_tdnum; i++) {
    g_threadid[i] = i;
    if (pthread_create(&tids[i], nullptr, twork, &g_threadid[i]) != 0)
      puts("pthread_create err");
    else
      started[i] = true;
  }
  for (int i = 0; i < g_tdnum; i++) {
    if (!started[i]) continue;  // no thread to wait for; its time stays 0
    if (pthread_join(tids[i], nullptr) != 0) puts("pthread_join err");
  }

  float sum = 0;
  for (int i = 0; i < g_tdnum; i++)
    sum = (float)((double)sum + (double)g_threadtime[i] / (double)total);
  printf("%lf", (double)sum);
  return 0;
}
