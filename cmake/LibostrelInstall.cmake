# Install rules: the library with its CMake package and pkg-config file, the documentation (the
# guides, the API reference) and the examples' sources; the simulator and the NVMe controller as
# optional components.
#
#   cmake --install <build> --prefix <dir>                          everything
#   cmake --install <build> --prefix <dir> --component library      header, library, package, licence,
#                                                                   the documentation and the examples
#   cmake --install <build> --prefix <dir> --component simulator    vmdevicehost and its headers
#                                                                   (on Windows in bin/simulator/)
#   cmake --install <build> --prefix <dir> --component nvme         the NVMe controller: its C
#                                                                   interface (libostrel_nvme and
#                                                                   libostrel/nvme.h), and its static
#                                                                   C++ libraries and headers unless
#                                                                   LIBOSTREL_INSTALL_NVME_CXX is off
#                                                                   (needs library)
#
# Users find it with find_package(libostrel CONFIG [COMPONENTS simulator nvme]) and link
# libostrel::libostrel or the C++ device kit libostrel::kit (libostrel::hdvsim to play the VM in
# their own tests; for the NVMe controller on a storage backend of their own,
# libostrel::libostrel_nvme from C or any compiler, libostrel::nvme from C++ built by the same one).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LIBOSTREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libostrel)
# A Windows archive opens on README and LICENSE; elsewhere they go where the system keeps docs.
if(WIN32)
  set(LIBOSTREL_DOC_DESTINATION .)
  set(LIBOSTREL_EXAMPLES_DESTINATION examples)
else()
  set(LIBOSTREL_DOC_DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(LIBOSTREL_EXAMPLES_DESTINATION ${CMAKE_INSTALL_DATADIR}/libostrel/examples)
endif()

# ---- The library ----
install(TARGETS libostrel EXPORT libostrelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT library
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/lib/libostrel/include/libostrel/libostrel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libostrel COMPONENT library)
if(WIN32)
  # The MSVC import library, written after each link of the DLL from the same export list.
  install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/libostrel.lib
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
endif()
# The device kit: headers only, as the target libostrel::kit.
install(TARGETS libostrel_kit EXPORT libostrelTargets COMPONENT library)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/kit/include/libostrel/kit
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libostrel COMPONENT library)
install(EXPORT libostrelTargets NAMESPACE libostrel::
  DESTINATION ${LIBOSTREL_PACKAGE_DIR} COMPONENT library)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/libostrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package-config/libostrelConfig.cmake
  INSTALL_DESTINATION ${LIBOSTREL_PACKAGE_DIR})
# A new major version changes the binary interface; minor versions only add to it.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package-config/libostrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package-config/libostrelConfig.cmake
              ${CMAKE_BINARY_DIR}/package-config/libostrelConfigVersion.cmake
  DESTINATION ${LIBOSTREL_PACKAGE_DIR} COMPONENT library)

