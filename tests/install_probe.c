/* A small C program built against an installed drop-in library, by each way a
 * user would (preloaded, through pkg-config, through find_package). It passes
 * only when its malloc is the library it is told of: the object that defines
 * malloc is that file, and blocks of every path (small, large, huge) hold
 * their contents through realloc and free.
 *
 * Usage: install_probe LIBRARY_FILE
 * Built with PROBE_LIB=<name> (spanmalloc or bookmalloc) it also includes the
 * library's installed header <name>.h and checks that the library's own
 * statistics (<name>_stats) count a block while it is held.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef PROBE_LIB
#define PROBE_CAT2(a, b) a##b
#define PROBE_CAT(a, b) PROBE_CAT2(a, b)
#define PROBE_STR2(x) #x
#define PROBE_STR(x) PROBE_STR2(x)
#include PROBE_STR(PROBE_LIB.h)
#define PROBE_STATS PROBE_CAT(PROBE_LIB, _stats)
#endif

static int fail(const char *what, const char *detail) {
  fprintf(stderr, "install_probe: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  return 1;
}

/* The object that defines the process's malloc, resolved as any caller's
 * would be. */
static int malloc_comes_from(const char *library) {
  void *fn = dlsym(RTLD_DEFAULT, "malloc");
  Dl_info info;
  if (!fn || !dladdr(fn, &info) || !info.dli_fname) return fail("malloc has no defining object", NULL);
  char got[PATH_MAX], want[PATH_MAX];
  if (!realpath(info.dli_fname, got)) return fail("cannot resolve", info.dli_fname);
  if (!realpath(library, want)) return fail("cannot resolve", library);
  if (strcmp(got, want) != 0) {
    fprintf(stderr, "install_probe: malloc comes from %s, not %s\n", got, want);
    return 1;
  }
  printf("malloc comes from %s\n", got);
  return 0;
}

/* Blocks of each size range keep their bytes through a growing realloc. */
static int blocks_hold_their_contents(void) {
  static const size_t sizes[] = {1, 100, 4000, 20000, 300000, 3u << 20};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
    size_t n = sizes[i];
    unsigned char *p = malloc(n);
    if (!p) return fail("malloc returned null", NULL);
    for (size_t k = 0; k < n; k++) p[k] = (unsigned char)(k * 7 + i);
    unsigned char *q = realloc(p, 2 * n);
    if (!q) return fail("realloc returned null", NULL);
    for (size_t k = 0; k < n; k++)
      if (q[k] != (unsigned char)(k * 7 + i)) return fail("realloc lost the contents", NULL);
    free(q);
  }
  return 0;
}

#ifdef PROBE_LIB
/* The library's statistics see a block from its allocation to its release.
 * The block is a huge one, which both libraries count with their default
 * options (small blocks only when counting is asked for). */
static int statistics_count_a_held_block(void) {
  enum { size = 4 << 20 };
  struct PROBE_STATS before, held, after;
  if (PROBE_STATS(&before) != 0) return fail("statistics call failed", NULL);
  char *p = malloc(size);
  if (!p) return fail("malloc returned null", NULL);
  memset(p, 1, size);
  if (PROBE_STATS(&held) != 0) return fail("statistics call failed", NULL);
  free(p);
  if (PROBE_STATS(&after) != 0) return fail("statistics call failed", NULL);
  if (held.in_use < before.in_use + size || held.blocks < before.blocks + 1)
    return fail("statistics do not count a held block", NULL);
  if (after.in_use > held.in_use - size) return fail("statistics still count a released block", NULL);
  printf("statistics: %zu bytes in use while the block is held, %zu after\n", held.in_use, after.in_use);
  return 0;
}
#else
static int statistics_count_a_held_block(void) { return 0; }
#endif

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY_FILE\n", argv[0]);
    return 2;
  }
  if (malloc_comes_from(argv[1]) || blocks_hold_their_contents() || statistics_count_a_held_block())
    return 1;
  return 0;
}
