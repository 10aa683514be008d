# cmake -D CONFIG=file -P gtest-shards.cmake: run after a test program links. Lists the program's
# cases and writes the CTest file that runs them. The cases share a few processes (shards) of about
# SHARD_MS of measured cost each (the times of COSTS, DEFAULT_MS for a case it does not name), so
# that a sanitized program's start and its leak check at exit are paid once a shard. A case that
# costs SHARD_MS or more, or whose name matches one of ALONE (regular expressions), keeps an entry
# of its own named after it. With TAM_TEST_CASES set in the environment, ctest has one entry per
# case instead (`TAM_TEST_CASES=1 ctest --preset asan -R Suite.Case`).
#
# CONFIG sets TARGET, EXECUTABLE, EXECUTOR (a list), WORKING_DIR, PREFIX, LABELS, COSTS, ALONE,
# SHARD_MS, DEFAULT_MS, TIMEOUT and CTEST_FILE.
include(${CONFIG})

execute_process(COMMAND ${EXECUTOR} ${EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIR} TIMEOUT ${TIMEOUT}
  OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${output}")
endif()

# Milliseconds of each case that COSTS names ("name runs seconds" per line, as ctest keeps them).
if(EXISTS ${COSTS})
  file(STRINGS ${COSTS} lines REGEX "^[^ ]+ [0-9]+ [0-9.]+$")
  foreach(line ${lines})
    string(REGEX REPLACE "^([^ ]+) [0-9]+ ([0-9]+)\\.?([0-9]*)$" "\\1;\\2;\\3" parts "${line}")
    list(GET parts 0 name)
    list(GET parts 1 whole)
    list(GET parts 2 fraction)
    string(SUBSTRING "${fraction}000" 0 3 fraction)
    math(EXPR ms "${whole} * 1000 + 1${fraction} - 1000")
    set("cost_${name}" ${ms})
  endforeach()
endif()

# Arguments of add_test and set_tests_properties: each one bracketed, so no character in a case
# name means anything to CTest.
function(quoted out)
  set(text "")
  foreach(arg ${ARGN})
    string(APPEND text " [==[${arg}]==]")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

quoted(command ${EXECUTOR} ${EXECUTABLE})
set(common "WORKING_DIRECTORY [==[${WORKING_DIR}]==]")
if(LABELS)
  string(APPEND common " LABELS [==[${LABELS}]==]")
endif()

# entry(VARIABLE NAME FILTER MS [PROPERTIES...]) appends one CTest entry to VARIABLE, its cost in seconds.
function(entry variable name filter ms)
  math(EXPR whole "${ms} / 1000")
  math(EXPR fraction "1000 + ${ms} % 1000")
  string(SUBSTRING ${fraction} 1 3 fraction)
  string(JOIN " " properties ${ARGN})
  set(${variable} "${${variable}}  add_test([==[${name}]==]${command} [==[--gtest_filter=${filter}]==]\
 --gtest_also_run_disabled_tests)\n\
  set_tests_properties([==[${name}]==] PROPERTIES ${common} COST ${whole}.${fraction} ${properties})\n" PARENT_SCOPE)
endfunction()

# Every case of the program, as "suite.case" (parameter comments dropped).
set(cases "")
# Only the comments after a name hold these; they would split or join lines.
string(REGEX REPLACE "[][;]" "" output "${output}")
string(REPLACE "\n" ";" output "${output}")
foreach(line ${output})
  if(line MATCHES "^  ")
    string(REGEX REPLACE " *#.*$" "" test "${line}")
    string(STRIP "${test}" test)
    list(APPEND cases "${suite}.${test}")
  elseif(line MATCHES "^[^ ].*\\.( *#.*)?$")
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
  endif()
endforeach()

set(skipped "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
set(one_each "")
set(alone "")
set(shards "")
set(shard "")
set(shard_ms 0)
foreach(case ${cases})
  set(name "${PREFIX}${case}")
  set(ms ${DEFAULT_MS})
  if(DEFINED "cost_${name}")
    set(ms ${cost_${name}})
  endif()
  if(case MATCHES "(^|\\.)DISABLED_")
    entry(one_each "${name}" "${case}" ${ms} DISABLED TRUE)
    entry(alone "${name}" "${case}" ${ms} DISABLED TRUE)
    continue()
  endif()
  entry(one_each "${name}" "${case}" ${ms} ${skipped})
  set(by_itself OFF)
  if(ms GREATER_EQUAL SHARD_MS)
    set(by_itself ON)
  endif()
  foreach(pattern ${ALONE})
    if(name MATCHES "${pattern}")
      set(by_itself ON)
    endif()
  endforeach()
  if(by_itself)
    entry(alone "${name}" "${case}" ${ms} ${skipped})
    continue()
  endif()
  # A shard ends before the case that would take it further past SHARD_MS than it stays short of it.
  math(EXPR with "${shard_ms} + ${ms}")
  math(EXPR over "${with} - ${SHARD_MS}")
  math(EXPR short "${SHARD_MS} - ${shard_ms}")
  if(NOT shard STREQUAL "" AND over GREATER 0 AND over GREATER short)
    list(APPEND shards "${shard_ms}|${shard}")
    set(shard "")
    set(with ${ms})
  endif()
  if(NOT shard STREQUAL "")
    string(APPEND shard ":")
  endif()
  string(APPEND shard "${case}")
  set(shard_ms ${with})
endforeach()
if(NOT shard STREQUAL "")
  list(APPEND shards "${shard_ms}|${shard}")
endif()

# Shards are named PROGRAM:INDEX/COUNT; their cases run in the program's order.
set(sharded "")
set(index 0)
list(LENGTH shards count)
foreach(s ${shards})
  math(EXPR index "${index} + 1")
  string(REGEX REPLACE "\\|.*" "" ms "${s}")
  string(REGEX REPLACE "^[0-9]+\\|" "" filter "${s}")
  entry(sharded "${TARGET}:${index}/${count}" "${filter}" ${ms})
endforeach()

file(WRITE ${CTEST_FILE} "if(DEFINED ENV{TAM_TEST_CASES})\n${one_each}else()\n${alone}${sharded}endif()\n")