# pkg-config finds the prefix from the file's own place, so the tree can be moved or unpacked
# anywhere.
file(RELATIVE_PATH LIBOSTREL_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" LIBOSTREL_PC_TO_PREFIX "${LIBOSTREL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/libostrel.pc.in ${CMAKE_BINARY_DIR}/package-config/libostrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package-config/libostrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)

# The licence comes with each component, so that any one of them installed alone carries it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${LIBOSTREL_DOC_DESTINATION} COMPONENT library)
if(WIN32)
  # For users' own cross builds on Linux: the toolchain finds the runner at ../scripts/ from its folder.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake DESTINATION cmake COMPONENT library)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh DESTINATION scripts COMPONENT library)
endif()

# ---- The simulator ----
if(TARGET hdvsim)
  # On Windows the simulator's DLL gets a folder of its own, with a note: beside libostrel.dll it
  # would never be loaded (the library loads vmdevicehost.dll from the system directory only),
  # and a user must place it there knowingly.
  if(WIN32)
    set(LIBOSTREL_SIMULATOR_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR}/simulator)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/package/simulator-README.txt
      DESTINATION ${LIBOSTREL_SIMULATOR_RUNTIME_DESTINATION} RENAME README.txt COMPONENT simulator)
    install(FILES ${LIBOSTREL_SIMULATOR_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator)
  else()
    set(LIBOSTREL_SIMULATOR_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${LIBOSTREL_DOC_DESTINATION} COMPONENT simulator)
  install(TARGETS hdvsim EXPORT libostrelSimulatorTargets
    RUNTIME DESTINATION ${LIBOSTREL_SIMULATOR_RUNTIME_DESTINATION} COMPONENT simulator
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator NAMELINK_COMPONENT simulator
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator)
  install(FILES ${PROJECT_SOURCE_DIR}/sim/include/hdvsim/hdvsim.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hdvsim COMPONENT simulator)
  # hdvsim.h includes <hdv/hdv_abi.h>: the HDV declarations come with the simulator.
  install(TARGETS hdv_interface EXPORT libostrelSimulatorTargets COMPONENT simulator)
  install(FILES ${PROJECT_SOURCE_DIR}/hdv/include/hdv/hdv_abi.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hdv COMPONENT simulator)
  if(NOT WIN32)
    # The vfio-user server that hands a device to a real VM (Linux only).
    install(FILES ${PROJECT_SOURCE_DIR}/sim/include/hdvsim/hdvsim_vfio_user.h
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hdvsim COMPONENT simulator)
    # The tool that boots a real Linux guest under QEMU for a device host on that server.
    install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/real_guest/libostrel-guest
      DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
  endif()
  install(EXPORT libostrelSimulatorTargets NAMESPACE libostrel::
    DESTINATION ${LIBOSTREL_PACKAGE_DIR} COMPONENT simulator)
endif()

# ---- The NVMe controller ----
# Built when the devices are (LIBOSTREL_BUILD_DEVICES). Its C interface, libostrel::libostrel_nvme,
# serves any compiler: the shared library (on Windows the DLL, its MinGW import library and the
# MSVC one made from the same export list) and libostrel/nvme.h.
if(TARGET libostrel_nvme)
  install(TARGETS libostrel_nvme EXPORT libostrelNvmeCTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT nvme
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT nvme NAMELINK_COMPONENT nvme
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT nvme)
  install(FILES ${PROJECT_SOURCE_DIR}/devices/nvme/include/libostrel/nvme.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libostrel COMPONENT nvme)
  if(WIN32)
    install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/libostrel_nvme.lib
      DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT nvme)
  endif()
  install(EXPORT libostrelNvmeCTargets NAMESPACE libostrel::
    DESTINATION ${LIBOSTREL_PACKAGE_DIR} COMPONENT nvme)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${LIBOSTREL_DOC_DESTINATION} COMPONENT nvme)
endif()
# libostrel::nvme and the core it links, libostrel::nvme_core, as static C++ libraries (so a
# program links them with the compiler that built them), with the headers of
# include/libostrel/nvme/. The release ZIP, which serves MSVC as well, leaves them out.
option(LIBOSTREL_INSTALL_NVME_CXX "Install the NVMe controller's static C++ libraries with the nvme component" ON)
if(TARGET nvme_device AND LIBOSTREL_INSTALL_NVME_CXX)
  install(TARGETS nvme_core nvme_device EXPORT libostrelNvmeTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT nvme)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/devices/nvme/include/libostrel/nvme
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libostrel COMPONENT nvme)
  install(EXPORT libostrelNvmeTargets NAMESPACE libostrel::
    DESTINATION ${LIBOSTREL_PACKAGE_DIR} COMPONENT nvme)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${LIBOSTREL_DOC_DESTINATION} COMPONENT nvme)
endif()

