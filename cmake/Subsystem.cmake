# One library target per subsystem folder. Sources are picked up by folder so that adding a
# file needs no edit here; `name_test.cpp` files beside the code form the target's test binary.
#
#   brelloc_subsystem(NAME target [DIRS dir...] [FILES path...] [EXCLUDE path...] [INTERFACE]
#                     [DEPS lib...] [TEST_DEPS lib...] [PCH header...])
#
# DIRS take every source, header and Ragel machine of each folder. FILES add and EXCLUDE remove
# single files: a path with an extension names that file, a path without one names the whole
# unit (`x.cpp`, `x.h`, `x.rl` and `x_test.cpp`), so that a unit can sit in a folder and still
# belong to another layer. INTERFACE makes a header-only target. PCH names heavy headers that
# most of the target's sources include, to be precompiled for the target and its tests (the
# tests precompile GoogleTest besides).
#
# Headers only tests use are named `x_test_support.h` or `x_fixture.h` and belong to the tests.
#
# Every subsystem is also a layer of the include check (`layering` test, cmake/Layers.cmake): its
# files may include only files of the targets it links, and its tests only those of the target,
# the test-support targets and TEST_DEPS.
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/DisplayTests.cmake)

function(_brelloc_unit_files out base)
  cmake_path(NORMAL_PATH base)
  get_filename_component(ext ${base} LAST_EXT)
  if(ext)
    set(found ${base})
  else()
    set(found)
    foreach(suffix .cpp .h .rl _test.cpp)
      if(EXISTS ${base}${suffix})
        list(APPEND found ${base}${suffix})
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A test program's sources are compiled together in batches (BRELLOC_UNITY_TESTS) and, in the
# Debug build, without optimisation: most of a test source's compile is parsing the same
# GoogleTest, GoogleMock and Boost headers again and generating their inline code again, and
# the code the tests run lives in the libraries, which keep the build's optimisation. One batch
# is one translation unit, so names at file scope (anonymous namespaces, static functions,
# macros, using-directives) must not clash between the test sources of one program; an
# overload in one file that would silently capture another file's call leaves that file's
# function unused, which fails the build.
#
# Test sources that clash with another of their program are compiled alone; rename a clashing
# helper rather than grow this list. Every library source is batched.
set(BRELLOC_UNITY_ALONE
    platform/pendingreplace_test.cpp platform/registry_test.cpp
    cobrin/veltan/veltan/entrypoints_test.cpp cobrin/veltan/veltan/sha0_test.cpp
    cobrin/veltan/veltan/streams/stream_test.cpp
    cobrin/veltan/veltan/http/broker_test.cpp cobrin/veltan/veltan/http/client_test.cpp
    cobrin/veltan/veltan/http/httpstream_test.cpp cobrin/veltan/veltan/http/oauth2_test.cpp
    cobrin/veltan/veltan/wx/wx_rdiff_filter_input_stream_test.cpp
    cobrin/veltan/veltan/wx/wx_win32_stream_test.cpp
    cobrin/storage/cipherstream_test.cpp
    service/helpers/tempfolders_test.cpp service/requests/auto_configure_test.cpp
    service/requests/account_requests_test.cpp)

# Batches are written by us rather than by CMake's UNITY_BUILD, whose batch files include each
# source by its absolute path: the compiler cache keys on a file's text, so a clone at another
# path would miss for every batch. Ours include a source relative to the repository root (an
# include root of every target), or a generated one relative to the batch file, so their text
# is the same wherever the clone lies. A batch file is rewritten only when its text changes.
#
# The batches are cut at the end of the folder's CMakeLists, once every source and property of
# the target is known. A source with SKIP_UNITY_BUILD_INCLUSION (BRELLOC_UNITY_ALONE, the hot
# sources) compiles alone; with RENAME_LOG, each source's `g_log` gets a name of its own.
function(_brelloc_defer_batches target size rename_log)
  cmake_language(EVAL CODE
                 "cmake_language(DEFER CALL _brelloc_write_batches [[${target}]] ${size} [[${rename_log}]])")
endfunction()

function(_brelloc_write_batches target size rename_log)
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.batches)
  set(batched)
  foreach(source ${sources})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.cpp$" AND NOT alone)
      list(APPEND batched ${source})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count EQUAL 0)
    return()
  endif()
  if(size LESS_EQUAL 0)
    set(size ${count})
  endif()
  set(index 0)
  set(batch 0)
  set(text "")
  foreach(source ${batched})
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${source} NORMALIZE generated)
    if(generated)
      file(RELATIVE_PATH include ${dir} ${source})
    else()
      file(RELATIVE_PATH include ${PROJECT_SOURCE_DIR} ${source})
    endif()
    if(rename_log)
      string(APPEND text "#define g_log g_log_${index}\n#include \"${include}\"\n#undef g_log\n")
    else()
      string(APPEND text "#include \"${include}\"\n")
    endif()
    set_source_files_properties(${source} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR index "${index} + 1")
    math(EXPR full "${index} % ${size}")
    if(full EQUAL 0 OR index EQUAL count)
      file(CONFIGURE OUTPUT ${dir}/batch_${batch}.cpp CONTENT "${text}" @ONLY)
      target_sources(${target} PRIVATE ${dir}/batch_${batch}.cpp)
      math(EXPR batch "${batch} + 1")
      set(text "")
    endif()
  endforeach()
endfunction()

# Keeps the target's sources listed in BRELLOC_UNITY_ALONE out of its batches.
function(brelloc_unity_alone target)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      if(relative IN_LIST BRELLOC_UNITY_ALONE)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
endfunction()

