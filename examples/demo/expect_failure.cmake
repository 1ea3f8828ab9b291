# Runs the demo with an injected HDV fault and fails unless the demo says FAIL and exits non-zero:
# a broken step must never end in a passing verdict.
#   cmake -DDEMO=<demo program> [-DRUNNER=<a|separated|command>] -DFAULT=<HDV entry> -P expect_failure.cmake
if(NOT DEFINED DEMO OR NOT DEFINED FAULT)
  message(FATAL_ERROR "DEMO and FAULT must be given")
endif()
set(command)
if(DEFINED RUNNER AND NOT RUNNER STREQUAL "")
  # The runner (Wine on the Windows leg) comes as one argument with | between its words.
  string(REPLACE "|" ";" command "${RUNNER}")
endif()
list(APPEND command "${DEMO}" --inject-fault "${FAULT}")

execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE transcript ERROR_VARIABLE errors)
message("${transcript}${errors}")
if(status EQUAL 0)
  message(FATAL_ERROR "the demo exited 0 although ${FAULT} failed")
endif()
if(NOT transcript MATCHES "\ndemo: FAIL [^\n]* checks failed, the first: ")
  message(FATAL_ERROR "the demo exited ${status} without its failing verdict")
endif()
