# The MSVC route, proven without MSVC: clang for the x86_64-pc-windows-msvc target and lld-link
# build a freestanding C client against libostrel.lib and vmdevicehost.lib that runs under Wine,
# and the public header compiles cleanly in MSVC mode as C and as C++.
find_program(LIBOSTREL_MSVC_CLANG NAMES clang-14 clang PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(LIBOSTREL_LLD_LINK NAMES lld-link-14 lld-link PATHS /usr/lib/llvm-14/bin REQUIRED)
set(LIBOSTREL_MSVC_FLAGS --target=x86_64-pc-windows-msvc -fms-compatibility -fms-extensions -ffreestanding
    -Wall -Wextra -pedantic -Werror -I${PROJECT_SOURCE_DIR}/lib/libostrel/include -I${PROJECT_SOURCE_DIR}/hdv/include)

foreach(language c c++)
  add_test(NAME msvc_mode_compiles_the_header_as_${language}
    COMMAND ${LIBOSTREL_MSVC_CLANG} ${LIBOSTREL_MSVC_FLAGS} -x ${language} -fsyntax-only
            ${PROJECT_SOURCE_DIR}/lib/libostrel/include/libostrel/libostrel.h)
endforeach()

string(REPLACE ";" "|" LIBOSTREL_MSVC_RUNNER "${CMAKE_CROSSCOMPILING_EMULATOR}")
string(REPLACE ";" "|" LIBOSTREL_MSVC_FLAGS_ARG "${LIBOSTREL_MSVC_FLAGS}")
add_test(NAME msvc_target_client_runs
  COMMAND ${CMAKE_COMMAND}
          -DCLANG=${LIBOSTREL_MSVC_CLANG} "-DFLAGS=${LIBOSTREL_MSVC_FLAGS_ARG}" -DLLD_LINK=${LIBOSTREL_LLD_LINK}
          -DDLLTOOL=${LIBOSTREL_DLLTOOL} -DOBJDUMP=${CMAKE_OBJDUMP} -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}
          -DIMPORT_LIBRARY=${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/libostrel.lib
          -DSIMULATOR_IMPORT_LIBRARY=${LIBOSTREL_SIMULATOR_MSVC_IMPORT_LIB}
          -DSIMULATOR_INCLUDE_DIR=${PROJECT_SOURCE_DIR}/sim/include/hdvsim -DDLL=$<TARGET_FILE:libostrel>
          -DWORK_DIR=${CMAKE_BINARY_DIR}/msvc-client "-DRUNNER=${LIBOSTREL_MSVC_RUNNER}"
          -P ${CMAKE_CURRENT_LIST_DIR}/run_msvc_client.cmake)
