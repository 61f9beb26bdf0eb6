# kova_library(NAME SOURCES ... DEPS ...): one static library per subsystem. A library made of
# several folders may start without SOURCES; each folder adds its files with target_sources.
function(kova_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KOVA_WARNING_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kova_test(NAME SOURCES ... DEPS ... [LABELS ...] [THREAD_TESTS filter] [THREAD_SOURCES ...]):
# one GoogleTest executable per library. THREAD_TESTS is a GoogleTest filter
# ("Suite.*:Other.Test") of the tests that start threads; they get the label "tsan", the subset
# the tsan preset runs. THREAD_SOURCES names the files (from the calling folder) that hold those
# tests, when they are a few of many: a ThreadSanitizer build then makes the executable of them
# alone, and kova_test_sources adds nothing to it, so that the sanitized build compiles only
# what the subset runs.
function(kova_test name)
  if(NOT KOVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "THREAD_TESTS" "SOURCES;DEPS;LABELS;THREAD_SOURCES" ${ARGN})
  if(ARG_THREAD_SOURCES AND KOVA_SANITIZE MATCHES "thread")
    add_executable(${name} ${ARG_THREAD_SOURCES})
    set_target_properties(${name} PROPERTIES KOVA_THREAD_SOURCES_ONLY ON)
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${KOVA_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kova_testing GTest::gmock GTest::gtest_main)
  # Suites whose name starts with "Slow" get the label "slow", which the default test presets
  # leave out.
  if(ARG_THREAD_TESTS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*-Slow*:${ARG_THREAD_TESTS}"
      PROPERTIES LABELS "${ARG_LABELS}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_THREAD_TESTS}-Slow*"
      PROPERTIES LABELS "tsan;${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-Slow*"
      PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "Slow*"
    PROPERTIES LABELS "slow;${ARG_LABELS}")
endfunction()

# kova_test_sources(NAME FILES...): adds the test files of the calling folder to a test
# executable made by kova_test in a parent folder; nothing when the tests are not built, or
# when the executable holds only its THREAD_SOURCES.
function(kova_test_sources name)
  if(KOVA_BUILD_TESTS)
    get_target_property(thread_sources_only ${name} KOVA_THREAD_SOURCES_ONLY)
    if(NOT thread_sources_only)
      target_sources(${name} PRIVATE ${ARGN})
    endif()
  endif()
endfunction()
