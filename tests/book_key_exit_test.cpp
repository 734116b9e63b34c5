// Threads whose own thread-exit destructors allocate after the allocator's
// destructor has handed the thread's cache over: memory stays flat and no
// allocation fails, over thousands of such threads. One source, built
// against the allocator's functions (each profile) and against the standard
// functions of the drop-in library.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef KEY_EXIT_MALLOC
#define KEY_EXIT_ALLOC malloc
#define KEY_EXIT_FREE free
#else
#include "book_alloc/books.h"
#include "book_alloc/ysmalloc.h"
#define KEY_EXIT_ALLOC ysmalloc
#define KEY_EXIT_FREE ysfree
#endif

namespace {

pthread_key_t g_key;
int g_nulls;  // written by one thread at a time (threads run in turn)

void *alloc_checked(size_t n) {
  void *p = KEY_EXIT_ALLOC(n);
  if (p == nullptr)
    g_nulls++;
  else
    memset(p, 0x5c, n);
  return p;
}

// Frees the thread's value, then allocates and frees once more.
void free_then_allocate(void *v) {
  KEY_EXIT_FREE(v);
  KEY_EXIT_FREE(alloc_checked(100));
}

// Replaces the value each round, so the destructor runs in every round the
// C library allows; the last value is left behind, as under any allocator.
void rearm_with_new_value(void *v) {
  KEY_EXIT_FREE(v);
  pthread_setspecific(g_key, alloc_checked(300));
}

// Bytes the allocator holds: its book region, or the process's data
// mappings where the allocator's own symbols are out of reach.
size_t held_bytes() {
#ifdef KEY_EXIT_MALLOC
  FILE *f = fopen("/proc/self/status", "r");
  size_t kb = 0;
  char line[256];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmData: %zu kB", &kb) == 1) break;
  if (f != nullptr) fclose(f);
  return kb * 1024;
#else
  return book_alloc::__end_addr.load() - book_alloc::__start_addr.load();
#endif
}

struct key_case {
  const char *name;
  void (*destructor)(void *);
  size_t value;
};

TEST(KEY_EXIT_SUITE, AllocatingKeyDestructorsKeepMemoryFlat) {
  const key_case cases[] = {
      {"frees its value, then mallocs and frees", free_then_allocate, 200},
#ifndef __SANITIZE_THREAD__
      // ThreadSanitizer ends its own record of a thread in an earlier
      // destructor round than the last, and cannot follow later calls.
      {"re-sets its key with a new value each round", rearm_with_new_value, 300},
#endif
  };
  const int threads = 3000;
  // A thread that took a never-used book at exit would cost 4 MiB each.
  const size_t allowed = size_t{32} << 20;
  // The allocator's own thread-exit key is created first, as in a program
  // that allocates before it creates its keys.
  KEY_EXIT_FREE(KEY_EXIT_ALLOC(1));
  for (const key_case &k : cases) {
    ASSERT_EQ(pthread_key_create(&g_key, k.destructor), 0);
    g_nulls = 0;
    // Warm up: the first threads settle the caches that the rest reuse.
    for (int i = 0; i < 20; i++)
      std::thread([&] { pthread_setspecific(g_key, alloc_checked(k.value)); }).join();
    size_t before = held_bytes();
    for (int i = 0; i < threads; i++)
      std::thread([&] { pthread_setspecific(g_key, alloc_checked(k.value)); }).join();
    size_t after = held_bytes();
    EXPECT_EQ(g_nulls, 0) << k.name;
    EXPECT_LE(after - before, allowed) << k.name << ": " << (after - before) / threads
                                       << " bytes per thread";
    pthread_key_delete(g_key);
  }
}

}  // namespace
