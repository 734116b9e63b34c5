// The C++ runtime's part of the operators new, reached only once a request
// has failed: the new-handler loop's call, std::bad_alloc, and the nothrow
// forms, which catch what the plain forms throw.
//
// Kept true:
// - The drop-in library does not depend on the C++ runtime (loading
//   libstdc++ makes about 0.9 MiB resident in every process). Every runtime
//   symbol used here is a weak reference: in a C++ program the runtime is
//   loaded with it, and they resolve to it.
// - A runtime loaded later (a C program that dlopens C++ code, in any scope)
//   is found when a request fails: the loader is asked for libstdc++ among
//   the objects it has loaded, without loading it. So the program's
//   new-handler runs and std::bad_alloc reaches its catch either way.
// - Only this file is compiled with exceptions, and without link-time
//   optimisation, which would not carry the assembler's weak marks. The rest
//   of the face is compiled without exceptions, so it names no runtime
//   symbol; the unwind tables that every frame keeps let an exception pass
//   through it.
// - Without any runtime nothing can throw or install a handler; a plain
//   operator new that fails then ends the process with one line, since it
//   may not return null.
// - One difference remains when the runtime came later: the nothrow forms
//   cannot catch (their catch needs the runtime bound at load time), so a
//   new-handler that throws passes its exception to their caller.
#include <dlfcn.h>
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

// True when the runtime came with the program: the weak references are
// bound, and the nothrow forms' catch works.
bool cxx_runtime_bound() {
  void (*volatile thrower)() = &std::__throw_bad_alloc;
  return thrower != nullptr;
}

struct cxx_runtime {
  std::new_handler (*get_new_handler)();
  void (*throw_bad_alloc)();
};

// The runtime's two entry points: the bound ones, or those of a libstdc++
// loaded since (the handle is kept, so it stays loaded while they are used),
// or none.
// Kept out of line: the symbol lookup, which may allocate, is called from
// here alone (a test of the library checks it).
__attribute__((noinline)) cxx_runtime find_cxx_runtime() {
  if (cxx_runtime_bound()) return {&std::get_new_handler, &std::__throw_bad_alloc};
  cxx_runtime none = {nullptr, nullptr};
  void *lib = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (!lib) return none;
  cxx_runtime r;
  r.get_new_handler = reinterpret_cast<std::new_handler (*)()>(dlsym(lib, "_ZSt15get_new_handlerv"));
  r.throw_bad_alloc = reinterpret_cast<void (*)()>(dlsym(lib, "_ZSt17__throw_bad_allocv"));
  return r.get_new_handler && r.throw_bad_alloc ? r : none;
}

}  // namespace

bool face_call_new_handler() {
  cxx_runtime rt = find_cxx_runtime();
  if (!rt.get_new_handler) return false;
  std::new_handler h = rt.get_new_handler();
  if (!h) return false;
  h();
  return true;
}

void face_throw_bad_alloc(const char *library) {
  cxx_runtime rt = find_cxx_runtime();
  if (rt.throw_bad_alloc) rt.throw_bad_alloc();
  static const char tail[] = ": operator new: out of memory, and no C++ runtime loaded to throw std::bad_alloc\n";
  ssize_t r = write(2, library, strlen(library));
  r = write(2, tail, sizeof tail - 1);
  (void)r;
  abort();
}

// The nothrow forms once the runtime is not bound: the plain operator's loop
// without its exception.
static void *nothrow_without_catch(size_t n, size_t align) {
  for (;;) {
    if (void *q = face_new_or_null(n, align)) return q;
    if (!face_call_new_handler()) return nullptr;
  }
}

// The nothrow forms go through the plain operators, so a program that
// replaces only those keeps the pairing of allocation and release.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  if (!cxx_runtime_bound()) return nothrow_without_catch(n, 0);
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  if (!cxx_runtime_bound()) return nothrow_without_catch(n, 0);
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new(size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
  if (!cxx_runtime_bound()) return nothrow_without_catch(n, static_cast<size_t>(al));
  try {
    return ::operator new(n, al);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
  if (!cxx_runtime_bound()) return nothrow_without_catch(n, static_cast<size_t>(al));
  try {
    return ::operator new[](n, al);
  } catch (...) {
    return nullptr;
  }
}
