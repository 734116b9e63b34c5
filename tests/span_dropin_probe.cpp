// A program that links no allocator, run with libspanmalloc.so preloaded (or
// on the system allocator, for comparison) by span_dropin_heap_test. It
// defines mmap itself, so the preloaded library's mappings go through it and
// are counted.
//   span_dropin_probe blocks      how many 2 MB blocks can be had (up to 4 GiB)
//   span_dropin_probe megabyte    mappings made by 20,000 rounds of malloc(1 MiB)/free
// Each prints "<count> <1 if malloc is the span library's, else 0>".
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static long mappings_made;

extern "C" void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  __atomic_add_fetch(&mappings_made, 1, __ATOMIC_RELAXED);
  long r = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
  return (r < 0 && r > -4096) ? MAP_FAILED : (void *)r;
}

static int span_malloc_in_use() {
  Dl_info info;
  void *f = dlsym(RTLD_DEFAULT, "malloc");
  return f != nullptr && dladdr(f, &info) != 0 && info.dli_fname != nullptr &&
         strstr(info.dli_fname, "libspanmalloc.so") != nullptr;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  long count = 0;
  if (strcmp(argv[1], "blocks") == 0) {
    constexpr size_t block = 2000000;
    static void *kept[2200];
    while (count < 2148) {
      void *p = malloc(block);
      if (p == nullptr) break;
      *(volatile char *)p = 1;
      kept[count++] = p;
    }
  } else if (strcmp(argv[1], "megabyte") == 0) {
    free(malloc(1 << 20));  // the first may set things up
    long before = __atomic_load_n(&mappings_made, __ATOMIC_RELAXED);
    for (int i = 0; i < 20000; i++) {
      char *p = (char *)malloc(1 << 20);
      if (p == nullptr) return 3;
      p[0] = p[(1 << 20) - 1] = 1;
      free(p);
    }
    count = __atomic_load_n(&mappings_made, __ATOMIC_RELAXED) - before;
  } else {
    return 2;
  }
  printf("%ld %d\n", count, span_malloc_in_use());
  return 0;
}
