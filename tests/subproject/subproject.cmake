# libostrel as a subdirectory of a user's project, built and run as that project; once per
# platform, so not again on the sanitizer legs.
if(NOT LIBOSTREL_SANITIZED)
  set(LIBOSTREL_SUBPROJECT_ARGS -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/subproject
      -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCTEST=${CMAKE_CTEST_COMMAND})
  if(CMAKE_CROSSCOMPILING)
    find_program(LIBOSTREL_BASH bash REQUIRED)
    list(APPEND LIBOSTREL_SUBPROJECT_ARGS -DTOOLCHAIN=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
         -DBASH=${LIBOSTREL_BASH})
  endif()
  add_test(NAME add_subdirectory_consumer
    COMMAND ${CMAKE_COMMAND} ${LIBOSTREL_SUBPROJECT_ARGS} -P ${CMAKE_CURRENT_LIST_DIR}/run_subproject.cmake)
  set_tests_properties(add_subdirectory_consumer PROPERTIES TIMEOUT 600 LABELS install)
endif()
