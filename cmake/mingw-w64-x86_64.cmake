# Cross toolchain for 64-bit Windows: mingw-w64 with POSIX threads; programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LIBOSTREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LIBOSTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LIBOSTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LIBOSTREL_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${LIBOSTREL_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for PE files")

# Libraries, headers and packages come from the mingw-w64 root and from the folders named in
# CMAKE_PREFIX_PATH (an unpacked libostrel, say), never from the build machine's own system: a
# Linux package found there would not link into a Windows program.
set(CMAKE_FIND_ROOT_PATH /usr/${LIBOSTREL_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program and DLL carries its own copy of the GCC, C++ and winpthread runtimes, so what we
# build imports only Windows system DLLs and runs from any folder, system32 included.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and gtest discovery start every Windows program through Wine, in a prefix private to
# this build tree that receives the simulator's vmdevicehost.dll in system32: the one this build
# makes, or, where this file comes from an installed libostrel, the one installed with it.
set(LIBOSTREL_WINE_SYSTEM_DLL ${CMAKE_BINARY_DIR}/bin/vmdevicehost.dll)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../bin/simulator/vmdevicehost.dll)
  set(LIBOSTREL_WINE_SYSTEM_DLL ${CMAKE_CURRENT_LIST_DIR}/../bin/simulator/vmdevicehost.dll)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh
    --prefix ${CMAKE_BINARY_DIR}/wineprefix
    --system-dll ${LIBOSTREL_WINE_SYSTEM_DLL})