# g++ 12 at -O2 and above warns falsely (-Wrestrict, inside char_traits.h) on a literal + a
# temporary std::string, the tests' and benchmarks' way of naming numbered things, wherever
# inlining happens to place the insert: mending one call moves the warning to another. g++ 13
# no longer does. Only that warning, only that compiler, only optimised test and benchmark code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(BRELLOC_TEST_CODE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()

function(brelloc_test_build_options target)
  target_compile_options(${target} PRIVATE ${BRELLOC_TEST_CODE_OPTIONS})
  if(BRELLOC_UNITY_TESTS)
    target_compile_options(${target} PRIVATE -Werror=unused-function)
    brelloc_unity_alone(${target})
    _brelloc_defer_batches(${target} ${BRELLOC_UNITY_BATCH_SIZE} "")
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

# The test build compiles libraries without optimisation (the Makefile's -O0): in a sample of
# ten sanitized library batches that took 210 CPU-s against 280 at -O1. The few sources whose
# loops the end-to-end tests run hot (digests, checksums, the rolling delta, buffers) keep -O1,
# and so do the backtrace capture and the fiber switch, whose frames the backtraces' tests count;
# each compiles alone, since a batch has one set of options.
set(BRELLOC_HOT_SOURCES
    cobrin/veltan/veltan/exception.cpp cobrin/veltan/veltan/fiber.cpp
    cobrin/veltan/veltan/sha0.cpp cobrin/veltan/veltan/streams/hash.cpp
    cobrin/veltan/veltan/streams/buffer.cpp
    cobrin/veltan/veltan/wx/wx_rdiff_filter_input_stream.cpp
    service/db/crc32c.cpp service/helpers/deltasignature.cpp service/upload/drp_sha_stream.cpp)

function(brelloc_hot_sources target)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(relative IN_LIST BRELLOC_HOT_SOURCES)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                  COMPILE_OPTIONS $<$<CONFIG:Debug>:-O1>)
    endif()
  endforeach()
endfunction()

# Library sources are compiled in batches too (BRELLOC_UNITY_LIBS): a batch of eight took 49
# CPU-s against 90 for its sources one by one (sanitized Debug). The same rule holds: names at
# file scope must not clash within a library. Every source's logger is `g_log` in an anonymous
# namespace, so a batch gives each source's `g_log` a name of its own.
function(brelloc_library_build_options target)
  if(BRELLOC_UNITY_LIBS)
    target_compile_options(${target} PRIVATE -Werror=unused-function)
    brelloc_unity_alone(${target})
    _brelloc_defer_batches(${target} ${BRELLOC_UNITY_LIBS_BATCH_SIZE} RENAME_LOG)
  endif()
  brelloc_hot_sources(${target})
endfunction()

function(brelloc_subsystem)
  cmake_parse_arguments(A "INTERFACE" "NAME" "DIRS;FILES;EXCLUDE;DEPS;TEST_DEPS;PCH" ${ARGN})
  set(files)
  foreach(dir ${A_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.rl)
    foreach(file ${found})
      cmake_path(NORMAL_PATH file)
      list(APPEND files ${file})
    endforeach()
  endforeach()
  foreach(path ${A_FILES})
    _brelloc_unit_files(found ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    list(APPEND files ${found})
  endforeach()
  foreach(path ${A_EXCLUDE})
    _brelloc_unit_files(found ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    if(found)
      list(REMOVE_ITEM files ${found})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES files)

  # Test-only headers beside the code (`x_test_support.h`, `x_fixture.h`) go with the tests.
  set(test_files "(_test\\.cpp|_test_support\\.h|_fixture\\.h)$")
  set(tests ${files})
  list(FILTER tests INCLUDE REGEX "${test_files}")
  list(FILTER files EXCLUDE REGEX "${test_files}")
  set(test_sources ${tests})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  set(machines ${files})
  list(FILTER machines INCLUDE REGEX "\\.rl$")
  set(sources ${files})
  list(FILTER sources EXCLUDE REGEX "\\.rl$")

  if(A_INTERFACE)
    add_library(${A_NAME} INTERFACE ${sources})
    set(scope INTERFACE)
  else()
    add_library(${A_NAME} ${BRELLOC_LIBRARY_TYPE} ${sources})
    set(scope PUBLIC)
    if(machines)
      brelloc_ragel(${A_NAME} ${machines})
    endif()
    brelloc_library_build_options(${A_NAME})
    if(A_PCH AND BRELLOC_PCH)
      target_precompile_headers(${A_NAME} PRIVATE ${A_PCH})
    endif()
  endif()
  target_include_directories(${A_NAME} ${scope} ${PROJECT_SOURCE_DIR}
                                                ${PROJECT_SOURCE_DIR}/cobrin/veltan)
  target_link_libraries(${A_NAME} ${scope} ${A_DEPS})
  brelloc_layer(${A_NAME} FILES ${files} DEPS ${A_DEPS})

  if(test_sources)
    add_executable(${A_NAME}_tests ${tests})
    target_link_libraries(${A_NAME}_tests PRIVATE ${A_NAME} testsupport ${A_TEST_DEPS}
                                                  GTest::gmock testsupport_main)
    if(BRELLOC_PCH)
      target_precompile_headers(${A_NAME}_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${A_PCH})
    endif()
    brelloc_test_build_options(${A_NAME}_tests)
    brelloc_layer(${A_NAME}_tests FILES ${tests} DEPS ${A_NAME} testsupport ${A_TEST_DEPS})
    brelloc_add_test_suites(${A_NAME}_tests ENVIRONMENT "BRELLOC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
