# Parsers are written as Ragel state machines (`.rl` beside the code) and turned into C++ at
# build time; the generated sources live in the build tree only.
#
#   brelloc_ragel(target machine.rl...)
#
# Every machine (a path relative to the current source folder, or absolute) becomes
# `<build>/<relative path>.cpp`, compiled into `target`. Table-driven output (-T0): compact
# tables and a small loop, which keeps the large XML and URI machines cheap to compile.
find_program(RAGEL_EXECUTABLE ragel REQUIRED)

function(brelloc_ragel target)
  foreach(machine ${ARGN})
    get_filename_component(machine ${machine} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${machine})
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${relative}.cpp)
    get_filename_component(output_dir ${output} DIRECTORY)
    # Run from the repository root on relative paths: the `#line`s of the output then hold no
    # absolute path, and the compiler cache hits in a clone at any path.
    file(RELATIVE_PATH machine_from_root ${PROJECT_SOURCE_DIR} ${machine})
    file(RELATIVE_PATH output_from_root ${PROJECT_SOURCE_DIR} ${output})
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
      COMMAND ${RAGEL_EXECUTABLE} -T0 -o ${output_from_root} ${machine_from_root}
      DEPENDS ${machine}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "Generating ${relative}.cpp"
      VERBATIM)
    target_sources(${target} PRIVATE ${output})
  endforeach()
endfunction()
