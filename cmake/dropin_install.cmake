# Installation of a drop-in library (called by add_dropin_library): under the
# prefix, the versioned library with its soname link and development link,
# its public header face/<name>.h, a pkg-config file and a CMake package
# (find_package(<name>) gives the imported target <name>::<name>).
# dropin_install_static adds an allocator's static library, with its own
# interface, to the same package as a second imported target.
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

# dropin_install_static(PACKAGE TARGET HEADER): the static library TARGET
# (lib<TARGET>.a) and its interface HEADER (include/<TARGET>/) under the
# prefix, and PACKAGE::<TARGET> in find_package(PACKAGE). The target's build
# settings name source folders, so the imported target is written here
# rather than exported.
function(dropin_install_static package target header)
  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  set(incdir ${CMAKE_INSTALL_INCLUDEDIR}/${target})
  set(file ${CMAKE_BINARY_DIR}/dropin_install/${package}/${package}-static.cmake)
  install(TARGETS ${target} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${header} DESTINATION ${incdir})
  get_filename_component(header_name ${header} NAME)
  file(WRITE ${file}
    "# ${package}::${target}: lib${target}.a and its header ${header_name}.\n"
    "include(CMakeFindDependencyMacro)\n"
    "find_dependency(Threads)\n"
    "if(TARGET ${package}::${target})\n"
    "  return()\n"
    "endif()\n"
    "add_library(${package}::${target} STATIC IMPORTED)\n"
    "set_target_properties(${package}::${target} PROPERTIES\n"
    "  IMPORTED_LOCATION \"\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_LIBDIR}/lib${target}.a\"\n"
    "  INTERFACE_INCLUDE_DIRECTORIES \"\${PACKAGE_PREFIX_DIR}/${incdir}\"\n"
    "  INTERFACE_LINK_LIBRARIES Threads::Threads)\n")
  install(FILES ${file} DESTINATION ${cmakedir})
endfunction()
