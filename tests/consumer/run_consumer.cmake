# Installs a build tree into a fresh prefix, builds the consumer project against that prefix only,
# and runs the program. On the Windows leg it also checks the installed DLL's resources and imports.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCTEST=... [-DMAKE_PROGRAM=...]
#         [-DNVME=ON] [-DC_COMPILER=... -DCXX_COMPILER=...] [-DC_FLAGS=... -DCXX_FLAGS=...] [-DLINKER_FLAGS=...]
#         [-DTOOLCHAIN=ON -DBASH=... -DOBJDUMP=... -DCHECK_IMPORTS=...]
#         -P run_consumer.cmake
foreach(required BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR CTEST)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/build)
include(${CMAKE_CURRENT_LIST_DIR}/../script_steps.cmake)
# A fresh prefix and build.
file(REMOVE_RECURSE ${prefix})
clear_build_keeping_wineprefix(${consumer_build})

# Fails unless each of the files exists in the prefix (or, with NOT, none of them does).
function(expect_installed what)
  set(expected TRUE)
  foreach(file IN LISTS ARGN)
    if(file STREQUAL "NOT")
      set(expected FALSE)
    elseif(expected AND NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "${what}: ${file} is missing from the installed tree")
    elseif(NOT expected AND EXISTS ${prefix}/${file})
      message(FATAL_ERROR "${what}: ${file} must not be installed")
    endif()
  endforeach()
endfunction()

# The library and the simulator, each as its own component, as a user may install only one.
run_step("install the library" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component library)
if(TOOLCHAIN)
  expect_installed("the library component" LICENSE bin/libostrel.dll lib/libostrel.lib lib/libostrel.dll.a
                   cmake/mingw-w64-x86_64.cmake scripts/wine-run.sh)
else()
  expect_installed("the library component" share/doc/libostrel/LICENSE lib/libostrel.so)
endif()
# The documentation comes with the library: the guides, the package's README and, where this build
# made it, the API reference.
if(TOOLCHAIN)
  set(doc_dir .)
else()
  set(doc_dir share/doc/libostrel)
endif()
expect_installed("the library component" ${doc_dir}/README.md ${doc_dir}/docs/first-device.md
                 ${doc_dir}/docs/real-guest.md)
if(EXISTS ${BUILD_DIR}/api-docs/html/index.html)
  expect_installed("the library component" ${doc_dir}/docs/api/index.html)
endif()
run_step("install the simulator" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component simulator)
if(TOOLCHAIN)
  # Beside libostrel.dll the simulator would never be loaded; it has a folder of its own.
  expect_installed("the simulator component" bin/simulator/vmdevicehost.dll bin/simulator/README.txt
                   lib/vmdevicehost.lib NOT bin/vmdevicehost.dll)
else()
  expect_installed("the simulator component" lib/libvmdevicehost.so bin/libostrel-guest)
endif()

# The NVMe controller, from a build with the devices.
if(NVME)
  run_step("install the NVMe controller" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component nvme)
  expect_installed("the nvme component" include/libostrel/nvme/nvme_function.h
                   include/libostrel/nvme/storage_backend.h lib/cmake/libostrel/libostrelNvmeTargets.cmake
                   include/libostrel/nvme.h lib/cmake/libostrel/libostrelNvmeCTargets.cmake)
  if(TOOLCHAIN)
    expect_installed("the nvme component" bin/libostrel_nvme.dll lib/libostrel_nvme.lib lib/libostrel_nvme.dll.a)
  else()
    expect_installed("the nvme component" lib/libostrel_nvme.so)
  endif()
  set(with_nvme ON)
else()
  set(with_nvme OFF)
endif()

set(configure_args -S ${SOURCE_DIR} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} -DWITH_NVME=${with_nvme})
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(TOOLCHAIN)
  # A user's cross build: the toolchain file shipped in the tree, which finds the package through
  # CMAKE_PREFIX_PATH as a native build does.
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${prefix}/cmake/mingw-w64-x86_64.cmake)
elseif(C_COMPILER)
  list(APPEND configure_args -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
# Sanitizer builds of the library need the programs built the same way.
if(C_FLAGS)
  list(APPEND configure_args "-DCMAKE_C_FLAGS=${C_FLAGS}")
endif()
if(CXX_FLAGS)
  list(APPEND configure_args "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
endif()
if(LINKER_FLAGS)
  list(APPEND configure_args "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
endif()
run_step("configure the consumer" ${CMAKE_COMMAND} ${configure_args})
run_step("build the consumer" ${CMAKE_COMMAND} --build ${consumer_build})

if(TOOLCHAIN)
  set(dlls ${prefix}/bin/libostrel.dll)
  if(NVME)
    list(APPEND dlls ${prefix}/bin/libostrel_nvme.dll)
  endif()
  foreach(dll IN LISTS dlls)
    run_step("dump the installed ${dll}" ${OBJDUMP} -p ${dll})
    # Resource type 16 is the version resource.
    if(NOT step_output MATCHES "The \\.rsrc Resource Directory section" OR
       NOT step_output MATCHES "\n[0-9a-f]+   Entry: ID: 0x000010,")
      message(FATAL_ERROR "${dll} carries no version resource")
    endif()
    # Only the NVMe controller's DLL imports one of ours: the library.
    run_step("check the imports of ${dll}" ${BASH} ${CHECK_IMPORTS} pe ${OBJDUMP} ${dll} "^libostrel\\.dll$")
  endforeach()
endif()

# The program and libostrel.dll run from the consumer's build folder (vmdevicehost.dll, on
# Windows, from the system32 of the consumer's own Wine prefix).
run_tests_and_stop_wine(${consumer_build} ${prefix}/scripts/wine-run.sh "the consumer program failed under ctest")
