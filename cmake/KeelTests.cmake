# Every <module>_test.cpp below src/ and every test below tests/e2e/ becomes
# its own GoogleTest executable, linked with the shared test main.
file(GLOB_RECURSE _keel_tests CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*_test.cpp ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
file(GLOB _keel_testing CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/testing/*.cpp)

add_library(keel_testing STATIC ${_keel_testing})
target_link_libraries(keel_testing PUBLIC keel GTest::gtest GTest::gmock)
target_compile_definitions(keel_testing PUBLIC
  KEEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
  KEEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

foreach(t IN LISTS _keel_tests)
  get_filename_component(name ${t} NAME_WE)
  add_executable(${name} ${t})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE keel_testing)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endforeach()

# End-to-end tests start the real executables: build those first.
foreach(t IN LISTS _keel_tests)
  if(t MATCHES "/tests/e2e/")
    get_filename_component(name ${t} NAME_WE)
    foreach(bin keel_service keel-demo)
      if(TARGET ${bin})
        add_dependencies(${name} ${bin})
      endif()
    endforeach()
  endif()
endforeach()
