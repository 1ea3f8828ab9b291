# Windows form of libostrel: export list, static runtimes, version resource and an MSVC import library.

# Exactly the names in libostrel.def are exported, undecorated.
target_sources(libostrel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/libostrel.def)

# The GCC, C++ and winpthread runtimes are linked in, so the DLL imports only system DLLs.
target_link_options(libostrel PRIVATE -static -static-libgcc -static-libstdc++)

# File and product version shown by Explorer and read by installers.
set(LIBOSTREL_RC_FILE ${CMAKE_CURRENT_BINARY_DIR}/libostrel_version.rc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/libostrel_version.rc.in ${LIBOSTREL_RC_FILE} @ONLY)
target_sources(libostrel PRIVATE ${LIBOSTREL_RC_FILE})

# CMake leaves the MinGW import library libostrel.dll.a beside the other archives; MSVC users
# link libostrel.lib, made from the same export list.
find_program(LIBOSTREL_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool PATHS /usr/lib/llvm-14/bin REQUIRED)
set(LIBOSTREL_MSVC_IMPORT_LIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/libostrel.lib)
add_custom_command(TARGET libostrel POST_BUILD
  COMMAND ${LIBOSTREL_DLLTOOL} -m i386:x86-64 -d ${CMAKE_CURRENT_LIST_DIR}/libostrel.def
          -l ${LIBOSTREL_MSVC_IMPORT_LIB} -D libostrel.dll
  BYPRODUCTS ${LIBOSTREL_MSVC_IMPORT_LIB}
  COMMENT "Writing the MSVC import library libostrel.lib"
  VERBATIM)
