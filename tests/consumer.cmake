# The installed tree as a user gets it: install this build into a prefix of its own, build the
# project in tests/consumer against that prefix with find_package, and run its program.
set(LIBOSTREL_CONSUMER_ARGS
  -DBUILD_DIR=${CMAKE_BINARY_DIR}
  -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer
  -DWORK_DIR=${CMAKE_BINARY_DIR}/consumer
  -DGENERATOR=${CMAKE_GENERATOR}
  -DCTEST=${CMAKE_CTEST_COMMAND}
  -DNVME=${LIBOSTREL_BUILD_DEVICES}
  -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
  "-DC_FLAGS=${CMAKE_C_FLAGS}"
  "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
  "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}")
if(CMAKE_CROSSCOMPILING)
  find_program(LIBOSTREL_CONSUMER_BASH bash REQUIRED)
  # The consumer uses the toolchain file and the Wine runner installed with the tree.
  list(APPEND LIBOSTREL_CONSUMER_ARGS
    -DTOOLCHAIN=ON
    -DBASH=${LIBOSTREL_CONSUMER_BASH}
    -DOBJDUMP=${CMAKE_OBJDUMP}
    -DCHECK_IMPORTS=${CMAKE_CURRENT_LIST_DIR}/build/check_imports.sh)
else()
  list(APPEND LIBOSTREL_CONSUMER_ARGS -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER})
endif()
add_test(NAME installed_tree_consumer
  COMMAND ${CMAKE_COMMAND} ${LIBOSTREL_CONSUMER_ARGS} -P ${CMAKE_CURRENT_LIST_DIR}/consumer/run_consumer.cmake)
set_tests_properties(installed_tree_consumer PROPERTIES TIMEOUT 300 LABELS install)
