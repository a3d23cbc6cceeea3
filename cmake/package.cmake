# The CMake package of the install tree: find_package(zeda) gives the imported targets that the
# subsystems put into the export set zeda-targets.
include(CMakePackageConfigHelpers)

set(ZEDA_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zeda)
set(ZEDA_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/zeda/plugins)

install(EXPORT zeda-targets NAMESPACE zeda:: FILE zedaTargets.cmake
        DESTINATION ${ZEDA_INSTALL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zedaConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/zedaConfig.cmake
  INSTALL_DESTINATION ${ZEDA_INSTALL_CMAKE_DIR}
  PATH_VARS ZEDA_INSTALL_PLUGIN_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/zedaConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/zedaConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake/zedaConfigVersion.cmake
        DESTINATION ${ZEDA_INSTALL_CMAKE_DIR})
