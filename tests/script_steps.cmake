# Steps shared by the test scripts that run under cmake -P: a command that fails the script with
# its output, a fresh build folder that keeps its Wine prefix, and a ctest run under Wine or not.

# Runs the command in ARGN (in step_working_directory when the script sets it); fails the script
# with the command's output unless it exits 0. Leaves the output in step_output.
function(run_step what)
  set(where)
  if(DEFINED step_working_directory)
    set(where WORKING_DIRECTORY ${step_working_directory})
  endif()
  execute_process(COMMAND ${ARGN} ${where} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${output}")
  endif()
  message(STATUS "${what}: done")
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

# Empties build_dir for a fresh build but keeps the Wine prefix inside it: booting one is slow.
function(clear_build_keeping_wineprefix build_dir)
  file(GLOB entries ${build_dir}/*)
  list(FILTER entries EXCLUDE REGEX "/wineprefix(\\.lock)?$")
  if(entries)
    file(REMOVE_RECURSE ${entries})
  endif()
endfunction()

# Runs build_dir's tests with ctest and prints what they said; on the Windows leg (TOOLCHAIN set)
# then stops the wine server of build_dir's prefix through wine_run, as it would otherwise stay a
# while after the run. Fails the script with `failure` unless every test passed.
function(run_tests_and_stop_wine build_dir wine_run failure)
  execute_process(COMMAND ${CTEST} --test-dir ${build_dir} --output-on-failure
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  message("${output}")
  if(TOOLCHAIN)
    execute_process(COMMAND ${BASH} ${wine_run} --prefix ${build_dir}/wineprefix --stop-server)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${failure} (${status})")
  endif()
endfunction()
