# The Wine runner's account of failed starts: a stand-in Wine plays each case on both legs, and
# on the Windows leg the real Wine meets a program whose libostrel.dll is missing.
find_program(LIBOSTREL_BASH bash REQUIRED)
set(LIBOSTREL_WINE_RUN_TEST_ARGS ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine-run-test)
if(WIN32)
  list(APPEND LIBOSTREL_WINE_RUN_TEST_ARGS $<TARGET_FILE:libostrel_c_client> ${CMAKE_BINARY_DIR}/wineprefix)
endif()
add_test(NAME wine_runner_explains_failed_starts
  COMMAND ${LIBOSTREL_BASH} ${CMAKE_CURRENT_LIST_DIR}/wine_run_test.sh ${LIBOSTREL_WINE_RUN_TEST_ARGS})
