# Helpers shared by every component's CMakeLists.txt.

# agent_library(<name> SOURCES ... [DEPS ...])
# Makes the static library agent_<name>; includes resolve from src/.
function(agent_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(agent_${name} STATIC ${A_SOURCES})
  target_include_directories(agent_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(agent_${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# The tests' own code drops UBSan's null and alignment checks: at -O0 they
# cost a third of a test file's compile time, and a null dereference there
# still faults under ASan. The code under test keeps every check.
function(agent_test_sanitize_options target)
  # Every test and the shared precompiled header compile with -pthread (some
  # dependencies' flags bring it): it defines _REENTRANT, and GCC refuses a
  # precompiled header built without the macros of the file that includes it.
  target_compile_options(${target} PRIVATE -pthread)
  if(AGENT_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
  endif()
endfunction()

# One precompiled header of the heavy third-party headers, shared by every
# test binary: most of a test's compile time is GoogleTest and nlohmann.
function(agent_test_pch_target)
  if(AGENT_TEST_PCH AND NOT TARGET agent_test_pch)
    add_library(agent_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/pch.cc)
    agent_test_sanitize_options(agent_test_pch)
    target_link_libraries(agent_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
    target_precompile_headers(agent_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
      <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional>
      <set> <string> <string_view> <thread> <unordered_map> <vector>)
  endif()
endfunction()

# agent_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
# Builds a GoogleTest binary and registers each test case with CTest.
function(agent_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  agent_test_sanitize_options(${name})
  if(AGENT_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM agent_test_pch)
  endif()
  set(props)
  if(A_LABELS)
    # One label per test: the discovery script splits a list of labels into
    # further property names.
    list(LENGTH A_LABELS n_labels)
    if(n_labels GREATER 1)
      message(FATAL_ERROR "agent_test(${name}): give one label, not ${A_LABELS}")
    endif()
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_RESOURCE_LOCK OR "slow" IN_LIST A_LABELS)
    # Long or one-at-a-time tests start first (ctest runs higher costs
    # first), so their chain overlaps the rest instead of trailing it.
    list(APPEND props COST 100)
  endif()
  if("concurrency" IN_LIST A_LABELS)
    # The ThreadSanitizer run builds only these.
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${name})
  endif()
  if("e2e" IN_LIST A_LABELS)
    # The agent executable end to end: run once, against the optimised build.
    if(NOT TARGET e2e_tests)
      add_custom_target(e2e_tests)
    endif()
    add_dependencies(e2e_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props} TIMEOUT 300)
endfunction()

# agent_fuzz(<name> SOURCES ... [DEPS ...])
# A libFuzzer target, made only in the fuzz build (clang, -DAGENT_FUZZ=ON);
# scripts/test.sh lists the targets it runs.
function(agent_fuzz name)
  if(NOT (AGENT_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# agent_bench(<name> SOURCES ... [DEPS ...])
function(agent_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  if(NOT TARGET benches)
    add_custom_target(benches)
  endif()
  add_dependencies(benches ${name})
endfunction()

# Adds every immediate subdirectory of the current source dir that has a CMakeLists.txt,
# so components land without touching a shared list.
function(agent_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