# ---- Documentation and examples ----
# In the library's component, so that whoever installs the library has its reference and guides.
# The package's own README, which speaks of the installed tree rather than of this repository.
if(WIN32)
  set(LIBOSTREL_PACKAGE_FILES [=[
| `bin/libostrel.dll` | the library: ship it beside your program |
| `lib/libostrel.lib`, `lib/libostrel.dll.a` | its import libraries, for MSVC and for MinGW |
| `bin/simulator/vmdevicehost.dll` | the HDV simulator, for tests only: read `bin/simulator/README.txt` first |
| `lib/vmdevicehost.lib`, `lib/libvmdevicehost.dll.a` | the simulator's import libraries, for MSVC and for MinGW |
| `cmake/mingw-w64-x86_64.cmake`, `scripts/wine-run.sh` | for cross builds on Linux: the mingw-w64 toolchain and the runner that starts Windows programs under Wine |
| `docs/`, `examples/` | the tutorial (`docs/first-device.md`, with a section on MSVC and Visual Studio), the threading rules, the API reference (`docs/api/index.html`), the examples' sources |]=])
  set(LIBOSTREL_PACKAGE_USE [=[
With MSVC the target links `lib/libostrel.lib`; copy `bin/libostrel.dll` beside the program, for
instance with `$<TARGET_RUNTIME_DLLS:my_host>` in a post-build step, or put `bin/` on `PATH`
(under Wine: `WINEPATH`, Windows paths separated by `;`, a Linux folder as `Z:` and its path).
Without CMake, compile with `include/` on the include path and link `lib/libostrel.lib` (MSVC) or
`-Llib -lostrel` (MinGW).

A cross build on Linux with mingw-w64 uses the toolchain file shipped here, which finds this
package through `CMAKE_PREFIX_PATH` too; ctest then starts the programs under Wine through
`scripts/wine-run.sh`, in a prefix whose `system32` receives `bin/simulator/vmdevicehost.dll`:

```sh
cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<tree>/cmake/mingw-w64-x86_64.cmake -DCMAKE_PREFIX_PATH=<tree>
```]=])
  if(TARGET libostrel_nvme)
    string(APPEND LIBOSTREL_PACKAGE_FILES [=[

| `bin/libostrel_nvme.dll`, `include/libostrel/nvme.h` | the NVMe controller as a C interface, for MSVC and MinGW alike: ship the DLL beside `libostrel.dll` |
| `lib/libostrel_nvme.lib`, `lib/libostrel_nvme.dll.a` | its import libraries, for MSVC and for MinGW |]=])
    string(APPEND LIBOSTREL_PACKAGE_USE [=[


### The NVMe controller

`include/libostrel/nvme.h` serves an NVMe disk to the guest over a storage backend of your own,
given as a table of C callbacks (or over the memory or file backend it ships); the controller
runs inside `bin/libostrel_nvme.dll`, which imports `libostrel.dll`. With CMake, from MSVC or
MinGW alike:

```cmake
find_package(libostrel 1.0 CONFIG REQUIRED COMPONENTS nvme)
target_link_libraries(my_host PRIVATE libostrel::libostrel_nvme)   # brings libostrel::libostrel
```

Without CMake, compile with `include/` on the include path and link `lib/libostrel_nvme.lib
lib/libostrel.lib` (MSVC, `cl my_host.c /I include lib\libostrel_nvme.lib lib\libostrel.lib`)
or `-Llib -lostrel_nvme -lostrel` (MinGW). Ship both DLLs beside the program.
`docs/nvme-device.md` shows a backend written in C and what each callback must do. The C++
classes of the API reference (`nvme::NvmeFunction` and its backends) are not in this package:
static C++ libraries serve only the compiler that built them, so a host that wants them builds
the sources (with `add_subdirectory`).]=])
  endif()
  string(APPEND LIBOSTREL_PACKAGE_FILES [=[

| (not here) `include/hdvsim/hdvsim_vfio_user.h` | the real-guest server is Linux only: a project that builds a real-guest host keeps that target under `if(NOT WIN32)` |]=])
else()
  set(LIBOSTREL_PACKAGE_FILES [=[
| `lib/libostrel.so` | the library (SONAME `libostrel.so.1`) |
| `lib/libvmdevicehost.so` | the HDV simulator, for tests only: the library loads it from beside its own file, with no search path set; a `libvmdevicehost.so` that the loader's search finds (`LD_LIBRARY_PATH`) comes first |
| `bin/libostrel-guest` | boots a real Linux guest under QEMU whose PCI device your host serves over the simulator's vfio-user server (root; `share/doc/libostrel/docs/real-guest.md`) |
| `share/doc/libostrel/`, `share/libostrel/examples/` | the tutorial (`docs/first-device.md`), the threading rules, the API reference (`docs/api/index.html`), the examples' sources |]=])
  set(LIBOSTREL_PACKAGE_USE [=[
Without CMake: `PKG_CONFIG_PATH=<tree>/lib/pkgconfig pkg-config --cflags --libs libostrel`.]=])
  if(TARGET libostrel_nvme)
    string(APPEND LIBOSTREL_PACKAGE_FILES [=[

| `lib/libostrel_nvme.so`, `include/libostrel/nvme.h` | the NVMe controller's C interface (SONAME `libostrel_nvme.so.1`), `libostrel::libostrel_nvme` with `COMPONENTS nvme` |]=])
  endif()
  if(TARGET nvme_device AND LIBOSTREL_INSTALL_NVME_CXX)
    string(APPEND LIBOSTREL_PACKAGE_FILES [=[

| `lib/libostrel_nvme.a`, `lib/libostrel_nvme_core.a`, `include/libostrel/nvme/` | the NVMe controller, `libostrel::nvme` with `COMPONENTS nvme`, over a storage backend your host gives it (`share/doc/libostrel/docs/nvme-device.md`) |]=])
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/README.md.in ${CMAKE_BINARY_DIR}/package-config/README.md @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package-config/README.md
  DESTINATION ${LIBOSTREL_DOC_DESTINATION} COMPONENT library)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs
  DESTINATION ${LIBOSTREL_DOC_DESTINATION} COMPONENT library)
# Sources only: the in-tree build and test helpers beside them mean nothing outside this tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/sample_device ${PROJECT_SOURCE_DIR}/examples/first_device
  DESTINATION ${LIBOSTREL_EXAMPLES_DESTINATION} COMPONENT library
  FILES_MATCHING PATTERN "*.c" PATTERN "*.cpp" PATTERN "*.h")
