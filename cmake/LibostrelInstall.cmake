# Install rules: the library with its CMake package and pkg-config file, the simulator as an
# optional component, and the documentation with the examples' sources.
#
#   cmake --install <build> --prefix <dir>                          everything
#   cmake --install <build> --prefix <dir> --component library      header, library, package
#   cmake --install <build> --prefix <dir> --component simulator    vmdevicehost and its headers
#
# Users find it with find_package(libostrel CONFIG [COMPONENTS simulator]) and link
# libostrel::libostrel or the C++ device kit libostrel::kit (and libostrel::hdvsim to play the VM
# in their own tests).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LIBOSTREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libostrel)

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

# ---- The simulator ----
if(TARGET hdvsim)
  install(TARGETS hdvsim EXPORT libostrelSimulatorTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator NAMELINK_COMPONENT simulator
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator)
  # hdvsim.h includes hdv_types.h from its own folder.
  install(FILES ${PROJECT_SOURCE_DIR}/sim/include/hdvsim/hdvsim.h
                ${PROJECT_SOURCE_DIR}/sim/include/hdvsim/hdv_types.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hdvsim COMPONENT simulator)
  if(NOT WIN32)
    # The vfio-user server that hands a device to a real VM (Linux only).
    install(FILES ${PROJECT_SOURCE_DIR}/sim/include/hdvsim/hdvsim_vfio_user.h
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hdvsim COMPONENT simulator)
  endif()
  install(EXPORT libostrelSimulatorTargets NAMESPACE libostrel::
    DESTINATION ${LIBOSTREL_PACKAGE_DIR} COMPONENT simulator)
endif()

# ---- Documentation and examples ----
# A Windows archive opens on README and LICENSE; elsewhere they go where the system keeps docs.
if(WIN32)
  set(LIBOSTREL_DOC_DESTINATION .)
  set(LIBOSTREL_EXAMPLES_DESTINATION examples)
else()
  set(LIBOSTREL_DOC_DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(LIBOSTREL_EXAMPLES_DESTINATION ${CMAKE_INSTALL_DATADIR}/libostrel/examples)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${LIBOSTREL_DOC_DESTINATION} COMPONENT documentation)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs
  DESTINATION ${LIBOSTREL_DOC_DESTINATION} COMPONENT documentation)
# Sources only: the in-tree build and test helpers beside them mean nothing outside this tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/sample_device ${PROJECT_SOURCE_DIR}/examples/first_device
  DESTINATION ${LIBOSTREL_EXAMPLES_DESTINATION} COMPONENT documentation
  FILES_MATCHING PATTERN "*.c" PATTERN "*.cpp" PATTERN "*.h")
