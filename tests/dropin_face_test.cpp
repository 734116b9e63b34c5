// Tests of the malloc face of a drop-in library (libspanmalloc.so or
// libbookmalloc.so). The test program is linked against the library ahead of
// the C library, so every allocation of the process (the C library's own,
// GoogleTest's, the C++ runtime's) goes through the face, as under
// LD_PRELOAD. FACE_SUITE, FACE_LIBRARY and FACE_LIBRARY_PATH name the library.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#ifdef FACE_SPAN
#include "face/spanmalloc.h"
#else
#include "face/bookmalloc.h"
#endif

namespace {

constexpr size_t kMiB = 1048576;

// Sizes on both sides of every path boundary of both allocators.
const size_t kSizes[] = {0,      1,      7,      8,       9,          15,         16,
                         17,     24,     100,    1000,    4000,       4008,       4016,
                         4017,   4024,   4025,   8120,    8192,       65536,      262144,
                         262145, 300000, kMiB - 72, kMiB - 8, kMiB, kMiB + 1, 3 * kMiB + 5};

uint8_t pattern_byte(const void *base, size_t i) {
  return static_cast<uint8_t>((reinterpret_cast<uintptr_t>(base) >> 4) * 31 + i * 7 + 1);
}

void fill(void *p, size_t n) {
  auto *b = static_cast<uint8_t *>(p);
  for (size_t i = 0; i < n; i++) b[i] = pattern_byte(p, i);
}

// Index of the first byte that does not hold the pattern, or n.
size_t first_damage(const void *p, size_t n, const void *pattern_base = nullptr) {
  const auto *b = static_cast<const uint8_t *>(p);
  const void *base = pattern_base ? pattern_base : p;
  for (size_t i = 0; i < n; i++)
    if (b[i] != pattern_byte(base, i)) return i;
  return n;
}

bool aligned_to(const void *p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

size_t resident_bytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct live_block {
  void *p;
  size_t n;
};

// Fills every block over its whole usable size, then checks them all, so a
// block that overlaps another or runs past its usable size shows.
void check_blocks(const std::vector<live_block> &blocks) {
  for (auto &b : blocks) fill(b.p, malloc_usable_size(b.p));
  for (auto &b : blocks) {
    size_t u = malloc_usable_size(b.p);
    ASSERT_EQ(first_damage(b.p, u), u) << "block of " << b.n << " bytes at " << b.p;
  }
}

TEST(FACE_SUITE, ServesTheWholeProcess) {
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&malloc), &info), 0);
  EXPECT_NE(strstr(info.dli_fname, FACE_LIBRARY), nullptr) << info.dli_fname;
  void *(*op_new)(size_t) = &::operator new;
  ASSERT_NE(dladdr(reinterpret_cast<void *>(op_new), &info), 0);
  EXPECT_NE(strstr(info.dli_fname, FACE_LIBRARY), nullptr) << info.dli_fname;
  // Blocks the C library allocates for the program come from the face too:
  // their usable size is the face's answer and free takes them.
  char *s = strdup("drop-in");
  ASSERT_NE(s, nullptr);
  EXPECT_GE(malloc_usable_size(s), 8u);
  EXPECT_TRUE(aligned_to(s, 16));
  free(s);
  char *line = nullptr;
  ASSERT_GT(asprintf(&line, "%0*d", 5000, 7), 0);
  EXPECT_GE(malloc_usable_size(line), 5001u);
  free(line);
}

// The library exports the standard functions, its statistics and nothing
// else, so its allocator's names never meet another copy of the allocator in
// the process.
TEST(FACE_SUITE, ExportsOnlyTheStandardFunctions) {
  process_result r = run_process({"/usr/bin/nm", "-D", "--defined-only", FACE_LIBRARY_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> got;
  std::istringstream in(r.out);
  std::string addr, kind, name;
  while (in >> addr >> kind >> name) got.insert(name);
  std::set<std::string> want = {
      "malloc", "free", "calloc", "realloc", "reallocarray", "posix_memalign",
      "aligned_alloc", "memalign", "valloc", "pvalloc", "malloc_usable_size",
      "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t",
      "_ZnwmSt11align_val_t", "_ZnamSt11align_val_t",
      "_ZnwmSt11align_val_tRKSt9nothrow_t", "_ZnamSt11align_val_tRKSt9nothrow_t",
      "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZdaPvm", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t",
      "_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t", "_ZdlPvmSt11align_val_t",
      "_ZdaPvmSt11align_val_t", "_ZdlPvSt11align_val_tRKSt9nothrow_t",
      "_ZdaPvSt11align_val_tRKSt9nothrow_t",
      // glibc's extensions, and the library's own statistics.
      "malloc_trim", "malloc_stats", "mallinfo", "mallinfo2", "malloc_info",
#ifdef FACE_SPAN
      "spanmalloc_stats"};
#else
      "bookmalloc_stats"};
#endif
  EXPECT_EQ(got, want);
}

// Nothing in the library calls back into the allocation functions through the
// dynamic linker (where the first definition in the process would answer:
// another malloc, or the library's own, recursively), and nothing imports a
// way to start a program or a system allocator's entry point. The symbol
// lookup, which may allocate, is called from one function only: the search
// for a C++ runtime loaded late, made once a request has failed and with no
// lock of the allocator held.
TEST(FACE_SUITE, CallsNeitherAMallocNorAProgram) {
  const std::set<std::string> forbidden = {
      "malloc", "free", "calloc", "realloc", "reallocarray", "posix_memalign", "aligned_alloc",
      "memalign", "valloc", "pvalloc", "malloc_usable_size", "strdup", "__libc_malloc",
      "__libc_free", "__libc_calloc", "__libc_realloc", "__libc_memalign", "popen", "system",
      "fork", "vfork", "execve", "execv", "execvp", "execl", "execlp", "posix_spawn",
      "posix_spawnp", "dlvsym"};
  const std::set<std::string> lookup = {"dlsym", "dlopen"};
  process_result nm = run_process({"/usr/bin/nm", "-D", "--undefined-only", FACE_LIBRARY_PATH});
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::istringstream in(nm.out);
  std::string kind, name;
  while (in >> kind >> name) {
    std::string bare = name.substr(0, name.find('@'));
    EXPECT_EQ(forbidden.count(bare), 0u) << "imports " << name;
  }
  process_result dis = run_process({"/usr/bin/objdump", "-d", FACE_LIBRARY_PATH});
  ASSERT_EQ(dis.status, 0) << dis.err;
  for (size_t at = dis.out.find("@plt>"); at != std::string::npos; at = dis.out.find("@plt>", at + 1)) {
    size_t open = dis.out.rfind('<', at);
    std::string target = dis.out.substr(open + 1, at - open - 1);
    EXPECT_EQ(forbidden.count(target), 0u) << "calls " << target << " through the linker";
    if (lookup.count(target) == 0 || dis.out.compare(at + 5, 1, ":") == 0) continue;  // or its own entry
    size_t head = dis.out.rfind(">:\n", at);
    ASSERT_NE(head, std::string::npos);
    std::string caller = dis.out.substr(dis.out.rfind('<', head) + 1, head - dis.out.rfind('<', head) - 1);
    EXPECT_NE(caller.find("find_cxx_runtime"), std::string::npos) << caller << " calls " << target;
  }
}

// Static TLS of a preloaded library comes out of every thread's initial
// block; it must stay small.
TEST(FACE_SUITE, StaticTlsIsSmall) {
  struct found {
    size_t tls = SIZE_MAX;
  } f;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        if (!info->dlpi_name || !strstr(info->dlpi_name, FACE_LIBRARY)) return 0;
        auto *out = static_cast<found *>(data);
        out->tls = 0;
        for (int i = 0; i < info->dlpi_phnum; i++)
          if (info->dlpi_phdr[i].p_type == PT_TLS) out->tls = info->dlpi_phdr[i].p_memsz;
        return 1;
      },
      &f);
  ASSERT_NE(f.tls, SIZE_MAX) << "library not found among the loaded objects";
  printf("static TLS of %s: %zu bytes\n", FACE_LIBRARY, f.tls);
  EXPECT_LE(f.tls, 8192u);
}

