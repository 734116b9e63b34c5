# libspanmalloc.so: the span allocator's sources built again, position
# independent, with the standard C and C++ allocation functions on top
# (malloc_face.cpp), for LD_PRELOAD under any dynamically linked program.
# Only those functions are exported; the allocator's own names stay hidden, so
# a program that also carries the allocator (the test programs) keeps its own
# copy apart. The processor count comes from sysconf: a library that sits
# under malloc must not start a program.
#
# Sanitizer builds leave it out: there the sanitizer's runtime owns malloc.
if(NOT ALLOC_SANITIZE STREQUAL "")
  message(STATUS "libspanmalloc.so is not built with ALLOC_SANITIZE=${ALLOC_SANITIZE}")
  return()
endif()

find_package(Threads REQUIRED)
add_library(spanmalloc SHARED ${SPAN_ALLOC_SOURCES} malloc_face.cpp)
target_include_directories(spanmalloc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/face)
target_link_libraries(spanmalloc PRIVATE alloc_flags Threads::Threads)
# Its page heap starts below the one a carried copy of the allocator starts at
# (0x600000001000), and the 1000 reservations it may grow to end below it.
target_compile_definitions(spanmalloc PRIVATE SPAN_CPU_COUNT_SYSCONF
  SPAN_FIRST_RESERVATION_HINT=0x500000001000)
# Code the face never reaches (the span allocator's shell probe among it) is
# dropped at link time.
target_compile_options(spanmalloc PRIVATE -ftls-model=initial-exec -ffunction-sections -fdata-sections)
target_link_options(spanmalloc PRIVATE -Wl,--no-undefined -Wl,--gc-sections)
set_target_properties(spanmalloc PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  INTERPROCEDURAL_OPTIMIZATION ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# The face alone uses the C++ runtime: operator new throws std::bad_alloc.
set_source_files_properties(malloc_face.cpp PROPERTIES COMPILE_OPTIONS "-fexceptions;-frtti")
