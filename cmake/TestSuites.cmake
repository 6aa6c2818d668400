# Registers a GoogleTest program with CTest: each suite that testing/suite_costs.txt lists (ten
# seconds or more) as a test of its own (`<program>.<Suite>`, run as `--gtest_filter=<Suite>.*`),
# and the program's other suites together as `<program>.quick`. Every process of the sanitized
# build pays for its start-up and its exit (relocation, the sanitizers' set-up, the leak scan at
# exit), up to 0.7 CPU-s, and a CI run keeps both of two cores busy throughout: with a process
# per suite, 488 of 738 tests took under two seconds (platform's 73 short suites: 35 CPU-s one
# by one, 20 together).
# The build lists each program's suites once it is linked, beside the other compiles and links
# (CTest listed every program one after the other at its start, about 45 CPU-s of a clean
# folder's run on one core while no test ran); CTest lists again only a program (or cost file)
# newer than its list (like gtest_discover_tests' PRE_TEST mode). A test whose cases all skip
# counts as skipped; a suite with no enabled test is not registered (it is the child half of a
# test that runs the program again).
#
#   brelloc_add_test_suites(target [ENVIRONMENT var=value...])
set(_brelloc_list_suites_script ${CMAKE_CURRENT_LIST_DIR}/ListTestSuites.cmake)

function(brelloc_add_test_suites target)
  cmake_parse_arguments(A "" "" "ENVIRONMENT" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  string(CONCAT content
    "set(brelloc_program [==[$<TARGET_FILE:${target}>]==])\n"
    "set(brelloc_prefix [==[${target}]==])\n"
    "set(brelloc_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(brelloc_environment [==[${A_ENVIRONMENT}]==])\n"
    "set(brelloc_suites_file [==[${base}_suites.cmake]==])\n"
    "set(brelloc_costs_file [==[${PROJECT_SOURCE_DIR}/testing/suite_costs.txt]==])\n"
    "include([==[${_brelloc_list_suites_script}]==])\n")
  file(GENERATE OUTPUT ${base}_suites_include.cmake CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
  # No leak check for a listing: it would only add the scan at the program's exit.
  add_custom_command(OUTPUT ${base}_suites.cmake
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${CMAKE_COMMAND} -Dbrelloc_list_only=ON -P ${base}_suites_include.cmake
    DEPENDS ${target} ${_brelloc_list_suites_script} ${base}_suites_include.cmake
            ${PROJECT_SOURCE_DIR}/testing/suite_costs.txt
    COMMENT "Listing the suites of ${target}"
    VERBATIM)
  add_custom_target(${target}_suites ALL DEPENDS ${base}_suites.cmake)
endfunction()

# Defines `name` in a test program as the path of `path` (a file or a $<TARGET_FILE:x>), found at
# run time beside the program (testing_support::besideProgram), so that no absolute path of the
# checkout or the build folder reaches the compiler.
#
#   brelloc_test_path(test_target NAME path)
function(brelloc_test_path target name path)
  set(relative "$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>")
  target_compile_definitions(${target} PRIVATE
    "${name}=testing_support::besideProgram(\"${relative}\")")
endfunction()
