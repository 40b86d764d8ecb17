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
  talvenora_unity_library(talvenora_${name})
  talvenora_pch(talvenora_${name} core)
endfunction()

# The source libraries compile eight files to one, as the test programs below:
# most of a library file's cost is parsing the headers every file of the
# folder shares. So the helpers a file keeps to itself (static, or in an
# anonymous namespace) carry names that no other file of its library uses and
# that no file's `using namespace` brings in: two such helpers would otherwise
# meet in one batch and fail to compile or, with different parameters,
# silently become overloads of each other. The files
# that compile a library's own sources (Asio, Beast, Boost.JSON) stay alone:
# they are large, define the libraries' macros, and change with no release.
# So does clock.cpp: joined with others, GCC reports a false
# -Wmaybe-uninitialized inside the date library's parsing (as it does after
# the precompiled header). -Wsubobject-linkage is off as in the test programs
# (below), for the same reason.
set(TALVENORA_UNITY_ALONE src/core/boost_net.cpp src/core/boost_json.cpp src/core/clock.cpp)
function(talvenora_unity_library target)
  if(TALVENORA_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL talvenora_join [[${target}]])")
  endif()
endfunction()

# Joins a target's .cpp files eight to a file, in the order the target lists
# them once its folder's CMakeLists.txt is read whole (a folder may still
# take a file out, as src/app does with main.cpp, or add one). The joined files are written by the configure step (below the build
# folder) and include their sources by paths relative to themselves, never
# absolute ones: the compiler cache hashes a joined file's text, and CMake's
# own unity files name every source by its absolute path, so a clone of the
# project at another path (CI's) missed the cache on every joined file that a
# build elsewhere had filled. A file is written only when its text changes, so
# a second configure rebuilds nothing. Files left alone: those named in
# TALVENORA_UNITY_ALONE, those marked SKIP_UNITY_BUILD_INCLUSION, those
# with compile options or definitions of their own (a batch shares one
# command line), and generated ones (the build writes them after the joined
# file is compiled for the first time, unknown to its dependencies).
function(talvenora_join target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(joined_dir ${binary_dir}/joined/${target})
  set(batch)
  set(index 0)
  set(joined)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE full)
    cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    get_source_file_property(generated ${source} GENERATED)
    if(NOT full MATCHES "\\.cpp$" OR relative IN_LIST TALVENORA_UNITY_ALONE OR skip OR options OR definitions
       OR generated)
      continue()
    endif()
    list(APPEND batch ${full})
    list(LENGTH batch size)
    if(size EQUAL 8)
      talvenora_write_joined(${joined_dir} ${index} "${batch}" file)
      list(APPEND joined ${file})
      math(EXPR index "${index} + 1")
      set(batch)
    endif()
  endforeach()
  list(LENGTH batch size)
  if(size GREATER 1)
    talvenora_write_joined(${joined_dir} ${index} "${batch}" file)
    list(APPEND joined ${file})
  else()
    set(batch)
  endif()
  # Every source now compiled through a joined file stays listed (IDEs,
  # the dependency scan) but is not compiled on its own.
  target_sources(${target} PRIVATE ${joined})
  get_property(done TARGET ${target} PROPERTY TALVENORA_JOINED_SOURCES)
  set_source_files_properties(${done} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

function(talvenora_write_joined dir index batch out)
  set(text "// Written by the build (cmake/Talvenora.cmake): these files compile as one.\n")
  foreach(full IN LISTS batch)
    cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${dir} OUTPUT_VARIABLE from_here)
    string(APPEND text "#include \"${from_here}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/joined_${index}.cpp CONTENT "${text}" @ONLY)
  set_property(TARGET ${target} APPEND PROPERTY TALVENORA_JOINED_SOURCES ${batch})
  set(${out} ${dir}/joined_${index}.cpp PARENT_SCOPE)
endfunction()

# Compiles a test program's files together, eight to a file: each test file
# otherwise parses the same headers (JSON, gtest, the fixtures) anew, about two
# thirds of its cost (test_db's ten files: 84 CPU-seconds alone, 35 joined;
# the tests' support library: 81 and 48). A program joins the list once its
# files share no same-named file-scope helpers and its tests pass built this
# way; a file that must stay alone sets SKIP_UNITY_BUILD_INCLUSION. The
# sanitizer tree is built the same way, so both trees compile the same batches.
set(TALVENORA_UNITY_TARGETS
    test_access test_app test_backup test_billing test_calendar test_chat test_cloud test_completion test_core
    test_crypto test_db test_dental test_documents test_inventory test_lan_data test_lan_net test_lan_wire
    test_notifications test_patients test_platform test_purchasing test_records test_runtime test_scheduling
    test_services test_visits test_writepath talvenora_test_support
    CACHE STRING "Test programs compiled several files to one (a list; try a program here before adding it)")
# Files joined into one are, to GCC, included files: a test class (TEST_F
# writes it at file scope) deriving from a fixture in an anonymous namespace
# is then reported under -Wsubobject-linkage, which the compiler never reports
# for the same code in a file compiled alone. Off in these programs only
# (given to GCC alone: clang has no warning of that name).
function(talvenora_unity target)
  if(TALVENORA_UNITY AND target IN_LIST TALVENORA_UNITY_TARGETS)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL talvenora_join [[${target}]])")
  endif()
