# Each module folder below src/ has a CMakeLists.txt that calls keel_module();
# the module becomes the static library keel_<name> with the alias
# keel::<name>, built from the .cpp files of its own folder (not its
# subfolders) except tests and fuzz targets. Its tests are its *_test.cpp.
# `keel` links every module.
#
# Layers, bottom to top: baseutil, framework, common, entry. A module's
# layer is the first folder of its path below src/ (LAYER may name it, and
# must then agree); a module may depend on modules of its own layer and of
# the layers below. A dependency that climbs stops the configuration
# (checked once every module is known). scripts/check-layers applies the
# same rule to #include lines.

set(KEEL_MODULES "" CACHE INTERNAL "")
set(KEEL_LAYERS baseutil framework common entry)

# The warnings of every target the project compiles (libraries, tests,
# benchmarks, fuzz targets, executables), linked privately so that a game
# team's build that uses keel is left alone. -Wshadow and the others beyond
# -Wall -Wextra each catch a fault class seen in code like ours: a local
# hiding a member or an outer variable, a base without a virtual
# destructor, an overload hidden by an override, a format string that is
# not a literal, a cast that drops const, an if/else-if chain testing the
# same condition twice, && where || was meant.
set(_keel_tsan OFF)
if(KEEL_SANITIZE MATCHES "(^|,)thread(,|$)")
  set(_keel_tsan ON)
endif()
add_library(keel_warnings INTERFACE)
target_compile_options(keel_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2 -Wcast-qual>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wduplicated-cond -Wlogical-op>
  $<$<BOOL:${KEEL_WERROR}>:-Werror>
  # Two GCC 12 warnings about code inlined from library headers stay
  # warnings. maybe-uninitialized: a moved std::variant holding a string
  # (the XPath query values) and, under AddressSanitizer, the std::function
  # of a moved std::regex automaton state are reported as maybe
  # uninitialised (false positives). tsan: under ThreadSanitizer GCC notes
  # that TSan does not model std::atomic_thread_fence, which Boost.Asio's
  # handler calls use (std_fenced_block); keel itself uses no fence.
  $<$<AND:$<BOOL:${KEEL_WERROR}>,$<CXX_COMPILER_ID:GNU>>:-Wno-error=maybe-uninitialized>
  $<$<AND:$<BOOL:${KEEL_WERROR}>,$<CXX_COMPILER_ID:GNU>,$<BOOL:${_keel_tsan}>>:-Wno-error=tsan>)

function(keel_module name)
  cmake_parse_arguments(KM "" "LAYER" "DEPS" ${ARGN})
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" _folder_layer "${_rel}")
  if(NOT KM_LAYER)
    set(KM_LAYER ${_folder_layer})
  endif()
  if(NOT KM_LAYER IN_LIST KEEL_LAYERS)
    message(FATAL_ERROR "keel_module(${name}): unknown layer '${KM_LAYER}' (one of ${KEEL_LAYERS})")
  endif()
  if(_folder_layer IN_LIST KEEL_LAYERS AND NOT KM_LAYER STREQUAL _folder_layer)
    message(FATAL_ERROR "keel_module(${name}): LAYER ${KM_LAYER} but the module sits below src/${_folder_layer}")
  endif()
  set_property(GLOBAL PROPERTY KEEL_LAYER_${name} ${KM_LAYER})
  set_property(GLOBAL PROPERTY KEEL_DEPS_${name} ${KM_DEPS})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "(_test\\.cpp|/fuzz_[^/]*\\.cpp)$")
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(_srcs)
    add_library(keel_${name} STATIC ${_srcs})
    set(_vis PUBLIC)
  else()
    add_library(keel_${name} INTERFACE)
    set(_vis INTERFACE)
  endif()
  add_library(keel::${name} ALIAS keel_${name})
  # Installed headers sit below include/keel/ (see KeelInstall.cmake); the
  # language level is part of the interface, so a consumer that sets no
  # CMAKE_CXX_STANDARD still compiles keel's headers as C++23.
  target_include_directories(keel_${name} ${_vis}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src> $<INSTALL_INTERFACE:include/keel>)
  target_compile_features(keel_${name} ${_vis} cxx_std_23)
  if(_srcs)
    target_link_libraries(keel_${name} PRIVATE $<BUILD_INTERFACE:keel_warnings>)
  endif()
  foreach(d IN LISTS KM_DEPS)
    if(d MATCHES "::" OR TARGET ${d})
      target_link_libraries(keel_${name} ${_vis} ${d})
    else()
      target_link_libraries(keel_${name} ${_vis} keel_${d})
    endif()
  endforeach()
  set(KEEL_MODULES ${KEEL_MODULES} keel_${name} CACHE INTERNAL "")
  if(KEEL_BUILD_TESTS)
    foreach(t IN LISTS _tests)
      get_filename_component(tname ${t} NAME_WE)
      add_executable(${tname} ${t})
      target_link_libraries(${tname} PRIVATE keel_${name} keel_testing keel_warnings)
      gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endforeach()
  endif()
