# Script mode, run after a test program is linked: lists its tests and writes
# one CTest test per test suite (`Suite.*` in one process) into OUT.
# Inputs: EXE, WORKDIR, OUT, FILTER (gtest filter, may be empty) and PROPS
# (the tests' properties, with "|" standing for the list separator).
if(FILTER STREQUAL "")
  set(FILTER "*")
endif()
execute_process(COMMAND "${EXE}" --gtest_list_tests "--gtest_filter=${FILTER}"
                WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${result}):\n${listing}")
endif()
string(REPLACE "|" ";" props "${PROPS}")
set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends with its dot; typed and
  # value-parameterised suites add a comment after it.
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]")
    foreach(p IN LISTS props)
      string(APPEND script " [==[${p}]==]")
    endforeach()
    string(APPEND script ")\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
