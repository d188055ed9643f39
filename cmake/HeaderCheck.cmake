# tavrin_add_header_check() compiles every installed header on its own, one
# translation unit each, with the warnings a consumer may well use
# (-Wall -Wextra -Wpedantic -Werror, none of them turned off): a header that
# misses an include of its own or warns in a consumer's build fails the
# build. Each layer's headers see only what a consumer linking that layer
# sees.
function(tavrin_add_header_check)
  get_property(layers GLOBAL PROPERTY TAVRIN_PACKAGE_LAYERS)
  foreach(layer ${layers})
    get_target_property(base_dirs ${layer} HEADER_DIRS)
    get_target_property(headers ${layer} HEADER_SET)
    set(tus "")
    foreach(header ${headers})
      foreach(base_dir ${base_dirs})
        cmake_path(IS_PREFIX base_dir ${header} NORMALIZE under)
        if(under)
          cmake_path(RELATIVE_PATH header BASE_DIRECTORY ${base_dir} OUTPUT_VARIABLE rel)
        endif()
      endforeach()
      set(tu ${CMAKE_CURRENT_BINARY_DIR}/header_check/${rel}.cpp)
      file(CONFIGURE OUTPUT ${tu} CONTENT "#include <${rel}>\n" @ONLY)
      list(APPEND tus ${tu})
    endforeach()
    add_library(header_check_${layer} OBJECT ${tus})
    target_link_libraries(header_check_${layer} PRIVATE ${layer})
    # Only the front end's findings matter here: no code, no debug info.
    target_compile_options(header_check_${layer} PRIVATE -Wall -Wextra -Wpedantic -Werror -O0 -g0)
  endforeach()
endfunction()
