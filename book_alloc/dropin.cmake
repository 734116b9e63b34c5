# libbookmalloc.so: the book allocator's sources built again, position
# independent, with the standard C and C++ allocation functions on top
# (malloc_face.cpp), for LD_PRELOAD under any dynamically linked program.
# Only those functions are exported; the allocator's own names stay hidden, so
# a program that also carries the allocator (the test programs) keeps its own
# copy apart.
#
# Sanitizer builds leave it out: there the sanitizer's runtime owns malloc.
if(NOT ALLOC_SANITIZE STREQUAL "")
  message(STATUS "libbookmalloc.so is not built with ALLOC_SANITIZE=${ALLOC_SANITIZE}")
  return()
endif()

find_package(Threads REQUIRED)
add_library(bookmalloc SHARED ${BOOK_ALLOC_SOURCES} malloc_face.cpp)
target_include_directories(bookmalloc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/face)
target_link_libraries(bookmalloc PRIVATE alloc_flags Threads::Threads)
# Code the face never reaches is
# dropped at link time.
target_compile_options(bookmalloc PRIVATE -ftls-model=initial-exec -ffunction-sections -fdata-sections)
target_link_options(bookmalloc PRIVATE -Wl,--no-undefined -Wl,--gc-sections)
set_target_properties(bookmalloc PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  INTERPROCEDURAL_OPTIMIZATION ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# The face alone uses the C++ runtime: operator new throws std::bad_alloc.
set_source_files_properties(malloc_face.cpp PROPERTIES COMPILE_OPTIONS "-fexceptions;-frtti")
