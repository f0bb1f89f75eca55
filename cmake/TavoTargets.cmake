# One static library per src/ folder or layer of folders, one GoogleTest executable per
# library. Sources are globbed so that adding a file never needs an edit here.

# Heavy headers precompiled once and shared by every target of the same flags.
set(TAVO_PCH_HEADERS
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/json.hpp>
  <expected>
  <string>
  <vector>
  <map>
  <functional>
  <memory>
  <optional>)

function(tavo_pch target)
  if(NOT TAVO_NO_PCH)
    if(TARGET tavo_pch_host)
      target_precompile_headers(${target} REUSE_FROM tavo_pch_host)
    else()
      target_precompile_headers(${target} PRIVATE ${TAVO_PCH_HEADERS})
    endif()
  endif()
endfunction()

# Test code is glue around the libraries it drives: without optimisation it compiles in half
# the time, while the libraries under test keep theirs. Its precompiled header (built by
# tests/CMakeLists.txt with the same flags) adds GoogleTest. A tree of benchmarks alone
# (make bench) builds the tests' support libraries optimised, as a deployed service would be.
if(TAVO_BUILD_TESTS)
  set(TAVO_TEST_CODE_OPT -O0)
else()
  set(TAVO_TEST_CODE_OPT)
endif()
function(tavo_test_flags target)
  target_compile_options(${target} PRIVATE ${TAVO_TEST_CODE_OPT})
  if(NOT TAVO_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM tavo_pch_test_host)
  endif()
endfunction()

# The files of a library or test program share most of their headers (and their template
# instances); compiled many to a unit they build in a fraction of the time: a library's 32
# to a unit and a test program's 64 in about four fifths of the CPU that units of sixteen
# took (whose own figure was about two thirds of units of eight). Names at file scope must
# therefore differ between the files of one target. A test program's unit takes up to about
# 3 GiB to compile: with Ninja no more of them compile at once than memory holds.
if(TAVO_UNITY_BUILD)
  cmake_host_system_information(RESULT tavo_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR tavo_large_units "${tavo_memory_mib} / 3584")
  if(tavo_large_units LESS 1)
    set(tavo_large_units 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS tavo_large_units=${tavo_large_units})
endif()
function(tavo_unity target batch)
  if(TAVO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    if(batch GREATER 32)
      set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE tavo_large_units)
    endif()
  endif()
endfunction()

# tavo_glob_folders(out root pattern folder...): the files matching `pattern` under each
# <root>/<folder>, in folder order.
function(tavo_glob_folders out root pattern)
  set(files)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${root}/${folder}/${pattern}")
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# tavo_library(name [FOLDERS folder...] DEPS ... EXCLUDE regex... [NO_PCH]):
# src/<folder>/**.cpp of each folder (the name alone when none is given) into library
# tavo_<name>.
# NO_PCH: a library that uses no Boost; the shared header would pull Asio's statics
# (and with them OpenSSL) into every program that links it.
function(tavo_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "FOLDERS;DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_FOLDERS)
    set(ARG_FOLDERS ${name})
  endif()
  tavo_glob_folders(srcs "${PROJECT_SOURCE_DIR}/src" "*.cpp" ${ARG_FOLDERS})
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  set(target tavo_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE tavo_warnings)
    if(NOT ARG_NO_PCH)
      tavo_pch(${target})
    endif()
    tavo_unity(${target} 32)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tavo_test(name [FOLDERS folder...] LIBS ...): tests/<folder>/**_test.cpp of each folder (the
# name alone when none is given) into tavo_<name>_tests, "/" in the name read as "_".
function(tavo_test name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;LIBS" ${ARGN})
  if(NOT ARG_FOLDERS)
    set(ARG_FOLDERS ${name})
  endif()
  tavo_glob_folders(srcs "${PROJECT_SOURCE_DIR}/tests" "*_test.cpp" ${ARG_FOLDERS})
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" name "${name}")
  set(target tavo_${name}_tests)
  add_executable(${target} ${srcs})
  tavo_unity(${target} 64)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} tavo_test_support GTest::gmock
                        GTest::gtest_main tavo_warnings)
  tavo_test_flags(${target})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
