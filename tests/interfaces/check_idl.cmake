# Runs `orlinde idl LIBRARY` and compares what it prints with the committed IDL file GOLDEN.
# Usage: cmake -DTOOL=... -DLIBRARY=... -DGOLDEN=... -P check_idl.cmake
execute_process(COMMAND ${TOOL} idl ${LIBRARY}
  OUTPUT_VARIABLE printed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "orlinde idl ${LIBRARY} failed (${status}): ${errors}")
endif()
file(READ ${GOLDEN} expected)
if(NOT printed STREQUAL expected)
  get_filename_component(name ${GOLDEN} NAME)
  set(actual ${CMAKE_CURRENT_BINARY_DIR}/${name}.printed)
  file(WRITE ${actual} "${printed}")
  execute_process(COMMAND diff -u ${GOLDEN} ${actual})
  message(FATAL_ERROR "The description of ${LIBRARY} differs from ${GOLDEN} (printed: ${actual}). "
    "If the interface was meant to change, review the difference and copy the printed file over.")
endif()