TEST(FACE_SUITE, PlainResultsAreAlignedAndHoldTheirSize) {
  std::vector<live_block> blocks;
  for (size_t n : kSizes) {
    void *m = malloc(n);
    void *c = calloc(1, n);
    void *r_up = realloc(malloc(1), n + 1);       // grown from the smallest block
    void *r_down = realloc(malloc(2 * kMiB), n);  // shrunk from a huge block
    for (void *p : {m, c, r_up}) {
      ASSERT_NE(p, nullptr) << n;
      EXPECT_TRUE(aligned_to(p, 16)) << n << " bytes at " << p;
      EXPECT_GE(malloc_usable_size(p), n);
      blocks.push_back({p, n});
    }
    if (n == 0) {
      EXPECT_EQ(r_down, nullptr);  // realloc to 0 releases and gives null
    } else {
      ASSERT_NE(r_down, nullptr);
      EXPECT_TRUE(aligned_to(r_down, 16)) << n;
      EXPECT_GE(malloc_usable_size(r_down), n);
      blocks.push_back({r_down, n});
    }
    // calloc's block reads zero over the bytes asked for.
    for (size_t i = 0; i < n; i++) ASSERT_EQ(static_cast<uint8_t *>(c)[i], 0) << n;
  }
  check_blocks(blocks);
  for (auto &b : blocks) free(b.p);
  free(nullptr);
}

enum class aligned_fn { posix_memalign_fn, aligned_alloc_fn, memalign_fn, new_fn };

void *aligned_by(aligned_fn f, size_t align, size_t n) {
  switch (f) {
    case aligned_fn::posix_memalign_fn: {
      void *p = nullptr;
      return posix_memalign(&p, align, n) == 0 ? p : nullptr;
    }
    case aligned_fn::aligned_alloc_fn:
      return aligned_alloc(align, n);
    case aligned_fn::memalign_fn:
      return memalign(align, n);
    case aligned_fn::new_fn:
      return ::operator new(n, std::align_val_t(align));
  }
  return nullptr;
}

void release_by(aligned_fn f, void *p, size_t align) {
  if (f == aligned_fn::new_fn)
    ::operator delete(p, std::align_val_t(align));
  else
    free(p);
}

TEST(FACE_SUITE, AlignedResultsHonourEveryPowerOfTwo) {
  const size_t sizes[] = {0, 1, 100, 4000, 5000, 70000, 300000, kMiB, kMiB + 100};
  const aligned_fn fns[] = {aligned_fn::posix_memalign_fn, aligned_fn::aligned_alloc_fn,
                            aligned_fn::memalign_fn, aligned_fn::new_fn};
  for (size_t align = 8; align <= 2 * kMiB; align *= 2) {
    std::vector<live_block> blocks;
    std::vector<aligned_fn> how;
    for (aligned_fn f : fns)
      for (size_t n : sizes) {
        void *p = aligned_by(f, align, n);
        ASSERT_NE(p, nullptr) << "align " << align << " size " << n;
        EXPECT_TRUE(aligned_to(p, align)) << "align " << align << " size " << n << " at " << p;
        EXPECT_GE(malloc_usable_size(p), n);
        blocks.push_back({p, n});
        how.push_back(f);
      }
    check_blocks(blocks);
    for (size_t i = 0; i < blocks.size(); i++) release_by(how[i], blocks[i].p, align);
  }
  for (void *p : {valloc(100), pvalloc(100), pvalloc(0), valloc(3 * kMiB)}) {
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned_to(p, static_cast<size_t>(sysconf(_SC_PAGESIZE))));
    free(p);
  }
  void *pv = pvalloc(5000);
  EXPECT_GE(malloc_usable_size(pv), 8192u);  // rounded up to whole pages
  free(pv);
  // memalign rounds an alignment that is not a power of two up to one.
  void *m = memalign(48, 100);
  EXPECT_TRUE(aligned_to(m, 64));
  free(m);
}

