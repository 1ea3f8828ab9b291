# Configures, builds and tests the project in this folder, which adds libostrel with
# add_subdirectory, and checks that libostrel wrote no packaging files into it.
#
#   cmake -DSOURCE_DIR=<libostrel> -DWORK_DIR=... -DGENERATOR=... -DCTEST=... [-DMAKE_PROGRAM=...]
#         [-DTOOLCHAIN=...] [-DBASH=...] -P run_subproject.cmake
foreach(required SOURCE_DIR WORK_DIR GENERATOR CTEST)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../script_steps.cmake)
clear_build_keeping_wineprefix(${WORK_DIR})

set(configure_args -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DLIBOSTREL_SOURCE_DIR=${SOURCE_DIR})
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(TOOLCHAIN)
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run_step("configure the project that adds libostrel" ${CMAKE_COMMAND} ${configure_args})
foreach(packaging CPackConfig.cmake CPackSourceConfig.cmake)
  if(EXISTS ${WORK_DIR}/${packaging})
    message(FATAL_ERROR "libostrel added as a subdirectory wrote ${packaging} into its parent's build")
  endif()
endforeach()
run_step("build it" ${CMAKE_COMMAND} --build ${WORK_DIR})

run_tests_and_stop_wine(${WORK_DIR} ${SOURCE_DIR}/scripts/wine-run.sh
                        "the program of the project that adds libostrel failed")
