# The include check behind the `layering` test. Each target of the project is a layer: the list
# of its files and of the targets it links. At the end of configuration the list goes to
# `<build>/layers.txt`, and scripts/check_layers.py fails when a file includes a project file of
# a target that its own target does not link, directly or through the targets it links.
#
#   brelloc_layer(target FILES file... DEPS lib...)
#
# brelloc_subsystem calls it for every subsystem and its tests; targets made otherwise call it
# themselves. Names in DEPS that are not layers (Boost, OpenSSL, ...) are ignored.
function(brelloc_layer name)
  cmake_parse_arguments(A "" "" "FILES;DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY BRELLOC_LAYERS ${name})
  set_property(GLOBAL PROPERTY BRELLOC_LAYER_FILES_${name} ${A_FILES})
  set_property(GLOBAL PROPERTY BRELLOC_LAYER_DEPS_${name} ${A_DEPS})
endfunction()

function(_brelloc_write_layers)
  get_property(layers GLOBAL PROPERTY BRELLOC_LAYERS)
  set(text "")
  foreach(layer ${layers})
    get_property(deps GLOBAL PROPERTY BRELLOC_LAYER_DEPS_${layer})
    get_property(files GLOBAL PROPERTY BRELLOC_LAYER_FILES_${layer})
    set(known)
    foreach(dep ${deps})
      if(dep IN_LIST layers)
        list(APPEND known ${dep})
      endif()
    endforeach()
    list(JOIN known " " known)
    string(APPEND text "layer ${layer} ${known}\n")
    foreach(file ${files})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
      string(APPEND text "file ${layer} ${relative}\n")
    endforeach()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layers.txt "${text}")
  add_test(NAME layering COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_layers.py
                                 ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/layers.txt)
  add_test(NAME layering.selftest
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_layers_test.py)
endfunction()

if(NOT _brelloc_layers_deferred)
  set(_brelloc_layers_deferred TRUE)
  # Debian's Python (the scripts' modules come from Debian) before a shim earlier in PATH.
  if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _brelloc_write_layers)
endif()
