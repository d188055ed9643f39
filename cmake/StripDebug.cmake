# Run by CPack on its staging tree before the packages are made: the static
# libraries lose their debug information (most of their size), as Debian's
# -dev packages ship them. CPACK_STRIP_FILES leaves static libraries alone.
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a")
if(archives)
  execute_process(COMMAND ${CPACK_TAVRIN_STRIP} --strip-debug ${archives} COMMAND_ERROR_IS_FATAL ANY)
endif()
