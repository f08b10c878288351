# The keel library: every .cpp below src/ except tests, fuzz targets, the
# entry (src/main.cpp) and the shared test helpers (src/testing/).
file(GLOB_RECURSE _keel_all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
set(KEEL_SOURCES)
foreach(f IN LISTS _keel_all)
  if(f MATCHES "_test\\.cpp$" OR f MATCHES "/fuzz_[^/]*\\.cpp$" OR f MATCHES "/src/testing/"
     OR f STREQUAL "${PROJECT_SOURCE_DIR}/src/main.cpp")
    continue()
  endif()
  list(APPEND KEEL_SOURCES ${f})
endforeach()

add_library(keel STATIC ${KEEL_SOURCES})
add_library(keel::keel ALIAS keel)
target_include_directories(keel PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
  $<INSTALL_INTERFACE:include>)
target_compile_options(keel PRIVATE -Wall -Wextra)
# Asio and Beast are compiled once, into the library (see webServer/asio_impl.cpp).
target_compile_definitions(keel PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_STACKTRACE_USE_BACKTRACE)
target_link_libraries(keel PUBLIC
  Boost::headers Boost::json Boost::stacktrace_backtrace
  EXPAT::EXPAT ZLIB::ZLIB PkgConfig::LIBARCHIVE PkgConfig::PROFILER
  Threads::Threads ${CMAKE_DL_LIBS})

if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  add_executable(keel_service ${PROJECT_SOURCE_DIR}/src/main.cpp)
  set_target_properties(keel_service PROPERTIES OUTPUT_NAME keel)
  target_link_libraries(keel_service PRIVATE keel)
endif()
