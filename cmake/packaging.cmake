# What `cmake --install` puts under the prefix beside the drop-in libraries
# (which install themselves): each allocator's production-profile static
# library, in the same CMake package. And the Debian package (cpack -G DEB in
# the build folder): all of it under /usr. Sanitizer builds install nothing.
if(NOT ALLOC_SANITIZE STREQUAL "")
  return()
endif()

if(TARGET spanmalloc AND TARGET span_alloc_production)
  dropin_install_static(spanmalloc span_alloc_production ${PROJECT_SOURCE_DIR}/span_alloc/memmalloc.h)
endif()
if(TARGET bookmalloc AND TARGET book_alloc_production)
  dropin_install_static(bookmalloc book_alloc_production ${PROJECT_SOURCE_DIR}/book_alloc/ysmalloc.h)
endif()

# The maintainer is whoever the repository's git configuration names; failing
# that, the author of the last commit.
find_package(Git QUIET)
set(maintainer "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} config user.name
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_name
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} config user.email
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_email
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_name AND git_email)
    set(maintainer "${git_name} <${git_email}>")
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%an\ <%ae>
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE maintainer
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(NOT maintainer)
  set(maintainer "Unknown maintainer <unknown@localhost>")
endif()

set(CPACK_PACKAGE_NAME thread-caching-malloc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "two thread-caching allocators as drop-in malloc libraries")
set(CPACK_PACKAGE_DESCRIPTION
  "libspanmalloc and libbookmalloc replace the C and C++ allocation functions
of any dynamically linked program, through LD_PRELOAD or by linking. Each
keeps per-thread caches of small blocks over a shared page heap. The package
holds both libraries, their statistics headers, pkg-config files and CMake
packages.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shlibs file and the ldconfig trigger, for the libraries' sonames.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The exact dependencies come from dpkg-shlibdeps where it is installed; the
# libraries need the C library and, for the face's operator new, the C++
# runtime.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6")
endif()

# The source package leaves out build folders and the repository.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/")

include(CPack)
