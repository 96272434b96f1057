# Every layer is one static library made of the .cpp files of its folders, with its
# tests in a tests/ folder beside the code they test.

set(OSTREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
if(OSTREL_WERROR)
  list(APPEND OSTREL_WARNINGS -Werror)
endif()

function(ostrel_apply_options target)
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
  if(OSTREL_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=${OSTREL_SANITIZE} -fno-omit-frame-pointer
                                            -fno-sanitize-recover=all)
    target_link_options(${target} PUBLIC -fsanitize=${OSTREL_SANITIZE})
  endif()
endfunction()

# ostrel_add_layer(name DIRS folder... DEPS target...)
# The sources are the .cpp files directly inside the given folders (not their tests/).
function(ostrel_add_layer name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS L_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A layer whose folders hold only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  ostrel_apply_options(${name})
  ostrel_add_layer_link_check(${name})
endfunction()

# ostrel_add_layer_link_check(layer)
# A static library links even when its code calls a layer that is not among its DEPS; the
# program that finally links everything hides that. So every layer is also linked whole,
# with nothing but its DEPS and an empty main, into <layer>_link_check: a call into a
# layer above it, or into one it does not name, fails the build there. Not in fuzz builds,
# whose instrumentation needs the fuzzer's own main.
function(ostrel_add_layer_link_check name)
  if(OSTREL_FUZZ)
    return()
  endif()
  set(main ${PROJECT_BINARY_DIR}/layer_link_check_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(${name}_link_check ${main})
  target_link_libraries(${name}_link_check PRIVATE -Wl,--whole-archive ${name}
                                                   -Wl,--no-whole-archive)
  ostrel_apply_options(${name}_link_check)
endfunction()

# ostrel_add_layer_tests(layer DIRS folder...)
# One test executable per layer, made of the .cpp files in each folder's tests/;
# every test is time-boxed so a hang fails instead of stalling CI.
function(ostrel_add_layer_tests layer)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "DIRS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS T_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/tests/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "Bench[^/]*\\.cpp$")
  if(NOT sources)
    return()
  endif()
  add_executable(${layer}_tests ${sources})
  target_link_libraries(${layer}_tests PRIVATE ${layer} ostrel_testsupport GTest::gtest_main)
  ostrel_apply_options(${layer}_tests)
  # For the few tests that must know it (see their comments).
  if(OSTREL_SANITIZE MATCHES "undefined")
    target_compile_definitions(${layer}_tests PRIVATE OSTREL_SANITIZE_UNDEFINED)
  endif()
  gtest_discover_tests(${layer}_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 60)
endfunction()

# ostrel_add_layer_benchmarks(layer DIRS folder...)
# Benchmarks are the tests/*Bench*.cpp files; they are built, never run by ctest.
function(ostrel_add_layer_benchmarks layer)
  if(NOT OSTREL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "DIRS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS B_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/tests/*Bench*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${layer}_bench ${sources})
  target_link_libraries(${layer}_bench PRIVATE ${layer} ostrel_testsupport benchmark::benchmark_main)
  ostrel_apply_options(${layer}_bench)
endfunction()