endfunction()

if(KEEL_BUILD_TESTS)
  file(GLOB _keel_testing CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/testing/*.cpp)
  add_library(keel_testing STATIC ${_keel_testing})
  target_include_directories(keel_testing PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(keel_testing PUBLIC GTest::gtest GTest::gmock PRIVATE keel_warnings)
  target_compile_definitions(keel_testing PUBLIC
    KEEL_BINARY_DIR="${CMAKE_BINARY_DIR}" KEEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The HTTP server over an in-memory stream, for the framing tests and the
# fuzz targets; the service itself never links it.
if(KEEL_BUILD_TESTS OR KEEL_FUZZ)
  add_library(keel_httpServerTesting STATIC ${PROJECT_SOURCE_DIR}/src/testing/httpServer/serveBytes.cpp)
  target_include_directories(keel_httpServerTesting PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(keel_httpServerTesting PUBLIC keel_webServerInternal PRIVATE keel_warnings)
endif()

# Every module folder, each with its own binary folder (modules nest, as
# xmlUtil/xpath does, without including each other).
file(GLOB_RECURSE _keel_module_lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*/CMakeLists.txt)
foreach(f IN LISTS _keel_module_lists)
  get_filename_component(dir ${f} DIRECTORY)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
  add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/modules/${rel})
endforeach()

# No module depends on a module of a higher layer.
function(keel_check_layers)
  foreach(t IN LISTS KEEL_MODULES)
    string(REGEX REPLACE "^keel_" "" m ${t})
    get_property(_layer GLOBAL PROPERTY KEEL_LAYER_${m})
    get_property(_deps GLOBAL PROPERTY KEEL_DEPS_${m})
    list(FIND KEEL_LAYERS ${_layer} _own)
    foreach(d IN LISTS _deps)
      get_property(_dep_layer GLOBAL PROPERTY KEEL_LAYER_${d})
      if(NOT _dep_layer)
        continue()  # not a module of ours (Boost::json, Threads::Threads ...)
      endif()
      list(FIND KEEL_LAYERS ${_dep_layer} _theirs)
      if(_theirs GREATER _own)
        message(FATAL_ERROR "keel_module(${m}): depends on ${d}, which sits in ${_dep_layer}, "
                            "a layer above ${_layer}")
      endif()
    endforeach()
  endforeach()
endfunction()
keel_check_layers()

add_library(keel INTERFACE)
add_library(keel::keel ALIAS keel)
target_link_libraries(keel INTERFACE ${KEEL_MODULES})
target_compile_features(keel INTERFACE cxx_std_23)

if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  add_executable(keel_service ${PROJECT_SOURCE_DIR}/src/main.cpp)
  set_target_properties(keel_service PROPERTIES OUTPUT_NAME keel)
  target_link_libraries(keel_service PRIVATE keel keel_warnings)
endif()
