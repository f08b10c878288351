# `cmake --install` for module projects: every keel_<module> static library
# (exported as keel::<module>) and the `keel` interface target (keel::keel),
# the headers under include/ with their src/-relative paths (plus the
# umbrella include/keel/keel.h), and a package config so that a game team's
# project only needs
#
#   find_package(keel REQUIRED)
#   target_link_libraries(app PRIVATE keel::keel)
#   #include <keel/keel.h>

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KEEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/keel CACHE STRING
    "Where the keel package config is installed, relative to the prefix")

foreach(t IN LISTS KEEL_MODULES)
  string(REGEX REPLACE "^keel_" "" _export_name ${t})
  set_target_properties(${t} PROPERTIES EXPORT_NAME ${_export_name})
endforeach()
set_target_properties(keel PROPERTIES EXPORT_NAME keel)

install(TARGETS keel ${KEEL_MODULES}
  EXPORT keelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Headers keep their place below src/; tests and test helpers stay behind.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h"
  PATTERN "testing" EXCLUDE
  PATTERN "*_test.h" EXCLUDE)

install(EXPORT keelTargets
  NAMESPACE keel::
  FILE keelTargets.cmake
  DESTINATION ${KEEL_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/keelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/keelConfig.cmake
  INSTALL_DESTINATION ${KEEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/keelConfig.cmake ${PROJECT_BINARY_DIR}/keelConfigVersion.cmake
  DESTINATION ${KEEL_INSTALL_CMAKEDIR})

# The bare service (no API module registered), for operators who deploy it as is.
if(TARGET keel_service)
  install(TARGETS keel_service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