endfunction()

# Precompiled headers: the standard library, fmt and nlohmann's JSON (and
# GoogleTest for the tests) are parsed once per group of targets, not in every
# file. One target of each group compiles them; the others reuse its result,
# which needs the same compiler flags: a mismatch shows as -Winvalid-pch,
# an error under TALVENORA_WERROR. The groups: `core` for the source libraries,
# `test` for the test programs and their support library.
set(TALVENORA_PCH_STD <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
                      <fstream> <functional> <map> <memory> <mutex> <optional> <set> <stdexcept> <string>
                      <string_view> <thread> <utility> <vector>)
set(TALVENORA_PCH_core ${TALVENORA_PCH_STD} <fmt/format.h> <nlohmann/json.hpp>)
set(TALVENORA_PCH_test ${TALVENORA_PCH_core} <gtest/gtest.h> <gmock/gmock.h>)
#
# GCC 12 does not carry `#pragma GCC diagnostic` regions into a precompiled
# header (GCC bug 64117, fixed in GCC 13). libstdc++'s <bits/char_traits.h>
# relies on one to silence -Warray-bounds, -Wstringop-overflow and
# -Wstringop-overread, which GCC 12 reports falsely in its own string code
# once inlined (std::string(kSelect) + "WHERE …"). So, in the files compiled
# after the precompiled header, exactly those three are off, as they already
# are for the code they arise in; every other warning stays an error there,
# and a target without the header, or a file that skips it, keeps all three.
# A file that still warns under the header (the date library's parsing in
# clock.cpp, a -Wmaybe-uninitialized report) is compiled without it by
# naming it here.
set(TALVENORA_PCH_SKIP src/core/clock.cpp)
# (GCC's warnings: given to GCC alone, so that clang, which has no
# -Wstringop-* and does not need them off, builds the same tree.)
set(TALVENORA_PCH_WARNINGS "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
function(talvenora_pch target group)
  if(NOT TALVENORA_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE full)
    cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative IN_LIST TALVENORA_PCH_SKIP)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      # Set on the target below (a file with options of its own would leave a
      # unity batch), the three are turned back on for it alone.
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS
                   "$<$<CXX_COMPILER_ID:GNU>:-Warray-bounds;-Wstringop-overflow;-Wstringop-overread>")
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE ${TALVENORA_PCH_WARNINGS})
  get_property(host GLOBAL PROPERTY TALVENORA_PCH_HOST_${group})
  if(host)
    target_precompile_headers(${target} REUSE_FROM ${host})
  else()
    target_precompile_headers(${target} PRIVATE ${TALVENORA_PCH_${group}})
    set_property(GLOBAL PROPERTY TALVENORA_PCH_HOST_${group} ${target})
  endif()
endfunction()

# One test program per folder of tests/: every .cpp in it, run through CTest.
function(talvenora_test folder)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target test_${folder})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${T_DEPS} talvenora_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  talvenora_unity(${target})
  talvenora_pch(${target} test)
  talvenora_test_cost(${folder} cost)
  talvenora_discover_tests(${target} PROPERTIES ENVIRONMENT "TALVENORA_KEYRING_MEMORY=1" COST ${cost})
