# Fails unless the first ```c block of DOC is exactly the file SOURCE, so the tutorial shows the
# program that the build compiles and the test runs.
#   cmake -DDOC=docs/first-device.md -DSOURCE=examples/first_device/first_device.c -P doc_matches_source.cmake
foreach(input DOC SOURCE)
  if(NOT DEFINED ${input} OR NOT EXISTS "${${input}}")
    message(FATAL_ERROR "${input} must name an existing file (got '${${input}}')")
  endif()
endforeach()

file(READ "${DOC}" doc)
file(READ "${SOURCE}" source)

set(opening "```c\n")
string(FIND "${doc}" "${opening}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${DOC} has no ```c code block")
endif()
string(LENGTH "${opening}" opening_length)
math(EXPR start "${start} + ${opening_length}")
string(SUBSTRING "${doc}" ${start} -1 rest)
string(FIND "${rest}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "the ```c code block of ${DOC} is not closed")
endif()
math(EXPR end "${end} + 1")  # the block keeps the source's last line break
string(SUBSTRING "${rest}" 0 ${end} block)

if(NOT block STREQUAL source)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/first-device-block.c" "${block}")
  message(FATAL_ERROR "the code block of ${DOC} differs from ${SOURCE}; the block as found is in "
                      "${CMAKE_CURRENT_BINARY_DIR}/first-device-block.c (diff it against the source)")
endif()
message(STATUS "the code block of ${DOC} equals ${SOURCE}")
