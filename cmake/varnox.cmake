# varnox_package(<name> [RECURSE] [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Builds src/<name>/ as the library target vx_<name> (alias varnox::<name>) from every .cpp
# that is not a test, benchmark, fuzz target or program (with RECURSE, also those of the
# package's sub-folders, for a package grouped into parts); *_test.cpp become one GoogleTest
# binary <name>_test, *_bench.cpp one Google Benchmark binary <name>_bench, and *_fuzz.cpp
# one libFuzzer binary each (fuzz builds only). *_testing.cpp (test hooks that reach the
# package's state through its internal headers) become vx_<name>_testing, which <name>_test
# links and other test targets may name in their TEST_DEPS; the shipped program links none.
function(varnox_package name)
  cmake_parse_arguments(P "RECURSE" "" "DEPS;TEST_DEPS" ${ARGN})
  if(P_RECURSE)
    file(GLOB_RECURSE all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(lib_src)
  set(test_src)
  set(bench_src)
  set(fuzz_src)
  set(testing_src)
  foreach(f ${all_src})
    get_filename_component(base ${f} NAME_WE)
    if(base MATCHES "_testing$")
      list(APPEND testing_src ${f})
    elseif(base MATCHES "_test$")
      list(APPEND test_src ${f})
    elseif(base MATCHES "_bench$")
      list(APPEND bench_src ${f})
    elseif(base MATCHES "_fuzz$")
      list(APPEND fuzz_src ${f})
    elseif(base MATCHES "_main$")
      # programs are declared by the package itself
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()

  if(NOT lib_src)
    # a package that has only headers (or is still empty) still gets its library target
    set(lib_src ${CMAKE_CURRENT_BINARY_DIR}/vx_${name}_empty.cpp)
    file(WRITE ${lib_src} "")
  endif()
  add_library(vx_${name} STATIC ${lib_src})
  add_library(varnox::${name} ALIAS vx_${name})
  target_include_directories(vx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vx_${name} PUBLIC ${P_DEPS})
  if(testing_src)
    add_library(vx_${name}_testing STATIC ${testing_src})
    target_link_libraries(vx_${name}_testing PUBLIC vx_${name})
    list(PREPEND P_TEST_DEPS vx_${name}_testing)
  endif()

  if(VARNOX_TESTS AND test_src)
    add_executable(${name}_test ${test_src})
    target_link_libraries(${name}_test PRIVATE vx_${name} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      VARNOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VARNOX_BINARY_DIR="${CMAKE_BINARY_DIR}"
      VARNOX_STANDIN_DIR="${VARNOX_STANDIN_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VARNOX_BINARY_DIR=${CMAKE_BINARY_DIR}"
      ENVIRONMENT_MODIFICATION "VARNOX_STANDIN_DIR=set:${VARNOX_STANDIN_DIR}")
  endif()
  if(VARNOX_BENCH AND bench_src)
    add_executable(${name}_bench ${bench_src})
    target_link_libraries(${name}_bench PRIVATE vx_${name} ${P_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
  if(VARNOX_FUZZ)
    foreach(f ${fuzz_src})
      get_filename_component(base ${f} NAME_WE)
      add_executable(${base} ${f})
      target_link_libraries(${base} PRIVATE vx_${name} ${P_TEST_DEPS})
      target_link_options(${base} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY VARNOX_FUZZ_TARGETS ${base})
    endforeach()
  endif()
endfunction()
