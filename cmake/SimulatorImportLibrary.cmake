# The simulator's MSVC import library, vmdevicehost.lib, beside the MinGW one: the linker writes the
# DLL's export list at each link, and llvm-dlltool makes the library from it.
set(LIBOSTREL_SIMULATOR_DEF ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/vmdevicehost.def)
set(LIBOSTREL_SIMULATOR_MSVC_IMPORT_LIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/vmdevicehost.lib)
target_link_options(hdvsim PRIVATE -Wl,--output-def,${LIBOSTREL_SIMULATOR_DEF})
add_custom_command(OUTPUT ${LIBOSTREL_SIMULATOR_MSVC_IMPORT_LIB}
  COMMAND ${LIBOSTREL_DLLTOOL} -m i386:x86-64 -d ${LIBOSTREL_SIMULATOR_DEF} -l ${LIBOSTREL_SIMULATOR_MSVC_IMPORT_LIB}
          -D vmdevicehost.dll
  DEPENDS hdvsim
  COMMENT "Writing the simulator's MSVC import library vmdevicehost.lib"
  VERBATIM)
add_custom_target(hdvsim_msvc_import_library ALL DEPENDS ${LIBOSTREL_SIMULATOR_MSVC_IMPORT_LIB})
