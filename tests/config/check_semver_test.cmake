# The configure step's version check (cmake/check_semver.cmake) on versions
# semver.org 2.0.0 accepts and on ones it does not, in this one process;
# then the check run alone, as the configure step's message shows it.
#   cmake -DCHECK=<path of check_semver.cmake> -P check_semver_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CHECK})
set(good
  0.0.0 1.0.0 1.2.3 10.20.30 1.2.3-0 1.2.3-rc.1 1.0.0-alpha.beta.1 1.0.0-0A.is.legal 1.2.3-x-y-z.--
  1.0.0-0a 1.0.0-alpha0.valid 999999999999999999.0.0)
set(bad
  01.2.3 1.02.3 1.2.03 00.0.0 1.2.3-01 1.2.3-rc.007 1.2.3- 1.2.3-a..b 1.2.3-.a 1.2.3-a. 1.2.3-a_b 1.2.3-é
  1.2.3+build 1.2.3-rc.1+build 1.2 1 v1.2.3 1.2.3.4 a.b.c -1.2.3 1.2.-3 " 1.2.3" "1.2.3\n")
set(failures "")
foreach(v IN LISTS good bad)
  agent_semver_error("${v}" err)
  if(v IN_LIST good)
    if(err)
      string(APPEND failures "refused the good version '${v}': ${err}\n")
    endif()
  elseif(NOT err)
    string(APPEND failures "accepted the bad version '${v}'\n")
  elseif(NOT err MATCHES "^AGENT_SEMVER must be a semantic version")
    string(APPEND failures "refused '${v}' with: ${err}\n")
  endif()
endforeach()
agent_semver_error("" err)
if(NOT err)
  string(APPEND failures "accepted the empty version\n")
endif()

# Alone: a refused version fails the run and names the version.
execute_process(COMMAND ${CMAKE_COMMAND} -DAGENT_SEMVER=1.2.3-01 -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE out)
string(FIND "${out}" "'1.2.3-01'" named)
if(rc EQUAL 0 OR named EQUAL -1)
  string(APPEND failures "run alone, 1.2.3-01: status ${rc}, ${out}\n")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DAGENT_SEMVER=1.2.3-rc.1 -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  string(APPEND failures "run alone, 1.2.3-rc.1: status ${rc}, ${out}\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
