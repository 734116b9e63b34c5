// A released block given back to realloc or malloc_usable_size, in a process
// served by one drop-in library (linked ahead of the C library; FACE_SUITE
// names it). Each call must end the process with the library's one line
// naming the function: a realloc to a size the block still holds would
// otherwise hand the released block back as live, and the next allocation
// of its class could hand out the same block a second time.
#include <malloc.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

// The compiler must not see through the calls and fold or drop them.
void *(*volatile do_malloc)(size_t) = malloc;
void (*volatile do_free)(void *) = free;
void *(*volatile do_realloc)(void *, size_t) = realloc;
size_t (*volatile do_usable)(void *) = malloc_usable_size;

// Small and medium class blocks, large blocks and spans handed out whole,
// and a huge block.
constexpr size_t kSizes[] = {16, 100, 1000, 5000, 8000, 30000, 100000, 300000, 5000000};

// Allocates n bytes, releases them and hands the released block to the call
// the step names, with nothing allocated in between (a block handed out
// again would be a live one): realloc to the size the block held, to a
// little over half of it (both kept in place for a live block), to twice
// it, or malloc_usable_size.
void misuse(size_t n, int step) {
  void *p = do_malloc(n);
  size_t have = do_usable(p);
  do_free(p);
  if (step == 0) do_realloc(p, have);
  if (step == 1) do_realloc(p, have / 2 + 1);
  if (step == 2) do_realloc(p, 2 * have + 1);
  if (step == 3) do_usable(p);
}

TEST(FACE_SUITE, ReleasedBlockIsRefusedByReallocAndUsableSize) {
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    // Named as what it is for these calls: no live block.
    EXPECT_DEATH(misuse(n, 0), "realloc\\(\\): invalid pointer 0x");
    EXPECT_DEATH(misuse(n, 1), "realloc\\(\\): invalid pointer 0x");
    EXPECT_DEATH(misuse(n, 2), "realloc\\(\\): invalid pointer 0x");
    EXPECT_DEATH(misuse(n, 3), "malloc_usable_size\\(\\): invalid pointer 0x");
  }
}

}  // namespace
