# Installs the program into a fresh staging prefix and runs it from there: the self-test must pass
# and the help must name the installed data folder, not the checkout's.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${STAGE}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()
foreach(f bin/corvane share/applications/corvane.desktop share/icons/hicolor/256x256/apps/corvane.png
    share/corvane/assets/icon.png)
  if(NOT EXISTS "${STAGE}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# A build with the desktop window installs it as the module the executable loads.
if(DESKTOP_MODULE AND NOT EXISTS "${STAGE}/${DESKTOP_MODULE}")
  message(FATAL_ERROR "not installed: ${DESKTOP_MODULE}")
endif()
if(NOT IS_DIRECTORY "${STAGE}/share/corvane/data")
  message(FATAL_ERROR "not installed: share/corvane/data")
endif()
execute_process(COMMAND "${STAGE}/bin/corvane" --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
string(FIND "${help}" "${STAGE}/share/corvane/data" at)
if(NOT rc EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "--help from the installed program does not name its data folder:\n${help}")
endif()
execute_process(COMMAND "${STAGE}/bin/corvane" --selftest RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err WORKING_DIRECTORY "${STAGE}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--selftest from the installed program failed (${rc}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${STAGE}")
message(STATUS "installed program passes its self-test")
