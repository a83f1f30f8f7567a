# Installation: both libraries, their headers, a CMake package config giving
# DEDovIzer::rezevu and DEDovIzer::dedovizer, a pkg-config file each, and the
# demo programs when they are built.
include(CMakePackageConfigHelpers)

# Installed copies find their libraries wherever the prefix is: a library
# looks beside itself (libdedovizer needs librezevu even in a host that links
# only libdedovizer), a program in the library folder next to its bin/.
file(RELATIVE_PATH DEDOVIZER_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(rezevu dedovizer PROPERTIES INSTALL_RPATH "$ORIGIN")
foreach(program dedovizer-demo dedovizer-get dedovizer-logcat)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${DEDOVIZER_BIN_TO_LIB}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET dedovizer-demo)
  # Found by the demo as ../share/dedovizer-demo/web from its bin/.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/demo/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/dedovizer-demo/web)
endif()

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

# The C example host, for hosts that start from the C interface.
install(FILES ${PROJECT_SOURCE_DIR}/examples/c_server.c DESTINATION ${CMAKE_INSTALL_DATADIR}/dedovizer/examples)
