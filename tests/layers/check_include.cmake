# Compiles a file that includes FORBIDDEN with the include tree of LAYER (and the layers below
# it, FARMS) and expects the compiler to refuse it for that header.
# Usage: cmake -DCXX=... -DFARMS=a|b -DFORBIDDEN=component/frame.h -P check_include.cmake
# (FARMS is every include directory the layer compiles with, its links' included.)
# One file per case: the cases of one layer run side by side.
string(MAKE_C_IDENTIFIER "${LAYER}_${FORBIDDEN}" name)
set(source ${CMAKE_CURRENT_BINARY_DIR}/backward_include_${name}.cpp)
file(WRITE ${source} "#include \"${FORBIDDEN}\"\n")
string(REPLACE "|" ";" farms "${FARMS}")
set(flags)
foreach(farm ${farms})
  list(APPEND flags -I${farm})
endforeach()
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${source}
  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "${LAYER} may include ${FORBIDDEN}, which lies above it")
endif()
# GCC says "HEADER: No such file", clang "'HEADER' file not found".
string(FIND "${errors}" "${FORBIDDEN}: No such file" at)
if(at EQUAL -1)
  string(FIND "${errors}" "'${FORBIDDEN}' file not found" at)
endif()
if(at EQUAL -1)
  message(FATAL_ERROR "the include of ${FORBIDDEN} failed for another reason:\n${errors}")
endif()
