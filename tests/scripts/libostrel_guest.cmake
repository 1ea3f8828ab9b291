# libostrel-guest among stand-ins (no root, QEMU or network): its work folder, its usage errors,
# the modules and files it puts in the guest, the arguments QEMU gets and its verdicts.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_program(LIBOSTREL_BASH bash REQUIRED)
  add_test(NAME libostrel_guest_tool_among_stand_ins
    COMMAND ${LIBOSTREL_BASH} ${CMAKE_CURRENT_LIST_DIR}/libostrel_guest_test.sh
            ${PROJECT_SOURCE_DIR}/tools/real_guest/libostrel-guest ${CMAKE_BINARY_DIR}/libostrel-guest-test)
  set_tests_properties(libostrel_guest_tool_among_stand_ins PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
