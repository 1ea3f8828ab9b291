# Runs doxygen on the reference's Doxyfile into a folder of its own and reports its warnings.
#
#   cmake -DDOXYGEN=<doxygen> -DDOXYFILE=<Doxyfile> -DOUTPUT_DIR=<dir> [-DFAIL_ON_WARNINGS=ON]
#         -P run_doxygen.cmake
#
# <dir>/html is written anew, so no page of a declaration that went survives. Any warning is
# printed; with FAIL_ON_WARNINGS the run then fails. <dir>/stamp is written last, on success only,
# so a build whose doxygen run failed runs it again.
foreach(required DOXYGEN DOXYFILE OUTPUT_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_doxygen.cmake needs -D${required}=...")
  endif()
endforeach()

# Doxygen runs in the output folder, so relative paths are taken from where this was started.
get_filename_component(DOXYFILE ${DOXYFILE} ABSOLUTE)
get_filename_component(OUTPUT_DIR ${OUTPUT_DIR} ABSOLUTE)

file(REMOVE_RECURSE ${OUTPUT_DIR}/html)
file(REMOVE ${OUTPUT_DIR}/stamp ${OUTPUT_DIR}/warnings.log)
file(MAKE_DIRECTORY ${OUTPUT_DIR})
# The configured Doxyfile, with this run's output folder and warning log.
file(WRITE ${OUTPUT_DIR}/Doxyfile.run
  "@INCLUDE = ${DOXYFILE}\nOUTPUT_DIRECTORY = ${OUTPUT_DIR}\nWARN_LOGFILE = ${OUTPUT_DIR}/warnings.log\n")

execute_process(COMMAND ${DOXYGEN} ${OUTPUT_DIR}/Doxyfile.run
  WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "doxygen failed (${result})")
endif()

set(warnings "")
if(EXISTS ${OUTPUT_DIR}/warnings.log)
  file(READ ${OUTPUT_DIR}/warnings.log warnings)
endif()
if(NOT warnings STREQUAL "")
  if(FAIL_ON_WARNINGS)
    message(FATAL_ERROR "the API reference has warnings:\n${warnings}")
  endif()
  message(WARNING "the API reference has warnings:\n${warnings}")
endif()
file(TOUCH ${OUTPUT_DIR}/stamp)
