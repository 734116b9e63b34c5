# Installation of the drop-in libraries: `cmake --install` to a prefix in the
# build folder, then a small C program built and run against it each way a
# user would (preloaded, pkg-config, find_package), the sonames, and the
# Debian package. The install runs first (a fixture); each way is its own
# test. Absent from sanitizer builds, which build no drop-in library.
if(NOT TARGET spanmalloc OR NOT TARGET bookmalloc)
  return()
endif()

set(install_test bash ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh)
set(install_args ${CMAKE_CURRENT_BINARY_DIR}/install_test ${CMAKE_BINARY_DIR}
  ${PROJECT_VERSION} ${CMAKE_C_COMPILER} ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND}
  ${CMAKE_CURRENT_SOURCE_DIR}/install_probe.c "${CMAKE_GENERATOR}" ${CMAKE_MAKE_PROGRAM}
  ${CMAKE_INSTALL_LIBDIR})
add_test(NAME DropinInstall.Install COMMAND ${install_test} install ${install_args})
set_tests_properties(DropinInstall.Install PROPERTIES FIXTURES_SETUP dropin_install TIMEOUT 120)
foreach(way Preload PkgConfig FindPackage Soname DebianPackage)
  add_test(NAME DropinInstall.${way} COMMAND ${install_test} ${way} ${install_args})
  set_tests_properties(DropinInstall.${way} PROPERTIES
    FIXTURES_REQUIRED dropin_install SKIP_RETURN_CODE 77 TIMEOUT 120)
endforeach()
