# Tests of the span allocator. Every case runs in its own process, since the
# allocator's state is process-wide and is set up once.
foreach(suite span_heap_test span_interface_test span_cache_test span_probe_test span_stress_test)
  add_suite(${suite} SOURCES ${suite}.cpp LIBS span_alloc)
endforeach()

# span_bench as a built program: what it links against.
add_suite(span_program_test SOURCES span_program_test.cpp
  DEFS SPAN_BENCH="$<TARGET_FILE:span_bench>")
add_dependencies(span_program_test span_bench)

# The same sources built as a drop-in build would: the processor count comes
# from sysconf and no process is started.
get_target_property(span_sources span_alloc SOURCES)
add_suite(span_sysconf_test SOURCES span_sysconf_test.cpp ${span_sources}
  DEFS SPAN_CPU_COUNT_SYSCONF)
target_include_directories(span_sysconf_test PRIVATE ${PROJECT_SOURCE_DIR}/span_alloc)

# The production profile of the same sources (span_profile.h).
add_suite(span_production_test SOURCES span_production_test.cpp LIBS span_alloc_production)
# Page heap cases that hold in both profiles, built against each.
add_suite(span_heap_profiles_test SOURCES span_heap_profiles_test.cpp LIBS span_alloc)
add_suite(span_heap_profiles_production_test SOURCES span_heap_profiles_test.cpp
  LIBS span_alloc_production)

# The production profile's small side: growing cache limits, batched and
# lock-free returns across threads, thread exit.
add_suite(span_production_cache_test SOURCES span_production_cache_test.cpp LIBS span_alloc_production)

# Fresh pages cut by many threads at once, with and without a working
# populate call, in each profile.
add_suite(span_fresh_pages_test SOURCES span_fresh_pages_test.cpp LIBS span_alloc)
add_suite(span_fresh_pages_production_test SOURCES span_fresh_pages_test.cpp LIBS span_alloc_production)

# Purges the page heap runs after its mutex, beside neighbours being freed.
add_suite(span_deferred_purge_test SOURCES span_deferred_purge_test.cpp LIBS span_alloc_production)

# Where new huge mappings are placed: apart, aligned, in a region of their own.
add_suite(span_huge_placement_test SOURCES span_huge_placement_test.cpp LIBS span_alloc_production)
