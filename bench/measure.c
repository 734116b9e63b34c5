/* measure: runs one command and reports its wall time and peak resident
 * memory, for the comparison runner's real programs.
 *
 * Usage: bench_measure REPORT [--stdin FILE] [--stdout FILE] -- COMMAND ARG...
 * Writes to REPORT one line: status=N wall_ms=X peak_rss_kib=Y, where N is
 * the command's exit status (128 + signal number when a signal ended it) and
 * Y the largest peak resident set of the command and every descendant it
 * waited for.
 *
 * Why a program of its own: the kernel's peak carries over exec, so a
 * command started straight from the runner would inherit the runner's own
 * peak. This small program forks the command afresh, so the figure starts
 * from this program's own size (well under a MiB), and times it without the
 * runner's start-up in between. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void usage(void) {
  fputs("usage: bench_measure REPORT [--stdin FILE] [--stdout FILE] -- COMMAND ARG...\n", stderr);
  exit(2);
}

static void redirect(const char *path, int fd, int flags) {
  int f = open(path, flags, 0644);
  if (f < 0 || dup2(f, fd) < 0) {
    perror(path);
    _exit(127);
  }
  close(f);
}

int main(int argc, char **argv) {
  if (argc < 4) usage();
  const char *report = argv[1], *in = NULL, *out = NULL;
  int i = 2;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--stdin") == 0 && i + 1 < argc)
      in = argv[++i];
    else if (strcmp(argv[i], "--stdout") == 0 && i + 1 < argc)
      out = argv[++i];
    else
      usage();
  }
  if (i + 1 >= argc) usage();
  char **cmd = argv + i + 1;

  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    if (in != NULL) redirect(in, 0, O_RDONLY);
    if (out != NULL) redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
    execvp(cmd[0], cmd);
    perror(cmd[0]);
    _exit(127);
  }
  int st = 0;
  struct rusage ru;
  if (wait4(pid, &st, 0, &ru) != pid) {
    perror("wait4");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  double ms = (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
  FILE *f = fopen(report, "w");
  if (f == NULL) {
    perror(report);
    return 1;
  }
  fprintf(f, "status=%d wall_ms=%.2f peak_rss_kib=%ld\n", status, ms, ru.ru_maxrss);
  fclose(f);
  return status;
}