TEST(FACE_SUITE, FailuresSetErrnoAndLeaveBlocksAlone) {
  const size_t huge = SIZE_MAX / 2;
  struct failing {
    const char *what;
    void *(*call)();
  };
  const failing enomem[] = {
      {"malloc(SIZE_MAX)", [] { return malloc(SIZE_MAX); }},
      {"malloc(SIZE_MAX - 7)", [] { return malloc(SIZE_MAX - 7); }},
      {"malloc(2^63)", [] { return malloc(size_t{1} << 63); }},
      {"calloc overflow", [] { return calloc(SIZE_MAX / 2, 3); }},
      {"calloc 2^32 x 2^32", [] { return calloc(size_t{1} << 32, size_t{1} << 32); }},
      {"calloc(1, 2^63)", [] { return calloc(1, size_t{1} << 63); }},
      {"aligned_alloc(64, SIZE_MAX)", [] { return aligned_alloc(64, SIZE_MAX); }},
      {"aligned_alloc(1 MiB, SIZE_MAX - 4096)", [] { return aligned_alloc(kMiB, SIZE_MAX - 4096); }},
      {"memalign(4096, 2^63)", [] { return memalign(4096, size_t{1} << 63); }},
      {"valloc(SIZE_MAX)", [] { return valloc(SIZE_MAX); }},
      {"pvalloc(SIZE_MAX)", [] { return pvalloc(SIZE_MAX); }},
  };
  for (auto &f : enomem) {
    errno = 0;
    EXPECT_EQ(f.call(), nullptr) << f.what;
    EXPECT_EQ(errno, ENOMEM) << f.what;
  }
  const failing einval[] = {
      {"aligned_alloc(0, 10)", [] { return aligned_alloc(0, 10); }},
      {"aligned_alloc(24, 10)", [] { return aligned_alloc(24, 10); }},
      {"memalign(SIZE_MAX, 10)", [] { return memalign(SIZE_MAX, 10); }},
  };
  for (auto &f : einval) {
    errno = 0;
    EXPECT_EQ(f.call(), nullptr) << f.what;
    EXPECT_EQ(errno, EINVAL) << f.what;
  }

  // posix_memalign reports through its result; errno and *out stay.
  void *out = &out;
  for (size_t bad : {size_t{0}, size_t{1}, size_t{4}, size_t{24}, size_t{48}, SIZE_MAX}) {
    errno = 0;
    EXPECT_EQ(posix_memalign(&out, bad, 10), EINVAL) << bad;
    EXPECT_EQ(errno, 0);
  }
  errno = 0;
  EXPECT_EQ(posix_memalign(&out, 64, huge), ENOMEM);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(out, &out);

  // A resize that cannot be served gives null and keeps the old block whole.
  for (size_t n : {size_t{100}, size_t{5000}, size_t{300000}, 2 * kMiB}) {
    void *p = malloc(n);
    fill(p, n);
    errno = 0;
    EXPECT_EQ(realloc(p, huge), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(reallocarray(p, SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(first_damage(p, n), n);
    free(p);
  }
}

TEST(FACE_SUITE, ReallocMovesContentsAcrossEveryPath) {
  const size_t steps[] = {1,    24,     100,    4016, 4024,     4025,   8192,     65536,
                          300000, kMiB, kMiB + 1, 3 * kMiB, 300000, 5000, 100, 17, 5};
  // Up through every path and back down, from a plain and from aligned blocks.
  for (size_t start_align : {size_t{0}, size_t{64}, size_t{8192}, kMiB}) {
    void *p = start_align ? aligned_alloc(start_align, 10) : malloc(10);
    ASSERT_NE(p, nullptr);
    fill(p, 10);
    const void *pattern_base = p;
    size_t kept = 10;  // bytes that still hold the pattern
    for (size_t n : steps) {
      void *q = realloc(p, n);
      ASSERT_NE(q, nullptr) << n;
      EXPECT_TRUE(aligned_to(q, 16));
      size_t check = kept < n ? kept : n;
      ASSERT_EQ(first_damage(q, check, pattern_base), check) << "resize to " << n;
      // Extend the pattern over the new bytes.
      for (size_t i = check; i < n; i++) static_cast<uint8_t *>(q)[i] = pattern_byte(pattern_base, i);
      kept = n;
      p = q;
    }
    free(p);
  }
  // A block stays in place while the new size fits and uses half of it.
  for (size_t n : {size_t{100}, size_t{5000}, size_t{300000}, 2 * kMiB}) {
    void *p = malloc(n);
    size_t u = malloc_usable_size(p);
    EXPECT_EQ(realloc(p, u), p);
    EXPECT_EQ(realloc(p, u / 2 + 1), p);
    free(p);
  }
  void *p = realloc(nullptr, 100);  // a plain allocation
  ASSERT_NE(p, nullptr);
  EXPECT_GE(malloc_usable_size(p), 100u);
  errno = 0;
  EXPECT_EQ(realloc(p, 0), nullptr);  // released, as glibc does
  EXPECT_EQ(errno, 0);
  void *a = reallocarray(nullptr, 10, 10);
  EXPECT_GE(malloc_usable_size(a), 100u);
  free(a);
}

TEST(FACE_SUITE, CallocZeroesRecycledMemory) {
  for (size_t n : {size_t{16}, size_t{100}, size_t{4000}, size_t{70000}, size_t{300000}, 2 * kMiB}) {
    for (int round = 0; round < 4; round++) {
      std::vector<void *> dirty;
      for (int i = 0; i < 8; i++) {
        void *p = malloc(n);
        memset(p, 0xab, malloc_usable_size(p));
        dirty.push_back(p);
      }
      for (void *p : dirty) free(p);
      std::vector<void *> clean;
      for (int i = 0; i < 8; i++) {
        auto *c = static_cast<uint8_t *>(calloc(n / 4, 4));
        ASSERT_NE(c, nullptr);
        for (size_t k = 0; k < n; k++) ASSERT_EQ(c[k], 0) << "size " << n << " byte " << k;
        clean.push_back(c);
      }
      for (void *p : clean) free(p);
    }
  }
  EXPECT_EQ(malloc_usable_size(nullptr), 0u);
}

struct alignas(256) wide {
  unsigned char bytes[256];
};

TEST(FACE_SUITE, CxxOperatorsThrowRetryAndPair) {
  const size_t huge = SIZE_MAX / 2;
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_THROW((void)::operator new[](huge), std::bad_alloc);
  EXPECT_THROW((void)::operator new(huge, std::align_val_t(64)), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new(huge, std::align_val_t(4096), std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::align_val_t(4096), std::nothrow), nullptr);

  // The new-handler is called on failure, and the request is tried again.
  static int calls;
  calls = 0;
  std::set_new_handler([] {
    if (++calls == 3) std::set_new_handler(nullptr);
  });
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_EQ(calls, 3);

  // A handler that throws std::bad_alloc makes the nothrow forms give null.
  calls = 0;
  std::set_new_handler([] {
    if (++calls >= 2) throw std::bad_alloc();
  });
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(::operator new[](huge, std::align_val_t(64), std::nothrow), nullptr);
  EXPECT_EQ(calls, 3);
  std::set_new_handler(nullptr);

  // Every form pairs with its delete.
  std::vector<wide *> ws;
  for (int i = 0; i < 50; i++) ws.push_back(new wide());
  wide *arr = new wide[7];
  for (auto *w : ws) EXPECT_TRUE(aligned_to(w, 256));
  EXPECT_TRUE(aligned_to(arr, 256));
  for (auto *w : ws) delete w;
  delete[] arr;
  void *a = ::operator new(100);
  ::operator delete(a, 100);
  a = ::operator new[](5000);
  ::operator delete[](a, 5000);
  a = ::operator new(300, std::align_val_t(128));
  ::operator delete(a, 300, std::align_val_t(128));
  a = ::operator new[](300, std::align_val_t(16384));
  EXPECT_TRUE(aligned_to(a, 16384));
  ::operator delete[](a, 300, std::align_val_t(16384));
  a = ::operator new(10, std::nothrow);
  ::operator delete(a, std::nothrow);
  a = ::operator new[](10, std::align_val_t(32), std::nothrow);
  ::operator delete[](a, std::align_val_t(32), std::nothrow);
  std::string s(100000, 'z');
  s += s;
  EXPECT_EQ(s.size(), 200000u);
}

// Thread churn: each thread fills its cache with blocks of many sizes and
// exits. What exited threads held is reused (blocks given back to their
// spans, or whole caches adopted), so resident memory stays bounded.
TEST(FACE_SUITE, ExitedThreadsGiveTheirBlocksBack) {
  auto churn = [] {
    std::vector<void *> v;
    for (size_t n = 16; n <= 4000; n += 16)
      for (int k = 0; k < 2; k++) {
        void *p = malloc(n);
        memset(p, 1, n);
        v.push_back(p);
      }
    for (void *p : v) free(p);
  };
  for (int i = 0; i < 20; i++) std::thread(churn).join();  // warm up
  size_t before = resident_bytes();
  for (int i = 0; i < 400; i++) std::thread(churn).join();
  size_t after = resident_bytes();
  // About 1 MiB per thread if exited threads kept their blocks.
  EXPECT_LT(after, before + 96 * kMiB) << "resident " << before << " -> " << after;
}

// Threads whose first allocation comes from inside the thread library
// (pthread_setspecific of a key past the first 32 allocates), whose first
// call is a release, and whose key destructors allocate and release after the
// allocator's own exit work.
TEST(FACE_SUITE, ThreadSetUpAndTeardownFromInsideTheThreadLibrary) {
  static pthread_key_t keys[40];
  static std::atomic<int> destructor_runs;
  destructor_runs = 0;
  for (auto &k : keys)
    ASSERT_EQ(pthread_key_create(&k, [](void *v) {
                auto *s = static_cast<std::string *>(v);
                std::string copy = *s + std::string(3000, 'd');
                void *p = malloc(copy.size());
                memcpy(p, copy.data(), copy.size());
                bool ok = memcmp(p, s->data(), s->size()) == 0;
                free(p);
                delete s;
                if (ok) destructor_runs++;
              }),
              0);
  const int threads = 64;
  std::vector<void *> handed(threads);
  for (int t = 0; t < threads; t++) handed[t] = malloc(100 + t);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([t, &handed] {
      if (t % 2) free(handed[t]);  // the thread's first call is a release
      // The first allocation of the others is made by the thread library.
      pthread_setspecific(keys[39], new std::string(50 + t, 'k'));
      for (int k = 0; k < 39; k += 7) pthread_setspecific(keys[k], new std::string(10 * k, 'v'));
      if (t % 2 == 0) free(handed[t]);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(destructor_runs.load(), threads * 7);
  for (auto &k : keys) pthread_key_delete(k);
}

// fork while other threads allocate: the child, with only the forking thread,
// must be able to allocate and release on every path. The child's new
// threads may be given the parent's other threads' stacks, and their static
// TLS with them: statistics, which list every thread's records, must stay
// whole while such threads come and go.
TEST(FACE_SUITE, ForkWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; t++)
    busy.emplace_back([&stop, t] {
      uint64_t x = 88172645463325252ull + t;
      std::vector<void *> held(64, nullptr);
      while (!stop.load(std::memory_order_relaxed)) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        size_t i = x % held.size();
        free(held[i]);
        size_t n = (x >> 8) % 8 == 0 ? (x >> 16) % (2 * kMiB) : (x >> 16) % 2000;
        held[i] = malloc(n + 1);
      }
      for (void *p : held) free(p);
    });
  for (int k = 0; k < 30; k++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);  // a lock left held would hang the child
      std::vector<void *> v;
      for (size_t n : kSizes) v.push_back(malloc(n));
      std::thread([] { free(malloc(1000)); }).join();
      for (int t = 0; t < 8; t++) {
        pthread_t th;
        auto body = [](void *) -> void * {
          void *b = malloc(100);
          struct mallinfo2 mi = mallinfo2();
          free(b);
          return mi.uordblks >= 100 ? b : nullptr;
        };
        if (pthread_create(&th, nullptr, body, nullptr) != 0) _exit(3);
        void *seen = nullptr;
        pthread_join(th, &seen);
        if (!seen) _exit(4);  // the thread's own block was not counted
      }
      struct mallinfo2 mi = mallinfo2();
      if (mi.uordblks == 0) _exit(5);
      for (void *p : v) free(p);
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "child ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    ASSERT_EQ(WEXITSTATUS(st), 0);
  }
  stop = true;
  for (auto &t : busy) t.join();
}

// fork from a process that never had a second thread, then from one that
// has had one: each child allocates and releases on every path, finds the
// parent's blocks intact and counted, and forks once more itself.
TEST(FACE_SUITE, ForkBeforeAndAfterTheFirstThread) {
  std::vector<char *> held;
  for (size_t n : kSizes) {
    char *p = static_cast<char *>(malloc(n + 1));
    memset(p, static_cast<int>(n % 251), n + 1);
    held.push_back(p);
  }
  auto intact = [&held] {
    for (size_t i = 0; i < held.size(); i++)
      if (held[i][kSizes[i]] != static_cast<char>(kSizes[i] % 251)) return false;
    return true;
  };
  auto child = [&intact](int depth) {
    alarm(10);  // a lock left held would hang the child
    size_t before = mallinfo2().uordblks;
    if (!intact() || before == 0) _exit(2);
    std::vector<void *> v;
    for (size_t n : kSizes) v.push_back(malloc(n + 1));
    if (mallinfo2().uordblks <= before) _exit(3);
    for (void *p : v) free(p);
    if (depth == 0) {
      pid_t pid = fork();
      if (pid < 0) _exit(4);
      if (pid == 0) {
        for (size_t n : kSizes) free(malloc(n + 1));
        _exit(intact() ? 0 : 5);
      }
      int st = 0;
      if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) _exit(6);
    }
    _exit(0);
  };
  for (int round = 0; round < 2; round++) {
    if (round == 1) std::thread([] { free(malloc(1000)); }).join();
    for (int k = 0; k < 5; k++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) child(0);
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFEXITED(st)) << "round " << round << ": child ended by signal "
                                 << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      EXPECT_EQ(WEXITSTATUS(st), 0) << "round " << round;
    }
    EXPECT_TRUE(intact());
  }
  for (char *p : held) free(p);
}

