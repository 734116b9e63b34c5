# The drop-in libraries (libspanmalloc.so, libbookmalloc.so): unit tests of
# their malloc face, and real programs run under each library and checked
# against their output on the system allocator. Absent from sanitizer builds,
# which build no drop-in library.
if(NOT TARGET spanmalloc OR NOT TARGET bookmalloc)
  return()
endif()

# The project's own multi-threaded C++ program; it links no allocator and
# gets one through LD_PRELOAD.
add_executable(dropin_cxx_program dropin_cxx_program.cpp)
target_link_libraries(dropin_cxx_program PRIVATE Threads::Threads)
# One misuse of the allocation functions per run, for the libraries' checks;
# it links no allocator either.
add_executable(dropin_misuse_program dropin_misuse_program.cpp)
target_link_libraries(dropin_misuse_program PRIVATE Threads::Threads)

# The system allocator's side of each program's comparison, run once for both
# libraries (a fixture: it runs first in every ctest run of their tests).
set(dropin_programs cxx python sqlite3 sort git node)
set(dropin_reference ${CMAKE_CURRENT_BINARY_DIR}/dropin_reference)
foreach(program IN LISTS dropin_programs)
  add_test(NAME dropin_${program}_reference
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/dropin_programs.sh ${program} system
            $<TARGET_FILE:dropin_cxx_program> ${dropin_reference}/${program})
  set_tests_properties(dropin_${program}_reference PROPERTIES
    FIXTURES_SETUP dropin_reference_${program} SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()

foreach(lib spanmalloc bookmalloc)
  # Linked ahead of the C library, the face serves the whole test process.
  if(lib STREQUAL spanmalloc)
    set(which FACE_SPAN)
  else()
    set(which FACE_BOOK)
  endif()
  add_suite(dropin_face_${lib} SOURCES dropin_face_test.cpp LIBS ${lib}
    DEFS FACE_SUITE=Dropin_${lib} FACE_LIBRARY="lib${lib}.so"
         FACE_LIBRARY_PATH="$<TARGET_FILE:${lib}>" ${which}
         MISUSE_PROGRAM="$<TARGET_FILE:dropin_misuse_program>")
  add_dependencies(dropin_face_${lib} dropin_misuse_program)
  add_suite(dropin_released_${lib} SOURCES dropin_released_block_test.cpp LIBS ${lib}
    DEFS FACE_SUITE=DropinReleased_${lib})
  add_suite(dropin_refused_growth_${lib} SOURCES dropin_refused_growth_test.cpp LIBS ${lib}
    DEFS FACE_SUITE=DropinRefusedGrowth_${lib})
  # The failing requests are meant.
  target_compile_options(dropin_face_${lib} PRIVATE -Wno-alloc-size-larger-than)
  foreach(program IN LISTS dropin_programs)
    add_test(NAME dropin_${program}_${lib}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/dropin_programs.sh ${program}
              $<TARGET_FILE:${lib}> $<TARGET_FILE:dropin_cxx_program> ${dropin_reference}/${program})
    set_tests_properties(dropin_${program}_${lib} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
      FIXTURES_REQUIRED dropin_reference_${program})
  endforeach()
endforeach()

# The span library's page heap in a preloaded process: resource limits and
# 1 MiB requests, through a probe program that links no allocator.
add_executable(span_dropin_probe span_dropin_probe.cpp)
target_link_libraries(span_dropin_probe PRIVATE ${CMAKE_DL_LIBS})
add_suite(span_dropin_heap_test SOURCES span_dropin_heap_test.cpp
  DEFS SPAN_LIBRARY="$<TARGET_FILE:spanmalloc>" PROBE="$<TARGET_FILE:span_dropin_probe>")
add_dependencies(span_dropin_heap_test span_dropin_probe spanmalloc)
# Realloc of large blocks into mappings of their own, in the span library.
add_suite(span_dropin_realloc_test SOURCES span_dropin_realloc_test.cpp LIBS spanmalloc)
target_include_directories(span_dropin_realloc_test PRIVATE ${PROJECT_SOURCE_DIR}/face)
# Realloc of buffers into mappings of their own, in the book library.
add_suite(book_dropin_realloc_test SOURCES book_dropin_realloc_test.cpp LIBS bookmalloc)
target_include_directories(book_dropin_realloc_test PRIVATE ${PROJECT_SOURCE_DIR}/face)
# The book library's face and production allocator linked into the test
# program itself, so that its cases can refuse the segment's system calls.
add_suite(dropin_book_segment_test SOURCES dropin_book_segment_test.cpp
  ${PROJECT_SOURCE_DIR}/book_alloc/malloc_face.cpp ${PROJECT_SOURCE_DIR}/face/face_new_failure.cpp
  LIBS book_alloc_production ${CMAKE_DL_LIBS})
target_include_directories(dropin_book_segment_test PRIVATE ${PROJECT_SOURCE_DIR}/face)
# A C program that loads C++ code with dlopen, so that the C++ runtime comes
# after the library: failed requests in that code under each library.
add_executable(dropin_late_runtime_host dropin_late_runtime_host.c)
target_link_libraries(dropin_late_runtime_host PRIVATE ${CMAKE_DL_LIBS})
add_library(dropin_late_runtime_plugin MODULE dropin_late_runtime_plugin.cpp)
foreach(lib spanmalloc bookmalloc)
  add_suite(dropin_late_runtime_${lib} SOURCES dropin_late_runtime_test.cpp
    DEFS FACE_SUITE=DropinLateRuntime_${lib} FACE_LIBRARY_PATH="$<TARGET_FILE:${lib}>"
         HOST_PROGRAM="$<TARGET_FILE:dropin_late_runtime_host>"
         PLUGIN_MODULE="$<TARGET_FILE:dropin_late_runtime_plugin>")
  add_dependencies(dropin_late_runtime_${lib} dropin_late_runtime_host dropin_late_runtime_plugin ${lib})
endforeach()
