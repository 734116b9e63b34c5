# Installation of a drop-in library (called by add_dropin_library): under the
# prefix, the versioned library with its soname link and development link,
# its public header face/<name>.h, a pkg-config file and a CMake package
# (find_package(<name>) gives the imported target <name>::<name>).
#
# Both the pkg-config file and the CMake package find the prefix from where
# they lie, so one build installs correctly under any prefix given to
# `cmake --install --prefix` and into the Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DROPIN_INSTALL_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

function(dropin_install name)
  set(header ${PROJECT_SOURCE_DIR}/face/${name}.h)
  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(generated ${CMAKE_BINARY_DIR}/dropin_install/${name})

  target_include_directories(${name} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${name} EXPORT ${name}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The header is optional while the library has none.
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} OPTIONAL)

  # pkg-config: the prefix is found from the .pc file's own folder.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    string(REGEX REPLACE "[^/]+" ".." up "${pcdir}")
    set(PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  set(PC_NAME ${name})
  configure_file(${DROPIN_INSTALL_TEMPLATES}/dropin.pc.in ${generated}/${name}.pc @ONLY)
  install(FILES ${generated}/${name}.pc DESTINATION ${pcdir})

  # CMake package.
  install(EXPORT ${name}-targets NAMESPACE ${name}:: DESTINATION ${cmakedir})
  set(PACKAGE_NAME ${name})
  configure_package_config_file(${DROPIN_INSTALL_TEMPLATES}/dropin-config.cmake.in
    ${generated}/${name}-config.cmake INSTALL_DESTINATION ${cmakedir})
  write_basic_package_version_file(${generated}/${name}-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${generated}/${name}-config.cmake ${generated}/${name}-config-version.cmake
    DESTINATION ${cmakedir})
endfunction()
