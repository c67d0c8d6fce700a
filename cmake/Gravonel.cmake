# Helpers shared by every component's CMakeLists.txt.
include(GoogleTest)

# Precompiled headers (GV_PCH, on by default). The test programs of a folder
# share one precompiled header of their kind, made once by a small host
# program in that folder. A shared header must be made with the flags of
# the programs that use it (an executable's -fPIE, or Qt's -fPIC, the
# definitions of the folder): clang refuses one that differs, so a test
# program that links Qt, even through another library, takes the Qt kind.
# Libraries of many Qt sources precompile their own.
option(GV_PCH "Precompile the common heavy headers" ON)
set(GV_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)
set(GV_PCH_gtest ${GV_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>)
set(GV_PCH_qt ${GV_PCH_STD} <QtWidgets> <QtTest>)
set(GV_PCH_qtgtest ${GV_PCH_gtest} <QtWidgets>)
function(gv_use_shared_pch target kind)
  if(NOT GV_PCH)
    return()
  endif()
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "gvpch_${kind}_${_rel}" _host)
  if(NOT TARGET ${_host})
    add_executable(${_host} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/PchHost.cpp)
    if(kind STREQUAL "qt")
      find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
      target_link_libraries(${_host} PRIVATE Qt6::Widgets Qt6::Test Threads::Threads)
    elseif(kind STREQUAL "qtgtest")
      find_package(Qt6 REQUIRED COMPONENTS Widgets)
      target_link_libraries(${_host} PRIVATE Qt6::Widgets GTest::gtest GTest::gmock Threads::Threads)
    else()
      target_link_libraries(${_host} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    endif()
    target_precompile_headers(${_host} PRIVATE ${GV_PCH_${kind}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_host})
endfunction()

# gv_qt_library_pch(target): a library of many Qt sources precompiles the
# Qt widgets once for all of them.
function(gv_qt_library_pch target)
  if(GV_PCH)
    target_precompile_headers(${target} PRIVATE ${GV_PCH_STD} <QtWidgets>)
  endif()
endfunction()

# _gv_links_qt(out libs...): whether any of the libraries brings Qt's usage
# requirements, directly or through the libraries they link publicly (a
# precompiled header must be made with the position-independence flags Qt
# brings, or clang refuses it and GCC ignores it).
function(_gv_links_qt out)
  set(_todo ${ARGN})
  set(_seen)
  set(_found FALSE)
  while(_todo)
    list(POP_FRONT _todo _lib)
    if(_lib IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_lib})
    if(_lib MATCHES "^Qt6::")
      set(_found TRUE)
      break()
    endif()
    if(TARGET ${_lib})
      get_target_property(_aliased ${_lib} ALIASED_TARGET)
      if(_aliased)
        set(_lib ${_aliased})
      endif()
      get_target_property(_more ${_lib} INTERFACE_LINK_LIBRARIES)
      if(_more)
        list(APPEND _todo ${_more})
      endif()
    endif()
  endwhile()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# gv_add_gtest(NAME name SOURCES ... [LIBS ...] LABELS component [system])