// Runtimes place mappings right above the program break, where it can no
// longer grow; allocation must go on regardless.
TEST(FACE_SUITE, GrowsWhenAMappingSitsAboveTheProgramBreak) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uintptr_t brk = (reinterpret_cast<uintptr_t>(sbrk(0)) + page - 1) & ~(page - 1);
  void *wall = mmap(reinterpret_cast<void *>(brk), 64 * page, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(wall, reinterpret_cast<void *>(brk)) << "could not map above the break";
  std::vector<live_block> blocks;
  for (int i = 0; i < 1200; i++) {  // about 120 MiB of small and large blocks
    size_t n = i % 3 == 0 ? 300000 : 100 + 97 * static_cast<size_t>(i);
    void *p = malloc(n);
    ASSERT_NE(p, nullptr) << "block " << i << " of " << n << " bytes";
    fill(p, n);
    blocks.push_back({p, n});
  }
  for (auto &b : blocks) {
    ASSERT_EQ(first_damage(b.p, b.n), b.n);
    free(b.p);
  }
  munmap(wall, 64 * page);
}

// Blocks made in one thread and released in another, on every path, with
// their contents checked at release.
TEST(FACE_SUITE, BlocksCrossThreads) {
  const int producers = 4, per = 3000;
  std::vector<std::vector<live_block>> out(producers);
  std::vector<std::thread> ts;
  for (int t = 0; t < producers; t++)
    ts.emplace_back([&out, t] {
      uint64_t x = 0x9e3779b97f4a7c15ull * (t + 1);
      for (int i = 0; i < per; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        size_t n = i % 100 == 0 ? (x % (3 * kMiB)) : x % 5000;
        void *p = (i % 5 == 0) ? aligned_alloc(size_t{32} << (x % 8), n) : malloc(n);
        fill(p, n);
        out[t].push_back({p, n});
      }
    });
  for (auto &t : ts) t.join();
  ts.clear();
  std::atomic<size_t> damaged{0};
  for (int t = 0; t < producers; t++)
    ts.emplace_back([&out, &damaged, t] {
      for (auto &b : out[(t + 1) % producers]) {
        if (first_damage(b.p, b.n) != b.n) damaged++;
        free(b.p);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(damaged.load(), 0u);
}

// ---- Misuse, options and statistics ------------------------------------------

#ifdef FACE_SPAN
#define FACE_NAME "libspanmalloc"
#define FACE_OPTIONS "SPANMALLOC_OPTIONS"
typedef struct spanmalloc_stats face_stats;
int face_stats_of(face_stats *s) { return spanmalloc_stats(s); }
constexpr size_t kRows = SPANMALLOC_CLASSES;
#else
#define FACE_NAME "libbookmalloc"
#define FACE_OPTIONS "BOOKMALLOC_OPTIONS"
typedef struct bookmalloc_stats face_stats;
int face_stats_of(face_stats *s) { return bookmalloc_stats(s); }
constexpr size_t kRows = BOOKMALLOC_CLASSES;
#endif

// The misuse program under this library, with the given options.
process_result misuse_run(const std::string &which, const std::string &options = "") {
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + FACE_LIBRARY_PATH};
  if (!options.empty()) env.push_back(std::string(FACE_OPTIONS "=") + options);
  return run_process({MISUSE_PROGRAM, which}, env);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every misuse ends the process by abort() with exactly one line on standard
// error that names the library, the function and the pointer passed.
TEST(FACE_SUITE, MisuseEndsTheProcessWithOneLine) {
  struct expected {
    const char *which;
    const char *fn;
  };
  const expected cases[] = {
      {"double-free-small", "free"},        {"double-free-16", "free"},
      {"double-free-small-later", "free"},  {"double-free-medium", "free"},
      {"double-free-medium-later", "free"}, {"double-free-threads-medium", "free"},
      {"free-interior-medium", "free"},     {"double-free-large", "free"},
      {"double-free-large-later", "free"},  {"double-free-huge", "free"},
      {"double-free-huge-later", "free"},   {"double-free-threads", "free"},
      {"double-free-threads-huge", "free"}, {"double-delete", "operator delete"},
      {"free-stack", "free"},               {"free-global", "free"},
      {"free-foreign", "free"},             {"free-interior-small", "free"},
      {"free-interior-small-8", "free"},    {"free-interior-large", "free"},
      {"free-interior-huge", "free"},       {"realloc-freed", "realloc"},
      {"realloc-stack", "realloc"},         {"realloc-interior", "realloc"},
      {"usable-freed-huge", "malloc_usable_size"}, {"usable-stack", "malloc_usable_size"},
      {"usable-interior", "malloc_usable_size"},   {"double-free-after-realloc-huge", "free"},
      {"double-free-16-after-thread", "free"},      {"double-free-small-after-thread", "free"},
  };
  size_t listed = 0;
  for (const std::string &l : lines_of(run_process({MISUSE_PROGRAM, "list"}).out))
    if (l.rfind("overrun", 0) != 0) listed++;
  EXPECT_EQ(listed, std::size(cases)) << "a case of the program is not tested";
  for (const expected &c : cases) {
    process_result r = misuse_run(c.which);
    EXPECT_EQ(r.status, 128 + SIGABRT) << c.which << ": " << r.out << r.err;
    std::vector<std::string> out = lines_of(r.out), err = lines_of(r.err);
    ASSERT_EQ(out.size(), 1u) << c.which << ": " << r.out;
    std::string address = out[0].substr(out[0].find(' ') + 1);
    ASSERT_EQ(err.size(), 1u) << c.which << ": " << r.err;
    std::string prefix = std::string(FACE_NAME ": ") + c.fn + "(): ";
    EXPECT_EQ(err[0].rfind(prefix, 0), 0u) << c.which << ": " << err[0];
    EXPECT_NE(err[0].find(address), std::string::npos) << c.which << ": " << err[0] << " names no " << address;
  }
}

// A second release is stopped whatever the block's size path and however
// the two releases are ordered across threads: at once, after other
// traffic, in two other threads, by a thread that exits or that still runs
// and then by the owner, of a block whose maker has exited, of a block made
// long before (at once, and by the owner after another thread).
TEST(FACE_SUITE, DoubleFreesAreStoppedOnEveryPathInEveryOrder) {
  const char *ways[] = {"at-once",      "after-others",     "two-threads", "thread-exited-then-owner",
                        "thread-alive-then-owner", "owner-exited", "owner-exited-two-threads",
                        "old-at-once",  "old-after-thread"};
  const char *sizes[] = {"1", "16", "100", "8000", "100000", "5242880"};
  const std::string program = MISUSE_PROGRAM, preload = std::string("LD_PRELOAD=") + FACE_LIBRARY_PATH;
  for (const std::string way : ways)
    for (const std::string size : sizes) {
      process_result r = run_process({program, "double-free", size, way}, {preload});
      EXPECT_EQ(r.status, 128 + SIGABRT) << way << " " << size << ": " << r.out << r.err;
      std::vector<std::string> err = lines_of(r.err);
      ASSERT_EQ(err.size(), 1u) << way << " " << size << ": " << r.err;
      EXPECT_EQ(err[0].rfind(FACE_NAME ": free(): ", 0), 0u) << way << " " << size << ": " << err[0];
    }
}

// The strong level: a write past the usable size reaches the canary, and
// released memory is filled; the default level lets both pass.
TEST(FACE_SUITE, StrongLevelCatchesOverrunsAndFillsReleasedMemory) {
  for (const char *which : {"overrun", "overrun-medium", "overrun-large", "overrun-huge"}) {
    // Unchecked, the write lands in the allocator's memory (past a huge
    // block's usable size may lie the end of its mapping).
    process_result plain = misuse_run(which);
    if (strcmp(which, "overrun-huge") != 0) EXPECT_EQ(plain.status, 0) << which << ": " << plain.err;
    process_result strong = misuse_run(which, "check=2");
    EXPECT_EQ(strong.status, 128 + SIGABRT) << which;
    std::vector<std::string> err = lines_of(strong.err), out = lines_of(strong.out);
    ASSERT_EQ(err.size(), 1u) << which << ": " << strong.err;
    ASSERT_EQ(out.size(), 1u) << which << ": " << strong.out;
    EXPECT_EQ(err[0], FACE_NAME ": free(): overrun behind the block at " + out[0].substr(7) + " (canary damaged)");
  }
  EXPECT_EQ(misuse_run("freed-fill", "check=2").out, "byte 223\n");
  EXPECT_EQ(misuse_run("freed-fill").out, "byte 1\n");
  // Checks off: a misuse that corrupts nothing (the size behind an interior
  // pointer) passes unseen.
  EXPECT_EQ(misuse_run("usable-interior", "check=0").status, 0);
}

std::string attribute(const std::string &xml, const std::string &name) {
  size_t at = xml.find(" " + name + "=\"");
  if (at == std::string::npos) return "?";
  at += name.size() + 3;
  return xml.substr(at, xml.find('"', at) - at);
}

TEST(FACE_SUITE, OptionsReachTheAllocatorAndBadOnesAreWarnedOnce) {
  process_result defaults = misuse_run("options");
  ASSERT_EQ(defaults.status, 0) << defaults.err;
  EXPECT_EQ(defaults.err, "");
  EXPECT_EQ(attribute(defaults.out, "check"), "1");
  EXPECT_EQ(attribute(defaults.out, "stats"), "0");
  EXPECT_EQ(attribute(defaults.out, "count"), "0");
  EXPECT_EQ(attribute(misuse_run("options", "count=1").out, "count"), "1");
  // Small blocks are counted without the option, which stats=1 leaves off.
  EXPECT_EQ(attribute(misuse_run("options", "stats=1").out, "count"), "0");

  process_result set = misuse_run("options", "check=2,stats=0,purge_delay_ms=250,large_cache=8m");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(attribute(set.out, "check"), "2");
  EXPECT_EQ(attribute(set.out, "purge_delay_ms"), "250");
  EXPECT_EQ(attribute(set.out, "large_cache"), "8388608");
  EXPECT_EQ(attribute(misuse_run("options", "purge_delay_ms=-1,large_cache=0").out, "purge_delay_ms"), "-1");

  // Each bad item: one warning line naming it; the rest still applies.
  process_result bad = misuse_run("options", "check=7,colour=blue,stats,large_cache=12q,,purge_delay_ms=,check=0");
  ASSERT_EQ(bad.status, 0) << bad.err;
  std::vector<std::string> warned = lines_of(bad.err);
  const char *items[] = {"check=7", "colour=blue", "stats", "large_cache=12q", "purge_delay_ms="};
  ASSERT_EQ(warned.size(), std::size(items)) << bad.err;
  for (size_t i = 0; i < warned.size(); i++) {
    EXPECT_EQ(warned[i].rfind(FACE_NAME ": " FACE_OPTIONS ": ", 0), 0u) << warned[i];
    EXPECT_NE(warned[i].find(std::string("'") + items[i] + "' ignored"), std::string::npos) << warned[i];
  }
  EXPECT_EQ(attribute(bad.out, "check"), "0");

  // Parsing runs inside the process's first allocation, where an allocation
  // of its own would re-enter the one-time set-up and hang: a long string
  // parses and the program ends.
  std::string many;
  for (int i = 0; i < 3000; i++) many += "check=1,stats=0,";
  many += "check=2";
  EXPECT_EQ(attribute(misuse_run("options", many).out, "check"), "2");

  // stats=1: the statistics on standard error when the process ends.
  process_result at_exit = misuse_run("options", "stats=1");
  EXPECT_EQ(at_exit.err.rfind(FACE_NAME ": in use ", 0), 0u) << at_exit.err;
}

// Runs the calling test again in a child process under each of the given
// options (they are read once, at the process's first allocation); true in
// such a child, false in the parent, which checks the children's outcomes.
bool in_child_with_options(std::initializer_list<const char *> variants) {
  if (getenv("FACE_TEST_CHILD")) return true;
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  for (const char *options : variants) {
    process_result r = run_process({"/proc/self/exe", filter},
                                   {std::string(FACE_OPTIONS "=") + options, "FACE_TEST_CHILD=1"});
    EXPECT_EQ(r.status, 0) << options << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << options << ": " << r.out;
  }
  return false;
}

size_t row_of_size(const face_stats &s, size_t n) {
  for (size_t r = 0; r + 2 < kRows; r++)
    if (s.by_class[r].block_size >= n) return r;
  return kRows - 2;
}

// Statistics follow the blocks handed out and released, whichever thread
// does either, by row (size class, large, huge) and in total, once the
// threads are quiet: made by a thread that has exited, held by a live one,
// sitting free in a live thread's cache. Both libraries count small blocks
// by default (from their caches' state), and every block as it goes with
// count=1. A row's bytes are what the caller may use, without the strong
// level's canary.
TEST(FACE_SUITE, StatisticsCountLiveBlocksByClass) {
  if (!in_child_with_options({"check=1", "count=1", "check=2"})) return;
  face_stats before, during, after;
  // The thread library keeps a thread's stack and its blocks for the next
  // thread: made once before the first count, they stay out of the deltas.
  std::thread([] {}).join();
  const size_t small = 100, large = 300000, huge = 5 * kMiB;
  std::vector<void *> blocks(1000), larges, huges;  // their own storage first
  larges.reserve(10);
  huges.reserve(3);
  ASSERT_EQ(face_stats_of(nullptr), -1);
  ASSERT_EQ(face_stats_of(&before), 0);
  EXPECT_EQ(before.rows, kRows);
  // Made by threads that exit before the count.
  std::thread([&] {
    for (auto &p : blocks) p = malloc(small);
  }).join();
  for (int i = 0; i < 10; i++) larges.push_back(malloc(large));
  for (int i = 0; i < 3; i++) huges.push_back(malloc(huge));
  // A live thread holds 300 blocks and has 200 more freed into its cache
  // while the count is taken.
  std::atomic<int> stage{0};
  std::vector<void *> held(300), cached(200);
  std::thread holder([&] {
    for (auto &p : held) p = malloc(small);
    for (auto &p : cached) p = malloc(small);
    for (void *p : cached) free(p);
    stage = 1;
    while (stage.load() != 2) usleep(1000);
    for (void *p : held) free(p);
  });
  while (stage.load() != 1) usleep(1000);
  ASSERT_EQ(face_stats_of(&during), 0);
  stage = 2;
  holder.join();
  EXPECT_EQ(during.small_counted, 1);
  size_t r = row_of_size(during, small);
  EXPECT_GE(during.by_class[r].block_size, small);
  EXPECT_EQ(during.by_class[r].block_size, malloc_usable_size(blocks[0]));
  EXPECT_EQ(during.by_class[r].blocks - before.by_class[r].blocks, 1300u);
  EXPECT_EQ(during.by_class[r].bytes - before.by_class[r].bytes, 1300 * during.by_class[r].block_size);
  size_t huge_row = kRows - 1, large_row = row_of_size(during, large);
  EXPECT_EQ(during.by_class[large_row].blocks - before.by_class[large_row].blocks, 10u);
  EXPECT_EQ(during.by_class[large_row].bytes - before.by_class[large_row].bytes, 10 * malloc_usable_size(larges[0]));
  EXPECT_EQ(during.huge_blocks - before.huge_blocks, 3u);
  EXPECT_EQ(during.by_class[huge_row].blocks, during.huge_blocks);
  EXPECT_GE(during.huge - before.huge, 3 * huge);
  EXPECT_GE(during.in_use - before.in_use, 1300 * small + 10 * large + 3 * huge);
  EXPECT_EQ(during.mapped, during.heap + during.huge);
  EXPECT_GE(during.heap, during.in_use - during.huge);
  EXPECT_GT(during.resident, 0u);
  struct mallinfo2 m = mallinfo2();
  EXPECT_EQ(m.hblks, during.huge_blocks);
  EXPECT_GE(m.uordblks, 1000 * small + 10 * large);
  EXPECT_GT(m.arena, 0u);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(static_cast<size_t>(mallinfo().hblks), during.huge_blocks);
#pragma GCC diagnostic pop
  // Released by another thread than the one that made them.
  std::thread([&] {
    for (void *p : blocks) free(p);
  }).join();
  for (void *p : larges) free(p);
  for (void *p : huges) free(p);
  ASSERT_EQ(face_stats_of(&after), 0);
  EXPECT_EQ(after.by_class[r].blocks, before.by_class[r].blocks);
  EXPECT_EQ(after.by_class[large_row].bytes, before.by_class[large_row].bytes);
  EXPECT_EQ(after.huge_blocks, before.huge_blocks);
  EXPECT_LE(after.in_use, before.in_use + 64 * 1024);  // what the test's own runtime took meanwhile
}

// Small blocks are counted by default, though the fast paths count nothing:
// the same figures as with every block counted (count=1), in the process's
// own statistics and in the library's report.
TEST(FACE_SUITE, SmallBlocksAreCountedWithoutTheOption) {
  face_stats before, during, after;
  std::vector<void *> v(100);
  ASSERT_EQ(face_stats_of(&before), 0);
  EXPECT_EQ(before.small_counted, 1);
  for (auto &p : v) {
    p = malloc(100);
    memset(p, 1, 100);
  }
  ASSERT_EQ(face_stats_of(&during), 0);
  size_t r = row_of_size(during, 100);
  EXPECT_EQ(during.by_class[r].blocks - before.by_class[r].blocks, 100u);
  for (void *p : v) free(p);
  ASSERT_EQ(face_stats_of(&after), 0);
  EXPECT_EQ(after.by_class[r].blocks, before.by_class[r].blocks);
  for (const char *options : {"", "count=1"}) {
    process_result out = misuse_run("stats", options);
    EXPECT_EQ(out.err.find("not counted"), std::string::npos) << out.err;
    EXPECT_NE(out.out.find("blocks=\"1000\""), std::string::npos) << options << ": " << out.out;
  }
}

// A thread's own blocks released in any order, many spans' worth, leave
// the count at once and serve its next requests without touching a live
// block: every block carries a pattern checked before its release. With
// the checks on and off (the fast paths differ), for sizes whose spans hold
// thousands of blocks down to a few.
TEST(FACE_SUITE, OwnBlocksReleasedInAnyOrderLeaveTheCountAndServeAgain) {
  if (!in_child_with_options({"check=1", "check=0"})) return;
  constexpr size_t kCount = 3000;
  std::vector<void *> v(kCount);
  for (size_t n : {16, 48, 100, 1000, 8000}) {
    SCOPED_TRACE(n);
    auto fill = [n](void *p, size_t tag) { memset(p, static_cast<int>(tag * 31 + 7), n); };
    auto holds = [n](const void *p, size_t tag) {
      const unsigned char *b = static_cast<const unsigned char *>(p);
      for (size_t j = 0; j < n; j++)
        if (b[j] != static_cast<unsigned char>(tag * 31 + 7)) return false;
      return true;
    };
    face_stats before, during, after;
    ASSERT_EQ(face_stats_of(&before), 0);
    for (size_t i = 0; i < kCount; i++) {
      v[i] = malloc(n);
      ASSERT_NE(v[i], nullptr);
      fill(v[i], i);
    }
    // The odd ones, in an order that jumps between spans (1237 is prime to
    // kCount / 2, so each comes once).
    for (size_t k = 0; k < kCount / 2; k++) {
      size_t i = 2 * ((k * 1237) % (kCount / 2)) + 1;
      ASSERT_TRUE(holds(v[i], i)) << i;
      free(v[i]);
      v[i] = nullptr;
    }
    ASSERT_EQ(face_stats_of(&during), 0);
    size_t r = row_of_size(during, n);
    EXPECT_EQ(during.by_class[r].blocks - before.by_class[r].blocks, kCount / 2);
    for (size_t i = 1; i < kCount; i += 2) {
      v[i] = malloc(n);
      ASSERT_NE(v[i], nullptr);
      fill(v[i], i);
    }
    for (size_t i = 0; i < kCount; i++) {
      ASSERT_TRUE(holds(v[i], i)) << i;
      free(v[i]);
    }
    ASSERT_EQ(face_stats_of(&after), 0);
    EXPECT_EQ(after.by_class[r].blocks, before.by_class[r].blocks);
  }
}

#ifdef FACE_BOOK
// A thread that releases its own small blocks in an order that jumps
// between spans leaves none of their spans held, whether it then exits or
// stays alive and idle (a pool worker waiting for work): the blocks the
// library kept at hand for its next requests go back to their spans as the
// thread ends, and while it lives they can keep only a few spans from being
// wholly free, so that the spans go back to the page runs and (purge delay
// 0) to the kernel through other threads' slow paths. Blocks of
// one size, and of sizes spread over the small classes (each class keeps
// its own blocks at hand).
TEST(FACE_SUITE, AThreadsScatteredReleasesLeaveNoMemoryHeld) {
  if (!in_child_with_options({"purge_delay_ms=0"})) return;
  struct row {
    size_t count;
    size_t (*size)(size_t i);
    bool exits;
    size_t held_mib;  // resident growth allowed (an idle thread keeps its stack and a few spans)
  };
  const row rows[] = {
      {100000, [](size_t) -> size_t { return 100; }, true, 4},  // about 11 MiB of blocks
      {100000, [](size_t) -> size_t { return 100; }, false, 5},
      {40000, [](size_t i) -> size_t { return 16 + (i * 2654435761u) % 3000; }, false, 5},  // about 60 MiB
  };
  auto settle = [] {
    // Slow paths of the main thread give back free pages of other caches.
    for (int i = 0; i < 200; i++) free(malloc(300000));
  };
  std::thread([] {}).join();
  for (const row &r : rows) {
    settle();
    size_t before = resident_bytes();
    std::atomic<int> stage{0};
    std::thread worker([&] {
      std::vector<void *> v(r.count);
      for (size_t i = 0; i < r.count; i++) {
        v[i] = malloc(r.size(i));
        memset(v[i], static_cast<int>(i), r.size(i));
      }
      // 7919 is prime to each count, so each block goes once.
      for (size_t k = 0; k < r.count; k++) {
        size_t i = (k * 7919) % r.count;
        const unsigned char *b = static_cast<const unsigned char *>(v[i]);
        size_t n = r.size(i);
        ASSERT_TRUE(b[0] == static_cast<unsigned char>(i) && b[n - 1] == static_cast<unsigned char>(i)) << i;
        free(v[i]);
      }
      std::vector<void *>().swap(v);
      if (r.exits) return;
      stage.store(1);
      while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    if (r.exits) worker.join();
    while (!r.exits && stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    settle();
    size_t after = resident_bytes();
    EXPECT_LT(after, before + r.held_mib * kMiB) << r.count << " blocks, exits " << r.exits << ": resident " << before
                                        << " -> " << after;
    stage.store(2);
    if (!r.exits) worker.join();
  }
}
#endif

// Blocks another thread released are not in use from their release on,
// while that thread lives on idle (whatever it gathered for their owner
// but did not pass on yet) and after it has exited; blocks of several
// sizes, some released at once and some after others.
TEST(FACE_SUITE, BlocksReleasedByAnotherThreadLeaveTheCount) {
  const size_t sizes[] = {16, 100, 1000, 8000};
  constexpr int kEach = 150;
  std::vector<void *> blocks;
  blocks.reserve(4 * kEach);
  face_stats before, during, after, done;
  // The thread library keeps a thread's stack and its blocks for the next
  // thread: made once before the first count, they stay out of the deltas.
  std::thread([] {}).join();
  ASSERT_EQ(face_stats_of(&before), 0);
  for (size_t n : sizes)
    for (int i = 0; i < kEach; i++) {
      blocks.push_back(malloc(n));
      memset(blocks.back(), 7, n);
    }
  // The releaser frees the first 101 blocks of each size, then waits. It is
  // a bare thread: std::thread's record of its function is a small block
  // in use while the thread runs.
  struct releaser_work {
    void **blocks;
    std::atomic<int> stage;
  };
  static releaser_work work;
  work.blocks = blocks.data();
  work.stage = 0;
  pthread_t releaser;
  ASSERT_EQ(pthread_create(
                &releaser, nullptr,
                [](void *) -> void * {
                  for (size_t k = 0; k < 4; k++)
                    for (int i = 0; i < 101; i++) free(work.blocks[k * kEach + i]);
                  work.stage = 1;
                  while (work.stage.load() != 2) usleep(1000);
                  return nullptr;
                },
                nullptr),
            0);
  while (work.stage.load() != 1) usleep(1000);
  ASSERT_EQ(face_stats_of(&during), 0);
  work.stage = 2;
  pthread_join(releaser, nullptr);
  ASSERT_EQ(face_stats_of(&after), 0);
  for (size_t n : sizes) {
    size_t r = row_of_size(before, n);
    EXPECT_EQ(during.by_class[r].blocks - before.by_class[r].blocks, size_t{kEach - 101}) << n;
    EXPECT_EQ(after.by_class[r].blocks - before.by_class[r].blocks, size_t{kEach - 101}) << n;
  }
  for (size_t k = 0; k < 4; k++)
    for (int i = 101; i < kEach; i++) free(blocks[k * kEach + i]);
  ASSERT_EQ(face_stats_of(&done), 0);
  for (size_t n : sizes) {
    size_t r = row_of_size(before, n);
    EXPECT_EQ(done.by_class[r].blocks, before.by_class[r].blocks) << n;
  }
}

// Statistics taken again and again while threads allocate and release
// small blocks, many of them made by another thread, read the other
// threads' caches as they change: every call succeeds, and once the threads
// have ended and every block is back the rows are as before.
TEST(FACE_SUITE, StatisticsTakenWhileThreadsRunStayReadable) {
  constexpr int kThreads = 4, kSlots = 512;
  static std::atomic<uintptr_t> slots[kSlots];
  static std::atomic<bool> stop;
  stop = false;
  face_stats before, during, after;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  // The thread library keeps exited threads' stacks, with blocks of its
  // own, for the next threads: as many made before the first count.
  for (int t = 0; t < kThreads; t++) threads.emplace_back([] {});
  for (auto &t : threads) t.join();
  threads.clear();
  ASSERT_EQ(face_stats_of(&before), 0);
  auto work = [](unsigned x) {  // x: this thread's own generator state
    while (!stop.load(std::memory_order_relaxed)) {
      x = x * 1103515245u + 12345u;
      size_t n = 16 + (x >> 8) % 2000;
      char *p = static_cast<char *>(malloc(n));
      memset(p, static_cast<int>(n & 0xff), n);
      // The size lives in the block's first word, its pattern in the rest.
      memcpy(p, &n, sizeof n);
      uintptr_t old = slots[(x >> 4) % kSlots].exchange(reinterpret_cast<uintptr_t>(p));
      if (old == 0) continue;
      char *q = reinterpret_cast<char *>(old);
      size_t m;
      memcpy(&m, q, sizeof m);
      for (size_t i = sizeof m; i < m; i++)
        if (q[i] != static_cast<char>(m & 0xff)) abort();
      free(q);
    }
  };
  for (int t = 0; t < kThreads; t++) threads.emplace_back(work, 7u + t);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int calls = 0;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(face_stats_of(&during), 0);
    EXPECT_EQ(during.mapped, during.heap + during.huge);
    calls++;
  }
  stop = true;
  for (auto &t : threads) t.join();
  for (auto &s : slots) free(reinterpret_cast<void *>(s.exchange(0)));
  ASSERT_EQ(face_stats_of(&after), 0);
  EXPECT_GT(calls, 10);
  for (size_t r = 0; r + 2 < kRows; r++)
    EXPECT_EQ(after.by_class[r].blocks, before.by_class[r].blocks) << after.by_class[r].block_size;
}

// A block resized in place or remapped is counted at its new size, and a
// huge block that moved is known at its new address only.
TEST(FACE_SUITE, ResizedBlocksCountAtTheirNewSize) {
  face_stats before, during, after;
  ASSERT_EQ(face_stats_of(&before), 0);
  char *h = static_cast<char *>(malloc(5 * kMiB));
  memset(h, 7, 5 * kMiB);
  h = static_cast<char *>(realloc(h, 20 * kMiB));
  ASSERT_NE(h, nullptr);
  char *l = static_cast<char *>(realloc(malloc(300000), 600000));
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(face_stats_of(&during), 0);
  EXPECT_EQ(during.huge_blocks, before.huge_blocks + 1);
  EXPECT_GE(during.huge - before.huge, 20 * kMiB);
  EXPECT_LT(during.huge - before.huge, 21 * kMiB);
  size_t large_row = row_of_size(during, 600000);
  EXPECT_GE(during.by_class[large_row].bytes - before.by_class[large_row].bytes, 600000u);
  EXPECT_EQ(h[5 * kMiB - 1], 7);
  EXPECT_GE(malloc_usable_size(h), 20 * kMiB);
  free(h);
  free(l);
  ASSERT_EQ(face_stats_of(&after), 0);
  EXPECT_EQ(after.huge, before.huge);
  EXPECT_EQ(after.by_class[large_row].bytes, before.by_class[large_row].bytes);
}

// Huge blocks resized (and so remapped) in some threads while others take
// and release huge blocks: a remapping frees the old address at once, and a
// new block of another thread may land there; each block stays known at its
// own address, with its contents.
TEST(FACE_SUITE, HugeBlocksRemappedWhileOthersComeAndGo) {
  // No huge mappings kept, so every new huge block is a fresh mapping, which
  // the kernel likes to place in the hole a remapping just left.
  if (!in_child_with_options({"large_cache=0"})) return;
  std::atomic<size_t> damaged{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      uint64_t x = 0x2545f4914f6cdd1dull * (t + 1);
      live_block held[4] = {};
      for (int i = 0; i < 4000; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        live_block &b = held[x % 4];
        // Grown by a quarter up to 3 MiB, or shrunk by a fifth.
        size_t m = b.n == 0 ? 1000 : (x >> 8) % 3 ? b.n + b.n / 4 : b.n - b.n / 5;
        if (m > 3 * kMiB || m < 16) m = 1000;
        char *q = static_cast<char *>(realloc(b.p, m));
        size_t kept = b.n < m ? b.n : m;
        // The block's first and last bytes hold the thread's mark.
        if (kept && (q[0] != static_cast<char>(t) || (kept == b.n && q[kept - 1] != static_cast<char>(t))))
          damaged++;
        q[0] = q[m - 1] = static_cast<char>(t);
        b = {q, m};
      }
      for (auto &b : held) free(b.p);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(damaged.load(), 0u);
}

// malloc_stats prints the heap and the rows in use; malloc_info gives the
// same as XML; malloc_trim(0) says when it gave memory back.
TEST(FACE_SUITE, StatisticsPrintedAndMemoryTrimmed) {
  process_result r = misuse_run("stats");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind(FACE_NAME ": in use ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("huge"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("<malloc version=\"1\" library=\"" FACE_NAME "\">"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<huge size=\"0\" blocks=\"3\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mallinfo2 arena"), std::string::npos);
  errno = 0;
  EXPECT_EQ(malloc_info(1, stdout), -1);
  EXPECT_EQ(errno, EINVAL);

  std::vector<void *> v;
  for (int i = 0; i < 300; i++) {
    v.push_back(malloc(100000));
    memset(v.back(), 1, 100000);
  }
  for (void *p : v) free(p);
  // 1 exactly when memory went back (glibc's answer); the library's heap
  // decides how much it gives back.
  size_t before = resident_bytes();
  int trimmed = malloc_trim(0);
  size_t after = resident_bytes();
  EXPECT_TRUE(trimmed == 0 || trimmed == 1);
  if (before > after + 8 * kMiB) EXPECT_EQ(trimmed, 1) << "resident " << before << " -> " << after;
}

#ifdef FACE_SPAN
// A thread that ends leaves its cache to the next thread that starts: that
// thread's requests of the size get the very blocks the ended one released,
// sound, and the statistics count them as the new thread's, held and then
// released.
TEST(FACE_SUITE, AThreadStartingAfterOneEndedTakesOverItsCache) {
  const size_t n = 3000, count = 12;
  std::thread([] {}).join();  // the thread library's own first blocks
  std::vector<void *> freed(count);
  std::thread([&] {
    for (auto &p : freed) {
      p = malloc(n);
      memset(p, 0x5e, n);
    }
    for (void *p : freed) free(p);
  }).join();
  face_stats before, during, after;
  ASSERT_EQ(face_stats_of(&before), 0);
  std::vector<void *> got(count);
  std::thread([&] {
    for (auto &p : got) {
      p = malloc(n);
      memset(p, 0x3c, n);
    }
    ASSERT_EQ(face_stats_of(&during), 0);
    for (void *p : got) free(p);
  }).join();
  ASSERT_EQ(face_stats_of(&after), 0);
  EXPECT_EQ(std::set<void *>(got.begin(), got.end()), std::set<void *>(freed.begin(), freed.end()))
      << "the new thread's blocks are the ended thread's";
  size_t r = row_of_size(during, n);
  EXPECT_EQ(during.by_class[r].blocks - before.by_class[r].blocks, count);
  EXPECT_EQ(after.by_class[r].blocks, before.by_class[r].blocks);
}
#endif

}  // namespace
