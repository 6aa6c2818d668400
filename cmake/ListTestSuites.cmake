# Run by CTest (see TestSuites.cmake): lists the suites of one test program and declares a test
# for each. The list is made again only when the program, this script or the file that includes
# it (the program's settings) is newer than it. The build runs it with brelloc_list_only to make
# the list alone.
if(NOT EXISTS "${brelloc_program}")
  return()
endif()
if(NOT EXISTS "${brelloc_suites_file}" OR
   NOT "${brelloc_suites_file}" IS_NEWER_THAN "${brelloc_program}" OR
   NOT "${brelloc_suites_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}" OR
   NOT "${brelloc_suites_file}" IS_NEWER_THAN "${CMAKE_PARENT_LIST_FILE}" OR
   NOT "${brelloc_suites_file}" IS_NEWER_THAN "${brelloc_costs_file}")
  execute_process(COMMAND "${brelloc_program}" --gtest_list_tests
                  WORKING_DIRECTORY "${brelloc_workdir}"
                  TIMEOUT 120
                  OUTPUT_VARIABLE listing
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${brelloc_program} --gtest_list_tests failed (${result}):\n${listing}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(enabled_${suite} 0)
    elseif(suite AND line MATCHES "^  ([^ #]+)")
      set(test "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "^DISABLED_|/DISABLED_" AND NOT test MATCHES "^DISABLED_")
        set(enabled_${suite} 1)
      endif()
    endif()
  endforeach()
  # The suites the cost file lists (ten seconds or more) run alone, so that two cores share
  # them; the program's other suites run together in one process, `<program>.quick`: each
  # process's start-up and exit cost more than most of those suites' tests.
  file(STRINGS "${brelloc_costs_file}" costs REGEX "^${brelloc_prefix}[.]")
  set(quick)
  set(declared "")
  macro(_brelloc_declare name filter)
    string(APPEND declared
      "add_test([==[${name}]==] [==[${brelloc_program}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${brelloc_workdir}]==]"
      " ENVIRONMENT [==[${brelloc_environment}]==]"
      " SKIP_RETURN_CODE 77)\n")
  endmacro()
  foreach(suite IN LISTS suites)
    # A suite with no enabled test is the child half of a test that runs the program again
    # (`--gtest_also_run_disabled_tests`): not a test of its own.
    if(NOT enabled_${suite})
      continue()
    endif()
    set(name "${brelloc_prefix}.${suite}")
    string(FIND ";${costs}" ";${name} " long)
    if(long EQUAL -1)
      list(APPEND quick "${suite}")
    else()
      _brelloc_declare("${name}" "${suite}.*")
    endif()
  endforeach()
  list(LENGTH quick count)
  if(count EQUAL 1)
    _brelloc_declare("${brelloc_prefix}.${quick}" "${quick}.*")
  elseif(count GREATER 1)
    list(JOIN quick ".*:" filter)
    _brelloc_declare("${brelloc_prefix}.quick" "${filter}.*")
  endif()
  file(WRITE "${brelloc_suites_file}" "${declared}")
endif()
if(NOT brelloc_list_only)
  include("${brelloc_suites_file}")
endif()
