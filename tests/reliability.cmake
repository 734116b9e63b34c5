# Reliability: stress programs bound to each allocator (and to the system
# allocator as a control), out-of-memory and absurd sizes, checked storage
# under injected faults, and, with ALLOC_FUZZ, one libFuzzer target per
# allocator.
#
# STRESS_SECONDS sets how long each stress run of the suite lasts; the
# sanitizer builds of tools/run-tests give their own.
set(STRESS_SECONDS "2" CACHE STRING "Seconds per stress run in the test suite")
set(STRESS_EXTRA "" CACHE STRING "More arguments for every stress run (a list)")
option(ALLOC_FUZZ "Build the fuzz targets (clang, with ALLOC_SANITIZE=address)" OFF)

# add_stress(NAME HEADER h LIBS lib... DEFS def...) builds stress.cpp bound
# to one allocator, as add_driver does for the benchmark.
function(add_stress name)
  cmake_parse_arguments(S "" "HEADER" "LIBS;DEFS" ${ARGN})
  add_executable(${name} stress.cpp)
  target_compile_definitions(${name} PRIVATE
    STRESS_NAME="${name}" "STRESS_HEADER=<${S_HEADER}>" ${S_DEFS})
  target_link_libraries(${name} PRIVATE ${S_LIBS} Threads::Threads)
  # Bounded runs: all size paths with a few threads; small sizes (up to
  # 8 KiB) with more threads than cores, fewer slots and more contention.
  add_test(NAME ${name}.t4 COMMAND ${name} -t 4 -s ${STRESS_SECONDS} -r 1 ${STRESS_EXTRA})
  add_test(NAME ${name}.t16
    COMMAND ${name} -t 16 -s ${STRESS_SECONDS} -r 2 -k 1024 -z 8192 ${STRESS_EXTRA})
  set_tests_properties(${name}.t4 ${name}.t16 PROPERTIES LABELS stress TIMEOUT 300)
endfunction()

add_stress(span_stress HEADER memmalloc.h LIBS span_alloc
  DEFS STRESS_MALLOC=mem_malloc STRESS_FREE=mem_free STRESS_REALLOC=mem_realloc
       STRESS_CALLOC2=mem_calloc)
# The production profile, purging at once and trimmed from the main thread
# while the workers run.
add_stress(span_stress_production HEADER memmalloc.h LIBS span_alloc_production
  DEFS STRESS_MALLOC=mem_malloc STRESS_FREE=mem_free STRESS_REALLOC=mem_realloc
       STRESS_CALLOC2=mem_calloc "STRESS_EXTRA_HEADER=<page_heap.h>"
       "STRESS_SETUP=span_alloc::tune_purge_delay_ms = 0" "STRESS_TRIM=span_alloc::span_trim()")
add_stress(book_stress HEADER ysmalloc.h LIBS book_alloc
  DEFS STRESS_MALLOC=ysmalloc STRESS_FREE=ysfree STRESS_REALLOC=ysrealloc
       STRESS_CALLOC1=yscalloc)
# The book allocator's production profile likewise, with huge mappings kept.
add_stress(book_stress_production HEADER ysmalloc.h LIBS book_alloc_production
  DEFS STRESS_MALLOC=ysmalloc STRESS_FREE=ysfree STRESS_REALLOC=ysrealloc
       STRESS_CALLOC1=yscalloc "STRESS_EXTRA_HEADER=<book_internal.h>"
       "STRESS_SETUP=book_alloc::tune_purge_delay_ms = 0, book_alloc::tune_large_cache_bytes = 64 << 20"
       "STRESS_TRIM=book_alloc::book_trim()")
add_stress(malloc_stress HEADER stdlib.h
  DEFS STRESS_MALLOC=malloc STRESS_FREE=free STRESS_REALLOC=realloc STRESS_CALLOC2=calloc)

add_suite(reliability_stress_test SOURCES reliability_stress_test.cpp
  DEFS SPAN_STRESS="$<TARGET_FILE:span_stress>"
       BOOK_STRESS="$<TARGET_FILE:book_stress>"
       MALLOC_STRESS="$<TARGET_FILE:malloc_stress>")
add_dependencies(reliability_stress_test span_stress book_stress malloc_stress)

