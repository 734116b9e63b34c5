// C++ code that a C program loads with dlopen, so that the C++ runtime comes
// into the process only after the drop-in library did. Each function makes a
// request no allocator can serve and says how it failed, as a C++ program
// relies on it failing: std::bad_alloc caught, the new-handler called, the
// nothrow form giving null.
#include <cstddef>
#include <new>

namespace {

const size_t kTooMuch = size_t{1} << 62;
int handler_calls;

// Called by operator new while it fails; after three calls it removes
// itself, so the next failure throws.
void counting_handler() {
  if (++handler_calls == 3) std::set_new_handler(nullptr);
}

}  // namespace

// 1 when the failed request threw std::bad_alloc into this catch.
extern "C" int plugin_catches_bad_alloc() {
  try {
    void *p = ::operator new(kTooMuch);
    ::operator delete(p);
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

// The number of new-handler calls before std::bad_alloc reached the catch
// (3), or -1 when the request did not fail by throwing.
extern "C" int plugin_new_handler_calls() {
  handler_calls = 0;
  std::set_new_handler(counting_handler);
  try {
    void *p = ::operator new[](kTooMuch);
    ::operator delete[](p);
    return -1;
  } catch (const std::bad_alloc &) {
    return handler_calls;
  }
}

// 1 when the nothrow forms, plain and aligned, give null.
extern "C" int plugin_nothrow_gives_null() {
  std::set_new_handler(nullptr);
  void *p = ::operator new(kTooMuch, std::nothrow);
  void *q = ::operator new(kTooMuch, std::align_val_t{64}, std::nothrow);
  return p == nullptr && q == nullptr;
}
