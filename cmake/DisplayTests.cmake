# Registers a window test program with CTest, one test per suite (`<program>.<Suite>` with the
# target's `_tests` dropped, run as `--gtest_filter=<Suite>.*`), each through
# conf/app/run_display_test.sh: a virtual display, a session bus, a user other than root with
# the home folder given, the build folder as working folder (screenshots/ land there), the
# toolkit's known leaks suppressed and the source tree in BRELLOC_SOURCE_DIR.
#
#   brelloc_display_tests(target HOME name SUITES suite[=GTestSuite]... [HOME_PER_SUITE]
#                         [NOT_ADMIN] [ENV var=value...])
#
# HOME names a folder of the build folder (`HOME_PER_SUITE`: `<name>-<Suite>`, a home each, so
# that the suites run side by side); a suite may name the GoogleTest suite it runs when that
# differs from the test's name, or one test of it (`Name=Suite.Test`). NOT_ADMIN runs the program as a user outside the admin group.
function(brelloc_display_tests target)
  cmake_parse_arguments(A "HOME_PER_SUITE;NOT_ADMIN" "HOME" "SUITES;ENV" ${ARGN})
  if(NOT A_HOME OR NOT A_SUITES OR A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "brelloc_display_tests(${target}): HOME and SUITES are required "
                        "(unexpected: ${A_UNPARSED_ARGUMENTS})")
  endif()
  string(REGEX REPLACE "_tests$" "" prefix ${target})
  # Test code as any other (cmake/Subsystem.cmake's compiler-specific options).
  target_compile_options(${target} PRIVATE ${BRELLOC_TEST_CODE_OPTIONS})
  set(environment
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/gui/widgets/display_leaks.supp"
      "BRELLOC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_NOT_ADMIN)
    list(APPEND environment BRELLOC_DISPLAY_NOT_ADMIN=1)
  endif()
  list(APPEND environment ${A_ENV})
  foreach(entry ${A_SUITES})
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 0 suite)
    list(GET parts -1 filter)
    if(NOT filter MATCHES "[.]")
      set(filter ${filter}.*)
    endif()
    set(home ${PROJECT_BINARY_DIR}/${A_HOME})
    if(A_HOME_PER_SUITE)
      set(home ${home}-${suite})
    endif()
    add_test(NAME ${prefix}.${suite}
             COMMAND ${PROJECT_SOURCE_DIR}/conf/app/run_display_test.sh ${home} $<TARGET_FILE:${target}>
                     --gtest_filter=${filter})
    set_tests_properties(${prefix}.${suite} PROPERTIES
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      ENVIRONMENT "${environment}")
  endforeach()
endfunction()
