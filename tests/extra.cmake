# Checks of the built artefacts: the export table, the imports, and a plain C client of the header.
set(LIBOSTREL_BUILD_CHECKS ${CMAKE_CURRENT_LIST_DIR}/build)
set(LIBOSTREL_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/lib/libostrel/include/libostrel/libostrel.h)

# A C99 program that includes the public header and calls every export through the shared library.
add_executable(libostrel_c_client ${LIBOSTREL_BUILD_CHECKS}/c_header_check.c)
set_target_properties(libostrel_c_client PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(libostrel_c_client PRIVATE -Wall -Wextra -pedantic -Werror)
target_link_libraries(libostrel_c_client PRIVATE libostrel)
add_test(NAME c_client_calls_every_export COMMAND libostrel_c_client)

# The same header in a C++ program: clean as C++, C linkage, and the records laid out as in C.
add_executable(libostrel_cxx_client ${LIBOSTREL_BUILD_CHECKS}/cxx_header_check.cpp)
target_compile_options(libostrel_cxx_client PRIVATE -Wall -Wextra -pedantic -Werror)
target_link_libraries(libostrel_cxx_client PRIVATE libostrel)
add_test(NAME cxx_client_uses_the_c_interface COMMAND libostrel_cxx_client)

find_program(LIBOSTREL_BASH bash REQUIRED)
if(WIN32)
  add_test(NAME dll_exports_match_header
    COMMAND ${LIBOSTREL_BASH} ${LIBOSTREL_BUILD_CHECKS}/check_exports.sh pe ${CMAKE_OBJDUMP}
            $<TARGET_FILE:libostrel> ${LIBOSTREL_PUBLIC_HEADER})
  add_test(NAME dll_imports_only_system_dlls
    COMMAND ${LIBOSTREL_BASH} ${LIBOSTREL_BUILD_CHECKS}/check_imports.sh pe ${CMAKE_OBJDUMP} $<TARGET_FILE:libostrel>)
  find_program(LIBOSTREL_LLVM_NM NAMES llvm-nm-14 llvm-nm PATHS /usr/lib/llvm-14/bin REQUIRED)
  add_test(NAME msvc_import_library_matches_header
    COMMAND ${LIBOSTREL_BASH} ${LIBOSTREL_BUILD_CHECKS}/check_exports.sh implib ${LIBOSTREL_LLVM_NM}
            ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/libostrel.lib ${LIBOSTREL_PUBLIC_HEADER})
  add_test(NAME mingw_import_library_matches_header
    COMMAND ${LIBOSTREL_BASH} ${LIBOSTREL_BUILD_CHECKS}/check_exports.sh implib ${LIBOSTREL_LLVM_NM}
            $<TARGET_LINKER_FILE:libostrel> ${LIBOSTREL_PUBLIC_HEADER})

  # The DLL's version resource, read back through the Windows version API.
  add_executable(libostrel_dll_version_check ${LIBOSTREL_BUILD_CHECKS}/dll_version_check.c)
  target_compile_options(libostrel_dll_version_check PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(libostrel_dll_version_check PRIVATE libostrel version)
  add_test(NAME dll_version_resource_matches_header COMMAND libostrel_dll_version_check)

  # Boots the private Wine prefix and installs the simulator's vmdevicehost.dll in its system32
  # as part of the build, so the first test does not pay for it; each Windows run refreshes the DLL.
  if(TARGET hdvsim)
    add_custom_target(wine_prefix ALL
      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --init-only
      DEPENDS hdvsim
      COMMENT "Preparing the Wine prefix"
      VERBATIM)
  endif()
else()
  add_test(NAME so_exports_match_header
    COMMAND ${LIBOSTREL_BASH} ${LIBOSTREL_BUILD_CHECKS}/check_exports.sh elf ${CMAKE_NM}
            $<TARGET_FILE:libostrel> ${LIBOSTREL_PUBLIC_HEADER})
  add_test(NAME so_imports_only_system_libraries
    COMMAND ${LIBOSTREL_BASH} ${LIBOSTREL_BUILD_CHECKS}/check_imports.sh elf ${CMAKE_OBJDUMP} $<TARGET_FILE:libostrel>)
endif()
