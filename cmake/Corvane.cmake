# One library per source folder, with its tests and benchmarks beside it.
#
# corvane_folder(NAME name [DEPS lib...])
#   Library corvane_<name> from every *.cpp of the folder except *_test.cpp,
#   *_bench.cpp and main.cpp; test executable <name>_test from the *_test.cpp
#   files (registered with CTest); benchmark executable <name>_bench from the
#   *_bench.cpp files when benchmarks are enabled.
function(corvane_folder)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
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

  if(lib_sources)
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
    add_executable(${test_exe} ${test_sources})
    set_target_properties(${test_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    target_link_libraries(${test_exe} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${test_exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()

  if(CORVANE_BENCHMARKS AND bench_sources)
    set(bench_exe ${ARG_NAME}_bench)
    add_executable(${bench_exe} ${bench_sources})
    set_target_properties(${bench_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${bench_exe} PRIVATE ${lib} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
