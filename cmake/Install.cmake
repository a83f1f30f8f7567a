# Installation: both libraries, their headers, a CMake package config giving
# DEDovIzer::rezevu and DEDovIzer::dedovizer, and a pkg-config file each.
include(CMakePackageConfigHelpers)

install(TARGETS rezevu dedovizer EXPORT DEDovIzerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/inc/core/REZevu DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/DEDovIzer)
install(EXPORT DEDovIzerTargets NAMESPACE DEDovIzer:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/DEDovIzer)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DEDovIzerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/DEDovIzerConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/DEDovIzer)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DEDovIzerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DEDovIzerConfig.cmake ${PROJECT_BINARY_DIR}/DEDovIzerConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/DEDovIzer)

foreach(pc rezevu dedovizer)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
