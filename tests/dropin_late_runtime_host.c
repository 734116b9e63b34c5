/* A C program with no C++ runtime of its own: it loads the C++ code named by
 * its argument with dlopen (local scope, as plugin hosts and interpreters
 * load extension modules) and prints what each of its functions reports.
 * "runtime at start" tells whether libstdc++ was already loaded before the
 * dlopen (it must not be, for the run to show a runtime loaded late). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static int runtime_loaded(void) {
  FILE *f = fopen("/proc/self/maps", "r");
  char line[512];
  int found = 0;
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL)
    if (strstr(line, "libstdc++") != NULL) found = 1;
  fclose(f);
  return found;
}

int main(int argc, char **argv) {
  static const char *const names[] = {"plugin_catches_bad_alloc", "plugin_new_handler_calls",
                                      "plugin_nothrow_gives_null"};
  void *h;
  size_t i;
  if (argc != 2) return 2;
  printf("runtime at start %d\n", runtime_loaded());
  fflush(stdout);
  h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 3;
  }
  for (i = 0; i < sizeof names / sizeof names[0]; i++) {
    int (*f)(void);
    *(void **)&f = dlsym(h, names[i]);
    if (f == NULL) return 4;
    printf("%s %d\n", names[i], f());
    fflush(stdout);
  }
  return 0;
}
