# checked_bench: throughput of checked storage against memcpy (Google
# Benchmark), built when the library is found.
if(TARGET benchmark::benchmark)
  add_executable(checked_bench checked_bench.cpp)
  target_link_libraries(checked_bench PRIVATE checked_storage benchmark::benchmark Threads::Threads)
endif()
