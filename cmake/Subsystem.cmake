# One library target per subsystem folder. Sources are picked up by folder so that adding a
# file needs no edit here; `name_test.cpp` files beside the code form the folder's test binary.
#
#   brelloc_subsystem(NAME target DIRS dir... [DEPS lib...] [TEST_DEPS lib...])
function(brelloc_subsystem)
  cmake_parse_arguments(A "" "NAME" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir ${A_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")

  add_library(${A_NAME} STATIC ${sources})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/cobrin/veltan)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})

  if(tests)
    add_executable(${A_NAME}_tests ${tests})
    target_link_libraries(${A_NAME}_tests PRIVATE ${A_NAME} testsupport ${A_TEST_DEPS} GTest::gmock
                                                  GTest::gtest_main)
    gtest_discover_tests(${A_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ENVIRONMENT "BRELLOC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
