// Collects what a piece of code prints on standard output (file descriptor 1,
// stdio buffers flushed on both sides), for tests of checked-storage reports.
#ifndef TESTS_CHECKED_CAPTURE_H
#define TESTS_CHECKED_CAPTURE_H

#include <stdio.h>
#include <unistd.h>

#include <string>

template <class F>
std::string capture_stdout(F &&f) {
  fflush(stdout);
  FILE *tmp = tmpfile();
  if (tmp == nullptr) return "<no temporary file>";
  int saved = dup(1);
  dup2(fileno(tmp), 1);
  f();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, got);
  fclose(tmp);
  return out;
}

// The report lines for a sequence of codes.
template <class Codes>
std::string report_lines(const Codes &codes) {
  std::string s;
  for (int c : codes) s += "error:" + std::to_string(c) + "\n";
  return s;
}

#endif
