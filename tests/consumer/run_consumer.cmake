# Installs a build tree into a fresh prefix, builds the consumer project against that prefix only,
# and runs the program. On the Windows leg it also checks the installed DLL's resources and imports.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DMAKE_PROGRAM=...]
#         [-DC_COMPILER=...] [-DC_FLAGS=...] [-DLINKER_FLAGS=...]
#         [-DTOOLCHAIN=... -DBASH=... -DWINE_RUN=... -DWINE_PREFIX=... -DOBJDUMP=... -DCHECK_IMPORTS=...]
#         -P run_consumer.cmake
foreach(required BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${prefix} ${consumer_build})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${output}")
  endif()
  message(STATUS "${what}: done")
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

# The library and the simulator, each as its own component, as a user may install only one.
run_step("install the library" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component library)
run_step("install the simulator" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component simulator)

set(configure_args -S ${SOURCE_DIR} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(TOOLCHAIN)
  # The toolchain confines package searches to the mingw-w64 root, which the prefix is not in;
  # naming the package folder is how a cross build finds a package installed elsewhere.
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dlibostrel_DIR=${prefix}/lib/cmake/libostrel)
elseif(C_COMPILER)
  list(APPEND configure_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
# Sanitizer builds of the library need the program built the same way.
if(C_FLAGS)
  list(APPEND configure_args "-DCMAKE_C_FLAGS=${C_FLAGS}")
endif()
if(LINKER_FLAGS)
  list(APPEND configure_args "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
endif()
run_step("configure the consumer" ${CMAKE_COMMAND} ${configure_args})
run_step("build the consumer" ${CMAKE_COMMAND} --build ${consumer_build})

if(TOOLCHAIN)
  set(dll ${prefix}/bin/libostrel.dll)
  run_step("dump the installed DLL" ${OBJDUMP} -p ${dll})
  # Resource type 16 is the version resource.
  if(NOT step_output MATCHES "The \\.rsrc Resource Directory section" OR
     NOT step_output MATCHES "\n[0-9a-f]+   Entry: ID: 0x000010,")
    message(FATAL_ERROR "${dll} carries no version resource")
  endif()
  run_step("check the installed DLL's imports" ${BASH} ${CHECK_IMPORTS} pe ${OBJDUMP} ${dll})

  # The program and libostrel.dll run from the consumer's build folder; vmdevicehost.dll from the
  # installed tree goes to the system directory of a Wine prefix of the consumer's own.
  set(program ${BASH} ${WINE_RUN} --prefix ${WINE_PREFIX} --system-dll ${prefix}/bin/vmdevicehost.dll
      ${consumer_build}/consumer.exe)
else()
  set(program ${consumer_build}/consumer)
endif()
execute_process(COMMAND ${program} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0 OR NOT output MATCHES "consumer: all checks passed")
  message(FATAL_ERROR "the consumer program failed (${status})")
endif()