add_suite(oom_span_test SOURCES oom_test.cpp LIBS span_alloc
  DEFS ALLOC_TAG=Span "ALLOC_HEADER=<memmalloc.h>" ALLOC_MALLOC=mem_malloc ALLOC_FREE=mem_free
       ALLOC_REALLOC=mem_realloc ALLOC_CALLOC2=mem_calloc LARGE_SIZE=1048000)
set(oom_book_libs book_alloc)
set(oom_book_defs)
if(TARGET checked_storage)
  set(oom_book_libs checked_storage book_alloc)
  set(oom_book_defs OOM_CHECKED)
endif()
add_suite(oom_book_test SOURCES oom_test.cpp LIBS ${oom_book_libs}
  DEFS ALLOC_TAG=Book "ALLOC_HEADER=<ysmalloc.h>" ALLOC_MALLOC=ysmalloc ALLOC_FREE=ysfree
       ALLOC_REALLOC=ysrealloc ALLOC_CALLOC1=yscalloc LARGE_SIZE=1048576 ${oom_book_defs})

if(TARGET checked_storage)
  add_suite(checked_fault_test SOURCES checked_fault_test.cpp LIBS checked_storage book_alloc)
endif()

if(ALLOC_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT ALLOC_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "ALLOC_FUZZ needs CXX=clang++ and -DALLOC_SANITIZE=address")
  endif()
  # Coverage of the allocators' own code is what guides the fuzzer.
  foreach(lib span_alloc span_alloc_production book_alloc book_alloc_production)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  function(add_fuzz name lib)
    add_executable(${name} fuzz_alloc.cpp)
    target_compile_definitions(${name} PRIVATE ${ARGN})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${lib})
  endfunction()
  add_fuzz(fuzz_span span_alloc "ALLOC_HEADER=<memmalloc.h>" ALLOC_MALLOC=mem_malloc
    ALLOC_FREE=mem_free ALLOC_REALLOC=mem_realloc ALLOC_CALLOC2=mem_calloc
    "ALLOC_INTERNAL_HEADER=<span_internal.h>" ALLOC_USABLE=span_alloc::span_usable_size
    ALLOC_CLEAR=data_block_init FUZZ_FAULTS_SPAN)
  add_fuzz(fuzz_span_production span_alloc_production "ALLOC_HEADER=<memmalloc.h>"
    ALLOC_MALLOC=mem_malloc ALLOC_FREE=mem_free ALLOC_REALLOC=mem_realloc
    ALLOC_CALLOC2=mem_calloc "ALLOC_INTERNAL_HEADER=<span_internal.h>"
    ALLOC_USABLE=span_alloc::span_usable_size ALLOC_CLEAR=data_block_init FUZZ_FAULTS_SPAN
    "ALLOC_EXTRA_HEADER=<page_heap.h>" "ALLOC_FUZZ_INIT=span_alloc::tune_purge_delay_ms = 0"
    "ALLOC_TRIM=span_alloc::span_trim()")
  add_fuzz(fuzz_book book_alloc "ALLOC_HEADER=<ysmalloc.h>" ALLOC_MALLOC=ysmalloc
    ALLOC_FREE=ysfree ALLOC_REALLOC=ysrealloc ALLOC_CALLOC1=yscalloc ALLOC_USABLE=ys_block_size
    FUZZ_FAULTS_BOOK)
  add_fuzz(fuzz_book_production book_alloc_production "ALLOC_HEADER=<ysmalloc.h>"
    ALLOC_MALLOC=ysmalloc ALLOC_FREE=ysfree ALLOC_REALLOC=ysrealloc ALLOC_CALLOC1=yscalloc
    ALLOC_USABLE=ys_block_size FUZZ_FAULTS_BOOK "ALLOC_EXTRA_HEADER=<book_internal.h>"
    "ALLOC_FUZZ_INIT=book_alloc::tune_purge_delay_ms = 0, book_alloc::tune_large_cache_bytes = 16 << 20"
    "ALLOC_TRIM=book_alloc::book_trim()")
  add_fuzz(fuzz_malloc "" "ALLOC_HEADER=<malloc.h>" ALLOC_MALLOC=malloc ALLOC_FREE=free
    ALLOC_REALLOC=realloc ALLOC_CALLOC2=calloc ALLOC_USABLE=malloc_usable_size
    ALLOC_ZERO_ALLOWED)
endif()
