# End-to-end tests (tests/e2e/*_test.cpp) start the real executables; each
# becomes its own GoogleTest executable that depends on them.
file(GLOB_RECURSE _keel_e2e CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
foreach(t IN LISTS _keel_e2e)
  get_filename_component(name ${t} NAME_WE)
  add_executable(${name} ${t})
  target_link_libraries(${name} PRIVATE keel keel_testing keel_warnings)
  foreach(bin keel_service keel-demo keel-player)
    if(TARGET ${bin})
      add_dependencies(${name} ${bin})
    endif()
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endforeach()

# The include rule of the layers: the tree keeps it, and the check refuses a
# small tree whose bottom layer includes the layer above.
add_test(NAME check_layers COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers ${PROJECT_SOURCE_DIR})
add_test(NAME check_layers_refuses_a_climbing_include
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers ${PROJECT_SOURCE_DIR}/tests/layers/climbing)
set_tests_properties(check_layers_refuses_a_climbing_include PROPERTIES PASS_REGULAR_EXPRESSION
  "src/baseutil/low/low.h:5: includes \"common/high/high.h\", a layer above baseutil")
