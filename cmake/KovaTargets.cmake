# kova_library(NAME SOURCES ... DEPS ...): one static library per subsystem.
function(kova_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KOVA_WARNING_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kova_test(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable per library.
function(kova_test name)
  if(NOT KOVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOVA_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kova_testing GTest::gmock GTest::gtest_main)
  # Suites whose name starts with "Slow" get the label "slow", which the default test presets
  # leave out.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-Slow*"
    PROPERTIES LABELS "${ARG_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "Slow*"
    PROPERTIES LABELS "slow;${ARG_LABELS}")
endfunction()

# kova_glob_sources(OUT_SOURCES OUT_TESTS DIR...): the .cc files of the given directories,
# split into library sources and *_test.cc files. Used where several people add files to one
# library at once.
function(kova_glob_sources out_sources out_tests)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cc)
    list(APPEND all ${found})
  endforeach()
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  list(FILTER all EXCLUDE REGEX "_test\\.cc$")
  set(${out_sources} ${all} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()
