# One static library per source folder: every .cpp in the folder (not below it
# unless listed), public headers reachable as "folder/header.hpp" from src/.
function(talvenora_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES_GLOB" ${ARGN})
  if(NOT M_SOURCES_GLOB)
    set(M_SOURCES_GLOB *.cpp)
  endif()
  set(srcs)
  foreach(g IN LISTS M_SOURCES_GLOB)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${g})
    list(APPEND srcs ${found})
  endforeach()
  add_library(talvenora_${name} STATIC ${srcs})
  target_include_directories(talvenora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(talvenora_${name} PUBLIC ${M_DEPS})
endfunction()

# One test program per folder of tests/: every .cpp in it, run through CTest.
function(talvenora_test folder)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target test_${folder})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${T_DEPS} talvenora_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  talvenora_test_cost(${folder} cost)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "TALVENORA_KEYRING_MEMORY=1" COST ${cost})
endfunction()

# CTest starts tests in falling order of cost. A fresh checkout has no timings
# yet, so the programs that hold the longest tests (whole bodies at their size
# limits, several real processes), and test_lan_net's tests that run several
# cores (lan_net_processes), are named here and start first; otherwise
# a two-minute sanitizer test may start last and run alone at the end.
function(talvenora_test_cost folder out)
  set(costs app=100 lan_net_processes=100 dental=90 lan_net=80 documents=70 db=60 platform=50 patients=40 lan_data=30 chat=20)
  set(cost 1)
  foreach(entry IN LISTS costs)
    if(entry MATCHES "^${folder}=([0-9]+)$")
      set(cost ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()
