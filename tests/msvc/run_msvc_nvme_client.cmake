# Builds the NVMe C client (tests/consumer/nvme_c_client.c) as MSVC builds a program: for the
# x86_64-pc-windows-msvc target with no C runtime, linked by lld-link against the MSVC import
# libraries given (libostrel_nvme.lib, libostrel.lib, vmdevicehost.lib) and a kernel32 import
# library made here; checks that it imports the NVMe functions by name from libostrel_nvme.dll and
# runs it under Wine with the DLLs given beside it (the runner puts vmdevicehost.dll in system32).
# The build tree's test and the release archive's check both run it.
#
#   cmake -DCLANG=... -DLLD_LINK=... -DDLLTOOL=... -DOBJDUMP=... -DSOURCE=.../nvme_c_client.c
#         -DKERNEL32_DEF=.../kernel32.def -DINCLUDE_DIRS=a|b -DLIBRARIES=a.lib|b.lib -DDLLS=a.dll|b.dll
#         -DWORK_DIR=... -DRUNNER=a|b|... -P run_msvc_nvme_client.cmake
foreach(required CLANG LLD_LINK DLLTOOL OBJDUMP SOURCE KERNEL32_DEF INCLUDE_DIRS LIBRARIES DLLS WORK_DIR RUNNER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
foreach(list INCLUDE_DIRS LIBRARIES DLLS RUNNER)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
list(TRANSFORM INCLUDE_DIRS PREPEND -I)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${DLLS} DESTINATION ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../script_steps.cmake)
set(step_working_directory ${WORK_DIR})

run_step("compile for x86_64-pc-windows-msvc" ${CLANG} --target=x86_64-pc-windows-msvc -fms-compatibility
         -fms-extensions -ffreestanding -Wall -Wextra -pedantic -Werror -std=c99 -O1 -DNVME_CLIENT_FREESTANDING
         ${INCLUDE_DIRS} -c ${SOURCE} -o nvme_c_client.obj)
run_step("make kernel32.lib" ${DLLTOOL} -m i386:x86-64 -d ${KERNEL32_DEF} -l kernel32.lib)
run_step("link with lld-link" ${LLD_LINK} /nologo /out:nvme_c_client.exe /entry:nvme_client_main /subsystem:console
         /nodefaultlib nvme_c_client.obj ${LIBRARIES} kernel32.lib)

run_step("read the imports" ${OBJDUMP} -p nvme_c_client.exe)
string(REGEX MATCH "DLL Name: libostrel_nvme\\.dll\n([^\n]+\n)*" imports "${step_output}")
foreach(name LibOstrelNvmeCreate LibOstrelNvmeComplete LibOstrelNvmeDelete)
  if(NOT imports MATCHES "[ \t]${name}\n")
    message(FATAL_ERROR "nvme_c_client.exe does not import ${name} by name from libostrel_nvme.dll:\n${step_output}")
  endif()
endforeach()

execute_process(COMMAND ${RUNNER} ${WORK_DIR}/nvme_c_client.exe RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0 OR NOT output MATCHES "nvme c client: all checks passed")
  message(FATAL_ERROR "the MSVC-target NVMe client failed (${status})")
endif()
