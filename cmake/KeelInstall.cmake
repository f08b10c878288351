# `cmake --install` and the Debian packages.
#
# Two install components:
#   dev      every keel_<module> static library (exported as keel::<module>)
#            and the `keel` interface target (keel::keel), the headers below
#            include/keel/ with their src/-relative paths (so <keel/keel.h>
#            is include/keel/keel/keel.h), and the CMake package, so that a
#            game team's project only needs
#
#              find_package(keel REQUIRED)
#              target_link_libraries(app PRIVATE keel::keel)
#              #include <keel/keel.h>
#
#   runtime  the service binaries, the systemd unit and a default config.xml.
#
# `scripts/package` builds the Debian packages keel (runtime) and keel-dev
# (dev) with CPack.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KEEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/keel CACHE STRING
    "Where the keel package config is installed, relative to the prefix")
set(KEEL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/keel)

foreach(t IN LISTS KEEL_MODULES)
  string(REGEX REPLACE "^keel_" "" _export_name ${t})
  set_target_properties(${t} PROPERTIES EXPORT_NAME ${_export_name})
endforeach()
set_target_properties(keel PROPERTIES EXPORT_NAME keel)

# The service binaries that this build defines.
set(_keel_programs "")
foreach(t keel_service keel-demo keel-player)
  if(TARGET ${t})
    list(APPEND _keel_programs ${t})
  endif()
endforeach()

# An install from a build folder where only some targets were built (scripts/run
# builds keel-demo alone) stops before copying anything and names what to build.
set(_keel_built_files "")
foreach(t IN LISTS KEEL_MODULES _keel_programs)
  get_target_property(_type ${t} TYPE)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND _keel_built_files "$<TARGET_FILE:${t}>")
  endif()
endforeach()
install(CODE "
  set(_missing \"\")
  foreach(f IN ITEMS ${_keel_built_files})
    if(NOT EXISTS \"\${f}\")
      list(APPEND _missing \"\${f}\")
    endif()
  endforeach()
  if(_missing)
    list(LENGTH _missing _n)
    list(GET _missing 0 _first)
    message(FATAL_ERROR \"keel: \${_n} file(s) to install are not built yet (first: \${_first}). \"
      \"Build everything first: cmake --build ${CMAKE_BINARY_DIR}\")
  endif()
" ALL_COMPONENTS)

# ---- dev ---------------------------------------------------------------------
install(TARGETS keel ${KEEL_MODULES}
  EXPORT keelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${KEEL_INSTALL_INCLUDEDIR})

# Headers keep their place below src/; tests and test helpers stay behind.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/
  DESTINATION ${KEEL_INSTALL_INCLUDEDIR}
  COMPONENT dev
  FILES_MATCHING PATTERN "*.h"
  PATTERN "testing" EXCLUDE
  PATTERN "*_test.h" EXCLUDE)

install(EXPORT keelTargets
  NAMESPACE keel::
  FILE keelTargets.cmake
  DESTINATION ${KEEL_INSTALL_CMAKEDIR}
  COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/keelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/keelConfig.cmake
  INSTALL_DESTINATION ${KEEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/keelConfig.cmake ${PROJECT_BINARY_DIR}/keelConfigVersion.cmake
  DESTINATION ${KEEL_INSTALL_CMAKEDIR}
  COMPONENT dev)

# ---- runtime -----------------------------------------------------------------
if(_keel_programs)
  install(TARGETS ${_keel_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# The unit of deploy/ runs /opt/keel/bin/keel in /srv/keel (the manual recipe
# of docs/operations.md); the installed one runs this prefix's binary in
# /var/lib/keel, where the package's set-up links config.xml and LOG.
file(READ ${PROJECT_SOURCE_DIR}/deploy/keel.service _unit)
string(REPLACE "/opt/keel/bin/keel" "${CMAKE_INSTALL_FULL_BINDIR}/keel" _unit "${_unit}")
string(REPLACE "WorkingDirectory=/srv/keel" "WorkingDirectory=/var/lib/keel" _unit "${_unit}")
string(REPLACE "file:///opt/keel/docs/operations.md" "file://${CMAKE_INSTALL_FULL_DOCDIR}/operations.md" _unit "${_unit}")
file(WRITE ${PROJECT_BINARY_DIR}/deploy/keel.service "${_unit}")
set(KEEL_INSTALL_UNITDIR lib/systemd/system CACHE STRING "Where the systemd unit is installed")
install(FILES ${PROJECT_BINARY_DIR}/deploy/keel.service DESTINATION ${KEEL_INSTALL_UNITDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/config.xml DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/keel COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/config.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# ---- packages ----------------------------------------------------------------
set(CPACK_PACKAGE_NAME keel)
set(CPACK_PACKAGE_VENDOR "keel")
set(CPACK_PACKAGE_CONTACT "keel maintainers <keel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back-office HTTP service for online games")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME keel)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "keel back-office HTTP service\n The service binaries (keel, and the keel-demo and keel-player examples),\n a systemd unit and a default /etc/keel/config.xml.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME keel-dev)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "keel library for game modules\n Headers below /usr/include/keel, the static libraries and the CMake\n package (find_package(keel)) for building API modules on keel.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libboost1.81-dev, libboost-json1.81-dev, libboost-stacktrace1.81-dev, libexpat1-dev, zlib1g-dev, libarchive-dev, libgoogle-perftools-dev, libmariadb-dev, libhiredis-dev, liburing-dev, pkgconf")
include(CPack)
