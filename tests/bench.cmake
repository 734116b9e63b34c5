# The benchmark suite's programs as processes: every workload program built
# (BENCH_ALLOCATORS, from bench/), the driver baseline on malloc, the
# micro-benchmarks' proof of their entry points, and the runner.
set(bench_programs "")
foreach(a IN LISTS BENCH_ALLOCATORS)
  list(APPEND bench_programs "${a}=$<TARGET_FILE:${a}_workloads>")
endforeach()
list(JOIN bench_programs "," bench_programs)

# The libraries the runner preloads under preload_workloads: the drop-in
# libraries of this tree and the peers found.
set(preload_libraries "")
foreach(lib spanmalloc bookmalloc)
  if(TARGET ${lib})
    list(APPEND preload_libraries "${lib}=$<TARGET_FILE:${lib}>")
  endif()
endforeach()
foreach(peer IN LISTS BENCH_PEERS)
  string(TOUPPER "${peer}" peer_var)
  list(APPEND preload_libraries "${peer}=${BENCH_${peer_var}_LIB}")
endforeach()
list(JOIN preload_libraries "," preload_libraries)

set(bench_test_defs
  WORKLOAD_PROGRAMS="${bench_programs}"
  MALLOC_BENCH="$<TARGET_FILE:malloc_bench>"
  PRELOAD_WORKLOADS="$<TARGET_FILE:preload_workloads>"
  BENCH_MEASURE="$<TARGET_FILE:bench_measure>"
  PRELOAD_LIBRARIES="${preload_libraries}"
  SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  BUILD_DIR="${PROJECT_BINARY_DIR}")
if(NOT ALLOC_SANITIZE STREQUAL "")
  # The sanitizer's runtime holds malloc there.
  list(APPEND bench_test_defs BENCH_SANITIZED=1)
endif()
if(TARGET alloc_micro)
  list(APPEND bench_test_defs ALLOC_MICRO="$<TARGET_FILE:alloc_micro>")
endif()
add_suite(bench_test SOURCES bench_test.cpp DEFS ${bench_test_defs})
add_dependencies(bench_test bench_programs)
if(TARGET alloc_micro)
  add_dependencies(bench_test alloc_micro)
endif()