endfunction()

# Registers a test program's tests with CTest, those the gtest FILTER selects
# (all without one): one CTest test per test by default, so a failure names
# its test and a long suite spreads over the machine; with
# TALVENORA_TESTS_BY_SUITE one per test suite, whose tests then share one
# process: in an instrumented build, starting a program (mapping its shadow
# memory, registering its globals) costs about as much as a test. Either way
# every test runs.
function(talvenora_discover_tests target)
  cmake_parse_arguments(D "" "FILTER" "PROPERTIES" ${ARGN})
  if(NOT TALVENORA_TESTS_BY_SUITE)
    set(filter_args)
    if(D_FILTER)
      set(filter_args TEST_FILTER "${D_FILTER}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter_args} PROPERTIES ${D_PROPERTIES})
    return()
  endif()
  get_property(count TARGET ${target} PROPERTY TALVENORA_SUITE_LISTS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY TALVENORA_SUITE_LISTS ${count})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${count}")
  string(REPLACE ";" "|" props "${D_PROPERTIES}")
  add_custom_command(TARGET ${target} POST_BUILD BYPRODUCTS "${base}.cmake"
    COMMAND ${CMAKE_COMMAND} -D "EXE=$<TARGET_FILE:${target}>" -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "OUT=${base}.cmake" -D "FILTER=${D_FILTER}" -D "PROPS=${props}"
            -P "${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake"
    VERBATIM)
  file(WRITE "${base}_include.cmake"
       "if(EXISTS [==[${base}.cmake]==])\n  include([==[${base}.cmake]==])\n"
       "else()\n  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# CTest starts tests in falling order of cost. A fresh checkout has no timings
# yet, so the programs that hold the longest tests (whole bodies at their size
# limits, several real processes), and test_lan_net's tests that run several
# cores (lan_net_processes), are named here and start first; otherwise
# a two-minute sanitizer test may start last and run alone at the end (the
# backup folder's restores, a minute long under the sanitizers, once did).
function(talvenora_test_cost folder out)
  set(costs app=100 lan_net_processes=100 dental=90 lan_net=80 documents=70 db=60 backup=55 platform=50 patients=40 lan_data=30
            chat=20
  )
  set(cost 1)
  foreach(entry IN LISTS costs)
    if(entry MATCHES "^${folder}=([0-9]+)$")
      set(cost ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()

# Gives a test or bench program paths of this build (a program built here, a
# data folder of the checkout) as macros that read like C strings:
#   talvenora_build_paths(test_app TALVENORA_BIN "$<TARGET_FILE:talvenora>")
# The paths are written, relative to the program's own folder, into one small
# file of the program's own, and the macro names a variable of that file
# (tests/support/build_paths.hpp declares them) that holds the path made whole
# from where the program runs. Written as definitions, an absolute path would
# sit on the command line of every file of the program and differ from one
# clone to the next, which the compiler cache cannot rewrite: each clone at
# another path would miss on all of them. Relative, even this file's text is
# the same in every clone whose build folder sits where this one's does.
function(talvenora_build_paths target)
  set(text "#include \"support/build_paths.hpp\"\n")
  set(pairs ${ARGN})
  list(GET pairs 0 first)
  string(TOLOWER ${first} first)
  while(pairs)
    list(POP_FRONT pairs name value)
    string(TOLOWER ${name} lower)
    string(APPEND text "const char* const talvenora_build_path_${lower} =\n"
                       "    talvenora_build_path_from_program(\"$<PATH:RELATIVE_PATH,${value},$<TARGET_FILE_DIR:${target}>>\");\n")
    target_compile_definitions(${target} PRIVATE ${name}=talvenora_build_path_${lower})
  endwhile()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/build_paths/${target}_${first}.cpp)
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
  target_sources(${target} PRIVATE ${file})
  set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT "-include;support/build_paths.hpp" IN_LIST options AND NOT "SHELL:-include support/build_paths.hpp" IN_LIST options)
    target_compile_options(${target} PRIVATE "SHELL:-include support/build_paths.hpp")
  endif()
endfunction()
