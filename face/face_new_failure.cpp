// The C++ runtime's part of the operators new, reached only once a request
// has failed: the new-handler loop's call, std::bad_alloc, and the nothrow
// forms, which catch what the plain forms throw.
//
// Kept true:
// - The drop-in library does not depend on the C++ runtime. Every runtime
//   symbol used here is a weak reference: a C++ program has the runtime
//   loaded, and the references resolve to it; a C program never loads it
//   (loading libstdc++ makes about 0.9 MiB resident in every process).
// - Only this file is compiled with exceptions, and without link-time
//   optimisation, which would not carry the assembler's weak marks. The rest
//   of the face is compiled without exceptions, so it names no runtime
//   symbol; the unwind tables that every frame keeps let an exception pass
//   through it.
// - Without the runtime nothing can throw or install a handler; a plain
//   operator new that fails then ends the process with one line, since it
//   may not return null.
#include <new>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

asm(".weak _ZSt15get_new_handlerv\n"
    ".weak _ZSt17__throw_bad_allocv\n"
    ".weak __cxa_begin_catch\n"
    ".weak __cxa_end_catch\n"
    ".weak __gxx_personality_v0\n"
    ".weak _ZSt9terminatev\n");

namespace std {
[[noreturn]] void __throw_bad_alloc();
}

// Hidden by the library's visibility preset; declared for the face in
// malloc_exports.h.
bool face_call_new_handler();
[[noreturn]] void face_throw_bad_alloc(const char *library);
void *face_new_or_null(size_t n, size_t align);

namespace {

bool cxx_runtime_loaded() {
  void (*volatile thrower)() = &std::__throw_bad_alloc;
  return thrower != nullptr;
}

}  // namespace

bool face_call_new_handler() {
  if (!cxx_runtime_loaded()) return false;
  std::new_handler h = std::get_new_handler();
  if (!h) return false;
  h();
  return true;
}

void face_throw_bad_alloc(const char *library) {
  if (cxx_runtime_loaded()) std::__throw_bad_alloc();
  static const char tail[] = ": operator new: out of memory, and no C++ runtime loaded to throw std::bad_alloc\n";
  ssize_t r = write(2, library, strlen(library));
  r = write(2, tail, sizeof tail - 1);
  (void)r;
  abort();
}

// The nothrow forms go through the plain operators, so a program that
// replaces only those keeps the pairing of allocation and release; without
// the runtime no handler can be installed and nothing can throw, so they ask
// the face once.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  if (!cxx_runtime_loaded()) return face_new_or_null(n, 0);
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  if (!cxx_runtime_loaded()) return face_new_or_null(n, 0);
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new(size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
  if (!cxx_runtime_loaded()) return face_new_or_null(n, static_cast<size_t>(al));
  try {
    return ::operator new(n, al);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
  if (!cxx_runtime_loaded()) return face_new_or_null(n, static_cast<size_t>(al));
  try {
    return ::operator new[](n, al);
  } catch (...) {
    return nullptr;
  }
}
