# The API reference: doxygen turns the public headers' comments into HTML (target api_docs, part
# of every build when doxygen is found), installed as docs/api/ beside the guides.
#
#   cmake --build <build> --target api_docs      writes <build>/api-docs/html/index.html
#
# The test api_reference_has_no_warnings builds it again on the native leg and fails on any
# warning, an undocumented declaration among them.
option(LIBOSTREL_BUILD_API_DOCS "Build the API reference with doxygen" ${PROJECT_IS_TOP_LEVEL})
if(NOT LIBOSTREL_BUILD_API_DOCS)
  return()
endif()
find_program(LIBOSTREL_DOXYGEN doxygen)
if(NOT LIBOSTREL_DOXYGEN)
  message(WARNING "doxygen not found: no API reference (scripts/setup.sh installs it)")
  return()
endif()

set(LIBOSTREL_API_DOCS_SOURCE ${CMAKE_CURRENT_LIST_DIR}/api-docs)
set(LIBOSTREL_API_DOCS_DIR ${CMAKE_BINARY_DIR}/api-docs)
set(LIBOSTREL_API_DOCS_MAINPAGE ${LIBOSTREL_API_DOCS_SOURCE}/mainpage.md)
set(LIBOSTREL_API_DOCS_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/lib/libostrel/include ${PROJECT_SOURCE_DIR}/lib/kit/include
  ${PROJECT_SOURCE_DIR}/sim/include ${PROJECT_SOURCE_DIR}/hdv/include
  ${PROJECT_SOURCE_DIR}/devices/nvme/include)
# The NVMe controller's headers are in every build's reference, also where the devices are not
# built: its main page says where each of its two interfaces comes from.
file(GLOB LIBOSTREL_API_DOCS_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/lib/libostrel/include/libostrel/libostrel.h
  ${PROJECT_SOURCE_DIR}/lib/kit/include/libostrel/kit/*.h
  ${PROJECT_SOURCE_DIR}/sim/include/hdvsim/*.h
  ${PROJECT_SOURCE_DIR}/hdv/include/hdv/*.h
  ${PROJECT_SOURCE_DIR}/devices/nvme/include/libostrel/nvme.h
  ${PROJECT_SOURCE_DIR}/devices/nvme/include/libostrel/nvme/*.h)
set(LIBOSTREL_API_DOCS_INPUT ${LIBOSTREL_API_DOCS_HEADERS} ${LIBOSTREL_API_DOCS_MAINPAGE})
# Doxygen separates list entries by spaces.
foreach(list INPUT INCLUDE_DIRS)
  string(REPLACE ";" " " LIBOSTREL_API_DOCS_${list} "${LIBOSTREL_API_DOCS_${list}}")
endforeach()
set(LIBOSTREL_DOXYFILE ${LIBOSTREL_API_DOCS_DIR}/Doxyfile)
configure_file(${LIBOSTREL_API_DOCS_SOURCE}/Doxyfile.in ${LIBOSTREL_DOXYFILE} @ONLY)

set(LIBOSTREL_RUN_DOXYGEN ${CMAKE_COMMAND} -DDOXYGEN=${LIBOSTREL_DOXYGEN} -DDOXYFILE=${LIBOSTREL_DOXYFILE})
add_custom_command(OUTPUT ${LIBOSTREL_API_DOCS_DIR}/stamp
  COMMAND ${LIBOSTREL_RUN_DOXYGEN} -DOUTPUT_DIR=${LIBOSTREL_API_DOCS_DIR}
          -P ${LIBOSTREL_API_DOCS_SOURCE}/run_doxygen.cmake
  DEPENDS ${LIBOSTREL_API_DOCS_HEADERS} ${LIBOSTREL_API_DOCS_MAINPAGE} ${LIBOSTREL_DOXYFILE}
          ${LIBOSTREL_API_DOCS_SOURCE}/DoxygenLayout.xml ${LIBOSTREL_API_DOCS_SOURCE}/run_doxygen.cmake
  COMMENT "Building the API reference"
  VERBATIM)
add_custom_target(api_docs ALL DEPENDS ${LIBOSTREL_API_DOCS_DIR}/stamp)

# With the library, as the rest of the documentation; OPTIONAL for a build that made only some
# targets (the reference is part of a whole build).
install(DIRECTORY ${LIBOSTREL_API_DOCS_DIR}/html/
  DESTINATION ${LIBOSTREL_DOC_DESTINATION}/docs/api COMPONENT library OPTIONAL)

# One leg checks it: the reference is the same on every leg.
if(LIBOSTREL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT LIBOSTREL_SANITIZED)
  add_test(NAME api_reference_has_no_warnings
    COMMAND ${LIBOSTREL_RUN_DOXYGEN} -DOUTPUT_DIR=${CMAKE_BINARY_DIR}/api-docs-check -DFAIL_ON_WARNINGS=ON
            -P ${LIBOSTREL_API_DOCS_SOURCE}/run_doxygen.cmake)
endif()