# Builds a GoogleTest program and registers each of its tests with CTest,
# labelled by component. Tests run with TZ=UTC and a private temporary folder
# root (GV_TEST_TMP, a short path under /tmp so Unix socket paths below it
# stay within their 108-byte limit wherever the build tree lies).
function(gv_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # A test of the Qt windows shares the precompiled Qt widgets too (and
  # Qt's -fPIC, which a header must be made with to be used).
  _gv_links_qt(_qt ${T_LIBS})
  if(_qt)
    gv_use_shared_pch(${T_NAME} qtgtest)
  else()
    gv_use_shared_pch(${T_NAME} gtest)
  endif()
  set(_labels ${T_LABELS})
  list(FIND _labels system _is_system)
  if(_is_system EQUAL -1)
    list(APPEND _labels unit)
  endif()
  # The test environment goes through env(1) as the test's launcher: a list
  # given as the ENVIRONMENT property of discovered tests loses all but its
  # first item.
  set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR
    /usr/bin/env TZ=UTC GV_BUILD_BIN=${CMAKE_BINARY_DIR}/bin GV_TEST_TMP=/tmp/gvtest ${T_ENV})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES
      TIMEOUT ${T_TIMEOUT}
      SKIP_RETURN_CODE 77)
  # Labels are a list, which the discovered tests' PROPERTIES would split;
  # a script run after discovery sets them on the whole list instead.
  set(_inc ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${_inc}
    "if(DEFINED ${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${_labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_inc})
endfunction()

# gv_add_benchmark(NAME name SOURCES ... [LIBS ...])
# Builds a Google Benchmark program. CTest runs it once in a short smoke mode
# (label bench); real measurements are run by hand from build/default.
function(gv_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS;ARGS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  add_test(NAME ${B_NAME}.smoke COMMAND ${B_NAME} --benchmark_min_time=0.001 ${B_ARGS})
  set_tests_properties(${B_NAME}.smoke PROPERTIES
    LABELS bench TIMEOUT 600
    ENVIRONMENT "TZ=UTC;GV_BENCH_SMOKE=1;GV_TEST_TMP=/tmp/gvtest")
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(gv_add_subfolders)
  file(GLOB _entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _entries)
  foreach(e IN LISTS _entries)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${e}/CMakeLists.txt)
      add_subdirectory(${e})
    endif()
  endforeach()
endfunction()

# gv_add_qtest(NAME name SOURCES ... [LIBS ...] LABELS component)
# Builds a QTest program (Qt 6 Widgets and Test, automoc on) and registers it
# with CTest as one test, labelled by component and gui, run headless.
function(gv_add_qtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt6::Widgets Qt6::Test Threads::Threads)
  gv_use_shared_pch(${T_NAME} qt)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${T_LABELS};gui"
    TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "TZ=UTC;QT_QPA_PLATFORM=offscreen;GV_TEST_TMP=/tmp/gvtest")
endfunction()

# gv_link_no_undefined(target): a shared object or module whose every symbol
# must resolve when it is linked, so a missing one fails the build rather
# than the load. Clang's sanitizers keep their runtime in the executable
# (static), never in a shared object, so their builds (the asan, tsan and
# fuzz presets) leave those symbols to the program that loads it.
function(gv_link_no_undefined target)
  if(NOT ((GV_SANITIZE OR GV_TSAN) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
endfunction()

# gv_add_fuzz(NAME name SOURCES ... [LIBS ...] LABELS component CORPUS dir)
# A fuzz target is a source that defines LLVMFuzzerTestOneInput. Every build
# makes a replay program from it that feeds each file of the seed corpus once;
# CTest runs it under the labels component and fuzz, so an input that once
# found a fault stays fixed. With GV_FUZZ=ON (the fuzz preset, clang) the same
# source also becomes a libFuzzer program, name_fuzzer, to run by hand:
#   build/fuzz/bin/name_fuzzer -max_total_time=300 path/to/corpus
option(GV_FUZZ "Also build libFuzzer programs (needs clang)" OFF)
if(GV_FUZZ)
  # Coverage for libFuzzer's guidance in every library a target reaches, not
  # only in the target's own source.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
function(gv_add_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${F_NAME}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/kit/gvtest/FuzzReplay.cpp)
  target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS} gv_testkit Threads::Threads)
  add_test(NAME ${F_NAME}.corpus COMMAND /usr/bin/env TZ=UTC GV_TEST_TMP=/tmp/gvtest
    $<TARGET_FILE:${F_NAME}_replay> ${F_CORPUS})
  set_tests_properties(${F_NAME}.corpus PROPERTIES LABELS "${F_LABELS};fuzz" TIMEOUT 120)
  if(GV_FUZZ)
    add_executable(${F_NAME}_fuzzer ${F_SOURCES})
    target_compile_options(${F_NAME}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${F_NAME}_fuzzer PRIVATE ${F_LIBS} gv_testkit Threads::Threads)
  endif()
endfunction()
