# Installs the host header and kestrel-encode, and the CMake package that lets
# a host find the installed library with find_package(Kestrel). The library
# and the software runtime install themselves (encoder/, runtime/) into the
# same library folder.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/Kestrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS kestrel-encode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The file names the installed library will carry; the package names it
# rather than depending on an export set of the library's own.
set(KESTREL_LIBRARY_FILE libKestrel_x64.so)
set(KESTREL_SONAME_PROPERTY "IMPORTED_SONAME ${KESTREL_LIBRARY_FILE}")
get_target_property(_kestrel_output_name Kestrel_x64 OUTPUT_NAME)
if(_kestrel_output_name)
  set(KESTREL_LIBRARY_FILE lib${_kestrel_output_name}.so)
endif()
get_target_property(_kestrel_soversion Kestrel_x64 SOVERSION)
if(_kestrel_soversion)
  set(KESTREL_SONAME_PROPERTY "IMPORTED_SONAME ${KESTREL_LIBRARY_FILE}.${_kestrel_soversion}")
endif()

set(_kestrel_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/KestrelConfig.cmake
  INSTALL_DESTINATION ${_kestrel_package_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/KestrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/KestrelConfig.cmake ${CMAKE_BINARY_DIR}/package/KestrelConfigVersion.cmake
  DESTINATION ${_kestrel_package_dir})
