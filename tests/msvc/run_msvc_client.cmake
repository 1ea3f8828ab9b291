# Compiles msvc_client.c for the MSVC target, links it with lld-link against libostrel.lib, the
# simulator's vmdevicehost.lib and a kernel32 import library made here, checks that it imports
# libostrel.dll's functions by name, and runs it under Wine with libostrel.dll beside it (the
# runner puts vmdevicehost.dll in the prefix's system32).
#
#   cmake -DCLANG=... -DFLAGS=a|b|... -DLLD_LINK=... -DDLLTOOL=... -DOBJDUMP=... -DSOURCE_DIR=...
#         -DIMPORT_LIBRARY=.../libostrel.lib -DSIMULATOR_IMPORT_LIBRARY=.../vmdevicehost.lib
#         -DSIMULATOR_INCLUDE_DIR=... -DDLL=.../libostrel.dll -DWORK_DIR=... -DRUNNER=a|b|...
#         -P run_msvc_client.cmake
foreach(required CLANG FLAGS LLD_LINK DLLTOOL OBJDUMP SOURCE_DIR IMPORT_LIBRARY SIMULATOR_IMPORT_LIBRARY
                 SIMULATOR_INCLUDE_DIR DLL WORK_DIR RUNNER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" runner "${RUNNER}")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${DLL} DESTINATION ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../script_steps.cmake)
set(step_working_directory ${WORK_DIR})

run_step("compile for x86_64-pc-windows-msvc" ${CLANG} ${flags} -I${SIMULATOR_INCLUDE_DIR} -std=c99 -O1
         -c ${SOURCE_DIR}/msvc_client.c -o msvc_client.obj)
run_step("make kernel32.lib" ${DLLTOOL} -m i386:x86-64 -d ${SOURCE_DIR}/kernel32.def -l kernel32.lib)
# No C runtime: the entry point is the program's own, and nothing but the two import libraries links.
run_step("link with lld-link" ${LLD_LINK} /nologo /out:msvc_client.exe /entry:msvc_client_main /subsystem:console
         /nodefaultlib msvc_client.obj ${IMPORT_LIBRARY} ${SIMULATOR_IMPORT_LIBRARY} kernel32.lib)

run_step("read the imports" ${OBJDUMP} -p msvc_client.exe)
# A DLL's block of the import table: one line per function, hint and name.
foreach(dll_and_names "libostrel|LibOstrelNewPciDev|LibOstrelPciDevRegister|LibOstrelDeletePciDev"
                      "vmdevicehost|HdvSimFindDevice|HdvSimHostCount")
  string(REPLACE "|" ";" names "${dll_and_names}")
  list(POP_FRONT names dll)
  string(REGEX MATCH "DLL Name: ${dll}\\.dll\n([^\n]+\n)*" imports "${step_output}")
  foreach(name IN LISTS names)
    if(NOT imports MATCHES "[ \t]${name}\n")
      message(FATAL_ERROR "msvc_client.exe does not import ${name} by name from ${dll}.dll:\n${step_output}")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND ${runner} ${WORK_DIR}/msvc_client.exe RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0 OR NOT output MATCHES "msvc client: all checks passed")
  message(FATAL_ERROR "the MSVC-target client failed (${status})")
endif()
