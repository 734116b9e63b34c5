// Runs a program as a child process and collects its standard output,
// standard error and exit status, for tests that treat a program as a whole.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// A status of -1 means the pipes could not be created and nothing ran.
struct process_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

inline process_result run_process(const std::vector<std::string> &args,
                                  const std::vector<std::string> &env = {}) {
  process_result r;
  int po[2], pe[2];
  if (pipe(po) != 0 || pipe(pe) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(po[1], 1);
    dup2(pe[1], 2);
    close(po[0]); close(pe[0]); close(po[1]); close(pe[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Adds to the inherited environment; putenv keeps the pointer, and env outlives the execv.
    for (auto &e : env) putenv(const_cast<char *>(e.c_str()));
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit avoids flushing stdio buffers copied from the parent.
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file and the loop would
  // hang.
  close(po[1]);
  close(pe[1]);
  struct pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  // Draining both pipes together keeps the child from blocking on a full one.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the slot stays but goes quiet.
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, (size_t)n);
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by signal 11 yields 139.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

#endif
