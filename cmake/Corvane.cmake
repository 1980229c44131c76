# One library per source folder, with its tests and benchmarks beside it.
#
# corvane_folder(NAME name [LIBRARY other] [DEPS lib...] [TEST_DEPS lib...]
#                [UNSANITIZED_TESTS Suite.Test...])
#   Library corvane_<name> from every *.cpp of the folder except *_test.cpp,
#   *_bench.cpp and main.cpp; test executable <name>_test from the *_test.cpp
#   files (registered with CTest); benchmark executable <name>_bench from the
#   *_bench.cpp files when benchmarks are enabled. Both executables also link
#   TEST_DEPS. With LIBRARY the folder makes no library of its own: its code
#   joins corvane_<other>, made before, and its DEPS are that library's.
#   UNSANITIZED_TESTS names the tests that only an optimised build without
#   sanitizers can run (they skip themselves elsewhere): they carry the CTest
#   label "unsanitized", and the target unsanitized_tests builds every test
#   executable that holds one, for scripts/test to run them there.
#   Each test executable is listed, with its folder and those tests, for
#   corvane_write_test_list.
function(corvane_folder)
  cmake_parse_arguments(ARG "" "NAME;LIBRARY" "DEPS;TEST_DEPS;UNSANITIZED_TESTS" ${ARGN})
  set(lib corvane_${ARG_NAME})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  foreach(src IN LISTS all_sources)
    get_filename_component(stem ${src} NAME_WE)
    if(stem MATCHES "_test$")
      list(APPEND test_sources ${src})
    elseif(stem MATCHES "_bench$")
      list(APPEND bench_sources ${src})
    elseif(NOT stem STREQUAL "main")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(ARG_LIBRARY)
    set(lib corvane_${ARG_LIBRARY})
    if(lib_sources)
      target_sources(${lib} PRIVATE ${lib_sources})
    endif()
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  elseif(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    # A folder of headers only.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()

  if(CORVANE_TESTS AND test_sources)
    set(test_exe ${ARG_NAME}_test)
    list(JOIN ARG_UNSANITIZED_TESTS ":" unsanitized_list)
    set_property(GLOBAL APPEND PROPERTY CORVANE_TEST_EXECUTABLES
                 "${test_exe}\t${CMAKE_CURRENT_SOURCE_DIR}\t${unsanitized_list}")
    add_executable(${test_exe} ${test_sources})
    set_target_properties(${test_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    target_link_libraries(${test_exe} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    if(ARG_UNSANITIZED_TESTS)
      list(JOIN ARG_UNSANITIZED_TESTS ":" unsanitized)
      gtest_discover_tests(${test_exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${unsanitized}"
                           PROPERTIES TIMEOUT ${CORVANE_TEST_TIMEOUT})
      gtest_discover_tests(${test_exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "${unsanitized}"
                           PROPERTIES TIMEOUT ${CORVANE_TEST_TIMEOUT} LABELS unsanitized)
      if(NOT TARGET unsanitized_tests)
        add_custom_target(unsanitized_tests)
      endif()
      add_dependencies(unsanitized_tests ${test_exe})
    else()
      gtest_discover_tests(${test_exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${CORVANE_TEST_TIMEOUT})
    endif()
  endif()

  if(CORVANE_BENCHMARKS AND bench_sources)
    set(bench_exe ${ARG_NAME}_bench)
    add_executable(${bench_exe} ${bench_sources})
    set_target_properties(${bench_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${bench_exe} PRIVATE ${lib} ${ARG_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# Writes test_executables.txt in the build tree, a line per test executable:
# target, source folder, and its "unsanitized" tests joined by ':', separated
# by tabs. scripts/test reads it to build, for a filter, only the executables
# that hold the tests it selects, before any test name is known to CTest.
function(corvane_write_test_list)
  get_property(entries GLOBAL PROPERTY CORVANE_TEST_EXECUTABLES)
  list(JOIN entries "\n" text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_executables.txt CONTENT "${text}\n")
endfunction()
