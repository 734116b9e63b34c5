// A program that links no allocator, run with libspanmalloc.so preloaded (or
// on the system allocator, for comparison) by span_dropin_heap_test. It
// defines mmap itself, so the preloaded library's mappings go through it and
// are counted.
//   span_dropin_probe blocks      how many 2 MB blocks can be had (up to 4 GiB)
//   span_dropin_probe megabyte    mappings made by 20,000 rounds of malloc(1 MiB)/free
//   span_dropin_probe freed       3 MiB blocks that can be had once 150 MB of
//                                 3000-byte blocks were freed (and trimmed)
//   span_dropin_probe forks       children, of 40 forked from a process with
//                                 blocks of every size (20 before it ever had a
//                                 second thread, 20 after), that allocate on every
//                                 path, release the parent's blocks, find
//                                 their bytes intact, and exit 0
// Each prints "<count> <1 if malloc is the span library's, else 0>".
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

static const size_t kForkSizes[] = {16, 100, 3000, 40000, 500000, 3u << 20};

static bool holds(const unsigned char *p, size_t n, unsigned char c) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != c) return false;
  return true;
}

// Forks `rounds` children from a process that holds a block of every size;
// the number that did everything right.
static long fork_children(int rounds, unsigned char **held) {
  long good = 0;
  for (int k = 0; k < rounds; k++) {
    pid_t pid = fork();
    if (pid < 0) return good;
    if (pid == 0) {
      alarm(10);  // a lock left held would stop the child
      bool ok = true;
      for (size_t i = 0; i < sizeof kForkSizes / sizeof *kForkSizes; i++) {
        unsigned char *q = (unsigned char *)malloc(kForkSizes[i]);
        ok = ok && q != nullptr && holds(held[i], kForkSizes[i], (unsigned char)(i + 1));
        if (q) memset(q, 0xc5, kForkSizes[i]);
        free(held[i]);
        free(q);
      }
      pthread_t th;
      ok = ok && pthread_create(&th, nullptr, [](void *) -> void * { free(malloc(5000)); return nullptr; }, nullptr) == 0 &&
           pthread_join(th, nullptr) == 0;
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0) good++;
  }
  return good;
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
  } else if (strcmp(argv[1], "freed") == 0) {
    static void *kept[50000];
    int n = 0;
    while (n < 50000 && (kept[n] = malloc(3000)) != nullptr) memset(kept[n++], 1, 3000);
    if (n < 50000) return 4;  // the limit leaves too little room for the probe
    for (int i = 0; i < n; i++) free(kept[i]);
    malloc_trim(0);
    while (count < 200 && (kept[count] = malloc(3u << 20)) != nullptr) {
      memset(kept[count], 2, 4096);
      count++;
    }
  } else if (strcmp(argv[1], "forks") == 0) {
    unsigned char *held[sizeof kForkSizes / sizeof *kForkSizes];
    for (size_t i = 0; i < sizeof kForkSizes / sizeof *kForkSizes; i++) {
      held[i] = (unsigned char *)malloc(kForkSizes[i]);
      if (held[i] == nullptr) return 3;
      memset(held[i], (int)(i + 1), kForkSizes[i]);
    }
    count = fork_children(20, held);
    pthread_t th;  // from here on the process has had a second thread
    if (pthread_create(&th, nullptr, [](void *) -> void * { free(malloc(100)); return nullptr; }, nullptr) != 0) return 3;
    pthread_join(th, nullptr);
    count += fork_children(20, held);
    for (size_t i = 0; i < sizeof kForkSizes / sizeof *kForkSizes; i++)
      if (!holds(held[i], kForkSizes[i], (unsigned char)(i + 1))) return 5;
  } else {
    return 2;
  }
  printf("%ld %d\n", count, span_malloc_in_use());
  return 0;
}
