# add_dropin_library(NAME SOURCES file... [DEFS definition...]) builds lib<NAME>.so:
# an allocator's sources compiled again, position independent, with its face
# (malloc_face.cpp in the calling folder) on top, for LD_PRELOAD under any
# dynamically linked program. Only the standard allocation functions are
# exported; the allocator's own names stay hidden, so a program that also
# carries the allocator (the test programs) keeps its own copy apart. Code the
# face never reaches is dropped at link time.
#
# Each library carries the project version, with the major version in its
# soname (libNAME.so.1), and installs itself (cmake/dropin_install.cmake).
#
# Sanitizer builds leave the libraries out: there the sanitizer's runtime owns
# malloc.
find_package(Threads REQUIRED)
include(${PROJECT_SOURCE_DIR}/cmake/dropin_install.cmake)

function(add_dropin_library name)
  if(NOT ALLOC_SANITIZE STREQUAL "")
    message(STATUS "lib${name}.so is not built with ALLOC_SANITIZE=${ALLOC_SANITIZE}")
    return()
  endif()
  cmake_parse_arguments(D "" "" "SOURCES;DEFS" ${ARGN})
  set(face ${CMAKE_CURRENT_SOURCE_DIR}/malloc_face.cpp)
  set(new_failure ${PROJECT_SOURCE_DIR}/face/face_new_failure.cpp)
  add_library(${name} SHARED ${D_SOURCES} ${face} ${new_failure})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/face)
  target_link_libraries(${name} PRIVATE alloc_flags Threads::Threads)
  target_compile_definitions(${name} PRIVATE ${D_DEFS})
  target_compile_options(${name} PRIVATE -ftls-model=initial-exec -ffunction-sections -fdata-sections)
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--gc-sections -Wl,--as-needed)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    INTERPROCEDURAL_OPTIMIZATION ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  # Only face_new_failure.cpp names the C++ runtime, by weak references, so
  # that --as-needed leaves libstdc++ out of the library's dependencies (a C
  # program never loads it); see that file for why it is built this way.
  set_source_files_properties(${new_failure} PROPERTIES COMPILE_OPTIONS "-fexceptions;-fno-lto")
  dropin_install(${name})
endfunction()
